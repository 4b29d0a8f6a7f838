// The probe manager's point layouts, faulty regions, zero reference and both paths, on
// the levelling test printer.
#include "motionhost/internal/extras/bed_mesh/probe_manager.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/dravik3d/dravik3d.h"

#include <cmath>

#include "motionhost/internal/extras/bed_mesh/testing/levelling_fixture.h"

namespace zelto::bed_mesh {
namespace {

using Points = std::vector<Point>;

class ProbeManagerTest : public testing::LevellingFixture {
 protected:
  // The manager of a [bed_mesh] section with `options`, whose configured mesh is
  // (lo, lo) to (hi, hi).
  std::unique_ptr<ProbeManager> Manager(const std::string& options, double lo = 0, double hi = 100,
                                        bool round = false) {
    LoadConfig("[bed_mesh]\n" + options);
    auto pm = ProbeManager::New(Section("bed_mesh"), OriginConfig{round, {lo, lo}, {hi, hi}},
                                [this](const std::vector<ProbeResult>& r) {
                                  finalized_ = r;
                                  return common::Ok();
                                });
    if (!pm) {
      error_ = pm.error().Message();
      return nullptr;
    }
    return std::move(*pm);
  }
  std::string Generate(ProbeManager& pm, int count, Point lo, Point hi, const std::string& method = "automatic",
                       std::optional<double> radius = std::nullopt, Point origin = {0, 0}) {
    auto st = pm.GeneratePoints(count, count, lo, hi, radius, origin, method);
    return st ? "" : st.error().Message();
  }
  static Points ProbePoints(const std::vector<RapidPoint>& path) {
    Points out;
    for (const auto& rp : path) {
      if (rp.is_probe_point) out.push_back(rp.point);
    }
    return out;
  }

  std::vector<ProbeResult> finalized_;
  std::string error_;
};

TEST_F(ProbeManagerTest, RectangularGridsAreProbedAsASerpentine) {
  auto pm = Manager("");
  ASSERT_TRUE(pm) << error_;
  ASSERT_EQ(Generate(*pm, 3, {10, 10}, {110, 110}), "");
  EXPECT_EQ(pm->GetBasePoints(),
            (Points{{10, 10}, {60, 10}, {110, 10}, {110, 60}, {60, 60}, {10, 60}, {10, 110}, {60, 110}, {110, 110}}));
  EXPECT_EQ(pm->GetStdPath(), pm->GetBasePoints());
  // A floored spacing ends the rows short of the maximum X; the rows step by it in Y.
  ASSERT_EQ(Generate(*pm, 4, {0, 0}, {100, 100}), "");
  const Points& p = pm->GetBasePoints();
  EXPECT_DOUBLE_EQ(p[3].first, 99.99);
  EXPECT_DOUBLE_EQ(p[4].first, 99.99);
  EXPECT_DOUBLE_EQ(p[4].second, 33.33);
  EXPECT_DOUBLE_EQ(p[15].second, 99.99);
  EXPECT_EQ(Generate(*pm, 3, {0, 0}, {1.998, 100}), "bed_mesh: min/max points too close together");
  EXPECT_EQ(Generate(*pm, 3, {0, 0}, {200, 2}), "");
}

TEST_F(ProbeManagerTest, RoundBedsKeepTheGridPointsWithinTheRadius) {
  auto pm = Manager("", -100, 100, true);
  ASSERT_TRUE(pm) << error_;
  ASSERT_EQ(Generate(*pm, 5, {-100, -100}, {100, 100}, "automatic", 100.0, {10, 20}), "");
  const Points& p = pm->GetBasePoints();
  ASSERT_EQ(p.size(), 13u);
  for (const auto& [x, y] : p) EXPECT_LE(std::hypot(x - 10, y - 20), 100 + 1e-9);
  EXPECT_EQ(p.front(), (Point{10, -80}));
  EXPECT_EQ(p.back(), (Point{10, 120}));
}

TEST_F(ProbeManagerTest, FaultyRegionsMustNotOverlap) {
  struct Case {
    std::string options;
    std::string want;
  };
  const Case cases[] = {
      {"faulty_region_1_min: 10, 10\nfaulty_region_1_max: 30, 30\nfaulty_region_2_min: 30, 30\n"
       "faulty_region_2_max: 40, 40\n",
       "bed_mesh: Existing faulty_region_1 [[10.0, 10.0], [30.0, 30.0]] overlaps added faulty_region_2 "
       "[[30.0, 30.0], [40.0, 40.0]]"},
      {"faulty_region_1_min: 10, 10\nfaulty_region_1_max: 50, 50\nfaulty_region_2_min: 20, 20\n"
       "faulty_region_2_max: 30, 30\n",
       "bed_mesh: Added faulty_region_2 [[20.0, 20.0], [30.0, 30.0]] overlaps existing faulty_region_1 "
       "[[10.0, 10.0], [50.0, 50.0]]"},
      // Corners given in any order are normalised; a cross of two regions with no corner
      // inside the other is accepted.
      {"faulty_region_1_max: 10, 40\nfaulty_region_1_min: 50, 45\nfaulty_region_2_min: 25, 20\n"
       "faulty_region_2_max: 35, 60\n",
       ""},
      {"faulty_region_1_min: 10, 10\n", "Option 'faulty_region_1_max' in section 'bed_mesh' must be specified"},
  };
  for (const Case& c : cases) {
    error_.clear();
    auto pm = Manager(c.options);
    EXPECT_EQ(error_, c.want) << c.options;
    TearDown();
    SetUp();
  }
}

TEST_F(ProbeManagerTest, PointsInFaultyRegionsGetSubstitutesInsideTheMesh) {
  // Region 3 is not read: region 2 is missing.
  auto pm = Manager(
      "faulty_region_1_min: 40, 40\nfaulty_region_1_max: 60, 60\nfaulty_region_3_min: 0, 0\n"
      "faulty_region_3_max: 5, 5\n");
  ASSERT_TRUE(pm) << error_;
  ASSERT_EQ(Generate(*pm, 3, {0, 0}, {100, 100}), "");
  ASSERT_EQ(pm->GetSubstitutes().size(), 1u);
  EXPECT_EQ(pm->GetSubstitutes().at(4), (Points{{60, 50}, {50, 40}, {50, 60}, {40, 50}}));  // a reversed row
  const Points path = pm->GetStdPath();
  ASSERT_EQ(path.size(), 12u);
  EXPECT_EQ(Points(path.begin() + 4, path.begin() + 8), pm->GetSubstitutes().at(4));

  // A region whose edges lie outside the mesh on three sides keeps one substitute.
  TearDown();
  SetUp();
  pm = Manager("faulty_region_1_min: -10, -10\nfaulty_region_1_max: 20, 110\n");
  ASSERT_TRUE(pm) << error_;
  ASSERT_EQ(Generate(*pm, 3, {0, 0}, {100, 100}), "");
  EXPECT_EQ(pm->GetSubstitutes().at(0), (Points{{20, 0}}));
  // A region over the whole mesh leaves nothing to probe in its place.
  TearDown();
  SetUp();
  pm = Manager("faulty_region_1_min: -10, -10\nfaulty_region_1_max: 110, 110\n");
  ASSERT_TRUE(pm) << error_;
  EXPECT_EQ(Generate(*pm, 3, {0, 0}, {100, 100}), "bed_mesh: Unable to generate coordinates for faulty region at index: 0");
}

TEST_F(ProbeManagerTest, ZeroReferenceModes) {
  auto pm = Manager("zero_reference_position: 100, 50\nfaulty_region_1_min: 140, 40\nfaulty_region_1_max: 160, 60\n");
  ASSERT_TRUE(pm) << error_;
  struct Case {
    Point hi;
    std::string method;
    ZrefMode want;
  };
  const Case cases[] = {
      {{100, 100}, "automatic", ZrefMode::kInMesh},  // on the boundary
      {{90, 100}, "automatic", ZrefMode::kProbe},
      {{90, 100}, "manual", ZrefMode::kDisabled},
      {{90, 100}, "MANUAL", ZrefMode::kProbe},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Generate(*pm, 3, {0, 0}, c.hi, c.method), "");
    EXPECT_EQ(pm->GetZeroRefMode(), c.want) << c.method;
    EXPECT_EQ(pm->GetStdPath().back() == (Point{100, 50}), c.want == ZrefMode::kProbe);
  }
  TearDown();
  SetUp();
  pm = Manager("zero_reference_position: 150, 50\nfaulty_region_1_min: 140, 40\nfaulty_region_1_max: 160, 60\n", 0, 200);
  ASSERT_TRUE(pm) << error_;
  EXPECT_EQ(Generate(*pm, 3, {0, 0}, {100, 100}),
            "bed_mesh: Cannot probe zero reference position at (150.00, 50.00) as it is located within a faulty "
            "region. Check the value for option 'zero_reference_position'");
  // The catalogue knows the error by its format: the printer program shows its cause.
  const auto st = pm->GeneratePoints(3, 3, {0, 0}, {100, 100}, std::nullopt, {0, 0}, "automatic");
  ASSERT_FALSE(st);
  const printer::Classification c = extras::dravik3d::ClassifyError(st.error());
  EXPECT_EQ(c.id, value::Value(632));
  EXPECT_EQ(value::Value(c.arguments), value::Value(value::List{150.0, 50.0, "zero_reference_position"}));
}

TEST_F(ProbeManagerTest, RapidPathsChangeRowsStraightOrAlongArcs) {
  auto pm = Manager("scan_overshoot: 2\n");
  ASSERT_TRUE(pm) << error_;
  ASSERT_EQ(Generate(*pm, 2, {0, 0}, {100, 100}), "");
  EXPECT_EQ(pm->RapidPath(), (std::vector<RapidPoint>{{{-2, 0}, false},
                                                      {{0, 0}, true},
                                                      {{100, 0}, true},
                                                      {{102, 0}, false},
                                                      {{102, 100}, false},
                                                      {{100, 100}, true},
                                                      {{0, 100}, true}}));
  TearDown();
  SetUp();
  pm = Manager("scan_overshoot: 5\n");
  ASSERT_TRUE(pm) << error_;
  ASSERT_EQ(Generate(*pm, 2, {0, 0}, {100, 100}), "");
  const std::vector<RapidPoint> path = pm->RapidPath();
  // Lead-in, two probes, the straight step out, 30 + 31 arc points, two probes.
  ASSERT_EQ(path.size(), 1u + 2 + 1 + 61 + 2);
  EXPECT_EQ(path[3], (RapidPoint{{102, 0}, false}));
  EXPECT_NEAR(path[4].point.first, 102 + 3 * std::cos(273 * M_PI / 180), 1e-9);
  EXPECT_NEAR(path[4].point.second, 3 + 3 * std::sin(273 * M_PI / 180), 1e-9);
  EXPECT_NEAR(path[33].point.first, 105, 1e-9);  // 360° of the first arc
  EXPECT_NEAR(path[33].point.second, 3, 1e-9);
  EXPECT_NEAR(path[64].point.first, 102, 1e-9);  // 450° of the second, the row's height
  EXPECT_NEAR(path[64].point.second, 100, 1e-9);
  EXPECT_EQ(path[65], (RapidPoint{{100, 100}, true}));
}

TEST_F(ProbeManagerTest, OvershootGrowsByTheRoomBesideANarrowerGrid) {
  auto pm = Manager("scan_overshoot: 1\n", 0, 200);
  ASSERT_TRUE(pm) << error_;
  ASSERT_EQ(Generate(*pm, 3, {20, 20}, {180, 180}), "");
  EXPECT_EQ(pm->Overshoot(), 21);
  TearDown();
  SetUp();
  pm = Manager("", 0, 100);
  ASSERT_TRUE(pm) << error_;
  ASSERT_EQ(Generate(*pm, 3, {0, 0}, {100, 100}), "");
  EXPECT_EQ(pm->Overshoot(), 0);
  for (const auto& rp : pm->RapidPath()) EXPECT_TRUE(rp.is_probe_point);
}

TEST_F(ProbeManagerTest, RapidPathsProbeTheStandardPathInItsOrder) {
  struct Case {
    std::string options;
    int count;
  };
  const Case cases[] = {
      {"", 3},
      {"scan_overshoot: 1\n", 4},
      {"scan_overshoot: 6\nzero_reference_position: 150, 150\n", 3},
      // Four substitutes in the middle of a row, with and without overshoot.
      {"faulty_region_1_min: 40, 40\nfaulty_region_1_max: 60, 60\n", 3},
      {"scan_overshoot: 4\nfaulty_region_1_min: 40, 40\nfaulty_region_1_max: 60, 60\n", 3},
      // Substitutes at the start of a row (a direction change into the region): two,
      // three and four of them.
      {"faulty_region_1_min: 90, 40\nfaulty_region_1_max: 110, 60\n", 3},
      {"scan_overshoot: 3\nfaulty_region_1_min: 90, 45\nfaulty_region_1_max: 105, 55\n", 3},
      {"faulty_region_1_min: 95, 45\nfaulty_region_1_max: 100, 55\n", 3},
      {"scan_overshoot: 2\nfaulty_region_1_min: 95, 45\nfaulty_region_1_max: 100, 55\n", 3},
      {"scan_overshoot: 5\nfaulty_region_1_min: 95, 45\nfaulty_region_1_max: 100, 55\n", 3},
      // Two substitutes at a corner of the mesh.
      {"faulty_region_1_min: -5, -5\nfaulty_region_1_max: 10, 10\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto pm = Manager(c.options, 0, 200);
    ASSERT_TRUE(pm) << error_;
    ASSERT_EQ(Generate(*pm, c.count, {0, 0}, {100, 100}), "");
    EXPECT_EQ(ProbePoints(pm->RapidPath()), pm->GetStdPath());
    if (c.options.find("95, 45") != std::string::npos) {
      ASSERT_EQ(pm->GetSubstitutes().size(), 1u);
      EXPECT_EQ(pm->GetSubstitutes().at(3).size(), 4u);
    }
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace zelto::bed_mesh
