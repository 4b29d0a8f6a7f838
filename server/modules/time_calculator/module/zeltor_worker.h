// A simulation worker: one `zelto --time-calculator` child on a socket of its own,
// driven as the G-code queue of a replayed job. The child accounts every line on a
// virtual clock; the worker queues lines and sends them in batches (4096 with the
// installed calculator executable, 256 with the ordinary motion host), carries the
// pending batch inside every query that needs the simulation's state, and keeps the last
// print time and heater map it was told.
//
// Each worker lives in a private directory (mode 0700) under the server's temporary
// path: its configuration "printer.cfg" (0600), its socket "worker.sock", its
// pseudo-terminal link "printer.tty" and its log "worker.log" (0644). So two workers
// never share a link or a socket, and nothing of theirs lies in a shared directory.
//
// One task uses a worker at a time; its operations serialise on one mutex. Start, Reset
// and Close run only when no other operation can (creation, the pool between sessions,
// after the last use).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::gcode_handling {
class ActionsLib;
}

namespace varnod::modules::time_calculator {

namespace services = gcode_handling::services;

inline constexpr common::ErrorKind kWorkerError{"zeltor worker"};
// The cancellation of a calculation; every part of the module returns this one.
inline constexpr common::ErrorKind kCancelled{"time calculation cancelled"};
inline constexpr char kCancelledText[] = "time calculation cancelled";
common::Error CancelledError();
bool IsCancelled(const common::Error& err);

// The calculation's cancel signal, shared by the session, its worker's watcher and the
// action library's controls.
using CancelSignal = std::shared_ptr<common::Signal>;

inline constexpr std::size_t kFallbackBatch = 256;
inline constexpr std::size_t kCalculatorBatch = 4096;

using ConfigHash = std::array<std::uint8_t, 32>;
ConfigHash HashConfig(std::string_view text);

// The include lines of `text` made absolute against the directory of `config_path`
// (already absolute): a trimmed line "[include X]" becomes "[include <dir>/X]" (cleaned)
// for a relative X and "[include X]" for an absolute one; every other line is kept.
std::string RewriteIncludes(std::string_view text, const std::string& config_path);

struct WorkerSnapshot {
  std::map<std::string, double> Checkpoints;
  double PrintTime = 0;
  common::Json Status = common::Json::object();
  std::vector<std::string> Errors;
  // Those of Errors that a print skips and goes on after: commands the printer does not
  // know.
  std::vector<std::string> Skipped;
};

class ZeltorWorker : public zelto_gcode_queue::GCodeQueue,
                     public services::UncheckedLineQueue,
                     public std::enable_shared_from_this<ZeltorWorker> {
 public:
  ~ZeltorWorker() override;
  ZeltorWorker(const ZeltorWorker&) = delete;
  ZeltorWorker& operator=(const ZeltorWorker&) = delete;

  // Starts a child for `config` (when empty: the configuration file, else the text the
  // generator makes for the printer) and waits up to 30 s for "ready". A cancellation
  // meanwhile kills the child and gives the cancellation error.
  static common::Result<std::shared_ptr<ZeltorWorker>> Start(const env::Environment& env, CancelSignal cancel,
                                                             std::string_view config);
  // A worker without a child, on a socket someone else serves (tests of the wire).
  static common::Result<std::shared_ptr<ZeltorWorker>> ConnectForTesting(const std::string& socket,
                                                                          std::size_t batch_limit);
  // A worker with neither child nor connection, of the identity of `config` (tests of
  // the pool).
  static std::shared_ptr<ZeltorWorker> DetachedForTesting(std::string_view config);

  // ---- the G-code queue -----------------------------------------------------------
  common::Status AcquireOwnership(std::string_view) override { return common::Ok(); }
  common::Status ReleaseOwnership() override { return Flush(); }
  common::Status SendLine(std::string_view text) override;
  // Queued as SendLine, marked for the child: a refusal of the line is no message of the
  // job (the playback does not read its answer either).
  void SendUncheckedLine(std::string_view text) override;
  common::Result<common::Json> SendPayload(const common::Json& payload) override;
  void SetLineNumber(std::uint32_t n) override;
  // Queues a dwell: simulated time, never real time.
  void Sleep(std::chrono::nanoseconds d) override;

  common::Status Flush();
  // Sends the queued lines with a named checkpoint (also when nothing is queued).
  common::Status Mark(const std::string& name);
  // The print time of everything queued so far.
  double Time();
  double LastTime();
  common::Result<WorkerSnapshot> Snapshot(bool final);
  common::Result<WorkerSnapshot> Finish();
  // {"status": {object: fields}} of objects of the simulation.
  common::Result<common::Json> State(const std::vector<std::string>& objects);
  common::Result<services::HeatersData> Heaters();

  // Makes this worker the library's queue, clock, motion-host state, heater-sensor
  // watchdog and bed heat manager, and marks the library as a time calculation.
  void Bind(gcode_handling::ActionsLib& lib);

  // The first fatal error, if any.
  std::optional<common::Error> Failure() const;
  // The texts of payload requests the child refused ("line %d: %s").
  std::vector<std::string> RequestErrors() const;
  WorkerSnapshot LastSnapshot() const;

  // ---- for the pool ---------------------------------------------------------------
  const ConfigHash& Hash() const { return hash_; }
  std::size_t BatchLimit() const { return batchLimit_; }
  const std::string& Dir() const { return dir_; }
  // The child has not exited (always true without a child).
  bool Alive() const;
  // The restart request, then a new connection and "ready" within 10 s; clears every
  // result and the failure.
  common::Status Reset();
  void AttachCancel(CancelSignal cancel);
  void DetachCancel();
  // Kills the child, waits for it, removes the directory.
  void Close();
  common::Clock::TimePoint idleSince{};

 private:
  ZeltorWorker() = default;

  common::Status WaitReady(std::chrono::milliseconds timeout, const CancelSignal& cancel);
  common::Status Dial(std::chrono::milliseconds timeout);
  void Disconnect();
  // Kills the child and marks the worker's own cancellation.
  void CancelContext();
  std::string LogText() const;

  common::Error Fail(common::Error err);
  common::Status FlushLocked();
  common::Status ExecuteLocked(common::Json params);
  common::Status QueueLocked(std::string_view text, bool unchecked);
  // One request and its decoded result.
  common::Result<common::Json> CallResult(std::string_view method, common::Json params,
                                          std::chrono::milliseconds deadline = std::chrono::seconds(30));
  common::Status WriteAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  common::Result<std::string> ReadFrame(std::chrono::steady_clock::time_point deadline);
  void TakeExecution(const common::Json& result);

  mutable std::mutex mu_;
  int fd_ = -1;
  std::string inbuf_;
  pid_t pid_ = -1;
  mutable std::mutex procMu_;  // guards pid_ against its reuse after the reap
  bool reaped_ = false;
  std::atomic<bool> ctxCancelled_{false};
  common::Signal done_;
  std::string processErr_;
  std::thread reaper_;
  std::string dir_;
  int dirLock_ = -1;  // the directory, open and flock'ed for the worker's life
  std::string socket_;
  std::string log_;
  std::uint64_t requestID_ = 0;
  std::uint32_t line_ = 0;
  std::vector<std::string> lines_;
  std::vector<std::uint32_t> numbers_;
  // Indices into lines_ of the lines whose answer nobody reads.
  std::vector<std::uint32_t> unchecked_;
  WorkerSnapshot snapshot_;
  bool timeValid_ = false;
  services::HeatersData heaters_;
  bool heatersValid_ = false;
  std::vector<std::string> errors_;
  std::optional<common::Error> failure_;
  ConfigHash hash_{};
  std::shared_ptr<common::Signal> cancelStop_;
  std::thread cancelWatcher_;
  std::size_t batchLimit_ = kFallbackBatch;
};

// Removes the worker directories ("drav-tcalc-*") in the server's temporary directory
// that no live worker holds: those a crashed server left behind. Each worker holds a
// lock on its directory while it lives, so a directory of another server that shares the
// temporary directory stays. Gives the number removed.
int RemoveAbandonedWorkerDirs(const env::Environment& env);

// The controls of a replay that nobody steers: only a pending cancel is ever reported.
class CalculationControls : public services::IGCodePlayerControls {
 public:
  explicit CalculationControls(CancelSignal cancel) : cancel_(std::move(cancel)) {}
  void Cancel() override {}
  void ClearState() override {}
  bool IsPaused() override { return false; }
  bool IsPendingCancel() override { return cancel_ != nullptr && cancel_->Fired(); }
  bool IsPendingPause() override { return false; }
  void Pause() override {}
  void PauseWithoutLog() override {}
  void Resume() override {}
  void SetBusy(bool) override {}
  void SetStateText(const std::string&) override {}

 private:
  CancelSignal cancel_;
};

}  // namespace varnod::modules::time_calculator
