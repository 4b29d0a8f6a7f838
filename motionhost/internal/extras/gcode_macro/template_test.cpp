// The compiler: scanning, white-space control, the statement structure, the expression
// tree and every syntax error with its line.
#include "motionhost/internal/extras/gcode_macro/template.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/gcode_macro/output.h"
#include "motionhost/internal/extras/gcode_macro/testing.h"

namespace zelto::gcode_macro {
namespace {

// An expression tree as an S-expression: (+ 1 (* 2 3)), (attr x name), ...
std::string Dump(const TemplateExpr& e);

// Puts a space before each item, so the result goes straight behind a node's head and is empty for
// an empty list: `[]` dumps as `(list)`, `[1, 2,]` as `(list 1 2)`.
std::string DumpList(const ExprList& items) {
  std::string out;
  for (const auto& item : items) out += " " + Dump(*item);
  return out;
}

// A `**c` argument is held under the key `**`, which is why `f(a, b=1, **c)` ends in `**=c`.
std::string DumpKwargs(const KwargList& kwargs) {
  std::string out;
  for (const auto& [k, v] : kwargs) out += " " + k + "=" + Dump(*v);
  return out;
}

// Walks the tree recursively, choosing the node class by `kind`. The casts are unchecked, so each
// kind must go with the class its case names, and a new ExprKind needs a case here before a test
// can show it.
std::string Dump(const TemplateExpr& e) {
  switch (e.kind) {
    case ExprKind::kLiteral: {
      const Value& v = static_cast<const LiteralExpr&>(e).value;
      // Keeps apart what would print alike: strings are quoted, so `'a'` differs from the name
      // `a`, and floats get `f:`, so `5.0` shows as `f:5.0`.
      return v.IsString() ? ReprString(v.Str()) : (v.kind() == Value::Kind::kFloat ? "f:" : "") + RenderValue(v);
    }
    case ExprKind::kName: return static_cast<const NameExpr&>(e).name;
    case ExprKind::kList: return "(list" + DumpList(static_cast<const ListExpr&>(e).items) + ")";
    // Tuples are held in a ListExpr too; only `kind` tells them from lists, so the head word has
    // to differ.
    case ExprKind::kTuple: return "(tuple" + DumpList(static_cast<const ListExpr&>(e).items) + ")";
    case ExprKind::kDict: {
      std::string out = "(dict";
      for (const auto& entry : static_cast<const DictExpr&>(e).items) {
        out += " " + Dump(*entry.key) + ":" + Dump(*entry.value);
      }
      return out + ")";
    }
    case ExprKind::kConditional: {
      const auto& c = static_cast<const ConditionalExpr&>(e);
      return "(if " + Dump(*c.cond) + " " + Dump(*c.then) + " " + Dump(*c.otherwise) + ")";
    }
    case ExprKind::kBinary: {
      const auto& b = static_cast<const BinaryExpr&>(e);
      // The operator is printed as stored: `a not in b` is one binary `not in`, whereas `not a in
      // b` is a unary `not` around `in`.
      return "(" + b.op + " " + Dump(*b.left) + " " + Dump(*b.right) + ")";
    }
    case ExprKind::kUnary: {
      const auto& u = static_cast<const UnaryExpr&>(e);
      return "(" + u.op + " " + Dump(*u.value) + ")";
    }
    case ExprKind::kTest: {
      const auto& t = static_cast<const TestExpr&>(e);
      // Negation is a flag of the test node, not a `not` around it. Only positional arguments are
      // printed, so `k=2` in `x is sameas(1, k=2)` leaves no trace in the dump.
      return std::string(t.negate ? "(is-not " : "(is ") + Dump(*t.value) + " " + t.name + DumpList(t.args) + ")";
    }
    case ExprKind::kAttr: {
      const auto& a = static_cast<const AttrExpr&>(e);
      return "(attr " + Dump(*a.obj) + " " + a.name + ")";
    }
    case ExprKind::kIndex: {
      const auto& i = static_cast<const IndexExpr&>(e);
      return "(index " + Dump(*i.obj) + " " + Dump(*i.index) + ")";
    }
    case ExprKind::kCall: {
      const auto& c = static_cast<const CallExpr&>(e);
      return "(call " + Dump(*c.callee) + DumpList(c.args) + DumpKwargs(c.kwargs) + ")";
    }
    case ExprKind::kFilter: {
      const auto& f = static_cast<const FilterExpr&>(e);
      return "(filter " + Dump(*f.value) + " " + f.name + DumpList(f.args) + DumpKwargs(f.kwargs) + ")";
    }
  }
  // Reached only when `kind` matches no case above.
  return "?";
}

std::string ParseDump(std::string_view text) {
  auto e = ParseTemplateExpression(text, 1);
  if (!e) return "error: " + e.error().Message();
  return Dump(**e);
}

// Pins the tree, not a rendered result, because wrong grouping can still give the right number. `2
// ** 3 ** 2` groups to the right and `10 - 2 - 3` to the left. Comparisons do not chain: `a < b <
// c` compares the outcome of `a < b` with `c`.
TEST(TemplateExpression, PrecedenceAndGrouping) {
  // Power binds tighter than a minus before it, yet accepts a signed exponent. Filters bind
  // tighter than a sign or `~`, so `-x|abs` negates the filtered value.
  const Golden cases[] = {
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"10 - 2 - 3", "(- (- 10 2) 3)"},
      {"2 ** 3 ** 2", "(** 2 (** 3 2))"},
      {"-2 ** 2", "(- (** 2 2))"},
      {"2 ** -1", "(** 2 (- 1))"},
      {"not a in b", "(not (in a b))"},
      {"a not in b", "(not in a b)"},
      {"a < b < c", "(< (< a b) c)"},
      {"a == b in c", "(in (== a b) c)"},
      {"a or b and not c", "(or a (and b (not c)))"},
      {"x if c else y if d else z", "(if c x (if d y z))"},
      {"-x|abs", "(- (filter x abs))"},
      {"a ~ b|upper", "(~ a (filter b upper))"},
      {"a ~ b + c", "(~ a (+ b c))"},
      {"x is not defined", "(is-not x defined)"},
      {"x is divisibleby(3)", "(is x divisibleby 3)"},
      {"x is sameas(1, k=2)", "(is x sameas 1)"},
      {"a.b[0](1)|f(2, k=3)", "(filter (call (index (attr a b) 0) 1) f 2 k=3)"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed script tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(ParseDump(c.script), c.want) << c.script;
}

// An integer too long for 64 bits turns into a float, as 99999999999999999999 does, while
// 4294967297 (2^32 + 1) stays an integer and wraps to 1.
TEST(TemplateExpression, Literals) {
  // In calls, a positional argument may follow a keyword one, and a repeated keyword keeps its
  // last value. The comma makes the tuple, not the parentheses: `(1)` is a plain 1, `(1,)` a
  // tuple. An unknown escape such as `\q` just loses its backslash.
  const Golden cases[] = {
      {"5", "5"},
      {"5.0", "f:5.0"},
      {"5e0", "f:5.0"},
      {".5", "f:0.5"},
      {"5.", "f:5.0"},
      {"99999999999999999999", "f:1e+20"},
      {"4294967297", "1"},  // a literal keeps its low 32 bits
      {"none", "None"},
      {"None", "None"},
      {"null", "None"},
      {"True", "True"},
      {"false", "False"},
      {"NONE", "NONE"},  // only the exact spellings are literals
      {"(1)", "1"},
      {"(1,)", "(tuple 1)"},
      {"()", "(tuple)"},
      {"(1, 2)", "(tuple 1 2)"},
      {"[1, 2,]", "(list 1 2)"},
      {"[]", "(list)"},
      {"{'a': 1,}", "(dict 'a':1)"},
      {"{}", "(dict)"},
      {R"('a\'b')", R"("a'b")"},
      {R"('a\qb')", "'aqb'"},
      {R"("tab\there")", R"('tab\there')"},
      {"f(a, b=1, **c)", "(call f a b=1 **=c)"},
      {"f(b=1, a)", "(call f a b=1)"},
      {"f(b=1, b=2)", "(call f b=2)"},
      {"f(a == 1)", "(call f (== a 1))"},
      {"f(a,)", "(call f a)"},
      {"x.0", "error: line 1: unexpected '.0'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDump(c.script), c.want) << c.script;
}

// Goes through RenderOrError, so errors of the scanner, the statements and the expressions arrive
// the same way. Messages are matched in full: rewording one in the compiler breaks its rows.
TEST(TemplateCompile, SyntaxErrorsWithTheirLines) {
  const Golden cases[] = {
      // Scanning.
      {"abc {", "error: line 1: unexpected end of template"},
      {"a\nb {{ x\n", "error: line 2: unexpected end of template"},
      {"a\n{% if x", "error: line 2: unexpected end of template"},
      {"{# never closed", "error: line 1: unexpected end of template"},
      {"{ 'a' ", "error: line 1: unexpected end of template"},
      {"{ (} ", "error: line 1: unexpected end of template"},
      // Statements.
      {"{% %}", "error: line 1: unsupported template statement ''"},
      {"{% endif %}", "error: line 1: unexpected 'endif'"},
      {"{% endfor %}", "error: line 1: unexpected 'endfor'"},
      {"x\n{% else %}", "error: line 2: unexpected 'else'"},
      {"{% IF x %}", "error: line 1: unsupported template statement 'IF'"},
      {"{% if(x) %}{% endif %}", "error: line 1: unsupported template statement 'if(x)'"},
      {"{% macro m() %}", "error: line 1: unsupported template statement 'macro'"},
      {"{% raw %}", "error: line 1: unsupported template statement 'raw'"},
      {"{%+ if x %}", "error: line 1: unsupported template statement '+'"},
      {"x\n{% if a %}x\n\n", "error: line 2: unexpected end of template, expected 'endif'"},
      {"{% if a %}{% else %}{% elif b %}{% endif %}", "error: line 1: unexpected 'elif'"},
      {"{% if a %}{% else %}{% else %}{% endif %}", "error: line 1: unexpected 'else'"},
      {"{% if %}{% endif %}", "error: line 1: missing expression"},
      {"\n{% for x in y %}", "error: line 2: unexpected end of template, expected 'endfor'"},
      {"{% for x\tin y %}{% endfor %}", "error: line 1: expected 'in' in for statement"},
      {"{% for (a, b) in items %}{% endfor %}", "error: line 1: invalid for target '(a'"},
      {"{% for x, in items %}{% endfor %}", "error: line 1: invalid for target ''"},
      {"{% for 1x in items %}{% endfor %}", "error: line 1: invalid for target '1x'"},
      {"{% for x in items if x %}{% endfor %}", "error: line 1: expected 'else'"},
      {"{% set x %}", "error: line 1: expected '=' in set statement"},
      {"{% set x == 1 %}", "error: line 1: expected '=' in set statement"},
      {"{% set x.y = 1 %}", "error: line 1: invalid set target 'x.y'"},
      {"{% set a, b = 1, 2 %}", "error: line 1: invalid set target 'a, b'"},
      // Expressions.
      {"{{ }}", "error: line 1: missing expression"},
      {"\n\n{{\n\n}}", "error: line 3: missing expression"},
      {"{{ 'it''s' }}", "error: line 1: unexpected 's'"},
      {"{{ x[1:2] }}", "error: line 1: expected ']'"},
      {"{{ x| }}", "error: line 1: expected filter name"},
      {"{{ x. }}", "error: line 1: expected attribute name"},
      {"{{ x is 3 }}", "error: line 1: expected test name"},
      {"{{ 1 + }}", "error: line 1: unexpected ''"},
      {"{{ f(a b) }}", "error: line 1: expected ','"},
      {"{{ f(*a) }}", "error: line 1: unexpected '*'"},
      {"{{ x is divisibleby 3 }}", "error: line 1: unexpected '3'"},
      {"{{ {1, 2} }}", "error: line 1: expected ':'"},
      {"{{ [x for x in y] }}", "error: line 1: expected ','"},
      {"{{ a, b }}", "error: line 1: unexpected ','"},
      {"{{ (1 2) }}", "error: line 1: expected ')'"},
      {"{{ a if b }}", "error: line 1: expected 'else'"},
      {"{{ lambda: 1 }}", "error: line 1: unexpected ':'"},
      {"{{ 0x10 }}", "error: line 1: unexpected 'x10'"},
      {"{{ 1_000 }}", "error: line 1: unexpected '_000'"},
      {"{{ 1e }}", "error: line 1: invalid number '1e'"},
      {"{{ 1e+ }}", "error: line 1: invalid number '1e+'"},
      {"{{ 1e999 }}", "error: line 1: invalid number '1e999'"},
      {"{{ a @ b }}", "error: line 1: unexpected '@'"},
      {R"({{ a \ b }})", R"(error: line 1: unexpected '\')"},
      {"{{ 'open }}", "error: line 1: unexpected end of template"},
      {"{ 'open }", "error: line 1: unexpected end of template"},
      // A dict literal ending in }} closes the tag early and is cut short.
      {"{{ {'a': {'b': 1}} }}", "error: line 1: expected ','"},
      // Lines: a string over two lines reports where it ends; a second expression line
      // reports its own template line; earlier multi-line tags are counted.
      {"a\n{{ \"abc\ndef\" + }}", "error: line 3: unexpected ''"},
      {"a\n\n{{ 1 +\n * }}", "error: line 4: unexpected '*'"},
      {"{#\n\n#}{% if\nx %}{%\nendif %}\n{{ @ }}", "error: line 6: unexpected '@'"},
      {"{{ 'a\\\nb' }}\n{{ @ }}", "error: line 3: unexpected '@'"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

TEST(TemplateCompile, SyntaxErrorsCarryLineAndMessage) {
  auto compiled = CompiledTemplate::Compile("G28\n{% if x %}\nG1");
  ASSERT_FALSE(compiled);
  EXPECT_TRUE(compiled.error().Is(kTemplateSyntaxErrorKind));
  const auto* detail = compiled.error().As<TemplateSyntaxError>();
  // ASSERT, because the next two lines dereference `detail`.
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->line, 2);
  EXPECT_EQ(detail->message, "unexpected end of template, expected 'endif'");
}

// A brace in quotes, or one paired within the expression, does not close a single-brace tag, so `{
// {'a': 1}['a'] }` gives 1. Undefined names render as nothing.
TEST(TemplateScan, WhiteSpaceControlAndComments) {
  // A dash strips white space, line feeds included, on its own side only: `A \n{#- note #}\n B`
  // keeps the `\n B`. Directly after an opening brace it is a trim mark even in the single-brace
  // form, so `{-1}` gives 1; with a space before it, it is a sign.
  const Golden cases[] = {
      {"plain text, no tags\n", "plain text, no tags\n"},
      {"", ""},
      {"A  {%- if true %}y{% endif -%}  \n  B", "AyB"},
      {"A {#- note -#} B", "AB"},
      {"A \n{#- note #}\n B", "A\n B"},
      // A trim reaches across a comment to the text in front of it.
      {"A  {# c #}{{- 1 }}", "A1"},
      {"{-1}|{{ -1 }}", "1|-1"},
      {"{{ 1 -}}   \n\t x", "1x"},
      {"a {{ 'b' }} {{- 'c' }}", "a bc"},
      {"{% if true -%}   {%- endif %}.", "."},
      // Quotes do not protect inside comments.
      {"{# \"#}\" #} x", "\" #} x"},
      {"{ '}' }|{ {'a': 1}['a'] }", "}|1"},
      {"G1 X{x} Y{{ y }}", "G1 X Y"},
      {"{'{'}x{'}'}", "{x}"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.script), c.want) << c.script;
}

TEST(TemplateScan, TokensAndLines) {
  auto tokens = ScanTemplate("A\n{%- if x\n%}\nB {{ y }}{# c\n #}{z}\n");
  ASSERT_TRUE(tokens) << tokens.error().Message();
  const std::vector<std::tuple<TemplateTokenKind, std::string, int>> want = {
      {TemplateTokenKind::kText, "A", 1},       {TemplateTokenKind::kStatement, "if x", 2},
      {TemplateTokenKind::kText, "\nB ", 3},    {TemplateTokenKind::kExpression, "y", 4},
      {TemplateTokenKind::kExpression, "z", 5}, {TemplateTokenKind::kText, "\n", 5},
  };
  // ASSERT, because the loop indexes the tokens by the size of `want`.
  ASSERT_EQ(tokens->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*tokens)[i].kind, std::get<0>(want[i])) << i;
    EXPECT_EQ((*tokens)[i].text, std::get<1>(want[i])) << i;
    EXPECT_EQ((*tokens)[i].line, std::get<2>(want[i])) << i;
  }
}

TEST(TemplateCompile, StatementStructure) {
  auto nodes = CompileTemplate("{% if a %}x{% elif b %}y{% else %}z{% endif %}");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  ASSERT_EQ((*nodes)[0]->kind, NodeKind::kIf);
  const auto& if_node = static_cast<const IfNode&>(*(*nodes)[0]);
  // An `elif` is one more entry in `branches`; the `else` body is kept apart.
  EXPECT_EQ(if_node.branches.size(), 2u);
  EXPECT_EQ(if_node.else_nodes.size(), 1u);

  // Replaces the tree that `if_node` refers into, so that reference must not be used from here on.
  nodes = CompileTemplate("{% for k, v in items %}{{ k }}{% else %}none{% endfor %}");
  ASSERT_TRUE(nodes);
  const auto& for_node = static_cast<const ForNode&>(*(*nodes)[0]);
  EXPECT_EQ(for_node.targets, (std::vector<std::string>{"k", "v"}));
  // The body reads only `k`. In the next template `loop.last` stands in the condition of a nested
  // `if` and still sets the flag, so the search has to go into nested statements.
  EXPECT_FALSE(for_node.body_reads_loop);
  EXPECT_EQ(for_node.else_nodes.size(), 1u);

  // The `in` inside the quotes must not be taken for the separator; the dumped iterable shows that
  // the string stayed whole.
  nodes = CompileTemplate("{% for x in 'a in b' %}{% if loop.last %}{% endif %}{% endfor %}");
  ASSERT_TRUE(nodes);
  const auto& quoted = static_cast<const ForNode&>(*(*nodes)[0]);
  EXPECT_EQ(Dump(*quoted.iter), "'a in b'");
  EXPECT_TRUE(quoted.body_reads_loop);

  EXPECT_TRUE(CompileTemplate("")->empty());
}

// FindForIn gives the index of the space before the first `in` that lies outside brackets and
// quotes, 1 for `x in y`, or -1 when there is none.
TEST(TemplateCompile, HelpersOnTheirOwn) {
  EXPECT_EQ(FindForIn("x in y"), 1);
  EXPECT_EQ(FindForIn("x in [a in b]"), 1);
  EXPECT_EQ(FindForIn("(a in b)"), -1);
  EXPECT_EQ(FindForIn("'a in b'"), -1);
  // A tab does not count as that space, which is why `{% for x\tin y %}` fails with `expected
  // 'in'`.
  EXPECT_EQ(FindForIn("x\tin y"), -1);
  EXPECT_TRUE(IsIdentifier("_x1"));
  EXPECT_TRUE(IsIdentifier("température"));
  EXPECT_TRUE(IsIdentifier("x\u0663"));  // an Arabic-Indic digit
  // A digit of any script may follow in a name but not start it.
  EXPECT_FALSE(IsIdentifier("\u0663x"));
  EXPECT_FALSE(IsIdentifier(""));
  EXPECT_FALSE(IsIdentifier("a-b"));
}

}  // namespace
}  // namespace zelto::gcode_macro

namespace zelto::gcode_macro {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Rendering recurses along the tree on a fiber stack of fixed size, so nesting beyond
// any real macro's is refused when the template is compiled.
TEST(TemplateCompile, NestingIsBounded) {
  // The passing depths (40 to 60) and the refused one (150) leave room between them, so the exact
  // limit can move within that gap without touching these tests.
  EXPECT_EQ(RenderOrError("{{ " + Repeat("(", 40) + "1" + Repeat(")", 40) + " }}"), "1");
  EXPECT_EQ(RenderOrError("{{ 0" + Repeat(" + 1", 60) + " }}"), "60");
  // Parentheses add no node, `(1)` dumps as `1`, so they must be counted while parsing; measuring
  // the finished tree would miss them.
  EXPECT_EQ(RenderOrError("{{ " + Repeat("(", 150) + "1" + Repeat(")", 150) + " }}"),
            "error: line 1: expression nested too deeply");
  EXPECT_EQ(RenderOrError("\n{{ 0" + Repeat(" + 1", 150) + " }}"), "error: line 2: expression nested too deeply");
  EXPECT_EQ(RenderOrError("{{ x" + Repeat(".a", 150) + " }}"), "error: line 1: expression nested too deeply");
  EXPECT_EQ(RenderOrError("{{ " + Repeat("-", 150) + "1 }}"), "error: line 1: expression nested too deeply");
  // Deep on the other side: `**` groups to the right, so each power sits in the right operand of
  // the one before.
  EXPECT_EQ(RenderOrError("{{ 2" + Repeat(" ** 1", 150) + " }}"), "error: line 1: expression nested too deeply");
  EXPECT_EQ(RenderOrError("{{ " + Repeat("[", 150) + Repeat("]", 150) + " }}"),
            "error: line 1: expression nested too deeply");
  EXPECT_EQ(RenderOrError(Repeat("{% if 1 %}", 50) + "x" + Repeat("{% endif %}", 50)), "x");
  // Every block is closed, so depth is the only thing left to refuse; a missing `endif` would give
  // another message.
  EXPECT_EQ(RenderOrError(Repeat("{% if 1 %}", 150) + Repeat("{% endif %}", 150)),
            "error: line 1: statements nested too deeply");
  EXPECT_EQ(RenderOrError(Repeat("{% for x in [1] %}", 150) + Repeat("{% endfor %}", 150)),
            "error: line 1: statements nested too deeply");
}

}  // namespace
}  // namespace zelto::gcode_macro
