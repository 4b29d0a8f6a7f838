// Step compression: turns one stepper's step times into "queue_step" commands (count
// steps whose interval starts at `interval` ticks and changes by `add` per step), each
// step landing within max_error ticks before its exact time and never after it, plus
// "set_next_step_dir" commands on direction changes. Keeps a history of the emitted
// commands so the stepper's position at a past clock can be reconstructed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motionhost/internal/chelper/list.h"

namespace zelto::chelper {

// The largest distance between the last emitted step clock and a queued step.
inline constexpr uint64_t kClockDiffMax = 3ull << 28;
// Expired history records a compressor keeps for reuse.
inline constexpr int kHistorySpare = 1024;

struct step_move {
  uint32_t interval;
  uint16_t count;
  int16_t add;
};

struct history_steps {
  list_node node;
  uint64_t first_clock;
  uint64_t last_clock;
  int64_t start_position;
  int step_count;
  int interval;
  int add;
};

struct pull_history_steps {
  uint64_t first_clock;
  uint64_t last_clock;
  int64_t start_position;
  int step_count;
  int interval;
  int add;
};

struct stepcompress {
  uint32_t* queue;
  uint32_t* queue_end;
  uint32_t* queue_pos;
  uint32_t* queue_next;
  uint32_t max_error;
  double mcu_time_offset;
  double mcu_freq;
  double last_step_print_time;
  uint64_t last_step_clock;
  list_head* msg_queue;
  uint32_t oid;
  int32_t queue_step_msgtag;
  int32_t set_next_step_dir_msgtag;
  int sdir;
  int invert_sdir;
  uint64_t next_step_clock;
  int next_step_dir;
  int64_t last_position;
  list_head history_list;
  // Expired history records kept for the next commands (at most kHistorySpare), so
  // that a stepper in steady motion records its commands without allocating.
  list_head history_spare;
  int history_spare_count;
  list_head own_msg_queue;  // the message list of a deferred compressor
  // Scratch space of the command search, beside the step array (same indices): the
  // earliest clock (low 32 bits) each queued step may be sent at, computed once per
  // step. Entries from queue_pos + 1 up to index point_cache_valid hold; the first
  // step of a command has a window of its own. Grown (rarely) with the step array.
  uint32_t* point_cache;
  ptrdiff_t point_cache_cap;
  ptrdiff_t point_cache_valid;
};

stepcompress* stepcompress_alloc(list_head* msg_queue);
stepcompress* stepcompress_alloc_deferred();
void stepcompress_fill(stepcompress* sc, uint32_t oid, uint32_t max_error, int32_t queue_step_msgtag,
                       int32_t set_next_step_dir_msgtag);
void stepcompress_set_invert_sdir(stepcompress* sc, uint32_t invert_sdir);
void stepcompress_set_time(stepcompress* sc, double time_offset, double mcu_freq);
uint32_t stepcompress_get_oid(stepcompress* sc);
int stepcompress_get_step_dir(stepcompress* sc);
// Queues the pending step (stepcompress_commit when one is pending).
int stepcompress_queue_pending(stepcompress* sc);

// The clock of a step at print_time + step_time.
inline uint64_t stepcompress_step_clock(const stepcompress* sc, double print_time, double step_time) {
  const double offset = print_time - sc->last_step_print_time;
  const double rel_sc = (offset + step_time) * sc->mcu_freq;
  // Through a signed integer: a negative value then wraps the same way on every host.
  return sc->last_step_clock + static_cast<uint64_t>(static_cast<int64_t>(rel_sc));
}

// Queues the pending step when that needs no direction message, no far step and no
// room in the step array: what stepcompress_queue_pending does then, in a few
// instructions. False when the caller must call stepcompress_queue_pending.
inline bool stepcompress_queue_pending_fast(stepcompress* sc) {
  if (sc->next_step_dir != sc->sdir || sc->next_step_clock >= sc->last_step_clock + kClockDiffMax ||
      sc->queue_next >= sc->queue_end) {
    return false;
  }
  *sc->queue_next++ = static_cast<uint32_t>(sc->next_step_clock);
  sc->next_step_clock = 0;
  return true;
}

// Adds one step at print_time + step_time. A step followed within 750 us by a step back
// is dropped together with it. Inline: the solver calls it once per step.
inline int stepcompress_append(stepcompress* sc, int sdir, double print_time, double step_time) {
  const uint64_t step_clock = stepcompress_step_clock(sc, print_time, step_time);
  if (sc->next_step_clock) {
    if (sdir != sc->next_step_dir) {
      const double diff = static_cast<double>(static_cast<int64_t>(step_clock - sc->next_step_clock));
      if (diff < 0.000750 * sc->mcu_freq) {
        sc->next_step_clock = 0;
        sc->next_step_dir = sdir;
        return 0;
      }
    }
    if (!stepcompress_queue_pending_fast(sc)) {
      const int ret = stepcompress_queue_pending(sc);
      if (ret) {
        return ret;
      }
    }
  }
  sc->next_step_clock = step_clock;
  sc->next_step_dir = sdir;
  return 0;
}

// Adds count steps, all in direction sdir, at print_time + step_times[i]: what count
// calls of stepcompress_append do, with the compressor's state kept in registers
// between the steps that need nothing but a store.
int stepcompress_append_run(stepcompress* sc, int sdir, double print_time, const double* step_times, int count);

// Queues the pending step, if any; the solver calls it while it searches.
inline int stepcompress_commit(stepcompress* sc) {
  if (sc->next_step_clock) {
    return stepcompress_queue_pending(sc);
  }
  return 0;
}
int stepcompress_flush(stepcompress* sc, uint64_t move_clock);
int stepcompress_reset(stepcompress* sc, uint64_t last_step_clock);
int stepcompress_set_last_position(stepcompress* sc, uint64_t clock, int64_t last_position);
int64_t stepcompress_find_past_position(stepcompress* sc, uint64_t clock);
int stepcompress_extract_old(stepcompress* sc, pull_history_steps* p, int max, uint64_t start_clock,
                             uint64_t end_clock);
void stepcompress_history_expire(stepcompress* sc, uint64_t end_clock);
void stepcompress_free(stepcompress* sc);
void stepcompress_free_deferred(stepcompress* sc);
// The message list of a deferred compressor.
inline list_head* stepcompress_get_msg_queue(stepcompress* sc) { return sc->msg_queue; }

}  // namespace zelto::chelper
