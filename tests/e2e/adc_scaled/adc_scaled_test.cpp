// The real zelto reading a bed thermistor through an "adc_scaled" chip on a real sim_mcu
// board: the references sit on two analog pins of the board (the top at full scale, the
// bottom at zero), the thermistor's pin is named through the chip, and the bed heated
// under PID reports the temperature of the board's thermal plant.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using zelto::value::Map;
using zelto::value::Value;

constexpr const char* kSections = R"(
[adc_scaled ref]
vref_pin: PC4
vssa_pin: PC5
smooth_time: 1.0

[heater_bed]
heater_pin: PA1
sensor_type: NTC 100K MGB18-104F39050L32
sensor_pin: ref:PC0
pullup_resistor: 4640
max_power: 0.99
pwm_cycle_time: 0.020
control: pid
pid_Kp: 16
pid_Ki: 2
pid_Kd: 10
min_temp: 0
max_temp: 185
)";

class ADCScaledE2ETest : public e2e::ZeltoHostTest {
 protected:
  ADCScaledE2ETest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    term_.Close();
    ZeltoHostTest::TearDown();
  }

  void StartBoard() {
    e2e::SimBoardOptions o;
    o.program = SIM_MCU_PROGRAM;
    o.control_path = Path("board.sock");
    board_ = std::make_unique<e2e::SimBoard>(o);
    ASSERT_TRUE(board_->Started()) << board_->Error();
    ASSERT_EQ(board_->Control("thermal add PC0 PA1 beta=25:100000:4100 pullup=4640 ambient=25 gain=100 tau=6 dead=0.2"),
              "ok");
    ASSERT_EQ(board_->Control("adc PC4 4095"), "ok");
    ASSERT_EQ(board_->Control("adc PC5 0"), "ok");
  }

  void StartHost(const std::string& sections) {
    Write("printer.cfg", "[mcu]\nserial: " + board_->Address() + "\nrestart_method: command\n" + sections);
    StartZelto();
    for (int i = 0; i < 300 && !std::filesystem::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(term_.Open(Path("printer")));
  }

  bool WaitReady() {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      Client c(Path("api.sock"));
      if (c.connected()) {
        Value reply = c.Call("objects/query", Map{{"objects", Map{{"webhooks", nullptr}}}});
        const Value* v = reply.Find("result");
        v = v != nullptr ? v->Find("status") : nullptr;
        v = v != nullptr ? v->Find("webhooks") : nullptr;
        v = v != nullptr ? v->Find("state") : nullptr;
        if (v != nullptr && *v == Value("ready")) return ReadUntil("// Zeltor state: Ready\n") != "";
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  double BedTemperature() {
    Client c(Path("api.sock"));
    Value reply = c.Call("objects/query", Map{{"objects", Map{{"heater_bed", nullptr}}}});
    const Value* v = reply.Find("result");
    v = v != nullptr ? v->Find("status") : nullptr;
    v = v != nullptr ? v->Find("heater_bed") : nullptr;
    v = v != nullptr ? v->Find("temperature") : nullptr;
    return v != nullptr && v->IsNumber() ? v->AsNumber() : -1.;
  }
  // The plant's own temperature, from "thermal PIN temp=T".
  double PlantTemperature() {
    const std::string reply = board_->Control("thermal query PC0");
    const auto eq = reply.find("temp=");
    return eq == std::string::npos ? -1. : std::atof(reply.c_str() + eq + 5);
  }

  void Send(const std::string& line) { ASSERT_TRUE(term_.Send(line + "\n")); }
  std::string ReadUntil(const std::string& want, std::chrono::milliseconds timeout = 10s) {
    return term_.TryReadUntil(want, timeout).value_or("");
  }
  std::string Run(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    Send(line);
    Send("STATUS");
    return ReadUntil("// Zeltor state: Ready\n", timeout);
  }

  std::unique_ptr<e2e::SimBoard> board_;
  e2e::Terminal term_;
};

TEST_F(ADCScaledE2ETest, BedThermistorThroughTheScaledChipReadsThePlant) {
  StartBoard();
  StartHost(kSections);
  ASSERT_TRUE(WaitReady()) << ReadText("zelto.log");
  // The first readings come once both references have reported.
  double temp = -1.;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && temp <= 0.;) {
    temp = BedTemperature();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NEAR(temp, 25., 0.2);

  // Heated: the host's reading follows the plant (its last report lags by up to one
  // report period, well under a degree at this rate of rise).
  EXPECT_NE(Run("M190 S45", 60s), "") << ReadText("zelto.log");
  const double host = BedTemperature();
  const double plant = PlantTemperature();
  EXPECT_GT(plant, 40.);
  EXPECT_NEAR(host, plant, 1.0);

  // The registry lists the references and the offered pin under the chip's name.
  const std::string names = Run("QUERY_ADC");
  EXPECT_NE(names.find("\"ref:PC0\", \"ref:vref\", \"ref:vssa\""), std::string::npos) << names;
  const std::string vref = Run("QUERY_ADC NAME=ref:vref");
  EXPECT_EQ(vref.rfind("// ADC object \"ref:vref\" has value 1.000000", 0), 0u) << vref;
}

}  // namespace
