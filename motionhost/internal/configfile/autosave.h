// The saved-configuration block: calibration results kept in memory until SAVE_CONFIG
// writes them into a "#*# " block at the end of the main configuration file (with a
// dated backup of the old file), and merged back with the file at start-up.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/format.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/value/value.h"

namespace zelto::configfile {

// What the saved-configuration handling needs of a running G-code command.
class GcodeCommand {
 public:
  virtual ~GcodeCommand() = default;
  virtual common::Error ErrorfArgs(std::string_view format, std::span<const common::FmtArg> args) const = 0;
  template <typename... Args>
  common::Error Errorf(std::string_view format, const Args&... args) const {
    const common::FmtArg list[] = {common::FmtArg(args)..., common::FmtArg()};
    return ErrorfArgs(format, std::span<const common::FmtArg>(list, sizeof...(Args)));
  }
};

using GcodeHandler = std::function<common::Status(GcodeCommand&)>;

// What it needs of the G-code dispatcher (the "gcode" object implements it).
class GcodeInterface {
 public:
  virtual ~GcodeInterface() = default;
  virtual void RegisterGcodeCommand(const std::string& name, GcodeHandler handler, const std::string& help) = 0;
  virtual void RequestRestart(const std::string& result) = 0;
};

// The block header that the reader searches for.
inline constexpr std::string_view kAutosaveHeader =
    "\n#*# <---------------------- SAVE_CONFIG ---------------------->\n"
    "#*# DO NOT EDIT THIS BLOCK OR BELOW. The contents are auto-generated.\n#*#\n";

// Splits a file text into its ordinary part and the block (see the algorithm in
// autosave.cpp). An empty block result means the block could not be read.
std::pair<std::string, std::string> FindAutosaveData(const std::string& text);
// Marks as comments the option lines (and their continuation lines) that `config`
// also sets in the same section.
std::string StripDuplicates(const std::string& text, const FileConfig& config);

class ConfigAutoSave {
 public:
  static common::Result<std::unique_ptr<ConfigAutoSave>> New(Printer* printer);

  // The merged configuration and the saved-block configuration.
  common::Result<std::pair<FileConfig, FileConfig>> LoadMainConfig();
  const FileConfig& GetFileConfig() const { return fileconfig_; }
  bool SaveConfigPending() const { return save_config_pending_; }
  value::Value GetStatus(double eventtime) const;

  void Set(const std::string& section, const std::string& option, const value::Value& v);
  void RemoveSection(const std::string& section);
  // The SAVE_CONFIG command.
  common::Status SaveConfig(GcodeCommand& gcmd);

 private:
  ConfigAutoSave(Printer* printer, ObjectPtr gcode_obj, GcodeInterface* gcode)
      : printer_(printer), gcode_obj_(std::move(gcode_obj)), gcode_(gcode) {}
  std::string ConfigFileName() const;

  Printer* printer_;
  ObjectPtr gcode_obj_;
  GcodeInterface* gcode_;
  FileConfig fileconfig_;
  value::Value status_save_pending_ = value::Map{};
  bool save_config_pending_ = false;
};

}  // namespace zelto::configfile
