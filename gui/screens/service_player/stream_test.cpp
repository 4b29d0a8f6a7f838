/*
 * Checks the parts of the form stream that need no server: how progress becomes a percentage, what
 * survives when one result replaces another, and what the inbox keeps, drops and hands out first.
 * It all runs on the test's own thread, so a Wait must find something ready, or the test would
 * hang.
 */
#include "gui/screens/service_player/stream.h"

#include <optional>

#include <gtest/gtest.h>

namespace varnod::gui::screens::service_player {
namespace {

TEST(ProgressPct, FinishedStagesPlusTheRunningStagesPercent) {
  struct Row {
    ProgressTracker in;
    double want;
  };
  // Fields are current stage, number of stages and percent of the running stage: {1, 4, 50} gives
  // (1 + 0.5) / 4, so 37.5. Before the clamp {5, 4, 80} comes to 145 and {-2, 4, 0} to -50.
  const Row rows[] = {
      {{1, 4, 50}, 37.5},   // the running stage's progress is in percent
      {{0, 2, 100}, 50},
      {{4, 4, 0}, 100},     // complete
      {{0, 0, 50}, 0},      // no stages
      {{1, -3, 50}, 0},
      {{5, 4, 80}, 100},    // kept to 100
      {{-2, 4, 0}, 0},
  };
  for (const Row& r : rows) {
    EXPECT_DOUBLE_EQ(CalculateProgressPct(r.in), r.want)
        << r.in.current_stage << "/" << r.in.stages_amount << " " << r.in.current_stage_progress;
  }
}

// What a result that replaces one still waiting for the render thread keeps of it.
TEST(MergeStreamResultsTest, TheNewerResultKeepsTheOlderFormAndFallback) {
  const FullForm older_form{{}, {}, 6};
  const FullForm newer_form{{}, {}, 7};
  struct Row {
    const char* name;
    StreamResult older, newer;
    std::optional<std::int32_t> form;
    bool fallback;
    double pct;
  };
  // Percent and generation come from the newer result in each row. In the last row the generations
  // differ, so neither the form nor the fallback of the older stream is carried over.
  const Row rows[] = {
      {"progress behind a form", {1, false, 10, older_form}, {1, false, 20, std::nullopt}, 6, false, 20},
      {"a newer form", {1, false, 10, older_form}, {1, false, 20, newer_form}, 7, false, 20},
      {"the end behind a form", {1, false, 10, older_form}, {1, true, 0, std::nullopt}, 6, true, 0},
      {"progress behind the end", {1, true, 0, std::nullopt}, {1, false, 30, std::nullopt}, std::nullopt, true, 30},
      {"another stream's result", {1, true, 10, older_form}, {2, false, 20, std::nullopt}, std::nullopt, false, 20},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const StreamResult got = MergeStreamResults(r.older, r.newer);
    EXPECT_EQ(got.Generation, r.newer.Generation);
    EXPECT_EQ(got.Form ? std::optional(got.Form->id) : std::nullopt, r.form);
    EXPECT_EQ(got.NeedFallback, r.fallback);
    EXPECT_EQ(got.ProgressPct, r.pct);
  }
}

TEST(StreamInboxTest, KeepsTheLastEightTapsAndTheLastFourForms) {
  StreamInbox inbox;
  // Ten taps into eight places drop tap0 and tap1; the six forms below go into four and lose ids 0
  // and 1.
  for (int i = 0; i < 10; ++i) inbox.PostInteraction({"tap" + std::to_string(i), 3});
  for (int i = 0; i < 6; ++i) {
    FullFormWithProgress f;
    f.id = i;
    EXPECT_TRUE(inbox.PostForm(f));
  }
  inbox.PostError(common::Error(modules::services::kStreamError, "first"));
  inbox.PostError(common::Error(modules::services::kStreamError, "second"));

  std::vector<std::string> taps;
  std::vector<std::int32_t> forms;
  // Wait hands out the error only once both queues are empty and does not consume it, so the loop
  // has to leave on it.
  for (;;) {
    auto e = inbox.Wait();
    if (auto* t = std::get_if<Interaction>(&e)) {
      taps.push_back(t->ID);
    } else if (auto* f = std::get_if<FullFormWithProgress>(&e)) {
      forms.push_back(f->id);
    } else {
      ASSERT_TRUE(std::holds_alternative<StreamInbox::ReadFailed>(e));
      EXPECT_EQ(std::get<StreamInbox::ReadFailed>(e).error.Message(), "first");
      break;
    }
  }
  EXPECT_EQ(taps, (std::vector<std::string>{"tap2", "tap3", "tap4", "tap5", "tap6", "tap7", "tap8", "tap9"}));
  EXPECT_EQ(forms, (std::vector<std::int32_t>{2, 3, 4, 5}));
}

TEST(StreamInboxTest, StopComesFirstAndEndsTheProducers) {
  StreamInbox inbox;
  inbox.PostInteraction({"continue", 2});
  inbox.Stop();
  EXPECT_TRUE(std::holds_alternative<StreamInbox::Stopped>(inbox.Wait()));
  inbox.PostInteraction({"late", 2});
  EXPECT_EQ(inbox.PendingInteractions(), 0u);
  EXPECT_FALSE(inbox.PostForm({}));
  // Without the stop this call would block: no deadline is armed and nothing releases the inbox.
  inbox.WatchDeadlines();  // returns at once once stopped
}

}  // namespace
}  // namespace varnod::gui::screens::service_player
