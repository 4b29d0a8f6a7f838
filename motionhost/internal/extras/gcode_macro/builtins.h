// What the language does with a value once it has one: attributes, indexing, calls,
// methods of strings, lists and dicts, the builtins range, dict and namespace, the
// filters and the tests.
#pragma once

#include <span>
#include <string_view>

#include "common/error.h"
#include "motionhost/internal/extras/gcode_macro/value.h"

namespace zelto::gcode_macro {

// True when GetAttribute(v, name) gives a method of `v` (a dict's own key of that name
// wins), so that a call can go to CallBoundMethod without building the bound method.
bool HasMethod(const Value& v, std::string_view name);
// Never fails: a missing attribute is undefined.
Value GetAttribute(const Value& v, std::string_view name);
common::Result<Value> GetIndex(const Value& v, const Value& index);
common::Result<Value> CallValue(const Value& callee, std::span<const Value> args, const Dict& kwargs);
common::Result<Value> CallBoundMethod(const Value& receiver, std::string_view name, std::span<const Value> args,
                                      const Dict& kwargs);
common::Result<Value> CallStringMethod(const std::string& s, std::string_view name, std::span<const Value> args);
// x rounded to the nearest whole number, halves to the even one: the `round` filter's
// common method.
double RoundHalfEven(double x);

// The builtin of that name, or null.
const Value* LookupBuiltin(std::string_view name);

// The integers that range(args...) lists, checked as range() checks its arguments; a
// `for` over range() walks them without building the list.
struct IntRange {
  std::int64_t start;
  std::int64_t step;
  std::size_t count;
  Value Item(std::size_t i) const {
    return Value::Int(static_cast<std::int32_t>(start + static_cast<std::int64_t>(i) * step));
  }
};
common::Result<IntRange> RangeArguments(std::span<const Value> args);
common::Result<Value> ApplyFilter(std::string_view name, const Value& v, std::span<const Value> args,
                                  const Dict& kwargs);
// An unknown test is false.
bool ApplyTest(std::string_view name, const Value& v, std::span<const Value> args);

}  // namespace zelto::gcode_macro
