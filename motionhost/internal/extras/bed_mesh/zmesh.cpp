/*
 * Turns a grid of probed Z heights into a finer mesh and answers the Z adjustment at an X,Y
 * position. The ZMesh constructor derives the grid's size and spacing from MeshParams, and
 * BuildMesh checks the probed matrix, stores it and fills the mesh by direct copy, Lagrange or
 * bicubic interpolation. CalcZ then interpolates linearly between the four mesh points around a
 * position, after adding the mesh offsets. BuildMesh has to succeed before SetZeroReference, which
 * shifts both stored matrices. The getters and text reports work on the same two matrices and have
 * a fallback for a mesh that isn't built yet.
 */
#include "motionhost/internal/extras/bed_mesh/zmesh.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/format.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::bed_mesh {

namespace {

// The generated names of meshes that belong to no profile; shared by every mesh of the
// process and never reset, so a restart of the printer objects keeps counting.
std::atomic<std::uint64_t> adaptive_counter{0};

// floor((c − lo) / dist) within 0 … count − 2, and the fraction of the cell, within 0 … 1.
std::pair<int, double> LinearIndex(double c, double lo, double dist, int count) {
  // The cell index is clamped while still a double, so a far-off coordinate can't overflow the
  // cast to int. With lo 0, dist 10 and count 4, c = 25 gives cell 2 and fraction 0.5; c = 35 is
  // held to cell 2 and fraction 1, the edge value.
  const double kd = std::floor((c - lo) / dist);
  int k = 0;
  if (kd >= 0) k = static_cast<int>(std::min(kd, static_cast<double>(std::max(count - 2, 0))));
  const double t = Constrain((c - (lo + k * dist)) / dist, 0.0, 1.0);
  // With a count of 1 the spacing is a division by zero, and 0 times an infinite dist makes the
  // fraction NaN; 0 then selects the single point.
  return {k, std::isnan(t) ? 0.0 : t};
}

// Evaluates at c the one polynomial that passes through all the points. The points must be
// distinct, or den becomes 0. For points 0, 10, 20 with values 0, 1, 0 and c = 5, only the middle
// term counts: (5 · −15) / (10 · −10) = 0.75.
double CalcLagrange(const std::vector<double>& points, const std::vector<double>& values, double c) {
  double total = 0;
  for (std::size_t k = 0; k < points.size(); ++k) {
    double num = 1, den = 1;
    for (std::size_t m = 0; m < points.size(); ++m) {
      if (m == k) continue;
      num *= c - points[m];
      den *= points[k] - points[m];
    }
    total += values[k] * num / den;
  }
  return total;
}

// Interpolates between p[1] (t = 0) and p[2] (t = 1); the outer two values only shape the slopes
// at those ends, scaled by tension. For p = {0, 0, 1, 0}, t = 0.5 and tension 0.2, the slopes are
// 0.2 and 0, and the result is 0.5 + 0.2 · 0.125 = 0.525.
double CardinalSpline(const std::array<double, 4>& p, double t, double tension) {
  const double t2 = t * t, t3 = t2 * t;
  const double m1 = tension * (p[2] - p[0]);
  const double m2 = tension * (p[3] - p[1]);
  const double a = p[1] * (2 * t3 - 3 * t2 + 1);
  const double b = m1 * (t3 - 2 * t2 + t);
  const double c = p[2] * (-2 * t3 + 3 * t2);
  const double d = m2 * (t3 - t2);
  return a + b + c + d;
}

}  // namespace

// Each key here needs a branch in MeshParams::Get, otherwise AsMap stores null for it.
const std::vector<std::string> kProfileOptionKeys = {"min_x",  "max_x",      "min_y",      "max_y", "x_count",
                                                     "y_count", "mesh_x_pps", "mesh_y_pps", "algo",  "tension"};
const std::vector<std::string> kCalibrationKeyOrder = {"x_count", "y_count", "mesh_x_pps", "mesh_y_pps", "algo",
                                                       "tension", "min_x",   "max_x",      "min_y",      "max_y"};

// Walks the cause chain, comparing kinds by address, and converts the first bed mesh error found.
// The result is built from that inner error, not from the errors wrapped around it; a chain
// without one comes back unchanged.
common::Error CommandErrorFromBedMesh(const common::Error& err) {
  for (const common::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (&e->Kind() == &kBedMeshError) return e->AsKind(errors::kCommandError);
  }
  return err;
}

value::Value MeshParams::Get(std::string_view key) const {
  if (key == "min_x") return MinX;
  if (key == "max_x") return MaxX;
  if (key == "min_y") return MinY;
  if (key == "max_y") return MaxY;
  if (key == "x_count") return XCount;
  if (key == "y_count") return YCount;
  if (key == "mesh_x_pps") return MeshXPPS;
  if (key == "mesh_y_pps") return MeshYPPS;
  if (key == "algo") return Algo;
  if (key == "tension") return Tension;
  return {};
}

// The order member decides both the sequence and which keys appear, unlike AsMap, which sets every
// profile key.
std::vector<ParamItem> MeshParams::Items() const {
  std::vector<ParamItem> out;
  for (const std::string& key : order) {
    value::Value v = Get(key);
    if (!v.IsNull()) out.push_back({key, std::move(v)});
  }
  return out;
}

value::Map MeshParams::AsMap() const {
  value::Map out;
  for (const std::string& key : kProfileOptionKeys) out.Set(key, Get(key));
  return out;
}

ZMesh::ZMesh(const MeshParams& params, std::optional<std::string> name) : params_(params) {
  if (name && !name->empty()) {
    name_ = *name;
  } else {
    // fetch_add returns the old count, hence the + 1: the first name is adaptive-1, and the tenth,
    // in hexadecimal, adaptive-A.
    name_ = common::Sprintf("adaptive-%X", adaptive_counter.fetch_add(1) + 1);
  }
  min_x_ = params.MinX;
  max_x_ = params.MaxX;
  min_y_ = params.MinY;
  max_y_ = params.MaxY;
  // Interpolated points go between neighbouring probed ones. With 3 probed points and 2 per
  // segment the axis has 2 · 2 + 3 = 7 mesh points, and x_mult_ = 3 puts the probed ones at
  // indices 0, 3 and 6. Over 60 mm the spacing is 10.
  mesh_x_count_ = params.MeshXPPS * (params.XCount - 1) + params.XCount;
  mesh_y_count_ = params.MeshYPPS * (params.YCount - 1) + params.YCount;
  x_mult_ = params.MeshXPPS + 1;
  y_mult_ = params.MeshYPPS + 1;
  x_dist_ = (max_x_ - min_x_) / (mesh_x_count_ - 1);
  y_dist_ = (max_y_ - min_y_) / (mesh_y_count_ - 1);
  if (logging::Enabled(logging::kDebug)) {
    logging::Debugf("bed_mesh: probe/mesh parameters:");
    for (const ParamItem& item : params.Items()) logging::Debugf("%s :  %s", item.key, PyStrValue(item.value));
    logging::Debugf("bed_mesh: Mesh Min: (%.2f,%.2f) Mesh Max: (%.2f,%.2f)", min_x_, min_y_, max_x_, max_y_);
    logging::Debugf("bed_mesh: Mesh grid size - X:%d, Y:%d", mesh_x_count_, mesh_y_count_);
  }
  // A constructor can't return a status, so a name that matches no branch isn't reported here but
  // by BuildMesh, in its kUnknown case.
  if (params.Algo == "direct") {
    algo_ = Algorithm::kDirect;
  } else if (params.Algo == "bicubic") {
    algo_ = Algorithm::kBicubic;
  } else if (params.Algo == "lagrange") {
    algo_ = Algorithm::kLagrange;
  }
}

// Both dimensions are checked before anything is stored, so a matrix of the wrong size leaves the
// present mesh as it was. Seed and the samplers index by these counts without further checks.
common::Status ZMesh::BuildMesh(Matrix probed) {
  if (static_cast<int>(probed.size()) != params_.YCount) {
    return common::Fail(BedMeshErrorf("bed_mesh: invalid probed matrix size, rows: %d, expected: %d", probed.size(),
                                      params_.YCount));
  }
  for (const auto& row : probed) {
    if (static_cast<int>(row.size()) != params_.XCount) {
      return common::Fail(BedMeshErrorf("bed_mesh: invalid probed matrix size, columns: %d, expected: %d", row.size(),
                                        params_.XCount));
    }
  }
  probed_ = std::move(probed);
  switch (algo_) {
    case Algorithm::kUnknown: return common::Fail(BedMeshErrorf("bed_mesh: Unknown algorithm <%s>", params_.Algo));
    case Algorithm::kDirect: mesh_ = *probed_; break;
    case Algorithm::kLagrange: RETURN_IF_ERROR(SampleLagrange()); break;
    case Algorithm::kBicubic: RETURN_IF_ERROR(SampleBicubic()); break;
  }
  if (logging::Enabled(logging::kDebug)) logging::Debugf("%s", MeshText());
  return common::Ok();
}

// Spreads the probed values over a zeroed full-size grid, at the multiples of the two step sizes.
// The zeros are placeholders that the samplers overwrite; they read only seeded or already
// computed entries.
void ZMesh::Seed() {
  Matrix m(static_cast<std::size_t>(mesh_y_count_), std::vector<double>(static_cast<std::size_t>(mesh_x_count_), 0.0));
  for (int j = 0; j < mesh_y_count_; j += y_mult_) {
    for (int i = 0; i < mesh_x_count_; i += x_mult_) m[j][i] = (*probed_)[j / y_mult_][i / x_mult_];
  }
  mesh_ = std::move(m);
}

common::Status ZMesh::SampleLagrange() {
  Seed();
  Matrix& m = *mesh_;
  std::vector<double> xs, ys;
  for (int i = 0; i < params_.XCount; ++i) xs.push_back(min_x_ + i * x_mult_ * x_dist_);
  for (int i = 0; i < params_.YCount; ++i) ys.push_back(min_y_ + i * y_mult_ * y_dist_);
  std::vector<double> values;
  for (int j = 0; j < mesh_y_count_; j += y_mult_) {
    values.clear();
    for (int k = 0; k < params_.XCount; ++k) values.push_back(m[j][k * x_mult_]);
    for (int i = 0; i < mesh_x_count_; ++i) {
      if (i % x_mult_ == 0) continue;
      m[j][i] = CalcLagrange(xs, values, min_x_ + i * x_dist_);
    }
  }
  // The second pass runs over every column, including those the first pass filled in, so the
  // probed rows must be complete before it starts.
  for (int i = 0; i < mesh_x_count_; ++i) {
    values.clear();
    for (int k = 0; k < params_.YCount; ++k) values.push_back(m[k * y_mult_][i]);
    for (int j = 0; j < mesh_y_count_; ++j) {
      if (j % y_mult_ == 0) continue;
      m[j][i] = CalcLagrange(ys, values, min_y_ + j * y_dist_);
    }
  }
  return common::Ok();
}

// Picks the four probed values around pos and its fraction t within the segment. For n = 7 and
// mult = 2, pos 3 uses indices 0, 2, 4, 6 with t = 0.5. In the first and last segments the end
// point is doubled: pos 1 uses 0, 0, 2, 4 and pos 5 uses 2, 4, 6, 6.
common::Result<std::pair<std::array<double, 4>, double>> ZMesh::ControlPoints(const std::vector<double>& line,
                                                                               int pos, int mult,
                                                                               bool x_axis) const {
  const int n = static_cast<int>(line.size());
  // Index of the last probed point but one, where the final segment begins.
  const int last = n - mult - 1;
  auto fail = [&] {
    return common::Fail(
        BedMeshErrorf(x_axis ? "bed_mesh: Error finding x control points" : "bed_mesh: Error finding y control points"));
  };
  int idx[4];
  double t = 0;
  bool found = false;
  if (pos < mult) {
    idx[0] = 0, idx[1] = 0, idx[2] = mult, idx[3] = 2 * mult;
    t = static_cast<double>(pos) / mult;
    found = true;
  } else if (pos > last) {
    idx[0] = last - mult, idx[1] = last, idx[2] = n - 1, idx[3] = n - 1;
    t = static_cast<double>(pos - last) / mult;
    found = true;
  } else {
    for (int i = mult; i < last; i += mult) {
      // Both comparisons are strict, so an inner pos that is itself a probed point finds no
      // segment and fails; SampleBicubic skips those positions.
      if (i < pos && pos < i + mult) {
        idx[0] = i - mult, idx[1] = i, idx[2] = i + mult, idx[3] = i + 2 * mult;
        t = static_cast<double>(pos - i) / mult;
        found = true;
        break;
      }
    }
  }
  if (!found) return fail();
  std::array<double, 4> p{};
  for (int k = 0; k < 4; ++k) {
    // A grid too small for four control points (two probed points on the axis).
    if (idx[k] < 0 || idx[k] >= n) return fail();
    p[static_cast<std::size_t>(k)] = line[static_cast<std::size_t>(idx[k])];
  }
  return std::make_pair(p, t);
}

common::Status ZMesh::SampleBicubic() {
  Seed();
  Matrix& m = *mesh_;
  for (int j = 0; j < mesh_y_count_; j += y_mult_) {
    for (int i = 0; i < mesh_x_count_; ++i) {
      if (i % x_mult_ == 0) continue;
      auto [p, t] = TRY(ControlPoints(m[j], i, x_mult_, true));
      m[j][i] = CardinalSpline(p, t, params_.Tension);
    }
  }
  std::vector<double> column(static_cast<std::size_t>(mesh_y_count_));
  for (int i = 0; i < mesh_x_count_; ++i) {
    // One copy per column is enough: the loop below writes only interpolated rows, while
    // ControlPoints reads only probed ones.
    for (int j = 0; j < mesh_y_count_; ++j) column[j] = m[j][i];
    for (int j = 0; j < mesh_y_count_; ++j) {
      if (j % y_mult_ == 0) continue;
      auto [p, t] = TRY(ControlPoints(column, j, y_mult_, false));
      m[j][i] = CardinalSpline(p, t, params_.Tension);
    }
  }
  return common::Ok();
}

// Interpolates along X in the two neighbouring rows, then along Y between the results. Corners 0
// and 1 below, 1 and 2 above, with both fractions 0.5, give 0.5 and 1.5, then 1.0. Positions
// outside the grid take the edge value, and without a mesh the result is 0.
double ZMesh::CalcZ(double x, double y) const {
  if (!mesh_) return 0;
  const Matrix& m = *mesh_;
  const auto [k, tx] = LinearIndex(x + offsets_.first, min_x_, x_dist_, mesh_x_count_);
  const auto [l, ty] = LinearIndex(y + offsets_.second, min_y_, y_dist_, mesh_y_count_);
  // A grid of one row or column has no next cell: its edge value holds.
  const int k1 = std::min(k + 1, mesh_x_count_ - 1), l1 = std::min(l + 1, mesh_y_count_ - 1);
  const double z0 = (1 - tx) * m[l][k] + tx * m[l][k1];
  const double z1 = (1 - tx) * m[l1][k] + tx * m[l1][k1];
  return (1 - ty) * z0 + ty * z1;
}

// Reads the height once, before any value changes, then subtracts it from both matrices so that
// the probed points and the mesh keep the same reference. Both matrices must exist, as they're
// dereferenced directly. The position goes through CalcZ, so the mesh offsets apply to it.
void ZMesh::SetZeroReference(double x, double y) {
  const double z0 = CalcZ(x, y);
  logging::Infof("bed_mesh: setting zero reference at (%.2f, %.2f, %.6f)", x, y, z0);
  for (Matrix* m : {&*probed_, &*mesh_}) {
    for (auto& row : *m) {
      for (double& v : row) v -= z0;
    }
  }
}

// An axis passed as nullopt keeps its present offset.
void ZMesh::SetMeshOffsets(std::optional<double> x, std::optional<double> y) {
  if (x) offsets_.first = *x;
  if (y) offsets_.second = *y;
}

std::pair<double, double> ZMesh::GetZRange() const {
  if (!mesh_) return {0, 0};
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& row : *mesh_) {
    for (double v : row) {
      // A NaN value makes both ends NaN.
      lo = (std::isnan(v) || std::isnan(lo)) ? NAN : std::min(lo, v);
      // Once NaN, an end stays NaN; std::max alone could drop it, depending on the order of its
      // arguments.
      hi = (std::isnan(v) || std::isnan(hi)) ? NAN : std::max(hi, v);
    }
  }
  return {lo, hi};
}

double ZMesh::GetZAverage() const {
  if (!mesh_) return 0;
  double sum = 0;
  std::size_t n = 0;
  for (const auto& row : *mesh_) {
    for (double v : row) sum += v;
    n += row.size();
  }
  if (n == 0) return 0;
  return PyRound(sum / static_cast<double>(n), 2);
}

Matrix RoundedMatrix(const Matrix& m) {
  Matrix out;
  out.reserve(m.size());
  for (const auto& row : m) {
    std::vector<double> r;
    r.reserve(row.size());
    for (double v : row) r.push_back(PyRound(v, 6));
    out.push_back(std::move(r));
  }
  return out;
}

value::Value MatrixValue(const Matrix& m) {
  value::List rows;
  rows.reserve(m.size());
  for (const auto& row : m) rows.push_back(value::Value(row));
  return value::Value(std::move(rows));
}

// Without a mesh this is a matrix of one empty row, not a matrix without rows.
Matrix ZMesh::GetMeshMatrix() const { return mesh_ ? RoundedMatrix(*mesh_) : Matrix{{}}; }

Matrix ZMesh::GetProbedMatrix() const { return probed_ ? RoundedMatrix(*probed_) : Matrix{{}}; }

std::string ZMesh::ProbedMatrixText() const {
  if (!probed_) return "bed_mesh: bed has not been probed";
  std::string out = "Mesh Leveling Probed Z positions:\n";
  for (const auto& row : *probed_) {
    for (double v : row) out += common::Sprintf(" %f", v);
    out += "\n";
  }
  return out;
}

std::string ZMesh::MeshText(std::optional<double> move_z) const {
  if (!mesh_) return "bed_mesh: Z Mesh not generated";
  std::string out = common::Sprintf("Mesh X,Y: %d,%d\n", mesh_x_count_, mesh_y_count_);
  // Converting a non-finite double to an integer is undefined, so such a height is left out.
  // Others are cut toward zero: 5.9 prints as 5.
  if (move_z && std::isfinite(*move_z)) {
    out += common::Sprintf("Search Height: %d\n", static_cast<long long>(std::trunc(*move_z)));
  }
  out += common::Sprintf("Mesh Offsets: X=%.4f, Y=%.4f\n", offsets_.first, offsets_.second);
  out += common::Sprintf("Mesh Average: %.2f\n", GetZAverage());
  const auto [lo, hi] = GetZRange();
  out += common::Sprintf("Mesh Range: min=%.4f max=%.4f\n", lo, hi);
  out += common::Sprintf("Interpolation Algorithm: %s\n", params_.Algo);
  out += "Measured points:\n";
  const Matrix rounded = RoundedMatrix(*mesh_);
  // Row 0 lies at min_y, so printing in reverse puts the largest Y on top. ProbedMatrixText keeps
  // the stored order instead.
  for (auto row = rounded.rbegin(); row != rounded.rend(); ++row) {
    for (double v : *row) out += common::Sprintf("  %f", v);
    out += "\n";
  }
  return out;
}

}  // namespace zelto::bed_mesh
