#include "tools/gcodeplay/player.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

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
            "  line: G4 P1000.000000\n"
            "  line: G4 P200.000000\n"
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

// Plays testdata/<name>.gcode with <name>.state.json and gives what was printed.
std::string PlayedRecording(const std::string& name) {
  const std::string dir = GCODEPLAY_TESTDATA;
  auto setup = SetupFromJson(common::Json::parse(ReadFile(dir + "/" + name + ".state.json")));
  if (!setup) {
    ADD_FAILURE() << setup.error().Message();
    return "";
  }
  std::ifstream job(dir + "/" + name + ".gcode");
  std::ostringstream out;
  EXPECT_TRUE(PlayJob(job, *setup, out)) << out.str();
  return out.str();
}

// What the printer receives is the recorded play beside the job; any change of a
// sequence shows as the first line that differs. A change meant to alter it records the
// play again (gcodeplay -state <name>.state.json <name>.gcode > <name>.expected) once
// the differences are checked line by line.
void ExpectPlaysAsRecorded(const std::string& name, const std::string& played) {
  std::istringstream got(played), want(ReadFile(std::string(GCODEPLAY_TESTDATA) + "/" + name + ".expected"));
  int n = 0;
  for (std::string g, w;;) {
    const bool more_got = static_cast<bool>(std::getline(got, g));
    const bool more_want = static_cast<bool>(std::getline(want, w));
    ++n;
    if (!more_got && !more_want) break;
    ASSERT_EQ(g, w) << name << ".expected line " << n;
  }
}

// A two-nozzle job on the jet-switch printer of type 12: heating, G28 with the probe's
// scripted heights, a tool change that looks ahead to the next move, a pause and a
// resume, a change through the cleaner with purge and retract, the job's end.
TEST(PlayJob, ATwoNozzleJobPlaysAsRecorded) {
  ExpectPlaysAsRecorded("two_nozzles", PlayedRecording("two_nozzles"));
}

// A job of the maker's slicer on the same printer with both nozzles, every command of
// the dialect: the print start, bed and chamber from the materials, nozzle temperatures
// that ignore the job's, line types (one with a base speed of 0, refused), layer changes,
// retraction and Z lift, moves in both positioning modes, the slicer's tool change with
// fast switching and the plain one, a pause and resume, the end of a restore and the
// job's end. The recording plays without the minimum-layer-time dwell, whose travel and
// purge run beside its countdown and so interleave with it in no fixed order.
TEST(PlayJob, ASlicerJobPlaysAsRecordedWithTheUsersProfiles) {
  const std::string out = PlayedRecording("slicer_job");
  ExpectPlaysAsRecorded("slicer_job", out);
  // Whatever the job says, nothing reaches the printer as a number that is not one.
  for (const char* bad : {"nan", "inf"}) EXPECT_EQ(out.find(bad), std::string::npos) << bad;
  // The job's 300 °C never: the materials' first-layer temperatures, then the layer ones.
  EXPECT_EQ(out.find("TARGET=300"), std::string::npos);
  EXPECT_NE(out.find("7: M104 T1 S300\n  line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=215\n"), std::string::npos);
  // The line type with a base speed of 0 is refused: its moves run at the default type's.
  EXPECT_NE(out.find("12: M1109 S20 V0 A1000 P1\n13: "), std::string::npos);
  EXPECT_NE(out.find("26: M1105 S20\n  line: SET_VELOCITY_LIMIT ACCEL=7000.000000\n"), std::string::npos);
}

TEST(PlayJob, TheSlicerJobsFastFirstLayerIsFollowedByADwellBesideTheCleaner) {
  const std::string dir = GCODEPLAY_TESTDATA;
  common::Json script = common::Json::parse(ReadFile(dir + "/slicer_job.state.json"));
  script["disable_min_layer_time"] = false;
  std::ifstream job(dir + "/slicer_job.gcode");
  std::stringstream text;
  text << job.rdbuf();
  bool ok = false;
  const std::string out = Played(text.str(), script, &ok);
  ASSERT_TRUE(ok) << out;
  // Layer 0 took no time on the playback's clock; the minimum is the larger of the two
  // materials' (6 s), the last 2 s of it the purge of tool 1 (5 mm at 2 mm/s, in whole seconds).
  const auto from = out.find("\n23: M532 L1 Z0.4\n"), to = out.find("\n24: ");
  ASSERT_NE(from, std::string::npos);
  std::istringstream change(out.substr(from, to - from));
  std::vector<std::string> states;
  bool parked = false;
  for (std::string line; std::getline(change, line);) {
    if (line.starts_with("  state: ")) states.push_back(line.substr(9));
    parked = parked || line == "  line: G1 X205.500000 Y15.000000 F10000.000000";
  }
  EXPECT_EQ(states, (std::vector<std::string>{"Пауза: 6 с.", "Пауза: 6 с.", "Пауза: 5 с.", "Пауза: 4 с.", "Пауза: 3 с.",
                                              "Пауза: 2 с.", "Пауза: 1 с.", "Возобновление печати"}));
  EXPECT_TRUE(parked) << "at tool 1's cleaner";
  EXPECT_EQ(out.find("\n28: M532 L2\n  state:"), std::string::npos) << "a change without height never dwells";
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
                                  common::Json{{"probe_heights", {"high"}}},
                                  // A slicer job's profiles per tool number, and line types with every field.
                                  common::Json{{"materials", {{"first", common::Json::object()}}}},
                                  common::Json{{"materials", {{"256", common::Json::object()}}}},
                                  common::Json{{"materials", {{"0", {{"ExtruderTemp", "hot"}}}}}},
                                  common::Json{{"speeds", {{"0", "fast"}}}},
                                  common::Json{{"speeds", {{"0", {{"Perimeter", 120}}}}}},
                                  common::Json{{"speeds", {{"0", {{"travel", "250"}}}}}},
                                  common::Json{{"metadata", {{"line_speeds", {{{"type", 1}, {"speed", 60}}}}}}}}) {
    EXPECT_FALSE(SetupFromJson(bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace gcodeplay
