/*
 * Shows a tile per tool with its stored nozzle diameter and, after a tap, a picker that changes
 * it. The setters and taps alter the members and then rebuild the content under a root grid that
 * stays the same until Free. Network work runs in tasks that put their results into two queues,
 * and Update takes them out, so members and widgets change on the caller's thread alone. A choice
 * lives in selectedType_ until the server accepts it; then it enters values_, which the overview
 * reads.
 */
#include "gui/widgets/nozzles_selector/nozzles_selector.h"

#include <algorithm>

#include "common/format.h"
#include "gui/glimra/button.h"
#include "gui/glimra/renderer/log.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tool_selector/tool_selector.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"

namespace varnod::gui::widgets::nozzles_selector {
namespace {

namespace g = glimra;

g::ElementPtr Blank() { return std::make_shared<g::Separator>(); }

}  // namespace

// Rows ascend by diameter while the codes run 1, 3, 2, 4, so a row index can't stand in for a
// code.
const std::vector<nozzleOption>& NozzleOptions() {
  static const std::vector<nozzleOption> options = {
      {1, "0.30 мм"}, {3, "0.40 мм"}, {2, "0.50 мм"}, {4, "0.80 мм"}};
  return options;
}

std::string DiameterOf(MeridanNozzleType type) {
  for (const auto& o : NozzleOptions()) {
    if (o.NozzleType == type) return o.Diameter;
  }
  return "-";
}

// For example, {1, 5, 1, 0} becomes {0, 1}: 5 is out of range and the second 1 is a duplicate. The
// fixed order lets SetTools compare lists directly.
std::vector<int> normalizeTools(const std::vector<int>& tools) {
  std::vector<int> out;
  for (int t : tools) {
    if ((t == 0 || t == 1) && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

NozzlesSelector::NozzlesSelector(theme::Theme theme, Callbacks callbacks)
    : theme_(theme), callbacks_(std::move(callbacks)) {
  // The root must exist before rebuildContent, which returns at once without it. The blank cell is
  // a placeholder that this first rebuild replaces, so the loading text is there before Reload has
  // an answer.
  root_ = g::NewGridLayout({Blank()}, {-1}, {-1});
  root_->Background = theme_.White;
  rebuildContent();
  Reload();
}

NozzlesSelector::~NozzlesSelector() = default;

void NozzlesSelector::SetTitle(const std::string& title) {
  // The store stands first in the condition so that it also happens while the picker is open; the
  // new title then appears when the overview is next built.
  if (tool_selector::StoreChanged(title_, title) && mode_ == ModeOverview) rebuildContent();
}

void NozzlesSelector::SetDescription(const std::string& description) {
  if (tool_selector::StoreChanged(description_, description) && mode_ == ModeOverview) rebuildContent();
}

void NozzlesSelector::SetButtons(const std::vector<FormButton>& buttons) {
  if (tool_selector::StoreChanged(buttons_, buttons) && mode_ == ModeOverview) rebuildContent();
}

void NozzlesSelector::SetTools(const std::vector<int>& tools) {
  const std::vector<int> next = normalizeTools(tools);
  if (next == tools_) return;
  tools_ = next;
  // A picker open for a tool that is no longer listed has nothing to edit, so it closes. With no
  // picker open selectedTool_ is -1 and this test is skipped.
  if (selectedTool_ >= 0 && std::find(tools_.begin(), tools_.end(), selectedTool_) == tools_.end()) {
    switchToOverview();
    return;
  }
  if (mode_ == ModeOverview) rebuildContent();
}

void NozzlesSelector::SetTheme(const theme::Theme& theme) {
  if (!tool_selector::StoreChanged(theme_, theme)) return;
  if (root_) root_->Background = theme_.White;
  rebuildContent();
}

// Once root_ is null, rebuildContent does nothing, so later setters and results still update the
// data but build no widgets. A second call returns at once.
void NozzlesSelector::Free() {
  if (!root_) return;
  root_->Free();
  root_.reset();
  content_.reset();
}

void NozzlesSelector::rebuildContent() {
  if (!root_) return;
  g::ElementPtr next;
  if (mode_ == ModePicker) {
    next = buildPicker();
  } else {
    // These point into the picker about to be freed; clearing them keeps the partial updates from
    // filling widgets that are no longer shown.
    pickerScroll_.reset();
    pickerRightGrid_.reset();
    next = buildOverview();
  }
  if (content_) content_->Free();
  content_ = next;
  root_->Elements = {content_};
  root_->RequestLayoutUpdate();
}

g::ElementPtr NozzlesSelector::buildOverview() {
  auto press = [this](const FormButton& b) {
    if (callbacks_.OnButtonPress) callbacks_.OnButtonPress(b);
  };
  auto has = [this](int t) { return std::find(tools_.begin(), tools_.end(), t) != tools_.end(); };
  // An absent tool leaves a null cell instead of shortening the list, so tool 1 alone keeps the
  // right-hand column.
  auto tiles = g::NewGridLayout({has(0) ? createOverviewSlot(0) : nullptr, has(1) ? createOverviewSlot(1) : nullptr},
                                {-1, -1}, {144});
  return tool_selector::BuildOverview(title_, description_, theme_,
                                      {tool_selector::NavigationButton(buttons_, theme_, press)}, tiles,
                                      tool_selector::BottomButton(buttons_, theme_, press));
}

g::ElementPtr NozzlesSelector::createOverviewSlot(int tool) {
  std::string value = "Загрузка...";
  // Until a load succeeds the tile shows the loading text and stays disabled. After that, a tool
  // without a stored value counts as code 0, which has no row and shows "-".
  if (loaded_) {
    auto it = values_.find(tool);
    value = DiameterOf(it == values_.end() ? 0 : it->second);
  }
  auto tile = tool_selector::CreateTile(common::Sprintf("Диаметр сопла %d", tool + 1), value, theme_,
                                        [this, tool](g::Button&) { switchToPicker(tool); });
  tile.button->Disabled = !loaded_;
  return tile.button;
}

void NozzlesSelector::switchToPicker(int tool) {
  // The method is public, so it repeats the checks that the tile's presence and disabled state
  // make for taps.
  if (std::find(tools_.begin(), tools_.end(), tool) == tools_.end() || !loaded_) return;
  mode_ = ModePicker;
  selectedTool_ = tool;
  auto it = values_.find(tool);
  selectedType_ = it == values_.end() ? 0 : it->second;
  pickerScroll_.reset();
  pickerRightGrid_.reset();
  rebuildContent();
}

void NozzlesSelector::switchToOverview() {
  mode_ = ModeOverview;
  selectedTool_ = -1;
  saving_ = false;
  rebuildContent();
}

g::ElementPtr NozzlesSelector::buildPicker() {
  g::ElementPtr top, save;
  // The right-hand cells are built first because BuildPickerView takes them as arguments; the list
  // is filled afterwards through the pointer it returns.
  buildPickerRightContent(top, save);
  auto picker = tool_selector::BuildPickerView(common::Sprintf("Выберите\nдиаметр сопла %d", selectedTool_ + 1),
                                               theme_, [this](g::Button&) { switchToOverview(); }, top, save);
  pickerScroll_ = picker.list;
  pickerScroll_->SetElements(buildPickerListElements());
  pickerRightGrid_ = picker.right;
  return picker.view;
}

g::ElementList NozzlesSelector::buildPickerListElements() {
  auto rule = [this] { return tool_selector::ListRule(theme_); };
  g::ElementList rows = {rule()};
  for (const auto& o : NozzleOptions()) {
    rows.push_back(buttons::CreateFlatListButtonColored(o.Diameter, o.NozzleType == selectedType_ ? theme_.Accent
                                                                                                  : theme_.White,
                                                        theme_, [this, type = o.NozzleType](g::Button&) {
                                                          pickType(type);
                                                        }));
    rows.push_back(rule());
  }
  return rows;
}

// Refreshes the list and the right panel in place instead of calling rebuildContent, which would
// make a new list and lose the scroll position.
void NozzlesSelector::pickType(MeridanNozzleType type) {
  selectedType_ = type;
  updatePickerList();
  updatePickerRightPanel();
}

void NozzlesSelector::buildPickerRightContent(g::ElementPtr& top, g::ElementPtr& save) {
  top = Blank();
  auto it = values_.find(selectedTool_);
  const MeridanNozzleType stored = it == values_.end() ? 0 : it->second;
  // Compares with the stored code, not the previous pick: with 3 stored, picking 4 brings the save
  // button and picking 3 again removes it.
  if (stored == selectedType_) {
    save = Blank();
    return;
  }
  auto button = buttons::CreatePrimaryButton(common::Sprintf("Выбрать для сопла %d", selectedTool_ + 1), theme_,
                                             [this](g::Button&) { saveSelected(); });
  button->SetDisabled(saving_);
  save = button;
}

void NozzlesSelector::updatePickerList() {
  if (mode_ != ModePicker || !pickerScroll_) return;
  // Read before the rows are replaced and restored after, so the list does not jump under the
  // user's finger.
  const double position = pickerScroll_->GetScrollPositionNormalized();
  pickerScroll_->SetElements(buildPickerListElements());
  pickerScroll_->SetScrollPositionNormalized(position);
}

void NozzlesSelector::updatePickerRightPanel() {
  if (mode_ != ModePicker || !pickerRightGrid_) return;
  g::ElementPtr top, save;
  buildPickerRightContent(top, save);
  tool_selector::ReplaceRightContent(pickerRightGrid_, top, save);
}

void NozzlesSelector::Reload() {
  // The task holds its own handles to the port and the queue and not this, so it may finish after
  // the selector is gone. Looking up the port inside the task keeps that wait off the calling
  // thread.
  tasks::Start("nozzles_load", [port = port_, queue = loadC_] {
    const modules::storage_access::StorageAccessApiClient client{port->Get()};
    loadResult r;
    if (auto list = client.GetNozzles()) {
      for (const auto& n : *list) r.Values[static_cast<int>(n.tool)] = static_cast<MeridanNozzleType>(n.nozzle_type);
    } else {
      r.Err = list.error();
    }
    OfferNewest(*queue, std::move(r));
  });
}

void NozzlesSelector::saveSelected() {
  if (saving_ || selectedTool_ < 0) return;
  // Set before the task starts, so a second tap is turned away at the guard above; the panel
  // refresh then shows the button disabled.
  saving_ = true;
  updatePickerRightPanel();
  // Tool and type are copied here, so a pick made while the request runs does not change what is
  // sent. The result carries both back for Update to store.
  tasks::Start("nozzles_save", [port = port_, queue = saveC_, tool = selectedTool_, type = selectedType_] {
    const modules::storage_access::StorageAccessApiClient client{port->Get()};
    saveResult r{tool, type, std::nullopt};
    if (auto st = client.SetNozzle(tool, type); !st) r.Err = st.error();
    OfferNewest(*queue, std::move(r));
  });
}

// Loops until both queues are empty, so results waiting together are handled in one call, a load
// before a save.
void NozzlesSelector::Update(double, g::Point2D) {
  for (;;) {
    if (auto load = loadC_->TryRecv()) {
      // A failed load leaves values_ and loaded_ as they were, so after an earlier success the old
      // diameters stay usable.
      if (load->Err) {
        g::GuiLog("unable to load nozzle settings: " + load->Err->Message());
      } else {
        values_ = load->Values;
        loaded_ = true;
      }
      rebuildContent();
      continue;
    }
    if (auto save = saveC_->TryRecv()) {
      saving_ = false;
      // On failure the picker and the pick remain, and the refreshed panel enables the button
      // again for another try.
      if (save->Err) {
        g::GuiLog("unable to save nozzle setting: " + save->Err->Message());
        updatePickerRightPanel();
      } else {
        values_[save->Tool] = save->NozzleType;
        mode_ = ModeOverview;
        selectedTool_ = -1;
        rebuildContent();
      }
      continue;
    }
    return;
  }
}

}  // namespace varnod::gui::widgets::nozzles_selector
