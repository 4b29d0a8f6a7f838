// Template expressions: the tokens, the expression tree and the reader that builds it.
// A tree is built once when a template is compiled and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/gcode_macro/value.h"

namespace zelto::gcode_macro {

// Every compile failure of a template. Its detail is the TemplateSyntaxError below;
// its text is "line %d: %s".
inline constexpr common::ErrorKind kTemplateSyntaxErrorKind{"template syntax"};

struct TemplateSyntaxError : common::ErrorDetail {
  TemplateSyntaxError(int l, std::string m) : line(l), message(std::move(m)) {}
  int line;             // 1-based template line
  std::string message;  // without the line
};
common::Error MakeSyntaxError(int line, std::string message);

// ---------------------------------------------------------------------------------------
// Tokens

enum class ExprTokenKind : std::uint8_t { kEOF = 0, kIdent = 1, kNumber = 2, kString = 3, kOperator = 4 };

struct ExprToken {
  ExprTokenKind kind = ExprTokenKind::kEOF;
  std::string text;
  int line = 0;
};

// Every token of the text, ending with exactly one end token.
common::Result<std::vector<ExprToken>> LexExpression(std::string_view text, int line);

// ---------------------------------------------------------------------------------------
// The expression tree

struct TemplateExpr;
using ExprPtr = std::unique_ptr<const TemplateExpr>;
using ExprList = std::vector<ExprPtr>;
// Keyword arguments by name; an argument written **expr is kept under "**".
using KwargList = std::vector<std::pair<std::string, ExprPtr>>;

enum class ExprKind : std::uint8_t {
  kLiteral, kName, kList, kTuple, kDict, kConditional, kBinary, kUnary, kTest, kAttr, kIndex, kCall, kFilter,
};

enum class BinaryOp : std::uint8_t {
  kOr, kAnd, kLt, kGt, kEq, kNe, kLe, kGe, kIn, kNotIn, kConcat, kAdd, kSub, kMul, kDiv, kFloorDiv, kMod, kPow,
};
enum class UnaryOp : std::uint8_t { kNot, kPlus, kMinus };

// A filter and a test, resolved by name when the template is compiled (an unknown
// filter still fails only when it is applied).
using FilterFunction = common::Result<Value> (*)(const Value& value, std::span<const Value> args, const Dict& kwargs);
using TestFunction = bool (*)(const Value& value, std::span<const Value> args);
FilterFunction LookupFilter(std::string_view name);
TestFunction LookupTest(std::string_view name);

struct TemplateExpr;

// The number form of an expression, made once when the template is compiled: its
// reads and its arithmetic as a flat list of steps on plain numbers, literal parts
// worked out already (eval.cpp). It gives a number only where the general number
// evaluation gives that same number; anything it is not sure of sends the render back
// to the general evaluation, which gives what it always gave, errors included.
struct NumberProgram;
struct NumberProgramDeleter {
  void operator()(const NumberProgram* p) const;
};
using NumberProgramPtr = std::unique_ptr<const NumberProgram, NumberProgramDeleter>;
// Null when `e` has no number form; with `computation_only`, also when `e` is a plain
// read or a literal rather than a computation (+ - * of numbers, a sign, int, float,
// round), which the output reads in place anyway.
NumberProgramPtr MakeNumberProgram(const TemplateExpr& e, bool computation_only);

struct TemplateExpr {
  explicit TemplateExpr(ExprKind k) : kind(k) {}
  virtual ~TemplateExpr() = default;
  const ExprKind kind;
};

struct LiteralExpr final : TemplateExpr {
  explicit LiteralExpr(Value v) : TemplateExpr(ExprKind::kLiteral), value(std::move(v)) {}
  Value value;
};

// Where a name was found the last time the expression read it from a dict or a host
// map: each render reads new dicts and status maps of the same shape, so the next one
// looks there first. Shared by concurrent renders and only ever a place to look first.
using LookupHint = std::atomic<std::uint32_t>;

// The builtin of that name (range, dict, namespace), or null.
const Value* LookupBuiltin(std::string_view name);

struct NameExpr final : TemplateExpr {
  explicit NameExpr(std::string n)
      : TemplateExpr(ExprKind::kName), name(std::move(n)), builtin(LookupBuiltin(name)) {}
  std::string name;
  mutable LookupHint hint{0};  // in the render context
  const Value* builtin;        // what the name means when no scope defines it; null for undefined
};

// A list or a tuple expression; both evaluate to a list.
struct ListExpr final : TemplateExpr {
  ListExpr(ExprKind k, ExprList i) : TemplateExpr(k), items(std::move(i)) {}
  ExprList items;
};
using TupleExpr = ListExpr;

struct DictEntry {
  ExprPtr key;
  ExprPtr value;
};
struct DictExpr final : TemplateExpr {
  explicit DictExpr(std::vector<DictEntry> i);
  std::vector<DictEntry> items;
  // When every key and value is a literal: the dict the expression evaluates to, and
  // its keys as string values in key order; undefined and empty otherwise. Every
  // evaluation of the expression makes a new dict, so this one is read only where the
  // dict cannot escape: as the receiver of a method call and of a `for` over items().
  Value constant;
  ValueList constant_keys;
};

struct ConditionalExpr final : TemplateExpr {
  ConditionalExpr(ExprPtr c, ExprPtr t, ExprPtr o)
      : TemplateExpr(ExprKind::kConditional), cond(std::move(c)), then(std::move(t)), otherwise(std::move(o)) {}
  ExprPtr cond;
  ExprPtr then;
  ExprPtr otherwise;
};

struct BinaryExpr final : TemplateExpr {
  BinaryExpr(std::string o, BinaryOp c, ExprPtr l, ExprPtr r);
  std::string op;
  BinaryOp code;
  ExprPtr left;
  ExprPtr right;
  // The number forms of the operands: both sides of an ordering (< > <= >=), or none;
  // the right side of `%` when it is a computation (what the output formats).
  NumberProgramPtr left_number;
  NumberProgramPtr right_number;
};

struct UnaryExpr final : TemplateExpr {
  UnaryExpr(std::string o, UnaryOp c, ExprPtr v)
      : TemplateExpr(ExprKind::kUnary), op(std::move(o)), code(c), value(std::move(v)) {}
  std::string op;
  UnaryOp code;
  ExprPtr value;
};

struct TestExpr final : TemplateExpr {
  TestExpr(ExprPtr v, std::string n, bool neg, ExprList a)
      : TemplateExpr(ExprKind::kTest), value(std::move(v)), name(std::move(n)), negate(neg), args(std::move(a)),
        test(LookupTest(name)) {}
  ExprPtr value;
  std::string name;
  bool negate;
  ExprList args;
  TestFunction test;  // null for an unknown test, which is false
};

// Whether `e` is a name, or members and literal indexes (a number or a text) read from
// a name: a path that the evaluator walks in one loop before it takes the general rules.
bool IsPlainPath(const TemplateExpr& e);

struct AttrExpr final : TemplateExpr {
  AttrExpr(ExprPtr o, std::string n)
      : TemplateExpr(ExprKind::kAttr), obj(std::move(o)), name(std::move(n)), plain_path(IsPlainPath(*obj)) {}
  ExprPtr obj;
  std::string name;
  mutable LookupHint hint{0};  // in the dict or host map read
  bool plain_path;             // IsPlainPath(*this)
};

struct IndexExpr final : TemplateExpr {
  IndexExpr(ExprPtr o, ExprPtr i);
  ExprPtr obj;
  ExprPtr index;
  bool plain_path;  // IsPlainPath(*this)
};

struct CallExpr final : TemplateExpr {
  CallExpr(ExprPtr c, ExprList a, KwargList k)
      : TemplateExpr(ExprKind::kCall), callee(std::move(c)), args(std::move(a)), kwargs(std::move(k)) {}
  ExprPtr callee;
  ExprList args;
  KwargList kwargs;
};

struct FilterExpr final : TemplateExpr {
  FilterExpr(ExprPtr v, std::string n, ExprList a, KwargList k)
      : TemplateExpr(ExprKind::kFilter), value(std::move(v)), name(std::move(n)), args(std::move(a)),
        kwargs(std::move(k)), filter(LookupFilter(name)), is_default(name == "default" || name == "d"),
        is_upper(name == "upper"), is_lower(name == "lower"), is_int(name == "int"), is_float(name == "float"),
        is_round(name == "round") {}
  ExprPtr value;
  std::string name;
  ExprList args;
  KwargList kwargs;
  FilterFunction filter;  // null for an unknown filter
  // The filters that the evaluator applies in place: `default` (or `d`) reads its
  // result where it is, `upper` and `lower` write their text straight to the output,
  // and `int`, `float` and `round` of a number give the number at once.
  bool is_default;
  bool is_upper;
  bool is_lower;
  bool is_int;
  bool is_float;
  bool is_round;
};

// Reads one expression (the content of a tag, an `if` condition, a `for` iterable, a
// `set` value). `line` is the template line on which the text starts.
common::Result<ExprPtr> ParseTemplateExpression(std::string_view text, int line);

// True when the tree names `name` anywhere (a variable that the expression may read).
bool ExprReadsName(const TemplateExpr& e, std::string_view name);

}  // namespace zelto::gcode_macro
