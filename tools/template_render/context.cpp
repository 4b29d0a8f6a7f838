/*
 * Builds the variables of a template from a JSON object. Ordinary members are converted
 * recursively into template values up front, while an object named "printer" is turned into host
 * values and put behind a status view that converts an entry when it is looked up.
 */
#include "tools/template_render/context.h"

#include <limits>

#include "motionhost/internal/extras/gcode_macro/unicode.h"

namespace template_render {

namespace gm = zelto::gcode_macro;

// The name is trimmed before the search. An entry that is not a map counts as undefined, just like
// a missing one, and Names leaves it out too, so lookup, membership and listing agree.
gm::Value FixedStatusView::Lookup(std::string_view name) const {
  const zelto::value::Value* v = objects_.Find(gm::TrimUnicodeSpace(name));
  if (v == nullptr || !v->IsMap()) return gm::Value::Undefined();
  return gm::Value::FromHost(*v);
}

bool FixedStatusView::Contains(std::string_view name) const { return !Lookup(name).IsUndefined(); }

std::vector<std::string> FixedStatusView::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, v] : objects_) {
    if (v.IsMap()) names.push_back(name);
  }
  return names;
}

namespace {

gm::Value FromJson(const common::Json& j) {
  switch (j.type()) {
    case common::Json::value_t::boolean: return gm::Value::Bool(j.get<bool>());
    case common::Json::value_t::number_integer:
    case common::Json::value_t::number_unsigned: {
      // Tested before the signed read below, which could not hold such a number:
      // 9223372036854775808 is one above the int64 maximum and becomes a float.
      if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
        return gm::Value::Float(j.get<double>());
      }
      const auto i = j.get<std::int64_t>();
      // 2147483647 still fits the 32-bit integer, while 5000000000 goes on to the 64-bit one.
      if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()) {
        return gm::Value::Int(static_cast<std::int32_t>(i));
      }
      return gm::Value::Int64(i);
    }
    case common::Json::value_t::number_float: return gm::Value::Float(j.get<double>());
    case common::Json::value_t::string: return gm::Value::String(j.get<std::string>());
    case common::Json::value_t::array: {
      gm::ValueList items;
      for (const auto& item : j) items.push_back(FromJson(item));
      return gm::Value::List(std::move(items));
    }
    case common::Json::value_t::object: {
      gm::Dict dict;
      for (const auto& [k, item] : j.items()) dict.Set(k, FromJson(item));
      return gm::Value::MakeDict(std::move(dict));
    }
    // JSON null ends up here and becomes None, which is a defined value.
    default: return gm::Value::None();
  }
}

}  // namespace

common::Result<gm::Dict> ContextFromJson(const common::Json& json) {
  if (!json.is_object()) return common::Fail(common::kGenericError, "the context must be a JSON object");
  gm::Dict context;
  for (const auto& [name, member] : json.items()) {
    // A "printer" that is not an object takes the other branch and becomes a plain variable.
    if (name == "printer" && member.is_object()) {
      const zelto::value::Value status = zelto::value::FromJson(member);
      context.Set(name, gm::Value::Status(std::make_shared<FixedStatusView>(status.AsMap())));
    } else {
      context.Set(name, FromJson(member));
    }
  }
  return context;
}

}  // namespace template_render
