// The manual nozzle alignment driven through its pages on the recording printer, with the
// real settings store (on a file where a write has to fail).
#include "server/modules/services/module/procedures/calibration/manual_offset/manual_offset.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>

#include "common/format.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/testing/raising_queue.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::calibration::manual_offset {
namespace {

using commands::testing::StepsTest;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using commands::testing::Events;

const localization::ManualNozzleOffsetCalibration& Text() {
  return localization::GetCurrentLocale()->Services.ManualNozzleOffsetCalibration;
}

class ManualOffsetTest : public StepsTest {
 protected:
  ManualOffsetTest() { Idle(); }
  static double Shown(const FullForm& f) { return f.layout.widget_data.at("current_adjust").get<double>(); }
  static bool OnX(const FullForm& f) { return f.layout.widget_data.value("slot", 9) == 0; }
  static bool OnY(const FullForm& f) { return f.layout.widget_data.value("slot", 9) == 1; }
  std::string ParkLine() const {
    const auto& s = printer_model.StandbyPosition;
    return common::Sprintf("line: G0 X%f Y%f F%f", s.X, s.Y, printer_model.ServicesFeedrate);
  }
  // The next page after a press on `form`.
  FullForm After(ProcedureRun& run, const FullForm& form, const std::string& id) {
    run.Press(form, id);
    return run.NextForm();
  }
  std::pair<double, double> Stored() const { return store.GetXYOffset(kAlignedTool); }
  std::optional<ProgressTracker> Progress() { return service.GetServiceUiTracker()->GetProgress(); }

  ManualNozzleOffsetCalibration service;
};

TEST_F(ManualOffsetTest, PagesLayoutAndButtons) {
  ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.1, -0.2));
  ProcedureRun run(service, L());
  const FullForm x = run.NextForm();
  EXPECT_EQ(x.layout.type, LayoutDistanceEditor);
  EXPECT_EQ(x.layout.title, Text().ServiceName);
  EXPECT_EQ(x.layout.subtitle, common::Sprintf(Text().AdjustAxisTitle, "X"));
  EXPECT_EQ(x.layout.description, common::Sprintf(Text().AdjustAxisDescription, "X"));
  EXPECT_EQ(x.layout.widget_data.at("title"), common::Sprintf(Text().AxisCoordinateTitle, "X"));
  EXPECT_EQ(x.layout.widget_data.at("slot"), 0);
  EXPECT_DOUBLE_EQ(Shown(x), 0);
  EXPECT_EQ(ButtonIds(x), (std::vector<std::string>{"finish", "continue", "-0.025", "0.025"}));
  ASSERT_EQ(x.buttons.size(), 4u);
  EXPECT_EQ(x.buttons[0].label, Text().FinishButtonLabel);
  EXPECT_EQ(x.buttons[1].label, Text().AdjustYButtonLabel);
  EXPECT_EQ(x.buttons[2].label, "-0.25");
  EXPECT_EQ(x.buttons[3].label, "+0.25");
  ASSERT_TRUE(Progress());
  EXPECT_EQ(Progress()->stages_amount, 2);
  EXPECT_EQ(Progress()->current_stage, 2);

  const FullForm y = After(run, x, "continue");
  EXPECT_EQ(y.layout.subtitle, common::Sprintf(Text().AdjustAxisTitle, "Y"));
  EXPECT_EQ(y.layout.description, common::Sprintf(Text().AdjustAxisDescription, "Y"));
  EXPECT_EQ(y.layout.widget_data.at("title"), common::Sprintf(Text().AxisCoordinateTitle, "Y"));
  EXPECT_EQ(y.layout.widget_data.at("slot"), 1);
  EXPECT_EQ(ButtonIds(y), (std::vector<std::string>{"continue", "finish", "-0.025", "0.025"}));
  EXPECT_EQ(y.buttons[0].label, Text().BackToXButtonLabel);
  EXPECT_EQ(y.buttons[1].label, Text().FinishButtonLabel);
  EXPECT_EQ(Progress()->current_stage, 3);
  run.Press(y, "finish");
  EXPECT_EQ(run.Finish(), "");
}

// Steps move the shown value by 0.25 and the stored offset the other way by 0.025;
// each page change stores the page left, and both pages show the change since the run
// began.
TEST_F(ManualOffsetTest, StepsAreStoredOnLeavingAPage) {
  ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.1, -0.2));
  ProcedureRun run(service, L());
  FullForm x = run.NextForm();
  for (int i = 0; i < 3; ++i) x = After(run, x, "0.025");
  EXPECT_NEAR(Shown(x), 0.75, 1e-9);
  EXPECT_EQ(Stored(), std::make_pair(0.1, -0.2)) << "nothing stored before the page is left";
  FullForm y = After(run, x, "continue");
  EXPECT_TRUE(OnY(y));
  EXPECT_NEAR(Stored().first, 0.025, 1e-9);
  EXPECT_NEAR(Stored().second, -0.2, 1e-9);
  EXPECT_NEAR(Shown(y), 0, 1e-9);
  y = After(run, y, "-0.025");
  y = After(run, y, "-0.025");
  EXPECT_NEAR(Shown(y), -0.5, 1e-9);
  x = After(run, y, "continue");
  EXPECT_TRUE(OnX(x));
  EXPECT_NEAR(Shown(x), 0.75, 1e-9) << "back on X: the X change made so far";
  EXPECT_NEAR(Stored().second, -0.15, 1e-9);
  x = After(run, x, "-0.025");
  x = After(run, x, "0.025");
  EXPECT_NEAR(Shown(x), 0.75, 1e-9);
  y = After(run, x, "continue");
  EXPECT_NEAR(Shown(y), -0.5, 1e-9) << "back on Y: the Y change so far";
  run.Press(y, "finish");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_NEAR(Stored().first, 0.025, 1e-9);
  EXPECT_NEAR(Stored().second, -0.15, 1e-9);
}

// The run ends with the head parked in X and Y when they are homed, and only then;
// "finish" on the X page stores X at once.
TEST_F(ManualOffsetTest, FinishParksWhenHomed) {
  struct Case {
    const char* homed;
    Events events;
  };
  for (const Case& c : std::vector<Case>{{"xyz", {ParkLine()}}, {"z", {}}}) {
    Homed(c.homed, 10, 10, 5);
    ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0, 0));
    ProcedureRun run(service, L());
    const FullForm x = After(run, run.NextForm(), "-0.025");
    EXPECT_NEAR(Shown(x), -0.25, 1e-9);
    const Events events = During([&] {
      run.Press(x, "finish");
      EXPECT_EQ(run.Finish(), "");
    });
    EXPECT_EQ(events, c.events) << c.homed;
    EXPECT_NEAR(Stored().first, 0.025, 1e-9);
    EXPECT_NEAR(Stored().second, 0, 1e-9);
  }
}

// The procedure waits for nothing during a print.
TEST_F(ManualOffsetTest, DuringAPrintNothingRuns) {
  PausedPrint("G1 X1\n");
  ProcedureRun run(service, L());
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(service.GetServiceUiTracker(), nullptr);
}

// A store of the offset that fails was passed over: the run ended as if the offset had
// been set. It fails the run with the store's reason now, and the head still parks.
TEST_F(ManualOffsetTest, AFailedStoreFailsTheRun) {
  std::string dir = (std::filesystem::temp_directory_path() / "manual-offset-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_TRUE(store.Open(dir));
  // The store's file may not grow any more: the next write fails.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  const bool full = !store.SaveCurrentTool(0);
  EXPECT_TRUE(full);
  Homed("xyz", 10, 10, 5);
  ProcedureRun run(service, L());
  const FullForm x = run.NextForm();
  const Events events = During([&] {
    run.Press(x, "finish");
    const std::string failure = run.Finish();
    EXPECT_TRUE(failure.starts_with("store the offset of tool 2: ")) << failure;
  });
  EXPECT_EQ(events, Events{ParkLine()});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_TRUE(store.Close());
  std::filesystem::remove_all(dir);
}

// The park goes through the services queue, which raises a line the motion host
// refuses. The park ran in a destructor, so that throw ended the whole server, also
// while the run was already unwinding from a failed store. A refused park is logged
// now and the run ends as it would have: quietly, or with the store's failure.
TEST_F(ManualOffsetTest, ARefusedParkEndsTheRunAsUsual) {
  for (const bool store_fails : {false, true}) {
    SCOPED_TRACE(store_fails ? "the store fails too" : "the store succeeds");
    std::string dir = (std::filesystem::temp_directory_path() / "manual-offset-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    ASSERT_TRUE(store.Open(dir));
    ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.1, -0.2));
    lib->GCodeQueue = std::make_shared<testing::RaisingQueue>(lib->GCodeQueue);
    printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
      if (line.starts_with("G0 X")) return common::Error("Move out of range: 400.000 10.000 5.000 [0.000]");
      return std::nullopt;
    });
    Homed("xyz", 10, 10, 5);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (store_fails) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit none = saved;
      none.rlim_cur = 0;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    }
    std::string failure;
    {
      ProcedureRun run(service, L());
      const FullForm x = After(run, run.NextForm(), "0.025");
      run.Press(x, "finish");
      failure = run.Finish();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    if (store_fails) {
      EXPECT_TRUE(failure.starts_with("store the offset of tool 2: ")) << failure;
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_NEAR(Stored().first, 0.075, 1e-9);
    }
    const Events events = printer->Events();
    EXPECT_NE(std::find(events.begin(), events.end(), ParkLine()), events.end()) << "the park was tried";
    printer->SetFailure({});
    ASSERT_TRUE(store.Close());
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace varnod::modules::services::calibration::manual_offset
