// Trigger synchronisation: during homing and probing every microcontroller that drives
// one of the moving steppers runs a trsync that stops them by itself when it triggers
// (a local endstop fired, the host asked, or its timeout expired). A TriggerDispatch is
// one trigger group: one trsync per microcontroller involved and one trigger dispatch
// engine that, on the serial queues' background threads, keeps the timeouts moving
// while every board reports and fans a trigger out to the other boards at once.
//
// Threads: Start, Stop, Release, SetHomeEndTime, WaitEnd and the shutdown handler run
// on the reactor; the state handler runs on the link's receive task and hands the
// completion to the reactor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "motionhost/internal/chelper/trdispatch.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/stepper_iface.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::mcu {

// Trigger reasons a trsync reports; 4 and above are failures.
inline constexpr int ReasonEndstopHit = 1;
inline constexpr int ReasonHostRequest = 2;
inline constexpr int ReasonPastEndTime = 3;
inline constexpr int ReasonCommsTimeout = 4;

inline constexpr const char* kTrsyncStateFormat =
    "trsync_state oid=%c can_trigger=%c trigger_reason=%c clock=%u";

class MCUTrsync : public std::enable_shared_from_this<MCUTrsync> {
 public:
  // Allocates the oid and command queue, registers the configuration builder and the
  // shutdown handler.
  static std::shared_ptr<MCUTrsync> New(MCU& m, std::shared_ptr<chelper::Trdispatch> trdispatch);

  MCU* GetMcu() const { return mcu; }
  int GetOid() const { return oid; }
  const std::shared_ptr<chelper::CommandQueue>& GetCommandQueue() const { return cmdQueue; }
  void SetDeferredRetract(bool enabled) { deferredRetract = enabled; }

  // No duplicates.
  void AddStepper(const StepperPtr& s);
  std::vector<StepperPtr> GetSteppers() const { return steppers; }

  void Start(double printTime, double reportOffset, reactor::CompletionPtr triggerCompletion, double expireTimeout);
  void SetHomeEndTime(double homeEndTime);
  // The trigger reason; ReasonCommsTimeout when the final query fails.
  int Stop();
  void Release();

  // Receive task (exposed for tests).
  void HandleTrsyncState(const msgproto::Params& params);

 private:
  MCUTrsync(MCU& m, std::shared_ptr<chelper::Trdispatch> trdispatch);
  common::Status BuildConfig();
  void Unregister();
  // The board's state after the host's trigger; none when it does not answer.
  std::optional<msgproto::Params> QueryFinalState();
  reactor::CompletionPtr TakeCompletion();

  MCU* mcu;
  std::shared_ptr<chelper::Trdispatch> trdispatch;
  reactor::Reactor* reactor;
  std::vector<StepperPtr> steppers;
  chelper::TrdispatchMcu trdispatchMcu;
  int oid = 0;
  std::shared_ptr<chelper::CommandQueue> cmdQueue;
  std::shared_ptr<serialhdl::AsyncResponseWrapper> responseTrsync;
  std::shared_ptr<serialhdl::CommandWrapper> trsyncStartCmd;
  std::shared_ptr<serialhdl::CommandWrapper> trsyncSetTimeout;
  std::shared_ptr<serialhdl::CommandWrapper> trsyncTriggerCmd;
  std::shared_ptr<serialhdl::CommandQueryWrapper> trsyncQueryCmd;
  std::shared_ptr<serialhdl::CommandWrapper> stepperStopCmd;
  // Shared with the state handler on the receive task.
  std::mutex stateMu;
  reactor::CompletionPtr triggerCompletion;
  std::uint64_t homeEndClock = 0;
  bool hasHomeEndClock = false;
  bool deferredRetract = false;
};

class TriggerDispatch {
 public:
  // The engine and the first trsync, on m.
  explicit TriggerDispatch(MCU& m);
  ~TriggerDispatch();
  TriggerDispatch(const TriggerDispatch&) = delete;
  TriggerDispatch& operator=(const TriggerDispatch&) = delete;

  int GetOid() const { return trsyncs.front()->GetOid(); }
  const std::shared_ptr<chelper::CommandQueue>& GetCommandQueue() const {
    return trsyncs.front()->GetCommandQueue();
  }
  MCU* GetMcu() const { return mcu; }
  const std::vector<std::shared_ptr<MCUTrsync>>& GetTrsyncs() const { return trsyncs; }
  void SetDeferredRetract(bool enabled);

  // Adds a trsync for s's microcontroller when the group has none yet. Raises the
  // configuration error "Multi-mcu homing not supported on multi-mcu shared axis" for
  // steppers of one axis on different microcontrollers.
  void AddStepper(const StepperPtr& s);
  std::vector<StepperPtr> GetSteppers() const;

  reactor::CompletionPtr Start(double printTime);
  // Waits until the group triggers (at once when the board writes to a file), or until
  // the board's clock has passed endTime by a margin without a report: Stop then asks.
  void WaitEnd(double endTime);
  int Stop();
  void Release();

 private:
  MCU* mcu;
  reactor::CompletionPtr triggerCompletion;
  std::shared_ptr<chelper::Trdispatch> trdispatch;
  std::vector<std::shared_ptr<MCUTrsync>> trsyncs;
};

// The raw serial queue of a microcontroller's link for the trigger dispatch engine;
// null when there is none (simulated, not connected).
chelper::serialqueue* RawSerialQueue(MCU& m);

}  // namespace zelto::mcu
