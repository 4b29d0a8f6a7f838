/*
 * Carries calls from the motion host's handles down to the pointer functions of the
 * step-generation core and turns the core's output buffers into vectors. A handle is one bare
 * pointer passed by value, so copies share a record and a release empties just the handle it is
 * called on. Data runs from a segment queue through a kinematics record, which turns coordinates
 * into a stepper position, into a compressor that keeps the steps. The queue has to be attached to
 * the record before steps are generated; without one, generation returns 0 and adds no steps.
 */
#include "motionhost/internal/chelper/handles.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/kin_corexy.h"
#include "motionhost/internal/chelper/kin_corexz.h"
#include "motionhost/internal/chelper/kin_dual_carriage.h"
#include "motionhost/internal/chelper/kin_shaper.h"

namespace zelto::chelper {

Trapq TrapqAlloc() { return Trapq{trapq_alloc()}; }

// Takes the handle by reference so that the caller's own copy ends up empty. A kinematics record
// attached with ItersolveSetTrapq keeps the raw queue pointer, so detach or release such records
// first.
void TrapqFree(Trapq& tq) {
  trapq_free(tq.tq);
  tq.tq = nullptr;
}

// One call can queue several segments: 0.5 s of acceleration, 1.0 s of cruise and 0.5 s of
// deceleration from print time 1.0 give segments starting at 1.0, 1.5 and 2.5.
void TrapqAppend(Trapq tq, double printTime, double accelT, double cruiseT, double decelT, double startX,
                 double startY, double startZ, double axesRx, double axesRy, double axesRz, double startV,
                 double cruiseV, double accel) {
  trapq_append(tq.tq, printTime, accelT, cruiseT, decelT, startX, startY, startZ, axesRx, axesRy, axesRz,
               startV, cruiseV, accel);
}

void TrapqFinalizeMoves(Trapq tq, double printTime, double clearHistoryTime) {
  trapq_finalize_moves(tq.tq, printTime, clearHistoryTime);
}

void TrapqSetPosition(Trapq tq, double printTime, double x, double y, double z) {
  trapq_set_position(tq.tq, printTime, x, y, z);
}

std::vector<PullMove> TrapqExtractOld(Trapq tq, int max, double startTime, double endTime) {
  std::vector<PullMove> out;
  // Has to come before the cast below, where a max of -1 would become a huge size_t and the
  // allocation would throw.
  if (max < 1 || !tq) {
    return out;
  }
  auto buf = std::make_unique<pull_move[]>(static_cast<size_t>(max));
  const int n = trapq_extract_old(tq.tq, buf.get(), max, startTime, endTime);
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    const pull_move& p = buf[static_cast<size_t>(i)];
    // Filled by position in PullMove's order; every field is a double, so two swapped values would
    // still compile.
    out.push_back({p.print_time, p.move_t, p.start_v, p.accel, p.start_x, p.start_y, p.start_z, p.x_r, p.y_r,
                   p.z_r});
  }
  return out;
}

void StepperKinematics::Free() {
  // Matches the std::calloc in stepper_kinematics_alloc. No destructor runs, and a null pointer is
  // accepted.
  std::free(sk);
  sk = nullptr;
}

StepperKinematics CartesianStepperAlloc(char axis) { return {cartesian_stepper_alloc(axis)}; }
// A letter the core does not accept, such as '?', gives an empty handle, so test the result before
// use.
StepperKinematics CoreXYStepperAlloc(char type) { return {corexy_stepper_alloc(type)}; }
StepperKinematics CoreXZStepperAlloc(char type) { return {corexz_stepper_alloc(type)}; }
StepperKinematics InputShaperAlloc() { return {input_shaper_alloc()}; }

// Gives the start time of the first active segment not yet flushed, or 0.0 when there is no queue
// or none is found up to flushTime.
double ItersolveCheckActive(StepperKinematics sk, double flushTime) {
  return itersolve_check_active(sk.sk, flushTime);
}
bool ItersolveIsActiveAxis(StepperKinematics sk, char axis) { return itersolve_is_active_axis(sk.sk, axis) != 0; }
// The step distance is stored even when the queue handle is empty, and the commanded position is
// left as it was. The record keeps the queue's pointer, so the queue must outlive the attachment.
void ItersolveSetTrapq(StepperKinematics sk, Trapq tq, double stepDist) {
  itersolve_set_trapq(sk.sk, tq.tq, stepDist);
}
double ItersolveCalcPositionFromCoord(StepperKinematics sk, double x, double y, double z) {
  return itersolve_calc_position_from_coord(sk.sk, x, y, z);
}
// Sets the commanded position to the stepper position computed for this point. Generation places
// its first step boundary half a step from it, so set it before generating.
void ItersolveSetPosition(StepperKinematics sk, double x, double y, double z) {
  itersolve_set_position(sk.sk, x, y, z);
}
double ItersolveGetCommandedPos(StepperKinematics sk) { return itersolve_get_commanded_pos(sk.sk); }
// Both ends of a segment count as inside it, so at a shared boundary the earlier one answers. With
// no queue or no matching segment the commanded position is returned.
double ItersolveCalcPositionAt(StepperKinematics sk, double printTime) {
  return itersolve_calc_position_at(sk.sk, printTime);
}
// Besides the commanded position this runs the record's post callback, if set, and moves its last
// flush time to printTime.
void ItersolveUpdatePosition(StepperKinematics sk, double printTime) {
  itersolve_update_position(sk.sk, printTime);
}
// Seconds of steps needed ahead of an active segment: with 0.1, a segment starting at 5.0 after
// skipped idle ones has steps generated from 4.9, though never from before the last flush.
double ItersolveGetGenStepsPreActive(StepperKinematics sk) { return itersolve_get_gen_steps_pre_active(sk.sk); }
double ItersolveGetGenStepsPostActive(StepperKinematics sk) { return itersolve_get_gen_steps_post_active(sk.sk); }

int InputShaperSetSk(StepperKinematics sk, StepperKinematics orig) { return input_shaper_set_sk(sk.sk, orig.sk); }

int InputShaperSetShaperParams(StepperKinematics sk, char axis, const std::vector<double>& amplitudes,
                               const std::vector<double>& times) {
  // One time per amplitude; missing times make the call invalid rather than read past
  // the end.
  if (times.size() < amplitudes.size()) {
    return -1;
  }
  // The count comes from the amplitudes, so surplus times lie beyond what the core is told about.
  return input_shaper_set_shaper_params(sk.sk, axis, static_cast<int>(amplitudes.size()), amplitudes.data(),
                                        times.data());
}

void InputShaperUpdateSk(StepperKinematics sk) { input_shaper_update_sk(sk.sk); }

StepperKinematics DualCarriageAlloc() { return {dual_carriage_alloc()}; }
void DualCarriageSetSk(StepperKinematics sk, StepperKinematics orig) { dual_carriage_set_sk(sk.sk, orig.sk); }
int DualCarriageSetTransform(StepperKinematics sk, char axis, double scale, double offs) {
  return dual_carriage_set_transform(sk.sk, axis, scale, offs);
}

void StepCompress::Fill(uint32_t oid, uint32_t maxError, int32_t queueStepTag, int32_t setNextStepDirTag) {
  stepcompress_fill(sc, oid, maxError, queueStepTag, setNextStepDirTag);
}
void StepCompress::SetInvertSdir(uint32_t invert) { stepcompress_set_invert_sdir(sc, invert); }
void StepCompress::SetTime(double timeOffset, double mcuFreq) { stepcompress_set_time(sc, timeOffset, mcuFreq); }
// Returns the core's first non-zero code, or 0. It neither reads nor moves the record's last flush
// time; the range comes from start and end alone.
int StepCompress::Generate(StepperKinematics sk, double start, double end) {
  return stepcompress_generate(sc, sk.sk, start, end);
}
int StepCompress::Reset(uint64_t lastStepClock) { return stepcompress_reset(sc, lastStepClock); }
int StepCompress::SetLastPosition(uint64_t clock, int64_t lastPosition) {
  return stepcompress_set_last_position(sc, clock, lastPosition);
}
int64_t StepCompress::FindPastPosition(uint64_t clock) { return stepcompress_find_past_position(sc, clock); }

std::vector<StepHistorySteps> StepCompress::ExtractOld(int max, uint64_t startClock, uint64_t endClock) {
  std::vector<StepHistorySteps> out;
  if (max < 1 || sc == nullptr) {
    return out;
  }
  auto buf = std::make_unique<pull_history_steps[]>(static_cast<size_t>(max));
  const int n = stepcompress_extract_old(sc, buf.get(), max, startClock, endClock);
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    const pull_history_steps& h = buf[static_cast<size_t>(i)];
    // The last three fields are all int, so their order here must follow StepHistorySteps exactly.
    out.push_back({h.first_clock, h.last_clock, h.start_position, h.step_count, h.interval, h.add});
  }
  return out;
}

void StepCompress::Free() {
  stepcompress_free(sc);
  sc = nullptr;
}

void StepCompress::FreeDeferred() {
  stepcompress_free_deferred(sc);
  sc = nullptr;
}

StepCompress StepCompressAllocDeferred() { return {stepcompress_alloc_deferred()}; }

StepCompress SyncEmitter::GetStepCompress() { return {syncemitter_get_stepcompress(se)}; }
void SyncEmitter::SetStepperKinematics(StepperKinematics sk) { syncemitter_set_stepper_kinematics(se, sk.sk); }
StepperKinematics SyncEmitter::GetStepperKinematics() { return {syncemitter_get_stepper_kinematics(se)}; }
void SyncEmitter::QueueMsg(uint64_t reqClock, const std::vector<uint32_t>& words) {
  syncemitter_queue_msg(se, reqClock, words.data(), static_cast<int>(words.size()));
}

SyncEmitter StepperSync::AllocSyncEmitter(std::string_view name, bool allocStepcompress) {
  // Zero-filled, so a terminator follows the at most 15 copied bytes; a string_view need not carry
  // one itself.
  char buf[16] = {};
  std::memcpy(buf, name.data(), name.size() < 15 ? name.size() : 15);
  return {steppersync_alloc_syncemitter(ss, buf, allocStepcompress ? 1 : 0)};
}
void StepperSync::SetupMoveQueue(MessageSink* sq, int moveNum) { steppersync_setup_movequeue(ss, sq, moveNum); }
void StepperSync::SetTime(double timeOffset, double mcuFreq) { steppersync_set_time(ss, timeOffset, mcuFreq); }

StepperSyncMgr StepperSyncMgr::Alloc() { return {steppersyncmgr_alloc()}; }
StepperSync StepperSyncMgr::AllocStepperSync() { return {steppersyncmgr_alloc_steppersync(ssm)}; }
// The result tests true on failure, the reverse of the handles returned by the allocators.
SyncEmitter StepperSyncMgr::GenSteps(double flushTime, double genStepsTime, double clearHistoryTime) {
  return {steppersyncmgr_gen_steps(ssm, flushTime, genStepsTime, clearHistoryTime)};
}
void StepperSyncMgr::Free() {
  steppersyncmgr_free(ssm);
  ssm = nullptr;
}

}  // namespace zelto::chelper
