// The nozzle press during a real print: the services module in the test process with
// the nozzle press in its catalogue, beside the real printer server whose playback
// prints a job on the real zelto, which drives the simulated board (printer type 14).
// A step cut at the bound must move the print by what the page moves, no more.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/json.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/storage/storage.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/procedures/calibration/z_offset/z_offset.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/services/printer_world.h"
#include "tests/e2e/support/module_http.h"

namespace {

namespace world = e2e::services;
using common::Json;
using e2e::WaitFor;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;

constexpr double kStartZ = 10;

// Back-and-forth moves of 20 mm at 10 mm/s without Z: the print's Z changes only by
// the nozzle press.
std::string LongJob(int rounds) {
  std::string job = "G90\nM83\n";
  for (int i = 0; i < rounds; ++i) job += "G1 X30 E0.1 F600\nG1 X10 E0.1 F600\n";
  return job;
}

double HeadZ() {
  const Json head = world::Toolhead();
  return head.contains("position") ? head["position"][2].get<double>() : -1;
}

class ZOffsetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!world::PrinterWorld::Enter(&why)) GTEST_SKIP() << "no private world: " << why;
    auto started = world_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    svc::ServicesModuleOptions options;
    options.queue_name = world::kQueueName;
    options.extra = {{svc::kGroupRoot, 1, std::make_shared<svc::z_offset::ZOffset>()}};
    module_ = std::make_shared<svc::ServicesModule>(std::move(options));
    varnod::env::Environment env;
    env.Printer = varnod::hwdata::PrinterFactories().at(14)();
    module_->Start(world::kServicesPort, env);
    client_.port = world::kServicesPort;
    ASSERT_TRUE(WaitFor([this] { return client_.GetStatus().has_value(); }, 10s));
  }
  void TearDown() override {
    (void)e2e::Call(e2e::kPlayerPort, "PUT", "/cancel");
    module_.reset();
    world_.Stop();
  }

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

  world::PrinterWorld world_;
  std::shared_ptr<svc::ServicesModule> module_;
  svc::ServicesApiClient client_;
};

TEST_F(ZOffsetE2E, AStepCutAtTheBoundMovesTheRunningPrintByTheCutStep) {
  // The press starts 5 µm below its bound, in the store this procedure reads.
  ASSERT_TRUE(varnod::storage::SharedStorage().SaveZOffset(0.495));
  ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", "SET_KINEMATIC_POSITION X=10 Y=20 Z=" + std::to_string(kStartZ)}})
                  .contains("result"));
  e2e::WriteFile("/storage/jobs/press.gcode", LongJob(3000));
  ASSERT_EQ(e2e::Call(e2e::kPlayerPort, "PUT", "/start", Json{{"path", "/storage/jobs/press.gcode"}}).first, 200)
      << e2e::ReadFile(world::kLog);
  ASSERT_TRUE(WaitFor([] {
    const Json s = e2e::PlayerStatus();
    return s.value("is_playing", false) && !s.value("reading_id", "").empty();
  }, 60s)) << e2e::ReadFile(world::kLog);
  ASSERT_NEAR(HeadZ(), kStartZ, 1e-6);

  auto first = client_.StartServiceBySpecialID("z_offset");
  ASSERT_TRUE(first) << first.error().Message();
  auto stream = svc::DialServicesStream("127.0.0.1", world::kServicesPort, 10s);
  ASSERT_TRUE(stream) << stream.error().Message();
  const auto page = ReadUntil(**stream, [](const auto& f) { return f.layout.type == svc::LayoutDistanceEditor; });
  ASSERT_TRUE((*stream)->SendInteraction("0.01", page.id));
  const auto at_bound = ReadUntil(**stream, [&](const auto& f) { return f.id > page.id; });
  EXPECT_NEAR(at_bound.layout.widget_data.value("current_adjust", 0.0), 0.5, 1e-9);
  EXPECT_TRUE(at_bound.buttons.back().disabled) << "\"+0.01\" is disabled at the bound";

  // The playback shifts the print at its next line.
  double z = 0;
  EXPECT_TRUE(WaitFor([&] { return std::abs((z = HeadZ()) - (kStartZ + 0.005)) < 1e-6; }, 60s)) << z;

  ASSERT_TRUE((*stream)->SendInteraction("0.01", at_bound.id));
  const auto still = ReadUntil(**stream, [&](const auto& f) { return f.id > at_bound.id; });
  ASSERT_TRUE((*stream)->SendInteraction("continue", still.id));
  EXPECT_TRUE(WaitFor([this] { return client_.GetStatus() == std::uint8_t{1}; }, 60s));
  EXPECT_NEAR(varnod::storage::SharedStorage().GetZOffset(), 0.5, 1e-9);
  EXPECT_TRUE(e2e::PlayerStatus().value("is_playing", false)) << "the print went on meanwhile";
  EXPECT_NEAR(HeadZ(), kStartZ + 0.005, 1e-6) << "the step at the bound sent nothing";
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed));
}

}  // namespace
