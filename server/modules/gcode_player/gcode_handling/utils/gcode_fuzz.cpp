// Job lines from any file: every entry of the tokenizer on arbitrary bytes, and the two
// parses of a move must agree on its axes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

using namespace varnod::modules::gcode_handling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const GCode full = CommandToGcode(line);
  const GCode actions = CommandToGcodeForActions(line);
  const auto fast = ParseMoveLineFast(line);
  (void)BuildParamLine(full, true);
  (void)CommandToGcodeWithKnownCommand(line, "G1");
  (void)ParseFloat(line);
  (void)ParseLiteralInt(line);
  if (ExtractCommand(line) != full.Command) std::abort();
  if (fast.has_value() != (actions.Command == "G0" || actions.Command == "G1")) std::abort();
  if (fast && (*fast != actions.Motion || BuildMoveLine(actions.Command, *fast).empty())) std::abort();
  return 0;
}
