// Conversion of stored values into the types the getters give. Internal to the package.
//
// A value handed to a setter keeps its C++ form in the copy until the copy is reloaded
// from the file, when it is whatever its JSON text parses to; the conversions accept
// both. Numbers convert to every numeric type (a fraction truncates toward zero into an
// integer; a number outside the target's range is an error), a boolean only to a
// boolean, text only to text. Records convert from objects by member name, matched
// without regard to case, and fixed lists from lists of at most their length. Null
// leaves the zero value without an error.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/format.h"
#include "server/core/storage/storage.h"

namespace varnod::storage::detail {

// Each conversion fills `out` as far as it can (a record keeps the fields that did
// convert) and reports the first failure.
common::Status DecodeInto(const Value& v, bool& out);
common::Status DecodeInto(const Value& v, std::string& out);
common::Status DecodeInto(const Value& v, std::int64_t& out);
common::Status DecodeInto(const Value& v, std::uint8_t& out);
common::Status DecodeInto(const Value& v, double& out);
common::Status DecodeInto(const Value& v, Mileage& out);
common::Status DecodeInto(const Value& v, MileageHandover& out);
common::Status DecodeInto(const Value& v, std::pair<double, double>& xy);
common::Status DecodeInto(const Value& v, std::array<double, 3>& out);
inline common::Status DecodeInto(const Value& v, SpeedMode& out) { return DecodeInto(v, out.value); }
inline common::Status DecodeInto(const Value& v, InputShaperType& out) { return DecodeInto(v, out.value); }
inline common::Status DecodeInto(const Value& v, MeridanNozzleType& out) { return DecodeInto(v, out.value); }

// Removes every leading NUL character of a key.
std::string_view TrimKey(std::string_view key);

// "unable to decode key %q: %w"
common::Error DecodeKeyError(std::string_view key, const common::Error& cause);

// The JSON forms that the setters hand over.
Value ToValue(const Mileage& m);
Value ToValue(const MileageHandover& h);
Value XYValue(double x, double y);

}  // namespace varnod::storage::detail

namespace varnod::storage {

template <typename T>
common::Result<T> Storage::getValueCasted(std::string_view key) const {
  key = detail::TrimKey(key);
  const ValueMap& map = readView();
  auto it = map.find(key);
  if (it == map.end()) {
    return common::Fail(common::Errorf(kKeyNotFound, "unable to find key %s", key));
  }
  T out{};
  if (auto st = detail::DecodeInto(*it->second, out); !st) {
    return common::Fail(detail::DecodeKeyError(key, st.error()));
  }
  return out;
}

}  // namespace varnod::storage
