// The deferred retract: the back-off after a homing or probing trigger, run by the
// microcontroller itself the instant the trigger fires instead of by the host a
// round trip later. MCUDeferredRetract is the host side of one engine on one board (at
// most 4 steppers); DeferredRetract, the printer object "deferred_retract", decides
// which engines exist and prepares, per homing move, the back-off of every stepper of
// the move's endstops, all or nothing.
//
// Threads: everything runs on the reactor except the done report, which arrives on the
// board's receive task and only hands a completion to the reactor.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/deferred_probe/moves.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/rail.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::deferred_retract {

inline constexpr int kMaxEngineSteppers = 4;
inline constexpr const char* kUnsupportedReason = "the firmware does not support the deferred retract engine";

using StepperPtr = std::shared_ptr<stepper::MCUStepper>;

// The back-off of one stepper, as loaded into an engine.
struct Entry {
  int Index = 0;
  int DirPin = 0;
  std::vector<deferred_probe::Move> Moves;
};

// What the preparation needs of an engine.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual bool Available() const = 0;
  virtual void Cancel() = 0;
  virtual printer::Printer* GetPrinter() const = 0;
  // Loads and arms the entries on the trsync; raises when a command is missing.
  virtual void Start(const std::shared_ptr<chelper::CommandQueue>& cq, int trsync_oid,
                     const std::vector<Entry>& entries) = 0;
  virtual std::vector<StepperPtr> Steppers() const = 0;
  // None: no report in time (or shut down); else whether the steppers moved.
  virtual std::optional<bool> WaitDone(double timeout) = 0;
};
using EnginePtr = std::shared_ptr<Engine>;

class MCUDeferredRetract final : public Engine, public std::enable_shared_from_this<MCUDeferredRetract> {
 public:
  // Registers the configuration builder with the board; before its configuration is
  // finalised.
  static std::shared_ptr<MCUDeferredRetract> New(printer::Printer& printer, mcu::MCU& mcu,
                                                 std::vector<StepperPtr> steppers);

  bool Available() const override;
  void Cancel() override;
  printer::Printer* GetPrinter() const override { return printer_; }
  void Start(const std::shared_ptr<chelper::CommandQueue>& cq, int trsync_oid,
             const std::vector<Entry>& entries) override;
  std::vector<StepperPtr> Steppers() const override { return steppers_; }
  std::optional<bool> WaitDone(double timeout) override;
  int GetOid() const;
  std::string Reason() const;

  // The board's done report (receive task; exposed for tests).
  void HandleDone(const msgproto::Params& params);

 private:
  struct Cmds {
    std::shared_ptr<serialhdl::CommandWrapper> reset, load, move, arm, cancel;
  };
  MCUDeferredRetract() = default;
  common::Status BuildConfig();
  Cmds GetCmds(const std::shared_ptr<chelper::CommandQueue>& cq);
  void SyncQuery();
  void HandleShutdown();

  printer::Printer* printer_ = nullptr;
  mcu::MCU* mcu_ = nullptr;
  std::vector<StepperPtr> steppers_;
  reactor::Reactor* reactor_ = nullptr;
  mutable std::mutex mu_;
  std::string reason_ = kUnsupportedReason;
  bool has_oid_ = false;
  int oid_ = 0;
  bool done_flag_ = false;
  bool done_moved_ = false;
  reactor::CompletionPtr done_completion_;
  std::uint16_t seq_ = 0;
  std::optional<std::uint16_t> arm_seq_;
  std::shared_ptr<chelper::CommandQueue> last_cq_;
  bool has_last_cq_ = false;
  std::shared_ptr<serialhdl::CommandQueryWrapper> query_cmd_;
  std::map<chelper::CommandQueue*, Cmds> cmd_cache_;
  std::shared_ptr<serialhdl::AsyncResponseWrapper> done_response_;
};

// The back-off prepared for one homing move.
class RetractSession final : public homing::DeferredRetractSession {
 public:
  struct ArmEntry {
    EnginePtr obj;
    std::shared_ptr<chelper::CommandQueue> cq;
    int trsync_oid = 0;
    std::vector<Entry> items;
  };
  RetractSession(std::vector<ArmEntry> entries, std::array<double, 3> delta, double duration);

  void Arm() override;
  void Cancel() override;
  std::array<double, 3> Delta() const override { return delta_; }
  double Duration() const { return duration_; }
  double Timeout() const override;
  std::optional<bool> WaitDone(double timeout) override;
  const std::vector<ArmEntry>& Entries() const { return entries_; }

 private:
  std::vector<ArmEntry> entries_;
  std::array<double, 3> delta_;
  double duration_;
};

// Adds the back-off of one endstop to a session's entries. An engine is armed once per
// move: each Start resets it and drops what an earlier Start loaded, so a second
// endstop of the same engine joins the first entry when it shares its trsync. On
// another trsync the engine cannot run both back-offs: false, and the move gets no
// session.
bool AddArmEntry(std::vector<RetractSession::ArmEntry>& entries, RetractSession::ArmEntry entry);

// What an endstop must offer to take part: its trsync's queue and oid, its board and
// its steppers. The board's endstops offer it.
class TrsyncEndstop {
 public:
  virtual ~TrsyncEndstop() = default;
  virtual std::shared_ptr<chelper::CommandQueue> TrsyncCommandQueue() const = 0;
  virtual int TrsyncOid() const = 0;
  virtual mcu::MCU* EndstopMcu() const = 0;
  virtual std::vector<mcu::StepperPtr> EndstopSteppers() const = 0;
};

// Marks a probe whose probing can run on the microcontroller (deferred probing); only
// then do Z steppers get a retract engine.
class DeferredProbingCapable {
 public:
  virtual ~DeferredProbingCapable() = default;
};

class DeferredRetract final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<DeferredRetract>> New(const configfile::ConfigWrapper& config);

  bool Available() const;
  const std::map<mcu::MCU*, std::vector<EnginePtr>>& Objects() const { return objects_; }
  // Adds an engine (for tests and for boards set up by other modules).
  void AddEngine(mcu::MCU* mcu, EnginePtr engine);
  // The back-off of a homing move, or none (see the file comment).
  std::shared_ptr<RetractSession> Prepare(const std::vector<stepper::Endstop>& endstops,
                                          const std::vector<double>& start, const std::vector<double>& target,
                                          double retract, double retract_speed);

 private:
  DeferredRetract() = default;
  void HandleMcuIdentify();

  printer::Printer* printer_ = nullptr;
  std::map<mcu::MCU*, std::vector<EnginePtr>> objects_;
  std::vector<mcu::MCU*> mcu_order_;
  bool initialized_ = false;
};

// The homing engine's hook: the "deferred_retract" object's session for the move.
homing::DeferredRetractSessionPtr PrepareHook(configfile::Printer& printer,
                                              const std::vector<stepper::Endstop>& endstops,
                                              const std::vector<double>& start, const std::vector<double>& target,
                                              double retract, double retract_speed);

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "deferred_retract".
void Register();

}  // namespace zelto::deferred_retract
