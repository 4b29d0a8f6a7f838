// The hybrid CoreXZ model: the hybrid CoreXY model with Z in Y's part (the X motor
// moves X - Z, the Y and Z motors Y and Z).
#pragma once

#include "motionhost/internal/kinematics/hybrid_corexy/hybrid_corexy.h"

namespace zelto::kinematics::hybrid_corexz {

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "hybrid_corexz".
void Register();

}  // namespace zelto::kinematics::hybrid_corexz
