// The about-printer, backup and data-reset screens: their rules as tables, and the
// screens in a real screen manager against stand-ins for the modules they ask (the
// backup manager, the mileage and hardware modules, the LED manager's client), against
// modules that never answer, and against a print player that answers late; the real
// build-metadata module answers the about screen and the real backup manager fails a
// reset. The real backup manager, LED manager and the rest meet these screens in the
// end-to-end test (tests/e2e/gui_system).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>

#include "common/flags.h"
#include "common/format.h"
#include "gui/glimra/test_util.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/screen_test_util.h"
#include "gui/screens/service_menu/hidden_services.h"
#include "gui/screens/settings/settings_requests.h"
#include "gui/screens/system/about.h"
#include "gui/screens/system/backup.h"
#include "gui/screens/system/codes.h"
#include "gui/screens/system/reset.h"
#include "gui/screens/system/screen_calls.h"
#include "gui/testing/silent_peer.h"
#include "gui/testing/wait.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/requests/request_error.h"
#include "server/modules/backup_manager/module/backup_manager.h"
#include "server/modules/build_metadata/module/build_metadata.h"
#include "server/modules/led_manager/api_client/led_manager_api_client.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace led = modules::led_manager;
using common::Json;
using screentest::BlankScreen;
using screentest::ButtonWithText;
using screentest::TextsOf;
using namespace std::chrono_literals;

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// ---- Rules ----

TEST(AboutRules, SoftwareVersion) {
  struct Case {
    std::string raw;
    bool show_raw;
    std::string shown;
  };
  const Case cases[] = {
      {"2.5.13", false, "2.5.13"},
      {"2.5.13-rc1.4", false, "2.5.13"},
      {" 7 .10 . 3beta", false, "7.10.3"},
      {"2.5", false, "2.5"},                // two parts: raw
      {"v2.5.13", false, "v2.5.13"},        // a part starting with a letter: raw
      {"2..13", false, "2..13"},            // an empty part: raw
      {"unknown", false, "unknown"},
      {"2.5.13-rc1.4", true, "2.5.13-rc1.4"},  // five taps: raw even when it parses
  };
  for (const auto& c : cases) EXPECT_EQ(softwareVersion(c.raw, c.show_raw), c.shown) << c.raw;
}

TEST(AboutRules, MileageTimeToTheNearestMinute) {
  const std::pair<double, std::string> cases[] = {
      {5399, "1 ч 30 мин"}, {59, "0 ч 1 мин"}, {29, "0 ч 0 мин"}, {0, "0 ч 0 мин"},
      {360000, "100 ч 0 мин"}, {-5, "0 ч 0 мин"}, {std::nan(""), "0 ч 0 мин"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatMileageTime(seconds), text) << seconds;
}

TEST(AboutRules, CellsWithAndWithoutData) {
  aboutData full;
  full.Type = 14;
  full.Serial = "SN-1";
  full.HardwareConfig = hwdata::HardwareConfig{1, 2, 0, 10, 3, 0};
  full.BuildMeta = {"3.1.4-dev", "now"};
  full.Mileage = {12.345, 5399};
  full.HasMileage = true;
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(aboutEntries(full, false), (Entries{{"Модель принтера", "Велмар КМ ПРО С2"},
                                                {"Версия ПО", "3.1.4"},
                                                {"Серийный номер", "SN-1"},
                                                {"Версия сборки", "120A30"},
                                                {"Пластика использовано", "12.35 м"},
                                                {"Время печати", "1 ч 30 мин"}}));
  // Nothing could be read.
  EXPECT_EQ(aboutEntries(aboutData{}, false), (Entries{{"Модель принтера", "UNKNOWN"},
                                                       {"Версия ПО", "unknown"},
                                                       {"Серийный номер", ""},
                                                       {"Версия сборки", "не поддерживается"},
                                                       {"Пластика использовано", "не поддерживается"},
                                                       {"Время печати", "не поддерживается"}}));
}

TEST(AboutRules, TapSequences) {
  const HiddenCodes codes{"1234", "6543", "86539"};
  struct Case {
    std::vector<int> cells;
    ScreenIndex target;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, si::kControlSystemsToggles},
      {{6, 5, 4, 3}, si::kServicesSelector},
      {{1, 2, 3, 4, 5}, si::kSettings},                  // the fifth tap starts over: "5"
      {{5, 5, 5, 5, 1, 2, 3, 4}, si::kControlSystemsToggles},  // eight taps: the last four count
      {{9, 1, 2, 3, 4}, si::kSettings},                  // five taps: "4"
      {{1, 2, 3}, si::kSettings},
      {{}, si::kSettings},
  };
  for (const auto& c : cases) {
    TapCodeInput input;
    for (int cell : c.cells) input.Tap(cell);
    EXPECT_EQ(codeTarget(input.Value(), codes), c.target) << ::testing::PrintToString(c.cells);
  }
}

// The built-in codes can be typed where they are entered; the configured ones must be.
TEST(HiddenCodesConfig, DefaultsCanBeTypedAndBadCodesAreRefused) {
  EXPECT_TRUE(CheckCellCode(kDefaultDebugCode));
  EXPECT_TRUE(CheckCellCode(kDefaultHiddenServicesCode));
  EXPECT_NE(std::string(kDefaultDebugCode), kDefaultHiddenServicesCode);
  EXPECT_TRUE(CheckPadCode(kDefaultPanicPadCode));
  for (const char* bad : {"4381", "6174", "123", "12345", "12a4", ""}) EXPECT_FALSE(CheckCellCode(bad)) << bad;
  for (const char* bad : {"", "1230", "1234567890", "12x"}) EXPECT_FALSE(CheckPadCode(bad)) << bad;

  const HiddenCodes saved = ProcessHiddenCodes();
  struct Case {
    std::vector<std::string> args;
    common::FlagSet::Outcome outcome;
  };
  const Case cases[] = {
      {{"--debug_code=3456", "--services_code=6611", "--panic_code=111"}, common::FlagSet::Outcome::kOk},
      {{"--debug_code=4381"}, common::FlagSet::Outcome::kError},
      {{"--panic_code=1230"}, common::FlagSet::Outcome::kError},
  };
  for (const auto& c : cases) {
    common::FlagSet flags("varnod");
    RegisterCodeFlags(flags);
    std::ostringstream out;
    EXPECT_EQ(flags.Parse(c.args, out), c.outcome) << out.str();
  }
  EXPECT_EQ(ProcessHiddenCodes().DebugCode, "3456");
  EXPECT_EQ(ProcessHiddenCodes().HiddenServicesCode, "6611");
  EXPECT_EQ(ProcessHiddenCodes().PanicPadCode, "111");
  ProcessHiddenCodes() = saved;
}

TEST(BackupRules, SizeLabels) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {-5, "-5 Б"},
      {1024, "1.0 КБ"},
      {1536, "1.5 КБ"},
      {1024 * 1024 - 1, "1024.0 КБ"},  // printed rounded, still below the next unit
      {1024 * 1024, "1.0 МБ"},
      {std::int64_t{3} << 30, "3.0 ГБ"},
      {std::int64_t{5} << 50, "5120.0 ТБ"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(backupSizeLabel(bytes), text) << bytes;
}

TEST(BackupRules, PartsOfABackup) {
  EXPECT_EQ(backupOptions(true, true, true), "Настройки, Материалы, Принтлисты");
  EXPECT_EQ(backupOptions(false, true, false), "Материалы");
  EXPECT_EQ(backupOptions(true, false, true), "Настройки, Принтлисты");
  EXPECT_EQ(backupOptions(false, false, false), "");
}

TEST(BackupRules, WaitTextAndTimeLimits) {
  const std::pair<std::chrono::milliseconds, std::string> waits[] = {
      {0ms, "Подождите..."}, {999ms, "Подождите..."}, {1000ms, "Подождите... 0:01"}, {65'400ms, "Подождите... 1:05"},
      {3'600'000ms, "Подождите... 60:00"},
  };
  for (const auto& [waited, text] : waits) EXPECT_EQ(backupWaitText(waited), text) << waited.count();

  // A backup may take its base time and a second per MiB of the parts chosen.
  BackupScreen::Timings t;
  t.backupBase = 120s;
  t.backupBytesPerSecond = 1 << 20;
  const Space space{std::int64_t{10} << 20, std::int64_t{600} << 20, -1};
  EXPECT_EQ(backupTimeLimit({true, true, true, ""}, space, t), 730s);
  EXPECT_EQ(backupTimeLimit({true, false, true, ""}, space, t), 130s);
  EXPECT_EQ(backupTimeLimit({false, false, false, ""}, Space{}, t), 120s);
}

// What a reset or a restore that failed part-way tells: what was done, what was not, the
// owner's words (not the request layer's made-up text), and the restart when the
// settings went.
TEST(PartlyDoneRules, ResetsAndRestores) {
  namespace bm = modules::backup_manager;
  const ResetRequest settings_and_more{true, true, true, true, true, false, true};
  const struct {
    ResetRequest request;
    bm::PartialReset partial;
    std::string text;
  } resets[] = {
      {settings_and_more, {{"settings", "nozzleAlignment", "cleanerPositions", "systemStates"}, "materials refused"},
       "Сброшено: Все настройки. Не сброшено: Материалы, Журнал событий. materials refused. "
       "Перезапустите принтер для применения настроек."},
      {{false, true, false, false, false, true, false}, {{"nozzleAlignment"}, "disk full."},
       "Сброшено: Совмещение сопел. Не сброшено: Принтлисты. disk full. Перезапустите принтер для применения настроек."},
      {{false, false, false, false, true, true, false},
       {{"materials"}, std::string(requests::kMadeUpMessageHead) + ": EOF; raw body: \"\""},
       "Сброшено: Материалы. Не сброшено: Принтлисты."},
  };
  for (const auto& c : resets) EXPECT_EQ(resetPartlyDoneText(c.request, c.partial), c.text);

  const struct {
    Backup parts;
    bm::PartialRestore partial;
    std::string text;
  } restores[] = {
      {{"d", true, true, true}, {"printlists", "printlists refused"},
       "Загружено: Материалы. Не загружено: Настройки, Принтлисты. printlists refused."},
      {{"d", true, false, true}, {"storage", "disk full"}, "Загружено: Принтлисты. Не загружено: Настройки. disk full."},
      {{"d", true, true, false}, {"", "sync did not finish successfully"},
       "Загружено: Настройки, Материалы. sync did not finish successfully. Перезапустите принтер для применения всех настроек."},
  };
  for (const auto& c : restores) EXPECT_EQ(restorePartlyDoneText(c.parts, c.partial), c.text);

  EXPECT_EQ(backupStillRunsText(false, 180s),
            "Сервер принтера не ответил за 3 мин. Резервная копия, возможно, ещё сохраняется: не отключайте накопитель. "
            "Проверить её можно позже через «Загрузить».");
}

TEST(ScreenCalls, AnAnswerAReplacedQuestionAndACallThatTakesTooLong) {
  common::Channel<int> answer(1);
  EXPECT_FALSE(questionAnswer(answer)) << "open, not answered yet";
  ASSERT_TRUE(answer.TrySend(1));
  EXPECT_TRUE(questionAnswer(answer)->Is(1));
  // Replaced: the layer closed the channel; a press that came first still counts, and the
  // replacement is no press of any button.
  ASSERT_TRUE(answer.TrySend(0));
  answer.Close();
  EXPECT_TRUE(questionAnswer(answer)->Is(0));
  const auto replaced = questionAnswer(answer);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->Replaced());
  EXPECT_FALSE(replaced->Pressed());

  EXPECT_EQ(CallWithin<int>(5s, "quick", [] { return common::Result<int>(7); }), 7);
  auto release = std::make_shared<common::Signal>();
  const auto t0 = std::chrono::steady_clock::now();
  auto late = CallWithin<int>(200ms, "late", [release]() -> common::Result<int> {
    release->WaitFor(10s);
    return 1;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kNoAnswer));
  EXPECT_EQ(late.error().Message(), "Сервер принтера не ответил за 1 с.");
  EXPECT_EQ(NoAnswerError(15s).Message(), "Сервер принтера не ответил за 15 с.");
  EXPECT_EQ(NoAnswerError(30min).Message(), "Сервер принтера не ответил за 30 мин.");
  release->Fire();
  EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
}

TEST(BackupRules, BarShares) {
  struct Case {
    BackupRequest selected;
    Space space;
    std::array<double, 3> shares;
  };
  const double big = 100e6, sum = big + 1024 + 0.001;
  const Case cases[] = {
      // A small part and an empty one are raised to 1 % of the sum, taken from the largest.
      {{true, true, true, ""}, {100'000'000, 1024, 0}, {big - (sum * 0.01 - 1024) - (sum * 0.01 - 0.001), sum * 0.01, sum * 0.01}},
      // Parts not chosen keep their token weight.
      {{true, false, false, ""}, {100, 100, 100}, {100, 0.001, 0.001}},
      // Nothing known yet: equal token weights.
      {{true, true, true, ""}, {0, 0, 0}, {0.001, 0.001, 0.001}},
      {{false, true, true, ""}, {10, 10, 10}, {0.001, 10, 10}},
  };
  for (const auto& c : cases) {
    const auto got = backupBarShares(c.selected, c.space);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.shares[i], 1e-6) << i;
  }
}

TEST(ResetRules, GroupsLink) {
  struct Case {
    ResetRequest start;
    std::vector<int> taps;
    ResetRequest after;
  };
  const ResetRequest all_settings{true, true, true, true, false, false, false};
  const ResetRequest none{};
  const Case cases[] = {
      {all_settings, {0}, none},                                     // unticking "Все настройки" unticks the three
      {none, {0}, all_settings},                                     // and ticking it ticks them
      {all_settings, {2}, {false, true, false, true, false, false, false}},  // one of the three unticks it
      {{false, true, false, true, false, false, false}, {2}, {false, true, true, true, false, false, false}},  // all three again: not it
      {all_settings, {4, 5, 6}, {true, true, true, true, true, true, true}},  // the other three are independent
      {all_settings, {6, 6}, all_settings},
  };
  for (const auto& c : cases) {
    ResetRequest r = c.start;
    for (int t : c.taps) toggleResetGroup(r, t);
    EXPECT_EQ(Json(r), Json(c.after)) << ::testing::PrintToString(c.taps) << " from " << Json(c.start).dump();
  }
  EXPECT_EQ(resetQuestionText({false, false, false, false, false, false, true}),
            "Вы уверены, что хотите сбросить выбранные данные? Это действие нельзя отменить.");
  EXPECT_EQ(resetQuestionText(all_settings),
            "Вы уверены, что хотите сбросить выбранные данные? Это действие нельзя отменить. Все настройки и данные "
            "в базе настроек будут удалены.");
  EXPECT_EQ(resetDoneText({{"eventLog"}, false}), "Выбранные данные сброшены.");
  EXPECT_EQ(resetDoneText({{"settings"}, true}), "Выбранные данные сброшены. Перезапустите принтер для применения настроек.");
}

// ---- LED lease ----

// The LED manager's side of the lease, scripted: records every call; an effect id runs
// out when the test says so.
class FakeLeds : public resetLEDClient {
 public:
  common::Result<led::ScheduledEffect> RescheduleEffect(const std::string& id, std::uint32_t delay_ms) override {
    std::lock_guard lock(mu_);
    calls.push_back("reschedule " + id + " " + std::to_string(delay_ms));
    if (failNext) return common::Fail(requests::RequestError{500, "down", {}, nullptr}.ToError());
    if (expired) {
      expired = false;
      return common::Fail(
          requests::RequestError{404, "deferred effect is no longer pending or does not exist", {}, nullptr}.ToError());
    }
    return led::ScheduledEffect{id, "later"};
  }
  common::Result<led::ScheduledEffect> ScheduleEffect(const led::ScheduleEffectRequest& request) override {
    std::lock_guard lock(mu_);
    const auto& color = *request.effect.FXData.SolidColor;
    calls.push_back(common::Sprintf("schedule %g,%g,%g %d in %d", color[0], color[1], color[2],
                                    request.effect.FXTransitionDuration, request.delay_ms));
    return led::ScheduledEffect{"id-" + std::to_string(++scheduled), "later"};
  }
  common::Status SetEffect(const led::SetEffectRequest& request) override {
    std::lock_guard lock(mu_);
    const auto& color = *request.FXData.SolidColor;
    calls.push_back(common::Sprintf("set %s %g,%g,%g %d", request.FX, color[0], color[1], color[2], request.FXTransitionDuration));
    return common::Ok();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }
  std::mutex mu_;
  std::vector<std::string> calls;
  int scheduled = 0;
  bool expired = false;
  bool failNext = false;
};

class LeaseTest : public g::testutil::ToolkitTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
    ToolkitTest::TearDown();
  }
  // Frames of `dt` until the renewal in flight has come back.
  void Settle(resetLEDLease& lease, bool active) {
    ASSERT_TRUE(widgets::tasks::WaitIdle(10s));
    lease.update(0, active);
    ASSERT_FALSE(lease.InFlight());
  }
  std::shared_ptr<FakeLeds> leds_ = std::make_shared<FakeLeds>();
  resetLEDClientFactory factory_ = [this] { return leds_; };
};

TEST_F(LeaseTest, RenewsWhileActiveAndStopsWhenNot) {
  resetLEDLease lease(factory_);
  lease.Begin();
  lease.update(0, true);  // the press renews at once, with the dimming
  ASSERT_NO_FATAL_FAILURE(Settle(lease, true));
  EXPECT_EQ(leds_->Calls(), (std::vector<std::string>{"set solid 0,0,0 2000", "schedule 1,1,1 100 in 1000"}));
  EXPECT_EQ(lease.Id(), "id-1");

  // Every half second the same effect is pushed back, never dimmed again.
  for (int i = 0; i < 4; ++i) lease.update(0.1, true);
  EXPECT_FALSE(lease.InFlight()) << "0.4 s is not yet time";
  lease.update(0.1, true);
  ASSERT_NO_FATAL_FAILURE(Settle(lease, true));
  EXPECT_EQ(leds_->Calls().back(), "reschedule id-1 1000");

  // Inactive: nothing more, however long.
  for (int i = 0; i < 50; ++i) lease.update(0.1, false);
  ASSERT_TRUE(widgets::tasks::WaitIdle(10s));
  EXPECT_EQ(leds_->Calls().size(), 3u);
}

TEST_F(LeaseTest, AnEffectThatAlreadyRanIsScheduledAgainAndOtherFailuresAreLogged) {
  resetLEDLease lease(factory_);
  lease.Begin();
  lease.update(0, true);
  ASSERT_NO_FATAL_FAILURE(Settle(lease, true));

  // The white effect ran meanwhile (404): a new one, and nothing logged.
  leds_->expired = true;
  lease.update(0.5, true);
  ASSERT_NO_FATAL_FAILURE(Settle(lease, true));
  auto calls = leds_->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "reschedule id-1 1000");
  EXPECT_EQ(calls.back(), "schedule 1,1,1 100 in 1000");
  EXPECT_EQ(lease.Id(), "id-2");
  for (const auto& l : Log()) EXPECT_EQ(l.find("renew reset LED"), std::string::npos) << l;

  // The LED manager fails: logged, the id kept for the next renewal half a second later.
  leds_->failNext = true;
  lease.update(0.5, true);
  ASSERT_NO_FATAL_FAILURE(Settle(lease, true));
  const auto lines = Log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("renew reset LED white effect: ") != std::string::npos && l.find("down") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  EXPECT_EQ(lease.Id(), "id-2");
  leds_->failNext = false;
  lease.update(0.5, true);
  ASSERT_NO_FATAL_FAILURE(Settle(lease, true));
  EXPECT_EQ(leds_->Calls().back(), "reschedule id-2 1000");
}

// The LED manager's own client against one that takes the request and never answers: the
// renewal ends by its limit, so the lease does not stay in flight for good.
TEST_F(LeaseTest, ARenewalTheLedManagerKeepsWaitingEndsByItsLimit) {
  testkit::SilentPeer silent;
  resetLEDLease lease([port = silent.Port()] { return newLedManagerResetClientOn(port); });
  lease.Begin();
  const auto t0 = std::chrono::steady_clock::now();
  lease.update(0, true);
  ASSERT_TRUE(silent.WaitAccepted(1, std::chrono::milliseconds(5000)));
  const bool ended = widgets::tasks::WaitIdle(10s);
  silent.Release();
  ASSERT_TRUE(ended) << "the renewal still waits for the LED manager";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2 * kLeaseRenewLimit + 1s);
  lease.update(0, true);
  EXPECT_FALSE(lease.InFlight());
  const auto lines = Log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("renew reset LED white effect: ") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  lease.update(0.5, true);
  EXPECT_TRUE(lease.InFlight()) << "the next renewal goes out";
  ASSERT_TRUE(widgets::tasks::WaitIdle(10s));
}

// ---- Screens ----

class SystemScreensTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    modules_ = std::make_unique<modules::testing::FakeModules>();
    auto player = modules_->Add("gcode-player");
    player.POST("/", [this](webengine::Context& c) {
      {
        // A player that answers late holds every caller for up to 3 s.
        std::unique_lock lock(playerMu_);
        playerCv_.wait_for(lock, 3s, [&] { return !playerLate_; });
      }
      c.JSON(200, {{"reading_id", printing_.load() ? "job-1" : ""}});
    });
  }
  void TearDown() override {
    backupManager_.reset();
    SetPlayerLate(false);
    if (sm_) sm_->Stop();
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
    sm_.reset();
    about_.reset();
    backup_.reset();
    selector_.reset();
    reset_.reset();
    modules_.reset();
    ToolkitTest::TearDown();
  }
  void StartManager() {
    sm_ = std::make_unique<ScreenManager>(&glim_);
    sm_->TableFactory = [this](ScreenManager &m) {
      ScreenTable table(si::kTableLength);
      for (auto &slot : table)
        slot = blank_;
      about_ = std::make_shared<AboutPrinterScreen>(m);
      backup_ = std::make_shared<BackupScreen>(m);
      selector_ = std::make_shared<BackupSelectorScreen>(m);
      reset_ = std::make_shared<ResetScreen>(m, [this] { return leds_; });
      table[si::kAboutPrinter] = about_;
      table[si::kBackup] = backup_;
      table[si::kBackupSelector] = selector_;
      table[si::kReset] = reset_;
      return table;
    };
    sm_->Start(800, 480);
  }
  // The real backup manager, whose event-log step fails: the logger's drop answers
  // "database is locked".
  void StartManagerWithTheRealBackupManagerAndALockedEventLog() {
    modules_->Add("logger").PUT("/drop", [](webengine::Context& c) {
      c.JSON(500, Json::parse(requests::RequestError{500, "database is locked", {}, nullptr}.JsonText()));
    });
    env::Environment env;
    env.Communication.PrivateCommsToken = "token";
    namespace bm = modules::backup_manager;
    backupManager_ = std::make_unique<bm::BackupManager>(
        bm::BackupManagerOptions{&common::SystemClock(), [] { return common::Ok(); }, nullptr, nullptr});
    backupManager_->Start(0, env);
    modules_->AddDead("backup-manager", backupManager_->Port());
    StartManager();
  }
  void Frame(double dt = 0.016) { sm_->frame(dt, {800, 480}); }
  bool FramesUntil(const std::function<bool()>& done) {
    return testkit::Eventually([&] { Frame(); return done(); }, 10s, 5ms);
  }
  bool Show(ScreenIndex id, std::any data = {}) {
    sm_->RequestScreen(id, std::move(data));
    return FramesUntil([&] { return sm_->CurrentScreenId() == id; });
  }
  std::vector<std::string> Texts() { return TextsOf(sm_->FakeRoot()); }
  g::ElementPtr CardWith(const std::string& text) {
    g::ElementPtr card;
    const bool shown = FramesUntil([&] {
      card = sm_->notify.CurrentCard();
      return Has(TextsOf(card), text);
    });
    return shown ? card : nullptr;
  }
  void PressOn(const g::ElementPtr& card, const std::string& label) {
    auto b = ButtonWithText(card, label);
    ASSERT_TRUE(b) << label;
    b->OnClickEvent(*b);
  }
  void SetPlayerLate(bool late) {
    {
      std::lock_guard lock(playerMu_);
      playerLate_ = late;
    }
    playerCv_.notify_all();
  }
  // The hold and the question's card once it is up (null when it never came).
  g::ElementPtr AskReset() {
    Hold(2.1);
    auto card = CardWith("Подтвердите сброс");
    reset_->pressEnd();
    return card;
  }
  // The hold, the question, and "Сбросить".
  void ConfirmReset() {
    auto card = AskReset();
    ASSERT_TRUE(card);
    ASSERT_NO_FATAL_FAILURE(PressOn(card, "Сбросить"));
  }
  // Every control takes taps again.
  void ExpectUsable() {
    EXPECT_FALSE(reset_->BackButtonOf()->Disabled);
    EXPECT_FALSE(reset_->Action()->Disabled);
    for (const auto& row : reset_->Rows()) EXPECT_FALSE(row->Disabled);
    EXPECT_EQ(reset_->ActionLabel()->Value, "Сбросить (удерживайте)");
  }
  // Frames until no renewal of the lease is under way.
  bool LeaseSettled() {
    return FramesUntil([&] { return reset_->Lease() && !reset_->Lease()->InFlight(); });
  }
  // Frames of 0.1 s while the button is held for `seconds`.
  // Each renewal is let come back before the next frame, as it does within a frame's
  // time on the printer.
  void Hold(double seconds) {
    reset_->pressStart();
    for (double t = 0; t < seconds - 1e-9; t += 0.1) {
      Frame(0.1);
      for (const auto until = std::chrono::steady_clock::now() + 10s;
           reset_->Lease()->InFlight() && std::chrono::steady_clock::now() < until;) {
        Frame(0);
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  // How long `step` held the calling (render) thread.
  static std::chrono::steady_clock::duration Took(const std::function<void()>& step) {
    const auto t0 = std::chrono::steady_clock::now();
    step();
    return std::chrono::steady_clock::now() - t0;
  }

  std::atomic<bool> printing_{false};
  std::mutex playerMu_;
  std::condition_variable playerCv_;
  bool playerLate_ = false;
  std::unique_ptr<modules::testing::FakeModules> modules_;
  std::unique_ptr<modules::backup_manager::BackupManager> backupManager_;
  g::Glimra glim_;
  std::unique_ptr<ScreenManager> sm_;
  std::shared_ptr<BlankScreen> blank_ = std::make_shared<BlankScreen>();
  std::shared_ptr<AboutPrinterScreen> about_;
  std::shared_ptr<BackupScreen> backup_;
  std::shared_ptr<BackupSelectorScreen> selector_;
  std::shared_ptr<ResetScreen> reset_;
  std::shared_ptr<FakeLeds> leds_ = std::make_shared<FakeLeds>();
};

TEST_F(SystemScreensTest, AboutShowsWhatTheModulesTellAndTheCodesLeadOn) {
  modules::build_metadata::BuildMetadata meta;
  meta.Start(0, env::Environment{});
  modules_->AddDead("build_metadata", meta.Port());
  modules_->Add("mileage").GET("/", [](webengine::Context& c) {
    c.JSON(200, {{"filament_meters", 42.5}, {"print_time_seconds", 5399}});
  });
  modules_->Add("hw-interaction-module").GET("/printer", [](webengine::Context& c) {
    c.JSON(200, {{"printer_type", 12},
                 {"serial", "E2E-7"},
                 {"hardware_config",
                  {{"print_head_revision", 1}, {"xy_revision", 2}, {"bed_revision", 0}, {"electronics_revision", 11},
                   {"assembly_revision", 3}, {"dryer_revision", 0}}}});
  });
  StartManager();
  ASSERT_TRUE(Show(si::kAboutPrinter));
  ASSERT_TRUE(FramesUntil([&] { return about_->HasData(); }));
  const auto texts = Texts();
  for (const char* t : {"О принтере", "Обновить ПО", "Велмар К ПРО С2", "E2E-7", "120B30", "42.50 м", "1 ч 30 мин"}) {
    EXPECT_TRUE(Has(texts, t)) << t << " in " << ::testing::PrintToString(texts);
  }
  const std::string version = modules::build_metadata::Current().Version;
  EXPECT_TRUE(Has(texts, softwareVersion(version, false))) << version;

  // Five taps on the version cell show the whole text, drawn at the next frame.
  for (int i = 0; i < 5; ++i) about_->pressCell(2, "Версия ПО");
  EXPECT_TRUE(about_->ShowsRawVersion());
  Frame();
  EXPECT_TRUE(Has(Texts(), version));

  // The five taps left "2" (the fifth started a new input): three more close that group
  // of four, and the debug code after them opens screen 16 gatekept.
  const HiddenCodes saved = ProcessHiddenCodes();
  ProcessHiddenCodes() = {"1234", "6543", "86539"};
  EXPECT_EQ(about_->SecretInput(), "2");
  for (int cell : {1, 1, 1, 1, 2, 3, 4}) about_->pressCell(cell, "");
  EXPECT_EQ(about_->SecretInput(), "1234");
  about_->pressBack();
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemsToggles; }));
  const auto* modification = DataAs<ControlSystemsTogglesScreenModification>(blank_->lastData);
  ASSERT_TRUE(modification);
  EXPECT_TRUE(modification->Value);

  // A new visit starts empty; the service code shows the hidden group and opens screen 7.
  ASSERT_TRUE(Show(si::kAboutPrinter));
  EXPECT_EQ(about_->SecretInput(), "");
  EXPECT_FALSE(about_->ShowsRawVersion());
  for (int cell : {6, 5, 4, 3}) about_->pressCell(cell, "");
  about_->pressBack();
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicesSelector; }));
  EXPECT_TRUE(ShowHiddenServices());

  // Anything else goes to the settings menu.
  ASSERT_TRUE(Show(si::kAboutPrinter));
  for (int cell : {1, 2, 3, 4, 5}) about_->pressCell(cell, "");
  about_->pressBack();
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kSettings; }));
  ProcessHiddenCodes() = saved;
}

TEST_F(SystemScreensTest, AboutWithoutModulesAndDuringAPrint) {
  printing_ = true;
  // One module never answers: its cells read as for a failed read once its time is up.
  testkit::SilentPeer stalled;
  modules_->AddDead("build_metadata", stalled.Port());
  StartManager();
  about_->timings.readLimit = 300ms;
  ASSERT_TRUE(Show(si::kAboutPrinter));
  ASSERT_TRUE(FramesUntil([&] { return about_->HasData(); }));
  const auto texts = Texts();
  EXPECT_FALSE(about_->HasUpdateOption());
  EXPECT_FALSE(Has(texts, "Обновить ПО"));
  for (const char* t : {"UNKNOWN", "unknown", "не поддерживается"}) EXPECT_TRUE(Has(texts, t)) << t;
}

class BackupScreensTest : public SystemScreensTest {
 protected:
  void SetUp() override {
    SystemScreensTest::SetUp();
    auto bm = modules_->Add("backup-manager");
    bm.GET("/calculateSpace", [](webengine::Context& c) {
      c.JSON(200, {{"settings", 1536}, {"materials", 2048}, {"printlists", 0}});
    });
    bm.GET("/list_backups", [this](webengine::Context& c) {
      std::lock_guard lock(mu_);
      listedPath_ = c.Query("path").value_or("");
      c.JSON(200, backups_);
    });
    bm.POST("/backup", [this](webengine::Context& c) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10s, [&] { return !holdBackup_; });
      if (failBackup_) {
        c.JSON(403, Json::parse(requests::RequestError{403, "the drive is full", {}, nullptr}.JsonText()));
        return;
      }
      c.JSON(200, {{"files", Json::array()}});
    });
    bm.PUT("/backup", [this](webengine::Context& c) {
      // The restore answers when the test lets it.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10s, [&] { return releaseRestore_; });
      c.JSON(restoreStatus_, restoreReply_);
    });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool releaseRestore_ = false;
  int restoreStatus_ = 400;
  Json restoreReply_ = {{"initial_code", 400}, {"message", "no backup found for date \"x\""}};
  bool holdBackup_ = false;
  bool failBackup_ = false;
  Json backups_ = Json::array();
  std::string listedPath_;
};

TEST_F(BackupScreensTest, ChoosingPartsSavingAndNoBackupsOnTheDrive) {
  StartManager();
  ASSERT_TRUE(Show(si::kBackup));
  ASSERT_TRUE(FramesUntil([&] { return backup_->Ready(); }));
  EXPECT_EQ(backup_->Total()->Value, "Размер: 3.5 КБ");
  EXPECT_EQ(backup_->Labels()[0]->Value, "Настройки - 1.5 КБ");
  EXPECT_EQ(backup_->Labels()[2]->Value, "Принтлисты - 0 Б");
  EXPECT_FALSE(backup_->SaveButton()->Disabled);

  // Every part off: nothing to save; one back on: saving again.
  for (int part : {0, 1, 2}) backup_->toggleOption(part);
  EXPECT_TRUE(backup_->SaveButton()->Disabled);
  EXPECT_EQ(backup_->Total()->Value, "Размер: 0 Б");
  backup_->toggleOption(1);
  EXPECT_FALSE(backup_->SaveButton()->Disabled);
  EXPECT_EQ(backup_->Total()->Value, "Размер: 2.0 КБ");

  // Saving sends the chosen parts and the drive, then reads the sizes again.
  modules_->ClearCalls();
  backup_->onDriveChosen("/media/stick", false);
  EXPECT_FALSE(backup_->Back()->Disabled) << "the way out stays open while a request runs";
  EXPECT_TRUE(backup_->RestoreButton()->Disabled);
  backup_->toggleOption(0);
  EXPECT_FALSE(backup_->Selected().settings) << "options are ignored while busy";
  ASSERT_TRUE(CardWith("Резервная копия сохранена"));
  const auto bodies = modules_->Bodies();
  const auto calls = modules_->Calls();
  const auto at = std::find(calls.begin(), calls.end(), "backup-manager POST /backup");
  ASSERT_NE(at, calls.end()) << ::testing::PrintToString(calls);
  EXPECT_EQ(Json::parse(bodies[static_cast<std::size_t>(at - calls.begin())]),
            Json({{"settings", false}, {"materials", true}, {"printlists", false}, {"path", "/media/stick"}}));
  ASSERT_TRUE(FramesUntil([&] { return !backup_->Busy(); }));
  EXPECT_TRUE(Has(modules_->Calls(), "backup-manager GET /calculateSpace"));

  // A drive without backups: the notice, and the screen stays.
  backup_->onDriveChosen("/media/empty stick", true);
  ASSERT_TRUE(CardWith("Резервные копии не найдены"));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kBackup);
  std::lock_guard lock(mu_);
  EXPECT_EQ(listedPath_, "/media/empty stick");
}

TEST_F(BackupScreensTest, RestoreAskedOnTheSelectionAndRunOnTheBackupScreen) {
  backups_ = Json::array({{{"date", "07-03-2025_14-05-09"}, {"settings", false}, {"materials", true}, {"printlists", false}},
                          {{"date", "01-01-2025"}, {"settings", true}, {"materials", true}, {"printlists", true}}});
  StartManager();
  ASSERT_TRUE(Show(si::kBackup));
  ASSERT_TRUE(FramesUntil([&] { return backup_->Ready(); }));
  backup_->onDriveChosen("/media/stick", true);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kBackupSelector; }));
  const auto rows = screentest::RowTexts(selector_->List());
  EXPECT_TRUE(Has(rows, "07-03-2025_14-05-09 — Материалы")) << ::testing::PrintToString(rows);
  EXPECT_TRUE(Has(rows, "01-01-2025 — Настройки, Материалы, Принтлисты"));

  const Backup first{"07-03-2025_14-05-09", false, true, false};
  selector_->pressRow(first);
  selector_->pressRow(Backup{"01-01-2025", true, true, true});  // ignored: one question at a time
  auto card = CardWith("Загрузить резервную копию?");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card),
                  "Дата: 07-03-2025_14-05-09. Состав: Материалы. Данные выбранной копии заменят текущие данные. "
                  "Профили материалов будут импортированы."));
  // "Отмена" leaves the list open.
  ASSERT_NO_FATAL_FAILURE(PressOn(card, "Отмена"));
  ASSERT_TRUE(FramesUntil([&] { return !selector_->ConfirmationOpen(); }));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kBackupSelector);

  // "Загрузить": back on screen 31, waiting for the restore, then its refusal in its own words.
  selector_->pressRow(first);
  card = CardWith("Загрузить резервную копию?");
  ASSERT_TRUE(card);
  ASSERT_NO_FATAL_FAILURE(PressOn(card, "Загрузить"));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kBackup; }));
  EXPECT_TRUE(backup_->Busy());
  EXPECT_EQ(backup_->Total()->Value, "Подождите...");
  EXPECT_TRUE(backup_->RestoreButton()->Disabled);
  {
    std::lock_guard lock(mu_);
    releaseRestore_ = true;
  }
  cv_.notify_all();
  auto error = CardWith("Ошибка резервной копии");
  ASSERT_TRUE(error);
  EXPECT_TRUE(Has(TextsOf(error), "no backup found for date \"x\""));
  EXPECT_FALSE(backup_->Busy());
  EXPECT_FALSE(backup_->Ready()) << "the sizes are read again only after a restore that worked";
  const auto bodies = modules_->Bodies();
  const auto calls = modules_->Calls();
  const auto at = std::find(calls.begin(), calls.end(), "backup-manager PUT /backup");
  ASSERT_NE(at, calls.end());
  EXPECT_EQ(Json::parse(bodies[static_cast<std::size_t>(at - calls.begin())]),
            Json({{"path", "/media/stick"}, {"date", "07-03-2025_14-05-09"}}));
}

// A backup is the manager's, not the visit's: one that fails after the user left is told
// wherever the user is, a visit made while it runs waits with it, and after it the
// screen takes requests again.
TEST_F(BackupScreensTest, ABackupThatFailsAfterTheUserLeftIsToldWhereTheUserIs) {
  StartManager();
  ASSERT_TRUE(Show(si::kBackup));
  ASSERT_TRUE(FramesUntil([&] { return backup_->Ready(); }));
  {
    std::lock_guard lock(mu_);
    holdBackup_ = true;
    failBackup_ = true;
  }
  backup_->onDriveChosen("/media/stick", false);
  ASSERT_TRUE(FramesUntil([&] { return Has(modules_->Calls(), "backup-manager POST /backup"); }));
  ASSERT_TRUE(Show(si::kSettings));
  ASSERT_TRUE(Show(si::kBackup));
  EXPECT_TRUE(backup_->Busy()) << "the backup of the earlier visit still runs";
  EXPECT_TRUE(backup_->SaveButton()->Disabled);
  ASSERT_TRUE(Show(si::kSettings));
  {
    std::lock_guard lock(mu_);
    holdBackup_ = false;
  }
  cv_.notify_all();
  auto card = CardWith("Ошибка резервной копии");
  ASSERT_TRUE(card) << "the failure of a backup whose screen was left was never told";
  EXPECT_TRUE(Has(TextsOf(card), "the drive is full"));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kSettings);
  PressOn(card, "Ок");
  ASSERT_TRUE(Show(si::kBackup));
  ASSERT_TRUE(FramesUntil([&] { return backup_->Ready() && !backup_->Busy(); }));
}

// A backup that outlasts its time is not told as failed: the printer may still be
// writing it, and the notice says so.
TEST_F(BackupScreensTest, ABackupThatOutlastsItsTimeIsNotToldAsFailed) {
  StartManager();
  ASSERT_TRUE(Show(si::kBackup));
  ASSERT_TRUE(FramesUntil([&] { return backup_->Ready(); }));
  backup_->timings.backupBase = 1s;
  backup_->timings.backupBytesPerSecond = 1e12;
  {
    std::lock_guard lock(mu_);
    holdBackup_ = true;
  }
  backup_->onDriveChosen("/media/stick", false);
  auto card = CardWith("Резервная копия сохраняется");
  ASSERT_TRUE(card) << ::testing::PrintToString(TextsOf(sm_->notify.CurrentCard()));
  const auto texts = TextsOf(card);
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.starts_with("Сервер принтера не ответил за ") &&
           t.ends_with("Резервная копия, возможно, ещё сохраняется: не отключайте накопитель. Проверить её можно позже "
                       "через «Загрузить».");
  })) << ::testing::PrintToString(texts);
  EXPECT_FALSE(Has(texts, "Ошибка резервной копии"));
  ASSERT_TRUE(FramesUntil([&] { return !backup_->Busy(); }));
  {
    std::lock_guard lock(mu_);
    holdBackup_ = false;
  }
  cv_.notify_all();
}

// A restore that fails after the materials were loaded says so, for the set chosen on the
// selection screen.
TEST_F(BackupScreensTest, ARestoreThatFailsPartWaySaysWhatWasLoaded) {
  backups_ = Json::array({{{"date", "01-01-2025"}, {"settings", true}, {"materials", true}, {"printlists", true}}});
  restoreStatus_ = 500;
  restoreReply_ = Json::parse(
      requests::RequestError{422, "restore printlists (completed: [/media/stick/materials-01-01-2025.zip]): printlists refused",
                             {}, nullptr}
          .JsonText());
  releaseRestore_ = true;
  StartManager();
  ASSERT_TRUE(Show(si::kBackup));
  ASSERT_TRUE(FramesUntil([&] { return backup_->Ready(); }));
  backup_->onDriveChosen("/media/stick", true);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kBackupSelector; }));
  selector_->pressRow(Backup{"01-01-2025", true, true, true});
  auto question = CardWith("Загрузить резервную копию?");
  ASSERT_TRUE(question);
  ASSERT_NO_FATAL_FAILURE(PressOn(question, "Загрузить"));
  auto card = CardWith("Ошибка резервной копии");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Загружено: Материалы. Не загружено: Настройки, Принтлисты. printlists refused."))
      << ::testing::PrintToString(TextsOf(card));
}

// A question that another notice took away is never answered: it counts as "Отмена", and
// the next row asks again.
TEST_F(BackupScreensTest, ARestoreQuestionReplacedByAnotherNoticeCountsAsNo) {
  backups_ = Json::array({{{"date", "01-01-2025"}, {"settings", true}, {"materials", true}, {"printlists", true}}});
  StartManager();
  ASSERT_TRUE(Show(si::kBackup));
  ASSERT_TRUE(FramesUntil([&] { return backup_->Ready(); }));
  backup_->onDriveChosen("/media/stick", true);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kBackupSelector; }));
  const Backup only{"01-01-2025", true, true, true};
  selector_->pressRow(only);
  ASSERT_TRUE(CardWith("Загрузить резервную копию?"));
  sm_->QueueNotify({"Уведомление", "Другое уведомление", "", {"Ок"}, nullptr});
  ASSERT_TRUE(CardWith("Другое уведомление"));
  ASSERT_TRUE(FramesUntil([&] { return !selector_->ConfirmationOpen(); }));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kBackupSelector);
  selector_->pressRow(only);
  EXPECT_TRUE(CardWith("Загрузить резервную копию?")) << "the row asks again";
  EXPECT_FALSE(Has(modules_->Calls(), "backup-manager PUT /backup"));
}

// The print check behind "Сохранить на USB" and "Загрузить" waits for the print player:
// the tap returns at once and the drive picker opens once the player has answered.
TEST_F(BackupScreensTest, ATapWaitsForNoPrintCheck) {
  StartManager();
  ASSERT_TRUE(Show(si::kBackup));
  ASSERT_TRUE(FramesUntil([&] { return backup_->Ready(); }));
  SetPlayerLate(true);
  EXPECT_LT(Took([&] { backup_->chooseUSB(false); }), 500ms);
  EXPECT_LT(Took([&] { Frame(); }), 500ms);
  EXPECT_FALSE(backup_->Selector()->ShouldServeRequest()) << "no drive is picked before the check allows it";
  SetPlayerLate(false);
  EXPECT_TRUE(FramesUntil([&] { return backup_->Selector()->ShouldServeRequest(); }));
}

class ResetScreenTest : public SystemScreensTest {
 protected:
  void SetUp() override {
    SystemScreensTest::SetUp();
    modules_->Add("backup-manager").POST("/reset", [this](webengine::Context& c) {
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return !holdReset_; });
      }
      if (refuse_) {
        c.JSON(409, Json::parse(requests::RequestError{409, "This operation is unavailable while printing.", {}, nullptr}.JsonText()));
        return;
      }
      const Json body = Json::parse(c.Body());
      const bool settings = body.value("settings", false);
      c.JSON(200, {{"completed", settings ? Json::array({"settings"}) : Json::array({"eventLog"})},
                   {"restartRequired", settings}});
    });
  }
  void HoldResets(bool hold) {
    {
      std::lock_guard lock(mu_);
      holdReset_ = hold;
    }
    cv_.notify_all();
  }
  std::atomic<bool> refuse_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool holdReset_ = false;
};

// The manager takes a reset's outcome when the user has left its screen: the message is
// shown where the user is, and the reset settings take the stock colours there.
TEST_F(ResetScreenTest, AResetThatEndsAfterTheUserLeftIsToldAndTheColoursGoBack) {
  StartManager();
  sm_->RequestThemeChangeInPlace(theme::gThemeStockWithHueShift(90), 90.0);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentTheme() == theme::gThemeStockWithHueShift(90); }));
  ASSERT_TRUE(Show(si::kReset));
  HoldResets(true);
  ASSERT_NO_FATAL_FAILURE(ConfirmReset());  // the default groups: all settings among them
  ASSERT_TRUE(FramesUntil([&] { return Has(modules_->Calls(), "backup-manager POST /reset"); }));
  ASSERT_TRUE(Show(si::kSettings));
  ASSERT_TRUE(Show(si::kReset));
  EXPECT_TRUE(reset_->Busy()) << "the reset of the earlier visit still runs";
  EXPECT_EQ(reset_->ActionLabel()->Value, "Сброс данных...");
  ASSERT_TRUE(Show(si::kSettings));
  HoldResets(false);
  ASSERT_TRUE(CardWith("Выбранные данные сброшены. Перезапустите принтер для применения настроек."))
      << "the outcome of a reset whose screen was left was never told";
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentTheme() == theme::gThemeStockWithHueShift(0); }))
      << "the reset settings' stock colours were not taken";
  EXPECT_EQ(theme::HueShift(), 0);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kSettings) << "the user is left where they are";
  ASSERT_TRUE(Show(si::kReset));
  ExpectUsable();
}

TEST_F(ResetScreenTest, AReleaseBeforeTwoSecondsAsksNothing) {
  StartManager();
  ASSERT_TRUE(Show(si::kReset));
  EXPECT_EQ(reset_->ActionLabel()->Value, "Сбросить (удерживайте)");
  Hold(1.5);
  EXPECT_EQ(reset_->ActionLabel()->Value, "Удерживайте: 75%");
  reset_->pressEnd();
  EXPECT_EQ(reset_->ActionLabel()->Value, "Сбросить (удерживайте)");
  for (int i = 0; i < 30; ++i) Frame(0.1);
  EXPECT_FALSE(reset_->ConfirmationOpen());
  EXPECT_FALSE(sm_->notify.IsActive());
  ASSERT_TRUE(LeaseSettled());
  // The hold dimmed the LEDs under a lease that was renewed while held, then no more.
  const auto calls = leds_->Calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"set solid 0,0,0 2000", "schedule 1,1,1 100 in 1000",
                                             "reschedule id-1 1000", "reschedule id-1 1000", "reschedule id-1 1000"}))
      << "renewed at the press and every half second of the 1.5 s";

  // No group ticked: the button is disabled.
  for (int i : {0}) reset_->toggle(i);
  EXPECT_TRUE(reset_->Action()->Disabled);
}

TEST_F(ResetScreenTest, ConfirmedResetOfTheEventLogRebuildsWithoutRestartText) {
  StartManager();
  ASSERT_TRUE(Show(si::kReset));
  reset_->toggle(0);  // off with its three
  reset_->toggle(6);  // "Журнал событий" alone
  Hold(2.1);
  auto card = CardWith("Подтвердите сброс");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), resetQuestionText({false, false, false, false, false, false, true})));
  EXPECT_TRUE(reset_->BackButtonOf()->Disabled) << "controls are locked while asking";
  reset_->pressEnd();
  modules_->ClearCalls();
  ASSERT_NO_FATAL_FAILURE(PressOn(card, "Сбросить"));
  ASSERT_TRUE(CardWith("Выбранные данные сброшены."));
  const auto bodies = modules_->Bodies();
  const auto calls = modules_->Calls();
  const auto at = std::find(calls.begin(), calls.end(), "backup-manager POST /reset");
  ASSERT_NE(at, calls.end()) << ::testing::PrintToString(calls);
  EXPECT_EQ(Json::parse(bodies[static_cast<std::size_t>(at - calls.begin())]),
            Json(ResetRequest{false, false, false, false, false, false, true}));
  // The interface is rebuilt and shows the standby screen.
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
}

TEST_F(ResetScreenTest, LeavingWhileAskingIgnoresTheAnswer) {
  StartManager();
  ASSERT_TRUE(Show(si::kReset));
  Hold(2.1);
  auto card = CardWith("Подтвердите сброс");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), resetQuestionText({true, true, true, true, false, false, false})));
  ASSERT_TRUE(Show(si::kSettings));
  modules_->ClearCalls();
  ASSERT_NO_FATAL_FAILURE(PressOn(card, "Сбросить"));
  for (int i = 0; i < 20; ++i) Frame(0.1);
  EXPECT_FALSE(Has(modules_->Calls(), "backup-manager POST /reset"));
  // The lease stops with the screen: nothing renews the white effect any more.
  ASSERT_TRUE(Show(si::kReset));
  ASSERT_TRUE(LeaseSettled());
  const auto before = leds_->Calls().size();
  for (int i = 0; i < 20; ++i) Frame(0.1);
  ASSERT_TRUE(LeaseSettled());
  EXPECT_EQ(leds_->Calls().size(), before);
}

// The question taken away by another notice counts as "Отмена": the screen is usable at
// once, and nothing renews the LEDs' dimming any more.
TEST_F(ResetScreenTest, AQuestionReplacedByAnotherNoticeLeavesTheScreenUsable) {
  StartManager();
  ASSERT_TRUE(Show(si::kReset));
  ASSERT_TRUE(AskReset());
  EXPECT_TRUE(reset_->BackButtonOf()->Disabled);
  sm_->QueueNotify({"Уведомление", "Другое уведомление", "", {"Ок"}, nullptr});
  ASSERT_TRUE(CardWith("Другое уведомление"));
  ASSERT_TRUE(FramesUntil([&] { return !reset_->ConfirmationOpen(); }));
  ExpectUsable();
  ASSERT_TRUE(LeaseSettled());
  const auto renewed = leds_->Calls().size();
  for (int i = 0; i < 20; ++i) Frame(0.1);
  ASSERT_TRUE(LeaseSettled());
  EXPECT_EQ(leds_->Calls().size(), renewed) << "the dimming is no longer held";
  // The rows and the hold work again.
  reset_->toggle(6);
  EXPECT_TRUE(reset_->Selected().eventLog);
  Hold(2.1);
  EXPECT_TRUE(CardWith("Подтвердите сброс"));
  EXPECT_FALSE(Has(modules_->Calls(), "backup-manager POST /reset"));
}

// The print check after "Сбросить" waits for the print player on the reset's task.
TEST_F(ResetScreenTest, TheAnswerWaitsForNoPrintCheck) {
  StartManager();
  ASSERT_TRUE(Show(si::kReset));
  auto card = AskReset();
  ASSERT_TRUE(card);
  SetPlayerLate(true);
  ASSERT_NO_FATAL_FAILURE(PressOn(card, "Сбросить"));
  for (int i = 0; i < 5; ++i) EXPECT_LT(Took([&] { Frame(); }), 500ms) << i;
  EXPECT_TRUE(reset_->Busy());
  SetPlayerLate(false);
  EXPECT_TRUE(CardWith("Выбранные данные сброшены. Перезапустите принтер для применения настроек."));
}

// A refusal in the module's words; the choice stays and the user can try again.
TEST_F(ResetScreenTest, ARefusedResetSaysWhyAndKeepsTheChoice) {
  refuse_ = true;
  StartManager();
  ASSERT_TRUE(Show(si::kReset));
  reset_->toggle(5);
  const ResetRequest chosen = reset_->Selected();
  ASSERT_NO_FATAL_FAILURE(ConfirmReset());
  auto card = CardWith("Ошибка сброса");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "This operation is unavailable while printing."));
  ASSERT_TRUE(FramesUntil([&] { return !reset_->Busy(); }));
  EXPECT_EQ(Json(reset_->Selected()), Json(chosen));
  ExpectUsable();
  EXPECT_NE(sm_->CurrentScreenId(), si::kStandby) << "nothing was reset: no rebuild";
}

// The real backup manager fails part-way (the event log cannot be dropped): the failure
// it relays, in the logger's words, without the envelope around them.
TEST_F(SystemScreensTest, AResetTheBackupManagerFailsSaysWhy) {
  StartManagerWithTheRealBackupManagerAndALockedEventLog();
  ASSERT_TRUE(Show(si::kReset));
  reset_->toggle(0);  // off with its three
  reset_->toggle(6);  // the event log alone
  ASSERT_NO_FATAL_FAILURE(ConfirmReset());
  auto card = CardWith("Ошибка сброса");
  ASSERT_TRUE(card);
  const auto texts = TextsOf(card);
  EXPECT_TRUE(Has(texts, "database is locked")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return t.find("[:") != std::string::npos; }))
      << ::testing::PrintToString(texts);
  ASSERT_TRUE(FramesUntil([&] { return !reset_->Busy(); }));
  EXPECT_TRUE(reset_->Selected().eventLog);
}

// The real backup manager resets the settings, then fails at the event log: the notice
// says what was reset and asks for the restart, and the stock colours come back.
TEST_F(SystemScreensTest, AResetThatFailsPartWaySaysWhatWasResetAndAsksForTheRestart) {
  StartManagerWithTheRealBackupManagerAndALockedEventLog();
  sm_->RequestThemeChangeInPlace(theme::gThemeStockWithHueShift(90), 90.0);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentTheme() == theme::gThemeStockWithHueShift(90); }));
  ASSERT_TRUE(Show(si::kReset));
  reset_->toggle(6);  // the event log too, after the settings
  ASSERT_NO_FATAL_FAILURE(ConfirmReset());
  auto card = CardWith("Ошибка сброса");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Сброшено: Все настройки. Не сброшено: Журнал событий. database is locked. "
                                 "Перезапустите принтер для применения настроек."))
      << ::testing::PrintToString(TextsOf(card));
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentTheme() == theme::gThemeStockWithHueShift(0); }))
      << "the stored hue went with the settings";
  EXPECT_EQ(sm_->CurrentScreenId(), si::kReset);
}

// A backup manager that takes every request and never answers: each screen shows that it
// waits, its back button works at once, and the failure comes when the wait is over.
class SilentBackupManagerTest : public SystemScreensTest {
 protected:
  void SetUp() override {
    SystemScreensTest::SetUp();
    modules_->AddDead("backup-manager", silent_.Port());
  }
  void TearDown() override {
    silent_.Release();  // ends the calls still waiting on it
    SystemScreensTest::TearDown();
  }
  // Back leaves for the settings menu without waiting for the module.
  void BackLeaves(const std::shared_ptr<g::Button>& back) {
    ASSERT_FALSE(back->Disabled);
    const auto t0 = std::chrono::steady_clock::now();
    back->OnClickEvent(*back);
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kSettings; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  testkit::SilentPeer silent_;
};

TEST_F(SilentBackupManagerTest, BackWorksAtOnceAndTheFailureComesWhenTheWaitIsOver) {
  StartManager();
  backup_->timings.space = 1s;
  reset_->timings.reset = 1s;

  // The backup screen waits for the sizes from its start.
  ASSERT_TRUE(Show(si::kBackup));
  EXPECT_TRUE(backup_->Busy());
  EXPECT_EQ(backup_->Total()->Value, "Подождите...");
  ASSERT_NO_FATAL_FAILURE(BackLeaves(backup_->Back()));
  ASSERT_TRUE(Show(si::kBackup));
  auto card = CardWith("Ошибка резервной копии");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Сервер принтера не ответил за 1 с."));
  EXPECT_FALSE(backup_->Busy());
  EXPECT_FALSE(backup_->Ready());
  EXPECT_TRUE(backup_->SaveButton()->Disabled) << "no sizes, no saving";
  EXPECT_FALSE(backup_->RestoreButton()->Disabled);
  PressOn(card, "Ок");

  // The reset screen waits for the reset; leaving gives nothing up: the manager shows
  // its failure where the user is when the wait is over.
  reset_->timings.reset = 3s;
  ASSERT_TRUE(Show(si::kReset));
  ASSERT_NO_FATAL_FAILURE(ConfirmReset());
  ASSERT_TRUE(FramesUntil([&] { return reset_->Busy(); }));
  EXPECT_EQ(reset_->ActionLabel()->Value, "Сброс данных...");
  ASSERT_NO_FATAL_FAILURE(BackLeaves(reset_->BackButtonOf()));
  card = CardWith("Ошибка сброса");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Сервер принтера не ответил за 3 с."));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kSettings);
  PressOn(card, "Ок");
  ASSERT_TRUE(Show(si::kReset));
  ExpectUsable();
}

}  // namespace
}  // namespace varnod::gui::screens
