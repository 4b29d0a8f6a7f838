// The G-code dispatch, printer object "gcode": the command tables that modules fill,
// the execution of lines under the G-code mutex, the reply conventions ("// " for
// information, "!! " for the first line of an error) and the built-in commands.
//
// Everything here runs on the reactor thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/autosave.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/value/value.h"

namespace zelto::gcode {

// A handler returns a command error, or raises one (common::Raise); anything else it
// raises is an internal failure of the command.
using Handler = std::function<common::Status(GCodeCommand&)>;
// How the tables hold a handler: a running command keeps its own reference, so that a
// handler that replaces or removes itself (or another) cannot pull the code from under
// the call, and taking that reference allocates nothing. The count is a plain integer:
// the tables, the remembered lookup and the running commands all live on the reactor
// thread, and an atomic count cost two locked instructions on every line.
class HandlerRef {
 public:
  HandlerRef() = default;
  HandlerRef(std::nullptr_t) {}
  explicit HandlerRef(Handler handler) : block_(new Block{std::move(handler), 1}) {}
  HandlerRef(const HandlerRef& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) ++block_->refs;
  }
  HandlerRef(HandlerRef&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  HandlerRef& operator=(HandlerRef other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~HandlerRef() {
    if (block_ != nullptr && --block_->refs == 0) delete block_;
  }

  explicit operator bool() const { return block_ != nullptr; }
  const Handler& operator*() const { return block_->handler; }

 private:
  struct Block {
    const Handler handler;
    std::size_t refs;
  };
  Block* block_ = nullptr;
};

struct CommandOptions {
  std::optional<std::string> desc;
  bool when_not_ready = false;
};
using CommandOption = std::function<void(CommandOptions&)>;
inline CommandOption Desc(std::string text) {
  return [text = std::move(text)](CommandOptions& o) { o.desc = text; };
}
inline CommandOption WhenNotReady() {
  return [](CommandOptions& o) { o.when_not_ready = true; };
}

using OutputCallback = std::function<void(const std::string&)>;

// What the dispatch uses of objects of later subsystems, found by name.
// "toolhead": settles the queued moves before a restart.
class RestartToolhead {
 public:
  virtual ~RestartToolhead() = default;
  virtual double GetLastMoveTime() = 0;
  virtual common::Status Dwell(double delay) = 0;
  virtual void WaitMoves() = 0;
};
// "time_calculator": collects the errors of an estimated print and counts its lines.
// `skipped` marks the error of a command the printer does not know, which a print
// skips and goes on (only the estimate lists it).
class CalculatorErrorRecorder {
 public:
  virtual ~CalculatorErrorRecorder() = default;
  virtual void RecordError(const std::string& message, bool skipped) = 0;
};

// The command error of a command the printer does not know (also its cause's kind).
inline constexpr common::ErrorKind kUnknownCommand{"unknown command"};
class CalculatorLineCounter {
 public:
  virtual ~CalculatorLineCounter() = default;
  virtual void SourceLineAdd(int count) = 0;
};

// True for a letter followed by a number (G1, M117, G28.1, T0).
bool IsTraditionalGcode(std::string_view cmd);

class GCodeDispatch final : public configfile::PrinterObject,
                            public configfile::StatusProvider,
                            public configfile::GcodeInterface,
                            public std::enable_shared_from_this<GCodeDispatch> {
 public:
  static std::shared_ptr<GCodeDispatch> New(printer::Printer* printer);

  printer::Printer* GetPrinter() const { return printer_; }
  bool IsFileInput() const { return is_file_input_; }
  bool IsPrinterReady() const { return is_printer_ready_; }

  // With an empty handler the name is removed.
  common::Status RegisterCommand(const std::string& cmd, Handler handler,
                                 std::initializer_list<CommandOption> opts = {});
  common::Status RegisterCommandWith(const std::string& cmd, Handler handler, const std::vector<CommandOption>& opts);
  common::Status RegisterMuxCommand(const std::string& cmd, const std::string& key, const std::string& value,
                                    Handler handler, const std::string& desc);
  struct Replaced {
    Handler previous;
    bool found = false;
  };
  common::Result<Replaced> ReplaceCommand(const std::string& cmd, Handler handler,
                                          std::initializer_list<CommandOption> opts = {});

  // configfile::GcodeInterface
  void RegisterGcodeCommand(const std::string& name, configfile::GcodeHandler handler,
                            const std::string& help) override;
  // Ends the cycle with `result` ("exit", "restart", "firmware_restart"); the first
  // request of a cycle wins.
  void RequestRestart(const std::string& result) override;

  void RegisterOutputHandler(OutputCallback cb);
  reactor::MutexPtr GetMutex() const { return mutex_; }
  std::map<std::string, std::string> GetCommandHelp() const { return help_; }
  // {"commands": {name: {"help": text}}} for the active table.
  value::Value GetStatus(double eventtime) override;
  GCodeCommand CreateGcodeCommand(std::string_view cmd, std::string_view commandline, Params params);
  // The same from parameter texts, without a map.
  GCodeCommand CreateGcodeCommandFrom(std::string_view cmd, std::string_view commandline,
                                      std::span<const ParamView> params);
  void BuildStatusCommands();

  void RespondRaw(const std::string& msg);
  void RespondInfo(const std::string& msg, bool log = true);
  void RespondState(const std::string& state);

  // Runs the lines in order; a command error is replied and, without acknowledgement,
  // ends the list. An internal failure of a handler is raised on after the printer
  // has been shut down.
  common::Status ProcessCommands(const std::vector<std::string>& commands, bool need_ack);
  // The same for the lines of a text (split at "\n"), read where they stand.
  common::Status ProcessScript(std::string_view script, bool need_ack);
  // One line, as ProcessCommands runs each of its lines.
  common::Status ProcessLine(std::string_view line, bool need_ack);
  // Under the G-code mutex.
  common::Status RunScript(std::string_view script);
  // For a handler that already holds the mutex.
  common::Status RunScriptFromCommand(std::string_view script);
  // The answer to a command the printer does not know, for handlers that take only some
  // forms of their command: an informational reply "Unknown command:"<command>"" and
  // success, so a print skips it and goes on; in the print-time calculator a command
  // error of that text (kUnknownCommand), so the estimate lists it.
  common::Status UnknownCommand(GCodeCommand& gcmd);

  void HandleReady();
  void HandleShutdown();
  void HandleDisconnect();

 private:
  explicit GCodeDispatch(printer::Printer* printer);
  void RegisterBuiltins();
  bool RespondError(const std::string& msg, bool unknown_command = false);
  common::Status DefaultHandler(GCodeCommand& gcmd);
  common::Status MuxDispatch(const std::string& cmd, GCodeCommand& gcmd);
  common::Status CmdM115(GCodeCommand& gcmd);
  common::Status CmdStatus(GCodeCommand& gcmd);
  common::Status CmdHelp(GCodeCommand& gcmd);
  using HandlerTable = std::map<std::string, HandlerRef, std::less<>>;
  HandlerTable& Active() { return active_is_ready_ ? ready_handlers_ : base_handlers_; }
  // The handler of a command name in the active table, or null.
  HandlerRef FindActive(std::string_view cmd);
  // Every change of the tables or of which one is active forgets the remembered lookup.
  void TablesChanged() { ++tables_version_; }

  struct MuxEntry {
    std::string key;
    std::map<std::string, Handler> values;
  };

  printer::Printer* printer_;
  bool is_file_input_;
  bool is_printer_ready_ = false;
  reactor::MutexPtr mutex_;
  std::vector<OutputCallback> output_callbacks_;
  HandlerTable base_handlers_;
  HandlerTable ready_handlers_;
  // The last lookup of FindActive: a job's lines mostly repeat the same few commands.
  std::uint64_t tables_version_ = 0;
  std::uint64_t cached_version_ = ~std::uint64_t{0};
  char cached_name_[24] = {};
  std::size_t cached_name_len_ = 0;
  HandlerRef cached_handler_;
  bool active_is_ready_ = false;
  std::map<std::string, MuxEntry> mux_commands_;
  std::map<std::string, std::string> help_;
  value::Value status_commands_ = value::Map{};
};

// Creates "gcode" and "gcode_io" for a new cycle.
common::Status AddEarlyPrinterObjects(printer::Printer* printer);

}  // namespace zelto::gcode
