// The JSON documents that material and speed profiles are stored as: reading a profile
// file into a generic map, validating a map against a profile schema, reading the
// bounds of a schema back, and writing a map again with sorted keys.
//
// Both profile modules keep their files in this form and validate every write, so
// these rules decide what the print-job interpreter, the time calculator and the
// touchscreen can rely on.
//
// A schema counts a number without a fractional part as an integer (210.0 is the
// integer 210), so such numbers are turned into integers before validation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::profile_files {

inline constexpr common::ErrorKind kSchemaError{"profile schema"};
// A document that failed its schema ("validation failed:\n...").
inline constexpr common::ErrorKind kValidationFailed{"profile validation"};
// Text that is no JSON, or JSON that is no object ("invalid JSON: ...").
inline constexpr common::ErrorKind kInvalidJson{"profile json"};

// The bounds that a schema sets for one property.
struct PropertyBounds {
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  std::optional<std::int64_t> MinLength;
  std::optional<std::int64_t> MaxLength;
  bool Required = false;
};

class CompiledSchema {
 public:
  // Compiles a schema text once; the result is read-only and may be used from any
  // number of threads at once.
  static common::Result<CompiledSchema> Compile(std::string_view text);

  // No error when `document` is valid; otherwise kValidationFailed with one line
  // "- <property>: <message>" per violation at the top level.
  common::Status Validate(const common::Json& document) const;

  // Whether this holds a compiled schema (a default-constructed one does not).
  bool IsCompiled() const { return compiled_ != nullptr; }
  // The schema's properties in the order the schema lists them, with their bounds.
  const std::vector<std::pair<std::string, PropertyBounds>>& Properties() const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

// Reads a JSON object. Numbers become doubles. The text "null" gives no map and no
// error; anything else that is not an object is kInvalidJson ("invalid JSON: %w").
common::Result<std::optional<common::Json>> ParseToMap(std::string_view text);

// A copy of `value` with every object's members in sorted key order.
common::Json SortedKeys(const common::Json& value);
// The stored form: sorted keys, each level indented by `indent` (compact when empty).
common::Result<std::string> MarshalSorted(const common::Json& value, std::string_view indent = "");

}  // namespace varnod::modules::profile_files
