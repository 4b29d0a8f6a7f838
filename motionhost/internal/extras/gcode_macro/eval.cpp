#include "motionhost/internal/extras/gcode_macro/eval.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/extras/gcode_macro/builtins.h"
#include "motionhost/internal/extras/gcode_macro/output.h"
#include "motionhost/internal/extras/gcode_macro/unicode.h"

namespace zelto::gcode_macro {

namespace {

using common::Fail;
using common::Result;

common::Error TemplateError(std::string_view text) { return common::Errorf(kTemplateError, text); }

const Value& UndefinedValue() {
  static const Value undefined;
  return undefined;
}

// A name of the render context, a builtin, or undefined.
[[gnu::noinline]] const Value& LookupContextName(const NameExpr& e, const Dict& context) {
  if (const Value* v = context.Find(e.name, e.hint)) return *v;
  return e.builtin != nullptr ? *e.builtin : UndefinedValue();
}

// The stored value of a name: a variable of the innermost scope that has it, a builtin,
// or undefined. The render context remembers where it held the name. Names are read at
// almost every step of a render: the scan of the inner scopes (a loop's few names) and
// the look at the context's remembered place are inlined, the search behind it is not.
[[gnu::always_inline]] inline const Value& LookupName(const NameExpr& e, const TemplateScope& scope) {
  const TemplateScope* s = &scope;
  for (; s->parent != nullptr; s = s->parent) {
    for (const Dict::Entry& entry : s->vars->entries()) {
      if (SameKey(entry.first, e.name)) return entry.second;
    }
  }
  const std::vector<Dict::Entry>& entries = s->vars->entries();
  const std::size_t h = e.hint.load(std::memory_order_relaxed);
  if (h < entries.size() && SameKey(entries[h].first, e.name)) return entries[h].second;
  return LookupContextName(e, *s->vars);
}

// The member `name` of a host map, searched for (FindMember looked where `hint` says).
[[gnu::noinline]] const value::Value* SearchMember(const value::Map& map, std::string_view name, LookupHint& hint) {
  const std::vector<value::Map::Entry>& entries = map.entries();
  if (entries.size() > 16) return map.Find(name);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (SameKey(entries[i].first, name)) {
      hint.store(static_cast<std::uint32_t>(i), std::memory_order_relaxed);
      return &entries[i].second;
    }
  }
  return nullptr;
}

// The member `name` of a host map, looked for first where `hint` says. Keys are unique,
// so the member whose key matches there is the one.
inline const value::Value* FindMember(const value::Map& map, std::string_view name, LookupHint& hint) {
  const std::vector<value::Map::Entry>& entries = map.entries();
  const std::size_t h = hint.load(std::memory_order_relaxed);
  if (h < entries.size() && SameKey(entries[h].first, name)) return &entries[h].second;
  return SearchMember(map, name, hint);
}

// An operand read where it is stored: a template value, or a member of a host map or
// list (printer status) not yet wrapped as a template value, so that reading
// `th.axis_minimum[1]` wraps the number and not the list on the way to it. Either
// pointer may point into the payload held by the `slot` that the operand was read
// with; it stays valid until that slot is assigned again. Scopes change only between
// expressions (`set`, `for`), and values never change, so a borrowed value stays put
// while the expression that reads it runs.
struct Ref {
  const Value* value = nullptr;
  const value::Value* host = nullptr;
};

// The template value of `r`, wrapped into `slot` when it is a host member.
const Value* Materialize(const Ref& r, Value& slot) {
  if (r.value != nullptr) return r.value;
  Value v = Value::FromHost(*r.host);
  slot = std::move(v);
  return &slot;
}

const Value& EmptyString() {
  static const Value empty = Value::String("");
  return empty;
}

Result<Ref> OperandRef(const TemplateExpr& e, const TemplateScope& scope, Value& slot);
Result<const Value*> Operand(const TemplateExpr& e, const TemplateScope& scope, Value& slot);

// `obj.name`. A member of a dict or a host map is read in place; everything else is
// the general attribute rule.
[[gnu::noinline]] Result<Ref> AttrRef(const AttrExpr& a, const TemplateScope& scope, Value& slot) {
  const Ref obj = TRY(OperandRef(*a.obj, scope, slot));
  if (obj.host != nullptr && obj.host->type() == value::Value::Type::kMap) {
    if (const value::Value* member = FindMember(obj.host->AsMap(), a.name, a.hint)) return Ref{nullptr, member};
  }
  const Value& v = *Materialize(obj, slot);
  if (v.kind() == Value::Kind::kDict) {
    if (const Value* entry = v.DictValue().Find(a.name, a.hint)) return Ref{entry, nullptr};
  } else if (v.kind() == Value::Kind::kHostMap) {
    if (const value::Value* member = FindMember(v.Host().AsMap(), a.name, a.hint)) return Ref{nullptr, member};
  }
  Value attr = GetAttribute(v, a.name);
  slot = std::move(attr);
  return Ref{&slot, nullptr};
}

// A number index into a list of `size`, counted from the end when negative.
bool ListIndex(const Value& index, std::size_t size, std::size_t& out) {
  std::int64_t i = ClampToInt64(index.Number());
  if (i < 0) i += static_cast<std::int64_t>(size);
  if (i < 0 || i >= static_cast<std::int64_t>(size)) return false;
  out = static_cast<std::size_t>(i);
  return true;
}

// `obj[index]`. A number index into a template or host list reads the element in
// place; everything else is the general index rule.
[[gnu::noinline]] Result<Ref> IndexRef(const IndexExpr& i, const TemplateScope& scope, Value& slot) {
  const Ref obj = TRY(OperandRef(*i.obj, scope, slot));
  Value index_slot;
  const Value& index = *TRY(Operand(*i.index, scope, index_slot));
  if (index.IsNumber()) {
    const value::Value* host = obj.host;
    if (host == nullptr && obj.value->kind() == Value::Kind::kHostList) host = &obj.value->Host();
    if (host != nullptr && host->type() == value::Value::Type::kList) {
      const value::List& list = host->AsList();
      std::size_t at = 0;
      if (!ListIndex(index, list.size(), at)) return Fail(TemplateError("list index out of range"));
      return Ref{nullptr, &list[at]};
    }
    if (obj.value != nullptr && obj.value->kind() == Value::Kind::kList) {
      const ValueList& list = obj.value->Items();
      std::size_t at = 0;
      if (!ListIndex(index, list.size(), at)) return Fail(TemplateError("list index out of range"));
      return Ref{&list[at], nullptr};
    }
  }
  const Value& v = *Materialize(obj, slot);
  Value item = TRY(GetIndex(v, index));
  slot = std::move(item);
  return Ref{&slot, nullptr};
}

// The longest path ReadPath walks; longer ones take the general rules.
constexpr std::size_t kMaxPathSteps = 8;

// A plain path (IsPlainPath) read as AttrRef and IndexRef read it in their plain
// cases, in one loop: members of dicts and host maps, status objects by name,
// elements of lists by a literal index. True with the place in `out`; false where a
// step meets anything else (a missing member, an index out of range, another kind),
// and the general rules, reading again, decide. A status object looked up on the way
// is held in `slot`.
[[gnu::always_inline]] inline bool ReadPath(const TemplateExpr& e, const TemplateScope& scope, Value& slot,
                                             Ref& out) {
  const TemplateExpr* steps[kMaxPathSteps];
  std::size_t n = 0;
  const TemplateExpr* at = &e;
  while (at->kind != ExprKind::kName) {
    if (n == kMaxPathSteps) return false;
    steps[n++] = at;
    at = at->kind == ExprKind::kAttr ? static_cast<const AttrExpr*>(at)->obj.get()
                                     : static_cast<const IndexExpr*>(at)->obj.get();
  }
  const Value* value = &LookupName(static_cast<const NameExpr&>(*at), scope);
  const value::Value* host = nullptr;  // the current host member or element, when there is one
  while (n > 0) {
    const TemplateExpr& step = *steps[--n];
    if (step.kind == ExprKind::kAttr) {
      const auto& a = static_cast<const AttrExpr&>(step);
      if (host != nullptr || value->kind() == Value::Kind::kHostMap) {
        const value::Value& map = host != nullptr ? *host : value->Host();
        if (map.type() != value::Value::Type::kMap) return false;
        host = FindMember(map.AsMap(), a.name, a.hint);
        if (host == nullptr) return false;
      } else if (value->kind() == Value::Kind::kDict) {
        value = value->DictValue().Find(a.name, a.hint);
        if (value == nullptr) return false;
      } else if (value->kind() == Value::Kind::kStatusView) {
        Value object = value->View().Lookup(a.name);
        slot = std::move(object);
        value = &slot;
      } else {
        return false;
      }
      continue;
    }
    const Value& index = static_cast<const LiteralExpr&>(*static_cast<const IndexExpr&>(step).index).value;
    if (index.IsString()) {
      if (host != nullptr || value->kind() != Value::Kind::kStatusView) return false;
      Value object = value->View().Lookup(index.Str());
      slot = std::move(object);
      value = &slot;
      continue;
    }
    // A 32-bit literal index is its own ListIndex.
    const auto in_list = [at = std::int64_t{index.AsInt()}](std::size_t size, std::size_t& i) {
      const std::int64_t from_end = at < 0 ? at + static_cast<std::int64_t>(size) : at;
      if (from_end < 0 || from_end >= static_cast<std::int64_t>(size)) return false;
      i = static_cast<std::size_t>(from_end);
      return true;
    };
    const value::Value* list = host;
    if (list == nullptr && value->kind() == Value::Kind::kHostList) list = &value->Host();
    std::size_t i = 0;
    if (list != nullptr) {
      if (list->type() != value::Value::Type::kList) return false;
      const value::List& items = list->AsList();
      if (!in_list(items.size(), i)) return false;
      host = &items[i];
    } else if (value->kind() == Value::Kind::kList) {
      const ValueList& items = value->Items();
      if (!in_list(items.size(), i)) return false;
      value = &items[i];
    } else {
      return false;
    }
  }
  out = host != nullptr ? Ref{nullptr, host} : Ref{value, nullptr};
  return true;
}

// `obj.name` and `obj[index]`: the plain path first, then the general rules.
Result<Ref> MemberRef(const AttrExpr& a, const TemplateScope& scope, Value& slot) {
  if (Ref r; a.plain_path && ReadPath(a, scope, slot, r)) return r;
  return AttrRef(a, scope, slot);
}
Result<Ref> ElementRef(const IndexExpr& i, const TemplateScope& scope, Value& slot) {
  if (Ref r; i.plain_path && ReadPath(i, scope, slot, r)) return r;
  return IndexRef(i, scope, slot);
}

// `value|default(x[, boolean])` without keywords: the value or the default, read in
// place. Keywords and a third argument take the general filter.
[[gnu::noinline]] Result<Ref> DefaultRef(const FilterExpr& f, const TemplateScope& scope, Value& slot) {
  Ref v = TRY(OperandRef(*f.value, scope, slot));
  Value arg_slots[2];
  const Value* args[2] = {nullptr, nullptr};
  for (std::size_t k = 0; k < f.args.size(); ++k) args[k] = TRY(Operand(*f.args[k], scope, arg_slots[k]));
  const bool boolean = f.args.size() >= 2 && Truthy(*args[1]);
  // A host member is never undefined.
  bool use_default = v.value != nullptr && v.value->IsUndefined();
  if (!use_default && boolean) {
    // Wrapping a host member may release the map in `slot` that held it.
    const Value* held = Materialize(v, slot);
    use_default = !Truthy(*held);
    v = Ref{held, nullptr};
  }
  if (!use_default) return v;
  if (f.args.empty()) return Ref{&EmptyString(), nullptr};
  if (args[0] == &arg_slots[0]) {
    slot = std::move(arg_slots[0]);
    return Ref{&slot, nullptr};
  }
  return Ref{args[0], nullptr};
}

Result<Ref> OperandRef(const TemplateExpr& e, const TemplateScope& scope, Value& slot) {
  switch (e.kind) {
    case ExprKind::kName: return Ref{&LookupName(static_cast<const NameExpr&>(e), scope), nullptr};
    case ExprKind::kLiteral: return Ref{&static_cast<const LiteralExpr&>(e).value, nullptr};
    case ExprKind::kAttr: return MemberRef(static_cast<const AttrExpr&>(e), scope, slot);
    case ExprKind::kIndex: return ElementRef(static_cast<const IndexExpr&>(e), scope, slot);
    case ExprKind::kFilter: {
      const auto& f = static_cast<const FilterExpr&>(e);
      if (f.is_default && f.kwargs.empty() && f.args.size() <= 2) return DefaultRef(f, scope, slot);
      break;
    }
    default: break;
  }
  slot = TRY(EvalTemplateExpr(e, scope));
  return Ref{&slot, nullptr};
}

// The value of an operand, read in place where it can be (OperandRef), else evaluated
// into `slot`.
Result<const Value*> Operand(const TemplateExpr& e, const TemplateScope& scope, Value& slot) {
  if (e.kind == ExprKind::kName) return &LookupName(static_cast<const NameExpr&>(e), scope);
  if (e.kind == ExprKind::kLiteral) return &static_cast<const LiteralExpr&>(e).value;
  if (e.kind == ExprKind::kAttr || e.kind == ExprKind::kIndex ||
      (e.kind == ExprKind::kFilter && static_cast<const FilterExpr&>(e).is_default)) {
    return Materialize(TRY(OperandRef(e, scope, slot)), slot);
  }
  slot = TRY(EvalTemplateExpr(e, scope));
  return &slot;
}

// A value read in place, copied out.
Value Held(const Value* v, Value& slot) { return v == &slot ? std::move(slot) : *v; }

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

// `+`, `-` and `*` of the language's own integers and of floats, the usual operands:
// false for anything else. A 32-bit integer is its own clamped value, so the general
// rule of Arithmetic gives the same.
inline bool SimpleArithmetic(BinaryOp op, const Value& l, const Value& r, Value& out) {
  if (op < BinaryOp::kAdd || op > BinaryOp::kMul) return false;
  if (l.kind() == Value::Kind::kInt && r.kind() == Value::Kind::kInt) {
    const std::int64_t a = l.AsInt();
    const std::int64_t b = r.AsInt();
    out = Value::Int(Wrap32(op == BinaryOp::kAdd ? a + b : (op == BinaryOp::kSub ? a - b : a * b)));
    return true;
  }
  const bool lf = l.kind() == Value::Kind::kFloat;
  const bool rf = r.kind() == Value::Kind::kFloat;
  if ((lf && (rf || r.IsInteger())) || (rf && l.IsInteger())) {
    const double x = l.Number();
    const double y = r.Number();
    out = Value::Float(op == BinaryOp::kAdd ? x + y : (op == BinaryOp::kSub ? x - y : x * y));
    return true;
  }
  return false;
}

Result<Value> Arithmetic(BinaryOp op, std::string_view op_text, const Value& l, const Value& r) {
  if (Value v; SimpleArithmetic(op, l, r, v)) return v;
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

struct Number;
Result<bool> EvalNumber(const TemplateExpr& e, const TemplateScope& scope, Number& out);
Result<int> CompareNumbers(const BinaryExpr& e, const TemplateScope& scope, bool& done);

Result<Value> EvalBinary(const BinaryExpr& e, const TemplateScope& scope) {
  if (e.code >= BinaryOp::kLt && e.code <= BinaryOp::kGe && e.code != BinaryOp::kEq && e.code != BinaryOp::kNe) {
    bool done = false;
    const int c = TRY(CompareNumbers(e, scope, done));
    if (done) {
      switch (e.code) {
        case BinaryOp::kLt: return Value::Bool(c < 0);
        case BinaryOp::kGt: return Value::Bool(c > 0);
        case BinaryOp::kLe: return Value::Bool(c <= 0);
        default: return Value::Bool(c >= 0);
      }
    }
  }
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
  if (e.code == BinaryOp::kIn || e.code == BinaryOp::kNotIn) {
    // A text of the printer status is searched where it is.
    const Ref container = TRY(OperandRef(*e.right, scope, right_slot));
    const bool found = container.host != nullptr && container.host->IsText()
                           ? container.host->AsText().find(OutputText(left).text) != std::string::npos
                           : ContainsValue(*Materialize(container, right_slot), left);
    return Value::Bool(found == (e.code == BinaryOp::kIn));
  }
  const Value& right = *TRY(Operand(*e.right, scope, right_slot));
  switch (e.code) {
    case BinaryOp::kConcat: {
      if (left.IsString() && right.IsString()) return Concat(left.Str(), right.Str());
      return Concat(RenderValue(left), RenderValue(right));
    }
    case BinaryOp::kEq: return Value::Bool(EqualValues(left, right));
    case BinaryOp::kNe: return Value::Bool(!EqualValues(left, right));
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

// The receiver of `obj.method(...)`. A dict of literals is read from the expression's
// own constant: the method sees the same entries, and the dict itself never escapes
// the call.
Result<const Value*> Receiver(const AttrExpr& a, const TemplateScope& scope, Value& slot) {
  if (a.obj->kind == ExprKind::kDict) {
    const auto& d = static_cast<const DictExpr&>(*a.obj);
    if (!d.constant.IsUndefined()) return &d.constant;
  }
  return Operand(*a.obj, scope, slot);
}

// `obj.method(args...)` once the receiver is known: the method is called on the object
// directly; the bound method value that the attribute would give is built only when
// it escapes.
Result<Value> CallAttribute(const Value& obj, const CallExpr& c, const AttrExpr& a, const TemplateScope& scope) {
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

// Kept out of EvalTemplateExpr so that only calls carry the argument buffer on the
// stack: rendering recurses along the nesting of an expression.
[[gnu::noinline]] Result<Value> EvalCall(const CallExpr& c, const TemplateScope& scope) {
  if (c.callee->kind == ExprKind::kAttr) {
    const auto& a = static_cast<const AttrExpr&>(*c.callee);
    Value slot;
    const Value& obj = *TRY(Receiver(a, scope, slot));
    return CallAttribute(obj, c, a, scope);
  }
  Value slot;
  const Value& callee = *TRY(Operand(*c.callee, scope, slot));
  CallArgs args;
  RETURN_IF_ERROR(EvalArgs(c.args, c.kwargs, scope, args));
  return CallValue(callee, args.Positional(), args.keywords);
}

const Dict& EmptyDict() {
  static const Dict empty;
  return empty;
}

[[gnu::noinline]] Result<Value> EvalFilter(const FilterExpr& f, const TemplateScope& scope) {
  Value slot;
  const Value& v = *TRY(Operand(*f.value, scope, slot));
  if (f.args.empty() && f.kwargs.empty()) {
    // What `int`, `float` and `round` (no precision, the common method) give a number.
    if (f.is_int && v.IsInteger()) return Value::Int(static_cast<std::int32_t>(static_cast<std::uint32_t>(v.AsInt64())));
    if (f.is_int && v.kind() == Value::Kind::kFloat) return Value::Int(ClampToInt32(v.AsFloat()));
    if (f.is_float && v.IsNumber()) return Value::Float(v.Number());
    if (f.is_round && v.IsNumber()) return Value::Float(RoundHalfEven(v.Number()));
    if (f.filter == nullptr) return Fail(common::Errorf(kTemplateError, "unknown filter '%s'", f.name));
    return f.filter(v, {}, EmptyDict());
  }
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
    case ExprKind::kName: return LookupName(static_cast<const NameExpr&>(e), scope);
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
      Value slot;
      return Held(Materialize(TRY(MemberRef(static_cast<const AttrExpr&>(e), scope, slot)), slot), slot);
    }
    case ExprKind::kIndex: {
      Value slot;
      return Held(Materialize(TRY(ElementRef(static_cast<const IndexExpr&>(e), scope, slot)), slot), slot);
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

[[gnu::noinline, gnu::cold]] common::Status OutputTooLong() {
  return Fail(common::Errorf(kTemplateError, "output too long: more than %d bytes", kMaxTextBytes));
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

// A number of the language: a 32-bit integer or a float.
struct Number {
  bool is_int = false;
  std::int32_t i = 0;
  double d = 0;
  Value ToValue() const { return is_int ? Value::Int(i) : Value::Float(d); }
};

// The output text of a number, as AppendValue writes its value.
void AppendNumber(std::string& out, const Number& n) {
  if (n.is_int) {
    AppendIntegerText(out, n.i);
  } else {
    AppendFloatText(out, n.d);
  }
}

[[gnu::always_inline]] inline bool ToNumber(const Value& v, Number& out) {
  if (v.kind() == Value::Kind::kInt) {
    out = Number{true, v.AsInt(), 0};
    return true;
  }
  if (v.kind() == Value::Kind::kFloat) {
    out = Number{false, 0, v.AsFloat()};
    return true;
  }
  return false;
}

// The steps of number arithmetic, shared by the general number evaluation and the
// number programs so that both give the same bits.
[[gnu::always_inline]] inline Number NegateNumber(const Number& v) {
  return v.is_int ? Number{true, Wrap32(-static_cast<std::int64_t>(v.i)), 0} : Number{false, 0, -v.d};
}

[[gnu::always_inline]] inline Number CombineNumbers(BinaryOp code, const Number& l, const Number& r) {
  if (l.is_int && r.is_int) {
    const std::int64_t x = l.i;
    const std::int64_t y = r.i;
    return Number{true, Wrap32(code == BinaryOp::kAdd ? x + y : (code == BinaryOp::kSub ? x - y : x * y)), 0};
  }
  const double x = l.is_int ? l.i : l.d;
  const double y = r.is_int ? r.i : r.d;
  return Number{false, 0, code == BinaryOp::kAdd ? x + y : (code == BinaryOp::kSub ? x - y : x * y)};
}

// `int`, `float` or `round` (as `f` says) of a number.
[[gnu::always_inline]] inline Number FilterNumber(const FilterExpr& f, const Number& v) {
  const double x = v.is_int ? v.i : v.d;
  if (f.is_int) return Number{true, v.is_int ? v.i : ClampToInt32(v.d), 0};
  return Number{false, 0, f.is_round ? RoundHalfEven(x) : x};
}

[[gnu::always_inline]] inline bool ToNumber(const Ref& r, Number& out) {
  if (r.value != nullptr) return ToNumber(*r.value, out);
  if (!r.host->IsDouble()) return false;
  out = Number{false, 0, r.host->AsDouble()};
  return true;
}

// The arithmetic of the usual number expressions (literals, names, members and
// elements of the printer status, unary and binary + - *, and the int, float and round
// filters without arguments) worked out on plain numbers, without a value for every
// step. False when the expression has any other shape or meets any other value: what
// it reads it reads without side effects, so the general evaluation then starts over
// and gives what it always gives. Errors are the general evaluation's, met at the same
// point.
// A member or an element as a number, in a frame of its own that holds what it read.
[[gnu::noinline]] Result<bool> NumberOfRef(const TemplateExpr& e, const TemplateScope& scope, Number& out) {
  Value slot;
  const Ref r = TRY(e.kind == ExprKind::kAttr ? AttrRef(static_cast<const AttrExpr&>(e), scope, slot)
                                                : IndexRef(static_cast<const IndexExpr&>(e), scope, slot));
  return ToNumber(r, out);
}

Result<bool> EvalNumber(const TemplateExpr& e, const TemplateScope& scope, Number& out) {
  switch (e.kind) {
    case ExprKind::kLiteral: return ToNumber(static_cast<const LiteralExpr&>(e).value, out);
    case ExprKind::kName: return ToNumber(LookupName(static_cast<const NameExpr&>(e), scope), out);
    case ExprKind::kAttr:
    case ExprKind::kIndex: return NumberOfRef(e, scope, out);
    case ExprKind::kUnary: {
      const auto& u = static_cast<const UnaryExpr&>(e);
      if (u.code == UnaryOp::kNot || !TRY(EvalNumber(*u.value, scope, out))) return false;
      if (u.code == UnaryOp::kMinus) out = NegateNumber(out);
      return true;
    }
    case ExprKind::kBinary: {
      const auto& b = static_cast<const BinaryExpr&>(e);
      if (b.code < BinaryOp::kAdd || b.code > BinaryOp::kMul) return false;
      Number l;
      Number r;
      if (!TRY(EvalNumber(*b.left, scope, l)) || !TRY(EvalNumber(*b.right, scope, r))) return false;
      out = CombineNumbers(b.code, l, r);
      return true;
    }
    case ExprKind::kFilter: {
      const auto& f = static_cast<const FilterExpr&>(e);
      if (!(f.is_int || f.is_float || f.is_round) || !f.args.empty() || !f.kwargs.empty()) return false;
      if (!TRY(EvalNumber(*f.value, scope, out))) return false;
      out = FilterNumber(f, out);
      return true;
    }
    default: return false;
  }
}

// ---------------------------------------------------------------------------------------
// Number programs: what EvalNumber works out, as steps made once at compile time. A
// program reads the same places EvalNumber reads (the same look-ups, hints included)
// and does the same arithmetic (the helpers above), but makes no value and no result
// for a step. Wherever a read meets anything but the plain case (a missing member, an
// index out of range, a value of another kind), the program gives up and the caller
// runs the general evaluation, which reads again and gives the number, the error or
// the fallback it always gave: reads have no side effects.

// A program's step: a literal or a read (a name or a plain path) puts a number on the
// stack, the operators take their operands from it.
struct NumberStep {
  // kCombineRight and kCombineLeft combine the top of the stack with the step's own
  // literal, as the right and as the left operand.
  enum Code : std::uint8_t { kConst, kRead, kNegate, kCombine, kCombineRight, kCombineLeft, kFilter };
  Code code = kConst;
  BinaryOp op = BinaryOp::kAdd;        // the kCombine steps
  Number constant;                     // kConst, kCombineRight, kCombineLeft
  const TemplateExpr* expr = nullptr;  // kRead: the name or plain path; kFilter: the filter
};

// The stack a program may need; deeper expressions keep the general number evaluation.
constexpr std::size_t kNumberStackDepth = 8;

}  // namespace

struct NumberProgram {
  std::vector<NumberStep> steps;
};

void NumberProgramDeleter::operator()(const NumberProgram* p) const { delete p; }

namespace {

// A one-operand step after the steps of its operand: worked out now when the operand
// is a literal (a single kConst step), appended otherwise.
template <typename Fold>
void FoldOrAppend(std::vector<NumberStep>& steps, const NumberStep& step, const Fold& fold) {
  if (steps.back().code == NumberStep::kConst) {
    steps.back().constant = fold(steps.back().constant);
  } else {
    steps.push_back(step);
  }
}

// Appends the steps of `e`; false when `e` has a shape EvalNumber does not work out
// (EvalNumber then gives false for it, or an error the general evaluation gives too).
// `depth` is the stack slot the value of `e` goes to, counted from 1.
bool EmitNumberSteps(const TemplateExpr& e, std::vector<NumberStep>& steps, std::size_t depth) {
  if (depth > kNumberStackDepth) return false;
  switch (e.kind) {
    case ExprKind::kLiteral: {
      NumberStep s;
      if (!ToNumber(static_cast<const LiteralExpr&>(e).value, s.constant)) return false;
      steps.push_back(s);
      return true;
    }
    case ExprKind::kName:
    case ExprKind::kAttr:
    case ExprKind::kIndex: {
      if (!IsPlainPath(e)) return false;
      NumberStep s;
      s.code = NumberStep::kRead;
      s.expr = &e;
      steps.push_back(s);
      return true;
    }
    case ExprKind::kUnary: {
      const auto& u = static_cast<const UnaryExpr&>(e);
      if (u.code == UnaryOp::kNot || !EmitNumberSteps(*u.value, steps, depth)) return false;
      if (u.code == UnaryOp::kMinus) {
        NumberStep s;
        s.code = NumberStep::kNegate;
        FoldOrAppend(steps, s, [](const Number& n) { return NegateNumber(n); });
      }
      return true;
    }
    case ExprKind::kBinary: {
      const auto& b = static_cast<const BinaryExpr&>(e);
      if (b.code < BinaryOp::kAdd || b.code > BinaryOp::kMul) return false;
      const std::size_t left_at = steps.size();
      if (!EmitNumberSteps(*b.left, steps, depth)) return false;
      const std::size_t right_at = steps.size();
      if (!EmitNumberSteps(*b.right, steps, depth + 1)) return false;
      // An operand that is a literal, or was worked out to one, is a single kConst step.
      const bool left_literal = right_at == left_at + 1 && steps[left_at].code == NumberStep::kConst;
      const bool right_literal = steps.size() == right_at + 1 && steps[right_at].code == NumberStep::kConst;
      NumberStep s;
      s.op = b.code;
      if (left_literal && right_literal) {
        // Two literals are worked out now.
        steps[left_at].constant = CombineNumbers(b.code, steps[left_at].constant, steps[right_at].constant);
        steps.pop_back();
        return true;
      }
      if (right_literal) {
        s.code = NumberStep::kCombineRight;
        s.constant = steps.back().constant;
        steps.back() = s;
        return true;
      }
      if (left_literal) {
        // The literal moves behind the right operand's steps, which read the same
        // either way.
        s.code = NumberStep::kCombineLeft;
        s.constant = steps[left_at].constant;
        steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(left_at));
        steps.push_back(s);
        return true;
      }
      s.code = NumberStep::kCombine;
      steps.push_back(s);
      return true;
    }
    case ExprKind::kFilter: {
      const auto& f = static_cast<const FilterExpr&>(e);
      if (!(f.is_int || f.is_float || f.is_round) || !f.args.empty() || !f.kwargs.empty()) return false;
      if (!EmitNumberSteps(*f.value, steps, depth)) return false;
      NumberStep s;
      s.code = NumberStep::kFilter;
      s.expr = &f;
      FoldOrAppend(steps, s, [&f](const Number& n) { return FilterNumber(f, n); });
      return true;
    }
    default: return false;
  }
}

// Runs `p`; true with the number in `out`, false where the general evaluation has to
// decide.
[[gnu::noinline]] bool RunNumberProgram(const NumberProgram& p, const TemplateScope& scope, Number& out) {
  // Left uninitialized: a step pushes before any step pops.
  union Slot {
    Slot() {}
    Number n;
  } stack[kNumberStackDepth + 1];
  stack[0].n = Number{};
  std::size_t top = 0;
  Value held;  // a status object looked up along a path
  for (const NumberStep& s : p.steps) {
    switch (s.code) {
      case NumberStep::kConst: stack[top++].n = s.constant; break;
      case NumberStep::kRead: {
        Ref r;
        if (!ReadPath(*s.expr, scope, held, r) || !ToNumber(r, stack[top].n)) return false;
        ++top;
        break;
      }
      case NumberStep::kNegate: stack[top - 1].n = NegateNumber(stack[top - 1].n); break;
      case NumberStep::kCombine:
        --top;
        stack[top - 1].n = CombineNumbers(s.op, stack[top - 1].n, stack[top].n);
        break;
      case NumberStep::kCombineRight:
        stack[top - 1].n = CombineNumbers(s.op, stack[top - 1].n, s.constant);
        break;
      case NumberStep::kCombineLeft:
        stack[top - 1].n = CombineNumbers(s.op, s.constant, stack[top - 1].n);
        break;
      case NumberStep::kFilter:
        stack[top - 1].n = FilterNumber(static_cast<const FilterExpr&>(*s.expr), stack[top - 1].n);
        break;
    }
  }
  out = stack[0].n;
  return true;
}

// `a < b` (and >, <=, >=) of two numbers worked out as numbers, as compareValues
// orders them; `done` stays false when either side is not a plain number expression,
// and the general evaluation starts over.
Result<int> CompareNumbers(const BinaryExpr& e, const TemplateScope& scope, bool& done) {
  Number l;
  Number r;
  const bool programs = e.left_number != nullptr && RunNumberProgram(*e.left_number, scope, l) &&
                        RunNumberProgram(*e.right_number, scope, r);
  if (!programs && (!TRY(EvalNumber(*e.left, scope, l)) || !TRY(EvalNumber(*e.right, scope, r)))) return 0;
  const double x = l.is_int ? l.i : l.d;
  const double y = r.is_int ? r.i : r.d;
  done = true;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Whether an expression is worth trying as a number first: a computation, not a
// plain read.
bool NumberShaped(const TemplateExpr& e) {
  switch (e.kind) {
    case ExprKind::kBinary: {
      const BinaryOp op = static_cast<const BinaryExpr&>(e).code;
      return op >= BinaryOp::kAdd && op <= BinaryOp::kMul;
    }
    case ExprKind::kUnary: return static_cast<const UnaryExpr&>(e).code != UnaryOp::kNot;
    case ExprKind::kFilter: {
      const auto& f = static_cast<const FilterExpr&>(e);
      return f.is_int || f.is_float || f.is_round;
    }
    default: return false;
  }
}

// A tag that reads a name or a plain path, appended as AppendExpression appends it:
// a text of the printer status as it is, any other value by its output text. False,
// with nothing appended, where the path needs the general rules.
[[gnu::noinline]] bool AppendPlainRead(std::string& out, const TemplateExpr& e, const TemplateScope& scope) {
  Value slot;
  Ref r;
  if (!ReadPath(e, scope, slot, r)) return false;
  if (r.host != nullptr && r.host->IsText()) {
    AppendPiece(out, r.host->AsText());
  } else {
    AppendValue(out, *Materialize(r, slot));
  }
  return true;
}

// An expression tag's text appended to the output. The usual ways macros print, a
// string `%` formatting, a string's format(), `upper` and `lower`, and a text of the
// printer status, go to the output without becoming a string value first.
[[gnu::noinline]] common::Status AppendExpression(std::string& out, const ExpressionNode& node,
                                                  const TemplateScope& scope) {
  const TemplateExpr& e = *node.expr;
  if (Number n; NumberShaped(e) && TRY(EvalNumber(e, scope, n))) {
    AppendValue(out, n.ToValue());
    return common::Ok();
  }
  switch (e.kind) {
    case ExprKind::kBinary: {
      const auto& b = static_cast<const BinaryExpr&>(e);
      if (b.code != BinaryOp::kMod) break;
      Value left_slot;
      const Value& left = *TRY(Operand(*b.left, scope, left_slot));
      Value right_slot;
      const Value* right = nullptr;
      if (Number n; b.right_number != nullptr && RunNumberProgram(*b.right_number, scope, n)) {
        right_slot = n.ToValue();
        right = &right_slot;
      } else if (Number n; NumberShaped(*b.right) && TRY(EvalNumber(*b.right, scope, n))) {
        right_slot = n.ToValue();
        right = &right_slot;
      } else {
        right = TRY(Operand(*b.right, scope, right_slot));
      }
      if (left.IsString()) return AppendPercentFormat(out, left.Str(), *right);
      AppendValue(out, TRY(Arithmetic(b.code, b.op, left, *right)));
      return common::Ok();
    }
    case ExprKind::kCall: {
      const auto& c = static_cast<const CallExpr&>(e);
      if (c.callee->kind != ExprKind::kAttr) break;
      const auto& a = static_cast<const AttrExpr&>(*c.callee);
      Value slot;
      const Value& obj = *TRY(Receiver(a, scope, slot));
      if (a.name == "format" && obj.IsString()) {
        CallArgs args;
        RETURN_IF_ERROR(EvalArgs(c.args, c.kwargs, scope, args));
        return AppendStringFormat(out, obj.Str(), args.Positional());
      }
      AppendValue(out, TRY(CallAttribute(obj, c, a, scope)));
      return common::Ok();
    }
    case ExprKind::kFilter: {
      const auto& f = static_cast<const FilterExpr&>(e);
      if (!(f.is_upper || f.is_lower) || !f.args.empty() || !f.kwargs.empty()) break;
      Value slot;
      const Value& v = *TRY(Operand(*f.value, scope, slot));
      const OutputText text(v);
      if (f.is_upper) {
        AppendUpperText(out, text.text);
      } else {
        AppendLowerText(out, text.text);
      }
      return common::Ok();
    }
    default: break;
  }
  Value slot;
  const Ref r = TRY(OperandRef(e, scope, slot));
  if (r.host != nullptr && r.host->IsText()) {
    AppendPiece(out, r.host->AsText());
    return common::Ok();
  }
  AppendValue(out, *Materialize(r, slot));
  return common::Ok();
}

// One pass's item bound to the loop's targets: the item itself for one target, its
// first elements for several.
common::Status BindTargets(const ForNode& node, Dict& vars, const Value& item) {
  if (node.targets.size() == 1) {
    vars.Set(node.targets[0], item);
    return common::Ok();
  }
  ListRef parts;
  if (!ToAnySlice(item, parts) || parts.size() < node.targets.size()) {
    return Fail(TemplateError("not enough values to unpack"));
  }
  for (std::size_t t = 0; t < node.targets.size(); ++t) vars.Set(node.targets[t], parts[t]);
  return common::Ok();
}

[[gnu::noinline]] void SetLoopDict(Dict& vars, std::size_t i, std::size_t n) {
  vars.Set("loop", Value::MakeDict(LoopDict(i, n)));
}

// The passes of a loop over `n` items, `bind(i, vars)` binding the targets of pass i.
template <typename Bind>
common::Status RenderPasses(std::string& out, const ForNode& node, const TemplateScope& scope, std::size_t n,
                            Bind bind) {
  if (n == 0) return RenderNodesInto(out, node.else_nodes, scope);
  // Each pass runs in a fresh scope that holds the targets (and `loop`). A body can only
  // add names to it, so when the previous pass's scope has as many names as it had
  // before its body ran, it holds just those names, and binding them again gives the
  // fresh scope without rebuilding it.
  Dict vars;
  vars.Reserve(node.targets.size() + 1);
  const TemplateScope child{&vars, &scope, scope.budget};
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (scope.budget != nullptr && ++scope.budget->passes > kMaxLoopPasses) [[unlikely]] {
      return Fail(common::Errorf(kTemplateError, "template too long: more than %d loop passes", kMaxLoopPasses));
    }
    if (i == 0 || vars.size() != fresh) vars.Clear();
    RETURN_IF_ERROR(bind(i, vars));
    if (node.body_reads_loop) SetLoopDict(vars, i, n);
    fresh = vars.size();
    RETURN_IF_ERROR(RenderNodesInto(out, node.body, child));
  }
  return common::Ok();
}

// `for ... in range(...)` where range is the builtin: the integers are walked without
// the list that range() would build, after the same argument checks.
bool IsBuiltinRangeCall(const TemplateExpr& e, const TemplateScope& scope) {
  if (e.kind != ExprKind::kCall) return false;
  const auto& c = static_cast<const CallExpr&>(e);
  if (c.callee->kind != ExprKind::kName) return false;
  const auto& name = static_cast<const NameExpr&>(*c.callee);
  return name.builtin != nullptr && name.name == "range" && &LookupName(name, scope) == name.builtin;
}

// `for k, v in obj.items()`: the receiver's method call, or null when the call is of
// another shape.
const AttrExpr* ItemsCall(const TemplateExpr& e) {
  if (e.kind != ExprKind::kCall) return nullptr;
  const auto& c = static_cast<const CallExpr&>(e);
  if (c.callee->kind != ExprKind::kAttr || !c.args.empty() || !c.kwargs.empty()) return nullptr;
  const auto& a = static_cast<const AttrExpr&>(*c.callee);
  return a.name == "items" ? &a : nullptr;
}

// Each kind of loop in its own frame: rendering recurses through nested loops, and a
// loop's frame holds only what its own kind needs.
// The integers of range(args...), the arguments evaluated in a frame of their own.
[[gnu::noinline]] Result<IntRange> RangeOf(const CallExpr& c, const TemplateScope& scope) {
  CallArgs args;
  RETURN_IF_ERROR(EvalArgs(c.args, c.kwargs, scope, args));
  return RangeArguments(args.Positional());
}

[[gnu::noinline]] common::Status RenderRangeLoop(std::string& out, const ForNode& node, const TemplateScope& scope) {
  const IntRange range = TRY(RangeOf(static_cast<const CallExpr&>(*node.iter), scope));
  return RenderPasses(out, node, scope, range.count,
                      [&](std::size_t i, Dict& vars) { return BindTargets(node, vars, range.Item(i)); });
}

// A loop over the items of `iterable`.
[[gnu::noinline]] common::Status RenderListLoop(std::string& out, const ForNode& node, const TemplateScope& scope,
                                                const Value& iterable) {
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
  return RenderPasses(out, node, scope, items.size(),
                      [&](std::size_t i, Dict& vars) { return BindTargets(node, vars, items[i]); });
}

// `for ... in obj.items()`.
[[gnu::noinline]] common::Status RenderItemsLoop(std::string& out, const ForNode& node, const TemplateScope& scope,
                                                 const AttrExpr& items) {
  Value slot;
  const Value& obj = *TRY(Receiver(items, scope, slot));
  // Two targets take each [key, value] pair apart, so the entries are bound without
  // building the pairs.
  if (node.targets.size() == 2 && obj.IsDict() && HasMethod(obj, "items")) {
    const auto* d = items.obj->kind == ExprKind::kDict ? static_cast<const DictExpr*>(items.obj.get()) : nullptr;
    if (d != nullptr && &obj == &d->constant) {
      const std::vector<Dict::Entry>& entries = d->constant.DictValue().entries();
      return RenderPasses(out, node, scope, entries.size(), [&](std::size_t i, Dict& vars) {
        vars.Set(node.targets[0], d->constant_keys[i]);
        vars.Set(node.targets[1], entries[i].second);
        return common::Ok();
      });
    }
    DictRef dict;
    ToAnyMap(obj, dict);
    const auto entries = dict.Sorted();
    return RenderPasses(out, node, scope, entries.size(), [&](std::size_t i, Dict& vars) {
      vars.Set(node.targets[0], Value::String(std::string(entries[i].first)));
      vars.Set(node.targets[1], entries[i].second);
      return common::Ok();
    });
  }
  const Value listed = TRY(CallAttribute(obj, static_cast<const CallExpr&>(*node.iter), items, scope));
  return RenderListLoop(out, node, scope, listed);
}

// A loop over any other iterable.
[[gnu::noinline]] common::Status RenderIterableLoop(std::string& out, const ForNode& node,
                                                    const TemplateScope& scope) {
  Value slot;
  const Value& iterable = *TRY(Operand(*node.iter, scope, slot));
  return RenderListLoop(out, node, scope, iterable);
}

common::Status RenderForNode(std::string& out, const ForNode& node, const TemplateScope& scope) {
  if (IsBuiltinRangeCall(*node.iter, scope)) return RenderRangeLoop(out, node, scope);
  if (const AttrExpr* items = ItemsCall(*node.iter)) return RenderItemsLoop(out, node, scope, *items);
  return RenderIterableLoop(out, node, scope);
}

}  // namespace

common::Status RenderNodesInto(std::string& out, const NodeList& nodes, const TemplateScope& scope) {
  for (const auto& node : nodes) {
    switch (node->kind) {
      case NodeKind::kText:
        AppendPiece(out, static_cast<const TextNode&>(*node).text);
        if (out.size() > kMaxTextBytes) [[unlikely]] return OutputTooLong();
        break;
      case NodeKind::kExpression: {
        const auto& n = static_cast<const ExpressionNode&>(*node);
        if (Number v; n.number != nullptr && RunNumberProgram(*n.number, scope, v)) {
          AppendNumber(out, v);
        } else if (!n.plain_read || !AppendPlainRead(out, *n.expr, scope)) {
          RETURN_IF_ERROR(AppendExpression(out, n, scope));
        }
        if (out.size() > kMaxTextBytes) [[unlikely]] return OutputTooLong();
        break;
      }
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

bool IsPlainPath(const TemplateExpr& e) {
  switch (e.kind) {
    case ExprKind::kName: return true;
    case ExprKind::kAttr: return static_cast<const AttrExpr&>(e).plain_path;
    case ExprKind::kIndex: return static_cast<const IndexExpr&>(e).plain_path;
    default: return false;
  }
}

IndexExpr::IndexExpr(ExprPtr o, ExprPtr i)
    : TemplateExpr(ExprKind::kIndex), obj(std::move(o)), index(std::move(i)), plain_path(false) {
  if (index->kind != ExprKind::kLiteral) return;
  const Value& literal = static_cast<const LiteralExpr&>(*index).value;
  plain_path = (literal.kind() == Value::Kind::kInt || literal.IsString()) && IsPlainPath(*obj);
}

NumberProgramPtr MakeNumberProgram(const TemplateExpr& e, bool computation_only) {
  if (computation_only && !NumberShaped(e)) return nullptr;
  // The steps are laid out in a buffer that the compiles of a thread share, and the
  // program takes a copy of just their size.
  static thread_local std::vector<NumberStep> steps;
  steps.clear();
  if (!EmitNumberSteps(e, steps, 1)) return nullptr;
  auto program = std::make_unique<NumberProgram>();
  program->steps.assign(steps.begin(), steps.end());
  return NumberProgramPtr(program.release());
}

BinaryExpr::BinaryExpr(std::string o, BinaryOp c, ExprPtr l, ExprPtr r)
    : TemplateExpr(ExprKind::kBinary), op(std::move(o)), code(c), left(std::move(l)), right(std::move(r)) {
  if (c >= BinaryOp::kLt && c <= BinaryOp::kGe && c != BinaryOp::kEq && c != BinaryOp::kNe) {
    left_number = MakeNumberProgram(*left, false);
    if (left_number != nullptr) right_number = MakeNumberProgram(*right, false);
    if (right_number == nullptr) left_number = nullptr;
  } else if (c == BinaryOp::kMod) {
    right_number = MakeNumberProgram(*right, true);
  }
}

Result<std::string> RenderTemplateNodes(const NodeList& nodes, const TemplateScope& scope) {
  std::string out;
  RETURN_IF_ERROR(RenderNodesInto(out, nodes, scope));
  return out;
}

}  // namespace zelto::gcode_macro
