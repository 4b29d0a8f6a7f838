#include "motionhost/internal/extras/bed_mesh/zmesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "common/format.h"

namespace zelto::bed_mesh {
namespace {

MeshParams Params(int xc, int yc, int pps, const std::string& algo, double lo = 0, double hi = 100,
                  double tension = 0.2) {
  MeshParams p;
  p.MinX = p.MinY = lo;
  p.MaxX = p.MaxY = hi;
  p.XCount = xc;
  p.YCount = yc;
  p.MeshXPPS = p.MeshYPPS = pps;
  p.Algo = algo;
  p.Tension = tension;
  return p;
}

// The probed matrix of f over the grid of `p`.
Matrix Sample(const MeshParams& p, const std::function<double(double, double)>& f) {
  Matrix m;
  for (int r = 0; r < p.YCount; ++r) {
    std::vector<double> row;
    for (int c = 0; c < p.XCount; ++c) {
      row.push_back(f(p.MinX + c * (p.MaxX - p.MinX) / (p.XCount - 1), p.MinY + r * (p.MaxY - p.MinY) / (p.YCount - 1)));
    }
    m.push_back(row);
  }
  return m;
}

TEST(ZMesh, NamesAndGridGeometry) {
  ZMesh named(Params(3, 3, 2, "lagrange"), std::string("default"));
  EXPECT_EQ(named.GetProfileName(), "default");
  // Unnamed meshes share one counter, printed in upper-case hexadecimal.
  ZMesh first(Params(3, 3, 2, "lagrange"), std::nullopt);
  ASSERT_TRUE(first.GetProfileName().starts_with("adaptive-"));
  const unsigned long n = std::stoul(first.GetProfileName().substr(9), nullptr, 16);
  for (unsigned long i = 1; i <= 16; ++i) {
    ZMesh next(Params(3, 3, 2, "lagrange"), i % 2 ? std::optional<std::string>() : std::optional<std::string>(""));
    EXPECT_EQ(next.GetProfileName(), common::Sprintf("adaptive-%X", n + i));
  }

  MeshParams p = Params(5, 3, 2, "lagrange", 10, 190);
  ZMesh m(p, std::string("x"));
  EXPECT_EQ(m.MeshXCount(), 13);
  EXPECT_EQ(m.MeshYCount(), 7);
  EXPECT_DOUBLE_EQ(m.GetXCoordinate(1), 25);
  EXPECT_DOUBLE_EQ(m.GetXCoordinate(12), 190);
  // Before building every lookup reads 0 and the matrices are one empty row.
  EXPECT_EQ(m.CalcZ(50, 50), 0);
  EXPECT_EQ(m.GetMeshMatrix(), Matrix{{}});
  EXPECT_EQ(m.GetProbedMatrix(), Matrix{{}});
  EXPECT_EQ(m.GetZRange(), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(m.ProbedMatrixText(), "bed_mesh: bed has not been probed");
  EXPECT_EQ(m.MeshText(), "bed_mesh: Z Mesh not generated");
}

TEST(ZMesh, BuildRejectsMatricesOfTheWrongShapeAndUnknownAlgorithms) {
  struct Case {
    MeshParams params;
    Matrix probed;
    std::string want;
  };
  const Case cases[] = {
      {Params(3, 5, 0, "direct"), Matrix(4, std::vector<double>(3)),
       "bed_mesh: invalid probed matrix size, rows: 4, expected: 5"},
      {Params(3, 3, 0, "direct"), {{0, 0, 0}, {0, 0}, {0}}, "bed_mesh: invalid probed matrix size, columns: 2, expected: 3"},
      {Params(3, 3, 2, "spline"), Matrix(3, std::vector<double>(3)), "bed_mesh: Unknown algorithm <spline>"},
      // Two probed points give no four control points along that axis.
      {Params(2, 4, 2, "bicubic"), Matrix(4, std::vector<double>(2)), "bed_mesh: Error finding x control points"},
  };
  for (const Case& c : cases) {
    ZMesh m(c.params, std::string("p"));
    auto st = m.BuildMesh(c.probed);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(st.error().Is(kBedMeshError));
    const common::Error cmd = CommandErrorFromBedMesh(st.error());
    EXPECT_TRUE(cmd.Is(errors::kCommandError));
    EXPECT_EQ(cmd.Message(), c.want);
    EXPECT_EQ(cmd.Format(), st.error().Format());
  }
  const common::Error other = errors::NewConfigError("other");
  EXPECT_FALSE(CommandErrorFromBedMesh(other).Is(errors::kCommandError));
}

TEST(ZMesh, InterpolationsReproduceWhatTheyCanRepresent) {
  // Lagrange through four points per axis is exact for a polynomial of degree three.
  auto cubic = [](double x, double y) { return 1e-6 * x * x * x - 2e-4 * x * x + 0.01 * y + 3e-5 * x * y; };
  MeshParams lp = Params(4, 4, 2, "lagrange");
  ZMesh lagrange(lp, std::string("l"));
  ASSERT_TRUE(lagrange.BuildMesh(Sample(lp, cubic)).has_value());
  const Matrix lm = lagrange.GetMeshMatrix();
  ASSERT_EQ(lm.size(), 10u);
  for (int j = 0; j < 10; ++j) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_NEAR(lm[j][i], cubic(lagrange.GetXCoordinate(i), lagrange.GetYCoordinate(j)), 2e-6) << i << "," << j;
    }
  }
  // A flat row stays flat under either interpolation.
  for (const char* algo : {"lagrange", "bicubic"}) {
    MeshParams p = Params(5, 5, 3, algo);
    ZMesh flat(p, std::string("f"));
    ASSERT_TRUE(flat.BuildMesh(Sample(p, [](double, double) { return 0.125; })).has_value());
    for (const auto& row : flat.GetMeshMatrix()) {
      for (double v : row) EXPECT_EQ(v, 0.125) << algo;
    }
  }
  // Bicubic with tension 0 is the smoothstep blend between the two neighbours.
  MeshParams bp = Params(4, 4, 3, "bicubic", 0, 90, 0.0);
  ZMesh bicubic(bp, std::string("b"));
  ASSERT_TRUE(bicubic.BuildMesh(Sample(bp, [](double x, double) { return x < 15 ? 0.0 : 1.0; })).has_value());
  const Matrix bm = bicubic.GetMeshMatrix();
  for (int i = 0; i <= 4; ++i) {
    const double t = i / 4.0;
    EXPECT_NEAR(bm[0][i], 3 * t * t - 2 * t * t * t, 1e-6) << i;
  }
}

TEST(ZMesh, LookupClampsToTheEdgesAndFollowsTheOffsets) {
  MeshParams p = Params(3, 3, 0, "direct", 0, 100);
  ZMesh m(p, std::string("d"));
  ASSERT_TRUE(m.BuildMesh({{0, 0.1, 0.2}, {0.3, 0.4, 0.5}, {0.6, 0.7, 0.8}}).has_value());
  struct Case {
    double x, y, want;
  };
  const Case cases[] = {
      {50, 50, 0.4},      {0, 0, 0},      {100, 100, 0.8}, {25, 0, 0.05},   {50, 25, 0.25},
      {-40, 0, 0},        {-40, -40, 0},  {160, 0, 0.2},   {160, 160, 0.8}, {75, 150, 0.75},
      {NAN, 0, 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(m.CalcZ(c.x, c.y), c.want, 1e-12) << c.x << "," << c.y;
  const double plain = m.CalcZ(55, 30);
  m.SetMeshOffsets(-5, std::nullopt);
  EXPECT_NEAR(m.CalcZ(60, 30), plain, 1e-12);
  m.SetMeshOffsets(std::nullopt, 10);
  EXPECT_EQ(m.GetMeshOffsets(), (std::pair<double, double>{-5, 10}));
  EXPECT_NEAR(m.CalcZ(60, 20), plain, 1e-12);
}

TEST(ZMesh, ZeroReferenceShiftsBothMatricesOnce) {
  MeshParams p = Params(3, 3, 0, "direct", 0, 100);
  ZMesh m(p, std::string("d"));
  ASSERT_TRUE(m.BuildMesh({{0, 0.1, 0.2}, {0.3, 0.4, 0.5}, {0.6, 0.7, 0.8}}).has_value());
  m.SetZeroReference(50, 50);
  EXPECT_EQ(m.GetProbedMatrix(), (Matrix{{-0.4, -0.3, -0.2}, {-0.1, 0, 0.1}, {0.2, 0.3, 0.4}}));
  EXPECT_EQ(m.GetMeshMatrix(), m.GetProbedMatrix());
  EXPECT_NEAR(m.CalcZ(50, 50), 0, 1e-15);
  EXPECT_EQ(m.GetZRange().first, -0.4);
}

TEST(ZMesh, Texts) {
  MeshParams p = Params(2, 2, 0, "direct", 10, 190);
  ZMesh m(p, std::string("default"));
  ASSERT_TRUE(m.BuildMesh({{0.004, 0.006}, {0.004, 0.006}}).has_value());
  EXPECT_EQ(m.GetZAverage(), 0.01);
  EXPECT_EQ(m.ProbedMatrixText(), "Mesh Leveling Probed Z positions:\n 0.004000 0.006000\n 0.004000 0.006000\n");
  ZMesh tilted(p, std::string("default"));
  ASSERT_TRUE(tilted.BuildMesh({{-0.02, 0.0125}, {0.03, 0.1}}).has_value());
  tilted.SetMeshOffsets(1.5, std::nullopt);
  EXPECT_EQ(tilted.MeshText(5.9),
            "Mesh X,Y: 2,2\nSearch Height: 5\nMesh Offsets: X=1.5000, Y=0.0000\nMesh Average: 0.03\n"
            "Mesh Range: min=-0.0200 max=0.1000\nInterpolation Algorithm: direct\nMeasured points:\n"
            "  0.030000  0.100000\n  -0.020000  0.012500\n");
  EXPECT_EQ(tilted.MeshText().find("Search Height"), std::string::npos);
}

TEST(MeshParams, ItemsFollowTheirKeyOrder) {
  MeshParams p = Params(3, 4, 2, "bicubic", 10, 190, 0.5);
  auto keys = [](const MeshParams& params) {
    std::string out;
    for (const auto& item : params.Items()) out += item.key + "=" + PyStrValue(item.value) + " ";
    return out;
  };
  EXPECT_EQ(keys(p), "min_x=10.0 max_x=190.0 min_y=10.0 max_y=190.0 x_count=3 y_count=4 mesh_x_pps=2 "
                     "mesh_y_pps=2 algo=bicubic tension=0.5 ");
  p.order = kCalibrationKeyOrder;
  EXPECT_TRUE(keys(p).starts_with("x_count=3 y_count=4 mesh_x_pps=2 mesh_y_pps=2 algo=bicubic tension=0.5 min_x="));
  EXPECT_EQ(p.AsMap().size(), 10u);
  EXPECT_EQ(p.AsMap().entries().front().first, "min_x");
}

}  // namespace
}  // namespace zelto::bed_mesh
