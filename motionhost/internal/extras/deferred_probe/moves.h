// Step lists that a microcontroller runs on its own: one straight move of one stepper,
// from rest to rest, turned in advance into compressed step segments together with the
// level of its direction pin. The same solver and compressor as ordinary motion do the
// work, on a queue and a compressor of their own whose messages go nowhere, so the
// stepper's real queue and position are untouched.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::deferred_probe {

// Deferred probing failed; callers report it as a command error.
inline constexpr common::ErrorKind kError{"DeferredProbeError"};

// The most segments a microcontroller takes for one stepper and phase.
inline constexpr int MaxDeferredMoves = 96;

// One compressed segment: the first step `Interval` ticks after the previous one,
// `Count` steps, each interval `Add` ticks longer than the one before.
struct Move {
  std::uint32_t Interval = 0;
  std::uint32_t Count = 0;
  std::int32_t Add = 0;
  bool operator==(const Move&) const = default;
};

struct DeferredMoves {
  // The direction pin's level; none for a move without steps.
  std::optional<int> DirPin;
  // In the order the steps are taken: the first entry starts the move.
  std::vector<Move> Moves;
};

// The steps of `st` for the straight move from `start` to `end` (X, Y, Z in mm) at
// `speed` and `accel`. Empty for a move without length or without steps.
common::Result<DeferredMoves> GenerateDeferredMoves(const stepper::MCUStepper& st, const std::array<double, 3>& start,
                                                    const std::array<double, 3>& end, double speed, double accel);

// Seconds of a straight move from rest to rest; 0 when any argument is not above 0.
double MoveDuration(double dist, double speed, double accel);

}  // namespace zelto::deferred_probe
