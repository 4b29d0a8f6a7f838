/*
 * Checks how a session record turns into a verdict and how a line number is read back out of an
 * error text. Two tests walk tables of hand-filled records, where an empty `want` expects success
 * and anything else the exact message; the third feeds texts straight to ErrorLine. No session is
 * started.
 */
#include "server/modules/time_calculator/api_client/time_calculator_client.h"

#include <gtest/gtest.h>

namespace varnod::modules::time_calculator {
namespace {

TEST(SessionResultErrorTest, CancelledFailedAndValidSessions) {
  struct Case {
    bool cancelled;
    std::vector<std::string> errors;
    double print_time;
    std::string want;  // empty: no error
  };
  const std::vector<Case> cases = {
      {true, {}, 12.5, "time calculation cancelled"},
      {false, {"a", "b"}, 0, "time calculation failed: a; b"},
      {false, {"a", "b"}, 12.5, ""},  // a result stands even with messages
      {false, {}, 0, ""},
  };
  for (const auto& c : cases) {
    TimeCalculationSessionData s;
    s.Cancelled = c.cancelled;
    s.Errors = c.errors;
    s.PrintTime = c.print_time;
    auto st = SessionResultError(s);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.print_time;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// As the time of a whole print: words a print skips leave it standing; a line it stops
// at does not, and is named with its refusal; the session's own failure comes first.
TEST(PrintToEndErrorTest, SkippedWordsStandAStopLineDoesNot) {
  struct Case {
    std::vector<std::string> errors;
    double print_time;
    std::uint32_t stop_line;
    std::string want;  // empty: no error
  };
  const std::vector<Case> cases = {
      {{"line 5: Unknown command:\"M862.3\""}, 3725.9, 0, ""},
      {{"line 5: Unknown command:\"M862.3\"", "line 40: Move out of range", "line 41: Move out of range"},
       3725.9,
       40,
       "the print stops at line 40: Move out of range"},
      {{"line 0: speed mode", "line 40: Move out of range"}, 0, 40, "time calculation failed: line 0: speed mode; line 40: Move out of range"},
  };
  for (const auto& c : cases) {
    TimeCalculationSessionData s;
    s.Errors = c.errors;
    s.PrintTime = c.print_time;
    s.StopLine = c.stop_line;
    auto st = PrintToEndError(s);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST(ErrorLineTest, TheJobLineAnErrorNames) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"line 12: Unknown command:\"G5\"", 12},
      {"line 0: speed mode", 0},
      {"no worker: zelto did not start", std::nullopt},
      {"line x: what", std::nullopt},
      {"line 7 without a colon", std::nullopt},
      {"line -3: minus", std::nullopt},
      {"line 99999999999: too far", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ErrorLine(text), want) << text;
}

}  // namespace
}  // namespace varnod::modules::time_calculator
