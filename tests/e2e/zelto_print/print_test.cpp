// The first prints from a G-code stream: the real zelto loads the sample CoreXY
// printer (steppers, extruder with pressure advance, heaters) against the simulated
// board, homes, prints lines, arcs and retractions typed at its terminal and sent
// through the direct G-code endpoints, and every motor of the board ends where the
// host commanded it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/sample_printer.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using e2e::Member;
using e2e::Show;
using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;

// One extruder step: rotation distance 22.5 mm over 200 x 16 steps.
constexpr double kEStep = 22.5 / 3200.0;

using e2e::ReplaceLine;

// The integer after `key` in `text`, or -1.
long long IntAfter(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
}

std::string SampleConfig(const std::string& serial) {
  std::ifstream in(SAMPLE_CONFIG);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ReplaceLine(ss.str(), "serial: ", "serial: " + serial);
  // Cold extrusion is allowed so the test needs no heating time.
  text = ReplaceLine(text, "min_extrude_temp: ", "min_extrude_temp: 0");
  // Outputs that need the tool head load beside it.
  return text + "\n[output_pin part_fan]\npin: PA12\npwm: True\n\n[servo arm]\npin: PA13\n\n[pwm_tool laser]\npin: PA14\n" +
         "\n[gcode_macro SHOW_POSITION]\ngcode:\n"
         "  {action_respond_info('x=%.3f gx=%.3f' % (printer.toolhead.position.x, "
         "printer.gcode_move.gcode_position.x))}\n";
}

void ExpectCoord(const Value& status, const char* key, const std::vector<double>& want) {
  const Value v = Member(status, {key});
  ASSERT_TRUE(v.IsList() && v.AsList().size() == want.size()) << key << ": " << Show(status);
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(v.AsList()[i].IsNumber()) << key;
    EXPECT_NEAR(v.AsList()[i].AsNumber(), want[i], 1e-9) << key << "[" << i << "]";
  }
}

class PrintTest : public e2e::ZeltoHostTest {
 protected:
  PrintTest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    term_.Close();
    board_.reset();
    ZeltoHostTest::TearDown();
  }

  void Start() {
    std::string error;
    board_ = e2e::StartSamplePrinterBoard(SIM_MCU_PROGRAM, Path("board.sock"), error);
    ASSERT_TRUE(board_) << error;
    Write("printer.cfg", SampleConfig(board_->Address()));
    StartZelto();
    for (int i = 0; i < 300 && !std::filesystem::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(term_.Open(Path("printer")));
    ASSERT_TRUE(term_.TryReadUntil("// Zeltor state: Ready\n", 20s)) << ReadText("zelto.log");
    // The endstops follow the motors: X on motor A, Y on motor B, Z on the Z motor.
    for (const char* pin : {"PA0", "PA2", "PA4", "PA6"}) oids_[pin] = Oid(pin);
    ASSERT_EQ(board_->Control("endstop PB0 stepper " + std::to_string(oids_["PA0"]) + " <= -800"), "ok");
    ASSERT_EQ(board_->Control("endstop PB1 stepper " + std::to_string(oids_["PA2"]) + " >= 800"), "ok");
    ASSERT_EQ(board_->Control("endstop PB2 stepper " + std::to_string(oids_["PA4"]) + " <= -1600"), "ok");
  }

  int Oid(const std::string& step_pin) {
    const int oid = board_->StepperOid(step_pin);
    if (oid < 0) ADD_FAILURE() << "no stepper on " << step_pin;
    return oid;
  }
  long long BoardSteps(const std::string& step_pin) {
    const std::string reply = board_->Control("query stepper " + std::to_string(oids_.at(step_pin)));
    const auto pos = reply.find("pos=");
    return pos == std::string::npos ? 0 : std::stoll(reply.substr(pos + 4));
  }
  // Sends the lines and waits until the host has run them.
  std::string Run(const std::string& lines) {
    auto out = term_.RunGcode(lines);
    if (!out) {
      const std::string log = ReadText("zelto.log");
      ADD_FAILURE() << "no answer to " << lines << "\nlog:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    return out.value_or("");
  }
  Value Status(Client& c, const std::string& object) { return e2e::QueryStatus(c, object); }
  // The host's microcontroller position of each kinematic stepper, from GET_POSITION.
  std::map<std::string, long long> HostMcuPositions() {
    const std::string out = Run("GET_POSITION");
    const auto at = out.find("// mcu:");
    const std::string mcu_line = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    std::map<std::string, long long> pos;
    for (const char* name : {"stepper_x", "stepper_y", "stepper_z"}) {
      pos[name] = IntAfter(mcu_line, std::string(name) + ":");
    }
    return pos;
  }

  std::unique_ptr<e2e::SimBoard> board_;
  e2e::Terminal term_;
  std::map<std::string, int> oids_;
};

TEST_F(PrintTest, HomesPrintsLinesArcsAndRetractionsAndEveryMotorEndsWhereCommanded) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string out = Run("SET_PIN PIN=part_fan VALUE=0.5\nSET_SERVO SERVO=arm ANGLE=90\nSET_PIN PIN=laser VALUE=0\n"
                        "G28\nM83\nG1 Z0.3 F600\nG1 X20 Y20 F6000\n"
                        "G1 X60 Y20 E2.0 F1800\nG1 X60 Y50 E1.5\n"
                        "G2 X50 Y60 I-10 J0 E0.8\nG1 X20 Y60 E1.5\n"
                        "G10\nG1 X100 Y100 F9000\nG11\n"
                        "G3 X120 Y100 I10 J0 E1.6 F1800\nG10\nG1 Z10 F600\nM400\nM114\nSHOW_POSITION");
  EXPECT_EQ(out.find("!!"), std::string::npos) << out;
  // Extruded 7.4 mm; the retraction of 0.8 mm and the unretraction of 0.9 mm leave
  // the G-code E unchanged.
  EXPECT_NE(out.find("X:120.000 Y:100.000 Z:10.000 E:7.400\n"), std::string::npos) << out;
  EXPECT_NE(out.find("// x=120.000 gx=120.000"), std::string::npos) << out;

  Client c(Path("api.sock"));
  ASSERT_TRUE(c.connected());
  const Value gm = Status(c, "gcode_move");
  // The JSON reply keeps the positions as four-number lists.
  ExpectCoord(gm, "position", {120, 100, 10, 6.7});
  ExpectCoord(gm, "gcode_position", {120, 100, 10, 7.4});
  ExpectCoord(gm, "homing_origin", {0, 0, 0, 0});
  EXPECT_EQ(Member(gm, {"absolute_coordinates"}), Value(true));
  EXPECT_EQ(Member(gm, {"absolute_extrude"}), Value(false));
  EXPECT_DOUBLE_EQ(Member(gm, {"speed"}).AsNumber(), 600.0);
  const Value th = Status(c, "toolhead");
  EXPECT_EQ(Member(th, {"homed_axes"}), Value("xyz"));
  EXPECT_EQ(Member(th, {"extruder"}), Value("extruder"));
  const Value ex = Status(c, "extruder");
  EXPECT_EQ(Member(ex, {"pressure_advance"}), Value(0.04));
  EXPECT_EQ(Member(ex, {"can_extrude"}), Value(true));

  // Every motor of the board is where the host put it, the extruder included.
  for (const auto& [name, pin] : std::map<std::string, std::string>{
           {"stepper_x", "PA0"}, {"stepper_y", "PA2"}, {"stepper_z", "PA4"}}) {
    EXPECT_EQ(BoardSteps(pin), HostMcuPositions()[name]) << name;
  }
  EXPECT_NEAR(static_cast<double>(BoardSteps("PA6")), 6.7 / kEStep, 1.0);
}

TEST_F(PrintTest, DirectEndpointsRunCommandsAndRefuseBadRequestsBeforeRunningAny) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Run("G28");
  Client c(Path("api.sock"));
  ASSERT_TRUE(c.connected());
  auto call = [&](const std::string& method, const Value& params) {
    const Value reply = c.Call(method, params);
    return reply.Find("result") != nullptr ? std::string() : e2e::ErrorMessage(reply);
  };
  EXPECT_EQ(call("gcode/G1", Map{{"x", 10.5}, {"Y", 20}, {"F", 3000}, {"line_number", 1234}}), "");
  EXPECT_EQ(call("gcode/G1", Map{{"X", "abc"}}), "Unable to parse move 'G1'");

  Map one{{"command", "g1"}, {"params", Map{{"X", 30}}}};
  List many(512, Value(one));
  List too_many(513, Value(one));
  struct Case {
    const char* name;
    Value params;
    const char* want;
  };
  const Case cases[] = {
      {"no list", Map{}, "Missing Argument [commands]"},
      {"not a list", Map{{"commands", "G1"}}, "Invalid Argument Type [commands]"},
      {"513 entries", Map{{"commands", too_many}}, "gcode batch cannot exceed 512 commands"},
      {"an entry is no object", Map{{"commands", List{one, one, "G1 X5"}}}, "gcode batch entries must be dictionaries"},
      {"no command", Map{{"commands", List{Map{{"params", Map{}}}}}}, "gcode batch entry is missing command"},
      {"unsupported", Map{{"commands", List{one, Map{{"command", "G28"}}}}}, "Unsupported direct g-code command: G28"},
      {"line 0", Map{{"commands", List{Map{{"command", "G1"}, {"params", Map{{"line_number", 0}}}}}}},
       "line_number must be between 1 and 4294967295"},
      {"line too big", Map{{"commands", List{Map{{"command", "G1"}, {"params", Map{{"line_number", 4294967296LL}}}}}}},
       "line_number must be between 1 and 4294967295"},
      {"fractional line", Map{{"commands", List{Map{{"command", "G1"}, {"params", Map{{"line_number", 12.5}}}}}}},
       "line_number must be an integer"},
      {"text line", Map{{"commands", List{Map{{"command", "G1"}, {"params", Map{{"line_number", "12"}}}}}}},
       "line_number must be an integer"},
      {"empty", Map{{"commands", List{}}}, ""},
      {"512 entries", Map{{"commands", many}}, ""},
      {"whole line numbers", Map{{"commands", List{Map{{"command", "G1"}, {"params", Map{{"line_number", 12.0}}}},
                                                   Map{{"command", "G1"}, {"params", Map{{"line_number", 4294967295LL}}}}}}},
       ""},
  };
  for (const auto& cs : cases) {
    // A refused batch runs nothing: X stays at 10.5 until a batch is accepted.
    EXPECT_EQ(call("gcode/batch", cs.params), cs.want) << cs.name;
    if (*cs.want != 0) {
      EXPECT_NE(Run("M114").find("X:10.500 Y:20.000"), std::string::npos) << cs.name;
    }
  }
  EXPECT_NE(Run("M114").find("X:30.000 Y:20.000"), std::string::npos);

  // A batch whose second move is out of range keeps the first, skips the rest, and
  // the coordinate state reads back where the tool head really is.
  const List moves{Map{{"command", "G1"}, {"params", Map{{"X", 40}}}},
                   Map{{"command", "G1"}, {"params", Map{{"X", 9999}}}},
                   Map{{"command", "G1"}, {"params", Map{{"Y", 90}}}}};
  EXPECT_EQ(call("gcode/batch", Map{{"commands", moves}}).rfind("Move out of range: 9999.000 20.000", 0), 0u);
  EXPECT_NE(Run("M114").find("X:40.000 Y:20.000"), std::string::npos);
  EXPECT_EQ(call("gcode/G1", Map{{"Y", 25}}), "");
  EXPECT_NE(Run("M114").find("X:40.000 Y:25.000"), std::string::npos);
  // M114 through its endpoint writes to the terminal, not into the reply.
  EXPECT_EQ(call("gcode/M114", Map{}), "");
  EXPECT_TRUE(term_.TryReadUntil("X:40.000 Y:25.000", 5s));
}

TEST_F(PrintTest, LimitsAndRetractionsThatAreRefusedChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Run("G28\nM83");
  Client c(Path("api.sock"));
  ASSERT_TRUE(c.connected());
  // A script through the API: its error, or "" on success.
  auto script = [&](const std::string& text) {
    const Value reply = c.Call("gcode/script", Map{{"script", text}});
    return reply.Find("result") != nullptr ? std::string() : e2e::ErrorMessage(reply);
  };
  EXPECT_EQ(script("M204 S0"), "Error on 'M204 S0': S must be above 0");
  EXPECT_EQ(script("SET_VELOCITY_LIMIT ACCEL=-5"), "Error on 'SET_VELOCITY_LIMIT ACCEL=-5': ACCEL must be above 0");
  EXPECT_EQ(script("SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=1"),
            "Error on 'SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=1': MINIMUM_CRUISE_RATIO must be below 1");
  const std::string limits = Run("M204 P500\nM204 P500 T800\nSET_VELOCITY_LIMIT");
  EXPECT_NE(limits.find("// Invalid M204 command \"M204 P500\""), std::string::npos) << limits;
  EXPECT_NE(limits.find("// max_velocity: 300.000000\n// max_accel: 500.000000\n// minimum_cruise_ratio: 0.500000\n"
                        "// square_corner_velocity: 5.000000"),
            std::string::npos)
      << limits;

  // A retraction longer than the extrude-only limit is refused; the job's coordinate
  // modes come back all the same and the G-code E is unchanged.
  EXPECT_EQ(script("G90\nG1 X10 Y10 Z1 F6000\nSET_RETRACTION RETRACT_LENGTH=60"), "");
  EXPECT_EQ(script("G10").rfind("Extrude only move too long (-60.000mm vs 50.000mm)", 0), 0u);
  const Value gm = Status(c, "gcode_move");
  EXPECT_EQ(Member(gm, {"absolute_coordinates"}), Value(true));
  EXPECT_EQ(Member(gm, {"absolute_extrude"}), Value(false));
  EXPECT_NE(Run("M114").find("X:10.000 Y:10.000 Z:1.000 E:0.000"), std::string::npos);
  EXPECT_NE(Run("G1 X20\nM114").find("X:20.000 Y:10.000 Z:1.000"), std::string::npos);
}

}  // namespace
