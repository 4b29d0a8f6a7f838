/*
 * Shows a tile for the material and speed profile of tools 0 and 1, and turns into a list picker
 * when a tile is tapped. Polling loops and one-off tasks fetch from the modules and post to queues
 * in the shared block; Update drains these on its caller's thread, stores what changed and remakes
 * the parts that show it. rebuildContent makes the whole view from mode_ and the fields, while
 * updatePickerList and updatePickerRightPanel replace one side of an open picker. The tasks
 * started here hold the shared block, not the selector, so they may end after it. Free stops the
 * loops and drops the view.
 */
#include "gui/widgets/profiles_selector/profiles_selector.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/format.h"
#include "gui/glimra/button.h"
#include "gui/glimra/renderer/log.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "server/core/modframe/resolver.h"

namespace varnod::gui::widgets::profiles_selector {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;

g::ElementPtr Blank() { return std::make_shared<g::Separator>(); }

// Lists may hold null elements, such as the gap cells of a grid.
void FreeAll(const g::ElementList& list) {
  for (const auto& e : list) {
    if (e) e->Free();
  }
}

}  // namespace

// Caps the five speeds and leaves lower ones alone: with limit 100, a speed of 300 becomes 100 and
// one of 60 stays.
void limitSpeedProfile(SpeedProfileShort* p, int limit) {
  if (!p) return;
  for (std::int32_t* v : {&p->Perimeter, &p->Loop, &p->Infill, &p->Support, &p->Travel}) *v = std::min(*v, limit);
}

// The last element of a path, with trailing slashes ignored. In "/a/fast/" the last other
// character is at 6 and the slash before it at 2, so 4 characters from 3 give "fast". Slashes
// alone give "/", and an empty path gives ".".
std::string profileNameOfPath(const std::string& path) {
  if (path.empty()) return ".";
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const auto slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// Hours and minutes, with the rest cut off and not rounded: 3725.9 s is 3725 whole seconds, so 1
// hour and 62 % 60 = 2 minutes.
std::string formatEstimate(double seconds) {
  const auto whole = static_cast<long long>(seconds);
  return common::Sprintf("%d ч. %d м.", whole / 3600, whole / 60 % 60);
}

g::ElementPtr buildToggleFieldEntry(const theme::Theme& theme, const std::string& name, const std::string& value,
                                    bool underlined) {
  auto name_label = tool_selector::serviceLabel(name, theme.White, text::SubscrInputTextName(), g::AlignLeft);
  auto value_label = tool_selector::serviceLabel(value, theme.White, underlined ? text::List3Underlined() : text::List3(),
                                                 g::AlignLeft);
  // The null cell is the gap of 8 between the name's row of 16 and the value's of 20.
  return g::NewMarginLayout({g::NewGridLayout({name_label, nullptr, value_label}, {-1}, {16, 8, 20})}, {0, 0, 16, 0});
}

g::ElementPtr previewGrid(g::ElementList entries) {
  // Two entries to a row, rounded up: 5 entries make 3 rows, and the resize adds a null cell to
  // fill the last one.
  std::vector<double> rows((entries.size() + 1) / 2, -1);
  entries.resize(rows.size() * 2);
  return g::NewGridLayout(std::move(entries), {-1, -1}, rows);
}

g::ElementPtr buildPreviewFieldsGrid(const theme::Theme& theme,
                                     const std::vector<std::pair<std::string, std::string>>& fields, bool underlined) {
  g::ElementList entries;
  for (const auto& [name, value] : fields) entries.push_back(buildToggleFieldEntry(theme, name, value, underlined));
  return previewGrid(std::move(entries));
}

g::ElementPtr previewPlaceholder(const theme::Theme& theme, bool loading) {
  auto label = text::NewText(loading ? "Загрузка профиля..." : "Выберите профиль", text::List3(), theme.White,
                             g::AlignLeft, g::AlignTop, g::TextFitWrap);
  return g::NewMarginLayout({label}, {8, 0});
}

// The scroll position, from 0 to 1, that brings a profile's row to the top of the list. No value
// means that the path is empty or not listed, or that there is no list; callers then fall back to
// a saved position.
std::optional<double> scrollPositionOf(const DirEntries& entries, const std::string& path, const g::ScrollElement* list) {
  if (path.empty() || !list) return std::nullopt;
  int n = 0;
  int found = -1;
  for (const auto& e : entries) {
    // A directory has no row, so it must not move the count.
    if (e.IsDir) continue;
    if (e.Path == path) found = n;
    ++n;
  }
  if (found < 0) return std::nullopt;
  constexpr double kRowStep = 73;  // a 72 px row and its 1 px rule
  // How far the list can scroll: the height of n rows and the first rule, less the visible height.
  // With 20 rows in a list 461 high that is 1461 - 461 = 1000, so row 5 gives 366 / 1000 = 0.366,
  // and row 15, at 1096, is capped to 1. When it all fits, the position is 0.
  const double c = kRowStep * n + 1 - list->GetSize().Y;
  if (c <= 0) return 0.0;
  return std::min(kRowStep * found + 1, c) / c;
}

// This and the three functions below make a new client for the caller, so tasks that run at the
// same time don't share one.
modules::hw_interaction::HwInteractionApiClient ServicePlayerProfilesSelector::shared::hardwareAPI() const {
  modules::hw_interaction::HwInteractionApiClient client;
  client.port = hardwarePort.Get();
  return client;
}
modules::material_profiles::MaterialProfilesApiClient ServicePlayerProfilesSelector::shared::materialsAPI() const {
  modules::material_profiles::MaterialProfilesApiClient client;
  client.Port = materialsPort.Get();
  return client;
}
modules::speed_profiles::SpeedProfilesApiClient ServicePlayerProfilesSelector::shared::speedsAPI() const {
  modules::speed_profiles::SpeedProfilesApiClient client;
  client.Port = speedsPort.Get();
  return client;
}
modules::storage_access::StorageAccessApiClient ServicePlayerProfilesSelector::shared::storageAPI() const {
  modules::storage_access::StorageAccessApiClient client;
  client.port = storagePort.Get();
  return client;
}

// Returns a copy, so that a task can walk the tools through slow requests without holding the lock
// that SetTools needs.
std::vector<int> ServicePlayerProfilesSelector::shared::getTools() const {
  std::shared_lock lock(toolsMu);
  return tools;
}

ServicePlayerProfilesSelector::ServicePlayerProfilesSelector(theme::Theme theme, Callbacks callbacks, bool show_speed,
                                                             bool show_materials, std::string previewed_file)
    : theme_(theme),
      callbacks_(std::move(callbacks)),
      showSpeed_(show_speed),
      showMaterials_(show_materials),
      previewedFile_(std::move(previewed_file)),
      self_(std::make_shared<ServicePlayerProfilesSelector*>(this)) {
  // The root must exist before rebuildContent, which returns at once without one. The blank child
  // is replaced there.
  root_ = g::NewGridLayout({Blank()}, {-1}, {-1});
  root_->Background = theme_.White;
  rebuildContent();
  // this is used while the loop is being started; the task itself gets copies of the shared block
  // and the stop channel and can outlive the selector. A kind of profile that isn't shown isn't
  // polled either.
  auto loop = [this](const char* name, void (*fetch)(const shared&)) {
    tasks::Start(name, [sh = shared_, stop = stopCh_, fetch] { tasks::RunEvery(1s, stop, [&] { fetch(*sh); }); });
  };
  if (showMaterials_) {
    loop("material_tools", &fetchMaterialToolProfiles);
    loop("material_list", &fetchMaterials);
  }
  if (showSpeed_) loop("speed_state", &fetchSpeedState);
}

// self_ is shared: whoever still holds it finds null from here on and has to check for that before
// using the selector.
ServicePlayerProfilesSelector::~ServicePlayerProfilesSelector() {
  Free();
  *self_ = nullptr;
}

// fn runs on a task, perhaps after the selector is gone, so it must capture values and work on the
// shared block it is given, not on the selector's fields.
void ServicePlayerProfilesSelector::startTask(std::string name, std::function<void(const shared&)> fn) {
  tasks::Start(std::move(name), [sh = shared_, fn = std::move(fn)] { fn(*sh); });
}

std::vector<int> ServicePlayerProfilesSelector::getTools() const { return shared_->getTools(); }

bool ServicePlayerProfilesSelector::hasTool(int tool) const {
  std::shared_lock lock(shared_->toolsMu);
  return std::find(shared_->tools.begin(), shared_->tools.end(), tool) != shared_->tools.end();
}

// While a picker is open, this setter and the two below only store the value; the overview is
// built from the fields when the user returns to it.
void ServicePlayerProfilesSelector::SetTitle(const std::string& title) {
  if (tool_selector::StoreChanged(title_, title) && mode_ == ModeOverview) rebuildContent();
}

void ServicePlayerProfilesSelector::SetDescription(const std::string& description) {
  if (tool_selector::StoreChanged(description_, description) && mode_ == ModeOverview) rebuildContent();
}

void ServicePlayerProfilesSelector::SetButtons(const std::vector<FormButton>& buttons) {
  if (tool_selector::StoreChanged(buttons_, buttons) && mode_ == ModeOverview) rebuildContent();
}

void ServicePlayerProfilesSelector::SetTools(const std::vector<int>& tools) {
  // Sorted and without repeats, so that order and duplicates don't count as a change: {1, 0, 1}
  // and {0, 1} are the same tools.
  std::vector<int> next = tools;
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  {
    std::shared_lock lock(shared_->toolsMu);
    if (next == shared_->tools) return;
  }
  {
    // The lock ends with this block because hasTool below takes the same mutex again, which a
    // thread must not do while it still owns it.
    std::unique_lock lock(shared_->toolsMu);
    shared_->tools = next;
  }
  // Fetched right away, so that the new tools needn't wait for the next round of the polling
  // loops.
  if (showMaterials_) startTask("material_tools", &fetchMaterialToolProfiles);
  if (showSpeed_) startTask("speed_state", &fetchSpeedState);
  // The tool of the open picker is gone, so there is nothing left to assign to. A picker for a
  // tool that remains is left as it is.
  if (selectedToolID_ >= 0 && !hasTool(selectedToolID_)) {
    switchToOverview();
  } else if (mode_ == ModeOverview) {
    rebuildContent();
  }
}

void ServicePlayerProfilesSelector::SetTheme(const theme::Theme& theme) {
  if (!tool_selector::StoreChanged(theme_, theme)) return;
  if (root_) root_->Background = theme_.White;
  // Needed in both modes, as the colours are set when the widgets are made.
  rebuildContent();
}

void ServicePlayerProfilesSelector::SetMetadata(const GCodeMetadata& metadata) {
  gcodeMetadata_ = metadata;
  SetMeridanMetadata(metadata.Meridan);
}

void ServicePlayerProfilesSelector::SetMeridanMetadata(const std::optional<MeridanMetadata>& metadata) {
  meridanMetadata_ = metadata;
  updateTimeEstimate();
  if (mode_ == ModeOverview) rebuildContent();
}

// May be called more than once, as the destructor calls it too: the stop channel and the root are
// dropped on the first call, and a second finds nothing to do. With no root, later rebuildContent
// calls return at once.
void ServicePlayerProfilesSelector::Free() {
  if (stopCh_) {
    stopCh_->Fire();
    stopCh_.reset();
  }
  if (!root_) return;
  FreeAll(root_->Elements);
  root_->Elements.clear();
  root_.reset();
  content_.reset();
  pickerScroll_.reset();
  pickerRightGrid_.reset();
}

// A picker object keeps its state in the selector's fields, so it is made anew for a call and
// dropped after it. The result is null in the overview, so callers check the mode first.
std::unique_ptr<picker> ServicePlayerProfilesSelector::currentPicker() {
  if (mode_ == ModeMaterialPicker) return std::make_unique<materialPicker>(*this);
  if (mode_ == ModeSpeedPicker) return std::make_unique<speedPicker>(*this);
  return nullptr;
}

void ServicePlayerProfilesSelector::rebuildContent() {
  if (!root_) return;
  g::ElementPtr next;
  if (mode_ != ModeOverview) {
    // Keeps the place across a rebuild, such as one for a new theme. On opening, openPicker has
    // already dropped the old list, so nothing is saved here and its anchor on the tool's profile
    // stands.
    if (pickerScroll_) {
      pickerScrollPos_ = pickerScroll_->GetScrollPositionNormalized();
      needsScrollRestore_ = true;
    }
    pickerScroll_.reset();
    pickerRightGrid_.reset();
    next = buildPickerView();
  } else {
    next = buildOverviewView();
    pickerScroll_.reset();
    pickerScrollPos_ = 0;
    pickerScrollAnchor_.clear();
    pickerRightGrid_.reset();
    needsScrollRestore_ = false;
  }
  // The old elements are freed while the root still lists them; the assignment below lets go of
  // them.
  FreeAll(root_->Elements);
  content_ = next;
  root_->Elements = {content_};
  root_->RequestLayoutUpdate();
}

g::ElementPtr ServicePlayerProfilesSelector::buildOverviewView() {
  auto press = [this](const FormButton& b) {
    if (callbacks_.OnButtonPress) callbacks_.OnButtonPress(b);
  };
  g::ElementList header = {tool_selector::NavigationButton(buttons_, theme_, press)};
  if (!previewedFile_.empty()) {
    // The cases go from the most definite state down: a calculation under way with its percentage,
    // a finished estimate (-1 stands for none), the button to start one, and the loading text
    // until the first speed state has arrived. Without a previewed file none of them is shown.
    if (calculatingTime_) {
      header.push_back(buttons::CreateTimeCalculationButton(common::Sprintf("%d%%", timeCalcProgress_), theme_));
    } else if (calculatedTime_ >= 0) {
      header.push_back(buttons::CreateOptionButton(formatEstimate(calculatedTime_), theme_, nullptr));
    } else if (speedProfilesLoaded_) {
      header.push_back(
          buttons::CreateOptionButton("Рассчитать", theme_, [this](g::Button&) { startTimeCalculation(); }));
    } else {
      header.push_back(buttons::CreateOptionButton("Загрузка...", theme_, nullptr));
    }
  }
  g::ElementList cells;
  std::vector<double> rows;
  // A kind that is shown adds one row with a cell for tool 0 and one for tool 1. A missing tool
  // leaves a null cell, so that the other tool keeps its column.
  for (pickerProfileKind kind : {KindMaterial, KindSpeed}) {
    if ((kind == KindMaterial && !showMaterials_) || (kind == KindSpeed && !showSpeed_)) continue;
    for (int tool : {0, 1}) cells.push_back(hasTool(tool) ? createOverviewSlot(tool, kind) : nullptr);
    rows.push_back(-1);
  }
  auto tiles = g::NewGridLayout(cells, {-1, -1}, rows);
  return tool_selector::BuildOverview(title_, description_, theme_, header, tiles,
                                      tool_selector::BottomButton(buttons_, theme_, press));
}

g::ElementPtr ServicePlayerProfilesSelector::createOverviewSlot(int tool, pickerProfileKind kind) {
  const auto& names = kind == KindMaterial ? materialToolNames_ : speedToolNames_;
  auto it = names.find(tool);
  // A dash stands for a profile that isn't known yet or has no name.
  const std::string value = it == names.end() || it->second.empty() ? "-" : it->second;
  const std::string heading =
      common::Sprintf(kind == KindMaterial ? "Профиль материала %d" : "Скоростной режим %d", tool + 1);
  return tool_selector::CreateTile(heading, value, theme_,
                                   [this, tool, kind](g::Button&) {
                                     if (kind == KindMaterial && showMaterials_) materialPicker(*this).switchTo(tool);
                                     if (kind == KindSpeed && showSpeed_) speedPicker(*this).switchTo(tool);
                                   })
      .button;
}

g::ElementPtr ServicePlayerProfilesSelector::buildPickerView() {
  auto p = currentPicker();
  g::ElementPtr preview, action;
  p->rightContent(preview, action);
  auto view = tool_selector::BuildPickerView(p->title(), theme_, [this](g::Button&) { switchToOverview(); }, preview,
                                             action);
  // Both must be stored before updatePickerList, which returns without filling anything when there
  // is no list.
  pickerScroll_ = view.list;
  pickerRightGrid_ = view.right;
  updatePickerList();
  return view.view;
}

// Sets the state for a new opening and leaves the building to the caller's rebuildContent. The old
// list has to go first, or that rebuild would save its position and turn it into the new one's.
// With a path the list opens at that profile's row, without one at the top.
void ServicePlayerProfilesSelector::openPicker(selectorMode mode, int tool, const std::string& tool_path) {
  mode_ = mode;
  selectedToolID_ = tool;
  pickerScroll_.reset();
  pickerRightGrid_.reset();
  pickerScrollPos_ = 0;
  pickerScrollAnchor_ = tool_path;
  needsScrollRestore_ = !tool_path.empty();
}

// Pins the list where the user has it. Clearing the anchor makes the next refresh use this
// position instead of going to the tool's profile.
void ServicePlayerProfilesSelector::keepListPlace() {
  if (pickerScroll_) {
    pickerScrollPos_ = pickerScroll_->GetScrollPositionNormalized();
    needsScrollRestore_ = true;
  }
  pickerScrollAnchor_.clear();
}

g::ElementPtr ServicePlayerProfilesSelector::assignButton(bool offered, std::function<void()> apply) {
  // A blank element still fills the button's place in the right panel.
  if (!offered) return Blank();
  return buttons::CreatePrimaryButton(common::Sprintf("Выбрать для сопла %d", selectedToolID_ + 1), theme_,
                                      [apply = std::move(apply)](g::Button&) { apply(); });
}

// Forgets the choices of both pickers. With the paths empty, a material preview that arrives later
// matches none of them and is dropped by onPreview.
void ServicePlayerProfilesSelector::switchToOverview() {
  mode_ = ModeOverview;
  selectedToolID_ = -1;
  selectedMaterialPath_.clear();
  selectedMaterialToolPath_.clear();
  selectedMaterialPreview_.reset();
  loadingMaterialPreviewPath_.clear();
  selectedSpeedPath_.clear();
  selectedSpeedToolPath_.clear();
  selectedSpeedName_.clear();
  selectedSpeedPreview_.reset();
  loadingSpeedProfilePreview_.clear();
  pickerScroll_.reset();
  pickerScrollPos_ = 0;
  pickerScrollAnchor_.clear();
  pickerRightGrid_.reset();
  needsScrollRestore_ = false;
  invalidateCalculatedTime();
  updateTimeEstimate();
  rebuildContent();
}

// The new number makes a running calculation stale: its later results carry the old one and
// onTimeCalculation drops them. The estimate goes to -1 and not to 0, since 0 counts as a result.
void ServicePlayerProfilesSelector::invalidateCalculatedTime() {
  ++timeCalculationID_;
  calculatingTime_ = false;
  calculatedTime_ = -1;
  timeCalcProgress_ = 0;
}

// Replaces the rows and keeps the list where it was. A pending restore takes precedence over the
// current position: the anchor's row if it is listed, else the saved position.
void ServicePlayerProfilesSelector::updatePickerList() {
  if (mode_ == ModeOverview || !pickerScroll_) return;
  auto p = currentPicker();
  // Read before the rows are replaced, while it still describes what the user sees.
  double position = pickerScroll_->GetScrollPositionNormalized();
  if (needsScrollRestore_) {
    const auto anchored = pickerScrollAnchor_.empty() ? std::nullopt : p->scrollPositionForPath(pickerScrollAnchor_);
    position = anchored.value_or(pickerScrollPos_);
  }
  FreeAll(pickerScroll_->Elements);
  pickerScroll_->SetElements(p->buildListElements());
  pickerScroll_->SetScrollPositionNormalized(position);
  pickerScrollPos_ = pickerScroll_->GetScrollPositionNormalized();
  if (needsScrollRestore_) restorePickerScrollIfNeeded();
}

// Finishes a pending restore once the list has a height, because the anchor's position is worked
// out from it. Until then the flag stays set, and Update calls this again on later frames.
void ServicePlayerProfilesSelector::restorePickerScrollIfNeeded() {
  if (mode_ == ModeOverview || !needsScrollRestore_ || !pickerScroll_) return;
  if (pickerScroll_->GetSize().Y <= 0) return;  // not laid out yet: the next frame tries again
  auto p = currentPicker();
  const auto anchored = pickerScrollAnchor_.empty() ? std::nullopt : p->scrollPositionForPath(pickerScrollAnchor_);
  pickerScroll_->SetScrollPositionNormalized(anchored.value_or(pickerScrollPos_));
  pickerScrollPos_ = pickerScroll_->GetScrollPositionNormalized();
  // Done once: with the flag and the anchor cleared, later refreshes keep the place to which the
  // user has scrolled.
  needsScrollRestore_ = false;
  pickerScrollAnchor_.clear();
}

// Replaces the preview and the button alone, so the list beside them keeps its rows and position.
void ServicePlayerProfilesSelector::updatePickerRightPanel() {
  if (mode_ == ModeOverview || !pickerRightGrid_) return;
  g::ElementPtr preview, action;
  currentPicker()->rightContent(preview, action);
  tool_selector::ReplaceRightContent(pickerRightGrid_, preview, action);
}

// Empty when the path isn't listed, as is the case before the first list has arrived.
std::string ServicePlayerProfilesSelector::speedProfileNameByPath(const std::string& path) const {
  for (const auto& e : speedProfiles_) {
    if (e.Path == path) return e.Name;
  }
  return "";
}

void ServicePlayerProfilesSelector::Update(double, g::Point2D) {
  // Goes round until a pass finds all nine queues empty, so that results which are ready don't
  // wait for another frame.
  for (bool took = true; took;) {
    took = false;
    if (auto r = timeCalculationC_->TryRecv()) {
      took = true;
      onTimeCalculation(*r);
    }
    if (auto r = shared_->speedApplyResultC->TryRecv()) {
      took = true;
      onApplied(*r, speedToolNames_, speedToolPaths_);
    }
    if (auto r = shared_->materialApplyResultC->TryRecv()) {
      took = true;
      onApplied(*r, materialToolNames_, materialToolPaths_);
    }
    if (auto r = shared_->speedPreviewC->TryRecv()) {
      took = true;
      speedPicker(*this).onPreview(*r);
    }
    if (auto r = shared_->materialPreviewC->TryRecv()) {
      took = true;
      materialPicker(*this).onPreview(*r);
    }
    if (auto r = shared_->speedProfilesC->TryRecv()) {
      took = true;
      // The loops bring the list again about once a second, mostly for nothing new to show;
      // comparing first avoids replacing the rows under the user's finger. The tool profiles below
      // are compared for the same reason.
      if (*r != speedProfiles_) {
        speedProfiles_ = std::move(*r);
        if (mode_ == ModeSpeedPicker) {
          updatePickerList();
          updatePickerRightPanel();
        }
      }
    }
    if (auto r = shared_->materialsC->TryRecv()) {
      took = true;
      if (*r != materials_) {
        materials_ = std::move(*r);
        if (mode_ == ModeMaterialPicker) updatePickerList();
      }
    }
    if (auto r = shared_->speedToolProfilesC->TryRecv()) {
      took = true;
      applySpeedState(*r);
    }
    if (auto r = shared_->materialToolProfilesC->TryRecv()) {
      took = true;
      if (r->Names != materialToolNames_ || r->Paths != materialToolPaths_) {
        materialToolNames_ = std::move(r->Names);
        materialToolPaths_ = std::move(r->Paths);
        if (mode_ == ModeOverview) {
          rebuildContent();
        } else if (mode_ == ModeMaterialPicker) {
          updatePickerList();
        }
      }
    }
  }
  // Comes after the queues, so that it works on the rows they have just brought.
  restorePickerScrollIfNeeded();
}

void ServicePlayerProfilesSelector::onTimeCalculation(const timeCalculationResult& r) {
  // The result of a calculation that invalidateCalculatedTime has since made stale.
  if (r.ID != timeCalculationID_) return;
  if (r.Finished) {
    calculatingTime_ = false;
    timeCalcProgress_ = r.Progress;
    // A failure is logged and leaves no estimate, so the overview offers the start button again.
    if (r.Err) {
      g::GuiLog(r.Err->Message());
      calculatedTime_ = -1;
    } else {
      calculatedTime_ = r.PrintTime;
    }
  } else {
    // A repeated percentage costs no rebuild: after 40, the reports 41, 41, 42 rebuild twice.
    if (r.Progress == timeCalcProgress_) return;
    timeCalcProgress_ = r.Progress;
  }
  if (mode_ == ModeOverview) rebuildContent();
}

// Ends an assignment of either kind; the caller passes the maps that belong to it. They are
// updated here, ahead of the next poll, so the overview shows the new profile at once.
void ServicePlayerProfilesSelector::onApplied(const applyProfileResult& r, std::map<int, std::string>& names,
                                              std::map<int, std::string>& paths) {
  // A failed assignment changes nothing, and the picker stays open for another try.
  if (r.Err) return;
  names[r.ToolID] = r.Name;
  paths[r.ToolID] = r.Path;
  mode_ = ModeOverview;
  selectedToolID_ = -1;
  invalidateCalculatedTime();
  updateTimeEstimate();
  rebuildContent();
}

void ServicePlayerProfilesSelector::applySpeedState(const speedStateUpdate& u) {
  // Worked out before speedMode_ is overwritten below, as the end of the method needs it too. A
  // value without its Has flag was not read: it neither counts as a change nor replaces the old
  // one.
  const bool mode_changed = u.HasSpeedMode && u.SpeedMode != speedMode_;
  const bool change = u.Profiles.Names != speedToolNames_ || u.Profiles.Paths != speedToolPaths_ ||
                      (u.HasInversion && u.Inverted != toolsInverted_) || mode_changed ||
                      (u.HasSpeedLimit && u.SpeedLimit != speedLimit_);
  // The first state goes on even if it equals the defaults, because it has to set
  // speedProfilesLoaded_, which turns the overview's loading text into the start button.
  if (!change && speedProfilesLoaded_) return;
  speedToolNames_ = u.Profiles.Names;
  speedToolPaths_ = u.Profiles.Paths;
  if (u.HasInversion) toolsInverted_ = u.Inverted;
  if (u.HasSpeedMode) speedMode_ = u.SpeedMode;
  if (u.HasSpeedLimit) speedLimit_ = u.SpeedLimit;
  const bool was_loaded = speedProfilesLoaded_;
  speedProfilesLoaded_ = true;
  // Before the first state the overview offers no calculation, so there is an estimate to drop
  // only from the second one on.
  if (was_loaded) invalidateCalculatedTime();
  updateTimeEstimate();
  if (mode_ == ModeOverview) {
    rebuildContent();
    return;
  }
  if (mode_ == ModeSpeedPicker && selectedToolID_ >= 0) {
    auto path = speedToolPaths_.find(selectedToolID_);
    // What the tool has may have changed behind the open picker, so this is renewed before the
    // right panel is remade.
    selectedSpeedToolPath_ = path == speedToolPaths_.end() ? "" : path->second;
    // Filled only when empty, so that a name chosen by the user isn't overwritten by the poll.
    if (selectedSpeedName_.empty()) {
      auto name = speedToolNames_.find(selectedToolID_);
      if (name != speedToolNames_.end()) selectedSpeedName_ = name->second;
    }
    updatePickerRightPanel();
    // A new mode can bring a new speed limit, as fetchSpeedState shows, so the selected profile's
    // preview is asked for again.
    if (mode_changed && !selectedSpeedPath_.empty()) speedPicker(*this).requestPreview(selectedSpeedPath_);
  }
}

// ---- polling ----

void ServicePlayerProfilesSelector::fetchMaterialToolProfiles(const shared& sh) {
  // Runs on a task and asks the hardware for its tools instead of using the list from SetTools.
  // Without an answer nothing is posted, and the selector keeps what it has.
  auto hardware = sh.hardwareAPI();
  auto tools = hardware.GetTools();
  if (!tools) return;
  toolProfilesUpdate out;
  for (const auto& t : *tools) {
    auto profile = sh.materialsAPI().GetToolProfile(static_cast<std::uint8_t>(t.Id));
    // One tool's failure leaves out that tool alone. fetchSpeedState is stricter and drops the
    // whole state.
    if (!profile) continue;
    out.Names[t.Id] = profile->profile.Name;
    out.Paths[t.Id] = profile->path;
  }
  OfferNewest(*sh.materialToolProfilesC, std::move(out));
}

void ServicePlayerProfilesSelector::fetchMaterials(const shared& sh) {
  auto list = sh.materialsAPI().ListAllMaterials();
  // After a failed request the list shown before stays.
  if (list) OfferNewest(*sh.materialsC, std::move(*list));
}

void ServicePlayerProfilesSelector::fetchSpeedState(const shared& sh) {
  auto list = sh.speedsAPI().ListAllProfiles();
  if (!list) return;
  // Posted before the tools are asked, so the picker gets its list even if one of them fails
  // below.
  OfferNewest(*sh.speedProfilesC, std::move(*list));
  speedStateUpdate out;
  for (int tool : sh.getTools()) {
    auto profile = sh.speedsAPI().GetToolProfile(static_cast<std::uint8_t>(tool));
    // A state with a tool missing would look like a change to applySpeedState, which replaces both
    // maps whole: the tool would lose its name and the time estimate would be dropped.
    if (!profile) return;
    out.Profiles.Paths[tool] = profile->path;
    out.Profiles.Names[tool] = profileNameOfPath(profile->path);
  }
  // The stored settings are optional. Without them, or with a value of another type, the Has flags
  // stay false and the selector keeps its old values.
  if (auto dump = sh.storageAPI().GetDump()) {
    if (auto it = dump->find("th0_inverted"); it != dump->end() && it->second.is_boolean()) {
      out.Inverted = it->second.get<bool>();
      out.HasInversion = true;
    }
    if (auto it = dump->find("speedmode"); it != dump->end() && it->second.is_number()) {
      // Stored as an unsigned byte; a float is cut to a whole number first.
      std::int64_t whole = 0;
      if (it->second.is_number_float()) {
        const double d = std::trunc(it->second.get<double>());
        // Converting a double that doesn't fit the integer is undefined, so the size is checked
        // first. A NaN fails the comparison as well and leaves 0; 2.9 has been cut to 2.
        if (std::abs(d) < 1e18) whole = static_cast<std::int64_t>(d);
      } else {
        whole = it->second.get<std::int64_t>();
      }
      // The cast keeps the low byte: 256 becomes mode 0 with limit 100, and -1 becomes 255 with
      // limit 500. The limit is taken from the byte and not from the wider number, so the two
      // agree.
      out.SpeedMode = static_cast<std::uint8_t>(whole);
      out.HasSpeedMode = true;
      out.SpeedLimit = out.SpeedMode == 0 ? 100 : 500;
      out.HasSpeedLimit = true;
    }
  }
  OfferNewest(*sh.speedToolProfilesC, std::move(out));
}

}  // namespace varnod::gui::widgets::profiles_selector
