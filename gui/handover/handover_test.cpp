#include "gui/handover/handover.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnod::gui {
namespace {

using namespace std::chrono_literals;

std::vector<int> Drain(common::Channel<int>& ch) {
  std::vector<int> out;
  while (auto v = ch.TryRecv()) out.push_back(*v);
  return out;
}

TEST(OfferNewestTest, AFullChannelGivesUpItsOldestAndTheReaderGetsTheNewest) {
  struct Case {
    std::size_t capacity;
    std::vector<int> left;
  };
  for (const Case& c : {Case{1, {6}}, Case{3, {4, 5, 6}}}) {
    SCOPED_TRACE(c.capacity);
    common::Channel<int> ch(c.capacity);
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(OfferNewest(ch, i));
    EXPECT_EQ(Drain(ch), c.left);
  }
  common::Channel<int> closed(1);
  closed.Close();
  EXPECT_FALSE(OfferNewest(closed, 1));
}

// A form followed by results that only move the bar: the form stays until a newer one
// replaces it.
TEST(OfferNewestTest, TheMergeKeepsWhatTheOlderValueCarriedAndTheNewerDoesNot) {
  struct Result {
    std::optional<std::string> form;
    int pct = 0;
  };
  auto keep_form = [](Result older, Result newer) {
    if (!newer.form) newer.form = std::move(older.form);
    return newer;
  };
  common::Channel<Result> ch(1);
  EXPECT_TRUE(OfferNewest(ch, Result{"a", 1}, keep_form));
  for (int pct = 2; pct <= 9; ++pct) EXPECT_TRUE(OfferNewest(ch, Result{std::nullopt, pct}, keep_form));
  auto got = ch.TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->form, "a");
  EXPECT_EQ(got->pct, 9);

  EXPECT_TRUE(OfferNewest(ch, Result{"a", 1}, keep_form));
  EXPECT_TRUE(OfferNewest(ch, Result{"b", 2}, keep_form));
  got = ch.TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->form, "b");
}

// Producers racing for the one place never wait for a reader, even when none comes.
TEST(OfferNewestTest, ProducersRacingWithoutAReaderAllFinish) {
  // Shared with the producers, which are left behind (blocked) when the test fails.
  auto ch = std::make_shared<common::Channel<int>>(1);
  auto done = std::make_shared<common::Channel<int>>(2);
  for (int base : {0, 100000}) {
    std::thread([ch, done, base] {
      for (int i = 0; i < 20000; ++i) (void)OfferNewest(*ch, base + i);
      (void)done->Send(base);
    }).detach();
  }
  ASSERT_TRUE(done->RecvFor(30s));
  ASSERT_TRUE(done->RecvFor(30s));
  const auto left = Drain(*ch);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0] == 19999 || left[0] == 119999) << "the last value put: " << left[0];
}

}  // namespace
}  // namespace varnod::gui
