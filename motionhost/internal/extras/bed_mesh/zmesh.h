// One bed mesh: the heights probed on a rectangular grid (the probed matrix), the denser
// matrix interpolated from them (the mesh matrix) and the lookup of the Z correction at
// any X/Y position. Matrices are lists of rows: row index = Y index from the smallest Y,
// column index = X index from the smallest X.
//
// The record of mesh parameters (`MeshParams`) is shared by the calibration, the profile
// store, the status and the API; `kBedMeshError` is the package's error kind, which
// G-code commands turn into command errors with the same text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bed_mesh/mathutil.h"
#include "motionhost/internal/value/value.h"

namespace zelto::bed_mesh {

inline constexpr common::ErrorKind kBedMeshError{"BedMeshError"};

// The most probed points per axis and interpolated points per segment a mesh takes. The
// grid grows with their product, so a larger one (a mistyped saved profile, a command's
// typo) would outgrow the board's memory; a count below 2 or a negative pps leaves no
// grid at all.
inline constexpr int kMinMeshCount = 2;
inline constexpr int kMaxMeshCount = 100;
inline constexpr int kMaxMeshPps = 10;

template <typename... Args>
common::Error BedMeshErrorf(std::string_view format, const Args&... args) {
  return errors::New(kBedMeshError, format, args...);
}
// A bed mesh error (also one wrapped in another error) as a command error with the same
// text, format and arguments; any other error unchanged.
common::Error CommandErrorFromBedMesh(const common::Error& err);

// The parameter keys in the order of a stored profile.
extern const std::vector<std::string> kProfileOptionKeys;
// The order of a mesh made by the calibration.
extern const std::vector<std::string> kCalibrationKeyOrder;

struct ParamItem {
  std::string key;
  value::Value value;
};

struct MeshParams {
  double MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;
  int XCount = 0, YCount = 0;
  int MeshXPPS = 0, MeshYPPS = 0;
  std::string Algo;
  double Tension = 0;
  // The keys in the order Items yields them: the order of options written to a saved
  // profile and of the debug log lines.
  std::vector<std::string> order = kProfileOptionKeys;

  // In key order; keys outside the ten are skipped.
  std::vector<ParamItem> Items() const;
  // All ten keys, in profile order.
  value::Map AsMap() const;
  value::Value Get(std::string_view key) const;
};

class ZMesh {
 public:
  // An absent or empty name is replaced by the next "adaptive-%X" name of the process.
  ZMesh(const MeshParams& params, std::optional<std::string> name);

  // Stores the probed matrix and fills the mesh matrix.
  common::Status BuildMesh(Matrix probed);
  double CalcZ(double x, double y) const;
  // Shifts both matrices so that the mesh reads 0 at (x, y).
  void SetZeroReference(double x, double y);
  void SetMeshOffsets(std::optional<double> x, std::optional<double> y);
  std::pair<double, double> GetMeshOffsets() const { return offsets_; }
  // (min, max) over the mesh matrix; (0, 0) without one.
  std::pair<double, double> GetZRange() const;
  // The mean of the mesh matrix rounded to 2 decimals; 0 without one.
  double GetZAverage() const;
  // Copies rounded to 6 decimals; one empty row without a matrix.
  Matrix GetMeshMatrix() const;
  Matrix GetProbedMatrix() const;
  const MeshParams& GetMeshParams() const { return params_; }
  const std::string& GetProfileName() const { return name_; }
  double GetXCoordinate(int index) const { return min_x_ + index * x_dist_; }
  double GetYCoordinate(int index) const { return min_y_ + index * y_dist_; }
  int MeshXCount() const { return mesh_x_count_; }
  int MeshYCount() const { return mesh_y_count_; }
  bool Built() const { return mesh_.has_value(); }

  // "Mesh Leveling Probed Z positions:" and its rows.
  std::string ProbedMatrixText() const;
  // The interpolated mesh with its offsets, average, range and algorithm; the search
  // height line only with a travel height.
  std::string MeshText(std::optional<double> move_z = std::nullopt) const;

 private:
  enum class Algorithm { kUnknown, kLagrange, kBicubic, kDirect };

  void Seed();
  common::Status SampleLagrange();
  common::Status SampleBicubic();
  // Along one line of the mesh matrix (a row or a column): the four control points and
  // the fraction for index `pos`.
  common::Result<std::pair<std::array<double, 4>, double>> ControlPoints(const std::vector<double>& line, int pos,
                                                                         int mult, bool x_axis) const;

  std::string name_;
  MeshParams params_;
  std::optional<Matrix> probed_;
  std::optional<Matrix> mesh_;
  std::pair<double, double> offsets_{0, 0};
  double min_x_ = 0, max_x_ = 0, min_y_ = 0, max_y_ = 0;
  int mesh_x_count_ = 0, mesh_y_count_ = 0;
  int x_mult_ = 1, y_mult_ = 1;
  double x_dist_ = 0, y_dist_ = 0;
  Algorithm algo_ = Algorithm::kUnknown;
};

// A new matrix of the same shape with each value rounded to 6 decimals.
Matrix RoundedMatrix(const Matrix& m);
// The matrix as a value: a list of rows of numbers.
value::Value MatrixValue(const Matrix& m);

}  // namespace zelto::bed_mesh
