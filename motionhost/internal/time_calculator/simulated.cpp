/*
 * Builds the objects that calculator mode uses in place of probe, temperature sensor and filament
 * sensor hardware. Each factory consumes its section's options and ties the object into the
 * printer: G-code commands, webhook endpoints, a ready event or a lookup name. The probe hands
 * itself to the averaging helper as the hardware session, so RunProbe adds to results_ and
 * PullProbedResults empties it. Callbacks that need a probe or filament sensor hold it weakly and
 * must cope with its being gone. Factories report failures as Results, which the two loaders at
 * the end turn into raised errors.
 */
#include "motionhost/internal/time_calculator/simulated.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::time_calculator {

namespace {

using value::Map;
using value::Value;

// Marks every option of the section as used, so that a stand-in accepts whatever the
// real module would have read.
common::Status ReadAllOptions(const configfile::ConfigWrapper& config) {
  // The values are dropped because the read itself is what counts. TRY ends the loop at the first
  // option that cannot be read and passes its error on.
  for (const std::string& option : config.GetPrefixOptions("")) (void)TRY(config.Get(option));
  return common::Ok();
}

// The loaders return a bare object pointer with no room for an error, so a failed Result leaves
// through Raise. The dereference at the end relies on Raise not returning.
template <typename T>
configfile::ObjectPtr RaiseOnError(common::Result<std::shared_ptr<T>> obj) {
  if (!obj) common::Raise(obj.error());
  return *obj;
}

// The sensor options that a temperature sensor of any kind may read.
constexpr const char* kSensorOptions[] = {
    "sensor_type",          "sensor_pin",          "sensor_path",           "sensor_mcu",
    "serial_no",            "ds18_report_time",    "sensor_temperature1",   "sensor_temperature2",
    "sensor_adc1",          "sensor_adc2",         "pullup_resistor",       "inline_resistor",
    "adc_voltage",          "voltage_offset",      "spi_bus",               "cs_pin",
    "spi_speed",            "spi_software_sclk_pin", "spi_software_mosi_pin", "spi_software_miso_pin",
    "rtd_nominal_r",        "rtd_reference_r",     "rtd_num_of_wires",      "tc_type",
    "tc_use_50Hz_filter",   "min_temp",            "max_temp",              "temperature1",
    "temperature2",         "adc1",                "adc2",                  "i2c_address",
    "i2c_mcu",              "i2c_bus",             "i2c_speed",             "i2c_software_scl_pin",
    "i2c_software_sda_pin", "sensor_list",         "combination_method",    "maximum_deviation",
};

// The paths of a filament sensor's endpoints, after "<section name>/".
constexpr const char* kEncoderEndpoints[] = {
    "fetch", "pop", "clear", "set_mult", "start_sample_collection", "hispeed_collection", "end_sample_collection",
    "flush_sample_collection",
};
// All of these names are bound to one handler, SimulatedFilamentSensor::Command, so they differ in
// name only.
constexpr const char* kEncoderCommands[] = {
    "DRAVIK_ENC_TEST", "DRAVIK_ENC_CALIBRATE", "DRAVIK_ENC_TOGGLE", "DRAVIK_ENC_DEBUG_DUMP", "DRAVIK_ENC_DEBUG_CLEAR",
};

}  // namespace

// ---- Probe ---------------------------------------------------------------------------

common::Result<std::shared_ptr<SimulatedProbe>> SimulatedProbe::New(const configfile::ConfigWrapper& config) {
  // The constructor is private, which rules out make_shared. The shared_ptr has to exist before a
  // weak reference to the probe can be taken below.
  std::shared_ptr<SimulatedProbe> p(new SimulatedProbe());
  p->printer_ = config.GetPrinter();
  p->param_helper_ = TRY(probe::ProbeParameterHelper::New(config));
  p->offsets_ = TRY(probe::ProbeOffsetsHelper::New(config));
  const std::string& section = config.GetName();
  std::optional<std::string> mux_name;
  // The trailing space restricts this to named sections: "load_cell_probe left" gives the mux name
  // "left", while plain "load_cell_probe" leaves it unset.
  if (section.starts_with("load_cell_probe ")) mux_name = configfile::SectionLastWord(section);
  // The probe is never triggered when asked.
  p->cmd_helper_ = TRY(probe::ProbeCommandHelper::New(config, p.get(), [](double) { return 0; }, true, mux_name));
  // The probe owns session_, which stores this callback; a shared pointer in the capture would
  // form a cycle and the probe would never be freed.
  std::weak_ptr<SimulatedProbe> weak = p;
  p->session_ = probe::SampleAveragingHelper::New(
      config, p->param_helper_, [weak](gcode::GCodeCommand&) -> common::Result<probe::HardwareProbeSessionPtr> {
        auto self = weak.lock();
        if (!self) return common::Fail(errors::NewCommandError("Probe is gone"));
        // Results that an earlier session left unpulled must not count towards the new one.
        self->results_.clear();
        return probe::HardwareProbeSessionPtr(self);
      });
  RETURN_IF_ERROR(ReadAllOptions(config));
  // Only the main probe gets the virtual endstop and the common name. A named load cell probe
  // skips both, so it can be loaded beside the main probe without competing for the name "probe".
  if (section == "probe" || section == "bltouch" || section == "load_cell_probe") {
    p->virtual_endstop_ = TRY(probe::HomingViaProbeHelper::New(config, p->offsets_.GetZOffset(), nullptr));
    // Every user of "the probe" finds it under that name too.
    if (section != "probe") RETURN_IF_ERROR(p->printer_->AddObject("probe", p));
  }
  return p;
}

// Hands over the results in probing order and forgets them: a second call with no probing in
// between returns an empty list.
std::vector<probe::ProbeResultPtr> SimulatedProbe::PullProbedResults() {
  std::vector<probe::ProbeResultPtr> out;
  for (const auto& r : results_) out.push_back(probe::ResultValue(r));
  results_.clear();
  return out;
}

common::Status SimulatedProbe::RunProbe(gcode::GCodeCommand& gcmd) {
  auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(TRY(printer_->LookupObject("toolhead")));
  if (!th) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  std::vector<double> pos = th->GetPosition();
  // The target is the current position with only Z replaced, so from X50 Y60 Z5 the head goes to
  // X50 Y60 Z0 and any extra axes stay put. At Z = 0 no move is queued and the probe speed is not
  // looked up.
  if (pos.size() > 2 && pos[2] != 0) {
    pos[2] = 0;
    const probe::ProbeParams params = TRY(GetProbeParams(&gcmd));
    RETURN_IF_ERROR(th->Move(pos, params.ProbeSpeed));
  }
  // Runs even without a descent, so moves queued earlier are also finished before the result is
  // recorded.
  th->WaitMoves();
  const double x = !pos.empty() ? pos[0] : 0;
  const double y = pos.size() > 1 ? pos[1] : 0;
  // Both coordinate triples get the tool head's own X and Y with Z 0; the probe's offsets are not
  // applied here.
  results_.emplace_back(x, y, 0.0, x, y, 0.0);
  return common::Ok();
}

value::Value SimulatedProbe::GetStatus(double) {
  const auto& last = cmd_helper_->LastProbePosition();
  return Map{{"name", cmd_helper_->Name()},
             {"last_query", cmd_helper_->LastState()},
             {"last_probe_position", Value(std::vector<double>(last.begin(), last.end()))},
             {"last_z_result", cmd_helper_->LastZResult()},
             {"force_g", 0.0},
             {"tare_counts", 0}};
}

// ---- Temperature sensor ----------------------------------------------------------------

void SimulatedSensor::SetupCallback(heaters::TemperatureCallback callback) {
  // Copying the pointer keeps `this` out of the handler, which therefore does not depend on the
  // sensor's lifetime, only on the printer's.
  configfile::Printer* printer = printer_;
  printer_->RegisterEventHandler("zelto:ready", [printer, callback](std::span<const Value>) -> common::Result<Value> {
    callback(printer->GetReactor()->Monotonic(), 21.0);
    return Value();
  });
}

common::Result<heaters::SensorPtr> NewSimulatedSensor(const configfile::ConfigWrapper& config) {
  // Unlike ReadAllOptions, this touches only the listed names, so the section's other options are
  // left for their own readers. The default lets absent options pass.
  for (const char* option : kSensorOptions) (void)TRY(config.Get(option, configfile::Default("")));
  return heaters::SensorPtr(std::make_shared<SimulatedSensor>(config.GetPrinter()));
}

// ---- Filament sensor ---------------------------------------------------------------------

common::Result<std::shared_ptr<SimulatedFilamentSensor>> SimulatedFilamentSensor::New(
    const configfile::ConfigWrapper& config) {
  std::shared_ptr<SimulatedFilamentSensor> s(new SimulatedFilamentSensor());
  s->printer_ = config.GetPrinter();
  s->name_ = config.GetName();
  RETURN_IF_ERROR(ReadAllOptions(config));
  auto* printer = dynamic_cast<printer::Printer*>(s->printer_);
  auto wh = std::dynamic_pointer_cast<webhooks::WebHooks>(TRY(s->printer_->LookupObject("webhooks")));
  if (!wh || printer == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  }
  // The endpoint and command handlers below outlive this function, so they hold the sensor weakly
  // and check it on each call.
  std::weak_ptr<SimulatedFilamentSensor> weak = s;
  // Status maps are taken on the reactor only; the request waits for it there.
  auto respond = [weak, printer](webhooks::WebRequest& req) -> common::Status {
    auto status = TRY(webhooks::CallOnReactor(*printer, req.GetClientConnection(), [weak]() -> common::Result<Value> {
      auto self = weak.lock();
      if (!self) return common::Fail(webhooks::WebRequestErrorf("filament sensor is gone"));
      return self->GetStatus(self->printer_->GetReactor()->Monotonic());
    }));
    return req.Send(std::move(status));
  };
  // Every path gives the same answer, the current status. For a section "optical_encoder left" the
  // first path is "optical_encoder left/fetch".
  for (const char* suffix : kEncoderEndpoints) RETURN_IF_ERROR(wh->RegisterEndpoint(s->name_ + "/" + suffix, respond));
  auto gcode = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(s->printer_->LookupObject("gcode")));
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  for (const char* cmd : kEncoderCommands) {
    // The last word of the section name selects the sensor, as in ENCODER=left, so several sensors
    // can share the same command names.
    RETURN_IF_ERROR(gcode->RegisterMuxCommand(
        cmd, "ENCODER", configfile::SectionLastWord(s->name_),
        [weak](gcode::GCodeCommand& g) -> common::Status {
          auto self = weak.lock();
          // A command for a sensor that is gone succeeds silently, whereas a status request in
          // that case gets an error.
          return self ? self->Command(g) : common::Ok();
        },
        ""));
  }
  return s;
}

common::Status SimulatedFilamentSensor::Command(gcode::GCodeCommand& gcmd) {
  // The present flag is the default, so a command without ENABLE changes nothing. Any nonzero
  // value enables, and a value that fails to parse returns before the flag is stored.
  const std::int64_t enable = TRY(gcmd.GetIntDefault("ENABLE", enabled_.load() ? 1 : 0));
  enabled_.store(enable != 0);
  return common::Ok();
}

value::Value SimulatedFilamentSensor::GetStatus(double eventtime) {
  return Map{{"eventtime", eventtime},
             {"enabled", enabled_.load()},
             {"has_filament", true},
             {"encoder_travel", Value(std::vector<double>{0.0, 0.0})},
             {"extruder_travel", Value(std::vector<double>{0.0, 0.0})},
             {"encoder_position", 0.0}};
}

// ---- Loaders -------------------------------------------------------------------------------

configfile::ObjectPtr LoadSimulatedProbe(const configfile::ConfigWrapper& config) {
  return RaiseOnError(SimulatedProbe::New(config));
}

configfile::ObjectPtr LoadSimulatedFilamentSensor(const configfile::ConfigWrapper& config) {
  return RaiseOnError(SimulatedFilamentSensor::New(config));
}

}  // namespace zelto::time_calculator
