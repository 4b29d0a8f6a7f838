/*
 * Pins down how job lines are split, which words count as moves, and what text the builders give
 * back. A table of lines drives the full parse and ExtractCommand together; the tests after it
 * cover the move-only parse, the quick move check and the parse with a given command word. The
 * last two check the rebuilt lines and the motion host's payload. Expected axes are built with
 * Axes, so they rely on MotionParams::Set themselves.
 */
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnod::modules::gcode_handling {
namespace {

using Entries = std::vector<GCodeParams::Entry>;

// An absent table and an empty one look the same here, so tests that care about the difference
// check `Params` separately.
Entries EntriesOf(const GCode& g) {
  if (!g.Params) return {};
  return Entries(g.Params->begin(), g.Params->end());
}

// Goes through Set, which ignores unknown letters: a mistyped axis in an expectation would
// silently be left out.
MotionParams Axes(std::initializer_list<std::pair<char, double>> set) {
  MotionParams m;
  for (const auto& [axis, v] : set) m.Set(axis, v);
  return m;
}

struct FullCase {
  const char* name;
  std::string line;
  std::string command;
  // Tells a line without a command from one without arguments: "G1X10" has an empty table, "   "
  // has none.
  bool has_params;
  Entries params;
  MotionParams motion;
};

TEST(CommandToGcode, SplitsWordsIntoKeysValuesAndMoveAxes) {
  // Some values need working out. 0x1.8p1 is 1.5 times 2, so X is 3. The byte E9 is taken as the
  // character U+00E9, which is C3 A9 in UTF-8; its literal is split because "\xE95" would read the
  // 5 as another hex digit. A byte that is not valid UTF-8 in a command word becomes U+FFFD,
  // written EF BF BD.
  const FullCase cases[] = {
      {"comment dropped", "G1 X10 Y20 ; go", "G1", true, {{"X", "10"}, {"Y", "20"}}, Axes({{'X', 10}, {'Y', 20}})},
      {"lower case word and key, tab", "  g1\tx10", "G1", true, {{"x", "10"}}, {}},
      {"equals form and a bare key", "G1 X=5 Y", "G1", true, {{"X", "5"}, {"Y", ""}}, Axes({{'X', 5}})},
      {"two-letter key moves nothing", "G1 XY=5", "G1", true, {{"XY", "5"}}, {}},
      {"out of range stays raw", "G1 X1e400", "G1", true, {{"X", "1e400"}}, {}},
      {"infinity is no coordinate", "G1 X=inf Y=nan Z1", "G1", true, {{"X", "inf"}, {"Y", "nan"}, {"Z", "1"}},
       Axes({{'Z', 1}})},
      {"later word wins", "G1 X1 X2", "G1", true, {{"X", "2"}}, Axes({{'X', 2}})},
      {"later equals stay in the value", "SET A=b=c", "SET", true, {{"A", "b=c"}}, {}},
      {"empty key", "M1 =5", "M1", true, {{"", "5"}}, {}},
      {"plain parameters", "M104 S200 T1", "M104", true, {{"S", "200"}, {"T", "1"}}, {}},
      {"key equals value", "SET_PRESSURE_ADVANCE ADVANCE=0.04", "SET_PRESSURE_ADVANCE", true, {{"ADVANCE", "0.04"}}, {}},
      {"glued word is no move", "G1X10", "G1X10", true, {}, {}},
      {"leading zero is no move", "G01 X5", "G01", true, {{"X", "5"}}, {}},
      {"arc is no move", "G2 X5 I1", "G2", true, {{"X", "5"}, {"I", "1"}}, {}},
      {"hex float", "G0 X0x1.8p1 F+3000", "G0", true, {{"X", "0x1.8p1"}, {"F", "+3000"}}, Axes({{'X', 3}, {'F', 3000}})},
      {"high first byte is one character", "M1 \xE9" "5", "M1", true, {{"\xC3\xA9", "5"}}, {}},
      {"non-ASCII command upper-cased", "m\xC3\xA9t", "M\xC3\x89T", true, {}, {}},
      {"malformed command byte", "a\xFF", "A\xEF\xBF\xBD", true, {}, {}},
      {"no command", "; only a comment", "", false, {}, {}},
      {"empty", "", "", false, {}, {}},
      {"blanks", "   ", "", false, {}, {}},
      {"line end", "\r\n", "", false, {}, {}},
      {"control bytes are characters", "\x01 X", "\x01", true, {{"X", ""}}, {}},
  };
  for (const auto& c : cases) {
    const GCode g = CommandToGcode(c.line);
    EXPECT_EQ(g.Command, c.command) << c.name;
    EXPECT_EQ(g.Params.has_value(), c.has_params) << c.name;
    EXPECT_EQ(EntriesOf(g), c.params) << c.name;
    EXPECT_EQ(g.Motion, c.motion) << c.name;
    // The short form must name the same command as the full parse, including the empty one.
    EXPECT_EQ(ExtractCommand(c.line), c.command) << c.name;
  }
}

TEST(CommandToGcodeForActions, MovesGetAxesOnlyAndOtherLinesTheFullParse) {
  // The command word may be in lower case, the axis letters may not; both appear in this one line.
  const GCode move = CommandToGcodeForActions("g0 X1 y2 Z=3 E F600 XY=7 X=");
  EXPECT_EQ(move.Command, "G0");
  EXPECT_FALSE(move.Params.has_value());
  // A look-up in the absent table has to answer null, so callers need not test `Params` first.
  EXPECT_EQ(move.Param("X"), nullptr);
  // "y2" has the lower-case letter: no axis; "E" is too short; "XY=7" has its '=' too
  // late; "X=" has an empty value.
  EXPECT_EQ(move.Motion, Axes({{'X', 1}, {'Z', 3}, {'F', 600}}));

  // The same kind of line through the full parse keeps the raw text beside the decoded axis.
  const GCode full = CommandToGcode("G0 X1");
  EXPECT_EQ(EntriesOf(full), (Entries{{"X", "1"}}));
  EXPECT_EQ(full.Motion, Axes({{'X', 1}}));

  const GCode other = CommandToGcodeForActions("M104 S200");
  EXPECT_EQ(other.Command, "M104");
  EXPECT_EQ(EntriesOf(other), (Entries{{"S", "200"}}));
  // Equality covers `Params` too, so the record must have no table, not merely an empty one.
  EXPECT_EQ(CommandToGcodeForActions("  ; note"), GCode{});
}

TEST(ParseMoveLineFast, AnswersOnlyForMoves) {
  const auto m = ParseMoveLineFast("G1 X10.5 E-0.2 ; tail");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Axes({{'X', 10.5}, {'E', -0.2}}));
  // The first four have no command word at all; the other three have one that is not exactly G0 or
  // G1.
  for (const char* line : {"; only a comment", "", "   ", "\r\n", "G2 X1", "G1X10", "M104 S1"}) {
    EXPECT_FALSE(ParseMoveLineFast(line).has_value()) << line;
  }
}

TEST(CommandToGcodeWithKnownCommand, TheGivenWordDecidesAboutAxes) {
  // The result carries the word passed in, not the "g1" of the line, and that word turns on the
  // axis decoding.
  const GCode as_move = CommandToGcodeWithKnownCommand("g1 X4", "G1");
  EXPECT_EQ(as_move.Command, "G1");
  EXPECT_EQ(as_move.Motion, Axes({{'X', 4}}));
  // The reverse: the line says G1, but M1 was given, so X stays a raw parameter only.
  const GCode not_move = CommandToGcodeWithKnownCommand("G1 X4", "M1");
  EXPECT_EQ(not_move.Motion, MotionParams{});
  EXPECT_EQ(EntriesOf(not_move), (Entries{{"X", "4"}}));
  // Without a word in the line the given command is dropped as well; the result is not a G1
  // without axes.
  EXPECT_EQ(CommandToGcodeWithKnownCommand(" ;", "G1"), GCode{});
}

TEST(Rebuild, ParameterAndMoveForms) {
  const GCode g = CommandToGcode("G92 E2 Z1");
  // The values are copied as text, so the line comes back unchanged when its words were in the
  // chosen form.
  EXPECT_EQ(BuildParamLine(g, false), "G92 E2 Z1");
  EXPECT_EQ(BuildParamLine(CommandToGcode("SET_PRESSURE_ADVANCE ADVANCE=0.05"), true),
            "SET_PRESSURE_ADVANCE ADVANCE=0.05");
  EXPECT_EQ(BuildParamLine(GCode{"G4", std::nullopt, {}}, true), "G4");

  // The axes are set in the order F, Y, X but written in the fixed order X, Y, F.
  EXPECT_EQ(BuildMoveLine("G1", Axes({{'F', 3000}, {'Y', 3}, {'X', 10.5}})), "G1 X10.500000 Y3.000000 F3000.000000");
  EXPECT_EQ(BuildMoveLine("G0", Axes({{'E', -0.25}})), "G0 E-0.250000");
  EXPECT_EQ(BuildMoveLine("G1", {}), "G1");
  // 1e300 has 301 digits before the point, and the point with six decimals adds 7, so the whole
  // line is 4 + 301 + 7 = 312 characters. A smaller number buffer would cut it short.
  EXPECT_EQ(BuildMoveLine("G1", Axes({{'X', 1e300}})).size(), std::string("G1 X").size() + 301 + 7);
}

TEST(ToZeltoMotion, CarriesOnlyTheSetAxes) {
  const zeltoconn::ZeltoMotion z = Axes({{'X', 1}, {'F', 600}}).ToZeltoMotion();
  EXPECT_EQ(z.X, 1.0);
  EXPECT_EQ(z.F, 600.0);
  // The unset axes must be absent from the payload, not present with the value 0.
  EXPECT_FALSE(z.Y || z.Z || z.E);
}

}  // namespace
}  // namespace varnod::modules::gcode_handling
