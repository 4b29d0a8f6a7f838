#include "gui/serverside_notifications/serverside_notifications.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "gui/glimra/renderer/log.h"
#include "gui/screens/screen_requests/screen_requests.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/screens/tasks/file_retry.h"
#include "server/core/requests/generic_request.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/localization/localizations/localizations.h"
#include "server/modules/services/models/models.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::serverside_notifications {
namespace {

using namespace std::chrono_literals;
using sim::module_farm::Reply;
namespace sr = screens::screen_requests;

Reply Json(const std::string& text, int status = 200) { return Reply{status, common::Json::parse(text), {}, {}}; }

const char kScript[] = R"({"modules": {
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []},
                                       {"method": "DELETE", "path": "/n1", "body": null},
                                       {"method": "DELETE", "path": "/n2", "body": null}]},
  "gcode-player": {"routes": [{"method": "PUT", "path": "/cancel", "body": null},
                               {"method": "PUT", "path": "/retry_file", "body": null},
                               {"method": "POST", "path": "/", "body": {"is_playing": true, "reading_id": "r1"}}]},
  "services": {"routes": [{"method": "POST", "path": "/start/by-id",
                            "body": {"buttons": [], "layout": {"type": 9, "title": "Преднагрев"}, "id": 3}}]}}})";

// The screen manager and the notification layer as the notifications see them.
class Shell : public ScreenRequests {
 public:
  int GetHomeScreen() override { return 1; }
  shared_localization::Record GetLocale() override { return *modules::localization::RU(); }
  void RequestHome() override { RequestScreen(-1, {}); }
  void RequestScreen(int id, std::any data) override {
    std::lock_guard lock(mu);
    if (id >= 0) screen = id;
    screens.emplace_back(id, std::move(data));
    cv.notify_all();
  }
  bool NoticesIdle() override { return idle.load(); }
  int CurrentScreenId() const override { return screen.load(); }
  void Queue(notifications::Notification n) {
    std::lock_guard lock(mu);
    shown.push_back(std::move(n));
    cv.notify_all();
  }
  // The n-th notification queued, waited for.
  std::optional<notifications::Notification> Shown(std::size_t n, std::chrono::seconds wait = 10s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, wait, [&] { return shown.size() > n; })) return std::nullopt;
    return shown[n];
  }
  std::optional<std::pair<int, std::any>> Screen(std::size_t n, std::chrono::seconds wait = 10s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, wait, [&] { return screens.size() > n; })) return std::nullopt;
    return screens[n];
  }
  std::size_t ScreenCount() {
    std::lock_guard lock(mu);
    return screens.size();
  }

  std::atomic<bool> idle{true};
  std::atomic<int> screen{1};  // the screen the user is on
  std::mutex mu;
  std::condition_variable cv;
  std::vector<notifications::Notification> shown;
  std::vector<std::pair<int, std::any>> screens;
};

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(kScript));
    ASSERT_TRUE(farm);
    farm_ = std::move(*farm);
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
    previousLog_ = glimra::SetGuiLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    if (notifications_) notifications_->Stop();
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
    glimra::SetGuiLogSink(previousLog_);
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
  }
  void Run() {
    notifications_ = ServersideNotifications::SetupAndRun([this](notifications::Notification n) { shell_.Queue(n); },
                                                          &shell_);
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(logMu_);
    for (const auto& l : log_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static Notify Note(const std::string& id, std::vector<std::pair<std::string, std::string>> options) {
    Notify n;
    n.Id = id;
    n.Title = "Печать завершена";
    for (auto& [title, action] : options) n.ResolveOptions.emplace().push_back({title, action});
    if (options.empty()) n.ResolveOptions.reset();
    return n;
  }

  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  Shell shell_;
  std::shared_ptr<ServersideNotifications> notifications_;
  std::mutex logMu_;
  std::vector<std::string> log_;
  glimra::LogSink previousLog_;
};

TEST_F(NotificationsTest, OneAtATimeTheNextAfterTheFirstLeavesTheServer) {
  farm_->SetReply("notification-manager", "GET", "/",
                  Json(R"([{"id": "n1", "title": "Первое", "resolve_options": null},
                           {"id": "n2", "title": "Второе", "resolve_options": [{"title": "Ок", "action": "dismiss"}]}])"));
  Run();
  auto first = shell_.Shown(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Title, "Первое");
  EXPECT_EQ(first->Buttons, std::vector<std::string>{"Закрыть"});
  // Still listed: it is not shown again.
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(shell_.Shown(1, 0s));
  ASSERT_TRUE(first->PressedCallbackChan->Send(0));
  ASSERT_TRUE(farm_->WaitForRequests("notification-manager", "DELETE", "/n1", 1, 5s));
  farm_->SetReply("notification-manager", "GET", "/",
                  Json(R"([{"id": "n2", "title": "Второе", "resolve_options": [{"title": "Ок", "action": "dismiss"}]}])"));
  auto second = shell_.Shown(1, 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Title, "Второе");
  EXPECT_EQ(second->Buttons, std::vector<std::string>{"Ок"});
  EXPECT_TRUE(Logged("[notif] selected button is invalid"));
  ASSERT_TRUE(second->PressedCallbackChan->Send(0));
  ASSERT_TRUE(farm_->WaitForRequests("notification-manager", "DELETE", "/n2", 1, 5s));
}

// A manager that takes a poll and never answers ends the poll at its limit, and the next
// poll shows what the manager lists then; an answer whose call is never answered ends
// too, instead of holding its task for ever.
TEST_F(NotificationsTest, CallsTheManagerNeverAnswersEndAtTheirLimit) {
  constexpr std::chrono::milliseconds kHeld = 600s;
  farm_->SetReply("notification-manager", "GET", "/", Reply{200, common::Json::array(), {}, kHeld});
  Run();
  ASSERT_TRUE(farm_->WaitForRequests("notification-manager", "GET", "/", 1, 5s));
  farm_->SetReply("notification-manager", "GET", "/", Json(R"([{"id": "n1", "title": "Первое", "resolve_options": null}])"));
  auto first = shell_.Shown(0, 15s);
  ASSERT_TRUE(first) << "the held poll was never given up";
  EXPECT_EQ(first->Title, "Первое");

  farm_->SetReply("services", "POST", "/start/by-id", Reply{200, common::Json::object(), {}, kHeld});
  auto answered = std::async(std::launch::async, [this] {
    notifications_->answer(Note("n1", {{"Преднагрев", "services:preheat"}}), 0);
  });
  EXPECT_EQ(answered.wait_for(20s), std::future_status::ready) << "the procedure's start was never given up";
  EXPECT_EQ(shell_.ScreenCount(), 0u);
  EXPECT_TRUE(Logged("[notif] unable to start service"));
  ASSERT_TRUE(first->PressedCallbackChan->Send(0));  // its task ends with the press
}

// The layer closes a card's channel when a local notice takes its place: the server's
// notification comes back once the local notice is gone, for as long as it is first in
// the server's list, and its choice is carried out when the user makes it.
TEST_F(NotificationsTest, AReplacedNotificationIsShownAgainWhenTheLocalNoticeIsGone) {
  farm_->SetReply("notification-manager", "GET", "/",
                  Json(R"([{"id": "n1", "title": "Файл потерян",
                            "resolve_options": [{"title": "Отменить печать", "action": "file_lost:cancel"}]}])"));
  Run();
  auto first = shell_.Shown(0);
  ASSERT_TRUE(first);
  shell_.idle = false;  // the local notice is up
  first->PressedCallbackChan->Close();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(shell_.Shown(1, 0s)) << "shown again over the local notice";
  shell_.idle = true;
  auto again = shell_.Shown(1, 5s);
  ASSERT_TRUE(again) << "the replaced notification never came back";
  EXPECT_EQ(again->Title, "Файл потерян");
  EXPECT_EQ(again->Buttons, std::vector<std::string>{"Отменить печать"});
  ASSERT_TRUE(again->PressedCallbackChan->Send(0));
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/cancel", 1, 5s));
  EXPECT_EQ(farm_->Requests("notification-manager", "DELETE", "/n1").size(), 1u);
  // Answered: not shown again while the server still lists it.
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(shell_.Shown(2, 0s));

  // One that has left the server's list when its card goes away is not brought back.
  // The list changes first and a few polls go by, so no list that still held it can be
  // on its way: one polled after the card went away would rightly bring it back.
  farm_->SetReply("notification-manager", "GET", "/",
                  Json(R"([{"id": "n2", "title": "Второе", "resolve_options": null}])"));
  auto second = shell_.Shown(2, 5s);
  ASSERT_TRUE(second);
  const auto pollsAfter = [this](std::size_t more) {
    const std::size_t polls = farm_->Requests("notification-manager", "GET", "/").size();
    return farm_->WaitForRequests("notification-manager", "GET", "/", polls + more, 10s);
  };
  farm_->SetReply("notification-manager", "GET", "/", Json("[]"));
  ASSERT_TRUE(pollsAfter(3));
  second->PressedCallbackChan->Close();
  ASSERT_TRUE(pollsAfter(3));
  EXPECT_FALSE(shell_.Shown(3, 0s));
}

TEST_F(NotificationsTest, ActionsOfTheResolveOptions) {
  struct Case {
    std::string action;
    std::function<void()> setup;
    int screen;  // -2: no screen change
    std::string log;
  };
  const std::vector<Case> cases = {
      {"services:preheat", [] {}, 9, ""},
      {"file_lost:cancel", [] {}, -2, ""},
      {"file_lost:select", [] {}, 6, ""},
      {"file_lost:select",
       [&] { farm_->SetReply("gcode-player", "PUT", "/retry_file", Json(R"({"initial_code": 409, "message": "x"})", 409)); },
       4, ""},
      {"file_lost:select",
       [&] { farm_->SetReply("gcode-player", "PUT", "/retry_file", Json(R"({"initial_code": 404, "message": "x"})", 404)); },
       4, ""},
      {"file_lost:select",
       [&] { farm_->SetReply("gcode-player", "PUT", "/retry_file", Json(R"({"initial_code": 400, "message": "x"})", 400)); },
       -2, "[notif] file retry is not possible: "},
      {"file_lost:select",
       [&] { farm_->SetReply("gcode-player", "PUT", "/retry_file", Json(R"({"initial_code": 500, "message": "x"})", 500)); },
       4, "[notif] unable to retry the file after loss: "},
      {R"(print_start:{"path": "/a.gcode", "printlist": 7})", [] {}, -2, "[notif] startprint payload is not json"},
      {"print_start:not json", [] {}, -2, "[notif] startprint payload is not json"},
      {"dismiss", [] {}, -2, ""},
  };
  for (const auto& c : cases) {
    c.setup();
    const std::size_t before = shell_.ScreenCount();
    auto self = ServersideNotifications::SetupAndRun([this](notifications::Notification x) { shell_.Queue(x); }, &shell_);
    self->answer(Note("n1", {{"Действие", c.action}}), 0);
    self->Stop();  // after the answer: a stopped interface waits for no module
    if (c.screen == -2) {
      EXPECT_EQ(shell_.ScreenCount(), before) << c.action;
    } else {
      auto screen = shell_.Screen(before, 1s);
      ASSERT_TRUE(screen) << c.action;
      EXPECT_EQ(screen->first, c.screen) << c.action;
      if (c.screen == 9) {
        EXPECT_EQ(std::any_cast<modules::services::FullForm>(screen->second).layout.title, "Преднагрев");
      }
      if (c.screen == 4) {
        EXPECT_NO_THROW((void)std::any_cast<sr::RecoverFileRequest>(screen->second));
      }
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(c.log)) << c.action;
    }
  }
  auto started = farm_->Requests("services", "POST", "/start/by-id");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(common::Json::parse(started[0].body), common::Json::parse(R"({"service_id": "preheat"})"));
  EXPECT_EQ(farm_->Requests("gcode-player", "PUT", "/cancel").size(), 1u);
  EXPECT_EQ(farm_->Requests("gcode-player", "PUT", "/retry_file").front().body, "{}");
}

// A resolve the manager fails (its LED call timed out, say) leaves the notification first
// in its list: the card comes back, the button's action waits for a resolve that worked,
// and the notifications behind it follow.
TEST_F(NotificationsTest, AFailedResolveShowsTheCardAgain) {
  farm_->SetReply("notification-manager", "GET", "/",
                  Json(R"([{"id": "n1", "title": "Файл потерян",
                            "resolve_options": [{"title": "Отменить печать", "action": "file_lost:cancel"}]},
                           {"id": "n2", "title": "Второе", "resolve_options": null}])"));
  farm_->SetReply("notification-manager", "DELETE", "/n1",
                  Json(R"({"initial_code": 500, "message": "set notification LED effect: Zeltor request timed out"})", 500));
  Run();
  auto first = shell_.Shown(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->PressedCallbackChan->Send(0));
  ASSERT_TRUE(farm_->WaitForRequests("notification-manager", "DELETE", "/n1", 1, 5s));
  auto again = shell_.Shown(1, 5s);
  ASSERT_TRUE(again) << "the unresolved notification was never shown again";
  EXPECT_EQ(again->Title, "Файл потерян");
  EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/cancel").empty()) << "acted on without a resolve";

  farm_->SetReply("notification-manager", "DELETE", "/n1", Reply{200, std::nullopt, {}, {}});
  ASSERT_TRUE(again->PressedCallbackChan->Send(0));
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/cancel", 1, 5s));
  farm_->SetReply("notification-manager", "GET", "/",
                  Json(R"([{"id": "n2", "title": "Второе", "resolve_options": null}])"));
  auto second = shell_.Shown(2, 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Title, "Второе");
  ASSERT_TRUE(second->PressedCallbackChan->Send(0));
  ASSERT_TRUE(farm_->WaitForRequests("notification-manager", "DELETE", "/n2", 1, 5s));
}

TEST_F(NotificationsTest, AVanishedNotificationIsNotActedOn) {
  farm_->SetReply("notification-manager", "DELETE", "/n1", Json(R"({"initial_code": 404, "message": "gone"})", 404));
  auto self = ServersideNotifications::SetupAndRun([this](notifications::Notification x) { shell_.Queue(x); }, &shell_);
  self->Stop();
  self->answer(Note("n1", {{"Отменить", "file_lost:cancel"}}), 0);
  EXPECT_TRUE(Logged("[notif] unable to resolve"));
  EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/cancel").empty());
}

TEST_F(NotificationsTest, PrintAgainAsksToClearThePlatformFirst) {
  auto self = ServersideNotifications::SetupAndRun([this](notifications::Notification x) { shell_.Queue(x); }, &shell_);
  self->Stop();
  const auto note = Note("n1", {{"Повторить печать", R"(print_start:{"path": "/media/usb/a/b.gcode", "printlist": "p7"})"}});
  for (int press : {0, 1}) {
    std::thread answering([&] { self->answer(note, 0); });
    auto dialog = shell_.Shown(static_cast<std::size_t>(press));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->Title, modules::localization::RU()->TaskPreview.ClearPlatform.Title);
    EXPECT_EQ(dialog->Buttons, (std::vector<std::string>{modules::localization::RU()->Services.Common.CancelButtonLabel,
                                         modules::localization::RU()->Services.Common.ContinueButtonLabel}));
    ASSERT_TRUE(dialog->PressedCallbackChan->Send(press));
    answering.join();
  }
  ASSERT_EQ(shell_.ScreenCount(), 1u);
  // A question another notice took away prints nothing; it is asked again when the layer
  // is free.
  std::thread answering([&] { self->answer(note, 0); });
  auto replaced = shell_.Shown(2);
  ASSERT_TRUE(replaced);
  replaced->PressedCallbackChan->Close();
  auto asked_again = shell_.Shown(3);
  ASSERT_TRUE(asked_again);
  EXPECT_EQ(asked_again->Title, modules::localization::RU()->TaskPreview.ClearPlatform.Title);
  EXPECT_EQ(shell_.ScreenCount(), 1u);
  ASSERT_TRUE(asked_again->PressedCallbackChan->Send(0));
  answering.join();
  ASSERT_EQ(shell_.ScreenCount(), 1u);
  auto screen = shell_.Screen(0);
  EXPECT_EQ(screen->first, 5);
  const auto& req = std::any_cast<const sr::TaskPreviewRequest&>(screen->second);
  EXPECT_EQ(req.File.Name, "b.gcode");
  EXPECT_EQ(req.File.Path, "/media/usb/a/b.gcode");
  EXPECT_TRUE(req.File.IsFile);
  EXPECT_EQ(req.PrintlistID, "p7");
}

// "Выбрать файл" when the player answers the retry only after reading the whole file, later
// than the answer's own calls may take (the thread's deadline here stands for that limit):
// meanwhile the user is told that the file is being checked. What the player then says is
// told as it is: the print screen once it accepts, a slow 404 or 400 as a quick one is (the
// file list, the log), and a player still silent at the retry's limit as no answer yet,
// which leaves the user on the print screen rather than on the file list. The notice that
// tells the outcome takes the check's card down.
TEST_F(NotificationsTest, ASlowFileRetryIsToldAsACheckAndOnlyARefusalAsOne) {
  struct Case {
    const char* name;
    Reply reply;
    std::chrono::milliseconds retry_limit;
    int screen;              // -2: none
    std::string told;        // the subtitle of the notice that replaces the check's card
    std::string log;
  };
  const auto refusal = [](int code, const char* message, std::chrono::milliseconds delay) {
    return Reply{code, common::Json{{"initial_code", code}, {"message", message}}, {}, delay};
  };
  const std::vector<Case> cases = {
      {"accepted", Reply{200, std::nullopt, {}, 2500ms}, screens::kFileRetryLimit, 6, "Печать продолжается", ""},
      {"404", refusal(404, "stat /media/usb0/a.gcode: No such file or directory", 2000ms), screens::kFileRetryLimit, 4,
       "Не удалось продолжить печать", ""},
      {"400", refusal(400, "Playback is not waiting for a file", 2000ms), screens::kFileRetryLimit, -2,
       "Печать не ждёт файла", "[notif] file retry is not possible: "},
      {"no answer", Reply{200, std::nullopt, {}, 4000ms}, 2000ms, 6, "Ответа о файле пока нет",
       "[notif] no answer to the file retry yet: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    farm_->SetReply("gcode-player", "PUT", "/retry_file", c.reply);
    screens::SetFileRetryLimitForTesting(c.retry_limit);
    const auto subtitles = [&](std::size_t from) {
      std::lock_guard lock(shell_.mu);
      std::vector<std::string> out;
      for (std::size_t i = from; i < shell_.shown.size(); ++i) out.push_back(shell_.shown[i].Subtitle);
      return out;
    };
    const std::size_t shown = subtitles(0).size();
    const std::size_t moves = shell_.ScreenCount();
    auto self = ServersideNotifications::SetupAndRun([this](notifications::Notification x) { shell_.Queue(x); }, &shell_);
    auto answered = std::async(std::launch::async, [&] {
      const requests::CallDeadline old_limit(std::chrono::steady_clock::now() + 500ms);
      self->answer(Note("n1", {{"Выбрать файл", "file_lost:select"}}), 0);
    });
    const auto card = shell_.Shown(shown, 5s);
    EXPECT_TRUE(card && card->Subtitle == "Файл проверяется") << "nothing said while the file was checked";
    EXPECT_TRUE(card && card->Buttons == std::vector<std::string>{"Скрыть"});
    EXPECT_EQ(shell_.ScreenCount(), moves) << "the screen changed before the player answered";
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    self->Stop();
    std::vector<int> opened;
    for (std::size_t i = moves; i < shell_.ScreenCount(); ++i) opened.push_back(shell_.Screen(i, 0s)->first);
    EXPECT_EQ(opened, c.screen == -2 ? std::vector<int>{} : std::vector<int>{c.screen});
    EXPECT_EQ(subtitles(shown), (std::vector<std::string>{"Файл проверяется", c.told}));
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(c.log));
    }
  }
  EXPECT_FALSE(Logged("[notif] unable to retry the file after loss")) << "a slow answer was taken for a failure";
  screens::SetFileRetryLimitForTesting(screens::kFileRetryLimit);
}

// A retry asked while another one is checked sends nothing (the player would answer it
// only after the first, as "not waiting for a file"): the check's card comes back, and
// the first retry's outcome is the one told.
TEST_F(NotificationsTest, ARetryAskedWhileOneIsCheckedShowsTheCheckAgainAndSendsNothing) {
  farm_->SetReply("gcode-player", "PUT", "/retry_file", Reply{200, std::nullopt, {}, 1500ms});
  auto self = ServersideNotifications::SetupAndRun([this](notifications::Notification x) { shell_.Queue(x); }, &shell_);
  const auto select = Note("n1", {{"Выбрать файл", "file_lost:select"}});
  auto first = std::async(std::launch::async, [&] { self->answer(select, 0); });
  EXPECT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/retry_file", 1, 5s));
  self->answer(select, 0);
  const auto card = shell_.Shown(0, 0s);
  EXPECT_TRUE(card && card->Subtitle == "Файл проверяется") << "the second pick did not show the check";
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  self->Stop();
  EXPECT_EQ(farm_->Requests("gcode-player", "PUT", "/retry_file").size(), 1u);
  std::vector<std::string> told;
  for (std::size_t i = 0; shell_.Shown(i, 0s); ++i) told.push_back(shell_.Shown(i, 0s)->Subtitle);
  EXPECT_EQ(told, (std::vector<std::string>{"Файл проверяется", "Печать продолжается"}));
  ASSERT_EQ(shell_.ScreenCount(), 1u);
  EXPECT_EQ(shell_.Screen(0, 0s)->first, 6);
}

// "Выбрать файл", the check's card hidden, and the user opens another screen before the
// player answers: the outcome takes no screen and is told by a notice. A refusal there
// leaves the user no list to pick from, so the print's own file is asked for again with
// the player's notice on a refusal: its file-lost notice, the way back, comes again.
TEST_F(NotificationsTest, AnOutcomeWhileTheUserIsElsewhereIsToldAndTakesNoScreen) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string told;
    std::vector<common::Json> sent;  // the bodies of the retries
  };
  const Reply refused{404, common::Json{{"initial_code", 404}, {"message", "stat /media/usb0/a.gcode: gone"}}, {}, {}};
  Reply slowly_refused = refused;
  slowly_refused.delay = 2000ms;
  const std::vector<Case> cases = {
      {"accepted", {Reply{200, std::nullopt, {}, 2000ms}}, "Печать продолжается", {common::Json::object()}},
      {"refused", {slowly_refused, refused}, "Не удалось продолжить печать",
       {common::Json::object(), common::Json{{"notify", true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(farm_->SetReplies("gcode-player", "PUT", "/retry_file", c.replies));
    farm_->ClearRequests();
    shell_.screen = 6;
    const std::size_t shown = [&] {
      std::lock_guard lock(shell_.mu);
      return shell_.shown.size();
    }();
    const std::size_t moves = shell_.ScreenCount();
    auto self = ServersideNotifications::SetupAndRun([this](notifications::Notification x) { shell_.Queue(x); }, &shell_);
    auto answered =
        std::async(std::launch::async, [&] { self->answer(Note("n1", {{"Выбрать файл", "file_lost:select"}}), 0); });
    const auto card = shell_.Shown(shown, 5s);
    ASSERT_TRUE(card && card->Subtitle == "Файл проверяется");
    ASSERT_TRUE(card->PressedCallbackChan->Send(0));  // "Скрыть"
    shell_.screen = 13;                                // the settings, say
    ASSERT_EQ(answered.wait_for(15s), std::future_status::ready);
    self->Stop();
    EXPECT_EQ(shell_.ScreenCount(), moves) << "the outcome took the screen";
    const auto told = shell_.Shown(shown + 1, 0s);
    EXPECT_TRUE(told && told->Subtitle == c.told);
    std::vector<common::Json> sent;
    for (const auto& r : farm_->Requests("gcode-player", "PUT", "/retry_file")) {
      sent.push_back(common::Json::parse(r.body));
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// The module's 504 to a start (the procedure runs but showed no form within its second)
// opens the player without a form, which waits for the first one; a refusal opens nothing.
TEST_F(NotificationsTest, AProcedureStartedWithoutAFormOpensThePlayer) {
  struct Row {
    const char* what;
    Reply reply;
    bool opensPlayer;
  };
  const Row rows[] = {
      {"the module's 504",
       Json(R"({"initial_code": 504, "message": "service did not produce a form within one second"})", 504), true},
      {"a refusal", Reply{409, std::nullopt, "", {}}, false},
  };
  Run();  // stopped by the fixture, whatever the rows found
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    farm_->SetReply("services", "POST", "/start/by-id", r.reply);
    const std::size_t before = shell_.ScreenCount();
    notifications_->answer(Note("n1", {{"Преднагрев", "services:preheat"}}), 0);
    if (!r.opensPlayer) {
      EXPECT_EQ(shell_.ScreenCount(), before);
      EXPECT_TRUE(Logged("[notif] unable to start service \"preheat\""));
      continue;
    }
    auto screen = shell_.Screen(before, 1s);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->first, 9);
    const auto* start = std::any_cast<screens::ServicePlayerStartRequest>(&screen->second);
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->Form);
  }
}

}  // namespace
}  // namespace varnod::gui::serverside_notifications
