#include "motionhost/internal/chelper/exactdiv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace zelto::chelper {
namespace {

// The reference: the rounding of C++'s truncating division put right.
int32_t FloorOf(int32_t n, int32_t d) { return n / d - (n % d < 0); }

// The reciprocal division gives exactly the divisor's floor quotient and remainder,
// on this machine and the board alike (the board uses it for every division by a step
// count), and so does the wide one of 64-bit hosts (the command search's), across the
// whole 32-bit range: the ends, the values next to each multiple of
// the divisor where rounding turns, and random ones.
TEST(ExactDivTest, ReciprocalQuotientIsTheDivisionsQuotient) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int32_t> any(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  for (int32_t d = 2; d <= kReciprocalDivisorMax; d++) {
    std::vector<int32_t> ns = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min() + 1, -1, 0, 1,
                               std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max() - 1};
    for (int64_t k : {int64_t{-2147483647} / d, int64_t{-1000}, int64_t{-1}, int64_t{1}, int64_t{7},
                      int64_t{2147483647} / d - 1}) {
      for (int64_t off = -1; off <= 1; off++) {
        const int64_t n = k * d + off;
        if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
          ns.push_back(static_cast<int32_t>(n));
        }
      }
    }
    for (int i = 0; i < 200; i++) ns.push_back(any(rng));
    for (int32_t n : ns) {
      const FloorQuotient f = floor_div_reciprocal(n, d);
      ASSERT_EQ(f.quotient, FloorOf(n, d)) << n << " / " << d;
      ASSERT_EQ(static_cast<int64_t>(f.remainder), static_cast<int64_t>(n) - static_cast<int64_t>(f.quotient) * d)
          << n << " / " << d;
      ASSERT_GE(f.remainder, 0);
      ASSERT_LT(f.remainder, d);
      ASSERT_EQ(floor_div(n, d), FloorOf(n, d));
      ASSERT_EQ(ceil_div(n, d), FloorOf(n, d) + (f.remainder != 0));
#if defined(__SIZEOF_INT128__)
      ASSERT_EQ(floor_div_wide(n, d), FloorOf(n, d)) << n << " / " << d;
      ASSERT_EQ(ceil_div_wide(n, d), FloorOf(n, d) + (f.remainder != 0)) << n << " / " << d;
#endif
    }
  }
}

}  // namespace
}  // namespace zelto::chelper
