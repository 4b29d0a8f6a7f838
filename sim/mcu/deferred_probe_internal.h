// The board's deferred probe engine: tap transitions (Z lift, travel of other steppers,
// tare, Z descend into the bed) loaded one ahead of the running one and run back to back
// by the board, each descend stopped by the analog trigger.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/mcu/simmcu.h"
#include "sim/mcu/step_segments_internal.h"

namespace sim::mcu {

struct SimMcu::DeferredProbeObj {
  static constexpr std::size_t kMaxZ = 4;
  static constexpr std::size_t kMaxExtra = 4;
  static constexpr std::size_t kMaxMoves = 96;

  struct StepList {
    bool given = false;
    bool dir = false;
    std::vector<StepSegment> segments;
  };
  struct Transition {
    bool final = false;
    bool repeatable = false;
    std::array<StepList, kMaxZ> z_travel, z_descend;
    std::array<int, kMaxExtra> extra_oids{-1, -1, -1, -1};
    std::array<StepList, kMaxExtra> extras;
    std::uint32_t expire_ticks = 0;
    // A load command broke a limit or came out of order: the board refuses to run it.
    bool broken = false;
  };
  enum class Phase : std::uint8_t { kIdle = 0, kTravel = 1, kTare = 2, kDescend = 3 };
  // The latest report of one kind, as the latch query answers it.
  struct Latch {
    std::uint16_t count = 0;
    std::uint64_t clock = 0;
    int reason = 0;
    int repeat = 0;
  };
  using Positions = std::array<std::int64_t, kMaxZ>;

  // Configuration.
  std::size_t z_count = 0;
  std::array<int, kMaxZ> z_oids{-1, -1, -1, -1};
  int ta_oid = -1;
  int trsync_oid = -1;
  int trigger_reason = kReasonEndstopHit;
  int error_reason = 5;
  // Tare policy: samples per window, settle time before the first window (retries
  // settle half as long), the largest spread a window may have (0: any) and how many
  // further windows a too wide one may cost.
  std::uint32_t tare_samples = 0;
  std::uint32_t tare_settle_us = 0;
  std::uint32_t tare_spread_limit = 0;
  std::uint32_t tare_retries = 0;
  // Repeat policy (taps_per_point 0: off); the tolerance is in Z steps.
  std::uint32_t taps_per_point = 0;
  std::uint32_t tolerance = 0;
  std::uint32_t max_repeats = 0;

  std::optional<Transition> loading;  // between next_begin and next_commit
  std::optional<Transition> pending;  // committed, not started
  Transition current;
  std::optional<Transition> repeat_source;  // the point's lift-and-descend, for repeats
  bool running = false;
  Phase phase = Phase::kIdle;
  std::uint64_t event_clock = 0;  // travel: its last step; descend: its expiry
  std::uint8_t done = 0;          // transitions finished in this run
  std::uint8_t total = 0;         // transitions started in this run

  // The tare window being collected.
  std::uint64_t tare_from = 0;
  std::uint32_t tare_n = 0;
  std::uint32_t tare_try = 0;
  std::int64_t tare_sum = 0;
  std::int32_t tare_min = 0, tare_max = 0;

  Positions descend_from{};  // Z positions when the descend began
  std::optional<std::int32_t> host_offset;  // the filter offset the tare replaced
  // The latest contacts of the point being tapped (at most taps_per_point), and the
  // repeats it has had.
  std::vector<Positions> point_taps;
  std::uint32_t point_repeats = 0;

  Latch contact, error, pre, finished;
  Positions contact_pos{};

  // The clock of the engine's next timed step: the end of a travel or a descend's expiry.
  std::optional<std::uint64_t> NextEvent() const {
    if (phase == Phase::kTravel || phase == Phase::kDescend) return event_clock;
    return std::nullopt;
  }
};

}  // namespace sim::mcu
