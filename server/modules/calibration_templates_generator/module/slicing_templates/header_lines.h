// The header pieces both calibration prints share: the line types they define and the
// start sequence that heats, homes and selects the first nozzle.
#pragma once

#include "server/modules/calibration_templates_generator/module/slicing_templates/paths.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates {

enum class LineTypeTable { kTwoNozzles, kTowers };

// The 29 lines "M1109 S<type> P V A J I" of types 0 to 28.
Lines LineTypeDefinitions(LineTypeTable table);
// "G90" ... "M106 S255", 13 lines; "M82" is the eleventh.
Lines StartSequence();

}  // namespace varnod::modules::calibration_templates_generator::slicing_templates
