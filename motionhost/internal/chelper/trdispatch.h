// The trigger dispatch engine: one per trigger group (the trsyncs of one homing or
// probing move, one per microcontroller). It runs on the background threads of the
// microcontrollers' serial queues as a fast reader of their "trsync_state" reports:
// while every trsync reports in time it pushes each one's timeout forward, and as soon
// as one reports that it triggered it tells every other to trigger too. None of this
// waits for the host's reactor, so steppers on all boards stop within one report.
#pragma once

#include <cstdint>

#include "motionhost/internal/chelper/serialqueue.h"

namespace zelto::chelper {

struct trdispatch;
struct trdispatch_mcu;

// Null only when no memory is available.
trdispatch* trdispatch_alloc();
// Stops the group when active and releases it with every entry.
void trdispatch_free(trdispatch* td);
// One entry per trsync: its serial queue and command queue, its oid, and the message
// ids of "trsync_set_timeout", "trsync_trigger" and "trsync_state". The entry matches
// reports of state_msgtag for its oid, is owned by the group and freed with it.
trdispatch_mcu* trdispatch_mcu_alloc(trdispatch* td, serialqueue* sq, command_queue* cq, uint32_t trsync_oid,
                                     uint32_t set_timeout_msgtag, uint32_t trigger_msgtag, uint32_t state_msgtag);
// Timing of the next move: the start clock, the timeout sent with the start, how far
// past the reference report a timeout is set, and the smallest extension worth a
// message. Also refreshes the entry's clock estimate from its serial queue.
void trdispatch_mcu_setup(trdispatch_mcu* tdm, uint64_t last_status_clock, uint64_t expire_clock,
                          uint64_t expire_ticks, uint64_t min_extend_ticks);
// Arms the group (no effect when it is armed already or has no entry) and adds every
// entry's reader to its serial queue.
void trdispatch_start(trdispatch* td, uint32_t dispatch_reason);
// Disarms the group and removes the readers; returns after a report being handled has
// finished.
void trdispatch_stop(trdispatch* td);

// The fast-reader handler (exposed for tests): data is one whole received block.
void handle_trsync_state(fastreader* fr, double eventtime, const uint8_t* data, int len);

// ---- Host-side handles -------------------------------------------------------------

class TrdispatchMcu {
 public:
  TrdispatchMcu() = default;
  explicit TrdispatchMcu(trdispatch_mcu* tdm) : tdm_(tdm) {}
  explicit operator bool() const { return tdm_ != nullptr; }
  void Setup(uint64_t last_status_clock, uint64_t expire_clock, uint64_t expire_ticks,
             uint64_t min_extend_ticks) const;
  trdispatch_mcu* raw() const { return tdm_; }

 private:
  trdispatch_mcu* tdm_ = nullptr;  // owned by its group
};

class Trdispatch {
 public:
  // An empty handle when no memory is available.
  static Trdispatch Alloc();

  Trdispatch() = default;
  Trdispatch(Trdispatch&& o) noexcept : td_(o.td_) { o.td_ = nullptr; }
  Trdispatch& operator=(Trdispatch&& o) noexcept;
  Trdispatch(const Trdispatch&) = delete;
  Trdispatch& operator=(const Trdispatch&) = delete;
  ~Trdispatch() { Free(); }

  explicit operator bool() const { return td_ != nullptr; }
  trdispatch* raw() const { return td_; }

  // An empty handle when the group is empty (freed) or sq is null.
  TrdispatchMcu AllocMcu(serialqueue* sq, command_queue* cq, uint32_t trsync_oid, uint32_t set_timeout_msgtag,
                         uint32_t trigger_msgtag, uint32_t state_msgtag) const;
  void Start(uint32_t dispatch_reason) const;
  void Stop() const;
  void Free();

 private:
  trdispatch* td_ = nullptr;
};

}  // namespace zelto::chelper
