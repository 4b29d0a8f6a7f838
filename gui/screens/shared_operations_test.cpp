// The operations screens call before they start something that must not run beside a
// print, and the heading row's option buttons.
#include <gtest/gtest.h>

#include "gui/glimra/separator.h"
#include "gui/glimra/test_util.h"
#include "gui/screens/common.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/screen_test_util.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/request_error.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;
using modules::gcode_player::Status;
using sim::module_farm::Reply;

Reply Json(const std::string& text, int status = 200) { return Reply{status, common::Json::parse(text), {}, {}}; }

// A playback that pauses (or ends) after a number of status reads, or never.
class FakePauser : public printPauser {
 public:
  int pauseAfter = -1;  // -1: never
  bool endsInstead = false;
  bool refused = false, noJob = false;  // the pause is refused; the status shows no job
  int reads = 0, pauses = 0;
  common::Result<Status> GetStatus() override {
    ++reads;
    Status s;
    s.reading_id = noJob ? "" : "r1";
    if (pauseAfter >= 0 && reads > pauseAfter) {
      if (endsInstead) s.reading_id.clear();
      s.is_paused = !endsInstead;
    }
    return s;
  }
  common::Status SendPause() override {
    ++pauses;
    if (refused) return common::Fail(requests::RequestError{400, "No active playback", {}, nullptr}.ToError());
    return common::Ok();
  }
};

// A pause refused because the print has just ended lets the procedure go on; a refusal
// while the job is still loaded is the caller's to tell.
TEST(WaitForPrintPause, ARefusedPauseGoesOnOnlyWithoutAJob) {
  FakePauser ended;
  ended.refused = ended.noJob = true;
  EXPECT_TRUE(waitForPrintPause(ended));
  FakePauser loaded;
  loaded.refused = true;
  auto st = waitForPrintPause(loaded);
  ASSERT_FALSE(st);
  EXPECT_EQ(requests::CastToRequestError(st.error()).InitialCode, 400);
}

TEST(WaitForPrintPause, PausedEndedOrTimedOut) {
  common::FakeClock clock(common::Clock::WallTime{}, true);
  g::SetToolkitClock(&clock);
  FakePauser pauses;
  pauses.pauseAfter = 3;
  EXPECT_TRUE(waitForPrintPause(pauses));
  EXPECT_EQ(pauses.pauses, 1);
  EXPECT_EQ(pauses.reads, 4);
  FakePauser ends;
  ends.pauseAfter = 1;
  ends.endsInstead = true;
  EXPECT_TRUE(waitForPrintPause(ends));
  FakePauser never;
  const auto start = clock.Now();
  auto st = waitForPrintPause(never);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "печать не встала на паузу за 2m0s");
  EXPECT_GE(clock.Now() - start, 120s);
  EXPECT_EQ(never.reads, 240);
  g::SetToolkitClock(nullptr);
}

TEST(HeadingRow, OptionButtonShownAndHidden) {
  const theme::Theme th = theme::gThemeStockWithHueShift(0);
  auto option = widgets::buttons::CreateOptionButton("Опции", th, nullptr);
  option->SetSize({168, 56});
  auto frame = widgets::windows::CreateWhiteWithAntiscroll("Профиль", "", th, {nullptr, option}, {});
  auto row = pickHeadingRow(frame);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->Columns, (std::vector<double>{-1, 168}));
  setHeadingOptionVisible(row, option, false);
  EXPECT_EQ(row->Columns, (std::vector<double>{-1, 0}));
  EXPECT_EQ(option->GetSize().X, 0);
  EXPECT_TRUE(option->Disabled);
  EXPECT_EQ(option->GetOpacity(), 0);
  setHeadingOptionVisible(row, option, true);
  EXPECT_EQ(row->Columns, (std::vector<double>{-1, 168}));
  EXPECT_FALSE(option->Disabled);
  // A row of one column: only the button changes.
  auto single = g::NewGridLayout({g::NewSeparator({}, {})}, {-1}, {-1});
  setHeadingOptionVisible(single, option, false);
  EXPECT_EQ(single->Columns, std::vector<double>{-1});
  EXPECT_EQ(option->GetSize().X, 0);
  // Not the standard frame: no row.
  EXPECT_FALSE(pickHeadingRow(g::NewGridLayout({}, {-1}, {-1})));
}

class StartWhenAllowedTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(R"({"modules": {
      "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}},
                                   {"method": "PUT", "path": "/pause", "body": null}]},
      "services": {"routes": [{"method": "GET", "path": "/current_change_id", "status": 410, "body": {}}]}}})"));
    ASSERT_TRUE(farm);
    farm_ = std::move(*farm);
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
  }
  void TearDown() override {
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    ToolkitTest::TearDown();
  }
  void Playback(const std::string& status) { farm_->SetReply("gcode-player", "POST", "/", Json(status)); }

  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  ScreenManager sm_{nullptr};
};

TEST_F(StartWhenAllowedTest, ByPrintAvailability) {
  struct Case {
    const char* status;
    int availability;
    bool starts;
    const char* notice;  // the subtitle queued, or nothing
  } cases[] = {
      {R"({"reading_id": ""})", 0, true, nullptr},
      {R"({"reading_id": "r1"})", 2, true, nullptr},
      {R"({"reading_id": "r1", "is_paused": true})", 0, false, "Во время печати это недоступно"},
      {R"({"reading_id": "r1", "is_paused": true})", 1, true, nullptr},
      {R"({"reading_id": "r1"})", 1, false, "Приостановить печать?"},
      {R"({"reading_id": "r1"})", 7, false, "Приостановить печать?"},
  };
  for (const auto& c : cases) {
    Playback(c.status);
    bool started = false;
    sm_.startServiceWhenAllowed(c.availability, [&] { started = true; });
    EXPECT_EQ(started, c.starts) << c.status << " " << c.availability;
    auto queued = sm_.notify.nextNotification();
    EXPECT_EQ(queued.has_value(), c.notice != nullptr) << c.status << " " << c.availability;
    if (queued && c.notice) {
      EXPECT_EQ(queued->Subtitle, c.notice);
      if (queued->PressedCallbackChan) queued->PressedCallbackChan->Close();
    }
  }
  // No playback to ask: the procedure starts.
  modframe::SetResolverPortForTesting(1);
  bool started = false;
  sm_.startServiceWhenAllowed(0, [&] { started = true; });
  EXPECT_TRUE(started);
}

// A question that a later notice replaced (its answer channel closed) ends its task while
// the screen stays, and nothing follows.
TEST_F(StartWhenAllowedTest, AReplacedQuestionEndsItsTask) {
  auto stop = std::make_shared<common::Signal>();
  auto later = std::make_shared<RenderQueue>();
  bool answered = false;
  notifications::Notification question;
  question.Subtitle = "Продолжить?";
  AskThen(sm_, std::move(question), stop, later, [&](int) { answered = true; });
  auto queued = sm_.notify.nextNotification();
  ASSERT_TRUE(queued && queued->PressedCallbackChan);
  queued->PressedCallbackChan->Close();
  EXPECT_TRUE(widgets::tasks::WaitIdle(5s)) << "the question's task still runs";
  later->Run();
  EXPECT_FALSE(answered);
  stop->Fire();
}

// A question hands its press to the screen; one whose screen is left goes with the visit:
// its card is taken down (nobody would take a press of it), and nothing follows.
TEST_F(StartWhenAllowedTest, AQuestionIsAnsweredByAPressAndGoesWithItsVisit) {
  sm_.notify.Create({800, 480}, theme::gThemeStockWithHueShift(0, 1), nullptr);
  auto later = std::make_shared<RenderQueue>();
  std::vector<int> answers;
  const notifications::Notification question{"Сообщение", "Вы уверены?", "", {"Нет", "Да"}, nullptr};
  auto stop = std::make_shared<common::Signal>();
  AskThen(sm_, question, stop, later, [&](int pressed) { answers.push_back(pressed); });
  sm_.notify.Update(0.016, {800, 480}, {});
  ASSERT_TRUE(sm_.notify.IsActive());
  auto yes = screentest::ButtonWithText(sm_.notify.CurrentCard(), "Да");
  ASSERT_TRUE(yes);
  yes->OnClickEvent(*yes);
  ASSERT_TRUE(widgets::tasks::WaitIdle(5s));
  later->Run();
  EXPECT_EQ(answers, std::vector<int>{1});

  AskThen(sm_, question, stop, later, [&](int pressed) { answers.push_back(pressed); });
  sm_.notify.Update(0.016, {800, 480}, {});
  ASSERT_TRUE(sm_.notify.IsActive());
  stop->Fire();  // the screen is left
  ASSERT_TRUE(widgets::tasks::WaitIdle(5s)) << "the question's task still waits";
  sm_.notify.Update(0.016, {800, 480}, {});
  EXPECT_FALSE(sm_.notify.IsActive()) << "the card outlived its visit";
  EXPECT_TRUE(sm_.notify.Idle());
  later->Run();
  EXPECT_EQ(answers, std::vector<int>{1});
}

TEST_F(StartWhenAllowedTest, ConfirmedPausePausesOnceThenStarts) {
  Playback(R"({"reading_id": "r1"})");
  std::atomic<int> started{0};
  const int others = widgets::tasks::Running();
  sm_.offerPrintPause("m", [&] { ++started; });
  auto first = sm_.notify.nextNotification();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Buttons, (std::vector<std::string>{"Отменить", "Подтвердить"}));
  sm_.offerPrintPause("m", [&] { ++started; });
  auto second = sm_.notify.nextNotification();
  ASSERT_TRUE(second);
  ASSERT_TRUE(first->PressedCallbackChan->Send(1));
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/pause", 1, 5s));
  // While the first waits for the pause, a second confirmation does nothing. Its task
  // must have ended before the pause does, or its answer would be a new confirmation:
  // wait until the first one's task is the only one of theirs left.
  ASSERT_TRUE(second->PressedCallbackChan->Send(1));
  for (int i = 0; i < 1000 && widgets::tasks::Running() > others + 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(widgets::tasks::Running(), others + 1);
  EXPECT_TRUE(sm_.IsPausingPrint());
  Playback(R"({"reading_id": "r1", "is_paused": true})");
  clock_.Advance(1s);
  for (int i = 0; i < 500 && started.load() == 0; ++i) {
    clock_.Advance(500ms);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(farm_->Requests("gcode-player", "PUT", "/pause").size(), 1u);
  EXPECT_FALSE(sm_.IsPausingPrint());
  // Cancelled: nothing happens.
  sm_.offerPrintPause("m", [&] { ++started; });
  auto third = sm_.notify.nextNotification();
  ASSERT_TRUE(third->PressedCallbackChan->Send(0));
  EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
  EXPECT_EQ(started.load(), 1);
}

}  // namespace
}  // namespace varnod::gui::screens
