// The experimental nozzle alignment: the wall fit and the scan area on their own, and the
// whole procedure driven through its tracker on the recording printer, whose
// stall-detection probing moves stop where the head meets a printed circular wall.
#include "server/modules/services/module/procedures/calibration/experimental_nozzle_offset/experimental_nozzle_offset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>

#include "server/modules/calibration_templates_generator/module/slicing_templates/templates.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/testing_moves.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/tool_offsets.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/testing/offset_fixture.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/testing/raising_queue.h"

namespace varnod::modules::services::calibration::experimental_nozzle_offset {
namespace {

namespace recording = gcode_handling::recording;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using procedures::testing::WaitFor;

std::vector<Point2D> OnCircle(Point2D c, double r, std::initializer_list<double> degrees) {
  std::vector<Point2D> out;
  for (const double d : degrees) {
    const double a = d * std::numbers::pi / 180;
    out.push_back({c.X + r * std::cos(a), c.Y + r * std::sin(a)});
  }
  return out;
}

// Contacts on short arcs of both walls (all a diagonal scan meets) give the walls'
// centres; fewer than 3 on either wall are refused with both counts.
TEST(ExperimentalOffsetFit, WallCentresFromTheirContacts) {
  const Point2D left{120, 190};
  const Point2D right{148.3, 172.6};
  const auto found = fitFeatures(OnCircle(left, kFeatureRadius, {-60, -45, -30, -15}),
                                 OnCircle(right, kFeatureRadius, {110, 125, 140, 155, 170}));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_NEAR(found->left.X, left.X, 1e-6);
  EXPECT_NEAR(found->left.Y, left.Y, 1e-6);
  EXPECT_NEAR(found->right.X, right.X, 1e-6);
  EXPECT_NEAR(found->right.Y, right.Y, 1e-6);

  const auto few = fitFeatures(OnCircle(left, kFeatureRadius, {-50, -20}),
                               OnCircle(right, kFeatureRadius, {110, 125, 140, 155, 170}));
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().Message(), "unable to collect enough tower points: left=2 right=5");
}

TEST(ExperimentalOffsetFit, TowerOffsetIsTheMeanWallDeviation) {
  const Point2D c{100, 150};
  const FeatureCentres found{c.Add(kLeftFeature).Add({0.2, -0.1}), c.Add(kRightFeature).Add({0.4, 0.3})};
  const Point2D o = towerOffset(found, c);
  EXPECT_NEAR(o.X, 0.3, 1e-12);
  EXPECT_NEAR(o.Y, 0.1, 1e-12);
}

// The area must lie within the print volume before anything moves: the left wall's
// guess at X 4 - 4 + 16.8625 is the lowest that fits.
TEST(ExperimentalOffsetFit, ScanAreaWithinThePrintVolume) {
  const hwdata::PrintVolume volume{360, 350, 400};
  struct Case {
    double tower_x, tower_y;
    bool fits;
  };
  for (const Case c : {Case{16.8625, 195, true}, Case{16.86, 195, false}, Case{130, 195, true}, Case{130, 340, false},
                       Case{340, 195, false}, Case{130, 25, false}}) {
    const Point2D t{c.tower_x, c.tower_y};
    const auto area = scanArea(t.Add(kLeftFeature), t.Add(kRightFeature), volume);
    EXPECT_EQ(area.has_value(), c.fits) << c.tower_x << ", " << c.tower_y;
    if (!area) {
      EXPECT_EQ(area.error().Message(), "template scan exceeds the print area");
    }
  }
}

// ---- the whole procedure -----------------------------------------------------------

const localization::AutomaticNozzleCalibration& Text() {
  return localization::GetCurrentLocale()->Services.AutomaticNozzleCalibration;
}

// A wall the head can meet: a circle about `c`, or only its arc from the angle `start`
// over `sweep` (radians, signed) when `sweep` is not 0, standing `top` mm high; a head
// at that height or above passes over it.
struct Wall {
  Point2D c;
  double r = kFeatureRadius;
  double start = 0, sweep = 0;
  double top = std::numeric_limits<double>::infinity();

  bool Spans(Point2D p) const {
    if (sweep == 0) return true;
    double d = std::remainder(std::atan2(p.Y - c.Y, p.X - c.X) - start, 2 * std::numbers::pi);
    if (sweep < 0) d = -d;
    return d >= -1e-9 && d <= std::fabs(sweep) + 1e-9;
  }
};

// The recording printer's queue with the head's position kept from the move lines, and
// stall-detection probing moves that stop where the head first meets a wall (in head
// coordinates) below its top and otherwise reach their target. The tool head's status
// shows where the head is; with a `surface`, each probe line finds its height under the
// head.
class WallsQueue final : public zelto_gcode_queue::GCodeQueue {
 public:
  WallsQueue(std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner, recording::RecordingPrinter& printer,
             std::vector<Wall> walls, std::function<double(Point2D)> surface = {}, std::string probe = "")
      : inner_(std::move(inner)),
        printer_(printer),
        walls_(std::move(walls)),
        surface_(std::move(surface)),
        probe_(std::move(probe)) {}

  common::Status AcquireOwnership(std::string_view owner) override { return inner_->AcquireOwnership(owner); }
  common::Status ReleaseOwnership() override { return inner_->ReleaseOwnership(); }
  common::Status SendLine(std::string_view line) override {
    if (line.rfind("G0 ", 0) == 0 || line.rfind("G1 ", 0) == 0) {
      std::istringstream words{std::string(line.substr(3))};
      std::lock_guard lock(mu_);
      for (std::string w; words >> w;) {
        if (w.size() > 1 && w[0] == 'X') head_.X = std::stod(w.substr(1));
        if (w.size() > 1 && w[0] == 'Y') head_.Y = std::stod(w.substr(1));
        if (w.size() > 1 && w[0] == 'Z') z_ = std::stod(w.substr(1));
      }
      Show();
    }
    auto sent = inner_->SendLine(line);
    if (sent && surface_ && line.rfind("PROBE ", 0) == 0) {
      std::lock_guard lock(mu_);
      printer_.SetObject(probe_, {{"last_z_result", surface_(head_)}});
    }
    return sent;
  }
  common::Result<common::Json> SendPayload(const common::Json& request) override {
    if (request.value("method", "") != "homing/probe_xy") return inner_->SendPayload(request);
    const common::Json& p = request["params"];
    std::lock_guard lock(mu_);
    const Point2D target{p.value("X", head_.X), p.value("Y", head_.Y)};
    const double s = FirstContact(head_, target);
    head_ = {head_.X + s * (target.X - head_.X), head_.Y + s * (target.Y - head_.Y)};
    if (s < 1) ++contacts_;
    Show();
    return common::Json{{"result", {{"moved", s > 0}, {"position", {head_.X, head_.Y, 0}}}}};
  }
  void SetLineNumber(std::uint32_t line) override { inner_->SetLineNumber(line); }
  void Sleep(std::chrono::nanoseconds duration) override { inner_->Sleep(duration); }

  int Contacts() {
    std::lock_guard lock(mu_);
    return contacts_;
  }

 private:
  // The share of the way from `from` to `to` after which the head touches a wall; 1
  // when it meets none. A head on a circle moving away from it is free; a head that
  // stopped on an arc leaves it in any direction.
  double FirstContact(Point2D from, Point2D to) const {
    const Point2D d = to.Sub(from);
    const double a = d.X * d.X + d.Y * d.Y;
    double first = 1;
    if (a == 0) return first;
    for (const Wall& w : walls_) {
      if (z_ >= w.top) continue;
      const Point2D f = from.Sub(w.c);
      const double b = 2 * (d.X * f.X + d.Y * f.Y);
      const double k = f.X * f.X + f.Y * f.Y - w.r * w.r;
      if (w.sweep == 0 && k <= 1e-9) {
        if (b < 0) return 0;
        continue;
      }
      const double disc = b * b - 4 * a * k;
      if (disc < 0) continue;
      for (const double s : {(-b - std::sqrt(disc)) / (2 * a), (-b + std::sqrt(disc)) / (2 * a)}) {
        if (s <= 1e-7 || s >= first) continue;
        if (!w.Spans({from.X + s * d.X, from.Y + s * d.Y})) continue;
        first = s;
        break;
      }
    }
    return first;
  }
  void Show() { printer_.SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {head_.X, head_.Y, z_, 0}}}); }

  std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner_;
  recording::RecordingPrinter& printer_;
  std::vector<Wall> walls_;
  std::function<double(Point2D)> surface_;
  std::string probe_;
  std::mutex mu_;
  Point2D head_;
  double z_ = 0;
  int contacts_ = 0;
};

// The towers as the template draws them, read back from its lines: each wall loop of
// the first wall layer as the arc its points lie on (the 7 outer loops of each wall
// stand 3 mm high, the inner ones only that layer's 0.6), and the pad below them. In
// print coordinates.
struct DrawnTower {
  std::vector<Wall> walls;
  Point2D pad;
  double pad_half = 0;
};
std::vector<DrawnTower> DrawnTowers(const std::vector<Point2D>& centres) {
  namespace st = calibration_templates_generator::slicing_templates;
  const st::Lines lines = st::StallguardGenerateTwoNozzleCalibrationTemplate(0.55, 0.2, 2400, centres[0].X,
                                                                           centres[0].Y, centres[1].X, centres[1].Y);
  std::vector<DrawnTower> towers;
  std::size_t at = 0;
  for (std::size_t t = 0; t < 2; ++t) {
    const auto layer = [&](const std::string& z) {
      at = static_cast<std::size_t>(std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), z) -
                                    lines.begin());
      std::size_t end = at + 1;
      while (end < lines.size() && !lines[end].starts_with("G0 Z")) ++end;
      return st::testing::Paths(lines, at, end);
    };
    const auto first_wall_layer = layer("G0 Z0.600000");
    const std::size_t standing = layer("G0 Z0.800000").size() / 2;
    const std::size_t loops = first_wall_layer.size() / 2;
    DrawnTower tower;
    for (std::size_t k = 0; k < first_wall_layer.size(); ++k) {
      std::vector<Point2D> points;
      for (const auto& m : first_wall_layer[k]) points.push_back({m.x, m.y});
      const Point2D c = *geometry::FitCircleCenterLeastSquares(points);
      double r = 0;
      for (const Point2D& p : points) r += p.Distance(c) / static_cast<double>(points.size());
      const double start = std::atan2(points.front().Y - c.Y, points.front().X - c.X);
      const double end = std::atan2(points.back().Y - c.Y, points.back().X - c.X);
      // Layer 2 draws its loops from the outside in (v = k within each wall).
      const std::size_t v = k % loops;
      tower.walls.push_back({c, r, start, std::remainder(end - start, 2 * std::numbers::pi), v < standing ? 3.0 : 0.6});
    }
    tower.pad = centres[t].Add({12, -7});
    tower.pad_half = (30 - 0.55 / 2) / 2 + 0.55 / 2;
    towers.push_back(std::move(tower));
  }
  return towers;
}

// The X and Y drivers' run currents in the motion host's configuration.
constexpr double kCurrentX = 0.9;
constexpr double kCurrentY = 0.85;

class ExperimentalOffsetProcedureTest : public calibration::testing::OffsetProcedureTest {
 protected:
  ExperimentalOffsetProcedureTest() {
    ConfiguredDrivers({{"tmc2209 stepper_x", {{"run_current", kCurrentX}}},
                       {"tmc2209 stepper_y", {{"run_current", kCurrentY}}}});
    ChamberFans();
  }
  // The motion host's configuration of the drivers (section to options); they run at
  // 0.1 A, where an earlier scan whose restore failed left them.
  void ConfiguredDrivers(const common::Json& sections) {
    printer->SetObject("configfile", {{"settings", sections}});
    printer->SetObject("tmc2209 stepper_x", {{"run_current", kScanCurrent}});
    printer->SetObject("tmc2209 stepper_y", {{"run_current", kScanCurrent}});
  }
  // The last two current lines put both drivers back at their configured currents.
  void ExpectDriversPutBack(const std::string& when) {
    const auto currents = Currents();
    ASSERT_GE(currents.size(), 2u) << when;
    EXPECT_EQ(std::vector<std::string>(currents.end() - 2, currents.end()),
              (std::vector<std::string>{common::Sprintf("SET_TMC_CURRENT STEPPER=stepper_x CURRENT=%f", kCurrentX),
                                        common::Sprintf("SET_TMC_CURRENT STEPPER=stepper_y CURRENT=%f", kCurrentY)}))
        << when;
  }
  // The printer with the walls of tower 0 at its centre and those of tower 1 shifted by
  // `shift` (none when not given).
  void WithTowers(const std::vector<Point2D>& centres, std::optional<Point2D> shift) {
    std::vector<Wall> walls;
    for (std::size_t i = 0; i < centres.size(); ++i) {
      if (i == 1 && !shift) continue;
      const Point2D c = centres[i].Sub(Pin().Center).Add(i == 1 ? *shift : Point2D{});
      walls.push_back({c.Add(kLeftFeature)});
      walls.push_back({c.Add(kRightFeature)});
    }
    UseWalls(std::move(walls));
  }
  // The printer with the towers as the template draws them about `centres`, tool 1's
  // shifted by `shift`: their walls stop the head, and the probe finds the pad and the
  // walls' tops under it.
  void WithDrawnTowers(const std::vector<Point2D>& centres, Point2D shift) {
    constexpr double kHalfLine = 0.55 / 2;
    std::vector<Wall> walls;
    std::vector<DrawnTower> towers = DrawnTowers(centres);
    for (std::size_t t = 0; t < towers.size(); ++t) {
      const Point2D move = Point2D{}.Sub(Pin().Center).Add(t == 1 ? shift : Point2D{});
      towers[t].pad = towers[t].pad.Add(move);
      for (Wall& w : towers[t].walls) {
        w.c = w.c.Add(move);
        walls.push_back(w);
      }
    }
    UseWalls(walls, [towers, walls](Point2D at) {
      double height = 0;
      for (const DrawnTower& t : towers) {
        if (std::fabs(at.X - t.pad.X) <= t.pad_half && std::fabs(at.Y - t.pad.Y) <= t.pad_half) height = 0.4;
      }
      for (const Wall& w : walls) {
        if (std::fabs(at.Distance(w.c) - w.r) <= kHalfLine && w.Spans(at)) height = std::max(height, w.top);
      }
      return height;
    });
  }
  void UseWalls(std::vector<Wall> walls, std::function<double(Point2D)> surface = {}) {
    if (!base_queue_) base_queue_ = lib->GCodeQueue;
    queue_ = std::make_shared<WallsQueue>(base_queue_, *printer, std::move(walls), std::move(surface),
                                          printer_model.Toolheads.front()->GetZHomingMethod()->GetSectionName());
    lib->GCodeQueue = queue_;
    Homed("xyz", 100, 100, 5);
  }
  // From the start page to the end of the template print.
  void PastPrinting(ProcedureRun& run) {
    const std::size_t starts = player_.Starts().size();
    run.Press(Subtitled(run, Text().StartPrompt.Title), "continue");
    Subtitled(run, Text().PrintingPleaseWait.Title);
    AwaitStart(starts);
    player_.End();
  }
  // The XY currents the printer was left with, in the order sent.
  std::vector<std::string> Currents() {
    std::vector<std::string> out;
    for (const std::string& e : printer->Events()) {
      if (e.rfind("line: SET_TMC_CURRENT", 0) == 0) out.push_back(e.substr(6));
    }
    return out;
  }
  bool Sent(const std::string& prefix) {
    const auto events = printer->Events();
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  }

  std::shared_ptr<zelto_gcode_queue::GCodeQueue> base_queue_;
  std::shared_ptr<WallsQueue> queue_;
};

const std::vector<Point2D> kCentres{{130, 195}, {60, 195}};

// The walls of tool 1's tower lie shifted against tool 0's: the stall scan finds both
// walls of each tower, and the difference is offered and, once applied, stored as tool
// 1's offset. The drivers ran the scan at 0.1 and are back at their configured currents
// (not at 1.2, the current of the printers the procedure was first written for, nor at
// the 0.1 the run found them at); the stall thresholds of the diagonal and the X driver
// were searched.
TEST_F(ExperimentalOffsetProcedureTest, ScannedOffsetIsOfferedAndStored) {
  const Point2D shift{0.15, -0.1};
  WithTowers(kCentres, shift);
  ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
  ExperimentalNozzleOffsetCalibration enoc(storage_);
  printer->ClearEvents();
  ProcedureRun run(enoc, L());
  PastPrinting(run);
  const FullForm result = run.WaitForm([](const FullForm& f) { return f.layout.subtitle == Text().FinishPrompt.Title; });
  EXPECT_EQ(result.layout.title, kTitle);
  EXPECT_EQ(ButtonIds(result), (std::vector<std::string>{"cancel", "continue"}));
  EXPECT_EQ(Offset(), (std::pair<double, double>{0, 0}));
  EXPECT_GE(queue_->Contacts(), 4 * 3);
  run.Press(result, "continue");
  EXPECT_EQ(run.Finish(), "");

  const auto [x, y] = Offset();
  EXPECT_NEAR(x, -shift.X, 1e-6);
  EXPECT_NEAR(y, -shift.Y, 1e-6);
  const auto currents = Currents();
  ASSERT_GE(currents.size(), 4u);
  EXPECT_NE(std::find(currents.begin(), currents.end(), "SET_TMC_CURRENT STEPPER=stepper_y CURRENT=0.100000"),
            currents.end());
  ExpectDriversPutBack("after the run");
  EXPECT_TRUE(Sent("line: SET_TMC_FIELD STEPPER=stepper_y FIELD=SGTHRS"));
  EXPECT_TRUE(Sent("line: SET_TMC_FIELD STEPPER=stepper_x FIELD=SGTHRS"));
}

// A scan that cannot give a tower's walls ends on an error page naming why, and then
// fails the run with that reason (it used to end as quietly as a cancel, unrecorded);
// the old offset comes back. While the page waits, the heaters and the fans are as they
// were before the run and the drivers at their configured currents.
TEST_F(ExperimentalOffsetProcedureTest, FailedScanEndsOnTheErrorPageAndFailsTheRun) {
  struct Case {
    std::vector<Point2D> centres;
    std::optional<Point2D> shift;
    std::string reason;
  };
  for (const Case& c : {Case{kCentres, std::nullopt, "unable to collect enough tower points: left=0 right=0"},
                        Case{{{130, 195}, {10, 195}}, Point2D{}, kScanExceedsArea}}) {
    WithTowers(c.centres, c.shift);
    ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
    ExperimentalNozzleOffsetCalibration enoc(storage_, 30, c.centres);
    printer->ClearEvents();
    ProcedureRun run(enoc, L());
    PastPrinting(run);
    const FullForm error = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
    EXPECT_EQ(error.layout.description, c.reason);
    // The scan heated the bed to 100 and the nozzles to 250 and lowered the drivers'
    // currents, and the template left its fans on.
    for (const char* heater : {"tool_0", "tool_1", "heater_bed"}) {
      EXPECT_EQ(printer->Heater(heater).Target, 0) << heater << " while the error page waits";
    }
    EXPECT_TRUE(Sent("line: M106 S0")) << "the fan while the error page waits";
    EXPECT_TRUE(ChamberFansPutBack()) << "the chamber's fans while the error page waits";
    ExpectDriversPutBack("while the error page waits");
    run.Press(error, "finish");
    EXPECT_EQ(run.Finish(), c.reason);
    EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
    ExpectDriversPutBack("after the run");
  }
}

// "cancel" during the diagonal search or during the scan ends the run without a page:
// the XY drivers are back at their configured currents, the speed mode's limits are
// sent again and the old offset is stored.
TEST_F(ExperimentalOffsetProcedureTest, CancelRestoresTheDrivers) {
  for (const char* from : {"line: SET_TMC_FIELD STEPPER=stepper_y", "line: G0 Z0.100000 F600"}) {
    WithTowers(kCentres, Point2D{});
    ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
    ExperimentalNozzleOffsetCalibration enoc(storage_);
    printer->ClearEvents();
    ProcedureRun run(enoc, L());
    PastPrinting(run);
    ASSERT_TRUE(WaitFor([&] { return Sent(from); })) << from;
    printer->ClearEvents();
    EXPECT_EQ(run.PressUntilDone("cancel"), "") << from;
    EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3})) << from;
    ExpectDriversPutBack(from);
    EXPECT_TRUE(Sent("line: SET_VELOCITY_LIMIT VELOCITY=500.000000")) << from;
  }
}

// The measuring page offers "cancel" from the homing on: a press there, while the scan
// heats and the jet switch runs, ends the run before the drivers are lowered and the
// search's first test moves, although no look comes until the search's page.
// A nozzle's printing temperature the nozzle cannot work at is refused after the start
// page, on the procedure's page naming the nozzle, the profile and the temperature:
// nothing is printed or scanned, the drivers and the offset stay as they were.
TEST_F(ExperimentalOffsetProcedureTest, AProfileTemperatureTheNozzleCannotWorkAtIsRefusedBeforeThePrint) {
  WithTowers(kCentres, Point2D{});
  ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
  ChangeMaterial(1, [](auto& p) { p.ExtruderTemp = 0; });
  ExperimentalNozzleOffsetCalibration enoc(storage_);
  const std::size_t starts = player_.Starts().size();
  ProcedureRun run(enoc, L());
  run.Press(Subtitled(run, Text().StartPrompt.Title), "continue");
  const FullForm refusal = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
  EXPECT_EQ(refusal.layout.description,
            "Сопло 2: в профиле «PETG» температура печати 0 °C. Задайте её в профиле и запустите процедуру снова.");
  run.Press(refusal, "finish");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(player_.Starts().size(), starts);
  EXPECT_FALSE(Sent("line: SET_TMC_FIELD STEPPER=stepper_y FIELD=SGTHRS"));
  EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
}

TEST_F(ExperimentalOffsetProcedureTest, ACancelOnTheMeasuringPageEndsTheRunBeforeTheSearch) {
  WithTowers(kCentres, Point2D{});
  ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
  ExperimentalNozzleOffsetCalibration enoc(storage_);
  ProcedureRun run(enoc, L());
  std::atomic<bool> pressed{false};
  printer->SetFailure([&](std::string_view line) -> std::optional<common::Error> {
    if (!pressed && line.starts_with("SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=250")) {
      pressed = true;
      const auto tracker = enoc.GetServiceUiTracker();
      tracker->SendInteraction("cancel", tracker->GetUpdateID());
    }
    return std::nullopt;
  });
  PastPrinting(run);
  const bool ended = WaitFor([&] { return run.Done(); });
  printer->SetFailure({});
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(ended) << "the run went on past the press";
  EXPECT_EQ(ended ? run.Finish() : run.PressUntilDone("cancel"), "");
  EXPECT_FALSE(Sent("line: SET_TMC_FIELD STEPPER=stepper_y FIELD=SGTHRS")) << "the search began";
  EXPECT_FALSE(Sent(R"(payload: {"method":"homing/probe_xy")")) << "a test move after the cancel";
  EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
  for (const char* heater : {"tool_0", "tool_1", "heater_bed"}) EXPECT_EQ(printer->Heater(heater).Target, 0) << heater;
}

// A "cancel" pressed in the last moments of tower 1's measurement, after the scan's last
// look at the answers, stops the run: the result page does not take it as its "don't
// apply", and the X search does not run; the old offset comes back.
TEST_F(ExperimentalOffsetProcedureTest, ACancelAfterTheScansLastLookEndsTheRun) {
  WithTowers(kCentres, Point2D{0.15, -0.1});
  ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
  ExperimentalNozzleOffsetCalibration enoc(storage_);
  ProcedureRun run(enoc, L());
  std::atomic<int> lifts{0};
  std::atomic<bool> pressed{false};
  printer->SetFailure([&](std::string_view line) -> std::optional<common::Error> {
    // The lift after each tower's scan; the second is tower 1's, past its last look.
    if (line.starts_with("G0 Z10.000000") && ++lifts == 2) {
      const auto tracker = enoc.GetServiceUiTracker();
      tracker->SendInteraction("cancel", tracker->GetUpdateID());
      pressed = true;
    }
    return std::nullopt;
  });
  PastPrinting(run);
  const bool ended = WaitFor([&] { return run.Done(); }, std::chrono::seconds(30));
  printer->SetFailure({});
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(ended) << "the run waits on a page after the press";
  EXPECT_EQ(ended ? run.Finish() : run.PressUntilDone("cancel"), "");
  EXPECT_NE(enoc.GetServiceUiTracker()->GetCurrentLayout().subtitle, Text().FinishPrompt.Title)
      << "the result page was shown";
  EXPECT_FALSE(Sent("line: SET_TMC_FIELD STEPPER=stepper_x FIELD=SGTHRS")) << "the X search ran";
  EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
  ExpectDriversPutBack("after the cancel");
}

// "Применить" then "Отмена" on the result page: the result is stored and the X search
// runs. The answered page gives way to the measuring page at once, so the second tap
// is no stop of the search that follows.
TEST_F(ExperimentalOffsetProcedureTest, ACancelAfterApplyingDoesNotStopTheXSearch) {
  const Point2D shift{0.15, -0.1};
  WithTowers(kCentres, shift);
  ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
  ExperimentalNozzleOffsetCalibration enoc(storage_);
  ProcedureRun run(enoc, L());
  PastPrinting(run);
  const FullForm result = run.WaitForm([](const FullForm& f) { return f.layout.subtitle == Text().FinishPrompt.Title; });
  printer->ClearEvents();
  run.Press(result, "continue");
  enoc.GetServiceUiTracker()->SendInteraction("cancel", result.id);
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(Sent("line: SET_TMC_FIELD STEPPER=stepper_x FIELD=SGTHRS")) << "the X search was stopped";
  const auto [x, y] = Offset();
  EXPECT_NEAR(x, -shift.X, 1e-6);
  EXPECT_NEAR(y, -shift.Y, 1e-6);
}

// A template print that does not give towers ends the run before anything is homed or
// heated: cancelled by the user (through the playback's cancel), stopped with an exit
// code ("the print crashed!") or not started at all. The old offset comes back, the
// nozzles are switched off and the chamber's fans the print ran are as before the run
// (the print runs without its end routine, and a cancel switches only its heaters off).
TEST_F(ExperimentalOffsetProcedureTest, ATemplatePrintWithoutTowersEndsTheRun) {
  enum class How { kCancel, kCrash, kRefusedStart };
  for (const How how : {How::kCancel, How::kCrash, How::kRefusedStart}) {
    SCOPED_TRACE(static_cast<int>(how));
    WithTowers(kCentres, Point2D{});
    ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
    if (how == How::kRefusedStart) player_.RefuseStart();
    ExperimentalNozzleOffsetCalibration enoc(storage_);
    const int cancels = player_.Cancels();
    const std::size_t starts = player_.Starts().size();
    printer->ClearEvents();
    {
      ProcedureRun run(enoc, L());
      run.Press(Subtitled(run, Text().StartPrompt.Title), "continue");
      const FullForm printing = Subtitled(run, Text().PrintingPleaseWait.Title);
      AwaitStart(starts);
      if (how == How::kCancel) {
        run.Press(printing, "cancel");
        EXPECT_TRUE(WaitFor([&] { return player_.Cancels() > cancels; })) << "no cancel sent to the playback";
      }
      if (how == How::kCrash) player_.End("", 2);
      EXPECT_EQ(run.Finish(), "");
    }
    EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
    EXPECT_FALSE(Sent("line: G28")) << "nothing homed";
    EXPECT_FALSE(Sent("line: SET_TMC_CURRENT")) << "no scan";
    EXPECT_EQ(printer->Heater("tool_0").Target, 0);
    EXPECT_EQ(printer->Heater("tool_1").Target, 0);
    EXPECT_TRUE(ChamberFansPutBack());
  }
}

// A driver whose configured current cannot be read cannot be put back after the scan:
// the run fails before anything is printed, the offset untouched. The current the
// driver runs at is no stand-in for it.
TEST_F(ExperimentalOffsetProcedureTest, AnUnreadableConfiguredCurrentFailsTheRunBeforeThePrint) {
  struct Case {
    const char* name;
    common::Json sections;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"no section",
       {{"tmc2209 stepper_x", {{"run_current", kCurrentX}}}},
       "read the configured current of stepper_y: the motion host's configuration names no TMC driver for stepper_y"},
      {"no run_current",
       {{"tmc2209 stepper_x", {{"run_current", kCurrentX}}}, {"tmc2209 stepper_y", {{"driver_sgthrs", 80}}}},
       "read the configured current of stepper_y: tmc2209 stepper_y has no run_current"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithTowers(kCentres, Point2D{});
    ConfiguredDrivers(c.sections);
    ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
    ExperimentalNozzleOffsetCalibration enoc(storage_);
    const std::size_t starts = player_.Starts().size();
    ProcedureRun run(enoc, L());
    run.Press(Subtitled(run, Text().StartPrompt.Title), "continue");
    EXPECT_EQ(run.Finish(), c.failure);
    EXPECT_EQ(player_.Starts().size(), starts);
    EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
  }
}

// A line the motion host refuses during the scan fails the run as the services queue
// raises it; on the way out the bed and nozzles of the scan and the template's fans
// come down, the drivers get their configured currents back and the old offset is
// stored.
TEST_F(ExperimentalOffsetProcedureTest, ARefusedLineFailsTheRunWithNothingRaised) {
  WithTowers(kCentres, Point2D{});
  lib->GCodeQueue = std::make_shared<testing::RaisingQueue>(lib->GCodeQueue);
  ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
  ExperimentalNozzleOffsetCalibration enoc(storage_);
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("PROBE ")) return common::Error("No trigger on probe after full movement");
    return std::nullopt;
  });
  printer->ClearEvents();
  std::string failure;
  {
    ProcedureRun run(enoc, L());
    PastPrinting(run);
    failure = run.Finish();
  }
  printer->SetFailure({});
  EXPECT_EQ(failure, "No trigger on probe after full movement");
  EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
  for (const char* heater : {"tool_0", "tool_1", "heater_bed"}) EXPECT_EQ(printer->Heater(heater).Target, 0) << heater;
  EXPECT_TRUE(Sent("line: M106 S0"));
  EXPECT_TRUE(ChamberFansPutBack());
  ExpectDriversPutBack("after the failure");
}

// The procedure fits circles of a known radius about known centres to the contacts it
// finds; the towers it measures are the ones its template prints. With the walls, pad
// and heights read back from the template's own lines, a known shift of tool 1's tower
// comes back within 0.02 mm.
TEST_F(ExperimentalOffsetProcedureTest, TheTemplatesTowersGiveTheOffsetOfTool1) {
  for (const Point2D shift : {Point2D{0.6, -0.4}, Point2D{-0.3, 0.25}}) {
    SCOPED_TRACE(std::to_string(shift.X) + ", " + std::to_string(shift.Y));
    WithDrawnTowers(kCentres, shift);
    ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));
    ExperimentalNozzleOffsetCalibration enoc(storage_);
    ProcedureRun run(enoc, L());
    PastPrinting(run);
    const FullForm shown = run.WaitForm([](const FullForm& f) {
      return f.layout.subtitle == Text().FinishPrompt.Title || f.layout.type == LayoutNotify;
    });
    EXPECT_EQ(shown.layout.subtitle, Text().FinishPrompt.Title) << shown.layout.description;
    run.Press(shown, shown.layout.type == LayoutNotify ? "finish" : "continue");
    EXPECT_EQ(run.Finish(), "");
    // Where tool 1 prints now: the printer adds the stored offset to tool 1's positions
    // (on top of the tool's built-in offset, which held for the template too), and the
    // nozzle lands `shift` beside where they put it. It must land where tool 0 does.
    const geometry::Point3D applied = gcode_handling::GetOffsetForTool(store, printer_model, 1);
    const Point2D built_in = printer_model.GetAllTools()[1]->GetDefaultOffset();
    const Point2D landed = kCentres[1].Add(shift).Add({applied.X - built_in.X, applied.Y - built_in.Y});
    EXPECT_NEAR(landed.X, kCentres[1].X, 0.02);
    EXPECT_NEAR(landed.Y, kCentres[1].Y, 0.02);
  }
}

}  // namespace
}  // namespace varnod::modules::services::calibration::experimental_nozzle_offset
