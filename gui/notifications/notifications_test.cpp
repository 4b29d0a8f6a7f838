#include "gui/notifications/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "gui/glimra/test_util.h"
#include "gui/testing/wait.h"

namespace varnod::gui::notifications {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;

class NotificationsTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    root_ = layer_.Create(screen_, th_, &glim_);
    glim_.AddElementToRoot(root_);
  }
  void Frame(common::Clock::Duration step = 16ms) {
    clock_.Advance(step);
    layer_.Update(0.016, screen_, glim_.Elements);
  }
  // The card's button row.
  std::shared_ptr<g::GridLayout> ButtonRow() {
    auto page = std::dynamic_pointer_cast<g::GridLayout>(layer_.CurrentCard());
    auto card = std::dynamic_pointer_cast<g::GridLayout>(page->Elements.at(1));
    return std::dynamic_pointer_cast<g::GridLayout>(card->Elements.at(1));
  }
  std::shared_ptr<g::Button> ButtonAt(std::size_t cell) {
    return std::dynamic_pointer_cast<g::Button>(ButtonRow()->Elements.at(cell));
  }
  // The card's title: page -> white card -> margin -> text grid -> first cell.
  static std::string TitleOf(const g::ElementPtr& card) {
    auto page = std::dynamic_pointer_cast<g::GridLayout>(card);
    auto white = std::dynamic_pointer_cast<g::GridLayout>(page->Elements.at(1));
    auto margin = std::dynamic_pointer_cast<g::MarginLayout>(white->Elements.at(0));
    auto texts = std::dynamic_pointer_cast<g::GridLayout>(margin->Elements.at(0));
    return std::dynamic_pointer_cast<g::Text>(texts->Elements.at(0))->Value;
  }

  // Frames, as the render thread runs them, until `done` holds (within 10 s).
  bool FramesUntil(const std::function<bool()>& done) {
    return testkit::Eventually(
        [&] {
          Frame();
          return done();
        },
        10s, 5ms);
  }
  // AskUntilPressed of a two-button question on a task of its own.
  class Asker {
   public:
    Asker(NotificationsManager& layer, std::shared_ptr<common::Signal> stop,
          std::optional<std::chrono::nanoseconds> limit = std::nullopt)
        : thread_([this, &layer, stop, limit] {
            answer_ = AskUntilPressed(layer, {"Вопрос", "", "", {"Нет", "Да"}, nullptr}, stop, limit);
            done_.store(true);
          }) {}
    ~Asker() {
      if (thread_.joinable()) thread_.join();
    }
    bool Done() const { return done_.load(); }
    Answer Join() {
      thread_.join();
      return *answer_;
    }

   private:
    std::optional<Answer> answer_;
    std::atomic<bool> done_{false};
    std::thread thread_;
  };

  NotificationsManager layer_;
  g::Glimra glim_;
  g::ElementPtr root_;
  const g::Point2D screen_{800, 480};
  const theme::Theme th_ = theme::gThemeStockWithHueShift(0, 1);
};

TEST_F(NotificationsTest, QueuedNotificationsShowOnePerFrameAndSlideIn) {
  layer_.QueueNotify({"Первое", "", "", {"Ок"}, nullptr});
  layer_.QueueNotify({"Второе", "", "", {"Ок"}, nullptr});
  Frame();
  EXPECT_EQ(TitleOf(layer_.CurrentCard()), "Первое");
  EXPECT_TRUE(layer_.IsActive());
  EXPECT_EQ(layer_.CurrentCard()->GetPosition().Y, 480);  // starts below the screen
  Frame();
  EXPECT_EQ(TitleOf(layer_.CurrentCard()), "Второе");
  // The new card starts where the old one stood and slides up over 120 ms, fading the
  // blackout in.
  Frame();  // the frame after building: the slide starts now
  Frame(60ms);
  const double mid = layer_.CurrentCard()->GetPosition().Y;
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 480);
  Frame(70ms);
  EXPECT_EQ(layer_.CurrentCard()->GetPosition().Y, 0);
  EXPECT_EQ(layer_.Blackout()->GetOpacity(), 1);
  Draw(glim_.Elements);
  EXPECT_EQ(At(400, 20), (g::testutil::Px{th_.Darkness.R, th_.Darkness.G, th_.Darkness.B, 255}));
  EXPECT_EQ(At(400, 100), (g::testutil::Px{255, 255, 255, 255}));  // the white card below the 56 px band
  EXPECT_TRUE(failures_->empty());
}

TEST_F(NotificationsTest, ButtonLayouts) {
  layer_.QueueNotify({"Один", "", "", {"Ок"}, nullptr});
  Frame();
  EXPECT_EQ(ButtonRow()->Columns, (std::vector<double>{176, -1, 176}));
  EXPECT_EQ(ButtonAt(1)->Color_, th_.Accent);
  layer_.QueueNotify({"Три", "", "", {"А", "Б", "В"}, nullptr});
  Frame();
  EXPECT_EQ(ButtonRow()->Columns, (std::vector<double>{30, -1, 30, -1, 30, -1, 30}));
  EXPECT_EQ(ButtonAt(1)->Color_, th_.White);  // option buttons
  EXPECT_EQ(ButtonAt(3)->Color_, th_.White);
  EXPECT_EQ(ButtonAt(5)->Color_, th_.Accent);  // the last is the primary one
  layer_.QueueNotify({"Без кнопок", "", "", {}, nullptr});
  Frame();
  EXPECT_EQ(ButtonRow(), nullptr);
}

TEST_F(NotificationsTest, APressReportsItsIndexOnceAndClosesTheCard) {
  auto answers = std::make_shared<common::Channel<int>>(1);
  layer_.QueueNotify({"Остановка печати", "", "", {"Нет", "Да"}, answers});
  Frame();
  auto yes = ButtonAt(3);
  ASSERT_TRUE(yes->OnClickEvent);
  yes->OnClickEvent(*yes);
  EXPECT_FALSE(layer_.IsActive());
  EXPECT_EQ(answers->TryRecv(), 1);
  // A press while the card slides out does nothing.
  ButtonAt(1)->OnClickEvent(*ButtonAt(1));
  EXPECT_EQ(answers->TryRecv(), std::nullopt);
  Frame();
  Frame(130ms);
  EXPECT_EQ(layer_.CurrentCard()->GetPosition().Y, 480);
  EXPECT_EQ(layer_.Blackout()->GetOpacity(), 0);
}

TEST_F(NotificationsTest, APressNobodyTakesIsDroppedAfter100ms) {
  auto answers = std::make_shared<common::Channel<int>>(1);
  ASSERT_TRUE(answers->TrySend(7));  // full: nobody reads
  layer_.QueueNotify({"Ошибка", "", "", {"Ок"}, answers});
  Frame();
  const auto start = std::chrono::steady_clock::now();
  ButtonAt(1)->OnClickEvent(*ButtonAt(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(answers->TryRecv(), 7);
  EXPECT_EQ(answers->TryRecv(), std::nullopt);
  EXPECT_FALSE(layer_.IsActive());
}

TEST_F(NotificationsTest, ResizeAndThemeChangeWhileShown) {
  layer_.QueueNotify({"Ошибка", "", "описание", {"Ок"}, nullptr});
  Frame();
  const g::Point2D bigger{1024, 600};
  clock_.Advance(16ms);
  layer_.Update(0.016, bigger, {});
  EXPECT_EQ(root_->GetSize(), bigger);
  EXPECT_EQ(layer_.Blackout()->GetSize(), bigger);
  EXPECT_EQ(layer_.CurrentCard()->GetSize(), bigger);
  theme::Theme other = th_;
  other.White = {250, 240, 230, 255};
  auto rebuilt = layer_.Create(screen_, other, &glim_);
  EXPECT_TRUE(layer_.IsActive());
  EXPECT_EQ(layer_.Blackout()->GetOpacity(), 1);
  auto page = std::dynamic_pointer_cast<g::GridLayout>(layer_.CurrentCard());
  EXPECT_EQ(std::dynamic_pointer_cast<g::GridLayout>(page->Elements.at(1))->Background, other.White);
  EXPECT_EQ(TitleOf(layer_.CurrentCard()), "Ошибка");
}

TEST_F(NotificationsTest, AReplacedQuestionClosesItsChannel) {
  auto answers = std::make_shared<common::Channel<int>>(1);
  layer_.QueueNotify({"Вопрос", "", "", {"Нет", "Да"}, answers});
  Frame();
  layer_.QueueNotify({"Ошибка", "", "", {"Ок"}, nullptr});
  Frame();
  // The asker waiting for an answer learns that none will come.
  EXPECT_TRUE(answers->Closed());
  EXPECT_EQ(answers->RecvFor(1ms), std::nullopt);
}

TEST_F(NotificationsTest, TheLayerIsIdleOnlyWithNothingShownOrQueued) {
  EXPECT_TRUE(layer_.Idle());
  auto answers = std::make_shared<common::Channel<int>>(1);
  layer_.QueueNotify({"Вопрос", "", "", {"Нет", "Да"}, answers});
  EXPECT_FALSE(layer_.Idle()) << "queued";
  Frame();
  EXPECT_FALSE(layer_.Idle()) << "shown";
  layer_.QueueNotify({"Ошибка", "", "", {"Ок"}, nullptr});
  Frame();
  EXPECT_FALSE(layer_.Idle()) << "the question replaced by another notice";
  ButtonAt(1)->OnClickEvent(*ButtonAt(1));
  EXPECT_TRUE(layer_.Idle());
  // A card without buttons stays until another replaces it.
  layer_.QueueNotify({"Установка", "", "", {}, nullptr});
  Frame();
  EXPECT_FALSE(layer_.Idle());
}

TEST_F(NotificationsTest, AWithdrawnQuestionGoesWithoutAPress) {
  // Shown: it slides out at the next frame, and nothing is sent.
  auto shown = std::make_shared<common::Channel<int>>(1);
  layer_.QueueNotify({"Вопрос", "", "", {"Нет", "Да"}, shown});
  Frame();
  layer_.Withdraw(shown);
  Frame();
  EXPECT_FALSE(layer_.IsActive());
  EXPECT_TRUE(layer_.Idle());
  EXPECT_EQ(shown->TryRecv(), std::nullopt);
  Frame(130ms);
  EXPECT_EQ(layer_.CurrentCard()->GetPosition().Y, 480);
  // Queued: it is never shown; the one queued after it is.
  auto queued = std::make_shared<common::Channel<int>>(1);
  layer_.QueueNotify({"Второй вопрос", "", "", {"Нет", "Да"}, queued});
  layer_.QueueNotify({"Ошибка", "", "", {"Ок"}, nullptr});
  layer_.Withdraw(queued);
  Frame();
  EXPECT_EQ(TitleOf(layer_.CurrentCard()), "Ошибка");
  Frame();
  EXPECT_EQ(TitleOf(layer_.CurrentCard()), "Ошибка");
  // Withdrawing a card that another has replaced leaves the one shown.
  layer_.Withdraw(shown);
  Frame();
  EXPECT_TRUE(layer_.IsActive());
}

// The asker on its task, the frames and presses here: a replaced question is asked again
// once the notice that replaced it is gone, and only a press answers it.
TEST_F(NotificationsTest, AReplacedQuestionIsAskedAgainWhenTheLayerIsFree) {
  std::optional<Answer> answer;
  std::thread asker([&] { answer = AskUntilPressed(layer_, {"Вопрос", "", "", {"Нет", "Да"}, nullptr}, nullptr); });
  const auto shownTitle = [&](const std::string& title) {
    for (int i = 0; i < 500; ++i) {
      Frame();
      if (layer_.IsActive() && TitleOf(layer_.CurrentCard()) == title) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  ASSERT_TRUE(shownTitle("Вопрос"));
  layer_.QueueNotify({"Уведомление сервера", "", "", {"Закрыть"}, nullptr});
  ASSERT_TRUE(shownTitle("Уведомление сервера"));
  // Not back while the other notice is up.
  for (int i = 0; i < 30; ++i) {
    Frame();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(TitleOf(layer_.CurrentCard()), "Уведомление сервера");
  EXPECT_FALSE(answer);
  ButtonAt(1)->OnClickEvent(*ButtonAt(1));
  ASSERT_TRUE(shownTitle("Вопрос"));
  ButtonAt(3)->OnClickEvent(*ButtonAt(3));
  asker.join();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->Is(1));
  EXPECT_EQ(answer->Pressed(), 1);
}

TEST_F(NotificationsTest, AnAskerThatStopsWaitingTakesItsQuestionDown) {
  auto stop = std::make_shared<common::Signal>();
  Asker asker(layer_, stop);
  ASSERT_TRUE(FramesUntil([&] { return layer_.IsActive(); }));
  stop->Fire();
  // The frames go on, as the render thread's do: the one after the stop takes the card down.
  ASSERT_TRUE(FramesUntil([&] { return asker.Done(); }));
  const Answer answer = asker.Join();
  EXPECT_TRUE(answer.GivenUp());
  EXPECT_FALSE(answer.Pressed());
  EXPECT_FALSE(layer_.IsActive()) << "a card nobody waits for stayed up";
}

// A question with a limit: the time it waited in the queue does not count, the time from
// its first showing does; once that has passed the card goes and the answer says so.
TEST_F(NotificationsTest, AQuestionWithALimitGoesDownUnansweredWhenItsTimeFromTheFirstShowingIsUp) {
  constexpr auto kLimit = 300ms;
  Asker asker(layer_, nullptr, kLimit);
  ASSERT_TRUE(testkit::Eventually([&] { return !layer_.Idle(); }, 10s));
  // No frame for twice the limit: the card is still in the queue, and its time has not begun.
  std::this_thread::sleep_for(2 * kLimit);
  Frame();
  ASSERT_TRUE(layer_.IsActive());
  EXPECT_EQ(TitleOf(layer_.CurrentCard()), "Вопрос");
  EXPECT_FALSE(asker.Done()) << "the time in the queue was counted";
  const auto shown = std::chrono::steady_clock::now();
  ASSERT_TRUE(FramesUntil([&] { return asker.Done(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - shown, kLimit - 50ms);
  const Answer answer = asker.Join();
  EXPECT_TRUE(answer.TimedOut());
  EXPECT_FALSE(answer.Pressed());
  EXPECT_FALSE(layer_.IsActive()) << "the card outlived its question";
  EXPECT_TRUE(layer_.Idle());
}

// The limit runs on while another notice holds the question's place: the question ends
// unanswered under the notice and is not put up again once the notice is closed.
TEST_F(NotificationsTest, AReplacedQuestionWithALimitIsNotAskedAgainOnceItsTimeIsUp) {
  Asker asker(layer_, nullptr, 300ms);
  ASSERT_TRUE(FramesUntil([&] { return layer_.IsActive() && TitleOf(layer_.CurrentCard()) == "Вопрос"; }));
  layer_.QueueNotify({"Уведомление сервера", "", "", {"Закрыть"}, nullptr});
  ASSERT_TRUE(FramesUntil([&] { return asker.Done(); }));
  EXPECT_TRUE(asker.Join().TimedOut());
  EXPECT_EQ(TitleOf(layer_.CurrentCard()), "Уведомление сервера");
  ButtonAt(1)->OnClickEvent(*ButtonAt(1));
  for (int i = 0; i < 30; ++i) Frame();
  EXPECT_TRUE(layer_.Idle()) << "the question came back after its time";
}

TEST(NotificationsAnswerTest, AReplacementIsNoPress) {
  common::Channel<int> open(1);
  EXPECT_FALSE(PollAnswer(open));
  ASSERT_TRUE(open.TrySend(0));
  EXPECT_TRUE(PollAnswer(open)->Is(0));
  common::Channel<int> replaced(1);
  replaced.Close();
  const auto answer = PollAnswer(replaced);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->Replaced());
  for (int button : {-1, 0, 1}) EXPECT_FALSE(answer->Is(button)) << button;
  EXPECT_EQ(answer->Pressed(), std::nullopt);
  // A press that came just before the close is the answer.
  common::Channel<int> pressedThenClosed(1);
  ASSERT_TRUE(pressedThenClosed.TrySend(1));
  pressedThenClosed.Close();
  EXPECT_TRUE(PollAnswer(pressedThenClosed)->Is(1));
}

TEST(NotificationsQueueTest, AnyTaskMayQueue) {
  NotificationsManager layer;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&layer, t] {
      for (int i = 0; i < 50; ++i) layer.QueueNotify({std::to_string(t), "", "", {}, nullptr});
    });
  }
  int taken = 0;
  for (auto& s : senders) s.join();
  while (layer.nextNotification()) ++taken;
  EXPECT_EQ(taken, 200);
}

}  // namespace
}  // namespace varnod::gui::notifications
