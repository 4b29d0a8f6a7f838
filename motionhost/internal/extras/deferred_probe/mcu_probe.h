// MCUDeferredProbe: the host side of the board's deferred probe engine. It decides at
// identification whether the engine can run (Z steppers on the trigger's board, at
// most four, firmware that has the engine), configures the firmware object, sends
// every command of a run unscheduled on the board's default queue, and turns the
// board's reports into Events for the tap session, recovering reports that never
// arrived from the board's latched state while a caller waits.
//
// Threads: everything runs on the reactor except the report handlers, which run on the
// board's receive task. They update the event side under `mu_` and wake a waiter only
// through the reactor's asynchronous completion. No lock is held while a command is
// sent, a query waits or `WaitEvent` waits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/extras/deferred_probe/engine.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::deferred_probe {

// One looked-up command of the board: queued unscheduled, never waits.
class BoardCommand {
 public:
  virtual ~BoardCommand() = default;
  virtual void Send(const std::vector<msgproto::Value>& args) = 0;
};

// One looked-up query of the board: sent once without retries; the answer's fields.
class BoardQuery {
 public:
  virtual ~BoardQuery() = default;
  virtual common::Result<msgproto::Params> Send(const std::vector<msgproto::Value>& args) = 0;
};

// What the engine needs of the trigger's board. The real one wraps the MCU link; tests
// give a dictionary and a recorder of their own.
class Board {
 public:
  virtual ~Board() = default;
  // The board the Z steppers must be on.
  virtual const mcu::MCU* Mcu() const = 0;
  virtual void RegisterConfigCallback(std::function<common::Status()> callback) = 0;
  // Whether the dictionary holds exactly this command or response format.
  virtual bool HasCommand(std::string_view format) const = 0;
  virtual bool HasResponse(std::string_view format) const = 0;
  virtual int CreateOid() = 0;
  virtual void AddConfigCmd(const std::string& cmd) = 0;
  // The link's lookup error ("Unknown command: %s", "Command format mismatch: %s vs %s")
  // when the dictionary lacks the format or holds another.
  virtual common::Result<std::shared_ptr<BoardCommand>> LookupCommand(std::string_view format) = 0;
  virtual common::Result<std::shared_ptr<BoardQuery>> LookupQuery(std::string_view format,
                                                                  std::string_view response, int oid) = 0;
  virtual void RegisterResponse(std::function<void(const msgproto::Params&)> handler, const std::string& format,
                                int oid) = 0;
};

std::shared_ptr<Board> NewMcuBoard(mcu::MCU& mcu);

class MCUDeferredProbe final : public Engine,
                               public DoneSuppressor,
                               public std::enable_shared_from_this<MCUDeferredProbe> {
 public:
  // Binds the engine to `board`; `ta_oid` is the analog trigger's object and
  // `trsync_oid` its first trigger synchronisation. Sends nothing yet.
  static std::shared_ptr<MCUDeferredProbe> New(configfile::Printer& printer, std::shared_ptr<Board> board,
                                               int ta_oid, int trsync_oid);

  // Engine
  bool Available() const override;
  void Cancel() override;
  std::vector<TareReport> GetTareReports() const override;
  void NextBegin(bool final, bool repeatable) override;
  void NextCommit() override;
  void NextDiscard() override;
  void NextExpire(std::uint64_t ticks) override;
  common::Status NextExtra(int extra_index, const Stepper& st, int dir_pin, const std::vector<Move>& moves) override;
  common::Status NextZDescend(int index, int dir_pin, const std::vector<Move>& moves) override;
  common::Status NextZTravel(int index, int dir_pin, const std::vector<Move>& moves) override;
  common::Result<std::map<std::string, std::int64_t>> Query() override;
  std::string Reason() const override;
  void SetRepeat(int taps_per_point, int tolerance_steps, int max_repeats) override;
  void SetTare(int sample_count, double settle, int spread_limit, int retries) override;
  void Start() override;
  common::Result<std::optional<Event>> WaitEvent(double timeout, const std::function<bool()>& abort_check,
                                                 double slice) override;
  std::vector<Stepper> ZSteppers() const override;

  // DoneSuppressor
  void SetSuppressDone(bool enabled) override;

  int GetOid() const;

  // The board's reports (receive task; exposed for tests).
  void HandleContact(const msgproto::Params& p);
  void HandlePreTrigger(const msgproto::Params& p);
  void HandleError(const msgproto::Params& p);
  void HandleDone(const msgproto::Params& p);
  void HandleTare(const msgproto::Params& p);
  void HandleTareRetry(const msgproto::Params& p);

 private:
  struct Commands {
    std::shared_ptr<BoardCommand> next_begin, next_z_travel, next_z_travel_move, next_z_descend, next_z_descend_move,
        next_extra, next_extra_move, next_expire, next_commit, next_discard, start, cancel, set_repeat, set_tare;
    std::shared_ptr<BoardQuery> query, latch, contact_pos;
  };
  MCUDeferredProbe() = default;
  void Identify();
  common::Status BuildConfig();
  common::Status LookupCommands(int oid);
  void RegisterReports(int oid);
  // The commands once configured; none while the engine is not available.
  std::optional<std::pair<int, const Commands*>> Ready() const;
  using CommandSlot = std::shared_ptr<BoardCommand> Commands::*;
  // A Z slot's header and move list, of the travel or the descend.
  common::Status NextZ(CommandSlot header, CommandSlot move, int index, int dir_pin, const std::vector<Move>& moves);
  common::Status SendMoves(BoardCommand& header, BoardCommand& move, int index, std::vector<msgproto::Value> args,
                           const std::vector<Move>& moves);

  void QueueEventLocked(Event ev);
  void ResetWaitState();
  void SyncCounters();
  common::Result<std::optional<Event>> PollState();
  common::Result<std::map<int, std::int64_t>> QueryContactPositions();
  void HandleShutdown();
  std::optional<Event> TakePending();

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<Board> board_;
  int ta_oid_ = 0;
  int trsync_ = 0;
  reactor::Reactor* reactor_ = nullptr;

  mutable std::mutex mu_;
  std::vector<Stepper> z_steppers_;
  std::string reason_ = "the printer has not been identified yet";
  bool has_oid_ = false;
  int oid_ = 0;
  bool config_registered_ = false;
  bool tare_policy_ok_ = false;
  // A caller is inside WaitEvent.
  bool wait_active_ = false;
  // The event side.
  reactor::CompletionPtr wait_completion_;
  std::map<std::uint32_t, std::map<int, std::int64_t>> wait_reports_;
  std::deque<Event> pending_events_;
  std::shared_ptr<const TareReport> last_tare_;
  std::vector<TareReport> tare_reports_;
  std::int64_t seen_contact_ = 0, seen_error_ = 0, seen_pre_ = 0, seen_done_ = 0;
  bool suppress_done_ = false;
  std::optional<std::uint32_t> last_contact_clock_, last_error_clock_, last_pre_clock_;

  // Written once in the configuration step, before any run; read without the lock.
  Commands cmds_;
};

// The engine of an analog trigger (`trigger_analog::MCUTriggerAnalog`): on its board,
// bound to its object and its first trigger synchronisation. A template so that this
// package, which the trigger's own dependencies use, needs no link to the trigger.
template <typename Trigger>
std::shared_ptr<MCUDeferredProbe> NewMCUDeferredProbe(configfile::Printer& printer, Trigger& trigger) {
  return MCUDeferredProbe::New(printer, NewMcuBoard(*trigger.GetMcu()), trigger.GetOid(), trigger.GetTrsyncOid());
}

// The tare reports as the tap session's messages show them: "[(1234, 12, 1), (None, 40, 2)]".
std::string FormatTareReports(const std::vector<TareReport>& reports);

}  // namespace zelto::deferred_probe
