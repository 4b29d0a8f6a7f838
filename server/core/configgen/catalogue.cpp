#include "server/core/configgen/catalogue.h"

namespace varnod::configgen::catalogue {

// ---- frame and controller -----------------------------------------------------------

const std::string_view kPrinterCorexy = R"([printer]
kinematics: corexy
max_velocity: 900
max_accel: 7000
max_z_velocity: 10
max_z_accel: 250
)";

// The main board's firmware application and its UDP port.
const std::string_view kMcuUdpLink = R"([mcu]
udp_path: udp://203.0.113.5:28709
)";

namespace {
constexpr std::string_view kPowerlossTemplate = R"([powerloss]
pin: PA0
{{if DisableOnPowerlossPins}}DisableOnPowerlossPins: {{DisableOnPowerlossPins}}{{end}})";
}  // namespace

std::string Powerloss(const PowerlossData& data) { return templateToStr(kPowerlossTemplate, data, "powerloss"); }

// ---- X and Y axes -------------------------------------------------------------------

const std::string_view kXYAxes379 = R"([stepper_x]
step_pin: PE0
dir_pin: PE7
microsteps: 64
rotation_distance: 40
endstop_pin: tmc2209_stepper_x:virtual_endstop
homing_retract_dist: 0 # need for virtual endstop
position_endstop: -27.84
position_min: -27.84
position_max: 379
homing_speed: 40

[stepper_y]
step_pin: PE1
dir_pin: PE8
microsteps: 64
rotation_distance: 40
endstop_pin: tmc2209_stepper_y:virtual_endstop
homing_retract_dist: 0 # need for virtual endstop
position_max: 360
position_min: -8.95
position_endstop: -8.95
homing_speed: 40
)";

// [stepper_y] of the 215 mm frames sets position_endstop twice; the reader keeps the
// later line, the real endstop.
const std::string_view kXYAxes215 = R"([stepper_x]
step_pin: PE0
dir_pin: PE7
microsteps: 64
rotation_distance: 36
endstop_pin: tmc2209_stepper_x:virtual_endstop
homing_retract_dist: 0 # need for virtual endstop
position_endstop: -15.1
position_min: -15.2
position_max: 215
homing_speed: 50

[stepper_y]
step_pin: PE1
dir_pin: PE8
microsteps: 64
rotation_distance: 36
endstop_pin: tmc2209_stepper_y:virtual_endstop
homing_retract_dist: 0 # need for virtual endstop
position_endstop: 0.0
position_max: 215
position_min: -8
position_endstop: -8
homing_speed: 50
)";

const std::string_view kXYAxes215Slow = R"([stepper_x]
step_pin: PE0
dir_pin: PE7
microsteps: 64
rotation_distance: 36
endstop_pin: tmc2209_stepper_x:virtual_endstop
homing_retract_dist: 0 # need for virtual endstop
position_endstop: -15.1
position_min: -15.2
position_max: 215
homing_speed: 40

[stepper_y]
step_pin: PE1
dir_pin: PE8
microsteps: 64
rotation_distance: 36
endstop_pin: tmc2209_stepper_y:virtual_endstop
homing_retract_dist: 0 # need for virtual endstop
position_endstop: 0.0
position_max: 215
position_min: -8
position_endstop: -8
homing_speed: 40
)";

const std::string_view kXYAxes215Inverted = R"([stepper_x]
step_pin: PE0
dir_pin: !PE7
microsteps: 64
rotation_distance: 36
endstop_pin: tmc2209_stepper_x:virtual_endstop
homing_retract_dist: 0 # need for virtual endstop
position_endstop:  -8.35
position_min:  -8.35
position_max: 219.6
homing_speed: 50

[stepper_y]
step_pin: PE1
dir_pin: !PE8
microsteps: 64
rotation_distance: 36
endstop_pin: tmc2209_stepper_y:virtual_endstop
homing_retract_dist: 0 # need for virtual endstop
position_endstop: 0.0
position_max: 215
position_min: -0.98
position_endstop: -0.98
homing_speed: 50
)";

// ---- Z axis ---------------------------------------------------------------------------

namespace {
constexpr std::string_view kZAxisX1Template = R"([stepper_z]
step_pin: PE2
dir_pin: !PE9
microsteps: 32
rotation_distance: 4
endstop_pin: {{Endstop}}
position_endstop: 0.0
position_min: -10
position_max: 217
homing_speed: 10)";

// All four motors share one direction pin, so each follows the first one's direction.
constexpr std::string_view kZAxisX4Template = R"([stepper_z]
step_pin: PE2
dir_pin: !PE9
microsteps: 32
rotation_distance: 4
endstop_pin: {{Endstop}}
position_endstop: 0.0
position_min: -10
position_max: 620
homing_speed: 10
ignore_dir: 1

[stepper_z1]
step_pin: PE11
dir_pin: !PE9
microsteps: 32
rotation_distance: 4
ignore_dir: 1

[stepper_z2]
step_pin: PE12
dir_pin: !PE9
microsteps: 32
rotation_distance: 4
ignore_dir: 1

[stepper_z3]
step_pin: PE13
dir_pin: !PE9
microsteps: 32
rotation_distance: 4
)";
}  // namespace

std::string ZAxisX1(const ZAxisX1Data& data) { return templateToStr(kZAxisX1Template, data, "z_axis_x1"); }
std::string ZAxisX4(const ZAxisX4Data& data) { return templateToStr(kZAxisX4Template, data, "z_axis_x4"); }

// ---- probing ----------------------------------------------------------------------------

namespace {
// The probe and the opening sensor read the same pin.
constexpr std::string_view kProbeOpeningSensorTemplate = R"([probe]
pin: {{Pin}} # M5 endstop
speed: 5
samples: 3
sample_retract_dist: 3.0
lift_speed:15
samples_result: median
samples_tolerance: 0.05
samples_tolerance_retries: 3
z_offset: 0

[gcode_button opening_sensor]
pin: {{Pin}}
)"
    "press_gcode: \n";  // the empty value keeps its blank

// The load cell's pin also feeds a voltage sensor through a linear conversion.
constexpr std::string_view kLoadCellTemplate = R"([load_cell_probe {{Name}}]
# [load_cell]
sensor_type: dlc
sensor_pin: {{SensorPin}}
counts_per_gram: 2
reference_tare_counts: 0
trigger_force: 120
# [probe]
speed: 1
lift_speed: 5
samples_tolerance_retries: 3
z_offset: 0.0
samples: 2
tare_time: 0.06

[adc_temperature pin_voltage]
temperature1: 0.0
voltage1: 0.0
temperature2: 3.3
voltage2: 3.3

[temperature_sensor lc_voltage]
sensor_type: pin_voltage
adc_voltage: 3.3
sensor_pin: {{SensorPin}}
)";
}  // namespace

std::string ProbeOpeningSensor(const OpeningSensorData& data) {
  return templateToStr(kProbeOpeningSensorTemplate, data, "load_cell_data");
}
std::string LoadCellLc1(const LoadCellData& data) { return templateToStr(kLoadCellTemplate, data, "load_cell_data"); }

const std::string_view kProbeMuxLc1 = R"([load_cell_probe_mux]
probes: lc1
)";

// ---- heaters, chamber and fans ------------------------------------------------------------

const std::string_view kHeaterBedPid = R"([heater_bed]
heater_pin: PD14
sensor_pin: PA6
sensor_type: NTC 100K MGB18-104F39050L32
pullup_resistor: 4640
max_power: 0.99
pwm_cycle_time: 0.020
control: pid
pid_kp: 71.039
pid_ki: 2.223
pid_kd: 567.421
min_temp: 0
max_temp: 185

[verify_heater heater_bed]
check_gain_time: 220
)";

namespace {
constexpr std::string_view kGenericChamberTemplate = R"([heater_generic chamber]
heater_pin: {{Pin}}
control: watermark
max_delta: 0.1
sensor_type: PT1000
pullup_resistor: {{PullupResistor}}
sensor_pin: PA5
min_extrude_temp: -273.15
min_temp: -273.15
max_temp: 100

[verify_heater chamber]
check_gain_time: 220
heating_gain: 0.001
hysteresis: 273

[fan_generic intake]
pin: PD15

[fan_generic recirculation]
pin: PC6
)";

constexpr std::string_view kGenericChamberXlTemplate = R"([heater_generic chamber]
heater_pin: {{Pin}}
control: pid
pid_kp: 70.153
pid_ki: 0.015
pid_kd: 79555.824
sensor_type: PT1000
pullup_resistor: {{PullupResistor}}
sensor_pin: PA5
min_temp: 0
max_temp: 100

[verify_heater chamber]
check_gain_time: 220
heating_gain: 0.001
hysteresis: 273

[fan_generic intake]
pin: PD15

[fan_generic recirculation]
pin: PC6
)";
}  // namespace

std::string GenericChamber(const GenericChamberData& data) {
  return templateToStr(kGenericChamberTemplate, data, "generic_chamber");
}
std::string GenericChamberXl(const GenericChamberXlData& data) {
  return templateToStr(kGenericChamberXlTemplate, data, "generic_chamber_xl");
}

// Without a chamber the intake fan sits on another pin.
const std::string_view kChamberFansOnly = R"([fan_generic intake]
pin: PC9

[fan_generic recirculation]
pin: PC6
)";

// ---- outputs, lights and services -----------------------------------------------------------

namespace {
constexpr std::string_view kTogglesV6Template = R"({{if DriversPin}}[output_pin DRIVERS]
pin: {{DriversPin}}
value: 1{{end}}

[output_pin HEATERS_TOGGLE]
pin: PD3
value: 1
shutdown_value: 0
)";
}  // namespace

std::string TogglesV6(const TogglesV6Data& data) { return templateToStr(kTogglesV6Template, data, "toggles_v6"); }

const std::string_view kRgbLed = R"([dravled]
R: PA10
G: PA9
B: PA11
)";

// Written together with kForceMoveOn, whose later "true" stands when the reader merges
// the two [force_move] sections.
const std::string_view kServiceSections = "[virtual_pins]\n"
                                          "\n"
                                          "[force_move]\n"
                                          "enable_force_move: True \n"
                                          "\n"
                                          "[idle_timeout]\n"
                                          "gcode: \n"
                                          "timeout: 9999999\n"
                                          "\n"
                                          "[exclude_object]\n";

const std::string_view kForceMoveOn = R"([force_move]
enable_force_move: true
)";

const std::string_view kInputShaperEmpty = "[input_shaper]\n";

// Slicers with arc fitting write G2/G3 and those set for firmware retraction write
// G10/G11; without these sections the motion host knows neither and the job would lose
// its arcs and retractions. Half-millimetre segments keep a 2 mm hole round. A short
// 0.8 mm pull at 35 mm/s stops oozing without drawing molten filament into the cold
// part of the nozzle; a job that wants other values sets them with SET_RETRACTION.
const std::string_view kJobMotionCommands = R"([gcode_arcs]
resolution: 0.5

[firmware_retraction]
retract_length: 0.8
retract_speed: 35
unretract_extra_length: 0
unretract_speed: 35
)";

// ---- bed ---------------------------------------------------------------------------------------

const std::string_view kBedMesh195 = R"([bed_mesh]
speed: 220
horizontal_move_z: 5
mesh_min: 5, 5
mesh_max: 195, 195
probe_count: 5, 5
)";

const std::string_view kBedMesh360 = R"([bed_mesh]
speed: 220
horizontal_move_z: 1.5
mesh_min: 0, 10
mesh_max: 360, 360
probe_count: 6, 6
algorithm: bicubic
)";

const std::string_view kZTiltFour = R"([z_tilt]
z_positions:
    -46.5, -16.56
    -46.5, 386.44
    406.5, 386.44
    406.5, -16.56
points:
    10, 33.70
    10, 335.72
    350, 335.72
    350, 33.70
speed: 120
horizontal_move_z: 10
)";

}  // namespace varnod::configgen::catalogue
