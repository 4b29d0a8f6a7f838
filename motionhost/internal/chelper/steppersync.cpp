/*
 * Generates the steps due in one flush and passes each microcontroller's messages to its sink in
 * clock order. steppersyncmgr_gen_steps drives it: it picks the shares it will run itself, wakes
 * the parked threads for the others, runs its own, then waits for each emitter before merging.
 * run_job does one share on either kind of thread and leaves the result in the emitter, and
 * steppersync_flush then drains the message queues. Those queues have no lock of their own, so
 * setup calls and syncemitter_queue_msg belong between flushes.
 */
#include "motionhost/internal/chelper/steppersync.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/stepcompress.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper {
namespace {

// Messages at or beyond this clock are never sent.
constexpr uint64_t kNeverClock = 0x7fffffffffffffffull;

inline syncemitter* se_from_node(list_node* n) { return ZC_LIST_ENTRY(n, syncemitter, ss_node); }
inline steppersync* ss_from_node(list_node* n) { return ZC_LIST_ENTRY(n, steppersync, ssm_node); }

// The step to the next node reads the current one after the body has run, so the body must not
// unlink or free it; loops that do, as in steppersyncmgr_free, take the front node instead. The if
// only declares the typed pointer, and continue and break still act on the loop.
#define FOR_EACH_SS(ssm, ss)                                                                   \
  for (list_node* ss##_n = (ssm)->ss_list.root.next; ss##_n != &(ssm)->ss_list.root;          \
       ss##_n = ss##_n->next)                                                                  \
    if (steppersync* ss = ss_from_node(ss##_n); true)
#define FOR_EACH_SE(ss, se)                                                                    \
  for (list_node* se##_n = (ss)->se_list.root.next; se##_n != &(ss)->se_list.root;            \
       se##_n = se##_n->next)                                                                  \
    if (syncemitter* se = se_from_node(se##_n); true)

// An emitter lacking either part is left out of generation, but steppersync_flush still merges
// messages queued on it directly.
inline bool has_work(const syncemitter* se) { return se->sc != nullptr && se->sk != nullptr; }

// A print time before the clock's zero converts to clock 0 rather than wrapping to a
// huge unsigned clock (which would expire all history and send every queued command).
inline uint64_t time_to_clock(const clock_estimate* ce, double time) {
  const double rel = (time - ce->conv_time) * ce->est_freq + 0.5;
  // Tested in floating point, before any unsigned conversion. With conv_time 0 and 1e6 ticks per
  // second, time -1.0 gives rel = -999999.5 and so returns conv_clock.
  if (rel < 0.0) {
    return ce->conv_clock;
  }
  return clock_from_time(ce, time);
}

// A share of work shorter than this runs on the flushing thread: waking a thread
// for it costs more. So does a whole flush whose shares are small together
// (steppersyncmgr::inline_flush_seconds).
constexpr double kInlineJobSeconds = 0.000002;

// One emitter's share of a flush, on whichever thread runs it; the emitter is the
// runner's alone meanwhile.
void run_job(syncemitter* se) {
  const auto t0 = std::chrono::steady_clock::now();
  int ret = 0;
  if (has_work(se)) {
    ret = itersolve_generate_steps(se->sk, se->sc, se->bg_gen_steps_time);
    if (!ret) {
      ret = stepcompress_flush(se->sc, se->bg_flush_clock);
    }
    // History is expired only after both generation and compression returned 0.
    if (!ret) {
      stepcompress_history_expire(se->sc, se->bg_clear_history_clock);
    } else {
      errorf("Error in syncemitter '%s' step generation", se->name);
    }
  }
  se->bg_result = ret;
  // The next flush uses this time to choose which thread runs the share.
  se->bg_job_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The lock is held through the whole job and released only while waiting, so the flushing thread
// sees have_work back at 0 only once bg_result is stored. One condition variable serves both
// directions: this thread waits while have_work is 0, the other side while it is not.
void se_background_thread(syncemitter* se) {
  set_thread_name(se->name);
  std::unique_lock<std::mutex> lk(se->lock);
  for (;;) {
    while (se->have_work == 0) {
      se->cond.wait(lk);
    }
    if (se->have_work < 0) {
      break;
    }
    run_job(se);
    se->have_work = 0;
    se->cond.notify_one();
  }
}

// Room for every emitter in the list of shares the flushing thread runs.
bool reserve_inline_jobs(steppersyncmgr* ssm, int count) {
  if (count <= ssm->inline_jobs_cap) {
    return true;
  }
  // If this fails, the old array stays valid and owned by ssm, and the flush hands every share to
  // the threads.
  auto* p = static_cast<syncemitter**>(std::realloc(ssm->inline_jobs, sizeof(syncemitter*) * count));
  if (p == nullptr) {
    return false;
  }
  ssm->inline_jobs = p;
  ssm->inline_jobs_cap = count;
  return true;
}

// Replaces the root, the earliest slot, with req_clock and sifts it down; a missing child counts
// as UINT64_MAX. With {100, 200} and 300, the 200 moves up to the root and 300 lands below it.
// Needs at least one slot.
void heap_replace(steppersync* ss, uint64_t req_clock) {
  uint64_t* mc = ss->move_clocks;
  const int nmc = ss->num_move_clocks;
  int pos = 0;
  for (;;) {
    const int child1_pos = 2 * pos + 1;
    const int child2_pos = 2 * pos + 2;
    const uint64_t child1 = child1_pos < nmc ? mc[child1_pos] : UINT64_MAX;
    const uint64_t child2 = child2_pos < nmc ? mc[child2_pos] : UINT64_MAX;
    if (req_clock <= child1 && req_clock <= child2) {
      mc[pos] = req_clock;
      return;
    }
    if (child1 < child2) {
      mc[pos] = child1;
      pos = child1_pos;
    } else {
      mc[pos] = child2;
      pos = child2_pos;
    }
  }
}

// Merges the messages of all emitters of one microcontroller into one batch.
void steppersync_flush(steppersync* ss, uint64_t move_clock) {
  if (ss->sq == nullptr) {
    // No serial queue yet: the messages wait in their emitters.
    return;
  }
  list_head msgs;
  list_init(&msgs);
  for (;;) {
    queue_message* qm = nullptr;
    uint64_t req_clock = kNeverClock;
    FOR_EACH_SE(ss, se) {
      if (!list_empty(&se->msg_queue)) {
        queue_message* m = message_from_node(se->msg_queue.root.next);
        // Strictly earlier, so on equal clocks the emitter first in the list wins, and a message
        // at kNeverClock is not picked. Looking only at queue heads keeps each emitter's own
        // order.
        if (m->req_clock < req_clock) {
          qm = m;
          req_clock = m->req_clock;
        }
      }
    }
    // A non-zero min_clock marks a message that takes a move-queue slot. Such a message due after
    // move_clock ends the batch; one without a slot goes out whatever its clock once it is the
    // earliest head.
    if (qm == nullptr || (qm->min_clock && req_clock > move_clock)) {
      break;
    }
    uint64_t next_avail = 0;
    if (ss->num_move_clocks > 0) {
      // Until here min_clock is when the message gives its slot back; from here on it is the
      // earliest clock at which a slot is free. The root must therefore be read before the heap
      // takes the old value. With slots {100, 100}, a message with min_clock 200 leaves with 100
      // and the heap becomes {100, 200}.
      next_avail = ss->move_clocks[0];
      if (qm->min_clock) {
        heap_replace(ss, qm->min_clock);
      }
    }
    qm->min_clock = next_avail;
    list_del(&qm->node);
    list_add_tail(&qm->node, &msgs);
  }
  if (!list_empty(&msgs)) {
    ss->sq->send_batch(ss->cq, &msgs);
    // The sink owns what it took; anything it left is released here.
    message_queue_free(&msgs);
  }
}

// Waits for idle first, since writing -1 over a pending 1 would drop that work.
void stop_thread(syncemitter* se) {
  {
    std::unique_lock<std::mutex> lk(se->lock);
    while (se->have_work != 0) {
      se->cond.wait(lk);
    }
    se->have_work = -1;
  }
  se->cond.notify_one();
  try {
    se->tid.join();
  } catch (const std::system_error& e) {
    errno = e.code().value();
    report_errno("se pthread_join", -1);
  }
}

}  // namespace

steppersyncmgr* steppersyncmgr_alloc() {
  auto* ssm = new steppersyncmgr;
  list_init(&ssm->ss_list);
  return ssm;
}

void steppersyncmgr_set_inline_flush(steppersyncmgr* ssm, double seconds) { ssm->inline_flush_seconds = seconds; }

steppersync* steppersyncmgr_alloc_steppersync(steppersyncmgr* ssm) {
  auto* ss = new steppersync{};
  list_init(&ss->se_list);
  list_add_tail(&ss->ssm_node, &ssm->ss_list);
  return ss;
}

void steppersync_setup_movequeue(steppersync* ss, MessageSink* sq, int move_num) {
  // The old command queue goes back to the sink that made it, so this comes before sq is
  // overwritten.
  if (ss->sq != nullptr) {
    ss->sq->free_commandqueue(ss->cq);
  }
  delete[] ss->move_clocks;
  ss->sq = sq;
  ss->cq = sq != nullptr ? sq->alloc_commandqueue() : nullptr;
  if (move_num < 0) {
    move_num = 0;
  }
  // Zero-filled, so each slot is free from clock 0 and the array is already a valid heap. With
  // move_num 0 no slots are tracked and messages leave with min_clock 0.
  ss->move_clocks = new uint64_t[static_cast<size_t>(move_num) + 1]();
  ss->num_move_clocks = move_num;
}

// Reaches only emitters already in the list, so one added later needs another call.
void steppersync_set_time(steppersync* ss, double time_offset, double mcu_freq) {
  clock_fill(&ss->ce, mcu_freq, time_offset, 0);
  FOR_EACH_SE(ss, se) {
    if (se->sc != nullptr) {
      stepcompress_set_time(se->sc, time_offset, mcu_freq);
    }
  }
}

syncemitter* steppersync_alloc_syncemitter(steppersync* ss, const char* name, int alloc_stepcompress) {
  auto* se = new syncemitter{};
  list_init(&se->msg_queue);
  std::strncpy(se->name, name, sizeof(se->name));
  // strncpy writes no terminator when the name fills the array.
  se->name[sizeof(se->name) - 1] = '\0';
  if (alloc_stepcompress) {
    se->sc = stepcompress_alloc(&se->msg_queue);
    if (se->sc == nullptr) {
      errorf("syncemitter '%s': out of memory", se->name);
      delete se;
      return nullptr;
    }
    try {
      // The new thread reads name and have_work at once, so both are set before it starts.
      se->tid = std::thread(se_background_thread, se);
    } catch (const std::system_error& e) {
      errno = e.code().value();
      report_errno("se alloc", -1);
      stepcompress_free(se->sc);
      delete se;
      return nullptr;
    }
  }
  // Linked last, so a failed allocation leaves no emitter for a flush to find.
  list_add_tail(&se->ss_node, &ss->se_list);
  return se;
}

stepcompress* syncemitter_get_stepcompress(syncemitter* se) { return se->sc; }

// sk stays the caller's: flushes use it, but steppersyncmgr_free does not release it.
void syncemitter_set_stepper_kinematics(syncemitter* se, stepper_kinematics* sk) { se->sk = sk; }

stepper_kinematics* syncemitter_get_stepper_kinematics(syncemitter* se) { return se->sk; }

void syncemitter_queue_msg(syncemitter* se, uint64_t req_clock, const uint32_t* words, int count) {
  queue_message* qm = message_alloc_and_encode(words, count);
  if (qm == nullptr) {
    errorf("syncemitter '%s': out of memory", se->name);
    return;
  }
  // The message holds its slot until req_clock. A req_clock of 0 makes min_clock 0 too, so it
  // takes no slot.
  qm->min_clock = qm->req_clock = req_clock;
  list_add_tail(&qm->node, &se->msg_queue);
}

syncemitter* steppersyncmgr_gen_steps(steppersyncmgr* ssm, double flush_time, double gen_steps_time,
                                      double clear_history_time) {
  // The tails of the queues are refreshed here, before any thread reads them. The
  // largest share of the last flush goes to this thread, which would otherwise wait.
  int with_work = 0;
  double total_seconds = 0.0;
  syncemitter* largest = nullptr;
  FOR_EACH_SS(ssm, ss) {
    FOR_EACH_SE(ss, se) {
      if (has_work(se)) {
        with_work++;
        total_seconds += se->bg_job_seconds;
        if (largest == nullptr || se->bg_job_seconds > largest->bg_job_seconds) {
          largest = se;
        }
        if (se->sk->tq != nullptr) {
          trapq_check_sentinels(se->sk->tq);
        }
      }
    }
  }
  const bool may_inline = reserve_inline_jobs(ssm, with_work);
  // Judged by the last flush's times. Shares of 0.00015 s and 0.0001 s total 0.00025 s, above the
  // default 0.0002, so only the larger runs here and the other is handed over.
  const bool small_flush = total_seconds < ssm->inline_flush_seconds;
  int inline_count = 0;
  // Hand the work to every emitter.
  FOR_EACH_SS(ssm, ss) {
    const uint64_t flush_clock = time_to_clock(&ss->ce, flush_time);
    const uint64_t clear_history_clock = time_to_clock(&ss->ce, clear_history_time);
    FOR_EACH_SE(ss, se) {
      if (!has_work(se)) {
        continue;
      }
      {
        std::unique_lock<std::mutex> lk(se->lock);
        while (se->have_work != 0) {
          se->cond.wait(lk);
        }
        se->bg_gen_steps_time = gen_steps_time;
        se->bg_flush_clock = flush_clock;
        se->bg_clear_history_clock = clear_history_clock;
        if (may_inline && (small_flush || se == largest || se->bg_job_seconds < kInlineJobSeconds)) {
          // have_work stays 0, so the emitter's thread stays parked and the collecting loop does
          // not wait for it.
          ssm->inline_jobs[inline_count++] = se;
          continue;
        }
        se->have_work = 1;
      }
      se->cond.notify_one();
    }
  }
  // Run after the last hand-off, so the woken threads work at the same time.
  for (int i = 0; i < inline_count; i++) {
    run_job(ssm->inline_jobs[i]);
  }
  // Collect the results and merge, microcontroller by microcontroller.
  syncemitter* failed = nullptr;
  // Continues past a failure, so that no thread is still working on return. Once failed is set,
  // this microcontroller and later ones keep their messages queued.
  FOR_EACH_SS(ssm, ss) {
    FOR_EACH_SE(ss, se) {
      if (!has_work(se)) {
        continue;
      }
      int32_t res;
      {
        std::unique_lock<std::mutex> lk(se->lock);
        while (se->have_work != 0) {
          se->cond.wait(lk);
        }
        res = se->bg_result;
      }
      if (res) {
        failed = se;
      }
    }
    if (failed == nullptr) {
      steppersync_flush(ss, time_to_clock(&ss->ce, flush_time));
    }
  }
  return failed;
}

void steppersyncmgr_free(steppersyncmgr* ssm) {
  if (ssm == nullptr) {
    return;
  }
  while (!list_empty(&ssm->ss_list)) {
    steppersync* ss = ss_from_node(ssm->ss_list.root.next);
    list_del(&ss->ssm_node);
    delete[] ss->move_clocks;
    if (ss->sq != nullptr) {
      // The sink must still exist at this point.
      ss->sq->free_commandqueue(ss->cq);
    }
    while (!list_empty(&ss->se_list)) {
      syncemitter* se = se_from_node(ss->se_list.root.next);
      list_del(&se->ss_node);
      if (se->sc != nullptr) {
        // The thread works on sc and the message queue, so it is joined before either is released.
        // An emitter without sc has no thread.
        stop_thread(se);
        stepcompress_free(se->sc);
      }
      message_queue_free(&se->msg_queue);
      delete se;
    }
    delete ss;
  }
  std::free(ssm->inline_jobs);
  delete ssm;
}

}  // namespace zelto::chelper
