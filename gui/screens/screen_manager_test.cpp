#include "gui/screens/screen_manager.h"

#include <gtest/gtest.h>

#include <mutex>

#include "gui/glimra/separator.h"
#include "gui/glimra/test_util.h"
#include "gui/screens/screen_test_util.h"
#include "gui/testing/wait.h"
#include "server/core/modframe/resolver.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using sim::module_farm::Reply;

// Every text of an element tree, depth first.
void CollectTexts(const g::ElementPtr& e, std::vector<std::string>& out) {
  if (!e) return;
  if (auto t = std::dynamic_pointer_cast<g::Text>(e)) out.push_back(t->Value);
  for (const auto& c : e->GetChildren()) CollectTexts(c, out);
}
std::vector<std::string> TextsOf(const g::ElementPtr& e) {
  std::vector<std::string> out;
  CollectTexts(e, out);
  return out;
}

Reply Json(const std::string& text, int status = 200) { return Reply{status, common::Json::parse(text), {}, {}}; }

const char kScript[] = R"({"modules": {
  "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}}]},
  "services": {"routes": [{"method": "GET", "path": "/current_change_id", "status": 410,
                            "body": {"initial_code": 410, "message": "there is no service running currently"}}]},
  "settings": {"routes": [{"method": "GET", "path": "/settings", "body": [[
      {"ID": "screensaver_enabled", "Value": true}, {"ID": "screensaver_timeout_minutes", "Value": 1},
      {"ID": "snow_effect", "Value": true}]]}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]},
  "meridan-connect": {"routes": [{"method": "GET", "path": "/", "body": {"printer_name": "Цех 3"}}]}}})";

// A screen that records what the manager asked of it.
class Recorder : public Screen, public ScreenWithExit {
 public:
  struct Call {
    std::string what;
    ScreenIndex previous = 0;
    ScreenIndex id = 0;
    Point2D size;
    std::any data;
  };
  explicit Recorder(std::vector<Call>* log) : log_(log) {}
  g::ElementPtr Create(Point2D size, const Theme&, ScreenIndex previous, ScreenIndex id, const std::any& data) override {
    log_->push_back({"create", previous, id, size, data});
    return g::NewSeparator({}, size);
  }
  void Update(double, Point2D, const g::ElementList&) override { ++updates; }
  void OnScreenExit() override { log_->push_back({"exit", 0, 0, {}, {}}); }
  int updates = 0;

 private:
  std::vector<Call>* log_;
};

class ScreenManagerTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(kScript));
    ASSERT_TRUE(farm);
    farm_ = std::move(*farm);
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
    sm_ = std::make_unique<ScreenManager>(&glim_);
    sm_->TableFactory = [this](ScreenManager&) {
      ++tablesBuilt_;
      ScreenTable table(si::kTableLength);
      for (ScreenIndex i = 0; i <= si::kOperationsLogPrints; ++i) {
        if (i == 44) continue;  // an empty slot
        table[static_cast<std::size_t>(i)] = std::make_shared<Recorder>(&calls_);
      }
      return table;
    };
    sm_->Start(800, 480);
  }
  void TearDown() override {
    sm_->Stop();
    sm_.reset();
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    ToolkitTest::TearDown();
  }
  // `n` frames, each followed by the frames its change takes: a change that asks the
  // server first is carried out in the frame its answers arrive.
  void Frame(int n = 1) {
    for (int i = 0; i < n; ++i) {
      sm_->frame(0.016, {800, 480});
      for (const auto until = std::chrono::steady_clock::now() + 10s;
           sm_->ChangePending() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
        sm_->frame(0.016, {800, 480});
      }
    }
  }
  // The screens created, in order.
  std::vector<ScreenIndex> Created() const {
    std::vector<ScreenIndex> out;
    for (const auto& c : calls_) {
      if (c.what == "create") out.push_back(c.id);
    }
    return out;
  }
  void LoadJob(bool loaded) {
    farm_->SetReply("gcode-player", "POST", "/", Json(loaded ? R"({"reading_id": "r1"})" : R"({"reading_id": ""})"));
  }

  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  g::Glimra glim_;
  std::unique_ptr<ScreenManager> sm_;
  std::vector<Recorder::Call> calls_;
  int tablesBuilt_ = 0;
};

TEST_F(ScreenManagerTest, StartsOnTheStartupScreenWithoutTheHeader) {
  EXPECT_EQ(Created(), std::vector<ScreenIndex>{si::kStartup});
  EXPECT_EQ(calls_[0].size, (Point2D{800, 480}));
  EXPECT_EQ(sm_->FakeRoot()->Rows, (std::vector<double>{0, -1}));
  // Leaving screen 0 brings the 56 px header back, with the dashboard in it.
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  EXPECT_EQ(sm_->FakeRoot()->Rows, (std::vector<double>{56, -1}));
  EXPECT_EQ(calls_.back().size, (Point2D{800, 424}));
  EXPECT_EQ(calls_.back().previous, si::kStartup);
  EXPECT_FALSE(std::dynamic_pointer_cast<g::Separator>(sm_->FakeRoot()->Elements[0]));
  // Back to screen 0: the header is hidden again.
  sm_->RequestScreen(si::kStartup, {});
  Frame();
  EXPECT_EQ(sm_->FakeRoot()->Rows, (std::vector<double>{0, -1}));
  EXPECT_EQ(sm_->FakeRoot()->Elements[0]->GetOpacity(), 0);
}

TEST_F(ScreenManagerTest, SixRequestsFromATaskAreCarriedOutOnePerFrameInOrder) {
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (ScreenIndex id : {2, 3, 4, 5, 6, 10}) {
      sm_->RequestScreen(id, {});
      ++sent;
    }
  });
  for (int i = 0; i < 200 && sent.load() < 5; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 5);  // the sixth waits for room
  EXPECT_EQ(sm_->QueuedRequests(), 5u);
  Frame();
  sender.join();
  EXPECT_EQ(Created(), (std::vector<ScreenIndex>{0, 2}));
  Frame(5);
  EXPECT_EQ(Created(), (std::vector<ScreenIndex>{0, 2, 3, 4, 5, 6, 10}));
  // Each change saw the screen current when it was asked for.
  EXPECT_EQ(calls_.back().previous, 0);
}

TEST_F(ScreenManagerTest, RefusedAndRepeatedChanges) {
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  const std::size_t before = calls_.size();
  for (ScreenIndex id : {-2, 44, 45, 47, 100}) sm_->RequestScreen(id, {});
  Frame(5);
  EXPECT_EQ(calls_.size(), before);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
  // The current slot again: left, then created anew with itself as previous.
  sm_->RequestScreen(si::kStandby, std::string("again"));
  Frame();
  ASSERT_EQ(calls_.size(), before + 2);
  EXPECT_EQ(calls_[before].what, "exit");
  EXPECT_EQ(calls_[before + 1].previous, si::kStandby);
  EXPECT_EQ(std::any_cast<std::string>(calls_[before + 1].data), "again");
}

TEST_F(ScreenManagerTest, ThemeChanges) {
  const Theme shifted = theme::gThemeStockWithHueShift(120);
  // Queued requests are dropped for the theme change's target.
  sm_->RequestScreen(si::kStandby, {});
  sm_->RequestScreen(si::kPrint, {});
  sm_->RequestThemeChange(theme::gThemeStockWithHueShift(30), ScreenChangeRequest{0, si::kMonitoring, {}});
  sm_->RequestThemeChange(shifted, ScreenChangeRequest{0, si::kMaterialProfilesSelector, {}});
  Frame();
  EXPECT_EQ(Created(), (std::vector<ScreenIndex>{0, si::kMaterialProfilesSelector}));
  EXPECT_EQ(sm_->CurrentTheme(), shifted);
  EXPECT_EQ(tablesBuilt_, 2);
  EXPECT_EQ(sm_->QueuedRequests(), 0u);
  EXPECT_EQ(sm_->FakeRoot()->Rows, (std::vector<double>{56, -1}));
  Frame(3);
  EXPECT_EQ(Created().size(), 2u);
  // Without a target: the theme selector's road.
  sm_->RequestThemeChange(shifted);
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kControlSystemsToggles);
  EXPECT_EQ(calls_.back().previous, si::kThemeSelector);
  // A target that is refused leaves the standby screen rather than no screen.
  sm_->RequestThemeChange(shifted, ScreenChangeRequest{si::kStandby, 44, {}});
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
  EXPECT_NE(sm_->CurrentScreen(), nullptr);
}

TEST_F(ScreenManagerTest, MaintenanceScreensWhileAJobIsLoaded) {
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  LoadJob(true);
  const std::size_t before = calls_.size();
  sm_->RequestScreen(si::kNozzleSelection, {});
  Frame();
  EXPECT_EQ(calls_.size(), before);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
  ASSERT_TRUE(sm_->notify.IsActive());
  EXPECT_EQ(TextsOf(sm_->notify.CurrentCard()),
            (std::vector<std::string>{"Уведомление", "Во время печати это недоступно", "", "Ок"}));
  // The settings are entered and show the state.
  sm_->RequestScreen(si::kSettings, {});
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kSettings);
  EXPECT_TRUE(sm_->maintenanceDisabled);
}

TEST_F(ScreenManagerTest, APrintStartingElsewhereLeavesABackupScreen) {
  sm_->RequestScreen(si::kBackup, {});
  Frame();
  ASSERT_EQ(sm_->CurrentScreenId(), si::kBackup);
  EXPECT_FALSE(sm_->maintenanceDisabled);
  LoadJob(true);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sm_->CurrentScreenId() == si::kBackup && std::chrono::steady_clock::now() < deadline) {
    sm_->frame(0.1, {800, 480});
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sm_->CurrentScreenId(), si::kSettings);
  EXPECT_EQ(calls_.back().previous, si::kBackup);
}

// A maintenance check that answers while a change the user asked for still waits for the
// server must not start a change of its own in that one's place.
TEST_F(ScreenManagerTest, AMaintenanceAnswerDuringAChangeLeavesTheChangeAlone) {
  sm_->RequestScreen(si::kBackup, {});
  Frame();
  ASSERT_EQ(sm_->CurrentScreenId(), si::kBackup);
  LoadJob(true);
  // The standby screen's screensaver settings come slowly: the change waits for them while
  // the frames (and the backup screen's checks, were they still made) go on.
  farm_->SetReply("settings", "GET", "/settings",
                  Reply{200, common::Json::parse(R"([[{"ID": "screensaver_enabled", "Value": true}]])"), {}, 1500ms});
  sm_->RequestScreen(si::kStandby, {});
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  sm_->frame(0.1, {800, 480});
  while (sm_->ChangePending() && std::chrono::steady_clock::now() < deadline) {
    sm_->frame(0.1, {800, 480});
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
  EXPECT_EQ(calls_.back().id, si::kStandby);
}

TEST_F(ScreenManagerTest, HomeDecision) {
  EXPECT_EQ(sm_->GetHomeScreen(), si::kStandby);
  LoadJob(true);
  EXPECT_EQ(sm_->GetHomeScreen(), si::kPrint);
  farm_->SetReply("services", "GET", "/current_change_id", Json(R"({"id": 4})"));
  EXPECT_EQ(sm_->GetHomeScreen(), si::kServicePlayerMain);
  farm_->SetReply("services", "GET", "/current_change_id",
                  Json(R"({"initial_code": 425, "message": "service UI is not ready"})", 425));
  farm_->SetReply("gcode-player", "POST", "/", Json(R"({"initial_code": 500, "message": "x"})", 500));
  EXPECT_EQ(sm_->GetHomeScreen(), si::kPanic);
  // A playback that does not answer in time.
  farm_->SetReply("gcode-player", "POST", "/", Reply{200, common::Json::parse(R"({"reading_id": ""})"), {}, 4s});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sm_->GetHomeScreen(), si::kPanic);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // No server at all.
  modframe::SetResolverPortForTesting(1);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(sm_->GetHomeScreen(), si::kPanic);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(ScreenManagerTest, TheDashboardStaysOpenOnlyWhenTheRequestSaysSo) {
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  auto menu = sm_->pdMenu->Menu();
  ASSERT_TRUE(menu);
  menu->RequestOpen();
  sm_->RequestScreen(si::kPrint, widgets::pull_down::ScreenMockReq{"", true});
  Frame();
  EXPECT_EQ(menu->LastState(), g::ClampOpen);
  sm_->RequestScreen(si::kPrint, widgets::pull_down::ScreenMockReq{"", false});
  Frame();
  EXPECT_EQ(menu->LastState(), g::ClampClosed);
}

TEST_F(ScreenManagerTest, TheScreensaverRunsOnlyOnStandbyAndPrint) {
  struct Case {
    ScreenIndex screen;
    bool saver;
  } cases[] = {{si::kStandby, true}, {si::kTaskSelectorUSB, false}, {si::kPrint, true}, {si::kMonitoring, false}};
  for (const auto& c : cases) {
    sm_->RequestScreen(c.screen, {});
    Frame();
    ASSERT_EQ(sm_->CurrentScreenId(), c.screen);
    clock_.Advance(61s);  // the setting: one minute
    Frame();
    EXPECT_EQ(sm_->ScreenSaver().IsActive(), c.saver) << c.screen;
    g::SimpleInputEvent touch;
    sm_->ScreenSaver().handleActivity(&touch);
  }
}

TEST_F(ScreenManagerTest, SettingsAndThePrinterNameReachTheOverlays) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((!sm_->SnowEnabled() || sm_->PrinterNetName().empty()) && std::chrono::steady_clock::now() < deadline) {
    Frame();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sm_->SnowEnabled());
  EXPECT_EQ(sm_->PrinterNetName(), "Цех 3");
  EXPECT_EQ(sm_->ScreenSaverData().PrinterNetName, "Цех 3");
  // The screensaver data is replaced only when it differs.
  ScreensaverData d = sm_->ScreenSaverData();
  d.Progress = 0.5;
  sm_->setScreensaverData(d);
  EXPECT_EQ(sm_->ScreenSaverData().Progress, 0.5);
  sm_->setScreensaverPrinterType(11);
  EXPECT_EQ(sm_->ScreenSaverData().PrinterType, 11u);
  // A screen's data (the print screen's, the standby's empty one) carries no name nor
  // type: the manager keeps its own.
  ScreensaverData printing;
  printing.IsPrinting = true;
  printing.TaskName = "bracket.gcode";
  sm_->setScreensaverData(printing);
  EXPECT_EQ(sm_->ScreenSaverData().TaskName, "bracket.gcode");
  EXPECT_EQ(sm_->ScreenSaverData().PrinterNetName, "Цех 3");
  EXPECT_EQ(sm_->ScreenSaverData().PrinterType, 11u);
  sm_->setScreensaverData({});
  EXPECT_FALSE(sm_->ScreenSaverData().IsPrinting);
  EXPECT_EQ(sm_->ScreenSaverData().PrinterNetName, "Цех 3");
  EXPECT_EQ(sm_->ScreenSaverData().PrinterType, 11u);
}

// The playback watch of the manager: a print started from elsewhere whose job cannot be
// prepared ends before any screen sees it playing, and the new failure is told once over
// whatever screen is shown, the user left where they are. What the playback said before
// is no news; a new playback that fails the same way is; the print screen tells the end
// it sees itself, and what it told is not told again.
class PlaybackWatchTest : public ScreenManagerTest {
 protected:
  void SetUp() override {
    ScreenManagerTest::SetUp();
    sm_->PlaybackWatchPeriod = 10ms;
  }
  void Ended(const std::string& error) {
    farm_->SetReply("gcode-player", "POST", "/",
                    Reply{200, common::Json{{"reading_id", ""}, {"last_exit_reason", 404}, {"last_error", error}}, {}, {}});
  }
  void Playing() {
    farm_->SetReply("gcode-player", "POST", "/",
                    Reply{200, common::Json{{"reading_id", "r1"}, {"is_playing", true}}, {}, {}});
  }
  // Frames until the watch has read `n` more statuses.
  bool Reads(std::size_t n) {
    const auto reads = [&] { return farm_->Requests("gcode-player", "POST", "/").size(); };
    const std::size_t before = reads();
    return testkit::Eventually([&] {
      Frame();
      return reads() >= before + n;
    }, 10s, 5ms);
  }
  // The card on show once it holds `text`; none when none came within 10 s.
  g::ElementPtr CardWith(const std::string& text) {
    g::ElementPtr card;
    const bool shown = testkit::Eventually([&] {
      Frame();
      // The layer keeps the last card it showed after it went: only a card on show counts.
      card = sm_->notify.CurrentCard();
      const auto texts = TextsOf(card);
      return !sm_->notify.Idle() && std::find(texts.begin(), texts.end(), text) != texts.end();
    }, 10s, 5ms);
    return shown ? card : nullptr;
  }
  // The failure `error` is told once: its card, pressed away, and no second one.
  void ToldOnce(const std::string& error, ScreenIndex on) {
    auto card = CardWith("Не удалось подготовить файл");
    ASSERT_TRUE(card) << "the new failure was not told on screen " << on;
    const auto texts = TextsOf(card);
    EXPECT_NE(std::find(texts.begin(), texts.end(), error), texts.end()) << testing::PrintToString(texts);
    EXPECT_EQ(sm_->CurrentScreenId(), on) << "the notice took the screen";
    auto ok = screentest::ButtonWithText(card, "Понятно");
    ASSERT_TRUE(ok);
    ok->OnClickEvent(*ok);
    ASSERT_TRUE(testkit::Eventually([&] {
      Frame();
      return sm_->notify.Idle();
    }, 10s, 5ms)) << "the card stayed";
    NothingToldIn3Reads("the same failure was told twice on " + std::to_string(on));
  }
  // Three more reads of the watch raise no notice: `why` names what one would mean.
  void NothingToldIn3Reads(const std::string& why) {
    ASSERT_TRUE(Reads(3));
    Frame();
    EXPECT_TRUE(sm_->notify.Idle()) << why << ": " << testing::PrintToString(TextsOf(sm_->notify.CurrentCard()));
  }
};

TEST_F(PlaybackWatchTest, ANewFailureIsToldOnceOverAnyScreen) {
  Ended("старая ошибка");
  sm_->RequestScreen(si::kTaskSelectorPrintlists, {});
  Frame();
  ASSERT_TRUE(Reads(3));
  Frame();
  EXPECT_TRUE(sm_->notify.Idle()) << "the failure from before was told";

  const std::string missing = "Cannot open the job file: No such file or directory";
  Ended(missing);
  ASSERT_NO_FATAL_FAILURE(ToldOnce(missing, si::kTaskSelectorPrintlists));

  // Another start of the same missing job, seen playing for a moment, fails the same way.
  sm_->RequestScreen(si::kSettings, {});
  Frame();
  Playing();
  ASSERT_TRUE(Reads(2));
  Ended(missing);
  ASSERT_NO_FATAL_FAILURE(ToldOnce(missing, si::kSettings));
}

TEST_F(PlaybackWatchTest, WhatThePrintScreenToldIsNotToldAgain) {
  sm_->RequestScreen(si::kPrint, {});
  Frame();
  Playing();
  ASSERT_TRUE(Reads(2));
  // On the print screen the end is the screen's to tell; it leaves for standby after.
  Ended("нет места");
  ASSERT_TRUE(Reads(3));
  sm_->PlaybackEndTold(404, "нет места");
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  NothingToldIn3Reads("the print screen's end was told twice");

  // The print screen saw the end first and left before the watch read it.
  Playing();
  ASSERT_TRUE(Reads(2));
  sm_->PlaybackEndTold(404, "обрыв");
  Ended("обрыв");
  NothingToldIn3Reads("the print screen's end was told twice");
  // What it told stands for that end only: the next failure is told.
  Playing();
  ASSERT_TRUE(Reads(2));
  Ended("обрыв");
  ASSERT_NO_FATAL_FAILURE(ToldOnce("обрыв", si::kStandby));
}

// A playing status whose read began before the print screen told the end, and that comes
// after, is older than that end: it does not make the end news to tell again.
TEST_F(PlaybackWatchTest, APlayingStatusAskedBeforeTheEndWasToldLeavesItTold) {
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  Playing();
  ASSERT_TRUE(Reads(2));
  farm_->SetReply("gcode-player", "POST", "/",
                  Reply{200, common::Json{{"reading_id", "r1"}, {"is_playing", true}}, {}, 300ms});
  ASSERT_TRUE(Reads(1));  // under way, answered in 300 ms
  sm_->PlaybackEndTold(404, "обрыв");
  Ended("обрыв");
  NothingToldIn3Reads("the print screen's end was told twice");
}

// The watch reads on a task: a server that answers slowly holds no frame.
TEST_F(PlaybackWatchTest, ASlowServerHoldsNoFrame) {
  sm_->RequestScreen(si::kTaskSelectorPrintlists, {});
  Frame();
  farm_->SetReply("gcode-player", "POST", "/", Reply{200, common::Json{{"reading_id", ""}}, {}, 1500ms});
  auto longest = std::chrono::steady_clock::duration::zero();
  const auto reads = [&] { return farm_->Requests("gcode-player", "POST", "/").size(); };
  const std::size_t before = reads();
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && reads() < before + 2;) {
    const auto t0 = std::chrono::steady_clock::now();
    sm_->frame(0.016, {800, 480});
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(reads(), before + 2);
  EXPECT_LT(longest, 500ms);
}

}  // namespace
}  // namespace varnod::gui::screens
