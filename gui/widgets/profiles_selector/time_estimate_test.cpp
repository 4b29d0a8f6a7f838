/*
 * Checks the selector's helper functions by direct calls, with no server and no running interface.
 * The estimate tests build small jobs from tool records and preset times and compare the sum, or
 * its absence, for given profile names, tool swaps and shown tools. The text tests cover
 * formatting, path names, the speed limit and the scroll position of a list row. The tests share
 * no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "gui/widgets/profiles_selector/profiles_selector.h"

namespace varnod::gui::widgets::profiles_selector {
namespace {

using modules::metadata_analyzer::MeridanPresetPrintTime;
using modules::metadata_analyzer::MeridanToolStatistics;

// Builds a job from its two lists, which is all that the functions under test read.
MeridanMetadata Job(std::vector<MeridanToolStatistics> stats, std::vector<MeridanPresetPrintTime> times) {
  MeridanMetadata m;
  m.tool_statistics = std::move(stats);
  m.preset_print_times = std::move(times);
  return m;
}

TEST(SlicerEstimateTest, PresetTimesByTheToolsSpeedProfiles) {
  // One non-zero counter after the tool id makes the tool active, so a missing preset time for it
  // must end the estimate.
  const MeridanToolStatistics used0{0, 5, 0, 0};
  const MeridanToolStatistics used1{1, 2, 0, 0};
  struct Case {
    const char* what;
    std::optional<MeridanMetadata> job;
    std::map<int, std::string> names;
    bool inverted;
    std::vector<int> tools;
    std::optional<double> want;
  };
  // The swapped row, traced: slicer tool 0 maps to printer tool 1, which is shown; preset 0 makes
  // the ids zero-based; the draft profile asks for 3 first and finds 900. The name of printer tool
  // 0 is never looked up.
  const std::vector<Case> cases = {
      {"zero-based: standard is preset 1",
       Job({used0}, {{0, 0, 1000}, {0, 1, 2000}}), {{0, " Стандарт "}}, false, {0}, 2000},
      {"one-based: standard asks for preset 2, missing while the tool prints",
       Job({used0}, {{0, 1, 2000}}), {{0, "Стандарт"}}, false, {0}, std::nullopt},
      {"draft falls back to the second preset id",
       Job({used0}, {{0, 0, 500}, {0, 2, 1500}}), {{0, "черновик"}}, false, {0}, 1500},
      {"slow, one-based", Job({used0}, {{0, 1, 700}, {0, 2, 800}}), {{0, "Медленно"}}, false, {0}, 700},
      {"swapped tools: slicer tool 0 prints with printer tool 1's profile",
       Job({used0}, {{0, 0, 100}, {0, 3, 900}}), {{0, "манул"}, {1, "Черновик"}}, true, {1}, 900},
      {"two used tools add up", Job({used0, used1}, {{0, 1, 3600}, {1, 2, 3600}}),
       {{0, "медленно"}, {1, "Стандарт"}}, false, {}, 7200},
      {"two used tools add up (zero-based)", Job({used0, used1}, {{0, 0, 3600}, {1, 1, 3600}}),
       {{0, "медленно"}, {1, "стандарт"}}, false, {0, 1}, 7200},
      {"an unknown profile name ends it", Job({used0}, {{0, 0, 100}}), {{0, "Мой"}}, false, {0}, std::nullopt},
      {"a tool that prints nothing is passed over",
       Job({used0, {1, 0, 0, 0}}, {{0, 0, 100}, {1, 3, 0}}), {{0, "медленно"}, {1, "медленно"}}, false, {0, 1}, 100},
      {"a tool not shown is left out", Job({used0, used1}, {{0, 0, 100}, {1, 0, 200}}),
       {{0, "медленно"}, {1, "???"}}, false, {0}, 100},
      {"the first record of a tool counts once", Job({used0, used0}, {{0, 0, 100}}), {{0, "медленно"}}, false, {0},
       100},
      {"no header", std::nullopt, {{0, "медленно"}}, false, {0}, std::nullopt},
      {"no preset times", Job({used0}, {}), {{0, "медленно"}}, false, {0}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Exact comparison of doubles is fine here, as the sums are of whole numbers. The text names
    // the failing row, and the loop goes on after it.
    EXPECT_EQ(meridanPresetPrintTime(c.job, c.names, c.inverted, c.tools), c.want) << c.what;
  }
}

TEST(SlicerEstimateTest, ToolsTheJobUsesAndManualProfiles) {
  // Each tool stands for one reason: tool 0 has no activity but a time of 120, tool 1 has activity
  // but no time, tool 2 has neither.
  const auto job = Job({{0, 0, 0, 0}, {1, 0, 3, 0}, {2, 0, 0, 0}}, {{0, 0, 120}, {2, 0, 0}});
  EXPECT_EQ(meridanPrintToolIDs(job, false, {}), (std::vector<int>{0, 1}));  // tool 2 prints nothing
  EXPECT_EQ(meridanPrintToolIDs(job, false, {1}), (std::vector<int>{1}));
  // The filter names printer tool 1, the result slicer tool 0.
  EXPECT_EQ(meridanPrintToolIDs(job, true, {1}), (std::vector<int>{0}));
  EXPECT_TRUE(meridanPrintToolIDs(std::nullopt, false, {0}).empty());

  EXPECT_TRUE(isManualSpeedProfileName("  Ручной 2"));
  EXPECT_TRUE(isManualSpeedProfileName("РУЧНОЙ"));
  EXPECT_FALSE(isManualSpeedProfileName("не ручной"));
  // Counted from 1, draft asks for 4 and then 3; the order is part of the expectation.
  EXPECT_EQ(meridanPresetIDs("ЧЕРНОВИК", false), (std::vector<int>{4, 3}));
  EXPECT_TRUE(meridanPresetIDs("быстро", true).empty());
}

TEST(SelectorTextsTest, EstimateNamesAndLimits) {
  // 3725 s are 1 hour, 2 minutes and 5 seconds; the seconds are cut off, not rounded. Hours run on
  // past 24, as the third line shows.
  EXPECT_EQ(formatEstimate(3725), "1 ч. 2 м.");
  EXPECT_EQ(formatEstimate(59), "0 ч. 0 м.");
  EXPECT_EQ(formatEstimate(90061.9), "25 ч. 1 м.");
  for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
           {"/s/user/Быстро", "Быстро"}, {"/s/user/Быстро//", "Быстро"}, {"Один", "Один"}, {"", "."}, {"///", "/"}}) {
    EXPECT_EQ(profileNameOfPath(path), name) << path;
  }
  // One value far above the limit, one below, one just above and one exactly at it.
  SpeedProfileShort p{300, 80, 120, 101, 100};
  limitSpeedProfile(&p, 100);
  EXPECT_EQ(p, (SpeedProfileShort{100, 80, 100, 100, 100}));
  // A null profile has to be accepted without effect.
  limitSpeedProfile(nullptr, 100);
}

TEST(SelectorTextsTest, ScrollPositionOfAProfileRow) {
  DirEntries entries;
  for (int i = 0; i < 10; ++i) {
    entries.push_back({"p" + std::to_string(i), "/p" + std::to_string(i), false, true, false, false, 0});
  }
  // The directory stands in front of the profiles, so the positions below hold only if it is not
  // counted as a row.
  entries.insert(entries.begin(), {"dir", "/dir", true, false, false, false, 0});
  glimra::ScrollElement list;
  list.SetSize({300, 300});
  // 10 rows: 731 px of content, 431 px to scroll.
  EXPECT_EQ(scrollPositionOf(entries, "/p0", &list), 1.0 / 431);
  // A row takes 73 px after a first rule of 1 px, so row 3 starts at 1 + 3 * 73 = 220. Row 9 would
  // start at 658, beyond the 431 px there are to scroll, and is held at 1.
  EXPECT_EQ(scrollPositionOf(entries, "/p3", &list), 220.0 / 431);
  EXPECT_EQ(scrollPositionOf(entries, "/p9", &list), 1.0);
  EXPECT_EQ(scrollPositionOf(entries, "/dir", &list), std::nullopt);
  EXPECT_EQ(scrollPositionOf(entries, "", &list), std::nullopt);
  EXPECT_EQ(scrollPositionOf(entries, "/p3", nullptr), std::nullopt);
  // Three rows make 220 px, less than the 300 px of the list, so there is nothing to scroll.
  entries.resize(4);  // three profiles fit: every position is 0
  EXPECT_EQ(scrollPositionOf(entries, "/p2", &list), 0.0);
}

}  // namespace
}  // namespace varnod::gui::widgets::profiles_selector
