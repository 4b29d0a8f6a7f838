// The G-code line grammar on any text, line by line as a job file or the terminal
// delivers it: the traditional parameters (read in place, and held to the word-by-word
// grammar), the extended KEY=VALUE words a handler reads, the emergency-stop check, and
// every typed getter on what was found.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/gcodeio.h"
#include "motionhost/internal/gcode/testing/reference_grammar.h"

namespace zelto::gcode {
namespace {

void ReadEveryParameter(const GCodeCommand& cmd) {
  for (const auto& [name, text] : cmd.GetCommandParameters()) {
    (void)cmd.Get(name);
    (void)cmd.GetIntDefault(name, 0);
    (void)cmd.GetIntOpts(name, 0, false, {Min(0), Max(255)});
    (void)cmd.GetIntOptional(name);
    (void)cmd.GetFloatDefault(name, 0.0, {Above(0.0), Below(1000.0)});
    (void)cmd.GetFloatOptional(name);
  }
  (void)cmd.GetFloat("X");
  (void)cmd.GetInt("S");
}

void RunLine(std::string_view line) {
  (void)IsEmergencyStopLine(line);
  const ParsedLine parsed = testing::ReferenceParseLine(line);
  GCodeCommand cmd = GCodeCommand::FromLine(nullptr, line, /*need_ack=*/false);
  if (cmd.CommandView() != parsed.command || cmd.CommandlineView() != parsed.commandline ||
      cmd.GetCommandParameters() != parsed.params) {
    std::abort();
  }
  ReadEveryParameter(cmd);
  (void)cmd.GetRawCommandParameters();
  if (cmd.ReadExtendedParams()) ReadEveryParameter(cmd);
}

}  // namespace
}  // namespace zelto::gcode

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    zelto::gcode::RunLine(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return 0;
}
