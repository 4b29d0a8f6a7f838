#include "gui/screens/settings/control_systems.h"

#include <cmath>

#include "common/format.h"
#include "gui/glimra/image.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/log/log.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/screens/system/check_mark.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/dbg/dbg.h"
#include "gui/widgets/separators/separators.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/toggles/toggles.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/settings/api_client/settings_api_client.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;
namespace text = widgets::text;
namespace buttons = widgets::buttons;
namespace st = modules::settings;
using common::Json;
using namespace std::chrono_literals;

namespace {

constexpr char kError[] = "Ошибка";
constexpr char kCannotChange[] = "Невозможно поменять настройку";
constexpr char kCannotSave[] = "Не удалось сохранить настройку";
constexpr char kChoose[] = "Выбрать";
constexpr char kChosen[] = "Выбрано";
constexpr char kPauseText[] =
    "Настройку «%s» можно изменить только вне печати или в состоянии паузы. Печать можно будет возобновить с места "
    "остановки на главном экране принтера.";

st::SettingsApiClient Client(int port) { return st::SettingsApiClient{port}; }

bool OnlyRequirement(const SettingsEntry& e, std::string_view group, std::string_view name) {
  return e.Requirements.size() == 1 && e.Requirements[0].Group == group && e.Requirements[0].Name == name;
}

std::shared_ptr<g::Text> Label(const std::string& value, const text::TextPreset& preset, theme::Color color,
                               g::TextFitMode fit = g::TextFitEllipsis) {
  return text::NewText(value, preset, color, g::AlignLeft, g::AlignMiddle, fit);
}

// The group of the list whose first entry has the id, or none.
std::optional<SettingsGroup> GroupStartingWith(const SettingsList& list, const std::string& id) {
  for (const auto& group : list) {
    if (!group.empty() && group.front().ID == id) return group;
  }
  return std::nullopt;
}

// The settings list within the read deadline.
common::Result<SettingsList> ReadSettings(CachedPort& settings, const widgets::tasks::Stop& visit) {
  const int port = settings.Get(visit);
  return CallWithin<SettingsList>(ReadDeadline(), visit, "settings list",
                                  [port] { return Client(port).GetAllSettings(); });
}

// One setting saved within the save deadline.
common::Status SaveSetting(CachedPort& settings, const widgets::tasks::Stop& visit, const std::string& key,
                           const Json& value) {
  const int port = settings.Get(visit);
  return CallWithin(SaveDeadline(), visit, "save " + key,
                    std::function<common::Status()>([port, key, value] { return Client(port).ApplySetting(key, value); }));
}

// Reloads the visit's group after a save of `key` and hands it to the visit.
void requestUpdate(CachedPort& settings, const std::shared_ptr<editorVisit>& visit, const std::string& key,
                   const Json& value, bool saved) {
  auto list = ReadSettings(settings, visit->stop);
  editorVisit::reload r{std::nullopt, key, value, saved};
  if (!list) {
    GUI_LOGF("unable to get all settings: %v", list.error());
  } else {
    r.group = GroupStartingWith(*list, visit->firstID);
  }
  if (visit->Live()) (void)visit->reloads.TrySend(std::move(r));
}

// The failure of a save, told wherever the user is by then: a save goes on when its
// screen is left, and the user must learn that the setting did not change. Only the end
// of the interface silences it. The module's own text goes to the log as it came.
void NotifySaveError(ScreenManager& sm, const char* subtitle, const std::string& key, const SettingsEntry* entry,
                     const common::Error& e) {
  GUI_LOGF("unable to save %s: %v", key, e);
  if (sm.Lifetime() && sm.Lifetime()->Fired()) return;
  sm.QueueNotify({kError, subtitle, saveErrorText(e, entry), {"Ок"}, nullptr});
}

// The entry of the group with that id, or none.
std::optional<SettingsEntry> EntryOf(const SettingsGroup& group, const std::string& id) {
  for (const auto& e : group) {
    if (e.ID == id) return e;
  }
  return std::nullopt;
}

// A save of the editors: it is not given up when its visit ends, only when the interface
// does, and it ends by the save deadline.
common::Status SaveForUser(ScreenManager& sm, CachedPort& settings, const std::string& key, const Json& value) {
  return SaveSetting(settings, sm.Lifetime(), key, value);
}

// The check box's mark: the white check mark in 8 px margins, as the dark box shows it.
g::ElementPtr BoxMark(bool on) {
  if (!on || CheckMarkPNG().empty()) return nullptr;
  auto image = g::newImage(CheckMarkPNG(), false, theme::HueShift(), true);
  if (!image) return nullptr;
  return g::NewMarginLayout({image}, {8});
}

}  // namespace

// ---- Rules ----

std::vector<std::size_t> visibleGroups(const SettingsList& list, bool show_gatekept) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& group = list[i];
    if (group.empty()) continue;
    if (group.front().ID == "gui_theme_hue_shift") continue;
    if (group.front().Gatekeep && !show_gatekept) continue;
    out.push_back(i);
  }
  return out;
}

std::string boolToText(bool on, const std::string& unit) {
  const std::string stem = on ? "Включ" : "Выключ";
  if (unit == "he_bool") return stem + "ен";
  if (unit == "it_bool") return stem + "ено";
  if (unit == "she_bool") return stem + "ена";
  return (on ? "true" : "false") + unit;
}

std::string floatValueText(double value, const std::string& unit) { return common::Sprintf("%.1f", value) + unit; }

bool isPauseGated(const SettingsEntry& entry) {
  return OnlyRequirement(entry, "gcode_player", "is_paused_or_not_running");
}

std::optional<std::int32_t> slipOutLockTarget(const SettingsEntry& entry) {
  if (!entry.Value.is_boolean() || !entry.Value.get<bool>()) return std::nullopt;
  if (!OnlyRequirement(entry, "filament_slipout", "disabled")) return std::nullopt;
  return entry.Requirements[0].TargetID;
}

std::pair<double, double> brightnessRange(const SettingsEntry& entry) {
  const Json& r = entry.ValidateRange;
  if (r.is_array() && r.size() >= 2 && r[0].is_number() && r[1].is_number()) {
    const double lo = r[0].get<double>(), hi = r[1].get<double>();
    if (hi > lo) return {lo, hi};
  }
  return {0, 100};
}

namespace {

// The settings module's refusals, as it words them.
constexpr char kUnmetHeader[] = "Не выполнены условия:";
constexpr char kOutOfRange[] = "value is out of allowed range";
constexpr char kNotAChoice[] = "value is not an available choice";
constexpr char kWrongType[] = "unable to cast value to requred type";

// What the user does to meet a condition, by the settings as the screens name them; the
// per-tool form names the tool's encoder row ("Энкодер N", as its group shows it).
struct conditionWords {
  std::string_view key;
  const char* plain;
  const char* perTool;  // with the encoder's number; null when the condition has no tool
};
constexpr conditionWords kConditionWords[] = {
    {"gcode_player:is_paused_or_not_running", "дождитесь конца печати или поставьте её на паузу", nullptr},
    {"gcode_player:idle", "дождитесь конца печати", nullptr},
    {"materials:match", "выберите один и тот же профиль материала на всех соплах", nullptr},
    {"filament_slipout:enabled", "включите «Контроль подачи материала»",
     "включите «Энкодер %d» в «Контроль подачи материала»"},
    {"filament_slipout:disabled", "выключите «Контроль подачи материала»",
     "выключите «Энкодер %d» в «Контроль подачи материала»"},
    {"filament_runout:enabled", "включите «Контроль наличия пластика»",
     "включите «Энкодер %d» в «Контроль наличия пластика»"},
    {"calibration:encoder", "выполните «Запустить калибровку» в «Контроль подачи материала»",
     "откалибруйте энкодер %d: «Запустить калибровку» в «Контроль подачи материала»"},
    {"screensaver:enabled", "включите «Экранная заставка»", nullptr},
    {"hotswap:makes_sense", "включите «Контроль наличия пластика» или «Контроль подачи материала»", nullptr},
    {"autoleveling_before_print:enabled", "включите «Выравнивание перед печатью»", nullptr},
};

// One unmet condition ("group:name") in the user's words, or empty when the screens do
// not know it. The entry's own requirement of that key gives the tool.
std::string ConditionText(std::string_view key, const SettingsEntry* entry) {
  for (const auto& w : kConditionWords) {
    if (w.key != key) continue;
    if (w.perTool && entry) {
      for (const auto& r : entry->Requirements) {
        if (r.Group + ":" + r.Name == key) return common::Sprintf(w.perTool, r.TargetID + 1);
      }
    }
    return w.plain;
  }
  return "";
}

// "Сначала a, b и c." of the conditions the screens know; a general sentence otherwise.
std::string UnmetText(std::string_view message, const SettingsEntry* entry) {
  std::vector<std::string> steps;
  std::string_view rest = message.substr(std::string_view(kUnmetHeader).size());
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string line = text::TrimSpace(std::string(rest.substr(0, end)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with("- ")) continue;
    std::string step = ConditionText(text::TrimSpace(line.substr(2)), entry);
    if (!step.empty() && std::find(steps.begin(), steps.end(), step) == steps.end()) steps.push_back(std::move(step));
  }
  if (steps.empty()) return "Сейчас эту настройку изменить нельзя.";
  std::string out = "Сначала " + steps[0];
  for (std::size_t i = 1; i < steps.size(); ++i) out += (i + 1 == steps.size() ? " и " : ", ") + steps[i];
  return out + ".";
}

std::string NumberText(double v) {
  if (std::abs(v - std::round(v)) < 1e-9) return common::Sprintf("%d", static_cast<long long>(std::llround(v)));
  return common::Sprintf("%.1f", v);
}

// The allowed range of the entry, as the keyboard and the value show it.
std::string RangeText(const SettingsEntry* entry) {
  const Json& r = entry ? entry->ValidateRange : Json();
  if (!r.is_array() || r.size() < 2 || !r[0].is_number() || !r[1].is_number()) {
    return "Значение вне допустимого диапазона.";
  }
  std::string unit = entry->Unit;
  if (!unit.empty() && unit != "%" && unit != "°") unit = " " + unit;
  return "Допустимые значения: от " + NumberText(r[0].get<double>()) + " до " + NumberText(r[1].get<double>()) + unit +
         ".";
}

}  // namespace

std::string saveErrorText(const common::Error& e, const SettingsEntry* entry) {
  const std::string words = errorNoticeText(e, "Настройка не изменена. Повторите попытку.");
  if (words.starts_with(kUnmetHeader)) return UnmetText(words, entry);
  if (words == kOutOfRange) return RangeText(entry);
  if (words == kNotAChoice) return "Такого варианта у настройки нет.";
  if (words == kWrongType) return "Значение не подходит для этой настройки.";
  return words;
}

std::optional<st::ChoiceItem<Json>> choiceItem(const SettingsEntry& entry, const std::string& id) {
  auto choice = entry.AsChoice();
  if (!choice) return std::nullopt;
  for (const auto& item : choice->ChoiceItems) {
    if (item.ID == id) return item;
  }
  return std::nullopt;
}

// ---- Screen 16 ----

ControlSystemsTogglesScreen::~ControlSystemsTogglesScreen() {
  if (stop_) stop_->Fire();
}

void ControlSystemsTogglesScreen::OnScreenExit() {
  if (stop_) stop_->Fire();
}

g::ElementPtr ControlSystemsTogglesScreen::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                                  const std::any& data) {
  if (const auto* mod = DataAs<ControlSystemsTogglesScreenModification>(data)) showGatekeptSettings_ = mod->Value;
  if (previous <= id) lastScroll_ = 0;
  SM.SetDashboardActive(true);
  theme_ = theme;
  populateChan_ = std::make_shared<common::Channel<g::ElementList>>(1);
  list_ = NewList();
  if (stop_) stop_->Fire();
  stop_ = widgets::tasks::NewStop();
  populateToggles();
  auto back = BackButton(theme, [this] {
    if (list_) lastScroll_ = list_->GetScrollPositionNormalized();
    SM.RequestScreen(si::kSettings, {});
  });
  return widgets::windows::CreateWhiteWithAntiscroll(
      "Системы и режимы", showGatekeptSettings_ ? "Тестовые переключатели активны" : "", theme, {back}, {list_});
}

g::ElementList ControlSystemsTogglesScreen::addEntry(const std::string& title, g::ElementList rows, SettingsGroup group,
                                                     const Theme& theme, std::function<void()> press) {
  auto b = buttons::CreateDefaultInput(title, "", "btn", theme,
                                       [this, group = std::move(group), press = std::move(press)](g::Button&) {
                                         if (press) {
                                           press();
                                         } else {
                                           openGroup(group);
                                         }
                                       });
  b->SetSize({100, 72});
  rows.push_back(b);
  rows.push_back(g::NewSeparator({}, {1, 1}));
  rows.push_back(g::NewSimpleRect({}, {1, 1}, theme.Basic));
  rows.push_back(g::NewSeparator({}, {1, 1}));
  return rows;
}

void ControlSystemsTogglesScreen::openGroup(const SettingsGroup& group) {
  if (list_) lastScroll_ = list_->GetScrollPositionNormalized();
  if (!group.empty() && group.front().AsChoice()) {
    SM.RequestScreen(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{group.front(), "", {}});
    return;
  }
  SM.RequestScreen(si::kControlSystemEditor, ControlSystemEditorRequest{group});
}

void ControlSystemsTogglesScreen::populateToggles() {
  // The task reads nothing of the screen but what it was handed: the screen object may be
  // replaced (a theme change builds a new table) while the module answers. The rows' own
  // actions run on the render thread while the screen shows them.
  widgets::tasks::Start("cs toggles", [this, sm = &SM, chan = populateChan_, stop = stop_, theme = theme_,
                                       gatekept = showGatekeptSettings_, settings = settings_] {
    auto list = ReadSettings(*settings, stop);
    if (stop->Fired()) return;
    if (!list) {
      GUI_LOGF("unable to get settings: %v", list.error());
      sm->RequestScreen(si::kSettings, {});
      return;
    }
    g::ElementList rows{g::NewSimpleRect({}, {1, 1}, theme.Basic)};
    for (std::size_t i : visibleGroups(*list, gatekept)) {
      rows = addEntry((*list)[i].front().Title, std::move(rows), (*list)[i], theme);
    }
    rows = addEntry("Тема интерфейса", std::move(rows), {}, theme, [sm] { sm->RequestScreen(si::kThemeSelector, {}); });
    if (gatekept) {
      rows = addEntry("[DBG] Палитра для калибровки экрана", std::move(rows), {}, theme,
                      [sm] { sm->RequestScreen(si::kColorGrading, {}); });
      rows = addEntry("[DBG] Смена LUT", std::move(rows), {}, theme, [sm] { sm->RequestScreen(si::kLut, {}); });
      rows = addEntry("[DBG] Autopilot", std::move(rows), {}, theme, [this] { startAutopilot(); });
    }
    (void)chan->TrySend(std::move(rows));
  });
}

void ControlSystemsTogglesScreen::startAutopilot() {
  if (!SM.AutoTest) return;
  if (SM.AutoTest->IsRunning()) {
    NotifyOk(SM, "Autopilot", "Уже включен", "Подключиться уже можно по порту :28600");
    return;
  }
  // The hook keeps the bind address it was made with, which is loopback: it injects
  // touches and reads the screen, so it must never be reachable from the network.
  SM.AutoTest->Run();
  NotifyOk(SM, "Autopilot", "Включен", "Подключиться можно по порту :28600");
  if (SM.Glimra) SM.Glimra->AddElementToRoot(g::WithZ(widgets::dbg::NewTouchDebug(), 99909999));
}

void ControlSystemsTogglesScreen::Update(double, Point2D, const g::ElementList&) {
  if (!populateChan_ || !list_) return;
  auto rows = populateChan_->TryRecv();
  if (!rows) return;
  ReplaceRows(*list_, std::move(*rows));
  list_->SetScrollPositionNormalized(lastScroll_);
}

// ---- Screen 17 ----

ControlSystemEditorScreen::ControlSystemEditorScreen(ScreenManager& sm) : SM(sm) {}

ControlSystemEditorScreen::~ControlSystemEditorScreen() {
  if (brightnessStop_) brightnessStop_->Fire();
  endVisit();
}

void ControlSystemEditorScreen::endVisit() {
  if (!visit_) return;
  visit_->stop->Fire();
  visit_->later.Clear();
}

void ControlSystemEditorScreen::OnScreenExit() {
  inputKeyboard_.reset();
  endVisit();
}

g::ElementPtr ControlSystemEditorScreen::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex,
                                                const std::any& data) {
  endVisit();
  const auto* req = DataAs<ControlSystemEditorRequest>(data);
  if (!req) {
    log::Line("[cse] unable to cast to request");
    SM.RequestScreen(si::kControlSystemsToggles, {});
    return g::NewGridLayout({}, {-1}, {-1});
  }
  if (req->SystemView.empty()) {
    log::Line("[cse] empty");
    SM.RequestScreen(si::kControlSystemsToggles, {});
    return g::NewGridLayout({}, {-1}, {-1});
  }
  currentView_ = req->SystemView;
  SM.SetDashboardActive(true);
  visit_ = std::make_shared<editorVisit>();
  visit_->firstID = currentView_.front().ID;
  inputKeyboard_.reset();
  theme_ = theme;
  if (!brightnessUpdates_) {
    // One saver for the screen object: at most one save a period, always of the newest
    // position; a final position also reloads the group of the visit it was made on.
    brightnessUpdates_ = std::make_shared<common::Channel<brightnessUpdate>>(1);
    brightnessStop_ = widgets::tasks::NewStop();
    widgets::tasks::Start("brightness", [updates = brightnessUpdates_, stop = brightnessStop_, settings = settings_,
                                         sm = &SM] {
      widgets::tasks::RunEvery(kBrightnessPeriod, stop, [&] {
        auto update = updates->TryRecv();
        if (!update || stop->Fired() || !update->visit) return;
        const auto& visit = update->visit;
        if (auto st = SaveForUser(*sm, *settings, "screenBrightness", update->value); !st) {
          NotifySaveError(*sm, kCannotChange, "screenBrightness", &update->entry, st.error());
        }
        if (!visit->Live()) return;
        visit->later.Post([sm] {
          if (sm->pdMenu) sm->pdMenu->TriggerUpdate();
        });
        if (update->final) requestUpdate(*settings, visit, "screenBrightness", update->value, true);
      });
    });
  }
  leftHolderGrid_ = g::NewGridLayout({createLeftColumn(currentView_)}, {-1}, {-1});
  bodyHolderGrid_ = g::NewGridLayout({createSecondaryEditors(currentView_)}, {-1}, {-1});
  leftHolder_ = leftHolderGrid_;
  bodyHolder_ = bodyHolderGrid_;
  if (previous == si::kControlSystemChoiceEditor) {
    // Back from the choice editor brings the group as that screen knew it; the module's
    // list replaces it once read.
    widgets::tasks::Start("cse reload", [visit = visit_, settings = settings_] {
      requestUpdate(*settings, visit, "", Json(), false);
    });
  }
  auto back = BackButton(theme, [this] { SM.RequestScreen(si::kControlSystemsToggles, {}); });
  return widgets::windows::CreateListWindow(currentView_.front().Title, {back}, bodyHolder_, leftHolder_).window;
}

void ControlSystemEditorScreen::Update(double dt, Point2D size, const g::ElementList& children) {
  if (ServeEditor(inputKeyboard_.get(), SM, dt, size, children, theme_)) return;
  if (!visit_) return;
  visit_->later.Run();
  auto update = visit_->reloads.TryRecv();
  if (!update) return;
  if (update->group && !update->group->empty()) {
    currentView_ = std::move(*update->group);
  } else if (update->saved) {
    // The list could not be read: the value stands as saved.
    for (auto& entry : currentView_) {
      if (entry.ID == update->key) entry.Value = update->value;
    }
  }
  rebuild();
}

void ControlSystemEditorScreen::rebuild() {
  if (!leftHolderGrid_ || !bodyHolderGrid_ || currentView_.empty()) return;
  for (auto* holder : {leftHolderGrid_.get(), bodyHolderGrid_.get()}) {
    for (const auto& e : holder->Elements) {
      if (e) e->Free();
    }
  }
  leftHolderGrid_->Elements = {createLeftColumn(currentView_)};
  bodyHolderGrid_->Elements = {createSecondaryEditors(currentView_)};
  leftHolderGrid_->RequestLayoutUpdate();
  bodyHolderGrid_->RequestLayoutUpdate();
}

g::ElementPtr ControlSystemEditorScreen::createLeftColumn(const SettingsGroup& group) {
  const auto& first = group.front();
  auto description = text::NewText(first.Description, text::ButtonText(), theme_.White, g::AlignLeft, g::AlignMiddle,
                                   g::TextFitWrap);
  auto grid = g::NewGridLayout({description, nullptr, createEditor(first)}, {-1}, {-1, 16, 72});
  return g::NewMarginLayout({grid}, {0, 24, 16, 24});
}

g::ElementPtr ControlSystemEditorScreen::createEditor(const SettingsEntry& entry) {
  if (entry.ID == "screenBrightness") return newBrightnessSlider(entry);
  if (entry.Value.is_boolean()) {
    return widgets::toggles::CreateBigSwitch(entry.Value.get<bool>(), theme_, [this, key = entry.ID](bool on) {
      saveValue(key, on);
      return common::Status{};
    });
  }
  return widgets::separators::NewSpacer();
}

g::ElementPtr ControlSystemEditorScreen::createSecondaryEditors(const SettingsGroup& group) {
  g::ElementList cells{widgets::separators::NewSpacer({0, 40}), widgets::separators::NewSpacer({0, 40})};
  std::vector<double> rows{40};
  g::ElementPtr service;
  std::size_t in_row = 0;
  for (std::size_t i = 1; i < group.size(); ++i) {
    const auto& entry = group[i];
    if (entry.Unit == "link:service") {
      auto b = buttons::CreatePrimaryButton(entry.Title, theme_, [this, entry](g::Button&) { startService(entry); });
      service = g::NewMarginLayout({b}, {0, 40});
      continue;
    }
    if (in_row == 0) rows.push_back(80);
    cells.push_back(createSecondaryEditor(entry));
    in_row = (in_row + 1) % 2;
  }
  if (in_row == 1) cells.push_back(widgets::separators::NewSpacer());
  auto grid = g::NewGridLayout(std::move(cells), {-1, -1}, rows);
  grid->SetSize({100, static_cast<double>(rows.size()) * 80});
  auto scroll = NewList();
  scroll->SetElements({grid});
  return g::NewGridLayout({scroll, service ? service : widgets::separators::NewSpacer(), nullptr}, {-1}, {-1, 72, 24});
}

g::ElementPtr ControlSystemEditorScreen::createSecondaryEditor(const SettingsEntry& entry) {
  if (entry.ID == "screenBrightness") {
    return g::NewGridLayout({Label(entry.Title, text::InputName(), theme_.White), nullptr, newBrightnessSlider(entry)},
                            {-1}, {24, 4, -1});
  }
  if (entry.Value.is_boolean()) return createCheckmarkToggle(entry, entry.Value.get<bool>());
  if (entry.Value.is_number()) return createFloatValue(entry, entry.Value.get<double>());
  if (entry.AsChoice()) return createChoiceValue(entry);
  return widgets::separators::NewSpacer();
}

g::ElementPtr ControlSystemEditorScreen::createChoiceValue(const SettingsEntry& entry) {
  const auto choice = entry.AsChoice();
  const auto item = choiceItem(entry, choice->CurrentlySelectedID);
  auto grid = g::NewGridLayout(
      {Label(entry.Title, text::InputName(), theme_.White), nullptr,
       Label(item ? item->Label : kChoose, entry.Editable ? text::List3Underlined() : text::List3(), theme_.White)},
      {-1}, {24, 4, 32});
  auto b = std::make_shared<g::Button>();
  b->Element_ = g::NewMarginLayout({grid}, {16, 0, 16, 40});
  b->OnClickEvent = [this, entry](g::Button&) {
    SM.RequestScreen(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{entry, "", currentView_});
  };
  b->SetDisabled(!entry.Editable);
  return b;
}

g::ElementPtr ControlSystemEditorScreen::createFloatValue(const SettingsEntry& entry, double value) {
  auto grid = g::NewGridLayout(
      {Label(entry.Title, text::InputName(), theme_.White), nullptr,
       Label(floatValueText(value, entry.Unit), entry.Editable ? text::List3Underlined() : text::List3(), theme_.White)},
      {-1}, {24, 4, 32});
  auto b = std::make_shared<g::Button>();
  b->Element_ = g::NewMarginLayout({grid}, {16, 0, 16, 40});
  b->SetSize({100, 72});
  b->OnClickEvent = [this, entry, value](g::Button&) {
    if (!entry.Editable) return;
    const Json& r = entry.ValidateRange;
    if (!r.is_array() || r.empty() || !r[0].is_number()) {
      log::Line("value min is not good");
      return;
    }
    if (r.size() < 2 || !r[1].is_number()) {
      log::Line("value max is not good");
      return;
    }
    inputKeyboard_ = std::make_unique<widgets::input::InputReal>();
    inputKeyboard_->Request(entry.Title, entry.Unit, value, r[0].get<double>(), r[1].get<double>(), 10);
    inputKeyboard_->OnInputFinishCallback([this, key = entry.ID](double v) { saveValue(key, v); });
  };
  return b;
}

g::ElementPtr ControlSystemEditorScreen::createCheckmarkToggle(const SettingsEntry& entry, bool value) {
  const auto lock = slipOutLockTarget(entry);
  const bool lively = entry.Editable || lock.has_value();
  auto state = std::make_shared<bool>(value);
  auto box = std::make_shared<g::Button>();
  box->CornerRadius = 6;
  box->Color_ = lively ? theme_.Dark : theme_.Basic;
  box->Element_ = BoxMark(value);
  auto label = Label(boolToText(value, entry.Unit), lively ? text::List3Underlined() : text::List3(), theme_.White);
  auto line = g::NewGridLayout({box, nullptr, label}, {31, 15, -1}, {-1});
  line->Background = theme_.Counter;
  auto grid = g::NewGridLayout({Label(entry.Title, text::InputName(), theme_.White), nullptr, line}, {-1}, {24, 4, 32});
  auto row = std::make_shared<g::Button>();
  row->Element_ = g::NewMarginLayout({grid}, {16, 0, 12, 40});
  auto press = [this, key = entry.ID, unit = entry.Unit, lock, state, box = std::weak_ptr<g::Button>(box),
                label = std::weak_ptr<g::Text>(label)](g::Button&) {
    if (lock) {
      offerSlipOff(key, *lock);
      return;
    }
    *state = !*state;
    if (auto b = box.lock()) {
      if (b->Element_) b->Element_->Free();
      b->Element_ = BoxMark(*state);
      b->SetSize(b->GetSize());
    }
    if (auto l = label.lock()) l->SetText(boolToText(*state, unit));
    saveValue(key, *state);
  };
  box->OnClickEvent = press;
  row->OnClickEvent = press;
  return row;
}

g::ElementPtr ControlSystemEditorScreen::newBrightnessSlider(const SettingsEntry& entry) {
  const auto [lo, hi] = brightnessRange(entry);
  auto bar = std::make_shared<g::Button>();
  bar->Color_ = theme_.Basic;
  bar->CornerRadius = 4;
  auto handle = std::make_shared<g::Button>();
  handle->Color_ = theme_.Accent;
  handle->CornerRadius = 6;
  auto slider = widgets::slider::New(
      bar, handle, [this, entry](double p) { offerBrightness(entry, p, false); },
      [this, entry](double p) { offerBrightness(entry, p, true); });
  if (entry.Value.is_number()) {
    slider->SetValue(widgets::slider::clamp((entry.Value.get<double>() - lo) / (hi - lo), 0, 1));
  }
  return slider;
}

void ControlSystemEditorScreen::offerBrightness(const SettingsEntry& entry, double position, bool final) {
  if (!brightnessUpdates_) return;
  const auto [lo, hi] = brightnessRange(entry);
  OfferNewest(*brightnessUpdates_, brightnessUpdate{lo + position * (hi - lo), final, visit_, entry});
}

void ControlSystemEditorScreen::saveValue(const std::string& key, const Json& value) {
  if (!visit_) return;
  widgets::tasks::Start("cs save", [visit = visit_, settings = settings_, sm = &SM, key, value,
                                    entry = EntryOf(currentView_, key)] {
    auto st = SaveForUser(*sm, *settings, key, value);
    if (!st) {
      NotifySaveError(*sm, kCannotChange, key, entry ? &*entry : nullptr, st.error());
    } else if (key == "snow_effect" && value.is_boolean()) {
      sm->ReloadSnowSetting();
    }
    // What the visit shows follows the save only while the visit lasts.
    if (!visit->Live()) return;
    visit->later.Post([sm] {
      if (sm->pdMenu) sm->pdMenu->TriggerUpdate();
    });
    requestUpdate(*settings, visit, key, value, static_cast<bool>(st));
  });
}

void ControlSystemEditorScreen::offerSlipOff(const std::string& key, std::int32_t target) {
  if (!visit_) return;
  const auto locale = SM.GetLocale();
  auto dialogue = locale.Settings.FilamentPresenceOff;
  std::string cancel = locale.Services.Common.CancelButtonLabel, go_on = locale.Services.Common.ContinueButtonLabel;
  // Before the server's texts arrived the question still needs words and buttons.
  if (dialogue.Title.empty()) {
    dialogue = {"Уведомление", "Выключить контроль наличия?",
                "При выключении контроля наличия будет отключен контроль подачи на соответствующем сопле."};
  }
  if (cancel.empty()) cancel = "Отменить";
  if (go_on.empty()) go_on = "Продолжить";
  auto answer = std::make_shared<common::Channel<int>>(1);
  SM.QueueNotify({dialogue.Title, dialogue.SubTitle, dialogue.Description, {cancel, go_on}, answer});
  widgets::tasks::Start("slip off", [visit = visit_, settings = settings_, sm = &SM, answer, key, target,
                                     entry = EntryOf(currentView_, key)] {
    // Only "Продолжить" switches the controls off: a question another notice took away
    // changes nothing, and a visit that ends takes its card down.
    if (!notifications::AwaitAnswer(sm->notify, answer, visit->stop).Is(1)) return;
    // The feed control needs the presence control, so it goes off first; when it cannot,
    // the presence control stays on. The saves go on when the screen is left meanwhile.
    const std::string feed = common::Sprintf(kFeedLockKey, target);
    if (auto st = SaveForUser(*sm, *settings, feed, false); !st) {
      // The feed control's entry belongs to another group.
      NotifySaveError(*sm, kCannotChange, feed, nullptr, st.error());
      if (visit->Live()) requestUpdate(*settings, visit, key, false, false);
      return;
    }
    auto st = SaveForUser(*sm, *settings, key, false);
    if (!st) NotifySaveError(*sm, kCannotChange, key, entry ? &*entry : nullptr, st.error());
    if (visit->Live()) requestUpdate(*settings, visit, key, false, static_cast<bool>(st));
  });
}

void ControlSystemEditorScreen::startService(const SettingsEntry& entry) {
  widgets::tasks::Start("cs service", [sm = &SM, value = entry.Value, visit = visit_, group = currentView_] {
    if (!value.is_string()) {
      GUI_LOGF("unable to start service: %v", "the procedure id is not a text");
      return;
    }
    const auto started = CallWithin<modules::services::FullForm>(
        SaveDeadline(), visit ? visit->stop : nullptr, "start service", [id = value.get<std::string>()] {
          modules::services::ServicesApiClient services;
          services.Resolve();
          return services.StartServiceBySpecialID(id);
        });
    if (!started) GUI_LOGF("unable to start service: %v", started.error());
    // Not after the user went elsewhere meanwhile.
    if (visit && !visit->Live()) return;
    // A procedure that runs without a form yet is not what the home screen finds (it
    // looks for a procedure with a form): the player opens for it, waits for its first
    // form and comes back to this group.
    if (!started && StartedWithoutForm(started.error())) {
      sm->RequestScreen(si::kServicePlayerMain,
                        ServicePlayerStartRequest{std::nullopt, ControlSystemEditorRequest{group}});
      return;
    }
    // Whatever else the start answered, the home screen shows what runs now.
    sm->RequestScreen(si::kHome, {});
  });
}

// ---- Screen 29 ----

ControlSystemChoiceEditorScreen::~ControlSystemChoiceEditorScreen() { endVisit(); }

void ControlSystemChoiceEditorScreen::endVisit() {
  if (visit_) visit_->Fire();
}

void ControlSystemChoiceEditorScreen::OnScreenExit() { endVisit(); }

g::ElementPtr ControlSystemChoiceEditorScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex,
                                                      const std::any& data) {
  endVisit();
  save_.reset();
  rows_.clear();
  const auto* req = DataAs<ControlSystemChoiceEditorRequest>(data);
  if (!req) {
    log::Line("[csce] unable to cast request");
    return g::NewGridLayout({}, {-1}, {-1});
  }
  const auto choice = req->Setting.AsChoice();
  if (!choice) {
    log::Line("[csce] setting value is not a choice");
    return g::NewGridLayout({}, {-1}, {-1});
  }
  SM.SetDashboardActive(true);
  theme_ = theme;
  visit_ = widgets::tasks::NewStop();
  outcomes_ = std::make_shared<common::Channel<choiceOutcome>>(1);
  const std::string marked = req->SelectedChoiceID.empty() ? choice->CurrentlySelectedID : req->SelectedChoiceID;
  const auto item = choiceItem(req->Setting, marked);
  const bool pause = isPauseGated(req->Setting);
  const bool changeable = req->Setting.Editable || pause;

  auto back = BackButton(theme, [this, r = *req] { backPressed(r); });
  g::ElementList items{back};
  for (const auto& it : choice->ChoiceItems) {
    auto row = buttons::CreateFlatListButton(it.Label, theme, [this, r = *req, id = it.ID](g::Button&) {
      auto next = r;
      next.SelectedChoiceID = id;
      SM.RequestScreen(si::kControlSystemChoiceEditor, next);
    });
    row->SetSize({100, 72});
    // The marked item stands out in the accent; the others keep the list's own fill, on
    // which their white labels read.
    if (it.ID == marked) row->Color_ = theme.Accent;
    row->SetDisabled(!changeable);
    rows_.push_back(row);
    items.push_back(row);
  }
  const bool current = item && item->ID == choice->CurrentlySelectedID;
  save_ = buttons::CreatePrimaryButton(current ? kChosen : kChoose, theme, [this, r = *req](g::Button&) {
    savePressed(r);
  });
  save_->SetDisabled(!(changeable && item && !current));
  auto description = text::NewText(req->Setting.Description, text::InputName(), theme.White, g::AlignLeft,
                                   g::AlignTop, g::TextFitWrap);
  auto panel = g::NewMarginLayout({g::NewGridLayout({description, save_}, {-1}, {-1, 72})}, {32, 24, 20, 32});
  return widgets::windows::CreateListWindow(req->Setting.Title, items, panel, nullptr).window;
}

void ControlSystemChoiceEditorScreen::Update(double, Point2D, const g::ElementList&) {
  // Once Back was tapped the visit is over, though the screen still shows until the change.
  if (!outcomes_ || !visit_ || visit_->Fired()) return;
  auto outcome = outcomes_->TryRecv();
  if (!outcome) return;
  switch (outcome->kind) {
    case choiceOutcome::kSaved:
      if (SM.pdMenu) SM.pdMenu->TriggerUpdate();
      SM.RequestScreen(si::kControlSystemChoiceEditor, std::move(outcome->next));
      break;
    case choiceOutcome::kRefused:
      // Told by the save itself; the mark stays and the button is live again for another try.
      if (save_) save_->SetDisabled(false);
      break;
  }
}

void ControlSystemChoiceEditorScreen::savePressed(const ControlSystemChoiceEditorRequest& req) {
  auto choice = req.Setting.AsChoice();
  if (!choice) return;
  const std::string marked = req.SelectedChoiceID.empty() ? choice->CurrentlySelectedID : req.SelectedChoiceID;
  const auto item = choiceItem(req.Setting, marked);
  if (!item) return;
  if (isPauseGated(req.Setting)) {
    // The offer takes the user home while the print pauses; the editor opens again with
    // the value the module holds once the save after the pause has gone through.
    SM.offerPrintPause(common::Sprintf(kPauseText, req.Setting.Title),
                       [sm = &SM, settings = settings_, key = req.Setting.ID, value = item->Value,
                        group = req.SystemView, setting = req.Setting] {
                         if (auto st = SaveSetting(*settings, nullptr, key, value); !st) {
                           NotifySaveError(*sm, kCannotSave, key, &setting, st.error());
                           return;
                         }
                         auto list = ReadSettings(*settings, nullptr);
                         if (!list) {
                           GUI_LOGF("[csce] cannot refresh settings: %v", list.error());
                           return;
                         }
                         if (const auto* entry = FindSetting(*list, key)) {
                           sm->RequestScreen(si::kControlSystemChoiceEditor,
                                             ControlSystemChoiceEditorRequest{*entry, "", group});
                         }
                       });
    return;
  }
  // The save runs on a task: a settings module that does not answer must not hold the
  // frame. It goes on after Back or Home, and a refusal is told wherever the user is then;
  // what the editor does with the outcome belongs to this visit and is dropped after it.
  if (save_) save_->SetDisabled(true);
  widgets::tasks::Start("csce save", [visit = visit_, out = outcomes_, settings = settings_, sm = &SM,
                                      req = ControlSystemChoiceEditorRequest(req), marked,
                                      value = item->Value, choice = *choice]() mutable {
    choiceOutcome outcome;
    if (auto st = SaveForUser(*sm, *settings, req.Setting.ID, value); !st) {
      NotifySaveError(*sm, kCannotSave, req.Setting.ID, &req.Setting, st.error());
      outcome.kind = choiceOutcome::kRefused;
    } else {
      choice.CurrentlySelectedID = marked;
      req.Setting.Value = Json(choice);
      req.SelectedChoiceID = marked;
      outcome.next = std::move(req);
    }
    if (!visit->Fired()) (void)out->TrySend(std::move(outcome));
  });
}

void ControlSystemChoiceEditorScreen::backPressed(const ControlSystemChoiceEditorRequest& req) {
  // Back leaves at once. The visit ends with the tap, so a save of it that is still on its
  // way can no longer reopen the editor while the change is carried out.
  endVisit();
  if (req.SystemView.empty()) {
    SM.RequestScreen(si::kControlSystemsToggles, {});
    return;
  }
  // The group editor opens with the group as this screen knows it, the setting as it
  // stands after this visit's saves, and reads the group again on its own visit: a
  // settings module that is slow to list must not keep the user here.
  SettingsGroup group = req.SystemView;
  for (auto& entry : group) {
    if (entry.ID == req.Setting.ID) entry = req.Setting;
  }
  SM.RequestScreen(si::kControlSystemEditor, ControlSystemEditorRequest{std::move(group)});
}

}  // namespace varnod::gui::screens
