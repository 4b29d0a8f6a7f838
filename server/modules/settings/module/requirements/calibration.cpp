#include "server/core/storage/storage.h"
#include "server/modules/settings/module/requirements/requirements.h"

namespace varnod::modules::settings::requirements {

Requirement IsEncoderCalibrated(int tool) {
  return {"calibration", "encoder", tool,
          [tool] { return storage::SharedStorage().GetEncoderCalibraton(tool).has_value(); }};
}

}  // namespace varnod::modules::settings::requirements
