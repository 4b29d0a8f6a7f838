// The readers of a form's widget data. None of them fails: a missing map, a missing key,
// null and a value of the wrong kind give the empty or zero value, so a page with odd
// data still shows. Numbers are read alike whether the JSON held an integer or a double.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player {

// The entry `key`, or null when the map or the key is missing.
const common::Json* WidgetValue(const WidgetDataMap& data, std::string_view key);

// A text as itself; a number in its shortest form that reads back, with an exponent below
// 1e-4 and from 1e6 (3.0 is "3", 2000000 is "2e+06"); true/false; a list or an object as
// its compact JSON; missing is empty.
std::string WidgetString(const WidgetDataMap& data, std::string_view key);
// A number as a double; a text parsed as a double (0 when it does not parse); else 0.
double WidgetFloat64(const WidgetDataMap& data, std::string_view key);
// A number cut toward zero, saturated at the 64-bit range (NaN is 0); else 0.
std::int64_t WidgetInt(const WidgetDataMap& data, std::string_view key);
// None when missing; otherwise WidgetInt of it (so a text gives 0).
std::optional<std::int64_t> WidgetIntPointer(const WidgetDataMap& data, std::string_view key);

// The distance editor's and measurement page's data: "title", "current_adjust" and
// "slot" kept to 0..1.
struct DistanceWidget {
  std::string Title;
  double CurrentAdjust = 0;
  std::int64_t Slot = 0;
  bool operator==(const DistanceWidget&) const = default;
};
DistanceWidget ParseDistanceWidget(const WidgetDataMap& data);

// "tools": the numeric entries cut toward zero, others skipped; distinct, ascending.
std::vector<int> ParseTools(const WidgetDataMap& data);

// "fields" as lines: each object gives "title" and "Value", the latter replaced by
// "value" when that is present; only texts count (others give empty text); entries that
// are no objects are skipped.
std::vector<ToggleField> ParseToggleFields(const WidgetDataMap& data);

// The list page's data: the ids in "selected" (one text or a list; trimmed, empty ones and
// non-texts dropped) and "metaBtnId" trimmed.
struct ListWidget {
  std::set<std::string> Selected;
  std::string MetaButtonID;
  bool operator==(const ListWidget&) const = default;
};
ListWidget ParseListWidget(const WidgetDataMap& data);

// The typed parameters of a type-6 layout as they are; else the generic "fields": one
// parameter per object whose "value" is a number or a text (a JSON integer becomes an
// integer value in the 32-bit range, any other a double: the kinds the form decoder
// gives), with "id", "title", "unit", "min", "max" and "step" (kept to the 32-bit range);
// other entries, a boolean or null value included, skipped.
std::vector<ParamField> ParseParamFields(const WidgetDataMap& data);

// NaN and the infinities give 0; otherwise x kept to 0..100.
double ClampProgress(double x);

}  // namespace varnod::gui::screens::service_player
