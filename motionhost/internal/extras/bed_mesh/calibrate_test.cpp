// BED_MESH_CALIBRATE: the grid settings and their overrides, adaptive meshes over the
// real object exclusion, the finaliser and the probing methods, on the levelling test
// printer.
#include "motionhost/internal/extras/bed_mesh/calibrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/extras/bed_mesh/testing/mesh_fixture.h"
#include "motionhost/internal/extras/exclude_object/exclude_object.h"

namespace zelto::bed_mesh {
namespace {

// Checks bed mesh calibration at three depths on a simulated printer. Update runs the settings
// step alone, Finalize hands made-up results to the finaliser, and Run sends a whole command to a
// fake probe. The tests then read the working settings, the probe manager's points, the active
// mesh, the console replies and the log. Finalize depends on the points laid out by the Update
// before it, and objects must be added after Start and before the command that needs them. Tables
// that change the configuration rebuild the printer between rows.
constexpr const char* kRect = "[bed_mesh]\nmesh_min: 0, 0\nmesh_max: 100, 100\n";

// A tilted plane: -0.05 at (0, 0), 0 at (50, 0) and 0.25 at (100, 100). Interpolation between
// points of a plane gives the plane again, so mesh heights can be checked between the probed
// points too.
double Tilted(double x, double y) { return 0.001 * x + 0.002 * y - 0.05; }

// Keeps the calibration calls on the reactor thread, as the class under test requires, and turns a
// failed status into its message so that tests compare plain strings; an empty string means
// success.
class CalibrateTest : public testing::MeshFixture {
 protected:
  BedMeshCalibrate& Cal() { return bm_->Calibration(); }
  ProbeManager& Mgr() { return Cal().GetProbeManager(); }
  // Lays out the points of a command without probing. The working settings stay as the command
  // left them, which lets a test inspect them or pass results to Finalize afterwards.
  std::string Update(const std::string& line) {
    auto cmd = Command(line);
    std::string err;
    OnReactor([&] {
      auto st = Cal().UpdateConfig(cmd);
      if (!st) err = st.error().Message();
    });
    return err;
  }
  // Skips the probing and gives the finaliser exactly these results. They are matched against the
  // points of the latest Update, so call Update first.
  std::string Finalize(const std::vector<ProbeResult>& results) {
    std::string err;
    OnReactor([&] {
      auto st = Cal().ProbeFinalize(results);
      if (!st) err = st.error().Message();
    });
    return err;
  }
  // One result per standard-path point, measuring f there.
  std::vector<ProbeResult> Results(const std::function<double(double, double)>& f) {
    std::vector<ProbeResult> out;
    // Both coordinate triples of a result are the same, so no probe offset enters the finaliser
    // tests. The order is that of the path, including substitutes and an extra zero reference
    // point where the path has them.
    for (const auto& [x, y] : Mgr().GetStdPath()) out.emplace_back(x, y, f(x, y), x, y, f(x, y));
    return out;
  }
  // Uses up the output collected so far and keeps the informational replies without their
  // three-character prefix; lines that begin otherwise are dropped.
  std::vector<std::string> Info() {
    std::vector<std::string> out;
    for (const std::string& line : TakeOutput()) {
      if (line.starts_with("// ")) out.push_back(line.substr(3));
    }
    return out;
  }
  // The configuration given to Start must hold an [exclude_object] section. The function returns
  // nothing because the ASSERT macros need a void function; a failed one leaves this helper but
  // not the calling test.
  void AddExcludeObject() {
    auto eo = exclude_object::ExcludeObject::New(Section("exclude_object"));
    ASSERT_TRUE(eo.has_value());
    ASSERT_TRUE(printer_->AddObject("exclude_object", *eo));
  }
};

// Each row appends options to kRect and expects either a refusal with its full message or a grid
// of the given size and the algorithm that is finally in force, which can differ from the
// configured one.
TEST_F(CalibrateTest, ConfiguredGrids) {
  struct Case {
    std::string options;
    std::string error;
    // Compared for accepted rows only; refused rows carry 0 and an empty algorithm.
    std::size_t points;
    std::string algo;
  };
  // The algorithm depends on the counts. With mesh_pps 0 nothing is interpolated and 7x7 becomes
  // direct. Bicubic with 3, 5 falls back to lagrange, since one axis has fewer than 4 points and
  // neither has more than 6. With 4, 7 bicubic stays, while 3, 7 suits neither algorithm and is
  // refused.
  const Case cases[] = {
      {"probe_count: 5\n", "", 25, "lagrange"},
      {"probe_count: 2\n", "", 4, "lagrange"},
      {"probe_count: 4, 3\n", "", 12, "lagrange"},
      {"probe_count: 1\n", "Option 'probe_count' in section bed_mesh must have a minimum of 2", 0, ""},
      {"probe_count: 3,4,5\n", "bed_mesh: malformed 'probe_count' value: 3,4,5", 0, ""},
      {"probe_count: 7\nmesh_pps: 0\nalgorithm: bicubic\n", "", 49, "direct"},
      {"probe_count: 3, 5\nalgorithm:  BICUBIC \n", "", 15, "lagrange"},
      {"probe_count: 4, 7\nalgorithm: bicubic\n", "", 28, "bicubic"},
      {"probe_count: 3, 7\nalgorithm: bicubic\n",
       "bed_mesh: invalid probe_count option when using bicubic interpolation. When either axis has more than 6 "
       "points, use at least 4 points on both axes. Configured Probe Count: 3, 7",
       0, ""},
      {"probe_count: 7, 3\n",
       "bed_mesh: cannot exceed a probe_count of 6 when using lagrange interpolation. Configured Probe Count: 7, 3", 0,
       ""},
      {"algorithm: spline\n", "bed_mesh: Unknown algorithm <spline>", 0, ""},
      {"mesh_pps: -1\n", "Option 'mesh_pps' in section bed_mesh must have a minimum of 0", 0, ""},
      {"mesh_pps: 2, 100000\n", "Option 'mesh_pps' in section bed_mesh must have a maximum of 10", 0, ""},
      {"probe_count: 3, 101\n", "Option 'probe_count' in section bed_mesh must have a maximum of 100", 0, ""},
      {"bicubic_tension: 3\n", "Option 'bicubic_tension' in section 'bed_mesh' must have maximum of 2.0", 0, ""},
      {"probe_count: 3\nmesh_max: 0, 100\n", "bed_mesh: invalid min/max points", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // A later option of the same name wins over the defaults of kRect.
    EXPECT_EQ(Start(std::string(kRect) + c.options), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(Mgr().GetBasePoints().size(), c.points);
      EXPECT_EQ(Cal().Working().meshConfig.algo, c.algo);
    }
    // Each row needs a printer of its own. The SetUp after the last row serves the round bed
    // below, and every TearDown here needs a SetUp after it because the framework tears down once
    // more at the end.
    TearDown();
    SetUp();
  }
  ASSERT_EQ(Start("[bed_mesh]\nmesh_radius: 100.27\nround_probe_count: 5\n"), "");
  // The radius is cut to one decimal, not rounded: 100.27 gives 100.2 and not 100.3. The mesh
  // corners follow from the cut value.
  EXPECT_DOUBLE_EQ(Cal().Working().radius, 100.2);
  EXPECT_EQ(Cal().Working().meshMin, (Point{-100.2, -100.2}));
  TearDown();
  SetUp();
  // With an even count no grid point falls on the centre of the bed.
  EXPECT_EQ(Start("[bed_mesh]\nmesh_radius: 100\nround_probe_count: 4\n"),
            "bed_mesh: probe_count must be odd for round beds");
}

// All rows run on one printer, so an override that outlived its command would show in the rows
// after it.
TEST_F(CalibrateTest, CommandOverridesLastOneCommand) {
  ASSERT_EQ(Start(kRect), "");
  CaptureLogs();
  struct Case {
    std::string line;
    std::string error;
    std::size_t points;
  };
  // The second row is the proof of the reset: after 4x4 = 16 points a bare command is back at the
  // default 3x3 = 9. PROBE_COUNT=9 passes only together with MESH_PPS=0, as lagrange stops at 6
  // points, and PROBE_COUNT=7 passes because the same command selects bicubic.
  const Case cases[] = {
      {"BED_MESH_CALIBRATE PROBE_COUNT=4", "", 16},
      {"BED_MESH_CALIBRATE", "", 9},
      {"BED_MESH_CALIBRATE PROBE_COUNT=4,5 MESH_MIN=10,10 MESH_MAX=90,90", "", 20},
      {"BED_MESH_CALIBRATE PROBE_COUNT=4,a", "Unable to parse parameter 'PROBE_COUNT'", 0},
      {"BED_MESH_CALIBRATE PROBE_COUNT=3,4,5", "Unable to parse parameter 'PROBE_COUNT'", 0},
      {"BED_MESH_CALIBRATE PROBE_COUNT=1", "Parameter 'PROBE_COUNT' must have a minimum of 2", 0},
      {"BED_MESH_CALIBRATE PROBE_COUNT=101", "Parameter 'PROBE_COUNT' must have a maximum of 100", 0},
      {"BED_MESH_CALIBRATE MESH_PPS=-1", "Parameter 'MESH_PPS' must have a minimum of 0", 0},
      {"BED_MESH_CALIBRATE MESH_PPS=2,100000", "Parameter 'MESH_PPS' must have a maximum of 10", 0},
      {"BED_MESH_CALIBRATE MESH_MIN=5", "Unable to parse parameter 'MESH_MIN'", 0},
      {"BED_MESH_CALIBRATE MESH_PPS=0 PROBE_COUNT=9", "", 81},
      {"BED_MESH_CALIBRATE ALGORITHM=BiCubic PROBE_COUNT=7", "", 49},
      {"BED_MESH_CALIBRATE MESH_MAX=0.5,0.5", "bed_mesh: min/max points too close together", 0},
      {"BED_MESH_CALIBRATE ROUND_PROBE_COUNT=9", "", 9},  // a rectangular bed ignores it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Update(c.line), c.error) << c.line;
    // After a refusal the point list is not compared, as the rows state no count for it.
    if (c.error.empty()) {
      EXPECT_EQ(Mgr().GetBasePoints().size(), c.points) << c.line;
    }
  }
  // Sent again because the rows after the bicubic one have reset the working settings.
  EXPECT_EQ(Update("BED_MESH_CALIBRATE ALGORITHM=BiCubic PROBE_COUNT=7"), "");
  EXPECT_EQ(Cal().Working().meshConfig.algo, "bicubic");
  EXPECT_NE(Logged().find("Updated Mesh Configuration:\nx_count: 7\ny_count: 7\nmesh_x_pps: 2\nmesh_y_pps: 2\n"
                          "algo: bicubic\ntension: 0.2"),
            std::string::npos);
  EXPECT_EQ(Update("BED_MESH_CALIBRATE METHOD=manual"), "");
  // METHOD is no mesh setting, so nothing is reported as updated, yet the command still resets the
  // grid: the 7 points of the command before are back to 3.
  EXPECT_EQ(Logged().find("Updated Mesh Configuration"), std::string::npos);
  EXPECT_EQ(Cal().Working().meshConfig.XCount, 3);
  // No probe object exists in this test, so these replies also show that the profile name is
  // checked before a probe is looked up.
  EXPECT_EQ(Run("BED_MESH_CALIBRATE PROFILE="), "Value for parameter 'PROFILE' must be specified");
  EXPECT_EQ(Run("BED_MESH_CALIBRATE PROFILE=[x]"),
            "Invalid profile name \"[x]\": brackets, line breaks and control characters are not allowed");
}

// The grid has 6 x 10 = 60 points, 20 mm apart in X and 11.11 mm in Y. mesh_pps 0 is needed for
// it, since lagrange would refuse 10 points on an axis.
TEST_F(CalibrateTest, GeneratedPointsTableIsTruncatedInTheLog) {
  ASSERT_EQ(Start(std::string(kRect) + "probe_count: 6, 10\nmesh_pps: 0\nzero_reference_position: 50, 50\n"
                  "faulty_region_1_min: 15, 15\nfaulty_region_1_max: 25, 25\n"),
            "");
  auto probe = AddProbe(Tilted);
  // The table lists the nozzle position before the probe position. With offsets 5 and -3 the
  // nozzle stands at (-5, 3) while the probe is over (0, 0).
  probe->offsets = {5, -3, 1};
  std::vector<std::string> lines;
  Cal().PrintGeneratedPoints([&](const std::string& l) { lines.push_back(l); }, true);
  // One heading, 50 rows, the truncation line, then three more: the zero reference, the heading of
  // the faulty points and one faulty point.
  ASSERT_EQ(lines.size(), 1u + 50 + 1 + 3);
  EXPECT_EQ(lines[1], "  0   | (-5.0, 3.0)     | (0.0, 0.0)");
  EXPECT_EQ(lines[51], "...points 50 through 59 truncated");
  EXPECT_EQ(lines[52], "bed_mesh: zero_reference_position is (50.00, 50.00)");
  EXPECT_EQ(lines[53], "bed_mesh: faulty region points");
  // Index 13 is the second point of the third row, (20, 22.22), and lies inside the region from 15
  // to 25. Its four substitutes sit on the edges of the region, straight left, below, above and
  // right of it.
  EXPECT_EQ(lines[54], "13 (20.00, 22.22), substituted points: [(15.0, 22.22), (20.0, 15.0), (20.0, 25.0), (25.0, 22.22)]");
  lines.clear();
  Cal().PrintGeneratedPoints([&](const std::string& l) { lines.push_back(l); }, false);
  // Without truncation all 60 rows appear and the truncation line is gone.
  EXPECT_EQ(lines.size(), 1u + 60 + 3);
}

TEST_F(CalibrateTest, HostPacedCalibrationBuildsTheMeshAndSavesItsProfile) {
  ASSERT_EQ(Start(std::string(kRect) + "probe_count: 4\n"), "");
  auto probe = AddProbe(Tilted);
  // The offsets must not show in the mesh: its heights below are compared with the bed plane
  // itself at bed coordinates.
  probe->offsets = {5, -3, 1};
  EXPECT_EQ(Run("BED_MESH_CALIBRATE PROFILE=first"), "");
  auto mesh = bm_->GetMesh();
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->GetProfileName(), "first");
  EXPECT_EQ(mesh->GetMeshParams().Algo, "lagrange");
  // Apart from the corner these positions lie between the points, which are 33.3 mm apart, so the
  // interpolation is checked as well as the probed values.
  for (double x : {0.0, 12.5, 50.0, 99.99}) {
    for (double y : {0.0, 40.0, 99.99}) EXPECT_NEAR(mesh->CalcZ(x, y), Tilted(x, y), 1e-6) << x << "," << y;
  }
  const std::vector<std::string> info = Info();
  const auto complete = std::find(info.begin(), info.end(), "Mesh Bed Leveling Complete");
  ASSERT_NE(complete, info.end());
  // Guards the next line, which reads the reply after the completion message.
  ASSERT_NE(complete + 1, info.end());
  EXPECT_TRUE((complete + 1)->starts_with("Bed Mesh state has been saved to profile [first]"));
  EXPECT_EQ(Pending("bed_mesh first", "x_count"), "4");
  // Every session opened must be closed again, whatever number the calibration needed.
  EXPECT_EQ(probe->sessions_started, probe->sessions_ended);
  // A failed probe leaves no mesh: the calibration cleared it first.
  probe->fail_touch = probe->touches + 3;
  EXPECT_EQ(Run("BED_MESH_CALIBRATE"), "Probe triggered prior to movement");
  EXPECT_EQ(bm_->GetMesh(), nullptr);
}

TEST_F(CalibrateTest, AdaptiveMeshesShrinkToThePrintedObjects) {
  struct Case {
    std::string options;
    std::string polygon;
    std::vector<std::string> replies;
    std::string error;
    // Added to the end of the command. The default value lets rows leave it out.
    std::string extra = "";
  };
  // The outline plus the 0.5 mm margin is divided by the configured size. In the first row X runs
  // from 149.5 to 210.5, so 61 / 360 = 0.169, and 6 x 0.169 is about 1, which is raised to the
  // minimum of 3. In the third row Y gives 7 x 0.932 = 6.5 and becomes 7; more than 6 points on
  // one axis then lift X from 3 to 4. The fourth row keeps these counts but asks for lagrange,
  // which refuses the 7.
  const Case cases[] = {
      {"mesh_min: 0, 10\nmesh_max: 360, 360\nprobe_count: 6, 6\nalgorithm: bicubic\n",
       "[[150,150],[210,150],[210,200],[150,200]]",
       {"Found 1 objects", "Original mesh bounds: ((0.0, 10.0),(360.0, 360.0))", "Original probe count: (6,6)",
        "Adapted mesh bounds: ([149.5, 149.5],[210.5, 200.5])", "Ratio: (0.16944444444444445, 0.1457142857142857)",
        "Adapted probe count: (3,3)"},
       ""},
      {"mesh_min: 10, 10\nmesh_max: 290, 290\nprobe_count: 9, 9\nalgorithm: bicubic\n",
       "[[100,100],[150,100],[150,130],[100,130]]",
       {"Found 1 objects", "Original mesh bounds: ((10.0, 10.0),(290.0, 290.0))", "Original probe count: (9,9)",
        "Adapted mesh bounds: ([99.5, 99.5],[150.5, 130.5])", "Ratio: (0.18214285714285713, 0.11071428571428571)",
        "Adapted probe count: (3,3)"},
       ""},
      {"mesh_min: 10, 10\nmesh_max: 290, 290\nprobe_count: 7, 7\nalgorithm: bicubic\n",
       "[[140,20],[150,20],[150,280],[140,280]]",
       {"Found 1 objects", "Original mesh bounds: ((10.0, 10.0),(290.0, 290.0))", "Original probe count: (7,7)",
        "Adapted mesh bounds: ([139.5, 19.5],[150.5, 280.5])",
        "Ratio: (0.039285714285714285, 0.9321428571428572)", "Adapted probe count: (4,7)"},
       ""},
      {"mesh_min: 10, 10\nmesh_max: 290, 290\nprobe_count: 7, 7\nalgorithm: bicubic\n",
       "[[140,20],[150,20],[150,280],[140,280]]", {},
       "bed_mesh: cannot exceed a probe_count of 6 when using lagrange interpolation. Configured Probe Count: 4, 7",
       " ALGORITHM=lagrange"},
      // Beyond the configured area it is clamped; over all of it the counts stay.
      {"mesh_min: 10, 10\nmesh_max: 290, 290\nprobe_count: 5, 5\n", "[[0,0],[300,0],[300,300]]",
       {"Found 1 objects", "Original mesh bounds: ((10.0, 10.0),(290.0, 290.0))", "Original probe count: (5,5)",
        "Adapted mesh bounds: ([10.0, 10.0],[290.0, 290.0])", "Ratio: (1.0, 1.0)", "Adapted probe count: (5,5)"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Start("[bed_mesh]\n" + c.options + "\n[exclude_object]\n"), "");
    AddExcludeObject();
    // The height is of no interest here; a flat bed is enough to complete a mesh.
    AddProbe([](double, double) { return 0.01; });
    ASSERT_EQ(Run("EXCLUDE_OBJECT_DEFINE NAME=part POLYGON=" + c.polygon), "");
    (void)TakeOutput();
    // The profile name is given on purpose: an adaptive mesh takes a name of its own and must
    // leave the requested profile unwritten.
    EXPECT_EQ(Run("BED_MESH_CALIBRATE ADAPTIVE=1 ADAPTIVE_MARGIN=0.5 PROFILE=ignored" + c.extra), c.error);
    std::vector<std::string> info = Info();
    if (c.error.empty()) {
      // Must stop the test on a short list, because the next line builds a range of that many
      // replies from the start of it.
      ASSERT_GE(info.size(), c.replies.size());
      EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + static_cast<std::ptrdiff_t>(c.replies.size())),
                c.replies);
      ASSERT_TRUE(bm_->GetMesh());
      EXPECT_TRUE(bm_->GetMesh()->GetProfileName().starts_with("adaptive-"));
      EXPECT_EQ(info.back(), "Mesh Bed Leveling Complete");  // and no profile saved
      EXPECT_EQ(Pending("bed_mesh ignored", "version"), "<none>");
    }
    TearDown();
    SetUp();
  }
}

// Two reasons to mesh the full area: no object exclusion at all, which is announced, and object
// exclusion without a defined object, which passes without a message.
TEST_F(CalibrateTest, AdaptiveFallsBackToTheFullMesh) {
  ASSERT_EQ(Start(kRect), "");
  AddProbe(Tilted);
  EXPECT_EQ(Run("BED_MESH_CALIBRATE ADAPTIVE=1"), "");
  EXPECT_EQ(Info().front(), "Exclude objects not enabled. Using full mesh...");
  // The fallback is an ordinary calibration, so its mesh takes the default profile name and not an
  // adaptive one.
  EXPECT_EQ(bm_->GetMesh()->GetProfileName(), "default");
  EXPECT_EQ(Run("BED_MESH_CALIBRATE ADAPTIVE=x"), "Error on 'BED_MESH_CALIBRATE ADAPTIVE=x': unable to parse x");
  TearDown();
  SetUp();
  ASSERT_EQ(Start(std::string(kRect) + "\n[exclude_object]\n"), "");
  AddExcludeObject();
  AddProbe(Tilted);
  EXPECT_EQ(Run("BED_MESH_CALIBRATE ADAPTIVE=1"), "");
  EXPECT_EQ(Info().front(), "Mesh Bed Leveling Complete");
  // The configured 3x3 grid, not a reduced one.
  EXPECT_EQ(Mgr().GetBasePoints().size(), 9u);
}

TEST_F(CalibrateTest, AdaptiveRoundMeshes) {
  struct Case {
    std::string polygon;
    double radius;
    int count;
  };
  // The new radius is half the diagonal of the outline. For 40 x 20 that is half of the root of
  // 2000, about 22.4, and 7 x 0.224 = 1.6 points are raised to 3. The second circle, 18.0 around X
  // 75, ends at 93.0 and still fits. The third, 17.6 around X 84.5, would reach 102.1, beyond the
  // radius of 100, so the configured radius and count remain.
  const Case cases[] = {
      {"[[-20,-10],[20,-10],[20,10],[-20,10]]", 0.5 * std::sqrt(2000.0), 3},
      {"[[60,-10],[90,-10],[90,10],[60,10]]", 0.5 * std::sqrt(1300.0), 3},
      {"[[70,-10],[99,-10],[99,10],[70,10]]", 100, 7},  // near the edge: the full round mesh
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.polygon);
    // mesh_pps 0 allows the 7 points per axis that lagrange would refuse.
    ASSERT_EQ(Start("[bed_mesh]\nmesh_radius: 100\nround_probe_count: 7\nmesh_pps: 0\n\n[exclude_object]\n"), "");
    AddExcludeObject();
    ASSERT_EQ(Run("EXCLUDE_OBJECT_DEFINE NAME=part POLYGON=" + c.polygon), "");
    EXPECT_EQ(Update("BED_MESH_CALIBRATE ADAPTIVE=1 ADAPTIVE_MARGIN=0"), "");
    EXPECT_NEAR(Cal().Working().radius, c.radius, 1e-9);
    EXPECT_EQ(Cal().Working().meshConfig.XCount, c.count);
    EXPECT_FALSE(Cal().ProfileName().has_value());
    TearDown();
    SetUp();
  }
}

TEST_F(CalibrateTest, FinaliserRebuildsTheGridFromThePath) {
  ASSERT_EQ(Start(std::string(kRect) + "mesh_pps: 0\n"), "");
  CaptureLogs();
  ASSERT_EQ(Update("BED_MESH_CALIBRATE"), "");
  // Rows probed left to right, right to left, left to right come out in ascending X.
  EXPECT_EQ(Finalize(Results(Tilted)), "");
  EXPECT_EQ(bm_->GetMesh()->GetProbedMatrix(),
            (Matrix{{-0.05, 0.0, 0.05}, {0.05, 0.1, 0.15}, {0.15, 0.2, 0.25}}));
  // A result more than 0.5 mm from its point is only logged.
  std::vector<ProbeResult> moved = Results(Tilted);
  // Point 1 of the path is (50, 0), so this result lies 0.6 mm off, just past the limit.
  moved[1].BedX += 0.6;
  (void)Logged();
  EXPECT_EQ(Finalize(moved), "");
  EXPECT_NE(Logged().find("bed_mesh: point deviation > .5mm: orig pt = (50.00, 0.00), probed pt = (50.60, 0.00)"),
            std::string::npos);
  moved.pop_back();
  // A wrong number of results is an error, unlike a result that is out of place, and it dumps the
  // points to the log to help find the cause.
  EXPECT_EQ(Finalize(moved), "bed_mesh: invalid position list size, generated count: 9, probed count: 8");
  EXPECT_NE(Logged().find("bed_mesh: calibration point dump\nIndex | Generated Point  | Probed Point             | "
                          "Corrected Point"),
            std::string::npos);
}

// The region holds just the centre point (50, 50), and the zero reference lies outside the mesh,
// so it needs a point of its own at the end of the path.
TEST_F(CalibrateTest, FinaliserFoldsSubstitutesAndTakesTheZeroReference) {
  ASSERT_EQ(Start(std::string(kRect) + "faulty_region_1_min: 40, 40\nfaulty_region_1_max: 60, 60\n"
                  "zero_reference_position: 150, 150\n"),
            "");
  CaptureLogs();
  ASSERT_EQ(Update("BED_MESH_CALIBRATE"), "");
  // 9 grid points, less the faulty one, plus its 4 substitutes and the zero reference make 13.
  ASSERT_EQ(Mgr().GetStdPath().size(), 13u);
  // The centre is not on the path, so the 9.0 is not used; if the faulty point were probed after
  // all, it would spoil the mesh visibly.
  std::vector<ProbeResult> results = Results([](double x, double y) { return x == 50 && y == 50 ? 9.0 : 0.0; });
  // The second row is walked from right to left: index 3 is (100, 50), and the substitutes of the
  // centre follow at 4 to 7.
  for (int i = 4; i < 8; ++i) results[static_cast<std::size_t>(i)].BedZ = 0.1 * i;  // 0.4 … 0.7
  results.back().BedZ = 0.05;  // the zero reference
  EXPECT_EQ(Finalize(results), "");
  const Matrix m = bm_->GetMesh()->GetProbedMatrix();
  // The substitutes average (0.4 + 0.5 + 0.6 + 0.7) / 4 = 0.55. The height at the zero reference
  // is then taken off every point, which turns the untouched 0 in the corner into -0.05.
  EXPECT_NEAR(m[1][1], 0.55 - 0.05, 1e-9);
  EXPECT_NEAR(m[0][0], -0.05, 1e-9);
  const std::string log = Logged();
  EXPECT_NE(log.find("bed_mesh: z-offset replaced with probed z value at position (150.00, 150.00, 0.050000)"),
            std::string::npos);
  EXPECT_NE(log.find("bed_mesh: Replacing value at faulty index 4 (50.0000, 50.0000): avg value = 0.550000, avg w/ "
                     "z_offset = 0.500000"),
            std::string::npos);
  // 14 results now. The error counts them after the zero reference is taken off and the four
  // substitutes are folded into one: 14 - 1 - 3 = 10 against the 9 generated.
  results.insert(results.begin(), results.front());
  EXPECT_EQ(Finalize(results), "bed_mesh: invalid position list size, generated count: 9, probed count: 10");
  // An empty list must end in the same error, though there is no last result to take as the zero
  // reference.
  EXPECT_EQ(Finalize({}), "bed_mesh: invalid position list size, generated count: 9, probed count: 0");
}

TEST_F(CalibrateTest, FinaliserPadsTheShortRowsOfRoundBeds) {
  ASSERT_EQ(Start("[bed_mesh]\nmesh_radius: 100\nround_probe_count: 5\nmesh_pps: 0\n"), "");
  ASSERT_EQ(Update("BED_MESH_CALIBRATE"), "");
  // At a spacing of 50 mm the rows of the circle hold 1, 3, 5, 3 and 1 points; those beyond the
  // radius of 100 are left out.
  ASSERT_EQ(Mgr().GetBasePoints().size(), 13u);
  EXPECT_EQ(Finalize(Results([](double x, double y) { return x / 1000 + y / 100; })), "");
  const Matrix m = bm_->GetMesh()->GetProbedMatrix();
  // A short row is filled on both sides with its own outermost values. The first row has the
  // single point (0, -100) with height -1, repeated five times; the second repeats -0.55 on the
  // left and -0.45 on the right.
  EXPECT_EQ(m.front(), (std::vector<double>{-1, -1, -1, -1, -1}));
  EXPECT_EQ(m[1], (std::vector<double>{-0.55, -0.55, -0.5, -0.45, -0.45}));
  EXPECT_EQ(m[2], (std::vector<double>{-0.1, -0.05, 0, 0.05, 0.1}));
}

// ---- Probing methods ------------------------------------------------------------------

TEST_F(CalibrateTest, RapidScanFollowsTheScanPathAndEndsItsSessionOnEveryPath) {
  ASSERT_EQ(Start(std::string(kRect) + "scan_overshoot: 2\n"), "");
  auto probe = AddProbe(Tilted);
  // This name makes the fake probe count as one that can scan; the end of the test changes it back
  // and gets ordinary probing.
  probe->name = "probe_eddy_current sensor";
  EXPECT_EQ(Run("BED_MESH_CALIBRATE METHOD=RAPID_SCAN SCAN_SPEED=50"), "");
  const std::vector<std::string> info = Info();
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[0], "Beginning rapid surface scan at height 5.00...");
  // The two numbers belong together: 0.64 mm at 50 mm/s takes 12.8 ms.
  EXPECT_EQ(info[1], "Sample hit distance +/- 0.6400mm, time window +/- ms 12.8000");
  ASSERT_TRUE(bm_->GetMesh());
  EXPECT_NEAR(bm_->GetMesh()->CalcZ(30, 70), Tilted(30, 70), 1e-6);
  // One touch for each of the nine grid points; the overshoot adds none.
  EXPECT_EQ(probe->touches, 9);
  EXPECT_EQ(probe->sessions_ended, 1);
  auto cmd = Command("BED_MESH_CALIBRATE METHOD=rapid_scan SCAN_SPEED=250");
  OnReactor([&] { EXPECT_TRUE(Mgr().StartProbe(cmd)); });
  // The command came without SAMPLE_TIME. Starting the scan writes the value into the command,
  // which is why the test keeps the command object instead of using Run.
  EXPECT_EQ(cmd.GetDefault("SAMPLE_TIME", ""), "0.016");
  // A touch that fails ends the scan, and its session with it.
  probe->fail_touch = probe->touches + 4;
  EXPECT_EQ(Run("BED_MESH_CALIBRATE METHOD=rapid_scan"), "Probe triggered prior to movement");
  // The first scan, the direct StartProbe and the failed scan make three sessions, and the failed
  // one must be closed like the others.
  EXPECT_EQ(probe->sessions_started, 3);
  EXPECT_EQ(probe->sessions_ended, 3);
  // A probe that cannot scan probes host-paced, without a word.
  probe->name = "probe";
  (void)TakeOutput();
  EXPECT_EQ(Run("BED_MESH_CALIBRATE METHOD=rapid_scan"), "");
  EXPECT_EQ(Info().front().find("Beginning rapid surface scan"), std::string::npos);
}

TEST_F(CalibrateTest, LoadCellProbesThatAreNotTheDefaultProbeAreNamed) {
  ASSERT_EQ(Start(kRect), "");
  // An empty object will do, since the message is built from the names under which the objects are
  // registered.
  struct Plain : configfile::PrinterObject {};
  ASSERT_TRUE(printer_->AddObject("load_cell_probe left", std::make_shared<Plain>()));
  ASSERT_TRUE(printer_->AddObject("load_cell_probe right", std::make_shared<Plain>()));
  EXPECT_EQ(Run("BED_MESH_CALIBRATE"),
            "bed_mesh: no 'probe' object - configured load cell probe(s) load_cell_probe left, load_cell_probe right "
            "are not the default probe. Add a [load_cell_probe_mux] section with a 'probes:' list, use an unnamed "
            "[load_cell_probe], or pass METHOD=manual to run a manual probe");
  // The range of DEFERRED is checked even when a manual probe is asked for.
  EXPECT_EQ(Run("BED_MESH_CALIBRATE METHOD=manual DEFERRED=2"),
            "Error on 'BED_MESH_CALIBRATE METHOD=manual DEFERRED=2': DEFERRED must have maximum of 1");
}

// A probe whose taps run on the microcontroller: the session the hook makes answers
// with the taps, or the error, the test scripts.
class DeferredProbe final : public testing::FakeProbe,
                            public DeferredProbeProvider,
                            public DeferredUnavailableReasoner {
 public:
  using FakeProbe::FakeProbe;
  // A null context means that the probe cannot tap on its own at the moment; the reason is asked
  // for separately and may be empty.
  DeferredProbeContextPtr GetDeferredProbeContext() override { return available ? context : nullptr; }
  std::string DeferredUnavailableReason() override { return reason; }
  struct Context final : DeferredProbeContext {
    common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand&) override {
      // samples is read at each call, so a test can change it between two commands. The 0.05 is
      // the tolerance that the log quotes when taps disagree.
      return probe::ProbeParams{5, 10, samples, 2, 0.05, 0, "average"};
    }
    int samples = 3;
  };
  bool available = true;
  std::string reason;
  std::shared_ptr<Context> context = std::make_shared<Context>();
};

// Stands in for a tap session on the board: the script gets the points to probe and returns the
// taps for each, or an error.
class ScriptedSession final : public DeferredTapSession {
 public:
  explicit ScriptedSession(std::function<common::Result<std::vector<std::vector<ProbeResult>>>(const std::vector<Point>&)> run)
      : run_(std::move(run)) {}
  common::Result<std::vector<std::vector<ProbeResult>>> Run(const std::vector<Point>& points) override {
    return run_(points);
  }
  // Only leaves a mark. The script has to look at it and return the matching error itself.
  void RequestCancel() override { cancelled = true; }
  bool cancelled = false;

 private:
  std::function<common::Result<std::vector<std::vector<ProbeResult>>>(const std::vector<Point>&)> run_;
};

// Covers which taps count towards a height, what each kind of session error becomes, and how a
// cancel request reaches a running session.
TEST_F(CalibrateTest, DeferredProbingKeepsTheTapsThatAgreeAndFallsBackAfterAnAbort) {
  ASSERT_EQ(Start(std::string(kRect) + "mesh_pps: 0\n"), "");
  auto probe = std::make_shared<DeferredProbe>(toolhead_, Tilted);
  ASSERT_TRUE(printer_->AddObject("probe", probe));
  std::function<common::Result<std::vector<std::vector<ProbeResult>>>(const std::vector<Point>&)> script;
  std::shared_ptr<ScriptedSession> session;
  double speed = 0, hmz = 0;
  // The hook is global and this lambda refers to local variables, so it must be cleared before the
  // test returns. It copies the script when the session is made, so a new script has to be
  // assigned before the command runs.
  NewDeferredTapSession = [&](printer::Printer&, DeferredProbeContextPtr, gcode::GCodeCommand&, double h, double s,
                              double) -> common::Result<DeferredTapSessionPtr> {
    hmz = h;
    speed = s;
    session = std::make_shared<ScriptedSession>(script);
    return DeferredTapSessionPtr(session);
  };
  // The board tapped the first point again until its latest taps (as many as SAMPLES)
  // agreed; the earlier ones, above or below, are no part of its height. Every other
  // point agreed at once.
  struct TapCase {
    const char* name;
    int samples;
    std::vector<double> first;  // above the bed, in tap order
    double want;
  };
  // The wanted height is the average of the last taps, as many as samples says: 0 and 0.0025 give
  // 0.00125, and 0, 0.01 and 0.02 give 0.01. Averaging all taps of the first row would give about
  // 0.15.
  const TapCase tap_cases[] = {
      {"earlier taps above", 2, {0.4, 0.2, 0, 0.0025}, 0.00125},
      {"three repeats", 2, {0.6, 0.4, 0.2, 0, 0.0025}, 0.00125},
      {"earlier taps above and below", 2, {0.1, 0.16, -0.3, 0.2, 0, 0.0025}, 0.00125},
      {"three samples", 3, {0.3, 0.1, 0, 0.01, 0.02}, 0.01},
  };
  for (const TapCase& c : tap_cases) {
    SCOPED_TRACE(c.name);
    probe->context->samples = c.samples;
    script = [&c](const std::vector<Point>& points) {
      std::vector<std::vector<ProbeResult>> taps;
      for (const auto& [x, y] : points) {
        const double z = Tilted(x, y);
        std::vector<ProbeResult> point;
        // True for the first point only, as each point is added to the list when it is complete.
        if (taps.empty()) {
          for (double dz : c.first) point.push_back({x, y, z + dz, x, y, z});
        } else {
          // These taps spread 0.02 at most, inside the tolerance of 0.05. Their average is 0.005
          // above the bed for two samples and 0.01 for three.
          for (int i = 0; i < c.samples; ++i) point.push_back({x, y, z + 0.01 * i, x, y, z});
        }
        taps.push_back(std::move(point));
      }
      return common::Result<std::vector<std::vector<ProbeResult>>>(std::move(taps));
    };
    CaptureLogs();
    EXPECT_EQ(Run("BED_MESH_CALIBRATE DEFERRED=1 SPEED=80"), "");
    EXPECT_EQ(speed, 80);
    EXPECT_EQ(hmz, 5);
    ASSERT_TRUE(bm_->GetMesh());
    EXPECT_NEAR(bm_->GetMesh()->GetProbedMatrix()[0][0], Tilted(0, 0) + c.want, 1e-9);
    EXPECT_NEAR(bm_->GetMesh()->GetProbedMatrix()[1][1], Tilted(50, 50) + 0.005 * (c.samples - 1), 1e-9);
    // The logged difference covers all taps, including those left out of the height: in the third
    // row it is 0.2 - (-0.3) = 0.5.
    const auto [lo, hi] = std::minmax_element(c.first.begin(), c.first.end());
    const std::string log = Logged();
    EXPECT_NE(log.find(common::Sprintf("bed_mesh: deferred probe samples at (0.00, 0.00) differ by %.4fmm (tolerance "
                                       "0.0500mm) after %d taps, the result keeps the taps that agree",
                                       *hi - *lo, c.first.size())),
              std::string::npos)
        << log;
    // This count is the number of taps kept, whereas the line about the difference counts all that
    // were made.
    EXPECT_NE(log.find(common::Sprintf("bed_mesh: probe point 1/9 at (0.00, 0.00) z=%.6f (%d taps)",
                                       Tilted(0, 0) + c.want, c.samples)),
              std::string::npos)
        << log;
    // Searches on behind the first match, so a second report would be found.
    EXPECT_EQ(log.find("differ by", log.find("differ by") + 1), std::string::npos) << "the points that agreed: no word";
  }
  probe->context->samples = 3;
  // Up to here the host has not touched the bed: all heights came from the sessions.
  EXPECT_EQ(probe->touches, 0);

  struct Case {
    common::Error error;
    std::string want;
    bool host_paced;
  };
  // Only an abort leads on to probing by the host. The other errors end the command with a
  // message, and an error of no known kind reads like a failed session.
  const Case cases[] = {
      {common::Error(kDeferredCancelled, "stop"), "Bed mesh calibration cancelled", false},
      {common::Error(kDeferredRangeError, "contact at 3.2 outside the range"), "bed_mesh: contact at 3.2 outside the range",
       false},
      {common::Error(kDeferredError, "tap timeout"), "bed_mesh: deferred probing failed: tap timeout", false},
      {common::Error("something else"), "bed_mesh: deferred probing failed: something else", false},
      {common::Error(kDeferredAbort, "no travel group"), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    script = [&c](const std::vector<Point>&) { return common::Result<std::vector<std::vector<ProbeResult>>>(common::Fail(c.error)); };
    const int touches = probe->touches;
    (void)TakeOutput();
    EXPECT_EQ(Run("BED_MESH_CALIBRATE DEFERRED=1"), c.want);
    // The fake probe counts touches over the whole test, so the difference is that of this
    // command: nine grid points or none.
    EXPECT_EQ(probe->touches - touches, c.host_paced ? 9 : 0);
    // The rows before may have left a mesh, so a null mesh here shows that a failed calibration
    // does not keep the old one.
    EXPECT_EQ(bm_->GetMesh() != nullptr, c.host_paced);
    if (c.host_paced) {
      EXPECT_EQ(Info().front(), "Deferred probing aborted: no travel group - using the standard (host paced) probing sequence");
    }
  }
  // The cancel endpoint reaches a running session only.
  script = [&](const std::vector<Point>&) {
    // Called from inside the script, while the session is running; that is the moment when a
    // cancel request has something to reach.
    auto wh = printer_->LookupAs<webhooks::WebHooks>("webhooks");
    webhooks::WebRequest req(nullptr, value::Value(1), "bed_mesh/cancel_calibration", {});
    EXPECT_TRUE((*wh->GetCallback("bed_mesh/cancel_calibration"))(req));
    EXPECT_EQ(req.Finish()->Find("result")->Find("cancelled")->AsBool(), true);
    return common::Result<std::vector<std::vector<ProbeResult>>>(
        common::Fail(common::Error(session->cancelled ? kDeferredCancelled : kDeferredError, "cancelled")));
  };
  EXPECT_EQ(Run("BED_MESH_CALIBRATE DEFERRED=1"), "Bed mesh calibration cancelled");
  // The command has ended, so the same request is answered but finds nothing to cancel.
  EXPECT_EQ(Call("bed_mesh/cancel_calibration").result.Find("cancelled")->AsBool(), false);

  probe->available = false;
  (void)TakeOutput();
  EXPECT_EQ(Run("BED_MESH_CALIBRATE DEFERRED=1"), "");
  EXPECT_EQ(Info().front(), "Deferred probing not used: not available");
  NewDeferredTapSession = nullptr;
}

// Two ways of not getting a session: the probe offers no context, or the hook that makes sessions
// is not set. The replies differ, but in both cases the calibration must finish on the host.
TEST_F(CalibrateTest, DeferredProbingThatCannotRunSaysWhyAndProbesOnTheHost) {
  const struct {
    const char* name;
    bool available;
    std::string reason;
    bool tap_sessions;
    std::string said;
  } cases[] = {
      {"the probe's reason", false, "the kinematics uses the same steppers for travel and Z movement", true,
       "Deferred probing not used: the kinematics uses the same steppers for travel and Z movement"},
      {"an empty reason", false, "", true, "Deferred probing not used: not available"},
      {"no tap sessions in this build", true, "", false,
       "Deferred probing aborted: deferred probing is not available - using the standard (host paced) probing "
       "sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares addresses, which works because the loop variable is a reference into the table. The
    // first case uses the printer that the framework has already set up.
    if (&c != &cases[0]) {  // a fresh printer for each case
      TearDown();
      SetUp();
    }
    ASSERT_EQ(Start(kRect), "");
    auto probe = std::make_shared<DeferredProbe>(toolhead_, Tilted);
    ASSERT_TRUE(printer_->AddObject("probe", probe));
    probe->available = c.available;
    probe->reason = c.reason;
    int sessions = 0;
    NewDeferredTapSession = nullptr;
    if (c.tap_sessions) {
      NewDeferredTapSession = [&](printer::Printer&, DeferredProbeContextPtr, gcode::GCodeCommand&, double, double,
                                  double) -> common::Result<DeferredTapSessionPtr> {
        // Counted to show that no session is even requested when the probe is unavailable; the
        // error would otherwise surface in the reply.
        ++sessions;
        return common::Fail(common::Error("no session expected"));
      };
    }
    CaptureLogs();
    (void)TakeOutput();
    EXPECT_EQ(Run("BED_MESH_CALIBRATE DEFERRED=1"), "");
    const std::vector<std::string> info = Info();
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.front(), c.said);
    EXPECT_EQ(sessions, 0);
    EXPECT_EQ(probe->touches, 9) << "every point probed on the host";
    EXPECT_NE(bm_->GetMesh(), nullptr);
    // The third case has an available probe and gets as far as asking for a session, so it is
    // reported as aborted and not as unused.
    if (!c.available) {
      const std::string why = c.reason.empty() ? "not available" : c.reason;
      const std::string log = Logged();
      EXPECT_NE(log.find("bed_mesh: deferred probing not used: " + why), std::string::npos) << log;
    }
    // The lambda refers to the counter of this pass, which ends here.
    NewDeferredTapSession = nullptr;
  }
}

TEST_F(CalibrateTest, DeferredProbingNeedsAProbeThatOffersIt) {
  ASSERT_EQ(Start(kRect), "");
  auto probe = AddProbe(Tilted);
  EXPECT_EQ(Run("BED_MESH_CALIBRATE DEFERRED=1"), "");
  // An ordinary fake probe does not implement the provider interface. Asking for deferred probing
  // is then no error; the reply explains it and the host probes all nine points.
  EXPECT_EQ(Info().front(), "Deferred probing not used: the probe does not support MCU driven probing");
  EXPECT_EQ(probe->touches, 9);
  TearDown();
  SetUp();
  ASSERT_EQ(Start(std::string(kRect) + "deferred_probe: false\n"), "");
  AddProbe(Tilted);
  EXPECT_EQ(Run("BED_MESH_CALIBRATE DEFERRED=1"), "");
  // Switched off in the configuration, deferred probing stays off despite DEFERRED=1, and no reply
  // mentions it.
  EXPECT_EQ(Info().front(), "Mesh Bed Leveling Complete");
}

}  // namespace
}  // namespace zelto::bed_mesh
