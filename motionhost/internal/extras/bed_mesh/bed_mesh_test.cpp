// The bed mesh transform (fade, segments, read-back), its commands, status and
// endpoints, and the profile store, on the levelling test printer.
#include "motionhost/internal/extras/bed_mesh/bed_mesh.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/json.h"
#include "motionhost/internal/extras/bed_mesh/testing/mesh_fixture.h"

namespace zelto::bed_mesh {
namespace {

using Pos = std::vector<double>;

// Sets no fade options, so tests that use it unchanged run with fading off.
constexpr const char* kMeshSection = "[bed_mesh]\nmesh_min: 0, 0\nmesh_max: 100, 100\nprobe_count: 3\n";

class BedMeshTest : public testing::MeshFixture {
 protected:
  // Gives the start-up error as text, empty on success, which is why tests compare it with "".
  std::string Start(const std::string& text = kMeshSection) { return MeshFixture::Start(text); }
  // A mesh that reads f at the four corners of (0, 0) to (100, 100), interpolated
  // linearly between them.
  std::shared_ptr<ZMesh> CornerMesh(double z00, double z10, double z01, double z11, const std::string& name = "test") {
    MeshParams p;
    p.MaxX = p.MaxY = 100;
    p.XCount = p.YCount = 2;
    p.Algo = "direct";
    auto mesh = std::make_shared<ZMesh>(p, name);
    // Rows run along Y and columns along X: z10 is the height at (100, 0) and z01 the one at (0,
    // 100). EXPECT is used because ASSERT cannot leave a function that returns a value.
    EXPECT_TRUE(mesh->BuildMesh({{z00, z10}, {z01, z11}}));
    return mesh;
  }
  // Hands over the recorded positions and empties the record, so the next call sees just the moves
  // made since.
  std::vector<Pos> Moves() {
    std::vector<Pos> out;
    for (const auto& m : toolhead_->moves) out.push_back(m.first);
    toolhead_->moves.clear();
    return out;
  }
  std::string StatusJson() {
    return common::JsonMarshal(value::ToJson(bm_->GetStatus(0)), false).value_or("?");
  }
};

void ExpectPos(const Pos& got, const Pos& want) {
  // Stops on a size mismatch before the loop could index past the end of got; ASSERT leaves just
  // this helper, not the calling test.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "axis " << i;
}

// The middle of the mesh is the mean of its corners, (0 + 0.1 + 0.2 + 0.3) / 4 = 0.15. With fading
// off that amount has to be added at Z 200 as well as at Z 0.2, and GetPosition has to take it off
// again.
TEST_F(BedMeshTest, WithoutFadingTheFullCorrectionAppliesAndReadsBack) {
  ASSERT_EQ(Start(), "");
  ASSERT_TRUE(bm_->SetMesh(CornerMesh(0, 0.1, 0.2, 0.3)));
  EXPECT_EQ(bm_->FadeTarget(), 0);
  EXPECT_EQ(bm_->GetZFactor(1e6), 1);
  ASSERT_TRUE(bm_->Move({50, 50, 200, 1}, 100));
  const std::vector<Pos> moves = Moves();
  ASSERT_GT(moves.size(), 1u);  // cut along the slope
  ExpectPos(moves.back(), {50, 50, 200.15, 1});
  ExpectPos(bm_->GetPosition(), {50, 50, 200, 1});
  // A pure Z or E move is one segment with the correction at its X/Y.
  ASSERT_TRUE(bm_->Move({50, 50, 0.2, 3}, 10));
  const std::vector<Pos> z_move = Moves();
  ASSERT_EQ(z_move.size(), 1u);
  ExpectPos(z_move[0], {50, 50, 0.35, 3});
  ExpectPos(bm_->GetPosition(), {50, 50, 0.2, 3});
}

TEST_F(BedMeshTest, MovesAreCutWhereTheCorrectionChangesEnough) {
  ASSERT_EQ(Start(), "");
  struct Case {
    double slope;  // mm of Z per mm of X
    double distance;
    std::vector<double> cut_at;  // X of every segment end
  };
  const Case cases[] = {
      {0.01, 4, {4}},                        // 4 mm is not more than the check distance
      {0.01, 20, {5, 10, 15, 20}},           // every check moved the correction by 0.05
      {0.004, 20, {10, 20}},                 // 0.02 per check: cut every second one
      {0.004, 5, {5}},                       // checks strictly inside the move only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slope);
    ASSERT_TRUE(bm_->SetMesh(CornerMesh(0, 100 * c.slope, 0, 100 * c.slope)));
    // Brings the start to X 0; what this move produced is dropped, so the counted segments belong
    // to the next move alone.
    ASSERT_TRUE(bm_->Move({0, 0, 1, 0}, 50));
    (void)Moves();
    ASSERT_TRUE(bm_->Move({c.distance, 0, 1, 0}, 50));
    const std::vector<Pos> moves = Moves();
    ASSERT_EQ(moves.size(), c.cut_at.size());
    for (std::size_t i = 0; i < moves.size(); ++i) {
      EXPECT_NEAR(moves[i][0], c.cut_at[i], 1e-9);
      EXPECT_NEAR(moves[i][2], 1 + c.slope * c.cut_at[i], 1e-9);
    }
  }
}

// The fade runs from 1 to 10, a distance of 9. Past its end the correction settles at the mesh
// average, a constant 0.05, and not at zero.
TEST_F(BedMeshTest, FadeConvergesToTheMeshAverage) {
  ASSERT_EQ(Start(std::string(kMeshSection) + "fade_start: 1\nfade_end: 10\n"), "");
  CaptureLogs();
  // Range -0.2 … 0.3, average 0.05.
  ASSERT_TRUE(bm_->SetMesh(CornerMesh(-0.2, 0.1, 0, 0.3)));
  EXPECT_DOUBLE_EQ(bm_->FadeTarget(), 0.05);
  EXPECT_DOUBLE_EQ(bm_->GetZFactor(5.5), 0.5);
  ASSERT_TRUE(bm_->Move({0, 0, 5.5, 0}, 10));
  // The corner at (0, 0) is -0.2, so the tool goes to 5.5 - 0.125 + 0.05 = 5.425; the read-back
  // below has to find 5.5 from that.
  ExpectPos(Moves().back(), {0, 0, 5.5 + 0.5 * (-0.2 - 0.05) + 0.05, 0});
  ExpectPos(bm_->GetPosition(), {0, 0, 5.5, 0});
  // The end of the fade belongs to the faded range, so Z 10 behaves like Z 12. One segment is
  // expected although the mesh slopes along X, because the splitter is bypassed.
  for (double z : {10.0, 12.0}) {
    ASSERT_TRUE(bm_->Move({100, 0, z, 0}, 10));
    const std::vector<Pos> moves = Moves();
    ASSERT_EQ(moves.size(), 1u);
    ExpectPos(moves[0], {100, 0, z + 0.05, 0});
  }
  const std::string log = Logged();
  EXPECT_NE(log.find("bed_mesh fade complete: Current Z: 10.0000 fade_target: 0.0500 "), std::string::npos);
  // A second search past the first hit proves that two moves above the fade logged one message.
  EXPECT_EQ(log.find("fade complete", log.find("fade complete") + 1), std::string::npos);
}

// Each case installs a mesh that fits and then a second one. After a refusal neither may stay
// active: the test looks for an empty profile name, a fade target of 0 and a move that passes
// unchanged.
TEST_F(BedMeshTest, MeshesTheFadeCannotCarryAreRefusedAndTheStatusSaysSo) {
  struct Case {
    std::string options;
    std::array<double, 4> before, corners;
    std::string want;
  };
  // tall has a height of 0.3 against a fade distance of 0.25. small does not reach the target 0.5,
  // while wide goes up to 0.6 and so can be installed first.
  const std::array<double, 4> tall{0, 0.3, 0, 0}, small{-0.2, 0.3, 0, 0}, wide{-0.2, 0.3, 0.5, 0.6};
  const Case cases[] = {
      {"fade_start: 1\nfade_end: 1.25\n", {0, 0, 0, 0.1}, tall,
       "bed_mesh:  Mesh extends outside of the fade range, please see the fade_start and fade_end options "
       "inexample-extras.cfg. fade distance: 0.25 mesh min: 0.0000mesh max: 0.3000"},
      {"fade_start: 1\nfade_end: 10\nfade_target: 0.5\n", wide, small,
       "bed_mesh: ERROR, fade_target lies outside of mesh z range\nmin: -0.2000, max: 0.3000, fade_target: 0.5000"},
      {"fade_start: 1\nfade_end: 10\nfade_target: 0\n", wide, small, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Start(std::string(kMeshSection) + c.options), "");
    ASSERT_TRUE(bm_->SetMesh(CornerMesh(c.before[0], c.before[1], c.before[2], c.before[3], "before")));
    auto st = bm_->SetMesh(CornerMesh(c.corners[0], c.corners[1], c.corners[2], c.corners[3]));
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(bm_->GetMesh(), nullptr);
      EXPECT_EQ(bm_->FadeTarget(), 0);
      EXPECT_EQ(bm_->GetStatus(0).Find("profile_name")->AsText(), "");
      // Z 0.5 is below fade_start, where a mesh left in place would be applied in full.
      ASSERT_TRUE(bm_->Move({50, 50, 0.5, 0}, 10));
      ExpectPos(Moves().back(), {50, 50, 0.5, 0});
    }
    // Each case needs a printer of its own. The closing SetUp leaves the fixture ready for the
    // TearDown that the framework runs after the test.
    TearDown();
    SetUp();
  }
}

// Without a mesh these commands reply with a note and succeed; a value that cannot be parsed is an
// error.
TEST_F(BedMeshTest, OutputMapClearAndOffset) {
  ASSERT_EQ(Start(), "");
  EXPECT_EQ(Run("BED_MESH_OUTPUT"), "");
  EXPECT_EQ(OutputText(), "// Bed has not been probed\n");
  EXPECT_EQ(Run("BED_MESH_MAP"), "");
  EXPECT_EQ(OutputText(), "// Bed has not been probed\n");
  EXPECT_EQ(Run("BED_MESH_OFFSET X=2"), "");
  EXPECT_EQ(OutputText(), "// No mesh loaded to offset\n");
  EXPECT_EQ(Run("BED_MESH_CLEAR"), "");
  EXPECT_EQ(Run("BED_MESH_OUTPUT PGP=1"), "");
  EXPECT_EQ(TakeOutput().front(), "// bed_mesh: generated points\n// Index |  Tool Adjusted  |   Probe");
  EXPECT_EQ(Run("BED_MESH_OUTPUT PGP=x"), "Error on 'BED_MESH_OUTPUT PGP=x': unable to parse x");
  (void)TakeOutput();

  // The small negative height tells the two formats apart: six decimals in BED_MESH_OUTPUT, the
  // short form -1e-05 in BED_MESH_MAP.
  ASSERT_TRUE(bm_->SetMesh(CornerMesh(0.005, 0.01, 0, -0.00001)));
  EXPECT_EQ(Run("BED_MESH_OUTPUT"), "");
  const std::vector<std::string> out = TakeOutput();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "// Mesh Leveling Probed Z positions:\n// 0.005000 0.010000\n// 0.000000 -0.000010");
  EXPECT_TRUE(out[1].starts_with("Mesh X,Y: 2,2\nSearch Height: 5\n")) << out[1];
  EXPECT_EQ(Run("BED_MESH_MAP"), "");
  EXPECT_EQ(OutputText(), "mesh_map_output {\"mesh_min\": [0.0, 0.0], \"mesh_max\": [100.0, 100.0], "
                          "\"z_positions\": [[0.005, 0.01], [0.0, -1e-05]]}\n");

  // An X offset of 2 moves the lookup, so X 50 has to read what X 52 read before.
  const double plain = bm_->GetMesh()->CalcZ(52, 50);
  EXPECT_EQ(Run("BED_MESH_OFFSET X=2 ZFADE=0.5"), "");
  EXPECT_DOUBLE_EQ(bm_->GetMesh()->CalcZ(50, 50), plain);
  // ZFADE is parsed after the X and Y offsets are set, so Y is 1 in spite of the error; X was left
  // out and stays 2.
  EXPECT_EQ(Run("BED_MESH_OFFSET Y=1 ZFADE=bad"), "Error on 'BED_MESH_OFFSET Y=1 ZFADE=bad': unable to parse bad");
  EXPECT_EQ(bm_->GetMesh()->GetMeshOffsets(), (std::pair<double, double>{2, 1}));

  EXPECT_EQ(Run("BED_MESH_CLEAR"), "");
  EXPECT_EQ(bm_->GetMesh(), nullptr);
}

TEST_F(BedMeshTest, StatusFollowsTheActiveMesh) {
  // A stored profile makes the profiles entry non-empty, so the test shows that it is listed while
  // no mesh is active.
  ASSERT_EQ(Start(std::string(kMeshSection) + "\n[bed_mesh kept]\nversion: 1\npoints:\n  0, 0\n  0, 0\nmin_x: 0\n"
                  "max_x: 10\nmin_y: 0\nmax_y: 10\nx_count: 2\ny_count: 2\nmesh_x_pps: 0\nmesh_y_pps: 0\n"
                  "algo: direct\ntension: 0.2\n"),
            "");
  const std::string empty =
      "{\"profile_name\":\"\",\"mesh_min\":[0,0],\"mesh_max\":[0,0],\"probed_matrix\":[[]],\"mesh_matrix\":[[]],"
      "\"profiles\":{\"kept\":{\"points\":[[0,0],[0,0]],\"mesh_params\":{\"min_x\":0,\"max_x\":10,\"min_y\":0,"
      "\"max_y\":10,\"x_count\":2,\"y_count\":2,\"mesh_x_pps\":0,\"mesh_y_pps\":0,\"algo\":\"direct\","
      "\"tension\":0.2}}}}";
  EXPECT_EQ(StatusJson(), empty);
  const value::Value before = bm_->GetStatus(0);
  // The seventh decimal shows the rounding in the status: 0.1234567 is reported as 0.123457.
  ASSERT_TRUE(bm_->SetMesh(CornerMesh(0.1234567, 0, 0, 0, "mine")));
  const value::Value with = bm_->GetStatus(0);
  auto json = [&](const char* key) { return common::JsonMarshal(value::ToJson(*with.Find(key)), false).value_or("?"); };
  EXPECT_EQ(json("profile_name"), "\"mine\"");
  EXPECT_EQ(json("mesh_max"), "[100,100]");
  EXPECT_EQ(json("probed_matrix"), "[[0.123457,0],[0,0]]");
  EXPECT_EQ(json("mesh_matrix"), "[[0.123457,0],[0,0]]");
  // A status handed out is never changed by a later rebuild.
  EXPECT_EQ(before.Find("profile_name")->AsText(), "");
  EXPECT_EQ(Run("BED_MESH_CLEAR"), "");
  EXPECT_EQ(StatusJson(), empty);
}

TEST_F(BedMeshTest, DumpIsAReadAndCancelNeedsADeferredRun) {
  ASSERT_EQ(Start(), "");
  ASSERT_TRUE(bm_->SetMesh(CornerMesh(0, 0.1, 0, 0)));
  auto reply = Call("bed_mesh/dump_mesh");
  ASSERT_EQ(reply.error, "");
  const value::Value* cal = reply.result.Find("calibration");
  ASSERT_NE(cal, nullptr);
  EXPECT_EQ(cal->Find("points")->AsList().size(), 9u);
  EXPECT_EQ(reply.result.Find("current_mesh")->Find("name")->AsText(), "test");
  EXPECT_EQ(common::JsonMarshal(value::ToJson(*reply.result.Find("probe_offsets")), false).value_or(""), "[0,0,0]");
  EXPECT_EQ(common::JsonMarshal(value::ToJson(*cal->Find("config")), false).value_or(""),
            "{\"x_count\":3,\"y_count\":3,\"mesh_x_pps\":2,\"mesh_y_pps\":2,\"algo\":\"lagrange\",\"tension\":0.2,"
            "\"mesh_min\":[0,0],\"mesh_max\":[100,100],\"origin\":null,\"radius\":null}");

  // The integer 5 turns into the text "5" for a command that is made just for this dump, giving 5
  // * 5 = 25 points.
  reply = Call("bed_mesh/dump_mesh", value::Map{{"mesh_args", value::Map{{"PROBE_COUNT", 5}}}});
  ASSERT_EQ(reply.error, "");
  EXPECT_EQ(reply.result.Find("calibration")->Find("points")->AsList().size(), 25u);
  // The calibration's own grid is what it was.
  EXPECT_EQ(bm_->Calibration().GetProbeManager().GetBasePoints().size(), 9u);
  EXPECT_EQ(bm_->Calibration().Working().meshConfig.XCount, 3);
  reply = Call("bed_mesh/dump_mesh", value::Map{{"mesh_args", value::Map{{"PROBE_COUNT", "x"}}}});
  EXPECT_EQ(reply.error, "Unable to parse parameter 'PROBE_COUNT'");
  reply = Call("bed_mesh/dump_mesh", value::Map{{"mesh_args", 3}});
  EXPECT_EQ(reply.error, "Invalid Argument Type [mesh_args]");

  // No calibration was started, so the request succeeds and carries the reason in its reply.
  reply = Call("bed_mesh/cancel_calibration");
  EXPECT_EQ(common::JsonMarshal(value::ToJson(reply.result), false).value_or(""),
            "{\"cancelled\":false,\"error\":\"no calibration in progress\"}");
  // One entry for each kind of value that has a case of its own in the switch.
  EXPECT_EQ(GcodeParameters(value::Map{{"A", 5}, {"B", 0.5}, {"C", true}, {"D", value::Value()}, {"E", "t"}}),
            (gcode::Params{{"A", "5"}, {"B", "0.5"}, {"C", "True"}, {"D", "None"}, {"E", "t"}}));
}

TEST_F(BedMeshTest, TransformsCannotBeCombined) {
  LoadConfig(kMeshSection);
  auto gm = std::dynamic_pointer_cast<gcode_move::GCodeMove>(*printer_->LoadObject(Section("bed_mesh"), "gcode_move"));
  ASSERT_TRUE(gm);
  class Other final : public gcode_move::MoveTransform {
   public:
    std::vector<double> GetPosition() override { return {0, 0, 0, 0}; }
    common::Status Move(const std::vector<double>&, double) override { return common::Ok(); }
  };
  // Takes the place of the transform first; BedMesh::New then has to fail and pass that error on,
  // not replace the transform.
  ASSERT_TRUE(gm->SetMoveTransform(std::make_shared<Other>(), false));
  auto bm = BedMesh::New(Section("bed_mesh"));
  ASSERT_FALSE(bm.has_value());
  EXPECT_EQ(bm.error().Message(), "G-Code move transform already specified");
}

// ---- Profiles -------------------------------------------------------------------------

constexpr const char* kProfiles =
    "\n[bed_mesh default]\nversion: 1\npoints:\n  0.1, 0.2, 0.3\n  0.2, 0.3, 0.4\n  0.3, 0.4, 0.5\nmin_x: 10\n"
    "max_x: 110\nmin_y: 10\nmax_y: 110\nx_count: 3\ny_count: 3\nmesh_x_pps: 2\nmesh_y_pps: 2\nalgo: lagrange\n"
    "tension: 0.2\n\n[bed_mesh old]\npoints: 0, 0, 0\n\n[bed_mesh line]\nversion: 1\npoints: 0.1, 0.2, 0.3\nmin_x: 0\n"
    "max_x: 10\nmin_y: 0\nmax_y: 10\nx_count: 3\ny_count: 2\nmesh_x_pps: 0\nmesh_y_pps: 0\nalgo: direct\n"
    "tension: 0\n";

// The three sections cover a usable profile, one without a version, which counts as version 0 and
// is left out of the status, and one whose rows do not match its y_count.
TEST_F(BedMeshTest, ProfilesLoadFromTheConfiguration) {
  CaptureLogs();
  ASSERT_EQ(Start(std::string(kMeshSection) + kProfiles), "");
  EXPECT_NE(Logged().find("bed_mesh: Profile [old] not compatible with this version\nof bed_mesh.  Profile Version: 0 "
                          "Current Version: 1 "),
            std::string::npos);
  EXPECT_EQ(bm_->Profiles().IncompatibleProfiles(), (std::vector<std::string>{"old"}));
  const value::Value status = bm_->GetStatus(0);
  const value::Map& profiles = status.Find("profiles")->AsMap();
  EXPECT_FALSE(profiles.Contains("old"));
  ASSERT_TRUE(profiles.Contains("line"));
  // A single row against a y_count of 2 is kept as read; the mismatch comes up when a mesh is
  // built from it on LOAD.
  EXPECT_EQ(bm_->Profiles().GetProfile("line")->Points, (Matrix{{0.1, 0.2, 0.3}}));
  EXPECT_EQ(Run("BED_MESH_PROFILE LOAD=line"), "bed_mesh: invalid probed matrix size, rows: 1, expected: 2");
  // LOAD takes precedence over SAVE in the same command: default becomes active and no profile
  // named other is made.
  EXPECT_EQ(Run("BED_MESH_PROFILE LOAD=default SAVE=other"), "");
  EXPECT_EQ(bm_->GetMesh()->GetProfileName(), "default");
  EXPECT_FALSE(bm_->Profiles().GetProfile("other"));
  // (60, 60) is the middle of 10 to 110, which falls on the centre point with its height of 0.3.
  EXPECT_NEAR(bm_->GetMesh()->CalcZ(60, 60), 0.3, 1e-9);
  EXPECT_EQ(Run("BED_MESH_PROFILE LOAD=nothing"), "bed_mesh: Unknown profile [nothing]");
}

// A saved profile whose counts or pps leave no grid, or one that outgrows the board's
// memory, is refused at the start with the option's range error, before a mesh is
// ever built from it.
TEST_F(BedMeshTest, ASavedProfileWithoutASaneGridIsRefused) {
  // A profile that is accepted as it stands, so the error in each case comes from the one option
  // appended to it.
  const std::string base =
      "\n[bed_mesh bad]\nversion: 1\npoints:\n  0, 0\n  0, 0\nmin_x: 0\nmax_x: 10\nmin_y: 0\nmax_y: 10\n"
      "algo: lagrange\ntension: 0.2\nx_count: 2\ny_count: 2\nmesh_x_pps: 2\nmesh_y_pps: 2\n";
  const std::pair<const char*, const char*> cases[] = {
      {"mesh_x_pps: -1\n", "Option 'mesh_x_pps' in section 'bed_mesh bad' must have minimum of 0"},
      {"mesh_y_pps: 100000\n", "Option 'mesh_y_pps' in section 'bed_mesh bad' must have maximum of 10"},
      {"x_count: 0\n", "Option 'x_count' in section 'bed_mesh bad' must have minimum of 2"},
      {"y_count: 1000\n", "Option 'y_count' in section 'bed_mesh bad' must have maximum of 100"},
      {"points:\n  0, 0\n  0, O.1\n", "Unable to parse option 'points' in section 'bed_mesh bad'"},
  };
  for (const auto& [option, want] : cases) {
    SCOPED_TRACE(option);
    // A later option of the same name wins.
    EXPECT_EQ(Start(std::string(kMeshSection) + base + option), want);
    TearDown();
    SetUp();
  }
  // The limit of 10 itself is allowed, and a mesh still has to build at that value.
  ASSERT_EQ(Start(std::string(kMeshSection) + base + "mesh_x_pps: 10\n"), "");
  EXPECT_EQ(Run("BED_MESH_PROFILE LOAD=bad"), "");
}

TEST_F(BedMeshTest, SavedProfilesRoundTripAtSixDecimals) {
  ASSERT_EQ(Start(), "");
  MeshParams p;
  p.MaxX = p.MaxY = 100;
  p.XCount = p.YCount = 3;
  p.MeshXPPS = p.MeshYPPS = 2;
  p.Algo = "lagrange";
  p.Tension = 0.2;
  // Fixes the order of the mesh parameters in the saved section, which is checked key by key
  // further down; version and points come before them.
  p.order = kCalibrationKeyOrder;
  auto mesh = std::make_shared<ZMesh>(p, std::string("default"));
  // The heights on either side of 0.1234565 show the rounding: 0.1234564 becomes 0.123456 and
  // 0.1234566 becomes 0.123457.
  ASSERT_TRUE(mesh->BuildMesh({{0.0125, -0.03, 0.1234564}, {0, 0.02, 0.1234566}, {1, 2, 3}}));
  ASSERT_TRUE(bm_->SetMesh(mesh));
  EXPECT_EQ(Run("BED_MESH_PROFILE SAVE=round"), "");
  EXPECT_EQ(OutputText(), "// Bed Mesh state has been saved to profile [round]\n// for the current session.  The "
                          "SAVE_CONFIG command will\n// update the printer config file and restart the printer.\n");
  EXPECT_EQ(Pending("bed_mesh round", "points"),
            "\n  0.012500, -0.030000, 0.123456\n  0.000000, 0.020000, 0.123457\n  1.000000, 2.000000, 3.000000");
  EXPECT_EQ(Pending("bed_mesh round", "version"), "1");
  EXPECT_EQ(Pending("bed_mesh round", "tension"), "0.2");
  EXPECT_EQ(Pending("bed_mesh round", "max_x"), "100.0");
  const value::Value items = PendingSave();
  std::string order;
  for (const auto& [key, v] : items.Find("bed_mesh round")->AsMap()) order += key + " ";
  EXPECT_EQ(order, "version points x_count y_count mesh_x_pps mesh_y_pps algo tension min_x max_x min_y max_y ");
  // Saving does not rename the active mesh; loading builds from the rounded points.
  EXPECT_EQ(bm_->GetMesh()->GetProfileName(), "default");
  EXPECT_EQ(Run("BED_MESH_PROFILE LOAD=round"), "");
  // Built from the same rounded heights as the loaded profile, so the interpolated matrices can be
  // compared for exact equality.
  ZMesh rounded(p, std::string("r"));
  ASSERT_TRUE(rounded.BuildMesh(RoundedMatrix({{0.0125, -0.03, 0.1234564}, {0, 0.02, 0.1234566}, {1, 2, 3}})));
  EXPECT_EQ(bm_->GetMesh()->GetMeshMatrix(), rounded.GetMeshMatrix());
  EXPECT_EQ(bm_->GetMesh()->GetProfileName(), "round");

  struct Case {
    std::string line;
    std::string error;
    std::string reply;
  };
  // The order matters: Default has to be saved before it can be removed. The reserved name is
  // matched by case, so SAVE=Default is accepted where SAVE=default is not.
  const Case cases[] = {
      {"BED_MESH_PROFILE SAVE=default", "", "// Profile 'default' is reserved, please choose another profile name.\n"},
      {"BED_MESH_PROFILE SAVE=Default", "", "// Bed Mesh state has been saved to profile [Default]\n"},
      {"BED_MESH_PROFILE FOO=1", "", "// Invalid syntax 'BED_MESH_PROFILE FOO=1'\n"},
      {"BED_MESH_PROFILE REMOVE=ghost", "", "// No profile named [ghost] to remove\n"},
      {"BED_MESH_PROFILE REMOVE=Default", "", "// Profile [Default] removed from storage for this session.\n"},
      {"BED_MESH_PROFILE SAVE=", "Value for parameter 'SAVE' must be specified", ""},
      {"BED_MESH_PROFILE SAVE=a]b", "Invalid profile name \"a]b\": brackets, line breaks and control characters are "
                                    "not allowed", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.line), c.error) << c.line;
    const std::string out = OutputText();
    // An empty expected reply matches any output, so rows with an error check just the error.
    EXPECT_TRUE(out.starts_with(c.reply)) << c.line << ": " << out;
  }
  EXPECT_EQ(Pending("bed_mesh default", "points"), "<none>");
  EXPECT_EQ(Pending("bed_mesh a]b", "points"), "<none>");
  // Removal leaves a null entry under the section's name instead of taking the entry out.
  EXPECT_TRUE(PendingSave().Find("bed_mesh Default")->IsNull());  // removed again
}

// The fade distance is 0.35 - 0.1 = 0.25 and the default profile reaches 0.5, so SetMesh refuses
// the mesh and the LOAD command reports its error.
TEST_F(BedMeshTest, LoadingAProfileBeyondTheFadeLeavesNoMesh) {
  ASSERT_EQ(Start(std::string(kMeshSection) + "fade_start: 0.1\nfade_end: 0.35\n" + kProfiles), "");
  EXPECT_EQ(Run("BED_MESH_PROFILE LOAD=default"),
            "bed_mesh:  Mesh extends outside of the fade range, please see the fade_start and fade_end options "
            "inexample-extras.cfg. fade distance: 0.25 mesh min: 0.1000mesh max: 0.5000");
  EXPECT_EQ(bm_->GetMesh(), nullptr);
}

}  // namespace
}  // namespace zelto::bed_mesh
