#include "server/modules/settings/models/common.h"

namespace varnod::modules::settings {

SettingsEntry SettingsEntry::ToGatekept() const {
  SettingsEntry copy = *this;
  copy.Gatekeep = true;
  return copy;
}

std::optional<Choice<common::Json>> SettingsEntry::AsChoice() const {
  if (!Value.is_object() || !Value.contains("ChoiceItems") || !Value.contains("CurrentlySelectedID")) {
    return std::nullopt;
  }
  try {
    return Value.get<Choice<common::Json>>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void to_json(common::Json& j, const SettingsEntry& e) {
  j = common::Json::object();
  j["ID"] = e.ID;
  j["Title"] = e.Title;
  j["Description"] = e.Description;
  j["Editable"] = e.Editable;
  j["Value"] = e.Value;
  j["Unit"] = e.Unit;
  j["Requirements"] = common::Json::array();
  for (const Requirement& r : e.Requirements) j["Requirements"].push_back(r);
  j["ValidateRange"] = e.ValidateRange;
  j["Gatekeep"] = e.Gatekeep;
}

void from_json(const common::Json& j, SettingsEntry& e) {
  using common::json_detail::ReadMember;
  ReadMember(j, "ID", e.ID);
  ReadMember(j, "Title", e.Title);
  ReadMember(j, "Description", e.Description);
  ReadMember(j, "Editable", e.Editable);
  ReadMember(j, "Unit", e.Unit);
  ReadMember(j, "Requirements", e.Requirements);
  ReadMember(j, "Gatekeep", e.Gatekeep);
  e.Value = j.contains("Value") ? j["Value"] : common::Json();
  e.ValidateRange = j.contains("ValidateRange") ? j["ValidateRange"] : common::Json();
}

void to_json(common::Json& j, const RequestSettingsApply& r) { j = common::Json{{"Key", r.Key}, {"Value", r.Value}}; }

void from_json(const common::Json& j, RequestSettingsApply& r) {
  common::json_detail::ReadMember(j, "Key", r.Key);
  r.Value = j.contains("Value") ? j["Value"] : common::Json();
}

}  // namespace varnod::modules::settings
