/*
 * Wires the motion host together: it registers the optional modules and kinematics models and
 * fills the hooks through which one package calls into another. InstallAll does this once per
 * process, and it has to run before anything uses those hooks. The small adapter classes translate
 * between interfaces declared on two sides: a microcontroller for the configuration's deprecation
 * notices, the macro template evaluator for outputs, and a deferred tap session for the bed mesh.
 * Each adapter forwards its calls and holds nothing but the wrapped object.
 */
#include "motionhost/internal/modules/modules.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/extras/canbus_ids/canbus_ids.h"
#include "motionhost/internal/extras/canbus_stats/canbus_stats.h"
#include "motionhost/internal/extras/deferred_probe/mcu_probe.h"
#include "motionhost/internal/extras/deferred_probe/session.h"
#include "motionhost/internal/extras/deferred_retract/deferred_retract.h"
#include "motionhost/internal/extras/load_cell/load_cell.h"
#include "motionhost/internal/extras/load_cell_probe/load_cell_probe.h"
#include "motionhost/internal/extras/load_cell_probe/deferred.h"
#include "motionhost/internal/extras/load_cell_probe_mux/load_cell_probe_mux.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analogs.h"
#include "motionhost/internal/extras/dravik3d/dravik3d.h"
#include "motionhost/internal/extras/error_mcu/error_mcu.h"
#include "motionhost/internal/extras/ethernet_stats/ethernet_stats.h"
#include "motionhost/internal/extras/force_move/force_move.h"
#include "motionhost/internal/extras/homing/homing.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/manual_stepper/manual_stepper.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/extras/motion_report/motion_report.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/extras/bltouch/bltouch.h"
#include "motionhost/internal/extras/homing_override/homing_override.h"
#include "motionhost/internal/extras/safe_z_home/safe_z_home.h"
#include "motionhost/internal/extras/smart_effector/smart_effector.h"
#include "motionhost/internal/extras/endstop_phase/endstop_phase.h"
#include "motionhost/internal/extras/display/display.h"
#include "motionhost/internal/extras/display_status/display_status.h"
#include "motionhost/internal/extras/menu/menu.h"
#include "motionhost/internal/extras/dotstar/dotstar.h"
#include "motionhost/internal/extras/led/led.h"
#include "motionhost/internal/extras/neopixel/neopixel.h"
#include "motionhost/internal/extras/pca9533/pca9533.h"
#include "motionhost/internal/extras/pca9632/pca9632.h"
#include "motionhost/internal/extras/probe_eddy_current/eddy_probe.h"
#include "motionhost/internal/extras/temperature_probe/temperature_probe.h"
#include "motionhost/internal/extras/query_endstops/query_endstops.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/extras/adc_scaled/adc_scaled.h"
#include "motionhost/internal/extras/ads1x1x/ads1x1x.h"
#include "motionhost/internal/extras/adc_temperature/adc_temperature.h"
#include "motionhost/internal/extras/ds18b20/ds18b20.h"
#include "motionhost/internal/extras/aht10/aht10.h"
#include "motionhost/internal/extras/bme280/bme280.h"
#include "motionhost/internal/extras/htu21d/htu21d.h"
#include "motionhost/internal/extras/lm75/lm75.h"
#include "motionhost/internal/extras/sht3x/sht3x.h"
#include "motionhost/internal/extras/spi_temperature/spi_temperature.h"
#include "motionhost/internal/extras/heater_bed/heater_bed.h"
#include "motionhost/internal/extras/heater_generic/heater_generic.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/query_adc/query_adc.h"
#include "motionhost/internal/extras/statistics/statistics.h"
#include "motionhost/internal/extras/temperature_host/temperature_host.h"
#include "motionhost/internal/extras/temperature_mcu/temperature_mcu.h"
#include "motionhost/internal/extras/temperature_sensor/temperature_sensor.h"
#include "motionhost/internal/extras/thermistor/thermistor.h"
#include "motionhost/internal/extras/axis_twist_compensation/axis_twist_compensation.h"
#include "motionhost/internal/extras/bed_mesh/bed_mesh.h"
#include "motionhost/internal/extras/bed_screws/bed_screws.h"
#include "motionhost/internal/extras/bed_tilt/bed_tilt.h"
#include "motionhost/internal/extras/board_pins/board_pins.h"
#include "motionhost/internal/extras/duplicate_pin_override/duplicate_pin_override.h"
#include "motionhost/internal/extras/multi_pin/multi_pin.h"
#include "motionhost/internal/extras/output_pin/output_pin.h"
#include "motionhost/internal/extras/output_pin/template_eval.h"
#include "motionhost/internal/extras/pulse_counter/pulse_counter.h"
#include "motionhost/internal/extras/pwm_cycle_time/pwm_cycle_time.h"
#include "motionhost/internal/extras/pwm_tool/pwm_tool.h"
#include "motionhost/internal/extras/quad_gantry_level/quad_gantry_level.h"
#include "motionhost/internal/extras/samd_sercom/samd_sercom.h"
#include "motionhost/internal/extras/screws_tilt_adjust/screws_tilt_adjust.h"
#include "motionhost/internal/extras/servo/servo.h"
#include "motionhost/internal/extras/sx1509/sx1509.h"
#include "motionhost/internal/extras/replicape/replicape.h"
#include "motionhost/internal/extras/dac/dac.h"
#include "motionhost/internal/extras/skew_correction/skew_correction.h"
#include "motionhost/internal/extras/static_digital_output/static_digital_output.h"
#include "motionhost/internal/extras/static_pwm_clock/static_pwm_clock.h"
#include "motionhost/internal/extras/virtual_pins/virtual_pins.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/extras/gcode_macro/template_evaluator.h"
#include "motionhost/internal/extras/save_variables/save_variables.h"
#include "motionhost/internal/extras/delayed_gcode/delayed_gcode.h"
#include "motionhost/internal/extras/delta_calibrate/delta_calibrate.h"
#include "motionhost/internal/extras/respond/respond.h"
#include "motionhost/internal/extras/input_shaper/input_shaper.h"
#include "motionhost/internal/extras/adxl345/adxl345.h"
#include "motionhost/internal/extras/angle/angle.h"
#include "motionhost/internal/extras/bmi160/bmi160.h"
#include "motionhost/internal/extras/icm20948/icm20948.h"
#include "motionhost/internal/extras/lis2dw/lis2dw.h"
#include "motionhost/internal/extras/lis3dh/lis3dh.h"
#include "motionhost/internal/extras/mpu9250/mpu9250.h"
#include "motionhost/internal/extras/resonance_tester/resonance_tester.h"
#include "motionhost/internal/extras/extruder_stepper/extruder_stepper.h"
#include "motionhost/internal/extras/tmc2130/tmc2130.h"
#include "motionhost/internal/extras/tmc2208/tmc2208.h"
#include "motionhost/internal/extras/tmc2240/tmc2240.h"
#include "motionhost/internal/extras/tmc2660/tmc2660.h"
#include "motionhost/internal/extras/tmc5160/tmc5160.h"
#include "motionhost/internal/extras/tmc2209/tmc2209.h"
#include "motionhost/internal/extras/controller_fan/controller_fan.h"
#include "motionhost/internal/extras/fan/fan.h"
#include "motionhost/internal/extras/fan_generic/fan_generic.h"
#include "motionhost/internal/extras/heater_fan/heater_fan.h"
#include "motionhost/internal/extras/homing_heaters/homing_heaters.h"
#include "motionhost/internal/extras/pid_calibrate/pid_calibrate.h"
#include "motionhost/internal/extras/temperature_combined/temperature_combined.h"
#include "motionhost/internal/extras/temperature_fan/temperature_fan.h"
#include "motionhost/internal/extras/verify_heater/verify_heater.h"
#include "motionhost/internal/extras/aio_executor/aio_executor.h"
#include "motionhost/internal/extras/firmware_retraction/firmware_retraction.h"
#include "motionhost/internal/extras/gcode_arcs/gcode_arcs.h"
#include "motionhost/internal/extras/gcode_move/gcode_move.h"
#include "motionhost/internal/extras/idle_timeout/idle_timeout.h"
#include "motionhost/internal/extras/tuning_tower/tuning_tower.h"
#include "motionhost/internal/extras/buttons/buttons.h"
#include "motionhost/internal/extras/exclude_object/exclude_object.h"
#include "motionhost/internal/extras/gcode_button/gcode_button.h"
#include "motionhost/internal/extras/powerloss/powerloss.h"
#include "motionhost/internal/extras/dravled/dravled.h"
#include "motionhost/internal/extras/dravik_feeder/dravik_feeder.h"
#include "motionhost/internal/extras/filament_motion_sensor/filament_motion_sensor.h"
#include "motionhost/internal/extras/filament_switch_sensor/switch_sensor.h"
#include "motionhost/internal/extras/hall_filament_width_sensor/hall_filament_width_sensor.h"
#include "motionhost/internal/extras/palette2/palette2.h"
#include "motionhost/internal/extras/tsl1401cl_filament_width_sensor/tsl1401cl_filament_width_sensor.h"
#include "motionhost/internal/extras/dravik_magnetic_filament_sensor/sensor.h"
#include "motionhost/internal/extras/pause_resume/pause_resume.h"
#include "motionhost/internal/extras/print_stats/print_stats.h"
#include "motionhost/internal/extras/sdcard_loop/sdcard_loop.h"
#include "motionhost/internal/extras/virtual_sdcard/virtual_sdcard.h"
#include "motionhost/internal/extras/z_thermal_adjust/z_thermal_adjust.h"
#include "motionhost/internal/extras/z_tilt/z_tilt.h"
#include "motionhost/internal/kinematics/extruder/printer_extruder.h"
#include "motionhost/internal/toolhead/toolhead_objects.h"
#include "motionhost/internal/kinematics/cartesian/cartesian.h"
#include "motionhost/internal/kinematics/corexy/corexy.h"
#include "motionhost/internal/kinematics/corexz/corexz.h"
#include "motionhost/internal/kinematics/delta/delta.h"
#include "motionhost/internal/kinematics/deltesian/deltesian.h"
#include "motionhost/internal/kinematics/hybrid_corexy/hybrid_corexy.h"
#include "motionhost/internal/kinematics/hybrid_corexz/hybrid_corexz.h"
#include "motionhost/internal/kinematics/generic_cartesian/generic_cartesian.h"
#include "motionhost/internal/kinematics/polar/polar.h"
#include "motionhost/internal/kinematics/rotary_delta/rotary_delta.h"
#include "motionhost/internal/kinematics/winch/winch.h"
#include "motionhost/internal/kinematics/extruder/dummy_extruder.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/kinematics/none/none.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/stepper.h"
#include "motionhost/internal/time_calculator/calculator.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "motionhost/internal/zelto/runloop.h"

namespace zelto::modules {
namespace {

// The configuration object's view of a microcontroller, for the deprecation notice.
class McuView final : public configfile::MCU {
 public:
  // Explicit, so that a microcontroller does not turn into a view by accident; the view borrows
  // the object and takes no ownership.
  explicit McuView(mcu::MCU& mcu) : mcu_(mcu) {}
  std::string GetName() const override { return mcu_.GetName(); }
  value::Value GetStatus(double eventtime) override { return mcu_.GetStatus(eventtime); }

 private:
  // A plain reference: the view must not outlive the microcontroller it was built from.
  mcu::MCU& mcu_;
};

// Installed below as the stepper package's hook for reporting that a board's firmware lacks a
// newer feature or uses an old one. It is a notice and not a check, so it returns nothing and
// stays silent when there is nowhere to record it.
void NoteDeprecatedMcuCode(mcu::MCU& mcu, const std::string& feature) {
  printer::Printer* printer = mcu.GetPrinter();
  if (printer == nullptr) return;
  // Looks the object up by name with a null default, so a printer without a "configfile" object
  // gives null here instead of a lookup error. The cast also gives null when the object under that
  // name is of another type, and both cases end in the return below.
  auto config = std::dynamic_pointer_cast<configfile::PrinterConfig>(printer->LookupObjectDefault("configfile", nullptr));
  if (!config) return;
  // The view lives on the stack and is gone when this function returns, so DeprecateMCUCode may
  // use it during the call but must not keep a reference to it.
  McuView view(mcu);
  config->DeprecateMCUCode(view, feature, std::nullopt);
}

// The macro module's template evaluator as the outputs see it. An output is one binding
// of the evaluator, identified by its address (outputs live as long as the printer
// objects that hold the evaluator).
class OutputTemplateEvaluator final : public extras::output_pin::TemplateEvaluator {
 public:
  // Takes over the caller's share of the evaluator, which keeps it alive for as long as an output
  // still holds this adapter.
  explicit OutputTemplateEvaluator(std::shared_ptr<gcode_macro::PrinterTemplateEvaluator> eval)
      : eval_(std::move(eval)) {}
  common::Status SetTemplate(const void* owner, gcode::GCodeCommand& gcmd,
                             extras::output_pin::TemplateTextCallback text,
                             extras::output_pin::TemplateFlushCallback flush) override {
    // The address becomes the binding's key. It passes through uintptr_t because a pointer cannot
    // be static_cast straight to an integer. Two live outputs have different addresses and so
    // different keys; setting a template again from the same output reuses its key.
    const auto id = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(owner));
    // The key travels as an integer value because the evaluator identifies its bindings by
    // value::Value, not by pointer. Both callbacks are moved on, so they must not be touched after
    // this call.
    return eval_->SetTemplate(value::Value(id), gcmd, std::move(text), std::move(flush));
  }

 private:
  // Shared with other holders of the evaluator; the bindings live in the evaluator, so several
  // adapters around one evaluator see the same ones.
  std::shared_ptr<gcode_macro::PrinterTemplateEvaluator> eval_;
};

// Has the signature of the output module's EnsureTemplateEvaluator hook, to which InstallAll
// assigns it.
common::Result<std::shared_ptr<extras::output_pin::TemplateEvaluator>> EnsureOutputTemplateEvaluator(
    const configfile::ConfigWrapper& config) {
  // TRY hands a failure straight back to the caller, so no adapter is ever built around a missing
  // evaluator.
  auto eval = TRY(gcode_macro::EnsureTemplateEvaluator(config));
  // Each call makes a new adapter. That is harmless because the adapter has no state of its own
  // and the keys come from the outputs' addresses.
  return std::make_shared<OutputTemplateEvaluator>(std::move(eval));
}

// The bed mesh's view of a deferred tap session.
class BedMeshTapSession final : public bed_mesh::DeferredTapSession {
 public:
  // Expects a non-null session, since both methods dereference it without a test;
  // NewBedMeshTapSession passes one only after its creation succeeded.
  explicit BedMeshTapSession(deferred_probe::DeferredTapSessionPtr session) : session_(std::move(session)) {}
  common::Result<std::vector<std::vector<bed_mesh::ProbeResult>>> Run(const std::vector<bed_mesh::Point>& points) override {
    // Results and errors go back as they come. No conversion is written here, so the session's
    // result type has to stay convertible to the one bed_mesh declares.
    return session_->Run(points);
  }
  // Only forwards the request; how and when a running session stops is up to the session itself.
  void RequestCancel() override { session_->RequestCancel(); }

 private:
  deferred_probe::DeferredTapSessionPtr session_;
};

// Bridges the bed mesh, which knows a context and a session only through its own interfaces, to
// the deferred probe package. It unwraps the context, creates the real session and wraps that in
// the mesh's interface. InstallAll assigns it to bed_mesh::NewDeferredTapSession.
common::Result<bed_mesh::DeferredTapSessionPtr> NewBedMeshTapSession(printer::Printer& printer,
                                                                     bed_mesh::DeferredProbeContextPtr context,
                                                                     gcode::GCodeCommand& gcmd, double horizontal_move_z,
                                                                     double speed, double retract_dist) {
  // The context arrives as the bed mesh's type and has to be a deferred_probe::Context underneath.
  // A null context and one of another kind both give null here, so the single test below covers
  // the two.
  auto ctx = std::dynamic_pointer_cast<deferred_probe::Context>(context);
  if (!ctx) return common::Fail(deferred_probe::NewAbort("the probe offers no deferred probe context"));
  // The order of the last three arguments, all doubles, has to match on both sides: horizontal
  // move height, speed, retract distance. The compiler would not notice a swap.
  auto session = TRY(deferred_probe::NewDeferredTapSession(printer, ctx, gcmd, horizontal_move_z, speed, retract_dist));
  // The new object is converted to the mesh's pointer type by name, because the function returns a
  // Result and the conversion from the derived pointer is spelled out.
  return bed_mesh::DeferredTapSessionPtr(std::make_shared<BedMeshTapSession>(std::move(session)));
}

}  // namespace

void InstallAll() {
  // One flag for the whole process. Concurrent callers wait until the first has finished, so each
  // returns to a complete set of hooks. If the body threw, the flag would stay unset and the next
  // call would run it again from the top.
  static std::once_flag once;
  std::call_once(once, [] {
    extras::dravik3d::InstallClassifier();
    // The hooks are plain assignments, so a later assignment replaces an earlier one. Code that
    // reads them on another thread has to start after InstallAll has returned.
    runloop::AddEarlyObjects = [](printer::Printer* printer) { return webhooks::AddEarlyPrinterObjects(printer); };
    // The hook also receives the printer, but pins::AddPrinterObjects works from the configuration
    // alone, so the lambda drops that argument. The microcontroller hook after it does the same.
    runloop::AddPinObjects = [](printer::Printer*, const configfile::ConfigWrapper& config) {
      return pins::AddPrinterObjects(config);
    };
    runloop::AddMcuObjects = [](printer::Printer*, const configfile::ConfigWrapper& config) {
      return mcu::AddPrinterObjects(config);
    };
    // A new module needs its include above and its Register call in this list. Where a hook
    // belongs to a module, it is filled near that module's registration.
    extras::canbus_ids::Register();
    extras::canbus_stats::Register();
    extras::ethernet_stats::Register();
    extras::error_mcu::Register();
    // The namespace does not follow the directory: modules from internal/extras appear both under
    // extras:: and directly under zelto, so the call has to use the namespace that the module's
    // header declares.
    motion_queuing::Register();
    stepper_enable::Register();
    force_move::Register();
    motion_report::Register();
    query_endstops::Register();
    statistics::Register();
    heaters::Register();
    heater_bed::Register();
    heater_generic::Register();
    temperature_sensor::Register();
    adc_temperature::Register();
    thermistor::Register();
    temperature_mcu::Register();
    temperature_host::Register();
    ds18b20::Register();
    extras::spi_temperature::Register();
    extras::bme280::Register();
    extras::aht10::Register();
    extras::htu21d::Register();
    extras::sht3x::Register();
    extras::lm75::Register();
    query_adc::Register();
    extras::adc_scaled::Register();
    extras::ads1x1x::Register();
    extras::board_pins::Register();
    extras::duplicate_pin_override::Register();
    extras::multi_pin::Register();
    extras::output_pin::Register();
    extras::pulse_counter::Register();
    extras::pwm_cycle_time::Register();
    extras::pwm_tool::Register();
    extras::samd_sercom::Register();
    extras::servo::Register();
    extras::sx1509::Register();
    extras::replicape::Register();
    extras::dac::Register();
    extras::static_digital_output::Register();
    extras::static_pwm_clock::Register();
    extras::virtual_pins::Register();
    gcode_macro::Register();
    // Joins two modules registered apart: outputs get their templates evaluated by the macro
    // module through the adapter built in EnsureOutputTemplateEvaluator.
    extras::output_pin::EnsureTemplateEvaluator = EnsureOutputTemplateEvaluator;
    save_variables::Register();
    delayed_gcode::Register();
    respond::Register();
    // query_endstops sees the tool head only as a general printer object, so the hook finds the
    // real type and asks it for the last move time.
    query_endstops::LastMoveTime = [](configfile::PrinterObject& obj) -> std::optional<double> {
      // The pointer form of dynamic_cast yields null for an object of another type, where the
      // reference form would throw. The empty optional then tells the caller that this object has
      // no move time to give.
      auto* th = dynamic_cast<toolhead::ToolHead*>(&obj);
      if (th == nullptr) return std::nullopt;
      return th->GetLastMoveTime();
    };
    homing::Register();
    // Homing reaches the deferred retract through this hook, while the retract module is
    // registered on its own in the next line.
    homing::PrepareDeferredRetract = deferred_retract::PrepareHook;
    deferred_retract::Register();
    manual_probe::Register();
    extras::manual_stepper::Register();
    probe::Register();
    trigger_analog::Register();
    load_cell::Register();
    // The hook that supplies these probes with their deferred engine, NewDeferredEngine, is filled
    // further down, next to the bed mesh's session hook.
    load_cell_probe::Register();
    load_cell_probe_mux::Register();
    extras::bltouch::Register();
    extras::homing_override::Register();
    extras::safe_z_home::Register();
    extras::smart_effector::Register();
    extras::endstop_phase::Register();
    extras::tmc2130::Register();
    extras::probe_eddy_current::Register();
    extras::temperature_probe::Register();
    extras::led::Register();
    extras::neopixel::Register();
    extras::dotstar::Register();
    extras::display_status::Register();
    extras::display::Register();
    extras::menu::Register();
    extras::pca9533::Register();
    extras::pca9632::Register();
    // The other TMC drivers; tmc2130 is registered further up, before the eddy current probe.
    extras::tmc2208::Register();
    extras::tmc2209::Register();
    extras::tmc2240::Register();
    extras::tmc2660::Register();
    extras::tmc5160::Register();
    extras::input_shaper::Register();
    extras::verify_heater::Register();
    extras::pid_calibrate::Register();
    extras::temperature_combined::Register();
    extras::homing_heaters::Register();
    extras::fan::Register();
    extras::fan_generic::Register();
    extras::heater_fan::Register();
    extras::controller_fan::Register();
    extras::temperature_fan::Register();
    // Fans count their tachometer pulses with the pulse counter module; the factory hook is how
    // they get at its frequency counter.
    extras::fan::FrequencyCounterFactory = extras::pulse_counter::NewFrequencyGetter;
    extras::adxl345::Register();
    extras::lis2dw::Register();
    extras::lis3dh::Register();
    extras::mpu9250::Register();
    extras::bmi160::Register();
    extras::icm20948::Register();
    extras::angle::Register();
    // The TMC drivers offer the microstep phase that relates an angle sensor to its
    // stepper.
    extras::angle::PhaseOffsetOf = [](const configfile::ObjectPtr& obj) -> std::optional<extras::angle::PhaseOffsetFn> {
      // Anything that is not this driver type, or derived from it, gives null, and the empty
      // optional marks an object that has no phase to offer. A null object ends the same way.
      auto driver = std::dynamic_pointer_cast<extras::tmc2208::TMCDriver>(obj);
      if (!driver) return std::nullopt;
      // The returned function may be kept for long by the angle sensor. Capturing a weak pointer
      // keeps it from holding the driver alive, while a captured strong pointer would extend the
      // driver's life to that of the function.
      std::weak_ptr<extras::tmc2208::TMCDriver> weak = driver;
      return extras::angle::PhaseOffsetFn([weak]() -> std::pair<std::optional<int>, int> {
        // Locked anew on each call, so the driver cannot disappear while GetPhaseOffset runs.
        auto d = weak.lock();
        // A driver that is gone reads as an unknown offset with 0 as the second number. The pair
        // type is written out because both arms of the conditional need a common type.
        return d ? d->GetPhaseOffset() : std::pair<std::optional<int>, int>{std::nullopt, 0};
      });
    };
    extras::resonance_tester::Register();
    extras::extruder_stepper::Register();
    // From here on the kinematics models; which of them is used is decided later, through
    // kinematics::Load behind the LoadKinematics hook.
    kinematics::none::Register();
    kinematics::cartesian::Register();
    kinematics::corexy::Register();
    kinematics::corexz::Register();
    kinematics::delta::Register();
    kinematics::deltesian::Register();
    kinematics::hybrid_corexy::Register();
    kinematics::hybrid_corexz::Register();
    kinematics::generic_cartesian::Register();
    kinematics::polar::Register();
    kinematics::rotary_delta::Register();
    kinematics::winch::Register();
    toolhead::LoadKinematics = kinematics::Load;
    toolhead::NewDummyExtruder = extruder::NewDummyExtruder;
    toolhead::AddExtruderObjects = extruder::AddPrinterObjects;
    gcode_move::Register();
    gcode_arcs::Register();
    firmware_retraction::Register();
    aio_executor::Register();
    idle_timeout::Register();
    tuning_tower::Register();
    print_stats::Register();
    virtual_sdcard::Register();
    pause_resume::Register();
    sdcard_loop::Register();
    exclude_object::Register();
    bed_mesh::Register();
    // The mesh asks for a tap session through this hook and gets the wrapped one from
    // NewBedMeshTapSession, or an abort error when the context is not a deferred probe's.
    bed_mesh::NewDeferredTapSession = NewBedMeshTapSession;
    // Each load-cell probe gets the board's deferred probe engine, bound to its trigger.
    load_cell_probe::NewDeferredEngine = [](printer::Printer& p,
                                            const std::shared_ptr<trigger_analog::MCUTriggerAnalog>& trigger) {
      // The trigger is dereferenced, so it must not be null, and this lambda passes on no share of
      // its ownership. Naming shared_ptr<Engine> makes the lambda return the base type whatever
      // NewMCUDeferredProbe returns.
      return std::shared_ptr<deferred_probe::Engine>(deferred_probe::NewMCUDeferredProbe(p, *trigger));
    };
    z_tilt::Register();
    quad_gantry_level::Register();
    bed_tilt::Register();
    screws_tilt_adjust::Register();
    bed_screws::Register();
    delta_calibrate::Register();
    axis_twist_compensation::Register();
    skew_correction::Register();
    z_thermal_adjust::Register();
    buttons::Register();
    gcode_button::Register();
    extras::powerloss::Register();
    extras::dravled::Register();
    extras::dravik_magnetic_filament_sensor::Register();
    extras::dravik_feeder::Register();
    extras::filament_switch_sensor::Register();
    extras::filament_motion_sensor::Register();
    extras::hall_filament_width_sensor::Register();
    extras::tsl1401cl_filament_width_sensor::Register();
    extras::palette2::Register();
    // Configurations without [printer] (a board with heaters or outputs only) have no
    // tool head.
    runloop::AddToolHeadObjects = [](const configfile::ConfigWrapper& config) -> common::Status {
      // A missing section counts as success, so start-up goes on without a tool head. With the
      // section present, an error from the tool head's set-up is passed on unchanged.
      if (!config.HasSection("printer")) return common::Ok();
      return toolhead::AddPrinterObjects(config);
    };
    // Stepper code calls this when it meets firmware that lacks a feature it wants noted;
    // NoteDeprecatedMcuCode passes the feature's name on to the configuration object.
    stepper::DeprecateMcuCodeFn = NoteDeprecatedMcuCode;
    time_calculator::Install();
  });
}

}  // namespace zelto::modules
