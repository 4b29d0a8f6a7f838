/*
 * Drives the menu manager through key events and screen updates on a fake 20 by 4 display, then
 * compares the drawn rows, the recorded G-code lines and the manager's state with literal
 * expectations. Make() builds a printer from configuration text, adds an idle stub and a RECORD
 * command, and returns the manager. KeyEvent() moves the selection, edits a value or queues a
 * script. Queued scripts run in the reactor, so a test calls RunPending() before it reads ran_.
 * The last tests call the text helpers directly and feed the key decoder presses and encoder steps
 * with explicit times.
 */
#include "motionhost/internal/extras/menu/menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "motionhost/internal/extras/buttons/buttons.h"
#include "motionhost/internal/extras/display_status/display_status.h"
#include "motionhost/internal/extras/led/testing/module_fixture.h"
#include "motionhost/internal/extras/print_stats/print_stats.h"
#include "motionhost/internal/extras/virtual_sdcard/virtual_sdcard.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/extras/display/testing/log_lines.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::menu {
namespace {

// A 20 x 4 screen that keeps the text drawn since the last clear.
class FakeDisplay final : public display::MenuDisplay {
 public:
  // Clips at the right edge but returns the unclipped end column: "abcd" at column 18 stores two
  // characters and returns 22. The row is used as an index without a check, so it must be 0 to 3.
  int DrawText(int row, int col, std::string_view text, double) override {
    auto& r = rows[static_cast<std::size_t>(row)];
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::size_t at = static_cast<std::size_t>(col) + i;
      if (at < r.size()) r[at] = text[i];
    }
    return col + static_cast<int>(text.size());
  }
  // Columns come first, then rows.
  std::pair<int, int> GetDimensions() const override { return {20, 4}; }
  void RequestRedraw() override { ++redraws; }
  void Clear() { rows.assign(4, std::string(20, ' ')); }

  std::vector<std::string> rows = std::vector<std::string>(4, std::string(20, ' '));
  // Counts the requests and draws nothing in answer; a test pulls each update itself through
  // Screen().
  int redraws = 0;
};

// Reports the same map whatever the event time. status_ is public so that a test can change the
// printer's state while a menu is open.
class StatusStub final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  explicit StatusStub(value::Map status) : status_(std::move(status)) {}
  value::Value GetStatus(double) override { return status_; }
  value::Map status_;
};


class MenuTest : public testing::ModuleFixture {
 protected:
  static void SetUpTestSuite() {
    gcode_macro::Register();
    buttons::Register();
    virtual_sdcard::Register();
    print_stats::Register();
  }
  // Undoes the redirected log of the template test, also when a failed ASSERT leaves that test
  // early.
  void TearDown() override { logging::SetOutput(nullptr); }

  // A manager on a fake display; `extra` is more configuration.
  std::shared_ptr<MenuManager> Make(const std::string& extra, const std::string& display_options = "") {
    // display_options must come before `extra`: they belong to [display], and the first section
    // header in `extra` ends that section.
    Build("[display]\n" + display_options + extra);
    auto idle = std::make_shared<StatusStub>(value::Map{{"state", "Ready"}});
    EXPECT_TRUE(printer_->AddObject("idle_timeout", idle).has_value());
    // Stores the whole command line, so expectations spell out the rendered script, such as
    // "RECORD A=click".
    EXPECT_TRUE(gcode_->RegisterCommand("RECORD", [this](gcode::GCodeCommand& g) {
      ran_.push_back(g.GetCommandline());
      return common::Ok();
    }).has_value());
    auto m = MenuManager::New(Section("display"), &display_);
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    // A failed load is recorded above and gives null here; EXPECT does not stop the test, so
    // callers assert the pointer before they use it.
    return m ? *m : nullptr;
  }
  // One screen update as the display makes it.
  std::vector<std::string> Screen(MenuManager& m, double eventtime = 1.0) {
    // DrawText() overwrites just the cells it is given, so without this a shorter row would keep
    // the tail of the previous screen.
    display_.Clear();
    m.ScreenUpdate(eventtime);
    return display_.rows;
  }
  // Loads the manager as Make() does but without the idle stub and RECORD. An empty result means
  // that loading succeeded, so a test that expects a message fails on it.
  std::string Error(const std::string& extra, const std::string& display_options = "") {
    Build("[display]\n" + display_options + extra);
    auto m = MenuManager::New(Section("display"), &display_);
    return m ? std::string() : m.error().Message();
  }

  // Makes the command `name` (also one the dispatch has of its own) record its lines.
  void Record(const std::string& name, std::vector<std::string>& lines) {
    // The handler holds `lines` by reference, so the vector must live until the last script that
    // can call it has run.
    gcode::Handler h = [&lines](gcode::GCodeCommand& g) {
      lines.push_back(g.GetCommandline());
      return common::Ok();
    };
    auto replaced = gcode_->ReplaceCommand(name, h);
    ASSERT_TRUE(replaced.has_value());
    // A name the dispatch does not know cannot be replaced and is registered instead, so the same
    // lists work whichever commands exist.
    if (!replaced->found) {
      ASSERT_TRUE(gcode_->RegisterCommand(name, h).has_value()) << name;
    }
  }

  FakeDisplay display_;
  std::vector<std::string> ran_;
};

// Section names give the nesting: "__test __sub __b" lies in "__test __sub". __first is declared
// last but has index 0. The input 150 lies above input_max 100, so the drawn value tells the two
// states apart: 150.0 outside editing, 100.0 once editing starts.
constexpr const char* kTestMenu =
    "[menu __test]\ntype: list\nname: Test\n"
    "[menu __test __a]\ntype: command\nname: Alpha\ngcode: RECORD A={menu.event}\n"
    "[menu __test __hidden]\ntype: command\nname: Hidden\nenable: False\n"
    "[menu __test __sub]\ntype: list\nname: Sub\n"
    "[menu __test __sub __b]\ntype: command\nname: Beta\ngcode: RECORD B\n"
    "[menu __test __val]\ntype: input\nname: Val {'%.1f' % menu.input}\ninput: 150\ninput_min: 0\ninput_max: 100\n"
    "input_step: 1\ngcode: RECORD V={'%.0f' % menu.input} E={menu.event}\n"
    "[menu __test __first]\ntype: command\nname: First\nindex: 0\n";

TEST_F(MenuTest, ClickOpensAtTheRootAndKeysWalkTheList) {
  auto m = Make(kTestMenu, "menu_root: __test\n");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->ScreenUpdate(1.0)) << "closed: the status screen shows";
  m->KeyEvent("click", 1.0);
  ASSERT_TRUE(m->IsRunning());
  // "..", then the children in declaration order with index 0 first; disabled ones hidden.
  EXPECT_EQ(Screen(*m), (std::vector<std::string>{">..                 ", " First              ",
                                                  " Alpha              ", " Sub               >"}));
  m->KeyEvent("up", 1.0);  // the top end keeps ".."
  m->KeyEvent("down", 1.0);
  m->KeyEvent("down", 1.0);
  m->KeyEvent("down", 1.0);
  m->KeyEvent("down", 1.0);
  // Five entries on four rows: the four steps from ".." end on Val, and the window has moved down
  // by one, so ".." is off the screen.
  EXPECT_EQ(Screen(*m), (std::vector<std::string>{" First              ", " Alpha              ",
                                                  " Sub               >", ">Val 150.0          "}));
  m->KeyEvent("down", 1.0);  // the bottom end keeps the last entry
  EXPECT_EQ(Screen(*m)[3], ">Val 150.0          ");
  // Seven keys were sent, counting the two that could not move the selection. The check is a
  // minimum, so further requests do no harm.
  EXPECT_GE(display_.redraws, 7);
}

TEST_F(MenuTest, PressRunsScriptsAfterTheKeyAndBackReturnsToTheParent) {
  auto m = Make(kTestMenu, "menu_root: __test\n");
  ASSERT_TRUE(m);
  Ready();
  m->KeyEvent("click", 1.0);
  m->KeyEvent("down", 1.0);
  m->KeyEvent("down", 1.0);  // Alpha
  m->KeyEvent("click", 1.0);
  m->KeyEvent("long_click", 1.0);
  EXPECT_TRUE(ran_.empty()) << "scripts run in a callback of their own";
  RunPending();
  // Each script keeps the event of its own press, although both were still queued when the second
  // key arrived.
  EXPECT_EQ(ran_, (std::vector<std::string>{"RECORD A=click", "RECORD A=long_click"}));
  m->KeyEvent("down", 1.0);  // Sub
  m->KeyEvent("click", 1.0);
  EXPECT_EQ(Screen(*m)[1], " Beta               ");
  m->KeyEvent("back", 1.0);
  EXPECT_EQ(Screen(*m)[3], ">Sub               >") << "the list returned from stays selected";
  // ".." of the root closes the menu without "menu:exit".
  int exits = 0;
  // The handler counts into a local by reference. Closing through ".." must leave it at 0, and the
  // later Exit() must raise it to 1.
  printer_->RegisterEventHandler("menu:exit", [&exits](std::span<const value::Value>) {
    ++exits;
    return common::Result<value::Value>(std::in_place);
  });
  // Sub is entry 3, so three steps up reach "..".
  m->KeyEvent("up", 1.0);
  m->KeyEvent("up", 1.0);
  m->KeyEvent("up", 1.0);
  m->KeyEvent("click", 1.0);
  EXPECT_FALSE(m->IsRunning());
  EXPECT_EQ(exits, 0);
  m->KeyEvent("click", 1.0);
  m->Exit();
  EXPECT_EQ(exits, 1);
}

// Presses while a job holds the G-code lock: the first script waits in the dispatch
// while the later ones grow the queue. Each runs as it was queued, in order; the short
// texts sit inside their queue elements, so a view into the queue would see freed or
// moved bytes.
TEST_F(MenuTest, ScriptsQueuedWhileOneWaitsForTheLockRunAsQueued) {
  auto m = Make(kTestMenu, "menu_root: __test\n");
  ASSERT_TRUE(m);
  Ready();
  m->KeyEvent("click", 1.0);
  m->KeyEvent("down", 1.0);
  m->KeyEvent("down", 1.0);  // Alpha
  const reactor::MutexPtr mutex = gcode_->GetMutex();
  // Pause() lets other reactor callbacks run, which is how the first script gets as far as the
  // lock while this callback still holds it.
  InReactor([&] {
    mutex->Lock();
    m->KeyEvent("click", 1.0);
    reactor_->Pause(reactor_->Monotonic() + 0.02);  // the dispatch now waits for the lock
    for (int i = 0; i < 8; ++i) m->KeyEvent(i % 2 ? "long_click" : "click", 1.0);
    mutex->Unlock();
    // The deadline bounds the wait for the nine scripts, one before the loop and eight in it. A
    // lost script then shows up as a failed comparison and not as a hang.
    const double deadline = reactor_->Monotonic() + 5.0;
    while (ran_.size() < 9 && reactor_->Monotonic() < deadline) reactor_->Pause(reactor_->Monotonic() + 0.01);
  });
  // The press before the loop and the loop's press 0 are both clicks, so the expected list starts
  // with two "click" lines and alternates from there.
  std::vector<std::string> expected{"RECORD A=click"};
  for (int i = 0; i < 8; ++i) expected.push_back(i % 2 ? "RECORD A=long_click" : "RECORD A=click");
  EXPECT_EQ(ran_, expected);
}

TEST_F(MenuTest, InputEditsWithinItsBoundsAndHandsTheValueToItsScript) {
  auto m = Make(kTestMenu, "menu_root: __test\n");
  ASSERT_TRUE(m);
  Ready();
  m->KeyEvent("click", 1.0);
  // Four steps reach Val; the fifth stays at the bottom end.
  for (int i = 0; i < 5; ++i) m->KeyEvent("down", 1.0);
  m->KeyEvent("long_click", 1.0);
  m->KeyEvent("click", 1.0);  // starts editing at the bound: 150 limited to 100
  RunPending();
  EXPECT_TRUE(ran_.empty()) << "neither a long click nor the first click runs the script";
  EXPECT_EQ(Screen(*m)[3], "*Val 100.0          ");
  // The step is 1: down from 100 stays at 100, then two ups give 99 and 98. The "*" in place of
  // ">" marks an entry being edited.
  m->KeyEvent("down", 1.0);  // down raises, limited to the maximum
  m->KeyEvent("up", 1.0);
  m->KeyEvent("up", 1.0);
  EXPECT_EQ(Screen(*m)[3], "*Val 98.0           ");
  m->KeyEvent("back", 1.0);  // refused while editing
  EXPECT_TRUE(m->IsRunning());
  m->KeyEvent("click", 1.0);
  RunPending();
  // The second click ends the editing and runs the script with the edited 98, not with the
  // configured 150.
  EXPECT_EQ(ran_, (std::vector<std::string>{"RECORD V=98 E=click"}));
  EXPECT_EQ(Screen(*m)[3], ">Val 150.0          ") << "editing ended; the name shows the input again";
}

// An input's value must be a finite number, and its bounds numbers: what renders as
// none counts 0, as a template that fails does.
TEST_F(MenuTest, AnInputThatIsNotAFiniteNumberStartsAtZero) {
  // A nan bound counts as 0. With input_min nan the range is 0 to 5 and 3 stays; with input_max
  // nan it is -5 to 0 and 3 is limited to 0. Infinite bounds are kept. An infinite input gives 0,
  // not the maximum 5, so it is replaced and not merely limited.
  const std::tuple<std::string, double> cases[] = {
      {"input: nan\ninput_min: -5\ninput_max: 5\n", 0.0},
      {"input: inf\ninput_min: -5\ninput_max: 5\n", 0.0},
      {"input: 3\ninput_min: nan\ninput_max: 5\n", 3.0},
      {"input: 3\ninput_min: -5\ninput_max: nan\n", 0.0},
      {"input: 3\ninput_min: -inf\ninput_max: inf\n", 3.0},
  };
  for (const auto& [options, want] : cases) {
    auto m = Make("[menu __t]\ntype: list\nname: T\n[menu __t __i]\ntype: input\nname: x\n" + options,
                  "menu_root: __t\n");
    ASSERT_TRUE(m);
    m->KeyEvent("click", 1.0);
    m->KeyEvent("down", 1.0);
    m->KeyEvent("click", 1.0);
    // The cast gives null if the selected entry is not an input, which the next check reports
    // before the value is read.
    auto* input = dynamic_cast<MenuInput*>(m->Top()->SelectedItem().get());
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(input->value().has_value());
    EXPECT_EQ(*input->value(), want) << options;
    m->KeyEvent("down", 1.0);
    // A step must leave the value finite too, also in the row with infinite bounds.
    EXPECT_TRUE(std::isfinite(*input->value())) << options;
  }
}

TEST_F(MenuTest, FastStepsOnlyForWideRanges) {
  // The first range is 4.99 wide with a step of 0.01, and one fast key moves 1.0 to 1.1, ten plain
  // steps. In the second the value already stands at the maximum 1 and stays there.
  const std::tuple<std::string, double> cases[] = {
      {"input_min: 0.01\ninput_max: 5\ninput_step: 0.01\n", 1.1},
      {"input_min: 0\ninput_max: 1\ninput_step: 1\n", 1.0},
  };
  for (const auto& [bounds, want] : cases) {
    auto m = Make("[menu __t]\ntype: list\nname: T\n[menu __t __i]\ntype: input\nname: {menu.input}\ninput: 1\n" +
                      bounds,
                  "menu_root: __t\n");
    ASSERT_TRUE(m);
    m->KeyEvent("click", 1.0);
    m->KeyEvent("down", 1.0);
    m->KeyEvent("click", 1.0);
    m->KeyEvent("fast_down", 1.0);
    auto* input = dynamic_cast<MenuInput*>(m->Top()->SelectedItem().get());
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(input->value().has_value());
    // For the first row the expected value is min(1.1, 1.0 + 0.1), for the second min(1.0, 1.0 +
    // 0.0). The tolerance covers the rounding of decimal steps in binary.
    EXPECT_NEAR(*input->value(), std::min(want, 1.0 + (want > 1.0 ? 0.1 : 0.0)), 1e-9) << bounds;
  }
}

TEST_F(MenuTest, RealtimeInputRunsOncePerBurstAfterAQuarterSecond) {
  auto m = Make("[menu __t]\ntype: list\nname: T\n"
                "[menu __t __i]\ntype: input\nname: x\ninput: 5\nrealtime: True\ngcode: RECORD E={menu.event} V={menu.input}\n",
                "menu_root: __t\n");
  ASSERT_TRUE(m);
  Ready();
  m->KeyEvent("click", 1.0);
  m->KeyEvent("down", 1.0);
  m->KeyEvent("click", 1.0);  // editing; the start counts as a change at the last heartbeat
  Screen(*m, 2.0);
  m->KeyEvent("down", 2.1);
  m->KeyEvent("down", 2.1);
  Screen(*m, 2.2);  // 0.2 s after the heartbeat of the change: not yet
  Screen(*m, 2.5);
  Screen(*m, 3.0);
  RunPending();
  // Two steps took the value from 5 to 7, and the four updates gave a single run that carries the
  // final value. The update at 3.0 had no new change and added nothing.
  EXPECT_EQ(ran_, (std::vector<std::string>{"RECORD E=change V=7.0"}));
}

TEST_F(MenuTest, TimeoutClosesTheMenuUnlessAnInputIsEdited) {
  auto m = Make(kTestMenu, "menu_root: __test\nmenu_timeout: 2\n");
  ASSERT_TRUE(m);
  m->KeyEvent("click", 1.0);
  // Each call counts as one tick, so no clock is involved: with a timeout of 2 the first two calls
  // leave the menu open and the third closes it.
  m->TimeoutCheck();
  m->TimeoutCheck();
  EXPECT_TRUE(m->IsRunning());
  m->TimeoutCheck();
  EXPECT_FALSE(m->IsRunning());
  m->KeyEvent("click", 1.0);
  for (int i = 0; i < 5; ++i) m->KeyEvent("down", 1.0);
  m->KeyEvent("click", 1.0);
  // Five ticks are more than the three that closed the menu above.
  for (int i = 0; i < 5; ++i) m->TimeoutCheck();
  EXPECT_TRUE(m->IsRunning()) << "an edited input holds the menu open";
}

TEST_F(MenuTest, ReverseNavigationSwapsOnlyTheSelection) {
  auto m = Make(kTestMenu, "menu_root: __test\nmenu_reverse_navigation: True\n");
  ASSERT_TRUE(m);
  m->KeyEvent("click", 1.0);
  // Reversed, "up" moves from ".." down to First.
  m->KeyEvent("up", 1.0);
  EXPECT_EQ(Screen(*m)[1], ">First              ");
}

TEST_F(MenuTest, EnableAndNameTemplates) {
  // Only __a and __d are shown: '2' and 'True' enable, while '0.0' and None disable. An enable
  // that cannot be read hides its entry and logs an error. The quotes around Fan are dropped, and
  // the line feed that __d's template produces is removed, which leaves "twolines".
  auto m = Make("[menu __t]\ntype: list\nname: T\n"
                "[menu __t __a]\ntype: command\nname: 'Fan'\nenable: {'2'}\n"
                "[menu __t __b]\ntype: command\nname: gone\nenable: {'0.0'}\n"
                "[menu __t __c]\ntype: command\nname: gone\nenable: {''}\n"
                "[menu __t __d]\ntype: command\nname: {'two\\nlines'}\nenable: {'True'}\n"
                "[menu __t __e]\ntype: command\nname: '\nenable: {None}\n"
                "[menu __t __f]\ntype: command\nname: x\nenable: {'nonsense'}\n",
                "menu_root: __t\n");
  ASSERT_TRUE(m);
  auto log = std::make_shared<display::testing::LogLines>();
  // Redirected after loading, so the counts cover just the opening click and the one screen
  // update.
  logging::SetOutput(log);
  m->KeyEvent("click", 1.0);
  EXPECT_EQ(Screen(*m), (std::vector<std::string>{">..                 ", " Fan                ",
                                                  " twolines           ", "                    "}));
  EXPECT_EQ(log->Count("Error evaluating menu enable: malformed node or string: nonsense"), 1);
  EXPECT_EQ(log->Count("Error evaluating menu enable: malformed node or string: "), 2);
}

TEST_F(MenuTest, LongSelectedNamesScrollByUnits) {
  auto m = Make("[menu __t]\ntype: list\nname: T\n"
                "[menu __t __a]\ntype: command\nname: ~bed~ABCDEFGHIJKLMNOPQRSTUVW\n"
                "[menu __t __b]\ntype: command\nname: 1234567890123456789\n",
                "menu_root: __t\n");
  ASSERT_TRUE(m);
  m->KeyEvent("click", 1.0);
  m->KeyEvent("down", 1.0);
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(Screen(*m, 10.0 + 0.5 * i)[1].substr(0, 8));
  // The name stays still for two updates and then moves one unit per update. The glyph "~bed~" is
  // a single unit, so it leaves in one step and is never cut in the middle.
  EXPECT_EQ(seen, (std::vector<std::string>{">~bed~AB", ">~bed~AB", ">ABCDEFG", ">BCDEFGH", ">CDEFGHI"}));
  m->KeyEvent("down", 20.0);
  // The selection mark and 19 characters fill the 20 columns exactly, so this name does not
  // scroll.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Screen(*m, 20.0 + 0.5 * i)[2], ">1234567890123456789") << "19 fit";
}

TEST_F(MenuTest, LoadingErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"[menu __x]\nname: x\n", "Option 'type' in section 'menu __x' must be specified"},
      {"[menu __x]\ntype: other\nname: x\n", "Choice 'other' for option"},
      {"[menu __x]\ntype: command\n", "Option 'name' in section 'menu __x' must be specified"},
      {"[menu __x]\ntype: input\nname: x\n", "Option 'input' in section 'menu __x' must be specified"},
      {"[menu __x]\ntype: input\nname: x\ninput: 1\ninput_step: 0\n", "input_step"},
  };
  for (const auto& [text, want] : cases) {
    // These messages are matched by a part, while the checks after the loop compare the whole
    // text.
    const std::string got = Error(text);
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
  EXPECT_EQ(Error("", "menu_root: __nothing\n"), "Unknown menuitem '__nothing'");
  // One pin and three pins are both refused.
  EXPECT_EQ(Error("", "encoder_pins: PA1\n"), "Unable to parse encoder_pins");
  EXPECT_EQ(Error("", "encoder_pins: PA1, PA2, PA3\n"), "Unable to parse encoder_pins");
}

TEST_F(MenuTest, CommandRootStaysClosed) {
  auto m = Make("[menu __c]\ntype: command\nname: c\n", "menu_root: __c\n");
  ASSERT_TRUE(m);
  // A command cannot be opened as a list, so the click has nothing to show and the menu stays
  // closed.
  m->KeyEvent("click", 1.0);
  EXPECT_FALSE(m->IsRunning());
}

TEST_F(MenuTest, BuiltinMainMenuDependsOnThePrinter) {
  // Without menu_root the built-in main menu opens. Four rows are compared, so entries below
  // Temperature are not covered here.
  auto m = Make("");
  ASSERT_TRUE(m);
  m->KeyEvent("click", 1.0);
  // Not printing, no virtual SD card: no Tune and no SD Card.
  EXPECT_EQ(Screen(*m), (std::vector<std::string>{">..                 ", " OctoPrint         >",
                                                  " Control           >", " Temperature       >"}));
}

// Presses every entry below the open list, depth first: commands once, inputs by a
// click, a step and a click. Returns the number of entries pressed.
int PressEverything(MenuManager& m, const std::function<void()>& run_scripts, int depth = 0) {
  int pressed = 0;
  MenuContainer* list = m.Top();
  // ItemCount() is read again on each pass, since a script may change the list. The depth limit
  // ends the recursion should lists lead back into each other.
  for (std::size_t i = 1; i < list->ItemCount() && depth < 8; ++i) {  // 0 is ".."
    list->SelectAt(i);
    // Taken before the click, which may open another list and so change what is selected.
    ItemPtr item = list->SelectedItem();
    m.KeyEvent("click", 1.0);
    if (item->IsContainer()) {
      // A list that did not open leaves Top() as it was. A "back" would then leave the current
      // list and break the rest of the walk.
      if (m.Top() != list) {
        pressed += PressEverything(m, run_scripts, depth + 1);
        m.KeyEvent("back", 1.0);
      }
      continue;
    }
    // The first click started an edit: the step changes the value, and the second click ends the
    // edit and queues the script.
    if (item->IsEditing()) {
      m.KeyEvent("down", 1.0);
      m.KeyEvent("click", 1.0);
    }
    ++pressed;
    run_scripts();
  }
  return pressed;
}

// The commands a print must not be interrupted by, and the ones the built-in menu may
// run during one.
constexpr const char* kCuttingCommands[] = {"G0",           "G1",         "G28",          "M84",
                                            "M18",          "SAVE_CONFIG", "RESTART",     "FIRMWARE_RESTART",
                                            "Z_TILT_ADJUST", "QUAD_GANTRY_LEVEL", "BED_MESH_CALIBRATE",
                                            "PROBE_CALIBRATE", "DELTA_CALIBRATE", "PID_CALIBRATE"};
constexpr const char* kHarmlessCommands[] = {"SAVE_GCODE_STATE", "RESTORE_GCODE_STATE", "M82", "M83", "G90", "G91",
                                             "M220", "M221", "SET_GCODE_OFFSET", "M104", "M140", "M106", "M107",
                                             "SET_PIN"};

TEST_F(MenuTest, DuringAPrintNoEntryMovesExtrudesStopsTheMotorsOrRestarts) {
  auto m = Make("");
  ASSERT_TRUE(m);
  // The stubs give the temperature, speed and flow entries values to render. Their numbers also
  // fix the scripts: speed_factor 1.0 is 100 %, so one step up sends "M220 S101".
  ASSERT_TRUE(printer_->AddObject("extruder", std::make_shared<StatusStub>(value::Map{
                                                  {"temperature", 200.0}, {"target", 200.0}})).has_value());
  ASSERT_TRUE(printer_->AddObject("heater_bed", std::make_shared<StatusStub>(value::Map{
                                                    {"temperature", 60.0}, {"target", 60.0}})).has_value());
  ASSERT_TRUE(printer_->AddObject("gcode_move", std::make_shared<StatusStub>(value::Map{
                                                    {"speed_factor", 1.0}, {"extrude_factor", 1.0},
                                                    {"homing_origin", value::Map{{"z", 0.0}}}})).has_value());
  // Make() left the state at "Ready"; it is changed before the menu opens, so the whole walk sees
  // a print.
  printer_->LookupAs<StatusStub>("idle_timeout")->status_ = value::Map{{"state", "Printing"}};
  Ready();
  std::vector<std::string> cutting, harmless;
  for (const char* name : kCuttingCommands) Record(name, cutting);
  for (const char* name : kHarmlessCommands) Record(name, harmless);
  m->KeyEvent("click", 1.0);
  const int pressed = PressEverything(*m, [this] { RunPending(); });
  std::string ran;
  for (const std::string& line : cutting) ran += " [" + line + "]";
  EXPECT_TRUE(cutting.empty()) << ran;
  // An empty `cutting` alone would also result from a walk that pressed nothing.
  EXPECT_GE(pressed, 8) << "the walk reached the entries a print offers";
  std::string others;
  for (const std::string& line : harmless) others += " [" + line + "]";
  EXPECT_NE(std::find(harmless.begin(), harmless.end(), "M220 S101"), harmless.end())
      << "Tune > Speed stays offered:" << others;
}

// A list opened before the print started: what the print hides is gone from it when the
// print starts, and a press on it before the screen showed that is refused.
TEST_F(MenuTest, AMenuOpenWhenAPrintStartsStopsOfferingWhatThePrintHides) {
  auto m = Make("");
  ASSERT_TRUE(m);
  Ready();
  std::vector<std::string> cutting;
  for (const char* name : kCuttingCommands) Record(name, cutting);
  auto idle = printer_->LookupAs<StatusStub>("idle_timeout");
  // Opens `list` below the root and selects its entry `entry`.
  auto open = [&](const std::string& list, const std::string& entry) {
    m->KeyEvent("click", 1.0);
    ASSERT_TRUE(m->IsRunning());
    auto at = m->Top()->IndexOfDirect(std::string("__main " + list));
    ASSERT_TRUE(at) << list;
    m->Top()->SelectAt(at);
    m->KeyEvent("click", 1.0);
    at = m->Top()->IndexOfDirect(std::string("__main " + list + " " + entry));
    ASSERT_TRUE(at) << entry;
    m->Top()->SelectAt(at);
  };
  // Calling this performs a screen update, so it must not be called where a test needs the menu to
  // be out of date. The "|" keeps a search from matching across two rows.
  auto shown = [&] {
    std::string text;
    for (const std::string& row : Screen(*m)) text += row + "|";
    return text;
  };

  open("__setup", "__save_config");
  ASSERT_NE(shown().find("Save config"), std::string::npos);
  // The state changes before the event is sent, so whatever the event sets off already reads
  // "Printing".
  idle->status_ = value::Map{{"state", "Printing"}};
  (void)printer_->SendEvent("idle_timeout:printing", std::vector<value::Value>{value::Value(1.0)});
  // The print hides Setup itself, so the menu falls back to the main list and not just to a
  // shorter Setup.
  EXPECT_EQ(m->Top()->ns(), "__main") << shown();
  EXPECT_EQ(shown().find("Setup"), std::string::npos);
  m->KeyEvent("click", 1.0);  // whatever is selected now: not the staged values' restart
  RunPending();
  EXPECT_TRUE(cutting.empty());
  // Closes the menu so that the next open() starts from its first click again.
  m->Exit();

  idle->status_ = value::Map{{"state", "Ready"}};
  open("__control", "__disable");
  idle->status_ = value::Map{{"state", "Printing"}};  // no screen update since
  // The entry is still selected from the time before the print, so the press itself has to check
  // the state again.
  m->KeyEvent("click", 1.0);
  RunPending();
  EXPECT_TRUE(cutting.empty()) << cutting.front();
  EXPECT_EQ(shown().find("Steppers off"), std::string::npos);
  EXPECT_TRUE(m->IsRunning());
}

TEST_F(MenuTest, VirtualCardFilesBecomeEntriesThatSelectTheFile) {
  // The process number and the test name keep parallel runs apart; the removal that follows clears
  // what an earlier run under the same name left behind.
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("menu_sd_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "sub");
  for (const char* name :
       {"b.gcode", "A part.gcode", "it's.gcode", "q\"'.gcode", "bad\nM112.gcode", ".hidden", "sub/deep.gcode"}) {
    std::ofstream(dir / name) << "G1\n";
  }
  auto m = Make("[virtual_sdcard]\npath: " + dir.string() + "\n" +
                "[menu __t]\ntype: vsdlist\nname: Card\n[menu __t __cmd]\ntype: command\nname: Cmd\n",
                "menu_root: __t\n");
  ASSERT_TRUE(m);
  auto sd_obj = printer_->LoadObject(Section("virtual_sdcard"), "virtual_sdcard");
  ASSERT_TRUE(sd_obj.has_value()) << sd_obj.error().Message();
  Ready();
  std::vector<std::string> names;
  m->KeyEvent("click", 1.0);
  // Seven reads over six entries: the last "down" cannot move, so the final name appears twice.
  // The hidden file and the one in "sub" are not listed.
  for (int i = 0; i < 7; ++i) {
    names.push_back(m->Top()->SelectedItem() ? m->Top()->SelectedItem()->RenderName(false) : "-");
    m->KeyEvent("down", 1.0);
  }
  // The file with a line feed in its name is left out: its entry would run M112.
  // A name with both quotes shows a backslash before its apostrophe.
  EXPECT_EQ(names, (std::vector<std::string>{"..", "Cmd", "A part.gcode", "b.gcode", "it's.gcode", "q\"\\'.gcode",
                                             "q\"\\'.gcode"}));
  // From entry 5 three steps up reach entry 2, "A part.gcode".
  for (int i = 0; i < 3; ++i) m->KeyEvent("up", 1.0);
  m->KeyEvent("click", 1.0);
  std::vector<std::string> out;
  gcode_->RegisterOutputHandler([&out](const std::string& s) { out.push_back(s); });
  RunPending();
  auto sd = printer_->LookupAs<virtual_sdcard::VirtualSD>("virtual_sdcard");
  ASSERT_TRUE(sd);
  const value::Value st = sd->GetStatus(0);
  const value::Value* path = st.Find("file_path");
  ASSERT_TRUE(path && path->IsText());
  // The name contains a space, so this also shows that the script passes it on whole.
  EXPECT_EQ(path->AsText(), (dir / "A part.gcode").string());
  std::filesystem::remove_all(dir);
}

TEST(MenuText, Helpers) {
  // A pair of equal quotes around the text is dropped, while unequal quotes stay. A lone quote
  // counts as both ends and leaves nothing.
  EXPECT_EQ(MenuAsFlat(std::string_view("'Fan'")), "Fan");
  EXPECT_EQ(MenuAsFlat(std::string_view("\"x'")), "\"x'");
  EXPECT_EQ(MenuAsFlat(std::string_view("'")), "");
  // The literal is split before "d" because the hex escape would otherwise take that letter as a
  // further digit. The three bytes are U+2028, a line separator, which is removed like a line
  // feed.
  EXPECT_EQ(MenuAsFlat(std::string_view("a\nb\rc\xe2\x80\xa8" "d")), "abcd");
  // "~a~" is one unit, so skipping one unit removes all of it. Without a closing "~" the
  // characters count one by one. A start past the end gives an empty text, and a negative one
  // gives the whole text.
  EXPECT_EQ(SliceName("~a~bc", 1), "bc");
  EXPECT_EQ(SliceName("ab~c", 2), "~c");
  EXPECT_EQ(SliceName("ab", 5), "");
  EXPECT_EQ(SliceName("ab", -1), "ab");
  EXPECT_EQ(Ljust("ab", 4), "ab  ");
  // Pads but never cuts; longer text comes back whole.
  EXPECT_EQ(Ljust("abcdef", 4), "abcdef");
  // Whole numbers keep a ".0". The exponent form starts at 1e6 and below 0.0001.
  EXPECT_EQ(FloatToText(-999999), "-999999.0");
  EXPECT_EQ(FloatToText(1e6), "1e+06");
  EXPECT_EQ(FloatToText(0.0001), "0.0001");
  EXPECT_EQ(FloatToText(0.00001), "1e-05");
  EXPECT_EQ(FloatToText(2.5), "2.5");
  // Spaces around the text are ignored, and a number is true unless it is zero.
  const std::pair<std::string, bool> bools[] = {{"None", false}, {" true ", true}, {"False", false},
                                                {"0.0", false},  {"2", true},      {"-1e3", true}};
  for (const auto& [text, want] : bools) {
    auto b = LiteralBool(text);
    ASSERT_TRUE(b.has_value()) << text;
    EXPECT_EQ(*b, want) << text;
  }
  EXPECT_EQ(LiteralBool("yes").error().Message(), "malformed node or string: yes");
  EXPECT_EQ(LiteralFloat(" x ").error().Message(), "could not convert string to float: x");
}

}  // namespace
}  // namespace zelto::extras::menu

namespace zelto::extras::menu {
namespace {

class MenuKeysTest : public extras::testing::ModuleFixture {
 protected:
  static void SetUpTestSuite() { buttons::Register(); }
};

TEST_F(MenuKeysTest, ClickLongClickAndFastEncoderSteps) {
  Build("[display]\n", true);
  std::vector<std::string> keys;
  // The callback drops the time, so the expectations compare the names and order of keys.
  auto k = MenuKeys::New(Section("display"), [&keys](const std::string& key, double) { keys.push_back(key); });
  ASSERT_TRUE(k.has_value()) << k.error().Message();
  // The long press is timed by the reactor, so these presses start from its real clock; the
  // encoder steps below can use made-up times.
  const double now = reactor_->Monotonic();
  (*k)->ClickKey(now, true);
  (*k)->ClickKey(now + 0.5, false);
  EXPECT_EQ(keys, (std::vector<std::string>{"click"}));
  keys.clear();
  // Held: "long_click" once, 0.8 s after the press, and nothing on the release.
  (*k)->ClickKey(now, true);
  // Gives the timer the chance to fire while the key is still held.
  InReactor([&] { reactor_->Pause(now + 2.0); });
  EXPECT_EQ(keys, (std::vector<std::string>{"long_click"}));
  (*k)->ClickKey(now + 2.0, false);
  EXPECT_EQ(keys, (std::vector<std::string>{"long_click"}));
  keys.clear();
  // The default fast rate is 0.03 s, per direction.
  (*k)->Clockwise(10.0);
  (*k)->CounterClockwise(10.01);
  (*k)->Clockwise(10.02);
  (*k)->Clockwise(11.0);
  // 10.01 is 0.01 s after the clockwise step but the first in its own direction, so it is a plain
  // "down". 10.02 is 0.02 s after the last "up" and therefore fast; 11.0 is 0.98 s later and plain
  // again.
  EXPECT_EQ(keys, (std::vector<std::string>{"up", "down", "fast_up", "up"}));
}

}  // namespace
}  // namespace zelto::extras::menu
