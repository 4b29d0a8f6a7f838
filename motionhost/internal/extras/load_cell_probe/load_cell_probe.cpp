/*
 * Builds a load cell probe from its config section and decides for each request whether the board
 * or the host paces the probing. Construction goes from the sensor to the load cell, the trigger
 * and its filter, then to the moves, and last to the sessions that use them. A request goes to the
 * deferred session only if the command asks for it and a context can be made; otherwise it goes to
 * the averaging session over single taps. Tare counts from the board come back through a callback
 * that updates the load cell and the filter together. An unnamed section becomes "probe" at once,
 * while a named one waits for the connect event.
 */
#include "motionhost/internal/extras/load_cell_probe/load_cell_probe.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::load_cell_probe {

namespace {

// DeferredUnavailableReason looks this command up on the board to learn whether the firmware has
// the engine; nothing is sent with it here.
constexpr const char* kDeferredProbeFormat =
    "config_deferred_probe oid=%c z_count=%c ta_oid=%c trsync_oid=%c trigger_reason=%c error_reason=%c";
constexpr const char* kNoDeferredObject = "the MCU deferred probe object is not available";
constexpr int kSectionSections = 4;

// Success with a default-made value, for an event handler that has nothing to return.
common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

// The load cell's sensor as the analog trigger's sensor, on the sensor's board.
class TriggerSensor final : public trigger_analog::SensorWithMCU, public trigger_analog::FractionalRateSensor {
 public:
  TriggerSensor(load_cell::SensorPtr sensor, load_cell::TriggerAnalogSensor& trigger_side, mcu::MCU& board)
      : sensor_(std::move(sensor)), trigger_side_(trigger_side), board_(board) {}
  int GetSamplesPerSecond() override { return sensor_->GetSamplesPerSecond(); }
  double GetSamplesPerSecondFloat() override { return SensorSamplesPerSecond(*sensor_); }
  std::string LookupSensorError(int code) override { return trigger_side_.LookupSensorError(code); }
  void SetupTriggerAnalog(int oid) override { trigger_side_.SetupTriggerAnalog(oid); }
  mcu::MCU* GetMcu() override { return &board_; }

 private:
  load_cell::SensorPtr sensor_;
  // New passes the same object here as in sensor_, whose shared ownership keeps this reference
  // valid.
  load_cell::TriggerAnalogSensor& trigger_side_;
  mcu::MCU& board_;
};

}  // namespace

// Later parts take references to earlier ones, so the order of the steps matters. A step that
// fails returns its error and the half-built probe is dropped.
common::Result<std::shared_ptr<LoadCellPrinterProbe>> LoadCellPrinterProbe::New(const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<LoadCellPrinterProbe> p(new LoadCellPrinterProbe());
  p->printer_ = printer;
  auto sensor = TRY(load_cell::NewSensorFromConfig(config));
  p->name_ = configfile::SectionLastWord(config.GetName());
  // Any section name other than the plain one counts as named. This later selects the LOAD_CELL
  // form of the commands and puts off the claim on "probe" until connect.
  p->is_named_ = config.GetName() != "load_cell_probe";
  p->load_cell_ = TRY(load_cell::LoadCell::New(config, sensor));
  p->deferred_tare_settle_ =
      TRY(config.GetFloat("deferred_tare_settle", configfile::Default(0.2), configfile::Min(0.0), configfile::Max(2.0)));
  // In grams; GetTarePolicy turns it into counts when the cell has a scale.
  p->deferred_tare_spread_ = TRY(config.GetFloat("deferred_tare_spread", configfile::Default(60.0), configfile::Min(0.0)));
  p->deferred_tare_retries_ =
      TRY(config.GetInt("deferred_tare_retries", configfile::Default(3), configfile::Min(0), configfile::Max(8)));
  // The probe takes its sensor's board as its own. Deferred probing later requires the steppers to
  // be on this same board.
  p->mcu_ = sensor->GetMcu()->Board();
  if (p->mcu_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: sensor MCU has wrong type"));
  p->config_helper_ = TRY(LoadCellProbeConfigHelper::New(config, *p->load_cell_));
  // A sensor that can only stream samples to the host is not enough, since the trigger is set up
  // on the sensor itself.
  auto* trigger_side = dynamic_cast<load_cell::TriggerAnalogSensor*>(sensor.get());
  if (trigger_side == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: sensor does not support trigger_analog"));
  }
  p->trigger_ = TRY(trigger_analog::MCUTriggerAnalog::New(std::make_shared<TriggerSensor>(sensor, *trigger_side, *p->mcu_)));
  // The filter is made on the trigger's command queue, so its settings and the trigger's commands
  // share one order.
  p->sos_filter_ = trigger_analog::MCUSosFilter::New(*p->mcu_, p->trigger_->GetCommandQueue(), kSectionSections);
  p->trigger_->SetupSosFilter(p->sos_filter_);
  // The probe owns the trigger and the trigger keeps the callback, so a shared pointer in the
  // callback would form a cycle and the probe would never be freed.
  std::weak_ptr<LoadCellPrinterProbe> weak = p;
  p->trigger_->SetTareCallback([weak](double, std::int64_t counts) {
    if (auto self = weak.lock()) self->HandleMCUTare(counts);
  });
  p->filter_helper_ = TRY(ContinuousTareFilterHelper::New(config, *sensor, p->sos_filter_));
  p->param_helper_ = TRY(probe::ProbeParameterHelper::New(config));
  p->probe_offsets_ = TRY(probe::ProbeOffsetsHelper::New(config));
  p->probing_move_ = TRY(LoadCellProbingMove::New(config, *p->load_cell_, p->trigger_, p->param_helper_,
                                                  *p->filter_helper_, *p->config_helper_));
  // Calling an empty std::function throws, so an unset factory is skipped. The engine then stays
  // null and GetDeferredContext returns nothing.
  if (NewDeferredEngine) p->mcu_probe_ = NewDeferredEngine(*printer, p->trigger_);
  std::optional<std::string> mux_name;
  if (p->is_named_) mux_name = p->name_;
  // The helper gets a plain pointer to the probe that owns it, and so does not keep the probe
  // alive.
  p->cmd_helper_ = TRY(probe::ProbeCommandHelper::New(config, p.get(), nullptr, true, mux_name));
  p->tapping_move_ = TRY(TappingMove::New(config, *p->probing_move_));
  p->tap_session_ = std::make_shared<TapSession>(printer, *p->tapping_move_, p->probe_offsets_, p->param_helper_, *p);
  // The factory below does not extend the life of the tap session. Once that session is gone, a
  // start fails with an error instead of using freed memory.
  std::weak_ptr<TapSession> taps = p->tap_session_;
  p->probe_session_ = probe::SampleAveragingHelper::New(
      config, p->param_helper_, [taps](gcode::GCodeCommand& gcmd) -> common::Result<probe::HardwareProbeSessionPtr> {
        auto t = taps.lock();
        if (!t) return common::Fail(errors::NewCommandError("Internal probe error - start/end probe session mismatch"));
        return t->StartProbeSession(gcmd);
      });
  p->deferred_session_ = std::make_shared<DeferredProbeSession>(printer, *p, p->tap_session_, p->probe_session_);
  RETURN_IF_ERROR(p->RegisterCommands(config));
  // A named probe must know how many other sections there are before it can take the name "probe",
  // so it decides at connect.
  if (p->is_named_) {
    printer->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) {
      if (auto self = weak.lock()) self->RegisterDefaultProbe();
      return Done();
    });
  } else {
    // Only the unnamed section makes the homing endstop; for a named probe this pointer stays
    // null.
    p->virtual_endstop_ = TRY(probe::HomingViaProbeHelper::New(config, p->probe_offsets_.GetZOffset(), nullptr));
    RETURN_IF_ERROR(printer->AddObject("probe", p));
  }
  return p;
}

// The handlers keep a plain `this`, so the probe has to live as long as the dispatcher can call
// them.
common::Status LoadCellPrinterProbe::RegisterCommands(const configfile::ConfigWrapper& config) {
  auto obj = TRY(printer_->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(obj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  (void)config;
  const struct {
    const char* name;
    gcode::Handler handler;
    const char* help;
  } commands[] = {
      {"LOAD_CELL_TEST_TAP", [this](gcode::GCodeCommand& g) { return CmdLoadCellTestTap(g); },
       "Tap the load cell probe to verify operation"},
      {"LOAD_CELL_UPDATE_RANGE", [this](gcode::GCodeCommand& g) { return CmdLoadCellUpdateRange(g); },
       "Update range of the probe"},
  };
  for (const auto& c : commands) {
    if (is_named_) {
      // Named probes share the command names and are told apart by the parameter:
      // LOAD_CELL_TEST_TAP LOAD_CELL=left reaches the probe called "left".
      RETURN_IF_ERROR(gcode->RegisterMuxCommand(c.name, "LOAD_CELL", name_, c.handler, c.help));
    } else {
      RETURN_IF_ERROR(gcode->RegisterCommand(c.name, c.handler, {gcode::Desc(c.help)}));
    }
  }
  return common::Ok();
}

void LoadCellPrinterProbe::RegisterDefaultProbe() {
  // A "probe" object that already exists is left in place, whoever registered it.
  if (printer_->LookupObjectDefault("probe", nullptr)) return;
  std::vector<std::string> names;
  for (const auto& o : printer_->LookupObjects("load_cell_probe")) {
    // The space in the prefix keeps out sections such as load_cell_probe_mux, which begin with the
    // same text.
    if (o.name == "load_cell_probe" || o.name.starts_with("load_cell_probe ")) names.push_back(o.name);
  }
  // This probe counts itself, so one name means it is alone. With two, each probe gets here at
  // connect, and neither takes the default.
  if (names.size() < 2) {
    logging::Infof("load_cell_probe: using '%s' as the default probe", name_);
    // Needs the probe to be owned by a shared pointer already, which New sees to.
    if (auto st = printer_->AddObject("probe", shared_from_this()); !st) {
      logging::Exceptionf("load_cell_probe: %s", st.error().Message());
    }
    return;
  }
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  logging::Infof(
      "load_cell_probe: several probes configured (%s) and no 'probe' object - add [load_cell_probe_mux] with a "
      "'probes:' list to select the default probe",
      joined);
}

// Brings the host in line with a tare the board has made, so that grams on the host and the
// filter's input start from the same zero.
void LoadCellPrinterProbe::HandleMCUTare(std::int64_t counts) {
  load_cell_->Tare(static_cast<double>(counts));
  auto grams_per_count = config_helper_->GetGramsPerCount();
  // The load cell has its new tare by now, but without a scale the filter keeps its former offset.
  if (!grams_per_count) {
    logging::Exceptionf("load_cell_probe: failed to apply the mcu tare count %d on the host", counts);
    return;
  }
  // The offset is the tare count negated: a count of 120000 gives -120000, which brings a reading
  // of 120000 to zero when added.
  sos_filter_->SetOffsetScale(-counts, kForceScale * *grams_per_count, false);
}

common::Result<probe::ProbeSessionPtr> LoadCellPrinterProbe::StartProbeSession(gcode::GCodeCommand& gcmd) {
  // A context is tried only if the command asks for deferred probing. The one made here is just a
  // test and is dropped at once, which is harmless because it has taken no sampling hold. A
  // failure of DeferredRequested goes to the caller and does not fall back to the host.
  if (TRY(DeferredRequested(gcmd)) && GetDeferredContext()) return deferred_session_->StartProbeSession();
  return StartHostProbeSession(gcmd);
}

common::Result<probe::ProbeSessionPtr> LoadCellPrinterProbe::StartHostProbeSession(gcode::GCodeCommand& gcmd) {
  return probe_session_->StartProbeSession(gcmd);
}

// The first check that fails gives the reason. The tests run from the firmware to the engine and
// then to the steppers, since the stepper lists mean little without an engine. Nothing is cached,
// so the answer follows the present state.
std::string LoadCellPrinterProbe::DeferredUnavailableReason() {
  if (!mcu_->TryLookupCommand(kDeferredProbeFormat)) return "the firmware does not support the deferred move engine";
  if (!mcu_probe_) return kNoDeferredObject;
  if (!mcu_probe_->Available()) {
    const std::string reason = mcu_probe_->Reason();
    // An engine may be unavailable without saying why; an empty text would be read as usable, so a
    // general one takes its place.
    return reason.empty() ? kNoDeferredObject : reason;
  }
  auto th = printer_->LookupAs<toolhead::ToolHead>("toolhead");
  if (!th || !th->GetKinematics()) return "the kinematics does not expose travel steppers";
  const auto z_steppers = mcu_probe_->ZSteppers();
  if (z_steppers.empty()) return "the toolhead does not expose any Z steppers";
  if (z_steppers.size() > static_cast<std::size_t>(DeferredMaxZ)) {
    return common::Sprintf("the toolhead has %d Z steppers, the deferred move engine supports at most %d",
                           z_steppers.size(), DeferredMaxZ);
  }
  const auto travel = DeferredTravelSteppers(*th->GetKinematics());
  if (travel.empty()) return "the kinematics does not expose travel steppers";
  if (travel.size() > static_cast<std::size_t>(DeferredMaxTravel)) {
    return common::Sprintf("the toolhead has %d travel steppers, the deferred move engine supports at most %d",
                           travel.size(), DeferredMaxTravel);
  }
  // The engine needs separate steppers for travel and for Z. On a delta machine each tower takes
  // part in both, so deferred probing is ruled out there.
  for (const auto& st : travel) {
    if (std::find(z_steppers.begin(), z_steppers.end(), st) != z_steppers.end()) {
      return "the kinematics uses the same steppers for travel and Z movement";
    }
  }
  // The list holds addresses, which avoids copying the two vectors. One stepper on another board
  // is enough to rule the engine out.
  for (const auto* list : {&z_steppers, &travel}) {
    for (const auto& st : *list) {
      if (st->GetMcu() != mcu_) return "the probe and the toolhead steppers are on different MCUs";
    }
  }
  return "";
}

deferred_probe::ContextPtr LoadCellPrinterProbe::GetDeferredContext() {
  // The cheap tests come first, so a probe without an engine skips the firmware and stepper
  // checks.
  if (!mcu_probe_ || !mcu_probe_->Available() || !DeferredUnavailableReason().empty()) return nullptr;
  auto ctx = DeferredProbeContext::New(*this);
  // A context that cannot be made counts as an unavailable engine, so StartProbeSession goes on
  // with the host session.
  if (!ctx) {
    logging::Exceptionf("load_cell_probe: cannot create the deferred context");
    return nullptr;
  }
  return *ctx;
}

value::Value LoadCellPrinterProbe::GetStatus(double eventtime) {
  value::Map st;
  // Kept in a variable because Find returns pointers into it.
  const value::Value helper = cmd_helper_->GetStatus(eventtime);
  for (const char* key : {"name", "last_query", "last_probe_position", "last_z_result"}) {
    if (const value::Value* v = helper.Find(key)) st.Set(key, *v);
  }
  // The load cell's values are set first and the tapping move's last. A part that is not a map
  // adds nothing.
  for (const value::Value& part : {load_cell_->GetStatus(eventtime), tapping_move_->GetStatus(eventtime)}) {
    if (!part.IsMap()) continue;
    for (const auto& [k, v] : part.AsMap()) st.Set(k, v);
  }
  return st;
}

// The timeout applies to each tap, not to the whole test: 3 taps at 30 seconds can take about 90
// seconds. The first tap that is missed ends the command with an error.
common::Status LoadCellPrinterProbe::CmdLoadCellTestTap(gcode::GCodeCommand& gcmd) {
  const auto taps = TRY(gcmd.GetIntOpts("TAPS", 3, true, {gcode::Min(1), gcode::Max(10)}));
  const double timeout = TRY(gcmd.GetFloatOpts("TIMEOUT", 30, true, {gcode::Min(1), gcode::Max(120)}));
  gcmd.RespondInfo(common::Sprintf("Tap the load cell %d times:", taps), true);
  reactor::Reactor* r = printer_->GetReactor();
  for (std::int64_t i = 0; i < taps; ++i) {
    const double t = TRY(probing_move_->ProbingTest(gcmd, timeout));
    // A time of 0 stands for no tap within the timeout.
    if (t == 0) return common::Fail(errors::NewCommandError("Test timeout out"));
    gcmd.RespondInfo("Tap Detected!", true);
    // Other reactor work can run during this pause, and the next test does not start right on top
    // of this tap.
    r->Pause(r->Monotonic() + 0.2);
  }
  gcmd.RespondInfo(common::Sprintf("Test complete, %d taps detected", taps), true);
  return common::Ok();
}

common::Status LoadCellPrinterProbe::CmdLoadCellUpdateRange(gcode::GCodeCommand& gcmd) {
  return probing_move_->PauseAndTare(gcmd);
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return configfile::ObjectPtr(TRY(LoadCellPrinterProbe::New(config)));
}

// Both kinds of section are built the same way, since New tells them apart by the full section
// name.
common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  return LoadConfig(config);
}

void Register() {
  // New picks its sensor from these types, so they have to be registered before a section is
  // loaded.
  load_cell::RegisterSensorTypes();
  printer::RegisterModule("load_cell_probe", printer::Module{LoadConfig, LoadConfigPrefix});
}

}  // namespace zelto::load_cell_probe
