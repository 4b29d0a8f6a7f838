// The settings, network and event-log screens of `varnod --gui` (the Test build, in which a
// blocking call on the render thread ends the program) under a private Xvfb, against the
// fake module farm behind a switchboard. With the switchboard holding, every module, the
// resolver, the system manager and the crash handler take each call and never answer; each
// screen is entered (or reached with answers and then held), and its Back must lead on
// within the screen manager's change time. At the end the program still runs. Beside it,
// what these screens show when one module misbehaves: a choice editor left while its save
// and the settings list are slow, a settings list that is no list, an event log without a
// session or with a session it cannot give; the panic screen's crash card after a server
// notification took its place; and the walk from the group editor to its choice editor
// and back with the backend's whole-frame check on. A picture of every step is kept in
// the test's output ("gui_screenshots").
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The same screens with the backend's whole-frame check on: every partial frame is drawn
// whole beside it and compared on the device, and each one that differs is written to the
// GUI log.
class GuiStalledModulesRedrawn : public GuiStalledModules {
 protected:
  void SetUp() override {
    ::setenv("DRAV_GL_CHECK_REDRAW", "1", 1);
    GuiStalledModules::SetUp();
    ::unsetenv("DRAV_GL_CHECK_REDRAW");
  }
  void ExpectNoFrameDiffered(const std::string& where) {
    const std::string log = Log();
    std::size_t differing = 0;
    std::string first;
    for (std::size_t at = log.find("partial redraw differs: "); at != std::string::npos;
         at = log.find("partial redraw differs: ", at + 1)) {
      if (++differing <= 5) first += log.substr(at, log.find('\n', at) - at) + "\n";
    }
    EXPECT_EQ(differing, 0u) << where << ": frames differ from the frame drawn whole\n" << first;
    EXPECT_EQ(log.find("partial redraw check failed"), std::string::npos) << where << "\n" << log;
  }
};

// The group editor (17), its choice setting "Режим скорости" (29) and Back to the group
// editor, twice: the editor's title is drawn where the choice editor's longer one stood,
// and no pixel of the longer one may stay ("Ночной режим" must not read "Ночной режимги").
TEST_F(GuiStalledModulesRedrawn, BackFromTheChoiceEditorLeavesNoStalePixels) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(OpenSettingsMenu(screen));
  ASSERT_TRUE(e2e::WaitFor([&] {
    return Log().find("gles: every partial redraw is compared with the frame drawn whole") != std::string::npos;
  }, 10s)) << "the whole-frame check is not on\n" << Log();
  ASSERT_TRUE(Enter(400, 282, screen, "redrawn_16_groups"));
  ASSERT_TRUE(Enter(400, 209, screen, "redrawn_17_group"));
  const Bytes group = screen;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Enter(680, 136, screen, "redrawn_29_choice_" + std::to_string(round)));
    ASSERT_NO_FATAL_FAILURE(Back(screen, "redrawn_29_choice_" + std::to_string(round), &group));
    EXPECT_EQ(Changed(screen, group, kTitleX0, kTitleY0, kTitleX1, kTitleY1), 0) << "the title is not the editor's";
  }
  ExpectNoFrameDiffered("17, 29 and back");
}

// The crash card is the panic screen's only way to the log: a server notification that
// takes its place is answered, and the card comes back; its button opens the drive picker.
TEST_F(GuiStalledModules, TheCrashCardComesBackAfterANoticeThatTookItsPlace) {
  using sim::module_farm::Reply;
  Bytes screen;
  ASSERT_TRUE(e2e::WaitFor([&] {
    screen = hook_->Screen();
    return screen.size() == 800u * 480 * 3 && IsStandby(screen);
  }, 60s)) << Log();
  const Bytes standby = Still();
  farm_->SetReply("crash-handler", "GET", "/notification",
                  Reply{200,
                        common::Json{{"title", "E1043"}, {"sub_title", "Неизвестная ошибка"},
                                     {"description", "Передайте код ошибки в техническую поддержку."},
                                     {"details", "E1043: отказ\nстрока 2"}},
                        {}, {}});
  ASSERT_TRUE(e2e::WaitFor([&] { return Changed(hook_->Screen(), standby, 0, 56) > 800 * 480 / 4; }, 20s))
      << "no crash card\n" << Log();
  const Bytes crash = Still();
  KeepScreenshot("crash_card", crash);

  farm_->SetReply("notification-manager", "GET", "/",
                  Reply{200,
                        common::Json::parse(R"([{"id": "n1", "title": "Сообщение", "sub_title": "Другое уведомление",
                                                 "description": "Проверка", "resolve_options":
                                                 [{"title": "Понятно", "action": ""}]}])"),
                        {}, {}});
  ASSERT_TRUE(e2e::WaitFor([&] { return TitleChanged(hook_->Screen(), crash); }, 20s))
      << "the notice did not come\n" << Log();
  farm_->SetReply("notification-manager", "GET", "/", Reply{200, common::Json::array(), {}, {}});
  screen = Still();
  KeepScreenshot("crash_card_replaced", screen);
  EXPECT_TRUE(hook_->Touch(0, 400, 404));
  EXPECT_TRUE(hook_->Touch(2, 400, 404));
  EXPECT_TRUE(e2e::WaitFor([&] { return Changed(hook_->Screen(), crash, 0, 56) < 200; }, 15s))
      << "the crash card did not come back\n" << Log();
  screen = Still();
  KeepScreenshot("crash_card_again", screen);
  ASSERT_LT(Changed(screen, crash, 0, 56), 200);
  ASSERT_TRUE(TapUntilChanged(400, 404, screen)) << "\"Сохранить лог\" opened nothing\n" << Log();
  screen = Still();
  KeepScreenshot("crash_drive_picker", screen);
  EXPECT_TRUE(GuiAlive()) << Log();
}
