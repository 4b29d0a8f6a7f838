// The real zelto heating a bed, a chamber and reading named sensors on a real sim_mcu
// board whose thermal model stands in for the heaters: M190 heats the bed from 25 °C to
// 60 °C under PID and holds it, the temperature commands and QUERY_ADC answer, and an
// open sensor shuts the printer down with the sensor named in the message.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using zelto::value::Map;
using zelto::value::Value;

// Bed: NTC thermistor (beta 4100) behind 4640 Ω on PC0, heater on PA1. Chamber: PT1000
// on PC1, heater on PA2. A PT1000 at room temperature on PC2, a pin voltage on PC3.
constexpr const char* kSensors = R"(
[heater_bed]
heater_pin: PA1
sensor_type: NTC 100K MGB18-104F39050L32
sensor_pin: PC0
pullup_resistor: 4640
max_power: 0.99
pwm_cycle_time: 0.020
control: pid
pid_Kp: 16
pid_Ki: 2
pid_Kd: 10
min_temp: 0
max_temp: 185

[heater_generic chamber]
heater_pin: PA2
sensor_type: PT1000
sensor_pin: PC1
control: watermark
max_delta: 0.5
min_temp: 0
max_temp: 80

[temperature_sensor rtd3]
sensor_type: PT1000
sensor_pin: PC2
gcode_id: R

[adc_temperature pin_voltage]
temperature1: 0.0
voltage1: 0.0
temperature2: 3.3
voltage2: 3.3

[temperature_sensor lc_voltage]
sensor_type: pin_voltage
adc_voltage: 3.3
sensor_pin: PC3
)";

class HeatersTest : public e2e::ZeltoHostTest {
 protected:
  HeatersTest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    term_.Close();
    ZeltoHostTest::TearDown();
  }

  void StartBoard() {
    e2e::SimBoardOptions o;
    o.program = SIM_MCU_PROGRAM;
    o.record = true;
    o.control_path = Path("board.sock");
    board_ = std::make_unique<e2e::SimBoard>(o);
    ASSERT_TRUE(board_->Started()) << board_->Error();
    // Plants quick enough to heat a bed in seconds of real time.
    ASSERT_EQ(board_->Control("thermal add PC0 PA1 beta=25:100000:4100 pullup=4640 ambient=25 gain=100 tau=6 dead=0.2"),
              "ok");
    ASSERT_EQ(board_->Control("thermal add PC1 PA2 pt=1000 pullup=4700 ambient=25 gain=60 tau=3 dead=0.2"), "ok");
    ASSERT_EQ(board_->Control("thermal add PC2 PA3 pt=1000 pullup=4700 ambient=25 gain=0"), "ok");
    ASSERT_EQ(board_->Control("adc PC3 2048"), "ok");
  }

  void StartHost(const std::string& sections) {
    Write("printer.cfg", "[mcu]\nserial: " + board_->Address() + "\nrestart_method: command\n" + sections);
    StartZelto();
    for (int i = 0; i < 300 && !std::filesystem::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(term_.Open(Path("printer")));
  }

  // Ready, with the state line the terminal gets at that moment read.
  bool WaitReady() {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      Client c(Path("api.sock"));
      if (c.connected() && Webhooks(c, "state") == Value("ready")) return ReadUntil("// Zeltor state: Ready\n") != "";
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Value Query(const std::string& object) {
    Client c(Path("api.sock"));
    return e2e::Member(c.Call("objects/query", Map{{"objects", Map{{object, nullptr}}}}), {"result", "status", object});
  }
  Value Webhooks(Client& c, const std::string& field) {
    Value reply = c.Call("objects/query", Map{{"objects", Map{{"webhooks", nullptr}}}});
    const Value* v = reply.Find("result");
    v = v != nullptr ? v->Find("status") : nullptr;
    v = v != nullptr ? v->Find("webhooks") : nullptr;
    v = v != nullptr ? v->Find(field) : nullptr;
    return v != nullptr ? *v : Value();
  }

  void Send(const std::string& line) { ASSERT_TRUE(term_.Send(line + "\n")); }
  // Everything the host wrote until `want` appeared, or "" after the timeout.
  std::string ReadUntil(const std::string& want, std::chrono::milliseconds timeout = 10s) {
    return term_.TryReadUntil(want, timeout).value_or("");
  }
  // A command and its output, up to the end marker that STATUS prints after it.
  std::string Run(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    Send(line);
    Send("STATUS");
    return ReadUntil("// Zeltor state: Ready\n", timeout);
  }

  // A command that fails: its error line (the rest of its input is dropped).
  std::string RunError(const std::string& line) {
    Send(line);
    ReadUntil("!! ");
    return "!! " + ReadUntil("\n");
  }
  // Polls `object`'s status until `key` is above 0 (the first readings arrive a
  // second or two after connect).
  void WaitReading(const std::string& object, const char* key = "temperature") {
    for (int i = 0; i < 100; ++i) {
      const Value status = Query(object);
      const Value* v = status.Find(key);
      if (v != nullptr && v->IsNumber() && v->AsNumber() > 0.) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << object << " never reported";
  }

  // The duty cycles sent to the heater on `pin` (software PWM): (seconds, duty).
  std::vector<std::pair<double, double>> Duties(const std::string& pin) {
    int oid = -1;
    double cycle = 0.;
    std::vector<std::pair<double, double>> out;
    for (const std::string& line : board_->Recorded()) {
      std::map<std::string, std::string> kv;
      std::istringstream in(line);
      std::string name, word;
      in >> name;
      while (in >> word) {
        auto eq = word.find('=');
        if (eq != std::string::npos) kv[word.substr(0, eq)] = word.substr(eq + 1);
      }
      if (name == "config_digital_out" && kv["pin"] == pin) oid = std::atoi(kv["oid"].c_str());
      if (oid < 0 || kv["oid"] != std::to_string(oid)) continue;
      if (name == "set_digital_out_pwm_cycle") cycle = std::atof(kv["cycle_ticks"].c_str());
      if (name == "queue_digital_out" && cycle > 0.) {
        out.emplace_back(std::atof(kv["clock"].c_str()) / 16e6, std::atof(kv["on_ticks"].c_str()) / cycle);
      }
    }
    return out;
  }

  std::unique_ptr<e2e::SimBoard> board_;
  e2e::Terminal term_;
};

double Number(const Value& status, const char* key) {
  const Value* v = status.Find(key);
  if (v == nullptr) ADD_FAILURE() << "no " << key << " in " << *zelto::webhooks::EncodeJson(status);
  return v != nullptr && v->IsNumber() ? v->AsNumber() : -1.;
}

TEST_F(HeatersTest, BedHeatsToTargetAndHoldsItUnderPid) {
  StartBoard();
  StartHost(kSensors);
  ASSERT_TRUE(WaitReady()) << ReadText("zelto.log");
  for (const char* object : {"heater_bed", "temperature_sensor rtd3", "temperature_sensor lc_voltage"}) {
    WaitReading(object);
  }

  // 25 °C on the bed's thermistor is a raw reading of 3913, which converts to 25.06.
  EXPECT_EQ(Run("M105"), "B:25.1 /0.0 R:25.0 /0.0\n// Zeltor state: Ready\n");
  // The pin voltage sensor reads volts: half of 3.3 V.
  EXPECT_NEAR(Number(Query("temperature_sensor lc_voltage"), "temperature"), 1.65, 0.001);
  EXPECT_EQ(Query("heaters"),
            Value(Map{{"available_heaters", Value(std::vector<std::string>{"heater_bed", "heater_generic chamber"})},
                      {"available_sensors",
                       Value(std::vector<std::string>{"heater_bed", "heater_generic chamber",
                                                      "temperature_sensor rtd3", "temperature_sensor lc_voltage"})},
                      {"available_monitors", Value(std::vector<std::string>{})}}));

  // M190 waits, printing a report about once a second, until PID has settled.
  const auto start = std::chrono::steady_clock::now();
  const std::string wait = Run("M190 S60", 60s);
  ASSERT_NE(wait, "") << ReadText("zelto.log");
  EXPECT_NE(wait.find("B:"), std::string::npos);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 45.);
  const Value bed = Query("heater_bed");
  EXPECT_NEAR(Number(bed, "temperature"), 60., 1.);
  EXPECT_EQ(Number(bed, "target"), 60.);

  // Held at the target: the report reaches the exact text and stays near it.
  std::string report;
  for (int i = 0; i < 40 && report != "B:60.0 /60.0 R:25.0 /0.0\n// Zeltor state: Ready\n"; ++i) {
    report = Run("M105");
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(report, "B:60.0 /60.0 R:25.0 /0.0\n// Zeltor state: Ready\n");

  // The duty the host sent: full power (capped at max_power) while far below, then a
  // holding duty near what the plant needs at 60 °C (35 °C of its 100 °C gain); each
  // change is at least 5 % of max_power, or a refresh of an unchanged duty that keeps
  // the pin's 3 s maximum duration from expiring.
  const auto duties = Duties("PA1");
  ASSERT_GE(duties.size(), 3u);
  double peak = 0.;
  for (const auto& [t, d] : duties) peak = std::max(peak, d);
  EXPECT_NEAR(peak, 0.99, 0.01);
  for (std::size_t i = 1; i < duties.size(); ++i) {
    const double step = std::fabs(duties[i].second - duties[i - 1].second);
    const double gap = duties[i].first - duties[i - 1].first;
    EXPECT_TRUE(step >= 0.05 * 0.99 - 0.01 || (gap > 2.0 && gap < 3.0)) << i << ": step " << step << " gap " << gap;
  }
  EXPECT_NEAR(duties.back().second, 0.35, 0.12);
  EXPECT_NEAR(Number(Query("heater_bed"), "power"), duties.back().second, 0.01);

  // The chamber heats under its watermark control; TEMPERATURE_WAIT finds it by its
  // short name as well as by its full one.
  EXPECT_EQ(Run("SET_HEATER_TEMPERATURE HEATER=chamber TARGET=40"), "// Zeltor state: Ready\n");
  EXPECT_NE(Run("TEMPERATURE_WAIT SENSOR=chamber MINIMUM=39", 30s), "");
  EXPECT_GE(Number(Query("heater_generic chamber"), "temperature"), 39.);
  EXPECT_EQ(Run("TEMPERATURE_WAIT SENSOR=rtd3 MAXIMUM=30"), "// Zeltor state: Ready\n");
  EXPECT_EQ(RunError("TEMPERATURE_WAIT SENSOR=heater_bed"),
            "!! Error on 'TEMPERATURE_WAIT': missing MINIMUM or MAXIMUM.\n");
  EXPECT_EQ(RunError("M140 S200"), "!! Requested temperature (200.0) out of range (0.0:185.0)\n");

  EXPECT_EQ(Run("QUERY_ADC"),
            "// Available ADC objects: \"heater_bed\", \"heater_generic chamber\", \"temperature_sensor lc_voltage\", "
            "\"temperature_sensor rtd3\"\n// Zeltor state: Ready\n");
  const std::string adc = Run("QUERY_ADC NAME=temperature_sensor_x");
  EXPECT_EQ(adc.rfind("// Available ADC objects: ", 0), 0u) << adc;
  const std::string lc = Run("QUERY_ADC NAME=heater_bed PULLUP=4640");
  EXPECT_EQ(lc.rfind("// ADC object \"heater_bed\" has value 0.8", 0), 0u) << lc;
  EXPECT_NE(lc.find(" resistance "), std::string::npos) << lc;
  EXPECT_NE(lc.find(" (with 4640 pullup)\n"), std::string::npos) << lc;

  // Off: the heaters get a duty of 0.
  EXPECT_EQ(Run("TURN_OFF_HEATERS"), "// Zeltor state: Ready\n");
  for (int i = 0; i < 40 && Duties("PA1").back().second != 0.; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Duties("PA1").back().second, 0.);
  EXPECT_EQ(Number(Query("heater_bed"), "target"), 0.);
}

// The server tunes a heater through "pid/calibrate" and makes the printer safe with a
// target of 0: the tuning ends at its next check with the interruption as its answer,
// and the heater stays off, where it used to wait for ever for the bed to cool below
// 0 °C.
TEST_F(HeatersTest, ATuningEndsWhenItsHeaterIsSwitchedOff) {
  StartBoard();
  StartHost(kSensors);
  ASSERT_TRUE(WaitReady()) << ReadText("zelto.log");
  WaitReading("heater_bed");
  Client tuner(Path("api.sock"));
  ASSERT_TRUE(tuner.connected());
  std::optional<Value> answer;
  std::thread calibrate([&] {
    answer = tuner.Call("pid/calibrate", Map{{"HEATER", "heater_bed"}, {"TARGET", 60}}, 60s);
  });
  // Tuning: the bed heats at full power towards its target.
  for (int i = 0; i < 100 && Number(Query("heater_bed"), "target") != 60.; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Number(Query("heater_bed"), "target"), 60.);
  const auto off = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("M140 S0"), "// Zeltor state: Ready\n");
  calibrate.join();
  EXPECT_LT(std::chrono::steady_clock::now() - off, 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(e2e::Member(*answer, {"result"}), Value(Map{{"error", "pid_calibrate interrupted"}}));
  EXPECT_EQ(Number(Query("heater_bed"), "target"), 0.);
  for (int i = 0; i < 40 && Duties("PA1").back().second != 0.; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Duties("PA1").back().second, 0.);
}

TEST_F(HeatersTest, OpenSensorShutsThePrinterDown) {
  StartBoard();
  StartHost(kSensors);
  ASSERT_TRUE(WaitReady()) << ReadText("zelto.log");
  Run("M140 S60");
  ASSERT_EQ(board_->Control("thermal fault PC0 open"), "ok");
  std::string msg;
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
    Client c(Path("api.sock"));
    if (c.connected() && Webhooks(c, "state") == Value("shutdown")) {
      msg = Webhooks(c, "state_message").AsText();
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(board_->Control("query shutdown"), "shutdown 1 ADC out of range");
  EXPECT_NE(msg.find("MCU 'mcu' shutdown: ADC out of range\n"), std::string::npos) << msg;
  // An open thermistor reads as a temperature far below the range.
  EXPECT_NE(msg.find("Sensor 'heater_bed' temperature -"), std::string::npos) << msg;
  EXPECT_NE(msg.find(" not in range 0.000:185.000\n"), std::string::npos) << msg;
  // The board put the heater at its safe value.
  EXPECT_NE(board_->Control("query pin PA1").find("duty=0.000"), std::string::npos);
}

TEST_F(HeatersTest, ChipWithoutTemperatureCalibrationHaltsTheStart) {
  StartBoard();
  StartHost("\n[temperature_sensor board]\nsensor_type: temperature_mcu\n");
  std::string msg;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end && msg.empty();) {
    Client c(Path("api.sock"));
    if (c.connected() && Webhooks(c, "state") == Value("error")) msg = Webhooks(c, "state_message").AsText();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(msg.rfind("MCU temperature not supported on sim\n", 0), 0u) << msg;
}

}  // namespace
