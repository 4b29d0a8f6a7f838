// Stand-ins of calculator mode for hardware that a job still talks to: the probe, the
// temperature sensors and the filament sensors. They load the printer's generated
// configuration without errors about missing or unused options, keep every command,
// endpoint and status that a job or the printer server uses, and cost no time except
// the moves a probe makes.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/extras/probe/probe_command.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::deferred_probe {
class Context;
}

namespace zelto::time_calculator {

// The probe of a `probe`, `bltouch` or `load_cell_probe` section: every probe descends
// with the planner to Z = 0 and "triggers" there.
class SimulatedProbe final : public configfile::PrinterObject,
                             public configfile::StatusProvider,
                             public probe::Probe,
                             public probe::HardwareProbeSession,
                             public std::enable_shared_from_this<SimulatedProbe> {
 public:
  static common::Result<std::shared_ptr<SimulatedProbe>> New(const configfile::ConfigWrapper& config);

  // probe::Probe
  std::array<double, 3> GetOffsets(gcode::GCodeCommand*) override { return offsets_.GetOffsets(); }
  common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) override {
    return param_helper_->GetProbeParams(gcmd);
  }
  common::Result<probe::ProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd) override {
    return session_->StartProbeSession(gcmd);
  }
  // The member-probe face a load-cell multiplexer asks for: a host-paced session only.
  common::Result<probe::ProbeSessionPtr> StartHostProbeSession(gcode::GCodeCommand& gcmd) {
    return StartProbeSession(gcmd);
  }
  std::string DeferredUnavailableReason() const { return "simulated probe"; }
  // None: the simulation has no board to run deferred taps on.
  std::shared_ptr<deferred_probe::Context> GetDeferredContext() const { return nullptr; }

  // probe::HardwareProbeSession
  common::Status EndProbeSession() override { return common::Ok(); }
  std::vector<probe::ProbeResultPtr> PullProbedResults() override;
  common::Status RunProbe(gcode::GCodeCommand& gcmd) override;

  value::Value GetStatus(double eventtime) override;

 private:
  SimulatedProbe() = default;

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<probe::ProbeParameterHelper> param_helper_;
  probe::ProbeOffsetsHelper offsets_;
  std::unique_ptr<probe::ProbeCommandHelper> cmd_helper_;
  std::shared_ptr<probe::SampleAveragingHelper> session_;
  std::vector<probe::ProbeResult> results_;
  // The pin registry keeps the chip by plain pointer, so the probe keeps it alive.
  std::shared_ptr<probe::HomingViaProbeHelper> virtual_endstop_;
};

// The temperature sensor of every heater and sensor section: 21 °C, reported once.
class SimulatedSensor final : public heaters::Sensor, public configfile::StatusProvider {
 public:
  explicit SimulatedSensor(configfile::Printer* printer) : printer_(printer) {}

  double GetReportTimeDelta() override { return 0.3; }
  void SetupCallback(heaters::TemperatureCallback callback) override;
  void SetupMinMax(double, double) override {}
  value::Value GetStatus(double) override { return value::Map{{"temperature", 21.0}}; }

 private:
  configfile::Printer* printer_;
};

// The filament sensors of `optical_encoder` and `dravik_magnetic_filament_sensor`
// sections: always filament, no travel; only the enabled flag changes.
class SimulatedFilamentSensor final : public configfile::PrinterObject,
                                      public configfile::StatusProvider,
                                      public std::enable_shared_from_this<SimulatedFilamentSensor> {
 public:
  static common::Result<std::shared_ptr<SimulatedFilamentSensor>> New(const configfile::ConfigWrapper& config);

  common::Status Command(gcode::GCodeCommand& gcmd);
  value::Value GetStatus(double eventtime) override;

 private:
  SimulatedFilamentSensor() = default;

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  // Written by the encoder commands on the reactor, read by status requests.
  std::atomic<bool> enabled_{true};
};

// The hooks of the printer registry and the heaters; a construction error is raised.
configfile::ObjectPtr LoadSimulatedProbe(const configfile::ConfigWrapper& config);
configfile::ObjectPtr LoadSimulatedFilamentSensor(const configfile::ConfigWrapper& config);
common::Result<heaters::SensorPtr> NewSimulatedSensor(const configfile::ConfigWrapper& config);

}  // namespace zelto::time_calculator
