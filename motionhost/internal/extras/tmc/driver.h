// The printer object of a TMC driver section, shared by the drivers that need nothing
// of their own beside their tables: its status and its microstep phase are the command
// helper's. The endstop phase reads the phase of any driver through PhaseOffsetSource.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/tmc/command.h"
#include "motionhost/internal/extras/tmc/interfaces.h"

namespace zelto::extras::tmc {

class PhaseOffsetSource {
 public:
  virtual ~PhaseOffsetSource() = default;
  // (phase offset or nothing when not known yet, number of phases).
  virtual std::pair<std::optional<int>, int> GetPhaseOffset() const = 0;
};

class TMCDriverObject final : public configfile::PrinterObject,
                              public configfile::StatusProvider,
                              public PhaseOffsetSource {
 public:
  TMCDriverObject(std::shared_ptr<MCUTMC> mcu_tmc, std::shared_ptr<CurrentHelper> current,
                  std::shared_ptr<TMCCommandHelper> cmd, std::shared_ptr<void> keep = nullptr)
      : mcu_tmc_(std::move(mcu_tmc)), current_(std::move(current)), cmd_(std::move(cmd)), keep_(std::move(keep)) {}
  value::Value GetStatus(double eventtime) override { return cmd_->GetStatus(eventtime); }
  std::pair<std::optional<int>, int> GetPhaseOffset() const override { return cmd_->GetPhaseOffset(); }
  const std::shared_ptr<MCUTMC>& Transport() const { return mcu_tmc_; }
  const std::shared_ptr<CurrentHelper>& Current() const { return current_; }
  const std::shared_ptr<TMCCommandHelper>& CommandHelper() const { return cmd_; }

 private:
  std::shared_ptr<MCUTMC> mcu_tmc_;
  std::shared_ptr<CurrentHelper> current_;
  std::shared_ptr<TMCCommandHelper> cmd_;
  std::shared_ptr<void> keep_;  // the virtual endstop, kept alive with the driver
};

// One configurable field and its default, applied in table order.
struct ConfigField {
  const char* field;
  std::int64_t value;
};
common::Status ApplyConfigFields(const configfile::ConfigWrapper& config, FieldHelper& fields,
                                  const std::vector<ConfigField>& defaults);

// Registers the driver sections "<module> <stepper>", each made by `make`.
using DriverFactory = common::Result<std::shared_ptr<TMCDriverObject>> (*)(const configfile::ConfigWrapper& config);
void RegisterDriverModule(const std::string& module, DriverFactory make);

}  // namespace zelto::extras::tmc
