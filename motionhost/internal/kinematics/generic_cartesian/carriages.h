// The three kinds of carriage of the generic cartesian model, from their sections:
// "carriage <name>" (the one primary carriage of an axis, with its rail),
// "dual_carriage <name>" (a second carriage that can take over an axis, run by the
// dual-carriage controller) and "extra_carriage <name>" (one more endstop on the rail
// of a carriage it names, for a motor that homes against its own switch).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/kinematics/generic_cartesian/carriage.h"
#include "motionhost/internal/kinematics/idex_modes/idex_modes.h"

namespace zelto::kinematics::generic_cartesian {

// The printer's dual-carriage controller, or null when it has none.
std::shared_ptr<idex_modes::DualCarriages> GetDCModule(configfile::Printer* printer);

class DualCarriage;

class MainCarriage final : public Carriage {
 public:
  static common::Result<std::shared_ptr<MainCarriage>> New(const configfile::ConfigWrapper& config);

  common::Status AddStepper(KinematicStepper& stepper) override;
  int GetAxis() const override { return axis_; }
  std::string GetName() const override;
  CarriagePtr GetDualCarriage() const override;
  RailPtr GetRail() const override { return rail_; }
  bool IsActive() const override;
  const std::string& GetAxisName() const { return axis_name_; }
  void SetDualCarriage(std::shared_ptr<DualCarriage> dual) { dual_ = std::move(dual); }

 private:
  configfile::Printer* printer_ = nullptr;
  RailPtr rail_;
  std::string axis_name_;
  int axis_ = 0;
  std::shared_ptr<DualCarriage> dual_;
};

class DualCarriage final : public Carriage, public std::enable_shared_from_this<DualCarriage> {
 public:
  static common::Result<std::shared_ptr<DualCarriage>> New(const configfile::ConfigWrapper& config);

  common::Status AddStepper(KinematicStepper& stepper) override;
  int GetAxis() const override { return axis_; }
  std::string GetName() const override;
  // The dual carriage that names this one as its primary; else the primary it names.
  CarriagePtr GetDualCarriage() const override;
  RailPtr GetRail() const override { return rail_; }
  bool IsActive() const override;
  const std::string& GetAxisName() const { return axis_name_; }
  std::optional<double> GetSafeDist() const { return safe_dist_; }
  CarriagePtr GetPrimaryCarriage() const { return primary_.lock(); }
  void SetDualCarriage(std::shared_ptr<DualCarriage> dual) { dual_ = std::move(dual); }
  // Finds the carriage named by `primary_carriage` (carriages and dual carriages) and
  // attaches this one to it; checks the axis either way.
  common::Status ResolvePrimaryCarriage(const CarriageTable& carriages);

 private:
  configfile::Printer* printer_ = nullptr;
  RailPtr rail_;
  std::optional<std::string> primary_name_;
  std::string axis_name_;
  int axis_ = 0;
  std::optional<double> safe_dist_;
  // Held weakly: the primary holds this one.
  std::weak_ptr<Carriage> primary_;
  std::shared_ptr<DualCarriage> dual_;
};

class ExtraCarriage final : public Carriage {
 public:
  static common::Result<std::shared_ptr<ExtraCarriage>> New(const configfile::ConfigWrapper& config,
                                                            const CarriageTable& carriages);

  common::Status AddStepper(KinematicStepper& stepper) override;
  int GetAxis() const override { return primary_->GetAxis(); }
  std::string GetName() const override { return name_; }
  CarriagePtr GetDualCarriage() const override { return nullptr; }
  RailPtr GetRail() const override { return primary_->GetRail(); }
  bool IsActive() const override { return primary_->IsActive(); }

 private:
  std::string name_;
  CarriagePtr primary_;
  std::string endstop_pin_;
};

}  // namespace zelto::kinematics::generic_cartesian
