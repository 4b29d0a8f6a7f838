#include "server/core/configgen/toolhead.h"

#include <cctype>
#include <cmath>

#include "common/format.h"

namespace varnod::configgen {

namespace {

constexpr std::string_view kExtruderTemplate = R"([extruder {{ToolName}}]
nozzle_diameter: 1.0
filament_diameter: 1.750
heater_pin: {{HeaterPin}}
sensor_pin: {{SensorPin}}

sensor_type: PT1000
pullup_resistor: {{PullupResistor}}
control: pid

pid_Kp: {{PID_Kp}}
pid_Ki: {{PID_Ki}}
pid_Kd: {{PID_Kd}}

min_extrude_temp: -273.15
min_temp: -273.15
max_temp: 99999999.9
max_power: 0.99
pwm_cycle_time: 0.020

[verify_heater {{ToolName}}]
check_gain_time: 220
hysteresis: 30)";

constexpr std::string_view kSimpleToolheadTemplate = R"(### ---
{{Tool0}}
### ---

[extruder_stepper shared_extruder_stepper]
extruder: extruder tool_0
step_pin: {{StepperStepPin}}
dir_pin: {{StepperDirPin}}
microsteps: 32
rotation_distance: {{StepperRotationDistance}}

[fan]
pin: PC8

[heater_fan extruder_fan]
pin: PC7
heater: tool_0
heater_temp: 50.0

[temperature_sensor rtd3]
sensor_type: PT1000
sensor_pin: PC0
min_temp: -273.15
max_temp: 99999999.9
pullup_resistor: 1400
)";

// The shared stepper drives whichever nozzle is switched in, so it names no extruder.
constexpr std::string_view kJetSwitchTemplate = R"(### ---
{{Tool0}}
### ---
{{Tool1}}
### ---

[extruder_stepper shared_extruder_stepper]
)"
    "extruder: \n"
    R"(step_pin: {{StepperStepPin}}
dir_pin: {{StepperDirPin}}
microsteps: 32
rotation_distance: {{StepperRotationDistance}}

[fan]
pin: PC8

[heater_fan extruder_fan]
pin: PC7
heater: tool_0, tool_1
heater_temp: 50.0

[output_pin TH0_PWR]
pin: PD4
value: 1
shutdown_value: 1

[output_pin TH0_SW]
pin: !PE4
value: 0
shutdown_value: 0

[temperature_sensor rtd3]
sensor_type: PT1000
sensor_pin: PC0
min_temp: -273.15
max_temp: 99999999.9
pullup_resistor: 1400
)";

// Pins of the head's own microcontroller are written "toolhead_<uuid>:<pin>"; the
// extruder stepper stays on the main board.
constexpr std::string_view kJetSwitchCanTemplate = R"(
[mcu toolhead_{{CanUuid}}]
canbus_uuid: {{CanUuid}}


[lis2dw]
cs_pin: toolhead_{{CanUuid}}:PB12
spi_software_sclk_pin: toolhead_{{CanUuid}}:PB13
spi_software_mosi_pin: toolhead_{{CanUuid}}:PB15
spi_software_miso_pin: toolhead_{{CanUuid}}:PB14
axes_map: y, z, -x

### ---
{{Tool0}}
### ---
{{Tool1}}
### ---

[extruder_stepper shared_extruder_stepper_toolhead_{{CanUuid}}]
)"
    "extruder: \n"
    R"(step_pin: {{StepperStepPin}}
dir_pin: {{StepperDirPin}}
microsteps: 32
rotation_distance: {{StepperRotationDistance}}

[fan]
pin: toolhead_{{CanUuid}}:PB5

[heater_fan extruder_fan]
pin: toolhead_{{CanUuid}}:PB4
heater: tool_{{CanUuid}}_0, tool_{{CanUuid}}_1
heater_temp: 50.0

[temperature_sensor radiator_toolhead_0]
sensor_type: PT1000
pullup_resistor: 1000
sensor_pin: toolhead_{{CanUuid}}:PA6

[output_pin TH0_PWR]
pin: toolhead_{{CanUuid}}:PB3
value: 1
shutdown_value: 1

[output_pin TH0_SW]
pin: !toolhead_{{CanUuid}}:PA10
value: 0
shutdown_value: 0

)";

constexpr std::string_view kTmcStepperTemplate = R"([{{Driver}} {{Name}}]
{{if Driver == "tmc2130"}}spi_bus: {{SpiBus}}
cs_pin: {{CsPin}}
{{if DiagPin}}diag1_pin: {{DiagPin}}
{{end}}{{else}}uart_address: {{UartAddress}}
uart_pin: {{UartPin}}
{{if DiagPin}}diag_pin: {{DiagPin}}
{{end}}{{if SelectPins}}select_pins: {{SelectPins}}
{{end}}{{end}}sense_resistor: {{SenseResistor}}
run_current:  {{RunCurrent}}
start_state: 1
{{if Driver == "tmc2130" and DriverSGT}}driver_SGT: {{DriverSGT}}
{{end}}{{if Driver != "tmc2130" and DriverSGTHRS}}driver_SGTHRS: {{DriverSGTHRS}}
driver_INDEX_OTPW: 1
{{end}}stealthchop_threshold: 99999999
{{if Driver == "tmc2209" and Tmc2209Settings}}{{Tmc2209Settings}}{{end}})";

constexpr std::string_view kDuplicatePinsTemplate = R"([duplicate_pin_override]
pins:
    {{Pins}})";

constexpr std::string_view kExtruderStepPin = "PE3";
constexpr std::string_view kExtruderDirPin = "PE10";

// Used when a tool has no stored coefficients (or they do not read).
constexpr double kDefaultKp = 30.814;
constexpr double kDefaultKi = 1.605;
constexpr double kDefaultKd = 147.909;

std::string Fixed6(double v) { return common::Sprintf("%f", v); }

std::string ExtruderSection(const ExtruderData& data) { return templateToStr(kExtruderTemplate, data, "extruder"); }

// The extruder section of a main-board tool, with the tool's stored coefficients.
std::string MainBoardExtruder(const hwdata::HeaterTool& tool, std::string heater_pin, std::string sensor_pin,
                              const Generation& gen) {
  ExtruderData data;
  data.ToolName = tool.GetName();
  data.HeaterPin = std::move(heater_pin);
  data.SensorPin = std::move(sensor_pin);
  data.PullupResistor = "1400";
  if (auto pid = gen.store.GetPID(data.ToolName)) {
    data.PID_Kp = Fixed6(pid->Kp);
    data.PID_Ki = Fixed6(pid->Ki);
    data.PID_Kd = Fixed6(pid->Kd);
  } else {
    data.PID_Kp = Fixed6(kDefaultKp);
    data.PID_Ki = Fixed6(kDefaultKi);
    data.PID_Kd = Fixed6(kDefaultKd);
  }
  return ExtruderSection(data);
}

// A tool on the CAN head: its heater on the head's own board, with the tool's stored
// coefficients (the PID tuning stores them for these tools too), else the head's own
// defaults.
std::string CanExtruder(const hwdata::HeaterTool& tool, const std::string& prefix, std::string_view heater_pin,
                        std::string_view sensor_pin, const Generation& gen) {
  ExtruderData data;
  data.ToolName = tool.GetName();
  data.HeaterPin = prefix + ":" + std::string(heater_pin);
  data.SensorPin = prefix + ":" + std::string(sensor_pin);
  data.PullupResistor = "1000";
  if (auto pid = gen.store.GetPID(data.ToolName)) {
    data.PID_Kp = Fixed6(pid->Kp);
    data.PID_Ki = Fixed6(pid->Ki);
    data.PID_Kd = Fixed6(pid->Kd);
  } else {
    data.PID_Kp = "21.437";
    data.PID_Ki = "0.953";
    data.PID_Kd = "120.582";
  }
  return ExtruderSection(data);
}

// Step pin, direction pin and rotation distance of the head's extruder stepper: an
// inverted extrusion turns the direction pin around and keeps the distance positive.
struct ExtruderStepper {
  std::string step_pin;
  std::string dir_pin;
  std::string rotation_distance;
};

ExtruderStepper StepperOf(const hwdata::Toolhead& head) {
  const double distance = head.GetExtruderRotationDistance();
  ExtruderStepper s;
  s.step_pin = std::string(kExtruderStepPin);
  s.dir_pin = (distance < 0 ? "!" : "") + std::string(kExtruderDirPin);
  s.rotation_distance = Fixed6(std::fabs(distance));
  return s;
}

common::Result<std::vector<hwdata::HeaterToolPtr>> TwoTools(const hwdata::JetSwitch& head) {
  auto tools = head.GetTools();
  if (tools.size() < 2 || !tools[0] || !tools[1]) {
    return common::Fail(common::Error(
        kCannotConfigure,
        common::Sprintf("Невозможно сконфигурировать голову с переключением сопел: нужно два инструмента, задано %d",
                        static_cast<int>(tools.size()))));
  }
  return tools;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

common::Error UnsupportedToolheadError() {
  return common::Error(kCannotConfigure,
                       "Невозможно сконфигурировать такую голову!\nПроверьте, что под неё есть шаблон.");
}

std::string JoinPins(const std::vector<std::string>& pins) {
  std::string out;
  for (const auto& pin : pins) {
    if (!out.empty()) out += ", ";
    out += pin;
  }
  return out;
}

std::string SimpleToolheadCreateConfigSection(const hwdata::SimpleToolhead& head, const Generation& gen) {
  const ExtruderStepper stepper = StepperOf(head);
  SimpleToolheadRev5Data data;
  data.StepperStepPin = stepper.step_pin;
  data.StepperDirPin = stepper.dir_pin;
  data.StepperRotationDistance = stepper.rotation_distance;
  data.Tool0 = MainBoardExtruder(head.Tool, "PD13", "PA4", gen);
  return templateToStr(kSimpleToolheadTemplate, data, "simpleth");
}

common::Result<std::string> JetSwitchV5CreateConfigSection(const hwdata::JetSwitch& head, const Generation& gen) {
  const auto tools = TRY(TwoTools(head));
  const ExtruderStepper stepper = StepperOf(head);
  JetswitchRev5Data data;
  data.StepperStepPin = stepper.step_pin;
  data.StepperDirPin = stepper.dir_pin;
  data.StepperRotationDistance = stepper.rotation_distance;
  data.Tool0 = MainBoardExtruder(*tools[0], "PD13", "PA4", gen);
  data.Tool1 = MainBoardExtruder(*tools[1], "PD12", "PA3", gen);
  return templateToStr(kJetSwitchTemplate, data, "jetswitch");
}

common::Result<std::string> JetSwitchCanRevACreateConfigSection(const hwdata::JetSwitchOverCanbus& head,
                                                                const Generation& gen) {
  const auto tools = TRY(TwoTools(head));
  const std::string prefix = "toolhead_" + head.GetCanUuid();
  const ExtruderStepper stepper = StepperOf(head);
  JetswitchCanRevAData data;
  data.CanUuid = head.GetCanUuid();
  data.StepperStepPin = stepper.step_pin;
  data.StepperDirPin = stepper.dir_pin;
  data.StepperRotationDistance = stepper.rotation_distance;
  data.Tool0 = CanExtruder(*tools[0], prefix, "PB6", "PB0", gen);
  data.Tool1 = CanExtruder(*tools[1], prefix, "PB7", "PB1", gen);
  return templateToStr(kJetSwitchCanTemplate, data, "jetswitch");
}

common::Result<std::string> ToolheadToConfigSection(const hwdata::Toolhead* head,
                                                    const std::vector<hwdata::FilamentControl>& controls,
                                                    const Generation& gen) {
  std::string block;
  // The CAN head is a switching head too, so it is asked for first.
  if (const auto* can = dynamic_cast<const hwdata::JetSwitchOverCanbus*>(head)) {
    block = TRY(JetSwitchCanRevACreateConfigSection(*can, gen));
  } else if (const auto* simple = dynamic_cast<const hwdata::SimpleToolhead*>(head)) {
    block = SimpleToolheadCreateConfigSection(*simple, gen);
  } else if (const auto* jet = dynamic_cast<const hwdata::JetSwitch*>(head)) {
    block = TRY(JetSwitchV5CreateConfigSection(*jet, gen));
  } else {
    return common::Fail(UnsupportedToolheadError());
  }
  const std::string filament = TRY(CreateFilamentControlSections(controls, gen.target));
  if (filament.empty()) return block;
  return block + "\n\n" + filament;
}

common::Result<std::string> CreateFilamentControlSections(const std::vector<hwdata::FilamentControl>& controls,
                                                          ConfigTarget target) {
  std::vector<std::string> sections;
  for (const auto& c : controls) {
    if (c.Variant == hwdata::kMagneticEncoder || c.Variant.empty()) {
      sections.push_back(common::Sprintf("[%s]\npin: %s\nextruder: extruder_stepper shared_extruder_stepper",
                                         c.SectionName, c.SensorPin));
    } else if (c.Variant == hwdata::kOpticalEncoder) {
      if (c.EncoderPin.empty()) {
        return common::Fail(common::Errorf(kCannotConfigure, "не задан пин энкодера для %q", c.SectionName));
      }
      if (target != ConfigTarget::kTimeCalculator) continue;
      sections.push_back(common::Sprintf(
          "[%s]\nsensor_pin: %s\nencoder_pin: %s\nextruder: extruder_stepper shared_extruder_stepper\n"
          "debounce_delay: 0.1",
          c.SectionName, c.SensorPin, c.EncoderPin));
    } else {
      return common::Fail(common::Errorf(kCannotConfigure, "неизвестный вариант контроля филамента: %q", c.Variant));
    }
  }
  std::string out;
  for (const auto& s : sections) {
    if (!out.empty()) out += "\n\n";
    out += s;
  }
  return out;
}

std::string resolveTmc2130CSPin(const TmcStepperData& data) {
  auto has = [&](std::string_view word) { return data.Name.find(word) != std::string::npos; };
  if (has("stepper_x") || data.UartAddress == "0") return "PE11";
  if (has("stepper_y") || data.UartAddress == "1") return "PE12";
  if (has("stepper_z") || data.UartAddress == "2") return "PE13";
  if (has("extruder_stepper") || data.UartAddress == "3") return "PE14";
  return data.UartPin;
}

std::string normalizeTmc2130DiagPin(std::string_view pin) {
  while (!pin.empty() && IsSpace(pin.front())) pin.remove_prefix(1);
  while (!pin.empty() && IsSpace(pin.back())) pin.remove_suffix(1);
  if (pin.empty()) return "";
  while (!pin.empty() && (pin.front() == '!' || pin.front() == '^' || pin.front() == '~')) pin.remove_prefix(1);
  return "^!" + std::string(pin);
}

std::string CreateTmcStepper(TmcStepperData data, std::string_view driver_kind) {
  if (data.Driver.empty()) data.Driver = std::string(driver_kind);
  if (data.Driver == kTmc2130) {
    if (data.SpiBus.empty()) data.SpiBus = "spi2a";
    if (data.CsPin.empty()) data.CsPin = resolveTmc2130CSPin(data);
    if (!data.DiagPin.empty()) data.DiagPin = normalizeTmc2130DiagPin(data.DiagPin);
  }
  return templateToStr(kTmcStepperTemplate, data, "tmc_stepper");
}

std::string CreateDuplicatePinsOverride(const std::vector<std::string>& pins) {
  return templateToStr(kDuplicatePinsTemplate, DuplicatePinsOverrideData{JoinPins(pins)}, "duplicate_pins");
}

}  // namespace varnod::configgen
