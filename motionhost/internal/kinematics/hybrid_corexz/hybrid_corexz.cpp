/*
 * Offers the shared hybrid model under its own name, with z passed as the coupled axis so that the
 * X motor follows Z.
 */
#include "motionhost/internal/kinematics/hybrid_corexz/hybrid_corexz.h"

namespace zelto::kinematics::hybrid_corexz {

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  auto k = TRY(hybrid_corexy::HybridKinematics::New(th, config, 'z'));
  return KinematicsPtr(k);
}

void Register() { kinematics::Register("hybrid_corexz", Load); }

}  // namespace zelto::kinematics::hybrid_corexz
