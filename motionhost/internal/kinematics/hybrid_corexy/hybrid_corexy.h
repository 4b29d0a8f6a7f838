// The hybrid CoreXY model: the Y motor moves Y, the X motor X - Y, Z is an ordinary
// axis. Also the shape of the hybrid CoreXZ model, where Z takes the part Y plays here
// (`HybridKinematics` with the coupled axis z).
//
// The optional second X carriage (a `[dual_carriage]` section, X only) has a motor that
// moves X + Y (X + Z); the dual-carriage controller decides which carriage drives X.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/kinematics/cartesian/cartesian.h"

namespace zelto::kinematics::hybrid_corexy {

class HybridKinematics : public cartesian::RailKinematics, public LimitUpdater {
 public:
  // `coupled`: 'y' (hybrid CoreXY) or 'z' (hybrid CoreXZ), the axis the X motor also
  // follows.
  static common::Result<std::shared_ptr<HybridKinematics>> New(const ToolHeadPtr& toolhead,
                                                                const configfile::ConfigWrapper& config,
                                                                char coupled);

  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;
  void UpdateLimits(int axis, std::pair<double, double> range) override;

 private:
  HybridKinematics() = default;
  std::size_t coupled_ = 1;
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "hybrid_corexy".
void Register();

}  // namespace zelto::kinematics::hybrid_corexy
