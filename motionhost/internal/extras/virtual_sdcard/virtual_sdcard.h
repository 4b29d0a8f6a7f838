// The "virtual_sdcard" printer object: prints a G-code file of one configured
// directory on its own, feeding its lines one at a time to the G-code dispatcher from a
// reactor task as if they came from a printer board's SD card. It offers the classic
// SD-card commands (M20 to M30), SDCARD_PRINT_FILE and SDCARD_RESET_FILE, keeps the
// byte position of the running file and tells the print statistics how the print goes.
// Pause and resume, SD-card loops and object exclusion steer a running file through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/extras/print_stats/print_stats.h"
#include "motionhost/internal/extras/statistics/statistics.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::virtual_sdcard {

inline constexpr const char* kDefaultOnErrorGcode = "\n{% if 'heaters' in printer %}\n   TURN_OFF_HEATERS\n{% endif %}\n";
// The file is read in chunks of this size; the loop yields to the reactor after each.
inline constexpr std::size_t kReadSize = 8192;

struct FileEntry {
  std::string Name;  // the file name, or its path below the directory with "/" separators
  std::int64_t Size = 0;
};

// The directory option cleaned: "~" expanded to the home directory, repeated
// separators, "." and ".." resolved lexically, no trailing separator.
std::string CleanPath(const std::string& path);

class VirtualSD final : public configfile::PrinterObject,
                        public configfile::StatusProvider,
                        public statistics::StatsProvider,
                        public std::enable_shared_from_this<VirtualSD> {
 public:
  static common::Result<std::shared_ptr<VirtualSD>> New(const configfile::ConfigWrapper& config);
  ~VirtualSD() override;

  value::Value GetStatus(double eventtime) override;
  std::pair<bool, std::string> Stats(double eventtime) override;
  std::optional<std::string> FilePath() const;
  double Progress() const;
  bool IsActive() const { return work_timer_ != nullptr; }

  // For SD-card loops: whether the running line comes from the file, and the offset
  // where the file continues after it (a command may move it to jump).
  bool IsCmdFromSD() const { return cmd_from_sd_; }
  double GetFilePosition() const { return static_cast<double>(next_file_position_); }
  void SetFilePosition(double pos) { next_file_position_ = static_cast<std::int64_t>(pos); }

  // Stops the running file before its next line and waits until it has stopped,
  // unless called by a line of the file itself.
  void DoPause();
  // Starts (or continues) the run; a failure is logged.
  void DoResume();
  // Closes the file and notes the print cancelled.
  void DoCancel();

  common::Result<std::vector<FileEntry>> GetFileList(bool check_subdirs);

 private:
  VirtualSD() = default;
  common::Status RegisterCommands();
  common::Status CmdM20(gcode::GCodeCommand& gcmd);
  common::Status CmdM23(gcode::GCodeCommand& gcmd);
  common::Status CmdM26(gcode::GCodeCommand& gcmd);
  common::Status CmdM27(gcode::GCodeCommand& gcmd);
  common::Status CmdSdcardResetFile(gcode::GCodeCommand& gcmd);
  common::Status CmdSdcardPrintFile(gcode::GCodeCommand& gcmd);
  common::Status LoadFile(gcode::GCodeCommand& gcmd, const std::string& filename, bool check_subdirs);
  common::Status StartRun();
  void ResetFile();
  void CloseCurrentFile();
  double WorkHandler(double eventtime);
  // The end of a run: logs, clears the run and tells the print statistics.
  double EndRun(const std::string& error_message);
  void HandleAnalyzeShutdown();

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::string sdcard_dirname_;
  int current_file_ = -1;
  std::string file_path_;
  std::int64_t file_position_ = 0;
  std::int64_t file_size_ = 0;
  std::shared_ptr<print_stats::PrintStats> print_stats_;
  reactor::Reactor* reactor_ = nullptr;
  bool must_pause_work_ = false;
  bool cmd_from_sd_ = false;
  std::int64_t next_file_position_ = 0;
  reactor::TimerPtr work_timer_;
  std::shared_ptr<gcode_macro::Template> on_error_gcode_;
  std::string partial_input_;
};

// The "virtual_sdcard" object when the registry has one.
std::shared_ptr<VirtualSD> Lookup(configfile::Printer* printer);

// Registers the module "virtual_sdcard".
void Register();

}  // namespace zelto::virtual_sdcard
