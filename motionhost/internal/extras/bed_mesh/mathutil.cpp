/*
 * Nested text forms are built by feeding one element formatter to a shared join, so a matrix is a
 * join of rows and a row is a join of numbers. Every number inside them goes through PyFloatRepr,
 * which keeps all forms consistent. The rounding, closeness and clamping helpers are separate from
 * the text code, and nothing here keeps state.
 */
#include "motionhost/internal/extras/bed_mesh/mathutil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/format.h"

namespace zelto::bed_mesh {

namespace {

template <typename T, typename Fn>
std::string Join(const std::vector<T>& items, const char* open, const char* close, Fn&& each) {
  std::string out = open;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += each(items[i]);
  }
  return out + close;
}

}  // namespace

std::string PyFloatRepr(double v) { return common::PyRepr(common::FmtArg(v)); }

std::string PyStrValue(const value::Value& v) {
  switch (v.type()) {
    case value::Value::Type::kNull: return "None";
    case value::Value::Type::kBool: return v.AsBool() ? "True" : "False";
    case value::Value::Type::kInt: return std::to_string(v.AsInt());
    case value::Value::Type::kDouble: return PyFloatRepr(v.AsDouble());
    case value::Value::Type::kText: return v.AsText();
    default: return common::Sprintf("%v", v);
  }
}

std::string PyFloatSliceRepr(const std::vector<double>& v) { return Join(v, "[", "]", PyFloatRepr); }

std::string PyFloatTupleRepr(const std::vector<double>& v) { return Join(v, "(", ")", PyFloatRepr); }

std::string PyCoordListRepr(const std::vector<Point>& points) {
  return Join(points, "[", "]", [](const Point& p) { return PyFloatTupleRepr({p.first, p.second}); });
}

std::string PyCoordMatrixRepr(const std::vector<Point>& points) {
  return Join(points, "[", "]", [](const Point& p) { return PyFloatSliceRepr({p.first, p.second}); });
}

std::string PyMatrixRepr(const Matrix& m) { return Join(m, "[", "]", PyFloatSliceRepr); }

double PyRound(double v, int digits) {
  if (!std::isfinite(v)) return v;
  // printf expands the double's exact value and rounds it to nearest, ties to even.
  char buf[400];
  // The largest doubles take 309 integer digits, so sign, point and terminator leave room for 88
  // decimals; snprintf cuts longer output instead of overrunning.
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return std::strtod(buf, nullptr);
}

// The larger allowance decides. NaN, or two equal infinities, compare as not close because their
// difference is NaN.
bool IsClose(double a, double b, double rel_tol, double abs_tol) {
  return std::fabs(a - b) <= std::max(rel_tol * std::max(std::fabs(a), std::fabs(b)), abs_tol);
}

// The upper bound is applied last and wins when bounds cross: Constrain(0, 3, 1) gives 1.
double Constrain(double v, double lo, double hi) { return std::min(hi, std::max(lo, v)); }

}  // namespace zelto::bed_mesh
