#include "motionhost/internal/extras/gcode_macro/eval.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/extras/gcode_macro/builtins.h"
#include "motionhost/internal/extras/gcode_macro/output.h"

namespace zelto::gcode_macro {

namespace {

using common::Fail;
using common::Result;

common::Error TemplateError(std::string_view text) { return common::Errorf(kTemplateError, text); }

const Value& UndefinedValue() {
  static const Value undefined;
  return undefined;
}

// The stored value of a name: a variable of the innermost scope that has it, a builtin,
// or undefined.
const Value& LookupName(const std::string& name, const TemplateScope& scope) {
  for (const TemplateScope* s = &scope; s != nullptr; s = s->parent) {
    if (const Value* v = s->vars->Find(name)) return *v;
  }
  if (const Value* b = LookupBuiltin(name)) return *b;
  return UndefinedValue();
}

// The value of an operand, read in place when it is a name or a literal (most operands
// are), else evaluated into `slot`. Scopes change only between expressions (`set`,
// `for`), so the borrowed value stays put while the expression that reads it runs.
Result<const Value*> Operand(const TemplateExpr& e, const TemplateScope& scope, Value& slot) {
  if (e.kind == ExprKind::kName) return &LookupName(static_cast<const NameExpr&>(e).name, scope);
  if (e.kind == ExprKind::kLiteral) return &static_cast<const LiteralExpr&>(e).value;
  slot = TRY(EvalTemplateExpr(e, scope));
  return &slot;
}

// The arguments of a call, filter or test: up to two positional ones in place, so that
// the common calls allocate nothing for them.
struct CallArgs {
  static constexpr std::size_t kInline = 2;
  Value inline_values[kInline];
  ValueList heap;
  std::size_t count = 0;
  Dict keywords;

  std::span<const Value> Positional() const {
    return count <= kInline ? std::span<const Value>(inline_values, count) : std::span<const Value>(heap);
  }
};

common::Status EvalKeywords(const KwargList& kwargs, const TemplateScope& scope, Dict& keywords);

common::Status EvalArgs(const ExprList& args, const KwargList& kwargs, const TemplateScope& scope, CallArgs& out) {
  out.count = args.size();
  if (out.count <= CallArgs::kInline) {
    for (std::size_t i = 0; i < out.count; ++i) out.inline_values[i] = TRY(EvalTemplateExpr(*args[i], scope));
  } else {
    out.heap.reserve(out.count);
    for (const auto& a : args) out.heap.push_back(TRY(EvalTemplateExpr(*a, scope)));
  }
  return EvalKeywords(kwargs, scope, out.keywords);
}

std::int32_t Wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

Result<Value> EvalUnary(const UnaryExpr& e, const TemplateScope& scope) {
  Value slot;
  const Value& v = *TRY(Operand(*e.value, scope, slot));
  switch (e.code) {
    case UnaryOp::kNot: return Value::Bool(!Truthy(v));
    case UnaryOp::kPlus:
    case UnaryOp::kMinus: {
      const bool minus = e.code == UnaryOp::kMinus;
      if (!v.IsNumber()) {
        return Fail(TemplateError(minus ? "bad operand type for unary -" : "bad operand type for unary +"));
      }
      if (v.IsInteger()) {
        const std::int32_t i = ClampToInt32(v.Number());
        return Value::Int(minus ? Wrap32(-static_cast<std::int64_t>(i)) : i);
      }
      return Value::Float(minus ? -v.AsFloat() : v.AsFloat());
    }
  }
  return Fail(common::Errorf(kTemplateError, "unsupported unary operator '%s'", e.op));
}

Result<Value> Concat(std::string_view a, std::string_view b) {
  RETURN_IF_ERROR(CheckTextSize(a.size() + b.size()));
  std::string out;
  out.reserve(a.size() + b.size());
  out += a;
  out += b;
  return Value::String(std::move(out));
}

Result<Value> Repeat(const std::string& s, double count) {
  const std::int64_t n = ClampToInt64(count);
  if (n <= 0 || s.empty()) return Value::String("");
  if (static_cast<std::uint64_t>(n) > kMaxTextBytes / s.size()) RETURN_IF_ERROR(CheckTextSize(kMaxTextBytes + 1));
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out += s;
  return Value::String(std::move(out));
}

Result<Value> Arithmetic(BinaryOp op, std::string_view op_text, const Value& l, const Value& r) {
  if (op == BinaryOp::kMod && l.IsString()) return Value::String(TRY(PythonPercentFormat(l.Str(), r)));
  if (op == BinaryOp::kAdd && l.IsString()) {
    if (!r.IsString()) return Fail(TemplateError("can only concatenate str"));
    return Concat(l.Str(), r.Str());
  }
  if (l.IsNumber() && r.IsNumber()) {
    const bool ints = l.IsInteger() && r.IsInteger();
    const double x = l.Number();
    const double y = r.Number();
    switch (op) {
      case BinaryOp::kAdd:
      case BinaryOp::kSub:
      case BinaryOp::kMul: {
        if (!ints) return Value::Float(op == BinaryOp::kAdd ? x + y : (op == BinaryOp::kSub ? x - y : x * y));
        const std::int64_t a = ClampToInt32(x);
        const std::int64_t b = ClampToInt32(y);
        return Value::Int(Wrap32(op == BinaryOp::kAdd ? a + b : (op == BinaryOp::kSub ? a - b : a * b)));
      }
      case BinaryOp::kDiv:
        if (y == 0) return Fail(TemplateError("division by zero"));
        return Value::Float(x / y);
      case BinaryOp::kFloorDiv:
      case BinaryOp::kMod:
      case BinaryOp::kPow: {
        if (op != BinaryOp::kPow && y == 0) return Fail(TemplateError("division by zero"));
        const double d = op == BinaryOp::kFloorDiv ? std::floor(x / y) : (op == BinaryOp::kMod ? std::fmod(x, y)
                                                                                               : std::pow(x, y));
        return ints ? Value::Int(ClampToInt32(d)) : Value::Float(d);
      }
      default: break;
    }
  }
  if (op == BinaryOp::kMul) {
    if (l.IsString() && r.IsNumber()) return Repeat(l.Str(), r.Number());
    if (r.IsString() && l.IsNumber()) return Repeat(r.Str(), l.Number());
  }
  if (op == BinaryOp::kAdd) {
    ListRef a;
    ListRef b;
    if (ToAnySlice(l, a) && ToAnySlice(r, b)) {
      ValueList out;
      out.reserve(a.size() + b.size());
      for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a[i]);
      for (std::size_t i = 0; i < b.size(); ++i) out.push_back(b[i]);
      return Value::List(std::move(out));
    }
  }
  return Fail(common::Errorf(kTemplateError, "unsupported operand types for %s", op_text));
}

Result<Value> EvalBinary(const BinaryExpr& e, const TemplateScope& scope) {
  Value left_slot;
  const Value& left = *TRY(Operand(*e.left, scope, left_slot));
  if (e.code == BinaryOp::kOr) {
    if (Truthy(left)) return left;
    return EvalTemplateExpr(*e.right, scope);
  }
  if (e.code == BinaryOp::kAnd) {
    if (!Truthy(left)) return left;
    return EvalTemplateExpr(*e.right, scope);
  }
  Value right_slot;
  const Value& right = *TRY(Operand(*e.right, scope, right_slot));
  switch (e.code) {
    case BinaryOp::kConcat: {
      if (left.IsString() && right.IsString()) return Concat(left.Str(), right.Str());
      return Concat(RenderValue(left), RenderValue(right));
    }
    case BinaryOp::kEq: return Value::Bool(EqualValues(left, right));
    case BinaryOp::kNe: return Value::Bool(!EqualValues(left, right));
    case BinaryOp::kIn: return Value::Bool(ContainsValue(right, left));
    case BinaryOp::kNotIn: return Value::Bool(!ContainsValue(right, left));
    case BinaryOp::kLt:
    case BinaryOp::kGt:
    case BinaryOp::kLe:
    case BinaryOp::kGe: {
      const int c = TRY(CompareValues(left, right));
      switch (e.code) {
        case BinaryOp::kLt: return Value::Bool(c < 0);
        case BinaryOp::kGt: return Value::Bool(c > 0);
        case BinaryOp::kLe: return Value::Bool(c <= 0);
        default: return Value::Bool(c >= 0);
      }
    }
    default: return EvalArithmetic(e, left, right);
  }
}

}  // namespace

Result<Value> EvalArithmetic(const BinaryExpr& e, const Value& left, const Value& right) {
  return Arithmetic(e.code, e.op, left, right);
}

Result<Value> EvalArithmetic(std::string_view op, const Value& left, const Value& right) {
  static constexpr std::pair<std::string_view, BinaryOp> kOps[] = {
      {"+", BinaryOp::kAdd},      {"-", BinaryOp::kSub}, {"*", BinaryOp::kMul}, {"/", BinaryOp::kDiv},
      {"//", BinaryOp::kFloorDiv}, {"%", BinaryOp::kMod}, {"**", BinaryOp::kPow}};
  for (const auto& [text, code] : kOps) {
    if (text == op) return Arithmetic(code, op, left, right);
  }
  return Fail(common::Errorf(kTemplateError, "unsupported operand types for %s", op));
}

namespace {

common::Status EvalKeywords(const KwargList& kwargs, const TemplateScope& scope, Dict& keywords) {
  for (const auto& [name, expr] : kwargs) {
    Value v = TRY(EvalTemplateExpr(*expr, scope));
    if (name != "**") {
      keywords.Set(name, std::move(v));
      continue;
    }
    DictRef dict;
    if (!ToAnyMap(v, dict)) return Fail(TemplateError("argument after ** must be a mapping"));
    for (const auto& [k, item] : dict.Sorted()) keywords.Set(k, item);
  }
  return common::Ok();
}

// Kept out of EvalTemplateExpr so that only calls carry the argument buffer on the
// stack: rendering recurses along the nesting of an expression.
[[gnu::noinline]] Result<Value> EvalCall(const CallExpr& c, const TemplateScope& scope) {
  if (c.callee->kind == ExprKind::kAttr) {
    // obj.method(...): the method is called on the object directly; the bound method
    // value that the attribute would give is built only when it escapes.
    const auto& a = static_cast<const AttrExpr&>(*c.callee);
    Value slot;
    const Value& obj = *TRY(Operand(*a.obj, scope, slot));
    if (HasMethod(obj, a.name)) {
      CallArgs args;
      RETURN_IF_ERROR(EvalArgs(c.args, c.kwargs, scope, args));
      return CallBoundMethod(obj, a.name, args.Positional(), args.keywords);
    }
    const Value callee = GetAttribute(obj, a.name);
    CallArgs args;
    RETURN_IF_ERROR(EvalArgs(c.args, c.kwargs, scope, args));
    return CallValue(callee, args.Positional(), args.keywords);
  }
  Value slot;
  const Value& callee = *TRY(Operand(*c.callee, scope, slot));
  CallArgs args;
  RETURN_IF_ERROR(EvalArgs(c.args, c.kwargs, scope, args));
  return CallValue(callee, args.Positional(), args.keywords);
}

[[gnu::noinline]] Result<Value> EvalFilter(const FilterExpr& f, const TemplateScope& scope) {
  Value slot;
  const Value& v = *TRY(Operand(*f.value, scope, slot));
  CallArgs args;
  RETURN_IF_ERROR(EvalArgs(f.args, f.kwargs, scope, args));
  if (f.filter == nullptr) return Fail(common::Errorf(kTemplateError, "unknown filter '%s'", f.name));
  return f.filter(v, args.Positional(), args.keywords);
}

}  // namespace

common::Status EvalCallArguments(const ExprList& args, const KwargList& kwargs, const TemplateScope& scope,
                                 ValueList& positional, Dict& keywords) {
  positional.reserve(args.size());
  for (const auto& a : args) positional.push_back(TRY(EvalTemplateExpr(*a, scope)));
  return EvalKeywords(kwargs, scope, keywords);
}

Result<Value> EvalTemplateExpr(const TemplateExpr& e, const TemplateScope& scope) {
  switch (e.kind) {
    case ExprKind::kLiteral: return static_cast<const LiteralExpr&>(e).value;
    case ExprKind::kName: return LookupName(static_cast<const NameExpr&>(e).name, scope);
    case ExprKind::kList:
    case ExprKind::kTuple: {
      const auto& items = static_cast<const ListExpr&>(e).items;
      ValueList out;
      out.reserve(items.size());
      for (const auto& item : items) out.push_back(TRY(EvalTemplateExpr(*item, scope)));
      return Value::List(std::move(out));
    }
    case ExprKind::kDict: {
      Dict out;
      for (const auto& entry : static_cast<const DictExpr&>(e).items) {
        const Value key = TRY(EvalTemplateExpr(*entry.key, scope));
        Value v = TRY(EvalTemplateExpr(*entry.value, scope));
        out.Set(RenderValue(key), std::move(v));
      }
      return Value::MakeDict(std::move(out));
    }
    case ExprKind::kConditional: {
      const auto& c = static_cast<const ConditionalExpr&>(e);
      Value slot;
      const Value& cond = *TRY(Operand(*c.cond, scope, slot));
      return EvalTemplateExpr(Truthy(cond) ? *c.then : *c.otherwise, scope);
    }
    case ExprKind::kBinary: return EvalBinary(static_cast<const BinaryExpr&>(e), scope);
    case ExprKind::kUnary: return EvalUnary(static_cast<const UnaryExpr&>(e), scope);
    case ExprKind::kAttr: {
      const auto& a = static_cast<const AttrExpr&>(e);
      Value slot;
      const Value& obj = *TRY(Operand(*a.obj, scope, slot));
      return GetAttribute(obj, a.name);
    }
    case ExprKind::kIndex: {
      const auto& i = static_cast<const IndexExpr&>(e);
      Value obj_slot;
      const Value& obj = *TRY(Operand(*i.obj, scope, obj_slot));
      Value index_slot;
      const Value& index = *TRY(Operand(*i.index, scope, index_slot));
      return GetIndex(obj, index);
    }
    case ExprKind::kCall: return EvalCall(static_cast<const CallExpr&>(e), scope);
    case ExprKind::kFilter: return EvalFilter(static_cast<const FilterExpr&>(e), scope);
    case ExprKind::kTest: {
      const auto& t = static_cast<const TestExpr&>(e);
      Value slot;
      const Value& v = *TRY(Operand(*t.value, scope, slot));
      ValueList args;
      args.reserve(t.args.size());
      for (const auto& a : t.args) args.push_back(TRY(EvalTemplateExpr(*a, scope)));
      const bool result = t.test != nullptr && t.test(v, args);
      return Value::Bool(result != t.negate);
    }
  }
  return Fail(TemplateError("unknown expression"));
}

namespace {

common::Status CheckOutput(const std::string& out) {
  if (out.size() > kMaxTextBytes) {
    return Fail(common::Errorf(kTemplateError, "output too long: more than %d bytes", kMaxTextBytes));
  }
  return common::Ok();
}

Dict LoopDict(std::size_t i, std::size_t n) {
  const auto I = static_cast<std::int32_t>(i);
  const auto N = static_cast<std::int32_t>(n);
  // Entries in key order, so that each Set appends.
  Dict loop;
  loop.Set("first", Value::Bool(i == 0));
  loop.Set("index", Value::Int(I + 1));
  loop.Set("index0", Value::Int(I));
  loop.Set("last", Value::Bool(i + 1 == n));
  loop.Set("length", Value::Int(N));
  loop.Set("revindex", Value::Int(N - I));
  loop.Set("revindex0", Value::Int(N - I - 1));
  return loop;
}

// An expression tag's text appended to the output. A string `%` formatting, the usual
// way macros print numbers, goes to the output without becoming a string value first.
common::Status AppendExpression(std::string& out, const TemplateExpr& e, const TemplateScope& scope) {
  if (e.kind == ExprKind::kBinary) {
    const auto& b = static_cast<const BinaryExpr&>(e);
    if (b.code == BinaryOp::kMod) {
      Value left_slot;
      const Value& left = *TRY(Operand(*b.left, scope, left_slot));
      Value right_slot;
      const Value& right = *TRY(Operand(*b.right, scope, right_slot));
      if (left.IsString()) {
        out += TRY(PythonPercentFormat(left.Str(), right));
      } else {
        AppendValue(out, TRY(Arithmetic(b.code, b.op, left, right)));
      }
      return common::Ok();
    }
  }
  Value slot;
  AppendValue(out, *TRY(Operand(e, scope, slot)));
  return common::Ok();
}

common::Status RenderForNode(std::string& out, const ForNode& node, const TemplateScope& scope) {
  Value slot;
  const Value& iterable = *TRY(Operand(*node.iter, scope, slot));
  // A template list (range(), a literal, a filter's result) is walked where it is: it
  // never changes, and `held` keeps it alive. Anything else is listed first.
  Value held;
  ValueList listed;
  std::span<const Value> items;
  if (iterable.kind() == Value::Kind::kList) {
    held = iterable;
    items = held.Items();
  } else {
    if (!IterateValue(iterable, listed)) {
      return Fail(common::Errorf(kTemplateError, "'%s' object is not iterable", RenderValue(iterable)));
    }
    items = listed;
  }
  if (items.empty()) return RenderNodesInto(out, node.else_nodes, scope);
  // One child scope, emptied before every pass: each pass starts as a fresh scope.
  Dict vars;
  const TemplateScope child{&vars, &scope};
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    vars.Clear();
    if (node.targets.size() == 1) {
      vars.Set(node.targets[0], items[i]);
    } else {
      ListRef parts;
      if (!ToAnySlice(items[i], parts) || parts.size() < node.targets.size()) {
        return Fail(TemplateError("not enough values to unpack"));
      }
      for (std::size_t t = 0; t < node.targets.size(); ++t) vars.Set(node.targets[t], parts[t]);
    }
    if (node.body_reads_loop) vars.Set("loop", Value::MakeDict(LoopDict(i, n)));
    RETURN_IF_ERROR(RenderNodesInto(out, node.body, child));
  }
  return common::Ok();
}

}  // namespace

common::Status RenderNodesInto(std::string& out, const NodeList& nodes, const TemplateScope& scope) {
  for (const auto& node : nodes) {
    switch (node->kind) {
      case NodeKind::kText:
        out += static_cast<const TextNode&>(*node).text;
        RETURN_IF_ERROR(CheckOutput(out));
        break;
      case NodeKind::kExpression:
        RETURN_IF_ERROR(AppendExpression(out, *static_cast<const ExpressionNode&>(*node).expr, scope));
        RETURN_IF_ERROR(CheckOutput(out));
        break;
      case NodeKind::kIf: {
        const auto& n = static_cast<const IfNode&>(*node);
        const NodeList* body = &n.else_nodes;
        for (const auto& branch : n.branches) {
          Value slot;
          const Value& cond = *TRY(Operand(*branch.cond, scope, slot));
          if (Truthy(cond)) {
            body = &branch.body;
            break;
          }
        }
        RETURN_IF_ERROR(RenderNodesInto(out, *body, scope));
        break;
      }
      case NodeKind::kSet: {
        const auto& n = static_cast<const SetNode&>(*node);
        scope.vars->Set(n.target, TRY(EvalTemplateExpr(*n.value, scope)));
        break;
      }
      case NodeKind::kFor:
        RETURN_IF_ERROR(RenderForNode(out, static_cast<const ForNode&>(*node), scope));
        break;
    }
  }
  return common::Ok();
}

Result<std::string> RenderTemplateNodes(const NodeList& nodes, const TemplateScope& scope) {
  std::string out;
  RETURN_IF_ERROR(RenderNodesInto(out, nodes, scope));
  return out;
}

}  // namespace zelto::gcode_macro
