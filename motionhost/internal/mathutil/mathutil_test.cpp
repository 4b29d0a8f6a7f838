/*
 * Checks the matrix operations on small systems that can be worked by hand, with an empty matrix
 * as the sign of a refused input. Trilateration is checked against one known point and against the
 * text of each of its errors.
 */
#include "motionhost/internal/mathutil/mathutil.h"

#include <gtest/gtest.h>

namespace zelto::mathutil {
namespace {

// The shape checks stop this helper before it indexes past a short row, but they return only from
// here; the calling test goes on.
void ExpectNear(const Matrix& got, const Matrix& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size()) << "row " << i;
    for (std::size_t j = 0; j < want[i].size(); ++j) EXPECT_NEAR(got[i][j], want[i][j], 1e-12) << i << "," << j;
  }
}

TEST(MathUtil, ProductsAndShapes) {
  const Matrix a{{1, 2, 3}, {4, 5, 6}};
  const Matrix b{{1, 0}, {0, 1}, {1, 1}};
  // First row: 1·1 + 2·0 + 3·1 = 4 and 1·0 + 2·1 + 3·1 = 5.
  ExpectNear(MatMatMul(a, b), {{4, 5}, {10, 11}});
  // Three columns do not fit two rows.
  EXPECT_TRUE(MatMatMul(a, Matrix{{1, 0}, {0, 1}}).empty());
  EXPECT_TRUE(MatMatMul({}, b).empty());
  const Matrix sym = MatMulTransp(b);
  ASSERT_EQ(sym.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Compared exactly, without a tolerance, because one triangle is a copy of the other.
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(sym[i][j], sym[j][i]);
  }
  ExpectNear(MatTransp(a), {{1, 4}, {2, 5}, {3, 6}});
  ExpectNear(PseudoInverse({{1, 0}, {0, 1}, {0, 0}}), {{1, 0, 0}, {0, 1, 0}});
}

TEST(MathUtil, GaussianSolvePivotsAndUnderdeterminedSystems) {
  ExpectNear(GaussianSolve({{2, 1}, {1, 3}}, {{3}, {5}}, false), {{0.8}, {1.4}});
  // Each column of the right-hand side is solved on its own; for the second, 2·0.6 - 0.2 = 1 and
  // 0.6 - 3·0.2 = 0.
  ExpectNear(GaussianSolve({{2, 1}, {1, 3}}, {{3, 1}, {5, 0}}, false), {{0.8, 0.6}, {1.4, -0.2}});
  EXPECT_TRUE(GaussianSolve({{1, 2}, {2, 4}}, {{1}, {2}}, false).empty());
  // With the vanishing pivot allowed, its unknown comes out as 0 and the rest still fits.
  const Matrix x = GaussianSolve({{1, 2}, {2, 4}}, {{1}, {2}}, true);
  ASSERT_EQ(x.size(), 2u);
  EXPECT_NEAR(1 * x[0][0] + 2 * x[1][0], 1, 1e-12);
  // Elimination leaves 1 - 2·0.5 = 0 as the last pivot, so the first unknown is the one dropped;
  // the check accepts either.
  EXPECT_TRUE(x[0][0] == 0 || x[1][0] == 0);
  // The pivot limit: 1e-10 still solves, below it is singular.
  EXPECT_FALSE(GaussianSolve({{1e-10}}, {{1}}, false).empty());
  EXPECT_TRUE(GaussianSolve({{9.9e-11}}, {{1}}, false).empty());
}

TEST(MathUtil, LeastSquaresFitsAPlane) {
  // z = 0.1 + 0.001·x + 0.002·y through three exact points, then a fourth noisy one.
  ExpectNear(SolveLinearEquations({{1, 0, 0}, {1, 100, 0}, {1, 0, 100}}, {{0.1}, {0.2}, {0.3}}, false),
             {{0.1}, {0.001}, {0.002}});
  const Matrix fit = SolveLinearEquations({{1, 0}, {1, 1}, {1, 2}}, {{0}, {1}, {5}}, false);
  // The fitted values are -0.5, 2 and 4.5, so the residuals 0.5, -1 and 0.5 add up to zero.
  ExpectNear(fit, {{-0.5}, {2.5}});
  // Points on one line: no plane, unless under-determined systems are allowed.
  const Matrix line{{1, 0, 0}, {1, 50, 50}, {1, 100, 100}};
  // The second and third columns are equal, which makes the normal equations singular.
  EXPECT_TRUE(SolveLinearEquations(line, {{0}, {1}, {2}}, false).empty());
  EXPECT_FALSE(SolveLinearEquations(line, {{0}, {1}, {2}}, true).empty());
}

TEST(MathUtil, Trilateration) {
  const std::vector<Vec3> centres{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
  // (5, 5, 5) has the same distances, so the sign of the last coordinate checks which of the two
  // points is chosen.
  auto p = Trilateration(centres, {75, 75, 75});
  ASSERT_TRUE(p.has_value());
  EXPECT_NEAR((*p)[0], 5, 1e-12);
  EXPECT_NEAR((*p)[1], 5, 1e-12);
  EXPECT_NEAR((*p)[2], -5, 1e-12);
  struct Case {
    std::vector<Vec3> centres;
    std::vector<double> r2;
    std::string want;
  };
  const Case cases[] = {
      {centres, {1, 1, 1}, "trilateration: spheres do not intersect"},
      {{{0, 0, 0}, {0, 0, 0}, {0, 10, 0}}, {75, 75, 75}, "trilateration: first and second spheres coincide"},
      {{{0, 0, 0}, {10, 0, 0}, {20, 0, 0}}, {75, 75, 75}, "trilateration: sphere centers are collinear"},
      {{{0, 0, 0}, {10, 0, 0}}, {75, 75}, "trilateration requires three spheres"},
  };
  for (const Case& c : cases) {
    auto r = Trilateration(c.centres, c.r2);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zelto::mathutil
