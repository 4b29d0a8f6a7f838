#include "server/modules/services/module/helpers/ui_tracker/ui_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/sync.h"
#include "server/modules/fs_rw/models/models.h"

namespace varnod::modules::services::ui_tracker {
namespace {

using namespace std::chrono_literals;

Layout Page(const char* title) {
  Layout l;
  l.type = LayoutList;
  l.title = title;
  return l;
}
const std::vector<Button> kButtons = {{"Go", false, "continue"}, {"<home>", false, "cancel"}, {"Dup", false, "continue"}};

TEST(ServiceUiTracker, ChangeIdsAndReadiness) {
  ServiceUiTracker t;
  EXPECT_FALSE(t.IsReady());
  EXPECT_EQ(t.GetUpdateID(), 1);
  t.SetFullForm(Page("a"), kButtons);
  EXPECT_TRUE(t.IsReady());
  EXPECT_EQ(t.GetUpdateID(), 2);
  t.SetFullForm(Page("a"), kButtons);  // equal form, still a change
  EXPECT_EQ(t.GetUpdateID(), 3);
  t.SetLayout(Page("b"));
  EXPECT_EQ(t.GetCurrentButtons(), kButtons) << "a new layout keeps the buttons";
  t.SetButtons({});
  EXPECT_EQ(t.GetCurrentLayout().title, "b") << "new buttons keep the layout";
  EXPECT_EQ(t.GetUpdateID(), 5);
  t.SetStagesAmount(3);
  t.SetProgress(0.5);
  EXPECT_EQ(t.GetUpdateID(), 5);  // progress is no form change
  FullForm f = t.GetFullForm();
  EXPECT_EQ(f.id, 5);
  EXPECT_EQ(f.layout.title, "b");
  EXPECT_TRUE(f.buttons.empty());
  t.Reset();
  EXPECT_FALSE(t.IsReady());
  EXPECT_EQ(t.GetUpdateID(), 1);
  EXPECT_FALSE(t.GetProgress());
  EXPECT_EQ(t.GetFullForm().layout, Layout{});
}

TEST(ServiceUiTracker, ProgressIsClampedAndGoesOutInPercent) {
  ServiceUiTracker t;
  t.SetProgress(0.5);
  t.SetStage(1);
  t.ProgressOneStage();
  t.SetComplete();
  EXPECT_FALSE(t.GetProgress()) << "nothing before SetStagesAmount";
  t.SetStagesAmount(4);
  struct Case {
    double fraction;
    double percent;
  } cases[] = {{0.25, 25}, {1.0, 100}, {1.7, 100}, {-0.2, 0}, {std::nan(""), 0}};
  for (const auto& c : cases) {
    t.SetProgress(c.fraction);
    EXPECT_DOUBLE_EQ(t.GetProgress()->current_stage_progress, c.percent) << c.fraction;
  }
  t.ProgressOneStage();
  EXPECT_EQ(*t.GetProgress(), (ProgressTracker{1, 4, 0}));
  t.SetStage(3);
  t.SetProgress(0.1);
  t.SetComplete();
  EXPECT_EQ(*t.GetProgress(), (ProgressTracker{4, 4, 0}));
  EXPECT_EQ(t.GetFullFormWithProgress().progress, t.GetProgress());
}

TEST(ServiceUiTracker, PollResults) {
  ServiceUiTracker t;
  t.SetFullForm(Page("a"), kButtons);
  auto none = t.PollUserInput();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kNoInput));
  EXPECT_EQ(none.error().Message(), "no input");

  t.SendInteraction("continue", 1);  // an older form
  auto stale = t.PollUserInput();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "stale");
  EXPECT_TRUE(t.PollUserInput().error().Is(kNoInput)) << "the stale answer is used up";

  t.SendInteraction("continue", 2);
  auto known = t.PollUserInput();
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, (Button{"Dup", false, "continue"})) << "the later of two equal ids wins";

  t.SendInteraction("raw-id", 2);
  auto unknown = t.PollUserInput();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (Button{"", false, "raw-id"}));
}

// A countdown sets its page anew every second; a press on the page of the second before
// must still count, one on a page before the countdown must not.
TEST(ServiceUiTracker, PollSinceTakesAnswersToTheRefreshedPages) {
  ServiceUiTracker t;
  t.SetFullForm(Page("before"), kButtons);  // 2
  t.SetFullForm(Page("tick"), kButtons);    // 3: the first page of the series
  t.SetFullForm(Page("tick"), {{"Stop", false, "cancel"}});  // 4
  struct Case {
    std::int64_t answered;
    const char* id;
    bool taken;
  } cases[] = {{2, "cancel", false}, {3, "cancel", true}, {4, "cancel", true}, {5, "cancel", false}};
  for (const auto& c : cases) {
    t.SendInteraction(c.id, c.answered);
    auto got = t.PollUserInputSince(3);
    if (c.taken) {
      ASSERT_TRUE(got) << c.answered;
      EXPECT_EQ(*got, (Button{"Stop", false, "cancel"})) << "the current page's button";
    } else {
      ASSERT_FALSE(got) << c.answered;
      EXPECT_TRUE(got.error().Is(kStale)) << c.answered;
    }
  }
  t.SendInteraction("continue", 3);
  auto gone = t.PollUserInputSince(3);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (Button{"", false, "continue"})) << "a button the page no longer has comes back as its id alone";
  t.SendInteraction("cancel", 3);
  EXPECT_TRUE(t.PollUserInput().error().Is(kStale)) << "the plain poll still wants the current page";
  EXPECT_TRUE(t.PollUserInputSince(3).error().Is(kNoInput));
}

TEST(ServiceUiTracker, WaitDropsStaleAndUnknownAnswers) {
  ServiceUiTracker t;
  t.SetFullForm(Page("a"), kButtons);
  t.SetFullForm(Page("b"), kButtons);  // change id 3
  t.SendInteraction("continue", 2);     // same id on the previous form
  t.SendInteraction("nope", 3);
  t.SendInteraction("cancel", 3);
  EXPECT_EQ(t.WaitUserPressButton().id, "cancel");
  EXPECT_TRUE(t.PollUserInput().error().Is(kNoInput));
}

TEST(ServiceUiTracker, WaitUserTextDecodesPrefixedBase64) {
  const std::string prefix = "pa_profile_name:";
  ServiceUiTracker t;
  t.SetFullForm(Page("a"), kButtons);
  // Dropped in order: a known button, a stale text, text that is no base64, an id
  // without the prefix.
  t.SendInteraction("continue", 2);
  t.SendInteraction(prefix + fs_rw::EncodeBase64("old"), 1);
  t.SendInteraction(prefix + "!!!", 2);
  t.SendInteraction("other:" + fs_rw::EncodeBase64("x"), 2);
  t.SendInteraction(prefix + fs_rw::EncodeBase64("abc"), 2);
  EXPECT_EQ(t.WaitUserText(prefix), (std::pair<std::string, bool>{"abc", true}));
  t.SendInteraction("cancel", 2);
  EXPECT_EQ(t.WaitUserText(prefix), (std::pair<std::string, bool>{"", false}));
}

// A press of the current form's enabled "cancel" outlives the form: the run may set
// other pages before it looks again, and the press is taken at its next look at a form
// with a "cancel" button, once.
TEST(ServiceUiTracker, AnEnabledCancelIsKeptUntilTheNextLookAtAFormWithCancel) {
  const std::vector<Button> with_cancel = {{"Stop", false, "cancel"}, {"Go", false, "continue"}};
  const std::vector<Button> cancel_off = {{"Stop", true, "cancel"}, {"Go", false, "continue"}};
  const std::vector<Button> without = {{"OK", false, "finish"}};
  enum Look { kPoll, kPollSince, kWait, kText, kTake };
  const auto look = [](ServiceUiTracker& t, Look how) -> std::string {
    switch (how) {
      case kPoll:
        return t.PollUserInput().value_or(Button{}).id;
      case kPollSince:
        return t.PollUserInputSince(t.GetUpdateID()).value_or(Button{}).id;
      case kWait:
        return t.WaitUserPressButton().id;
      case kText:
        return t.WaitUserText("name:").second ? "text" : "cancel";
      case kTake:
        return t.TakeCancelPress() ? "cancel" : "";
    }
    return "";
  };
  // Pressed on the first page, taken on the third by every kind of look.
  for (Look how : {kPoll, kPollSince, kWait, kText, kTake}) {
    ServiceUiTracker t;
    t.SetFullForm(Page("test"), with_cancel);
    t.SendInteraction("cancel", t.GetUpdateID());
    t.SetFullForm(Page("next test"), with_cancel);
    t.SetButtons(cancel_off);  // a form that knows "cancel", even disabled, takes it
    EXPECT_EQ(look(t, how), "cancel") << how;
    EXPECT_FALSE(t.PollUserInput()) << how << ": taken once; the press itself is used up";
    EXPECT_TRUE(t.PollUserInput().error().Is(kNoInput)) << how;
  }

  ServiceUiTracker t;
  // A form without "cancel" leaves it kept; its own answer does not.
  t.SetFullForm(Page("a"), with_cancel);
  t.SendInteraction("cancel", t.GetUpdateID());
  t.SetFullForm(Page("error"), without);
  EXPECT_FALSE(t.TakeCancelPress());
  EXPECT_FALSE(t.PollUserInput()) << "stale to the error page";
  t.SetFullForm(Page("b"), with_cancel);
  EXPECT_TRUE(t.TakeCancelPress());
  // The user moved past it: an answer to a later form drops it.
  t.SetFullForm(Page("b again"), with_cancel);
  t.SendInteraction("cancel", t.GetUpdateID());
  t.SetFullForm(Page("question"), without);
  t.SendInteraction("finish", t.GetUpdateID());
  EXPECT_EQ(t.WaitUserPressButton().id, "finish");
  t.SetFullForm(Page("c"), with_cancel);
  EXPECT_TRUE(t.PollUserInput().error().Is(kNoInput)) << "the cancel before the answer is gone";

  // The answers are taken in the order given, the cancel after those before it, even
  // with no room left for the press.
  for (int i = 0; i < 5; ++i) t.SendInteraction("continue", t.GetUpdateID());
  t.SendInteraction("cancel", t.GetUpdateID());  // dropped from the full channel, kept all the same
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.PollUserInput()->id, "continue") << i;
  EXPECT_EQ(t.PollUserInput()->id, "cancel");
  EXPECT_TRUE(t.PollUserInput().error().Is(kNoInput));
  // TakeCancelPress takes it ahead of them, and its copy is then used up.
  t.SetFullForm(Page("d"), with_cancel);
  t.SendInteraction("continue", t.GetUpdateID());
  t.SendInteraction("cancel", t.GetUpdateID());
  EXPECT_TRUE(t.TakeCancelPress());
  EXPECT_EQ(t.PollUserInput()->id, "continue");
  EXPECT_TRUE(t.PollUserInput().error().Is(kNoInput));

  // A disabled cancel is not kept, nor a cancel of another form; a reset drops the press.
  ServiceUiTracker u;
  u.SetFullForm(Page("a"), cancel_off);
  u.SendInteraction("cancel", u.GetUpdateID());
  u.SetButtons(with_cancel);
  u.SendInteraction("cancel", u.GetUpdateID() - 1);
  EXPECT_FALSE(u.TakeCancelPress());
  u.SendInteraction("cancel", u.GetUpdateID());
  u.Reset();
  u.SetFullForm(Page("new run"), with_cancel);
  EXPECT_FALSE(u.TakeCancelPress());
  // TakeCancelPress leaves every other answer waiting.
  ServiceUiTracker v;
  v.SetFullForm(Page("a"), with_cancel);
  v.SendInteraction("continue", v.GetUpdateID());
  EXPECT_FALSE(v.TakeCancelPress());
  EXPECT_EQ(v.WaitUserPressButton().id, "continue");
}

// The kept press is the wish to stop and nothing more: it gives way to what the user
// says on a later page, a second tap on a page whose cancel was taken is no new wish,
// and a page that only reports what was done is not taken away by it.
TEST(ServiceUiTracker, AKeptCancelGivesWayToLaterAnswersRepeatsAndReports) {
  const std::vector<Button> with_cancel = {{"Stop", false, "cancel"}, {"Go", false, "continue"}};
  const std::vector<Button> report = {{"Stop", true, "cancel"}, {"Done", false, "continue"}};
  // What the run takes until nothing waits, stale answers left out.
  const auto takes = [](ServiceUiTracker& t) {
    std::vector<std::string> ids;
    for (;;) {
      auto got = t.PollUserInput();
      if (!got && got.error().Is(kNoInput)) return ids;
      if (got) ids.push_back(got->id);
    }
  };
  // Each case starts with a press of "cancel" on the page "a", which offers it.
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(ServiceUiTracker&)> then;
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      {"an answer on a later page with cancel, before the run looks",
       [&](ServiceUiTracker& t) {
         t.SetFullForm(Page("result"), with_cancel);
         t.SendInteraction("continue", t.GetUpdateID());
         return std::vector<std::string>{t.WaitUserPressButton().id};
       },
       {"continue"}},
      {"an answer on a later page that finds no room",
       [&](ServiceUiTracker& t) {
         // More taps of "cancel" while the run does not look fill the channel; the
         // answer on the next page is dropped for want of room, and the press it would
         // have replaced is still the user's wish.
         for (int i = 0; i < 5; ++i) t.SendInteraction("cancel", t.GetUpdateID());
         t.SetFullForm(Page("result"), with_cancel);
         t.SendInteraction("continue", t.GetUpdateID());
         return takes(t);
       },
       {"cancel"}},
      {"an answer on the press's own page comes after it",
       [&](ServiceUiTracker& t) {
         t.SendInteraction("continue", t.GetUpdateID());
         t.SetFullForm(Page("b"), with_cancel);
         return takes(t);
       },
       {"cancel"}},
      {"an answer naming a page not shown yet",
       [&](ServiceUiTracker& t) {
         t.SetFullForm(Page("b"), with_cancel);
         t.SendInteraction("continue", t.GetUpdateID() + 1);
         return takes(t);
       },
       {"cancel"}},
      {"a cancel on a later page, given too late for it",
       [&](ServiceUiTracker& t) {
         t.SetFullForm(Page("b"), with_cancel);
         t.SetFullForm(Page("c"), with_cancel);
         t.SendInteraction("cancel", t.GetUpdateID() - 1);
         return takes(t);
       },
       {"cancel"}},
      {"a second tap on the page whose cancel took the press",
       [&](ServiceUiTracker& t) {
         t.SetFullForm(Page("result"), with_cancel);
         auto ids = takes(t);
         t.SendInteraction("cancel", t.GetUpdateID());
         t.SetFullForm(Page("next search's test"), with_cancel);
         ids.push_back("|");
         for (const std::string& id : takes(t)) ids.push_back(id);
         return ids;
       },
       {"cancel", "|"}},
      {"a second tap on a page whose cancel was taken as its own answer",
       [&](ServiceUiTracker& t) {
         auto ids = takes(t);  // the press on "a"
         t.SetFullForm(Page("tick"), with_cancel);
         t.SetFullForm(Page("tick"), with_cancel);
         t.SendInteraction("cancel", t.GetUpdateID() - 1);  // on the tick before
         const auto since = t.PollUserInputSince(t.GetUpdateID() - 1);
         ids.push_back(since ? since->id : since.error().Message());
         t.SendInteraction("cancel", t.GetUpdateID());
         t.SetFullForm(Page("next"), with_cancel);
         for (const std::string& id : takes(t)) ids.push_back(id);
         return ids;
       },
       {"cancel", "cancel"}},
      {"a tap on a later page after a cancel was taken",
       [&](ServiceUiTracker& t) {
         auto ids = takes(t);
         t.SetFullForm(Page("b"), with_cancel);
         t.SendInteraction("cancel", t.GetUpdateID());
         t.SetFullForm(Page("c"), with_cancel);
         for (const std::string& id : takes(t)) ids.push_back(id);
         return ids;
       },
       {"cancel", "cancel"}},
      {"a report page",
       [&](ServiceUiTracker& t) {
         t.SetReportForm(Page("done"), report);
         auto ids = takes(t);
         t.SendInteraction("continue", t.GetUpdateID());
         ids.push_back(t.WaitUserPressButton().id);
         return ids;
       },
       {"continue"}},
      {"the same page set as any other",
       [&](ServiceUiTracker& t) {
         t.SetFullForm(Page("done"), report);
         return takes(t);
       },
       {"cancel"}},
      {"a press on the report page's own cancel",
       [&](ServiceUiTracker& t) {
         t.SetReportForm(Page("result"), with_cancel);
         t.SendInteraction("cancel", t.GetUpdateID());
         t.SetFullForm(Page("b"), with_cancel);
         return takes(t);
       },
       {"cancel"}},
  };
  for (const Case& c : cases) {
    ServiceUiTracker t;
    t.SetFullForm(Page("a"), with_cancel);
    t.SendInteraction("cancel", t.GetUpdateID());
    EXPECT_EQ(c.then(t), c.taken) << c.name;
    const auto left = t.PollUserInput();
    EXPECT_TRUE(!left && left.error().Is(kNoInput)) << c.name << ": nothing left over";
  }
}

TEST(ServiceUiTracker, FullAnswerChannelDropsAfterTheBoundedWait) {
  ServiceUiTracker t;
  t.SetFullForm(Page("a"), kButtons);
  for (int i = 0; i < 5; ++i) t.SendInteraction("a" + std::to_string(i), 2);
  t.SendInteraction("lost", 2);  // no taker: returns after the bounded wait
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.PollUserInput()->id, "a" + std::to_string(i));
  EXPECT_TRUE(t.PollUserInput().error().Is(kNoInput)) << "the sixth answer is lost";
}

TEST(ServiceUiTracker, GiversAndTheTakerRunSideBySide) {
  ServiceUiTracker t;
  t.SetFullForm(Page("a"), kButtons);
  common::Signal stop;
  std::thread reader([&] {
    while (!stop.Fired()) {
      (void)t.GetFullFormWithProgress();
      (void)t.GetCurrentButtons();
    }
  });
  std::thread giver([&] {
    for (int i = 0; i < 20; ++i) t.SendInteraction("x", t.GetUpdateID());
    t.SendInteraction("cancel", 0);
  });
  for (int i = 0; i < 200; ++i) {
    t.SetFullForm(Page("p"), kButtons);
    t.SetStagesAmount(2);
    t.SetProgress(0.5);
    (void)t.PollUserInput();
  }
  giver.join();
  stop.Fire();
  reader.join();
  EXPECT_EQ(t.GetUpdateID(), 202);
}

// A waiter for the next form wakes when a form changes or the tracker is reset, and
// not before: no poll stands between a change and the reply to an answer.
TEST(ServiceUiTracker, FormChangesRingTheBellWaitersSleepOn) {
  ServiceUiTracker t;
  const FormBell& bell = FormChanges();
  const std::vector<std::function<void()>> changes = {
      [&] { t.SetFullForm(Page("a"), kButtons); }, [&] { t.SetLayout(Page("b")); }, [&] { t.SetButtons({}); },
      [&] { t.Reset(); }};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::uint64_t seen = bell.Rings();
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
      bell.WaitAfter(seen, std::chrono::steady_clock::now() + 30s);
      woke = true;
    });
    t.SetStagesAmount(2);
    t.SetProgress(0.5);  // progress is no form change
    EXPECT_FALSE(woke) << i;
    const auto changed = std::chrono::steady_clock::now();
    changes[i]();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 10s) << i << ": woken by the change, not the deadline";
  }
  const std::uint64_t seen = bell.Rings();
  const auto t0 = std::chrono::steady_clock::now();
  bell.WaitAfter(seen, t0 + 20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms) << "without a ring the wait lasts to its deadline";
}

}  // namespace
}  // namespace varnod::modules::services::ui_tracker
