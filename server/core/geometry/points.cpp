/*
 * Implements the point operations, their text and JSON forms, and two circle fits.
 * FitCircleCenterLeastSquares solves for the centre directly from sums over the points;
 * FitCircleCenterKnownRadius starts from that centre and moves it step by step until the distances
 * agree with the given radius as well as they can. Both report bad input as a kCircleFitError.
 */
#include "server/core/geometry/points.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace varnod::geometry {

namespace {

constexpr char kTooFewPoints[] = "at least 3 points are required for circle fitting";
constexpr char kCollinear[] = "cannot compute circumcenter for collinear points";
constexpr char kBadRadius[] = "circle radius must be positive";

// The shortest decimal text that reads back to `v`, in plain notation unless the
// decimal exponent is below -4 or at least 21 (then 1e+21, 1.5e-05).
std::string NumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back exactly. The code below
  // only moves the point: 1234.5678 arrives as "1.2345678e+03" and is split into digits "12345678"
  // and exp 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  const std::string_view exp_text = sci.substr(e + 1);
  // from_chars takes a minus sign but refuses a plus, so the plus is stepped over.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exp);
  const int n = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    // The exponent has at least two digits, as in 1e-05.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  } else if (exp < 0) {
    // For 0.00012 the digits are "12" and exp is -4, so three zeros go between the point and the
    // digits.
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (n <= exp + 1) {
    // Whole numbers are padded up to the units place: 1e20 has one digit and exp 20, so 20 zeros
    // follow.
    out += digits + std::string(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
           digits.substr(static_cast<std::size_t>(exp + 1));
  }
  return out;
}

// A missing or null key leaves `out` untouched, so a freshly made point keeps its 0 there; another
// type is left to get_to.
template <typename J>
void ReadNumber(const J& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

double Point2D::Distance(const Point2D& q) const { return std::hypot(q.X - X, q.Y - Y); }

bool Point2D::IsCloseEnough(const Point2D& q, double tolerance) const {
  return Distance(q) < tolerance;
}

Point2D Point2D::Rotate(double angle) const {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  return {X * c - Y * s, X * s + Y * c};
}

Point2D Point2D::Normalize() const {
  // hypot avoids squaring the coordinates directly, which would overflow for values such as 1e200.
  const double length = std::hypot(X, Y);
  if (length == 0) return {0, 0};
  return {X / length, Y / length};
}

std::string Point2D::ToString() const {
  return "X: " + NumberText(X) + " Y: " + NumberText(Y) + "\n";
}

void to_json(common::Json& j, const Point2D& p) { j = common::Json{{"x", p.X}, {"y", p.Y}}; }
void from_json(const common::Json& j, Point2D& p) {
  ReadNumber(j, "x", p.X);
  ReadNumber(j, "y", p.Y);
}
void to_json(common::Json& j, const Point3D& p) {
  j = common::Json{{"x", p.X}, {"y", p.Y}, {"z", p.Z}};
}
void from_json(const common::Json& j, Point3D& p) {
  ReadNumber(j, "x", p.X);
  ReadNumber(j, "y", p.Y);
  ReadNumber(j, "z", p.Z);
}
void to_json(common::Json& j, const Point3DnF& p) {
  j = common::Json{{"x", p.X}, {"y", p.Y}, {"z", p.Z}, {"f", p.F}};
}
void from_json(const common::Json& j, Point3DnF& p) {
  ReadNumber(j, "x", p.X);
  ReadNumber(j, "y", p.Y);
  ReadNumber(j, "z", p.Z);
  ReadNumber(j, "f", p.F);
}

common::Result<Point2D> FitCircleCenterLeastSquares(const std::vector<Point2D>& points) {
  if (points.size() < 3) return common::Fail(kCircleFitError, kTooFewPoints);

  double mean_x = 0;
  double mean_y = 0;
  for (const Point2D& p : points) {
    mean_x += p.X;
    mean_y += p.Y;
  }
  const double n = static_cast<double>(points.size());
  mean_x /= n;
  mean_y /= n;

  // Measured from the mean, the sums of u and of v are zero, which removes the linear terms and
  // leaves two equations for the centre.
  double suu = 0, svv = 0, suv = 0, suuu = 0, svvv = 0, suvv = 0, svuu = 0;
  for (const Point2D& p : points) {
    const double u = p.X - mean_x;
    const double v = p.Y - mean_y;
    suu += u * u;
    svv += v * v;
    suv += u * v;
    suuu += u * u * u;
    svvv += v * v * v;
    suvv += u * v * v;
    svuu += v * u * u;
  }

  // Zero when the points lie on one line: (0,0), (1,1), (2,2) give suu = svv = suv = 2, so 2 * 2 -
  // 2 * 2 = 0.
  const double det = suu * svv - suv * suv;
  if (std::abs(det) < 1e-12) return common::Fail(kCircleFitError, kCollinear);

  const double g = (suuu + suvv) / 2;
  const double h = (svvv + svuu) / 2;
  // Cramer's rule for suu*uc + suv*vc = g and suv*uc + svv*vc = h. The result is relative to the
  // mean, which is added back on return.
  const double uc = (svv * g - suv * h) / det;
  const double vc = (suu * h - suv * g) / det;
  return Point2D{mean_x + uc, mean_y + vc};
}

common::Result<Point2D> FitCircleCenterKnownRadius(const std::vector<Point2D>& points,
                                                   double radius) {
  if (points.size() < 3) return common::Fail(kCircleFitError, kTooFewPoints);
  // NaN needs the isfinite test, because NaN <= 0 is false.
  if (!std::isfinite(radius) || radius <= 0) return common::Fail(kCircleFitError, kBadRadius);

  Point2D centre = TRY(FitCircleCenterLeastSquares(points));

  // If the steps have not become tiny after 20 rounds, the last centre is still returned as a
  // success.
  for (int iteration = 0; iteration < 20; ++iteration) {
    double sxx = 0, syy = 0, sxy = 0, sxr = 0, syr = 0;
    for (const Point2D& p : points) {
      const double d = std::hypot(p.X - centre.X, p.Y - centre.Y);
      // A point on the centre has no direction to pull the centre in.
      if (d < 1e-8) continue;
      // Positive outside the circle, negative inside. A point 0.5 off gets weight 0.4 below, so
      // its pull w * r is held at 0.2.
      const double r = d - radius;
      // Far-off points (a bad touch, a chip on the nozzle) count less the farther
      // they are, so one outlier cannot drag the centre.
      const double w = std::abs(r) > 0.2 ? 0.2 / std::abs(r) : 1.0;
      // The derivative of d by the centre's position: moving the centre towards the point shortens
      // d, hence the minus.
      const double jx = -(p.X - centre.X) / d;
      const double jy = -(p.Y - centre.Y) / d;
      sxx += w * jx * jx;
      syy += w * jy * jy;
      sxy += w * jx * jy;
      sxr += w * jx * r;
      syr += w * jy * r;
    }

    const double det = sxx * syy - sxy * sxy;
    if (std::abs(det) < 1e-12) return common::Fail(kCircleFitError, kCollinear);

    // Solves the weighted 2x2 normal equations for the step that cancels the residuals to first
    // order.
    const double step_x = (syr * sxy - syy * sxr) / det;
    const double step_y = (sxr * sxy - sxx * syr) / det;
    centre.X += step_x;
    centre.Y += step_y;
    if (std::hypot(step_x, step_y) < 1e-8) break;
  }
  return centre;
}

}  // namespace varnod::geometry
