#include "server/modules/calibration_templates_generator/module/slicing_templates/header_lines.h"

#include <array>

#include "common/format.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates {

namespace {

struct LineType {
  int p, v, a, j, i;
};

// By line type: the values of the two-nozzle print, then those of the towers. Each type
// names the base profile whose user speed it prints at (1 the outer wall, 2 the inner
// loops), as a slicer's job does: the squares print at the speeds the user prints with.
constexpr std::array<std::pair<LineType, LineType>, 29> kLineTypes = {{
    {{1, 60, 2000, 5, 1}, {1, 40, 22000, 5, 1}},   {{1, 60, 2000, 5, 1}, {1, 40, 2000, 5, 1}},
    {{2, 60, 2000, 10, 1}, {2, 40, 2000, 10, 1}},  {{1, 20, 2000, 5, 1}, {1, 20, 2000, 5, 0}},
    {{1, 20, 2000, 5, 1}, {1, 20, 2000, 5, 0}},    {{2, 20, 2000, 10, 1}, {2, 20, 2000, 10, 0}},
    {{1, 20, 2000, 10, 1}, {1, 20, 2000, 10, 0}},  {{1, 20, 2000, 10, 1}, {1, 20, 2000, 10, 0}},
    {{1, 20, 2000, 10, 1}, {1, 20, 2000, 10, 0}},  {{2, 40, 2000, 10, 1}, {2, 40, 2000, 10, 1}},
    {{1, 40, 500, 5, 1}, {1, 40, 500, 5, 1}},      {{5, 40, 2000, 12, 1}, {5, 40, 2000, 12, 1}},
    {{1, 20, 500, 5, 1}, {1, 20, 500, 5, 0}},      {{1, 40, 2000, 10, 1}, {1, 40, 2000, 10, 1}},
    {{4, 20, 1000, 10, 1}, {4, 20, 1000, 10, 0}},  {{3, 20, 1000, 10, 1}, {3, 20, 1000, 10, 0}},
    {{4, 30, 1000, 10, 1}, {4, 30, 1000, 10, 0}},  {{6, 80, 2000, 12, 1}, {6, 150, 2000, 12, 0}},
    {{2, 40, 500, 12, 1}, {2, 40, 500, 12, 0}},    {{3, 40, 2000, 12, 1}, {3, 40, 2000, 12, 1}},
    {{4, 40, 1000, 10, 1}, {4, 40, 1000, 10, 1}},  {{3, 40, 2000, 12, 1}, {3, 40, 2000, 12, 1}},
    {{4, 40, 1000, 10, 1}, {4, 40, 1000, 10, 1}},  {{4, 40, 1000, 10, 1}, {4, 40, 1000, 10, 1}},
    {{4, 40, 1000, 10, 1}, {4, 40, 1000, 10, 1}},  {{6, 150, 2000, 12, 1}, {6, 150, 2000, 12, 0}},
    {{1, 40, 500, 5, 1}, {1, 40, 500, 5, 1}},      {{1, 40, 2000, 5, 1}, {1, 40, 2000, 5, 1}},
    {{1, 40, 2000, 5, 1}, {1, 40, 2000, 5, 1}},
}};

}  // namespace

Lines LineTypeDefinitions(LineTypeTable table) {
  Lines out;
  out.reserve(kLineTypes.size());
  for (std::size_t s = 0; s < kLineTypes.size(); ++s) {
    const LineType& t = table == LineTypeTable::kTwoNozzles ? kLineTypes[s].first : kLineTypes[s].second;
    out.push_back(common::Sprintf("M1109 S%d P%d V%d A%d J%d I%d", static_cast<int>(s), t.p, t.v, t.a, t.j, t.i));
  }
  return out;
}

Lines StartSequence() {
  return {"G90", "M104 T0", "M104 T1", "M106 S0", "M190", "M104 T0", "M109 T1",
          "M109 T0", "G28", "T10", "M82", "G92 E0", "M106 S255"};
}

}  // namespace varnod::modules::calibration_templates_generator::slicing_templates
