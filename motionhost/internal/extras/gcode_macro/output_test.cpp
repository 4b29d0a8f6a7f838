// Output text of values, float text, display text, % formatting and brace formatting.
#include "motionhost/internal/extras/gcode_macro/output.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "motionhost/internal/extras/gcode_macro/testing.h"

namespace zelto::gcode_macro {
namespace {

TEST(TemplateOutput, FloatText) {
  // The float 0.1f widened to double prints as 0.10000000149011612: the digits are the shortest
  // for the double, not for the narrower type it came from.
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {5, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100000.0, "100000.0"},
      {123456.0, "123456.0"},
      {999999.0, "999999.0"},
      {1000000.0, "1e+06"},
      {1234567.0, "1.234567e+06"},
      // Each side of the magnitudes that print without an exponent.
      {999999.9999999999, "999999.9999999999"},
      {-999999.9999999999, "-999999.9999999999"},
      {0.001, "0.001"},
      {0.0009999999999999998, "0.0009999999999999998"},
      {9.999999999999999e-05, "9.999999999999999e-05"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.00000015, "1.5e-07"},
      {2.5e-7, "2.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {-1e-300, "-1e-300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  // Comparing text rather than numbers lets the table hold nan, which equals nothing, and tell
  // -0.0 from 0.0, which compare equal.
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatFloat(d), want) << d;
}

// Runs whole templates, so scanning, parsing and evaluation must work too before a value reaches
// the output. A string printed by itself is bare, but inside a list or a dict it is quoted; a
// tuple prints in the form of a list.
TEST(TemplateOutput, ValuesAndDisplay) {
  // The quote depends on the content: a string holding only a single quote is wrapped in double
  // quotes, and one holding both kinds is wrapped in single quotes with the inner single quote
  // escaped. In the tab case C++ turns \\t into \t, the expression turns that into a real tab, and
  // the display text writes it as \t again.
  const Golden cases[] = {
      {"{{ 3 }} {{ 3.0 }} {{ -12 }}", "3 3.0 -12"},
      {"{{ (1, 2) }} {{ [] }} {{ {} }}", "[1, 2] [] {}"},
      {"{{ [1, 'a', none, [2.0], true] }}", "[1, 'a', None, [2.0], True]"},
      {"{{ {'b': 1, 'a': true} }}", "{'a': True, 'b': 1}"},
      {"{{ ['a', \"it's\"] }}", "['a', \"it's\"]"},
      {"{{ [missing] }}", "[Undefined]"},
      {"{{ ['tab\\there', 'nl\\n', 'back\\\\slash'] }}", R"(['tab\there', 'nl\n', 'back\\slash'])"},
      {R"({{ ['both \' and "'] }})", R"(['both \' and "'])"},
      {"{{ {'k': ['v']} }}", "{'k': ['v']}"},
      {"{{ 'plain text is not quoted' }}", "plain text is not quoted"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
  // The byte FF cannot occur in UTF-8, so the display text puts the replacement character U+FFFD,
  // bytes EF BF BD, in its place.
  EXPECT_EQ(ReprString("bad \xff byte"), "'bad \xEF\xBF\xBD byte'");
}

// A list or tuple on the right of `%` supplies the arguments one by one, and every one must be
// used: '%s' % [1, 2] fails, while '%s' % [[1]] prints the inner list. A dict counts as a single
// value. An error in one tag replaces the text of the whole template, as the case with three tags
// shows.
TEST(TemplateOutput, PercentFormatting) {
  // Worth keeping in mind when changing a row: %d cuts toward zero (-3.9 gives -3), a 0 flag on %s
  // still pads with spaces, and infinities are padded with spaces too. The product 1e308 * 10
  // overflows to infinity, and infinity minus itself gives the NaN cases.
  const Golden cases[] = {
      {"{{ '%5.1f|%-5d|%05d' % (3.14159, 42, 42) }}", "  3.1|42   |00042"},
      {"{{ '%x %o %X' % (255, 8, 255) }}", "ff 10 FF"},
      {"{{ '%#x %#o %#X' % (255, 8, 255) }}", "0xff 010 0XFF"},
      {"{{ '%x' % -255 }} {{ '%d' % -3.9 }} {{ '%i|%u' % (7.9, 8) }}", "-ff -3 7|8"},
      {"{{ '%+d|% d|%.3d' % (5, 5, 5) }}", "+5| 5|005"},
      {"{{ '%s and %s' % [1, 2] }}", "1 and 2"},
      {"{{ '%s' % [1, 2] }}", "error: not all arguments converted during string formatting"},
      {"{{ '%s %s' % 1 }}", "error: not enough arguments for format string"},
      {"{{ '%s' % {'a': 1} }} {{ '%r' % 'x' }} {{ '%s' % none }}", "{'a': 1} 'x' None"},
      {"{{ '%5s|%-5s|%.1s' % ('ab', 'ab', 'ab') }}", "   ab|ab   |ab"},
      {"{{ '%05s|%-5r|' % ('ab', 'a') }}", "   ab|'a'  |"},
      {"{{ '100%%' % () }} {{ '%d%%' % 50 }}", "100% 50%"},
      {"{{ '%s|%s' % [1, 'a'] }} {{ '%s' % [[1]] }} {{ '%s' % (1, 2) }}",
       "error: not all arguments converted during string formatting"},
      {"{{ '%s|%s' % [1, 'a'] }} {{ '%s' % [[1]] }}", "1|a [1]"},
      {"{{ 5 % 3 }} {% set f = '%d' %}{{ f % 7 }} {{ ('%d' % 7)|length }}", "2 7 1"},
      {"{{ '%c%c' % (65, 'bc') }} [{{ '%c' % '' }}] {{ '%c' % 233 }}", "Ab [] é"},
      {"{{ '%c' % 1.5 }}", "error: %c format requires int or char"},
      {"{{ '%d' % 'x' }}", "error: %d format requires a number"},
      {"{{ '%f' % true }}", "error: %f format requires a number"},
      {"{{ '%5' % 1 }}", "error: incomplete format"},
      {"{{ '%(a)s' % 1 }}", "error: unsupported format character '('"},
      {"{{ '%*d' % 1 }}", "error: unsupported format character '*'"},
      {"{{ '%ld' % 1 }}", "error: unsupported format character 'l'"},
      {"{{ '%g' % 0.1234567 }} {{ '%g' % 1234567.0 }} {{ '%.3g' % 1234.5 }} {{ '%#g' % 1.5 }}",
       "0.1234567 1.234567e+06 1.23e+03 1.50000"},
      {"{{ '%e|%E|%.2e' % (12345.678, 0.5, 0) }}", "1.234568e+04|5.000000E-01|0.00e+00"},
      {"{{ '%f|%F|%.0f|%.f' % (1.5, 2, 2.5, 3.5) }}", "1.500000|2.000000|2|4"},
      {"{{ '%f|%08f|% f' % (1e308 * 10, 1e308 * 10, 1e308 * 10) }}", "+Inf|    +Inf| Inf"},
      {"{{ '%f|%+f|%5f' % (-1e308 * 10, (1e308 * 10) - (1e308 * 10), (1e308 * 10) - (1e308 * 10)) }}",
       "-Inf|+NaN|  NaN"},
      {"G1 X{'%.3f' % 10} Y{'%.3f' % 2.0005}", "G1 X10.000 Y2.001"},
      // Exact halves round to the even digit; the sign of a zero stays.
      {"{{ '%.2f|%.0f|%.0f|%.1f|%.3f' % (0.125, 0.5, 1.5, -0.04, -0.0) }}", "0.12|0|2|-0.0|-0.000"},
      {"{{ '%.9f|%.2f|%.12f' % (1e-10, 1e17, 0.1) }}", "0.000000000|100000000000000000.00|0.100000000000"},
  };
  // Wanted texts that begin with "error: " are compared in full, so rewording a message in the
  // formatter breaks these rows.
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

// Numbered fields leave the automatic counter alone: in '{1}{0}{}' the last field is the first
// automatic one and takes argument 0, which gives "baa". Unlike `%`, surplus arguments are
// ignored, but a missing one is an error.
TEST(TemplateOutput, BraceFormatting) {
  // Without an explicit alignment, 42 goes left under '{:5}' and right under '{:5d}'. A leading 0
  // in the width does not fill with zeros ('{:08.3f}' pads with spaces); zeros need a fill and an
  // alignment, as in '{:0>4}', which turns 7 into 0007. In the last row 2.25 is an exact half and
  // rounds to the even digit, 2.2.
  const Golden cases[] = {
      {"{{ '{} {}'.format(1, 2) }}", "1 2"},
      {"{{ '{1}{0}{}'.format('a', 'b') }}", "baa"},
      {"{{ '{{x}}'.format() }}", "{x}}"},
      {"{{ '{x}'.format(x=1) }}", "error: unsupported format field 'x'"},
      {"{{ '{0.a}'.format(1) }}", "error: unsupported format field '0.a'"},
      {"{{ '{!r}'.format(1) }}", "error: unsupported format field '!r'"},
      {"{{ '{'.format(1) }}", "error: single '}' encountered in format string"},
      {"{{ '{3}'.format(1) }}", "error: position out of range"},
      {"{{ '{-1}'.format(1) }}", "error: position out of range"},
      {"{{ '{} {}'.format(1) }}", "error: not enough arguments for format string"},
      {"{{ '{}'.format(1, 2) }}", "1"},
      {"[{{ '{:>8.3f}'.format(3.14159) }}][{{ '{:08.3f}'.format(3.14159) }}][{{ '{:8.3f}'.format(3.14159) }}]",
       "[   3.142][   3.142][   3.142]"},
      {"{{ '{:*^7}'.format('ab') }} {{ '{:-<5}|{:>4}|{:^4}'.format('a', 'b', 'c') }}", "**ab*** a----|   b| c  "},
      {"{{ '{:=6}'.format(-5) }} {{ '{:0>4}'.format(7) }}", "    -5 0007"},
      {"{{ '{:.2%}'.format(0.256) }} {{ '{:%}'.format(0.25) }}", "25.60% 25%"},
      {"{{ '{:+.2f}'.format(1) }} {{ '{:,}'.format(1234) }}", "1.000000 1234"},
      {"{{ '{:x}'.format(255) }} {{ '{:d}'.format(3.7) }} {{ '{:.2}'.format('abcdef') }}", "255 3 ab"},
      {"[{{ '{:5}'.format(42) }}][{{ '{:5d}'.format(42) }}][{{ '{:5}'.format('ab') }}]", "[42   ][   42][ab   ]"},
      {"{{ '{:e}'.format(1500) }} {{ '{:.1g}'.format(0.05) }} {{ '{:f}'.format(1e308 * 10) }}",
       "1.500000e+03 0.05 +Inf"},
      {"{{ '{:d}'.format('x') }}", "error: unsupported format string passed to object"},
      {"{{ '{:f}'.format(none) }}", "error: unsupported format string passed to object"},
      {"{{ '{:.1f}'.format(x) }}", "error: unsupported format string passed to object"},
      {"{{ 'X{:.1f} Y{:.1f}'|format(1, 2.25) }}", "X1.0 Y2.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

// Calls the padding step directly. A width pads on the left, or on the right after a minus flag,
// and an empty specification changes nothing.
TEST(TemplateOutput, StringWidth) {
  EXPECT_EQ(ApplyStringWidth("ab", ""), "ab");
  EXPECT_EQ(ApplyStringWidth("ab", "5"), "   ab");
  EXPECT_EQ(ApplyStringWidth("ab", "-5"), "ab   ");
  // The precision is parsed past but does not cut here: "ab" stays whole under ".1", and the zero
  // flag still pads with spaces.
  EXPECT_EQ(ApplyStringWidth("ab", "05.1"), "   ab");
  // In UTF-8 this letter takes two bytes, so a width of 3 adds one space; counting characters
  // would add two.
  EXPECT_EQ(ApplyStringWidth("é", "3"), " é");  // the width counts bytes
}

}  // namespace
}  // namespace zelto::gcode_macro
