// The bed levelling procedures driven through their pages on the recording printer:
// the three-fixator guide on a one-motor printer (type 11), the Z-tilt passes on a
// four-motor one (type 14) whose probe finds scripted heights.
#include "server/modules/services/module/procedures/calibration/bed_levelling/bed_levelling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/format.h"
#include "server/core/requests/request_error.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"
#include "server/modules/services/module/procedures/testing/unworkable_profiles.h"

namespace varnod::modules::services::bed_levelling {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
using gcode_handling::recording::Matching;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;

// Runs the two levelling procedures against a recording printer and compares the pages they show
// with the lines and requests they send. A ProcedureRun answers the pages, and Since() cuts the
// event log at a page, so a slice holds what was sent between two pages. Heaters ends or prolongs
// the warm-up, SetProbeHeights feeds the Z-tilt passes, and SetFailure refuses a line or, through
// a Gate, holds the procedure inside it. The constant below is the start of the recorded
// correction request, which the tests count.
constexpr char kFinalize[] = R"(payload: {"method":"ztilt/finalizer")";

// Heaters that are at their targets the moment they get them, or (cold) never warm up.
class Heaters final : public gcode_handling::services::HwInteractionApiClient {
 public:
  explicit Heaters(std::shared_ptr<gcode_handling::services::HwInteractionApiClient> inner)
      : inner_(std::move(inner)) {}
  common::Result<gcode_handling::services::HeatersData> GetHeatersState() override {
    auto state = inner_->GetHeatersState();
    if (state) {
      // The reading is rewritten after the inner client answered, so targets stay the printer's
      // own. A nozzle set to 240 reads 240 at once and its wait ends; with cold set it reads 25
      // and the wait goes on until a cancel.
      for (auto& [name, h] : state->Heaters) h.Temperature = cold ? 25 : h.Target;
    }
    return state;
  }
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override {
    return inner_->GetObjects(names);
  }
  // Atomic because the test sets it while a procedure may read it from another thread.
  std::atomic<bool> cold{false};

 private:
  std::shared_ptr<gcode_handling::services::HwInteractionApiClient> inner_;
};

// Holds the procedure inside the line or request `what` until the test lets it go, so a
// press made meanwhile is taken by the move list that is running.
class Gate {
 public:
  // The returned function captures this gate by pointer, so the gate has to outlive its use as the
  // printer's failure hook. It gives no error on any path: the held line goes through once the
  // gate opens.
  std::function<std::optional<common::Error>(std::string_view)> At(std::string what) {
    return [this, what](std::string_view sent) -> std::optional<common::Error> {
      if (!sent.starts_with(what)) return std::nullopt;
      std::unique_lock lock(mu_);
      reached_ = true;
      cv_.notify_all();
      // The wait releases the mutex, so Reached() and Open() can get in. The 30 s limit lets a run
      // go on when a test stops before it opens the gate.
      cv_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
      return std::nullopt;
    };
  }
  // Waits for the procedure to arrive at the held line; false after 30 s without it. A press made
  // before this returns could be taken by an earlier wait instead of the list.
  bool Reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    // The gate stays open from here on, so later lines with the same beginning pass without
    // stopping.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

class LevellingTest : public StepsTest {
 protected:
  explicit LevellingTest(hwdata::PrinterType type) : StepsTest(gcode_handling::recording::JetSwitchPrinter(type)) {
    Idle();
    Homed("xyz");
    // Wraps the client that the base fixture installed, so readings still come from the recording
    // printer before they are adjusted.
    heaters = std::make_shared<Heaters>(lib->HWInteractionAPI);
    lib->HWInteractionAPI = heaters;
    // The bed is waited for through its heat manager, which reads the printer itself.
    printer->SetHeater("heater_bed", {85, 0});
  }
  // The events since the last call.
  Events Since() {
    const Events all = printer->Events();
    // The min keeps the start inside the log when it was cleared after the last call: with a mark
    // of 40 and 5 events left, the slice is empty instead of starting past the end. The tests here
    // clear the log before their first call, while the mark is still 0.
    Events out(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end());
    mark_ = all.size();
    return out;
  }
  static bool Has(const Events& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  // Reads the printer directly, one target per tool in the order of GetAllTools(): a single value
  // for type 11, two for type 14.
  std::vector<double> ToolTargets() {
    std::vector<double> out;
    for (const auto& tool : printer_model.GetAllTools()) out.push_back(printer->Heater(tool->GetSectionName()).Target);
    return out;
  }
  // The parking move, Z included (the head is homed and below the standby Z).
  std::string Standby() const {
    const auto& s = printer_model.StandbyPosition;
    return common::Sprintf("line: G0 X%f Y%f Z%f F%f", s.X, s.Y, s.Z, printer_model.ServicesFeedrate);
  }
  static auto Subtitle(const std::string& subtitle) {
    // Captured by value, because the predicate is used after the caller's argument may be gone.
    return [subtitle](const FullForm& f) { return f.layout.subtitle == subtitle; };
  }
  const localization::BedLevelingLocalization& text() const { return loc->Services.BedLeveling; }

  // A profile temperature the first nozzle cannot work at ends the levelling on a page
  // that names it, before anything heats, the bed included: the single-motor levelling
  // heats to the printing temperature, the four-motor one to the extraction temperature,
  // which a profile without one gives as 0.
  template <typename Service>
  void ExpectUnworkableRefused(bool extract) {
    for (const auto& c : procedures::testing::kUnworkableTemperatures) {
      // Spoils just the temperature that the tested procedure heats to, so the refusal can be tied
      // to that one field.
      ChangeMaterial(0, [&](auto& p) { (extract ? p.ExtractMaterialTemp : p.ExtruderTemp) = c.temperature; });
      Service service;
      // Empties the log so that the check after the inner scope sees this case's events alone; the
      // scope destroys the run before they are read.
      printer->ClearEvents();
      {
        ProcedureRun run(service, L());
        run.PressNext("continue");
        procedures::testing::ExpectRefusedOnItsPage(run, gcode_handling::mrdq::testing::TestMaterial().Name,
                                                    extract ? "температура извлечения" : "температура печати",
                                                    c.temperature, c.name);
      }
      procedures::testing::ExpectNothingHeated(printer->Events(), c.name);
    }
    // Puts the complete profile back, so the last unworkable temperature does not stay behind.
    ChangeMaterial(0, [](auto& p) { p = gcode_handling::mrdq::testing::TestMaterial(); });
  }

  std::shared_ptr<Heaters> heaters;
  // Shared ownership keeps the locale alive for the references that text() hands out.
  std::shared_ptr<const localization::Localization> loc = localization::GetCurrentLocale();
  std::size_t mark_ = 0;
};

// ---- one Z motor ----------------------------------------------------------------------

class BedLevellingX1Test : public LevellingTest {
 protected:
  BedLevellingX1Test() : LevellingTest(11) {}
  // The recorded form of a move to a fixing point. It has no Z, so it differs from the lift and
  // the dive around it.
  std::string Travel(double x, double y) const {
    return common::Sprintf("line: G0 X%f Y%f F%f", x, y, printer_model.ServicesFeedrate);
  }
  AutomaticBedLevelingX1 service;
};

// Walks one full cycle, repeats it and finishes. The log is cut while the procedure waits on a
// page, so each slice holds the moves that led to that page.
TEST_F(BedLevellingX1Test, TheCyclePressesEachPointAndARepeatHomesOnlyZAgain) {
  ASSERT_EQ(printer_model.ZAxisSteppersAmount, 1);
  printer->ClearEvents();
  ProcedureRun run(service, L());
  FullForm form = run.NextForm();
  EXPECT_EQ(form.layout.title, text().ServiceName);
  EXPECT_EQ(form.layout.type, LayoutTemperature);
  EXPECT_EQ(form.layout.subtitle, text().StartPrompt.SubTitle);
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"cancel", "continue"}));
  EXPECT_EQ(form.buttons[1].label, text().StartButtonLabel);
  run.Press(form, "continue");

  form = run.WaitForm(Subtitle(text().LoosenFixators.Title));
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"cancel", "continue"}));
  Events got = Since();
  // Tool 0 to its printing temperature, the bed to the first layer's; homed already, so
  // only the lift.
  EXPECT_TRUE(Has(got, "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=240")) << ::testing::PrintToString(got);
  EXPECT_TRUE(Has(got, "bed: target 85")) << ::testing::PrintToString(got);
  EXPECT_TRUE(Matching(got, "line: G28").empty());
  ASSERT_GE(got.size(), 2u);
  // Just the last two events are compared, because the heating before them is covered by the
  // checks above. The lift goes to kSafeZ, 10 mm, at kZFeedrate, 600 mm/min.
  EXPECT_EQ(Events(got.end() - 2, got.end()),
            (Events{"line: G0 Z10.000000 F600.000000", "line: DRAV_WAIT_MOVES"}));
  run.Press(form, "continue");

  form = run.WaitForm(Subtitle(text().TightenCenterFixator.Title));
  got = Since();
  ASSERT_GE(got.size(), 4u);
  EXPECT_TRUE(Has(got, "state: Поиск нуля по Z")) << ::testing::PrintToString(got);
  // Z0 is the default DiveDownLength. The homing sends lines of its own first, hence the
  // comparison from the end of the slice.
  EXPECT_EQ(Events(got.end() - 3, got.end()),
            (Events{Travel(100, 190), "line: G0 Z0.000000 F600.000000", "line: DRAV_WAIT_MOVES"}));
  run.Press(form, "continue");

  form = run.WaitForm(Subtitle(text().TightenLeftFixator.Title));
  // The whole slice is compared, so an additional homing or heating between the second and first
  // point would fail here.
  EXPECT_EQ(Since(), (Events{"line: G0 Z10.000000", Travel(30, 0), "line: G0 Z0.000000"}));
  run.Press(form, "continue");

  form = run.WaitForm(Subtitle(text().TightenRightFixator.Title));
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"continue", "finish"}));
  EXPECT_EQ(form.buttons[0].label, text().RepeatButtonLabel);
  EXPECT_EQ(form.buttons[1].label, text().FinishButtonLabel);
  got = Since();
  ASSERT_GE(got.size(), 3u);
  // The restored preheat follows these three moves within the same slice, since the procedure
  // restores it before it shows the closing page.
  EXPECT_EQ(Events(got.begin(), got.begin() + 3),
            (Events{"line: G0 Z10.000000 F600.000000", Travel(170, 0), "line: G0 Z0.000000 F600.000000"}));
  EXPECT_TRUE(Has(got, "line: TURN_OFF_HEATERS")) << "the preheat is restored: off";
  run.Press(form, "continue");

  // The repeat lifts the nozzle, heats again and begins with the loosen page.
  form = run.WaitForm(Subtitle(text().LoosenFixators.Title));
  got = Since();
  ASSERT_FALSE(got.empty());
  // The lift is sent directly after the answer, ahead of the new warm-up, so the nozzle is off the
  // bed before it heats again.
  EXPECT_EQ(got.front(), "line: G0 Z10.000000 F600.000000");
  EXPECT_EQ(ToolTargets(), std::vector<double>{240});
  run.Press(form, "continue");
  form = run.WaitForm(Subtitle(text().TightenCenterFixator.Title));
  got = Since();
  EXPECT_TRUE(Has(got, "state: Поиск нуля по Z"));
  // The cycle homes with "G28 Z S", so X and Y keep the position known from before the run.
  EXPECT_TRUE(Matching(got, "state: Поиск нуля по X").empty() && Matching(got, "state: Поиск нуля по Y").empty())
      << ::testing::PrintToString(got);
  run.Press(form, "continue");
  run.Press(run.WaitForm(Subtitle(text().TightenLeftFixator.Title)), "continue");
  form = run.WaitForm(Subtitle(text().TightenRightFixator.Title));
  (void)Since();
  run.Press(form, "finish");
  EXPECT_EQ(run.Finish(), "");
  got = Since();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "line: G0 Z10.000000 F600.000000") << "finish lifts the nozzle too";
  EXPECT_TRUE(Has(got, Standby())) << "parked after the body: " << ::testing::PrintToString(got);
}

// Two points are enough to see the configured height, so the run is cancelled on the left
// fixator's page.
TEST_F(BedLevellingX1Test, TheNozzleDivesToTheConfiguredHeight) {
  service.DiveDownLength = 0.3;
  ProcedureRun run(service, L());
  run.PressNext("continue");
  run.Press(run.WaitForm(Subtitle(text().LoosenFixators.Title)), "continue");
  (void)Since();
  run.Press(run.WaitForm(Subtitle(text().TightenCenterFixator.Title)), "continue");
  run.Press(run.WaitForm(Subtitle(text().TightenLeftFixator.Title)), "cancel");
  EXPECT_EQ(run.Finish(), "");
  // The match is on the whole line. The first point's dive ends in F600.000000, so the line
  // without a feedrate can only be the dive at the second point.
  EXPECT_TRUE(Has(Since(), "line: G0 Z0.300000"));
}

TEST_F(BedLevellingX1Test, ACancelAtAnyWaitEndsTheRunWithTheNozzlesOffAndTheHeadParked) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // subtitles answered "continue" first
    std::string at;
  };
  const auto& t = text();
  const Case cases[] = {
      {"start", {}, t.StartPrompt.SubTitle},
      {"heating", {t.StartPrompt.SubTitle}, t.Preparing.Title},
      {"loosen", {t.StartPrompt.SubTitle}, t.LoosenFixators.Title},
      {"centre", {t.StartPrompt.SubTitle, t.LoosenFixators.Title}, t.TightenCenterFixator.Title},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With cold nozzles the warm-up does not end by itself, which keeps the preparing page up long
    // enough to be cancelled.
    heaters->cold = std::string(c.name) == "heating";
    // A new procedure for each case, so no run state is carried from one cancel to the next.
    AutomaticBedLevelingX1 fresh;
    (void)Since();
    {
      ProcedureRun run(fresh, L());
      for (const std::string& page : c.before) run.Press(run.WaitForm(Subtitle(page)), "continue");
      run.Press(run.WaitForm(Subtitle(c.at)), "cancel");
      EXPECT_EQ(run.Finish(), "");
    }
    const Events got = Since();
    EXPECT_TRUE(Has(got, Standby())) << ::testing::PrintToString(got);
    EXPECT_EQ(ToolTargets(), std::vector<double>{0});
    if (c.before.empty()) {
      // The bed's target is only put back as it was.
      EXPECT_EQ(Matching(got, "bed: target"), Events{"bed: target 0"}) << "nothing heated";
      // The parking move begins with "G0 X", so this prefix finds a lift or dive but not the
      // parking.
      EXPECT_TRUE(Matching(got, "line: G0 Z").empty()) << "nothing moved";
    }
  }
}

TEST_F(BedLevellingX1Test, AFailedOrCancelledMoveListEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    bool cancel;        // a cancel while the second point's list runs, else the Z homing fails
    std::string after;  // a line of the list that must not come
    std::string failure;
  };
  // The line that must not come is the one right after the stop. For the refused homing that is
  // the travel to the first point; for the cancel it is the second point's dive, which has no
  // feedrate and so differs from the first point's dive sent earlier.
  const Case cases[] = {{"homing refused", false, Travel(100, 190), "No trigger on probe after full movement"},
                        {"cancelled", true, "line: G0 Z0.000000", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutomaticBedLevelingX1 fresh;
    Gate gate;
    if (c.cancel) {
      // X30 is the left fixing point, so the list is held after its lift and before its dive.
      printer->SetFailure(gate.At("G0 X30"));
    } else {
      printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
        if (line.starts_with("PROBE ")) return common::Error("No trigger on probe after full movement");
        return std::nullopt;
      });
    }
    (void)Since();
    {
      ProcedureRun run(fresh, L());
      run.PressNext("continue");
      run.Press(run.WaitForm(Subtitle(text().LoosenFixators.Title)), "continue");
      if (c.cancel) {
        run.Press(run.WaitForm(Subtitle(text().TightenCenterFixator.Title)), "continue");
        ASSERT_TRUE(gate.Reached());
        // This page shows both buttons disabled, yet a press that arrives is still taken by the
        // running list and ends the run.
        run.Press(run.WaitForm(Subtitle(text().FixatingSecondPoint.Title)), "cancel");
        gate.Open();
      }
      EXPECT_EQ(run.Finish(), c.failure);
    }
    // Removes the hook before the gate it points to goes out of scope.
    printer->SetFailure({});
    const Events got = Since();
    EXPECT_FALSE(Has(got, c.after)) << ::testing::PrintToString(got);
    EXPECT_TRUE(Has(got, Standby()));
    EXPECT_EQ(ToolTargets(), std::vector<double>{0});
    // The bed used to keep the levelling's temperature after a failed or cancelled run.
    EXPECT_TRUE(Has(got, "bed: target 85")) << "the bed was heated";
    // The restored target is what HeatRestore puts back when the run unwinds, also after a
    // failure.
    EXPECT_EQ(printer->Heater("heater_bed").Target, 0) << "and is back as it was";
  }
}

TEST_F(BedLevellingX1Test, ARunThatCannotPrepareFailsWithItsReason) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string failure;
  };
  const Case cases[] = {
      {"no profile", [&] { mrdq->SetMaterialProfiles(NoMaterials()); }, "error getting profile: "},
      {"homed axes unreadable", [&] { printer->SetObject("toolhead", common::Json::object()); }, "[ULMS] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the second case working profiles again. The procedure reads the heat before it asks
    // for the homed axes, so missing profiles would fail it too early.
    MakeMrdq();
    c.arrange();
    AutomaticBedLevelingX1 fresh;
    ProcedureRun run(fresh, L());
    run.PressNext("continue");
    const std::string failure = run.Finish();
    // The rest of the text comes from the underlying error, so only the prefix added by the
    // procedure is fixed.
    EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    EXPECT_EQ(ToolTargets(), std::vector<double>{0});
  }
}

// ---- several Z motors ---------------------------------------------------------------------

class BedLevellingX4Test : public LevellingTest {
 protected:
  BedLevellingX4Test() : LevellingTest(14) {
    // Makes the second tool's extraction temperature differ from the 230 of the first, so the two
    // heating lines show that each tool got its own profile.
    ChangeMaterial(1, [](auto& p) { p.ExtractMaterialTemp = 210; });
  }
  // The passes' heights: the first point is the reference (its reading is replaced by 0).
  static std::vector<double> Pass(double second, double third, double fourth) { return {0.7, second, third, fourth}; }
  AutomaticBedLevelingX4 service;
};

TEST_F(BedLevellingX4Test, ALevelBedShowsTheSpreadAndARepeatHeatsOnlyTheFirstNozzle) {
  ASSERT_EQ(printer_model.ZAxisSteppersAmount, 4);
  ASSERT_EQ(printer_model.GetAllTools().size(), 2u);
  // The spread is the largest height less the smallest with the first reading taken as 0: the
  // heights 0, 0.02, 0.05 and 0.01 give 0.05. Were the 0.7 used as read, the spread would be 0.69.
  printer->SetProbeHeights(Pass(0.02, 0.05, 0.01));
  printer->ClearEvents();
  ProcedureRun run(service, L());
  FullForm form = run.NextForm();
  EXPECT_EQ(form.layout.subtitle, text().StartPrompt.SubTitle);
  run.Press(form, "continue");

  form = run.WaitForm(Subtitle(text().SuccessTitle));
  EXPECT_EQ(form.layout.description, common::Sprintf(kMeasuredSpread, text().SuccessMessage, 0.05));
  EXPECT_TRUE(form.layout.description.ends_with("0.050 мм")) << form.layout.description;
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"continue", "finish"}));
  Events got = Since();
  // Both nozzles to their extraction temperatures, then the change to tool 0.
  EXPECT_TRUE(Has(got, "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=230")) << ::testing::PrintToString(got);
  EXPECT_TRUE(Has(got, "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=210"));
  EXPECT_TRUE(Matching(got, kFinalize).empty()) << "within the spread: no correction";
  EXPECT_EQ(Matching(got, "line: PROBE ").size(), 4u) << "all four points, the first as the reference";
  EXPECT_TRUE(Has(got, "clear state"));
  // Scripted before the press, because the repeat starts probing as soon as it has heated.
  printer->SetProbeHeights(Pass(0.03, 0.0, 0.0));
  run.Press(form, "continue");

  // The page of the first measurement has the same subtitle, so the new spread in the description
  // is what tells the two apart.
  form = run.WaitForm([&](const FullForm& f) {
    return f.layout.subtitle == text().SuccessTitle && f.layout.description.ends_with("0.030 мм");
  });
  got = Since();
  EXPECT_TRUE(Has(got, "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=230")) << ::testing::PrintToString(got);
  EXPECT_FALSE(Has(got, "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=210")) << "a repeat heats tool 0 only";
  // The homing stands ahead of the procedure's loop, so a repeat goes from heating straight to the
  // passes.
  EXPECT_TRUE(Matching(got, "line: G28").empty()) << "no new homing on a repeat";
  run.Press(form, "finish");
  EXPECT_EQ(run.Finish(), "");
  got = Since();
  // The parking object is declared after the heat restore and is therefore destroyed first.
  // Searching for the switched-off heater from the parking move onwards proves that order.
  const auto park = std::find(got.begin(), got.end(), Standby());
  ASSERT_NE(park, got.end()) << ::testing::PrintToString(got);
  EXPECT_NE(std::find(park, got.end(), "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0"), got.end())
      << "parked first, then the nozzles off";
  EXPECT_EQ(ToolTargets(), (std::vector<double>{0, 0}));
}

TEST_F(BedLevellingX4Test, TheZTiltPassesDecideTheClosingPage) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> passes;  // the probed heights of each pass
    std::size_t corrections;
    bool level;
    double spread;  // the last one measured
  };
  // A spread equal to the bound of 0.06 counts as level, since just a larger one fails. A
  // correction follows each pass above the bound, the seventh and last included: seven passes at
  // 0.07 give seven corrections and the failure page, while six at 0.1 and a level seventh give
  // six and success.
  const Case cases[] = {
      {"level at once", {Pass(0.02, 0.05, 0.01)}, 0, true, 0.05},
      {"at the bound", {Pass(0.06, 0, 0.03)}, 0, true, 0.06},
      {"one correction", {Pass(0.3, 0, 0), Pass(0.02, 0.03, 0.01)}, 1, true, 0.03},
      {"last pass levels", std::vector<std::vector<double>>(6, Pass(0.1, 0, 0)), 6, true, 0.0},
      {"never level", std::vector<std::vector<double>>(7, Pass(0.07, 0, 0)), 7, false, 0.07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> heights;
    // The probe takes its heights from one flat list, four to a pass, so seven passes need 28
    // values.
    for (const auto& pass : c.passes) heights.insert(heights.end(), pass.begin(), pass.end());
    // The seventh pass, which finds all heights equal and so ends with a spread of 0.000 after six
    // corrections.
    if (std::string(c.name) == "last pass levels") heights.insert(heights.end(), {0.7, 0, 0, 0});
    printer->SetProbeHeights(heights);
    AutomaticBedLevelingX4 fresh;
    (void)Since();
    ProcedureRun run(fresh, L());
    run.PressNext("continue");
    // Accepts either closing page by its "finish" button, so a wrong outcome fails the comparisons
    // below instead of running out the wait.
    const FullForm form =
        run.WaitForm([](const FullForm& f) { return ButtonIds(f).size() == 2 && ButtonIds(f)[1] == "finish"; });
    const std::string spread = common::Sprintf("%.3f", c.spread);
    if (c.level) {
      EXPECT_EQ(form.layout.subtitle, text().SuccessTitle);
      EXPECT_TRUE(form.layout.description.ends_with(spread + " мм")) << form.layout.description;
    } else {
      EXPECT_EQ(form.layout.subtitle, text().FailureTitle);
      // The failure text also names the allowed 0.060, which cannot be mistaken for the 0.070
      // looked for here.
      EXPECT_NE(form.layout.description.find(spread), std::string::npos) << form.layout.description;
    }
    run.Press(form, "finish");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_EQ(Matching(Since(), kFinalize).size(), c.corrections);
  }
}

// The routine gives up quietly after its seventh pass; the done page ("the spread is
// within the normal range") used to follow with the spread above the norm.
TEST_F(BedLevellingX4Test, ABedNeverWithinTheSpreadEndsOnTheFailurePage) {
  std::vector<double> heights;
  for (int pass = 0; pass < 7; ++pass) {
    const std::vector<double> p = Pass(0.2, 0, 0);
    heights.insert(heights.end(), p.begin(), p.end());
  }
  printer->SetProbeHeights(heights);
  ProcedureRun run(service, L());
  run.PressNext("continue");
  const FullForm form = run.WaitForm([&](const FullForm& f) { return !ButtonIds(f).empty() && ButtonIds(f)[1] == "finish"; });
  EXPECT_EQ(form.layout.subtitle, text().FailureTitle);
  EXPECT_NE(form.layout.description.find(common::Sprintf(kSpreadNotReached, 0.2)), std::string::npos)
      << form.layout.description;
  // The count includes the correction after the seventh pass, although no further pass measures
  // its effect.
  EXPECT_EQ(Matching(printer->Events(), kFinalize).size(), 7u);
  run.Press(form, "finish");
  EXPECT_EQ(run.Finish(), "");
}

TEST_F(BedLevellingX4Test, ARefusedCorrectionIsShownAndARepeatCanLevel) {
  printer->SetProbeHeights(Pass(0.3, 0, 0));
  printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
    // The hook gets a request by its method name and a G-code line by its text, so probing goes on
    // and only the correction is refused.
    if (what == "ztilt/finalizer") return common::Error("need 4 points, got 3");
    return std::nullopt;
  });
  ProcedureRun run(service, L());
  run.PressNext("continue");
  FullForm form = run.WaitForm(Subtitle(text().FailureTitle));
  // This error has no request detail, so the page shows its full text, with the words put in front
  // of it on the way up.
  EXPECT_NE(form.layout.description.find("unable to finalize ztilt: need 4 points, got 3"), std::string::npos)
      << form.layout.description;
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"continue", "finish"}));
  // The refusal is lifted and new heights are set while the procedure waits on the failure page,
  // so the repeat meets a working printer.
  printer->SetFailure({});
  printer->SetProbeHeights(Pass(0.01, 0, 0));
  run.Press(form, "continue");
  form = run.WaitForm(Subtitle(text().SuccessTitle));
  EXPECT_TRUE(form.layout.description.ends_with("0.010 мм")) << form.layout.description;
  run.Press(form, "finish");
  EXPECT_EQ(run.Finish(), "");
}

TEST_F(BedLevellingX4Test, AMotionHostRefusalShowsItsOwnMessage) {
  requests::RequestError refusal;
  refusal.InitialCode = 400;
  refusal.Message = "No trigger on probe after full movement";
  // Holds the refusal by reference, which works because it is declared before the run and the hook
  // is removed at the end.
  printer->SetFailure([&](std::string_view what) -> std::optional<common::Error> {
    if (what.starts_with("PROBE ")) return refusal.ToError();
    return std::nullopt;
  });
  ProcedureRun run(service, L());
  run.PressNext("continue");
  const FullForm form = run.WaitForm(Subtitle(text().FailureTitle));
  // The leading line break shows that the reason was put on a line of its own after the failure
  // text.
  EXPECT_NE(form.layout.description.find("\nNo trigger on probe after full movement"), std::string::npos)
      << form.layout.description;
  EXPECT_EQ(form.layout.description.find("[400"), std::string::npos) << "the message, not the envelope";
  run.Press(form, "finish");
  EXPECT_EQ(run.Finish(), "");
  printer->SetFailure({});
}

TEST_F(BedLevellingX4Test, ACancelAtAnyWaitEndsTheRunParkedWithTheNozzlesOff) {
  struct Case {
    const char* name;
    std::string at;  // the page cancelled on, after "continue" on the start page
  };
  const Case cases[] = {{"start", ""}, {"heating", text().Preparing.Title}, {"measuring", "Идет промер точки 2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    heaters->cold = name == "heating";
    Gate gate;
    // Stops at the first probe, so the cancel falls into the measuring list and not into the
    // warm-up.
    if (name == "measuring") printer->SetFailure(gate.At("PROBE "));
    printer->SetProbeHeights(Pass(0.3, 0, 0));
    AutomaticBedLevelingX4 fresh;
    (void)Since();
    {
      ProcedureRun run(fresh, L());
      if (name == "start") {
        run.PressNext("cancel");
      } else {
        run.PressNext("continue");
        if (name == "measuring") {
          ASSERT_TRUE(gate.Reached());
          // Held in the first point's probe: the press waits for the list's next look.
          const FullForm point = run.WaitForm(Subtitle("Идет промер точки 1"));
          EXPECT_EQ(point.layout.title, text().ServiceName);
          EXPECT_EQ(point.layout.description, text().Measuring.Description);
          // The "!" marks a disabled button. The point's page replaces the layout alone, so the
          // buttons disabled for the measuring page remain.
          EXPECT_EQ(ButtonIds(point), (std::vector<std::string>{"!cancel", "!continue"})) << "the buttons are kept";
          // Pressed while the probe is held and released afterwards; in the other order the pass
          // could go on before the cancel arrives.
          run.Press(point, "cancel");
          gate.Open();
        } else {
          run.Press(run.WaitForm(Subtitle(c.at)), "cancel");
        }
      }
      EXPECT_EQ(run.Finish(), "");
    }
    printer->SetFailure({});
    const Events got = Since();
    // Holds for a cancel on the start page too, because the parking is set up before that page is
    // shown.
    EXPECT_TRUE(Has(got, Standby())) << ::testing::PrintToString(got);
    EXPECT_EQ(ToolTargets(), (std::vector<double>{0, 0}));
    // A spread of 0.3 would need a correction, so its absence shows that the pass was cut short.
    EXPECT_TRUE(Matching(got, kFinalize).empty());
    if (name == "start") {
      // The bed's target is only put back as it was.
      EXPECT_EQ(Matching(got, "bed: target"), Events{"bed: target 0"}) << "nothing heated";
    }
  }
}

// Any press stops the measuring list; one on the disabled "continue" used to lead to the
// done page with the spread of an unfinished pass (0.000 when none had ended).
TEST_F(BedLevellingX4Test, AStrayPressDuringTheMeasurementEndsOnTheFailurePage) {
  Gate gate;
  printer->SetFailure(gate.At("PROBE "));
  // These heights are level, so a run that ignored the press would end on the success page.
  printer->SetProbeHeights(Pass(0.01, 0, 0));
  ProcedureRun run(service, L());
  run.PressNext("continue");
  ASSERT_TRUE(gate.Reached());
  run.Press(run.WaitForm(Subtitle("Идет промер точки 1")), "continue");
  gate.Open();
  const FullForm form = run.WaitForm([](const FullForm& f) { return ButtonIds(f).size() == 2 && ButtonIds(f)[1] == "finish"; });
  EXPECT_EQ(form.layout.subtitle, text().FailureTitle);
  // The list stops before the mark at its end, which is how the procedure tells an interrupted
  // measurement from a finished one.
  EXPECT_NE(form.layout.description.find(kInterrupted), std::string::npos) << form.layout.description;
  printer->SetFailure({});
  run.Press(form, "finish");
  EXPECT_EQ(run.Finish(), "");
}

TEST_F(BedLevellingX4Test, NoRunWhileThePlaybackReportsAPrint) {
  // A paused print counts as a print as well, so neither procedure may start.
  SetStatus(common::Json{{"is_playing", true}, {"is_paused", true}});
  // The null entry stands for the one-motor procedure made in the loop, so both procedures go
  // through the same checks.
  for (IService* s : std::initializer_list<IService*>{&service, nullptr}) {
    AutomaticBedLevelingX1 x1;
    IService& target = s != nullptr ? *s : x1;
    printer->ClearEvents();
    { ProcedureRun run(target, L()); EXPECT_EQ(run.Finish(), ""); }
    // The tracker is created inside the run's body, which the print check keeps from being
    // entered.
    EXPECT_EQ(target.GetServiceUiTracker(), nullptr) << "no form";
    EXPECT_TRUE(printer->Events().empty()) << ::testing::PrintToString(printer->Events());
  }
}

TEST_F(BedLevellingX1Test, AProfileTemperatureTheNozzleCannotWorkAtIsRefusedBeforeHeating) {
  // False picks the printing temperature, which the one-motor procedure heats to.
  ExpectUnworkableRefused<AutomaticBedLevelingX1>(false);
}

TEST_F(BedLevellingX4Test, AProfileTemperatureTheNozzleCannotWorkAtIsRefusedBeforeHeating) {
  // True picks the extraction temperature, which the four-motor procedure heats to.
  ExpectUnworkableRefused<AutomaticBedLevelingX4>(true);
}

}  // namespace
}  // namespace varnod::modules::services::bed_levelling
