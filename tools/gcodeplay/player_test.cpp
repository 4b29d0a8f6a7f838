#include "tools/gcodeplay/player.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace gcodeplay {
namespace {

std::string Played(const std::string& job, const common::Json& script, bool* ok = nullptr) {
  auto setup = SetupFromJson(script);
  if (!setup) {
    ADD_FAILURE() << setup.error().Message();
    return "";
  }
  std::istringstream in(job);
  std::ostringstream out;
  const bool played = PlayJob(in, *setup, out);
  if (ok != nullptr) *ok = played;
  return out.str();
}

TEST(PlayJob, PrintsEachLineWithWhatThePrinterReceives) {
  const std::string job =
      "; sliced\n"
      "M140 S60\n"
      "M104 T1 S300\n"
      "M109 T1 S250\n"
      "G90\n"
      "M83\n"
      "G1 X10 Y10 F6000\n"
      "G1 X20 E0.5\n"
      "M106 S128\n"
      "M220 S50\n"
      "G1 X30\n"
      "G4 P1200\n"
      "SAVE_CONFIG\n";
  const common::Json script = {{"printer", 4},
                               {"settings", {{"th0_inverted", true}}},
                               {"sensor_types", {{"extruder tool_0", "PT500"}}},
                               {"heaters", {{"extruder tool_0", {{"temperature", 240}, {"target", 0}}}}},
                               {"heat_rate", 20}};
  EXPECT_EQ(Played(job, script),
            "1: ; sliced\n"
            "  line: ; sliced\n"
            "2: M140 S60\n"
            "  bed: target 60\n"
            // T1 is the slicer's: on the inverted head the physical tool 0, limited to PT500.
            "3: M104 T1 S300\n"
            "  line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=250\n"
            "4: M109 T1 S250\n"
            "  busy: true\n"
            "  state: Ожидание нагрева сопла 1\n"
            "  sleep: 1000 ms\n"
            "  clear state\n"
            "  clear state\n"
            "5: G90\n"
            "  line: G90\n"
            "6: M83\n"
            "  line: M83\n"
            "7: G1 X10 Y10 F6000\n"
            "  move: G1 X10.000000 Y10.000000 F6000.000000 (0.141421356 s)\n"
            "8: G1 X20 E0.5\n"
            "  move: G1 X20.000000 E0.500000 (0.1 s)\n"
            "9: M106 S128\n"
            "  line: M106 S128\n"
            "10: M220 S50\n"
            "11: G1 X30\n"
            "  move: G1 X30.000000 F3000.000000 (0.1 s)\n"
            "12: G4 P1200\n"
            "  sleep: 1000 ms\n"
            "  sleep: 200 ms\n"
            "13: SAVE_CONFIG\n"
            "done: 13 lines, 0.500 mm of filament\n");
}

TEST(PlayJob, AFailingActionEndsTheJob) {
  bool ok = true;
  const std::string out = Played("M109 S200\nG1 X1\n", {{"heaters", {{"extruder tool_0", nullptr}}}}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out,
            "1: M109 S200\n"
            "  busy: true\n"
            "  state: Ожидание нагрева сопла 1\n"
            "error: heater 'extruder tool_0' doesn't exist\n");
}

TEST(PlayJob, MovesAsLinesForAQueueWithoutBatching) {
  EXPECT_EQ(Played("G1 X1 F600\n", {{"moves_as_lines", true}}),
            "1: G1 X1 F600\n  line: G1 X1.000000 F600.000000\ndone: 1 lines, 0.000 mm of filament\n");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A two-nozzle job on the jet-switch printer of type 12: heating, G28 with the probe's
// scripted heights, a tool change that looks ahead to the next move, a pause and a
// resume, a change through the cleaner with purge and retract, the job's end. What the
// printer receives is the recorded play beside the job; any change of a sequence shows
// as the first line that differs. A change meant to alter it records the play again
// (gcodeplay -state two_nozzles.state.json two_nozzles.gcode > two_nozzles.expected)
// once the differences are checked line by line.
TEST(PlayJob, ATwoNozzleJobPlaysAsRecorded) {
  const std::string dir = GCODEPLAY_TESTDATA;
  auto setup = SetupFromJson(common::Json::parse(ReadFile(dir + "/two_nozzles.state.json")));
  ASSERT_TRUE(setup) << setup.error().Message();
  std::ifstream job(dir + "/two_nozzles.gcode");
  std::ostringstream out;
  ASSERT_TRUE(PlayJob(job, *setup, out)) << out.str();
  std::istringstream got(out.str()), want(ReadFile(dir + "/two_nozzles.expected"));
  int n = 0;
  for (std::string g, w;;) {
    const bool more_got = static_cast<bool>(std::getline(got, g));
    const bool more_want = static_cast<bool>(std::getline(want, w));
    ++n;
    if (!more_got && !more_want) break;
    ASSERT_EQ(g, w) << "output line " << n;
  }
}

TEST(PlayJob, TheToolChangeLooksAheadInTheJob) {
  const std::string out = Played("G90\nG1 X10 Y10 F3000\nT1\nG1 Z0.2\nG1 X40 Y30 F4500\n", {{"printer", 12}});
  // Tool 1 sits 9.8 mm off in X; the head travels toward the next move while the
  // switch settles.
  EXPECT_NE(out.find("  line: G0 X30.200000 Y30.000000 F4500.000000\n  sleep: 750 ms\n"), std::string::npos) << out;
}

TEST(SetupFromJson, RefusesWhatItCannotUse) {
  for (const common::Json& bad : {common::Json::array(), common::Json{{"printer", 999}}, common::Json{{"printer", "big"}},
                                  common::Json{{"heat_rate", "fast"}}, common::Json{{"replies", {{"homing/probe_xy", 5}}}},
                                  common::Json{{"probe_heights", {"high"}}}}) {
    EXPECT_FALSE(SetupFromJson(bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace gcodeplay
