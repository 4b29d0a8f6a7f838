// The calibration procedures end to end on printer type 14: the services module of the
// test process with its own catalogue beside the real printer server and its modules,
// on the real zelto against the simulated board. Each run is started and answered over
// the module's interface as the touchscreen does, acting on the form that is current,
// and its result is read where it lands: the probe's contact, the driver's register.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/stall_probing/stall_probing.h"
#include "tests/e2e/calibration_runs/calibration_world.h"

namespace e2e::calibration_runs {
namespace {

// ---- stall-detection XY probing and the driver sensitivity search -----------------------

namespace stall = varnod::modules::services::calibration::stall_probing;

// What the probing run found, for the test to read once the run is over.
struct StallFindings {
  std::mutex mu;
  std::optional<common::Result<stall::Contact>> contact;
  std::optional<stall::SearchResult> search;
};

// The probing building blocks as the nozzle-offset measurement runs them, on the
// module's own runner: one diagonal probe from (150, 150) towards (140, 160), then the
// sensitivity search of the diagonal driver between (110, 90) and (90, 110).
class StallProbingRun : public svc::IService {
 public:
  static constexpr char kTitle[] = "Stall probing run";
  explicit StallProbingRun(std::shared_ptr<StallFindings> out) : out_(std::move(out)) {}
  std::shared_ptr<svc::ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const varnod::modules::localization::Localization&) override { return kTitle; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(svc::services_base::Library* lib) override {
    svc::calibration::RunStart(run_, lib, {}, [&] {
      auto tracker = run_.Begin();
      const auto locale = run_.Locale();
      tracker->SetFullForm(svc::fixed_layouts::Make(svc::LayoutTemperature, kTitle, "start", ""),
                           {{"cancel", false, svc::calibration::kCancel}, {"start", false, svc::calibration::kContinue}});
      if (tracker->WaitUserPressButton().id != svc::calibration::kContinue) return;
      // The probe starts where the head is: at the diagonal's start.
      if (auto st = lib->Lib()->Send("G0 X150 Y150 F3000"); !st) throw common::Panic(st.error().Message());
      auto contact = stall::probeDiagonalPoint(150, 150, 140, 160, 5, lib);
      {
        std::lock_guard<std::mutex> lk(out_->mu);
        out_->contact = contact;
      }
      const stall::TestContext ctx{lib, tracker.get(), locale.get()};
      const stall::SearchResult search = stall::CalibrateTmcStrength("diagonal", 110, 90, 20, 0.05, ctx);
      std::lock_guard<std::mutex> lk(out_->mu);
      out_->search = search;
    });
  }

 private:
  std::shared_ptr<StallFindings> out_;
  svc::RunState run_;
};

class StallProbingE2E : public CalibrationOnBoard {
 protected:
  StallProbingE2E() : CalibrationOnBoard(kPrintingPlant, StallConfig) {}
  svc::ServicesModuleOptions Options() override {
    svc::ServicesModuleOptions options = CalibrationOnBoard::Options();
    options.extra = {{svc::kGroupRoot, std::nullopt, std::make_shared<StallProbingRun>(findings_)}};
    return options;
  }
  std::shared_ptr<StallFindings> findings_ = std::make_shared<StallFindings>();
};

TEST_F(StallProbingE2E, ADiagonalProbeStopsAtTheWallAndTheSearchFindsTheDriversLimit) {
  // The head at (100, 100), counted as homed, anchors the stall model's head.
  ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", "SET_KINEMATIC_POSITION X=100 Y=100 Z=5"}}).contains("result"));
  const std::string frame = world::HeadFrameAt(world_, 100, 100);
  ASSERT_FALSE(frame.empty());
  ASSERT_EQ(world_.Board().Control("xystall PB1 " + frame), "ok");
  const int b_oid = world_.Board().StepperOid("PA2");
  // A wall of radius 10 about (135, 165): the probe's diagonal meets it 10 mm short of
  // the centre, at 150 - (15√2 - 10)/√2 = 142.071.
  ASSERT_EQ(world_.Board().Control("xystall PB1 circle 135 165 10"), "ok");
  // The diagonal turns motor B only; its driver stalls spuriously above 90.
  constexpr int kLimit = 90;
  ASSERT_EQ(world_.Board().Control("xystall PB1 sensitivity " + std::string(kDriverUartY) + " 0 " + std::to_string(b_oid) +
                                   " " + std::to_string(kLimit)),
            "ok");

  ASSERT_TRUE(StartByTitle(svc::kGroupRoot, StallProbingRun::kTitle));
  Press(WaitSubtitle("start"), "continue");
  // The search never waits for a press: the run ends on its own.
  ASSERT_TRUE(WaitIdle(600s)) << ReadFile(world::kLog).substr(0, 20000);
  std::lock_guard<std::mutex> lk(findings_->mu);
  ASSERT_TRUE(findings_->contact.has_value());
  ASSERT_TRUE(*findings_->contact) << findings_->contact->error().Message();
  const stall::Contact& c = **findings_->contact;
  EXPECT_TRUE(c.hit);
  const double contact = 150 - (15 * std::sqrt(2.0) - 10) / std::sqrt(2.0);
  EXPECT_NEAR(c.x, contact, 0.05);
  EXPECT_NEAR(c.y, 300 - contact, 0.05);

  ASSERT_TRUE(findings_->search.has_value());
  EXPECT_EQ(findings_->search->outcome, stall::SearchOutcome::kConfirmed);
  EXPECT_EQ(findings_->search->value, kLimit);
  // The driver keeps the confirmed value.
  EXPECT_NE(world_.Board().Control("tmc query " + std::string(kDriverUartY) + " 0 64").find("value=0x0000005a"), std::string::npos)
      << "the driver holds " << kLimit;
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed));
}

}  // namespace
}  // namespace e2e::calibration_runs
