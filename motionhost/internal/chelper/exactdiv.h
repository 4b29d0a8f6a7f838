// Exact floor and ceiling quotients of 32-bit integers by positive divisors. The step
// compressor divides by step counts about once per step; the board's processor has no
// divide instruction, so there each division by a count up to kReciprocalDivisorMax is a
// multiplication by the divisor's reciprocal and one correction instead of a call to the
// library's division routine. Every quotient is exactly the division's.
#pragma once

#include <cstdint>

namespace zelto::chelper {

inline constexpr int32_t kReciprocalDivisorMax = 1024;

// ceil(2^32 / d) for 2 <= d <= kReciprocalDivisorMax.
struct DivisorReciprocals {
  uint32_t of[kReciprocalDivisorMax + 1];
  constexpr DivisorReciprocals() : of() {
    for (int32_t d = 2; d <= kReciprocalDivisorMax; d++) {
      of[d] = static_cast<uint32_t>(((uint64_t{1} << 32) + static_cast<uint64_t>(d) - 1) / static_cast<uint64_t>(d));
    }
  }
};
inline constexpr DivisorReciprocals kDivisorReciprocals;

struct FloorQuotient {
  int32_t quotient;   // floor(n / d)
  int32_t remainder;  // n - d * quotient, in [0, d)
};

// For 2 <= d <= kReciprocalDivisorMax. n * ceil(2^32 / d) / 2^32 is off n / d by less
// than one half, so its floor is floor(n / d), one more (n >= 0) or one less (n < 0); the
// remainder, small enough to be exact in 32 bits, tells which.
inline FloorQuotient floor_div_reciprocal(int32_t n, int32_t d) {
  int32_t q = static_cast<int32_t>((static_cast<int64_t>(n) * static_cast<int64_t>(kDivisorReciprocals.of[d])) >> 32);
  int32_t r = static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(q) * static_cast<uint32_t>(d));
  if (r < 0) {
    q--;
    r += d;
  } else if (r >= d) {
    q++;
    r -= d;
  }
  return {q, r};
}

#if defined(__SIZEOF_INT128__)
// The same quotients with no correction, for hosts with a 64x64-bit multiply: with
// magic = floor(2^64 / d) + 1 = 2^64 / d + e (0 < e <= 1), m * magic / 2^64 is off m / d
// by less than 2^-31 for 0 <= m < 2^33, while m / d is at least 1/d (d <= 2^10) short of
// the next integer, so floor(m * magic / 2^64) = floor(m / d). n is made non-negative by
// adding bias, a multiple of d in [2^31, 2^31 + d), and its quotient taken off after.
struct WideReciprocal {
  uint64_t magic = 0;
  uint64_t bias = 0;
  uint64_t bias_up = 0;        // bias + d - 1, for the ceiling
  uint64_t bias_quotient = 0;  // bias / d
};
struct WideReciprocals {
  WideReciprocal of[kReciprocalDivisorMax + 1];
  constexpr WideReciprocals() : of() {
    for (int32_t d = 2; d <= kReciprocalDivisorMax; d++) {
      const uint64_t k = ((uint64_t{1} << 31) + static_cast<uint64_t>(d) - 1) / static_cast<uint64_t>(d);
      of[d] = {UINT64_MAX / static_cast<uint64_t>(d) + 1, k * static_cast<uint64_t>(d),
               k * static_cast<uint64_t>(d) + static_cast<uint64_t>(d) - 1, k};
    }
  }
};
inline constexpr WideReciprocals kWideReciprocals;

// floor(n / d) and ceil(n / d) for 2 <= d <= kReciprocalDivisorMax.
inline int32_t floor_div_wide(int32_t n, int32_t d) {
  const WideReciprocal& r = kWideReciprocals.of[d];
  const uint64_t m = static_cast<uint64_t>(static_cast<int64_t>(n)) + r.bias;
  return static_cast<int32_t>(static_cast<uint64_t>((static_cast<unsigned __int128>(m) * r.magic) >> 64) -
                              r.bias_quotient);
}
inline int32_t ceil_div_wide(int32_t n, int32_t d) {
  const WideReciprocal& r = kWideReciprocals.of[d];
  const uint64_t m = static_cast<uint64_t>(static_cast<int64_t>(n)) + r.bias_up;
  return static_cast<int32_t>(static_cast<uint64_t>((static_cast<unsigned __int128>(m) * r.magic) >> 64) -
                              r.bias_quotient);
}
#endif

#if defined(__arm__) && !defined(__ARM_FEATURE_IDIV)
inline constexpr bool kDivideByReciprocal = true;
#else
inline constexpr bool kDivideByReciprocal = false;
#endif

// n / d rounded toward minus and plus infinity; d > 0.
inline int32_t floor_div(int32_t n, int32_t d) {
  if (kDivideByReciprocal && d >= 2 && d <= kReciprocalDivisorMax) {
    return floor_div_reciprocal(n, d).quotient;
  }
  const int32_t q = n / d;
  return q - (n % d < 0);
}
inline int32_t ceil_div(int32_t n, int32_t d) {
  if (kDivideByReciprocal && d >= 2 && d <= kReciprocalDivisorMax) {
    const FloorQuotient f = floor_div_reciprocal(n, d);
    return f.quotient + (f.remainder != 0);
  }
  const int32_t q = n / d;
  return q + (n % d > 0);
}

}  // namespace zelto::chelper
