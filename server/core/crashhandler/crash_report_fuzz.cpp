// The crash handler's reading of a crash text on any bytes: the classification of the
// crash, its summary and the motion host's error inside it. The crash text is written
// by a dying process and may hold anything, also a motion-host error whose arguments
// came from a job or a board; whatever it holds, the event gets a code and valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "server/core/crashhandler/crash_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnod::crashhandler;
  const std::string_view report(reinterpret_cast<const char*>(data), size);
  const CrashClass c = ClassifyCrash(report);
  if (!common::ParseRawJson(c.additional_data)) std::abort();
  const CrashClass back = UnpackEventCode(PackEventCode(c.level, c.number, c.origin, c.specification));
  if (back.number != c.number || back.level != c.level) std::abort();
  (void)ServerPanicSummary(report);
  if (auto z = ParseZeltorPanic(report)) {
    if (!common::ParseRawJson(ZeltorAdditionalData(*z))) std::abort();
  }
  return 0;
}
