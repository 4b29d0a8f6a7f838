// The settings list as the settings module serves it and its clients (the touchscreen's
// pull-down panel, print preview and settings screens) read it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/modules/settings/models/requirements.h"

namespace varnod::modules::settings {

// Called with the applied value after a change went through, and once at module start.
using EditHook = std::function<common::Status(const common::Json& value)>;

// One option of a choice setting.
template <typename T>
struct ChoiceItem {
  std::string ID;
  std::string Label;
  T Value{};
  JSON_RECORD(ChoiceItem, ID, Label, Value)
};

template <typename T>
struct Choice {
  std::vector<ChoiceItem<T>> ChoiceItems;
  std::string CurrentlySelectedID;
  JSON_RECORD(Choice, ChoiceItems, CurrentlySelectedID)
};

struct SettingsEntry {
  std::string ID;
  std::string Title;
  std::string Description;
  bool Editable = false;
  // By kind: a boolean, a number, a text, {} for a header, a Choice object.
  common::Json Value;
  // The unit after a number, the word-form key of a toggle ("he_bool", "she_bool",
  // "it_bool") or "link:service".
  std::string Unit;
  ::varnod::modules::settings::Requirements Requirements;  // the unmet ones when the entry was built
  // null, [] or [minimum, maximum].
  common::Json ValidateRange;
  bool Gatekeep = false;
  EditHook OnEditHook;  // never serialised

  // A copy marked as a developer setting.
  SettingsEntry ToGatekept() const;
  // The value as a choice, when it is one (an object holding both "ChoiceItems" and
  // "CurrentlySelectedID").
  std::optional<Choice<common::Json>> AsChoice() const;
};

void to_json(common::Json& j, const SettingsEntry& e);
// The client side's decoding: every field, the value kept as it came.
void from_json(const common::Json& j, SettingsEntry& e);

// Groups of entries, in the order the touchscreen shows them.
using SettingsList = std::vector<std::vector<SettingsEntry>>;

struct RequestSettingsApply {
  std::string Key;
  common::Json Value;
};
void to_json(common::Json& j, const RequestSettingsApply& r);
void from_json(const common::Json& j, RequestSettingsApply& r);

}  // namespace varnod::modules::settings
