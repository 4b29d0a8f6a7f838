// The bus devices of a board end to end: the real zelto reads the simulated board's
// I2C temperature chips itself, the board samples its SPI thermocouple and RTD
// readers, and the host drives an SX1509 expander's line and a digital potentiometer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

std::string Config(const std::string& serial) {
  std::string text = "[mcu]\nserial: " + serial + "\n\n[printer]\nkinematics: none\nmax_velocity: 1\nmax_accel: 1\n";
  auto sensor = [&](const std::string& name, const std::string& options) {
    text += "\n[temperature_sensor " + name + "]\nmin_temp: 0\nmax_temp: 300\n" + options;
  };
  sensor("board", "sensor_type: LM75\ni2c_address: 72\ni2c_bus: i2c0\nlm75_report_time: 0.5\n");
  sensor("enclosure", "sensor_type: AHT2X\ni2c_address: 56\ni2c_bus: i2c0\naht10_report_time: 5\n");
  sensor("dryer", "sensor_type: HTU21D\ni2c_address: 64\ni2c_bus: i2c0\nhtu21d_report_time: 5\n");
  sensor("chamber", "sensor_type: SHT3X\ni2c_address: 68\ni2c_bus: i2c0\n");
  sensor("room", "sensor_type: BME280\ni2c_address: 118\ni2c_bus: i2c0\n");
  sensor("nozzle", "sensor_type: MAX31855\nsensor_pin: PA4\nspi_bus: spi0\n");
  sensor("bed", "sensor_type: MAX31865\nsensor_pin: PA5\nspi_bus: spi0\n");
  text += "\n[sx1509 expander]\ni2c_address: 62\ni2c_bus: i2c0\n"
          "\n[output_pin light]\npin: sx1509_expander:PIN_3\nvalue: 1\n"
          "\n[mcp4018 fan_current]\nwiper: 0.5\ni2c_address: 47\ni2c_bus: i2c0\n";
  return text;
}

class BusSensorsTest : public ZeltoBoardTest {
 protected:
  // Whether the sensor's status reaches `want` within `tolerance` in time.
  bool WaitTemp(const std::string& sensor, double want, double tolerance = 0.05) {
    return WaitUntil([&] { return std::fabs(StatusNumber("temperature_sensor " + sensor, "temperature") - want) <= tolerance; },
                     std::chrono::seconds(15));
  }
};

TEST_F(BusSensorsTest, ChipsAnswerAndTheHostFollows) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  for (const char* chip : {"72 lm75", "56 aht20", "64 htu21d", "68 sht3x", "118 bme280", "62 sx1509", "47 recorder"}) {
    ASSERT_EQ(board->Control(std::string("i2c add ") + chip), "ok") << chip;
  }
  const std::pair<const char*, const char*> temps[] = {
      {"i2c temp 72 30.5", "board"}, {"i2c temp 56 40", "enclosure"}, {"i2c temp 64 35", "dryer"},
      {"i2c temp 68 28", "chamber"}, {"i2c temp 118 22", "room"},     {"thermocouple PA4 200", "nozzle"},
      {"thermocouple PA5 150", "bed"}};
  for (auto [line, sensor] : temps) ASSERT_EQ(board->Control(line), "ok") << sensor;
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));

  EXPECT_TRUE(WaitTemp("board", 30.5)) << LogTail();
  EXPECT_TRUE(WaitTemp("enclosure", 40.)) << LogTail();
  EXPECT_TRUE(WaitTemp("dryer", 35.)) << LogTail();
  EXPECT_TRUE(WaitTemp("chamber", 28.)) << LogTail();
  EXPECT_TRUE(WaitTemp("room", 22.)) << LogTail();
  EXPECT_TRUE(WaitTemp("nozzle", 200.)) << LogTail();
  EXPECT_TRUE(WaitTemp("bed", 150., 0.1)) << LogTail();
  // The data sheet's raw pressure, compensated at 22 °C.
  EXPECT_NEAR(StatusNumber("bme280 room", "pressure"), 1001.79, 0.01);
  EXPECT_NEAR(StatusNumber("sht3x chamber", "humidity"), 50.0, 0.1);

  // The AHT stays busy: its samples fail, report no temperature and are tried again.
  ASSERT_EQ(board->Control("i2c busy 56 1000000"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return StatusNumber("aht10 enclosure", "temperature") == 0.; }, std::chrono::seconds(15)));
  EXPECT_EQ(StatusNumber("temperature_sensor enclosure", "measured_min_temp"), 40.) << "no 0 °C reading went out";
  ASSERT_EQ(board->Control("i2c busy 56 0"), "ok");
  ASSERT_EQ(board->Control("i2c temp 56 41"), "ok");
  EXPECT_TRUE(WaitTemp("enclosure", 41.)) << LogTail();
  EXPECT_EQ(State(), "ready");

  // The expander: reset, clock and the whole shadow at connect, the line high; then
  // each change is one register write.
  std::string writes = board->Control("i2c writes 62");
  EXPECT_EQ(writes.rfind("i2c writes 7d12 7d34 1e40 1f10 0efff7 100008 ", 0), 0u) << writes;
  EXPECT_EQ(Script("SET_PIN PIN=light VALUE=0"), "");
  EXPECT_TRUE(WaitUntil([&] {
    writes = board->Control("i2c writes 62");
    return writes.size() >= 7 && writes.substr(writes.size() - 7) == " 100000";
  })) << writes;

  // The potentiometer's wiper at connect, then by command.
  EXPECT_EQ(board->Control("i2c writes 47"), "i2c writes 40");
  EXPECT_EQ(Gcode("SET_DIGIPOT DIGIPOT=fan_current WIPER=1"), "// New value for DIGIPOT = fan_current, wiper = 1.00\n");
  EXPECT_EQ(board->Control("i2c writes 47"), "i2c writes 40 7f");
}

// A chip that stops acknowledging: the bus shuts the printer down with its message, and
// the failed read is no temperature.
TEST_F(BusSensorsTest, AnUnansweredTransferShutsThePrinterDown) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_EQ(board->Control("i2c add 72 lm75"), "ok");
  ASSERT_EQ(board->Control("i2c temp 72 30.5"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartHost("[mcu]\nserial: " + board->Address() +
                                    "\n\n[temperature_sensor board]\nsensor_type: LM75\ni2c_address: 72\n"
                                    "i2c_bus: i2c0\nlm75_report_time: 0.5\nmin_temp: 0\nmax_temp: 100\n"));
  EXPECT_TRUE(WaitUntil([&] { return StatusNumber("temperature_sensor board", "temperature") == 30.5; }));
  ASSERT_EQ(board->Control("i2c fail 72 1000000"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return State() == "shutdown"; }, std::chrono::seconds(10))) << LogTail();
  EXPECT_EQ(StateMessage().rfind("MCU 'mcu' I2C request to addr 72 reports error NACK", 0), 0u) << StateMessage();
  EXPECT_EQ(StatusNumber("temperature_sensor board", "measured_min_temp"), 30.5);
}

TEST_F(BusSensorsTest, AThermocoupleOutOfItsRangeStopsTheBoard) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_EQ(board->Control("thermocouple PA4 200"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartHost("[mcu]\nserial: " + board->Address() +
                                    "\n\n[temperature_sensor nozzle]\nsensor_type: MAX31855\nsensor_pin: PA4\n"
                                    "spi_bus: spi0\nmin_temp: 0\nmax_temp: 250\n"));
  ASSERT_EQ(board->Control("thermocouple PA4 fault 1"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return State() == "shutdown"; }, std::chrono::seconds(10))) << LogTail();
  EXPECT_NE(StateMessage().find("Thermocouple reader fault"), std::string::npos) << StateMessage();
  EXPECT_TRUE(LogShows("MAX31855 : Open Circuit")) << LogTail();
}

}  // namespace
}  // namespace e2e
