// The material procedures driven through their trackers on the recording printer, with
// the material caches filled, the real settings store and a scripted playback.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/material/material.h"

namespace varnod::modules::services {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Button. With it a failed comparison of button lists shows each label, disabled flag and id
// instead of raw bytes.
inline void PrintTo(const Button& b, std::ostream* os) { *os << "{" << b.label << ", " << b.disabled << ", " << b.id << "}"; }
}  // namespace varnod::modules::services

namespace varnod::modules::services::material {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
namespace recording = gcode_handling::recording;
using namespace std::chrono_literals;

// Polls once a millisecond and tests the condition a last time after the deadline, so a change
// during the final sleep still counts. The condition runs on the test's thread while the service
// runs on its own, so it may read only what both can share.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

using commands::testing::InstantHeaters;

const localization::Common& Common() { return localization::GetCurrentLocale()->Services.Common; }

// Runs one service at a time on a second thread while the test body plays the user: Begin starts
// it, Next or NextWith reads a page, Press answers it, and Finished joins the thread. What the
// thread leaves in failure_ is to be read after that join.
class MaterialTest : public StepsTest {
 protected:
  // The base state is an idle printer with all three axes homed; a test that needs homing or an
  // unknown height overrides it with its own Homed call. The heater wrapper takes whatever API is
  // current at this moment, so it has to come last.
  explicit MaterialTest(hwdata::Printer model = recording::JetSwitchPrinter(12)) : StepsTest(std::move(model)) {
    Idle();
    Homed("xyz");
    lib->HWInteractionAPI = std::make_shared<InstantHeaters>(lib->HWInteractionAPI);
  }
  ~MaterialTest() override {
    // Destroying a joinable std::thread terminates the process, so a test that left early through
    // a failed ASSERT is joined here. The join blocks until Start returns.
    if (run_.joinable()) run_.join();
    // The saved pause state is reached through a free function and is not a member of the fixture,
    // so a position set by one test would otherwise still be there for the next.
    gcode_handling::SavedPauseState().Set({});
  }

  // The service is captured by reference and must outlive the run. Only done_ and the event log
  // are reset: a test that begins a second service puts seen_ back to 1 itself, and clears
  // failure_ if it has been set.
  void Begin(IService& s) {
    done_ = false;
    printer->ClearEvents();
    run_ = std::thread([this, &s] {
      try {
        s.Start(L());
      } catch (const std::exception& e) {
        // An exception leaving a thread function would terminate the process, so its text is kept
        // for the test. It is written before done_ is set, and the join in Finished orders it
        // before the test's read.
        failure_ = e.what();
      }
      done_ = true;
    });
  }
  bool Finished() {
    // On a timeout the thread stays joinable and the result is false, so the caller can still
    // press "cancel" and call this again, as the cold nozzle test does.
    if (!WaitFor([&] { return done_.load(); }, 5s)) {
      ADD_FAILURE() << "still running; events: " << ::testing::PrintToString(printer->Events());
      return false;
    }
    run_.join();
    return true;
  }
  // The next form after the last one seen.
  FullForm Next(IService& s) {
    // A form counts as new only when its change id is above seen_. The tracker is fetched again on
    // each poll and may still be null or not ready just after Begin.
    EXPECT_TRUE(WaitFor([&] {
      auto t = s.GetServiceUiTracker();
      return t && t->IsReady() && t->GetUpdateID() > seen_;
    })) << "no form after change id " << seen_;
    auto t = s.GetServiceUiTracker();
    if (!t) return {};
    // The id is read before the form. If the page changes between the two reads, the newer form
    // goes with the older id and the next call returns it again, so no page is lost.
    seen_ = t->GetUpdateID();
    return t->GetFullForm();
  }
  // The next form whose subtitle is `subtitle` (forms in between are passed over).
  FullForm NextWith(IService& s, const std::string& subtitle) {
    // The bound of 50 forms keeps a service that goes on changing its page from holding the test
    // for ever.
    for (int i = 0; i < 50; ++i) {
      const std::int64_t before = seen_;
      FullForm f = Next(s);
      // An unchanged id means that Next ran into its time limit or found no tracker, so further
      // tries would only repeat the wait.
      if (seen_ == before) break;
      // Once the run has ended no further page is to come, so the last form is returned even if
      // its subtitle differs. Callers that depend on the subtitle have to compare it themselves.
      if (f.layout.subtitle == subtitle || done_) return f;
    }
    ADD_FAILURE() << "no form " << subtitle;
    return {};
  }
  // The press carries the change id current at this moment, not seen_, so it answers whatever page
  // is up now. Tests therefore wait for the page they mean before they press.
  void Press(IService& s, const std::string& id) {
    auto t = s.GetServiceUiTracker();
    t->SendInteraction(id, t->GetUpdateID());
  }
  // Drops the first nine characters of the tool's section name and keeps the rest as the heater's
  // name in the expected lines. Both at() and substr() throw if the tool or the nine characters
  // are not there.
  std::string Heater(int tool) const { return printer_model.GetAllTools().at(tool)->GetSectionName().substr(9); }
  // The degrees are printed as a whole number, so for 240 the line ends in "TARGET=240" with no
  // decimals; a line with "240.0" would not match.
  std::string Target(int tool, int t) const {
    return common::Sprintf("line: SET_HEATER_TEMPERATURE HEATER=%s TARGET=%d", Heater(tool), t);
  }
  // There is no Z word here: the expected park moves in X and Y only and leaves the height as it
  // is.
  std::string ParkXY() const {
    const hwdata::Point3D s = printer_model.StandbyPosition;
    return common::Sprintf("line: G0 X%f Y%f F%f", s.X, s.Y, printer_model.ServicesFeedrate);
  }
  // The expected end of a run: first the park, then a zero target for each tool of the printer in
  // index order, whether it was selected or not. With two tools that makes three events, hence the
  // Tail(events, 3) in the tests.
  Events Ends() const {
    Events out = {ParkXY()};
    for (std::size_t t = 0; t < printer_model.GetAllTools().size(); ++t) out.push_back(Target(int(t), 0));
    return out;
  }
  // The min keeps the start iterator inside the log. With fewer than n events the whole log is
  // returned, and the comparison fails with readable output instead of reading before the
  // beginning.
  static Events Tail(const Events& e, std::size_t n) { return Events(e.end() - std::min(n, e.size()), e.end()); }

  // From now on, the form `s` shows whenever the printer gets an event holding one of
  // `triggers`: the pages of a heat-up, a feed or a retraction pass at once on the
  // recording printer, too soon to be read after they were set.
  void Watch(IService& s, std::vector<std::string> triggers) {
    // The hook reads watched_ and triggers_ without a lock, so Watch has to be called before
    // Begin; only shown_ is guarded by the mutex.
    watched_ = &s;
    triggers_ = std::move(triggers);
    WithState(State(), [this](const std::string& event) {
      for (const std::string& t : triggers_) {
        // This is a plain substring match, and an event that holds two triggers is stored under
        // both. "TARGET=240" fits either tool's heat line, while "E50.000000" does not fit
        // "E-50.000000".
        if (event.find(t) == std::string::npos) continue;
        const auto tracker = watched_->GetServiceUiTracker();
        std::lock_guard lock(shown_mu_);
        // A missing tracker is stored as an empty form, so the number of stored forms still equals
        // the number of matching events.
        shown_[t].push_back(tracker ? tracker->GetFullForm() : FullForm{});
      }
    });
    // The wrapper is put on again after WithState, around the API that is current now. Tests that
    // call WithState themselves do the same before Begin.
    lib->HWInteractionAPI = std::make_shared<InstantHeaters>(lib->HWInteractionAPI);
  }
  // The forms shown at the events holding `trigger`, in turn.
  std::vector<FullForm> FormsAt(const std::string& trigger) {
    std::lock_guard lock(shown_mu_);
    // Returns a copy made under the lock. A trigger that never fired gives an empty list, since
    // operator[] creates the entry, so a missing page shows up as a failed comparison.
    return shown_[trigger];
  }
  // Their subtitles and descriptions.
  std::vector<std::pair<std::string, std::string>> ShownAt(const std::string& trigger) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const FullForm& f : FormsAt(trigger)) out.emplace_back(f.layout.subtitle, f.layout.description);
    return out;
  }

  std::thread run_;
  std::atomic<bool> done_{false};
  std::string failure_;
  // Forms with change id 1 or lower are passed over, so the first form Next accepts has an id of
  // at least 2.
  std::int64_t seen_ = 1;
  IService* watched_ = nullptr;
  std::vector<std::string> triggers_;
  std::mutex shown_mu_;
  std::map<std::string, std::vector<FullForm>> shown_;
};

// The same fixture on a printer with a single tool, where the service has no choice of nozzles to
// offer.
class OneToolMaterialTest : public MaterialTest {
 protected:
  OneToolMaterialTest() : MaterialTest(recording::SimplePrinter()) {}
};

// ---- load -------------------------------------------------------------------------------

TEST_F(MaterialTest, LoadBothToolsInTurn) {
  const auto& text = localization::GetCurrentLocale()->Services.LoadFilament;
  LoadMaterialService load;
  // Both triggers pass while the service works without waiting for the user, so their forms are
  // collected by the hook and compared after the run.
  Watch(load, {"TARGET=240", "E50.000000"});
  Begin(load);
  FullForm f = Next(load);
  EXPECT_EQ(f.layout.type, LayoutList);
  EXPECT_EQ(f.layout.title, "Выберите сопла для заправки материала");
  Press(load, "tool_all");
  f = Next(load);
  EXPECT_EQ(f.layout.type, LayoutFilamentSelector);
  EXPECT_EQ(f.layout.title, text.SelectProfiles.Title);
  // The widget gets zero-based tool indexes, while the page texts below count nozzles from 1, so
  // tool 0 is shown as nozzle 1.
  EXPECT_EQ(f.layout.widget_data, common::Json::parse(R"({"tools": [0, 1]})"));
  EXPECT_EQ(f.buttons, (std::vector<Button>{{"<house>", false, "cancel"}, {text.StartServiceLabel, false, "continue"}}));
  // The stages are counted just after the page is set.
  EXPECT_TRUE(WaitFor([&] { return load.GetServiceUiTracker()->GetProgress()->stages_amount == 6; }))
      << load.GetServiceUiTracker()->GetProgress()->stages_amount;
  // Six stages for two nozzles here and four for one nozzle in the one-tool test fit two common
  // stages plus two per nozzle: 2 + 2 * 2 = 6 and 2 + 2 * 1 = 4.
  Press(load, "continue");

  for (int tool : {0, 1}) {
    // NextWith passes over the preparation page and, for the second nozzle, the feed page of the
    // first. Neither of them needs a press.
    f = NextWith(load, common::Sprintf(text.InsertFilamentInPrintHead.Title, tool + 1));
    EXPECT_EQ(f.layout.description, text.InsertFilamentInPrintHead.Description);
    Press(load, "continue");
  }
  // The closing page carries the number of the last nozzle. Its "continue" button stands for a
  // repeat of the whole run, so only "finish" ends it here.
  f = NextWith(load, common::Sprintf(text.PlaceTubeBack.Title, 2));
  EXPECT_EQ(f.buttons, (std::vector<Button>{{"Повторить", false, "continue"}, {"Завершить", false, "finish"}}));
  EXPECT_EQ(load.GetServiceUiTracker()->GetProgress()->current_stage, 6);
  Press(load, "finish");
  ASSERT_TRUE(Finished());
  EXPECT_EQ(failure_, "");
  using Shown = std::vector<std::pair<std::string, std::string>>;
  // Two forms are expected because each nozzle has its own heat line; the text is the same for
  // both since it names no nozzle.
  EXPECT_EQ(ShownAt("TARGET=240"), (Shown(2, {text.Preparing.Title, text.Preparing.Description})))
      << "the preparation page while both nozzles heat";
  for (const FullForm& preparing : FormsAt("TARGET=240")) {
    // The second field of a button is its disabled flag: the continue button is on the page while
    // the nozzles heat but cannot be used yet.
    EXPECT_EQ(preparing.buttons.at(1), (Button{Common().ContinueButtonLabel, true, "continue"}));
  }
  EXPECT_EQ(ShownAt("E50.000000"),
            (Shown{{common::Sprintf(text.PrinterIsInsertingPlastic.Title, 1), text.PrinterIsInsertingPlastic.Description},
                   {common::Sprintf(text.PrinterIsInsertingPlastic.Title, 2), text.PrinterIsInsertingPlastic.Description}}))
      << "the loading page during each feed";

  const Events events = printer->Events();
  const hwdata::Point3D at = printer_model.FilamentOperationsPosition;
  // One move to the filament position serves both nozzles; the head does not travel there again
  // between the two feeds.
  EXPECT_EQ(recording::Count(events, common::Sprintf("line: G0 X%f Y%f Z%f F%f", at.X, at.Y, at.Z,
                                                      printer_model.ServicesFeedrate)),
            1u)
      << ::testing::PrintToString(events);
  EXPECT_EQ(recording::Count(events, Target(0, 240)), 1u) << "heated to the printing temperature";
  // G92 E0 sets the extruder's position to zero before each feed. Without the second one, the next
  // nozzle's E1 to E100 would be measured from the 100 mm already fed.
  EXPECT_EQ(recording::Count(events, "line: G92 E0"), 2u);
  // Each tool: E from 1 to 100 in 1 mm steps at F120.
  for (const char* e : {"E1.000000 F120", "E50.000000 F120", "E100.000000 F120"}) {
    // Two matches means one per tool. F is in mm per minute, so F120 is 2 mm/s and each 1 mm step
    // lasts half a second.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const std::string& s) { return s.find(e) != std::string::npos; }), 2)
        << e << ::testing::PrintToString(events);
  }
  EXPECT_EQ(Tail(events, 3), Ends());
}

TEST_F(MaterialTest, LoadCancelAtEachPageParksAndCoolsEveryTool) {
  const auto& text = localization::GetCurrentLocale()->Services.LoadFilament;
  // The cases differ in how far the run has got, because the park and the cooling must follow a
  // cancel at each of these points.
  struct Case {
    const char* name;
    int pages;  // the pages answered with "continue" before the cancel
    std::string at;
  };
  const Case cases[] = {
      {"the profile page", 0, text.SelectProfiles.Title},
      {"the insert page", 1, common::Sprintf(text.InsertFilamentInPrintHead.Title, 1)},
      {"the feed", 2, common::Sprintf(text.PrinterIsInsertingPlastic.Title, 1)},
  };
  for (const Case& c : cases) {
    LoadMaterialService load;
    // Each case has a new service with its own tracker, whose pages must not be measured against
    // the last id of the service before.
    seen_ = 1;
    // The feed is cancelled half way, while it runs.
    WithState(State(), [&](const std::string& event) {
      // The press comes from inside the event hook, so it lands when the feed has reached 50 of
      // its 100 mm. Pressing from the test's thread could come after the feed had already ended.
      if (c.pages > 1 && event.find("E50.000000") != std::string::npos) Press(load, "cancel");
    });
    lib->HWInteractionAPI = std::make_shared<InstantHeaters>(lib->HWInteractionAPI);
    Begin(load);
    (void)Next(load);
    Press(load, "tool_0");
    FullForm f = Next(load);
    if (c.pages > 0) {
      Press(load, "continue");
      f = NextWith(load, common::Sprintf(text.InsertFilamentInPrintHead.Title, 1));
    }
    if (c.pages > 1) Press(load, "continue");
    if (c.pages < 2) {
      // The profile page puts its heading in the layout's title, while the insert page puts it in
      // the subtitle.
      EXPECT_EQ(c.pages == 0 ? f.layout.title : f.layout.subtitle, c.at) << c.name;
      Press(load, "cancel");
    }
    ASSERT_TRUE(Finished()) << c.name;
    const Events events = printer->Events();
    // Only tool 0 was chosen, yet Ends() also expects the zero target for tool 1.
    EXPECT_EQ(Tail(events, 3), Ends()) << c.name << ::testing::PrintToString(events);
    // No line with E100 shows that the cancel at E50 stopped the feed before its last step.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.find("E100.000000") != std::string::npos; }),
              0)
        << c.name;
  }

  // A cancel of the tool choice touches nothing.
  LoadMaterialService load;
  seen_ = 1;
  Begin(load);
  (void)Next(load);
  Press(load, "cancel");
  ASSERT_TRUE(Finished());
  // Nothing has been heated or moved at this page, so even the park and the zero targets are left
  // out, unlike in the cases above.
  EXPECT_EQ(printer->Events(), Events{});
}

TEST_F(MaterialTest, LoadDuringAPausedPrintLiftsAboveThePart) {
  PausedPrint("G1 X1\n");
  const hwdata::Point3D at = printer_model.FilamentOperationsPosition;
  const double f = printer_model.ServicesFeedrate;
  // The expected height is the saved 30 plus 50, which is 80, or the top of the print volume if
  // that is lower.
  const double z = std::min(30.0 + 50, printer_model.PrintVolume.MaxZ);
  for (bool known : {true, false}) {
    gcode_handling::PauseState pause;
    // Without a saved position the height of the part is unknown, and the expected move then has
    // no Z word at all.
    if (known) pause.ResumeXYZ = geometry::Point3D{10, 10, 30};
    gcode_handling::SavedPauseState().Set(pause);
    LoadMaterialService load;
    seen_ = 1;
    Begin(load);
    (void)Next(load);
    Press(load, "tool_1");
    (void)Next(load);
    Press(load, "continue");
    (void)NextWith(load, common::Sprintf(localization::GetCurrentLocale()->Services.LoadFilament.InsertFilamentInPrintHead.Title, 2));
    // The head is already at the filament position when the insert page shows, so the run can be
    // cancelled here without a feed.
    Press(load, "cancel");
    ASSERT_TRUE(Finished());
    const std::string move = known ? common::Sprintf("line: G0 X%f Y%f Z%f F%f", at.X, at.Y, z, f)
                                   : common::Sprintf("line: G0 X%f Y%f F%f", at.X, at.Y, f);
    // Exactly one match also rules out a second approach. The two expected lines cannot be taken
    // for each other, since F follows Y directly in the one without Z.
    EXPECT_EQ(recording::Count(printer->Events(), move), 1u) << known << ::testing::PrintToString(printer->Events());
  }
}

TEST_F(MaterialTest, LoadRepeatRunsThePreparationAndEveryNozzleAgain) {
  const auto& text = localization::GetCurrentLocale()->Services.LoadFilament;
  LoadMaterialService load;
  Begin(load);
  (void)Next(load);
  Press(load, "tool_1");
  (void)Next(load);
  Press(load, "continue");
  for (int round = 0; round < 2; ++round) {
    (void)NextWith(load, common::Sprintf(text.InsertFilamentInPrintHead.Title, 2));
    Press(load, "continue");
    (void)NextWith(load, common::Sprintf(text.PlaceTubeBack.Title, 2));
    // The first round answers the closing page with "continue", which starts the run over from the
    // preparation; the second ends it with "finish".
    Press(load, round == 0 ? "continue" : "finish");
  }
  ASSERT_TRUE(Finished());
  const Events events = printer->Events();
  const hwdata::Point3D at = printer_model.FilamentOperationsPosition;
  // One approach and one heat line per round shows that the repeat does not go straight back to
  // the insert page.
  EXPECT_EQ(recording::Count(events, common::Sprintf("line: G0 X%f Y%f Z%f", at.X, at.Y, at.Z)), 2u);
  EXPECT_EQ(recording::Count(events, Target(1, 240)), 2u);
  EXPECT_EQ(recording::Count(events, Target(0, 0)) >= 1, true);
}

// A tool whose filament sensor is in use turns its insert page when the sensor sees
// the filament; a sensor not in use leaves the page to the user.
TEST_F(MaterialTest, LoadInsertPageTurnsWhenTheSensorSeesTheFilament) {
  const auto& text = localization::GetCurrentLocale()->Services.LoadFilament;
  hwdata::FilamentControl fc;
  fc.LinkType = hwdata::kLinkTool;
  fc.LinkedId = 1;
  fc.SectionName = "filament_control fc1";
  // The list has a single control, at place 0, linked to tool 1. Place and tool differ on purpose,
  // so that a lookup by the wrong one reads the wrong switch.
  lib->Printer.FilamentControl = {fc};
  const auto sensor = [](bool filament) { return common::Json{{"result", {{"has_filament", filament}, {"enabled", true}}}}; };
  for (bool in_use : {true, false}) {
    // The switch is the tool's (1), as the settings page keys it; the control's place in
    // the list (0) names another tool's switch, set the other way.
    ASSERT_TRUE(store.SetEncoderUsedInFrsState(1, in_use));
    ASSERT_TRUE(store.SetEncoderUsedInFrsState(0, !in_use));
    // The replies are given in order, so the page has to survive two readings without filament
    // before the third turns it. In the second round the sensor is not in use and these replies
    // stay unread.
    printer->AddReplies("filament_control fc1/fetch", {sensor(false), sensor(false), sensor(true)});
    LoadMaterialService load;
    seen_ = 1;
    Begin(load);
    (void)Next(load);
    Press(load, "tool_1");
    (void)Next(load);
    Press(load, "continue");
    // In use, the page turns without a press: the third reading has the filament.
    if (!in_use) {
      (void)NextWith(load, common::Sprintf(text.InsertFilamentInPrintHead.Title, 2));
      Press(load, "continue");
    }
    (void)NextWith(load, common::Sprintf(text.PlaceTubeBack.Title, 2));
    Press(load, "finish");
    ASSERT_TRUE(Finished()) << in_use;
    EXPECT_EQ(failure_, "") << in_use;
    const Events events = printer->Events();
    // Begin clears the log, so the count is for this round alone: three readings when in use, and
    // none after the one that saw the filament.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.find("fc1/fetch") != std::string::npos; }),
              in_use ? 3 : 0)
        << "the sensor is read only while in use, until it sees the filament: " << ::testing::PrintToString(events);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.find("E100.000000") != std::string::npos; }), 1)
        << in_use << ": the feed ran";
  }
}

// While the insert page waits (for a press, or for the filament sensor) the nozzle is
// watched with the motion host: a target switched off from elsewhere, a motion host that
// restarts or cannot be read ends the load in the user's words, and no filament is fed.
// The load used to feed 100 mm through the cold nozzle at the next press and say the
// material was loaded.
TEST_F(MaterialTest, ALoadWhoseNozzleWentColdWhileItsPageWaitedFeedsNothing) {
  const auto& text = localization::GetCurrentLocale()->Services.LoadFilament;
  hwdata::FilamentControl fc;
  fc.LinkType = hwdata::kLinkTool;
  fc.LinkedId = 1;
  fc.SectionName = "filament_control fc1";
  lib->Printer.FilamentControl = {fc};
  const std::string t1 = printer_model.GetAllTools().at(1)->GetSectionName();
  struct Case {
    const char* name;
    bool sensor;  // the page waits for the filament sensor, else for a press
    // Called while the insert page waits. Its partner below puts the printer back, since all cases
    // share one recording printer.
    std::function<void()> breaks;
    std::function<void()> mends;
    std::string failure;
  };
  const Case cases[] = {
      {"target switched off", false, [&] { printer->SetHeater(t1, {240, 0}); }, [] {},
       "Заправка прервана: нагрев сопла 2 отключён (задано 240 °C, сейчас 0 °C). Материал не подан."},
      {"target switched off, sensor wait", true, [&] { printer->SetHeater(t1, {240, 0}); }, [] {},
       "Заправка прервана: нагрев сопла 2 отключён (задано 240 °C, сейчас 0 °C). Материал не подан."},
      {"motion host restarting", false, [&] { printer->SetObject("webhooks", {{"state", "startup"}}); },
       [&] { printer->SetObject("webhooks", {{"state", "ready"}}); },
       "Заправка прервана: принтер не готов (startup). Материал не подан."},
      {"motion host unreadable", true, [&] { printer->FailHeaters(common::Error("gone")); },
       [&] { printer->FailHeaters(std::nullopt); }, "Заправка прервана: нет связи с принтером. Материал не подан."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.SetEncoderUsedInFrsState(1, c.sensor));
    // A long row of readings without filament keeps the sensor from turning the page, so the run
    // can end only through the fault being tested.
    std::vector<common::Json> empty(2000, common::Json{{"result", {{"has_filament", false}, {"enabled", true}}}});
    if (c.sensor) printer->AddReplies("filament_control fc1/fetch", empty);
    LoadMaterialService load;
    seen_ = 1;
    Begin(load);
    (void)Next(load);
    Press(load, "tool_1");
    (void)Next(load);
    Press(load, "continue");
    (void)NextWith(load, common::Sprintf(text.InsertFilamentInPrintHead.Title, 2));
    // Clearing the log here drops the heat-up and the approach; the counts below cover only what
    // happens after the nozzle or the motion host changes.
    printer->ClearEvents();
    c.breaks();
    const bool ended = Finished();
    // Done before the result is looked at, so that a run that did not end can still be cancelled
    // on a working printer and the next case starts from a normal one.
    c.mends();
    if (!ended) {
      Press(load, "cancel");
      ASSERT_TRUE(Finished());
      continue;
    }
    EXPECT_EQ(failure_, c.failure);
    const Events events = printer->Events();
    // The space before E picks out the extruder word of a move; a bare "E" would also match the
    // letters in SET_HEATER_TEMPERATURE.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.find(" E") != std::string::npos; }),
              0)
        << "nothing fed: " << ::testing::PrintToString(events);
    EXPECT_EQ(recording::Count(events, Target(1, 0)), 1u) << "the nozzle switched off at the end";
    // Begin does not clear the text, so the failure expected here would otherwise carry over to
    // the next case.
    failure_.clear();
  }
}

// A profile that gives 0 °C for the nozzle's work (the profile schema allows it), or a
// temperature below the room, is refused before anything is heated or moved: its heat-up
// wait would never end (it wants the nozzle within 5 °C of the target), and nothing may
// be fed through a cold nozzle. A page names the nozzle and its profile, and the run
// ends there.
TEST_F(MaterialTest, AProfileWithoutANozzleTemperatureIsRefusedWithNothingHeated) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<IService>()> make;
    bool profile_page;
    // The load and the hot unload depend on the printing temperature, the cold unload on the
    // extraction temperature. The flag also picks the words the refusal uses for it.
    bool extraction;  // the extraction temperature is the one that counts
    int temperature;
  };
  const Case cases[] = {
      {"load", [] { return std::make_unique<LoadMaterialService>(); }, true, false, 0},
      {"cold unload", [] { return std::make_unique<UnloadMaterialService>(); }, false, true, 0},
      {"hot unload", [] { return std::make_unique<UnloadMaterialHotService>(); }, false, false, 0},
      {"load below the room", [] { return std::make_unique<LoadMaterialService>(); }, true, false, 10},
      {"cold unload below the room", [] { return std::make_unique<UnloadMaterialService>(); }, false, true, 10},
  };
  const std::string profile = gcode_handling::mrdq::testing::TestMaterial().Name;
  for (const Case& c : cases) {
    // The profile is put back before each case, so the temperature spoiled by the case before does
    // not add a second reason for a refusal.
    SetMaterial(1, gcode_handling::mrdq::testing::TestMaterial());
    // The temperature the run does not use stays as it is: it refuses nothing.
    ChangeMaterial(1, [&](auto& p) { (c.extraction ? p.ExtractMaterialTemp : p.ExtruderTemp) = c.temperature; });
    std::unique_ptr<IService> service = c.make();
    seen_ = 1;
    failure_.clear();
    Begin(*service);
    (void)Next(*service);
    Press(*service, "tool_1");
    if (c.profile_page) {
      (void)Next(*service);
      Press(*service, "continue");
    }
    // The refusal has to be the very next form after the last answer; a preparation page in
    // between would fail the type check below.
    const FullForm refusal = Next(*service);
    EXPECT_EQ(refusal.layout.type, LayoutNotify) << c.name;
    const char* what = c.extraction ? "температура извлечения" : "температура печати";
    // Zero is reported as a temperature not set, while 10 is reported as outside the 60 to 500 °C
    // a nozzle works in. Only the second text quotes the value and the range.
    if (c.temperature == 0) {
      EXPECT_EQ(refusal.layout.subtitle, "Температура сопла не задана") << c.name;
      EXPECT_EQ(refusal.layout.description,
                common::Sprintf("Сопло 2: в профиле «%s» %s 0 °C. Задайте её в профиле и запустите процедуру снова.",
                                profile, what))
          << c.name;
    } else {
      EXPECT_EQ(refusal.layout.subtitle, "Температура сопла недопустима") << c.name;
      EXPECT_EQ(refusal.layout.description,
                common::Sprintf("Сопло 2: в профиле «%s» %s %d °C, а сопло работает от 60 до 500 °C. Исправьте её в "
                                "профиле и запустите процедуру снова.",
                                profile, what, c.temperature))
          << c.name;
    }
    EXPECT_EQ(refusal.buttons, (std::vector<Button>{{Common().FinishButtonLabel, false, "finish"}})) << c.name;
    // A run that went on to heat is ended here, so the test ends.
    Press(*service, refusal.layout.type == LayoutNotify ? "finish" : "cancel");
    ASSERT_TRUE(Finished()) << c.name;
    EXPECT_EQ(failure_, "") << c.name;
    const Events events = printer->Events();
    for (const std::string& e : events) {
      // Heater lines with TARGET=0 are allowed, because the run still switches each nozzle off at
      // its end.
      EXPECT_FALSE(e.starts_with("line: SET_HEATER_TEMPERATURE") && !e.ends_with("TARGET=0")) << c.name << ": " << e;
      EXPECT_FALSE(e.starts_with("line: G0") && e.find(" E") != std::string::npos) << c.name << ": " << e;
    }
    EXPECT_EQ(Tail(events, 3), Ends()) << c.name << ::testing::PrintToString(events);
  }
  SetMaterial(1, gcode_handling::mrdq::testing::TestMaterial());
}

// A homing that fails fails the run, whether the motion host refuses a line (which the
// services queue raises) or the homing's probe answers with an error; nothing is fed
// and every nozzle is switched off.
TEST_F(MaterialTest, AFailedHomingFailsTheRunAndStillCools) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<IService>()> make;
    const char* tool;  // pressed on the tool choice
    bool profile_page;
  };
  const Case cases[] = {
      {"load", [] { return std::make_unique<LoadMaterialService>(); }, "tool_0", true},
      {"cold unload", [] { return std::make_unique<UnloadMaterialService>(); }, "tool_1", false},
      {"hot unload", [] { return std::make_unique<UnloadMaterialHotService>(); }, "tool_all", false},
  };
  for (const Case& c : cases) {
    for (bool raised : {true, false}) {
      const std::string name = std::string(c.name) + (raised ? ", refused line" : ", probe error");
      // With no axis homed the service has to home first, which is what leads it to the failure
      // set up below.
      Homed("");
      // The two ways differ in how the error travels: a refused line is thrown as a Panic, whereas
      // the probe's error is returned as a value that the caller has to pass on. Returning nullopt
      // lets the call through.
      printer->SetFailure([raised](std::string_view what) -> std::optional<common::Error> {
        if (raised && what.find("SET_HOMED") != std::string_view::npos) {
          throw common::Panic("refused " + std::string(what));
        }
        if (!raised && what == "homing/probe_xy") return common::Error("probe refused");
        return std::nullopt;
      });
      std::unique_ptr<IService> service = c.make();
      seen_ = 1;
      failure_.clear();
      Begin(*service);
      (void)Next(*service);
      Press(*service, c.tool);
      if (c.profile_page) {
        (void)Next(*service);
        Press(*service, "continue");
      }
      ASSERT_TRUE(Finished()) << name;
      printer->SetFailure({});
      EXPECT_NE(failure_.find(raised ? "refused SET_KINEMATIC_POSITION" : "probexy"), std::string::npos)
          << name << ": " << failure_;
      const Events events = printer->Events();
      EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.find(" E") != std::string::npos; }), 0)
          << name << ::testing::PrintToString(events);
      // The axes never got homed, so the head is not parked.
      const Events ends = Ends();
      // Only the last two events are compared, and the first entry of Ends(), the park, is
      // skipped: two zero targets remain for the two tools.
      EXPECT_EQ(Tail(events, 2), Events(ends.begin() + 1, ends.end())) << name << ::testing::PrintToString(events);
      EXPECT_EQ(recording::Count(events, ParkXY()), 0u) << name;
    }
  }
}

// Only the texts with a place for it get the nozzle's number; the others stand as they
// are (a number given to a text without a place showed as "%!(EXTRA int=2)").
TEST_F(MaterialTest, PageTextsCarryTheNozzleNumberOnlyWhereTheyHaveAPlace) {
  const auto locale = localization::GetCurrentLocale();
  const auto& unload_text = locale->Services.UnloadFilament;
  // The test rests on the locale having no place in this title and a %d in the description, so
  // both are asserted before anything runs.
  ASSERT_EQ(unload_text.IsCurrentlyEjecting.Title.find('%'), std::string::npos);
  ASSERT_NE(unload_text.IsCurrentlyEjecting.Description.find("%d"), std::string::npos);
  // Retractions in 2 mm steps pass E-50.
  ChangeMaterial(1, [](gcode_handling::mrdq::MaterialProfile& p) { p.ExtractMaterialSpeed = 4; });
  UnloadMaterialService unload({1});
  Watch(unload, {"E-50.000000"});
  Begin(unload);
  const FullForm manual = NextWith(unload, common::Sprintf(unload_text.EjectManually.Title, 2));
  EXPECT_EQ(manual.layout.subtitle, common::Sprintf(unload_text.EjectManually.Title, 2));
  Press(unload, "finish");
  ASSERT_TRUE(Finished());
  const auto ejecting = FormsAt("E-50.000000");
  // Asserted before the indexing below. At 4 mm/s the retraction goes in 2 mm steps, so E-50 comes
  // up exactly once.
  ASSERT_EQ(ejecting.size(), 1u);
  EXPECT_EQ(ejecting[0].layout.subtitle, unload_text.IsCurrentlyEjecting.Title);
  EXPECT_EQ(ejecting[0].layout.description, common::Sprintf(unload_text.IsCurrentlyEjecting.Description, 2));
}

TEST_F(OneToolMaterialTest, LoadOnOneToolStartsWithTheProfilePage) {
  LoadMaterialService load;
  Begin(load);
  const FullForm f = Next(load);
  // With one tool there is nothing to choose, so the first form is already the profile page.
  EXPECT_EQ(f.layout.type, LayoutFilamentSelector);
  EXPECT_EQ(f.layout.widget_data, common::Json::parse(R"({"tools": [0]})"));
  EXPECT_TRUE(WaitFor([&] { return load.GetServiceUiTracker()->GetProgress()->stages_amount == 4; }))
      << load.GetServiceUiTracker()->GetProgress()->stages_amount;
  Press(load, "cancel");
  ASSERT_TRUE(Finished());
}

TEST_F(MaterialTest, IdleToolsAreThoseAtTheirIdleTemperature) {
  const commands::ProfileMap profiles = commands::GetAllProfiles({0, 1}, L()->MaterialProfiles());
  struct Case {
    double t0, t1;
    commands::ToolIndexes want;
  };
  // The cases turn on an idle temperature of 170: 170.3 and 169.6 still count as idle, 171 no
  // longer does, and a cold nozzle at 0 never does.
  const Case cases[] = {{170.3, 0, {0}}, {0, 170, {1}}, {171, 169.6, {1}}, {0, 0, {}}};
  for (const Case& c : cases) {
    printer->SetHeater(printer_model.GetAllTools()[0]->GetSectionName(), {c.t0, c.t0});
    printer->SetHeater(printer_model.GetAllTools()[1]->GetSectionName(), {c.t1, c.t1});
    // Tool 7 does not exist on this printer and has no profile in the map; it must be left out of
    // the result without an error.
    EXPECT_EQ(idleToolsAtServiceStart({0, 1, 7}, profiles, L()), c.want) << c.t0 << " " << c.t1;
  }
  printer->FailHeaters(common::Error("down"));
  // If the heaters cannot be read, no tool counts as idle and the call returns an empty list
  // instead of throwing.
  EXPECT_EQ(idleToolsAtServiceStart({0, 1}, profiles, L()), commands::ToolIndexes{});
}

// ---- unload -----------------------------------------------------------------------------

TEST_F(MaterialTest, UnloadByToolIdRetractsAtTheProfilesSpeed) {
  // The retraction feedrate is the profile's speed in mm/s times 60, so 4 gives the F240 expected
  // below. The 2 mm steps then last half a second each, and 50 of them make 100 mm.
  ChangeMaterial(1, [](gcode_handling::mrdq::MaterialProfile& p) { p.ExtractMaterialSpeed = 4; });
  const auto& text = localization::GetCurrentLocale()->Services.UnloadFilament;
  UnloadMaterialService unload({1});
  EXPECT_EQ(unload.GetSpecialID(), "unload_material_tool_1");
  EXPECT_EQ(UnloadMaterialService({0}).GetSpecialID(), "unload_material_tool_0");
  EXPECT_EQ(UnloadMaterialService().GetSpecialID(), "unload_material");
  Watch(unload, {"TARGET=230", "E-50.000000"});
  // Z is left unhomed, so the height is unknown and the approach must be made in X and Y alone.
  // The loop below checks that no event of the run has a Z word.
  Homed("xy");
  Begin(unload);
  FullForm f = NextWith(unload, common::Sprintf(text.EjectManually.Title, 2));
  EXPECT_EQ(unload.GetServiceUiTracker()->GetProgress()->current_stage, 3);
  Press(unload, "finish");
  ASSERT_TRUE(Finished());
  EXPECT_EQ(failure_, "");
  const Events events = printer->Events();
  EXPECT_EQ(recording::Count(events, Target(1, 230)), 1u) << "the extraction temperature";
  const hwdata::Point3D at = printer_model.FilamentOperationsPosition;
  EXPECT_EQ(recording::Count(events, common::Sprintf("line: G0 X%f Y%f F%f", at.X, at.Y, printer_model.ServicesFeedrate)), 1u)
      << ::testing::PrintToString(events);
  for (const std::string& e : events) EXPECT_EQ(e.find(" Z"), std::string::npos) << "no Z word: " << e;
  for (const char* e : {"E-2.000000 F240", "E-50.000000 F240", "E-100.000000 F240"}) {
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const std::string& s) { return s.find(e) != std::string::npos; }), 1)
        << e << ::testing::PrintToString(events);
  }
  EXPECT_EQ(Tail(events, 3), Ends());
  using Shown = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ShownAt("TARGET=230"), (Shown{{text.Preparing.Title, text.Preparing.Description}})) << "no tool choice first";
  EXPECT_EQ(ShownAt("E-50.000000"),
            (Shown{{text.IsCurrentlyEjecting.Title, common::Sprintf(text.IsCurrentlyEjecting.Description, 2)}}));
}

TEST_F(MaterialTest, UnloadOfAToolThePrinterLacksDoesNothing) {
  UnloadMaterialService unload({2});
  // Start is called on the test's own thread, since it has to return by itself without showing a
  // page. The printer has tools 0 and 1, so index 2 is one past the end.
  EXPECT_EQ(During([&] { unload.Start(L()); }), Events{});
  EXPECT_FALSE(unload.GetServiceUiTracker()->IsReady());
}

TEST_F(MaterialTest, HotUnloadHeatsToThePrintingTemperature) {
  // A speed of 10 mm/s gives 5 mm steps, so E-5 is the first step of the retraction and the press
  // in the hook comes at its very start.
  ChangeMaterial(0, [](gcode_handling::mrdq::MaterialProfile& p) { p.ExtractMaterialSpeed = 10; });
  const auto& text = localization::GetCurrentLocale()->Services.UnloadFilamentHot;
  UnloadMaterialHotService hot;
  // "continue" pressed while the retraction runs.
  WithState(State(), [&](const std::string& event) {
    if (event.find("E-5.000000") != std::string::npos) Press(hot, "continue");
  });
  lib->HWInteractionAPI = std::make_shared<InstantHeaters>(lib->HWInteractionAPI);
  Begin(hot);
  FullForm f = Next(hot);
  EXPECT_EQ(f.layout.title, text.SelectNozzlesTitle);
  Press(hot, "tool_0");
  f = NextWith(hot, common::Sprintf(text.EjectManually.Title, 1));
  EXPECT_EQ(f.layout.title, text.ServiceName);
  Press(hot, "finish");
  ASSERT_TRUE(Finished());
  const Events events = printer->Events();
  // The same material is heated to 240, its printing temperature; 230, its extraction temperature,
  // belongs to the cold unload and must not appear.
  EXPECT_EQ(recording::Count(events, Target(0, 240)), 1u) << ::testing::PrintToString(events);
  EXPECT_EQ(recording::Count(events, Target(0, 230)), 0u);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& s) { return s.find("E-100.000000") != std::string::npos; }), 0)
      << "the continue ended the retraction early";
}

}  // namespace
}  // namespace varnod::modules::services::material
