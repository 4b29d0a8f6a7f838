#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/commands/commands.h"

namespace varnod::modules::gcode_handling::mrdq {

MrdqCommandTable CreateMRDQParserTable(const hwdata::Printer& printer) {
  MrdqCommandTable table;
  // Every plain row, the plain tool changes "T<n>" included; the modes G90, G91, M82
  // and M83 work as in the plain dialect.
  for (auto& [word, handler] : CreateGCodeParserTable(printer)) {
    table[word] = [handler = std::move(handler)](const GCode& g, MrdqActionsLib* lib) { return handler(g, lib->Lib()); };
  }
  using namespace commands;
  const std::pair<const char*, MrdqActionProducer> rows[] = {
      {"G0", G0},
      {"G1", G1},
      {"G10", G10},
      {"G11", G11},
      {"M104", M104},
      {"M109", M109},
      {"M140", M140},
      {"M190", M190},
      {"M532", M532},
      {"M1105", M1105},
      {"M1109", M1109},
      {"ON_PAUSE", ON_PAUSE},
      {"RESUME", OnResume},
      {"DRAVSERVER_ON_PRINT_START", DRAVSERVER_ON_PRINT_START},
      {"_MRDQ_RESTORE", OnRestore},
  };
  for (const auto& [word, handler] : rows) table[word] = handler;
  const std::size_t tools = printer.GetAllTools().size();
  for (std::size_t k = 0; k < tools; ++k) table[common::Sprintf("T1%d", k)] = T1X;
  return table;
}

}  // namespace varnod::modules::gcode_handling::mrdq
