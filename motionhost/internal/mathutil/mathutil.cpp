/*
 * Implements the solvers on top of the small matrix products: SolveLinearEquations and
 * PseudoInverse form the normal equations with MatTransp and MatMulTransp and hand them to
 * GaussianSolve, whose empty result they pass on. Trilateration stands apart, working on Vec3 with
 * the local helpers and reporting its failures as errors. No state is kept between calls.
 */
#include "motionhost/internal/mathutil/mathutil.h"

#include <cmath>
#include <cstdlib>
#include <utility>

namespace zelto::mathutil {

namespace {

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 Add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 Scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double Magnitude2(const Vec3& a) { return Dot(a, a); }
Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace

Matrix MatTransp(const Matrix& a) {
  // The column count is read from the first row, so the rows must be equally long. A matrix with
  // rows but no columns also gives an empty one.
  if (a.empty() || a.front().empty()) return {};
  Matrix out(a.front().size(), std::vector<double>(a.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t j = 0; j < a.size(); ++j) out[i][j] = a[j][i];
  }
  return out;
}

Matrix MatMatMul(const Matrix& a, const Matrix& b) {
  if (a.empty() || b.empty() || a.front().size() != b.size() || b.front().empty()) return {};
  const Matrix bt = MatTransp(b);
  Matrix out(a.size(), std::vector<double>(bt.size()));
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < bt.size(); ++j) {
      double sum = 0;
      for (std::size_t k = 0; k < a[i].size(); ++k) sum += a[i][k] * bt[j][k];
      out[i][j] = sum;
    }
  }
  return out;
}

Matrix MatMulTransp(const Matrix& a) {
  const std::size_t n = a.size();
  Matrix res(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    // Only the lower triangle is summed; the second pass copies it upwards, so mirrored entries
    // are identical and not two separately rounded sums.
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = 0;
      for (std::size_t k = 0; k < a[i].size(); ++k) sum += a[i][k] * a[j][k];
      res[i][j] = sum;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) res[i][j] = res[j][i];
  }
  return res;
}

// Needs a square matrix and one row of rhs per row of it. Step i scales row i to an implied 1 in
// column i and removes that column from the rows above, then x[0] onwards follow by substitution.
// For {{2,1},{1,3}} and {{3},{5}}: pivot 3 leaves row 1 as 1/3 | 5/3 and row 0 as 5/3 | 4/3, so
// x[0] = 0.8 and x[1] = 5/3 - 0.8/3 = 1.4.
Matrix GaussianSolve(const Matrix& a, const Matrix& rhs, bool allow_underdetermined) {
  Matrix m = a;
  Matrix res = rhs;
  const std::size_t n = a.size();
  for (std::size_t i = n; i-- > 0;) {
    // The first of equal candidates wins.
    std::size_t pivot = i;
    // Below any magnitude, so a column of zeros still picks a row; a NaN never compares greater
    // and is passed over.
    double best = -1;
    for (std::size_t row = 0; row <= i; ++row) {
      const double v = std::fabs(m[row][i]);
      if (v > best) {
        best = v;
        pivot = row;
      }
    }
    if (pivot != i) {
      std::swap(m[i], m[pivot]);
      std::swap(res[i], res[pivot]);
    }
    const double d = m[i][i];
    // Left at 0 for a vanishing pivot, it clears the row on both sides, so eliminating with that
    // row changes no other.
    double factor = 0;
    if (std::fabs(d) < 1e-10) {
      if (!allow_underdetermined) return {};
    } else {
      factor = 1.0 / d;
    }
    std::vector<double> row_i(i);
    for (std::size_t k = 0; k < i; ++k) row_i[k] = m[i][k] * factor;
    std::vector<double> res_i(res[i].size());
    for (std::size_t k = 0; k < res_i.size(); ++k) res_i[k] = res[i][k] * factor;
    m[i] = row_i;
    res[i] = res_i;
    for (std::size_t r = 0; r < i; ++r) {
      const double c = m[r][i];
      std::vector<double> mr(i);
      for (std::size_t k = 0; k < i; ++k) mr[k] = m[r][k] - c * row_i[k];
      std::vector<double> rr(res[r].size());
      for (std::size_t k = 0; k < rr.size(); ++k) rr[k] = res[r][k] - c * res_i[k];
      m[r] = std::move(mr);
      res[r] = std::move(rr);
    }
  }
  // Transposing a matrix without columns would lose its row count, so it is returned as it is.
  if (res.empty() || res.front().empty()) return res;
  // Row i of m now holds L[i][0 … i-1] of x[i] + Σ L[i][k]·x[k] = res[i].
  Matrix cols = MatTransp(res);
  for (auto& x : cols) {
    // x[0] is final already, and each later x[i] uses only entries corrected before it.
    for (std::size_t i = 1; i < n; ++i) {
      double sum = 0;
      for (std::size_t k = 0; k < i; ++k) sum += m[i][k] * x[k];
      x[i] = x[i] - sum;
    }
  }
  return MatTransp(cols);
}

// The pivot limit applies to the squared system: a single column of length 1e-6 gives a pivot of
// 1e-12 and counts as singular.
Matrix PseudoInverse(const Matrix& m) {
  const Matrix mt = MatTransp(m);
  return GaussianSolve(MatMulTransp(mt), mt, false);
}

Matrix SolveLinearEquations(const Matrix& eqs, const Matrix& ans, bool allow_underdetermined) {
  const Matrix eqst = MatTransp(eqs);
  return GaussianSolve(MatMulTransp(eqst), MatMatMul(eqst, ans), allow_underdetermined);
}

// Solves in a frame with its origin at the first centre, ex towards the second and ey in the plane
// of all three. Centres (0,0,0), (10,0,0), (0,10,0) with 75 each give x = 100/20 = 5, y = 100/20 =
// 5 and z2 = 75 - 25 - 25 = 25, hence (5, 5, -5).
common::Result<Vec3> Trilateration(const std::vector<Vec3>& centres, const std::vector<double>& radius2) {
  if (centres.size() != 3 || radius2.size() != 3) {
    return common::Fail(common::Error("trilateration requires three spheres"));
  }
  const Vec3& s1 = centres[0];
  const Vec3 s21 = Sub(centres[1], s1);
  const Vec3 s31 = Sub(centres[2], s1);
  const double d = std::sqrt(Magnitude2(s21));
  if (d == 0) return common::Fail(common::Error("trilateration: first and second spheres coincide"));
  const Vec3 ex = Scale(s21, 1.0 / d);
  const double i = Dot(ex, s31);
  const Vec3 vect_ey = Sub(s31, Scale(ex, i));
  const double ey_len = std::sqrt(Magnitude2(vect_ey));
  if (ey_len == 0) return common::Fail(common::Error("trilateration: sphere centers are collinear"));
  const Vec3 ey = Scale(vect_ey, 1.0 / ey_len);
  const Vec3 ez = Cross(ex, ey);
  const double j = Dot(ey, s31);
  if (j == 0) return common::Fail(common::Error("trilateration: sphere centers are collinear"));
  // The radii arrive squared and enter the formulas as they are; i and j are the third centre's
  // coordinates in the frame.
  const double r1 = radius2[0], r2 = radius2[1], r3 = radius2[2];
  const double x = (r1 - r2 + d * d) / (2 * d);
  const double y = (r1 - r3 - x * x + (x - i) * (x - i) + j * j) / (2 * j);
  const double z2 = r1 - x * x - y * y;
  // Zero is accepted: the spheres then meet in a single point.
  if (z2 < 0) return common::Fail(common::Error("trilateration: spheres do not intersect"));
  return Sub(Add(Add(s1, Scale(ex, x)), Scale(ey, y)), Scale(ez, std::sqrt(z2)));
}

}  // namespace zelto::mathutil
