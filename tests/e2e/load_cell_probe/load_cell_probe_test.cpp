// The load-cell probe end to end: the real zelto against the simulated board, whose
// load-cell converter reads a force model of the nozzle pressing into the bed (a
// spring of 200000 counts per mm over a base of 8000 counts, with noise). The probe
// section is the one the printer server writes, with a multiplexer listing it and a bed
// mesh that probes through it; G-code is typed at the host's terminal and the load-cell
// endpoints are called over its socket.
//
// The physical model: at power-up X and Y stand 10 mm and Z 5 mm away from their
// endstops (each endstop reads triggered at or below 0 mm), and the nozzle itself is
// the probe's tip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using zelto::value::Map;
using zelto::value::Value;

constexpr double kXYStep = 0.0125;
constexpr double kZStep = 0.0025;

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
         "max_z_accel: 500\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 10\nhoming_speed: 10\nposition_min: -2\n"
         // As the printer server writes it, at a rate that moves Z less than a step
         // between two samples at the probing speed.
         "\n[load_cell_probe lc1]\nsensor_type: dlc\nsensor_pin: PB5\nsample_rate: 1000\ncounts_per_gram: 2\n"
         "reference_tare_counts: 0\ntrigger_force: 120\nspeed: 1\nlift_speed: 5\nsamples_tolerance_retries: 3\n"
         "z_offset: 0.0\nsamples: 2\ntare_time: 0.06\n"
         "\n[load_cell_probe_mux]\nprobes: lc1\n"
         "\n[trigger_analog]\n"
         "\n[bed_mesh]\nmesh_min: 2, 2\nmesh_max: 18, 18\nprobe_count: 3\nspeed: 100\nhorizontal_move_z: 1.5\n";
}

double NumberAfter(const std::string& text, const std::string& key) {
  const auto pos = text.find(key);
  if (pos == std::string::npos) return NAN;
  return std::stod(text.substr(pos + key.size()));
}

class LoadCellProbeTest : public ZeltoBoardTest {
 protected:
  void SetUp() override {
    ZeltoBoardTest::SetUp();
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
    for (const char* pin : {"PA0", "PA2", "PA4"}) {
      oids_[pin] = board->StepperOid(pin);
      ASSERT_GE(oids_[pin], 0) << pin;
    }
    Bind("PB0", "PA0", -10, kXYStep);
    Bind("PB1", "PA2", -10, kXYStep);
    Bind("PB2", "PA4", -5, kZStep);
    char line[256];
    std::snprintf(line, sizeof(line), "probe PB5 x 10 %d:%g y 10 %d:%g z 5 %d:%g", oids_["PA0"], kXYStep, oids_["PA2"],
                  kXYStep, oids_["PA4"], kZStep);
    ASSERT_EQ(Board().Control(line), "ok");
    ASSERT_EQ(Board().Control("loadcell PB5 base 8000 spring 200000 noise 3"), "ok");
  }
  void Bind(const std::string& pin, const std::string& step_pin, double mm, double step) {
    const long long steps = std::llround(mm / step);
    ASSERT_EQ(Board().Control("endstop " + pin + " stepper " + std::to_string(oids_[step_pin]) + " <= " +
                              std::to_string(steps)),
              "ok");
  }
  double LastZResult(const std::string& object) {
    const Value v = Member(Status(object), {"last_z_result"});
    return v.IsNumber() ? v.AsNumber() : NAN;
  }

  std::map<std::string, int> oids_;
};

TEST_F(LoadCellProbeTest, ProbeStopsAtTheBedSurfaceWithinAStep) {
  ASSERT_EQ(Board().Control("bed PB5 flat 0.5"), "ok");
  EXPECT_EQ(Script("G28"), "");
  EXPECT_TRUE(std::isnan(LastZResult("load_cell_probe lc1"))) << "no tap yet: null";
  // A subscriber of the probe's taps, by the section's full name.
  Client taps(Path("api.sock"));
  ASSERT_TRUE(taps.connected());
  const Value subscribed = taps.Call("load_cell_probe/dump_taps", Map{{"load_cell_probe", "load_cell_probe lc1"}});
  EXPECT_EQ(Member(subscribed, {"result"}), Value(Map{{"header", Value(std::vector<std::string>{"probe_tap_event"})}}));
  EXPECT_NE(ErrorMessage(Api("load_cell_probe/dump_taps", Map{{"load_cell_probe", "lc1"}})), "");
  // The printer server's probing command, host-paced: only a tap the host runs has a
  // force trace to publish.
  const std::string out = Gcode(
      "G1 X10 Y10 Z1.5 F3000\nPROBE PROBE=lc1 PROBE_SPEED=1 SAMPLES=2 SAMPLE_RETRACT_DIST=0.7 LIFT_SPEED=3 "
      "SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=6 SAMPLES_RESULT=average DEFERRED=0");
  EXPECT_EQ(out.find("!!"), std::string::npos) << out << LogTail();
  EXPECT_NE(out.find("// probe: at 10.000,10.000 bed will contact at z="), std::string::npos) << out;
  EXPECT_NEAR(NumberAfter(out, "// Result: at 10.000,10.000 estimate contact at z="), 0.5, kZStep + 1e-9) << out;
  // Each tap's force trace went to the subscriber.
  for (int tap = 0; tap < 2; ++tap) {
    auto push = taps.Read(5s);
    ASSERT_TRUE(push.has_value()) << tap;
    const Value trace = Member(*push, {"params", "tap"});
    const Value times = Member(trace, {"time"}), force = Member(trace, {"force"});
    ASSERT_TRUE(times.IsList() && force.IsList()) << Show(*push);
    EXPECT_EQ(times.AsList().size(), force.AsList().size());
    EXPECT_GT(times.AsList().size(), 100u);
    EXPECT_EQ(Member(trace, {"is_valid"}), Value(true));
    double peak = 0;
    for (const auto& f : force.AsList()) peak = std::max(peak, f.AsNumber());
    EXPECT_GE(peak, 120) << "the trace holds the contact";
  }
  const double z = LastZResult("load_cell_probe lc1");
  EXPECT_NEAR(z, 0.5, kZStep + 1e-9);
  EXPECT_EQ(LastZResult("probe"), z) << "the multiplexer shows its probe's status";
  const Value st = Status("load_cell_probe lc1");
  EXPECT_EQ(Member(st, {"name"}), Value("lc1"));
  EXPECT_EQ(Member(st, {"is_last_tap_valid"}), Value(true));
  EXPECT_EQ(Member(st, {"is_calibrated"}), Value(true));
  EXPECT_NEAR(Member(st, {"tare_counts"}).AsNumber(), 8000, 5) << "tared before each tap";

  // The bed moves: the next probe finds it, this time with the tap run by the board.
  ASSERT_EQ(Board().Control("bed PB5 flat 1.25"), "ok");
  const std::string again = Gcode("G1 Z2 F3000\nPROBE PROBE=lc1 SAMPLES=1");
  EXPECT_EQ(again.find("!!"), std::string::npos) << again;
  EXPECT_NEAR(LastZResult("load_cell_probe lc1"), 1.25, kZStep + 1e-9);
  EXPECT_TRUE(LogShows("deferred_probe: tap 1/1 ")) << LogTail();
  EXPECT_FALSE(taps.Read(200ms).has_value()) << "a tap on the board has no host trace";
}

TEST_F(LoadCellProbeTest, BedMeshCalibrateProbesEveryPointThroughTheLoadCell) {
  // A bed tilted by 0.16 mm along X and -0.08 mm along Y over the mesh; at the mesh's
  // points its height lies on Z's step grid, as the flat beds of the other tests do.
  ASSERT_EQ(Board().Control("bed PB5 tilt 0.5 0.01 -0.005"), "ok");
  auto bed = [](double x, double y) { return 0.5 + 0.01 * x - 0.005 * y; };
  Client taps(Path("api.sock"));
  ASSERT_TRUE(taps.connected());
  ASSERT_TRUE(
      Member(taps.Call("load_cell_probe/dump_taps", Map{{"load_cell_probe", "load_cell_probe lc1"}}), {"result"}).IsMap());
  EXPECT_EQ(Script("G28"), "");
  // Host-paced: every point is a host tap with its trace.
  const std::string out = Gcode("BED_MESH_CALIBRATE SAMPLES=1 DEFERRED=0");
  EXPECT_EQ(out.find("!!"), std::string::npos) << out << LogTail();
  EXPECT_NE(out.find("// Mesh Bed Leveling Complete"), std::string::npos) << out;

  // Every point is a tap of the load cell, with its contact in the trace.
  for (int tap = 0; tap < 9; ++tap) {
    auto push = taps.Read(5s);
    ASSERT_TRUE(push.has_value()) << "tap " << tap;
    EXPECT_EQ(Member(*push, {"params", "tap", "is_valid"}), Value(true)) << tap;
  }
  EXPECT_FALSE(taps.Read(200ms).has_value()) << "one tap a point";

  // The mesh holds the bed's height at each point, to a step of Z.
  const Value mesh = Status("bed_mesh");
  const Value matrix = Member(mesh, {"probed_matrix"});
  ASSERT_TRUE(matrix.IsList()) << Show(mesh);
  ASSERT_EQ(matrix.AsList().size(), 3u);
  for (int row = 0; row < 3; ++row) {
    const Value& line = matrix.AsList()[static_cast<std::size_t>(row)];
    ASSERT_TRUE(line.IsList() && line.AsList().size() == 3u) << Show(mesh);
    const auto& zs = line.AsList();
    for (int col = 0; col < 3; ++col) {
      const double x = 2 + 8 * col, y = 2 + 8 * row;
      EXPECT_NEAR(zs[static_cast<std::size_t>(col)].AsNumber(), bed(x, y), kZStep + 1e-9) << x << "," << y;
    }
  }
}

// The whole mesh as one tap sequence on the board's engine finds the heights that
// host-paced probing finds, to a step of Z.
TEST_F(LoadCellProbeTest, ADeferredMeshFindsTheHeightsOfAHostPacedOne) {
  ASSERT_EQ(Board().Control("bed PB5 tilt 0.5 0.01 -0.005"), "ok");
  EXPECT_EQ(Script("G28"), "");
  auto probed = [&](const std::string& command) {
    std::vector<double> zs;
    const std::string out = Gcode(command);
    EXPECT_EQ(out.find("!!"), std::string::npos) << out << LogTail();
    EXPECT_EQ(out.find("Deferred probing"), std::string::npos) << "no fall-back: " << out;
    const Value matrix = Member(Status("bed_mesh"), {"probed_matrix"});
    if (!matrix.IsList()) return zs;
    for (const auto& row : matrix.AsList()) {
      if (!row.IsList()) {
        ADD_FAILURE() << Show(matrix);
        return zs;
      }
      for (const auto& z : row.AsList()) zs.push_back(z.AsNumber());
    }
    return zs;
  };
  const std::vector<double> deferred = probed("BED_MESH_CALIBRATE SAMPLES=1 DEFERRED=1");
  EXPECT_TRUE(LogShows("deferred_probe: tap 9/9 ")) << "all nine taps ran on the board" << LogTail();
  EXPECT_EQ(ReadText("zelto.log").find("deferred_probe: tap 10/"), std::string::npos);
  const std::vector<double> host = probed("BED_MESH_CALIBRATE SAMPLES=1 DEFERRED=0");
  ASSERT_EQ(deferred.size(), 9u);
  ASSERT_EQ(host.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_NEAR(deferred[i], host[i], kZStep + 1e-9) << "point " << i;
    const double x = 2 + 8 * static_cast<double>(i % 3), y = 2 + 8 * static_cast<double>(i / 3);
    EXPECT_NEAR(deferred[i], 0.5 + 0.01 * x - 0.005 * y, kZStep + 1e-9) << x << "," << y;
  }
}

TEST_F(LoadCellProbeTest, TheGuidedCalibrationIsSavedAndTakenAtTheNextStart) {
  std::string out = Gcode("LOAD_CELL_CALIBRATE LOAD_CELL=lc1\nTARE");
  EXPECT_NE(out.find("// Starting load cell calibration."), std::string::npos) << out;
  const auto shown = out.find("// Load cell tare value: ");
  ASSERT_NE(shown, std::string::npos) << out;
  const double tare = NumberAfter(out.substr(shown), "(");
  EXPECT_NEAR(tare, 8000, 3) << out;
  // 2000 counts more under a 500 g weight: 4 counts a gram (the section says 2).
  ASSERT_EQ(Board().Control("loadcell PB5 base 10000"), "ok");
  out = Gcode("CALIBRATE GRAMS=500");
  EXPECT_NE(out.find("// Accept calibration with the ACCEPT command."), std::string::npos) << out;
  EXPECT_NEAR(NumberAfter(out, "Counts/gram: "), 4, 0.02) << out;
  out = Gcode("ACCEPT");
  EXPECT_NEAR(NumberAfter(out, "// counts_per_gram: "), 4, 0.02) << out;
  EXPECT_EQ(Gcode("ACCEPT"), "// Unknown command:\"ACCEPT\"\n") << "the session's commands are gone";

  // Saved, the calibration holds after the restart: the weight reads 500 g over the
  // saved tare, and the new reference tare is in the file.
  ASSERT_NO_FATAL_FAILURE(RestartHost("SAVE_CONFIG"));
  const std::string saved = ReadText("printer.cfg");
  EXPECT_NE(saved.find("#*# [load_cell_probe lc1]"), std::string::npos) << saved;
  EXPECT_NEAR(NumberAfter(saved, "#*# reference_tare_counts = "), 8000, 3) << saved;
  EXPECT_NEAR(NumberAfter(Gcode("LOAD_CELL_READ LOAD_CELL=lc1"), "// "), 500, 5);
}

TEST_F(LoadCellProbeTest, TestTapReportsATapAndTimesOutWithoutOne) {
  ASSERT_TRUE(Type("LOAD_CELL_TEST_TAP LOAD_CELL=lc1 TAPS=1 TIMEOUT=20"));
  ASSERT_NE(ReadTerminal("// Tap the load cell 1 times:"), "");
  // Pressed once the tare is done and the trigger armed, then released.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& l : Board().Recorded()) {
      if (l.starts_with("trigger_analog_home ")) return true;
    }
    return false;
  })) << LogTail();
  ASSERT_EQ(Board().Control("loadcell PB5 base 9000"), "ok");
  EXPECT_NE(ReadTerminal("// Tap Detected!"), "") << LogTail();
  ASSERT_EQ(Board().Control("loadcell PB5 base 8000"), "ok");
  EXPECT_NE(ReadTerminal("// Test complete, 1 taps detected"), "") << LogTail();

  EXPECT_EQ(Script("LOAD_CELL_TEST_TAP LOAD_CELL=lc1 TAPS=1 TIMEOUT=1"), "Test timeout out");
  EXPECT_EQ(Script("LOAD_CELL_TEST_TAP LOAD_CELL=lc1 TAPS=11"),
            "Error on 'LOAD_CELL_TEST_TAP LOAD_CELL=lc1 TAPS=11': TAPS must have maximum of 10");
}

TEST_F(LoadCellProbeTest, TheTriggerForceStaysWithinTheSafetyLimit) {
  EXPECT_EQ(Script("LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=lc1 G=200"), "");
  EXPECT_EQ(Script("LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=lc1 G=0.5"),
            "Error on 'LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=lc1 G=0.5': G must have minimum of 1");
  EXPECT_EQ(Script("LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=lc1 G=2001"),
            "Error on 'LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=lc1 G=2001': G must have maximum of 2000");
  EXPECT_EQ(Script("LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=lc1"),
            "Error on 'LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=lc1': missing G");
  // A tap arms the board with the new force: 200 g in 15 fraction bits.
  ASSERT_EQ(Board().Control("bed PB5 flat 0.5"), "ok");
  EXPECT_EQ(Script("G28\nG1 X5 Y5 Z1 F3000\nPROBE PROBE=lc1 SAMPLES=1"), "");
  int armed = 0;
  for (const auto& l : Board().Recorded()) {
    armed += l.starts_with("trigger_analog_set_trigger") && l.ends_with("trigger_analog_type=abs_ge trigger_value=6553600");
  }
  EXPECT_EQ(armed, 1);
}

TEST_F(LoadCellProbeTest, TheMultiplexerSelectsOnlyConfiguredNames) {
  EXPECT_EQ(Gcode("TRIGGER_ANALOG_STATUS"), "// {\"triggers\":{}}\n");
  EXPECT_EQ(Gcode("CHANGE_PROBE PROBE=LC1"), "// No such probe found!\n// Available probes: lc1\n");
  EXPECT_EQ(Gcode("CHANGE_PROBE PROBE=lc1"), "");
  EXPECT_EQ(Script("CHANGE_PROBE"), "Error on 'CHANGE_PROBE': missing PROBE");
  EXPECT_EQ(Script("QUERY_PROBE PROBE=lc1"), "Probe does not support QUERY_PROBE");
}

// Blocks from the board lost while the cell streams (as the printer server keeps it
// streaming all day) cost a batch, not the load cell: the stream goes on, and probing,
// a bed mesh, the tare and the reading work as before.
TEST_F(LoadCellProbeTest, LostBlocksFromTheBoardLeaveTheLoadCellWorking) {
  ASSERT_EQ(Board().Control("bed PB5 flat 0.5"), "ok");
  EXPECT_EQ(Script("G28"), "");
  Client sub(Path("api.sock"));
  ASSERT_TRUE(sub.connected());
  ASSERT_TRUE(Member(sub.Call("load_cell/dump_force", Map{{"load_cell", "lc1"}}), {"result"}).IsMap());
  ASSERT_TRUE(sub.Read(5s).has_value());
  ASSERT_EQ(Board().Control("drop-tx 15"), "ok");
  // The stream comes back: a batch with rows after the loss.
  bool rows = false;
  for (int i = 0; i < 40 && !rows; ++i) {
    auto push = sub.Read(5s);
    ASSERT_TRUE(push.has_value()) << LogTail();
    const Value data = Member(*push, {"params", "data"});
    rows = data.IsList() && !data.AsList().empty() && i > 10;
  }
  EXPECT_TRUE(rows) << LogTail();
  const std::string probe = Gcode("G1 X10 Y10 Z2 F3000\nPROBE PROBE=lc1 SAMPLES=1");
  EXPECT_EQ(probe.find("!!"), std::string::npos) << probe << LogTail();
  EXPECT_NEAR(LastZResult("load_cell_probe lc1"), 0.5, kZStep + 1e-9);
  const std::string mesh = Gcode("BED_MESH_CALIBRATE SAMPLES=1", 240s);
  EXPECT_EQ(mesh.find("!!"), std::string::npos) << mesh << LogTail();
  const std::string tare = Gcode("G1 Z3 F3000\nLOAD_CELL_TARE LOAD_CELL=lc1\nLOAD_CELL_READ LOAD_CELL=lc1");
  EXPECT_EQ(tare.find("!!"), std::string::npos) << tare << LogTail();
  EXPECT_FALSE(LogShows("LoadCellSampleCollector timed out", 0ms)) << LogTail();
}

TEST_F(LoadCellProbeTest, TheLoadCellStreamsAndCollectsThroughTheApi) {
  // The converter samples only while someone listens; a subscription starts it.
  Client sub(Path("api.sock"));
  ASSERT_TRUE(sub.connected());
  const Value reply = sub.Call("load_cell/dump_force",
                               Map{{"load_cell", "lc1"}, {"response_template", Map{{"method", "force"}}}});
  ASSERT_EQ(Member(reply, {"result"}),
            Value(Map{{"header", Value(std::vector<std::string>{"time", "force (g)", "counts", "tare_counts"})}}));
  auto push = sub.Read(5s);
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(Member(*push, {"method"}), Value("force"));
  const Value rows = Member(*push, {"params", "data"});
  ASSERT_TRUE(rows.IsList() && !rows.AsList().empty() && rows.AsList().front().IsList()) << Show(*push);
  const auto& row = rows.AsList().front().AsList();
  ASSERT_EQ(row.size(), 4u);
  EXPECT_NEAR(row[2].AsNumber(), 8000, 5);
  EXPECT_NEAR(row[1].AsNumber(), 4000, 3) << "2 counts a gram over the reference tare of 0";

  EXPECT_EQ(Member(Api("load_cell/start_sample_collection", Map{{"load_cell", "lc1"}}), {"result"}), Value("ok"));
  // Collect while the stream carries 0.8 s of samples past the start (its first batch
  // may hold samples from before the start).
  for (double first = NAN, last = NAN; !(last - first >= 0.8);) {
    auto batch = sub.Read(5s);
    ASSERT_TRUE(batch.has_value());
    const Value data = Member(*batch, {"params", "data"});
    ASSERT_TRUE(data.IsList()) << Show(*batch);
    for (const auto& r : data.AsList()) {
      ASSERT_TRUE(r.IsList() && !r.AsList().empty()) << Show(*batch);
      last = r.AsList().front().AsNumber();
      if (std::isnan(first)) first = last;
    }
  }
  const Value collected = Api("load_cell/end_sample_collection", Map{{"load_cell", "lc1"}});
  const Value entries = Member(collected, {"result"});
  ASSERT_TRUE(entries.IsList()) << Show(collected);
  ASSERT_GE(entries.AsList().size(), 200u);
  const Value& e = entries.AsList().front();
  EXPECT_NEAR(Member(e, {"value"}).AsNumber(), 4000, 3);
  const Value position = Member(e, {"toolhead_position"});
  EXPECT_TRUE(position.IsList() && position.AsList().size() == 3u) << Show(e);

  const Value rate = Api("load_cell/set_sample_rate", Map{{"load_cell", "lc1"}, {"sample_rate", 500}});
  EXPECT_EQ(Member(rate, {"result"}), Value(Map{{"sample_rate", 500}}));
  EXPECT_EQ(ErrorMessage(Api("load_cell/set_sample_rate", Map{{"load_cell", "lc1"}, {"sample_rate", 100001}})),
            "Load-cell sample rate must be between 10 and 1694");
  const Value status = Status("load_cell_probe lc1");
  EXPECT_EQ(Member(status, {"sample_rate"}), Value(500));
  EXPECT_NEAR(Member(status, {"force_g"}).AsNumber(), 4000, 3);
}

}  // namespace
}  // namespace e2e
