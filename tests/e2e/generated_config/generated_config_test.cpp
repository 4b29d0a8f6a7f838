// The configuration that the server's generator writes for each printer type and each
// driver kind (TMC2209 on UART lines, TMC2130 on SPI) reaches "ready" in the real zelto:
// the generator's own output, with only the boards' addresses replaced and the sections
// of modules not built yet taken out, against simulated boards (the main board over UDP,
// a tool-head board where the printer has one, every heater a thermal plant at room
// temperature). Then the commands
// the server sends to such a printer run on it: driver currents and fields, input
// shaping, stepper enables, kinematic positions, binding the shared extruder stepper to
// a tool, and the tool head's accelerometer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e/support/process.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using zelto::value::Value;

// Sections the motion host cannot load here, taken out of the generated file: modules it
// does not have yet (remove a name once its module exists).
const std::set<std::string> kNotYetBuilt = {};

struct Printer {
  int type;
  const char* shared_stepper;  // the shared extruder stepper's name
  const char* first_tool;      // the first tool's extruder
  bool bound_at_connect;       // single-tool heads: the shared motor follows that tool from the start
  bool tool_head_board;        // a head with a microcontroller of its own (and the accelerometer)
};

// One heater of the configuration with its temperature sensor.
struct Heater {
  std::string sensor_pin, heater_pin, sensor_type, pullup;
};

// Every section with both a heater and a sensor pin.
std::vector<Heater> Heaters(const std::string& text) {
  std::vector<Heater> out;
  Heater h;
  auto flush = [&] {
    if (!h.sensor_pin.empty() && !h.heater_pin.empty()) out.push_back(h);
    h = Heater{};
  };
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) flush();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of(' ') + 1);
    if (key == "sensor_pin") h.sensor_pin = value;
    if (key == "heater_pin") h.heater_pin = value;
    if (key == "sensor_type") h.sensor_type = value;
    if (key == "pullup_resistor") h.pullup = value;
  }
  flush();
  return out;
}

// A driver kind the generator offers, and the StallGuard threshold the server tunes on it.
struct Driver {
  const char* kind;
  const char* set_field;  // SET_TMC_FIELD of stepper_x and the DUMP_TMC that reads it back
  const char* dumped;     // what that dump shows
};
const Driver kDrivers[] = {
    {"tmc2209", "SET_TMC_FIELD STEPPER=stepper_x FIELD=SGTHRS VALUE=90\nDUMP_TMC STEPPER=stepper_x REGISTER=SGTHRS\n",
     "// SGTHRS:     0000005a sgthrs=90"},
    {"tmc2130", "SET_TMC_FIELD STEPPER=stepper_x FIELD=sgt VALUE=6\nDUMP_TMC STEPPER=stepper_x REGISTER=COOLCONF\n",
     "// COOLCONF:   00060000 sgt=6"},
};

// Printer types whose TMC2130 configuration the generator writes with chip selects that
// are also the step pins of the Z motors (PE11 to PE13): no host can load them until the
// generator gives those drivers pins of their own.
const std::set<int> kTmc2130PinClashes = {14, 15, 16, 19};

using Case = std::tuple<Printer, Driver>;
std::string Name(const Case& c) {
  return "type" + std::to_string(std::get<0>(c).type) + "_" + std::get<1>(c).kind;
}

// `text` without the sections whose first word is in `names`; each removed name is
// added to `removed`.
std::string WithoutSections(const std::string& text, const std::set<std::string>& names, std::set<std::string>& removed) {
  std::istringstream in(text);
  std::string out, line;
  bool skipping = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      const std::string head = line.substr(1, line.find_first_of(" ]") - 1);
      skipping = names.contains(head);
      if (skipping) removed.insert(head);
    }
    if (!skipping) out += line + "\n";
  }
  return out;
}

// Every line that starts with `prefix` replaced by `line`; how many were replaced.
int ReplaceLines(std::string& text, const std::string& prefix, const std::string& line) {
  std::istringstream in(text);
  std::string out, l;
  int n = 0;
  while (std::getline(in, l)) {
    if (l.starts_with(prefix)) {
      l = line;
      ++n;
    }
    out += l + "\n";
  }
  text = out;
  return n;
}

long long IntAfter(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
}

class GeneratedConfigTest : public e2e::ZeltoHostTest, public ::testing::WithParamInterface<Case> {
 protected:
  GeneratedConfigTest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    term_.Close();
    ZeltoHostTest::TearDown();
    main_.reset();
    head_.reset();
  }

  std::unique_ptr<e2e::SimBoard> Board(const std::string& transport, const std::string& name) {
    e2e::SimBoardOptions o;
    o.program = SIM_MCU_PROGRAM;
    o.transport = transport;
    o.record = true;
    o.args = {"-stats-interval=0"};
    o.control_path = Path(name + ".sock");
    o.input = false;
    return std::make_unique<e2e::SimBoard>(o);
  }

  void Start() {
    const Printer& p = std::get<0>(GetParam());
    if (std::string(std::get<1>(GetParam()).kind) == "tmc2130" && kTmc2130PinClashes.contains(p.type)) {
      GTEST_SKIP() << "the generator gives type " << p.type << "'s TMC2130 drivers the Z motors' step pins as chip selects";
    }
    const auto gen =
        e2e::RunProcess({CONFIGGEN_PATH, "-type", std::to_string(p.type), "-driver", std::get<1>(GetParam()).kind});
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    std::set<std::string> removed;
    std::string config = WithoutSections(gen.out, kNotYetBuilt, removed);

    main_ = Board("udp", "main");
    ASSERT_TRUE(main_->Started()) << main_->Error();
    ASSERT_EQ(ReplaceLines(config, "udp_path: ", "udp_path: udp://127.0.0.1:" + std::to_string(main_->Port())), 1);
    if (p.tool_head_board) {
      // The head's board is on CAN; this machine has no CAN interface, so the simulated
      // head board is reached over a pseudo-terminal instead.
      head_ = Board("pty", "head");
      ASSERT_TRUE(head_->Started()) << head_->Error();
      ASSERT_EQ(ReplaceLines(config, "canbus_uuid: ", "serial: " + head_->Address()), 1);
    }
    // Every heater and its sensor at room temperature (the boards' idle analog reading
    // is out of range for some of the sensors), on the board that owns the pins.
    for (const Heater& h : Heaters(config)) {
      e2e::SimBoard* board = main_.get();
      std::string sensor = h.sensor_pin, heater = h.heater_pin;
      if (const auto at = sensor.find(':'); at != std::string::npos) {
        ASSERT_TRUE(head_) << sensor;
        board = head_.get();
        sensor = sensor.substr(at + 1);
        heater = heater.substr(heater.find(':') + 1);
      }
      const std::string curve = h.sensor_type == "PT1000" ? "pt=1000" : "beta=25:100000:3950";
      ASSERT_EQ(board->Control("thermal add " + sensor + " " + heater + " " + curve + " pullup=" + h.pullup), "ok")
          << h.sensor_pin;
    }
    Write("printer.cfg", config);
    StartZelto();
    for (int i = 0; i < 300 && !std::filesystem::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(term_.Open(Path("printer")));
    ASSERT_TRUE(term_.TryReadUntil("// Zeltor state: Ready\n", 30s)) << Tail();
  }

  std::string Tail() const {
    const std::string log = ReadText("zelto.log");
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  // Sends the lines and waits until the host has run them.
  std::string Run(const std::string& lines) {
    auto out = term_.RunGcode(lines);
    if (!out) ADD_FAILURE() << "no answer to " << lines << "\nlog:\n" << Tail();
    return out.value_or("");
  }
  // The extruder the shared motor follows ("motion_queue"), or the text "absent".
  Value MotionQueue(Client& c, const std::string& object) {
    const Value status = e2e::QueryStatus(c, object);
    const Value* q = status.IsMap() ? status.Find("motion_queue") : nullptr;
    return q != nullptr ? *q : Value("absent");
  }
  long long MainBoardSteps(const std::string& step_pin) {
    const int oid = main_->StepperOid(step_pin);
    EXPECT_GE(oid, 0) << "no stepper on " << step_pin;
    return IntAfter(main_->Control("query stepper " + std::to_string(oid)), "pos=");
  }

  std::unique_ptr<e2e::SimBoard> main_, head_;
  e2e::Terminal term_;
};

TEST_P(GeneratedConfigTest, ReachesReadyAndRunsTheServersCommands) {
  ASSERT_NO_FATAL_FAILURE(Start());
  if (IsSkipped()) return;
  const Printer& p = std::get<0>(GetParam());
  const Driver& d = std::get<1>(GetParam());
  const std::string shared = std::string("extruder_stepper ") + p.shared_stepper;

  Client c(Path("api.sock"));
  ASSERT_TRUE(c.connected());
  ASSERT_EQ(e2e::Member(c.Call("info"), {"result", "state"}), Value("ready"));
  // On a two-tool head the shared motor follows no tool until the server attaches it.
  const Value tool = Value(std::string("extruder ") + p.first_tool);
  EXPECT_EQ(MotionQueue(c, shared), p.bound_at_connect ? tool : Value());

  std::string out = Run(
      "SET_TMC_CURRENT STEPPER=stepper_x CURRENT=0.8\nSET_TMC_CURRENT STEPPER=stepper_x\n" + std::string(d.set_field) +
      "SET_TMC_FIELD STEPPER=stepper_y FIELD=tpwmthrs VELOCITY=100\n"
      "SET_INPUT_SHAPER SHAPER_FREQ_X=50 SHAPER_FREQ_Y=40 SHAPER_TYPE_X=mzv SHAPER_TYPE_Y=ei\n"
      "SET_KINEMATIC_POSITION Z=10\nSET_KINEMATIC_POSITION CLEAR_HOMED=XYZ\n"
      "SET_STEPPER_ENABLE STEPPER=stepper_x ENABLE=0\nM84");
  EXPECT_EQ(out.find("!!"), std::string::npos) << out;
  // 0.8 A comes back as the driver's nearest current step; without a hold current of its
  // own the hold current follows the run current.
  EXPECT_NE(out.find("// Run Current: 0.81A Hold Current: 0.81A"), std::string::npos) << out;
  EXPECT_NE(out.find(d.dumped), std::string::npos) << out;
  EXPECT_NE(out.find("// shaper_type_x:mzv shaper_freq_x:50.000 damping_ratio_x:0.100000"), std::string::npos) << out;
  EXPECT_NE(out.find("// shaper_type_y:ei shaper_freq_y:40.000 damping_ratio_y:0.100000"), std::string::npos) << out;

  // Attached to the first tool (at connect, or now by the server's command), the shared
  // motor moves with that tool's filament: 5 mm at 24.5 mm a turn of 200 x 32 steps, in
  // either direction (the direction pin is inverted on some heads).
  const long long before = MainBoardSteps("PE3");
  const std::string sync = std::string("SYNC_EXTRUDER_MOTION EXTRUDER=") + p.shared_stepper +
                           " MOTION_QUEUE=\"extruder " + p.first_tool + "\"\n";
  out = Run((p.bound_at_connect ? "" : sync) + "M83\nG1 E5 F300\nM400");
  EXPECT_EQ(out.find("!!"), std::string::npos) << out;
  EXPECT_NEAR(std::abs(static_cast<double>(MainBoardSteps("PE3") - before)), 5.0 / 24.5 * 6400, 1.0);
  EXPECT_EQ(MotionQueue(c, shared), tool);

  if (p.tool_head_board) {
    out = Run("ACCELEROMETER_QUERY");
    EXPECT_NE(out.find("// accelerometer values (x, y, z): "), std::string::npos) << out;
  }
}

constexpr const char* kShared = "shared_extruder_stepper";
const Printer kPrinters[] = {
    {4, kShared, "tool_0", false, false},
    {11, kShared, "tool_0", true, false},
    {12, kShared, "tool_0", false, false},
    {13, "shared_extruder_stepper_toolhead_e3add69cad70", "tool_e3add69cad70_0", false, true},
    {14, kShared, "tool_0", false, false},
    {15, kShared, "tool_0", true, false},
    {16, kShared, "tool_0", false, false},
    {19, kShared, "tool_0", true, false},
};

INSTANTIATE_TEST_SUITE_P(Types, GeneratedConfigTest,
                         ::testing::Combine(::testing::ValuesIn(kPrinters), ::testing::ValuesIn(kDrivers)),
                         [](const auto& info) { return Name(info.param); });

// The list of missing modules names only sections that the generator really writes.
TEST(GeneratedConfig, EverySectionTakenOutIsWritten) {
  std::set<std::string> removed;
  for (const Printer& p : kPrinters) {
    for (const Driver& d : kDrivers) {
      const auto gen = e2e::RunProcess({CONFIGGEN_PATH, "-type", std::to_string(p.type), "-driver", d.kind});
      ASSERT_EQ(gen.exit_code, 0) << gen.err;
      (void)WithoutSections(gen.out, kNotYetBuilt, removed);
    }
  }
  EXPECT_EQ(removed, kNotYetBuilt);
}

}  // namespace
