// The settings, network and event-log screens of `varnod --gui` (the Test build, in which a
// blocking call on the render thread ends the program) under a private Xvfb, against the
// fake module farm behind a switchboard. With the switchboard holding, every module, the
// resolver, the system manager and the crash handler take each call and never answer; each
// screen is entered (or reached with answers and then held), and its Back must lead on
// within the screen manager's change time. At the end the program still runs. Beside it,
// what these screens show when one module misbehaves: a choice editor left while its save
// and the settings list are slow, a settings list that is no list, an event log without a
// session or with a session it cannot give. A picture of every step is kept in the test's
// output ("gui_screenshots").
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/fileutil.h"
#include "tests/e2e/gui_stalled_modules/farm_gui.h"

namespace {

using e2e::Bytes;
using e2e::Changed;
using e2e::KeepScreenshot;
using namespace std::chrono_literals;

// What Back may take: the screen manager prepares every change on a task (the language,
// the maintenance check on the way to the settings menu) and goes on without the answers
// after 2 s; the screen itself adds nothing.
constexpr auto kBackLimit = 3000ms;

class GuiStalledModules : public e2e::FarmGui {
 protected:
  common::Json Script() override { return common::Json::parse(*common::ReadFileText(SCREENS_FARM)); }

  // Taps (x, y) on to the next screen (kept as `name`); false when the screen did not change.
  bool Enter(int x, int y, Bytes& screen, const std::string& name) {
    if (!TapUntilChanged(x, y, screen)) {
      KeepScreenshot("failed_" + name, hook_->Screen());
      ADD_FAILURE() << "no screen after tapping " << x << "," << y << " for " << name << "\n" << Log();
      return false;
    }
    screen = Still();
    KeepScreenshot(name, screen);
    return true;
  }
  // One tap on Back at (60, 108) leaves the screen within `limit`; `screen` is the next
  // one, which looks like `expected` below the header when that is given.
  void Back(Bytes& screen, const std::string& from, const Bytes* expected = nullptr,
            std::chrono::milliseconds limit = kBackLimit) {
    const Bytes before = screen;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(hook_->Touch(0, 60, 108));
    EXPECT_TRUE(hook_->Touch(2, 60, 108));
    const bool left = e2e::WaitFor([&] { return TitleChanged(hook_->Screen(), before); }, 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (!left) KeepScreenshot("failed_back_from_" + from, hook_->Screen());
    ASSERT_TRUE(left) << "Back did not leave " << from << "\n" << Log();
    std::printf("Back from %s: %lld ms\n", from.c_str(), static_cast<long long>(took.count()));
    EXPECT_LT(took, limit) << "Back from " << from;
    screen = Still();
    KeepScreenshot("back_from_" + from, screen);
    if (expected) {
      EXPECT_LT(Changed(screen, *expected, 0, 56, 800, 480), 2000) << "Back from " << from << " led elsewhere";
    }
  }
};

TEST_F(GuiStalledModules, EveryScreenLeavesByBackWhileNoModuleAnswers) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  KeepScreenshot("menu", screen);
  const Bytes menu = screen;

  // The menu's first screens, entered with every call held.
  struct Row {
    const char* name;
    int y;
  };
  for (const Row& row : {Row{"16_groups", 282}, Row{"26_event_log", 355}, Row{"20_network", 428}}) {
    SCOPED_TRACE(row.name);
    board_.Hold();
    ASSERT_TRUE(Enter(400, row.y, screen, row.name));
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(Back(screen, row.name, &menu));
    board_.Pass();
  }
  // The last two rows of the menu, below its fold.
  const auto scrollMenu = [&] {
    for (int i = 0; i < 2; ++i) {
      e2e::Drag(*hook_, 400, 440, 400, 60, 12, 30ms);
      screen = Still();
    }
  };
  for (const Row& row : {Row{"36_time_zone", 370}, Row{"44_operations_log", 444}}) {
    SCOPED_TRACE(row.name);
    scrollMenu();
    board_.Hold();
    ASSERT_TRUE(Enter(400, row.y, screen, row.name));
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(Back(screen, row.name));
    board_.Pass();
  }

  // The network menu leads to the wired and the Wi-Fi screens, entered held.
  ASSERT_TRUE(Enter(400, 428, screen, "20_network_answered"));
  const Bytes network = screen;
  for (const Row& row : {Row{"21_lan", 209}, Row{"22_wifi", 282}}) {
    SCOPED_TRACE(row.name);
    board_.Hold();
    ASSERT_TRUE(Enter(400, row.y, screen, row.name));
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(Back(screen, row.name, &network));
    board_.Pass();
  }
  ASSERT_NO_FATAL_FAILURE(Back(screen, "20_network_answered", &menu));

  // The event log's session list and its drive picker, held.
  ASSERT_TRUE(Enter(400, 355, screen, "26_event_log_answered"));
  board_.Hold();
  ASSERT_TRUE(Enter(690, 111, screen, "27_sessions"));
  const Bytes sessions = screen;
  ASSERT_TRUE(Enter(690, 111, screen, "27_drive_picker"));
  // The mounts query ends at its 5 s: "Поиск USB накопителей..." gives way to no drive.
  const Bytes searching = screen;
  EXPECT_TRUE(e2e::WaitFor([&] { return Changed(hook_->Screen(), searching, 200, 160, 600, 205) > 200; }, 10s))
      << "the drive picker still searches";
  screen = Still();
  KeepScreenshot("27_drive_picker_no_answer", screen);
  ASSERT_NO_FATAL_FAILURE(Back(screen, "27_drive_picker", &sessions));
  ASSERT_NO_FATAL_FAILURE(Back(screen, "27_sessions"));
  ASSERT_NO_FATAL_FAILURE(Back(screen, "26_event_log_answered", &menu));
  board_.Pass();

  // A group, its choice setting, then held: the choice editor and the group editor.
  ASSERT_TRUE(Enter(400, 282, screen, "16_groups_answered"));
  ASSERT_TRUE(Enter(400, 209, screen, "17_group"));
  ASSERT_TRUE(Enter(680, 136, screen, "29_choice"));
  board_.Hold();
  ASSERT_NO_FATAL_FAILURE(Back(screen, "29_choice"));
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE(Back(screen, "17_group"));
  ASSERT_NO_FATAL_FAILURE(Back(screen, "16_groups_answered", &menu));
  board_.Pass();

  // A region's cities, then held.
  scrollMenu();
  ASSERT_TRUE(Enter(400, 370, screen, "36_time_zone_answered"));
  ASSERT_TRUE(Enter(400, 209, screen, "37_cities"));
  board_.Hold();
  ASSERT_NO_FATAL_FAILURE(Back(screen, "37_cities"));
  ASSERT_NO_FATAL_FAILURE(Back(screen, "36_time_zone_answered", nullptr));
  board_.Pass();

  // A print's operations log, then held.
  scrollMenu();
  ASSERT_TRUE(Enter(400, 444, screen, "44_prints_answered"));
  ASSERT_TRUE(Enter(400, 209, screen, "43_print"));
  board_.Hold();
  ASSERT_NO_FATAL_FAILURE(Back(screen, "43_print"));
  ASSERT_NO_FATAL_FAILURE(Back(screen, "44_prints_answered", nullptr));
  board_.Pass();

  EXPECT_GT(board_.HeldCalls(), 0u);
  EXPECT_TRUE(GuiAlive()) << Log();
}

// The choice editor's Back while its save is on its way and the settings module is slow
// to list: the group editor shows at once, and the save answering during the change does
// not bring the choice editor back.
TEST_F(GuiStalledModules, TheChoiceEditorLeavesAtOnceAndALateSaveStaysBehind) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  ASSERT_TRUE(Enter(400, 282, screen, "slow_16_groups"));
  ASSERT_TRUE(Enter(400, 209, screen, "slow_17_group"));
  const Bytes group = screen;
  ASSERT_TRUE(Enter(680, 136, screen, "slow_29_choice"));
  // "Быстрый" marked: the editor opens again with "Выбрать" live.
  const Bytes unmarked = screen;
  EXPECT_TRUE(hook_->Touch(0, 168, 270));
  EXPECT_TRUE(hook_->Touch(2, 168, 270));
  ASSERT_TRUE(e2e::WaitFor([&] { return Changed(hook_->Screen(), unmarked, 0, 160, 336, 310) > 3000; }, 10s)) << Log();
  screen = Still();
  KeepScreenshot("slow_29_marked", screen);
  farm_->SetReply("settings", "POST", "/apply_setting", sim::module_farm::Reply{200, common::Json::object(), {}, 1500ms});
  sim::module_farm::Reply slow_list{200, {}, {}, 8s};
  slow_list.body = Script()["modules"]["settings"]["routes"][0]["body"];
  farm_->SetReply("settings", "GET", "/settings", slow_list);
  farm_->ClearRequests();
  EXPECT_TRUE(hook_->Touch(0, 571, 424));
  EXPECT_TRUE(hook_->Touch(2, 571, 424));
  ASSERT_TRUE(farm_->WaitForRequests("settings", "POST", "/apply_setting", 1, 10s)) << Log();
  ASSERT_NO_FATAL_FAILURE(Back(screen, "slow_29_choice", nullptr, 1000ms));
  EXPECT_FALSE(TitleChanged(screen, group)) << "Back did not open the group editor";
  // The save answers 1.5 s after it went out; the group editor stays.
  std::this_thread::sleep_for(4s);
  screen = Still();
  KeepScreenshot("slow_after_the_save", screen);
  EXPECT_FALSE(TitleChanged(screen, group)) << "the late save brought the choice editor back";
}

// A settings module that answers its list with a page that is no list: the groups screen
// goes back to the menu, as it does when the module cannot be reached, instead of listing
// only "Тема интерфейса".
TEST_F(GuiStalledModules, ASettingsListThatIsNoListLeadsBackToTheMenu) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  const Bytes menu = screen;
  sim::module_farm::Reply page;
  page.raw = "<html><body>502 Bad Gateway</body></html>";
  farm_->SetReply("settings", "GET", "/settings", page);
  farm_->ClearRequests();
  // The groups screen may come and go between two captures: the tap counts once the list
  // was asked for.
  ASSERT_TRUE(e2e::TapUntil(*hook_, 400, 282, [&] {
    return !farm_->Requests("settings", "GET", "/settings").empty();
  })) << "the groups screen did not ask for the list\n" << Log();
  std::this_thread::sleep_for(3s);
  screen = Still();
  KeepScreenshot("nolist_after_the_list", screen);
  EXPECT_FALSE(TitleChanged(screen, menu)) << "the groups screen stayed with a list it did not get\n" << Log();
}

// The event log without any session, then with a chosen session it cannot give: each time
// the hint says so, and once the log answers (it is asked again) the events show.
TEST_F(GuiStalledModules, TheEventLogSaysWhatItCannotShowAndAsksAgain) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  const common::Json logger = Script()["modules"]["logger"]["routes"];
  const auto reply = [](const common::Json& body) {
    sim::module_farm::Reply r;
    r.body = body;
    return r;
  };
  const sim::module_farm::Reply refused{500, common::Json{{"initial_code", 500}, {"message", "database is locked"}}, {}, {}};
  // Text on the white page: in the hint's line, and where the first rows are.
  const auto ink = [&](int x0, int y0, int x1, int y1) {
    const Bytes now = hook_->Screen();
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) n += e2e::At(now, x, y)[0] < 160 ? 1 : 0;
    }
    return n;
  };
  const auto hintShown = [&](const Bytes&) { return ink(150, 136, 790, 160) > 100; };
  const auto rowsShown = [&](const Bytes&) { return ink(120, 176, 800, 330) > 500; };

  farm_->SetReply("logger", "GET", "/get_sessions", reply({{"sessions", common::Json::array()}}));
  ASSERT_TRUE(Enter(400, 355, screen, "log_26_no_session"));
  ASSERT_TRUE(e2e::WaitFor([&] { return hintShown(screen); }, 10s)) << "no word of the empty log\n" << Log();
  Bytes said = Still();
  KeepScreenshot("log_26_no_session_said", said);
  farm_->SetReply("logger", "GET", "/get_sessions", reply(logger[0]["body"]));
  EXPECT_TRUE(e2e::WaitFor([&] { return rowsShown(said); }, 15s)) << "not asked again\n" << Log();
  screen = Still();
  KeepScreenshot("log_26_rows", screen);

  // "История", the first session, which the log cannot give at first.
  ASSERT_TRUE(Enter(690, 111, screen, "log_27_sessions"));
  farm_->SetReply("logger", "PUT", "/get_session", refused);
  ASSERT_TRUE(Enter(400, 209, screen, "log_26_chosen"));
  ASSERT_TRUE(e2e::WaitFor([&] { return hintShown(screen); }, 10s)) << "no word of the session\n" << Log();
  said = Still();
  KeepScreenshot("log_26_chosen_said", said);
  farm_->SetReply("logger", "PUT", "/get_session", reply(logger[1]["body"]));
  EXPECT_TRUE(e2e::WaitFor([&] { return rowsShown(said); }, 15s)) << "not asked again\n" << Log();
  KeepScreenshot("log_26_chosen_rows", Still());
}

}  // namespace
