// The nozzle service driven through its pages on the recording printer, with the
// material caches filled, the real settings store and a scripted playback.
#include "server/modules/services/module/procedures/nozzle_service/nozzle_service.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"
#include "server/modules/services/module/procedures/testing/unworkable_profiles.h"

namespace varnod::modules::services::nozzle_service {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using procedures::testing::WaitFor;
namespace recording = gcode_handling::recording;
using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

const Ids kB1 = {"cancel", "continue"};
const Ids kB2 = {"cancel", "!continue"};
const Ids kB3 = {"!cancel", "!continue"};
const Ids kB4 = {"!cancel", "continue"};
constexpr char kSwitchLine[] = "line: SET_PIN PIN=TH0_SW VALUE=";

hwdata::Printer WithVolume(hwdata::Printer p) {
  p.PrintVolume.MaxX = 300;
  p.PrintVolume.MaxZ = 250;
  return p;
}

class NozzleServiceTest : public StepsTest {
 protected:
  explicit NozzleServiceTest(hwdata::Printer model = WithVolume(recording::JetSwitchPrinter(12)))
      : StepsTest(std::move(model)) {
    Ready();
  }
  ~NozzleServiceTest() override { gcode_handling::SavedPauseState().Set({}); }

  // No print, the head homed at Z 20, every nozzle already at its material's printing
  // temperature (the heat-up's wait passes at once).
  void Ready() {
    Idle();
    Homed("xyz", 10, 20, 20);
    for (const auto& tool : printer_model.GetAllTools()) printer->SetHeater(tool->GetSectionName(), {240, 0});
  }
  const localization::NozzleServiceLocalization& Text() const {
    return localization::GetCurrentLocale()->Services.NozzleService;
  }
  const localization::Common& Common() const { return localization::GetCurrentLocale()->Services.Common; }

  // The service move to X = x at Y 40, at height z when given.
  std::string Move(double x, std::optional<double> z = 150.0) const {
    if (!z) return common::Sprintf("line: G0 X%f Y40.000000 F%f", x, printer_model.ServicesFeedrate);
    return common::Sprintf("line: G0 X%f Y40.000000 Z%f F%f", x, *z, printer_model.ServicesFeedrate);
  }
  static Events ServiceMoves(const Events& events) {
    Events out;
    for (const std::string& e : events) {
      if (e.starts_with("line: G0 ") && e.find(" Y40.000000 ") != std::string::npos) out.push_back(e);
    }
    return out;
  }
  // What every way out sends: the parking, then target 0 on every nozzle.
  Events Ends() {
    Events out = During([&] { commands::ServiceToolheadParking(L()); });
    for (const auto& tool : printer_model.GetAllTools()) {
      out.push_back("line: SET_HEATER_TEMPERATURE HEATER=" + tool->GetSectionName().substr(9) + " TARGET=0");
    }
    return out;
  }
  static bool EndsWith(const Events& events, const Events& tail) {
    return events.size() >= tail.size() && std::equal(tail.begin(), tail.end(), events.end() - tail.size());
  }

  // The first page with `subtitle` set after the last one pressed on.
  FullForm PageWith(ProcedureRun& run, const std::string& subtitle) {
    return run.WaitForm([&](const FullForm& f) { return f.id > pressed_ && f.layout.subtitle == subtitle; });
  }
  // Presses `id` on `form` until the run leaves it. A page that is set before a move
  // and waited on after it may take a press during the move as the move's answer; the
  // press is then made again on the same page. Presses on a page already left are
  // stale and dropped.
  void PressOn(ProcedureRun& run, IService& s, const FullForm& form, const std::string& id) {
    pressed_ = form.id;
    EXPECT_TRUE(WaitFor(
        [&] {
          run.Press(form, id);
          return WaitFor([&] { return run.Done() || s.GetServiceUiTracker()->GetUpdateID() != form.id; }, 200ms);
        },
        20s))
        << "the run stayed on " << form.layout.subtitle;
  }
  void ExpectStage(IService& s, std::int32_t stage, std::int32_t amount) {
    EXPECT_TRUE(WaitFor([&] {
      const auto p = s.GetServiceUiTracker()->GetProgress();
      return p && p->current_stage == stage && p->stages_amount == amount;
    })) << "stage " << stage << " of " << amount;
  }
  // The diameter page: "tools" lists every nozzle; "finish" ends the run.
  void ExpectDiameterPage(ProcedureRun& run, IService& s, const common::Json& tools) {
    const FullForm f = run.WaitForm([](const FullForm& x) { return x.layout.type == LayoutNozzleSelector; });
    EXPECT_EQ(f.layout.title, Text().SelectNozzleDiameters.Title);
    EXPECT_EQ(f.layout.subtitle, "");
    EXPECT_EQ(f.layout.description, Text().SelectNozzleDiameters.Description);
    EXPECT_EQ(f.layout.widget_data, (common::Json{{"tools", tools}}));
    EXPECT_EQ(f.buttons, (std::vector<Button>{{"<house>", false, "cancel"}, {Text().FinishButtonLabel, false, "finish"}}));
    PressOn(run, s, f, "finish");
  }
  // Probe heights for `checks` height checks: each check probes the bed with nozzle 1,
  // then nozzle 1 and nozzle 2; nozzle 2's height is what the check stores for tool 1.
  void ProbeFinds(const std::vector<double>& tool_one) {
    std::vector<double> heights;
    for (double d : tool_one) heights.insert(heights.end(), {0, 0, d});
    printer->SetProbeHeights(heights);
  }

  // Ends the run from whatever page it is on: "cancel" where the page has that button
  // (the user's way out), else "continue".
  std::string EndRun(ProcedureRun& run, IService& s) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!run.Done() && std::chrono::steady_clock::now() < deadline) {
      const FullForm f = s.GetServiceUiTracker()->GetFullForm();
      const Ids ids = ButtonIds(f);
      const bool cancels = std::any_of(f.buttons.begin(), f.buttons.end(), [](const Button& b) { return b.id == "cancel"; });
      s.GetServiceUiTracker()->SendInteraction(cancels ? "cancel" : "continue", f.id);
      (void)WaitFor([&] { return run.Done(); }, 200ms);
    }
    return run.Finish();
  }

  std::int64_t pressed_ = 0;
};

class OneToolNozzleServiceTest : public NozzleServiceTest {
 protected:
  OneToolNozzleServiceTest() : NozzleServiceTest(WithVolume(recording::SimplePrinter())) {}
};

struct Step {
  const localization::HintOrExplanation* page;
  Ids buttons;
  std::int32_t stage;
};

TEST_F(NozzleServiceTest, TwoToolsGoThroughTheValvePagesAtTheServicePositions) {
  const auto& t = Text();
  EXPECT_EQ(NozzleService().GetTitle(*localization::GetCurrentLocale()), t.ServiceName);
  const Events ends = Ends();
  NozzleService service;
  printer->ClearEvents();
  ProcedureRun run(service, L());

  FullForm f;
  const Step before_check[] = {{&t.UnscrewLeftValve, kB1, 2}, {&t.UnscrewRightValve, kB1, 3}};
  for (const Step& s : before_check) {
    f = PageWith(run, s.page->Title);
    EXPECT_EQ(f.layout.description, s.page->Description);
    EXPECT_EQ(ButtonIds(f), s.buttons) << s.page->Title;
    ExpectStage(service, s.stage, 9);
    PressOn(run, service, f, "continue");
  }
  f = PageWith(run, t.ReplaceNozzle.Title);
  EXPECT_EQ(f.layout.description, t.ReplaceNozzle.Description);
  EXPECT_EQ(f.buttons, (std::vector<Button>{{t.SwitchNozzlesButtonLabel, false, "tool_change"},
                                            {Common().ContinueButtonLabel, false, "continue"}}));
  ExpectStage(service, 4, 9);
  PressOn(run, service, f, "continue");

  // Both nozzles probe the same height: level at once.
  f = PageWith(run, common::Sprintf(t.HeightDifferenceResult, 0.0));
  EXPECT_EQ(f.layout.description, t.NozzlesAligned.Description);
  EXPECT_EQ(ButtonIds(f), kB4);
  ExpectStage(service, 6, 9);
  PressOn(run, service, f, "continue");

  const Step after_check[] = {{&t.ScrewRightValve, kB4, 7}, {&t.ScrewLeftValve, kB4, 8}};
  for (const Step& s : after_check) {
    f = PageWith(run, s.page->Title);
    EXPECT_EQ(f.layout.description, s.page->Description);
    EXPECT_EQ(ButtonIds(f), s.buttons) << s.page->Title;
    ExpectStage(service, s.stage, 9);
    PressOn(run, service, f, "continue");
  }
  ExpectDiameterPage(run, service, {0, 1});
  EXPECT_EQ(run.Finish(), "");
  ExpectStage(service, 9, 9);

  const Events events = printer->Events();
  EXPECT_EQ(ServiceMoves(events), (Events{Move(240), Move(60), Move(150), Move(150), Move(60), Move(240)}))
      << ::testing::PrintToString(events);
  for (const char* heater : {"tool_0", "tool_1"}) {
    EXPECT_EQ(recording::Count(events, common::Sprintf("line: SET_HEATER_TEMPERATURE HEATER=%s TARGET=240", heater)), 1u)
        << "the printing temperature of the material";
  }
  EXPECT_EQ(recording::Count(events, "line: PROBE "), 3u) << "the bed, then each nozzle, once";
  EXPECT_EQ(recording::Count(events, "line: TURN_OFF_HEATERS"), 1u) << "the preheat (off) before the last page";
  EXPECT_TRUE(EndsWith(events, ends)) << ::testing::PrintToString(events);
}

TEST_F(NozzleServiceTest, TheSwitchButtonAlternatesTheNozzlesFromTheFirstOne) {
  NozzleService service;
  ProcedureRun run(service, L());
  for (const auto* page : {&Text().UnscrewLeftValve, &Text().UnscrewRightValve}) {
    PressOn(run, service, PageWith(run, page->Title), "continue");
  }
  FullForm f = PageWith(run, Text().ReplaceNozzle.Title);
  // The head went to nozzle 1 on its way to the replacement page.
  EXPECT_EQ(recording::Matching(printer->Events(), kSwitchLine), Events{std::string(kSwitchLine) + "0"});
  printer->ClearEvents();
  for (int press = 0; press < 3; ++press) {
    PressOn(run, service, f, "tool_change");
    f = PageWith(run, Text().ReplaceNozzle.Title);
  }
  const Events switched = recording::Matching(printer->Events(), kSwitchLine);
  EXPECT_EQ(switched, (Events{std::string(kSwitchLine) + "1", std::string(kSwitchLine) + "0",
                              std::string(kSwitchLine) + "1"}))
      << "three presses leave nozzle 2 active";
  EXPECT_EQ(store.GetCurrentTool(), 1);
  EXPECT_EQ(EndRun(run, service), "");
}

TEST_F(NozzleServiceTest, SwitchingPageDisablesBothButtonsWhileTheNozzlesChange) {
  // Every tool change is held on its switch line until the test has seen the page.
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  auto state = State();
  WithState(state, [&](const std::string& event) {
    if (hold && event.starts_with(kSwitchLine)) {
      held = true;
      while (hold) std::this_thread::sleep_for(1ms);
    }
  });
  Ready();
  NozzleService service;
  ProcedureRun run(service, L());
  for (const auto* page : {&Text().UnscrewLeftValve, &Text().UnscrewRightValve}) {
    PressOn(run, service, PageWith(run, page->Title), "continue");
  }
  const FullForm f = PageWith(run, Text().ReplaceNozzle.Title);
  hold = true;
  run.Press(f, "tool_change");
  pressed_ = f.id;
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  const FullForm switching = service.GetServiceUiTracker()->GetFullForm();
  hold = false;
  EXPECT_EQ(switching.layout.subtitle, Text().SwitchingNozzles.Title);
  EXPECT_EQ(switching.layout.description, Text().SwitchingNozzles.Description);
  EXPECT_EQ(ButtonIds(switching), (Ids{"!tool_change", "!continue"}));
  (void)PageWith(run, Text().ReplaceNozzle.Title);
  EXPECT_EQ(EndRun(run, service), "");
}

// The check probes again after every "continue" until nozzle 2 sits within 0.5 mm of
// nozzle 1; the nozzle to tighten, the lower one, is selected first.
TEST_F(NozzleServiceTest, HeightCheckShowsTheHigherNozzleAndRepeatsUntilLevel) {
  struct Case {
    double first;
    const std::string* description;
    int first_nozzle;  // the nozzle the page selects first (0 or 1)
    const char* shown;
  };
  const Case cases[] = {{-0.7, &Text().LeftNozzleHigher.Description, 1, "-0.70"},
                        {0.5, &Text().RightNozzleHigher.Description, 0, "0.50"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    ProbeFinds({c.first, 0.49});
    printer->ClearEvents();
    NozzleService service;
    pressed_ = 0;
    ProcedureRun run(service, L());
    for (const auto* page : {&Text().UnscrewLeftValve, &Text().UnscrewRightValve, &Text().ReplaceNozzle}) {
      PressOn(run, service, PageWith(run, page->Title), "continue");
    }
    const std::string title = common::Sprintf(Text().HeightDifferenceResult, c.first);
    EXPECT_NE(title.find(c.shown), std::string::npos) << title;
    // The tightening page is waited on once the head is back in the middle and the
    // first nozzle is selected: the switches after the last move to the middle.
    auto switched_since = [&] {
      const Events all = printer->Events();
      const auto last = std::find(all.rbegin(), all.rend(), Move(150));
      return recording::Matching(Events(last.base(), all.end()), kSwitchLine);
    };
    FullForm f = PageWith(run, title);
    ASSERT_TRUE(WaitFor([&] { return switched_since().size() == 1; }));
    EXPECT_EQ(switched_since(), Events{kSwitchLine + std::to_string(c.first_nozzle)});
    EXPECT_EQ(f.layout.description, *c.description);
    EXPECT_EQ(service.GetServiceUiTracker()->GetFullForm().buttons,
              (std::vector<Button>{{Text().SwitchNozzlesButtonLabel, false, "toolchange"},
                                   {Common().ContinueButtonLabel, false, "continue"}}));
    ExpectStage(service, 5, 9);
    f = service.GetServiceUiTracker()->GetFullForm();
    PressOn(run, service, f, "toolchange");
    ASSERT_TRUE(WaitFor([&] { return switched_since().size() == 2; }));
    EXPECT_EQ(switched_since().back(), kSwitchLine + std::to_string(1 - c.first_nozzle));
    f = run.WaitForm([&](const FullForm& x) { return x.id > pressed_ && !x.buttons.at(0).disabled; });
    EXPECT_EQ(f.layout.subtitle, title) << "the same page, its switch enabled again";
    PressOn(run, service, f, "continue");

    f = PageWith(run, common::Sprintf(Text().HeightDifferenceResult, 0.49));
    EXPECT_EQ(f.layout.description, Text().NozzlesAligned.Description) << "0.49 counts as level";
    EXPECT_EQ(ButtonIds(f), kB4);
    EXPECT_EQ(recording::Count(printer->Events(), "line: PROBE "), 6u) << "probed twice";
    EXPECT_EQ(EndRun(run, service), "");
  }
}

// The tightening page is enabled before the move back to the middle and the switch to
// the nozzle to tighten; a press made meanwhile on that page is answered once the
// switch is done.
TEST_F(NozzleServiceTest, APressOnTheTighteningPageDuringTheSwitchIsKept) {
  // Each hold stops the run on one event until the test has read the page.
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::atomic<int> middles{0};
  std::atomic<bool> hold_probe{false};
  std::atomic<bool> probe_held{false};
  WithState(State(), [&](const std::string& event) {
    if (hold_probe && event.starts_with("line: PROBE ")) {
      probe_held = true;
      while (hold_probe) std::this_thread::sleep_for(1ms);
    }
    if (event.starts_with("line: G0 X150.000000 Y40.000000")) ++middles;
    if (hold && middles == 2 && event == std::string(kSwitchLine) + "1") {
      held = true;
      while (hold) std::this_thread::sleep_for(1ms);
    }
  });
  Ready();
  ProbeFinds({-0.7, 0});
  NozzleService service;
  ProcedureRun run(service, L());
  for (const auto* page : {&Text().UnscrewLeftValve, &Text().UnscrewRightValve}) {
    PressOn(run, service, PageWith(run, page->Title), "continue");
  }
  const FullForm replace = PageWith(run, Text().ReplaceNozzle.Title);
  // Held at the first probe: the page of the check.
  hold_probe = true;
  PressOn(run, service, replace, "continue");
  ASSERT_TRUE(WaitFor([&] { return probe_held.load(); }));
  const FullForm checking = service.GetServiceUiTracker()->GetFullForm();
  EXPECT_EQ(checking.layout.subtitle, Text().CheckingHeightDifference.Title);
  EXPECT_EQ(checking.layout.description, Text().CheckingHeightDifference.Description);
  EXPECT_EQ(ButtonIds(checking), kB3);
  ExpectStage(service, 5, 9);
  // Then held at the switch to nozzle 2 after the second move to the middle: the
  // tightening page's.
  hold = true;
  hold_probe = false;
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  const FullForm page = service.GetServiceUiTracker()->GetFullForm();
  EXPECT_EQ(page.layout.subtitle, common::Sprintf(Text().HeightDifferenceResult, -0.7));
  EXPECT_EQ(ButtonIds(page), (Ids{"toolchange", "continue"}));
  run.Press(page, "continue");
  pressed_ = page.id;
  hold = false;
  // The press was kept: the height is checked again, and level this time.
  EXPECT_EQ(PageWith(run, common::Sprintf(Text().HeightDifferenceResult, 0.0)).layout.description,
            Text().NozzlesAligned.Description);
  EXPECT_EQ(recording::Count(printer->Events(), "line: PROBE "), 6u);
  EXPECT_EQ(EndRun(run, service), "");
}

// A cancel on the first page, while the nozzles heat, and at each page that waits for
// the user: the head is parked and every nozzle set to 0, whatever the page.
TEST_F(NozzleServiceTest, CancelAtEachWaitParksAndCoolsEveryNozzle) {
  const auto& t = Text();
  // Nozzles that never get warm: the heat-up waits for the user.
  recording::PrinterState cold = State();
  cold.heat_rate = 0;
  WithState(cold);
  Idle();
  Homed("xyz", 10, 20, 20);
  const Events ends = Ends();
  {
    NozzleService service;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    const FullForm f = PageWith(run, t.Preparing.Title);
    EXPECT_EQ(f.layout.type, LayoutTemperature);
    EXPECT_EQ(f.layout.title, t.ServiceName);
    EXPECT_EQ(f.layout.description, t.Preparing.Description);
    EXPECT_EQ(f.buttons, (std::vector<Button>{{Common().CancelButtonLabel, false, "cancel"},
                                              {Common().ContinueButtonLabel, true, "continue"}}));
    EXPECT_TRUE(f.layout.widget_data.empty());
    ExpectStage(service, 1, 9);
    ASSERT_TRUE(WaitFor([&] { return recording::Count(printer->Events(), "line: SET_HEATER_TEMPERATURE") == 2; }));
    PressOn(run, service, f, "cancel");
    EXPECT_EQ(run.Finish(), "");
    const Events events = printer->Events();
    EXPECT_EQ(ServiceMoves(events), Events{}) << "no service move";
    EXPECT_TRUE(EndsWith(events, ends)) << ::testing::PrintToString(events);
  }

  // From here on the nozzles are hot; each case answers "continue" up to its page.
  Ready();
  const std::pair<const localization::HintOrExplanation*, int> cases[] = {
      {&t.UnscrewLeftValve, 0}, {&t.UnscrewRightValve, 1}, {&t.ScrewRightValve, 4}, {&t.ScrewLeftValve, 5}};
  const localization::HintOrExplanation* walk[] = {&t.UnscrewLeftValve, &t.UnscrewRightValve, &t.ReplaceNozzle,
                                                   nullptr /* the level page */, &t.ScrewRightValve,
                                                   &t.ScrewLeftValve};
  for (const auto& [page, answered] : cases) {
    SCOPED_TRACE(page->Title);
    NozzleService service;
    pressed_ = 0;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    for (int i = 0; i < answered; ++i) {
      const std::string title = walk[i] ? walk[i]->Title : common::Sprintf(t.HeightDifferenceResult, 0.0);
      PressOn(run, service, PageWith(run, title), "continue");
    }
    PressOn(run, service, PageWith(run, page->Title), "cancel");
    EXPECT_EQ(run.Finish(), "");
    const Events events = printer->Events();
    EXPECT_TRUE(EndsWith(events, ends)) << ::testing::PrintToString(events);
    EXPECT_EQ(recording::Count(events, "line: TURN_OFF_HEATERS"), 0u) << "no preheat restore on a cancel";
  }

  // The diameter page's "<house>" ends the run as "finish" does.
  NozzleService service;
  pressed_ = 0;
  ProcedureRun run(service, L());
  for (const auto* page : walk) {
    PressOn(run, service, PageWith(run, page ? page->Title : common::Sprintf(t.HeightDifferenceResult, 0.0)),
            "continue");
  }
  PressOn(run, service, run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNozzleSelector; }),
          "cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(EndsWith(printer->Events(), ends));
}

TEST_F(NozzleServiceTest, ServiceHeightFollowsTheHeadOrThePausedPart) {
  struct Case {
    const char* name;
    bool paused;
    std::optional<double> at;  // the head's Z, or the paused head's Z
    double want;
    bool known;
  };
  const Case cases[] = {
      {"low head, lifted", false, 20, 150, true},
      {"high head, kept", false, 180, 180, true},
      {"paused, above the part", true, 12.3, 162.3, true},
      {"paused, at most the top", true, 120, 250, true},
      {"paused without a position", true, std::nullopt, 150, false},
  };
  for (const Case& c : cases) {
    gcode_handling::PauseState pause;
    if (c.paused && c.at) pause.ResumeXYZ = geometry::Point3D{10, 10, *c.at};
    gcode_handling::SavedPauseState().Set(pause);
    if (!c.paused) Homed("xyz", 10, 20, *c.at);
    const auto [z, known] = NozzleService::getServiceZ(L(), c.paused);
    EXPECT_DOUBLE_EQ(z, c.want) << c.name;
    EXPECT_EQ(known, c.known) << c.name;
  }

  // Outside a print the head's position must be read.
  printer->SetObject("toolhead", {{"homed_axes", "xyz"}});
  try {
    (void)NozzleService::getServiceZ(L(), false);
    ADD_FAILURE() << "no failure";
  } catch (const common::Panic& p) {
    EXPECT_TRUE(p.text().starts_with("[NZS] ")) << p.text();
  }
  lib->HWInteractionAPI = nullptr;
  EXPECT_THROW((void)NozzleService::getServiceZ(L(), false), common::Panic);
}

// Under a paused print the moves keep 150 mm above the part (no Z without a paused
// position), Z is not homed, and the replacement page leads straight to the valve.
TEST_F(NozzleServiceTest, DuringAPausedPrintTheHeightCheckIsLeftOut) {
  PausedPrint("G1 X1\n");
  for (bool known : {true, false}) {
    SCOPED_TRACE(known);
    gcode_handling::PauseState pause;
    if (known) pause.ResumeXYZ = geometry::Point3D{50, 60, 12.3};
    gcode_handling::SavedPauseState().Set(pause);
    Homed("", 10, 20, 20);
    NozzleService service;
    pressed_ = 0;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    for (const auto* page : {&Text().UnscrewLeftValve, &Text().UnscrewRightValve}) {
      PressOn(run, service, PageWith(run, page->Title), "continue");
    }
    PressOn(run, service, PageWith(run, Text().ReplaceNozzle.Title), "continue");
    const FullForm f = PageWith(run, Text().ScrewRightValve.Title);
    ExpectStage(service, 7, 9);
    const Events events = printer->Events();
    EXPECT_EQ(recording::Count(events, "line: PROBE "), 0u) << "no Z homing, no height check";
    const std::optional<double> z = known ? std::optional<double>(162.3) : std::nullopt;
    EXPECT_EQ(ServiceMoves(events), (Events{Move(240, z), Move(60, z), Move(150, z), Move(60, z)}))
        << ::testing::PrintToString(events);
    PressOn(run, service, f, "cancel");
    EXPECT_EQ(run.Finish(), "");
  }
}

TEST_F(OneToolNozzleServiceTest, OneToolGoesFromTheReplacementPageToTheDiameters) {
  const Events ends = Ends();
  NozzleService service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  FullForm f = PageWith(run, Text().ReplaceNozzle.Title);
  EXPECT_EQ(ButtonIds(f), kB1);
  EXPECT_EQ(f.layout.description, Text().ReplaceNozzle.Description);
  ExpectStage(service, 1, 2);
  PressOn(run, service, f, "continue");
  ExpectDiameterPage(run, service, {0});
  EXPECT_EQ(run.Finish(), "");
  ExpectStage(service, 2, 2);
  const Events events = printer->Events();
  EXPECT_EQ(ServiceMoves(events), Events{Move(150)}) << ::testing::PrintToString(events);
  EXPECT_EQ(recording::Count(events, "line: PROBE "), 0u);
  EXPECT_EQ(recording::Count(events, "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=240"), 1u);
  EXPECT_TRUE(EndsWith(events, ends)) << ::testing::PrintToString(events);

  // A cancel on the replacement page ends the run there.
  NozzleService again;
  pressed_ = 0;
  ProcedureRun second(again, L());
  PressOn(second, again, PageWith(second, Text().ReplaceNozzle.Title), "cancel");
  EXPECT_EQ(second.Finish(), "");
  EXPECT_EQ(again.GetServiceUiTracker()->GetFullForm().layout.subtitle, Text().ReplaceNozzle.Title);
}

// Failures the run cannot go on after: each is the run's failure text, and the end
// steps still park the head and switch the nozzles off.
TEST_F(NozzleServiceTest, FailuresEndTheRunThroughTheEndSteps) {
  const Events ends = Ends();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string failure;  // its start
    bool parks;           // the parking needs the homed axes
  };
  const Case cases[] = {
      {"no material profile", [] { material_profiles::cacher::MaterialCache().Clear(); }, "error getting profile: ", true},
      {"the homed axes cannot be read", [this] { printer->SetObject("toolhead", {{"position", {10, 20, 20, 0}}}); },
       "[NZS] ", false},
      {"a refused line",
       [this] {
         printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
           if (what.starts_with("G0 X240")) throw common::Panic("refused " + std::string(what));
           return std::nullopt;
         });
       },
       "refused G0 X240", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    NozzleService service;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    const std::string failure = run.Finish();
    EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    printer->SetFailure({});
    const Events events = printer->Events();
    EXPECT_TRUE(EndsWith(events, c.parks ? ends : Events(ends.end() - 2, ends.end())))
        << ::testing::PrintToString(events);
    for (std::uint8_t tool : {0, 1}) SetMaterial(tool, gcode_handling::mrdq::testing::TestMaterial());
    Ready();
  }
}

// While a page waits on the user with the nozzles hot (the valve to unscrew, the nozzle
// to replace) they are watched with the motion host: a target switched off from
// elsewhere, or a motion host that restarts, ends the service in the user's words through
// its end steps, before the user is sent on to the next valve. It used to go on to the
// next valve page with the nozzles cold, and after a restart to fail only at the next
// press with a broken-pipe text.
TEST_F(NozzleServiceTest, AServiceWhoseNozzlesWentColdWhileAPageWaitedEndsThere) {
  const Events ends = Ends();
  const std::string t0 = printer_model.GetAllTools().at(0)->GetSectionName();
  struct Case {
    const char* name;
    const localization::HintOrExplanation* page;
    std::function<void()> breaks;
    std::function<void()> mends;
    std::string failure;
  };
  const Case cases[] = {
      {"target switched off on the left valve", &Text().UnscrewLeftValve, [&] { printer->SetHeater(t0, {240, 0}); },
       [] {}, "Сервис сопла прерван: нагрев сопла 1 отключён (задано 240 °C, сейчас 0 °C)."},
      {"motion host restarting on the replacement", &Text().ReplaceNozzle,
       [&] { printer->SetObject("webhooks", {{"state", "startup"}}); },
       [&] { printer->SetObject("webhooks", {{"state", "ready"}}); }, "Сервис сопла прерван: принтер не готов (startup)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NozzleService service;
    ProcedureRun run(service, L());
    pressed_ = 0;
    for (const auto* page : {&Text().UnscrewLeftValve, &Text().UnscrewRightValve}) {
      const FullForm f = PageWith(run, page->Title);
      if (page == c.page) break;
      PressOn(run, service, f, "continue");
    }
    if (c.page == &Text().ReplaceNozzle) (void)PageWith(run, c.page->Title);
    printer->ClearEvents();
    c.breaks();
    const bool ended = WaitFor([&] { return run.Done(); }, 20s);
    c.mends();
    ASSERT_TRUE(ended) << "the page still waits";
    EXPECT_EQ(run.Finish(), c.failure);
    const Events events = printer->Events();
    EXPECT_EQ(ServiceMoves(events), Events{}) << "not sent on: " << ::testing::PrintToString(events);
    EXPECT_TRUE(EndsWith(events, ends)) << ::testing::PrintToString(events);
    Ready();
  }
}

// A move whose wait the motion host answers with an error fails the run at that move,
// through the end steps (the head parked, every nozzle off); the probe's and the tool
// changes' errors do not.
TEST_F(NozzleServiceTest, AMoveErrorFailsTheRunAtEachServiceMove) {
  const auto& t = Text();
  const std::string level = common::Sprintf(t.HeightDifferenceResult, 0.0);
  const std::string high = common::Sprintf(t.HeightDifferenceResult, -0.7);
  struct Case {
    double x;
    int nth;                    // the nth move to this X fails
    double tool_one;            // what the probe finds for tool 1
    std::vector<std::string> pages;  // answered with "continue" before the failing move
    std::string last;           // the page the run ends on
  };
  const Case cases[] = {
      {240, 1, 0, {}, t.Preparing.Title},
      {60, 1, 0, {t.UnscrewLeftValve.Title}, t.MovingPrintHead.Title},
      {150, 1, 0, {t.UnscrewLeftValve.Title, t.UnscrewRightValve.Title}, t.MovingPrintHead.Title},
      {150, 2, 0, {t.UnscrewLeftValve.Title, t.UnscrewRightValve.Title, t.ReplaceNozzle.Title}, level},
      {60, 2, 0, {t.UnscrewLeftValve.Title, t.UnscrewRightValve.Title, t.ReplaceNozzle.Title, level},
       t.MovingPrintHead.Title},
      {240, 2, 0, {t.UnscrewLeftValve.Title, t.UnscrewRightValve.Title, t.ReplaceNozzle.Title, level,
                   t.ScrewRightValve.Title}, t.MovingPrintHead.Title},
      // Last: a failing probe keeps the probe's last result, which this one changes.
      {150, 2, -0.7, {t.UnscrewLeftValve.Title, t.UnscrewRightValve.Title, t.ReplaceNozzle.Title}, high},
  };
  const Events ends = Ends();
  for (const Case& c : cases) {
    SCOPED_TRACE(common::Sprintf("X%.0f #%d, tool 1 at %.1f", c.x, c.nth, c.tool_one));
    ProbeFinds({c.tool_one});
    // The move is sent and not looked at; the wait for it after it fails.
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto armed = std::make_shared<std::atomic<bool>>(false);
    const std::string move = common::Sprintf("G0 X%f Y40.000000", c.x);
    const int nth = c.nth;
    // A failing probe leaves its earlier result, 0, for tool 1.
    const bool probe_fails = c.tool_one == 0;
    printer->SetFailure([=](std::string_view what) -> std::optional<common::Error> {
      if (probe_fails && what.starts_with("PROBE ")) return common::Error("probe failed");
      if (what.starts_with(move) && ++*seen == nth) *armed = true;
      if (what == "DRAV_WAIT_MOVES" && armed->exchange(false)) return common::Error("move failed");
      return std::nullopt;
    });
    NozzleService service;
    pressed_ = 0;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    for (const std::string& page : c.pages) PressOn(run, service, PageWith(run, page), "continue");
    EXPECT_EQ(run.Finish(), "move failed");
    printer->SetFailure({});
    EXPECT_EQ(service.GetServiceUiTracker()->GetFullForm().layout.subtitle, c.last);
    const Events events = printer->Events();
    EXPECT_TRUE(EndsWith(events, ends)) << ::testing::PrintToString(events);
  }
}

// A profile temperature a nozzle cannot work at ends the run on a page that names it,
// before anything heats: the heat-up would hold the preparation page for ever.
TEST_F(NozzleServiceTest, AProfileTemperatureTheNozzleCannotWorkAtIsRefusedBeforeHeating) {
  for (const auto& c : procedures::testing::kUnworkableTemperatures) {
    ChangeMaterial(1, [&](auto& p) { p.ExtruderTemp = c.temperature; });
    NozzleService service;
    printer->ClearEvents();
    {
      ProcedureRun run(service, L());
      procedures::testing::ExpectRefusedOnItsPage(run, gcode_handling::mrdq::testing::TestMaterial().Name,
                                                  "температура печати", c.temperature, c.name);
    }
    procedures::testing::ExpectNothingHeated(printer->Events(), c.name);
  }
  ChangeMaterial(1, [](auto& p) { p = gcode_handling::mrdq::testing::TestMaterial(); });
}

}  // namespace
}  // namespace varnod::modules::services::nozzle_service
