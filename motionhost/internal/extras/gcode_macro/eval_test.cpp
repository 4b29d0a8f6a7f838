// Evaluation: operators, comparisons, truth, scopes and loops, host values, bounds.
#include "motionhost/internal/extras/gcode_macro/eval.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/gcode_macro/output.h"
#include "motionhost/internal/extras/gcode_macro/testing.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::gcode_macro {
namespace {

// Integers are 32 bits wide. Sums and products wrap, so 65536 * 65536 = 2^32 gives 0, while **
// clamps, so 2 ** 40 gives 2147483647. "/" gives a float even for 6 / 3. "//" rounds down, so -7
// // 2 = -3.5 becomes -4, but "%" takes the sign of the left operand, so the two do not pair up as
// they do in Python.
TEST(TemplateEval, Arithmetic) {
  // x is not defined in these renders: arithmetic on it fails, while "~" joins it as empty text.
  // In -2147483648 - 1 the literal 2147483648 already wraps to the lowest integer, negation leaves
  // it there, and subtracting 1 wraps to 2147483647. A repeat count is cut to an integer, so 'ab'
  // * 2.7 gives two copies, and zero or less gives an empty string.
  const Golden cases[] = {
      {"{{ 7 / 2 }}", "3.5"},
      {"{{ 6 / 3 }}", "2.0"},
      {"{{ 7 // 2 }}", "3"},
      {"{{ -7 // 2 }}", "-4"},
      {"{{ 7.0 // 2 }}", "3.0"},
      {"{{ -7 % 3 }}", "-1"},  // the sign follows the left operand
      {"{{ 7 % -3 }}", "1"},
      {"{{ 7.5 % 2 }}", "1.5"},
      {"{{ 2 ** 10 }}", "1024"},
      {"{{ 2 ** -1 }}", "0"},
      {"{{ 2.0 ** -1 }}", "0.5"},
      {"{{ 2 ** 0.5 }}", "1.4142135623730951"},
      {"{{ 1 + 2.0 }}", "3.0"},
      {"{{ 2147483647 + 1 }}", "-2147483648"},
      {"{{ -2147483648 - 1 }}", "2147483647"},
      {"{{ 65536 * 65536 }}", "0"},
      {"{{ 2 ** 40 }}", "2147483647"},
      {"{{ -(2 ** 40) }}", "-2147483647"},
      {"{{ 3000000000 }}", "-1294967296"},
      {"{{ -x }}", "error: bad operand type for unary -"},
      {"{{ +'a' }}", "error: bad operand type for unary +"},
      {"{{ -true }}", "error: bad operand type for unary -"},
      {"{{ -1.5 }} {{ +2 }}", "-1.5 2"},
      {"{{ 1 / 0 }}", "error: division by zero"},
      {"{{ 1.0 / 0.0 }}", "error: division by zero"},
      {"{{ 1 // 0 }}", "error: division by zero"},
      {"{{ 1 % 0.0 }}", "error: division by zero"},
      {"{{ 0 ** -1 }}", "2147483647"},  // ** has no zero check: inf clamps
      {"{{ 'a' + 1 }}", "error: can only concatenate str"},
      {"{{ 1 + 'a' }}", "error: unsupported operand types for +"},
      {"{{ 'a' + 'b' }}", "ab"},
      {"{{ 'a' ~ 1 }} {{ 1 ~ none }} {{ x ~ 'y' }} {{ 1.0 ~ [1] }}", "a1 1None y 1.0[1]"},
      {"{{ [1] + [2, 3] }} {{ (1,) + [2] }}", "[1, 2, 3] [1, 2]"},
      {"{{ [1] * 2 }}", "error: unsupported operand types for *"},
      {"{{ 3 * 'ab' }} {{ 'ab' * 2.7 }} [{{ 'ab' * -1 }}] [{{ 'ab' * 0 }}]", "ababab abab [] []"},
      {"{{ true + 1 }}", "error: unsupported operand types for +"},
      {"{{ none - 1 }}", "error: unsupported operand types for -"},
      {"{{ x * 2 }}", "error: unsupported operand types for *"},
      {"{{ {} % 2 }}", "error: unsupported operand types for %"},
  };
  // Success and failure come back as one string, so an error row passes only on its exact message.
  // The script is printed on a mismatch because the rows share this line, and EXPECT lets the
  // remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

// Equality crosses number types and bools, and a tuple equals a list with equal items, but text
// never equals a number. Two undefined values are equal, yet undefined differs from none. Ordering
// is stricter and fails on mixed kinds. In 1 < 2 < 3 the left pair gives True first, and True < 3
// is then the error.
TEST(TemplateEval, ComparisonsAndLogic) {
  // "and" and "or" return an operand, not a bool, and skip the right side once the left decides:
  // 'a' or 1 / 0 never divides. The unused branch of a conditional is skipped in the same way.
  // Membership looks for the text of the left value in dict keys and strings, so 1 is found in
  // {'1': 0} and in 'a1b'; in a number, none or undefined it is simply False.
  const Golden cases[] = {
      {"{{ 1 == 1.0 }} {{ true == 1 }} {{ '1' == 1 }} {{ none == none }}", "True False False True"},
      {"{{ (1, 2) == [1, 2] }} {{ [1, [2]] == [1, [2.0]] }} {{ [1] == [1, 2] }}", "True True False"},
      {"{{ {'a': 1} == {'a': 1.0} }} {{ {'a': 1} == {'b': 1} }}", "True False"},
      {"{{ x == y }} {{ x == none }} {{ x != 1 }}", "True False True"},
      {"{{ 'a' < 'b' }} {{ 'B' < 'a' }} {{ 2 >= 2.0 }} {{ 1 <= 0 }}", "True True True False"},
      {"{{ 1 < 'a' }}", "error: '1' not supported between instances"},
      {"{{ none < 1 }}", "error: 'None' not supported between instances"},
      {"{{ 1 < 2 < 3 }}", "error: 'True' not supported between instances"},
      {"{{ 0 or 'x' }} {{ 'a' or 1 / 0 }} {{ 0 and 1 / 0 }} {{ 1 and 2 }}", "x a 0 2"},
      {"{{ not 0 }} {{ not not 'a' }} {{ not x }}", "True True True"},
      {"{{ 'b' in 'abc' }} {{ '' in 'abc' }} {{ 1 in [1.0] }} {{ 'k' in {'k': 1} }}", "True True True True"},
      {"{{ 1 in 5 }} {{ 1 in none }} {{ 1 in x }} {{ 3 not in [1, 2] }}", "False False False True"},
      {"{{ 1 in {'1': 0} }} {{ 1 in 'a1b' }}", "True True"},
      {"{{ 'yes' if 0 else 'no' }} {{ 'yes' if [0] else 1 / 0 }}", "no yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

// An undefined name prints as nothing, and its members and items are undefined again to any depth.
// Calling it is an error, and the message quotes its empty text.
TEST(TemplateEval, TruthAndUndefined) {
  // The eight falsy values print F eight times. In the second list [0] and {'a': 0} are true
  // because they are not empty, whatever they hold. Dict keys are stored as text, so 1 and '1' are
  // one entry and the later value 'b' wins.
  const Golden cases[] = {
      {"[{{ missing }}][{{ missing.attr }}][{{ missing[0] }}][{{ missing.a.b }}]", "[][][][]"},
      {"{{ missing() }}", "error: '' object is not callable"},
      {"{{ none }} {{ true }} {{ False }}", "None True False"},
      {"{% for v in [0, 0.0, '', [], {}, none, missing, false] %}{{ 'T' if v else 'F' }}{% endfor %}",
       "FFFFFFFF"},
      {"{% for v in [1, -0.5, ' ', [0], {'a': 0}, true, range] %}{{ 'T' if v else 'F' }}{% endfor %}",
       "TTTTTTT"},
      {"{{ {1: 'a', '1': 'b', none: 'c'} }}", "{'1': 'b', 'None': 'c'}"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

// Each loop pass has a scope of its own and "if" has none. A set in a loop body is therefore gone
// after the pass, while a set inside an "if" changes the scope around it. In the row that gives
// 1525[1, 2], l becomes 5 within each pass, but the list being looped over and the outer l are
// untouched.
TEST(TemplateEval, ScopesAndLoops) {
  // none and undefined loop zero times and run the else part, while a number is an error.
  // Unpacking ignores surplus items, so [1, 2, 3] fills a and b, but too few items fail. Dicts are
  // walked in key order and strings by character, not by byte, which the é row shows. A loop
  // variable called loop does not replace the loop object.
  const Golden cases[] = {
      {"{% for x in [] %}a{% else %}empty{% endfor %}", "empty"},
      {"{% for x in none %}a{% else %}empty{% endfor %}", "empty"},
      {"{% for x in missing %}a{% else %}empty{% endfor %}", "empty"},
      {"{% for x in 5 %}{% endfor %}", "error: '5' object is not iterable"},
      {"{% for a, b in [[1, 2, 3]] %}{{ a }}{{ b }}{% endfor %}", "12"},
      {"{% for a, b in [1] %}{% endfor %}", "error: not enough values to unpack"},
      {"{% for a, b in {'x': 1} %}{% endfor %}", "error: not enough values to unpack"},
      {"{% for k, v in {'y': 2, 'x': 1}.items() %}{{ k }}={{ v }} {% endfor %}", "x=1 y=2 "},
      {"{% for k in {'b': 1, 'a': 2} %}{{ k }}{% endfor %}", "ab"},
      {"{% for c in 'aé' %}[{{ c }}]{% endfor %}", "[a][é]"},
      {"{% for x in 'abc' %}{{ loop.index }}{{ loop.first }}{{ loop.last }}{{ loop.revindex }} {% endfor %}",
       "1TrueFalse3 2FalseFalse2 3FalseTrue1 "},
      {"{% for x in [7, 8] %}{{ loop.index0 }}{{ loop.length }}{{ loop.revindex0 }} {% endfor %}", "021 120 "},
      {"{% set l = [1, 2] %}{% for x in l %}{% set l = 5 %}{{ x }}{{ l }}{% endfor %}{{ l }}", "1525[1, 2]"},
      {"{% for loop in [1] %}{{ loop.index }}{% endfor %}", "1"},
      {"{% for i in [1, 2] %}{% for j in 'ab' %}{{ loop.index }}{{ i }}{{ j }} {% endfor %}{% endfor %}",
       "11a 21b 12a 22b "},
      {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{% endfor %}{{ x }}", "1"},
      {"{% set x = 1 %}{% if true %}{% set x = 2 %}{% endif %}{{ x }}", "2"},
      {"{% for i in [1, 2] %}{{ y }}{% set y = i %}{{ y }}{% endfor %}[{{ y }}]", "12[]"},
      {"{% for i in [1, 2] %}{% if true %}{% set y = i %}{% endif %}{{ y }}{% endfor %}", "12"},
      {"{% set x = a == b %}{{ x }}", "True"},
      {"{% set x = 1 %}{% set x = x + 1 %}{{ x }}", "2"},
      {"{% if 0 %}a{% elif '' %}b{% elif 3 %}c{% else %}d{% endif %}", "c"},
      {"{% if 0 %}a{% elif 1 / 0 %}b{% endif %}", "error: division by zero"},
      {"{% for i in [1, 2, 3] %}{% if i == 1 %}a{% elif i == 2 %}b{% else %}c{% endif %}"
       "{% for j in [] %}x{% else %}-{% endfor %}{% endfor %}{% for k in [] %}y{% else %}z{% endfor %}.",
       "a-b-c-z."},
      {"{% for i in [1, 2] %}{% for j in [1, 2] %}{% if j == 2 %}{{ i }}{{ j }}{% endif %}{% endfor %}|{% endfor %}",
       "12|22|"},
      {"{% for i in [1, 2] %}{% if i == 2 %}{{ [] | first | int(1 / 0) }}{% endif %}{{ i }}{% endfor %}",
       "error: division by zero"},
      // The first error drops what was rendered before it.
      {"G28\n{{ 1 / 0 }}", "error: division by zero"},
  };
  // For [7, 8] the first pass prints index0 0, length 2 and revindex0 1, giving 021; the second
  // gives 120.
  for (const auto& c : cases) {
    EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
  }
}

// Loops over range(), over a dict's items() and over a list each start every pass in a
// fresh scope, whatever the pass before set, and keep the errors of the general call.
TEST(TemplateEval, EveryKindOfLoopStartsEachPassFresh) {
  // In the first row pass 0 prints o, sets y to 0 and prints it; passes 1 and 2 see the outer o
  // again, giving o0oo. Setting i in the body does not disturb the counting, so range(2) still
  // makes two passes. An entry stored under 'items' hides the method of that name. The last row
  // has values that are not plain literals, so DictExpr does not prebuild that dict, unlike {'b':
  // 2, 'a': 1}.
  const Golden cases[] = {
      {"{% set y = 'o' %}{% for i in range(3) %}{{ y }}{% if i == 0 %}{% set y = i %}{{ y }}{% endif %}{% endfor %}",
       "o0oo"},
      {"{% for k, v in {'b': 2, 'a': 1}.items() %}[{{ x }}]{% set x = k ~ v %}{{ x }}{% endfor %}", "[]a1[]b2"},
      {"{% for i in range(2) %}{% set i = i * 10 %}{{ i }}{% endfor %}", "010"},
      {"{% for i in range(3, 0, -1) %}{{ i }}{% else %}-{% endfor %}{% for i in range(0) %}x{% else %}-{% endfor %}",
       "321-"},
      {"{% for i in range('a') %}{% endfor %}", "error: range() arguments must be integers"},
      {"{% for i in range(1, x=1 / 0) %}{% endfor %}", "error: division by zero"},
      {"{% for i, j in range(2) %}{% endfor %}", "error: not enough values to unpack"},
      // A variable named range is called, not the builtin.
      {"{% set range = dict %}{% for k in range(b=1, a=2) %}{{ k }}{% endfor %}", "ab"},
      {"{% for p in {'b': 1, 'a': 2}.items() %}{{ p }}{% endfor %}", "['a', 2]['b', 1]"},
      {"{% for k, v, w in {'a': 1}.items() %}{% endfor %}", "error: not enough values to unpack"},
      {"{% for k, v in {'items': 1}.items() %}{% endfor %}", "error: '1' object is not callable"},
      {"{% for k, v in {}.items() %}x{% else %}empty{% endfor %}", "empty"},
      {"{% for k, v in {'b': 2 + 1, 'a': [1]}.items() %}{{ k }}{{ v }}{{ loop.index }} {% endfor %}", "a[1]1 b32 "},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

// One compiled template finds names, dict entries and status members wherever each
// render's context, dicts and host maps hold them, small or large, or finds them missing.
TEST(TemplateEval, LookupsFollowEachRendersLayout) {
  // Compiled once and rendered six times below, so anything the template remembers about where an
  // entry was found must be checked again on each render.
  auto compiled = CompiledTemplate::Compile("{{ params.S }}|{{ th.speed }}|{{ th.nested.z }}|{{ n }}");
  ASSERT_TRUE(compiled);
  // extra pads all three containers, an empty s leaves S out of params, and a speed of 0 leaves
  // out speed, nested and n. One helper thus covers small, large and missing layouts.
  const auto render = [&](std::size_t extra, std::string_view s, double speed) {
    Dict params;
    value::Map th;
    Dict context;
    for (std::size_t i = 0; i < extra; ++i) {
      // The padding keys a0, a1 and so on sort before n, nested and speed, so a larger extra moves
      // those entries to other places.
      const std::string key = "a" + std::to_string(i);
      params.Set(key, Value::Int(0));
      th.Set(key, 0.0);
      context.Set(key, Value::Int(0));
    }
    if (!s.empty()) params.Set("S", Value::String(std::string(s)));
    if (speed > 0) {
      th.Set("speed", speed);
      th.Set("nested", value::Value(value::Map{{"y", 0.0}, {"z", speed}}));
      context.Set("n", Value::Int(static_cast<std::int32_t>(speed)));
    }
    // params and th are moved into the context, so they have to be complete by this point.
    context.Set("params", Value::MakeDict(std::move(params)));
    context.Set("th", Value::FromHost(value::Value(std::move(th))));
    auto out = (*compiled)->Render(context);
    return out ? *out : "error: " + out.error().Message();
  };
  EXPECT_EQ(render(0, "a", 1), "a|1.0|1.0|1");
  EXPECT_EQ(render(20, "b", 2), "b|2.0|2.0|2");
  EXPECT_EQ(render(3, "c", 3), "c|3.0|3.0|3");
  // Same arguments as the first render, after two larger ones: a position kept from those would be
  // wrong or out of range here.
  EXPECT_EQ(render(0, "a", 1), "a|1.0|1.0|1");
  // Now the names are absent though earlier renders found them. The four parts print as nothing
  // and only the three bars remain.
  EXPECT_EQ(render(20, "", 0), "|||");
  EXPECT_EQ(render(0, "", 0), "|||");
}

// Render works on the caller's Dict itself, so a set outside loops is visible to the caller
// afterwards.
TEST(TemplateEval, TopLevelSetWritesIntoTheContext) {
  auto compiled = CompiledTemplate::Compile("{% set speed = 3000 %}{% for i in [1] %}{% set inner = 1 %}{% endfor %}");
  ASSERT_TRUE(compiled);
  // speed starts at 1, so the 3000 read back below can only come from the template.
  Dict context{{"speed", Value::Int(1)}};
  ASSERT_TRUE((*compiled)->Render(context));
  EXPECT_EQ(RenderValue(*context.Find("speed")), "3000");
  // inner was set in the scope of a loop pass and must not leak into the caller's context.
  EXPECT_EQ(context.Find("inner"), nullptr);
}

// A template compiled once sees each render's own context, whatever the renders
// before it printed or set.
TEST(TemplateEval, EachRenderSeesItsOwnContext) {
  // n is read by the loop and set to 0 after it. If that 0 carried over to the next render, its
  // loop would run no passes.
  auto compiled = CompiledTemplate::Compile("{% for i in range(n) %}{{ i }}{% endfor %}{% set n = 0 %}[{{ x }}]");
  ASSERT_TRUE(compiled);
  // The output length goes up, down and up again. With n = 12 the loop prints 0 to 11 without
  // separators, which gives 01234567891011.
  const std::pair<int, std::string_view> renders[] = {{3, "012[a]"}, {0, "[]"}, {12, "01234567891011[aaa]"}};
  for (const auto& [n, want] : renders) {
    // A new context is needed for each render, because the template leaves n at 0 in the one it
    // was given.
    Dict context{{"n", Value::Int(n)}};
    // The render with n = 0 gets no x, so it would show a value left behind by the render before
    // it.
    if (n != 0) context.Set("x", Value::String(n > 3 ? "aaa" : "a"));
    auto out = (*compiled)->Render(context);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, want);
    EXPECT_EQ(RenderValue(*context.Find("n")), "0");
  }
}

TEST(TemplateEval, CallArguments) {
  // The callable prints what it received, so the rows can check how arguments are split into
  // positional and keyword ones.
  Dict context{{"echo", Value::Callable("echo", [](std::span<const Value> args, const Dict& kwargs) {
                  std::string out = "args=" + RenderValue(Value::List(ValueList(args.begin(), args.end())));
                  return common::Result<Value>(Value::String(out + " kwargs=" + RenderValue(Value::MakeDict(kwargs))));
                })}};
  // A mapping after ** joins the named arguments and may come before them; a list there is an
  // error. An error inside an argument surfaces in place of the call's result. The message for 5()
  // quotes the text of the value that was called.
  const Golden cases[] = {
      {"{{ echo(1, b=2, **{'c': 3}) }}", "args=[1] kwargs={'b': 2, 'c': 3}"},
      {"{{ echo(**{'a': 1}, z=0) }}", "args=[] kwargs={'a': 1, 'z': 0}"},
      {"{{ echo(**[1]) }}", "error: argument after ** must be a mapping"},
      {"{{ echo(1 / 0) }}", "error: division by zero"},
      {"{{ echo(1, 2) }} {{ echo(1, 2, 3, k=4) }}", "args=[1, 2] kwargs={} args=[1, 2, 3] kwargs={'k': 4}"},
      {"{{ 5() }}", "error: '5' object is not callable"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script, context), c.want) << c.script;
}

// Printer status as it arrives: host maps and lists read in place.
TEST(TemplateEval, HostValues) {
  // Mixes text, a list of floats, a float, an integer, a list of texts and a number beyond 32
  // bits. The length row counts these six keys.
  value::Map toolhead{{"homed_axes", "xyz"},
                      {"position", value::List{1.5, 2.0, 3.25, 0.0}},
                      {"max_velocity", 300.0},
                      {"count", 0},
                      {"extruders", value::List{"extruder", "extruder1"}},
                      {"big", std::int64_t{5000000000}}};
  // A host object rather than a map: its axes are reached by name in either case, as in pos.x and
  // pos.Z, and by index, and it prints like a list. Index -1 is out of range here, although lists
  // count negative indexes from the end.
  auto coord = std::make_shared<gcode::Coord>(gcode::Coord{10, 20, 30, 40});
  Dict context{{"th", Value::FromHost(value::Value(toolhead))},
               {"pos", Value::FromHost(value::Value::Object(coord))}};
  // th.big prints all its digits as long as it is only read; adding 0 makes it a 32-bit integer,
  // clamped to 2147483647. A missing member is undefined and prints nothing, but a missing key in
  // brackets gives None. Keys come out in order, so the first is big. In the th.count() row the
  // failing part drops the text rendered before it.
  const Golden cases[] = {
      {"{{ th.homed_axes }} {{ th['homed_axes']|upper }} {{ 'x' in th.homed_axes }}", "xyz XYZ True"},
      {"{{ th.position }} {{ th.position[2] }} {{ th.position|sum }}", "[1.5, 2.0, 3.25, 0.0] 3.25 6.75"},
      {"{{ th.count }} {{ 'T' if th.count else 'F' }} {{ th.count is integer }}", "0 F True"},
      {"{{ th.big }} {{ th.big + 0 }}", "5000000000 2147483647"},
      {"{% for e in th.extruders %}{{ loop.index }}{{ e }} {% endfor %}", "1extruder 2extruder1 "},
      {"{{ th.missing }}|{{ th['missing'] }}|{{ 'count' in th }}|{{ th|length }}", "|None|True|6"},
      {"{{ th.keys()|first }} {{ th == th }}", "big True"},
      {"{{ pos.x }} {{ pos.Z }} {{ pos[3] }} {{ pos }} {{ pos|list }}",
       "10.0 30.0 40.0 [10.0, 20.0, 30.0, 40.0] [10.0, 20.0, 30.0, 40.0]"},
      {"{{ pos[4] }}", "error: tuple index out of range"},
      {"{{ pos[-1] }}", "error: tuple index out of range"},
      {"{{ pos.w }}|{{ pos is sameas(pos) }}", "|True"},
      {"{{ '%.1f/%.1f/%.1f/%.1f' % pos }}", "10.0/20.0/30.0/40.0"},
      {"{{ '%s+%s' % th.extruders }} {{ th.count() }}", "error: '0' object is not callable"},
      {"{{ '%s+%s' % th.extruders }} {{ th.keys()|length }}", "extruder+extruder1 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script, context), c.want) << c.script;
}

// Members read in place from a host value that only the expression holds (a callable's
// fresh result) stay valid for as long as the expression uses them.
TEST(TemplateEval, MembersOfAHostValueNothingElseHolds) {
  // Each call builds a new map, so when the expression reads a member there is no other owner that
  // would keep the map alive.
  Dict context{{"status", Value::Callable("status", [](std::span<const Value>, const Dict&) {
                  return common::Result<Value>(Value::FromHost(value::Value(value::Map{
                      {"speed", 0.5}, {"rpm", nullptr}, {"list", value::List{1.5, "x"}},
                      {"m", value::Value(value::Map{{"k", 2}})}})));
                })}};
  // rpm is null, so default with true as its second argument gives 5, while the speed of 0.5 is
  // kept. 0.5 * 255 is 127.5, which int cuts to 127. The items() row needs the temporary map to
  // last through the whole loop.
  const Golden cases[] = {
      {"{{ status().speed|default(5, true) }} {{ status().rpm|default(5, true) }}", "0.5 5"},
      {"{{ status().m.k|default(5, true) }} {{ status().m.k + 1 }} {{ (status().speed * 255)|int }}", "2 3 127"},
      {"{{ status().list[0] * 2 }} {{ status().list[1] }} {{ 'x' in status().list }}", "3.0 x True"},
      {"{% for k, v in status().m.items() %}{{ k }}={{ v }}{% endfor %} {{ '%.2f' % status().speed }}", "k=2 0.50"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script, context), c.want) << c.script;
}

// A status view over fixed objects, each looked up by name.
class FixedStatus final : public StatusView {
 public:
  explicit FixedStatus(value::Map objects) : objects_(std::move(objects)) {}
  // An unknown object is undefined rather than an error, so printer.missing.speed * 2 fails at the
  // multiplication with the usual operand message.
  Value Lookup(std::string_view name) const override {
    const value::Value* v = objects_.Find(name);
    return v != nullptr ? Value::FromHost(*v) : Value::Undefined();
  }
  bool Contains(std::string_view name) const override { return objects_.Find(name) != nullptr; }
  // The rows below reach objects only by name, so the view has no names to list.
  std::vector<std::string> Names() const override { return {}; }

 private:
  value::Map objects_;
};

// Number expressions are worked out in a compiled form (literal parts folded, reads
// along member and index paths). Where a read meets anything but a plain number the
// general rules decide, so these are the texts and errors those rules give.
TEST(TemplateEval, NumberExpressionsKeepTheGeneralResults) {
  // The members cover what a number read can meet: floats, an integer, one beyond 32 bits, text
  // and a nested map.
  value::Map toolhead{{"position", value::List{1.5, 2.0, 3.25, 0.0}},
                      {"max_velocity", 300.0},
                      {"count", 7},
                      {"big", std::int64_t{5000000000}},
                      {"extruders", value::List{"e0", "e1"}},
                      {"nested", value::Value(value::Map{{"b", value::Value(value::Map{{"c", 2.5}})}})}};
  // The same toolhead is also served through the status view, so reads through printer and through
  // the plain host map th can be compared. rpm is null to check that null is not taken for zero.
  const auto status = std::make_shared<FixedStatus>(value::Map{
      {"fan", value::Value(value::Map{{"speed", 0.5}, {"rpm", nullptr}})}, {"toolhead", value::Value(toolhead)}});
  // l and d hold template values instead of host values, with a text in l so that l[2] * 2 has to
  // repeat it.
  Dict context{{"th", Value::FromHost(value::Value(toolhead))},
               {"printer", Value::Status(status)},
               {"n", Value::Int(3)},
               {"l", Value::List({Value::Int(4), Value::Float(0.5), Value::String("s")})},
               {"d", Value::MakeDict(Dict{{"a", Value::Int(2)}, {"f", Value::Float(1.5)}})}};
  // Folding must not regroup: 2147483647 + 1 - 1 wraps down and back up, and 1 - 2 - n with n = 3
  // is -1 - 3 = -4. In the elif, 0.5 >= 3 - 2.5 holds exactly and gives b. The row ending in 10122
  // doubles x = 5, then 6, then the outer 1. In the last row n is a float in one pass and an
  // integer in the next, so its type cannot be fixed at compile time.
  const Golden cases[] = {
      // Literal parts, folded when compiled, wrap and order as at run time.
      {"{{ 2147483647 + 1 - 1 }} {{ -(2147483647 + 1) }} {{ 1 + 2 * 3 }} {{ (2 - 0.5)|int }}",
       "2147483647 -2147483648 7 1"},
      {"{{ 10 - th.position[2] }} {{ 2 - n * 5 }} {{ 100 - d.a }} {{ 1 - 2 - n }}", "6.75 -13 98 -4"},
      {"{{ th.position[-4] + 1 }} {{ l[-3] * 2 }} {{ l[1] - 1 }} {{ d.f * 2 }} {{ th.nested.b.c * 2 }}",
       "2.5 8 -0.5 3.0 5.0"},
      {"{{ (th.max_velocity * 60)|round|int }} {{ -th.position[1] * 2 }} {{ (n * 2.5)|int }}", "18000 -4.0 7"},
      // Values the compiled form leaves to the general rules.
      {"{{ th.count + 1 }} {{ th.big * 1 }} {{ th.extruders[1] * 2 }} {{ l[2] * 2 }}", "8 2147483647 e1e1 ss"},
      {"{{ th.position[4] * 2 }}", "error: list index out of range"},
      {"{{ l[3] + 1 }}", "error: list index out of range"},
      {"{{ th.missing * 2 }}", "error: unsupported operand types for *"},
      {"{{ d.zz - 1 }}", "error: unsupported operand types for -"},
      {"{{ printer.fan.rpm + 1 }}", "error: unsupported operand types for +"},
      // The printer status, by attribute and by key.
      {"{{ (printer['fan'].speed * 255)|int }} {{ printer.fan.speed + 1 }} {{ printer.toolhead.position[3] - 1 }}",
       "127 1.5 -1.0"},
      {"{{ printer.missing.speed * 2 }}", "error: unsupported operand types for *"},
      // Orderings and formats over the same forms.
      {"{% if th.position[0] < 2 - 1 %}a{% elif printer.fan.speed >= n - 2.5 %}b{% endif %}", "b"},
      {"{% if th.count > 2 %}c{% endif %}{% if th.position[9] < 1 %}{% endif %}", "error: list index out of range"},
      {"{{ '%.2f' % (th.position[1] - 0.5) }} {{ '%d' % (n * 2) }} {{ '%.1f' % (th.count * 1) }}", "1.50 6 7.0"},
      // Names bound by loops and by set, in the scope that holds them.
      {"{% set i = 10 %}{% for i in range(2) %}{{ i * 2 }}{% endfor %}{{ i * 2 }}", "0220"},
      {"{% set x = 1 %}{% for i in range(2) %}{% set x = i + 5 %}{{ x * 2 }}{% endfor %}{{ x * 2 }}", "10122"},
      {"{% for n in [1.5, 2] %}{% for m in range(2) %}{{ n * 2 + m }},{% endfor %}{% endfor %}{{ n + 1 }}",
       "3.0,4.0,4,5,4"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script, context), c.want) << c.script;
}

// Host values have no tuple kind and no undefined, so the way there loses some detail; the test
// fixes what has to survive.
TEST(TemplateEval, HostConversionRoundTrip) {
  // The list is made a tuple on purpose, to show that it arrives as a plain host list.
  const Value v = Value::MakeDict(
      Dict{{"l", Value::List({Value::Int(1), Value::Float(2.5), Value::String("s"), Value::None()}, SeqKind::kTuple)},
           {"b", Value::Bool(true)}});
  const value::Value host = ToHost(v);
  EXPECT_EQ(host, value::Value(value::Map{{"b", true}, {"l", value::List{1, 2.5, "s", nullptr}}}));
  // Holds even if the tuple comes back as a list, because equality compares the items and not the
  // kind of sequence.
  EXPECT_TRUE(EqualValues(Value::FromHost(host), v));
  // Undefined becomes null, the same as none, so the two cannot be told apart after the
  // conversion.
  EXPECT_TRUE(ToHost(Value::Undefined()).IsNull());
}

// Growth that a job could drive (a parameter feeds a repetition, a range or a width)
// stops with an error instead of exhausting the host's memory mid-print.
TEST(TemplateEval, GrowthIsBounded) {
  // Two thousand million still fits a 32-bit integer, so the rows reach the limits and not the
  // wrapping of numbers.
  Dict context{{"n", Value::Int(2000000000)}};
  // Rows on both sides of a limit pin it down: 1048576 bytes pass and one more fails, and range(0,
  // n, 20000) makes exactly 100000 items. Widths and precisions inside format strings count too,
  // as do join and replace: 2000 characters have 2001 gaps, each filled with 1000 bytes. The
  // output row adds 1000 harmless bytes per pass until the total is too long.
  const Golden cases[] = {
      {"{{ 'x' * n }}", "error: text too long: more than 1048576 bytes"},
      {"{{ ('x' * 1048576)|length }}", "1048576"},
      {"{{ ('x' * 1048576) ~ 'y' }}", "error: text too long: more than 1048576 bytes"},
      {"{{ ('x' * 1048576) + 'y' }}", "error: text too long: more than 1048576 bytes"},
      {"{{ range(n)|length }}", "error: range() too long: more than 100000 items"},
      {"{{ range(100000)|length }} {{ range(0, n, 20000)|length }}", "100000 100000"},
      {"{{ range(n, 0, -1) }}", "error: range() too long: more than 100000 items"},
      {"{{ ('%' ~ n ~ 's') % 'x' }}", "error: text too long: more than 1048576 bytes"},
      {"{{ ('%.' ~ n ~ 'f') % 1.5 }}", "error: text too long: more than 1048576 bytes"},
      {"{{ ('{:' ~ n ~ '}').format(1) }}", "error: text too long: more than 1048576 bytes"},
      {"{{ range(1000)|join('x' * 2000) }}", "error: text too long: more than 1048576 bytes"},
      {"{{ ('x' * 2000).replace('', 'y' * 1000) }}", "error: text too long: more than 1048576 bytes"},
      {"{% for i in range(2000) %}{{ 'x' * 1000 }}{% endfor %}", "error: output too long: more than 1048576 bytes"},
      // Nested loops share one budget of passes; the outer loop's passes count too.
      {"{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
       "error: template too long: more than 1000000 loop passes"},
      {"{% for i in range(1000) %}{% for j in [1, 2] %}{% for k in range(499) %}{% endfor %}{% endfor %}{% endfor %}",
       "error: template too long: more than 1000000 loop passes"},
      {"{% for i in range(999) %}{% for j in range(1000) %}{% endfor %}{% endfor %}x", "x"},
  };
  // The loop budget can be worked out from the rows: 999 outer and 999 * 1000 inner passes make
  // 999000 + 999 = 999999 and fit. With three levels, 1000 + 2000 + 998000 = 1001000 passes exceed
  // the million, although the innermost loops alone would not.
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script, context), c.want) << c.script;
}

}  // namespace
}  // namespace zelto::gcode_macro
