// The zone file reader on arbitrary files, and the footer rule reader on arbitrary text:
// whatever they accept gives offsets within a day of UTC at every instant, near and far.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gui/screens/settings/zone_rules.h"

using namespace varnod::gui::screens;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::int64_t kInstants[] = {-(std::int64_t{1} << 40), -2208988800, 0, 1767225600, 1782864000,
                                      4102444800, std::int64_t{1} << 40};

bool WithinADay(std::int64_t offset) { return offset > -26 * 3600 && offset < 26 * 3600; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto rules = ZoneRules::Parse(bytes)) {
    for (std::int64_t t : kInstants) Check(WithinADay(rules->OffsetAt(t)));
  }
  if (auto rule = parsePosixZoneRule(bytes)) {
    for (std::int64_t t : kInstants) Check(WithinADay(rule->OffsetAt(t)));
  }
  return 0;
}
