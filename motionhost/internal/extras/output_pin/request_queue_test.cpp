/*
 * Plays scripted steps into a request queue and compares the times and values at which it calls
 * the output's callback. The callback of MakeQueue records each call in calls_ and answers from
 * answers_, so a case decides how the output reacts. The fixture's tool head holds back its
 * look-ahead callback until Release, which lets a step choose the print time of a request. The
 * parameterized cases cover the timing rules, and the single tests cover the activity noted with
 * motion queuing, the state before connect and objects of the wrong type.
 */
#include "motionhost/internal/extras/output_pin/request_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::output_pin {
namespace {

using testing::Change;
using testing::Changes;

// One step of a scenario: queue a request that falls due at `time`, flush up to
// `time`, or issue an asynchronous request at `time`.
struct Step {
  // For kQueue and kAsyncAt the time belongs to the request; for kFlush it is the flush time, and
  // value is unused.
  enum Kind { kQueue, kFlush, kAsyncAt } kind;
  double time;
  double value = 0.;
};
Step Queue(double t, double v) { return {Step::kQueue, t, v}; }
Step Flush(double t) { return {Step::kFlush, t}; }
Step AsyncAt(double t, double v) { return {Step::kAsyncAt, t, v}; }

// One named scenario with the output's answers and the calls expected in return.
struct FlushCase {
  const char* name;
  std::vector<Step> steps;
  // The output's answers, in call order; calls beyond them are applied ("").
  std::vector<RequestAction> answers;
  Changes want;  // the callback's calls: (due time, value)
  // Chooses the microcontroller without spacing and makes motion queuing flush as soon as activity
  // is noted.
  bool simulated = false;
};

// The test framework finds this by the argument's type and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class RequestQueueTest : public testing::OutputsFixture, public ::testing::WithParamInterface<FlushCase> {
 protected:
  // The section needs no pin: the queue takes the section's printer and name, and the
  // microcontroller is passed in by hand.
  void SetUp() override { ASSERT_TRUE(BuildOutputs("[output_pin a]\n")); }

  // A queue on the primary microcontroller (0.1 s spacing) or on a simulated one (none).
  std::shared_ptr<GCodeRequestQueue> MakeQueue(bool simulated) {
    mcu::MCU* m = Object<mcu::MCU>("mcu").get();
    if (simulated) {
      // The queue stores a plain pointer, so the fixture keeps the simulated microcontroller
      // alive.
      sim_mcu_ = mcu::MCU::MakeSimulated(printer_.get(), "sim");
      m = sim_mcu_.get();
    }
    // An empty list of answers stands for an output that applies whatever it is given. The
    // callback refers to the fixture, so the queue must not be used after the test.
    auto q = GCodeRequestQueue::New(Section("output_pin a"), m, [this](double t, double v) {
      calls_.push_back({t, v});
      if (answers_.empty()) return RequestAction{};
      RequestAction a = answers_.front();
      answers_.pop_front();
      return a;
    });
    EXPECT_TRUE(q.has_value()) << ErrorText(q);
    return q ? *q : nullptr;
  }

  std::shared_ptr<mcu::MCU> sim_mcu_;
  std::deque<RequestAction> answers_;
  Changes calls_;
};

// The queue has to be connected before the first step, since a queued request needs the tool head.
TEST_P(RequestQueueTest, FlushRules) {
  const FlushCase& c = GetParam();
  auto q = MakeQueue(c.simulated);
  ASSERT_TRUE(q);
  ASSERT_TRUE(TryConnect().has_value());
  mq_->flush_at_once = c.simulated;
  answers_.assign(c.answers.begin(), c.answers.end());
  // Without the hold, the request would get its time from the tool head and not from the step.
  toolhead_->hold = true;
  for (const Step& s : c.steps) {
    switch (s.kind) {
      case Step::kQueue:
        ASSERT_TRUE(q->QueueGCodeRequest(s.value).has_value());
        toolhead_->Release(s.time);
        break;
      case Step::kFlush: mq_->Flush(s.time); break;
      case Step::kAsyncAt: q->SendAsyncRequestAt(s.value, s.time); break;
    }
  }
  // Compares the calls in order, so a missing, extra or early call fails the case as well as a
  // wrong value.
  EXPECT_TRUE(testing::SameChanges(calls_, c.want));
}

const RequestAction kApplied{};
RequestAction Answer(std::string_view word, double t) { return {std::string(word), t}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestQueueTest,
    ::testing::Values(
        FlushCase{"RequestsDueTogetherCollapseIntoTheLast",
                  {Queue(1.0, 0.2), Queue(1.0, 0.5), Flush(2.0)},
                  {},
                  {{1.0, 0.5}}},
        FlushCase{"ARequestTooSoonAfterThePreviousWaitsForTheSpacing",
                  {Queue(1.0, 0.2), Queue(1.05, 0.5), Flush(2.0)},
                  {},
                  {{1.0, 0.2}, {1.1, 0.5}}},
        FlushCase{"RequestsBeyondTheFlushTimeStayQueued",
                  {Queue(1.0, 0.2), Queue(1.5, 0.5), Flush(1.2), Flush(1.4), Flush(1.5)},
                  {},
                  {{1.0, 0.2}, {1.5, 0.5}}},
        FlushCase{"ADiscardedRequestAddsNoSpacing",
                  {Queue(1.0, 0.2), Queue(1.05, 0.5), Flush(2.0)},
                  {Answer(kDiscard, 0.)},
                  {{1.0, 0.2}, {1.05, 0.5}}},
        // The rescheduled head waits for its time, and what falls due meanwhile
        // collapses into it.
        FlushCase{"ARescheduledRequestHoldsTheQueueUntilItsTime",
                  {Queue(1.0, 0.2), Queue(1.1, 0.5), Flush(1.2), Flush(1.29), Flush(1.3)},
                  {Answer(kReschedule, 1.3)},
                  {{1.0, 0.2}, {1.3, 0.5}}},
        FlushCase{"ARepeatedRequestIsAppliedAgainAtItsTime",
                  {Queue(1.0, 0.7), Flush(2.0)},
                  {Answer(kRepeat, 1.25)},
                  {{1.0, 0.7}, {1.25, 0.7}}},
        FlushCase{"AnUnknownWordCountsAsApplied",
                  {Queue(1.0, 0.2), Flush(2.0), Queue(1.0, 0.5), Flush(2.0)},
                  {Answer("later", 1.5)},
                  {{1.0, 0.2}, {1.5, 0.5}}},
        FlushCase{"CalculatorModeFlushesEachRequestAtOnceWithoutSpacing",
                  {Queue(1.0, 0.2), Queue(1.0, 0.5), Queue(1.01, 0.6)},
                  {},
                  {{1.0, 0.2}, {1.0, 0.5}, {1.01, 0.6}},
                  true},
        FlushCase{"AsynchronousRequestsShareTheSpacing",
                  {AsyncAt(1.0, 0.2), AsyncAt(1.02, 0.3), Queue(1.05, 0.4), Flush(2.0)},
                  {},
                  {{1.0, 0.2}, {1.1, 0.3}, {1.2, 0.4}}},
        FlushCase{"AnAsynchronousRescheduleRetriesAtItsTime",
                  {AsyncAt(1.0, 0.2)},
                  {Answer(kReschedule, 1.04), Answer(kRepeat, 1.3)},
                  {{1.0, 0.2}, {1.04, 0.2}, {1.3, 0.2}}}));

// Motion queuing has to be told of the next possible action, or a waiting request might get no
// further flush.
TEST_F(RequestQueueTest, AppliedRequestsAskMotionQueuingToFlushAgain) {
  auto q = MakeQueue(false);
  ASSERT_TRUE(TryConnect().has_value());
  toolhead_->hold = true;
  ASSERT_TRUE(q->QueueGCodeRequest(0.3).has_value());
  toolhead_->Release(2.0);
  // The first answer goes to the request for 2.0, the second to the one for 2.5.
  answers_ = {kApplied, Answer(kDiscard, 0.)};
  ASSERT_TRUE(q->QueueGCodeRequest(0.4).has_value());
  toolhead_->Release(2.5);
  mq_->Flush(3.0);
  // The queued time, then the end of the spacing after the applied request; the
  // discarded one notes nothing.
  EXPECT_EQ(mq_->noted, (std::vector<double>{2.0, 2.5, 2.1}));
  EXPECT_EQ(calls_, (Changes{{2.0, 0.3}, {2.5, 0.4}}));
}

TEST_F(RequestQueueTest, QueuedRequestsNeedTheToolHeadOfConnect) {
  // No connect follows here, so the queue has not looked up its tool head.
  auto q = MakeQueue(false);
  auto st = q->QueueGCodeRequest(1.);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Internal error: toolhead is not available");
  EXPECT_TRUE(st.error().Is(errors::kConfigError));
  // Asynchronous requests do not: with the file-output clock the estimated print time
  // is 0.
  q->SendAsyncRequest(0.5);
  EXPECT_EQ(calls_, (Changes{{0., 0.5}}));
}

TEST_F(RequestQueueTest, TheToolHeadMustOfferTheLookAhead) {
  auto q = MakeQueue(false);
  // Another test's tool head: the right name, the wrong kind of object.
  struct Other final : configfile::PrinterObject {};
  EXPECT_EQ(ErrorText(AsLookaheadToolhead(std::make_shared<Other>())),
            "Internal error: toolhead object has wrong type");
}

TEST_F(RequestQueueTest, MotionQueuingMustBeTheMotionQueuingObject) {
  // A printer whose "motion_queuing" is something else.
  TearDown();
  // The printer is built anew, which leaves the name "motion_queuing" free for the object of the
  // wrong type.
  ASSERT_TRUE(Build("[output_pin a]\n"));
  struct Other final : configfile::PrinterObject {};
  ASSERT_TRUE(printer_->AddObject("motion_queuing", std::make_shared<Other>()).has_value());
  auto q = GCodeRequestQueue::New(Section("output_pin a"), Object<mcu::MCU>("mcu").get(),
                                  [](double, double) { return RequestAction{}; });
  // Only the start is compared, because the text ends with the name of the type that was found.
  EXPECT_TRUE(ErrorText(q).starts_with("Internal error: motion_queuing object has wrong type: ")) << ErrorText(q);
}

}  // namespace
}  // namespace zelto::extras::output_pin
