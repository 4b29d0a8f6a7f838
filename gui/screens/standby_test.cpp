#include "gui/screens/standby.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "gui/glimra/input.h"
#include "gui/screens/screen_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using screentest::TextsOf;
using sim::module_farm::Reply;

constexpr char kScript[] = R"({"modules": {
  "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}}]},
  "services": {"routes": [{"method": "GET", "path": "/current_change_id", "status": 410,
                           "body": {"initial_code": 410, "message": "there is no service running currently"}}]},
  "hw-interaction-module": {"routes": [{"method": "GET", "path": "/printer", "body": {"printer_type": 3}},
    {"method": "GET", "path": "/heaters", "body": {"heaters": {"extruder": {"temperature": 24.2, "target": 0}}}}]},
  "storage-access": {"routes": [{"method": "GET", "path": "/", "body": {}}]},
  "settings": {"routes": [{"method": "GET", "path": "/settings", "body": [[{"ID": "screensaver_enabled", "Value": false}]]}]},
  "material-profiles": {"routes": [{"method": "PUT", "path": "/get_tool_profile",
                                    "body": {"path": "/p/pla.json", "profile": {"Name": "PLA"}}}]},
  "power-restore": {"routes": [{"method": "GET", "path": "/", "body": {"is_ready": true}}]},
  "usb-mounter": {"routes": [{"method": "GET", "path": "/current", "body": {"current_dir": ""}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class StandbyTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      standby_ = std::make_shared<StandbyScreen>(m);
      standby_->CheckPeriod = 0ms;
      table[si::kStandby] = standby_;
    });
  }
  void TearDown() override {
    // The program's toolkit loop frees the window's tree when it ends, and that stops the
    // polls of the widgets on screen (the temperature row's); frames driven by hand have
    // no such end, so the test frees it before the manager waits for the tasks.
    glim_.ClearRoot();
    ScreenFarmTest::TearDown();
    standby_.reset();
  }

  std::shared_ptr<StandbyScreen> standby_;
};

TEST_F(StandbyTest, ReadsThePrinterAndLeavesWhenThePrinterBecomesBusy) {
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return standby_->HasPrinter(); }));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
  EXPECT_EQ(standby_->LastPrinter(), 3u);
  EXPECT_EQ(sm_->ScreenSaverData().PrinterType, 3u);
  // Several home checks go by without leaving an idle printer's home screen.
  const auto checks = [&] { return farm_->Requests("gcode-player", "POST", "/").size(); };
  const std::size_t before = checks();
  ASSERT_TRUE(FramesUntil([&] { return checks() >= before + 3; }));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby) << "left an idle printer's home screen";

  farm_->SetReply("gcode-player", "POST", "/", Reply{200, common::Json{{"reading_id", "r1"}}, {}, {}});
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
}

// A print started from elsewhere whose job could not be prepared ends before a home check
// sees it playing: the new failure is told on standby, once; what the status said when
// the screen was entered is no news.
TEST_F(StandbyTest, ANewPreparationFailureIsToldOnce) {
  const auto ended = [](const char* error) {
    return Reply{200, common::Json{{"reading_id", ""}, {"last_exit_reason", 404}, {"last_error", error}}, {}, {}};
  };
  farm_->SetReply("gcode-player", "POST", "/", ended("старая ошибка"));
  sm_->RequestScreen(si::kStandby, {});
  const auto checks = [&] { return farm_->Requests("gcode-player", "POST", "/").size(); };
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby && checks() >= 3; }));
  FramesFor(100ms);
  EXPECT_TRUE(sm_->notify.Idle()) << "the failure from before the visit was told";

  farm_->SetReply("gcode-player", "POST", "/", ended("Cannot open the job file: No such file or directory"));
  auto card = CardWith("Не удалось подготовить файл");
  ASSERT_TRUE(card) << "the new failure was not told";
  const auto texts = TextsOf(card);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Cannot open the job file: No such file or directory"), texts.end())
      << testing::PrintToString(texts);
  PressOn(card, "Понятно");
  const std::size_t before = checks();
  ASSERT_TRUE(FramesUntil([&] { return checks() >= before + 3; }));
  FramesFor(100ms);
  EXPECT_TRUE(sm_->notify.Idle()) << "the same failure was told twice";
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
}

// The printer's model and the home check come from a server that may be slow: the screen
// shows at once and takes them when they come, the frames going on meanwhile.
TEST_F(StandbyTest, ASlowServerHoldsNoFrame) {
  farm_->SetReply("hw-interaction-module", "GET", "/printer", Reply{200, common::Json{{"printer_type", 3}}, {}, 1500ms});
  farm_->SetReply("gcode-player", "POST", "/", Reply{200, common::Json{{"reading_id", ""}}, {}, 1500ms});
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  EXPECT_FALSE(standby_->HasPrinter());
  const auto start = std::chrono::steady_clock::now();
  Frame();
  Frame();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE(FramesUntil([&] { return standby_->HasPrinter(); }));
}

// The home check asks the modules on a task: a slow answer holds no frame, so the screen
// keeps drawing and taking touches meanwhile, and the answer still leads to its screen.
TEST_F(StandbyTest, ASlowHomeCheckHoldsNoFrame) {
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  Reply slow{200, common::Json{{"reading_id", "r1"}}, {}, {}};
  slow.delay = 1500ms;
  farm_->SetReply("gcode-player", "POST", "/", slow);
  auto longest = std::chrono::steady_clock::duration::zero();
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && sm_->CurrentScreenId() != si::kPrint;) {
    const auto t0 = std::chrono::steady_clock::now();
    Frame();
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sm_->CurrentScreenId(), si::kPrint);
  EXPECT_LT(longest, 1000ms);
}

// Twice a second for as long as the printer stands idle: the home check reads the two
// modules at the ports it found, without asking the resolver for them every time.
TEST_F(StandbyTest, HomeChecksKeepTheirModulesPorts) {
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return standby_->HasPrinter(); }));
  const auto checks = [&] { return farm_->Requests("gcode-player", "POST", "/").size(); };
  ASSERT_TRUE(FramesUntil([&] { return checks() >= 2; }));
  farm_->ClearRequests();
  ASSERT_TRUE(FramesUntil([&] { return checks() >= 20; }));
  // The other pollers on the page may look a module up now and then; the home check
  // alone used to make two look-ups each time.
  EXPECT_LT(farm_->Requests("resolver", "POST", "/").size(), 10u);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
}

// The server came back with its modules at other ports: the next check follows them, and
// the kept ports that went stale never send the idle printer to the panic screen.
TEST_F(StandbyTest, AServerThatMovedIsFollowedWithoutAPanic) {
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return standby_->HasPrinter(); }));
  ASSERT_TRUE(FramesUntil([&] { return farm_->Requests("gcode-player", "POST", "/").size() >= 2; }));
  // The new server is up before the old one goes, so no check meets no server at all.
  auto moved = sim::module_farm::ModuleFarm::Start(common::Json::parse(kScript));
  ASSERT_TRUE(moved);
  modframe::SetResolverPortForTesting((*moved)->ResolverPort());
  farm_->Stop();
  farm_ = std::move(*moved);
  bool panicked = false;
  EXPECT_TRUE(FramesUntil([&] {
    panicked = panicked || sm_->CurrentScreenId() != si::kStandby;
    return farm_->Requests("gcode-player", "POST", "/").size() >= 3;
  }));
  Frame();
  EXPECT_FALSE(panicked || sm_->CurrentScreenId() != si::kStandby) << "left for screen " << sm_->CurrentScreenId();
}

TEST_F(StandbyTest, PrintOpensTheUsbFilesOnlyWithADrive) {
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  standby_->onPrint();
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kTaskSelectorPrintlists; }));

  farm_->SetReply("usb-mounter", "GET", "/current", Reply{200, common::Json{{"current_dir", "/media/usb0"}}, {}, {}});
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  standby_->onPrint();
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kTaskSelectorUSB; }));
}

class NoInput : public g::InputPlatform {
 public:
  bool PollEvent(SDL_Event*) override { return false; }
  void ShowCursor(bool) override {}
  g::Point2D MousePosition() override { return {}; }
};

TEST_F(StandbyTest, AStillScreenDrawsOnlyWhenItsClockChanges) {
  standby_->CheckPeriod = std::chrono::hours(1);  // the home check asks the modules; not needed here
  sm_->RequestScreen(si::kStandby, {});
  // The toolkit's own loop on the recording backend, a second of toolkit time a turn
  // (the clock's and the still check's step). The temperature poll runs on real time and
  // reads the same values every time.
  g::RunEnvironment env;
  env.startUp = [this](g::Glimra&, g::RenderContext& ctx) {
    ctx.SetBackend(backend_);
    return common::Ok();
  };
  NoInput input;
  env.input = &input;
  env.windowSize = [] { return std::pair<int, int>{800, 480}; };
  constexpr int kSettle = 10;      // the first reads are in
  constexpr int kSpan = 5 * 60;    // then five minutes of a still screen
  int turn = 0;
  std::uint64_t before = 0;
  bool polled = false;
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  glim_.AddLayoutUpdateCallback([&](double, g::Point2D) {
    if (!polled) {
      // Real time for the first temperature reads to arrive, whatever the machine's load.
      polled = !farm_->Requests("material-profiles", "PUT", "/get_tool_profile").empty();
      if (!polled && std::chrono::steady_clock::now() > giveUp) glim_.Quit();
      if (!polled) {
        std::this_thread::sleep_for(5ms);
        return;
      }
    }
    ++turn;
    clock_.Advance(1s);
    if (turn == kSettle) before = glim_.FramesDrawn();
    if (turn >= kSettle + kSpan) glim_.Quit();
  });
  ASSERT_TRUE(glim_.Run(env));
  ASSERT_TRUE(polled);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
  // Five minutes (the screensaver, a moving picture, is off): the clock's five changes,
  // and a few frames for first poll results that a loaded machine brings late. A screen
  // that redraws every second or every few seconds draws 30 to 300.
  EXPECT_LE(glim_.FramesDrawn() - before, 15u);
}

constexpr char kOffer[] = "Продолжить печать задания?";
constexpr char kMode[] = "Выберите режим продолжения печати";
constexpr char kClear[] = "Освободите печатную область для старта печати";

// The power-loss offer: each way through its dialogs, with the requests it ends in. The
// ways offered are the ones the module says it can run; one it refuses is said, and the
// offer is made again with the others.
struct RestoreCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> answers;  // (text on the card, button)
  std::vector<std::string> sent;                           // the power-restore requests, in order
  std::vector<std::string> refused;                        // the restore requests the module refuses
  std::string lastCard;  // a card left on screen at the end, if any
  std::string absent;    // a card that must not come after the last answer, if any
  bool fromLayer = true, fromModel = true;
  // The ways on each mode card in turn; both where none is given.
  std::vector<std::vector<std::string>> modeCards;
  friend void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }
};
RestoreCase Case(std::string name, std::vector<std::pair<std::string, std::string>> answers,
                 std::vector<std::string> sent, std::vector<std::string> refused = {}, std::string last = "") {
  RestoreCase c;
  c.name = std::move(name);
  c.answers = std::move(answers);
  c.sent = std::move(sent);
  c.refused = std::move(refused);
  c.lastCard = std::move(last);
  return c;
}
RestoreCase With(RestoreCase c, bool layer, bool model, std::vector<std::vector<std::string>> mode_cards) {
  c.fromLayer = layer;
  c.fromModel = model;
  c.modeCards = std::move(mode_cards);
  return c;
}

// The labels of the buttons a card holds, among the two ways.
std::vector<std::string> Ways(const glimra::ElementPtr& card) {
  std::vector<std::string> out;
  for (const char* way : {"От платформы", "От модели"}) {
    if (screentest::ButtonWithText(card, way)) out.push_back(way);
  }
  return out;
}

class StandbyRestoreTest : public StandbyTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(StandbyRestoreTest, TheOfferEndsInItsRequests) {
  const RestoreCase& c = GetParam();
  standby_->CheckPeriod = std::chrono::hours(1);  // the home check is not what this test looks at
  farm_->SetReply("power-restore", "GET", "/",
                  Reply{200, common::Json{{"is_ready", true}, {"from_layer", c.fromLayer}, {"from_model", c.fromModel}},
                        {}, {}});
  for (const char* path : {"/restore_from_model", "/restore_from_model_prep", "/restore_from_layer"}) {
    const bool refused = std::find(c.refused.begin(), c.refused.end(), path) != c.refused.end();
    farm_->SetReply("power-restore", "PUT", path,
                    refused ? Reply{400, common::Json{{"initial_code", 400}, {"message", "no dump"}}, {}, {}}
                            : Reply{200, std::nullopt, "", {}});
  }
  farm_->SetReply("power-restore", "DELETE", "/", Reply{200, std::nullopt, "", {}});
  sm_->RequestScreen(si::kStandby, {});
  std::size_t modes = 0;
  for (const auto& [text, button] : c.answers) {
    auto card = CardWith(text);
    ASSERT_TRUE(card) << text;
    if (text == kMode) {
      const std::vector<std::string> both = {"От платформы", "От модели"};
      EXPECT_EQ(Ways(card), modes < c.modeCards.size() ? c.modeCards[modes] : both) << "mode card " << modes;
      ++modes;
    }
    PressOn(card, button);
  }
  if (!c.lastCard.empty()) {
    ASSERT_TRUE(CardWith(c.lastCard));
  }
  if (!c.absent.empty()) {
    // Nothing to wait for: a while of frames, in which the card would have come.
    FramesFor(500ms);
    const auto texts = screentest::TextsOf(sm_->notify.CurrentCard());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), c.absent), texts.end()) << c.absent;
  }
  auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& r : farm_->Requests()) {
      if (r.module == "power-restore" && r.method != "GET") out.push_back(r.method + " " + r.path);
    }
    return out;
  };
  EXPECT_TRUE(FramesUntil([&] { return sent() == c.sent; })) << ::testing::PrintToString(sent());
}

constexpr char kFailed[] = "Не удалось восстановить печать";

INSTANTIATE_TEST_SUITE_P(
    PowerRestore, StandbyRestoreTest,
    ::testing::Values(
        Case("Declined", {{kOffer, "Отменить"}}, {"DELETE /"}),
        Case("FromTheModel", {{kOffer, "Продолжить"}, {kMode, "От модели"}}, {"PUT /restore_from_model"}),
        Case("FromThePlatform", {{kOffer, "Продолжить"}, {kMode, "От платформы"}, {kClear, "Продолжить"}},
             {"PUT /restore_from_model_prep", "PUT /restore_from_layer"}),
        Case("PlatformNotCleared", {{kOffer, "Продолжить"}, {kMode, "От платформы"}, {kClear, "Отменить"}},
             {"PUT /restore_from_model_prep", "DELETE /"}),
        Case("ARefusedRestoreIsShown", {{kOffer, "Продолжить"}, {kMode, "От модели"}}, {"PUT /restore_from_model"},
             {"/restore_from_model", "/restore_from_layer"}, kFailed),
        // No power-loss hardware, or an invalid dump: only the way from the platform.
        With(Case("OnlyThePlatform", {{kOffer, "Продолжить"}, {kMode, "От платформы"}, {kClear, "Продолжить"}},
                  {"PUT /restore_from_model_prep", "PUT /restore_from_layer"}),
             true, false, {{"От платформы"}}),
        With(Case("OnlyTheModel", {{kOffer, "Продолжить"}, {kMode, "От модели"}}, {"PUT /restore_from_model"}), false,
             true, {{"От модели"}}),
        // The model restore refused: said, and the platform is still offered.
        With(Case("ARefusalLeavesTheOtherWay",
                  {{kOffer, "Продолжить"},
                   {kMode, "От модели"},
                   {kFailed, "Ок"},
                   {kOffer, "Продолжить"},
                   {kMode, "От платформы"},
                   {kClear, "Продолжить"}},
                  {"PUT /restore_from_model", "PUT /restore_from_model_prep", "PUT /restore_from_layer"},
                  {"/restore_from_model"}),
             true, true, {{"От платформы", "От модели"}, {"От платформы"}}),
        // Both refused: said once each, and the offer ends with the data kept.
        With(Case("BothRefused",
                  {{kOffer, "Продолжить"},
                   {kMode, "От модели"},
                   {kFailed, "Ок"},
                   {kOffer, "Продолжить"},
                   {kMode, "От платформы"},
                   {kClear, "Продолжить"},
                   {kFailed, "Ок"}},
                  {"PUT /restore_from_model", "PUT /restore_from_model_prep", "PUT /restore_from_layer"},
                  {"/restore_from_model", "/restore_from_layer"}),
             true, true, {{"От платформы", "От модели"}, {"От платформы"}}),
        // The platform refused after the motors went off and the part was taken away: the
        // model is no way left, and the offer ends.
        [] {
          RestoreCase c = Case("APlatformRefusalEndsTheOffer",
                               {{kOffer, "Продолжить"}, {kMode, "От платформы"}, {kClear, "Продолжить"}, {kFailed, "Ок"}},
                               {"PUT /restore_from_model_prep", "PUT /restore_from_layer"}, {"/restore_from_layer"});
          c.absent = kOffer;
          return c;
        }()),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return info.param.name; });

// After a restore the user took, the module offers nothing while the restored print runs
// or once it is done; should it fail, the module offers its layer restore again, and the
// next visit makes that offer.
TEST_F(StandbyTest, ARestoreThatFailedIsOfferedAgainAtTheNextVisit) {
  standby_->CheckPeriod = std::chrono::hours(1);
  const auto offers = [&](bool layer, bool model) {
    farm_->SetReply("power-restore", "GET", "/",
                    Reply{200, common::Json{{"is_ready", true}, {"from_layer", layer}, {"from_model", model}}, {}, {}});
  };
  offers(true, true);
  farm_->SetReply("power-restore", "PUT", "/restore_from_model", Reply{200, std::nullopt, "", {}});
  const auto revisit = [&] {
    sm_->RequestScreen(si::kSettings, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kSettings && !sm_->notify.IsActive(); }));
    sm_->RequestScreen(si::kStandby, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  };
  sm_->RequestScreen(si::kStandby, {});
  PressOn(CardWith(kOffer), "Продолжить");
  auto mode = CardWith(kMode);
  offers(false, false);  // as the module answers once the restore has started
  PressOn(mode, "От модели");
  ASSERT_TRUE(FramesUntil([&] { return farm_->Requests("power-restore", "PUT", "/restore_from_model").size() == 1; }));
  ASSERT_TRUE(FramesUntil([&] { return !sm_->notify.IsActive(); }));

  // The restored print runs, or has run to its end: nothing to offer.
  const auto reads = [&] { return farm_->Requests("power-restore", "GET", "/").size(); };
  std::size_t before = reads();
  ASSERT_NO_FATAL_FAILURE(revisit());
  ASSERT_TRUE(FramesUntil([&] { return reads() > before; }));
  FramesFor(std::chrono::milliseconds(300));
  EXPECT_FALSE(sm_->notify.IsActive());

  // It failed: the layer restore is offered again.
  offers(true, false);
  ASSERT_NO_FATAL_FAILURE(revisit());
  auto again = CardWith(kOffer);
  ASSERT_TRUE(again) << "the failed restore was not offered again";
  PressOn(again, "Продолжить");
  auto ways = CardWith(kMode);
  ASSERT_TRUE(ways);
  EXPECT_EQ(Ways(ways), (std::vector<std::string>{"От платформы"}));
}

// A question that goes away unanswered is no answer: a notice that takes the offer's card
// away deletes nothing, and the offer comes back once that notice is gone; an offer the
// visit left unanswered is taken down and made again at the next visit.
TEST_F(StandbyTest, AnUnansweredOfferDeletesNothingAndComesBack) {
  standby_->CheckPeriod = std::chrono::hours(1);
  farm_->SetReply("power-restore", "GET", "/",
                  Reply{200, common::Json{{"is_ready", true}, {"from_layer", true}, {"from_model", false}}, {}, {}});
  farm_->SetReply("power-restore", "DELETE", "/", Reply{200, std::nullopt, "", {}});
  const auto deletes = [&] { return farm_->Requests("power-restore", "DELETE", "/").size(); };
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(CardWith(kOffer));
  auto notice = NoticeOverCard();
  ASSERT_TRUE(notice);
  // Frames go by for a second while the notice is up: nothing is deleted, nothing asked.
  FramesFor(1s, 5ms);
  EXPECT_EQ(deletes(), 0u) << "the replaced offer deleted the restore data";
  EXPECT_EQ(notice, sm_->notify.CurrentCard());
  PressOn(notice, "Закрыть");
  auto again = CardWith(kOffer);
  ASSERT_TRUE(again) << "the offer did not come back";
  EXPECT_EQ(deletes(), 0u);

  // Leaving the screen with the offer open takes it down; the next visit makes it again.
  sm_->RequestScreen(si::kSettings, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kSettings && !sm_->notify.IsActive(); }));
  EXPECT_EQ(deletes(), 0u);
  sm_->RequestScreen(si::kStandby, {});
  // The card that went stays below the screen until a new one takes its place.
  ASSERT_TRUE(FramesUntil([&] {
    const auto texts = screentest::TextsOf(sm_->notify.CurrentCard());
    return sm_->notify.IsActive() && std::find(texts.begin(), texts.end(), kOffer) != texts.end();
  })) << "the offer the visit left unanswered was not made again";
  PressOn(sm_->notify.CurrentCard(), "Отменить");
  EXPECT_TRUE(FramesUntil([&] { return deletes() == 1; }));
}

}  // namespace
}  // namespace varnod::gui::screens
