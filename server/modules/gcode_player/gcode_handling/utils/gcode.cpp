/*
 * Splits a job line into command word, raw parameters and move axes, and builds lines back from
 * them. The parsing functions start from FindCommandBounds, which cuts the comment and outer
 * blanks and yields positions into the caller's text. From there a line takes either the full
 * path, ParseWithBounds, which fills the parameter table, or the move path, ParseMotionArgs, which
 * decodes axes only. The two paths have to accept the same words as axes, so a change to one needs
 * the same change in the other.
 */
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>

#include "common/utf8.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling {
namespace {

// Unlike std::isspace this does not depend on the locale, and it leaves vertical tab and form feed
// as ordinary word characters.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The four positions of a line: its command word [cmd_start, cmd_end) and its
// arguments [arg_start, end).
struct Bounds {
  // cmd_start < cmd_end <= arg_start <= end holds for every value returned. For "  g1\tx10" they
  // are 2, 4, 5 and 8; without arguments arg_start equals end.
  std::size_t cmd_start, cmd_end, arg_start, end;
};

std::optional<Bounds> FindCommandBounds(std::string_view line) {
  // The comment is cut before anything else, so a ';' inside a parameter ends the line too: "M1
  // Aa;b" keeps only "Aa".
  std::size_t end = line.find(';');
  if (end == std::string_view::npos) end = line.size();
  std::size_t start = 0;
  while (start < end && IsSpace(line[start])) ++start;
  // Blank and comment-only lines leave here. Past this point line[start] is no blank, so the
  // trimming below cannot empty the range.
  if (start == end) return std::nullopt;
  while (end > start && IsSpace(line[end - 1])) --end;
  std::size_t cmd_end = start;
  while (cmd_end < end && !IsSpace(line[cmd_end])) ++cmd_end;
  std::size_t arg_start = cmd_end;
  while (arg_start < end && IsSpace(line[arg_start])) ++arg_start;
  return Bounds{start, cmd_end, arg_start, end};
}

// Unicode's simple upper-case mapping; a malformed byte becomes U+FFFD.
std::string ToUpper(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  bool ascii = true;
  for (char c : word) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (ascii) return out;
  // The first pass may have copied some leading ASCII letters before it met a high byte. They are
  // dropped and the word is decoded from its beginning, which the first loop did not consume.
  out.clear();
  while (!word.empty()) {
    const common::Rune r = common::DecodeRune(word);
    word.remove_prefix(r.width);
    common::AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r.r))));
  }
  return out;
}

// The exact words G0 and G1 in either case, without building the upper-case word.
bool IsMoveWord(std::string_view word) {
  // The length test comes first: it keeps both indexes in range and rules out "G01" and "G1X10".
  return word.size() == 2 && (word[0] == 'G' || word[0] == 'g') && (word[1] == '0' || word[1] == '1');
}

// One axis value; a value that does not decode, or is not finite, changes nothing.
void ParseMotionArg(char axis, std::string_view value, MotionParams& motion) {
  const std::optional<double> v = ParseFloatFast(value);
  // An axis set by an earlier word keeps its value: "G1 X1 X=nan" leaves X at 1 in the motion,
  // while the parameter table holds the later raw "nan".
  if (!v || !std::isfinite(*v)) return;
  motion.Set(axis, *v);
}

// Calls `fn(word)` for each white-space separated word of [from, to).
template <typename Fn>
void ForEachWord(std::string_view line, std::size_t from, std::size_t to, Fn fn) {
  std::size_t i = from;
  while (i < to) {
    while (i < to && IsSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < to && !IsSpace(line[i])) ++i;
    // The words are views into `line`; the test skips the empty word that blanks at the end of the
    // range would give.
    if (i > start) fn(line.substr(start, i - start));
  }
}

// The axes of a move's arguments, without a parameter table.
MotionParams ParseMotionArgs(std::string_view line, const Bounds& b) {
  MotionParams motion;
  ForEachWord(line, b.arg_start, b.end, [&](std::string_view word) {
    if (word.size() < 2) return;
    // "X10" has its value from index 1, "X=10" from index 2. An '=' at 0 or beyond 1, as in
    // "XY=7", means the key is not a single letter, and the word is skipped.
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      ParseMotionArg(word[0], word.substr(1), motion);
    } else if (eq == 1) {
      ParseMotionArg(word[0], word.substr(2), motion);
    }
  });
  return motion;
}

GCode ParseWithBounds(std::string_view line, const Bounds& b, std::string command) {
  GCode out;
  // Has to be worked out before the next line moves `command` away.
  const bool move = command == "G0" || command == "G1";
  out.Command = std::move(command);
  // Created even when no arguments follow, so "G28" has an empty table and only a line without a
  // command has none.
  out.Params.emplace();
  ForEachWord(line, b.arg_start, b.end, [&](std::string_view word) {
    std::string key, value;
    if (const std::size_t eq = word.find('='); eq != std::string_view::npos) {
      // Splits at the first '=' only: "A=b=c" gives the key "A" and the value "b=c".
      key = word.substr(0, eq);
      value = word.substr(eq + 1);
    } else if (word.size() > 1) {
      // The first byte is a character of its own, also when it is not ASCII.
      common::AppendRune(key, static_cast<unsigned char>(word[0]));
      value = word.substr(1);
    } else {
      key = word;
    }
    // Must run before Set, which moves key and value away.
    if (move && key.size() == 1) ParseMotionArg(key[0], value, out.Motion);
    out.Params->Set(std::move(key), std::move(value));
  });
  return out;
}

// "%.6f": the longest finite double takes 317 characters in this form.
void AppendFixed6(std::string& out, double v) {
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Copies flagged axes only; copying an unset one would turn its default 0 into a real coordinate.
zeltoconn::ZeltoMotion MotionParams::ToZeltoMotion() const {
  zeltoconn::ZeltoMotion m;
  if (HasX) m.X = X;
  if (HasY) m.Y = Y;
  if (HasZ) m.Z = Z;
  if (HasE) m.E = E;
  if (HasF) m.F = F;
  return m;
}

void MotionParams::Set(char axis, double value) {
  switch (axis) {
    case 'X': HasX = true; X = value; break;
    case 'Y': HasY = true; Y = value; break;
    case 'Z': HasZ = true; Z = value; break;
    case 'E': HasE = true; E = value; break;
    case 'F': HasF = true; F = value; break;
    default: break;
  }
}

// The match is case-sensitive, so "x10" is not found under "X". The pointer refers into the table
// and may dangle once the table is changed.
const std::string* GCodeParams::Find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

// Keeps keys unique, which lets Find stop at its first match. "X1 Y2 X3" ends as X=3, Y=2, with X
// still first.
void GCodeParams::Set(std::string key, std::string value) {
  for (Entry& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

std::string ExtractCommand(std::string_view line) {
  const auto b = FindCommandBounds(line);
  if (!b) return "";
  return ToUpper(line.substr(b->cmd_start, b->cmd_end - b->cmd_start));
}

GCode CommandToGcode(std::string_view line) {
  const auto b = FindCommandBounds(line);
  if (!b) return {};
  return ParseWithBounds(line, *b, ToUpper(line.substr(b->cmd_start, b->cmd_end - b->cmd_start)));
}

// The given word is used as it stands: "g1" would leave `Motion` empty because ParseWithBounds
// compares with upper-case names. A line without a command gives an empty record whatever word is
// passed.
GCode CommandToGcodeWithKnownCommand(std::string_view line, std::string_view command) {
  const auto b = FindCommandBounds(line);
  if (!b) return {};
  return ParseWithBounds(line, *b, std::string(command));
}

GCode CommandToGcodeForActions(std::string_view line) {
  const auto b = FindCommandBounds(line);
  if (!b) return {};
  const std::string_view word = line.substr(b->cmd_start, b->cmd_end - b->cmd_start);
  // Testing the raw word first spares moves both the upper-cased copy and the table.
  if (IsMoveWord(word)) {
    GCode out;
    out.Command = word[1] == '0' ? "G0" : "G1";
    out.Motion = ParseMotionArgs(line, *b);
    return out;
  }
  return ParseWithBounds(line, *b, ToUpper(word));
}

// A bare "G1" is still a move and returns a value with no axis set, which differs from nothing.
std::optional<MotionParams> ParseMoveLineFast(std::string_view line) {
  const auto b = FindCommandBounds(line);
  if (!b || !IsMoveWord(line.substr(b->cmd_start, b->cmd_end - b->cmd_start))) return std::nullopt;
  return ParseMotionArgs(line, *b);
}

// The table does not record which form a word had, so one flag decides for the whole line: "G1 X=5
// Y" comes back as "G1 X5 Y" or "G1 X=5 Y=". A record without a table yields the command word
// alone; its axes need BuildMoveLine.
std::string BuildParamLine(const GCode& gcode, bool with_equals) {
  std::string out = gcode.Command;
  if (!gcode.Params) return out;
  for (const auto& [key, value] : *gcode.Params) {
    out += ' ';
    out += key;
    if (with_equals) out += '=';
    out += value;
  }
  return out;
}

std::string BuildMoveLine(std::string_view command, const MotionParams& m) {
  std::string out(command);
  // The order must match `letters`, since one index picks from both.
  const std::pair<bool, double> axes[] = {{m.HasX, m.X}, {m.HasY, m.Y}, {m.HasZ, m.Z}, {m.HasE, m.E}, {m.HasF, m.F}};
  const char letters[] = "XYZEF";
  for (int i = 0; i < 5; ++i) {
    if (!axes[i].first) continue;
    out += ' ';
    out += letters[i];
    AppendFixed6(out, axes[i].second);
  }
  return out;
}

}  // namespace varnod::modules::gcode_handling
