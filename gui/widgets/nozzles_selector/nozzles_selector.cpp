#include "gui/widgets/nozzles_selector/nozzles_selector.h"

#include <algorithm>

#include "common/format.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/button.h"
#include "gui/glimra/renderer/log.h"
#include "gui/glimra/separator.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"

namespace varnod::gui::widgets::nozzles_selector {
namespace {

namespace g = glimra;
using artwork::Icon;

g::ElementPtr Blank() { return std::make_shared<g::Separator>(); }

std::shared_ptr<g::Text> selectorLabel(const std::string& value, theme::Color color, const g::TextPreset& preset) {
  return text::NewText(value, preset, color, g::AlignLeft, g::AlignTop, g::TextFitEllipsis);
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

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
  port_ = modframe::ResolveModule(modules::storage_access::kModuleName);
  root_ = g::NewGridLayout({Blank()}, {-1}, {-1});
  root_->Background = theme_.White;
  rebuildContent();
  Reload();
}

NozzlesSelector::~NozzlesSelector() = default;

void NozzlesSelector::SetTitle(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  if (mode_ == ModeOverview) rebuildContent();
}

void NozzlesSelector::SetDescription(const std::string& description) {
  if (description == description_) return;
  description_ = description;
  if (mode_ == ModeOverview) rebuildContent();
}

void NozzlesSelector::SetButtons(const std::vector<FormButton>& buttons) {
  if (buttons == buttons_) return;
  buttons_ = buttons;
  if (mode_ == ModeOverview) rebuildContent();
}

void NozzlesSelector::SetTools(const std::vector<int>& tools) {
  const std::vector<int> next = normalizeTools(tools);
  if (next == tools_) return;
  tools_ = next;
  if (selectedTool_ >= 0 && std::find(tools_.begin(), tools_.end(), selectedTool_) == tools_.end()) {
    switchToOverview();
    return;
  }
  if (mode_ == ModeOverview) rebuildContent();
}

void NozzlesSelector::SetTheme(const theme::Theme& theme) {
  if (theme == theme_) return;
  theme_ = theme;
  if (root_) root_->Background = theme_.White;
  rebuildContent();
}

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
  g::ElementPtr header_option = Blank();
  if (!buttons_.empty()) {
    header_option = buttons::CreatePrimaryIconButton(artwork::IconBytes(Icon::Home), 10, theme_,
                                                     [this, b = buttons_[0]](g::Button&) {
                                                       if (callbacks_.OnButtonPress) callbacks_.OnButtonPress(b);
                                                     });
  }
  auto has = [this](int t) { return std::find(tools_.begin(), tools_.end(), t) != tools_.end(); };
  auto tiles = g::NewGridLayout({has(0) ? createOverviewSlot(0) : nullptr, has(1) ? createOverviewSlot(1) : nullptr},
                                {-1, -1}, {144});
  g::ElementPtr bottom = Blank();
  if (buttons_.size() >= 2) {
    const FormButton b = buttons_[1];
    std::string label = Trim(b.label);
    if (label == "<home>" || label == "<house>") label.clear();
    auto button = buttons::CreatePrimaryButton(label, theme_, [this, b](g::Button&) {
      if (callbacks_.OnButtonPress) callbacks_.OnButtonPress(b);
    });
    button->SetDisabled(b.disabled);
    bottom = g::NewMarginLayout({button}, {0, 112});
  }
  auto body = g::NewMarginLayout({g::NewGridLayout({tiles, nullptr, bottom}, {-1}, {144, -1, 72})}, {24, 0, 24, 0});
  return windows::CreateWhiteWithAntiscroll(title_, description_, theme_, {header_option}, {body});
}

g::ElementPtr NozzlesSelector::createOverviewSlot(int tool) {
  std::string value = "Загрузка...";
  if (loaded_) {
    auto it = values_.find(tool);
    value = DiameterOf(it == values_.end() ? 0 : it->second);
  }
  auto title = selectorLabel(common::Sprintf("Диаметр сопла %d", tool + 1), theme_.Back, text::SubscrInputTextName());
  auto value_label = selectorLabel(value, theme_.Dark, text::InputTextValue());
  auto icon = g::NewGridLayout({nullptr, buttons::ThemedImage(artwork::IconBytes(Icon::RowChoice)), nullptr}, {-1},
                               {-1, 12, -1});
  auto value_row = g::NewGridLayout({value_label, nullptr, icon}, {-1, 24, 12}, {-1});
  auto body = g::NewMarginLayout({g::NewGridLayout({title, nullptr, value_row}, {-1}, {16, 4, 32})}, {12, 40});
  auto tile = std::make_shared<g::Button>();
  tile->Color_ = theme_.White;
  tile->CornerRadius = 8;
  tile->Element_ = body;
  tile->Disabled = !loaded_;
  tile->OnClickEvent = [this, tool](g::Button&) { switchToPicker(tool); };
  tile->OnPressStart = [value_label, accent = theme_.Accent](g::Button&) { value_label->SetColor(accent); };
  tile->OnPressEnd = [value_label, dark = theme_.Dark](g::Button&) { value_label->SetColor(dark); };
  return tile;
}

void NozzlesSelector::switchToPicker(int tool) {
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
  auto back = buttons::CreatePrimaryIconButton(artwork::IconBytes(Icon::Home), 10, theme_,
                                               [this](g::Button&) { switchToOverview(); });
  auto title = text::NewText(common::Sprintf("Выберите\nдиаметр сопла %d", selectedTool_ + 1), text::Header3(),
                             theme_.White, g::AlignLeft, g::AlignMiddle, g::TextFitWrap);
  const g::ElementList slots = g::WithOccupyMultipleSlots(title, 3);
  auto header = g::NewGridLayout({nullptr, nullptr, slots[0], back, nullptr, slots[1], nullptr, nullptr, slots[2]},
                                 {72, 24, -1}, {16, 72, 26});
  pickerScroll_ = std::make_shared<g::ScrollElement>();
  pickerScroll_->ScrollDeceleration = 2000;
  pickerScroll_->SetElements(buildPickerListElements());
  auto left = g::NewGridLayout({g::NewMarginLayout({header}, {0, 24, 0, 24}), pickerScroll_}, {-1}, {116, -1});
  left->Background = theme_.Back;
  g::ElementPtr top, save;
  buildPickerRightContent(top, save);
  pickerRightGrid_ = g::NewGridLayout({top, nullptr, save}, {-1}, {-1, 32, 72});
  auto right = g::NewMarginLayout({pickerRightGrid_}, {48, 24, 24, 40});
  right->Background = theme_.Counter;
  auto view = g::NewGridLayout({left, right}, {-42, -58}, {-1});
  view->Background = theme_.Counter;
  return view;
}

g::ElementList NozzlesSelector::buildPickerListElements() {
  auto rule = [this] { return g::NewSimpleRect({}, {0, 1}, theme_.White); };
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

void NozzlesSelector::pickType(MeridanNozzleType type) {
  selectedType_ = type;
  updatePickerList();
  updatePickerRightPanel();
}

void NozzlesSelector::buildPickerRightContent(g::ElementPtr& top, g::ElementPtr& save) {
  top = Blank();
  auto it = values_.find(selectedTool_);
  const MeridanNozzleType stored = it == values_.end() ? 0 : it->second;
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
  const double position = pickerScroll_->GetScrollPositionNormalized();
  pickerScroll_->SetElements(buildPickerListElements());
  pickerScroll_->SetScrollPositionNormalized(position);
}

void NozzlesSelector::updatePickerRightPanel() {
  if (mode_ != ModePicker || !pickerRightGrid_) return;
  g::ElementPtr top, save;
  buildPickerRightContent(top, save);
  auto& cells = pickerRightGrid_->Elements;
  for (std::size_t i : {0u, 2u}) {
    if (i < cells.size() && cells[i]) cells[i]->Free();
  }
  cells = {top, nullptr, save};
  pickerRightGrid_->RequestLayoutUpdate();
}

void NozzlesSelector::Reload() {
  tasks::Start("nozzles_load", [port = port_, queue = loadC_] {
    const modules::storage_access::StorageAccessApiClient client{port};
    loadResult r;
    if (auto list = client.GetNozzles()) {
      for (const auto& n : *list) r.Values[static_cast<int>(n.tool)] = static_cast<MeridanNozzleType>(n.nozzle_type);
    } else {
      r.Err = list.error();
    }
    tasks::OfferLatest(*queue, std::move(r));
  });
}

void NozzlesSelector::saveSelected() {
  if (saving_ || selectedTool_ < 0) return;
  saving_ = true;
  updatePickerRightPanel();
  tasks::Start("nozzles_save", [port = port_, queue = saveC_, tool = selectedTool_, type = selectedType_] {
    const modules::storage_access::StorageAccessApiClient client{port};
    saveResult r{tool, type, std::nullopt};
    if (auto st = client.SetNozzle(tool, type); !st) r.Err = st.error();
    tasks::OfferLatest(*queue, std::move(r));
  });
}

void NozzlesSelector::Update(double, g::Point2D) {
  for (;;) {
    if (auto load = loadC_->TryRecv()) {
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
