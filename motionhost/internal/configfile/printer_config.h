// The "configfile" printer object: reads the main configuration with its saved block,
// hands out the wrapper of the printer section, records which options modules read,
// rejects any section or option that nobody read, and collects deprecation notices
// and run-time warnings for its status.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/autosave.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/value/value.h"

namespace zelto::configfile {

// What the deprecation of microcontroller code needs of an MCU object.
class MCU {
 public:
  virtual ~MCU() = default;
  virtual std::string GetName() const = 0;
  virtual value::Value GetStatus(double eventtime) = 0;
};

class ConfigValidate {
 public:
  explicit ConfigValidate(Printer* printer) : printer_(printer) {}
  std::shared_ptr<AccessTracking> StartAccessTracking(const FileConfig& autosave);
  const std::shared_ptr<AccessTracking>& Tracking() const { return tracking_; }
  common::Status CheckUnused(const FileConfig& config);
  value::Value GetStatus(double eventtime) const;

 private:
  Printer* printer_;
  value::Value status_settings_ = value::Map{};
  std::shared_ptr<AccessTracking> tracking_ = std::make_shared<AccessTracking>();
  std::set<AccessKey> autosave_options_;
};

class PrinterConfig : public PrinterObject, public StatusProvider, public ConfigDeprecator {
 public:
  static common::Result<std::shared_ptr<PrinterConfig>> New(Printer* printer);

  Printer* GetPrinter() const { return printer_; }
  ConfigAutoSave& Autosave() { return *autosave_; }
  ConfigValidate& Validate() { return validate_; }

  common::Result<ConfigWrapper> ReadMainConfig();
  // Another configuration file on its own: no includes, no saved block, and a private
  // tracking record that no check looks at.
  common::Result<ConfigWrapper> ReadConfig(const std::string& filename);
  void LogConfig(const ConfigWrapper& config);
  common::Status CheckUnusedOptions(const ConfigWrapper& config);

  void RuntimeWarning(const std::string& message);
  void Deprecate(const std::string& section, const std::string& option, const std::optional<std::string>& value,
                 const std::optional<std::string>& message) override;
  void DeprecateGcode(const std::string& command, const std::optional<std::string>& parameter,
                      const std::optional<std::string>& value, const std::optional<std::string>& message);
  void DeprecateMCUCode(MCU& mcu, const std::string& feature, const std::optional<std::string>& message);

  value::Value GetStatus(double eventtime) override;

  void Set(const std::string& section, const std::string& option, const value::Value& v) {
    autosave_->Set(section, option, v);
  }
  void RemoveSection(const std::string& section) { autosave_->RemoveSection(section); }

 private:
  PrinterConfig(Printer* printer, std::unique_ptr<ConfigAutoSave> autosave)
      : printer_(printer), autosave_(std::move(autosave)), validate_(printer) {}
  // Adds a warning record unless the same record was added before.
  bool AddWarning(value::Map record);

  Printer* printer_;
  std::unique_ptr<ConfigAutoSave> autosave_;
  ConfigValidate validate_;
  std::set<std::string> deprecated_;
  value::Value status_raw_config_ = value::Map{};
  value::Value status_warnings_ = value::List{};
};

}  // namespace zelto::configfile
