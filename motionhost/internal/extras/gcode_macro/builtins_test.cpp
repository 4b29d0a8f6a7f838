// Attributes, indexing, methods, builtins, filters and tests.
#include "motionhost/internal/extras/gcode_macro/builtins.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/gcode_macro/testing.h"

namespace zelto::gcode_macro {
namespace {

// A dict entry is looked up before a method, so {'items': 1}.items is 1 and calling it fails. A
// missing key is undefined by attribute, which prints nothing, but None by index. Fractional
// indexes lose their fraction before negative ones count from the end: [1, 2][1.9] reads element 1
// and gives 2, while [1, 2][-2] becomes -2 + 2 = 0 and gives 1. A boolean is not a number here, so
// it is refused as a list index.
TEST(TemplateBuiltins, AttributesAndIndexes) {
  const Golden cases[] = {
      {"{{ {'items': 1}.items }} {{ {'a': 1}.items() }}", "1 [['a', 1]]"},
      {"[{{ {'a': 1}.missing }}] {{ {'a': 1}['missing'] }} {{ {'1': 'one'}[1] }}", "[] None one"},
      {"{{ 'abc'[-1] }} {{ 'abc'[0.9] }} {{ 'héllo'[1] }} {{ [1, 2][1.9] }} {{ [1, 2][-2] }}", "c a é 2 1"},
      {"{{ 'abc'[3] }}", "error: string index out of range"},
      {"{{ 'abc'[-4] }}", "error: string index out of range"},
      {"{{ 'abc'['x'] }}", "error: string indices must be integers"},
      {"{{ [1][1] }}", "error: list index out of range"},
      {"{{ [1][true] }}", "error: list indices must be integers"},
      {"{{ 5[0] }}", "error: object is not subscriptable"},
      {"[{{ none.x }}]", "[]"},
      {"{{ none[0] }}", "error: object is not subscriptable"},
      {"[{{ 'x'.count }}][{{ 'x'.upper }}][{{ [1].append }}][{{ 5 .real }}]", "[][<bound method upper>][][]"},
      {"{{ {'get': 5}.get }} {{ {'a': 1}.get('a') }} {{ {'a': 1}.get('b', 2) }} {{ {'a': 1}.get('b') }}",
       "5 1 2 None"},
      {"{{ {'b': 2, 'a': 1}.keys() }} {{ {'b': 2, 'a': 1}.values() }}", "['a', 'b'] [1, 2]"},
      {"{{ [1, 2, 1.0].count(1) }} {{ [1].count() }} {{ [5, 6].index(6) }}", "2 0 1"},
      {"{{ [5, 6].index(7) }}", "error: value is not in list"},
      // A dict's own key wins over the method of that name, also when called.
      {"{{ {'items': 1}.items() }}", "error: '1' object is not callable"},
      {"{{ {'get': 5}.get('get') }}", "error: '5' object is not callable"},
      {"{% set d = {'a': 1} %}{{ d.get('a') }} {{ d.items()|first }} {% set m = d.keys %}{{ m() }}", "1 ['a', 1] ['a']"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed script tells which case of
  // the table failed.
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

// With a separator, split() keeps empty fields; without one, or with an empty one, it splits on
// runs of blanks. An empty search text in replace() matches at each boundary: 'ab' has three,
// giving -a-b-, and a limit of 2 leaves out the last. A limit of -1 means no limit, while 0
// replaces nothing. In title() an apostrophe starts a new word but an underscore does not. strip()
// removes a no-break space that lstrip() keeps.
TEST(TemplateBuiltins, StringMethods) {
  const Golden cases[] = {
      {"{{ 'a,b,,c'.split(',') }} {{ ' a  b '.split() }} {{ 'a b'.split('') }}", "['a', 'b', '', 'c'] ['a', 'b'] ['a', 'b']"},
      {"{{ '-'.join([1, 2]) }} {{ ''.join(('a', 'b')) }}", "1-2 ab"},
      {"{{ '-'.join('ab') }}", "error: join() argument must be iterable"},
      {"{{ '-'.join() }}", "error: join() requires an iterable"},
      {"{{ 'hello wORLD'.title() }} {{ 'foo_bar'.title() }} {{ \"it's\".title() }} {{ 'élan vital'.title() }}",
       "Hello World Foo_bar It'S Élan Vital"},
      {"{{ 'hELLO'.capitalize() }} [{{ ''.capitalize() }}] {{ 'Straße'.upper() }} {{ 'ÀÉ'.lower() }}",
       "Hello [] STRAßE àé"},
      {"[{{ ' \\t x \\n'.strip() }}][{{ ' x '.lstrip() }}][{{ ' x '.rstrip() }}]", "[x][x ][ x]"},
      {"[{{ '\u00a0x\u00a0'.strip() }}][{{ '\u00a0x'.lstrip() }}]", "[x][\u00a0x]"},
      {"{{ 'aaa'.replace('a', 'b') }} {{ 'aaa'.replace('a', 'b', 2) }} {{ 'aaa'.replace('a', 'b', 0) }}",
       "bbb bba aaa"},
      {"{{ 'aaa'.replace('a', 'b', -1) }} {{ 'ab'.replace('', '-') }} {{ 'ab'.replace('', '-', 2) }}",
       "bbb -a-b- -a-b"},
      {"{{ 'a'.replace('a') }}", "error: replace() requires two arguments"},
      {"{{ 'abc'.startswith('ab') }} {{ 'abc'.endswith('bc') }} {{ 'abc'.startswith() }}", "True True False"},
      {"{{ 'x={}'.format(1, k=2) }}", "x=1"},
      {"{{ 'abc'.count('a') }}", "error: '' object is not callable"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
  // Called directly because a template call asks HasMethod first: an unknown method there becomes
  // an undefined attribute, and the error is the "not callable" one of the 'abc'.count case above.
  EXPECT_EQ(CallStringMethod("x", "zfill", {}).error().Message(), "'str' object has no attribute 'zfill'");
  // For a receiver that is not a string the message quotes the value's own text, here 1, and not a
  // type name.
  EXPECT_EQ(CallBoundMethod(Value::Int(1), "get", {}, Dict()).error().Message(),
            "'1' object has no attribute 'get'");
}

// range() drops the fraction of its arguments and leaves out the stop value: range(5, 0, -2) gives
// 5, 3, 1, and range(2.9) counts to 2. A stop already passed gives an empty list, but a zero step
// is an error. dict() and namespace() ignore a positional argument that is not a mapping. The last
// case works because a name set in the template is found before the builtin of that name.
TEST(TemplateBuiltins, Builtins) {
  const Golden cases[] = {
      {"{{ range(3) }} {{ range(5, 0, -2) }} {{ range(2.9) }} {{ range(0) }} {{ range(1, 4) }}",
       "[0, 1, 2] [5, 3, 1] [0, 1] [] [1, 2, 3]"},
      {"{{ range(0, 10, 3) }} {{ range(3, 1) }} {{ range(-3) }}", "[0, 3, 6, 9] [] []"},
      {"{{ range() }}", "error: range() expects 1 to 3 arguments"},
      {"{{ range(1, 2, 3, 4) }}", "error: range() expects 1 to 3 arguments"},
      {"{{ range('3') }}", "error: range() arguments must be integers"},
      {"{{ range(1, 2, 0) }}", "error: range() step must not be zero"},
      {"{{ dict({'a': 1}, a=2) }} {{ dict(a=2) }} {{ dict(5, b=1) }}", "{'a': 1} {'a': 2} {'b': 1}"},
      {"{% set ns = namespace(x=1, y='a') %}{{ ns.x }}{{ ns.y }} {{ namespace(1) }}", "1a {}"},
      {"{% set range = 5 %}{{ range }}", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

// A filter binds tighter than a unary minus, so -3|abs is -(3|abs) = -3, and parentheses are
// needed to filter a negative number. Integers are 32-bit: abs of the smallest one saturates at
// 2147483647, as 1e10|int does, but the text '4294967297' wraps to 1 (2^32 + 1). Text that is not
// a whole integer, such as '3.7', gives int's default. Rounding takes halves to the even
// neighbour, so 2.5 gives 2.0 and 3.5 gives 4.0.
TEST(TemplateBuiltins, Filters) {
  // Arguments are evaluated before the filter decides anything, so 1 / 0 fails even as an unused
  // default or under an unknown filter name. none is a defined value: default replaces it only
  // when the boolean argument is true, and a keyword boolean overrides the positional one. sort is
  // stable in both directions, so equal items keep their input order under reverse too. max and
  // min pass over items that cannot be compared with the best so far: ['a', 1, 'b']|max skips 1
  // and gives b.
  const Golden cases[] = {
      {"{{ -3|abs }} {{ (-2.5)|abs }} {{ (-2147483647 - 1)|abs }}", "-3 2.5 2147483647"},
      {"{{ (-3)|abs }} {{ 'x'|abs }}", "error: abs() argument must be a number"},
      {"{{ 'hELLO'|capitalize }} {{ [1, 2]|count }} {{ 'héllo'|length }} {{ {'a': 1}|length }} {{ 5|length }}",
       "Hello 2 5 1 0"},
      {"{{ none|default(5) }} {{ none|default(5, true) }} [{{ missing|default }}] {{ missing|d('x') }}",
       "None 5 [] x"},
      {"{{ 0|default(5, boolean=true) }} {{ 0|default(5, true, boolean=false) }} {{ 1|default(5, true) }}",
       "5 0 1"},
      {"{{ '<b>'|e }}{{ '&'|escape }}{{ 'x'|safe }}", "<b>&x"},
      {"{{ [1, 2]|first }} {{ [1, 2]|last }} [{{ []|first }}] [{{ 'abc'|first }}] {{ (1, 2)|last }}", "1 2 [] [] 2"},
      {"{{ '3.7'|int }} {{ '3.7'|float }} {{ 'x'|int(7) }} {{ 3.9|int }} {{ -3.9|int }} {{ ' 42 '|int }}",
       "0 3.7 7 3 -3 42"},
      {"{{ '+5'|int }} {{ '4294967297'|int }} {{ '99999999999999999999'|int(-1) }} {{ 'x'|int(default=2) }}",
       "5 1 -1 2"},
      {"{{ 1e10|int }} {{ true|int }} {{ none|int(9) }}", "2147483647 0 9"},
      {"{{ 'x'|float }} {{ 'x'|float(none) }} {{ ' 1e3 '|float }} {{ '0x1p4'|float }} {{ 'INF'|float }}",
       "0.0 None 1000.0 16.0 inf"},
      {"{{ '1e999'|float(-1) }} {{ 5|float }} {{ '-infinity'|float }} {{ 'nan'|float }}", "-1 5.0 -inf nan"},
      {"{{ '{} {}'|format(1, 2) }} {{ {'b': 1, 'a': 2}|items }} {{ 5|items }}", "1 2 [['a', 2], ['b', 1]] 5"},
      {"{{ [1, 2]|join }} {{ [1, 2]|join(', ') }} {{ 'ab'|join('-') }} {{ {'b': 1, 'a': 2}|join }}", "12 1, 2 a-b ab"},
      {"{{ [{'n': 'a'}, {'n': 'b'}, {}]|join(',', attribute='n') }} [{{ none|join }}]", "a,b, []"},
      {"{{ 5|join }}", "error: join() argument must be iterable"},
      {"{{ 'abc'|list }} {{ {'b': 0, 'a': 0}|list }} {{ 5|list }} {{ none|list }}", "['a', 'b', 'c'] ['a', 'b'] [] []"},
      {"{{ 'Abc'|lower }} {{ 'Abc'|upper }} {{ 1.5|upper }}", "abc ABC 1.5"},
      {"{{ [3, 1, 2]|max }} {{ [3, 1, 2]|min }} {{ [1, 'a']|max }} {{ ['a', 1, 'b']|max }} [{{ []|max }}]",
       "3 1 1 b []"},
      {"{{ [2, 2.0]|max }} {{ [2.0, 2]|min }} [{{ 'abc'|max }}]", "2 2.0 []"},
      {"{{ 'aaa'|replace('a', 'b', 1) }} {{ 123|replace(2, 'x') }}", "baa 1x3"},
      {"{{ 'a'|replace('a') }}", "error: replace() requires two arguments"},
      {"{{ [1, 2, 3]|reverse }} {{ 'abc'|reverse }}", "[3, 2, 1] abc"},
      {"{{ 2.5|round }} {{ 3.5|round }} {{ 3.14159|round(2) }} {{ 3.14159|round(2, 'ceil') }}", "2.0 4.0 3.14 3.15"},
      {"{{ 3.14159|round(2, 'floor') }} {{ 1234|round(-2) }} {{ 2.675|round(2) }} {{ 7|round }}",
       "3.14 1200.0 2.68 7.0"},
      {"{{ 1.25|round(precision=1) }} {{ 1.21|round(1, method='ceil') }} {{ 1.5|round('x') }}", "1.2 1.3 2.0"},
      {"{{ 'x'|round }}", "error: round() argument must be a number"},
      {"{{ (-0.4)|round }} {{ 0.5|round }} {{ (-2.5)|round }} {{ 4503599627370497.0|round }}",
       "-0.0 0.0 -2.0 4.503599627370497e+15"},
      {"{{ 'x'|default(1 / 0) }}", "error: division by zero"},
      {"{{ [3, 1, 2]|sort }} {{ [3, 1, 2]|sort(reverse=true) }} {{ ['b', 'A', 'a']|sort }}",
       "[1, 2, 3] [3, 2, 1] ['A', 'a', 'b']"},
      {"{{ [2, 'b', 1, 'a']|sort }} {{ [{'k': 2}, {'k': 1}]|sort(attribute='k') }} {{ 'cba'|sort }}",
       "[1, 2, 'a', 'b'] [{'k': 1}, {'k': 2}] cba"},
      {"{{ [1.0, 1, 0]|sort }} {{ [1, 1.0, 2]|sort(reverse=true) }}", "[0, 1.0, 1] [2, 1, 1.0]"},
      {"{{ 12|string ~ 'x' }} {{ [1]|string }}", "12x [1]"},
      {"{{ [1, 2]|sum }} {{ [1.5, 2]|sum }} {{ [[1], [2]]|sum([]) }} {{ [{'v': 2}, {'v': 3}]|sum(attribute='v') }}",
       "3 3.5 [1, 2] 5"},
      {"{{ ['a']|sum }}", "error: unsupported operand types for +"},
      {"{{ 5|sum }}", "error: sum() argument must be iterable"},
      {"{{ 'hello world'|title }} {{ 'a-b'|titlecase }} [{{ '  x  '|trim }}]", "Hello World A-B [x]"},
      {"{{ [1, 1.0, 2, 'a', 'a']|unique }} {{ 'aa'|unique }}", "[1, 2, 'a'] aa"},
      {"{{ 'one  two\tthree'|wordcount }} {{ ''|wordcount }}", "3 0"},
      {"{{ x|frobnicate }}", "error: unknown filter 'frobnicate'"},
      {"{{ x|frobnicate(1 / 0) }}", "error: division by zero"},
  };
  // The comparison is of output text, where 2 and 2.0 differ although they are equal as values.
  // That is how the max, min, sort and unique cases show which of two equal items was kept.
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

TEST(TemplateBuiltins, ToJson) {
  const Golden cases[] = {
      {"{{ {'b': 1, 'a': [1.5, none]}|tojson }}", R"({"a":[1.5,null],"b":1})"},
      {"{{ ['<a&b>', true, missing, 1e21, 1e-7, 0.000001, 100.0]|tojson }}",
       R"(["\u003ca\u0026b\u003e",true,{},1e+21,1e-7,0.000001,100])"},
      {"{{ 'tab\\t\"q\"'|tojson }}", R"("tab\t\"q\"")"},
      {"{{ (1e308 * 10)|tojson }}", "error: json: unsupported value: +Inf"},
      {"{{ range|tojson }}", "error: json: unsupported type: <function range>"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
  // The byte 0xff is never valid UTF-8, so it comes in through the render context. The expected
  // text is a raw string: the output holds the six characters of the escape, not the replacement
  // character itself.
  EXPECT_EQ(RenderOrError("{{ s|tojson }}", Dict{{"s", Value::String("bad \xff")}}), R"("bad \ufffd")");
}

// A test answers false where an operator might fail: divisibleby(0), lt against a string, or a
// missing argument, although ne without one is true. An unknown test is false too, so its negation
// is true. eq compares values across number kinds, while sameas also needs the same kind and tells
// two equal lists apart. even and odd drop a fraction first, so 2.5 counts as 2. Text without
// cased letters, even empty text, passes both lower and upper.
TEST(TemplateBuiltins, Tests) {
  const Golden cases[] = {
      {"{{ x is defined }} {{ x is undefined }} {{ none is none }} {{ none is defined }}", "False True True True"},
      {"{{ true is boolean }} {{ 1 is boolean }} {{ 1 is number }} {{ 1.0 is number }} {{ '1' is number }}",
       "True False True True False"},
      {"{{ 1 is integer }} {{ 1.0 is integer }} {{ 1 is float }} {{ 1.0 is float }}", "True False False True"},
      {"{{ 'a' is string }} {{ {} is mapping }} {{ [] is mapping }} {{ range is mapping }}", "True True False False"},
      {"{{ x is iterable }} {{ 'a' is iterable }} {{ 5 is iterable }} {{ {} is iterable }}", "True True False True"},
      {"{{ 'a' is sequence }} {{ [] is sequence }} {{ {} is sequence }}", "True True False"},
      {"{{ 1 is true }} {{ [] is false }} {{ 'x' is not false }}", "True True True"},
      {"{{ 'abc' is lower }} {{ 'ABC' is upper }} {{ '' is upper }} {{ '1' is lower }} {{ 1 is lower }}",
       "True True True True False"},
      {"{{ 4 is even }} {{ 3 is odd }} {{ 2.5 is even }} {{ 'x' is even }}", "True True True False"},
      {"{{ 4 is divisibleby(2) }} {{ 4 is divisibleby(0) }} {{ 4.5 is divisibleby(1.5) }} {{ 4 is divisibleby }}",
       "True False True False"},
      {"{{ 1 is eq(1.0) }} {{ 1 is equalto(2) }} {{ 1 is ne(2) }} {{ 1 is ne }} {{ 1 is eq }}",
       "True False True True False"},
      {"{{ 1 is lt(2) }} {{ 2 is le(2) }} {{ 'b' is gt('a') }} {{ 1 is ge(2) }} {{ 1 is lt('a') }}",
       "True True True False False"},
      {"{{ 1 is in([1]) }} {{ 'a' is in('cat') }} {{ 1 is in }}", "True True False"},
      {"{{ 1 is sameas(1) }} {{ 1 is sameas(1.0) }} {{ none is sameas(none) }} {{ 'a' is sameas('a') }}",
       "True False True True"},
      {"{{ [1] is sameas([1]) }} {{ 3 is frobnicated }} {{ 3 is not frobnicated }}", "False False True"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

}  // namespace
}  // namespace zelto::gcode_macro
