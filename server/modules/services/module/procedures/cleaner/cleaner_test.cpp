// The cleaner setup, position check and feed test driven through their pages on the
// recording printer, with the settings store on a database file of the test's own.
#include "server/modules/services/module/procedures/cleaner/cleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"
#include "server/modules/services/module/procedures/testing/unworkable_profiles.h"

namespace varnod::modules::services::cleaner {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using procedures::testing::WaitFor;
namespace recording = gcode_handling::recording;
using Ids = std::vector<std::string>;

using commands::testing::InstantHeaters;

// What the process logs while it lives.
class LogCapture {
 public:
  // Sends the process log to a temporary file for the life of the object. mkstemp writes the real
  // name over the X's, so the name has to be a writable array and is copied into path_ only after
  // the call.
  LogCapture() {
    char name[] = "/tmp/cleaner-log-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    // Standard error is duplicated before the log is redirected, since the destructor needs the
    // earlier descriptor to put it back.
    saved_ = ::dup(STDERR_FILENO);
    modframe::SetLogFd(fd);
    ::close(fd);
  }
  // Standard error is restored before the file goes, so a capture has to live in a scope that
  // covers both the run and the checks on its text. Tests with several runs open one capture for
  // each.
  ~LogCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  // Reads the file again on each call, so it shows what has been logged up to that moment. A file
  // that cannot be read counts as empty text, and Has then finds no line in it.
  std::string Text() const { return common::ReadFileText(path_).value_or(""); }
  // A plain substring search, so a caller may give just the fixed start of a message, such as
  // "cleaner feed test homing failed: ", when the rest depends on the error.
  bool Has(const std::string& line) const { return Text().find(line) != std::string::npos; }

 private:
  std::string path_;
  int saved_ = -1;
};

const localization::Localization& Texts() { return *localization::GetCurrentLocale(); }

// Gives the recording printer of a type, with its own cleaners or with a list from the test. The
// flag is needed because an empty list is a case of its own: Model(11) keeps the usual cleaners,
// while Model(11, {}, true) has none.
hwdata::Printer Model(hwdata::PrinterType type, std::vector<hwdata::Cleaner> cleaners = {}, bool replace = false) {
  hwdata::Printer p = recording::JetSwitchPrinter(type);
  if (replace) p.Cleaners = std::move(cleaners);
  return p;
}

// Gives each test a settings store in a fresh directory and an idle printer with all three axes
// homed, so a procedure homes nothing unless the test calls Homed again with fewer axes. The
// helpers build the expected event texts from the same printer_model that the procedures run on.
class CleanerTest : public StepsTest {
 protected:
  explicit CleanerTest(hwdata::Printer model = recording::JetSwitchPrinter(12)) : StepsTest(std::move(model)) {
    char dir[] = "/tmp/cleaner-store-XXXXXX";
    dir_ = ::mkdtemp(dir);
    // A constructor cannot use the ASSERT macros, because they return from the function. The
    // failure is recorded without stopping, so the test body still runs after it.
    if (auto opened = store.Open(dir_); !opened) ADD_FAILURE() << opened.error().Message();
    Idle();
    Homed("xyz", 10, 20, 30);
  }
  // The store is closed first, as its database file lies in the directory removed next. The store
  // itself outlives this body, because it is a member of a base class.
  ~CleanerTest() override {
    (void)store.Close();
    std::filesystem::remove_all(dir_);
  }
  // Replaces the heating interface in lib by one built around the present one. Call it before
  // starting a run that has to get past its heating. The returned reference is good while lib
  // holds that object, and a test can use it to change the heaters in the middle of a run.
  InstantHeaters& InstantHeat() {
    auto heaters = std::make_shared<InstantHeaters>(lib->HWInteractionAPI);
    lib->HWInteractionAPI = heaters;
    return *heaters;
  }

  // The event text of a move onto a point. %f prints six decimals, so coordinates that differ just
  // by binary rounding, such as 4.5 + 0.1 and 4.6, give the same text and events can be compared
  // as strings.
  std::string Move(double x, double y) const {
    return common::Sprintf("line: G0 X%f Y%f F%f", x, y, printer_model.ServicesFeedrate);
  }
  std::string Parking() const {
    return Move(printer_model.StandbyPosition.X, printer_model.StandbyPosition.Y);
  }
  // The event text of one nozzle's target. `tool` is the index in GetAllTools, and the heater name
  // is that tool's section name without its first nine characters.
  std::string Target(int tool, int t) const {
    return common::Sprintf("line: SET_HEATER_TEMPERATURE HEATER=%s TARGET=%d",
                           printer_model.GetAllTools().at(tool)->GetSectionName().substr(9), t);
  }
  // The offset as a fresh store reads it back from the database file.
  std::pair<double, double> StoredOffset(int cleaner) const {
    // A second store is opened on the directory while the fixture's own is still open. A value
    // found here has therefore reached the database and is not just held in the memory of `store`.
    storage::Storage again;
    EXPECT_TRUE(again.Open(dir_));
    return again.GetCleanerXYOffset(cleaner);
  }

  std::string dir_;
};

// A record text with the axis letter in its "%s"; one without a conversion as it is.
std::string WithLetter(const std::string& text, const char* letter) {
  // Replaces the first "%s" only; the 2 skips the length of the conversion itself. A text that has
  // no place for the letter is expected on the page unchanged.
  const auto at = text.find("%s");
  return at == std::string::npos ? text : text.substr(0, at) + letter + text.substr(at + 2);
}
// The offset that an adjustment page shows. Looking up a missing key throws, so this is for
// distance editor pages only.
double Adjust(const FullForm& f) { return f.layout.widget_data.at("current_adjust").get<double>(); }

// ---- cleaner setup ----------------------------------------------------------------------

TEST_F(CleanerTest, SetupTeachesXWithinFiveMillimetresThenYAndThePrintsCleaningUsesIt) {
  const auto& text = Texts().Services.CleanerPosition;
  const hwdata::Cleaner right = printer_model.Cleaners.at(1);
  // The seeds are chosen for the bound: X starts at 4.5, five steps of 0.1 below the limit of 5,
  // and Y starts at 7, which would be cut if the X bound were applied to it as well.
  ASSERT_TRUE(store.SaveCleanerXYOffset(1, 4.5, 7));
  ASSERT_TRUE(store.SaveCleanerXYOffset(0, 1, 1));
  CleanerSetup service;
  printer->ClearEvents();
  ProcedureRun run(service, L());

  const FullForm choice = run.PressNext("cleaner_1");
  EXPECT_EQ(choice.layout.type, LayoutList);
  EXPECT_EQ(choice.layout.title, text.SelectCleanerTitle);
  EXPECT_EQ(ButtonIds(choice), (Ids{"cancel", "cleaner_0", "cleaner_1"}));

  // Passes over the pages shown between the choice and the first adjustment, and returns once a
  // distance editor is up.
  FullForm x_page = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutDistanceEditor; });
  EXPECT_EQ(x_page.layout.title, text.ServiceName);
  EXPECT_EQ(x_page.layout.subtitle, WithLetter(text.AdjustAxisTitle, "X"));
  EXPECT_EQ(x_page.layout.description, WithLetter(text.AdjustAxisDescription, "X"));
  EXPECT_EQ(x_page.layout.widget_data.at("title"), WithLetter(text.AxisCoordinateTitle, "X"));
  EXPECT_EQ(x_page.layout.description.find("%!"), std::string::npos) << x_page.layout.description;
  EXPECT_EQ(x_page.layout.widget_data.at("slot"), 0);
  EXPECT_DOUBLE_EQ(Adjust(x_page), 4.5);
  // The same two actions serve both pages: finish ends the setup, and continue goes to the other
  // axis, so it is labelled for Y here and for the way back to X on the Y page. The order of the
  // two differs between the pages.
  EXPECT_EQ(ButtonIds(x_page), (Ids{"finish", "continue", "-0.1", "0.1"}));
  EXPECT_EQ(x_page.buttons[1].label, text.AdjustYButtonLabel);
  EXPECT_EQ(x_page.buttons[3].label, "+0.1");
  EXPECT_EQ(service.GetServiceUiTracker()->GetProgress()->current_stage, 2);

  // Up against the bound: the fifth step and the ones after it stay at +5 mm.
  for (int i = 0; i < 7; ++i) {
    // Each press is answered by a new page, even when the bound leaves the value as it was. The
    // form has to be replaced before the next press, which belongs to the page it was made on.
    run.Press(x_page, "0.1");
    x_page = run.NextForm();
  }
  EXPECT_DOUBLE_EQ(Adjust(x_page), 5);
  run.Press(x_page, "continue");

  FullForm y_page = run.NextForm();
  EXPECT_EQ(y_page.layout.subtitle, WithLetter(text.AdjustAxisTitle, "Y"));
  EXPECT_EQ(y_page.layout.widget_data.at("title"), WithLetter(text.AxisCoordinateTitle, "Y"));
  EXPECT_EQ(y_page.layout.widget_data.at("slot"), 1);
  EXPECT_DOUBLE_EQ(Adjust(y_page), 7);
  EXPECT_EQ(ButtonIds(y_page), (Ids{"continue", "finish", "-0.1", "0.1"}));
  EXPECT_EQ(y_page.buttons[0].label, text.BackToXButtonLabel);
  EXPECT_EQ(service.GetServiceUiTracker()->GetProgress()->current_stage, 3);
  // Read while the Y page is open: leaving the X page has already stored 5, together with the Y
  // that was there before.
  EXPECT_EQ(store.GetCleanerXYOffset(1), (std::pair<double, double>{5, 7})) << "X stored, Y kept";
  // Y has no bound.
  for (int i = 0; i < 3; ++i) {
    run.Press(y_page, "-0.1");
    y_page = run.NextForm();
  }
  EXPECT_NEAR(Adjust(y_page), 6.7, 1e-9);
  run.Press(y_page, "continue");

  x_page = run.NextForm();
  EXPECT_EQ(x_page.layout.widget_data.at("slot"), 0);
  EXPECT_DOUBLE_EQ(Adjust(x_page), 5) << "the X page starts from the stored X";
  EXPECT_EQ(service.GetServiceUiTracker()->GetProgress()->current_stage, 2);
  // One step down from the bound shows that the value itself was limited. Seven presses from 4.5
  // would add up to 5.2, and a step back from there would still show 5 after bounding, not 4.9.
  run.Press(x_page, "-0.1");
  x_page = run.NextForm();
  EXPECT_NEAR(Adjust(x_page), 4.9, 1e-9);
  run.Press(x_page, "finish");
  EXPECT_EQ(run.Finish(), "");

  const auto [sx, sy] = StoredOffset(1);
  EXPECT_NEAR(sx, 4.9, 1e-9);
  EXPECT_NEAR(sy, 6.7, 1e-9);
  EXPECT_EQ(StoredOffset(0), (std::pair<double, double>{1, 1})) << "the other cleaner is untouched";
  EXPECT_EQ(store.GetCurrentTool(), 1) << "the cleaner's nozzle was changed to";

  // Every page is followed by the move to its position, the parking ends the run.
  const double bx = right.Position.X;
  const double by = right.Position.Y;
  // The first X page keeps the stored offset, so the nozzle starts at the nominal position plus
  // 4.5 and 7.
  Events moves = {Move(bx + 4.5, by + 7)};
  // Seven presses give seven moves. The last two repeat 5.0, because a press against the bound
  // still sends the move.
  for (double a : {4.6, 4.7, 4.8, 4.9, 5.0, 5.0, 5.0}) moves.push_back(Move(bx + a, by + 7));
  // The Y page opens with a move to 7.0, where the nozzle already stands, and its three presses
  // follow. The return to X likewise starts with a repeated move, this time at 5 and 6.7.
  for (double y : {7.0, 6.9, 6.8, 6.7}) moves.push_back(Move(bx + 5, by + y));
  moves.push_back(Move(bx + 5, by + 6.7));
  moves.push_back(Move(bx + 4.9, by + 6.7));
  moves.push_back(Parking());
  const Events all = printer->Events();
  ASSERT_GE(all.size(), moves.size());
  // Only the tail is compared, since the tool change puts its own lines before the first page. The
  // size check above keeps the start of the range inside the list.
  EXPECT_EQ(Events(all.end() - static_cast<std::ptrdiff_t>(moves.size()), all.end()), moves)
      << ::testing::PrintToString(all);
  // Matches the start of the homing state text, so homing of either axis would be counted. Both
  // were homed by the fixture.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.starts_with("state: Поиск нуля"); }),
            0)
      << "X and Y were homed";

  // The print's cleaning move with this nozzle goes to the taught position.
  const Events cleaning = During([&] { (void)lib->PushThroughCleaner(6, 300)(); });
  // Cleaning sends G1 where the setup sends G0, so the line is built here and not with Move. Only
  // its presence is checked, as other lines of the cleaning surround it. The target includes the
  // 4.9 and 6.7 just taught.
  EXPECT_NE(std::find(cleaning.begin(), cleaning.end(),
                      common::Sprintf("line: G1 X%f Y%f F%f", bx + 4.9, by + 6.7, printer_model.ServicesFeedrate)),
            cleaning.end())
      << ::testing::PrintToString(cleaning);
}

// The setup on a model with a single tool, where the run goes to the adjustment without a page to
// choose a cleaner.
class OneToolSetupTest : public CleanerTest {
 protected:
  OneToolSetupTest() : CleanerTest(recording::JetSwitchPrinter(11)) {}
};

// One tool: no choice, cleaner 0. A stored X beyond the bound is shown and stored
// bounded; finish on the X page stores X only and shows no Y page.
TEST_F(OneToolSetupTest, FinishOnTheXPageStoresABoundedXAndKeepsY) {
  struct Case {
    double stored_x;
    const char* press;
    double shown;
    double stored;
  };
  // A null press means finish at once: -7 is shown and stored as -5, and 9 as 5, without a step by
  // the user. From -4.95 one step down would be -5.05 and is held at -5. From 0 one step up gives
  // 0.1, well inside the bound.
  for (const Case c : {Case{-7, nullptr, -5, -5}, Case{9, nullptr, 5, 5}, Case{-4.95, "-0.1", -5, -5},
                       Case{0, "0.1", 0.1, 0.1}}) {
    SCOPED_TRACE(c.stored_x);
    // Y gets a value that binary floating point holds exactly, so it can be compared for equality
    // afterwards: it has to come back unchanged, not merely close.
    ASSERT_TRUE(store.SaveCleanerXYOffset(0, c.stored_x, -2.5));
    Homed("xy", 10, 20, 30);
    CleanerSetup service;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    FullForm page = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutDistanceEditor; });
    if (c.press != nullptr) {
      run.Press(page, c.press);
      page = run.NextForm();
    }
    EXPECT_NEAR(Adjust(page), c.shown, 1e-9);
    run.Press(page, "finish");
    EXPECT_EQ(run.Finish(), "");
    // The tracker's last update is still the page that finish was pressed on, so nothing was shown
    // after it.
    EXPECT_EQ(service.GetServiceUiTracker()->GetUpdateID(), page.id) << "no Y page";
    const auto [sx, sy] = StoredOffset(0);
    EXPECT_NEAR(sx, c.stored, 1e-9);
    EXPECT_EQ(sy, -2.5);
    EXPECT_EQ(printer->Events().back(), Parking());
  }
}

TEST_F(OneToolSetupTest, SetupHomesOnlyWhatIsNotHomed) {
  Homed("x", 10, 20, 30);
  CleanerSetup service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  const FullForm page = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutDistanceEditor; });
  // The page comes first, then the move onto the cleaner that it shows.
  const std::string onto = Move(printer_model.Cleaners[0].Position.X, printer_model.Cleaners[0].Position.Y);
  // The run goes on while the test reads, and the page can arrive before its move has been
  // recorded. Without this wait the list could be taken too early and lack the move.
  EXPECT_TRUE(WaitFor([&] {
    const Events now = printer->Events();
    return !now.empty() && now.back() == onto;
  })) << ::testing::PrintToString(printer->Events());
  const Events events = printer->Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "state: Поиск нуля по Y"), 1) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "state: Поиск нуля по X"), 0);
  // Pressed after the events were copied, so the parking move cannot get in behind the move onto
  // the cleaner.
  run.Press(page, "finish");
  EXPECT_EQ(run.Finish(), "");
}

// A cancel in the choice or during the homing ends the run before any page of an axis;
// the head parks in every case, and nothing is stored.
TEST_F(CleanerTest, SetupCancelInTheChoiceOrDuringTheHomingParksAndStoresNothing) {
  {
    CleanerSetup service;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    run.PressNext("cancel");
    EXPECT_EQ(run.Finish(), "");
    // The whole list is the parking move: a cancel in the choice comes before any tool change or
    // homing.
    EXPECT_EQ(printer->Events(), Events{Parking()});
  }
  {
    Homed("", 10, 20, 30);
    CleanerSetup service;
    // Set inside the hook, while the run is going on, and read by the test, hence atomic. The
    // saved form is plain because the test looks at it only after Finish.
    std::atomic<bool> sent{false};
    FullForm homing;
    // The user's cancel arrives while the homing runs.
    printer->SetFailure([&](std::string_view what) -> std::optional<common::Error> {
      // The exchange lets only the first such request send the cancel, even if the command comes
      // again.
      if (what == "BED_MESH_CLEAR" && !sent.exchange(true)) {
        auto tracker = service.GetServiceUiTracker();
        homing = tracker->GetFullForm();
        tracker->SendInteraction("cancel", tracker->GetUpdateID());
      }
      return std::nullopt;
    });
    printer->ClearEvents();
    ProcedureRun run(service, L());
    const FullForm preparing = run.PressNext("cleaner_0");
    EXPECT_EQ(run.Finish(), "");
    // The hook holds references to locals of this block, so it is removed before they go out of
    // scope.
    printer->SetFailure({});
    EXPECT_TRUE(sent.load());
    const auto& text = Texts().Services.CleanerPosition;
    const auto& labels = Texts().Services.Common;
    EXPECT_EQ(homing.layout.type, LayoutTemperature);
    EXPECT_EQ(homing.layout.title, text.ServiceName);
    EXPECT_EQ(homing.layout.subtitle, text.Preparing.Title);
    EXPECT_EQ(homing.layout.description, text.Preparing.Description);
    EXPECT_EQ(homing.buttons, (std::vector<Button>{{labels.CancelButtonLabel, true, "cancel"},
                                                   {labels.ContinueButtonLabel, true, "continue"}}))
        << "the homing runs with both buttons off";
    EXPECT_EQ(service.GetServiceUiTracker()->GetFullForm().id, homing.id) << "no page after the cancel";
    const Events events = printer->Events();
    // The parking line starts with the same text, so a count of zero covers it as well as the page
    // moves.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("line: G0 X"); }),
              0)
        << "no page move: " << ::testing::PrintToString(events);
    EXPECT_EQ(store.GetCleanerXYOffset(0), (std::pair<double, double>{0, 0}));
  }
}

// The failures the runner reports: an unreadable homing state, a homing move that
// fails, a cleaner the model does not have, a cleaner whose head has no tool. The
// parking step still runs.
TEST_F(CleanerTest, SetupFailuresGoToTheRunner) {
  // One failing start. A null `homed` stands for a homing state that cannot be read, and an empty
  // string for one that reads fine but names no homed axis. The failure is given by its beginning,
  // because the rest can depend on the error below it.
  struct Case {
    const char* name;
    hwdata::Printer model;
    const char* homed;
    std::string failure_starts;
    const char* failing = nullptr;  // a motion-host request answered with an error
  };
  const std::vector<Case> cases = {
      {"homing state unreadable", Model(11), nullptr, "[ULMS] "},
      {"a homing move fails", Model(11), "", "probexy: ", "homing/probe_xy"},
      {"no cleaner in the model", Model(11, {}, true), "xy", "there is no cleaner 0"},
      {"head without tools", Model(11, {{{1, 1}, hwdata::kLinkToolhead, 7}}, true), "xy", "no cleaner for nozzle -1"},
  };
  for (const Case& c : cases) {
    // The model is changed first and the library built again after it, so that each case runs on
    // its own printer.
    printer_model = c.model;
    MakeLib(true);
    MakeMrdq();
    if (c.homed != nullptr) {
      Homed(c.homed, 10, 20, 30);
    } else {
      printer->SetObject("toolhead", {{"homed_axes", 5}});
    }
    // A std::string must not be made from a null pointer, so a case without a failing request gets
    // an empty name. The hook keeps its own copy of it.
    const std::string failing = c.failing != nullptr ? c.failing : "";
    printer->SetFailure([failing](std::string_view what) -> std::optional<common::Error> {
      if (!failing.empty() && what == failing) return common::Error("no endstop");
      return std::nullopt;
    });
    CleanerSetup service;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    const std::string failure = run.Finish();
    printer->SetFailure({});
    EXPECT_TRUE(failure.starts_with(c.failure_starts)) << c.name << ": " << failure;
    const Events events = printer->Events();
    // The parking is checked just for the cases that have X and Y homed. In the other two the
    // homing state is unreadable or the homing itself fails.
    if (c.homed != nullptr && std::string(c.homed) == "xy") {
      EXPECT_EQ(events.back(), Parking()) << c.name;
    }
  }
}

// Start is called directly, without the driver, as it has to return by itself. Each service object
// is new, so a null tracker shows that this start created none, and the empty event list that the
// printer was left alone.
TEST_F(CleanerTest, ProceduresStartedDuringAPausedPrintReturnWithoutAForm) {
  PausedPrint("G1 X1\n");
  CleanerSetup setup;
  CleanerPositionCheck check;
  CleanerFeedTest feed;
  for (IService* service : std::initializer_list<IService*>{&setup, &check, &feed}) {
    printer->ClearEvents();
    service->Start(L());
    EXPECT_EQ(service->GetServiceUiTracker(), nullptr);
    EXPECT_EQ(printer->Events(), Events{});
    EXPECT_TRUE(service->IsGCodeQueueRequired());
  }
  EXPECT_EQ(setup.GetTitle(Texts()), Texts().Services.CleanerPosition.ServiceName);
  EXPECT_EQ(check.GetTitle(Texts()), Texts().Services.CleanerPositionCheck.ServiceName);
  EXPECT_EQ(feed.GetTitle(Texts()), Texts().Services.CleanerFeedTest.ServiceName);
}

// ---- position check and feed test ---------------------------------------------------------

bool HasSubtitle(const FullForm& f, const std::string& subtitle) { return f.layout.subtitle == subtitle; }

// The index of an event at or after `from`, counted from the start of the list, or -1 when there
// is none. `from` is cut to the list size, so a position past the end searches nothing.
std::ptrdiff_t IndexOf(const Events& events, const std::string& event, std::size_t from = 0) {
  const auto it = std::find(events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())), events.end(), event);
  return it == events.end() ? -1 : it - events.begin();
}

// The feed of one test: the extruder reset, then 1 mm every half second up to 20 mm.
Events FeedLines() {
  // E counts from this reset, so the last step to E20 means 20 mm in every feed, a retry included.
  // The 120 is the feed speed of 2 mm/s in mm per minute, which makes each 1 mm step last half a
  // second.
  Events lines = {"line: G92 E0"};
  for (int e = 1; e <= 20; ++e) lines.push_back(common::Sprintf("line: G0 E%f F%f", double(e), 120.0));
  lines.push_back("line: DRAV_WAIT_MOVES");
  return lines;
}

TEST_F(CleanerTest, PositionCheckLeavesTheNozzleOverTheTaughtPositionUntilFinish) {
  const auto& text = Texts().Services.CleanerPositionCheck;
  const auto& labels = Texts().Services.Common;
  ASSERT_TRUE(store.SaveCleanerXYOffset(1, 1.5, -0.5));
  // Where the nozzle should stop: the cleaner's nominal position plus the offset saved just above.
  const hwdata::Point2D at = printer_model.Cleaners[1].Position.Add({1.5, -0.5});
  CleanerPositionCheck service;
  FullForm moving;
  printer->SetFailure([&](std::string_view what) -> std::optional<common::Error> {
    // Keeps the page that is up at the first G1 X line. An id of 0 means that none has been taken
    // yet, so later moves do not replace it.
    if (what.starts_with("G1 X") && moving.id == 0) moving = service.GetServiceUiTracker()->GetFullForm();
    return std::nullopt;
  });
  printer->ClearEvents();
  ProcedureRun run(service, L());
  const FullForm choice = run.PressNext("cleaner_1");
  EXPECT_EQ(choice.layout.title, text.SelectCleanerTitle);
  EXPECT_EQ(ButtonIds(choice), (Ids{"cancel", "cleaner_0", "cleaner_1"}));
  const FullForm reached = run.WaitForm([&](const FullForm& f) { return HasSubtitle(f, text.Complete.Title); });
  printer->SetFailure({});
  EXPECT_EQ(reached.layout.type, LayoutTemperature);
  EXPECT_EQ(reached.layout.title, text.ServiceName);
  EXPECT_EQ(reached.layout.description, text.Complete.Description);
  EXPECT_EQ(reached.buttons, (std::vector<Button>{{labels.CancelButtonLabel, true, "cancel"},
                                                  {labels.FinishButtonLabel, false, "finish"}}));
  EXPECT_EQ(service.GetServiceUiTracker()->GetProgress()->current_stage, 3);
  EXPECT_EQ(moving.layout.subtitle, text.Checking.Title) << "the moves run under the checking page";
  EXPECT_EQ(moving.layout.description, text.Checking.Description);
  EXPECT_EQ(ButtonIds(moving), (Ids{"cancel", "!finish"}));

  const Events before = printer->Events();
  // After the tool change: the standby point 15 mm behind the cleaner, then onto it.
  const Events onto = {"line: M82",
                       "line: G90",
                       common::Sprintf("line: G1 X%f Y%f F%f", at.X, at.Y + 15, printer_model.ServicesFeedrate),
                       "line: DRAV_WAIT_MOVES",
                       "line: G90",
                       "line: M82",
                       Move(at.X, at.Y),
                       "line: DRAV_WAIT_MOVES"};
  ASSERT_GE(before.size(), onto.size());
  EXPECT_EQ(Events(before.end() - static_cast<std::ptrdiff_t>(onto.size()), before.end()), onto)
      << ::testing::PrintToString(before);
  EXPECT_EQ(store.GetCurrentTool(), 1);

  // Only finish ends the wait; the disabled cancel on the same page changes nothing.
  run.Press(reached, "cancel");
  // The same form can still be used here: the press on the disabled cancel brought no new page, so
  // this one is still current.
  run.Press(reached, "finish");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(printer->Events().back(), Parking());
  // Exactly one event more than before the two presses, which is the parking. Neither press caused
  // another move.
  EXPECT_EQ(printer->Events().size(), before.size() + 1);
}

// The cancel is sent from inside the run, at a G1 X line, which is the approach to the standby
// point. The move onto the cleaner is a G0 line, so its absence shows that the run stopped between
// the two.
TEST_F(CleanerTest, PositionCheckCancelDuringTheMovesParksBeforeReachingTheCleaner) {
  CleanerPositionCheck service;
  printer->SetFailure([&](std::string_view what) -> std::optional<common::Error> {
    if (what.starts_with("G1 X")) {
      auto tracker = service.GetServiceUiTracker();
      tracker->SendInteraction("cancel", tracker->GetUpdateID());
    }
    return std::nullopt;
  });
  printer->ClearEvents();
  {
    ProcedureRun run(service, L());
    run.PressNext("cleaner_0");
    EXPECT_EQ(run.Finish(), "");
  }
  printer->SetFailure({});
  const Events events = printer->Events();
  const hwdata::Point2D at = printer_model.Cleaners[0].Position;
  EXPECT_EQ(IndexOf(events, Move(at.X, at.Y)), -1) << "not onto the cleaner: " << ::testing::PrintToString(events);
  EXPECT_EQ(events.back(), Parking());
}

// A cleaner without a usable nozzle, and a homing state that cannot be read: one log
// line, no failure for the runner. Before the tool is known nothing moves or heats;
// after it, the end steps run.
TEST_F(CleanerTest, ChecksLogWhatStopsThemAndEndQuietly) {
  const std::vector<std::pair<const char*, hwdata::Cleaner>> unusable = {
      {"tool beyond the printer's", {{1, 1}, hwdata::kLinkTool, 5}},
      {"head that is not there", {{1, 1}, hwdata::kLinkToolhead, 3}},
      {"unknown link", {{1, 1}, "bed", 0}},
  };
  for (const auto& [name, bad] : unusable) {
    // A good cleaner stays first, so there are still two to choose from and the bad one is
    // cleaner_1.
    printer_model.Cleaners = {printer_model.Cleaners[0], bad};
    MakeLib(true);
    MakeMrdq();
    Idle();
    CleanerPositionCheck check;
    CleanerFeedTest feed;
    for (IService* service : std::initializer_list<IService*>{&check, &feed}) {
      // A capture for each run, so that the line logged by the position check cannot pass for that
      // of the feed test.
      LogCapture log;
      printer->ClearEvents();
      ProcedureRun run(*service, L());
      run.PressNext("cleaner_1");
      EXPECT_EQ(run.Finish(), "") << name;
      EXPECT_TRUE(log.Has("cleaner 1 has no linked nozzle")) << name << ": " << log.Text();
      EXPECT_EQ(printer->Events(), Events{}) << name << ": the head is not moved, no heater touched";
    }
  }
}

TEST_F(CleanerTest, ChecksLogAFailedHomingAndRunTheirEndSteps) {
  // The feed test heats before it looks at the homing state, so the heaters have to be instant for
  // it to get that far.
  InstantHeat();
  // The homed axes are normally a text of axis letters; a number in their place makes the state
  // unreadable, which is not the same as nothing homed.
  printer->SetObject("toolhead", {{"homed_axes", 5}});
  {
    LogCapture log;
    CleanerPositionCheck service;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    run.PressNext("cleaner_0");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_TRUE(log.Has("cleaner position check homing failed: ")) << log.Text();
    EXPECT_EQ(printer->Events(), Events{}) << "the parking finds X and Y not homed";
  }
  {
    LogCapture log;
    CleanerFeedTest service;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    run.PressNext("cleaner_0");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_TRUE(log.Has("cleaner feed test homing failed: ")) << log.Text();
    const Events events = printer->Events();
    EXPECT_EQ(Events(events.end() - 2, events.end()), (Events{Target(0, 0), Target(1, 0)}))
        << "after the heating the nozzles go off: " << ::testing::PrintToString(events);
  }
}

// Without a profile there is no temperature to heat to. The nozzle is already known by then, so
// the end steps do run, unlike for a cleaner without a nozzle: the list holds the parking and both
// nozzles off, with no heating before them.
TEST_F(CleanerTest, FeedTestWithoutAMaterialProfileLogsAndEnds) {
  material_profiles::cacher::MaterialCache().Clear();
  LogCapture log;
  CleanerFeedTest service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("cleaner_1");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(log.Has("error getting profile for nozzle 1: ")) << log.Text();
  EXPECT_EQ(printer->Events(), (Events{Parking(), Target(0, 0), Target(1, 0)}));
}

// The first heating brings the other nozzle to its extraction temperature only when
// the cleaner's nozzle is not the current one; a retry heats the cleaner's nozzle alone.
// Every feed is 20 mm from E = 0, the preheat is restored before the user decides, and
// the end parks the head before all nozzles go off.
TEST_F(CleanerTest, FeedTestHeatsFeedsTwentyMillimetresAndRetries) {
  const auto& text = Texts().Services.CleanerFeedTest;
  const auto& labels = Texts().Services.Common;
  InstantHeat();
  for (const int current : {1, 0}) {
    SCOPED_TRACE(current);
    ASSERT_TRUE(store.SaveCurrentTool(current));
    CleanerFeedTest service;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    run.PressNext("cleaner_1");
    const FullForm done = run.WaitForm([&](const FullForm& f) { return HasSubtitle(f, text.Complete.Title); });
    EXPECT_EQ(done.layout.title, text.ServiceName);
    EXPECT_EQ(done.layout.description, text.Complete.Description);
    EXPECT_EQ(done.buttons, (std::vector<Button>{{text.RetryButtonLabel, false, "continue"},
                                                 {labels.FinishButtonLabel, false, "finish"}}));
    EXPECT_EQ(service.GetServiceUiTracker()->GetProgress()->current_stage, 4);
    // The events are copied at each stop, at the first complete page, at the second and after the
    // end. The sizes of these lists then cut out what the retry and the end steps added.
    const Events first = printer->Events();
    run.Press(done, "continue");
    // The complete page of the retry has the same subtitle as the first, so a higher id is
    // required. Otherwise the old page would match at once.
    const FullForm again =
        run.WaitForm([&](const FullForm& f) { return f.id > done.id && HasSubtitle(f, text.Complete.Title); });
    const Events both = printer->Events();
    run.Press(again, "finish");
    EXPECT_EQ(run.Finish(), "");
    const Events all = printer->Events();

    // First heating: the other nozzle off, then every target before the wait.
    const std::ptrdiff_t heat = IndexOf(first, Target(1, 240));
    // The line before this one is read next, so the index must be at least 1. A missing target
    // gives -1 and stops here too.
    ASSERT_GE(heat, 1) << ::testing::PrintToString(first);
    // With nozzle 1 current no change is needed, and nozzle 0 gets target 0. With nozzle 0 current
    // it is brought to 230 first, while the cleaner's nozzle gets 240 in both cases.
    EXPECT_EQ(first[heat - 1], Target(0, current == 1 ? 0 : 230));
    const hwdata::Point2D at = printer_model.Cleaners[1].Position;
    const std::ptrdiff_t onto = IndexOf(first, Move(at.X, at.Y));
    ASSERT_GT(onto, heat);
    const Events feed = FeedLines();
    // Two places on from the move onto the cleaner, past the move itself and the wait for it, the
    // feed starts and has to match line by line.
    EXPECT_EQ(Events(first.begin() + onto + 2, first.begin() + onto + 2 + static_cast<std::ptrdiff_t>(feed.size())), feed);
    EXPECT_EQ(first.back(), "line: TURN_OFF_HEATERS") << "the preheat (off) is restored after the feed";

    // The retry: the cleaner's nozzle alone, no moves, the same feed.
    const Events retry(both.begin() + static_cast<std::ptrdiff_t>(first.size()), both.end());
    EXPECT_EQ(Events(retry.begin(), retry.begin() + 2), (Events{Target(0, 0), Target(1, 240)}))
        << ::testing::PrintToString(retry);
    // Finds the feed as one unbroken run of lines: it starts from E = 0 again and does not go on
    // from 20.
    EXPECT_NE(std::search(retry.begin(), retry.end(), feed.begin(), feed.end()), retry.end());
    EXPECT_EQ(retry.back(), "line: TURN_OFF_HEATERS");
    EXPECT_EQ(std::count_if(retry.begin(), retry.end(), [](const std::string& e) { return e.starts_with("line: G0 X"); }),
              0);

    EXPECT_EQ(Events(all.begin() + static_cast<std::ptrdiff_t>(both.size()), all.end()),
              (Events{Parking(), Target(0, 0), Target(1, 0)}));
  }
}

// A cancel while heating or while feeding ends the run with the end steps; the feed
// stops after the step during which the cancel came.
TEST_F(CleanerTest, FeedTestCancelWhileHeatingOrFeeding) {
  const auto& text = Texts().Services.CleanerFeedTest;
  {
    // The heaters are not made instant in this block, so the run stays on the preparing page long
    // enough for the user's cancel.
    CleanerFeedTest service;
    printer->ClearEvents();
    ProcedureRun run(service, L());
    run.PressNext("cleaner_1");
    const FullForm preparing = run.WaitForm([&](const FullForm& f) { return HasSubtitle(f, text.Preparing.Title); });
    EXPECT_EQ(ButtonIds(preparing), (Ids{"cancel", "!continue"}));
    run.Press(preparing, "cancel");
    EXPECT_EQ(run.Finish(), "");
    const Events events = printer->Events();
    EXPECT_EQ(Events(events.end() - 3, events.end()), (Events{Parking(), Target(0, 0), Target(1, 0)}));
    EXPECT_EQ(IndexOf(events, "line: G92 E0"), -1);
  }
  {
    InstantHeat();
    CleanerFeedTest service;
    FullForm feeding;
    // The hook gets the bare line, while the event list records it with "line: " in front, so the
    // prefix is added for the search below.
    const std::string third = common::Sprintf("G0 E%f F%f", 3.0, 120.0);
    printer->SetFailure([&](std::string_view what) -> std::optional<common::Error> {
      if (what == third) {
        auto tracker = service.GetServiceUiTracker();
        feeding = tracker->GetFullForm();
        tracker->SendInteraction("cancel", tracker->GetUpdateID());
      }
      return std::nullopt;
    });
    printer->ClearEvents();
    {
      ProcedureRun run(service, L());
      run.PressNext("cleaner_1");
      EXPECT_EQ(run.Finish(), "");
    }
    printer->SetFailure({});
    EXPECT_EQ(feeding.layout.subtitle, text.Feeding.Title);
    EXPECT_EQ(feeding.layout.description, text.Feeding.Description);
    EXPECT_EQ(ButtonIds(feeding), (Ids{"cancel", "!continue"}));
    EXPECT_EQ(service.GetServiceUiTracker()->GetFullForm().id, feeding.id) << "no page after the cancel";
    const Events events = printer->Events();
    const std::ptrdiff_t at = IndexOf(events, "line: " + third);
    ASSERT_GE(at, 0);
    // Right after the third step come the end steps: no fourth step, no wait for the moves and no
    // return to the preheat in between.
    EXPECT_EQ(Events(events.begin() + at + 1, events.end()), (Events{Parking(), Target(0, 0), Target(1, 0)}));
  }
  {
    // Pressed while the preheat comes back after the feed: no page after it either.
    InstantHeat();
    CleanerFeedTest service;
    std::atomic<bool> pressed{false};
    printer->SetFailure([&](std::string_view what) -> std::optional<common::Error> {
      if (!pressed && what == "TURN_OFF_HEATERS") {
        pressed = true;
        auto tracker = service.GetServiceUiTracker();
        tracker->SendInteraction("cancel", tracker->GetUpdateID());
      }
      return std::nullopt;
    });
    ProcedureRun run(service, L());
    run.PressNext("cleaner_1");
    // Waits for a limited time instead of calling Finish straight away. If the complete page did
    // come, the run would be waiting for the user and Finish could not end it.
    const bool ended = WaitFor([&] { return run.Done(); });
    printer->SetFailure({});
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(ended) << "the complete page came after the cancel";
    // In that case finish is pressed so that the run still ends and the test can report its
    // failure.
    EXPECT_EQ(ended ? run.Finish() : run.PressUntilDone("finish"), "");
    EXPECT_NE(service.GetServiceUiTracker()->GetFullForm().layout.subtitle, text.Complete.Title);
  }
}

// A line the motion host refuses raises the run's failure through the services queue;
// the armed end steps still run, each on its own: a refused parking does not keep the
// nozzles hot.
TEST_F(CleanerTest, FeedTestRefusedLineFailsTheRunAndTheNozzlesStillGoOff) {
  InstantHeat();
  const std::string refused = common::Sprintf("G0 E%f F%f", 5.0, 120.0);
  std::atomic<bool> failing{false};
  printer->SetFailure([&](std::string_view what) -> std::optional<common::Error> {
    // Stays on from the fifth step, so the parking move sent later by the end steps is refused as
    // well. Heater targets do not match either condition and go through.
    if (what == refused) failing = true;
    if (failing && (what == refused || what.starts_with("G0 X"))) throw common::Panic("refused " + std::string(what));
    return std::nullopt;
  });
  LogCapture log;
  CleanerFeedTest service;
  printer->ClearEvents();
  std::string failure;
  {
    ProcedureRun run(service, L());
    run.PressNext("cleaner_1");
    failure = run.Finish();
  }
  printer->SetFailure({});
  // The reported failure is the feed line that was refused first. The refused parking is only
  // logged and does not replace it.
  EXPECT_EQ(failure, "refused " + refused);
  EXPECT_TRUE(log.Has("cleaner procedure end step failed: refused G0 X")) << log.Text();
  const Events events = printer->Events();
  EXPECT_EQ(Events(events.end() - 2, events.end()), (Events{Target(0, 0), Target(1, 0)}))
      << ::testing::PrintToString(events);
}

// The setup goes on when the change to the cleaner's nozzle fails: the pages still come.
TEST_F(CleanerTest, SetupGoesOnWhenTheToolChangeFails) {
  // Tool 5 does not exist, but the position is a real one. The setup needs just the position for
  // its pages and moves, whereas the position check and the feed test end on such a cleaner.
  printer_model.Cleaners = {printer_model.Cleaners[0], {{50, 60}, hwdata::kLinkTool, 5}};
  MakeLib(true);
  MakeMrdq();
  Idle();
  LogCapture log;
  CleanerSetup service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("cleaner_1");
  const FullForm page = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutDistanceEditor; });
  EXPECT_DOUBLE_EQ(Adjust(page), 0);
  run.Press(page, "finish");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(log.Has("there is no tool with id 5")) << log.Text();
  const Events events = printer->Events();
  EXPECT_EQ(Events(events.end() - 2, events.end()), (Events{Move(50, 60), Parking()}));
}

// A cancel during the heating of a retry ends the run with the end steps; nothing is fed.
TEST_F(CleanerTest, FeedTestCancelWhileARetryHeats) {
  const auto& text = Texts().Services.CleanerFeedTest;
  InstantHeaters& heaters = InstantHeat();
  CleanerFeedTest service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("cleaner_1");
  const FullForm done = run.WaitForm([&](const FullForm& f) { return HasSubtitle(f, text.Complete.Title); });
  // Turned off while the run waits on the complete page, before the retry is asked for, so the
  // second heating is sure to last until the cancel.
  heaters.instant = false;
  run.Press(done, "continue");
  const FullForm heating =
      run.WaitForm([&](const FullForm& f) { return f.id > done.id && HasSubtitle(f, text.Preparing.Title); });
  // The first feed has left its reset in the list, so the search for a second one starts from
  // here.
  const std::size_t before = printer->Events().size();
  run.Press(heating, "cancel");
  EXPECT_EQ(run.Finish(), "");
  const Events events = printer->Events();
  EXPECT_EQ(IndexOf(events, "line: G92 E0", before), -1) << "no second feed";
  EXPECT_EQ(Events(events.end() - 3, events.end()), (Events{Parking(), Target(0, 0), Target(1, 0)}));
}

// A homing move that the motion host answers with an error fails the check, so that it
// is recorded; the head is not sent to the cleaner.
TEST_F(CleanerTest, PositionCheckFailsWhenAHomingMoveFails) {
  Homed("", 10, 20, 30);
  printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
    // The request itself is answered with an error, and that fails the run. A homing state that
    // merely cannot be read is logged instead and ends the check without a failure.
    if (what == "homing/probe_xy") return common::Error("no endstop");
    return std::nullopt;
  });
  CleanerPositionCheck service;
  printer->ClearEvents();
  std::string failure;
  {
    ProcedureRun run(service, L());
    run.PressNext("cleaner_0");
    failure = run.Finish();
  }
  printer->SetFailure({});
  EXPECT_TRUE(failure.starts_with("probexy: ")) << failure;
  const hwdata::Point2D at = printer_model.Cleaners[0].Position;
  EXPECT_EQ(IndexOf(printer->Events(), Move(at.X, at.Y)), -1) << ::testing::PrintToString(printer->Events());
}

// A profile temperature the nozzle cannot work at ends the feed test on a page that
// names it, before anything heats: the heat-up would wait for ever.
TEST_F(CleanerTest, FeedTestRefusesAProfileTemperatureTheNozzleCannotWorkAt) {
  for (const auto& c : procedures::testing::kUnworkableTemperatures) {
    // Only the print temperature of nozzle 1's material is changed, the nozzle of the cleaner
    // chosen below.
    ChangeMaterial(1, [&](auto& p) { p.ExtruderTemp = c.temperature; });
    CleanerFeedTest service;
    printer->ClearEvents();
    {
      ProcedureRun run(service, L());
      run.PressNext("cleaner_1");
      procedures::testing::ExpectRefusedOnItsPage(run, gcode_handling::mrdq::testing::TestMaterial().Name,
                                                  "температура печати", c.temperature, c.name);
    }
    // Checked after the run has gone out of scope, so the list also holds whatever its end steps
    // sent.
    procedures::testing::ExpectNothingHeated(printer->Events(), c.name);
  }
  // The loop leaves the last unworkable temperature in the profile, so the usual test material is
  // put back.
  ChangeMaterial(1, [](auto& p) { p = gcode_handling::mrdq::testing::TestMaterial(); });
}

}  // namespace
}  // namespace varnod::modules::services::cleaner
