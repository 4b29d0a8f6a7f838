// The one text form of numbers, points and matrices in the bed mesh's replies, logs,
// dumps and saved profiles, and the small numeric helpers the mesh, the calibration and
// the probe manager share. Numbers print as the shortest decimal that reads back to the
// same double (1.0, 0.005, 1e-05, 1.5e+16, nan, -0.0), tuples in parentheses, lists in
// square brackets.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/value/value.h"

namespace zelto::bed_mesh {

using Point = std::pair<double, double>;
using Matrix = std::vector<std::vector<double>>;

std::string PyFloatRepr(double v);
// None, decimal integers, True/False, numbers as PyFloatRepr, text unchanged; anything
// else in a plain default form.
std::string PyStrValue(const value::Value& v);
// [a, b] and (a, b).
std::string PyFloatSliceRepr(const std::vector<double>& v);
std::string PyFloatTupleRepr(const std::vector<double>& v);
// [(x, y), ...] and [[x, y], ...].
std::string PyCoordListRepr(const std::vector<Point>& points);
std::string PyCoordMatrixRepr(const std::vector<Point>& points);
// [[a, b], [c, d]].
std::string PyMatrixRepr(const Matrix& m);

// The double written with exactly `digits` decimals (correctly rounded, an exact tie to
// the even digit) and read back; non-finite values unchanged.
double PyRound(double v, int digits);
bool IsClose(double a, double b, double rel_tol, double abs_tol);
double Constrain(double v, double lo, double hi);

}  // namespace zelto::bed_mesh
