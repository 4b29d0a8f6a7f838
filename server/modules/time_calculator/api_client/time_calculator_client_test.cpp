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

}  // namespace
}  // namespace varnod::modules::time_calculator
