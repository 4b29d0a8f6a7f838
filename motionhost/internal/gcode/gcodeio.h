// G-code from the pseudo-terminal or a debug input file, printer object "gcode_io":
// cuts the input into lines, runs them under the G-code mutex, catches M112 before the
// lines ahead of it run, writes replies back to the terminal and, for a file, ends the
// host once the file is done.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::gcode {

// True for an emergency stop line as received: an optional line number, optional
// white space, M112 in either case, then white space or the end.
bool IsEmergencyStopLine(std::string_view line);

class GCodeIO final : public configfile::PrinterObject {
 public:
  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::size_t kMaxPendingLines = 20;
  static constexpr std::size_t kInputLogSize = 50;

  static std::shared_ptr<GCodeIO> New(printer::Printer* printer, std::shared_ptr<GCodeDispatch> gcode);

  // (false, "gcodein=%d") for the periodic statistics line.
  std::pair<bool, std::string> Stats(double eventtime) const;

  // The reactor's read callback.
  void ProcessData(double eventtime);

 private:
  GCodeIO(printer::Printer* printer, std::shared_ptr<GCodeDispatch> gcode);
  void RespondRaw(const std::string& msg);
  void HandleReady();
  void HandleShutdown();
  void HandleAnalyzeShutdown();
  void ExecuteBatch(std::vector<std::string> lines);
  void EndOfInput();

  printer::Printer* printer_;
  std::shared_ptr<GCodeDispatch> gcode_;
  reactor::MutexPtr gcode_mutex_;
  int fd_ = 0;
  reactor::Reactor* reactor_;
  bool is_printer_ready_ = false;
  bool is_processing_data_ = false;
  bool is_file_input_ = false;
  bool pipe_is_active_ = true;
  reactor::FileHandlerPtr fd_handle_;
  std::string partial_input_;
  std::deque<std::string> pending_commands_;
  std::int64_t bytes_read_ = 0;
  std::deque<std::pair<double, std::string>> input_log_;
};

// Opens a pseudo-terminal pair; the terminal side's device name goes into `name`
// (`size` bytes). 0 on success, else the system error number.
int ZeltokitOpenPty(int* master, int* slave, char* name, std::size_t size);

// Creates the pseudo-terminal, publishes its device as a symbolic link at `path` and
// returns the controlling side (non-blocking, no echo). An existing symbolic link at
// `path` is replaced; anything else there is left alone and reported.
common::Result<int> CreatePty(const std::string& path);

}  // namespace zelto::gcode
