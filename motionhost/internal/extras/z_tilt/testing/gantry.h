// A gantry on independently driven Z motors, for the tests of the Z levelling tools.
// Each motor stands at a pivot and carries the gantry at its own height; the nozzle's
// height at (x, y) is the commanded Z plus the plane through the motors' deviations
// from the commanded Z. A motor attached to the motion queue follows Z moves; a detached
// one stays where it is, so its deviation changes by the move.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/extras/bed_mesh/testing/levelling_fixture.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/z_tilt/z_adjust.h"
#include "motionhost/internal/mathutil/mathutil.h"

namespace zelto::z_tilt::testing {

class FakeGantry final : public configfile::PrinterObject,
                         public configfile::StatusProvider,
                         public manual_probe::ManualProbeToolHead,
                         public ZAdjustToolHead {
 public:
  class Motor final : public ZStepper {
   public:
    Motor(std::string name, double x, double y, double deviation, bool carries)
        : x(x), y(y), deviation(deviation), carries(carries), name_(std::move(name)) {}
    std::string GetName() const override { return name_; }
    chelper::Trapq SetTrapq(chelper::Trapq tq) override {
      const chelper::Trapq old = attached ? Queue() : chelper::Trapq{};
      attached = static_cast<bool>(tq);
      return old;
    }
    bool IsActiveAxis(char axis) const override { return axis == 'z'; }

    double x, y;
    // Physical height minus the commanded Z.
    double deviation;
    // Whether the gantry rests on it (a motor beyond the levelled ones may not).
    bool carries;
    bool attached = true;

   private:
    std::string name_;
  };

  // A queue handle that is never dereferenced: the motors only note that they have one.
  static chelper::Trapq Queue() {
    static char queue;
    return chelper::Trapq{reinterpret_cast<chelper::trapq*>(&queue)};
  }

  std::shared_ptr<Motor> AddMotor(double x, double y, double deviation, bool carries = true) {
    const std::string name = motors.empty() ? "stepper_z" : "stepper_z" + std::to_string(motors.size());
    motors.push_back(std::make_shared<Motor>(name, x, y, deviation, carries));
    return motors.back();
  }

  // The plane through the carrying motors' deviations at (x, y).
  double Tilt(double x, double y) const {
    mathutil::Matrix eqs, ans;
    for (const auto& m : motors) {
      if (!m->carries) continue;
      eqs.push_back({1.0, m->x, m->y});
      ans.push_back({m->deviation});
    }
    const mathutil::Matrix s = mathutil::SolveLinearEquations(eqs, ans, true);
    return s.size() == 3 ? s[0][0] + s[1][0] * x + s[2][0] * y : 0.0;
  }
  // The largest difference of the carrying motors' deviations.
  double Spread() const {
    double lo = 1e9, hi = -1e9;
    for (const auto& m : motors) {
      if (!m->carries) continue;
      lo = std::min(lo, m->deviation);
      hi = std::max(hi, m->deviation);
    }
    return hi - lo;
  }

  // ManualProbeToolHead and ZAdjustToolHead
  double GetLastMoveTime() override { return 1.0; }
  std::vector<double> GetPosition() override { return position; }
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed) override {
    std::vector<double> pos = position;
    for (std::size_t i = 0; i < coord.size() && i < pos.size(); ++i) {
      if (coord[i]) pos[i] = *coord[i];
    }
    return Move(pos, speed);
  }
  std::vector<double> KinematicPosition() override { return position; }
  common::Status Move(const std::vector<double>& pos, double speed) override {
    if (fail_moves) return common::Fail(common::Error("Move out of range"));
    const double dz = pos[2] - position[2];
    for (const auto& m : motors) {
      if (!m->attached) m->deviation -= dz;
    }
    std::vector<std::string> attached;
    for (const auto& m : motors) {
      if (m->attached) attached.push_back(m->GetName());
    }
    if (attached.size() != motors.size()) z_moves.push_back({dz, attached});
    position = pos;
    speeds.push_back(speed);
    return common::Ok();
  }
  common::Status SetPosition(const std::vector<double>& pos) override {
    const double dz = pos[2] - position[2];
    for (const auto& m : motors) m->deviation -= dz;
    position = pos;
    return common::Ok();
  }
  void FlushStepGeneration() override {}
  chelper::Trapq GetTrapq() override { return Queue(); }
  std::vector<ZStepperPtr> GetSteppers() override { return {motors.begin(), motors.end()}; }
  value::Value GetStatus(double) override { return value::Map{{"homed_axes", "xyz"}}; }

  std::vector<double> position{0, 0, 10, 0};
  std::vector<std::shared_ptr<Motor>> motors;
  // Every move made while a motor was detached: its Z distance and the attached motors.
  std::vector<std::pair<double, std::vector<std::string>>> z_moves;
  std::vector<double> speeds;
  bool fail_moves = false;
};

// The levelling test printer with the gantry as its tool head, and a probe that meets
// a flat bed under it.
class GantryFixture : public bed_mesh::testing::LevellingFixture {
 protected:
  bool AddFakeToolhead() override { return false; }
  void SetUp() override {
    LevellingFixture::SetUp();
    gantry_ = std::make_shared<FakeGantry>();
    ASSERT_TRUE(printer_->AddObject("toolhead", gantry_));
  }
  void TearDown() override {
    gantry_.reset();
    LevellingFixture::TearDown();
  }
  void AddGantryProbe() {
    std::weak_ptr<FakeGantry> g = gantry_;
    AddProbe([g](double x, double y) { return -g.lock()->Tilt(x, y); }, [g] { return g.lock()->position; });
  }
  // The levelling passes (adjustments made) since the last call.
  int Passes() {
    int n = 0;
    for (const auto& line : TakeOutput()) n += line.find("Making the following Z adjustments:") != std::string::npos;
    return n;
  }

  std::shared_ptr<FakeGantry> gantry_;
};

}  // namespace zelto::z_tilt::testing
