// The request records of the settings screens: what a change to the control-system
// screens and the time zone cities carries.
#pragma once

#include <string>
#include <vector>

#include "server/modules/settings/models/common.h"

namespace varnod::gui::screens {

using SettingsGroup = std::vector<modules::settings::SettingsEntry>;

// Screen 16: shows the gatekept groups and the debug rows when `Value` is true. Only the
// about-printer screen sends it, after its debug code.
struct ControlSystemsTogglesScreenModification {
  bool Value = false;
};

// Screen 17: the group to edit.
struct ControlSystemEditorRequest {
  SettingsGroup SystemView;
};

// Screen 29: the choice setting, the item marked on the screen (empty: none yet) and the
// group of screen 17 to return to (empty when opened from screen 16).
struct ControlSystemChoiceEditorRequest {
  modules::settings::SettingsEntry Setting;
  std::string SelectedChoiceID;
  SettingsGroup SystemView;
};

// Screen 37: one region of the zone list.
struct TimezoneCityRequest {
  std::string Region;
  std::vector<std::string> Cities;  // sorted
  std::string Current;              // "-" when unreadable; carried along, not shown
};

}  // namespace varnod::gui::screens
