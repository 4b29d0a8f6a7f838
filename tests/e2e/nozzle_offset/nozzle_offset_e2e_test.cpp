// The automatic nozzle alignment on the real zelto: the services module in the test
// process with the procedure in its nozzle-offset group, beside the real printer server
// whose playback prints the template (here only the head's position, so the run stays
// short; the printer server's homing is the load cell's, which this board lacks) on the
// simulated board of printer type 14. The two printed towers stand in the board's bed
// surface, tool 1's shifted by a known offset; the procedure's probe finds their edges
// and the offset that comes out is the one tool 1's shift calls for.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "common/json.h"
#include "server/core/storage/storage.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/auto_nozzle_offset.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/services/printer_world.h"
#include "tests/e2e/support/module_http.h"

namespace {

namespace world = e2e::services;
namespace svc = varnod::modules::services;
namespace anc = varnod::modules::services::calibration::auto_nozzle_offset;
using common::Json;
using e2e::WaitFor;
using namespace std::chrono_literals;

constexpr double kTowerTop = 2;
// Where the tip stands above the bed before anything moved: the world's motors start
// at 0 with the tip 5 mm up, and the template declares the head there.
constexpr double kStartZ = 5;
// Where tool 1 prints against tool 0 when both are sent to the same place.
constexpr double kShiftX = 1, kShiftY = -1;

// The bed of the board's probe, in head coordinates (the probe's tip is where the head
// is): flat at 0 with the two towers 2 mm high, as a map of 1 mm nodes whose edges fall
// half-way between two nodes, where the interpolated height crosses the middle.
std::string TowersMap(varnod::geometry::Point2D pin) {
  const double x0 = 55.5 - pin.X, y0 = 8.5 - pin.Y;
  const int nx = 86, ny = 25;
  const varnod::geometry::Point2D t0{130 - pin.X, 25 - pin.Y};
  const varnod::geometry::Point2D t1{70 - pin.X + kShiftX, 25 - pin.Y + kShiftY};
  std::string command = "bed PB3 map " + std::to_string(x0) + " " + std::to_string(y0) + " 1 1 " +
                        std::to_string(nx) + " " + std::to_string(ny);
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      const double x = x0 + i, y = y0 + j;
      bool on = false;
      for (const auto& t : {t0, t1}) on = on || (std::abs(x - t.X) < 4 && std::abs(y - t.Y) < 4);
      command += on ? " " + std::to_string(kTowerTop) : " 0";
    }
  }
  return command;
}

class NozzleOffsetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!world::PrinterWorld::Enter(&why)) GTEST_SKIP() << "no private world: " << why;
    auto started = world_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    varnod::env::Environment env;
    env.Printer = world::ProbedType14();
    pin_ = dynamic_cast<const varnod::hwdata::JetSwitch&>(*env.Printer.Toolheads.front()).PinkyProps;
    // The tip follows the head's X and Y through the corexy motors (X = (A + B) / 2,
    // Y = (A - B) / 2), from where the template's kinematic position puts it.
    const std::string frame = world::HeadFrameAt(world_, 0, 0);
    ASSERT_FALSE(frame.empty());
    const std::string z = std::to_string(world_.Board().StepperOid("PA4"));
    ASSERT_EQ(world_.Board().Control("probe PB3 " + frame + " z " + std::to_string(kStartZ) + " " + z + ":" +
                                     std::to_string(world::kAxisStep)),
              "ok");
    ASSERT_EQ(world_.Board().Control(TowersMap(pin_.Center)), "ok");

    varnod::env::StorageEnv paths;
    paths.TempPath = "/tmp/";
    paths.PersistantPath = "/tmp/";
    svc::ServicesModuleOptions options;
    options.queue_name = world::kQueueName;
    options.extra = {{svc::kGroupNozzleOffset, 0, std::make_shared<anc::AutoNozzleCalibration>(
                         paths, "SET_KINEMATIC_POSITION X=0 Y=0 Z=" + std::to_string(kStartZ) + "\n")}};
    module_ = std::make_shared<svc::ServicesModule>(std::move(options));
    module_->Start(world::kServicesPort, env);
    client_.port = world::kServicesPort;
    ASSERT_TRUE(WaitFor([this] { return client_.GetStatus().has_value(); }, 10s));
  }
  void TearDown() override {
    module_.reset();
    world_.Stop();
  }

  // Waits for a form after the one last answered that offers `id` enabled, and presses
  // it on that form. The form is read over HTTP: the measurement changes no form for
  // minutes, longer than a stream stays open without traffic. Its 64 probes at 1 mm/s
  // take some five minutes on a quiet machine, and three side by side on a loaded one
  // took over fifteen. A run that fails ends the wait within a second: its failure page
  // offers no such button, and nothing would come after it.
  void Press(const std::string& id, std::chrono::seconds limit = 1500s) {
    svc::FullForm form;
    bool failed = false;
    int polls = 0;
    const bool offered = WaitFor([&] {
      if (++polls % 50 == 0 && world::HasEvent(svc::kEventServiceFailed)) return failed = true;
      auto current = client_.GetFullForm();
      if (!current || current->id <= answered_) return false;
      form = *current;
      for (const svc::Button& b : form.buttons) {
        if (b.id == id && !b.disabled) return true;
      }
      return false;
    }, limit);
    // The ends of the logs: what went wrong is near the end, after minutes of probing.
    const auto tails = [] { return e2e::LogTail(world::kLog, 20000) + e2e::LogTail("/tmp/mechanic.log", 20000); };
    ASSERT_FALSE(failed) << "the run failed before a form with " << id << "\n" << tails();
    ASSERT_TRUE(offered) << "no form with " << id << "; the last: " << form.layout.subtitle << "\n" << tails();
    answered_ = form.id;
    last_ = form;
    (void)client_.SendInteraction(id, static_cast<std::int32_t>(form.id));
  }

  world::PrinterWorld world_;
  std::shared_ptr<svc::ServicesModule> module_;
  svc::ServicesApiClient client_;
  varnod::hwdata::PinkyProperties pin_;
  svc::FullForm last_;
  std::int64_t answered_ = 0;
};

TEST_F(NozzleOffsetE2E, ProbedTowersGiveTheOffsetOfTool1) {
  auto& store = varnod::storage::SharedStorage();
  ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
  auto first = client_.StartService(svc::kGroupNozzleOffset, 0);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NO_FATAL_FAILURE(Press("continue"));  // the start page
  ASSERT_NO_FATAL_FAILURE(Press("continue"));  // the profiles
  // The result page, once the template has printed and both towers are probed.
  ASSERT_NO_FATAL_FAILURE(Press("continue"));
  EXPECT_EQ(last_.layout.subtitle,
            varnod::modules::localization::GetCurrentLocale()->Services.AutomaticNozzleCalibration.FinishPrompt.Title);
  ASSERT_TRUE(WaitFor([this] { return client_.GetStatus() == std::uint8_t{1}; }, 120s));

  const auto [x, y] = store.GetXYOffset(1);
  // Tool 0's tower less tool 1's on both axes: the printer adds the offset to tool 1's
  // positions, so it must be the opposite of tool 1's shift to bring it onto tool 0.
  EXPECT_NEAR(x, -kShiftX, 0.05);
  EXPECT_NEAR(y, -kShiftY, 0.05);
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed));
}

}  // namespace
