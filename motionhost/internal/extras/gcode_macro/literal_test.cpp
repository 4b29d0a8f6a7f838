// The two literal readers and the writer.
#include "motionhost/internal/extras/gcode_macro/literal.h"

#include <cmath>

#include <gtest/gtest.h>

#include "motionhost/internal/extras/gcode_macro/output.h"

namespace zelto::gcode_macro {
namespace {

// What a reader made of a text: the value in the writer's notation with its kind
// spelled out where the notation would hide it ("i32:", "i64:"), or the error text.
std::string Describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt: return "i32:" + RenderValue(v);
    case Value::Kind::kInt64: return "i64:" + RenderValue(v);
    default: return PyRepr(v);
  }
}

std::string Read(common::Result<Value> (*reader)(std::string_view), std::string_view text) {
  auto v = reader(text);
  if (!v) return "error: " + v.error().Message();
  if (v->kind() == Value::Kind::kList) {
    std::string out = v->Seq() == SeqKind::kSet ? "set:" : (v->Seq() == SeqKind::kTuple ? "tuple:" : "list:");
    for (const Value& item : v->Items()) out += Describe(item) + ";";
    return out;
  }
  return Describe(*v);
}

struct LiteralCase {
  std::string_view text;
  std::string_view want;
};

TEST(Literal, MacroReader) {
  const LiteralCase cases[] = {
      {"[1, 2]", "list:i32:1;i32:2;"},
      {"(1, 2)", "tuple:i32:1;i32:2;"},
      {"(1)", "tuple:i32:1;"},
      {"[1, 2,]", "list:i32:1;i32:2;"},
      {" [ ] ", "list:"},
      {"{1, 2, 2}", "list:i32:1;i32:2;i32:2;"},
      {"{}", "{}"},
      {"{True: 1, None: 2, 1.0: 'a', 1e6: 'b', 'k': [3]}",
       "{'1': 'a', '1e+06': 'b', 'None': 2, 'k': [3], 'true': 1}"},
      {"{1: 'a', 1: 'b'}", "{'1': 'b'}"},
      {"set()", "error: invalid syntax"},
      {"0x1F", "i32:31"},
      {"017", "i32:15"},
      {"0o17 0b101", "error: invalid syntax"},
      {"0b101", "i32:5"},
      {"1_000", "i32:1000"},
      {"-42", "i32:-42"},
      {"+7", "i32:7"},
      {"4294967297", "i32:1"},
      {"99999999999999999999", "1e+20"},
      {"1e3", "1000.0"},
      {"1_0.5", "10.5"},
      // Numbers that are not finite are refused, as a value, an element or a key.
      {"-inf", "error: not a finite number \"-inf\""},
      {"Infinity", "error: not a finite number \"Infinity\""},
      {"nan", "error: not a finite number \"nan\""},
      {"[1, NaN]", "error: not a finite number \"NaN\""},
      {"{inf: 1}", "error: not a finite number \"inf\""},
      {"1e999", "error: invalid syntax"},
      {"1__0", "error: invalid syntax"},
      {"None", "None"},
      {"none", "None"},
      {"null", "None"},
      {"true", "True"},
      {"TRUE", "error: invalid syntax"},
      {"abc", "error: invalid syntax"},
      {"1 2", "error: invalid syntax"},
      {"", "error: invalid syntax"},
      {"   ", "error: invalid syntax"},
      {"[1, 2", "error: invalid syntax"},
      {"{[1]: 2}", "error: invalid syntax"},
      {"{1: 2, 3}", "error: invalid syntax"},
      {"'a\\qb'", "error: invalid syntax"},
      {"'\\101'", "error: invalid syntax"},
      {"'abc", "error: invalid syntax"},
      {"'a\\nb\\x41\\u00e9\\U0001F600'", "'a\\nbAé\U0001F600'"},
      {"\"it's\"", "'it\\'s'"},
      {"'line\\\ncontinued'", "'linecontinued'"},
      {"'\\ud800'", "'\uFFFD'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(LiteralEval, c.text), c.want) << c.text;
  // \xff is one raw byte, not the UTF-8 form of U+00FF.
  auto v = LiteralEval("'\\xff'");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Str(), "\xff");
}

// Both readers refuse a number that is not finite with an error of its own kind, which
// the commands reading a literal parameter answer with their not-finite error.
TEST(Literal, NumbersThatAreNotFiniteHaveTheirOwnErrorKind) {
  for (auto* reader : {&LiteralEval, &SavedVariablesLiteralEval}) {
    for (std::string_view text : {"nan", "-inf", "(1, inf)", "{'a': [-nan]}"}) {
      auto v = reader(text);
      ASSERT_FALSE(v) << text;
      EXPECT_TRUE(v.error().Is(kNotFiniteLiteral)) << text;
    }
    auto other = reader("[1, 2");
    ASSERT_FALSE(other);
    EXPECT_FALSE(other.error().Is(kNotFiniteLiteral));
  }
}

TEST(Literal, SavedVariablesReader) {
  const LiteralCase cases[] = {
      {"(1)", "i64:1"},
      {"(1,)", "tuple:i64:1;"},
      {"()", "tuple:"},
      {"set()", "set:"},
      {"{1, 2, 2}", "set:i64:1;i64:2;i64:2;"},
      {"{True: 1, 1.0: 2, 1e6: 3, None: 4}", "{'1.0': 2, '1e+06': 3, 'None': 4, 'True': 1}"},
      {"017", "i64:17"},
      {"0xFE", "i64:254"},
      {"-0x10", "i64:-16"},
      {"1_000", "i64:1000"},
      {"9223372036854775807", "i64:9223372036854775807"},
      {"-9223372036854775808", "i64:-9223372036854775808"},
      {"1e3", "1000.0"},
      {"-inf", "error: not a finite number \"-inf\""},
      {"nan", "error: not a finite number \"nan\""},
      {"[1.5, -nan]", "error: not a finite number \"-nan\""},
      {"{'h': inf}", "error: not a finite number \"inf\""},
      {"{NaN: 1}", "error: not a finite number \"NaN\""},
      {"'a\\qb'", "'a\\\\qb'"},
      {"'\\101'", "'A'"},
      {"'\\0'", "'\\x00'"},
      {"1 2", "error: unexpected data at 2"},
      {"[1]  x", "error: unexpected data at 5"},
      {"", "error: unexpected end of literal"},
      {"'abc", "error: unterminated string"},
      {"'abc\\", "error: unexpected end of string"},
      {"'\\x4'", "error: invalid hex escape"},
      {"'\\u12'", "error: invalid hex escape"},
      {"'\\xzz'", "error: invalid hex escape"},
      {"[1, 2", "error: unterminated sequence"},
      {"[1,", "error: unterminated sequence"},
      {"(", "error: unterminated sequence"},
      {"[1 2]", "error: unexpected character '2'"},
      {"[,]", "error: unexpected character ','"},
      {"[1; 2]", "error: invalid literal \"1;\""},
      {"{", "error: unterminated dictionary"},
      {"{1: 2", "error: unterminated dictionary"},
      {"{1: 2 3}", "error: unterminated dictionary"},
      {"{1: 2, 3}", "error: expected ':' in dictionary"},
      {"{[1]: 2}", "error: unsupported dictionary key"},
      {"{1, 2", "error: unterminated set"},
      {"nope", "error: invalid literal \"nope\""},
      {"true", "error: invalid literal \"true\""},
      {"1.2.3", "error: invalid literal \"1.2.3\""},
      {"99999999999999999999", "error: invalid literal \"99999999999999999999\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(SavedVariablesLiteralEval, c.text), c.want) << c.text;
}

TEST(Literal, Writer) {
  EXPECT_EQ(PyReprString("it's"), "'it\\'s'");
  EXPECT_EQ(PyReprString("say \"hi\"\t\n\r\\"), "'say \"hi\"\\t\\n\\r\\\\'");
  EXPECT_EQ(PyReprString("\x01\x7f\u00a0\u00e9\u200b\U000E0001"), "'\\x01\\x7f\\u00a0\u00e9\\u200b\\U000e0001'");
  EXPECT_EQ(PyReprString("bad \xff"), "'bad \uFFFD'");
  const Value map = Value::MakeDict(Dict{
      {"b", Value::Int(1)}, {"a", Value::List({Value::Float(1.5), Value::None()})}});
  EXPECT_EQ(PyRepr(map), "{'a': [1.5, None], 'b': 1}");
  EXPECT_EQ(PyRepr(Value::List({Value::Int(3)}, SeqKind::kTuple)), "(3,)");
  EXPECT_EQ(PyRepr(Value::List({}, SeqKind::kTuple)), "()");
  EXPECT_EQ(PyRepr(Value::List({}, SeqKind::kSet)), "set()");
  EXPECT_EQ(PyRepr(Value::List({Value::Bool(true), Value::Int64(-5)}, SeqKind::kSet)), "{True, -5}");
  EXPECT_EQ(PyRepr(Value::FromHost(value::Value(value::List{1, "x"}))), "[1, 'x']");
  const std::pair<double, std::string_view> floats[] = {
      {0.0, "0.0"},   {-0.0, "-0.0"},         {5, "5.0"},       {0.1, "0.1"},         {123456, "123456.0"},
      {1e6, "1e+06"}, {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.00000015, "1.5e-07"},
      {1e100, "1e+100"}, {0.1 + 0.2, "0.30000000000000004"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"},
  };
  for (const auto& [d, want] : floats) EXPECT_EQ(PyReprFloat(d), want) << d;
}

// Everything the writer writes reads back with the saved-variables reader to an equal
// value of the same kinds.
TEST(Literal, WriterRoundTrip) {
  const Value values[] = {
      Value::None(),
      Value::Bool(false),
      Value::Int64(-9223372036854775807 - 1),
      Value::Float(0.1 + 0.2),
      Value::Float(1e-300),
      Value::Float(-1.7976931348623157e308),
      Value::String("quotes ' \" back\\slash\ttab\nnl \x01 \u00a0 é \U0001F600"),
      Value::List({Value::Int64(1), Value::String("x"), Value::List({}, SeqKind::kTuple)}),
      Value::List({Value::Int64(3)}, SeqKind::kTuple),
      Value::List({Value::Int64(3), Value::Float(4.5)}, SeqKind::kTuple),
      Value::List({}, SeqKind::kSet),
      Value::List({Value::String("a"), Value::String("a")}, SeqKind::kSet),
      Value::MakeDict(Dict{{"z", Value::MakeDict(Dict{})}, {"a b", Value::List({Value::None()})}}),
  };
  for (const Value& v : values) {
    const std::string text = PyRepr(v);
    auto back = SavedVariablesLiteralEval(text);
    ASSERT_TRUE(back) << text << ": " << back.error().Message();
    EXPECT_EQ(PyRepr(*back), text);
    EXPECT_TRUE(EqualValues(*back, v)) << text;
    EXPECT_EQ(back->kind(), v.kind()) << text;
    if (v.kind() == Value::Kind::kList) {
      EXPECT_EQ(back->Seq(), v.Seq()) << text;
    }
  }
  // The writer's form of a number that is not finite is the one text it writes that the
  // reader refuses: no such number gets into a store to be written.
  EXPECT_FALSE(SavedVariablesLiteralEval(PyRepr(Value::Float(-HUGE_VAL))));
  // Bytes that are not UTF-8 come back as U+FFFD.
  auto back = SavedVariablesLiteralEval(PyRepr(Value::String("\xff")));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Str(), "\uFFFD");
}

}  // namespace
}  // namespace zelto::gcode_macro

namespace zelto::gcode_macro {
namespace {

// A value from SET_GCODE_VARIABLE or SAVE_VARIABLE comes from G-code that any job can
// carry; its nesting must not be able to overflow the stack it is read on.
TEST(Literal, NestingIsBounded) {
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  EXPECT_TRUE(LiteralEval(nested(100)));
  EXPECT_TRUE(SavedVariablesLiteralEval(nested(100)));
  EXPECT_EQ(LiteralEval(nested(100000)).error().Message(), "invalid syntax");
  EXPECT_EQ(SavedVariablesLiteralEval(nested(100000)).error().Message(), "literal nested too deeply");
  EXPECT_EQ(SavedVariablesLiteralEval("{'a': " + nested(200) + "}").error().Message(), "literal nested too deeply");
  // Braces nested up to the bound and then broken: each level is read once, whichever of
  // dict or set it turns out to be (read twice per level, this would never finish).
  const std::string braces = "{'z': " + std::string(90, '{') + ")(-)}";
  EXPECT_EQ(LiteralEval(braces).error().Message(), "invalid syntax");
  EXPECT_EQ(SavedVariablesLiteralEval(braces).error().Message(), "unexpected character ')'");
  EXPECT_EQ(PyRepr(*LiteralEval("{{1, 2}, {3}}")), "[[1, 2], [3]]");
}

}  // namespace
}  // namespace zelto::gcode_macro
