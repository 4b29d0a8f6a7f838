// Dense linear algebra on lists of doubles for the kinematic models and the calibration
// tools: products, Gaussian elimination with partial pivoting, a left pseudo-inverse,
// least squares through the normal equations, and the trilateration of three spheres.
//
// Every operation is a pure function on new lists; an empty matrix (no rows) is how the
// operations without an error result report failure. The summation orders are fixed,
// so results are the same on every machine.
#pragma once

#include <array>
#include <vector>

#include "common/error.h"

namespace zelto::mathutil {

using Matrix = std::vector<std::vector<double>>;
using Vec3 = std::array<double, 3>;

Matrix MatTransp(const Matrix& a);
// a·b, or empty for operands that do not fit.
Matrix MatMatMul(const Matrix& a, const Matrix& b);
// a·aᵀ, exactly symmetric.
Matrix MatMulTransp(const Matrix& a);
// X with a·X = rhs, eliminating from the last column backwards; empty when a pivot's
// magnitude is below 1e-10, unless under-determined systems are allowed, where that
// unknown comes out as 0.
Matrix GaussianSolve(const Matrix& a, const Matrix& rhs, bool allow_underdetermined);
// (mᵀ·m)⁻¹·mᵀ, or empty.
Matrix PseudoInverse(const Matrix& m);
// The least-squares solution of eqs·X = ans, or empty.
Matrix SolveLinearEquations(const Matrix& eqs, const Matrix& ans, bool allow_underdetermined);
// The point at the given squared distances from three centres, on the negative side of
// the plane normal (ex × ey); the lower point for centres running counter-clockwise seen
// from above.
common::Result<Vec3> Trilateration(const std::vector<Vec3>& centres, const std::vector<double>& radius2);

}  // namespace zelto::mathutil
