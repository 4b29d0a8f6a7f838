// The cleaner setup end to end. The printer server runs in a private world on the real
// zelto, which drives the simulated board of printer type 14 (the world of the services
// suites). The server's own services module runs the setup, answered over its form
// stream: the nozzle of the left cleaner is nudged 0.3 mm along X and 0.2 mm along Y.
// The same server then prints a job whose tool change cleans the nozzle over its
// cleaner: the head must stand at the cleaner's position plus the taught offset, and so
// must the nozzle in the position check afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/services/printer_world.h"
#include "tests/e2e/support/module_http.h"

namespace {

namespace world = e2e::services;
using common::Json;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;

// The services module of the server's module list: the resolver's port plus one plus 9.
constexpr int kServerServices = 28720;
constexpr char kJob[] = "/storage/jobs/clean.gcode";

class CleanerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!world::PrinterWorld::Enter(&why)) GTEST_SKIP() << "no private world: " << why;
    auto started = world_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    client_.port = kServerServices;
    ASSERT_TRUE(WaitFor([this] { return client_.GetStatus() == std::uint8_t{1}; }, 30s)) << ReadFile(world::kLog);
  }
  void TearDown() override { world_.Stop(); }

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
  // The adjustment page of `slot` (0 for X, 1 for Y) that shows `adjust` mm.
  svc::FullFormWithProgress Page(svc::ServicesStream& stream, int slot, double adjust) {
    return ReadUntil(stream, [&](const svc::FullFormWithProgress& f) {
      return f.layout.type == svc::LayoutDistanceEditor && f.layout.widget_data.value("slot", -1) == slot &&
             std::abs(f.layout.widget_data.value("current_adjust", 1e9) - adjust) < 1e-9;
    });
  }
  // Waits until the head's commanded X and Y are `x`, `y`.
  bool HeadAt(double x, double y, std::chrono::seconds limit) {
    return WaitFor([&] {
      const Json head = world::Toolhead();
      return head.contains("position") && std::abs(head["position"][0].get<double>() - x) < 1e-3 &&
             std::abs(head["position"][1].get<double>() - y) < 1e-3;
    }, limit);
  }

  world::PrinterWorld world_;
  svc::ServicesApiClient client_;
};

TEST_F(CleanerE2E, TheNextPrintCleansTheNozzleAtTheTaughtOffset) {
  const varnod::hwdata::Printer printer = varnod::hwdata::PrinterFactories().at(14)();
  const varnod::hwdata::Point2D nominal = printer.Cleaners.at(0).Position;
  const double x = nominal.X + 0.3;
  const double y = nominal.Y + 0.2;
  // The axes are declared homed (the setup homes only what is not), the bed well below
  // the nozzle.
  ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", "SET_KINEMATIC_POSITION X=100 Y=100 Z=50"}})
                  .contains("result"));

  auto list = client_.ListAllServices();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->groups["3cleaner_setup"].size(), 3u);
  const svc::ServiceDescription setup = list->groups["3cleaner_setup"].front();
  ASSERT_TRUE(client_.StartService("3cleaner_setup", setup.index)) << ReadFile(world::kLog);
  auto dialled = svc::DialServicesStream("127.0.0.1", kServerServices, 10s);
  ASSERT_TRUE(dialled) << dialled.error().Message();
  svc::ServicesStream& stream = **dialled;

  const auto choice = ReadUntil(stream, [](const auto& f) { return f.layout.type == svc::LayoutList; });
  ASSERT_TRUE(stream.SendInteraction("cleaner_0", choice.id));
  for (int step = 0; step < 3; ++step) {
    ASSERT_TRUE(stream.SendInteraction("0.1", Page(stream, 0, 0.1 * step).id));
  }
  const auto x_done = Page(stream, 0, 0.3);
  EXPECT_TRUE(HeadAt(x, nominal.Y, 60s)) << "every step moves the nozzle: " << world::Toolhead().dump();
  ASSERT_TRUE(stream.SendInteraction("continue", x_done.id));
  for (int step = 0; step < 2; ++step) {
    ASSERT_TRUE(stream.SendInteraction("0.1", Page(stream, 1, 0.1 * step).id));
  }
  ASSERT_TRUE(stream.SendInteraction("finish", Page(stream, 1, 0.2).id));
  ASSERT_TRUE(WaitFor([this] { return client_.GetStatus() == std::uint8_t{1}; }, 60s)) << ReadFile(world::kLog);
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ReadFile(world::kLog);
  EXPECT_TRUE(HeadAt(printer.StandbyPosition.X, printer.StandbyPosition.Y, 60s))
      << "parked at the end: " << world::Toolhead().dump();

  // The print: a tool change to tool 0 with a 10 mm purge at 1 mm/s over its cleaner,
  // forced (the fast switching, on by default, changes tools without a purge).
  e2e::WriteFile(kJob, "G90\nM83\nT10 I10 S1 F1\nG1 X100 Y100 F6000\n");
  ASSERT_EQ(e2e::Call(e2e::kPlayerPort, "PUT", "/start", Json{{"path", kJob}}).first, 200) << ReadFile(world::kLog);
  std::vector<std::string> seen;
  const bool cleaned = WaitFor([&] {
    const Json head = world::Toolhead();
    if (!head.contains("position")) return false;
    const std::string at = head["position"].dump();
    if (seen.empty() || seen.back() != at) seen.push_back(at);
    return std::abs(head["position"][0].get<double>() - x) < 1e-3 && std::abs(head["position"][1].get<double>() - y) < 1e-3;
  }, 90s);
  EXPECT_TRUE(cleaned) << "the cleaning move: " << ::testing::PrintToString(seen) << "\n" << ReadFile("/tmp/mechanic.log");
  Json status;
  EXPECT_TRUE(WaitFor([&] {
    status = e2e::PlayerStatus();
    return status.contains("is_playing") && !status["is_playing"].get<bool>();
  }, 120s)) << status.dump();
  EXPECT_EQ(status.value("last_exit_reason", -1), 0) << status.dump() << "\n" << ReadFile(world::kLog);
  EXPECT_FALSE(status.contains("last_error")) << status.dump();

  // The position check of the same cleaner brings the nozzle there too and waits for
  // finish.
  ASSERT_TRUE(client_.StartService("3cleaner_setup", list->groups["3cleaner_setup"][1].index)) << ReadFile(world::kLog);
  auto check_dialled = svc::DialServicesStream("127.0.0.1", kServerServices, 10s);
  ASSERT_TRUE(check_dialled) << check_dialled.error().Message();
  svc::ServicesStream& check = **check_dialled;
  const auto check_choice = ReadUntil(check, [](const auto& f) { return f.layout.type == svc::LayoutList; });
  ASSERT_TRUE(check.SendInteraction("cleaner_0", check_choice.id));
  const auto reached = ReadUntil(check, [](const auto& f) {
    return f.buttons.size() == 2 && f.buttons[0].disabled && f.buttons[1].id == "finish" && !f.buttons[1].disabled;
  });
  EXPECT_TRUE(HeadAt(x, y, 60s)) << "over the taught position: " << world::Toolhead().dump();
  ASSERT_TRUE(check.SendInteraction("finish", reached.id));
  ASSERT_TRUE(WaitFor([this] { return client_.GetStatus() == std::uint8_t{1}; }, 60s)) << ReadFile(world::kLog);
  EXPECT_TRUE(HeadAt(printer.StandbyPosition.X, printer.StandbyPosition.Y, 60s)) << world::Toolhead().dump();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ReadFile(world::kLog);
}

}  // namespace
