// The experimental nozzle alignment: the wall fit and the scan area on their own, and the
// whole procedure driven through its tracker on the recording printer, whose
// stall-detection probing moves stop where the head meets a printed circular wall.
#include "server/modules/services/module/procedures/calibration/experimental_nozzle_offset/experimental_nozzle_offset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>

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

// The recording printer's queue with the head's XY position kept from the move lines,
// and stall-detection probing moves that stop where the head first meets a wall (a
// circle about each wall's centre, in head coordinates) and otherwise reach their
// target. The tool head's status shows where the head is.
class WallsQueue final : public zelto_gcode_queue::GCodeQueue {
 public:
  WallsQueue(std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner, recording::RecordingPrinter& printer,
             std::vector<Point2D> walls)
      : inner_(std::move(inner)), printer_(printer), walls_(std::move(walls)) {}

  common::Status AcquireOwnership(std::string_view owner) override { return inner_->AcquireOwnership(owner); }
  common::Status ReleaseOwnership() override { return inner_->ReleaseOwnership(); }
  common::Status SendLine(std::string_view line) override {
    if (line.rfind("G0 ", 0) == 0 || line.rfind("G1 ", 0) == 0) {
      std::istringstream words{std::string(line.substr(3))};
      std::lock_guard lock(mu_);
      for (std::string w; words >> w;) {
        if (w.size() > 1 && w[0] == 'X') head_.X = std::stod(w.substr(1));
        if (w.size() > 1 && w[0] == 'Y') head_.Y = std::stod(w.substr(1));
      }
      Show();
    }
    return inner_->SendLine(line);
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
  // when it meets none. A head on a wall moving away from it is free.
  double FirstContact(Point2D from, Point2D to) const {
    const Point2D d = to.Sub(from);
    const double a = d.X * d.X + d.Y * d.Y;
    double first = 1;
    if (a == 0) return first;
    for (const Point2D& c : walls_) {
      const Point2D f = from.Sub(c);
      const double b = 2 * (d.X * f.X + d.Y * f.Y);
      const double k = f.X * f.X + f.Y * f.Y - kFeatureRadius * kFeatureRadius;
      if (k <= 1e-9) {
        if (b < 0) return 0;
        continue;
      }
      const double disc = b * b - 4 * a * k;
      if (disc < 0) continue;
      const double s = (-b - std::sqrt(disc)) / (2 * a);
      if (s >= 0 && s < first) first = s;
    }
    return first;
  }
  void Show() { printer_.SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {head_.X, head_.Y, 0, 0}}}); }

  std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner_;
  recording::RecordingPrinter& printer_;
  std::vector<Point2D> walls_;
  std::mutex mu_;
  Point2D head_;
  int contacts_ = 0;
};

class ExperimentalOffsetProcedureTest : public calibration::testing::OffsetProcedureTest {
 protected:
  // The printer with the walls of tower 0 at its centre and those of tower 1 shifted by
  // `shift` (none when not given).
  void WithTowers(const std::vector<Point2D>& centres, std::optional<Point2D> shift) {
    std::vector<Point2D> walls;
    for (std::size_t i = 0; i < centres.size(); ++i) {
      if (i == 1 && !shift) continue;
      const Point2D c = centres[i].Sub(Pin().Center).Add(i == 1 ? *shift : Point2D{});
      walls.push_back(c.Add(kLeftFeature));
      walls.push_back(c.Add(kRightFeature));
    }
    if (!base_queue_) base_queue_ = lib->GCodeQueue;
    queue_ = std::make_shared<WallsQueue>(base_queue_, *printer, walls);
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
// 1's offset. The drivers ran the scan at 0.1 and are back at 1.2; the stall thresholds
// of the diagonal and the X driver were searched.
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
  EXPECT_NEAR(y, shift.Y, 1e-6);
  const auto currents = Currents();
  ASSERT_GE(currents.size(), 4u);
  EXPECT_NE(std::find(currents.begin(), currents.end(), "SET_TMC_CURRENT STEPPER=stepper_y CURRENT=0.100000"),
            currents.end());
  EXPECT_EQ(std::vector<std::string>(currents.end() - 2, currents.end()),
            (std::vector<std::string>{"SET_TMC_CURRENT STEPPER=stepper_x CURRENT=1.200000",
                                      "SET_TMC_CURRENT STEPPER=stepper_y CURRENT=1.200000"}));
  EXPECT_TRUE(Sent("line: SET_TMC_FIELD STEPPER=stepper_y FIELD=SGTHRS"));
  EXPECT_TRUE(Sent("line: SET_TMC_FIELD STEPPER=stepper_x FIELD=SGTHRS"));
}

// A scan that cannot give a tower's walls ends on an error page naming why; the old
// offset comes back and the drivers their running current.
TEST_F(ExperimentalOffsetProcedureTest, FailedScanEndsOnTheErrorPage) {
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
    // The scan heated the bed to 100 and the nozzles to 250, and the template left the
    // fan on: the page waits for the user with all of it back off.
    for (const char* heater : {"tool_0", "tool_1", "heater_bed"}) {
      EXPECT_EQ(printer->Heater(heater).Target, 0) << heater << " while the error page waits";
    }
    EXPECT_TRUE(Sent("line: M106 S0")) << "the fan while the error page waits";
    run.Press(error, "finish");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
    const auto currents = Currents();
    ASSERT_GE(currents.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(currents.end() - 2, currents.end()),
              (std::vector<std::string>{"SET_TMC_CURRENT STEPPER=stepper_x CURRENT=1.200000",
                                        "SET_TMC_CURRENT STEPPER=stepper_y CURRENT=1.200000"}));
  }
}

// "cancel" during the diagonal search or during the scan ends the run without a page:
// the XY drivers are back at their running current, the speed mode's limits are sent
// again and the old offset is stored.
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
    const auto currents = Currents();
    ASSERT_GE(currents.size(), 2u) << from;
    EXPECT_EQ(std::vector<std::string>(currents.end() - 2, currents.end()),
              (std::vector<std::string>{"SET_TMC_CURRENT STEPPER=stepper_x CURRENT=1.200000",
                                        "SET_TMC_CURRENT STEPPER=stepper_y CURRENT=1.200000"}))
        << from;
    EXPECT_TRUE(Sent("line: SET_VELOCITY_LIMIT VELOCITY=500.000000")) << from;
  }
}

// A template print that does not give towers ends the run before anything is homed or
// heated: cancelled by the user (through the playback's cancel), stopped with an exit
// code ("the print crashed!") or not started at all. The old offset comes back and the
// nozzles are switched off.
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
  }
}

// A line the motion host refuses during the scan fails the run as the services queue
// raises it; on the way out the bed and nozzles of the scan and the template's fan come
// down, the drivers get their running current back and the old offset is stored.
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
  const auto currents = Currents();
  ASSERT_GE(currents.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(currents.end() - 2, currents.end()),
            (std::vector<std::string>{"SET_TMC_CURRENT STEPPER=stepper_x CURRENT=1.200000",
                                      "SET_TMC_CURRENT STEPPER=stepper_y CURRENT=1.200000"}));
}

}  // namespace
}  // namespace varnod::modules::services::calibration::experimental_nozzle_offset
