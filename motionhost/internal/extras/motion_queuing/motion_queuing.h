// The "motion_queuing" printer object: it owns the trapezoid queues of every motion
// source, the step-synchronisation manager with one step synchroniser per
// microcontroller and one sync emitter per stepper or queued output, and the flush
// callbacks. It decides, on a background timer and on demand, how far ahead of the
// machine steps are generated (the step-generation time) and messages are sent (the
// flush time); both marks only grow.
//
// While steppers move, steps are generated in 0.25 s batches counted from the last
// batch, never more than 0.7 s ahead of the machine; with only output pending,
// messages are flushed at most 0.4 s ahead. With the primary microcontroller writing
// to a file the output must not depend on real time, so a different flusher runs.
//
// Everything runs on the reactor thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::motion_queuing {

// Minimum flush lead: an explicit flush waits until the machine is this close.
inline constexpr double kBgFlushLowTime = 0.200;
inline constexpr double kBgFlushHighTime = 0.400;
inline constexpr double kBgFlushSgLowTime = 0.450;
inline constexpr double kBgFlushSgHighTime = 0.700;
inline constexpr double kBgFlushBatchTime = 0.250;
inline constexpr double kBgFlushExtraTime = 0.250;
inline constexpr double kStepCompressFlushTime = 0.050;
inline constexpr double kDripSegmentTime = 0.050;
inline constexpr double kDripTime = 0.100;
inline constexpr double kMoveHistoryExpire = 30.0;
inline constexpr double kMinKinFlushDelay = 0.001;
// Debug (file output) flusher: how far behind the noted activity it generates.
inline constexpr double kDebugFlushLag = 1.5;
inline constexpr int kDebugFlushSkipAfter = 100;

using TrapqAppendFn = void (*)(chelper::Trapq tq, double printTime, double accelT, double cruiseT, double decelT,
                               double startX, double startY, double startZ, double axesRx, double axesRy,
                               double axesRz, double startV, double cruiseV, double accel);

// A plain flush callback, called with (flush time, step-generation time).
using FlushFunc = std::function<void(double flush_time, double step_gen_time)>;
// Identifies a registered plain function (std::function values cannot be compared).
using FlushFuncId = std::uint64_t;

// An object called at every flush. (The interface cannot share its method's name.)
class StepFlushCallback {
 public:
  virtual ~StepFlushCallback() = default;
  virtual void FlushCallback(double flush_time, double step_gen_time) = 0;
};

// What motion queuing needs of a microcontroller. The real MCU object is adapted to it
// (module.cpp); tests use their own.
class McuClock {
 public:
  virtual ~McuClock() = default;
  virtual std::string McuName() const = 0;
  virtual double EstimatedPrintTime(double eventtime) const = 0;
  // (time offset, frequency) for step timing.
  virtual std::pair<double, double> CalibrateClock(double print_time, double eventtime) = 0;
  virtual bool IsFileOutput() const = 0;
  virtual bool IsSimulated() const = 0;
  // Clock frequency in Hz.
  virtual double McuFreq() const = 0;
};

// The McuClock of a registered microcontroller object; null when the object is not a
// microcontroller.
using McuResolver = std::function<std::shared_ptr<McuClock>(configfile::PrinterObject& mcu)>;

// The tool head's view of the object.
class MotionQueuing {
 public:
  virtual ~MotionQueuing() = default;
  // No handle when the queue cannot be allocated.
  virtual chelper::Trapq AllocateTrapq() = 0;
  // The earliest print time at which new stepping may begin.
  virtual double CalcStepGenRestart(double est_print_time) = 0;
  // Generates a drip move's steps in small pieces until it ends or completion fires.
  virtual common::Status DripUpdateTime(double start_time, double end_time, reactor::DripCompletion& completion) = 0;
  virtual common::Status FlushAllSteps() = 0;
  virtual double GetKinFlushDelay() const = 0;
  virtual TrapqAppendFn LookupTrapqAppend() const = 0;
  // Records that motion or output was queued up to mq_time.
  virtual void NoteMcuMovequeueActivity(double mq_time, bool is_step_gen) = 0;
  virtual FlushFuncId RegisterFlushFunc(FlushFunc fn, bool can_add_trapq) = 0;
  // Finalises everything on the queue into its history.
  virtual void WipeTrapq(chelper::Trapq tq) = 0;
};

class PrinterMotionQueuing final : public configfile::PrinterObject,
                                   public MotionQueuing,
                                   public mcu::McuMoveQueueSetup {
 public:
  // Use New / LoadConfig.
  PrinterMotionQueuing(const configfile::ConfigWrapper& config, McuResolver resolver);
  ~PrinterMotionQueuing() override;
  PrinterMotionQueuing(const PrinterMotionQueuing&) = delete;
  PrinterMotionQueuing& operator=(const PrinterMotionQueuing&) = delete;

  // MotionQueuing
  chelper::Trapq AllocateTrapq() override;
  double CalcStepGenRestart(double est_print_time) override;
  common::Status DripUpdateTime(double start_time, double end_time, reactor::DripCompletion& completion) override;
  common::Status FlushAllSteps() override;
  double GetKinFlushDelay() const override { return kin_flush_delay_; }
  TrapqAppendFn LookupTrapqAppend() const override { return &chelper::TrapqAppend; }
  void NoteMcuMovequeueActivity(double mq_time, bool is_step_gen) override;
  FlushFuncId RegisterFlushFunc(FlushFunc fn, bool can_add_trapq) override;
  void WipeTrapq(chelper::Trapq tq) override;

  // mcu::McuMoveQueueSetup: the link's serial queue with move_count move slots.
  void SetupMcuMoveQueue(mcu::MCU& mcu, serialhdl::SerialReader* serial, int move_count) override;
  // The same with any message sink (the object keeps it).
  void SetupMoveQueue(configfile::PrinterObject& mcu, std::unique_ptr<chelper::MessageSink> sink, int move_count);

  // A sync emitter of the microcontroller, with a step compressor except in calculator
  // mode; its thread is named after the part of name after its last blank.
  chelper::SyncEmitter AllocateSyncEmitter(configfile::PrinterObject& mcu, const std::string& name);
  // A callback that can add to a trapezoid queue runs before every other one.
  void RegisterFlushCallback(std::shared_ptr<StepFlushCallback> cb, bool can_add_trapq);
  // Removes the first entry holding that same object.
  void UnregisterFlushCallback(const std::shared_ptr<StepFlushCallback>& cb);
  void UnregisterFlushFunc(FlushFuncId id);
  // Recomputes the kinematic flush delay from every emitter's scan windows.
  void CheckStepGenerationScanWindows();
  // The earliest start time of the drip moves in progress.
  std::optional<double> CheckDripTiming() const;
  // Re-synchronises every step synchroniser's clock; (false, "").
  std::pair<bool, std::string> Stats(double eventtime);

  // The full name given to an emitter at allocation; empty when unknown.
  std::string SyncEmitterName(chelper::SyncEmitter se) const;
  double LastFlushTime() const { return last_flush_time_; }
  double LastStepGenTime() const { return last_step_gen_time_; }
  double NeedFlushTime() const { return need_flush_time_; }
  double NeedStepGenTime() const { return need_step_gen_time_; }
  double ClearHistoryTime() const { return clear_history_time_; }
  bool CanPause() const { return can_pause_; }
  bool IsTimeCalculator() const { return is_time_calculator_; }
  const std::vector<chelper::Trapq>& Trapqs() const { return trapqs_; }
  const std::vector<chelper::SyncEmitter>& Syncemitters() const { return syncemitters_; }

 private:
  struct FlushEntry {
    std::shared_ptr<StepFlushCallback> cb;  // set for callback objects
    FlushFuncId id = 0;               // set for plain functions
    FlushFunc fn;
    bool can_add_trapq = false;
  };
  struct SteppersyncEntry {
    configfile::PrinterObject* mcu;
    std::shared_ptr<McuClock> clock;
    chelper::StepperSync ss;
    std::unique_ptr<chelper::MessageSink> sink;
    // The time base last set, for emitters allocated afterwards.
    std::optional<std::pair<double, double>> time;
  };

  friend common::Result<std::shared_ptr<PrinterMotionQueuing>> New(const configfile::ConfigWrapper& config,
                                                                    McuResolver resolver);
  common::Status Setup();
  SteppersyncEntry& LookupSteppersync(configfile::PrinterObject& mcu);
  void AddFlushEntry(FlushEntry entry);
  static void SetTime(SteppersyncEntry& e, double offset, double freq);
  common::Status AdvanceFlushTime(double want_flush_time, double want_step_gen_time);
  common::Status AwaitFlushTime(double want_flush_time);
  double FlushHandler(double eventtime);
  double FlushHandlerDebug(double eventtime);
  double EstimatedPrintTime(double eventtime) const;

  configfile::Printer* printer_;
  reactor::Reactor* reactor_;
  McuResolver resolver_;
  bool is_time_calculator_ = false;
  std::vector<chelper::Trapq> trapqs_;
  chelper::StepperSyncMgr steppersyncmgr_;
  std::vector<chelper::SyncEmitter> syncemitters_;
  std::map<chelper::syncemitter*, std::string> sync_emitter_to_name_;
  std::vector<SteppersyncEntry> steppersyncs_;
  double clear_history_time_ = 0;
  std::vector<FlushEntry> flush_callbacks_;
  FlushFuncId next_flush_func_id_ = 0;
  double kin_flush_delay_ = kMinKinFlushDelay;
  std::vector<std::pair<configfile::PrinterObject*, std::shared_ptr<McuClock>>> all_mcus_;
  std::shared_ptr<McuClock> mcu_;
  bool can_pause_ = true;
  reactor::TimerPtr flush_timer_;
  bool do_kick_flush_timer_ = true;
  double last_flush_time_ = 0;
  double last_step_gen_time_ = 0;
  double need_flush_time_ = 0;
  double need_step_gen_time_ = 0;
  std::vector<double> drip_start_times_;
};

// Builds the object. The primary microcontroller ("mcu") must be registered already.
common::Result<std::shared_ptr<PrinterMotionQueuing>> New(const configfile::ConfigWrapper& config,
                                                          McuResolver resolver);
// The resolver of the real MCU objects.
McuResolver RealMcuResolver();
// The module's loader: New with the resolver of the real MCU objects.
common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "motion_queuing".
void Register();

// The thread name of an emitter: the part of name after its last blank, cut to 15 bytes.
std::string EmitterThreadName(const std::string& name);

}  // namespace zelto::motion_queuing
