/*
 * Pins down how a G-code line turns into a command name, parameters and numbers, mostly with
 * tables of input against exact expected output. Two tests go further and compare the in-place
 * parsers with the slower reference versions in testing/reference_grammar.h, over hand-picked
 * awkward texts and random ones. The getter tests build a command from a whole line and check the
 * full error wording, because the message quotes that line back to the user. The random generators
 * have fixed seeds, so a failing text comes up again on the next run.
 */
#include "motionhost/internal/gcode/command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/testing/reference_grammar.h"

namespace zelto::gcode {
namespace {

// The command is the first letter and number after a line number, yet the line number and checksum
// stay in the parameters: N21 G1 X5*35 gives G1 with N=21 and *=35.
TEST(LineGrammar, NamesAndParameters) {
  struct Case {
    const char* line;
    const char* command;
    const char* commandline;
    Params params;
  };
  // Parameters stop at a semicolon, while the command line keeps the comment and loses only its
  // outer blanks. Of two equal names the later value stays, so X1 X2 gives 2. Letters that follow
  // each other form one name, so Xabc is XABC with no value. Text such as 12:30 holds no name, so
  // it stays joined to M117 and becomes part of the command.
  const Case cases[] = {
      {"G1 X10 Y-2.5 F3000", "G1", "G1 X10 Y-2.5 F3000", {{"G", "1"}, {"X", "10"}, {"Y", "-2.5"}, {"F", "3000"}}},
      {"N21 G1 X5*35", "G1", "N21 G1 X5*35", {{"N", "21"}, {"G", "1"}, {"X", "5"}, {"*", "35"}}},
      {"  g1 x10 ; fast  ", "G1", "g1 x10 ; fast", {{"G", "1"}, {"X", "10"}}},
      {"G1 X10Y5", "G1", "G1 X10Y5", {{"G", "1"}, {"X", "10"}, {"Y", "5"}}},
      {"G1 Xabc", "G1", "G1 Xabc", {{"G", "1"}, {"XABC", ""}}},
      {"M117 12:30", "M117 12:30", "M117 12:30", {{"M", "117 12:30"}}},
      {"G1 X1 X2", "G1", "G1 X1 X2", {{"G", "1"}, {"X", "2"}}},
      {"", "", "", {}},
      {"   ; only a comment", "", "; only a comment", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ParsedLine p = ParseLine(c.line);
    EXPECT_EQ(p.command, c.command);
    EXPECT_EQ(p.commandline, c.commandline);
    EXPECT_EQ(p.params, c.params);
  }
}

// The command reads its line in place; every line must give what the grammar gives
// word by word: the awkward lines below, and random lines over the characters the
// grammar treats specially (some longer than the command's inline storage).
TEST(LineGrammar, InPlaceParserAgreesWithTheWordByWordGrammar) {
  std::vector<std::string> lines = {
      "N", "N21", "n21 g1 x5*35", "N1 N2 G1", "NX1 G1", " N10 M117 Hi*7 ", "G1 X1 ;c X2", ";", "*", "**1", "_A=1",
      "G1 X-1.5e+3 Y.5 Z+2 E-0.01 F3000 ; perimeter", "g1 X1 y2", "M117 12:30", "\t G28 \r", "SET_PIN PIN=fan VALUE=1",
      "12 34", "N5", "N 5 G1", "G1 X\xc3\xa9 Y1", "M104 S200\vT0"};
  std::mt19937 rng(7);
  // The last two entries are the two bytes of one UTF-8 letter, drawn separately, so the random
  // lines also hold broken sequences.
  const std::string alphabet = "GgXxNnMmE*_;=. -+0123456789\t\"'\xc3\xa9";
  for (int i = 0; i < 4000; ++i) {
    std::string line;
    // One line in ten may reach 399 characters and the rest stop at 39. Length 0 can occur too and
    // tests the empty line.
    const int len = static_cast<int>(rng() % (i % 10 == 0 ? 400 : 40));
    for (int j = 0; j < len; ++j) line += alphabet[rng() % alphabet.size()];
    lines.push_back(line);
  }
  for (const std::string& line : lines) {
    SCOPED_TRACE("line: " + line);
    const ParsedLine want = testing::ReferenceParseLine(line);
    const GCodeCommand got = GCodeCommand::FromLine(nullptr, line, false);
    ASSERT_EQ(got.CommandView(), want.command);
    ASSERT_EQ(got.CommandlineView(), want.commandline);
    ASSERT_EQ(got.GetCommandParameters(), want.params);
    ASSERT_EQ(got.ParamCount(), want.params.size());
    // Looks each value up by name as well, since the map and the single lookup are separate ways
    // into the same parameters.
    for (const auto& [name, value] : want.params) ASSERT_EQ(got.GetView(name), value);
  }
}

// A command holds its texts itself: it outlives the line it was read from, and copies
// and moves keep every view right, inline or not.
TEST(LineGrammar, CommandsOwnTheirText) {
  // The text before the padding is 12 characters, so the two rounds use lines of 12 and 312
  // characters, one short and one meant to outgrow the inline storage.
  for (const std::size_t pad : {0u, 300u}) {
    auto line = std::make_unique<std::string>("g1 x10 y20 ;" + std::string(pad, 'c'));
    GCodeCommand a = GCodeCommand::FromLine(nullptr, *line, false);
    // Frees the source line before the command is copied or read, so a view still pointing into it
    // would show up here, above all under a memory checker.
    line.reset();
    GCodeCommand b = a;
    GCodeCommand c = std::move(a);
    for (const GCodeCommand* g : {&b, &c}) {
      EXPECT_EQ(g->GetCommand(), "G1");
      EXPECT_EQ(*g->GetFloat("Y"), 20);
      EXPECT_EQ(g->GetCommandline().size(), 12 + pad);
    }
  }
  // Module-built commands: the later of two parameters of one name counts, and the
  // parameters read back sorted.
  const ParamView given[] = {{"Y", "2"}, {"X", "1"}, {"Y", "3"}};
  GCodeCommand built = GCodeCommand::FromParams(nullptr, "G1", "G1", given, false);
  EXPECT_EQ(built.GetCommandParameters(), (Params{{"X", "1"}, {"Y", "3"}}));
  // Renaming must leave the parameters as they were; the Y read afterwards still gives 3.
  built.SetCommand("G0");
  EXPECT_EQ(built.GetCommand(), "G0");
  EXPECT_EQ(*built.GetFloat("Y"), 3);
}

// A parameter set by a handler replaces one of its name or joins the others, in a
// short list searched in order and in a long one kept sorted; the map read before
// the change is not served again.
TEST(LineGrammar, SetParamReplacesOrAdds) {
  // With no extras the list holds one parameter when the changes start, with 20 it holds 21, which
  // covers both the short and the long form.
  for (const std::size_t extra : {0u, 20u}) {
    SCOPED_TRACE(extra);
    std::string line = "PROBE SPEED=5";
    for (std::size_t i = 0; i < extra; ++i) line += " P" + std::to_string(i) + "=1";
    GCodeCommand cmd = GCodeCommand::FromLine(nullptr, line, false);
    ASSERT_TRUE(cmd.ReadExtendedParams());
    EXPECT_EQ(cmd.GetCommandParameters().size(), 1 + extra);
    cmd.SetParam("SAMPLE_TIME", "0.25");
    cmd.SetParam("SPEED", "7");
    cmd.SetParam("X", "3");
    EXPECT_EQ(*cmd.GetFloat("SAMPLE_TIME"), 0.25);
    EXPECT_EQ(*cmd.GetFloat("SPEED"), 7);
    EXPECT_EQ(*cmd.GetFloat("X"), 3);
    // SPEED is replaced while SAMPLE_TIME and X are added, so the count grows by two: from 1 to 3
    // without extras, from 21 to 23 with them.
    EXPECT_EQ(cmd.ParamCount(), 4 + extra - 1);
    EXPECT_EQ(cmd.GetCommandParameters().at("SPEED"), "7");
    EXPECT_EQ(cmd.GetCommandParameters().size(), 3 + extra);
  }
}

// Pieces at even positions are the text between names, those at odd positions the names
// themselves. A text that starts or ends with a name therefore has an empty piece there, which
// keeps the alternation intact.
TEST(LineGrammar, SplitCapturedAlternates) {
  EXPECT_EQ(SplitCaptured("G1 X5*35"), (std::vector<std::string>{"", "G", "1 ", "X", "5", "*", "35"}));
  EXPECT_EQ(SplitCaptured("12"), (std::vector<std::string>{"12"}));
  EXPECT_EQ(SplitCaptured("SET_PIN"), (std::vector<std::string>{"", "SET_PIN", ""}));
}

// Covers how the tail of an extended command is cut into words before its KEY=VALUE pairs are
// read.
TEST(ShlexSplit, QuotesEscapesAndComments) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  // An unquoted ; or # ends the text even in the middle of a word, so A=1#x B=2 loses B as well.
  // Inside double quotes a backslash escapes a quote or another backslash, but \n stays as two
  // characters; single quotes keep everything as written. An unclosed quote runs to the end. A
  // lone backslash still opens a word, so it gives one empty word and not none.
  const Case cases[] = {
      {"MSG=\"a b\" c=1", {"MSG=a b", "c=1"}},
      {"MOTION_QUEUE=\"extruder tool_1\"", {"MOTION_QUEUE=extruder tool_1"}},
      {"A=1 ; note", {"A=1"}},
      {"A=1#x B=2", {"A=1"}},
      {"\"\"", {""}},
      {"A='x \"y' B=\"q\\\"r\\\\s\\n\"", {"A=x \"y", "B=q\"r\\s\\n"}},
      {"A=x\\ y", {"A=x y"}},
      {"A=\\;b", {"A=;b"}},
      {"A=\"open", {"A=open"}},
      {"trailing\\", {"trailing"}},
      {"\\", {""}},
      {" \t\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShlexSplit(c.text), c.words);
  }
}

TEST(RawParameters, LineNumbersAndChecksums) {
  struct Case {
    const char* command;
    const char* line;
    const char* raw;
  };
  // The checksum is cut only from a line that starts with a line number: N10 SET_PIN PIN=fan*45
  // gives PIN=fan, and without N10 the *45 stays. A star with no digits behind it is ordinary
  // text, as in x*. Just one blank after the command is dropped, so a second one belongs to the
  // text.
  const Case cases[] = {
      {"M117", "M117 Hello, world", "Hello, world"},
      {"M117", "N10 M117 Hello*89", "Hello"},
      {"SET_X", "SET_X A=1*23", "A=1*23"},
      {"SET_PIN", "N10 SET_PIN PIN=fan*45", "PIN=fan"},
      {"SET_PIN", "SET_PIN PIN=fan*45", "PIN=fan*45"},
      {"M117", "M117", ""},
      {"M117", "m117  two spaces", " two spaces"},
      {"M117", "N1 M117 x*", "x*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RawCommandParameters(c.command, c.line), c.raw);
  }
}

// Builds a command from an already parsed line through the constructor, which gives the tests
// below a second way in besides FromLine.
GCodeCommand Command(const std::string& line) {
  ParsedLine p = ParseLine(line);
  return GCodeCommand(nullptr, p.command, p.commandline, p.params, false);
}

// A word is split at its first equals sign, so extra=a=B has the key EXTRA and the value a=B. The
// key is put in upper case and the value keeps its case.
TEST(ExtendedParams, KeysUpperValuesKept) {
  GCodeCommand g = Command("set_pin pin=fan value=1 extra=a=B");
  ASSERT_TRUE(g.ReadExtendedParams());
  EXPECT_EQ(g.GetCommandParameters(), (Params{{"PIN", "fan"}, {"VALUE", "1"}, {"EXTRA", "a=B"}}));

  // Reading the extended words replaces the traditional parameters instead of adding to them: the
  // M=1 found in the first parse is gone from the result.
  GCodeCommand quoted = Command("M1 MSG=\"a b\" c=1");
  ASSERT_TRUE(quoted.ReadExtendedParams());
  EXPECT_EQ(quoted.GetCommandParameters(), (Params{{"MSG", "a b"}, {"C", "1"}}));

  // A word without an equals sign fails the whole command, and so does a quoted empty word. The
  // message quotes the line in full.
  for (const char* bad : {"SET_PIN PIN=fan VALUE", "SET_PIN A=1 \"\""}) {
    GCodeCommand g2 = Command(bad);
    auto st = g2.ReadExtendedParams();
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(errors::kCommandError));
    EXPECT_EQ(st.error().Message(), std::string("Malformed command '") + bad + "'");
  }
}

// An integer may have blanks around it and a leading plus, but no point, exponent or hexadecimal
// prefix. The smallest 64-bit value is taken, and one above the largest is refused instead of
// wrapping.
TEST(NumberText, ParseIntAndFloat) {
  EXPECT_EQ(ParseIntText(" +7 "), 7);
  EXPECT_EQ(ParseIntText("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"1.5", "", "+", "9223372036854775808", "0x10", "1e3", "7a"}) {
    EXPECT_FALSE(ParseIntText(bad).has_value()) << bad;
  }
  // A number too small for a double reads as zero, so 1e-400 is accepted, whereas 1e400 in the
  // list of bad texts is refused.
  const std::pair<const char*, double> good[] = {
      {"1.5", 1.5}, {" -2.5 ", -2.5}, {"1e3", 1000}, {".5", 0.5}, {"1.", 1}, {"+3", 3}, {"0x1p-2", 0.25},
      {"INF", INFINITY}, {"-infinity", -INFINITY}, {"1e-400", 0}};
  for (const auto& [text, v] : good) {
    auto got = ParseFloatSyntax(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, v) << text;
    // The number readers of commands take only the finite ones.
    if (std::isfinite(v)) {
      EXPECT_EQ(ParseFloatText(text), v) << text;
    } else {
      EXPECT_FALSE(ParseFloatText(text).has_value()) << text;
    }
  }
  EXPECT_TRUE(std::isnan(*ParseFloatSyntax("nan")));
  for (const char* not_finite : {"nan", "NaN", " -inf ", "+Infinity"}) {
    EXPECT_FALSE(ParseFloatText(not_finite).has_value()) << not_finite;
    // The 7 is a marker: a refused number must leave the caller's variable untouched.
    double out = 7;
    EXPECT_FALSE(ParseFloatTo(not_finite, out)) << not_finite;
    EXPECT_EQ(out, 7) << not_finite;
  }
  // Hexadecimal needs its binary exponent, so 0x1 fails here although 0x1p-2 is a good number
  // above.
  for (const char* bad : {"1.2.3", "", ".", "1e", "abc", "1e400", "0x1", "nan(1)", "1,5"}) {
    EXPECT_FALSE(ParseFloatSyntax(bad).has_value()) << bad;
    EXPECT_FALSE(ParseFloatText(bad).has_value()) << bad;
  }
}

// Numbers are converted where they stand; they must read as strtod reads them after
// the syntax check, bit for bit, on random texts of number characters.
TEST(NumberText, InPlaceConversionAgreesWithStrtod) {
  std::mt19937 rng(11);
  const std::string alphabet = "0123456789..eE+-xXpPaAfFinINF \t";
  // The first texts sit at the edges of the double range: 4.9e-324 rounds to the smallest value
  // above zero, 2.4e-324 rounds to zero, and 1.7976931348623159e308 is just too large.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it tests rounding.
  std::vector<std::string> texts = {"1e-400", "2.4e-324", "4.9e-324", "1e400", "1.7976931348623159e308", "0x1p-1074",
                                    "0x1p-1080", "0x1p1024", "1e-400x", "-0", "+.5e+3", "00012.500", "0x.8p1",
                                    // Both sides of the 15 digits that the short decimal path takes.
                                    "999999999999999", "9007199254740993", "-.123456789012345", "0.1234567890123456",
                                    "-0.", "-.0", " 1.5", "1.5\t", "1.5x", "-", "+2", "1.-5", "0001.", std::string(400, '7'),
                                    "0." + std::string(400, '3')};
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    const int len = 1 + static_cast<int>(rng() % 12);
    for (int j = 0; j < len; ++j) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  // Plain decimals of 12 to 20 digits, with a sign and a point somewhere.
  for (int i = 0; i < 5000; ++i) {
    std::string t = rng() % 2 ? "-" : "";
    const int digits = 12 + static_cast<int>(rng() % 9);
    // Runs from -1 to digits. With 12 digits the remainder is 0 to 13, so point is -1 to 12: -1
    // means no point, 0 puts it in front, and 12 puts it after the last digit, which the loop
    // never reaches and the line after it handles.
    const int point = static_cast<int>(rng() % static_cast<unsigned>(digits + 2)) - 1;
    for (int j = 0; j < digits; ++j) {
      if (j == point) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    if (point == digits) t += '.';
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE("text: " + t);
    const auto want = testing::ReferenceParseFloat(t);
    const auto got = ParseFloatSyntax(t);
    ASSERT_EQ(got.has_value(), want.has_value());
    // The two readers may differ in one way only: infinities and NaN pass the syntax reader and
    // are refused here.
    ASSERT_EQ(ParseFloatText(t).has_value(), want.has_value() && std::isfinite(*want));
    if (!want) continue;
    if (std::isnan(*want)) {
      ASSERT_TRUE(std::isnan(*got));
    } else {
      // Compares bytes because == would take -0 for 0 and let a lost sign pass.
      ASSERT_EQ(std::memcmp(&*got, &*want, sizeof(double)), 0) << *got << " " << *want;
    }
  }
}

TEST(NumberText, BoundFormatting) {
  const std::pair<double, const char*> cases[] = {{0, "0"},       {255, "255"},      {-5, "-5"},
                                                  {0.1, "0.1"},   {1.5e6, "1500000"}, {1234567.5, "1.2345675e+06"}, {1.5e-6, "1.5e-06"}, {1e-5, "1e-05"},
                                                  {0.0001, "0.0001"}, {123456.5, "123456.5"}, {1e20, "1e+20"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(FormatOpt(v), text) << text;
}

TEST(Getters, BoundsAndMessages) {
  GCodeCommand g = Command("M106 S300 P0 Q1 F1.2.3 I1.5 J+7");
  struct Case {
    const char* name;
    std::initializer_list<ParamOption> opts;
    const char* error;  // null: accepted
  };
  // Min and Max include the limit, Above and Below do not: Q1 passes Max(1) and fails Below(1).
  // When S300 breaks both Min(400) and Max(100), the minimum is the one reported.
  const Case cases[] = {
      {"S", {Min(0), Max(255)}, "Error on 'M106 S300 P0 Q1 F1.2.3 I1.5 J+7': S must have maximum of 255"},
      {"S", {Max(0.1)}, "Error on 'M106 S300 P0 Q1 F1.2.3 I1.5 J+7': S must have maximum of 0.1"},
      {"P", {Above(0)}, "Error on 'M106 S300 P0 Q1 F1.2.3 I1.5 J+7': P must be above 0"},
      {"P", {Min(0)}, nullptr},
      {"Q", {Below(1)}, "Error on 'M106 S300 P0 Q1 F1.2.3 I1.5 J+7': Q must be below 1"},
      {"Q", {Max(1)}, nullptr},
      {"Q", {Min(5), Min(0)}, nullptr},  // a later bound of the same kind replaces the earlier
      {"S", {Min(400), Max(100)}, "Error on 'M106 S300 P0 Q1 F1.2.3 I1.5 J+7': S must have minimum of 400"},
      {"F", {}, "Error on 'M106 S300 P0 Q1 F1.2.3 I1.5 J+7': unable to parse 1.2.3"},
      {"X", {}, "Error on 'M106 S300 P0 Q1 F1.2.3 I1.5 J+7': missing X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.error ? c.error : "ok"));
    auto r = g.GetFloatOpts(c.name, 0, false, c.opts);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(errors::kCommandError));
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // A default is returned as given, even outside the bounds.
  EXPECT_EQ(*g.GetFloatDefault("X", -3, {Min(0)}), -3);
  // The third argument decides whether a missing parameter yields the default. It is true here, so
  // 999 comes back; in the table above it is false and X is reported missing.
  EXPECT_EQ(*g.GetIntOpts("X", 999, true, {Max(10)}), 999);
  // Integers: 1.5 does not parse, +7 does, bounds compare as numbers.
  EXPECT_EQ(g.GetInt("I").error().Message(), "Error on 'M106 S300 P0 Q1 F1.2.3 I1.5 J+7': unable to parse 1.5");
  EXPECT_EQ(*g.GetInt("J"), 7);
  EXPECT_EQ(g.GetIntOpts("S", 0, false, {Max(255)}).error().Message(),
            "Error on 'M106 S300 P0 Q1 F1.2.3 I1.5 J+7': S must have maximum of 255");
  // Optional getters: absent is no error, present but malformed is.
  EXPECT_EQ(*g.GetIntOptional("X"), std::nullopt);
  EXPECT_EQ(*g.GetFloatOptional("X"), std::nullopt);
  EXPECT_FALSE(g.GetIntOptional("I").has_value());
  EXPECT_FALSE(g.GetFloatOptional("F").has_value());
  // Two dereferences, because the outer result tells malformed from readable and the inner
  // optional tells absent from present.
  EXPECT_EQ(**g.GetFloatOptional("S"), 300);
  EXPECT_EQ(g.Get("X").error().Message(), "Error on 'M106 S300 P0 Q1 F1.2.3 I1.5 J+7': missing X");
  EXPECT_EQ(g.GetDefault("X", "d"), "d");
  EXPECT_EQ(g.GetOptional("S"), "300");
}

// A number that is not finite passes every bound (each comparison with NaN is false) and
// a getter without bounds; every float getter refuses it, worded as a bound error.
TEST(Getters, NumbersThatAreNotFiniteAreRefusedLikeValuesOutOfRange) {
  using Getter = std::function<common::Result<double>(const GCodeCommand&)>;
  // Brings the float getters to one signature so that the same texts run through each. The limits
  // are wide enough to hold every finite number used below, so a refusal can't come from an
  // ordinary bound.
  const std::pair<const char*, Getter> getters[] = {
      {"GetFloat", [](const GCodeCommand& g) { return g.GetFloat("TARGET"); }},
      {"GetFloatDefault", [](const GCodeCommand& g) { return g.GetFloatDefault("TARGET", 0); }},
      {"GetFloatDefault with bounds",
       [](const GCodeCommand& g) { return g.GetFloatDefault("TARGET", 0, {Min(-1000), Max(1000)}); }},
      {"GetFloatOpts above and below",
       [](const GCodeCommand& g) { return g.GetFloatOpts("TARGET", 0, false, {Above(-1000), Below(1000)}); }},
      {"GetFloatOptional",
       [](const GCodeCommand& g) -> common::Result<double> { return TRY(g.GetFloatOptional("TARGET")).value_or(-1); }},
  };
  for (const auto& [getter, get] : getters) {
    for (const char* text : {"nan", "NaN", "inf", "-inf", "+Infinity", " -nan "}) {
      // The quotes keep the blanks around -nan inside the value, so the finite check is also tried
      // on padded text.
      const std::string line = std::string("SET_HEATER_TEMPERATURE HEATER=extruder TARGET=\"") + text + "\"";
      SCOPED_TRACE(std::string(getter) + ": " + line);
      GCodeCommand g = Command(line);
      ASSERT_TRUE(g.ReadExtendedParams());
      auto r = get(g);
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_TRUE(r.error().Is(errors::kCommandError));
      EXPECT_EQ(r.error().Message(), "Error on '" + line + "': TARGET must be a finite number");
    }
    // Finite numbers in every notation are still taken; text beyond the double range is
    // still no number.
    for (const auto& [text, want] : {std::pair<const char*, double>{"210.5", 210.5}, {"0x1p3", 8}, {"-1e2", -100}}) {
      GCodeCommand g = Command(std::string("SET_HEATER_TEMPERATURE TARGET=") + text);
      ASSERT_TRUE(g.ReadExtendedParams());
      EXPECT_EQ(get(g), want) << getter << " " << text;
    }
    GCodeCommand huge = Command("SET_HEATER_TEMPERATURE TARGET=1e400");
    ASSERT_TRUE(huge.ReadExtendedParams());
    EXPECT_EQ(get(huge).error().Message(), "Error on 'SET_HEATER_TEMPERATURE TARGET=1e400': unable to parse 1e400")
        << getter;
  }
  // The error a handler gives for a number it reads itself.
  EXPECT_EQ(Command("G1 X1").NotFiniteError("X").Message(), "Error on 'G1 X1': X must be a finite number");
}

// The error carries its format next to the finished message, so code that sorts errors can compare
// the fixed wording without the part that varies.
TEST(Getters, ErrorfKeepsFormatForClassification) {
  GCodeCommand g = Command("SAVE_CONFIG");
  common::Error e = g.Errorf("Unable to write config file: %s", "disk full");
  EXPECT_TRUE(e.Is(errors::kCommandError));
  EXPECT_EQ(e.Message(), "Unable to write config file: disk full");
  EXPECT_EQ(e.Format(), "Unable to write config file: %s");
}

}  // namespace
}  // namespace zelto::gcode
