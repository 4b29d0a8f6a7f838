// Whether the host is printing, and its running record, on the real zelto against the
// simulated board: the idle timeout's states around a move and its idle script
// (heaters and motors off on the board), a failing idle script retried; the periodic
// statistics line that only a busy printer writes, the host's own figures, and the
// heap report at shutdown.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using zelto::value::Map;
using zelto::value::Value;

// X's driver is enabled through PC0; a chamber heater on PA8 whose plant on PC2 warms
// slowly.
std::string Config(const std::string& serial, const std::string& extra) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
         "max_z_accel: 500\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nenable_pin: PC0\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\n"
         "\n[force_move]\nenable_force_move: True\n"
         "\n[heater_generic chamber]\nheater_pin: PA8\nsensor_type: PT1000\nsensor_pin: PC2\ncontrol: watermark\n"
         "min_temp: 0\nmax_temp: 120\n" +
         extra;
}

class IdleStatsTest : public ZeltoBoardTest {
 protected:
  // The board has been up for two minutes, as a printer's board has long been when the
  // host starts: the tool head counts as busy for a minute after the last print time,
  // and a board started with the test would make it busy for its first minute.
  void Start(const std::string& extra) {
    SimBoard* board = StartBoard("board", {"-stats-interval=0", "-offset=" + std::to_string(16000000ull * 120)});
    ASSERT_TRUE(board);
    ASSERT_EQ(board->Control("thermal add PC2 PA8 pt=1000 pullup=4700 ambient=25 gain=20 tau=2"), "ok");
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address(), extra)));
  }
  std::string IdleState() {
    const Value s = Status("idle_timeout");
    const Value* v = s.Find("state");
    return v != nullptr && v->IsText() ? v->AsText() : "?";
  }
  bool WaitIdleState(const std::string& want, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil([&] { return IdleState() == want; }, timeout);
  }
  // Every line of the host's log that begins with `prefix`.
  std::vector<std::string> LogLines(const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(ReadText("zelto.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
};

TEST_F(IdleStatsTest, PrintingReadyThenIdleWithHeatersAndMotorsOff) {
  ASSERT_NO_FATAL_FAILURE(Start("\n[idle_timeout]\ntimeout: 2\n"));
  // Nothing has moved since the start: the idle script runs once the timeout is up.
  EXPECT_TRUE(WaitIdleState("Idle")) << IdleState();
  EXPECT_EQ(StatusNumber("idle_timeout", "printing_time"), 0.);
  EXPECT_EQ(StatusNumber("idle_timeout", "idle_timeout"), 2.);

  // A one-second move: printing while it runs, ready once the queue has drained.
  EXPECT_EQ(Script("SET_HEATER_TEMPERATURE HEATER=chamber TARGET=30\nSET_KINEMATIC_POSITION X=100 Y=100 Z=10"), "");
  ASSERT_TRUE(Board().Control("query pin PC0").find("duty=0.000") != std::string::npos);
  ASSERT_TRUE(Type("G1 X110 F600"));
  EXPECT_TRUE(WaitIdleState("Printing", 5s));
  EXPECT_TRUE(WaitUntil([&] { return StatusNumber("idle_timeout", "printing_time") > 0.; }));
  EXPECT_TRUE(WaitDuty("PC0", 1.)) << "the move enabled X's driver";
  EXPECT_TRUE(WaitIdleState("Ready", 10s)) << IdleState();
  EXPECT_EQ(StatusNumber("idle_timeout", "printing_time"), 0.);
  EXPECT_EQ(StatusNumber("heater_generic chamber", "target"), 30.);

  // Two seconds later the idle script has switched the heater and the motors off.
  EXPECT_TRUE(WaitIdleState("Idle", 10s)) << IdleState();
  EXPECT_EQ(StatusNumber("heater_generic chamber", "target"), 0.);
  EXPECT_TRUE(WaitDuty("PC0", 0.)) << "M84 disabled the driver";

  EXPECT_EQ(Gcode("SET_IDLE_TIMEOUT TIMEOUT=3"), "// idle_timeout: Timeout set to 3.00 s\n");
  EXPECT_EQ(StatusNumber("idle_timeout", "idle_timeout"), 3.);
  EXPECT_EQ(Script("SET_IDLE_TIMEOUT TIMEOUT=0"), "Error on 'SET_IDLE_TIMEOUT TIMEOUT=0': TIMEOUT must be above 0");
  EXPECT_EQ(StatusNumber("idle_timeout", "idle_timeout"), 3.);
}

TEST_F(IdleStatsTest, AFailingIdleScriptIsLoggedAndRetriedEverySecond) {
  ASSERT_NO_FATAL_FAILURE(Start(
      "\n[respond]\n\n[idle_timeout]\ntimeout: 1\ngcode:\n  M118 idle script\n"
      "  SET_HEATER_TEMPERATURE HEATER=nowhere TARGET=1\n"));
  EXPECT_NE(ReadTerminal("echo: idle script\n"), "");
  EXPECT_NE(ReadTerminal("echo: idle script\n"), "") << "tried again";
  EXPECT_TRUE(LogShows("idle timeout gcode execution"));
  EXPECT_EQ(IdleState(), "Ready");
  EXPECT_EQ(State(), "ready");
}

TEST_F(IdleStatsTest, StatsLinesOnlyWhileBusyAndTheHeapReportAtShutdown) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  // The host's own figures come with every statistics round, busy or not: wait for two
  // rounds of an idle printer.
  double first = -1.;
  ASSERT_TRUE(WaitUntil([&] { return (first = StatusNumber("system_stats", "cputime")) > 0.; }));
  ASSERT_TRUE(WaitUntil([&] { return StatusNumber("system_stats", "cputime") > first; }));
  const Value sys = Status("system_stats");
  EXPECT_GE(Member(sys, {"sysload"}).AsNumber(), 0.);
  EXPECT_GT(Member(sys, {"memavail"}).AsNumber(), 0.);

  // The first line comes with the heater's target: the idle rounds before wrote none.
  EXPECT_EQ(Script("SET_HEATER_TEMPERATURE HEATER=chamber TARGET=30"), "");
  ASSERT_TRUE(LogShows("\nStats ")) << LogTail();
  const std::vector<std::string> lines = LogLines("Stats ");
  ASSERT_FALSE(lines.empty());
  const std::string& line = lines.front();
  EXPECT_NE(line.find(" chamber: target=30 temp="), std::string::npos) << line;
  for (const char* field : {" sysload=", " cputime=", " memavail=", " mcu: "}) {
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  }
  EXPECT_EQ(line.find("  "), std::string::npos) << line;

  // A shutdown writes the heap report once, its two lines in order.
  Script("M112");
  ASSERT_TRUE(LogShows("Heap at shutdown: ")) << LogTail();
  const std::string log = ReadText("zelto.log");
  const auto counters = log.find("Garbage collection counters: NumGC=0 HeapAlloc=");
  const auto heap = log.find("Heap at shutdown: ");
  ASSERT_NE(counters, std::string::npos);
  EXPECT_LT(counters, heap);
  EXPECT_EQ(log.find("Heap at shutdown: ", heap + 1), std::string::npos) << "written once";
}

}  // namespace
}  // namespace e2e
