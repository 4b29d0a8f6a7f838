// The service position, the nozzle switch and the bed move driven through their pages
// on the recording printer.
#include "server/modules/services/module/procedures/toolhead_positions/toolhead_positions.h"

#include <gtest/gtest.h>

#include <atomic>

#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::toolhead_positions {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using procedures::testing::WaitFor;
namespace recording = gcode_handling::recording;

// Handing the fan back leaves these three events in this order: the moves finish, a short pause,
// then the restore request. Tests match the whole list at the end of a run, or take just `back()`,
// the restore itself, to ask whether the fan was handed back at all.
const Events kRadiatorBack = {"line: DRAV_WAIT_MOVES", "sleep: 100 ms",
                              R"(payload: {"method":"heater_fan/extruder_fan/restore"})"};
const std::string kFanOff = R"(payload: {"method":"heater_fan/extruder_fan/override","params":{"speed":0.0}})";

// Gives the first match of the whole event text, or -1 when it was not sent, so `>= 0` reads as
// "sent".
std::ptrdiff_t IndexOf(const Events& events, const std::string& event) {
  const auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : it - events.begin();
}
// The size check comes first: without it a tail longer than the events would move the iterator
// before the beginning.
bool EndsWith(const Events& events, const Events& tail) {
  return events.size() >= tail.size() && std::equal(tail.begin(), tail.end(), events.end() - tail.size());
}
// `member` is "title" or "Value"; the differing capitals are the keys the page really uses. `at`
// throws on a missing row or key, so a page of the wrong shape fails the test.
std::string Row(const FullForm& form, std::size_t i, const char* member) {
  return form.layout.widget_data.at("fields").at(i).at(member).get<std::string>();
}

// The service position shows two kinds of page with the same layout, told apart by the title of
// their first row. The defaults in `value` let a form without rows count as "not yet" instead of
// throwing.
bool InServicePosition(const FullForm& f) {
  const common::Json& fields = f.layout.widget_data.value("fields", common::Json::array());
  return !fields.empty() && fields[0].value("title", "") == "ПГ в сервисной позиции";
}

// Common ground for the three procedures: a jet-switch printer with every axis homed, plus helpers
// that record what parking or a tool change sends on its own. Tests compare a run with these
// recordings instead of spelling the commands out.
class PositionsTest : public StepsTest {
 protected:
  // The bed move tests count from this Z of 30: the page reads "30 мм" and the first step goes to
  // 30.2 or 29.8.
  explicit PositionsTest(hwdata::Printer model = recording::JetSwitchPrinter(12)) : StepsTest(std::move(model)) {
    Homed("xyz", 10, 20, 30);
  }
  Events ParkingEvents() {
    return During([&] { commands::ServiceToolheadParking(L()); });
  }
  // Events the tool change to `tool` sends, from a state like the run's.
  Events ToolChangeEvents(int tool) {
    // The change is really carried out, not just listed, so a test that cares which tool the run
    // starts from saves the current tool after this call.
    return During([&] { (void)lib->ToolChange(tool, nullptr)(); });
  }
};

// Follows a whole service visit in order: moves into the position, fan off, wait for the press,
// change to nozzle 1, fan restored, parking.
TEST_F(PositionsTest, ServicePositionStopsTheFanUntilThePressThenReturnsToNozzleOne) {
  // Recorded ahead of the run and of `ClearEvents`, so the reference parking does not mix with the
  // events under test.
  const Events parking = ParkingEvents();
  ToolheadServicePosition service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  FullForm form = run.WaitForm(InServicePosition);
  EXPECT_EQ(form.layout.type, LayoutToggle);
  EXPECT_EQ(form.layout.title, "Сервис ПГ");
  EXPECT_EQ(form.layout.description, "Сервисная позиция ПГ нужна для корректного обслуживания нагревательных блоков");
  EXPECT_EQ(Row(form, 0, "title"), "ПГ в сервисной позиции");
  EXPECT_EQ(ButtonIds(form), std::vector<std::string>{"cancel"});
  // The page is shown before the fan override is sent, so seeing the form does not yet prove that
  // the fan is off.
  ASSERT_TRUE(WaitFor([&] { return IndexOf(printer->Events(), kFanOff) >= 0; }));
  const Events before = printer->Events();
  ASSERT_GE(before.size(), 6u);
  const Events service_moves = {"line: DRAV_WAIT_MOVES", "line: G4 P1500"};
  // `std::search` wants the two lines side by side: a pause that does not directly follow the wait
  // for the moves would not match.
  EXPECT_NE(std::search(before.begin(), before.end(), service_moves.begin(), service_moves.end()), before.end())
      << ::testing::PrintToString(before);
  EXPECT_GE(IndexOf(before, "line: G4 P150"), 0);
  // The run now blocks on the user's press, so nothing can follow the override, and the last event
  // is stable to check.
  EXPECT_EQ(before.back(), kFanOff) << "the fan stops once the head is in the service position";

  // The single button has the id "cancel" but means "done" here: the tool change, the fan restore
  // and the parking still follow it.
  run.Press(form, "cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(Row(service.GetServiceUiTracker()->GetFullForm(), 0, "title"), "Переход в сервисную позицию...");
  const Events all = printer->Events();
  // `Perform` restores the fan before it returns, and `Start` parks the head after that, hence
  // this order of the tail.
  Events tail = kRadiatorBack;
  tail.insert(tail.end(), parking.begin(), parking.end());
  EXPECT_TRUE(EndsWith(all, tail)) << ::testing::PrintToString(all);
  // Strictly greater, because something must lie between the two known parts. With 6 events before
  // the press and a tail of 10, a total of 16 would mean that no tool change was sent.
  EXPECT_GT(all.size(), before.size() + tail.size()) << "the change to nozzle 1 comes before the fan restore";
}

TEST_F(PositionsTest, ServicePositionWithoutTheFanOverrideEndsBeforeTheWait) {
  const Events parking = ParkingEvents();
  // Returning an error makes the override answer with a failure, which `Perform` sees as a false
  // result and leaves early. Throwing from this hook, as the tests below do, takes the `catch`
  // path instead.
  printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
    if (what == "heater_fan/extruder_fan/override") return common::Error("no such fan");
    return std::nullopt;
  });
  ToolheadServicePosition service;
  printer->ClearEvents();
  // Called directly on the test's own thread with nobody to press a button: if the procedure still
  // waited for the user, this call would not return.
  service.Start(L());
  printer->SetFailure({});
  const Events all = printer->Events();
  EXPECT_TRUE(EndsWith(all, parking));
  // Just the restore request is looked for; the wait for moves that precedes it in the list can
  // also belong to other commands.
  EXPECT_EQ(IndexOf(all, kRadiatorBack.back()), -1) << "nothing to restore";
}

// A refused line raises the run's failure; the fan that was forced off must still go
// back to the motion host while the nozzle may be hot.
TEST_F(PositionsTest, AFailedServicePositionStillHandsTheFanBack) {
  // The test sets this flag while the run reads it from the hook, hence the atomic. The hook holds
  // its own share of the pointer.
  auto pressed = std::make_shared<std::atomic<bool>>(false);
  printer->SetFailure([pressed](std::string_view what) -> std::optional<common::Error> {
    // The two exempted commands are the ones that restoring the fan sends. With them let through,
    // the refusal hits the tool change and leaves the restore free to succeed.
    if (*pressed && what != "DRAV_WAIT_MOVES" && what != "heater_fan/extruder_fan/restore") {
      throw common::Panic("refused " + std::string(what));
    }
    return std::nullopt;
  });
  ToolheadServicePosition service;
  printer->ClearEvents();
  {
    ProcedureRun run(service, L());
    FullForm form = run.WaitForm(InServicePosition);
    // The refusal may be armed only after the override went out. Armed earlier, it could refuse
    // the override itself, which is the case of the next test.
    ASSERT_TRUE(WaitFor([&] { return IndexOf(printer->Events(), kFanOff) >= 0; }));
    *pressed = true;
    run.Press(form, "cancel");
    // `Finish` gives the text of the run's failure, empty for a run that ended normally.
    EXPECT_NE(run.Finish(), "") << "the tool change was refused";
  }
  printer->SetFailure({});
  // The restore is the very last thing sent: the rethrown failure leaves `Start` before it reaches
  // the parking.
  EXPECT_TRUE(EndsWith(printer->Events(), kRadiatorBack)) << ::testing::PrintToString(printer->Events());
}

// The override refused once it has reached the motion host (a failure raised with its
// reply): the fan goes back all the same.
TEST_F(PositionsTest, AFanOverrideFailingAfterItWasSentIsStillHandedBack) {
  // Raised, not returned: `SetFan` then never yields the false result that means "no such fan",
  // and the `catch` block has to restore.
  printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
    if (what == "heater_fan/extruder_fan/override") throw common::Panic("refused override");
    return std::nullopt;
  });
  ToolheadServicePosition service;
  printer->ClearEvents();
  {
    ProcedureRun run(service, L());
    // No press is needed, since the failure comes before the procedure starts waiting for the
    // user.
    EXPECT_NE(run.Finish(), "") << "the override was refused";
  }
  printer->SetFailure({});
  EXPECT_TRUE(EndsWith(printer->Events(), kRadiatorBack)) << ::testing::PrintToString(printer->Events());
}

// Starts at nozzle 2 and switches twice, so both directions of the alternation are seen: stored
// tool 1 goes to (1 + 1) % 2 = 0, then 0 goes to 1. The page shows the tool plus one, "2", "1" and
// "2".
TEST_F(PositionsTest, NozzleSwitchAlternatesTheFirstTwoNozzlesAndShowsTemperatures) {
  const Events to_first = ToolChangeEvents(0);
  const Events parking = ParkingEvents();
  // 201.25 lies exactly between two one-decimal values and is printed as the even one, 201.2,
  // which the check below expects.
  printer->SetHeater(printer_model.GetAllTools().at(0)->GetSectionName(), {201.25, 0});
  // Set after the reference tool change above, which was a change to tool 0.
  ASSERT_TRUE(store.SaveCurrentTool(1));
  ToolheadToolswitch service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  FullForm form = run.NextForm();
  EXPECT_EQ(form.layout.type, LayoutToggle);
  EXPECT_EQ(form.layout.title, "Переключение сопел");
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"cancel", "continue"}));
  const std::size_t tools = printer_model.GetAllTools().size();
  // Two rows stand ahead of the temperatures, the active nozzle and an empty spacer, so the tool
  // with index i is shown in row i + 2.
  ASSERT_EQ(form.layout.widget_data["fields"].size(), tools + 2);
  EXPECT_EQ(Row(form, 0, "title"), "Активное сопло");
  EXPECT_EQ(Row(form, 0, "Value"), "2");
  EXPECT_EQ(Row(form, 1, "title"), "");
  EXPECT_EQ(Row(form, 1, "Value"), "");
  EXPECT_EQ(Row(form, 2, "title"), "Температура сопла 1");
  EXPECT_EQ(Row(form, 2, "Value"), "201.2°С");

  // The page refreshes by itself twice a second.
  printer->SetHeater(printer_model.GetAllTools().at(0)->GetSectionName(), {205, 0});
  // No press is involved: the waiting loop rebuilds the page after its refresh period and sets a
  // new form because the temperature text differs.
  ASSERT_TRUE(WaitFor([&] {
    return Row(service.GetServiceUiTracker()->GetFullForm(), 2, "Value") == "205.0°С";
  }));

  form = service.GetServiceUiTracker()->GetFullForm();
  run.Press(form, "continue");
  // The active nozzle row changes when the page is rebuilt after the tool change has returned.
  // While the switch is under way just the buttons change, so "1" here means that its commands are
  // already recorded.
  ASSERT_TRUE(WaitFor([&] {
    const FullForm now = service.GetServiceUiTracker()->GetFullForm();
    return Row(now, 0, "Value") == "1";
  }));
  EXPECT_TRUE(std::search(printer->Events().begin(), printer->Events().end(), to_first.begin(), to_first.end()) !=
              printer->Events().end())
      << "the press changed to nozzle 1";

  form = service.GetServiceUiTracker()->GetFullForm();
  run.Press(form, "continue");
  ASSERT_TRUE(WaitFor([&] { return Row(service.GetServiceUiTracker()->GetFullForm(), 0, "Value") == "2"; }));
  // The run is idle on its new page by now, so what is recorded from here on comes from the
  // cancel.
  printer->ClearEvents();
  form = service.GetServiceUiTracker()->GetFullForm();
  run.Press(form, "cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(EndsWith(printer->Events(), parking));
}

// A failed read leaves the heater map empty, and each tool then gets a blank row instead of being
// dropped, so the row positions stay the same.
TEST_F(PositionsTest, NozzleSwitchShowsEmptyRowsWhenTemperaturesCannotBeRead) {
  printer->FailHeaters(common::Error("down"));
  ToolheadToolswitch service;
  ProcedureRun run(service, L());
  const FullForm form = run.NextForm();
  // Row 0 is skipped: the active nozzle comes from the storage and is shown even without
  // temperatures.
  for (std::size_t i = 1; i < form.layout.widget_data["fields"].size(); ++i) {
    EXPECT_EQ(Row(form, i, "title"), "") << i;
    EXPECT_EQ(Row(form, i, "Value"), "") << i;
  }
  run.Press(form, "cancel");
  EXPECT_EQ(run.Finish(), "");
  printer->FailHeaters(std::nullopt);
}

// The page refreshes while a temperature changes: a press on the page seen a moment
// before still switches, and so does a cancel.
TEST_F(PositionsTest, ToolswitchTakesAPressOnThePageShownBeforeARefresh) {
  const std::string nozzle = printer_model.GetAllTools().at(0)->GetSectionName();
  ToolheadToolswitch service;
  ProcedureRun run(service, L());
  const FullForm seen = run.NextForm();
  // The test does not set the starting nozzle, so it remembers what the page shows and later
  // checks that it differs.
  const std::string active = Row(seen, 0, "Value");
  printer->SetHeater(nozzle, {150, 0});
  // A higher form id proves that the page was replaced after `seen` was read. The press below
  // still carries the old id, which is accepted because the round began no later than that form.
  ASSERT_TRUE(WaitFor([&] { return service.GetServiceUiTracker()->GetFullForm().id > seen.id; }));
  run.Press(seen, "continue");
  ASSERT_TRUE(WaitFor([&] { return Row(service.GetServiceUiTracker()->GetFullForm(), 0, "Value") != active; }))
      << "the press on the earlier page switched the nozzle";

  // This form belongs to the round begun after the switch; the cancel is sent with its id once
  // another refresh has replaced it.
  const FullForm after_switch = service.GetServiceUiTracker()->GetFullForm();
  printer->SetHeater(nozzle, {160, 0});
  ASSERT_TRUE(WaitFor([&] { return service.GetServiceUiTracker()->GetFullForm().id > after_switch.id; }));
  run.Press(after_switch, "cancel");
  EXPECT_EQ(run.Finish(), "");
}

// "cancel" stays enabled while the nozzles switch; a press then ends the run once the
// switch is done, although the page is set anew after it.
TEST_F(PositionsTest, ACancelDuringTheSwitchEndsTheRunOnceTheSwitchIsDone) {
  // This reference really changes to tool 1, so the stored tool is put back to 0 afterwards; the
  // first press then leads to tool 1 again.
  const Events to_second = ToolChangeEvents(1);
  ASSERT_TRUE(store.SaveCurrentTool(0));
  ToolheadToolswitch service;
  ProcedureRun run(service, L());
  const FullForm form = run.NextForm();
  std::atomic<bool> pressed{false};
  // The hook is called for commands the run sends, which places the press in the middle of the
  // switch without relying on timing.
  printer->SetFailure([&](std::string_view) -> std::optional<common::Error> {
    const auto tracker = service.GetServiceUiTracker();
    const std::vector<Button> buttons = tracker->GetCurrentButtons();
    // Presses once, and just while the page says that it is switching and "cancel" is enabled.
    // Commands sent at other times, such as the parking, pass untouched.
    if (!pressed && buttons.size() == 2 && buttons[1].label == "Переключение..." && !buttons[0].disabled) {
      pressed = true;
      tracker->SendInteraction("cancel", tracker->GetUpdateID());
    }
    return std::nullopt;
  });
  printer->ClearEvents();
  run.Press(form, "continue");
  // Waits with a limit before calling `Finish`. If the cancel got lost, the run would sit on its
  // page, so the press further down ends it and the test fails instead of hanging.
  const bool ended = WaitFor([&] { return run.Done(); });
  EXPECT_TRUE(ended) << "the page waited as if nothing was pressed";
  printer->SetFailure({});
  EXPECT_TRUE(pressed);
  if (!ended) run.Press(service.GetServiceUiTracker()->GetFullForm(), "cancel");
  EXPECT_EQ(run.Finish(), "");
  const Events events = printer->Events();
  EXPECT_TRUE(std::search(events.begin(), events.end(), to_second.begin(), to_second.end()) != events.end())
      << "the switch ran to its end";
  // The cancel does not undo the switch: the new nozzle stays the stored one.
  EXPECT_EQ(store.GetCurrentTool(), 1);
}

// The pause check in each `Start` comes before the run state begins, which is why there is not
// even a tracker afterwards.
TEST_F(PositionsTest, ProceduresStartedDuringAPausedPrintReturnWithoutAForm) {
  PausedPrint("G1 X1\n");
  ToolheadServicePosition position;
  ToolheadToolswitch toolswitch;
  BedMove bed;
  for (IService* service : std::initializer_list<IService*>{&position, &toolswitch, &bed}) {
    printer->ClearEvents();
    service->Start(L());
    EXPECT_EQ(service->GetServiceUiTracker(), nullptr);
    EXPECT_EQ(printer->Events(), Events{});
  }
  EXPECT_TRUE(bed.KeepsBedPosition());
}

// ---- bed move ---------------------------------------------------------------------------

hwdata::Printer WithZSteppers(int steppers) {
  // A copy of the same jet-switch model in which the motor count alone differs; a count above 1
  // adds the button with id "2".
  hwdata::Printer p = recording::JetSwitchPrinter(12);
  p.ZAxisSteppersAmount = steppers;
  return p;
}

class BedMoveTest : public PositionsTest, public ::testing::WithParamInterface<int> {
 protected:
  BedMoveTest() : PositionsTest(WithZSteppers(GetParam())) {}
  std::string Value(const FullForm& form, std::size_t row) { return Row(form, row, "Value"); }
};

TEST_P(BedMoveTest, ButtonsFollowTheZMotorsAndAChoiceMovesNothing) {
  BedMove service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  // `PressNext` returns the form it pressed on, not the one that follows. So `first` still shows
  // the choice "0", and the effect of pressing "1" is seen in the next form.
  const FullForm first = run.PressNext("1");
  // The ids index the fixed list of heights (top, middle, transport, bottom) and do not follow the
  // button order: without "2" the bottom stays "3".
  const std::vector<std::string> expected =
      GetParam() > 1 ? std::vector<std::string>{"cancel", "0", "1", "2", "3", "continue"}
                     : std::vector<std::string>{"cancel", "0", "1", "3", "continue"};
  EXPECT_EQ(ButtonIds(first), expected);
  EXPECT_EQ(first.layout.type, LayoutList);
  EXPECT_EQ(first.layout.title, "Выберите положение платформы");
  EXPECT_EQ(first.layout.widget_data["selected"], common::Json::array({"0"}));
  EXPECT_EQ(first.layout.widget_data["metaBtnId"], "continue");
  EXPECT_EQ(Row(first, 0, "title"), "Расстояние до сопла");
  EXPECT_EQ(Value(first, 0), common::Sprintf("%.0f мм", printer_model.BedPositions.Top));
  EXPECT_EQ(Row(first, 1, "title"), "Текущее положение");
  EXPECT_EQ(Value(first, 1), "30 мм");

  // Choosing a height just runs the page loop again with a new selection and target, so the cancel
  // can follow at once.
  const FullForm middle = run.PressNext("cancel");
  EXPECT_EQ(middle.layout.widget_data["selected"], common::Json::array({"1"}));
  EXPECT_EQ(Value(middle, 0), common::Sprintf("%.0f мм", printer_model.BedPositions.Middle));
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(printer->Events(), Events{}) << "nothing moves until the start";
}

// One value on each side of the `> 1` condition for the transport height.
INSTANTIATE_TEST_SUITE_P(ZMotors, BedMoveTest, ::testing::Values(1, 2));

TEST_F(PositionsTest, BedMoveGoesToTheTargetInStepsAfterParkingXY) {
  const hwdata::Printer& model = printer_model;
  Homed("xyz", 10, 20, 30);
  BedMove service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("3");
  const FullForm start = run.PressNext("continue");
  // The first page after the start already reads "Перемещение..." but still has the button
  // "Начать". If the start page has id 7, page 8 would match on the label alone; `+ 1` skips it,
  // so the match is the page shown after the move.
  const FullForm again = run.WaitForm(
      [&](const FullForm& f) { return f.id > start.id + 1 && f.buttons.back().label == "Начать"; });
  EXPECT_EQ(again.layout.widget_data["selected"], common::Json::array({"3"})) << "the page returns, same choice";
  EXPECT_EQ(ButtonIds(again).back(), "continue");
  EXPECT_EQ(again.buttons.back().label, "Начать");
  const Events moves = printer->Events();
  run.Press(again, "cancel");
  EXPECT_EQ(run.Finish(), "");

  // With all axes homed no homing is expected: the head first travels to the standby XY and waits
  // there, and just then does Z move.
  Events expected = {common::Sprintf("line: G0 X%f Y%f F%f", model.StandbyPosition.X, model.StandbyPosition.Y,
                                     model.ServicesFeedrate),
                     "line: DRAV_WAIT_MOVES"};
  // The step builder takes the speed per second, while the feedrate is per minute: 3000 is passed
  // as 50 and appears as F3000 in the line. Z starts at the 30 set above, and the sign of a step
  // follows from which side the bottom height lies.
  const Events steps = Run(commands::FormContinuousZMotion(30, model.BedPositions.Bottom, model.ServicesFeedrate / 60, L()));
  expected.insert(expected.end(), steps.begin(), steps.end());
  EXPECT_EQ(moves, expected);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[0], common::Sprintf("line: G0 Z%f F%f", 30 + (model.BedPositions.Bottom > 30 ? 0.2 : -0.2),
                                      model.ServicesFeedrate))
      << "steps of 0.2 mm";
}

// Position 30 is still reported here, but with Z not homed it has no meaning, so the page must
// show "-" instead.
TEST_F(PositionsTest, BedMoveHomesFirstWhenZIsNotHomedAndShowsNoPosition) {
  Homed("xy", 10, 20, 30);
  // The recording printer homes at once: what the run sends after the press is held
  // until the page it shows meanwhile has been read, or that page could be gone before
  // the test looks.
  std::atomic<bool> seen{false};
  printer->SetFailure([&seen](std::string_view) -> std::optional<common::Error> {
    (void)WaitFor([&seen] { return seen.load(); });
    return std::nullopt;
  });
  BedMove service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  const FullForm first = run.PressNext("continue");
  EXPECT_EQ(Row(first, 1, "Value"), "-");
  // This is the page set between the press and the homing; reading it releases the commands held
  // in the hook.
  const FullForm moving = run.NextForm();
  seen = true;
  EXPECT_EQ(Row(moving, 1, "Value"), "Перемещение...");
  // The homing ends at once on the recording printer; once it has run, stop the run at
  // its cancel (a cancel taken before would end the list ahead of the homing). The page
  // changes again as the buttons come back and the steps end, so the press goes to
  // whichever page is current.
  EXPECT_TRUE(WaitFor([&] { return recording::Count(printer->Events(), "state: Поиск нуля по Z") > 0; }))
      << ::testing::PrintToString(printer->Events());
  EXPECT_EQ(run.PressUntilDone("cancel"), "");
  printer->SetFailure({});
}

// While the bed moves, the last button keeps the id "continue" but reads "Остановить". Pressing it
// ends the steps and returns to the choice of height, while "cancel" ends the steps and the
// procedure.
TEST_F(PositionsTest, BedMoveStopStopsAfterTheCurrentStepAndCancelEndsTheRun) {
  const hwdata::Printer& model = printer_model;
  struct Case {
    const char* press;
    // Whether the press alone finishes the run; if not, the test has to cancel on the page that
    // comes back.
    bool ends;
  };
  for (const Case c : {Case{"continue", false}, Case{"cancel", true}}) {
    Homed("xyz", 10, 20, 30);
    BedMove service;
    std::atomic<int> steps{0};
    // The user's press arrives while the third Z step runs.
    printer->SetFailure([&](std::string_view what) -> std::optional<common::Error> {
      // The prefix leaves out the travel to the standby position, which starts with "G0 X". The
      // count is raised for Z steps alone, and the comparison with 3 holds once per run.
      if (what.starts_with("G0 Z") && ++steps == 3) {
        auto tracker = service.GetServiceUiTracker();
        // Sent with the id of the page current at that moment, so that it counts as an answer to
        // it.
        tracker->SendInteraction(c.press, tracker->GetUpdateID());
      }
      return std::nullopt;
    });
    printer->ClearEvents();
    {
      ProcedureRun run(service, L());
      run.PressNext("3");
      const FullForm start = run.PressNext("continue");
      if (!c.ends) {
        const FullForm again = run.WaitForm(
            [&](const FullForm& f) { return f.id > start.id + 1 && f.buttons.back().label == "Начать"; });
        EXPECT_EQ(again.layout.widget_data["selected"], common::Json::array({"3"}));
        EXPECT_EQ(again.buttons.back().label, "Начать");
        run.Press(again, "cancel");
      }
      EXPECT_EQ(run.Finish(), "") << c.press;
    }
    printer->SetFailure({});
    // The cancel check follows each step: the third one still completes and a fourth is not sent.
    EXPECT_EQ(steps.load(), 3) << c.press << ": no step after the press";
    const Events events = printer->Events();
    // Three steps of 0.2 mm from 30 give 30.6 or 29.4. It is also the last event of the run,
    // because the bed move does not park the head at its end.
    EXPECT_EQ(events.back(), common::Sprintf("line: G0 Z%f F%f", 30 + 3 * (model.BedPositions.Bottom > 30 ? 0.2 : -0.2),
                                             model.ServicesFeedrate))
        << c.press;
  }
}

}  // namespace
}  // namespace varnod::modules::services::toolhead_positions

namespace varnod::modules::services::toolhead_positions {
namespace {

// A bed move that cannot home or move fails the run instead of closing the page as if
// the bed had got there.
TEST_F(PositionsTest, BedMoveFailsWhenItCannotHomeOrMove) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* failure;  // the start of the run's failure
    bool moved;           // a move was sent before the failure
  };
  // A number where a string of axes belongs makes the read fail. The error comes back while the
  // homing is being prepared, which is the path that adds the "[BEDMOVE] " prefix; the two cases
  // below fail while their actions run.
  const Case cases[] = {
      {"the homed axes cannot be read", [this] { printer->SetObject("toolhead", {{"homed_axes", 5}}); }, "[BEDMOVE] ",
       false},
      {"the homing fails",
       [this] {
         // No axis is homed, so the run has to home, and it is refused there: the travel that
         // would come next is never sent.
         printer->SetObject("toolhead", {{"homed_axes", ""}, {"position", {0, 0, 30, 0}}});
         printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
           if (what == "homing/probe_xy") return common::Error("no endstop");
           return std::nullopt;
         });
       },
       "probexy: ", false},
      {"the move fails",
       [this] {
         // The wait is refused, not the travel. "G0 X… Y…" has gone out by then, which is why this
         // case expects a move.
         printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
           if (what == "DRAV_WAIT_MOVES") return common::Error("move aborted");
           return std::nullopt;
         });
       },
       "move aborted", true},
  };
  for (const Case& c : cases) {
    // Each case spoils the printer's state, so it is put back to homed at Z 30 before the next run
    // shows its page.
    printer->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {0, 0, 30, 0}}});
    BedMove service;
    ProcedureRun run(service, L());
    const FullForm page = run.NextForm();
    // Applied after the first page is up, so the fault meets the started move and not the drawing
    // of the page.
    c.arrange();
    printer->ClearEvents();
    run.Press(page, "continue");
    const std::string failure = run.Finish();
    printer->SetFailure({});
    EXPECT_TRUE(failure.starts_with(c.failure)) << c.name << ": " << failure;
    bool moved = false;
    for (const std::string& e : printer->Events()) moved = moved || e.starts_with("line: G0 ");
    EXPECT_EQ(moved, c.moved) << c.name << ": " << ::testing::PrintToString(printer->Events());
  }
}

// A printer whose head is not a jet switch: the cast in the service position gives null, and the
// moves into the position are skipped.
class SingleToolHeadTest : public PositionsTest {
 protected:
  SingleToolHeadTest() : PositionsTest(recording::SimplePrinter()) {}
};

TEST_F(SingleToolHeadTest, ServicePositionOfAHeadWithoutOneOnlyStopsTheFan) {
  ToolheadServicePosition service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  const FullForm form = run.WaitForm(InServicePosition);
  ASSERT_TRUE(WaitFor([&] { return IndexOf(printer->Events(), kFanOff) >= 0; }));
  // The exact list holds because the run now waits for the press, with the tool change and the
  // parking still to come.
  EXPECT_EQ(printer->Events(), Events{kFanOff}) << "no service moves";
  run.Press(form, "cancel");
  EXPECT_EQ(run.Finish(), "");
  // Looked up anywhere in the events, not at the end, since the parking follows the restore.
  EXPECT_GE(IndexOf(printer->Events(), kRadiatorBack.back()), 0);
}

}  // namespace
}  // namespace varnod::modules::services::toolhead_positions
