// The handle layer through which the rest of the motion host uses the step-generation
// core: small value handles on the low-level records. A handle holds nothing ("no
// handle") after a failed allocation and after Free; freeing an empty handle is harmless.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/stepcompress.h"
#include "motionhost/internal/chelper/stepmsg.h"
#include "motionhost/internal/chelper/steppersync.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper {

struct PullMove {
  double PrintTime, MoveT, StartV, Accel, StartX, StartY, StartZ, XR, YR, ZR;
};

struct StepHistorySteps {
  uint64_t FirstClock;
  uint64_t LastClock;
  int64_t StartPosition;
  int StepCount;
  int Interval;
  int Add;
};

struct Trapq {
  trapq* tq = nullptr;
  explicit operator bool() const { return tq != nullptr; }
};

Trapq TrapqAlloc();
void TrapqFree(Trapq& tq);
void TrapqAppend(Trapq tq, double printTime, double accelT, double cruiseT, double decelT, double startX,
                 double startY, double startZ, double axesRx, double axesRy, double axesRz, double startV,
                 double cruiseV, double accel);
void TrapqFinalizeMoves(Trapq tq, double printTime, double clearHistoryTime);
void TrapqSetPosition(Trapq tq, double printTime, double x, double y, double z);
// Up to max segments overlapping [startTime, endTime), newest first; empty for max < 1.
std::vector<PullMove> TrapqExtractOld(Trapq tq, int max, double startTime, double endTime);

struct StepperKinematics {
  stepper_kinematics* sk = nullptr;
  explicit operator bool() const { return sk != nullptr; }
  // Releases the record (a plain release of its memory) and empties the handle.
  void Free();
};

StepperKinematics CartesianStepperAlloc(char axis);
StepperKinematics CoreXYStepperAlloc(char type);
StepperKinematics CoreXZStepperAlloc(char type);
StepperKinematics InputShaperAlloc();

double ItersolveCheckActive(StepperKinematics sk, double flushTime);
bool ItersolveIsActiveAxis(StepperKinematics sk, char axis);
// An empty queue handle detaches the record.
void ItersolveSetTrapq(StepperKinematics sk, Trapq tq, double stepDist);
double ItersolveCalcPositionFromCoord(StepperKinematics sk, double x, double y, double z);
void ItersolveSetPosition(StepperKinematics sk, double x, double y, double z);
double ItersolveGetCommandedPos(StepperKinematics sk);
double ItersolveCalcPositionAt(StepperKinematics sk, double printTime);
void ItersolveUpdatePosition(StepperKinematics sk, double printTime);
double ItersolveGetGenStepsPreActive(StepperKinematics sk);
double ItersolveGetGenStepsPostActive(StepperKinematics sk);

int InputShaperSetSk(StepperKinematics sk, StepperKinematics orig);
int InputShaperSetShaperParams(StepperKinematics sk, char axis, const std::vector<double>& amplitudes,
                               const std::vector<double>& times);
void InputShaperUpdateSk(StepperKinematics sk);

// A carriage sharing an axis with another: see kin_dual_carriage.h.
StepperKinematics DualCarriageAlloc();
void DualCarriageSetSk(StepperKinematics sk, StepperKinematics orig);
int DualCarriageSetTransform(StepperKinematics sk, char axis, double scale, double offs);

struct StepCompress {
  stepcompress* sc = nullptr;
  explicit operator bool() const { return sc != nullptr; }

  void Fill(uint32_t oid, uint32_t maxError, int32_t queueStepTag, int32_t setNextStepDirTag);
  void SetInvertSdir(uint32_t invert);
  void SetTime(double timeOffset, double mcuFreq);
  // Steps of [start, end) of the record's queue into this compressor, flushed completely.
  int Generate(StepperKinematics sk, double start, double end);
  int Reset(uint64_t lastStepClock);
  int SetLastPosition(uint64_t clock, int64_t lastPosition);
  int64_t FindPastPosition(uint64_t clock);
  // Up to max history records overlapping [startClock, endClock), newest first.
  std::vector<StepHistorySteps> ExtractOld(int max, uint64_t startClock, uint64_t endClock);
  // Release of a compressor made by an emitter's owner, and of a deferred one.
  void Free();
  void FreeDeferred();
};

StepCompress StepCompressAllocDeferred();

struct SyncEmitter {
  syncemitter* se = nullptr;
  explicit operator bool() const { return se != nullptr; }

  StepCompress GetStepCompress();
  void SetStepperKinematics(StepperKinematics sk);
  StepperKinematics GetStepperKinematics();
  void QueueMsg(uint64_t reqClock, const std::vector<uint32_t>& words);
};

struct StepperSync {
  steppersync* ss = nullptr;
  explicit operator bool() const { return ss != nullptr; }

  // The name is cut to its first 15 bytes.
  SyncEmitter AllocSyncEmitter(std::string_view name, bool allocStepcompress);
  void SetupMoveQueue(MessageSink* sq, int moveNum);
  void SetTime(double timeOffset, double mcuFreq);
};

struct StepperSyncMgr {
  steppersyncmgr* ssm = nullptr;
  explicit operator bool() const { return ssm != nullptr; }

  static StepperSyncMgr Alloc();
  StepperSync AllocStepperSync();
  // The emitter whose generation failed, or no handle when all succeeded.
  SyncEmitter GenSteps(double flushTime, double genStepsTime, double clearHistoryTime);
  void Free();
};

}  // namespace zelto::chelper
