// The error catalogue: the motion host's error message formats, placeholders
// unformatted. An entry's position is its classification, which the printer program
// turns into an event number, so this list is append-only: a new format goes at the
// end and takes the next number; no entry is ever removed, moved or re-sorted.
#include <iterator>
#include <span>
#include <string_view>

#include "motionhost/internal/extras/dravik3d/dravik3d.h"

namespace zelto::extras::dravik3d {
namespace {

using namespace std::string_view_literals;

// clang-format off
constexpr std::string_view kCatalogue[] = {
    "Unknown error: %s"sv,  // 0
    "\n            # Frequency output must be without remainder, %i != %i\n            [%s]\n            frequency = %f\n            "sv,  // 1
    "\nIf the probe did not move far enough to trigger, then\nconsider reducing the Z axis minimum position so the probe\ncan travel further (the Z minimum position can be negative).\n"sv,  // 2
    "%d steps per detent not supported"sv,  // 3
    "%s\n%s"sv,  // 4
    "%s config error: All pins must be connected to the same MCU"sv,  // 5
    "%s config error: SPI communication and data_ready_pin must be on the same MCU"sv,  // 6
    "%s has maximum length %s"sv,  // 7
    "%s must be a number"sv,  // 8
    "%s must be above %s"sv,  // 9
    "%s must be below %s"sv,  // 10
    "%s must be between %s and %s"sv,  // 11
    "%s must contain three RGB values"sv,  // 12
    "%s requires multiple z steppers"sv,  // 13
    "%s temperature %.1f outside range of %.1f:%.1f"sv,  // 14
    "%s z_positions needs exactly %d items"sv,  // 15
    "%s-axis accelerometer measured no data"sv,  // 16
    "%s: %.3f %.3f %.3f [%.3f]"sv,  // 17
    "%s: %s (%d)"sv,  // 18
    "%s: Forced sensor restart due to error"sv,  // 19
    "%s: Forced sensor restart due to overflows"sv,  // 20
    "%s: SERCOM pins must be on same mcu"sv,  // 21
    "%s: i2c pins must be on same mcu"sv,  // 22
    "%s: invalid calibration detected, curve at index %d overlaps previous curve at temp %dC."sv,  // 23
    "%s: spi pins must be on same mcu"sv,  // 24
    "'%s' does not have a status."sv,  // 25
    "'%s' does not report a temperature."sv,  // 26
    "'%s' is not a valid extruder."sv,  // 27
    "'%s' is not an accelerometer"sv,  // 28
    "'%s' must provide a valid 'carriages' configuration"sv,  // 29
    "'%s' sample error: %s"sv,  // 30
    "--time-calculator cannot be used with --debugoutput"sv,  // 31
    "A primary [display] section must be defined in printer.cfg to use auxiliary displays"sv,  // 32
    "A valid string that references at least one carriage must be provided for '%s'"sv,  // 33
    "ADC module not enabled"sv,  // 34
    "ADC out of range"sv,  // 35
    "ADC sample_count=%d too large for MCU"sv,  // 36
    "ADS1220 config error: AIN0/REFP1 and AIN3/REFN1 cant be used as a voltage reference and an input at the same time"sv,  // 37
    "ADS1220 config error: SPI communication and data_ready_pin must be on the same MCU"sv,  // 38
    "ADS1X1X temperature check failed"sv,  // 39
    "ADS1x1x pin %s is not valid"sv,  // 40
    "AXIS_TWIST_COMPENSATION for X axis requires\n                    calibrate_start_x, calibrate_end_x and calibrate_y\n                    to be defined\n                    "sv,  // 41
    "AXIS_TWIST_COMPENSATION for Y axis requires\n                    calibrate_start_y, calibrate_end_y and calibrate_x\n                    to be defined\n                    "sv,  // 42
    "AXIS_TWIST_COMPENSATION requires [probe] to be defined"sv,  // 43
    "AXIS_TWIST_COMPENSATION_CALIBRATE: Invalid axis."sv,  // 44
    "Aborting quad_gantry_level required adjustment %0.6f is greater than max_adjust %0.6f"sv,  // 45
    "Abstract MenuContainer cannot be instantiated directly"sv,  // 46
    "Abstract MenuElement cannot be instantiated directly"sv,  // 47
    "Accelerometer with name '%s' already defined"sv,  // 48
    "Active extruder does not have a stepper"sv,  // 49
    "Addresses larger than 3 bytes are not supported"sv,  // 50
    "Alias %s mapped to %s - can't alias to %s"sv,  // 51
    "Aliasing PWM pin already has PWM enabled"sv,  // 52
    "All PCA9685 channels must have the same cycle_ticks"sv,  // 53
    "All TMC mux instances must use identical pins"sv,  // 54
    "Already Calibrating a Load Cell. Use ABORT to quit."sv,  // 55
    "Already finalized"sv,  // 56
    "Already in a manual Z probe. Use ABORT to abort it."sv,  // 57
    "Already in bed_screws helper; use ABORT to exit"sv,  // 58
    "Already in probe drift calibration. Use TEMPERATURE_PROBE_COMPLETE or ABORT to exit."sv,  // 59
    "Angle calibration requires numpy module"sv,  // 60
    "Another CAN node assigned this ID"sv,  // 61
    "At least one stepper must be associated with carriage: %s"sv,  // 62
    "Attempt MCU '%s' restart failed"sv,  // 63
    "Auxiliary Probe Drift Commands already registered. Use TEMPERATURE_PROBE_COMPLETE or ABORT to exit."sv,  // 64
    "Axis %s must be homed prior to enabling mode=%s"sv,  // 65
    "Axis '%s' already registered"sv,  // 66
    "Axis '%s' is set for multiple primary carriages (%s)"sv,  // 67
    "Axis '%s' was referenced multiple times by carriages in '%s'"sv,  // 68
    "BLTouch failed to raise probe"sv,  // 69
    "BLTouch failed to verify sensor state"sv,  // 70
    "BME280 temperature %0.1f outside range of %0.1f:%.01f"sv,  // 71
    "BME680 temperature %0.1f outside range of %0.1f:%.01f"sv,  // 72
    "BMP180 temperature %0.1f outside range of %0.1f:%.01f"sv,  // 73
    "CARRIAGE must be specified"sv,  // 74
    "COMBINED SENSOR maximum deviation exceeded limit of %0.1f, max sensor value %0.1f, min sensor value %0.1f."sv,  // 75
    "COMBINED SENSOR temperature %0.1f above maximum temperature of %0.1f."sv,  // 76
    "COMBINED SENSOR temperature %0.1f below minimum temperature of %0.1f."sv,  // 77
    "Can not pullup/invert probe virtual endstop"sv,  // 78
    "Can not pullup/invert tmc virtual pin"sv,  // 79
    "Can not set soft pwm cycle ticks while updates pending"sv,  // 80
    "Can not update MCU '%s' config as it is shutdown"sv,  // 81
    "Can not use timer1 for PWM; timer1 is used for timers"sv,  // 82
    "Can only home Z with probe:z_virtual_endstop"sv,  // 83
    "Can't add signal that is already active"sv,  // 84
    "Can't assign oid"sv,  // 85
    "Can't home to mix of probe:z_virtual_endstop rails"sv,  // 86
    "Can't register '%s' as it is an invalid name"sv,  // 87
    "Can't reset time when stepper active"sv,  // 88
    "Can't setup multi_pin %s twice"sv,  // 89
    "Cannot deactivate the only active carriage for axis %s"sv,  // 90
    "Cannot determine position of toolhead on axis %s after homing"sv,  // 91
    "Cannot initialize print, palette 2 is not connected"sv,  // 92
    "Cannot load config '%s'"sv,  // 93
    "Cannot select non menuitem"sv,  // 94
    "Cannot specify both FACTOR and STEP_DELTA/STEP_HEIGHT"sv,  // 95
    "Cannot test Z axis together with other axes"sv,  // 96
    "Carriage(s) %s must be referenced by some stepper(s)"sv,  // 97
    "Choice '%s' for option '%s' in section '%s' is not a valid choice"sv,  // 98
    "Choice '%s' for option '%s' is not a valid choice"sv,  // 99
    "Coefficient 3 is expected to be 1.0 but was %f"sv,  // 100
    "Command format mismatch: %s vs %s"sv,  // 101
    "Command parser error"sv,  // 102
    "Command request"sv,  // 103
    "Communication timeout during homing"sv,  // 104
    "Could not find config section '[%s]' required by tmc driver"sv,  // 105
    "Could not start DS18B20 reader thread"sv,  // 106
    "Could not start DS18B20 reader thread (cond init)"sv,  // 107
    "Could not start DS18B20 reader thread (mutex init)"sv,  // 108
    "DS18B20 out of range"sv,  // 109
    "DS18B20 sensor didn't respond in time"sv,  // 110
    "Default accelerometer already defined; section '%s' must include an additional name, e.g. '%s second_accelerometer'"sv,  // 111
    "Delta calibrate is only for delta printers"sv,  // 112
    "Digital pin max duration too large"sv,  // 113
    "DigitalFilter require the SciPy module"sv,  // 114
    "DisableOnPowerlossPins must use the powerloss MCU"sv,  // 115
    "Dotstar pins must be on same mcu"sv,  // 116
    "Driver phase not known for %s"sv,  // 117
    "Duplicate canbus_uuid"sv,  // 118
    "Duplicate chip name '%s'"sv,  // 119
    "ERROR: Sensor is saturated with too much load!\nUse less force to calibrate the load cell."sv,  // 120
    "ERROR: Tare and Calibration readings are less than 1% different!\nUse more force when calibrating or a higher sensor gain."sv,  // 121
    "ERROR: Tare and Calibration readings are the same!\nCheck wiring and validate sensor with READ_LOAD_CELL command."sv,  // 122
    "Eddy: CLKIN frequency too low: %.3f < %.3f"sv,  // 123
    "Eddy: Gaps in the data: %.3f > %.3f"sv,  // 124
    "Endstop %s incorrect phase (got %d vs %d)"sv,  // 125
    "Endstop %s still triggered after retract"sv,  // 126
    "Endstop for %s is not accurate enough for stepper phase adjustment"sv,  // 127
    "Error during homing %s: %s"sv,  // 128
    "Error during homing move: %s"sv,  // 129
    "Error during identify: %s"sv,  // 130
    "Error during ws command execution: 345:homing"sv,  // 131
    "Error evaluating '%s': %s"sv,  // 132
    "Error getting monotonic clock time"sv,  // 133
    "Error in coordinate descent: %s"sv,  // 134
    "Error in remote calculation: %s"sv,  // 135
    "Error loading kinematics '%s'"sv,  // 136
    "Error loading template '%s'\nline %s: %s # %s"sv,  // 137
    "Error loading template '%s': %s"sv,  // 138
    "Error on '%s': %s must be above %s"sv,  // 139
    "Error on '%s': %s must be below %s"sv,  // 140
    "Error on '%s': %s must have maximum of %s"sv,  // 141
    "Error on '%s': %s must have minimum of %s"sv,  // 142
    "Error on '%s': DIRECTION must be either CW or CCW"sv,  // 143
    "Error on '%s': missing %s"sv,  // 144
    "Error on '%s': unable to parse %s"sv,  // 145
    "Error on 'TEMPERATURE_WAIT': missing MINIMUM or MAXIMUM."sv,  // 146
    "Error on analog read"sv,  // 147
    "Error reading DS18B20 sensor"sv,  // 148
    "Error writing to file '%s': %s"sv,  // 149
    "Exception in flush_handler"sv,  // 150
    "Exception in flush_handler_debug"sv,  // 151
    "Exception in priming_handler"sv,  // 152
    "Existing command '%s' not found in gcode_macro rename"sv,  // 153
    "Existing config autosave is corrupted. Can't complete SAVE_CONFIG"sv,  // 154
    "Extra data at end of message"sv,  // 155
    "Extrude below minimum temp\nSee the 'min_extrude_temp' config option for details"sv,  // 156
    "Extrude only move too long (%.3fmm vs %.3fmm)\nSee the 'max_extrude_only_distance' config option for details"sv,  // 157
    "Extrude when no extruder present"sv,  // 158
    "Extruder not configured"sv,  // 159
    "Failed automated reset of MCU '%s'"sv,  // 160
    "Failed calibration - No usable data"sv,  // 161
    "Failed calibration - incomplete sensor data"sv,  // 162
    "Failed calibration - sensor not updating for each step"sv,  // 163
    "Failed to configure shaper(s) %s with given parameters"sv,  // 164
    "Failed to import `numpy` module, make sure it was installed via `~/zelto-env/bin/pip install` (refer to docs/Measuring_Resonances.md for more details)."sv,  // 165
    "Failed to initialize shaper: %s"sv,  // 166
    "Failed to reset %s (got 0x%x vs 0x%x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty chip."sv,  // 167
    "Failed to send i2c addr"sv,  // 168
    "Failed to send i2c start"sv,  // 169
    "Failed to set ADS1220 register [0x%x] to %s: got %s. This may be a connection problem (e.g. faulty wiring)"sv,  // 170
    "Failed to set ADXL345 register [0x%x] to 0x%x: got 0x%x. This is generally indicative of connection problems (e.g. faulty wiring) or a faulty adxl345 chip."sv,  // 171
    "Failed to set BMI160 register [0x%x] to 0x%x: got 0x%x. This is generally indicative of connection problems (e.g. faulty wiring) or a faulty bmi160 chip."sv,  // 172
    "Failed to set CFG register to %x, got %x"sv,  // 173
    "Failed to set CLOCK register to %x, got %x"sv,  // 174
    "Failed to set GAIN1 register to %x, got %x"sv,  // 175
    "Failed to set LIS2DW register [0x%x] to 0x%x: got 0x%x. This is generally indicative of connection problems (e.g. faulty wiring) or a faulty lis2dw chip."sv,  // 176
    "Failed to set MODE register to %x, got %x"sv,  // 177
    "Fan speed must be between 0 and 1"sv,  // 178
    "Filament capture channel already in use"sv,  // 179
    "Filter section index larger than max_sections"sv,  // 180
    "Firmware constant '%s' not found"sv,  // 181
    "Fixed point Q%d.%d overflow"sv,  // 182
    "Force shutdown command"sv,  // 183
    "Four-motor leveling requires four probe points"sv,  // 184
    "G-Code macro rename of different types ('%s' vs '%s')"sv,  // 185
    "G-Code move transform already specified"sv,  // 186
    "G-Code sensor id %s already registered"sv,  // 187
    "G2/G3 does not support R moves"sv,  // 188
    "G2/G3 does not support relative move mode"sv,  // 189
    "G2/G3 requires IJ, IK or JK parameters"sv,  // 190
    "GPIO chip device not found"sv,  // 191
    "Glyph %s incorrect lines"sv,  // 192
    "HOST temperature %0.1f above maximum temperature of %0.1f."sv,  // 193
    "HOST temperature %0.1f below minimum temperature of %0.1f."sv,  // 194
    "HTU21D temperature %0.1f outside range of %0.1f:%.01f"sv,  // 195
    "HX71x gain/channel out of range 1-4"sv,  // 196
    "Heater %s already registered"sv,  // 197
    "Heater %s not heating at expected rate"sv,  // 198
    "Homing failed due to printer shutdown"sv,  // 199
    "I2C NACK"sv,  // 200
    "I2C NACK error encountered!"sv,  // 201
    "I2C START NACK"sv,  // 202
    "I2C START READ NACK"sv,  // 203
    "I2C Timeout"sv,  // 204
    "I2C dev is write only"sv,  // 205
    "I2C timeout occured"sv,  // 206
    "IPv6 endpoints require [host]:port syntax"sv,  // 207
    "Ill-formed shaper with n=%d, t=%.6f"sv,  // 208
    "Include file '%s' does not exist"sv,  // 209
    "Incorrect number of arguments"sv,  // 210
    "Input shaper parameters cannot be configured via [input_shaper] section with dual_carriage(s)  enabled. Refer to Zeltor documentation on how  to configure input shaper for dual_carriage(s)."sv,  // 211
    "Insufficient maximum Z acceleration for these test parameters, increase at least to %.f mm/s^2 for the resonance test."sv,  // 212
    "Insufficient maximum Z velocity for these test parameters, increase at least to %.f mm/s for the resonance test."sv,  // 213
    "Internal Error on WebRequest: %s"sv,  // 214
    "Internal error - reactor pause disabled"sv,  // 215
    "Internal error during connect: %s\n%s"sv,  // 216
    "Internal error during ready callback: %s"sv,  // 217
    "Internal error in stepcompress"sv,  // 218
    "Internal error on command:\"%s\""sv,  // 219
    "Internal error processing accelerometer data %s"sv,  // 220
    "Internal error! MCU already configured"sv,  // 221
    "Internal error. Can't home via HomingViaProbeHelper."sv,  // 222
    "Internal probe error - start/end probe session mismatch"sv,  // 223
    "Invalid %s ID register (got 0x%x vs 0x%x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty chip."sv,  // 224
    "Invalid '%s' carriage referenced in '%s'"sv,  // 225
    "Invalid Argument Type [%s]"sv,  // 226
    "Invalid CAN uuid"sv,  // 227
    "Invalid CARRIAGE=%d index"sv,  // 228
    "Invalid CARRIAGE=%s specified"sv,  // 229
    "Invalid DS18B20 serial id, could not open for reading"sv,  // 230
    "Invalid DS18B20 serial id, must not contain '/'"sv,  // 231
    "Invalid HTU21D Resolution. Valid are %s"sv,  // 232
    "Invalid NAME parameter"sv,  // 233
    "Invalid POINT parameter, must be 'x,y,z'"sv,  // 234
    "Invalid POINT parameter, must be 'x,y,z' where x, y and z are valid floating point numbers"sv,  // 235
    "Invalid PWM channel"sv,  // 236
    "Invalid SERCOM bus"sv,  // 237
    "Invalid SERCOM configuration"sv,  // 238
    "Invalid STATUS register value %x"sv,  // 239
    "Invalid STEP and/or TARGET parameters resulted in too few expected samples: %d"sv,  // 240
    "Invalid STEPPER '%s' specified"sv,  // 241
    "Invalid UDP endpoint '%s': %s"sv,  // 242
    "Invalid ads1220 reset state (got %s vs %s).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty ADS1220 chip."sv,  // 243
    "Invalid ads131m0x channels configuration"sv,  // 244
    "Invalid adxl345 id (got %x vs %x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty adxl345 chip."sv,  // 245
    "Invalid analog_in bytes_per_report"sv,  // 246
    "Invalid argument"sv,  // 247
    "Invalid axes_map parameter"sv,  // 248
    "Invalid axis '%s' for dual_carriage '%s'"sv,  // 249
    "Invalid bmi160 id (got %x vs %x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty bmi160 chip."sv,  // 250
    "Invalid buttons retransmit count"sv,  // 251
    "Invalid color_order '%s'"sv,  // 252
    "Invalid combination of TX pin and CLK pin"sv,  // 253
    "Invalid command"sv,  // 254
    "Invalid count parameter"sv,  // 255
    "Invalid counts per gram value"sv,  // 256
    "Invalid data"sv,  // 257
    "Invalid display_template parameter: %s"sv,  // 258
    "Invalid float '%s'"sv,  // 259
    "Invalid format of axis '%s'"sv,  // 260
    "Invalid glyph line in %s"sv,  // 261
    "Invalid homing_positive_dir / position_endstop in '%s'"sv,  // 262
    "Invalid i2c bus"sv,  // 263
    "Invalid i2c_setup parameters!"sv,  // 264
    "Invalid icm20948 id (got %x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty chip."sv,  // 265
    "Invalid ldc1612 id (got %x,%x vs %x,%x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty ldc1612 chip."sv,  // 266
    "Invalid lis2dw id (got %x vs %x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty lis2dw chip."sv,  // 267
    "Invalid lis3dh id (got %x vs %x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty lis3dh chip."sv,  // 268
    "Invalid mode=%s specified"sv,  // 269
    "Invalid move request size"sv,  // 270
    "Invalid mpu id (got %x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty chip."sv,  // 271
    "Invalid mux pin"sv,  // 272
    "Invalid neopixel data_size"sv,  // 273
    "Invalid neopixel update command"sv,  // 274
    "Invalid oid type"sv,  // 275
    "Invalid output format for '%s'"sv,  // 276
    "Invalid parameter to display_template %s"sv,  // 277
    "Invalid pca9685 channel or value"sv,  // 278
    "Invalid pca9685 value"sv,  // 279
    "Invalid pin alias '%s'\n"sv,  // 280
    "Invalid pin description '%s'\nFormat is: %s[chip_name:] pin_name"sv,  // 281
    "Invalid pin value"sv,  // 282
    "Invalid polynomial in drift calibration"sv,  // 283
    "Invalid probe_eddy_current height"sv,  // 284
    "Invalid rate parameter: %d"sv,  // 285
    "Invalid request type"sv,  // 286
    "Invalid root, menu stopped!"sv,  // 287
    "Invalid sdio bus"sv,  // 288
    "Invalid serial port specific for Palette 2"sv,  // 289
    "Invalid speed in '%s'"sv,  // 290
    "Invalid spi bus"sv,  // 291
    "Invalid spi config"sv,  // 292
    "Invalid spi_angle chip type"sv,  // 293
    "Invalid spi_setup parameters"sv,  // 294
    "Invalid term '%s' in '%s'"sv,  // 295
    "Invalid thermocouple chip type"sv,  // 296
    "Invalid trigger_phase '%s'"sv,  // 297
    "LM75 temperature %0.1f outside range of %0.1f:%.01f"sv,  // 298
    "Load Cell not calibrated"sv,  // 299
    "Load cell sensor reported errors while probing: %i errors, %i overflows"sv,  // 300
    "Load-cell sample rate must be between %d and %d"sv,  // 301
    "LoadCellSampleCollector timed out! Collected %i samples, Errors: %i, Overflows: %i"sv,  // 302
    "Lost communication with MCU '%s'"sv,  // 303
    "MCU '%s' CRC does not match config"sv,  // 304
    "MCU '%s' I2C request to addr %i reports error %s"sv,  // 305
    "MCU '%s' error during config: %s"sv,  // 306
    "MCU '%s' spontaneous restart"sv,  // 307
    "MCU error during connect"sv,  // 308
    "MCU shutdown"sv,  // 309
    "MCU temperature not supported on %s"sv,  // 310
    "Machine does not support G20 (inches) command"sv,  // 311
    "Macro %s called recursively"sv,  // 312
    "Magnetic filament sensor is not ready"sv,  // 313
    "Malformed command '%s'"sv,  // 314
    "Max of 8 buttons"sv,  // 315
    "Menu item '%s'is not accepted!"sv,  // 316
    "Mesh Leveling: Error splitting move "sv,  // 317
    "Message encode error"sv,  // 318
    "Mismatching axes between carriage '%s' (axis=%s) and dual_carriage '%s' (axis=%s)"sv,  // 319
    "Missed scheduling of next digital out event"sv,  // 320
    "Missed scheduling of next hard pwm event"sv,  // 321
    "Missed scheduling of next pca9685 event"sv,  // 322
    "Missing Argument [%s]"sv,  // 323
    "Missing Argument [breathe_time]"sv,  // 324
    "Missing Z endstop config for safe_z_homing"sv,  // 325
    "Missing tare counts"sv,  // 326
    "Mixing named and non-named shaper parameters is not supported"sv,  // 327
    "Move out of range"sv,  // 328
    "Move queue overflow"sv,  // 329
    "Multi-mcu homing not supported on multi-mcu shared axis"sv,  // 330
    "Multi-mcu homing not supported on multi-mcu shared carriage %s"sv,  // 331
    "Multiple calls to send not allowed"sv,  // 332
    "Multiple dual carriages ('%s', '%s') for carriage '%s'"sv,  // 333
    "Must activate another carriage as PRIMARY first"sv,  // 334
    "Must calibrate probe_eddy_current first"sv,  // 335
    "Must complete PROBE_EDDY_CURRENT_CALIBRATE first"sv,  // 336
    "Must complete valid 'refine' step first"sv,  // 337
    "Must complete valid 'tap' probe first"sv,  // 338
    "Must home X and Y axes first"sv,  // 339
    "Must home axis first"sv,  // 340
    "Must home before probe"sv,  // 341
    "Must home first"sv,  // 342
    "Must run basic calibration with DELTA_CALIBRATE first"sv,  // 343
    "Must specify %s on mcu '%s'"sv,  // 344
    "Must specify both STEP_DELTA and STEP_HEIGHT"sv,  // 345
    "Must unregister axis first"sv,  // 346
    "Must unregister from gcode axis first"sv,  // 347
    "Name '%s' is not valid for CHIPS parameter"sv,  // 348
    "Name of section '%s' contains illegal whitespace"sv,  // 349
    "Need at least %d probe points for %s"sv,  // 350
    "Need exactly 4 probe points for quad_gantry_level"sv,  // 351
    "Negative-valued shaper with n=%d, t=%.6f"sv,  // 352
    "No LED pin definitions found in '%s'"sv,  // 353
    "No accelerometer measurements found"sv,  // 354
    "No accelerometers specified that can measure resonances over axis '%s'"sv,  // 355
    "No active connections for method '%s'"sv,  // 356
    "No calibration helper registered for [%s]"sv,  // 357
    "No carriage defined for axis '%s'"sv,  // 358
    "No drift calibration configured, cannot enable temperature drift compensation"sv,  // 359
    "No endstop for this manual stepper"sv,  // 360
    "No output specified, at least one of 'resonances' or 'raw_data' must be set in OUTPUT parameter"sv,  // 361
    "No position provided"sv,  // 362
    "No probe configured"sv,  // 363
    "No response from Palette 2"sv,  // 364
    "No samples returned from sensor!"sv,  // 365
    "No trigger on %s after full movement"sv,  // 366
    "Not a top-level dictionary"sv,  // 367
    "Not a valid ADC pin"sv,  // 368
    "Not a valid GCODE_AXIS"sv,  // 369
    "Not a valid PWM pin"sv,  // 370
    "Not a valid input pin"sv,  // 371
    "Not a valid pin"sv,  // 372
    "Not all measurements provided"sv,  // 373
    "Not an adc channel"sv,  // 374
    "Not an input pin"sv,  // 375
    "Not an output pin"sv,  // 376
    "Number {} does not fit in {} bits"sv,  // 377
    "O20 command has invalid parameters"sv,  // 378
    "O53 has invalid command parameters"sv,  // 379
    "Omega parameters are invalid"sv,  // 380
    "One or more of these heaters are unknown: %s"sv,  // 381
    "One or more of these steppers are unknown: %s"sv,  // 382
    "One or more of these steppers are unknown: %s (valid steppers are: %s)"sv,  // 383
    "Only permitted in SD file."sv,  // 384
    "Only permitted outside of a SD file."sv,  // 385
    "Option '%s' in section '%s' is not a valid literal"sv,  // 386
    "Option '%s' in section '%s' is not a valid literal: %s"sv,  // 387
    "Option '%s' in section '%s' must be above %s"sv,  // 388
    "Option '%s' in section '%s' must be below %s"sv,  // 389
    "Option '%s' in section '%s' must be specified"sv,  // 390
    "Option '%s' in section '%s' must have %d elements"sv,  // 391
    "Option '%s' in section '%s' must have maximum of %s"sv,  // 392
    "Option '%s' in section '%s' must have minimum of %s"sv,  // 393
    "Option '%s' in section bed_mesh must have a maximum of %s"sv,  // 394
    "Option '%s' in section bed_mesh must have a minimum of %s"sv,  // 395
    "Option '%s' is not valid in section '%s'"sv,  // 396
    "Option 'serial' or 'udp_path' is required for MCU '%s'"sv,  // 397
    "P2 has not responded to heartbeat"sv,  // 398
    "PRU does not support push/pull pins"sv,  // 399
    "PWM already programmed at different speed"sv,  // 400
    "PWM already programmed with different pulse duration"sv,  // 401
    "PWM channel already in use"sv,  // 402
    "PWM cycle time too large"sv,  // 403
    "PWM output already in use"sv,  // 404
    "PWM pin cycle time too large"sv,  // 405
    "PWM pin has different cycle time from another in the same slice"sv,  // 406
    "PWM pin max duration too large"sv,  // 407
    "Palette 2 error code %d"sv,  // 408
    "Palette 2 error detected"sv,  // 409
    "Palette 2 firmware version is too old, update to at least 9.0.9"sv,  // 410
    "Palette 2 requires [pause_resume] to work, please add it to your config!"sv,  // 411
    "Palette 2 requires [virtual_sdcard] to work, please add it to your config!"sv,  // 412
    "Parameter '%s' must have %d values"sv,  // 413
    "Parameter '%s' must have a maximum of %d"sv,  // 414
    "Parameter '%s' must have a minimum of %d"sv,  // 415
    "Path already registered to an endpoint"sv,  // 416
    "Pin %s must be on mcu %s"sv,  // 417
    "Pin %s reserved for %s - can't reserve for %s"sv,  // 418
    "Pin '%s' is not a valid pin name on mcu '%s'"sv,  // 419
    "Pin type not supported on replicape"sv,  // 420
    "Pin with max duration must have start value equal to shutdown value"sv,  // 421
    "Please provide a valid TAP parameter"sv,  // 422
    "Powerloss line queue empty"sv,  // 423
    "Powerloss position dump could not be written to FRAM"sv,  // 424
    "Printer must be homed before calibration"sv,  // 425
    "Printer not ready"sv,  // 426
    "Printer object '%s' already created"sv,  // 427
    "Printer rail %s shared endstop pin %s must specify the same pullup/invert settings"sv,  // 428
    "Probe coordinates must be finite"sv,  // 429
    "Probe does not support QUERY_PROBE"sv,  // 430
    "Probe points must follow front-left, rear-left, rear-right, front-right order with parallel rows"sv,  // 431
    "Probe samples exceed samples_tolerance"sv,  // 432
    "Probe triggered prior to movement"sv,  // 433
    "Probe virtual endstop only useful as endstop pin"sv,  // 434
    "Probed Table:\n"sv,  // 435
    "Probing failed due to printer shutdown"sv,  // 436
    "Protocol error"sv,  // 437
    "RESPOND TYPE '%s' is invalid. Must be one of 'echo', 'command', or 'error'"sv,  // 438
    "Recursive include of config file '%s'"sv,  // 439
    "Redefinition of carriage %s"sv,  // 440
    "Remote method '%s' not registered"sv,  // 441
    "Replicape unable to determine pwmchip"sv,  // 442
    "Replicape virtual enable pin can not be inverted"sv,  // 443
    "Replicape virtual enable pin must be digital_out"sv,  // 444
    "Request from PRU0"sv,  // 445
    "Requested max speed (%.1f) out of range (0.0 : 1.0)"sv,  // 446
    "Requested min speed (%.1f) is greater than max speed (%.1f)"sv,  // 447
    "Requested min speed (%.1f) out of range (0.0 : 1.0)"sv,  // 448
    "Requested sample rate %.1f Hz is not available with the configured parameters"sv,  // 449
    "Requested temperature (%.1f) out of range (%.1f:%.1f)"sv,  // 450
    "Rescheduled timer in the past"sv,  // 451
    "Retries aborting: %s is increasing. %s"sv,  // 452
    "Rotation distance can not be zero"sv,  // 453
    "SAMPLE_COUNT to probe must be at least 2"sv,  // 454
    "SAVE_CONFIG section '%s' option '%s' conflicts with included value"sv,  // 455
    "SD busy"sv,  // 456
    "SD write not supported"sv,  // 457
    "SDCARD_RESET_FILE cannot be run from the sdcard"sv,  // 458
    "SET_FAN_SPEED must specify SPEED or TEMPLATE"sv,  // 459
    "SET_PIN command must specify VALUE or TEMPLATE"sv,  // 460
    "SET_STEPPER_CARRIAGES cannot add or remove carriages that the stepper controls"sv,  // 461
    "SX1509 pins are not suitable for heaters"sv,  // 462
    "SX1509_pwm must have hardware_pwm enabled"sv,  // 463
    "Sample collection is already active"sv,  // 464
    "Scheduled digital out event will exceed max_duration"sv,  // 465
    "Scheduled pca9685 event will exceed max_duration"sv,  // 466
    "Scheduled pwm event will exceed max_duration"sv,  // 467
    "Section '%s' is not a valid config section"sv,  // 468
    "Section name '%s' is not valid"sv,  // 469
    "Section name [display display] is not valid. Please choose a different postfix."sv,  // 470
    "Sensor reported %i errors while sampling"sv,  // 471
    "Sercom RX pad collides with TX or CLK pad"sv,  // 472
    "Serial connection closed"sv,  // 473
    "Set button past maximum button count"sv,  // 474
    "Shared TMC uarts must use the same pins"sv,  // 475
    "Shared TMC uarts need unique address or select_pins polarity"sv,  // 476
    "Shared pin %s must have same polarity"sv,  // 477
    "Shutdown cleared when not shutdown"sv,  // 478
    "Shutdown due to %s"sv,  // 479
    "Shutdown due to M112 command"sv,  // 480
    "Shutdown due to kill button!"sv,  // 481
    "Shutdown due to webhooks request"sv,  // 482
    "Specify either VALUE or VELOCITY"sv,  // 483
    "Specify only one of 'serial' or 'udp_path' for MCU '%s'"sv,  // 484
    "Stats not available for stepper %s"sv,  // 485
    "Stepper %s phase unknown"sv,  // 486
    "Stepper dir pin must be on same mcu as step pin"sv,  // 487
    "Stepper too far in past"sv,  // 488
    "Subclass must implement _send_init"sv,  // 489
    "TIM9 already in use"sv,  // 490
    "TMC '%s' reports error: %s"sv,  // 491
    "TMC SPI chain can not have duplicate position"sv,  // 492
    "TMC SPI chain must have same length"sv,  // 493
    "TMC mux pins must be on the same mcu"sv,  // 494
    "TMC uart rx and tx pins must be on the same mcu"sv,  // 495
    "TX pin not on PAD0 or CLK pin not on PAD1"sv,  // 496
    "Tap detected too close to start of move"sv,  // 497
    "Tap not configured"sv,  // 498
    "Temperature monitor '%s' is not supported"sv,  // 499
    "Test timeout out"sv,  // 500
    "The Exclude Object move transform was not unregistered because it is not at the head of the transform chain."sv,  // 501
    "The number of filter coefficients is %i, must be 6"sv,  // 502
    "The number of filter sections (%i) and state sections (%i) must be equal"sv,  // 503
    "The number of state elements is %i, must be 2"sv,  // 504
    "The powerloss pin and FRAM must use the same MCU"sv,  // 505
    "The value '%s' is not valid for %s"sv,  // 506
    "The value '%s' is not valid for %s%s"sv,  // 507
    "There is no current object to cancel"sv,  // 508
    "Thermocouple reader fault"sv,  // 509
    "Timeout on wait for '%s' response"sv,  // 510
    "Timer too close"sv,  // 511
    "Too few moves available on MCU '%s'"sv,  // 512
    "Too high clock speed for MCU '%s' to be able to resolve a maximum nominal duration of %ds. Max possible duration: %ds"sv,  // 513
    "Too high value of damping_ratio=%.3f for shaper %s on axis %c"sv,  // 514
    "Too large t=%.6f for n=%d, must be less than %.6f"sv,  // 515
    "Too many filter sections: %i, The max is %i"sv,  // 516
    "Too many i2c devices"sv,  // 517
    "Too many retries"sv,  // 518
    "Too many spi devices"sv,  // 519
    "Too small n=%d, must be at least 3"sv,  // 520
    "Toolhead moved during probe activate_gcode script"sv,  // 521
    "Toolhead moved during probe deactivate_gcode script"sv,  // 522
    "Transition to shutdown state: %s"sv,  // 523
    "Trigger analog error: %s"sv,  // 524
    "Unable to build C code module (error=%s)"sv,  // 525
    "Unable to calculate tilt"sv,  // 526
    "Unable to communicate with the Palette 2"sv,  // 527
    "Unable to config pwm device"sv,  // 528
    "Unable to configure MCU '%s'"sv,  // 529
    "Unable to connect"sv,  // 530
    "Unable to detect tap: %s"sv,  // 531
    "Unable to encode: %s"sv,  // 532
    "Unable to extract params from: %s"sv,  // 533
    "Unable to find TMC driver for %s"sv,  // 534
    "Unable to get file list"sv,  // 535
    "Unable to infer active extruder stepper"sv,  // 536
    "Unable to infer homing_positive_dir in section '%s'"sv,  // 537
    "Unable to issue spi ioctl"sv,  // 538
    "Unable to load module '%s'"sv,  // 539
    "Unable to obtain '%s' response"sv,  // 540
    "Unable to obtain probe_eddy_current sensor readings"sv,  // 541
    "Unable to open GPIO chip device"sv,  // 542
    "Unable to open adc device"sv,  // 543
    "Unable to open and init PCA9685 device"sv,  // 544
    "Unable to open config file %s"sv,  // 545
    "Unable to open file"sv,  // 546
    "Unable to open i2c device"sv,  // 547
    "Unable to open in GPIO chip line"sv,  // 548
    "Unable to open out GPIO chip line"sv,  // 549
    "Unable to open spi device"sv,  // 550
    "Unable to open temperature file '%s'"sv,  // 551
    "Unable to parse '%s' as a literal"sv,  // 552
    "Unable to parse '%s' as a literal: %s in '%s'"sv,  // 553
    "Unable to parse 'position' in section '%s'"sv,  // 554
    "Unable to parse Palette 2 error"sv,  // 555
    "Unable to parse axis direction '%s'"sv,  // 556
    "Unable to parse encoder_pins"sv,  // 557
    "Unable to parse existing config on SAVE_CONFIG"sv,  // 558
    "Unable to parse existing variable file"sv,  // 559
    "Unable to parse firmware constant %s: %s"sv,  // 560
    "Unable to parse firmware version"sv,  // 561
    "Unable to parse move '%s'"sv,  // 562
    "Unable to parse option '%s' in section '%s'"sv,  // 563
    "Unable to parse parameter '%s'"sv,  // 564
    "Unable to query tle5012b chip"sv,  // 565
    "Unable to read existing config on SAVE_CONFIG"sv,  // 566
    "Unable to read tmc uart '%s' register %s"sv,  // 567
    "Unable to save variable"sv,  // 568
    "Unable to set SPI mode"sv,  // 569
    "Unable to set SPI speed"sv,  // 570
    "Unable to set non-blocking on spi device"sv,  // 571
    "Unable to update PCA9685 value"sv,  // 572
    "Unable to write config file during SAVE_CONFIG"sv,  // 573
    "Unable to write tmc spi '%s' register %s"sv,  // 574
    "Unable to write tmc uart '%s' register %s"sv,  // 575
    "Unable to write to spi"sv,  // 576
    "Unable to write to tle5012b chip"sv,  // 577
    "Unhandled exception during run"sv,  // 578
    "Unknown %s '%s'"sv,  // 579
    "Unknown DUAL_CARRIAGE state: %s"sv,  // 580
    "Unknown STOP_ON_ENDSTOP request"sv,  // 581
    "Unknown calibrate action"sv,  // 582
    "Unknown canbus_uuid %s"sv,  // 583
    "Unknown chip name '%s'"sv,  // 584
    "Unknown command: %s"sv,  // 585
    "Unknown command:\"%s\""sv,  // 586
    "Unknown config object '%s'"sv,  // 587
    "Unknown display_data group '%s'"sv,  // 588
    "Unknown display_template '%s'"sv,  // 589
    "Unknown field name '%s'"sv,  // 590
    "Unknown g-code state: %s"sv,  // 591
    "Unknown gcode_macro variable '%s'"sv,  // 592
    "Unknown heater '%s'"sv,  // 593
    "Unknown menuitem '%s'"sv,  // 594
    "Unknown pin chip name '%s'"sv,  // 595
    "Unknown register name '%s'"sv,  // 596
    "Unknown replicape pin %s"sv,  // 597
    "Unknown response: %s"sv,  // 598
    "Unknown simulated MCU constant %s"sv,  // 599
    "Unknown status object '%s'"sv,  // 600
    "Unknown stepper %s"sv,  // 601
    "Unknown stepper '%s'"sv,  // 602
    "Unknown temperature sensor '%s'"sv,  // 603
    "Unsupported JSON type: %s"sv,  // 604
    "Unsupported axis '%s'"sv,  // 605
    "Unsupported direct g-code command: %s"sv,  // 606
    "Unsupported i2c bus"sv,  // 607
    "Unsupported output '%s', only 'resonances' and 'raw_data' are supported"sv,  // 608
    "Unsupported shaper type: %s"sv,  // 609
    "VARIABLE must not contain upper case"sv,  // 610
    "VELOCITY parameter not supported by this driver"sv,  // 611
    "Value for parameter '%s' must be specified"sv,  // 612
    "Value for parameter 'PROFILE' must be specified"sv,  // 613
    "Verify configured stepper(s) and their 'carriages' specifications, the current configuration does not allow independent movements of all printer axes."sv,  // 614
    "Watchdog timer!"sv,  // 615
    "WebRequestError"sv,  // 616
    "Wrong pin or incompatible type: %s with type %s! "sv,  // 617
    "Wrong type, expected MenuContainer"sv,  // 618
    "XY Probing failed due to printer shutdown"sv,  // 619
    "Z Calibration temperature not configured, cannot enable temperature drift compensation"sv,  // 620
    "[%s] not linked to registered probe [%s]."sv,  // 621
    "[load_cell_probe] requires the NumPy module"sv,  // 622
    "accelerometer '%s' measured no data"sv,  // 623
    "adc_scaled only supports adc pins"sv,  // 624
    "adc_temperature %s in heater %s"sv,  // 625
    "alloc_chunk failed"sv,  // 626
    "alloc_chunks failed"sv,  // 627
    "angle sensor requires cs pin"sv,  // 628
    "bed level exceeds configured limits ({}mm)! Adjust screws and restart print."sv,  // 629
    "bed_mesh:  Mesh extends outside of the fade range, please see the fade_start and fade_end options inexample-extras.cfg. fade distance: %.2f mesh min: %.4fmesh max: %.4f"sv,  // 630
    "bed_mesh: Added faulty_region_%d %s overlaps existing faulty_region_%d %s"sv,  // 631
    "bed_mesh: Cannot probe zero reference position at (%.2f, %.2f) as it is located within a faulty region. Check the value for option '%s'"sv,  // 632
    "bed_mesh: ERROR, fade_target lies outside of mesh z range\nmin: %.4f, max: %.4f, fade_target: %.4f"sv,  // 633
    "bed_mesh: Error finding x control points"sv,  // 634
    "bed_mesh: Error finding y control points"sv,  // 635
    "bed_mesh: Existing faulty_region_%d %s overlaps added faulty_region_%d %s"sv,  // 636
    "bed_mesh: Invalid y-axis table length\nProbed table length: %d Probed Table:\n%s"sv,  // 637
    "bed_mesh: Slice distance is negative or greater than entire move length"sv,  // 638
    "bed_mesh: Unable to generate coordinates for faulty region at index: %d"sv,  // 639
    "bed_mesh: Unknown algorithm <%s>"sv,  // 640
    "bed_mesh: Unknown profile [%s]"sv,  // 641
    "bed_mesh: cannot exceed a probe_count of 6 when using lagrange interpolation. Configured Probe Count: %d, %d"sv,  // 642
    "bed_mesh: incorrect number of points sampled on X\n"sv,  // 643
    "bed_mesh: invalid min/max points"sv,  // 644
    "bed_mesh: invalid position list size, generated count: %d, probed count: %d"sv,  // 645
    "bed_mesh: invalid probe_count option when using bicubic interpolation.  Combination of 3 points on one axis with more than 6 on another is not permitted. Configured Probe Count: %d, %d"sv,  // 646
    "bed_mesh: invalid x-axis table length\nProbed table length: %d Probed Table:\n%s"sv,  // 647
    "bed_mesh: malformed '%s' value: %s"sv,  // 648
    "bed_mesh: min/max points too close together"sv,  // 649
    "bed_mesh: probe_count must be odd for round beds"sv,  // 650
    "bed_screws: Must have at least three screws"sv,  // 651
    "bus_type i2c unsupported"sv,  // 652
    "bus_type invalid"sv,  // 653
    "bus_type spi unsupported"sv,  // 654
    "button pins must be on same mcu"sv,  // 655
    "calibration error, not enough samples"sv,  // 656
    "color_order does not match chain_count"sv,  // 657
    "command must be a string"sv,  // 658
    "command params must be a dictionary"sv,  // 659
    "config_reset only available when shutdown"sv,  // 660
    "control_pin must be set in [smart_effector] for sensitivity programming"sv,  // 661
    "counts_per_gram value is too large to filter"sv,  // 662
    "driver_HEND + driver_HSTRT must be <= 15"sv,  // 663
    "duplicate value"sv,  // 664
    "each source line number must be between 1 and 4294967295"sv,  // 665
    "empty host"sv,  // 666
    "full_steps_per_rotation invalid in section '%s'"sv,  // 667
    "fx must be 'breathing' or 'solid'"sv,  // 668
    "gcode batch cannot exceed 512 commands"sv,  // 669
    "gcode batch entries must be dictionaries"sv,  // 670
    "gcode batch entry is missing command"sv,  // 671
    "gcode command %s already registered"sv,  // 672
    "hall_filament_width_sensor: max_difference must be less than default_nominal_filament_diameter"sv,  // 673
    "hall_filament_width_sensor: raw_dia1 and raw_dia2 must be different"sv,  // 674
    "hd44780 all pins must be on same mcu"sv,  // 675
    "homing_override and safe_z_homing cannot"sv,  // 676
    "horizontal_move_z can't be less than probe's z_offset"sv,  // 677
    "i2c buserror"sv,  // 678
    "i2c error"sv,  // 679
    "i2c timeout"sv,  // 680
    "initial_state.homed_axes must contain only xyz"sv,  // 681
    "insufficient lift (%.6f vs %.6f)"sv,  // 682
    "insufficient slope delta (%.6f vs %.6f)"sv,  // 683
    "invalid IPv6 host syntax"sv,  // 684
    "invalid depress distance (%.6f vs %.6f:%.6f)"sv,  // 685
    "invalid free air slope (s=%.6f s2=%.6f)"sv,  // 686
    "invalid gpio pin"sv,  // 687
    "invalid host:port"sv,  // 688
    "json encoding error: %s"sv,  // 689
    "ldc1612 intb_pin must be on same mcu"sv,  // 690
    "line_number and source_line_numbers are mutually exclusive"sv,  // 691
    "line_number must be an integer"sv,  // 692
    "line_number must be between 1 and 4294967295"sv,  // 693
    "mapping must be a permutation of RGB"sv,  // 694
    "mcp4451 address must be between 44 and 47"sv,  // 695
    "missing port"sv,  // 696
    "model type invalid"sv,  // 697
    "multi_pin %s not configured"sv,  // 698
    "mux command %s %s %s already registered (%s)"sv,  // 699
    "mux command %s %s %s may have only one key (%s)"sv,  // 700
    "mux endpoint %s %s %s already registered (%s)"sv,  // 701
    "mux endpoint %s %s %s may have only one key (%s)"sv,  // 702
    "need 4 points, got {0} - {1}"sv,  // 703
    "need at least two samples"sv,  // 704
    "neopixel chain too long"sv,  // 705
    "objects must contain object names"sv,  // 706
    "oids already allocated"sv,  // 707
    "pca9685 does not support hardware_pwm parameter"sv,  // 708
    "dravled pins must use the same MCU"sv,  // 709
    "pid_calibrate interrupted"sv,  // 710
    "pin %s for chip %s is used multiple times"sv,  // 711
    "pin %s is an alias for %s"sv,  // 712
    "pin %s is reserved for %s"sv,  // 713
    "pin %s used multiple times in config"sv,  // 714
    "pin type %s not supported on mcu"sv,  // 715
    "port out of range"sv,  // 716
    "position_endstop in section '%s' must be between position_min and position_max"sv,  // 717
    "powerloss"sv,  // 718
    "primary_carriage = '%s' for '%s' is not a valid choice"sv,  // 719
    "probe_eddy_current sensor not in valid range"sv,  // 720
    "probe_eddy_current sensor outage"sv,  // 721
    "pwm_clock '%s' must support and specify a 'frequency' parameter"sv,  // 722
    "quad_gantry_level requires at least two gantry_corners"sv,  // 723
    "screws_tilt_adjust: Must have at least three screws"sv,  // 724
    "sentinel timer called"sv,  // 725
    "sht3x: temperature %0.1f outside range of %0.1f:%.01f"sv,  // 726
    "shutdown value must be 0.0 or 1.0 on soft pwm"sv,  // 727
    "skew_correction: improperly formatted entry for plane [%s]\n%s"sv,  // 728
    "source_line_numbers must contain one item per script line"sv,  // 729
    "source_line_numbers must match the script lines"sv,  // 730
    "st7920 all pins must be on same mcu"sv,  // 731
    "tmc virtual endstop only useful as endstop"sv,  // 732
    "tmc virtual endstop requires diag pin config"sv,  // 733
    "tmcuart data too large"sv,  // 734
    "unable to create virtual pin of type %s"sv,  // 735
    "update_digital_out not valid with active queue"sv,  // 736
    "vref and vssa must be on same mcu"sv,  // 737
    "webhooks: No registered callback for path '%s'"sv,  // 738
    "bed_mesh: invalid probe_count option when using bicubic interpolation. When either axis has more than 6 points, use at least 4 points on both axes. Configured Probe Count: %d, %d"sv,  // 739
    "Invalid count"sv,  // 740
    "Invalid tare sample_count"sv,  // 741
    "deferred expire without trsync"sv,  // 742
    "deferred inject conflict"sv,  // 743
    "deferred inject empty"sv,  // 744
    "deferred parent done unknown"sv,  // 745
    "deferred parent group too large"sv,  // 746
    "deferred stepper_count too large"sv,  // 747
    "deferred_add_stepper bad index"sv,  // 748
    "deferred_add_stepper duplicate stepper"sv,  // 749
    "deferred_add_stepper while active"sv,  // 750
    "deferred_arm while active"sv,  // 751
    "deferred_load bad index"sv,  // 752
    "deferred_load too many moves"sv,  // 753
    "deferred_load while active"sv,  // 754
    "deferred_set_next self"sv,  // 755
    "stepper done signal already active"sv,  // 756
    "trigger_analog not configured"sv,  // 757
    "trigger_analog rearm without homing setup"sv,  // 758
    "trigger_analog rearm without monitor"sv,  // 759
    "unknown trigger_analog oid"sv,  // 760
    "Bed mesh calibration cancelled"sv,  // 761
    "MCU load cell tare not supported by this firmware"sv,  // 762
    "Probe did not trigger (deferred timeout)"sv,  // 763
    "Probe did not trigger (deferred)"sv,  // 764
    "Timeout waiting for MCU load cell tare completion"sv,  // 765
    "bed_mesh: deferred probing requires the probe z steppers to match the toolhead Z rail"sv,  // 766
    "bed_mesh: deferred travel group '%s' not available"sv,  // 767
    "bed_mesh: failed to generate deferred retract"sv,  // 768
    "bed_mesh: failed to generate deferred z move"sv,  // 769
    "bed_mesh: no deferred travel group matches the travel steppers"sv,  // 770
    "deferred group already has a pending wait"sv,  // 771
    "deferred move for stepper %s changes direction"sv,  // 772
    "deferred move for stepper %s requires %d moves (max %d)"sv,  // 773
    "error %d generating deferred moves for stepper %s"sv,  // 774
    "invalid speed/accel for deferred move"sv,  // 775
    "no calibration in progress"sv,  // 776
    "stepper %s does not have itersolve kinematics"sv,  // 777
    "too many deferred moves (%d, max %d)"sv,  // 778
    "MCU tare did not complete"sv,  // 779
    "bed_mesh: no 'probe' object - configured load cell probe(s) %s are not the default probe. Add a [load_cell_probe_mux] section with a 'probes:' list, use an unnamed [load_cell_probe], or pass METHOD=manual to run a manual probe"sv,  // 780
    "deferred probing failed: %s"sv,  // 781
    "deferred trigger got disarmed right after the descend started (samples=%s triggers=%s)"sv,  // 782
    "bed_mesh: the descend chained to the previous travel group did not start (deferred chain stuck)"sv,  // 783
    "bed_mesh: descend did not start after a pre-triggered retry"sv,  // 784
    "bed_mesh: pre-triggered descend without saved parameters"sv,  // 785
    "bed_mesh: probe still triggered prior to movement after %d retries"sv,  // 786
    "bed_mesh: tare after a pre-triggered descend did not complete"sv,  // 787
    "bed_mesh: deferred descend without a tare"sv,  // 788
    "MCU tare did not complete after %d attempts: %s"sv,  // 789
    "MCU tare did not complete: %s"sv,  // 790
    "bed_mesh: deferred probing failed: %s"sv,  // 791
    "contact %d/%d reported %s"sv,  // 792
    "contact report is missing z slot %d"sv,  // 793
    "deferred move list has %d entries (max %d)"sv,  // 794
    "deferred probe already has a pending wait"sv,  // 795
    "deferred probe error while draining the final retract: %s"sv,  // 796
    "deferred probe error: %s"sv,  // 797
    "deferred_probe duplicate stepper"sv,  // 798
    "deferred_probe extra index out of range"sv,  // 799
    "deferred_probe invalid move count"sv,  // 800
    "deferred_probe next transition is committed"sv,  // 801
    "deferred_probe tare sample_count too large"sv,  // 802
    "deferred_probe too many moves"sv,  // 803
    "deferred_probe unknown trigger_analog oid"sv,  // 804
    "deferred_probe unknown trsync oid"sv,  // 805
    "deferred_probe z index out of range"sv,  // 806
    "deferred_probe z_count too large"sv,  // 807
    "deferred_probe_add_z bad index"sv,  // 808
    "deferred_probe_add_z duplicate stepper"sv,  // 809
    "deferred_probe_add_z slot already bound"sv,  // 810
    "failed to generate the deferred descend for %s"sv,  // 811
    "failed to generate the deferred retract for %s"sv,  // 812
    "invalid deferred extra index %d"sv,  // 813
    "invalid deferred z index %d"sv,  // 814
    "no probe points for deferred probing"sv,  // 815
    "probe still triggered prior to movement after %d retries"sv,  // 816
    "tap %d/%d reported %s"sv,  // 817
    "tare after a pre-triggered descend failed: %s"sv,  // 818
    "the MCU deferred probe object is not available: %s"sv,  // 819
    "the deferred probe travel steppers overlap the Z steppers"sv,  // 820
    "the load cell tare time is zero (tare_time), deferred probing needs an MCU tare before every descend"sv,  // 821
    "timed out waiting for contact %d/%d"sv,  // 822
    "timed out waiting for the final retract"sv,  // 823
    "timed out waiting for the retry of tap %d/%d"sv,  // 824
    "trigger_analog_arm_probe unknown trsync oid"sv,  // 825
    "unexpected %s event after a pre-triggered descend"sv,  // 826
    "unexpected %s event while draining the final retract"sv,  // 827
    "unexpected %s event while waiting for contact %d/%d"sv,  // 828
    "deferred_probe unknown extra stepper"sv,  // 829
    "deferred_probe_add_z unknown stepper"sv,  // 830
    "calibration cancelled"sv,  // 831
    "deferred_probe tare settle time too large"sv,  // 832
    "bed_mesh: %s"sv,  // 833
    "the probe point (%.2f, %.2f) is outside the axis limits (X %.2f..%.2f, Y %.2f..%.2f)"sv,  // 834
    "deferred_probe repeat tolerance too large"sv,  // 835
    "LoadCellSampleCollector: collected more than %.0f s of samples without being stopped - stopping"sv,  // 836
    "Deferred retract did not finish"sv,  // 837
    "deferred_retract already armed"sv,  // 838
    "deferred_retract busy"sv,  // 839
    "deferred_retract duplicate stepper"sv,  // 840
    "deferred_retract stepper index out of range"sv,  // 841
    "deferred_retract stepper_count too large"sv,  // 842
    "deferred_retract too many moves"sv,  // 843
    "deferred probe failed: %s"sv,  // 844
    "deferred probe returned no samples"sv,  // 845
    "probe start at %.1f mm is too far from the expected bed"sv,  // 846
    "host paced probe returned no result"sv,  // 847
    "deferred_probe: tap %d/%d descend expire after %.2fmm, last tare=%s"sv,  // 848
    "deferred_probe contact index out of range"sv,  // 849
    "the first descend of %.1f mm at %.2f mm/s needs a %.2f s expire window, the mcu timer supports at most %.2f s"sv,  // 850
    "Option '%s' in section '%s' must be a finite number"sv,  // 851
    "Error on '%s': %s must be a finite number"sv,  // 852
    "Aborting z_tilt required adjustment %0.6f is greater than max_adjust %0.6f"sv,  // 853
    "Unable to call remote method '%s': %s"sv,  // 854
    "max_velocity must be above 0 (got %.6f)"sv,  // 855
    "max_accel must be above 0 (got %.6f)"sv,  // 856
    "template too long: more than %d loop passes"sv,  // 857
    "display_template '%s' renders itself"sv,  // 858
    "display_template '%s' nests render() more than %d deep"sv,  // 859
    "G2/G3 arc of %.0f segments exceeds the limit of %d segments"sv,  // 860
    "Error on '%s': %s must be between %s and %s"sv,  // 861
    "tap %d/%d: the load cell is too noisy to tare, spread %d counts over the limit of %d after %d tries"sv,  // 862
    "accelerometer stream stopped during the measurement: %s"sv,  // 863
    "accelerometer data missing for %.3f s at %.3f s of the measurement"sv,  // 864
    "accelerometer measured no vibration on axis %s: check that it is mounted on the moving part and works"sv,  // 865
    "No calibration data for axis %s"sv,  // 866
    "dravled: the printer is shut down"sv,  // 867
    "dravled: the microcontroller is not configured yet"sv,  // 868
};
// clang-format on
// A list sized by kCatalogueSize would fill the entries it lacks with empty texts.
static_assert(std::size(kCatalogue) == kCatalogueSize);

}  // namespace

// The view and its texts point at static data, so they stay valid for the whole run and callers
// may keep them. An index is the classification itself: Catalogue()[328] is "Move out of range",
// and index 0, "Unknown error: %s", is the general entry. The last index is 868, so kCatalogueSize
// must be 869, and appending a format means raising that constant in the same change. The
// static_assert compares only the count: two swapped entries, or one inserted in the middle with
// the constant raised, still compile and silently renumber existing errors.
std::span<const std::string_view> Catalogue() { return kCatalogue; }

}  // namespace zelto::extras::dravik3d
