/*
 * Shows live printer readings by polling several modules from a background task and handing
 * finished rows to the screen. monitoringPoll fills a fullState from the replies, and
 * monitoringBuildEntries runs it through MonitoringTable, where one function per row decides
 * between a value, an empty cell and no row. Create starts the task, which offers its results to a
 * one-slot channel; Update takes them out and rebuilds the grid. The task holds just that channel
 * and a stop signal, not the screen, so a poll may end after the screen is gone. Each Create makes
 * a new channel and signal.
 */
#include "gui/screens/monitoring/monitoring.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "common/format.h"
#include "gui/handover/handover.h"
#include "gui/screens/common.h"
#include "gui/screens/home_decision.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/core/storage/value_types.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/heater_sensor_watchdog/api_client/heater_sensor_watchdog_api_client.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"
#include "server/modules/table_heat_manager/api_client/table_heat_manager_api_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
using common::Json;
using namespace std::chrono_literals;

// The pause between the end of one poll and the start of the next, so a slow poll stretches the
// interval instead of overlapping the next one.
constexpr auto kPollPeriod = 1s;

// The value under `key` when it holds exactly that kind (an object, a number or a bool);
// numbers arrive as doubles from the JSON, integers count as numbers too.
const Json* genericZeltorDataCast(const Json& map, const std::string& key, Json::value_t kind) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  // JSON keeps 1 and 1.0 as different types. Comparing types exactly would reject a fan speed sent
  // as 1, so a request for a float accepts every number type.
  const bool match = kind == Json::value_t::number_float ? it->is_number() : it->type() == kind;
  // The pointer leads into `map` itself and is good only while the map lives and the member stays
  // in it.
  return match ? &*it : nullptr;
}
const Json* Object(const Json& map, const std::string& key) {
  return genericZeltorDataCast(map, key, Json::value_t::object);
}
std::optional<double> Number(const Json& map, const std::string& key) {
  const Json* v = genericZeltorDataCast(map, key, Json::value_t::number_float);
  return v ? std::optional(v->get<double>()) : std::nullopt;
}

// The flags are positional: blank comes first, then hide. The readers below build their results
// through these three helpers, so a row is never both blank and hidden.
pulledValue Hidden() { return {Json(), false, true}; }
pulledValue Blank() { return {Json(), true, false}; }
pulledValue Value(Json v) { return {std::move(v), false, false}; }

// A member (scaled) of a motion-host object: the object missing hides the row, the
// member missing blanks it.
pulledValue ObjectNumber(const fullState& s, const std::string& object, const std::string& member, double scale = 1) {
  const Json* o = Object(s.immediateZeltoStatus, object);
  if (!o) return Hidden();
  const auto v = Number(*o, member);
  // The product is a double, so it is later rounded by the unit's format: a fan speed of 0.25 with
  // scale 100 becomes 25 and shows as "25 %".
  return v ? Value(*v * scale) : Blank();
}

// The heat manager's temperature wins over the motion host's. It is stored as an integer and
// printed as it stands, while the fallback is a double that gets rounded, 60.4 to "60 °C".
pulledValue BedTemperature(const fullState& s) {
  if (s.tableVisualTemperature) return Value(Json(static_cast<std::int64_t>(*s.tableVisualTemperature)));
  return ObjectNumber(s, "heater_bed", "temperature");
}

// The row exists only without the "lc_voltage" sensor, whose own row is shown in that case. With
// an opening sensor the answer is true unless its state is exactly "RELEASED", so a missing or
// non-string state also reads as "Да".
pulledValue ZSwitch(const fullState& s) {
  if (Object(s.immediateZeltoStatus, "temperature_sensor lc_voltage")) return Hidden();
  const Json* o = Object(s.immediateZeltoStatus, "gcode_button opening_sensor");
  if (!o) return Blank();
  auto state = o->find("state");
  return Value(!(state != o->end() && state->is_string() && state->get<std::string>() == "RELEASED"));
}

// The printer model names the sensor section for the tool; no such section, or no object for it on
// the motion host, hides the row. A broken wire is tested first because it overrides whatever
// has_filament says.
pulledValue FilamentPresence(const fullState& s, int tool) {
  const auto [section, ok] = s.printer.GetFilamentControlSectionForTool(tool);
  const Json* o = ok ? Object(s.immediateZeltoStatus, section) : nullptr;
  if (!o) return Hidden();
  if (const Json* broken = genericZeltorDataCast(*o, "is_broken_wire", Json::value_t::boolean); broken && broken->get<bool>()) {
    return Value("Обрыв");
  }
  const Json* has = genericZeltorDataCast(*o, "has_filament", Json::value_t::boolean);
  return has ? Value(*has) : Blank();
}

// `tool` is a position in the tools list, not a tool id. A failed tools request leaves the list
// empty and hides the row; a tool whose heater the watchdog does not list gets an empty cell.
pulledValue HeaterKind(const fullState& s, std::size_t tool) {
  if (tool >= s.tools.size()) return Hidden();
  auto it = s.hwMonitor.find(s.tools[tool].SectionName);
  if (it == s.hwMonitor.end()) return Blank();
  return Value(it->second.ToUserSpaceName());
}

// The extruder's object decides whether the row exists, and the settings store supplies the nozzle
// type. Without a stored type the row still shows a diameter, that of type 2.
pulledValue NozzleDiameter(const fullState& s, int tool) {
  if (!Object(s.immediateZeltoStatus, common::Sprintf("extruder tool_%d", tool))) return Hidden();
  const auto type = Number(s.storageDump, common::Sprintf("meridan_nozzle_%d", tool));
  const storage::MeridanNozzleType nozzle{type ? static_cast<std::int64_t>(*type) : 2};
  return Value(std::string(nozzle.ToString()));
}

// `hide_missing` picks what an absent or non-numeric key does: true drops the row, false keeps its
// place as an empty cell.
pulledValue StoredNumber(const fullState& s, const std::string& key, bool hide_missing, double scale = 1) {
  const auto v = Number(s.storageDump, key);
  if (!v) return hide_missing ? Hidden() : Blank();
  return Value(*v * scale);
}

// A member of a stored offset: the key missing hides the row, the member blanks it.
pulledValue StoredOffset(const fullState& s, const std::string& key, const std::string& member, double scale) {
  const Json* o = Object(s.storageDump, key);
  if (!o) return Hidden();
  const auto v = Number(*o, member);
  // The scale may be negative: a stored x of 0.05 with scale -10 shows as "-0.50 ".
  return v ? Value(*v * scale) : Blank();
}

// The stored layer counts from zero and may be fractional, so it is truncated and raised by one:
// 4.7 gives 4, then 5. The integer result is printed without decimals.
pulledValue CurrentLayer(const fullState& s) {
  const auto v = Number(s.storageDump, "current_layer");
  return v ? Value(static_cast<std::int64_t>(std::trunc(*v)) + 1) : Value("-");
}

// The height is the third element of the toolhead's position. The size is checked before indexing,
// so a short or malformed list ends in "-" rather than a read past its end.
pulledValue BedPosition(const fullState& s) {
  if (const Json* toolhead = Object(s.immediateZeltoStatus, "toolhead")) {
    auto pos = toolhead->find("position");
    if (pos != toolhead->end() && pos->is_array() && pos->size() > 2 && (*pos)[2].is_number()) {
      return Value((*pos)[2].get<double>());
    }
  }
  return Value("-");
}

// Fills the digits from the right and stops when either the value or the width runs out. Binary(3,
// 5) gives "00011"; bits above the width are dropped.
std::string Binary(unsigned v, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && v != 0; --i, v >>= 1) out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (v & 1));
  return out;
}

pulledValue SlipoutState(const fullState& s) {
  if (!s.filamentSlipoutState) return Value("-");
  // The low five bits go in the brackets and the next three in front: 163 is 5 * 32 + 3, which
  // gives "101[00011]".
  const unsigned b = s.filamentSlipoutState->last_states;
  return Value(Binary(b / 32, 3) + "[" + Binary(b % 32, 5) + "]");
}

// One row of the table. The function must take everything from the snapshot it is given, because
// the same table serves every poll.
struct pollingEntry {
  std::string Unit;
  std::string Localization;
  std::function<pulledValue(const fullState&)> fullStatePull;
};

// Built once, read only afterwards.
const std::vector<pollingEntry>& MonitoringTable() {
  static const std::vector<pollingEntry> table = [] {
    // The returned functions live as long as the table, so they keep their own copy of the object
    // name; a reference to the parameter would dangle once this helper returns.
    auto temp = [](std::string object) {
      return [object](const fullState& s) { return ObjectNumber(s, object, "temperature"); };
    };
    auto fan = [](std::string object) {
      return [object](const fullState& s) { return ObjectNumber(s, object, "speed", 100); };
    };
    // The order here is the order on screen. A hidden row moves the later ones up a cell, while a
    // blank one holds its place, so two rows listed together need not share a line.
    return std::vector<pollingEntry>{
        {"°C", "Температура радиатора", temp("temperature_sensor rtd3")},
        {"%", "Обдув радиатора", fan("heater_fan extruder_fan")},
        {"°C", "Температура платформы", BedTemperature},
        {"V", "Напряжение тензы", temp("temperature_sensor lc_voltage")},
        {"", "Концевик Z", ZSwitch},
        {"", "Наличие пластика в канале 1", [](const fullState& s) { return FilamentPresence(s, 0); }},
        {"", "Нагревательный блок 1", [](const fullState& s) { return HeaterKind(s, 0); }},
        {"", "Наличие пластика в канале 2", [](const fullState& s) { return FilamentPresence(s, 1); }},
        {"", "Нагревательный блок 2", [](const fullState& s) { return HeaterKind(s, 1); }},
        {"", "Текущий слой", CurrentLayer},
        {"мм", "Положение платформы", BedPosition},
        {"°C", "Температура сопла 1", temp("extruder tool_0")},
        {"мм", "Диаметр сопла 1", [](const fullState& s) { return NozzleDiameter(s, 0); }},
        {"°C", "Температура сопла 2", temp("extruder tool_1")},
        {"мм", "Диаметр сопла 2", [](const fullState& s) { return NozzleDiameter(s, 1); }},
        {"°C", "Температура камеры принтера", temp("heater_generic chamber")},
        {"мм", "Разница высоты сопел", [](const fullState& s) { return StoredNumber(s, "z_offset_tool_1", false); }},
        {"%", "Охлаждение камеры", fan("fan_generic intake")},
        {"%", "Циркуляция камеры", fan("fan_generic recirculation")},
        {"мм", "Значение прижима", [](const fullState& s) { return StoredNumber(s, "z_offset", false); }},
        {"%", "Обдув модели", fan("fan")},
        {"", "Координата совмещения X", [](const fullState& s) { return StoredOffset(s, "xy_offset_tool_1", "x", -10); }},
        {"", "Координата совмещения Y", [](const fullState& s) { return StoredOffset(s, "xy_offset_tool_1", "y", -10); }},
        {"", "X-координата очистителя 1", [](const fullState& s) { return StoredOffset(s, "xy_offset_cleaner_0", "x", 1); }},
        {"", "Y-координата очистителя 1", [](const fullState& s) { return StoredOffset(s, "xy_offset_cleaner_0", "y", 1); }},
        {"", "X-координата очистителя 2", [](const fullState& s) { return StoredOffset(s, "xy_offset_cleaner_1", "x", 1); }},
        {"", "Y-координата очистителя 2", [](const fullState& s) { return StoredOffset(s, "xy_offset_cleaner_1", "y", 1); }},
        {"", "Калибровочный коэф. энкодера 1",
         [](const fullState& s) {
           // The sign is dropped for display, -1.5 shows as "1.50 ". A missing key comes back
           // hidden with a null value, and reading null as a double would throw, hence the check.
           auto v = StoredNumber(s, "_calib_enc_0", true);
           if (v.value.is_number()) v.value = std::fabs(v.value.get<double>());
           return v;
         }},
        {"%", "Допуск энкодера 1", [](const fullState& s) { return StoredNumber(s, "enc_0", true); }},
        {"", "Калибровочный коэф. энкодера 2",
         [](const fullState& s) {
           // Same treatment as encoder 1, including the check for the null value of a hidden row.
           auto v = StoredNumber(s, "_calib_enc_1", true);
           if (v.value.is_number()) v.value = std::fabs(v.value.get<double>());
           return v;
         }},
        {"%", "Допуск энкодера 2", [](const fullState& s) { return StoredNumber(s, "enc_1", true); }},
        {"", "Контроль подачи: значения", SlipoutState},
    };
  }();
  return table;
}

// The plain text of values that monitoringFormatValue does not format itself, and of list
// elements. A bool inside a list therefore reads "true", not "Да", and the list [1, true, "x"]
// becomes "1,true,x".
std::string monitoringToString(const Json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + monitoringToString(v[i]);
    return out;
  }
  // Integers end up here and keep their digits, with no rounding and no decimals.
  return v.dump();
}

}  // namespace

std::string monitoringFormatValue(const Json& value, const std::string& unit) {
  if (value.is_boolean()) return value.get<bool>() ? "Да" : "Нет";
  // Only true floating-point values take this branch. An integer 61 falls through to the last line
  // and shows as "61 °C".
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (std::isnan(v) || std::isinf(v)) return "- " + unit;
    std::string u = unit;
    // "!%" marks a fraction to be shown as a percentage: 0.425 becomes 42.5 and is printed without
    // decimals. The unit must be replaced before the format is chosen, or two decimals would be
    // used.
    if (u == "!%") {
      v *= 100;
      u = "%";
    }
    return common::Sprintf(u == "°C" || u == "%" ? "%.0f %s" : "%.2f %s", v, u);
  }
  // A string with no unit gets no trailing blank, unlike numbers: "Обрыв" stays as it is while 7
  // becomes "7 ".
  if (value.is_string()) return unit.empty() ? value.get<std::string>() : value.get<std::string>() + " " + unit;
  return monitoringToString(value) + " " + unit;
}

std::vector<entry> monitoringBuildEntries(const fullState& state) {
  std::vector<entry> out;
  for (const auto& row : MonitoringTable()) {
    const pulledValue v = row.fullStatePull(state);
    if (v.hide) continue;
    if (v.blank) {
      // An entry with neither title nor value, so the cell does not even name the reading it
      // stands for.
      out.push_back({});
      continue;
    }
    out.push_back({row.Localization, monitoringFormatValue(v.value, row.Unit)});
  }
  return out;
}

std::optional<std::vector<entry>> monitoringPoll(int hw_port, int heaters_port, int storage_port, int player_port) {
  modules::hw_interaction::HwInteractionApiClient hw{hw_port};
  auto objects = hw.GetImmediateZeltoState();
  // This is the one reply the poll cannot do without. When a later one fails, its part of the
  // snapshot stays at the default and the row functions turn that into hidden, blank or "-" rows.
  if (!objects) return std::nullopt;
  fullState s;
  s.immediateZeltoStatus = std::move(*objects);
  if (auto heaters = modules::heater_sensor_watchdog::HeaterSensorWatchDogLocalApiClient{heaters_port, ""}.GetHeatersState()) {
    s.hwMonitor = std::move(*heaters);
  }
  if (auto printer = hw.GetPrinter()) s.printer = std::move(*printer);
  if (auto tools = hw.GetTools()) s.tools = std::move(*tools);
  if (auto dump = modules::storage_access::StorageAccessApiClient{storage_port}.GetDump()) {
    for (auto& [key, value] : *dump) s.storageDump[key] = std::move(value);
  }
  const modules::gcode_player::GCodePlayerApiClient player{player_port};
  if (auto slip = player.GetFilamentSlipoutState()) s.filamentSlipoutState = *slip;
  modules::table_heat_manager::TableHeatManagerApiClient table;
  // This client looks up its module on each poll, while the other ports come from the caller. If
  // the state cannot be read, the bed row falls back to the motion host's value.
  table.Resolve();
  if (auto bed = table.GetState()) s.tableVisualTemperature = bed->VisualTemperature;
  return monitoringBuildEntries(s);
}

Monitoring::~Monitoring() {
  // Fires the signal without waiting for the task, which may still be inside a poll.
  if (stopPolling_) stopPolling_->Fire();
}

g::ElementPtr Monitoring::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  theme_ = theme;
  SM.SetDashboardActive(true);
  // A fresh channel for each visit: a late result from an earlier visit's task goes into the old
  // channel, where Update no longer looks.
  update_ = std::make_shared<common::Channel<std::optional<std::vector<entry>>>>(1);
  shownRows_.clear();
  // Covers a second Create without an exit in between, which would otherwise leave two tasks
  // polling.
  if (stopPolling_) stopPolling_->Fire();
  stopPolling_ = std::make_shared<common::Signal>();
  scroll_ = NewList();
  // The shared pointers are copied into the task and `this` is not, so the task does not depend on
  // the screen's lifetime.
  widgets::tasks::Start("monitoring", [update = update_, stop = stopPolling_] {
    int hw = 0, heaters = 0, storage = 0, player = 0;
    {
      // One time limit covers the four lookups together. The enclosing braces end it before the
      // first poll sets its own.
      const requests::CallDeadline deadline(std::chrono::steady_clock::now() + kHomeDecisionLimit);
      hw = modframe::ResolveModule(modules::hw_interaction::kModuleName);
      heaters = modframe::ResolveModule(modules::heater_sensor_watchdog::kClientModuleName);
      storage = modframe::ResolveModule(modules::storage_access::kModuleName);
      player = modframe::ResolveModule(modules::gcode_player::kModuleName);
    }
    // The first poll runs at once. The signal is looked at only between polls, so after leaving,
    // the running poll is finished first; a signal fired during the pause ends the loop without
    // another poll.
    do {
      // A server that does not answer within the home decision's limit counts as one that
      // failed: the poll ends and the next one tries again.
      const requests::CallDeadline deadline(std::chrono::steady_clock::now() + kHomeDecisionLimit);
      OfferNewest(*update, monitoringPoll(hw, heaters, storage, player));
    } while (!stop->WaitFor(kPollPeriod));
  });
  return widgets::windows::CreateWhiteWithAntiscroll("Мониторинг", "Состояние систем принтера", theme,
                                                     {PrintHomeButton(SM, theme)}, {scroll_});
}

void Monitoring::Update(double, Point2D, const g::ElementList&) {
  if (!update_) return;
  // Two levels of optional: the outer one is empty when no poll has finished since the last frame,
  // the inner one when a poll finished without readings.
  auto rows = update_->TryRecv();
  if (!rows) return;
  if (*rows) {
    shownRows_ = std::move(**rows);
    scroll_->SetElements(createFullGridForEntries(shownRows_, theme_));
    return;
  }
  // The readings could not be taken: the rows stay, their values are no longer current
  // and show as empty cells until a poll reads them again.
  const bool shown = std::any_of(shownRows_.begin(), shownRows_.end(), [](const entry& e) { return !e.Value.empty(); });
  // After the first failed poll the values are already empty, so further failures do not rebuild
  // the grid.
  if (!shown) return;
  for (auto& e : shownRows_) e.Value.clear();
  scroll_->SetElements(createFullGridForEntries(shownRows_, theme_));
}

void Monitoring::OnScreenExit() {
  if (stopPolling_) stopPolling_->Fire();
  // Dropping the signal leaves the destructor nothing to fire. The next Create makes a new one,
  // since a fired signal would end its task after one poll.
  stopPolling_.reset();
}

}  // namespace varnod::gui::screens
