// The touchscreen in front of a server that takes every call and answers none
// (held_world.h): each of the job-choice screens, the procedure menu and group and the
// service player still leaves by its Back key (the player by itself, having no key)
// within a deadline, and the frames keep coming all the while; nothing the screens ask
// slips past the hold. Beside it, the faults that a hung module made visible: the print
// lists left with their request unanswered froze the whole interface at the next theme
// choice, a procedure start that never came back left every row dead, a form stream
// opened and then silent kept the user on the player's page, and a list that is no
// list showed an empty menu. Pictures of the screens are kept in the test's output
// ("gui_screenshots").
#include "tests/e2e/gui_deadlines/held_world.h"

#include <cstdio>

#include "server/core/webengine/module_engine.h"

namespace gui_deadlines {
namespace {

// Where the screens have what the cases tap.
constexpr int kPrintListsTile[2] = {597, 408};    // standby
constexpr int kServiceTile[2] = {656, 124};        // dashboard
constexpr int kSettingsTile[2] = {144, 124};       // dashboard
constexpr int kHeaderKey[2] = {60, 108};           // home or back, in every header
constexpr int kUsbKey[2] = {690, 108};             // print lists
constexpr int kFirstRow[2] = {400, 208};
constexpr int kSecondRow[2] = {400, 282};
constexpr int kThemeRow[2] = {450, 284};           // control systems, after the farm's one group
constexpr int kSwatch[2] = {490, 326};             // a theme other than the first
constexpr int kNoticeButton[2] = {400, 404};         // "Ок" of a notice

// The list area of the grey list screens, under their header.
constexpr int kListTop = 56 + 116;

class GuiDeadlines : public HeldWorld {
 protected:
  // Back leaves the screen within `limit`, the frames coming all the while.
  void LeavesByBack(const std::string& name, std::chrono::milliseconds limit) {
    const auto left = TapUntilChanged(kHeaderKey[0], kHeaderKey[1], limit);
    KeepScreenshot(name + "_left", hook_->Screen());
    ASSERT_TRUE(left) << name << ": Back did not leave within " << limit.count() << " ms\n" << Log();
    std::printf("%s: Back left after %lld ms with every call held\n", name.c_str(), static_cast<long long>(left->count()));
  }
  void NothingEscaped() {
    const auto escaped = Escaped();
    EXPECT_TRUE(escaped.empty()) << "answered although the world holds every call:\n" << testing::PrintToString(escaped);
  }
};

// The print lists are left while the print-list module keeps their request, and a theme
// is chosen: the screens' table is built anew for it, and the screen that was left must
// not hold the render thread until the module answers.
TEST_F(GuiDeadlines, ThePrintListsLeftUnansweredHoldNoThemeChoice) {
  ASSERT_NO_FATAL_FAILURE(Hold({"printlist"}, false));
  ASSERT_NO_FATAL_FAILURE(StepTo(kPrintListsTile[0], kPrintListsTile[1], "freeze_print_lists"));
  ASSERT_TRUE(farm_->WaitLine("request: printlist GET /get_all_printlists ", 10s, heldFrom_)) << farm_->All();
  ASSERT_NO_FATAL_FAILURE(PullDashboard());
  ASSERT_NO_FATAL_FAILURE(StepTo(kSettingsTile[0], kSettingsTile[1]));
  ASSERT_NO_FATAL_FAILURE(StepTo(kSecondRow[0], kSecondRow[1]));
  ASSERT_NO_FATAL_FAILURE(StepTo(kThemeRow[0], kThemeRow[1], "freeze_theme_selector"));
  const Bytes before = screen_;
  const std::size_t from = farm_->LineCount();
  Tap(kSwatch[0], kSwatch[1]);
  ASSERT_TRUE(farm_->WaitLine("request: settings POST /apply_setting ", 10s, from)) << farm_->All();
  // The new theme is drawn, and the frames go on.
  ASSERT_NO_FATAL_FAILURE(StaysLive(5s));
  const Bytes after = Still();
  KeepScreenshot("freeze_theme_applied", after);
  EXPECT_GT(Changed(before, after, 0, 56), 1000) << "the theme was not applied";
}

// (Held from the standby screen on, its own home check would find the panic screen
// first: the screens are entered and then held.)
TEST_F(GuiDeadlines, ThePrintListsLeaveByHome) {
  ASSERT_NO_FATAL_FAILURE(StepTo(kPrintListsTile[0], kPrintListsTile[1], "held_print_lists"));
  ASSERT_NO_FATAL_FAILURE(Hold());
  ASSERT_NO_FATAL_FAILURE(StaysLive(6s));  // the next refresh is held
  ASSERT_NO_FATAL_FAILURE(LeavesByBack("held_print_lists", 10s));
  NothingEscaped();
}

TEST_F(GuiDeadlines, TheTasksOfAPrintListLeaveByBack) {
  ASSERT_NO_FATAL_FAILURE(StepTo(kPrintListsTile[0], kPrintListsTile[1]));
  ASSERT_NO_FATAL_FAILURE(StepTo(kFirstRow[0], kFirstRow[1], "held_tasks"));
  ASSERT_NO_FATAL_FAILURE(Hold());
  ASSERT_NO_FATAL_FAILURE(StaysLive(6s));  // the next refresh is held
  ASSERT_NO_FATAL_FAILURE(LeavesByBack("held_tasks", 10s));
  NothingEscaped();
}

TEST_F(GuiDeadlines, TheUsbFilesLeaveByHome) {
  ASSERT_NO_FATAL_FAILURE(StepTo(kPrintListsTile[0], kPrintListsTile[1]));
  ASSERT_NO_FATAL_FAILURE(Hold());
  ASSERT_NO_FATAL_FAILURE(StepTo(kUsbKey[0], kUsbKey[1], "held_usb"));
  ASSERT_NO_FATAL_FAILURE(StaysLive(6s));
  ASSERT_NO_FATAL_FAILURE(LeavesByBack("held_usb", 10s));
  NothingEscaped();
}

// The group is entered and left while held; the menu it goes back to says, once its
// list's deadline has passed, that the server did not answer, and leaves by Home.
TEST_F(GuiDeadlines, TheProcedureGroupAndMenuLeaveByBackAndTheMenuSaysWhyItIsEmpty) {
  ASSERT_NO_FATAL_FAILURE(PullDashboard());
  ASSERT_NO_FATAL_FAILURE(StepTo(kServiceTile[0], kServiceTile[1]));
  ASSERT_NO_FATAL_FAILURE(Hold());
  ASSERT_NO_FATAL_FAILURE(StepTo(kSecondRow[0], kSecondRow[1], "held_group"));
  ASSERT_NO_FATAL_FAILURE(StaysLive(3s));
  ASSERT_NO_FATAL_FAILURE(LeavesByBack("held_group", 10s));
  // The menu again: "..." until its list's deadline, then the reason in its place.
  const Bytes waiting = Still(3s);
  KeepScreenshot("held_menu_waiting", waiting);
  bool said = false;
  for (const auto until = std::chrono::steady_clock::now() + 15s; !said && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(Live()) << Log();
    screen_ = hook_->Screen();
    said = Inked(screen_, 24, kListTop, 776, 400) > 500;
    std::this_thread::sleep_for(200ms);
  }
  KeepScreenshot("held_menu_failure", screen_);
  EXPECT_TRUE(said) << "the menu says nothing of its missing list\n" << Log();
  ASSERT_NO_FATAL_FAILURE(LeavesByBack("held_menu", 10s));
  NothingEscaped();
}

// The player has no key of its own: with the form stream's handshake held it leaves by
// itself, for the menu it came from.
TEST_F(GuiDeadlines, TheServicePlayerLeavesByItself) {
  ASSERT_NO_FATAL_FAILURE(PullDashboard());
  ASSERT_NO_FATAL_FAILURE(StepTo(kServiceTile[0], kServiceTile[1]));
  ASSERT_NO_FATAL_FAILURE(StepTo(kFirstRow[0], kFirstRow[1], "held_player"));
  ASSERT_TRUE(farm_->WaitLine("request: services GET /ws ", 10s)) << farm_->All();
  const Bytes player = screen_;
  ASSERT_NO_FATAL_FAILURE(Hold());
  bool left = false;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto until = t0 + 20s; !left && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(Live()) << Log();
    screen_ = hook_->Screen();
    left = Changed(screen_, player, 0, 56) > 3000;
    std::this_thread::sleep_for(200ms);
  }
  KeepScreenshot("held_player_left", screen_);
  ASSERT_TRUE(left) << "the player stays\n" << Log();
  std::printf("the player left by itself after %lld ms with every call held\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
  NothingEscaped();
}

// The services module as far as the menu and the player need it, whose form stream
// takes the connection and then sends nothing: a server that hangs after the handshake.
class SilentFormStream {
 public:
  explicit SilentFormStream(const common::Json& script) {
    common::Json list, form;
    for (const auto& r : script["modules"]["services"]["routes"]) {
      if (r["path"] == "/list") list = r["body"];
      if (r["path"] == "/start") form = r["body"];
    }
    engine_ = varnod::webengine::NewModuleEngine("services", [] { return false; });
    auto routes = engine_.docs->Routes();
    routes.GET("/list", [list](varnod::webengine::Context& c) { c.JSON(200, list); });
    routes.POST("/start", [form](varnod::webengine::Context& c) { c.JSON(200, form); });
    routes.GET("/ws", [this](varnod::webengine::Context& c) {
      {
        std::lock_guard lock(mu_);
        ++active_;
      }
      // Counted until the engine lets go of the session, run or not.
      std::shared_ptr<void> counted(nullptr, [this](void*) {
        std::lock_guard lock(mu_);
        --active_;
        cv_.notify_all();
      });
      c.UpgradeWebSocket([this, counted](varnod::webengine::WebSocket& ws) { session(ws); });
    });
    EXPECT_TRUE(engine_.engine->Serve("127.0.0.1:0"));
  }
  ~SilentFormStream() {
    {
      std::unique_lock lock(mu_);
      closing_ = true;
      if (ws_) ws_->Close();
      cv_.wait_for(lock, 10s, [&] { return active_ == 0; });
    }
    engine_.engine->Close();
  }
  int Port() const { return engine_.engine->Port(); }
  // Whether a stream was opened, and whether the other side has closed it, within `limit`.
  bool WaitOpened(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return opened_ > 0; });
  }
  bool WaitClosedByPeer(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closedByPeer_ > 0; });
  }

 private:
  void session(varnod::webengine::WebSocket& ws) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      ws_ = &ws;
      ++opened_;
    }
    cv_.notify_all();
    while (ws.Read()) {
    }
    std::lock_guard lock(mu_);
    ws_ = nullptr;
    if (!closing_) ++closedByPeer_;
    cv_.notify_all();
  }

  varnod::webengine::ModuleEngine engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  varnod::webengine::WebSocket* ws_ = nullptr;
  int active_ = 0, opened_ = 0, closedByPeer_ = 0;
  bool closing_ = false;
};

// A form stream that is opened and then never sends the form: the player leaves by
// itself instead of keeping the user on a page without a way out.
TEST_F(GuiDeadlines, TheServicePlayerLeavesAStreamThatSendsNoForm) {
  SilentFormStream services(script_);
  front_->Name("services", services.Port());
  ASSERT_NO_FATAL_FAILURE(PullDashboard());
  ASSERT_NO_FATAL_FAILURE(StepTo(kServiceTile[0], kServiceTile[1]));
  ASSERT_NO_FATAL_FAILURE(StepTo(kFirstRow[0], kFirstRow[1], "silent_stream_player"));
  ASSERT_TRUE(services.WaitOpened(10s)) << Log();
  const auto opened = std::chrono::steady_clock::now();
  const Bytes player = screen_;
  bool left = false;
  while (!left && std::chrono::steady_clock::now() - opened < 20s) {
    ASSERT_TRUE(Live()) << Log();
    screen_ = hook_->Screen();
    left = Changed(screen_, player, 0, 56) > 3000;
    std::this_thread::sleep_for(200ms);
  }
  KeepScreenshot("silent_stream_left", screen_);
  ASSERT_TRUE(left) << "the player stays on a stream that sends nothing\n" << Log();
  std::printf("the player left a stream that sent nothing after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened).count()));
  EXPECT_TRUE(services.WaitClosedByPeer(5s)) << "the player left its connection open";
}

// A start the services module takes and never answers: the notice comes at the start's
// deadline, and the row starts again.
TEST_F(GuiDeadlines, AStartThatIsNeverAnsweredFailsAtItsDeadlineAndTheRowStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(PullDashboard());
  ASSERT_NO_FATAL_FAILURE(StepTo(kServiceTile[0], kServiceTile[1], "start_menu"));
  ASSERT_NO_FATAL_FAILURE(Hold({"services"}, false));
  const Bytes menu = screen_;
  const auto tapped = std::chrono::steady_clock::now();
  Tap(kFirstRow[0], kFirstRow[1]);
  ASSERT_TRUE(farm_->WaitLine("request: services POST /start ", 10s, heldFrom_)) << farm_->All();
  // The notice dims the whole screen under its card.
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() - tapped < 20s) {
    ASSERT_TRUE(Live()) << Log();
    screen_ = hook_->Screen();
    shown = Changed(screen_, menu, 0, 56) > 100000;
    std::this_thread::sleep_for(100ms);
  }
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tapped);
  screen_ = Still();
  KeepScreenshot("start_failed", screen_);
  ASSERT_TRUE(shown) << "no notice of the failed start\n" << Log();
  std::printf("the failure of the held start was shown after %lld ms\n", static_cast<long long>(after.count()));
  EXPECT_GE(after.count(), 9000) << "before the deadline";

  // The notice's button, then the row once more: a second start goes out.
  ASSERT_TRUE(TapUntilChanged(kNoticeButton[0], kNoticeButton[1], 10s, 100000)) << "the notice stays";
  screen_ = Still();
  std::size_t next = heldFrom_;
  ASSERT_TRUE(farm_->WaitLine("request: services POST /start ", 1s, heldFrom_, &next));
  Tap(kFirstRow[0], kFirstRow[1]);
  EXPECT_TRUE(farm_->WaitLine("request: services POST /start ", 10s, next)) << "the row is dead\n" << farm_->All();
}

// A services module that answers its list with a body that is no list: the menu says
// that the list could not be had, as for a module that cannot be reached.
TEST_F(GuiDeadlines, AListThatIsNoJsonSaysWhyTheMenuIsEmpty) {
  const common::Json change{{"module", "services"}, {"method", "GET"}, {"path", "/list"}, {"raw", "<html>busy</html>"}};
  httplib::Client farm("127.0.0.1", farmResolver_);
  auto r = farm.Put("/farm/reply", change.dump(), "application/json");
  ASSERT_TRUE(r && r->status == 200);
  ASSERT_NO_FATAL_FAILURE(PullDashboard());
  ASSERT_NO_FATAL_FAILURE(StepTo(kServiceTile[0], kServiceTile[1]));
  ASSERT_TRUE(farm_->WaitLine("request: services GET /list ", 10s)) << farm_->All();
  bool said = false;
  for (const auto until = std::chrono::steady_clock::now() + 10s; !said && std::chrono::steady_clock::now() < until;) {
    screen_ = hook_->Screen();
    said = Inked(screen_, 24, kListTop, 776, 400) > 500;
    std::this_thread::sleep_for(200ms);
  }
  KeepScreenshot("not_json_menu", screen_);
  EXPECT_TRUE(said) << "the menu is empty without a word\n" << Log();
}

}  // namespace
}  // namespace gui_deadlines
