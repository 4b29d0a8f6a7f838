// The probe object of a probe whose own driver works its pins ([bltouch],
// [smart_effector]): the generic offsets, parameters, sample averaging, probe commands
// and virtual endstop around the driver. The object is added as "probe" too, so every
// user of the generic probe works with it.
//
// The driver offers New(config, offsets, params), StartProbeSession(command) and
// QueryEndstop(print time).
//
// Reactor only.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/extras/probe/probe_command.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::bltouch {

template <typename ProbeDriver>
class DriverProbe final : public configfile::PrinterObject, public configfile::StatusProvider, public probe::Probe {
 public:
  static common::Result<std::shared_ptr<DriverProbe>> New(const configfile::ConfigWrapper& config) {
    std::shared_ptr<DriverProbe> p(new DriverProbe());
    p->offsets_ = TRY(probe::ProbeOffsetsHelper::New(config));
    p->params_ = TRY(probe::ProbeParameterHelper::New(config));
    p->mcu_probe_ = TRY(ProbeDriver::New(config, p->offsets_, p->params_));
    std::weak_ptr<ProbeDriver> driver = p->mcu_probe_;
    p->session_ = probe::SampleAveragingHelper::New(
        config, p->params_, [driver](gcode::GCodeCommand& g) -> common::Result<probe::HardwareProbeSessionPtr> {
          auto d = driver.lock();
          if (!d) return common::Fail(errors::NewCommandError("Probe is gone"));
          return d->StartProbeSession(g);
        });
    auto query = [driver](double print_time) {
      auto d = driver.lock();
      return d ? d->QueryEndstop(print_time) : 0;
    };
    p->cmd_helper_ = TRY(probe::ProbeCommandHelper::New(config, p.get(), query, true, std::nullopt));
    p->virtual_endstop_ = TRY(probe::HomingViaProbeHelper::New(config, p->offsets_.GetZOffset(), query));
    return p;
  }

  std::array<double, 3> GetOffsets(gcode::GCodeCommand*) override { return offsets_.GetOffsets(); }
  common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) override {
    return params_->GetProbeParams(gcmd);
  }
  common::Result<probe::ProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd) override {
    return session_->StartProbeSession(gcmd);
  }
  value::Value GetStatus(double eventtime) override { return cmd_helper_->GetStatus(eventtime); }
  ProbeDriver& Driver() { return *mcu_probe_; }

 private:
  DriverProbe() = default;
  probe::ProbeOffsetsHelper offsets_;
  std::shared_ptr<probe::ProbeParameterHelper> params_;
  std::shared_ptr<ProbeDriver> mcu_probe_;
  std::shared_ptr<probe::SampleAveragingHelper> session_;
  std::unique_ptr<probe::ProbeCommandHelper> cmd_helper_;
  std::shared_ptr<probe::HomingViaProbeHelper> virtual_endstop_;
};

// Registers the one-word section `module` as a DriverProbe of the driver, also named "probe".
template <typename ProbeDriver>
void RegisterDriverProbe(const std::string& module) {
  printer::RegisterModule(module, printer::Module{[](const configfile::ConfigWrapper& config)
                                                      -> common::Result<configfile::ObjectPtr> {
                                                    auto p = TRY(DriverProbe<ProbeDriver>::New(config));
                                                    RETURN_IF_ERROR(config.GetPrinter()->AddObject("probe", p));
                                                    return configfile::ObjectPtr(p);
                                                  },
                                                  nullptr});
}

}  // namespace zelto::extras::bltouch
