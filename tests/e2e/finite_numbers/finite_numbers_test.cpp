// Numbers that are not finite (nan, inf, -inf) on the real zelto against the simulated
// board: a heater given one stays off, every float parameter refuses one with the error
// of a value out of range and changes nothing, a variables file holding one still
// loads, and the statuses stay reportable throughout. A NaN let through had run a
// heater flat out past its checks, hung the step generation, refused every later move,
// or shut the printer down at the next status report, after every restart.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using zelto::value::Map;
using zelto::value::Value;

// A cartesian printer with an extruder whose heater and PT1000 sit on PA10 and PC0 of
// the board, a bed on PA11 and PC1, and the modules whose commands take floats.
std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\nrestart_method: command\n"
         "\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 15\n"
         "max_z_accel: 300\nsquare_corner_velocity: 5\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB0\n"
         "position_endstop: 0\nposition_max: 200\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB1\n"
         "position_endstop: 0\nposition_max: 200\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\nendstop_pin: PB2\n"
         "position_endstop: 0\nposition_max: 180\n"
         "\n[extruder]\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\nrotation_distance: 22.5\nnozzle_diameter: 0.4\n"
         "filament_diameter: 1.75\npressure_advance: 0.04\nheater_pin: PA10\nsensor_type: PT1000\nsensor_pin: PC0\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_temp: 0\nmax_temp: 300\n"
         "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 130\n"
         "\n[fan_generic intake]\npin: PA9\nkick_start_time: 0\n"
         "\n[output_pin light]\npin: PA12\npwm: True\n"
         "\n[firmware_retraction]\nretract_length: 0.8\n"
         "\n[force_move]\nenable_force_move: True\n"
         "\n[save_variables]\nfilename: variables.cfg\n"
         "\n[respond]\n"
         "\n[gcode_macro nozzle]\nvariable_z: 0.2\ngcode: M118 z={z}\n"
         "\n[gcode_macro note]\ngcode: {action_call_remote_method('job_note', z=(params.Z|float))}\n";
}

class FiniteNumbersTest : public ZeltoBoardTest {
 protected:
  // The board with room-temperature plants behind both heaters, then the host.
  void Start() {
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_EQ(board->Control("thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25 gain=250 tau=6 dead=0.2"), "ok");
    ASSERT_EQ(board->Control("thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25 gain=100 tau=6"),
              "ok");
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
  }
  // One member of an object's status as JSON ("" when the status has none).
  std::string Member(const std::string& object, const std::string& key) {
    const Value status = Status(object);
    const Value* v = status.Find(key);
    if (v == nullptr) return "";
    auto text = zelto::webhooks::EncodeJson(*v);
    return text ? *text : "unencodable";
  }
  // Every object's status in one query: "" when the reply came, else what came instead.
  std::string QueryEverything() {
    const Value list = Api("objects/list");
    const Value* names = list.Find("result") != nullptr ? list.Find("result")->Find("objects") : nullptr;
    if (names == nullptr || !names->IsList()) return "objects/list: " + Show(list);
    Map objects;
    for (const Value& name : names->AsList()) objects.Set(name.AsText(), Value());
    const Value reply = Api("objects/query", Map{{"objects", objects}});
    return reply.Find("result") != nullptr ? "" : "objects/query: " + Show(reply);
  }
};

TEST_F(FiniteNumbersTest, AHeaterGivenANanTargetStaysOff) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Script("SET_HEATER_TEMPERATURE HEATER=extruder TARGET=nan"),
            "Error on 'SET_HEATER_TEMPERATURE HEATER=extruder TARGET=nan': TARGET must be a finite number");
  // Some twenty readings, each of which would have set the duty: the pin stays off.
  EXPECT_FALSE(WaitUntil([&] { return Duty("PA10") > 0.01; }, 6s)) << Board().Control("query pin PA10");
  EXPECT_EQ(Member("extruder", "target"), "0");
  EXPECT_EQ(State(), "ready") << StateMessage();
  // A finite target drives the same pin within that time.
  EXPECT_EQ(Script("SET_HEATER_TEMPERATURE HEATER=extruder TARGET=60"), "");
  EXPECT_TRUE(WaitUntil([&] { return Duty("PA10") > 0.5; }, 6s)) << Board().Control("query pin PA10");
  EXPECT_EQ(Script("SET_HEATER_TEMPERATURE HEATER=extruder TARGET=0"), "");
  EXPECT_TRUE(WaitDuty("PA10", 0.)) << Board().Control("query pin PA10");
}

// Each float parameter of a command, given nan, inf and -inf, is refused with the error
// of a value out of range, and the status the command would change stays as it was; the
// same parameter with a finite value is still taken.
TEST_F(FiniteNumbersTest, FloatParametersRefuseNumbersThatAreNotFinite) {
  // Written by an older build: the variable is left out at the start, the rest is kept.
  Write("variables.cfg", "[Variables]\nh = nan\nn = 41\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Member("save_variables", "variables"), R"({"n":41})");
  EXPECT_TRUE(LogShows("variable 'h' is left out: not a finite number \"nan\"")) << LogTail();

  struct Row {
    const char* command;  // "{}" stands for the number
    const char* param;
    const char* object;
    const char* key;     // the member of the object's status the command changes
    const char* finite;  // a number the command takes
    bool changes;        // whether taking it changes that member
    const char* reset;   // what puts the printer back afterwards, or ""
  };
  const Row rows[] = {
      {"SET_HEATER_TEMPERATURE HEATER=extruder TARGET={}", "TARGET", "extruder", "target", "40", true,
       "SET_HEATER_TEMPERATURE HEATER=extruder TARGET=0"},
      {"SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET={}", "TARGET", "heater_bed", "target", "40", true,
       "SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=0"},
      {"SET_PRESSURE_ADVANCE ADVANCE={}", "ADVANCE", "extruder", "pressure_advance", "0.05", true, ""},
      {"SET_PRESSURE_ADVANCE SMOOTH_TIME={}", "SMOOTH_TIME", "extruder", "smooth_time", "0.03", true, ""},
      {"SET_GCODE_OFFSET X={}", "X", "gcode_move", "homing_origin", "1", true, ""},
      {"SET_GCODE_OFFSET Z_ADJUST={}", "Z_ADJUST", "gcode_move", "homing_origin", "0.1", true, ""},
      {"SET_VELOCITY_LIMIT VELOCITY={}", "VELOCITY", "toolhead", "max_velocity", "200", true, ""},
      {"SET_VELOCITY_LIMIT ACCEL={}", "ACCEL", "toolhead", "max_accel", "2000", true, ""},
      {"SET_VELOCITY_LIMIT SQUARE_CORNER_VELOCITY={}", "SQUARE_CORNER_VELOCITY", "toolhead",
       "square_corner_velocity", "4", true, ""},
      {"SET_KINEMATIC_POSITION X={}", "X", "toolhead", "position", "100", true, ""},
      {"SET_FAN_SPEED FAN=intake SPEED={}", "SPEED", "fan_generic intake", "speed", "0.5", true, ""},
      {"SET_PIN PIN=light VALUE={}", "VALUE", "output_pin light", "value", "0.5", true, ""},
      {"SET_RETRACTION RETRACT_LENGTH={}", "RETRACT_LENGTH", "firmware_retraction", "retract_length", "1.2", true, ""},
      {"TEMPERATURE_WAIT SENSOR=extruder MAXIMUM={}", "MAXIMUM", "extruder", "target", "1000", false, ""},
      {"SAVE_VARIABLE VARIABLE=h VALUE={}", "VALUE", "save_variables", "variables", "1.5", true, ""},
      {"SET_GCODE_VARIABLE MACRO=nozzle VARIABLE=z VALUE={}", "VALUE", "gcode_macro nozzle", "z", "0.3", true, ""},
  };
  const auto with = [](std::string command, const std::string& number) {
    return command.replace(command.find("{}"), 2, number);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    const std::string before = Member(row.object, row.key);
    ASSERT_NE(before, "") << Show(Status(row.object));
    for (const char* number : {"nan", "inf", "-inf"}) {
      const std::string line = with(row.command, number);
      EXPECT_EQ(Script(line), "Error on '" + line + "': " + row.param + " must be a finite number");
      EXPECT_EQ(Member(row.object, row.key), before) << line;
    }
    ASSERT_EQ(State(), "ready") << StateMessage() << "\n" << LogTail();
    EXPECT_EQ(Script(with(row.command, row.finite)), "");
    if (row.changes) {
      // An output takes its value at the print time the command was queued for.
      EXPECT_TRUE(WaitUntil([&] { return Member(row.object, row.key) != before; })) << before;
    }
    if (*row.reset != '\0') {
      EXPECT_EQ(Script(row.reset), "");
    }
  }
  EXPECT_EQ(Member("save_variables", "variables"), R"({"h":1.5,"n":41})");
  EXPECT_EQ(ReadText("variables.cfg"), "[Variables]\nh = 1.5\nn = 41\n\n");

  // A move through the API's move endpoint takes its numbers as texts; one that is not
  // finite moves nothing and leaves the G-code position alone.
  const std::string position = Member("gcode_move", "gcode_position");
  EXPECT_EQ(ErrorMessage(Api("gcode/G1", Map{{"X", "nan"}, {"F", 3000}})), "Error on 'G1': X must be a finite number");
  EXPECT_EQ(ErrorMessage(Api("gcode/G1", Map{{"X", 110}, {"F", "inf"}})), "Error on 'G1': F must be a finite number");
  EXPECT_EQ(Member("gcode_move", "gcode_position"), position);
  EXPECT_EQ(Script("G1 X110 F3000\nM400"), "");
  EXPECT_NE(Member("gcode_move", "gcode_position"), position);

  // A template's number that is not finite sent to a remote method is refused there
  // (the macro logs it); the call with a finite one arrives.
  Client listener(Path("api.sock"));
  ASSERT_TRUE(listener.connected());
  listener.Call("register_remote_method",
                Map{{"remote_method", "job_note"}, {"response_template", Map{{"method", "job_note"}}}});
  EXPECT_EQ(Script("NOTE Z=nan"), "");
  EXPECT_EQ(State(), "ready") << StateMessage();
  EXPECT_EQ(Script("NOTE Z=1.5"), "");
  const auto note = listener.Read(5s);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, Value(Map{{"params", Map{{"z", 1.5}}}, {"method", "job_note"}}));

  // Every status is still reportable, and the printer still ready.
  EXPECT_EQ(QueryEverything(), "");
  EXPECT_EQ(State(), "ready") << StateMessage();
}

}  // namespace
}  // namespace e2e
