// Step synchronisation: runs step generation for every stepper in parallel (one parked
// thread per emitter, one fork-join per flush; the calling thread takes the largest
// share and the ones too small to be worth a thread's wake-up) and merges the resulting
// messages of each microcontroller in clock order into one batch for its serial queue,
// accounting for the slots of the microcontroller's move queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "motionhost/internal/chelper/clockest.h"
#include "motionhost/internal/chelper/list.h"
#include "motionhost/internal/chelper/stepmsg.h"

namespace zelto::chelper {

struct stepcompress;
struct stepper_kinematics;

// One stepper or other timed output of a microcontroller.
struct syncemitter {
  list_node ss_node;
  list_head msg_queue;  // encoded commands waiting to be merged
  stepcompress* sc;     // null for an output without steps
  stepper_kinematics* sk;
  char name[16];
  std::thread tid;
  std::mutex lock;  // guards have_work, the bg_ fields and bg_result
  std::condition_variable cond;
  int have_work;  // 0 idle, 1 work handed over, -1 thread must exit
  double bg_gen_steps_time;
  uint64_t bg_flush_clock;
  uint64_t bg_clear_history_clock;
  int32_t bg_result;
  double bg_job_seconds;  // how long the last share of work took
};

// One microcontroller.
struct steppersync {
  list_node ssm_node;
  MessageSink* sq;
  command_queue* cq;
  list_head se_list;
  clock_estimate ce;
  uint64_t* move_clocks;  // min-heap: clock at which each move-queue slot is free
  int num_move_clocks;
};

struct steppersyncmgr {
  list_head ss_list;
  // The emitters whose share a flush runs on the calling thread (kept to spare an
  // allocation per flush).
  syncemitter** inline_jobs = nullptr;
  int inline_jobs_cap = 0;
  // A flush whose shares took less than this in all the last time runs whole on the
  // calling thread: on a small flush each hand-off's wake-up and join cost the caller
  // more than the share it spares it (on a streamed job of short moves they took a
  // third of the reactor thread's time).
  double inline_flush_seconds = 0.0002;
};

steppersyncmgr* steppersyncmgr_alloc();
void steppersyncmgr_free(steppersyncmgr* ssm);
steppersync* steppersyncmgr_alloc_steppersync(steppersyncmgr* ssm);
// Returns the emitter whose generation failed (the last one found), null on success.
syncemitter* steppersyncmgr_gen_steps(steppersyncmgr* ssm, double flush_time, double gen_steps_time,
                                      double clear_history_time);

// Sets the size below which a flush runs whole on the calling thread (0: only the
// largest share and the tiny ones do).
void steppersyncmgr_set_inline_flush(steppersyncmgr* ssm, double seconds);

void steppersync_setup_movequeue(steppersync* ss, MessageSink* sq, int move_num);
void steppersync_set_time(steppersync* ss, double time_offset, double mcu_freq);
syncemitter* steppersync_alloc_syncemitter(steppersync* ss, const char* name, int alloc_stepcompress);

stepcompress* syncemitter_get_stepcompress(syncemitter* se);
void syncemitter_set_stepper_kinematics(syncemitter* se, stepper_kinematics* sk);
stepper_kinematics* syncemitter_get_stepper_kinematics(syncemitter* se);
void syncemitter_queue_msg(syncemitter* se, uint64_t req_clock, const uint32_t* words, int count);

}  // namespace zelto::chelper
