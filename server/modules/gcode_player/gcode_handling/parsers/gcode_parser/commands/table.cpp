#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"

#include "common/format.h"

namespace varnod::modules::gcode_handling {

CommandTable CreateGCodeParserTable(const hwdata::Printer& printer) {
  using namespace commands;
  // Rows in the order they are entered.
  const std::pair<const char*, GCodeActionsProducer> rows[] = {
      {"G0", G0},
      {"G1", G1},
      {"G2", Arc},
      {"G3", Arc},
      {"G4", G4},
      {"G28", G28},
      {"G90", G90},
      {"G91", G91},
      {"M2", M2},
      {"M112", Ignore},
      {"M400", M400},
      {"M999", Ignore},
      {"M82", M82},
      {"M83", M83},
      {"M104", M104},
      {"M109", M109},
      {"M140", M140},
      {"M190", M190},
      {"M141", M141},
      {"M191", M191},
      {"M220", M220},
      {"SET_PRESSURE_ADVANCE", SET_PRESSURE_ADVANCE},
      {"M532", M532},
      {"EMERGENCY_STOP", Ignore},
      {"FIRMWARE_RESTART", Ignore},
      {"RESTART", Ignore},
      {"SAVE_CONFIG", Ignore},
      {"CANCEL_PRINT", Ignore},
      {"PAUSE", Pause},
      {"M600", Pause},
      {"M1", Pause},
      {"ON_PAUSE", OnPause},
      {"RESUME", Resume},
      {"G92", G92},
      {"DRAVSERVER_ON_PRINT_START", DRAVSERVER_ON_PRINT_START},
      // A job's own heater and pin words go through the same limits as the rows above.
      {"SET_HEATER_TEMPERATURE", SET_HEATER_TEMPERATURE},
      {"PID_CALIBRATE", PID_CALIBRATE},
      {"SET_PIN", SET_PIN},
      // Words other slicers write that change nothing on this printer: progress (the
      // playback counts its own), the machine's limits and jerk (its configuration and
      // the user's speed profiles set them), linear advance (the material's pressure
      // advance stands) and object labels. Sent on, the motion host would answer each
      // with "Unknown command" and the calculator would list it as a refusal.
      {"M73", Ignore},
      {"M201", Ignore},
      {"M203", Ignore},
      {"M205", Ignore},
      {"M900", Ignore},
      {"M486", Ignore},
  };
  CommandTable table;
  for (const auto& [word, handler] : rows) table[word] = handler;
  // Two rows per tool; on eleven tools or more "T10" is first tool 0's "T1<n>" row and
  // then tool 10's "T<n>" row, which replaces it.
  const std::size_t tools = printer.GetAllTools().size();
  for (std::size_t k = 0; k < tools; ++k) {
    table[common::Sprintf("T%d", k)] = TX;
    table[common::Sprintf("T1%d", k)] = T1X;
  }
  return table;
}

}  // namespace varnod::modules::gcode_handling
