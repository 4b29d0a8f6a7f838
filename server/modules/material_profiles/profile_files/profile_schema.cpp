#include "server/modules/material_profiles/profile_files/profile_schema.h"

#include <algorithm>
#include <cmath>
#include <limits>

// GCC 12 reports a false maybe-uninitialized inside the standard library's regex,
// which the validator instantiates for the "pattern" keyword.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "common/format.h"

namespace varnod::modules::profile_files {

namespace {

using Plain = nlohmann::json;

// The validator reports a violation inside a property twice: once at the property and
// once at the top level, as "this property failed". Only the first names the fault.
constexpr std::string_view kPropertyWrapper = "Failed to validate against schema associated with property";
constexpr std::string_view kMissingRequired = "Missing required property";

// The same document in the plain JSON type the validator reads, with every integral
// number an integer.
Plain ForValidation(const common::Json& v) {
  switch (v.type()) {
    case common::Json::value_t::object: {
      Plain out = Plain::object();
      for (const auto& [key, item] : v.items()) out[key] = ForValidation(item);
      return out;
    }
    case common::Json::value_t::array: {
      Plain out = Plain::array();
      for (const auto& item : v) out.push_back(ForValidation(item));
      return out;
    }
    case common::Json::value_t::number_float: {
      const double d = v.get<double>();
      // 2^63 is exact as a double; anything from there on stays a number.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return Plain(static_cast<std::int64_t>(d));
      }
      return Plain(d);
    }
    case common::Json::value_t::number_integer: return Plain(v.get<std::int64_t>());
    case common::Json::value_t::number_unsigned: return Plain(v.get<std::uint64_t>());
    case common::Json::value_t::boolean: return Plain(v.get<bool>());
    case common::Json::value_t::string: return Plain(v.get<std::string>());
    default: return Plain();
  }
}

std::optional<double> NumberMember(const Plain& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::int64_t> IntegerMember(const Plain& obj, const char* key) {
  auto n = NumberMember(obj, key);
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// The property a violation is about, as the validator reports it: the member in its
// context path, the missing member of a required list, or the document itself.
std::string ViolationKey(const valijson::ValidationResults::Error& e) {
  if (e.context.size() >= 2) {
    std::string name = e.context[1];
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return name;
  }
  if (e.description.starts_with(kMissingRequired)) return "required";
  return e.context.empty() ? std::string("<root>") : e.context[0];
}

}  // namespace

struct CompiledSchema::Compiled {
  valijson::Schema schema;
  std::vector<std::pair<std::string, PropertyBounds>> properties;
};

common::Result<CompiledSchema> CompiledSchema::Compile(std::string_view text) {
  Plain doc = Plain::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return common::Fail(kSchemaError, "the schema is not a JSON object");
  }
  auto compiled = std::make_shared<Compiled>();
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(doc);
    parser.populateSchema(adapter, compiled->schema);
  } catch (const std::exception& e) {
    return common::Fail(kSchemaError, e.what());
  }

  std::vector<std::string> required;
  if (auto it = doc.find("required"); it != doc.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_string()) required.push_back(r.get<std::string>());
    }
  }
  // The parsed text keeps the members sorted; the schema's own order is the text's.
  const common::Json ordered = common::Json::parse(text.begin(), text.end());
  if (auto it = ordered.find("properties"); it != ordered.end() && it->is_object()) {
    for (const auto& [name, prop] : it->items()) {
      const Plain p = Plain::parse(prop.dump());
      PropertyBounds b;
      if (p.is_object()) {
        b.Minimum = NumberMember(p, "minimum");
        b.Maximum = NumberMember(p, "maximum");
        b.MinLength = IntegerMember(p, "minLength");
        b.MaxLength = IntegerMember(p, "maxLength");
      }
      b.Required = std::find(required.begin(), required.end(), name) != required.end();
      compiled->properties.emplace_back(name, b);
    }
  }
  CompiledSchema out;
  out.compiled_ = std::move(compiled);
  return out;
}

common::Status CompiledSchema::Validate(const common::Json& document) const {
  if (!compiled_) return common::Fail(kSchemaError, "schema not compiled");
  const Plain doc = ForValidation(document);
  valijson::adapters::NlohmannJsonAdapter adapter(doc);
  valijson::ValidationResults results;
  // A validator caches the patterns it compiles, so each thread keeps its own.
  thread_local valijson::Validator validator;
  if (validator.validate(compiled_->schema, adapter, &results)) return common::Ok();

  std::string lines;
  valijson::ValidationResults::Error e;
  while (results.popError(e)) {
    if (e.context.size() < 2 && e.description.starts_with(kPropertyWrapper)) continue;
    if (!lines.empty()) lines += "\n";
    lines += common::Sprintf("- %s: %s", ViolationKey(e), e.description);
  }
  return common::Fail(common::Errorf(kValidationFailed, "validation failed:\n%s", lines));
}

const std::vector<std::pair<std::string, PropertyBounds>>& CompiledSchema::Properties() const {
  static const std::vector<std::pair<std::string, PropertyBounds>> kNone;
  return compiled_ ? compiled_->properties : kNone;
}

namespace {

void NumbersToDoubles(common::Json& v) {
  if (v.is_object() || v.is_array()) {
    for (auto& item : v) NumbersToDoubles(item);
  } else if (v.is_number_unsigned()) {
    v = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    v = static_cast<double>(v.get<std::int64_t>());
  }
}

}  // namespace

common::Result<std::optional<common::Json>> ParseToMap(std::string_view text) {
  auto parsed = common::JsonParse(text);
  if (!parsed) return common::Fail(common::Errorf(kInvalidJson, "invalid JSON: %w", parsed.error()));
  if (parsed->is_null()) return std::optional<common::Json>{};
  if (!parsed->is_object()) {
    return common::Fail(common::Errorf(kInvalidJson, "invalid JSON: %w",
                                       common::Errorf("cannot decode %s into an object", parsed->type_name())));
  }
  NumbersToDoubles(*parsed);
  return std::optional<common::Json>(std::move(*parsed));
}

common::Json SortedKeys(const common::Json& value) {
  if (value.is_array()) {
    common::Json out = common::Json::array();
    for (const auto& item : value) out.push_back(SortedKeys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [key, item] : value.items()) keys.push_back(key);
  // Byte order, as every stored profile file has its keys.
  std::sort(keys.begin(), keys.end());
  common::Json out = common::Json::object();
  for (const std::string& key : keys) out[key] = SortedKeys(value.at(key));
  return out;
}

common::Result<std::string> MarshalSorted(const common::Json& value, std::string_view indent) {
  const common::Json sorted = SortedKeys(value);
  if (indent.empty()) return common::JsonMarshal(sorted);
  return common::JsonMarshalIndent(sorted, "", indent);
}

}  // namespace varnod::modules::profile_files

#pragma GCC diagnostic pop
