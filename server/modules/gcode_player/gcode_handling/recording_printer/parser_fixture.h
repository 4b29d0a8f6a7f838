// The dialect's test fixture: the action library of LibTest with a plain-dialect
// parser on the printer's table; job lines are played as the playback plays them.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"

namespace varnod::modules::gcode_handling::recording {

class ParserTest : public LibTest {
 protected:
  explicit ParserTest(hwdata::Printer model = SimplePrinter()) : LibTest(std::move(model)) { MakeParser(); }

  void MakeParser() { parser = std::make_unique<GCodeParser>(CreateGCodeParserTable(printer_model), lib); }
  void WithState(PrinterState state, std::function<void(const std::string&)> sink = {}) {
    printer = std::make_unique<RecordingPrinter>(std::move(state), std::move(sink));
    lib = NewActionsLibWith(printer_model, printer->Controls(), printer->Services(&store, &clock));
    MakeParser();
  }
  PrinterState State() const { return DefaultState(printer_model); }

  // Plays the lines and gives what the printer received; the first line that fails
  // ends the play.
  Events Play(std::initializer_list<std::string_view> lines) {
    printer->ClearEvents();
    for (std::string_view line : lines) {
      ActionSetQueue q = ToDeQueue(parser->CommandToActions(line));
      last = q.Play(lib.get());
      if (!last) break;
    }
    return printer->Events();
  }

  struct Case {
    const char* line;
    Events events;
  };
  void ExpectLines(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(Play({c.line}), c.events) << c.line;
  }

  std::unique_ptr<GCodeParser> parser;
};

}  // namespace varnod::modules::gcode_handling::recording
