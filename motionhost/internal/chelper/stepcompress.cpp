#include "motionhost/internal/chelper/stepcompress.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/exactdiv.h"
#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/stepmsg.h"

namespace zelto::chelper {
namespace {

constexpr int kErrorRet = kStepcompressError;
// Factor of the largest deviation between two quadratic sequences over max_error.
constexpr uint32_t kQuadraticDev = 11;
constexpr int32_t kMaxCount = 0xffff;
constexpr int32_t kQueueSpare = 2000;

// The search works in 32-bit two's-complement arithmetic, as the microcontroller does;
// these keep intermediate overflow defined and identical on every host.
inline int32_t mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
// n * (n - 1) / 2 for 1 <= n <= 65536, without intermediate overflow.
inline int32_t addfactor_of(int32_t n) {
  return static_cast<int32_t>(static_cast<uint32_t>(n) * static_cast<uint32_t>(n - 1) / 2u);
}
// Division rounded toward plus and minus infinity; d > 0.
inline int32_t idiv_up(int32_t n, int32_t d) { return ceil_div(n, d); }
inline int32_t idiv_down(int32_t n, int32_t d) { return floor_div(n, d); }

// |v| as an unsigned value; 2^31 for INT32_MIN.
inline uint32_t magnitude(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

// ceil(lo / n) and floor(hi / n) for 2 <= n <= kReciprocalDivisorMax, by multiplication.
struct WindowQuotients {
  int32_t lo;
  int32_t hi;
};
inline WindowQuotients window_quotients(int32_t lo, int32_t hi, int32_t n) {
#if defined(__SIZEOF_INT128__)
  return {ceil_div_wide(lo, n), floor_div_wide(hi, n)};
#else
  const FloorQuotient fl = floor_div_reciprocal(lo, n);
  return {fl.quotient + (fl.remainder != 0), floor_div_reciprocal(hi, n).quotient};
#endif
}

struct points {
  int32_t minp;
  int32_t maxp;
};

// The window in which the step at pos may be placed, relative to last_step_clock:
// never late, and never early by more than max_error or half the distance to the
// previous step.
inline points minmax_point(const stepcompress* sc, const uint32_t* pos) {
  const uint32_t lsc = static_cast<uint32_t>(sc->last_step_clock);
  const uint32_t point = *pos - lsc;
  const uint32_t prevpoint = pos > sc->queue_pos ? *(pos - 1) - lsc : 0;
  uint32_t max_error = (point - prevpoint) / 2;
  if (max_error > sc->max_error) {
    max_error = sc->max_error;
  }
  return {static_cast<int32_t>(point - max_error), static_cast<int32_t>(point)};
}

step_move make_move(int32_t interval, int32_t count, int32_t add) {
  step_move m;
  m.interval = static_cast<uint32_t>(interval);
  m.count = static_cast<uint16_t>(count);
  m.add = static_cast<int16_t>(add);
  return m;
}

// The windows of the queued steps as clocks (their low 32 bits; relative to
// last_step_clock they are minmax_point's values modulo 2^32). Index 0 is the step at
// queue_pos. The earliest clock of a later step depends only on it and the step before
// it, so it is computed once per step (fill_points), whatever the number of commands
// and searches that look at it, and kept in point_cache beside the step array. The
// latest clock is the step's own.
class CachedWindows {
 public:
  explicit CachedWindows(const stepcompress* sc)
      : pos_(sc->queue_pos), earliest_(sc->point_cache + (sc->queue_pos - sc->queue)) {}
  // For 1 <= i < the queued steps.
  uint32_t earliest(int32_t i) const { return earliest_[i]; }
  uint32_t latest(int32_t i) const { return pos_[i]; }

 private:
  const uint32_t* pos_;
  const uint32_t* earliest_;
};

// Computes the cached earliest clocks of every queued step after the first that has
// none yet.
void fill_points(stepcompress* sc) {
  const uint32_t* q = sc->queue;
  ptrdiff_t from = sc->point_cache_valid;
  if (from <= sc->queue_pos - q) {
    from = sc->queue_pos - q + 1;
  }
  const ptrdiff_t to = sc->queue_next - q;
  const uint32_t limit = sc->max_error;
  uint32_t* cache = sc->point_cache;
  for (ptrdiff_t j = from; j < to; j++) {
    uint32_t max_error = (q[j] - q[j - 1]) / 2;
    if (max_error > limit) {
      max_error = limit;
    }
    cache[j] = q[j] - max_error;
  }
  if (to > sc->point_cache_valid) {
    sc->point_cache_valid = to;
  }
}

// The same windows computed afresh at every use, when the cache could not be allocated.
class FreshWindows {
 public:
  explicit FreshWindows(const stepcompress* sc) : sc_(sc), lsc_(static_cast<uint32_t>(sc->last_step_clock)) {}
  uint32_t earliest(int32_t i) const {
    return static_cast<uint32_t>(minmax_point(sc_, sc_->queue_pos + i).minp) + lsc_;
  }
  uint32_t latest(int32_t i) const { return sc_->queue_pos[i]; }

 private:
  const stepcompress* sc_;
  uint32_t lsc_;
};

// Makes the point cache as large as the step array (keeping its entries); without
// memory the search computes every window afresh.
void reserve_points(stepcompress* sc) {
  const ptrdiff_t need = sc->queue_end - sc->queue;
  if (need <= sc->point_cache_cap) {
    return;
  }
  auto* p = static_cast<uint32_t*>(std::realloc(sc->point_cache, static_cast<size_t>(need) * sizeof(uint32_t)));
  if (p == nullptr) {
    std::free(sc->point_cache);
    sc->point_cache = nullptr;
    sc->point_cache_cap = 0;
    sc->point_cache_valid = 0;
    return;
  }
  sc->point_cache = p;
  sc->point_cache_cap = need;
}

// The step array's contents moved or were dropped: no cached window holds.
inline void forget_points(stepcompress* sc) { sc->point_cache_valid = 0; }

// Finds the command (interval, count, add) that covers the most queued steps.
template <class Windows>
step_move compress_bisect_add(const stepcompress* sc, Windows& w) {
  ptrdiff_t queued = sc->queue_next - sc->queue_pos;
  if (queued > kMaxCount) {
    queued = kMaxCount;
  }
  const int32_t avail = static_cast<int32_t>(queued);
  const uint32_t lsc = static_cast<uint32_t>(sc->last_step_clock);
  const points point = minmax_point(sc, sc->queue_pos);
  int32_t outer_mininterval = point.minp;
  int32_t outer_maxinterval = point.maxp;
  int32_t add = 0;
  int32_t minadd = -0x8000;
  int32_t maxadd = 0x7fff;
  int32_t bestinterval = 0;
  int32_t bestcount = 1;
  int32_t bestadd = 1;
  int32_t bestreach = INT32_MIN;
  int32_t zerointerval = 0;
  int32_t zerocount = 0;
  for (;;) {
    // The longest valid sequence with this add. Step i (nextcount = i + 1) must lie in
    // its window: interval * nextcount + add * addfactor_of(nextcount), relative to
    // last_step_clock, in [minp, maxp], with every quantity in 32-bit two's complement.
    int32_t nextmininterval = outer_mininterval;
    int32_t nextmaxinterval = outer_maxinterval;
    int32_t interval = nextmaxinterval;
    int32_t nextcount = 1;
    // add * (nextcount - 1), and last_step_clock + add * addfactor_of(nextcount),
    // advanced by sums: the same values modulo 2^32 as the products. So the window's
    // edge less that offset, sub32(minp, c) of the product form, is one subtraction
    // from the step's clock.
    int32_t addstep = 0;
    uint32_t base = lsc;
    // Advances the add's offset by one step and gives the window of the step at
    // nextcount - 1 less that offset.
    const auto next_window = [&] {
      addstep = add32(addstep, add);
      base += static_cast<uint32_t>(addstep);
      return points{static_cast<int32_t>(w.earliest(nextcount - 1) - base),
                    static_cast<int32_t>(w.latest(nextcount - 1) - base)};
    };
    bool ended = false;
    if constexpr (!kDivideByReciprocal) {
      // The first steps of the walk as a running maximum and minimum. While the
      // products bound * nextcount are exact, "bound * nextcount < lo" means
      // bound < lo / nextcount, that is bound < ceil(lo / nextcount), so the new lower
      // bound is max(bound, ceil(lo / nextcount)); otherwise bound >= ceil(lo /
      // nextcount) and the maximum is the bound itself. Likewise the upper bound is
      // min(bound, floor(hi / nextcount)). The quotients do not depend on the bounds, so
      // each step is two independent quotients, a maximum, a minimum and a compare.
      // Every bound the walk compares lies between the start values: the lower one only
      // grows, the upper one only shrinks, and a step that keeps going has the lower at
      // most the upper. So with m the larger magnitude of the two start bounds, every
      // product of the 32-bit walk is exact for counts n with m * n < 2^31, and up to
      // there both forms take the same decision at every step and reach the same bounds
      // (by induction over the steps). Beyond that count, or beyond the counts with a
      // reciprocal, the walk goes on below in the 32-bit form from the same state.
      const uint32_t m = std::max(magnitude(nextmininterval), magnitude(nextmaxinterval));
      int32_t fast_end = avail < kReciprocalDivisorMax ? avail : kReciprocalDivisorMax;
      if (m > static_cast<uint32_t>(INT32_MAX / kReciprocalDivisorMax)) {
        const int32_t exact_end = static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) / m);
        if (exact_end < fast_end) {
          fast_end = exact_end;
        }
      }
      while (nextcount < fast_end) {
        nextcount++;
        const points window = next_window();
        const WindowQuotients q = window_quotients(window.minp, window.maxp, nextcount);
        nextmininterval = std::max(nextmininterval, q.lo);
        nextmaxinterval = std::min(nextmaxinterval, q.hi);
        if (nextmininterval > nextmaxinterval) {
          ended = true;
          break;
        }
        interval = nextmaxinterval;
      }
    }
    while (!ended) {
      nextcount++;
      if (nextcount - 1 >= avail) {
        return make_move(interval, nextcount - 1, add);
      }
      const auto [lo, hi] = next_window();
      if constexpr (kDivideByReciprocal) {
        if (mul32(nextmininterval, nextcount) < lo) {
          nextmininterval = idiv_up(lo, nextcount);
        }
        if (mul32(nextmaxinterval, nextcount) > hi) {
          nextmaxinterval = idiv_down(hi, nextcount);
        }
      } else {
        // Whether a bound tightens is close to a coin toss at every step, so both
        // quotients are computed before the test and the bounds taken without a
        // branch (the empty asm keeps the compiler from moving the divisions back
        // under a branch): two divisions, by multiplication up to
        // kReciprocalDivisorMax, cost less than the mispredictions.
        int32_t lo_q, hi_q;
        if (nextcount <= kReciprocalDivisorMax) {
          const WindowQuotients q = window_quotients(lo, hi, nextcount);
          lo_q = q.lo;
          hi_q = q.hi;
        } else {
          lo_q = idiv_up(lo, nextcount);
          hi_q = idiv_down(hi, nextcount);
        }
        asm("" : "+r"(lo_q), "+r"(hi_q));
        nextmininterval = mul32(nextmininterval, nextcount) < lo ? lo_q : nextmininterval;
        nextmaxinterval = mul32(nextmaxinterval, nextcount) > hi ? hi_q : nextmaxinterval;
      }
      if (nextmininterval > nextmaxinterval) {
        break;
      }
      interval = nextmaxinterval;
    }
    // The step that failed.
    const points nextpoint = {static_cast<int32_t>(w.earliest(nextcount - 1) - lsc),
                              static_cast<int32_t>(w.latest(nextcount - 1) - lsc)};
    const int32_t count = nextcount - 1;
    const int32_t addfactor = addfactor_of(count);
    const int32_t reach = add32(mul32(add, addfactor), mul32(interval, count));
    if (reach > bestreach || (reach == bestreach && interval > bestinterval)) {
      bestinterval = interval;
      bestcount = count;
      bestadd = add;
      bestreach = reach;
      if (!add) {
        zerointerval = interval;
        zerocount = count;
      }
      if (count > 0x200) {
        // Long enough; no add will improve it much, and larger counts risk overflow.
        break;
      }
    }

    // Would a larger or a smaller add extend the sequence?
    const int32_t nextaddfactor = addfactor_of(nextcount);
    const int32_t nextreach = add32(mul32(add, nextaddfactor), mul32(interval, nextcount));
    if (nextreach < nextpoint.minp) {
      minadd = add + 1;
      outer_maxinterval = nextmaxinterval;
    } else {
      maxadd = add - 1;
      outer_mininterval = nextmininterval;
    }

    // Two quadratic sequences within the error bound cannot differ in add by more
    // than this.
    if (count > 1) {
      const int32_t errdelta =
          static_cast<int32_t>(sc->max_error * kQuadraticDev / (static_cast<uint32_t>(count) * static_cast<uint32_t>(count)));
      if (minadd < add - errdelta) {
        minadd = add - errdelta;
      }
      if (maxadd > add + errdelta) {
        maxadd = add + errdelta;
      }
    }

    // The failing point further limits the add range.
    int32_t c = mul32(outer_maxinterval, nextcount);
    if (mul32(minadd, nextaddfactor) < sub32(nextpoint.minp, c)) {
      minadd = idiv_up(sub32(nextpoint.minp, c), nextaddfactor);
    }
    c = mul32(outer_mininterval, nextcount);
    if (mul32(maxadd, nextaddfactor) > sub32(nextpoint.maxp, c)) {
      maxadd = idiv_down(sub32(nextpoint.maxp, c), nextaddfactor);
    }

    if (minadd > maxadd) {
      break;
    }
    add = maxadd - (maxadd - minadd) / 4;
  }
  if (zerocount + zerocount / 16 >= bestcount) {
    // An add of 0 is preferred when it covers nearly as many steps.
    return make_move(zerointerval, zerocount, 0);
  }
  return make_move(bestinterval, bestcount, bestadd);
}

// Verifies that every step of the command lands inside its window: a walk of its own
// over the steps, in the board's arithmetic, against windows computed here from the
// queued steps (not the search's cached ones, so a wrong cache entry is caught too).
int check_line(const stepcompress* sc, step_move move) {
  if (!move.count || (!move.interval && !move.add && move.count > 1) || move.interval >= 0x80000000) {
    errorf("stepcompress o=%d i=%d c=%d a=%d: Invalid sequence", sc->oid, move.interval, move.count,
           move.add);
    return kErrorRet;
  }
  const uint32_t lsc = static_cast<uint32_t>(sc->last_step_clock);
  const uint32_t limit = sc->max_error;
  uint32_t interval = move.interval;
  uint32_t p = 0;
  uint32_t prevpoint = 0;
  for (int i = 0; i < move.count; i++) {
    // minmax_point's window, with the step before carried over.
    const uint32_t at = sc->queue_pos[i] - lsc;
    uint32_t max_error = (at - prevpoint) / 2;
    if (max_error > limit) {
      max_error = limit;
    }
    const points point = {static_cast<int32_t>(at - max_error), static_cast<int32_t>(at)};
    prevpoint = at;
    p += interval;
    if (static_cast<int32_t>(p) < point.minp || static_cast<int32_t>(p) > point.maxp) {
      errorf("stepcompress o=%d i=%d c=%d a=%d: Point %d: %d not in %d:%d", sc->oid, move.interval,
             move.count, move.add, i + 1, static_cast<int32_t>(p), point.minp, point.maxp);
      return kErrorRet;
    }
    if (interval >= 0x80000000) {
      errorf("stepcompress o=%d i=%d c=%d a=%d: Point %d: interval overflow %d", sc->oid,
             move.interval, move.count, move.add, i + 1, static_cast<int32_t>(interval));
      return kErrorRet;
    }
    interval += static_cast<uint32_t>(static_cast<int32_t>(move.add));
  }
  return 0;
}

void calc_last_step_print_time(stepcompress* sc) {
  const double lsc = static_cast<double>(sc->last_step_clock);
  sc->last_step_print_time = sc->mcu_time_offset + (lsc - 0.5) / sc->mcu_freq;
}

history_steps* history_alloc(stepcompress* sc) {
  if (!list_empty(&sc->history_spare)) {
    list_node* n = sc->history_spare.root.next;
    list_del(n);
    sc->history_spare_count--;
    return ZC_LIST_ENTRY(n, history_steps, node);
  }
  auto* hs = static_cast<history_steps*>(std::malloc(sizeof(history_steps)));
  if (hs == nullptr) {
    errorf("stepcompress: out of memory");
  }
  return hs;
}

void history_release(stepcompress* sc, history_steps* hs) {
  if (sc->history_spare_count < kHistorySpare) {
    list_add_head(&hs->node, &sc->history_spare);
    sc->history_spare_count++;
    return;
  }
  std::free(hs);
}

queue_message* encode(const uint32_t* words, int count) {
  queue_message* qm = message_alloc_and_encode(words, count);
  if (qm == nullptr) {
    errorf("stepcompress: out of memory");
  }
  return qm;
}

// Emits one command whose first step is at first_clock (a full 64-bit clock, so a
// step more than 2^32 ticks after the previous one keeps the host's clock right) and
// records it in the history.
int add_move(stepcompress* sc, uint64_t first_clock, const step_move* move) {
  const uint32_t addfactor = static_cast<uint32_t>(move->count) * (move->count - 1u) / 2u;
  const uint32_t ticks = static_cast<uint32_t>(static_cast<int32_t>(move->add)) * addfactor +
                         move->interval * (move->count - 1u);
  const uint64_t last_clock = first_clock + ticks;

  const uint32_t words[5] = {static_cast<uint32_t>(sc->queue_step_msgtag), sc->oid, move->interval,
                             move->count, static_cast<uint32_t>(static_cast<int32_t>(move->add))};
  queue_message* qm = encode(words, 5);
  history_steps* hs = history_alloc(sc);
  if (qm == nullptr || hs == nullptr) {
    message_free(qm);
    if (hs != nullptr) {
      history_release(sc, hs);
    }
    return kErrorRet;
  }
  qm->min_clock = qm->req_clock = sc->last_step_clock;
  if (move->count == 1 && first_clock >= sc->last_step_clock + kClockDiffMax) {
    qm->req_clock = first_clock;
  }
  list_add_tail(&qm->node, sc->msg_queue);
  sc->last_step_clock = last_clock;

  hs->first_clock = first_clock;
  hs->last_clock = last_clock;
  hs->start_position = sc->last_position;
  hs->interval = static_cast<int>(move->interval);
  hs->add = move->add;
  hs->step_count = sc->sdir ? move->count : -static_cast<int>(move->count);
  sc->last_position += hs->step_count;
  list_add_head(&hs->node, &sc->history_list);
  return 0;
}

// Compresses and emits the queued steps before move_clock.
int queue_flush(stepcompress* sc, uint64_t move_clock) {
  if (sc->queue_pos >= sc->queue_next) {
    return 0;
  }
  reserve_points(sc);
  if (sc->point_cache != nullptr) {
    fill_points(sc);
  }
  while (sc->last_step_clock < move_clock) {
    step_move move;
    if (sc->point_cache != nullptr) {
      CachedWindows w(sc);
      move = compress_bisect_add(sc, w);
    } else {
      FreshWindows w(sc);
      move = compress_bisect_add(sc, w);
    }
    int ret = check_line(sc, move);
    if (ret) {
      return ret;
    }
    ret = add_move(sc, sc->last_step_clock + move.interval, &move);
    if (ret) {
      return ret;
    }
    if (sc->queue_pos + move.count >= sc->queue_next) {
      sc->queue_pos = sc->queue_next = sc->queue;
      forget_points(sc);
      break;
    }
    sc->queue_pos += move.count;
  }
  calc_last_step_print_time(sc);
  return 0;
}

int set_next_step_dir(stepcompress* sc, int sdir) {
  if (sc->sdir == sdir) {
    return 0;
  }
  const int ret = queue_flush(sc, UINT64_MAX);
  if (ret) {
    return ret;
  }
  sc->sdir = sdir;
  const uint32_t words[3] = {static_cast<uint32_t>(sc->set_next_step_dir_msgtag), sc->oid,
                             static_cast<uint32_t>(sdir ^ sc->invert_sdir)};
  queue_message* qm = encode(words, 3);
  if (qm == nullptr) {
    return kErrorRet;
  }
  qm->min_clock = 0;
  qm->req_clock = sc->last_step_clock;
  list_add_tail(&qm->node, sc->msg_queue);
  return 0;
}

// Makes room in the step array (the pending step is stored by the caller).
int queue_make_room(stepcompress* sc) {
  if (sc->queue_next - sc->queue_pos > kMaxCount + kQueueSpare) {
    // Compress early so the search never looks at more than kMaxCount steps.
    const uint32_t flush = *(sc->queue_next - kMaxCount) - static_cast<uint32_t>(sc->last_step_clock);
    const int ret = queue_flush(sc, sc->last_step_clock + flush);
    if (ret) {
      return ret;
    }
  }
  if (sc->queue_next >= sc->queue_end) {
    const ptrdiff_t in_use = sc->queue_next - sc->queue_pos;
    if (sc->queue_pos > sc->queue) {
      std::memmove(sc->queue, sc->queue_pos, static_cast<size_t>(in_use) * sizeof(*sc->queue));
      // The cached windows move with their steps.
      const ptrdiff_t shift = sc->queue_pos - sc->queue;
      if (sc->point_cache_valid > shift) {
        std::memmove(sc->point_cache, sc->point_cache + shift,
                     static_cast<size_t>(sc->point_cache_valid - shift) * sizeof(*sc->point_cache));
        sc->point_cache_valid -= shift;
      } else {
        sc->point_cache_valid = 0;
      }
    } else {
      ptrdiff_t alloc = sc->queue_end - sc->queue;
      if (!alloc) {
        alloc = 1024;
      }
      while (alloc <= in_use) {
        alloc *= 2;
      }
      auto* nq = static_cast<uint32_t*>(std::realloc(sc->queue, static_cast<size_t>(alloc) * sizeof(*sc->queue)));
      if (nq == nullptr) {
        errorf("stepcompress: out of memory");
        return kErrorRet;
      }
      sc->queue = nq;
      sc->queue_end = nq + alloc;
    }
    sc->queue_pos = sc->queue;
    sc->queue_next = sc->queue + in_use;
  }
  return 0;
}

inline int queue_store(stepcompress* sc) {
  if (sc->queue_next >= sc->queue_end) {
    const int ret = queue_make_room(sc);
    if (ret) {
      return ret;
    }
  }
  *sc->queue_next++ = static_cast<uint32_t>(sc->next_step_clock);
  sc->next_step_clock = 0;
  return 0;
}

// A step too far after the last emitted one for the 32-bit step array.
int queue_append_far(stepcompress* sc) {
  const uint64_t step_clock = sc->next_step_clock;
  sc->next_step_clock = 0;
  int ret = queue_flush(sc, step_clock - kClockDiffMax + 1);
  if (ret) {
    sc->next_step_clock = step_clock;
    return ret;
  }
  if (step_clock >= sc->last_step_clock + kClockDiffMax) {
    step_move move;
    move.interval = static_cast<uint32_t>(step_clock - sc->last_step_clock);
    move.count = 1;
    move.add = 0;
    ret = add_move(sc, step_clock, &move);
    if (ret) {
      sc->next_step_clock = step_clock;
      return ret;
    }
    calc_last_step_print_time(sc);
    return 0;
  }
  sc->next_step_clock = step_clock;
  return queue_store(sc);
}

int queue_append(stepcompress* sc) {
  if (sc->next_step_dir != sc->sdir) {
    const int ret = set_next_step_dir(sc, sc->next_step_dir);
    if (ret) {
      return ret;
    }
  }
  if (sc->next_step_clock >= sc->last_step_clock + kClockDiffMax) {
    return queue_append_far(sc);
  }
  if (sc->queue_next >= sc->queue_end) {
    const int ret = queue_make_room(sc);
    if (ret) {
      return ret;
    }
  }
  *sc->queue_next++ = static_cast<uint32_t>(sc->next_step_clock);
  sc->next_step_clock = 0;
  return 0;
}

void free_history_list(list_head* list) {
  while (!list_empty(list)) {
    list_node* n = list->root.next;
    list_del(n);
    std::free(ZC_LIST_ENTRY(n, history_steps, node));
  }
}

void free_history(stepcompress* sc) {
  free_history_list(&sc->history_list);
  free_history_list(&sc->history_spare);
  sc->history_spare_count = 0;
}

}  // namespace

stepcompress* stepcompress_alloc(list_head* msg_queue) {
  auto* sc = static_cast<stepcompress*>(std::calloc(1, sizeof(stepcompress)));
  if (sc == nullptr) {
    return nullptr;
  }
  list_init(&sc->history_list);
  list_init(&sc->history_spare);
  list_init(&sc->own_msg_queue);
  sc->sdir = -1;
  sc->msg_queue = msg_queue;
  return sc;
}

stepcompress* stepcompress_alloc_deferred() {
  stepcompress* sc = stepcompress_alloc(nullptr);
  if (sc != nullptr) {
    sc->msg_queue = &sc->own_msg_queue;
  }
  return sc;
}

void stepcompress_fill(stepcompress* sc, uint32_t oid, uint32_t max_error, int32_t queue_step_msgtag,
                       int32_t set_next_step_dir_msgtag) {
  sc->oid = oid;
  sc->max_error = max_error;
  forget_points(sc);
  sc->queue_step_msgtag = queue_step_msgtag;
  sc->set_next_step_dir_msgtag = set_next_step_dir_msgtag;
}

void stepcompress_set_invert_sdir(stepcompress* sc, uint32_t invert_sdir) {
  const int inv = invert_sdir != 0;
  if (inv != sc->invert_sdir) {
    sc->invert_sdir = inv;
    if (sc->sdir >= 0) {
      sc->sdir ^= 1;
    }
  }
}

void stepcompress_set_time(stepcompress* sc, double time_offset, double mcu_freq) {
  sc->mcu_time_offset = time_offset;
  sc->mcu_freq = mcu_freq;
  calc_last_step_print_time(sc);
}

uint32_t stepcompress_get_oid(stepcompress* sc) { return sc->oid; }
int stepcompress_get_step_dir(stepcompress* sc) { return sc->next_step_dir; }

int stepcompress_queue_pending(stepcompress* sc) { return queue_append(sc); }

int stepcompress_append_run(stepcompress* sc, int sdir, double print_time, const double* step_times, int count) {
  if (count <= 0) {
    return 0;
  }
  // The first step may meet a pending step of the other direction.
  int ret = stepcompress_append(sc, sdir, print_time, step_times[0]);
  if (ret) {
    return ret;
  }
  int i = 1;
  while (i < count) {
    if (!sc->next_step_clock) {
      // The first step cancelled a step back: the next one is pending alone.
      sc->next_step_clock = stepcompress_step_clock(sc, print_time, step_times[i++]);
      sc->next_step_dir = sdir;
      continue;
    }
    if (sc->next_step_dir != sc->sdir) {
      // The direction message goes out before the pending step.
      ret = stepcompress_append(sc, sdir, print_time, step_times[i++]);
      if (ret) {
        return ret;
      }
      continue;
    }
    // From here every pending step has this direction: each step queues the one before
    // it, which is a store while it is near enough and the array has room.
    const uint64_t lsc = sc->last_step_clock;
    const double lspt = sc->last_step_print_time;
    const double freq = sc->mcu_freq;
    const double offset = print_time - lspt;
    const uint64_t far = lsc + kClockDiffMax;
    uint32_t* qn = sc->queue_next;
    uint32_t* const qend = sc->queue_end;
    uint64_t pending = sc->next_step_clock;
    for (; i < count; i++) {
      if (pending >= far || qn >= qend) {
        break;
      }
      *qn++ = static_cast<uint32_t>(pending);
      const double rel_sc = (offset + step_times[i]) * freq;
      pending = lsc + static_cast<uint64_t>(static_cast<int64_t>(rel_sc));
    }
    sc->queue_next = qn;
    sc->next_step_clock = pending;
    if (i < count) {
      // A far step or a full array: the general path, which may compress and so move
      // the clock base.
      ret = stepcompress_append(sc, sdir, print_time, step_times[i++]);
      if (ret) {
        return ret;
      }
    }
  }
  return 0;
}

int stepcompress_flush(stepcompress* sc, uint64_t move_clock) {
  if (sc->next_step_clock && move_clock >= sc->next_step_clock) {
    const int ret = queue_append(sc);
    if (ret) {
      return ret;
    }
  }
  return queue_flush(sc, move_clock);
}

int stepcompress_reset(stepcompress* sc, uint64_t last_step_clock) {
  const int ret = stepcompress_flush(sc, UINT64_MAX);
  if (ret) {
    return ret;
  }
  sc->last_step_clock = last_step_clock;
  sc->sdir = -1;
  calc_last_step_print_time(sc);
  return 0;
}

int stepcompress_set_last_position(stepcompress* sc, uint64_t clock, int64_t last_position) {
  const int ret = stepcompress_flush(sc, UINT64_MAX);
  if (ret) {
    return ret;
  }
  history_steps* hs = history_alloc(sc);
  if (hs == nullptr) {
    return kErrorRet;
  }
  sc->last_position = last_position;
  hs->first_clock = hs->last_clock = clock;
  hs->start_position = last_position;
  hs->step_count = hs->interval = hs->add = 0;
  list_add_head(&hs->node, &sc->history_list);
  return 0;
}

int64_t stepcompress_find_past_position(stepcompress* sc, uint64_t clock) {
  int64_t last_position = sc->last_position;
  for (list_node* n = sc->history_list.root.next; n != &sc->history_list.root; n = n->next) {
    const history_steps* hs = ZC_LIST_ENTRY(n, history_steps, node);
    if (clock < hs->first_clock) {
      last_position = hs->start_position;
      continue;
    }
    if (clock >= hs->last_clock) {
      return hs->start_position + hs->step_count;
    }
    const int32_t interval = hs->interval;
    const int32_t add = hs->add;
    const int32_t ticks = add32(static_cast<int32_t>(clock - hs->first_clock), interval);
    int32_t offset;
    if (!add) {
      offset = ticks / interval;
    } else {
      const double a = 0.5 * add;
      const double b = interval - 0.5 * add;
      const double c = -static_cast<double>(ticks);
      offset = static_cast<int32_t>((std::sqrt(b * b - 4.0 * a * c) - b) / (2.0 * a));
    }
    if (hs->step_count < 0) {
      return hs->start_position - offset;
    }
    return hs->start_position + offset;
  }
  return last_position;
}

int stepcompress_extract_old(stepcompress* sc, pull_history_steps* p, int max, uint64_t start_clock,
                             uint64_t end_clock) {
  int res = 0;
  for (list_node* n = sc->history_list.root.next; n != &sc->history_list.root; n = n->next) {
    const history_steps* hs = ZC_LIST_ENTRY(n, history_steps, node);
    if (start_clock >= hs->last_clock || res >= max) {
      break;
    }
    if (end_clock <= hs->first_clock) {
      continue;
    }
    p->first_clock = hs->first_clock;
    p->last_clock = hs->last_clock;
    p->start_position = hs->start_position;
    p->step_count = hs->step_count;
    p->interval = hs->interval;
    p->add = hs->add;
    p++;
    res++;
  }
  return res;
}

void stepcompress_history_expire(stepcompress* sc, uint64_t end_clock) {
  while (!list_empty(&sc->history_list)) {
    list_node* n = sc->history_list.root.prev;
    history_steps* hs = ZC_LIST_ENTRY(n, history_steps, node);
    if (hs->last_clock > end_clock) {
      break;
    }
    list_del(n);
    history_release(sc, hs);
  }
}

void stepcompress_free(stepcompress* sc) {
  if (sc == nullptr) {
    return;
  }
  std::free(sc->queue);
  std::free(sc->point_cache);
  free_history(sc);
  std::free(sc);
}

void stepcompress_free_deferred(stepcompress* sc) {
  if (sc == nullptr) {
    return;
  }
  message_queue_free(&sc->own_msg_queue);
  stepcompress_free(sc);
}

}  // namespace zelto::chelper
