// The bed move end to end: the services module with its own catalogue beside the real
// printer server on the real zelto, which drives the simulated board (printer type 14).
// The page is answered over the form stream; the head must end at the standby XY with
// Z at the chosen bed height, reached in 0.2 mm steps.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/json.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/maintenance/maintenance_world.h"

namespace {

using namespace e2e::maintenance;
namespace world = e2e::services;
using common::Json;
using e2e::WaitFor;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;

// The world of the maintenance procedures with the services module for type 14 as the
// printer's factory makes it.
class BedMoveE2E : public ServicesOnBoard {
 protected:
  BedMoveE2E() : ServicesOnBoard(varnod::hwdata::PrinterFactories().at(14)()) {}

  // Reads forms until `wanted` holds for one, and returns it.
  svc::FullFormWithProgress ReadUntil(svc::ServicesStream& stream,
                                      const std::function<bool(const svc::FullFormWithProgress&)>& wanted) {
    for (int i = 0; i < 4000; ++i) {
      auto form = stream.ReadForm();
      if (!form) {
        ADD_FAILURE() << form.error().Message();
        return {};
      }
      if (wanted(*form)) return *form;
    }
    ADD_FAILURE() << "no such form";
    return {};
  }
};

TEST_F(BedMoveE2E, TheBedReachesTheChosenHeightAndTheHeadTheStandbyXY) {
  // The world's axes are homed by declaring their position (the board has no endstops
  // to find); the bed starts 2 mm below the top position.
  const double top = printer_.BedPositions.Top;
  const double start_z = top > 2 ? top - 2 : top + 2;
  ASSERT_TRUE(world::MotionHost("gcode/script",
                         {{"script", "SET_KINEMATIC_POSITION X=10 Y=20 Z=" + std::to_string(start_z)}})
                  .contains("result"));

  auto list = client_.ListAllServices();
  ASSERT_TRUE(list) << list.error().Message();
  int index = -1;
  for (const svc::ServiceDescription& d : list->groups["root"]) {
    if (d.name == "Перемещение платформы") index = d.index;
  }
  ASSERT_GE(index, 0) << "the bed move is in the main menu";
  auto first = client_.StartService("root", index);
  ASSERT_TRUE(first) << first.error().Message();
  auto stream = svc::DialServicesStream("127.0.0.1", world::kServicesPort, 10s);
  ASSERT_TRUE(stream) << stream.error().Message();

  const auto page = ReadUntil(**stream, [](const auto& f) { return f.buttons.back().label == "Начать"; });
  ASSERT_TRUE((*stream)->SendInteraction("continue", page.id));
  const auto back = ReadUntil(**stream, [&](const auto& f) {
    return f.id > page.id + 1 && f.buttons.back().label == "Начать";
  });
  const Json head = world::Toolhead();
  ASSERT_TRUE(head.contains("position")) << head.dump();
  EXPECT_NEAR(head["position"][0].get<double>(), printer_.StandbyPosition.X, 1e-6) << head.dump();
  EXPECT_NEAR(head["position"][1].get<double>(), printer_.StandbyPosition.Y, 1e-6) << head.dump();
  EXPECT_NEAR(head["position"][2].get<double>(), top, 1e-6) << head.dump();
  EXPECT_EQ(back.layout.widget_data["fields"][1]["Value"], common::Sprintf("%.0f мм", top))
      << "the page shows the reached height";

  ASSERT_TRUE((*stream)->SendInteraction("cancel", back.id));
  EXPECT_TRUE(WaitFor([this] { return client_.GetStatus() == std::uint8_t{1}; }, 60s));
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed));
}

}  // namespace
