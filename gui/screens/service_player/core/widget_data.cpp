#include "gui/screens/service_player/core/widget_data.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/format.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::screens::service_player {

namespace {

bool IsNumber(const common::Json& v) { return v.is_number(); }

double NumberOf(const common::Json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get_ref<const common::Json::number_unsigned_t&>());
  if (v.is_number_integer()) return static_cast<double>(v.get_ref<const common::Json::number_integer_t&>());
  return v.get_ref<const common::Json::number_float_t&>();
}

// A double cut toward zero into the 64-bit range; NaN is 0. (A plain cast of NaN or of a
// value beyond the range is undefined.)
std::int64_t TruncSaturated(double d) {
  if (std::isnan(d)) return 0;
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  if (d >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t IntOf(const common::Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get_ref<const common::Json::number_integer_t&>();
  if (v.is_number_unsigned()) {
    const auto u = v.get_ref<const common::Json::number_unsigned_t&>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) return TruncSaturated(v.get_ref<const common::Json::number_float_t&>());
  return 0;
}

std::int32_t Clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::optional<double> ParseDouble(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double out = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

const common::Json* ListEntry(const WidgetDataMap& data, std::string_view key) {
  const common::Json* v = WidgetValue(data, key);
  return v && v->is_array() ? v : nullptr;
}

}  // namespace

const common::Json* WidgetValue(const WidgetDataMap& data, std::string_view key) {
  if (!data.Values.is_object()) return nullptr;
  auto it = data.Values.find(key);
  if (it == data.Values.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string WidgetString(const WidgetDataMap& data, std::string_view key) {
  const common::Json* v = WidgetValue(data, key);
  if (!v) return "";
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (IsNumber(*v)) return common::FormatFloat(NumberOf(*v), 'g', -1);
  return v->dump();
}

double WidgetFloat64(const WidgetDataMap& data, std::string_view key) {
  const common::Json* v = WidgetValue(data, key);
  if (!v) return 0;
  if (IsNumber(*v)) return NumberOf(*v);
  if (v->is_string()) return ParseDouble(v->get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::int64_t WidgetInt(const WidgetDataMap& data, std::string_view key) {
  const common::Json* v = WidgetValue(data, key);
  return v ? IntOf(*v) : 0;
}

std::optional<std::int64_t> WidgetIntPointer(const WidgetDataMap& data, std::string_view key) {
  const common::Json* v = WidgetValue(data, key);
  if (!v) return std::nullopt;
  return IntOf(*v);
}

DistanceWidget ParseDistanceWidget(const WidgetDataMap& data) {
  return DistanceWidget{WidgetString(data, "title"), WidgetFloat64(data, "current_adjust"),
                        std::clamp<std::int64_t>(WidgetInt(data, "slot"), 0, 1)};
}

std::vector<int> ParseTools(const WidgetDataMap& data) {
  std::vector<int> tools;
  const common::Json* list = ListEntry(data, "tools");
  if (!list) return tools;
  for (const auto& entry : *list) {
    if (!IsNumber(entry)) continue;
    tools.push_back(static_cast<int>(Clamp32(IntOf(entry))));
  }
  std::sort(tools.begin(), tools.end());
  tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
  return tools;
}

std::vector<ToggleField> ParseToggleFields(const WidgetDataMap& data) {
  std::vector<ToggleField> fields;
  const common::Json* list = ListEntry(data, "fields");
  if (!list) return fields;
  auto text = [](const common::Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    ToggleField f;
    f.Title = text(entry, "title").value_or("");
    f.Value = text(entry, "Value").value_or("");
    if (auto lower = text(entry, "value")) f.Value = *lower;
    fields.push_back(std::move(f));
  }
  return fields;
}

ListWidget ParseListWidget(const WidgetDataMap& data) {
  ListWidget out;
  auto add = [&out](const common::Json& v) {
    if (!v.is_string()) return;
    std::string id = widgets::text::TrimSpace(v.get_ref<const std::string&>());
    if (!id.empty()) out.Selected.insert(std::move(id));
  };
  if (const common::Json* selected = WidgetValue(data, "selected")) {
    if (selected->is_array()) {
      for (const auto& entry : *selected) add(entry);
    } else {
      add(*selected);
    }
  }
  out.MetaButtonID = widgets::text::TrimSpace(WidgetString(data, "metaBtnId"));
  return out;
}

std::vector<ParamField> ParseParamFields(const WidgetDataMap& data) {
  if (data.ParamFields) return *data.ParamFields;
  std::vector<ParamField> fields;
  const common::Json* list = ListEntry(data, "fields");
  if (!list) return fields;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto it = entry.find("value");
    if (it == entry.end()) continue;
    ParamField f;
    if (it->is_string()) {
      f.value = it->get<std::string>();
    } else if ((it->is_number_integer() || it->is_number_unsigned()) && IntOf(*it) == Clamp32(IntOf(*it))) {
      f.value = static_cast<std::int32_t>(IntOf(*it));
    } else if (IsNumber(*it)) {
      f.value = NumberOf(*it);
    } else {
      continue;
    }
    const WidgetDataMap obj(entry);
    f.id = WidgetString(obj, "id");
    f.title = WidgetString(obj, "title");
    f.unit = WidgetString(obj, "unit");
    if (auto v = WidgetIntPointer(obj, "min")) f.min = Clamp32(*v);
    if (auto v = WidgetIntPointer(obj, "max")) f.max = Clamp32(*v);
    f.step = Clamp32(WidgetInt(obj, "step"));
    fields.push_back(std::move(f));
  }
  return fields;
}

double ClampProgress(double x) {
  if (!std::isfinite(x)) return 0;
  return std::clamp(x, 0.0, 100.0);
}


WidgetDataMap WidgetDataOf(const modules::services::Layout& layout) {
  WidgetDataMap data(layout.widget_data.is_object() ? layout.widget_data : common::Json::object());
  if (layout.type == LayoutParamSelector) data.ParamFields = layout.param_fields;
  return data;
}

Snapshot SnapshotOf(const modules::services::FullForm& form, double progress_pct, const theme::Theme& theme) {
  Snapshot s;
  s.Title = form.layout.title;
  s.Subtitle = form.layout.subtitle;
  s.Description = form.layout.description;
  s.Buttons = form.buttons;
  s.WidgetData = WidgetDataOf(form.layout);
  s.ProgressPct = progress_pct;
  s.ScreenTheme = theme;
  return s;
}

}  // namespace varnod::gui::screens::service_player
