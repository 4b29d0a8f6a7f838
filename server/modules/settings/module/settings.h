// The settings list's building blocks: entries built from a getter and a setter over a
// settings store (writing the default when the getter fails), and the validating setter
// wrappers, kept in one process-wide registry, through which every change of a setting
// passes.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/log.h"
#include "server/core/storage/storage.h"
#include "server/modules/settings/models/common.h"
#include "server/modules/settings/module/requirements/requirements.h"

namespace varnod::modules::settings {

inline constexpr common::ErrorKind kSettingsError{"settings"};

inline constexpr char kCastFailed[] = "unable to cast value to requred type";
inline constexpr char kOutOfRange[] = "value is out of allowed range";
inline constexpr char kNotAChoice[] = "value is not an available choice";
inline constexpr char kUnmetHeader[] = "Не выполнены условия:\n";

// The value of a header entry: shown as {}, never set.
struct Empty {
  bool operator==(const Empty&) const = default;
};

template <typename T>
using Getter = std::function<common::Result<T>()>;
template <typename T>
using Setter = std::function<common::Status(const T&)>;
template <typename T>
using Criterion = std::function<bool(const T&)>;
// What a change goes through: any JSON value in, an error out.
using settingsSetterWrapper = std::function<common::Status(const common::Json& value)>;

struct registeredSettingsSetter {
  settingsSetterWrapper setter;
  SettingsEntry entry;  // empty for choice entries
};

// The process-wide registry: a build with registration replaces the record of its ID.
void registerSetter(const std::string& id, registeredSettingsSetter record);
std::optional<registeredSettingsSetter> lookupSetter(const std::string& id);

// The shown form of a value.
inline common::Json ToShown(bool v) { return v; }
inline common::Json ToShown(double v) { return v; }
inline common::Json ToShown(std::int32_t v) { return v; }
inline common::Json ToShown(const std::string& v) { return v; }
inline common::Json ToShown(const Empty&) { return common::Json::object(); }
inline common::Json ToShown(storage::SpeedMode v) { return v.value; }

// The value exactly as a change of that kind must carry it, or nothing. A decoded JSON
// number is a float, so no number is ever an integer value, and nothing is a header's.
template <typename T>
std::optional<T> ExactValue(const common::Json& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is_number()) return v.get<double>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
  }
  return std::nullopt;
}

// A value converted the way a JSON round trip converts it: a number into a float, an
// integral number from 0 to 255 into a speed mode, a text into a text.
template <typename T>
common::Result<T> castSettingValue(const common::Json& v) {
  const auto refuse = [&](const char* into) {
    return common::Fail(common::Errorf(kSettingsError, "unable to cast value to required type: %w",
                                       common::Error(kSettingsError, common::Sprintf("cannot convert %s into %s", v.dump(), into))));
  };
  if constexpr (std::is_same_v<T, double>) {
    if (v.is_number()) return v.get<double>();
    return refuse("a number");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
    return refuse("a text");
  } else if constexpr (std::is_same_v<T, storage::SpeedMode>) {
    if (v.is_number()) {
      const double d = v.get<double>();
      if (d >= 0 && d <= 255 && std::trunc(d) == d) return storage::SpeedMode{static_cast<std::uint8_t>(d)};
    }
    return refuse("a speed mode");
  }
}

// "Не выполнены условия:\n" and one "- group:name\n" line per unmet requirement.
std::string UnmetText(const Requirements& unmet);

// The getter's value; when it fails, the default, stored through the setter; when that
// fails too, the zero value. Every failure is logged.
template <typename T>
T settingsDataPullWithDefault(const Getter<T>& getter, const Setter<T>& setter, const T& def) {
  auto got = getter();
  if (got) return *got;
  modframe::LogLine(got.error().Message());
  if (setter(def)) return def;
  SERVER_LOGF("unable to save, default %v", ToShown(def));
  return T{};
}

// Refuses the value when the criterion covers it and a requirement is unmet.
template <typename T>
common::Status checkRequirements(const Requirements& requirements, const Criterion<T>& criterion, const T& value) {
  const Requirements unmet = Solve(requirements);
  if (criterion(value) && !unmet.empty()) return common::Fail(kSettingsError, UnmetText(unmet));
  return common::Ok();
}

template <typename T>
settingsSetterWrapper createSettingsSetterWrapper(Requirements requirements, Criterion<T> criterion,
                                                  common::Json validate_range, Setter<T> setter) {
  return [=](const common::Json& raw) -> common::Status {
    const std::optional<T> value = ExactValue<T>(raw);
    if (!value) return common::Fail(kSettingsError, kCastFailed);
    RETURN_IF_ERROR(checkRequirements<T>(requirements, criterion, *value));
    if constexpr (std::is_same_v<T, double>) {
      if (validate_range.is_array() && validate_range.size() == 2) {
        if (!validate_range[0].is_number()) {
          modframe::LogLine("value min is not good");
        } else if (!validate_range[1].is_number()) {
          modframe::LogLine("value max is not good");
        } else if (*value > validate_range[1].get<double>() || *value < validate_range[0].get<double>()) {
          return common::Fail(kSettingsError, kOutOfRange);
        }
      }
    }
    return setter(*value);
  };
}

template <typename T>
struct EntryArgs {
  std::string ID;
  std::string Title;
  std::string Description;
  Requirements requirements;
  Criterion<T> criterion = requirements::Always<T>;
  Getter<T> getter;
  Setter<T> setter;
  T def{};
  std::string Unit;
  common::Json ValidateRange;  // null unless set
  bool reg = false;
  EditHook hook;  // none unless set
};

template <typename T>
SettingsEntry createSettingsEntry(const EntryArgs<T>& a) {
  const Requirements unmet = Solve(a.requirements);
  const T value = settingsDataPullWithDefault<T>(a.getter, a.setter, a.def);
  SettingsEntry e;
  e.ID = a.ID;
  e.Title = a.Title;
  e.Description = a.Description;
  e.Editable = unmet.empty();
  e.Value = ToShown(value);
  e.Unit = a.Unit;
  e.Requirements = unmet;
  e.ValidateRange = a.ValidateRange;
  e.OnEditHook = a.hook;
  if (a.reg) {
    registerSetter(a.ID, {createSettingsSetterWrapper<T>(a.requirements, a.criterion, a.ValidateRange, a.setter), e});
  }
  return e;
}

// A developer setting: no hook, marked, its title prefixed with "[DBG] ".
template <typename T>
SettingsEntry createGatekeptSetting(EntryArgs<T> a) {
  a.hook = nullptr;
  SettingsEntry e = createSettingsEntry<T>(a).ToGatekept();
  e.Title = "[DBG] " + e.Title;
  return e;
}

template <typename T>
struct ChoiceArgs {
  std::string ID;
  std::string Title;
  std::string Description;
  Requirements requirements;
  Criterion<T> criterion = requirements::Always<T>;
  Getter<T> getter;
  Setter<T> setter;
  T def{};
  std::vector<ChoiceItem<T>> choices;
  bool reg = false;
};

template <typename T>
settingsSetterWrapper createChoiceSettingsSetterWrapper(Requirements requirements, Criterion<T> criterion,
                                                        std::vector<ChoiceItem<T>> choices, Setter<T> setter) {
  return [=](const common::Json& raw) -> common::Status {
    const T value = TRY(castSettingValue<T>(raw));
    RETURN_IF_ERROR(checkRequirements<T>(requirements, criterion, value));
    for (const ChoiceItem<T>& choice : choices) {
      if (choice.Value == value) return setter(value);
    }
    return common::Fail(kSettingsError, kNotAChoice);
  };
}

template <typename T>
SettingsEntry createChoiceSettingsEntry(const ChoiceArgs<T>& a) {
  const Requirements unmet = Solve(a.requirements);
  if (a.reg) {
    registerSetter(a.ID, {createChoiceSettingsSetterWrapper<T>(a.requirements, a.criterion, a.choices, a.setter), {}});
  }
  const T value = settingsDataPullWithDefault<T>(a.getter, a.setter, a.def);
  Choice<common::Json> shown;
  for (const ChoiceItem<T>& c : a.choices) {
    shown.ChoiceItems.push_back({c.ID, c.Label, ToShown(c.Value)});
    if (shown.CurrentlySelectedID.empty() && c.Value == value) shown.CurrentlySelectedID = c.ID;
  }
  SettingsEntry e;
  e.ID = a.ID;
  e.Title = a.Title;
  e.Description = a.Description;
  e.Editable = unmet.empty();
  e.Value = shown;
  e.Requirements = unmet;
  return e;
}

// ---- The catalogue ----------------------------------------------------------------------

// Every setting of the printer of `env`, bound to `store`, in the order the touchscreen
// shows them. Never fails.
SettingsList getSettings(const env::Environment& env, storage::Storage& store, bool reg);
SettingsEntry createInputShaperSettingsEntry(storage::Storage& store, bool reg);
// The default of every setting in stored form, key by key.
storage::Dump FactoryDefaults(const env::Environment& env);

// The edit hooks, bound to a store.
EditHook BrightnessHook(storage::Storage& store);
EditHook disableHotswapWhenPresenceIsOff(storage::Storage& store);

}  // namespace varnod::modules::settings
