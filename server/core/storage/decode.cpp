/*
 * Converts JSON values into plain C++ types and builds JSON objects from the record types. The
 * DecodeInto overloads share one pattern: null succeeds and leaves the output untouched, a wrong
 * kind of value gives a mismatch error, and anything else is converted. Records go through
 * DecodeRecord, which looks up each named member and hands it to the overload for double. Nothing
 * here keeps state, so the result depends only on the value and on what the output held before the
 * call.
 */
#include "server/core/storage/decode.h"

#include <cmath>
#include <limits>
#include <string_view>

namespace varnod::storage::detail {
namespace {

// The phrases carry their own article because Mismatch puts them straight into its sentence, as in
// "expected a boolean, got text". The three number kinds share one phrase, so an error never tells
// an integer from a fraction.
std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "a number";
    case Value::value_t::string: return "text";
    case Value::value_t::array: return "a list";
    case Value::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

common::Error Mismatch(std::string_view want, const Value& got) {
  return common::Errorf(kDecodeError, "expected %s, got %s", want, TypeName(got));
}

// The rejected value is printed as JSON, so 300 for a byte reads "300 overflows an 8-bit unsigned
// number".
common::Error OutOfRange(std::string_view want, const Value& got) {
  return common::Errorf(kDecodeError, "%s overflows %s", got.dump(), want);
}

// Folds only A to Z, whatever the locale; all other bytes, including those of UTF-8 sequences,
// must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member for a record field: the exact name first, else one that differs in case.
const Value* FindField(const Value& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  // Reached only without an exact match. If several spellings differ just in case, the first in
  // the object's iteration order wins. The returned pointer refers into the object and is valid
  // only as long as that member.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Decodes the named fields of a record, keeping those that convert.
template <typename... Fields>
common::Status DecodeRecord(const Value& v, std::string_view type, Fields... fields) {
  if (v.is_null()) return common::Ok();
  if (!v.is_object()) return common::Fail(Mismatch(type, v));
  // Holds success until a field fails. Later failures are not recorded, but the remaining fields
  // are still decoded.
  common::Status first = common::Ok();
  auto one = [&](std::string_view name, double& field) {
    const Value* member = FindField(v, name);
    // An absent member is no error and leaves the field as the caller set it.
    if (member == nullptr) return;
    // Decoding into a local keeps a failed member from touching the field. A null member succeeds
    // with this 0, so it sets the field to 0, unlike an absent one.
    double parsed = 0;
    if (auto st = DecodeInto(*member, parsed); !st) {
      if (first) first = common::Fail(common::Errorf(kDecodeError, "field %s: %w", name, st.error()));
      return;
    }
    field = parsed;
  };
  (one(fields.first, *fields.second), ...);
  return first;
}

}  // namespace

// The result is a view into the caller's buffer, so it must not outlive it. A key of nothing but
// NULs becomes empty, and a NUL after the first other character stays.
std::string_view TrimKey(std::string_view key) {
  const auto start = key.find_first_not_of('\0');
  return start == std::string_view::npos ? std::string_view{} : key.substr(start);
}

common::Error DecodeKeyError(std::string_view key, const common::Error& cause) {
  return common::Errorf(kDecodeError, "unable to decode key %q: %w", key, cause);
}

common::Status DecodeInto(const Value& v, bool& out) {
  // The output is not written here, so the zero for null comes from the caller: getValueCasted
  // starts from T{}.
  if (v.is_null()) return common::Ok();
  if (!v.is_boolean()) return common::Fail(Mismatch("a boolean", v));
  out = v.get<bool>();
  return common::Ok();
}

common::Status DecodeInto(const Value& v, std::string& out) {
  if (v.is_null()) return common::Ok();
  if (!v.is_string()) return common::Fail(Mismatch("text", v));
  out = v.get<std::string>();
  return common::Ok();
}

common::Status DecodeInto(const Value& v, double& out) {
  if (v.is_null()) return common::Ok();
  if (!v.is_number()) return common::Fail(Mismatch("a number", v));
  out = v.get<double>();
  return common::Ok();
}

common::Status DecodeInto(const Value& v, std::int64_t& out) {
  using Limits = std::numeric_limits<std::int64_t>;
  if (v.is_null()) return common::Ok();
  // is_number_integer is also true for unsigned values, so the second test sends those to the
  // branch with the upper limit check.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
  } else if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Compared as unsigned, before the cast: 9223372036854775807 passes and 9223372036854775808 is
    // refused instead of turning negative.
    if (u > static_cast<std::uint64_t>(Limits::max())) return common::Fail(OutOfRange("a 64-bit integer", v));
    out = static_cast<std::int64_t>(u);
  } else if (v.is_number_float()) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    const double f = std::trunc(v.get<double>());
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // cast below is undefined for a double outside this range.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
      return common::Fail(OutOfRange("a 64-bit integer", v));
    }
    out = static_cast<std::int64_t>(f);
  } else {
    return common::Fail(Mismatch("a number", v));
  }
  return common::Ok();
}

common::Status DecodeInto(const Value& v, std::uint8_t& out) {
  if (v.is_null()) return common::Ok();
  if (!v.is_number()) return common::Fail(Mismatch("a number", v));
  double f = 0;
  if (v.is_number_float()) {
    f = std::trunc(v.get<double>());
  } else if (v.is_number_unsigned()) {
    // Large 64-bit integers may round as doubles, but those are far above 255 and are refused
    // either way.
    f = static_cast<double>(v.get<std::uint64_t>());
  } else {
    f = static_cast<double>(v.get<std::int64_t>());
  }
  // The fraction is already cut off, so 255.9 gives 255 and -0.5 gives 0, while 256 and -1 are
  // refused.
  if (!(f >= 0 && f <= 255)) return common::Fail(OutOfRange("an 8-bit unsigned number", v));
  out = static_cast<std::uint8_t>(f);
  return common::Ok();
}

common::Status DecodeInto(const Value& v, Mileage& out) {
  return DecodeRecord(v, "an object", std::pair{std::string_view("filament_meters"), &out.FilamentMeters},
                      std::pair{std::string_view("print_time_seconds"), &out.PrintTimeSeconds});
}

common::Status DecodeInto(const Value& v, MileageHandover& out) {
  return DecodeRecord(v, "an object", std::pair{std::string_view("filament_meters"), &out.FilamentMeters},
                      std::pair{std::string_view("print_time_seconds"), &out.PrintTimeSeconds},
                      std::pair{std::string_view("board_mileage"), &out.BoardMileage},
                      std::pair{std::string_view("board_print_time"), &out.BoardPrintTime});
}

common::Status DecodeInto(const Value& v, std::pair<double, double>& xy) {
  return DecodeRecord(v, "an object", std::pair{std::string_view("x"), &xy.first},
                      std::pair{std::string_view("y"), &xy.second});
}

common::Status DecodeInto(const Value& v, std::array<double, 3>& out) {
  if (v.is_null()) return common::Ok();
  if (!v.is_array()) return common::Fail(Mismatch("a list", v));
  // Must come before the loop, which indexes the three-item array by the list's size.
  if (v.size() > out.size()) {
    return common::Fail(common::Errorf(kDecodeError, "expected at most %d items, got %d",
                                       static_cast<int>(out.size()), static_cast<int>(v.size())));
  }
  // Items that the list lacks stay 0, so [1, 2] gives {1, 2, 0}. Unlike a record, a list with one
  // bad item leaves the output wholly unchanged.
  std::array<double, 3> parsed{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto st = DecodeInto(v[i], parsed[i]); !st) {
      return common::Fail(common::Errorf(kDecodeError, "item %d: %w", static_cast<int>(i), st.error()));
    }
  }
  out = parsed;
  return common::Ok();
}

// The member names must stay the same as those the matching DecodeInto looks up; a name changed on
// one side only would read back as an absent member, without an error.
Value ToValue(const Mileage& m) {
  Value v = Value::object();
  v["filament_meters"] = m.FilamentMeters;
  v["print_time_seconds"] = m.PrintTimeSeconds;
  return v;
}

Value ToValue(const MileageHandover& h) {
  Value v = Value::object();
  v["filament_meters"] = h.FilamentMeters;
  v["print_time_seconds"] = h.PrintTimeSeconds;
  v["board_mileage"] = h.BoardMileage;
  v["board_print_time"] = h.BoardPrintTime;
  return v;
}

Value XYValue(double x, double y) {
  Value v = Value::object();
  v["x"] = x;
  v["y"] = y;
  return v;
}

}  // namespace varnod::storage::detail
