// Temperature sensors that no analog pin stands behind, on the real zelto: the host's
// own temperature read from a file of the kernel's thermal interface (here a file of
// the test's), and DS18B20 one-wire thermometers that the simulated board reads on the
// host's schedule and reports in thousandths of a degree.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "tests/e2e/board_record/board_record.h"
#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

class TemperatureSensorsTest : public ZeltoBoardTest {
 protected:
  // Rewrites a file in place, as the kernel's thermal file changes: the host keeps it
  // open and reads it again from its start.
  void Rewrite(const std::string& name, const std::string& text) {
    std::fstream f(Path(name), std::ios::in | std::ios::out);
    f << text;
  }
  double Temperature(const std::string& object) { return StatusNumber(object, "temperature"); }
  bool WaitTemperature(const std::string& object, double want, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil([&] { return Temperature(object) == want; }, timeout);
  }
};

TEST_F(TemperatureSensorsTest, HostTemperatureFollowsItsFileAndStopsOnABadReading) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  Write("thermal", "45123\n");
  ASSERT_NO_FATAL_FAILURE(StartHost("[mcu]\nserial: " + board->Address() +
                                    "\n\n[temperature_sensor host]\nsensor_type: temperature_host\nsensor_path: " +
                                    Path("thermal") + "\nmin_temp: 0\nmax_temp: 100\ngcode_id: H\n"));
  // Millidegrees, shown to two decimals with halves to even, in both status objects.
  EXPECT_TRUE(WaitTemperature("temperature_host host", 45.12));
  EXPECT_EQ(Temperature("temperature_sensor host"), 45.12);
  EXPECT_NE(Gcode("M105").find("H:45.1 /0.0"), std::string::npos);
  // 45.625 and 45.375 are exact halves in binary: to the even neighbour.
  Rewrite("thermal", "45625\n");
  EXPECT_TRUE(WaitTemperature("temperature_host host", 45.62));
  Rewrite("thermal", "45375\n");
  EXPECT_TRUE(WaitTemperature("temperature_host host", 45.38));

  // Not a number: logged, the temperature is 0, and sampling stops until the host
  // connects again, however the file changes.
  Rewrite("thermal", "4x135\n");
  EXPECT_TRUE(LogShows("temperature_host: Error reading data"));
  EXPECT_TRUE(WaitTemperature("temperature_host host", 0.));
  Rewrite("thermal", "45123\n");
  std::this_thread::sleep_for(1500ms);  // more than a sampling period
  EXPECT_EQ(Temperature("temperature_host host"), 0.);
  ASSERT_NO_FATAL_FAILURE(RestartHost());
  EXPECT_TRUE(WaitTemperature("temperature_host host", 45.12));

  // The range is the owner's: its maximum is still allowed, just above it shuts the
  // printer down.
  Rewrite("thermal", "100000\n");
  EXPECT_TRUE(WaitTemperature("temperature_host host", 100.));
  EXPECT_EQ(State(), "ready");
  Rewrite("thermal", "100001\n");
  EXPECT_TRUE(WaitUntil([&] { return State() == "shutdown"; })) << LogTail();
  EXPECT_EQ(StateMessage().rfind("HOST temperature 100.0 above maximum temperature of 100.0.", 0), 0u)
      << StateMessage();
}

// The board's clock starts 8 s before its 32-bit count wraps, so the readings cross the
// wrap while the test watches: each is dated one period before the next scheduled one,
// on the 64-bit clock.
TEST_F(TemperatureSensorsTest, Ds18b20ReadingsAcrossTheClockWrapFaultsAndTheBoardsErrorLimit) {
  constexpr std::uint64_t kWrap = 1ull << 32;
  SimBoard* board = StartBoard("board", {"-stats-interval=0", "-offset=" + std::to_string(kWrap - 16000000ull * 8)});
  ASSERT_TRUE(board);
  ASSERT_EQ(board->Control("ds18b20 28-0123 -1.25"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartHost("[mcu]\nserial: " + board->Address() +
                                    "\n\n[heater_generic tank]\nheater_pin: PA2\nsensor_type: DS18B20\n"
                                    "serial_no: 28-0123\nsensor_mcu: mcu\nds18_report_time: 2.0\ncontrol: watermark\n"
                                    "min_temp: -10.0009\nmax_temp: 125.5\ngcode_id: W\n"));

  // The board is told the serial's bytes, the period in ticks and the owner's range in
  // thousandths of a degree, truncated toward zero.
  std::string config, query;
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : board->Recorded()) {
      if (line.starts_with("config_ds18b20 ")) config = line;
      if (line.starts_with("query_ds18b20 ")) query = line;
    }
    return !query.empty();
  }));
  EXPECT_EQ(config, "config_ds18b20 oid=" + std::to_string(Param(config, "oid")) +
                        " serial=b'28-0123' max_error_count=4");
  EXPECT_EQ(query.substr(query.find(" rest_ticks=")), " rest_ticks=32000000 min_value=-10000 max_value=125500");

  EXPECT_TRUE(WaitTemperature("heater_generic tank", -1.25));
  EXPECT_NE(Gcode("M105").find("W:-1.2 /0.0"), std::string::npos);
  // Past the wrap, new readings are current (a reading dated in the past would read 0).
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string clock = board->Control("query clock");
        return clock.starts_with("clock ") && std::stoull(clock.substr(6)) > kWrap + 16000000ull * 4;
      },
      30s));
  ASSERT_EQ(board->Control("ds18b20 28-0123 30.5"), "ok");
  EXPECT_TRUE(WaitTemperature("heater_generic tank", 30.5));
  EXPECT_NE(Gcode("M105").find("W:30.5 /0.0"), std::string::npos);

  // A faulty reading is logged and dropped; the next good one counts again.
  ASSERT_EQ(board->Control("ds18b20 28-0123 fault 2"), "ok");
  ASSERT_EQ(board->Control("ds18b20 28-0123 40"), "ok");
  EXPECT_TRUE(LogShows("ds18b20 reports fault 2 (temp=40.0)"));
  EXPECT_EQ(Temperature("heater_generic tank"), 30.5);
  ASSERT_EQ(board->Control("ds18b20 28-0123 fault 0"), "ok");
  EXPECT_TRUE(WaitTemperature("heater_generic tank", 40.));

  // A sensor that keeps failing: four failed readings in a row shut the board down.
  ASSERT_EQ(board->Control("ds18b20 28-0123 fault 3"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return State() == "shutdown"; }, 20s)) << LogTail();
  EXPECT_NE(StateMessage().find("DS18B20 read error"), std::string::npos) << StateMessage();
}

TEST_F(TemperatureSensorsTest, SensorSectionsTheHostRefuses) {
  struct Case {
    const char* name;
    std::string sections;
    std::string message;
  };
  const std::string host = "sensor_type: temperature_host\nsensor_path: " + Path("thermal") + "\n";
  const Case cases[] = {
      {"report time below a second",
       "[temperature_sensor water]\nsensor_type: DS18B20\nserial_no: 28-1\nsensor_mcu: mcu\nds18_report_time: 0.99\n",
       "Option 'ds18_report_time' in section 'temperature_sensor water' must have minimum of 1.0"},
      {"no such microcontroller",
       "[temperature_sensor water]\nsensor_type: DS18B20\nserial_no: 28-1\nsensor_mcu: extra\n",
       "Unknown config object 'mcu extra'"},
      {"two host sensors ending in the same word",
       "[temperature_sensor cpu]\n" + host + "\n[temperature_fan cpu]\npin: PA8\ncontrol: watermark\nmin_temp: 0\n"
                                            "max_temp: 90\n" + host,
       "Printer object 'temperature_host cpu' already created"},
      {"no thermal file", "[temperature_sensor cpu]\nsensor_type: temperature_host\nsensor_path: " + Path("none") + "\n",
       "Unable to open temperature file '" + Path("none") + "'"},
  };
  Write("thermal", "40000\n");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimBoard* board = StartBoard("board" + std::to_string(n++));
    ASSERT_TRUE(board);
    const std::string message = StartFailingHost("[mcu]\nserial: " + board->Address() + "\n\n" + c.sections);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::filesystem::remove(Path("api.sock"));
  }
}

}  // namespace
}  // namespace e2e
