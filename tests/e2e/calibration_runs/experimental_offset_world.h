// The world of the experimental nozzle alignment's runs on the real zelto: the services
// module of the test process runs the procedure beside the real printer server, whose
// playback prints the template (here only the head's position, so the run stays short,
// as the automatic alignment's run does) on the simulated board of type 14. The printed
// walls of both towers stand in the Y driver's stall line, tool 1's shifted by a known
// offset; the procedure's scans meet them where a printed wall would stop the head.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/geometry/points.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/templates.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/testing_moves.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/procedures/calibration/experimental_nozzle_offset/experimental_nozzle_offset.h"
#include "tests/e2e/calibration_runs/calibration_world.h"

namespace e2e::calibration_runs {

namespace enoc = varnod::modules::services::calibration::experimental_nozzle_offset;
using varnod::geometry::Point2D;

// Where tool 1 prints against tool 0 when both are sent to the same place.
inline constexpr double kShiftX = 0.6, kShiftY = -0.4;
// The thresholds above which each driver stalls with its motor running free.
inline constexpr int kLimitY = 90, kLimitX = 70;
// The printed features' radius and centres about their tower's centre, and the arcs of
// their walls that face the gap between them (degrees about each centre): the scan
// climbs the gap and meets the left wall from about -62° to -45° and the right one from
// about 208° to 176° before both probes run free.
inline constexpr double kRadius = 11.8625;
struct Feature {
  Point2D at;
  double from, to;
};
inline const Feature kFeatures[] = {{{-4, 4}, -66, -44}, {{24, -13}, 170, 215}};
// Where the job declares the head and the probe's tip before anything moved.
inline constexpr double kStartZ = 5;

class ExperimentalOffsetE2E : public CalibrationOnBoard {
 protected:
  ExperimentalOffsetE2E() : CalibrationOnBoard(kPrintingPlant, StallConfig) {}

  svc::ServicesModuleOptions Options() override {
    varnod::env::StorageEnv paths;
    paths.TempPath = "/tmp/";
    paths.PersistantPath = "/tmp/";
    svc::ServicesModuleOptions options = CalibrationOnBoard::Options();
    options.extra = {{svc::kGroupRoot, std::nullopt,
                      std::make_shared<enoc::ExperimentalNozzleOffsetCalibration>(
                          paths, "SET_KINEMATIC_POSITION X=0 Y=0 Z=" + std::to_string(kStartZ) + "\n")}};
    return options;
  }

  // The board's models in the head frame that the job's position gives: the probe's tip
  // over a flat bed, both towers' features as walls on the Y stall line, and each
  // driver's stall above its limit (the diagonal turns motor B, a move along X motor A
  // too). The walls are the arcs of `features` about each tower's centre, or, with
  // `drawn`, the outer wall loops as the template itself draws them.
  void BindBoard(bool drawn = false) {
    const std::string frame = world::HeadFrameAt(world_, 0, 0);
    ASSERT_FALSE(frame.empty());
    SimBoard& board = world_.Board();
    const std::string z = std::to_string(board.StepperOid("PA4"));
    const auto z0 = world_.StepperPosition("PA4");
    ASSERT_TRUE(z0);
    const double tip = kStartZ - static_cast<double>(*z0) * world::kAxisStep;
    std::vector<std::string> commands = {
        "probe PB3 " + frame + " z " + std::to_string(tip) + " " + z + ":" + std::to_string(world::kAxisStep),
        "xystall PB1 " + frame, "xystall PB0 " + frame};
    const auto pin =
        dynamic_cast<const varnod::hwdata::ToolheadWithCalibrationPinky&>(*printer_.Toolheads.front()).GetPinkyProps();
    for (std::size_t tool = 0; tool < 2; ++tool) {
      const Point2D head = Point2D{}.Sub(pin.Center).Add(tool == 1 ? Point2D{kShiftX, kShiftY} : Point2D{});
      for (const Wall& wall : drawn ? DrawnWalls(tool) : NominalWalls(tool)) {
        const Point2D at = wall.centre.Add(head);
        commands.push_back("xystall PB1 circle " + std::to_string(at.X) + " " + std::to_string(at.Y) + " " +
                           std::to_string(wall.radius) + " " + std::to_string(wall.from) + " " +
                           std::to_string(wall.to));
      }
    }
    commands.push_back("xystall PB1 sensitivity " + std::string(kDriverUartY) + " 0 " +
                       std::to_string(board.StepperOid("PA2")) + " " + std::to_string(kLimitY));
    commands.push_back("xystall PB0 sensitivity " + std::string(kDriverUartX) + " 0 " +
                       std::to_string(board.StepperOid("PA0")) + " " + std::to_string(kLimitX));
    for (const std::string& c : commands) ASSERT_EQ(board.Control(c), "ok") << c;
  }

  // A wall of the board's stall line in print coordinates: the arc counter-clockwise
  // from `from` to `to` degrees.
  struct Wall {
    Point2D centre;
    double radius, from, to;
  };
  // The features' arcs that the scan meets, about the nominal centres of tool's tower.
  static std::vector<Wall> NominalWalls(std::size_t tool) {
    std::vector<Wall> out;
    for (const Feature& f : kFeatures) {
      out.push_back({enoc::kToolTowerCenters[tool].Add(f.at), kRadius, f.from, f.to});
    }
    return out;
  }
  // The outer loop of each wall of tool's tower, read back from the template's lines:
  // the circle its points lie on and the arc they cover.
  static std::vector<Wall> DrawnWalls(std::size_t tool) {
    namespace st = varnod::modules::calibration_templates_generator::slicing_templates;
    const auto& c = enoc::kToolTowerCenters;
    const st::Lines lines = st::StallguardGenerateTwoNozzleCalibrationTemplate(0.55, 0.2, 2400, c[0].X, c[0].Y, c[1].X, c[1].Y);
    std::size_t at = 0;
    for (std::size_t t = 0; t <= tool; ++t) {
      at = static_cast<std::size_t>(std::find(lines.begin() + static_cast<std::ptrdiff_t>(at) + (t > 0 ? 1 : 0),
                                              lines.end(), "G0 Z0.600000") - lines.begin());
    }
    std::size_t end = at + 1;
    while (end < lines.size() && !lines[end].starts_with("G0 Z")) ++end;
    const auto paths = st::testing::Paths(lines, at, end);
    std::vector<Wall> out;
    // The first wall layer draws each wall's loops from the outside in.
    for (const std::size_t outer : {std::size_t{0}, paths.size() / 2}) {
      std::vector<Point2D> points;
      for (const auto& m : paths[outer]) points.push_back({m.x, m.y});
      const Point2D centre = *varnod::geometry::FitCircleCenterLeastSquares(points);
      double radius = 0;
      for (const Point2D& p : points) radius += p.Distance(centre) / static_cast<double>(points.size());
      const auto degrees = [&](const Point2D& p) { return std::atan2(p.Y - centre.Y, p.X - centre.X) * 180 / std::numbers::pi; };
      const double start = degrees(points.front());
      const double sweep = std::remainder(degrees(points.back()) - start, 360.0);
      out.push_back({centre, radius, sweep < 0 ? start + sweep : start, sweep < 0 ? start : start + sweep});
    }
    return out;
  }

  // The stall threshold (SGTHRS) the driver on `uart` holds.
  std::string Threshold(const char* uart) {
    return world_.Board().Control("tmc query " + std::string(uart) + " 0 64");
  }
};

}  // namespace e2e::calibration_runs
