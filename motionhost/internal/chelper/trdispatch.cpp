/*
 * Couples the trsync objects of several boards so that a trigger on one stops the others, and a
 * silent board lets the others time out. Entries are added and set up first; trdispatch_start then
 * registers one fast reader per entry. Each state report reaches handle_trsync_state, which either
 * extends the timeouts of the group or passes the trigger on. The group lock guards the entry list
 * and the changing state, and is released before readers are added or removed.
 */
#include "motionhost/internal/chelper/trdispatch.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "motionhost/internal/chelper/clockest.h"
#include "motionhost/internal/chelper/hostrt.h"
#include "motionhost/internal/chelper/msgblock.h"

namespace zelto::chelper {

namespace {
constexpr double kNever = 1e16;
}

// The fast reader comes first so that the handler can get from it to its entry.
struct trdispatch_mcu {
  fastreader fr;
  trdispatch* td;
  list_node node;
  serialqueue* sq;
  command_queue* cq;
  uint32_t trsync_oid;
  uint32_t set_timeout_msgtag;
  uint32_t trigger_msgtag;
  // Guarded by td->lock.
  uint64_t last_status_clock;
  // The last timeout set up or sent, in this board's own clock ticks.
  uint64_t expire_clock;
  uint64_t expire_ticks;
  // Smallest gain over expire_clock that is worth a new message.
  uint64_t min_extend_ticks;
  clock_estimate ce{};
};

struct trdispatch {
  list_head tdm_list;
  // A std::mutex cannot fail to initialise, so creating an engine fails only for want
  // of memory.
  std::mutex lock;
  // Set between start and stop, while the readers are registered.
  uint32_t is_active;
  // Cleared by the first trigger; reports handled after that are ignored until the next start.
  uint32_t can_trigger;
  uint32_t dispatch_reason;
};

namespace {

trdispatch_mcu* entry_of(list_node* n) { return ZC_LIST_ENTRY(n, trdispatch_mcu, node); }

// Callers hold td->lock. fn must not unlink its entry, because the next link is read after it
// returns.
template <typename Fn>
void for_each_entry(trdispatch* td, Fn fn) {
  for (list_node* n = td->tdm_list.root.next; n != &td->tdm_list.root; n = n->next) {
    fn(entry_of(n));
  }
}

// Both kinds of message share one layout: tag, object id and one value, which is a timeout clock
// or a trigger reason.
void send_msg(trdispatch_mcu* tdm, uint32_t msgtag, uint32_t value, uint64_t req_clock) {
  const uint32_t data[3] = {msgtag, tdm->trsync_oid, value};
  queue_message* qm = message_alloc_and_encode(data, 3);
  if (qm == nullptr) {
    return;
  }
  qm->min_clock = 0;
  qm->req_clock = req_clock;
  serialqueue_send_one(tdm->sq, tdm->cq, qm);
}

// Pushes every entry's timeout past the oldest report among the other boards. Runs
// under td->lock.
void extend_timeouts(trdispatch* td) {
  double min_time = kNever;
  double next_time = kNever;
  trdispatch_mcu* min_tdm = nullptr;
  for_each_entry(td, [&](trdispatch_mcu* tdm) {
    // Each board counts its own ticks, so reports are compared in host time.
    const double t = clock_to_time(&tdm->ce, tdm->last_status_clock);
    // Finds the two oldest report times in one pass. For 5.0, 4.8 and 4.9, the second entry moves
    // 5.0 to next_time and the third replaces it, leaving 4.8 and 4.9.
    if (t < min_time) {
      next_time = min_time;
      min_time = t;
      min_tdm = tdm;
    } else if (t < next_time) {
      next_time = t;
    }
  });
  // With a single entry there is no second time, so its own report serves as the reference.
  if (next_time == kNever) {
    next_time = min_time;
  }
  for_each_entry(td, [&](trdispatch_mcu* tdm) {
    // The board with the oldest report is measured against the next oldest, the rest against the
    // oldest. With reports at 4.8, 4.9 and 5.0, the first board's timeout counts from 4.9 and the
    // others' from 4.8. If one board falls silent, the timeouts of the others stop advancing.
    const double ref = tdm == min_tdm ? next_time : min_time;
    const uint64_t expire = clock_from_time(&tdm->ce, ref) + tdm->expire_ticks;
    // Unsigned on purpose: a timeout earlier than the last one is sent as well.
    if (expire - tdm->expire_clock < tdm->min_extend_ticks) {
      return;
    }
    tdm->expire_clock = expire;
    // The message carries the low 32 bits of the clock, while the full value is kept as the
    // request clock.
    send_msg(tdm, tdm->set_timeout_msgtag, static_cast<uint32_t>(expire), expire);
  });
}

}  // namespace

void handle_trsync_state(fastreader* fr, double eventtime, const uint8_t* data, int len) {
  auto* tdm = reinterpret_cast<trdispatch_mcu*>(fr);
  uint32_t v[5];
  if (msgblock_decode(v, 5, data, len) != 0) {
    return;
  }
  const uint32_t oid = v[1];
  const uint32_t can_trigger = v[2];
  const uint32_t clock32 = v[4];
  if (oid != tdm->trsync_oid) {
    return;
  }
  // Read before the group lock: the group lock is never held while taking a queue's
  // lock except to send.
  clock_estimate ce{};
  // A trigger report needs no clock conversion, so the estimate is fetched for extensions alone.
  if (can_trigger) {
    serialqueue_get_clock_est(tdm->sq, &ce);
  }
  trdispatch* td = tdm->td;
  std::lock_guard<std::mutex> lk(td->lock);
  // Tested under the lock, so when two boards trigger together just the first report handled is
  // passed on.
  if (!td->can_trigger) {
    return;
  }
  if (can_trigger) {
    tdm->ce = ce;
    // The report holds 32 bits of the board clock; the estimated clock at eventtime supplies the
    // context for widening it to 64 bits.
    const uint64_t near = clock_from_time(&tdm->ce, eventtime);
    tdm->last_status_clock = clock_from_clock32(near, clock32);
    extend_timeouts(td);
    return;
  }
  // This board triggered: the others stop at once, without waiting for the host.
  td->can_trigger = 0;
  for_each_entry(td, [&](trdispatch_mcu* other) {
    if (other != tdm) {
      send_msg(other, other->trigger_msgtag, td->dispatch_reason, 0);
    }
  });
}

trdispatch* trdispatch_alloc() {
  auto* td = new (std::nothrow) trdispatch();
  if (td == nullptr) {
    return nullptr;
  }
  list_init(&td->tdm_list);
  td->is_active = 0;
  td->can_trigger = 0;
  td->dispatch_reason = 0;
  return td;
}

void trdispatch_free(trdispatch* td) {
  if (td == nullptr) {
    return;
  }
  // The readers are embedded in the entries, so they must be unregistered before the entries are
  // deleted.
  trdispatch_stop(td);
  while (!list_empty(&td->tdm_list)) {
    trdispatch_mcu* tdm = entry_of(td->tdm_list.root.next);
    list_del(&tdm->node);
    delete tdm;
  }
  delete td;
}

// The new entry belongs to td and is deleted with it. Add entries before the start, which
// registers readers just for those already in the list.
trdispatch_mcu* trdispatch_mcu_alloc(trdispatch* td, serialqueue* sq, command_queue* cq, uint32_t trsync_oid,
                                     uint32_t set_timeout_msgtag, uint32_t trigger_msgtag, uint32_t state_msgtag) {
  auto* tdm = new (std::nothrow) trdispatch_mcu();
  if (tdm == nullptr) {
    return nullptr;
  }
  std::memset(&tdm->fr, 0, sizeof(tdm->fr));
  tdm->td = td;
  tdm->sq = sq;
  tdm->cq = cq;
  tdm->trsync_oid = trsync_oid;
  tdm->set_timeout_msgtag = set_timeout_msgtag;
  tdm->trigger_msgtag = trigger_msgtag;
  tdm->last_status_clock = 0;
  tdm->expire_clock = 0;
  tdm->expire_ticks = 0;
  tdm->min_extend_ticks = 0;
  tdm->ce = clock_estimate{0, 0., 0.};

  // Encoding the tag and object id yields the leading bytes of this object's state reports, which
  // become the reader's match prefix. The message is scratch and is freed after the copy.
  const uint32_t prefix[2] = {state_msgtag, trsync_oid};
  queue_message* qm = message_alloc_and_encode(prefix, 2);
  if (qm == nullptr) {
    delete tdm;
    return nullptr;
  }
  std::memcpy(tdm->fr.prefix, qm->msg, static_cast<size_t>(qm->len));
  tdm->fr.prefix_len = qm->len;
  message_free(qm);
  tdm->fr.func = handle_trsync_state;

  // Linked last, so that other threads find the entry fully filled in.
  std::lock_guard<std::mutex> lk(td->lock);
  list_add_tail(&tdm->node, &td->tdm_list);
  return tdm;
}

// Call before trdispatch_start, so that the first report meets real clocks and limits instead of
// the zeros from allocation. As in the handler, the estimate is read before the group lock is
// taken.
void trdispatch_mcu_setup(trdispatch_mcu* tdm, uint64_t last_status_clock, uint64_t expire_clock,
                          uint64_t expire_ticks, uint64_t min_extend_ticks) {
  clock_estimate ce{};
  serialqueue_get_clock_est(tdm->sq, &ce);
  std::lock_guard<std::mutex> lk(tdm->td->lock);
  tdm->last_status_clock = last_status_clock;
  tdm->expire_clock = expire_clock;
  tdm->expire_ticks = expire_ticks;
  tdm->min_extend_ticks = min_extend_ticks;
  tdm->ce = ce;
}

void trdispatch_start(trdispatch* td, uint32_t dispatch_reason) {
  std::vector<trdispatch_mcu*> entries;
  {
    std::lock_guard<std::mutex> lk(td->lock);
    // A second start, or one without entries, changes nothing; the reason of the running dispatch
    // stays in force.
    if (td->is_active || list_empty(&td->tdm_list)) {
      return;
    }
    td->dispatch_reason = dispatch_reason;
    td->is_active = 1;
    td->can_trigger = 1;
    for_each_entry(td, [&](trdispatch_mcu* tdm) { entries.push_back(tdm); });
  }
  // Outside the group lock: a handler running on one of these queues holds that
  // queue's dispatch lock and then takes the group lock.
  for (trdispatch_mcu* tdm : entries) {
    serialqueue_add_fastreader(tdm->sq, &tdm->fr);
  }
}

// Does nothing when inactive, so it may be called repeatedly. can_trigger is left alone: a report
// handled before its reader is removed still takes effect.
void trdispatch_stop(trdispatch* td) {
  std::vector<trdispatch_mcu*> entries;
  {
    std::lock_guard<std::mutex> lk(td->lock);
    if (!td->is_active) {
      return;
    }
    td->is_active = 0;
    for_each_entry(td, [&](trdispatch_mcu* tdm) { entries.push_back(tdm); });
  }
  // Done without the group lock, for the same lock order as in trdispatch_start.
  for (trdispatch_mcu* tdm : entries) {
    serialqueue_rm_fastreader(tdm->sq, &tdm->fr);
  }
}

// ---- Host-side handles -------------------------------------------------------------

void TrdispatchMcu::Setup(uint64_t last_status_clock, uint64_t expire_clock, uint64_t expire_ticks,
                          uint64_t min_extend_ticks) const {
  if (tdm_ != nullptr) {
    trdispatch_mcu_setup(tdm_, last_status_clock, expire_clock, expire_ticks, min_extend_ticks);
  }
}

// If allocation fails the handle stays empty, and Start, Stop and AllocMcu on it do nothing.
Trdispatch Trdispatch::Alloc() {
  Trdispatch t;
  t.td_ = trdispatch_alloc();
  return t;
}

Trdispatch& Trdispatch::operator=(Trdispatch&& o) noexcept {
  // Without this test, self-assignment would free the group it is meant to keep.
  if (this != &o) {
    Free();
    td_ = o.td_;
    o.td_ = nullptr;
  }
  return *this;
}

TrdispatchMcu Trdispatch::AllocMcu(serialqueue* sq, command_queue* cq, uint32_t trsync_oid,
                                   uint32_t set_timeout_msgtag, uint32_t trigger_msgtag,
                                   uint32_t state_msgtag) const {
  if (td_ == nullptr || sq == nullptr) {
    return TrdispatchMcu();
  }
  return TrdispatchMcu(
      trdispatch_mcu_alloc(td_, sq, cq, trsync_oid, set_timeout_msgtag, trigger_msgtag, state_msgtag));
}

void Trdispatch::Start(uint32_t dispatch_reason) const {
  if (td_ != nullptr) {
    trdispatch_start(td_, dispatch_reason);
  }
}

void Trdispatch::Stop() const {
  if (td_ != nullptr) {
    trdispatch_stop(td_);
  }
}

// Deletes the entries as well, so handles from AllocMcu must not be used afterwards. Clearing td_
// makes a second call harmless.
void Trdispatch::Free() {
  trdispatch_free(td_);
  td_ = nullptr;
}

}  // namespace zelto::chelper
