// One job line as the interpreter reads it, and the tokenizer that makes it.
//
// Every job line the server looks at passes through here: the dialect parsers before
// their table look-up, the playback loop (which recognises move lines cheaply), job
// analysis, power-loss restore and the service procedures. A line gives an upper-case
// command word, the raw texts of its parameters and, for the moves G0 and G1, their
// decoded axis values. Nothing here fails, logs or keeps state: a line that cannot be
// understood gives an empty record, and a parameter that does not decode stays raw and
// leaves its axis unset.
//
// White space is exactly space, tab, line feed and carriage return; everything from the
// first ';' on is a comment. Moves are only the exact words G0 and G1 (after
// upper-casing): G00, G01, G2 and G3 are ordinary commands, and "G1X10" is one word.
//
// The move path (CommandToGcodeForActions and ParseMoveLineFast on a G0/G1 line) builds
// no parameter table and allocates nothing: it runs once per printed move.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/core/zeltoconn/zelto_connection.h"

namespace varnod::modules::gcode_handling {

// The axis values of a move; a value counts only when its flag is set.
struct MotionParams {
  bool HasX = false, HasY = false, HasZ = false, HasE = false, HasF = false;
  double X = 0, Y = 0, Z = 0, E = 0, F = 0;  // mm, mm, mm, extruder mm, mm/min

  // The set axes as the motion host's move payload.
  zeltoconn::ZeltoMotion ToZeltoMotion() const;
  // Sets an axis by its upper-case letter; any other letter is ignored.
  void Set(char axis, double value);
  bool operator==(const MotionParams&) const = default;
};

// The raw parameters of a line, in the order of the line's words; a repeated key
// replaces the earlier value in place. Keys keep the case they had in the line.
class GCodeParams {
 public:
  using Entry = std::pair<std::string, std::string>;

  const std::string* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  void Set(std::string key, std::string value);
  // Removes every entry for which `pred(key)` holds.
  template <typename Pred>
  void EraseIf(Pred pred) {
    std::erase_if(entries_, [&](const Entry& e) { return pred(e.first); });
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const GCodeParams&) const = default;

 private:
  std::vector<Entry> entries_;
};

// One parsed line. `Params` is absent for an empty record and for the moves of
// CommandToGcodeForActions; a look-up in an absent table finds nothing.
struct GCode {
  std::string Command;
  std::optional<GCodeParams> Params;
  MotionParams Motion;

  // The raw text of a parameter, or null.
  const std::string* Param(std::string_view key) const { return Params ? Params->Find(key) : nullptr; }
  bool operator==(const GCode&) const = default;
};

// The command word, upper-cased, or "".
std::string ExtractCommand(std::string_view line);
// The full parse: `Params` always present for a line with a command; `Motion` for moves.
GCode CommandToGcode(std::string_view line);
// The full parse with a command word the caller already has; it decides whether
// `Motion` is filled. Parameters are read after the line's first word.
GCode CommandToGcodeWithKnownCommand(std::string_view line, std::string_view command);
// The parse of the dialect parsers: moves get only `Command` and `Motion`.
GCode CommandToGcodeForActions(std::string_view line);
// The axes of a G0/G1 line, or nothing for any other line.
std::optional<MotionParams> ParseMoveLineFast(std::string_view line);

// The record as a line in the parameter form: the command word and, per parameter, a
// blank, the key, "=" when `with_equals`, and the value.
std::string BuildParamLine(const GCode& gcode, bool with_equals);
// A move in the move form: the command word and, per set axis in the order X Y Z E F, a
// blank, the letter and the value with six decimals ("G1 X10.500000 F3000.000000").
std::string BuildMoveLine(std::string_view command, const MotionParams& motion);

}  // namespace varnod::modules::gcode_handling
