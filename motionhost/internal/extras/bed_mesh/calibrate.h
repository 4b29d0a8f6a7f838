// The calibration half of the bed mesh: the grid settings of [bed_mesh], a working copy
// that each BED_MESH_CALIBRATE may override for one command (adaptive meshes shrink it
// to the printed objects), the probing through the probe manager, and the finaliser
// that turns the probe results into the active mesh and saves it as a profile.
//
// Everything runs on the reactor thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bed_mesh/probe_manager.h"
#include "motionhost/internal/extras/bed_mesh/zmesh.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::bed_mesh {

class BedMesh;

// The working grid settings; they become the grid fields of a mesh's parameters.
struct MeshConfig {
  int XCount = 3, YCount = 3;
  int MeshXPPS = 2, MeshYPPS = 2;
  std::string algo = "lagrange";
  double tension = 0.2;
};

// The shape of the mesh and its grid: as configured, or as one command overrides it.
struct CalSettings {
  bool hasRadius = false;
  double radius = 0;
  Point origin{0, 0};
  MeshConfig meshConfig;
  Point meshMin{0, 0}, meshMax{0, 0};
};

using LinePrinter = std::function<void(const std::string& line)>;

class BedMeshCalibrate {
 public:
  static common::Result<std::unique_ptr<BedMeshCalibrate>> New(const configfile::ConfigWrapper& config,
                                                               BedMesh* bedmesh);

  common::Status CmdBedMeshCalibrate(gcode::GCodeCommand& gcmd);
  // Resets the working settings to the configured ones, applies the command's
  // overrides and lays out the points.
  common::Status UpdateConfig(gcode::GCodeCommand& gcmd);
  // Shrinks the working area to the printed objects; true when it did.
  common::Result<bool> SetAdaptiveMesh(gcode::GCodeCommand& gcmd);
  void PrintGeneratedPoints(const LinePrinter& print, bool truncate);
  // The working settings and both paths; with a command that has parameters, those of
  // that command, leaving the calibration's own settings and points as they were.
  common::Result<value::Map> DumpCalibration(gcode::GCodeCommand* gcmd);
  common::Status ProbeFinalize(const std::vector<ProbeResult>& results);

  ProbeManager& GetProbeManager() { return *probe_mgr_; }
  const CalSettings& Working() const { return work_; }
  const std::optional<std::string>& ProfileName() const { return profile_name_; }

 private:
  explicit BedMeshCalibrate(configfile::Printer* printer, BedMesh* bedmesh) : printer_(printer), bedmesh_(bedmesh) {}
  common::Status InitMeshConfig(const configfile::ConfigWrapper& config);
  // The error maker is the configuration error at start and the command error of a
  // command.
  common::Status VerifyAlgorithm(bool config_error);
  common::Status GeneratePoints(const std::string& method);
  void DumpPoints(const std::vector<std::array<double, 3>>& probed, const std::vector<std::array<double, 3>>& corrected);

  configfile::Printer* printer_;
  BedMesh* bedmesh_;
  CalSettings orig_;
  CalSettings work_;
  double adaptive_margin_ = 0;
  std::unique_ptr<ProbeManager> probe_mgr_;
  std::optional<std::string> profile_name_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
};

// (X, Y) pairs of an object outline given as a value of any kind; items of other shapes
// are skipped.
std::vector<Point> PolygonPoints(const value::Value& polygon);
// The smallest / largest coordinate on axis 0 (X) or 1 (Y) of a non-empty point list.
double MinPointCoord(const std::vector<Point>& points, int axis);
double MaxPointCoord(const std::vector<Point>& points, int axis);

// A point as a value: a list of two numbers.
value::Value PointValue(Point p);

}  // namespace zelto::bed_mesh
