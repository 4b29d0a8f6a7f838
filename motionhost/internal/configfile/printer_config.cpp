#include "motionhost/internal/configfile/printer_config.h"

#include <algorithm>

#include "motionhost/internal/configfile/text.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::configfile {

std::shared_ptr<AccessTracking> ConfigValidate::StartAccessTracking(const FileConfig& autosave) {
  autosave_options_.clear();
  for (const auto& section : autosave.Sections()) {
    for (const auto& option : autosave.Options(section)) autosave_options_.insert({Lower(section), Lower(option)});
  }
  tracking_ = std::make_shared<AccessTracking>();
  return tracking_;
}

common::Status ConfigValidate::CheckUnused(const FileConfig& config) {
  AccessTracking working = *tracking_;
  for (const auto& key : autosave_options_) working.emplace(key, value::Value(true));
  std::set<std::string> valid;
  if (printer_ != nullptr) {
    for (const auto& o : printer_->LookupObjects("")) valid.insert(o.name);
  }
  for (const auto& [key, v] : working) valid.insert(key.section);
  for (const auto& section : config.Sections()) {
    std::string lsec = Lower(section);
    if (valid.count(lsec) == 0) {
      return common::Fail(errors::NewConfigError("Section '%s' is not a valid config section", lsec));
    }
    for (const auto& option : config.Options(section)) {
      std::string lopt = Lower(option);
      if (working.count(AccessKey{lsec, lopt}) == 0) {
        return common::Fail(errors::NewConfigError("Option '%s' is not valid in section '%s'", lopt, lsec));
      }
    }
  }
  value::Map settings;
  for (const auto& [key, v] : *tracking_) {
    value::Map sec;
    if (const value::Value* cur = settings.Find(key.section)) sec = cur->AsMap();
    sec.Set(key.option, v);
    settings.Set(key.section, std::move(sec));
  }
  status_settings_ = std::move(settings);
  tracking_->clear();
  autosave_options_.clear();
  return common::Ok();
}

value::Value ConfigValidate::GetStatus(double) const { return value::Map{{"settings", status_settings_}}; }

common::Result<std::shared_ptr<PrinterConfig>> PrinterConfig::New(Printer* printer) {
  auto autosave = TRY(ConfigAutoSave::New(printer));
  return std::shared_ptr<PrinterConfig>(new PrinterConfig(printer, std::move(autosave)));
}

common::Result<ConfigWrapper> PrinterConfig::ReadMainConfig() {
  auto [merged, autosave] = TRY(autosave_->LoadMainConfig());
  auto tracking = validate_.StartAccessTracking(autosave);
  ConfigWrapper config(printer_, std::make_shared<FileConfig>(std::move(merged)), tracking, "printer");
  value::Map raw;
  for (const auto& section : config.GetFileConfig().Sections()) {
    ConfigWrapper sec = config.GetSection(section);
    value::Map options;
    for (const auto& option : config.GetFileConfig().Options(section)) {
      options.Set(option, TRY(sec.Get(option, NoteValid(false))));
    }
    raw.Set(section, std::move(options));
  }
  status_raw_config_ = std::move(raw);
  return config;
}

common::Result<ConfigWrapper> PrinterConfig::ReadConfig(const std::string& filename) {
  std::string data = TRY(ReadConfigFile(filename));
  FileConfig cfg = TRY(BuildFileConfig(StripHashComments(data), filename));
  return ConfigWrapper(printer_, std::make_shared<FileConfig>(std::move(cfg)), nullptr, "printer");
}

void PrinterConfig::LogConfig(const ConfigWrapper& config) {
  std::string text = "===== Config file =====\n" + BuildConfigString(config.GetFileConfig()) + "\n=======================";
  if (auto* setter = dynamic_cast<RolloverInfoSetter*>(printer_)) {
    setter->SetRolloverInfo("config", text, true);
  } else {
    logging::Infof("%s", text);
  }
}

common::Status PrinterConfig::CheckUnusedOptions(const ConfigWrapper& config) {
  return validate_.CheckUnused(config.GetFileConfig());
}

bool PrinterConfig::AddWarning(value::Map record) {
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& [k, v] : record) parts.emplace_back(k, ValueString(v));
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (const auto& [k, v] : parts) {
    key += k;
    key += '\0';
    key += v;
    key += '\0';
  }
  if (!deprecated_.insert(key).second) return false;
  value::List warnings = status_warnings_.AsList();
  warnings.emplace_back(std::move(record));
  status_warnings_ = std::move(warnings);
  return true;
}

void PrinterConfig::RuntimeWarning(const std::string& message) {
  if (AddWarning(value::Map{{"type", "runtime_warning"}, {"message", message}})) logging::Warningf("%s", message);
}

void PrinterConfig::Deprecate(const std::string& section, const std::string& option,
                              const std::optional<std::string>& value, const std::optional<std::string>& message) {
  value::Map record;
  std::string msg;
  if (value) {
    record.Set("type", "deprecated_value");
    record.Set("value", *value);
    msg = logging::Sprintf("Value '%s' in option '%s' in section '%s' is deprecated.", *value, option, section);
  } else {
    record.Set("type", "deprecated_option");
    msg = logging::Sprintf("Option '%s' in section '%s' is deprecated.", option, section);
  }
  record.Set("message", message ? *message : msg);
  record.Set("section", section);
  record.Set("option", option);
  AddWarning(std::move(record));
}

void PrinterConfig::DeprecateGcode(const std::string& command, const std::optional<std::string>& parameter,
                                   const std::optional<std::string>& value, const std::optional<std::string>& message) {
  std::string msg;
  if (!parameter) {
    msg = logging::Sprintf("Command '%s' is deprecated.", command);
  } else if (value) {
    msg = logging::Sprintf("Value '%s=%s' in command '%s' is deprecated.", *parameter, *value, command);
  } else {
    msg = logging::Sprintf("Parameter '%s' in command '%s' is deprecated.", *parameter, command);
  }
  value::Map record{{"type", "deprecated_gcode"},
                    {"message", message ? *message : msg},
                    {"command", command},
                    {"parameter", parameter ? value::Value(*parameter) : value::Value()},
                    {"value", value ? *value : std::string("None")}};
  AddWarning(std::move(record));
}

void PrinterConfig::DeprecateMCUCode(MCU& mcu, const std::string& feature, const std::optional<std::string>& message) {
  std::string name = mcu.GetName();
  std::string msg;
  if (message) {
    msg = *message;
  } else {
    value::Value status = mcu.GetStatus(0);
    const value::Value* mcu_version = status.Find("mcu_version");
    const value::Value* host_version = printer_ ? printer_->GetStartArgs().Find("software_version") : nullptr;
    msg = logging::Sprintf(
        "MCU '%s' has deprecated code (it is missing feature '%s'). Recompiling and flashing is recommended (MCU "
        "version '%s', host version '%s').",
        name, feature, ValueString(mcu_version ? *mcu_version : value::Value()),
        ValueString(host_version ? *host_version : value::Value()));
  }
  AddWarning(value::Map{{"type", "deprecated_mcu_code"}, {"message", msg}, {"mcu", name}, {"feature", feature}});
}

value::Value PrinterConfig::GetStatus(double eventtime) {
  value::Value autosave = autosave_->GetStatus(eventtime);
  value::Value validate = validate_.GetStatus(eventtime);
  return value::Map{{"config", status_raw_config_},
                    {"warnings", status_warnings_},
                    {"save_config_pending", *autosave.Find("save_config_pending")},
                    {"save_config_pending_items", *autosave.Find("save_config_pending_items")},
                    {"settings", *validate.Find("settings")}};
}

}  // namespace zelto::configfile
