/*
 * Offers the resonance shaper as a choice by name while the store keeps a number, with the
 * position in one name table as the translation both ways.
 */
#include <array>
#include <string_view>

#include "server/modules/settings/module/settings.h"

namespace varnod::modules::settings {

namespace {

// The shaper names by their stored number.
constexpr std::array<std::string_view, 7> kShaperNames = {"off", "zv", "mzv", "zvd", "ei", "2hump_ei", "3hump_ei"};
// Runs parallel to kShaperNames, so both need the same order. Moving a name would change the
// meaning of numbers already stored.
constexpr std::array<std::string_view, 7> kShaperLabels = {"Выкл", "ZV", "MZV", "ZVD", "EI", "2HUMP EI", "3HUMP EI"};

}  // namespace

SettingsEntry createInputShaperSettingsEntry(storage::Storage& store, bool reg) {
  ChoiceArgs<std::string> a;
  a.ID = "resonance_compensation_type";
  a.Title = "Тип шейпера";
  a.Description = "Выберите тип шейпера. Чтобы отключить компенсацию резонансов, выберите «Выкл».";
  a.getter = [&store]() -> common::Result<std::string> {
    const storage::InputShaperType type = TRY(store.GetInputShaperType());
    // A stored 9 fails here instead of reading past the table; the listing then shows "off" and
    // saves 0 over it.
    if (type.value >= kShaperNames.size()) {
      return common::Fail(common::Errorf(kSettingsError, "unknown input shaper type: %d", type.value));
    }
    return std::string(kShaperNames[type.value]);
  };
  a.setter = [&store](const std::string& name) -> common::Status {
    // "mzv" is found at index 2 and stored as 2.
    for (std::size_t i = 0; i < kShaperNames.size(); ++i) {
      if (kShaperNames[i] == name) return store.SetInputShaperType({static_cast<std::uint8_t>(i)});
    }
    return common::Fail(kSettingsError, kNotAChoice);
  };
  a.def = "off";
  for (std::size_t i = 0; i < kShaperNames.size(); ++i) {
    a.choices.push_back({std::string(kShaperNames[i]), std::string(kShaperLabels[i]), std::string(kShaperNames[i])});
  }
  a.reg = reg;
  return createChoiceSettingsEntry(a);
}

}  // namespace varnod::modules::settings
