// The material picker: every material profile, those some tool uses first; the
// highlighted one's temperatures, flow and cooling on the right; one button assigns it.
#include <algorithm>

#include "common/format.h"
#include "gui/glimra/button.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/profiles_selector/profiles_selector.h"

namespace varnod::gui::widgets::profiles_selector {

namespace g = glimra;

// Tools count from 0 and the title from 1: tool 0 is shown as nozzle 1.
std::string materialPicker::title() const {
  return common::Sprintf("Профиль материала\n(сопло %d)", s_.selectedToolID_ + 1);
}

// Opens the picker for a tool. The paths, the mode and the loading mark are set before
// rebuildContent, which builds the view from them. A tool with no known profile gets an empty
// path: no row is highlighted, no preview is fetched, and the panel asks for a choice.
void materialPicker::switchTo(int tool) {
  s_.selectedMaterialPreview_.reset();
  auto it = s_.materialToolPaths_.find(tool);
  const std::string path = it == s_.materialToolPaths_.end() ? "" : it->second;
  // The tool path is what the tool has now, the other is the highlighted row. They start equal, so
  // no assign button is offered yet.
  s_.selectedMaterialToolPath_ = path;
  s_.selectedMaterialPath_ = path;
  s_.openPicker(ModeMaterialPicker, tool, path);
  if (!path.empty()) requestPreview(path);
  s_.rebuildContent();
}

// Two passes over the same list keep its order within each group: with A, B, C listed and a tool
// on C, the result is C, A, B. Directories are left out.
DirEntries materialPicker::orderedProfiles() const {
  auto in_use = [this](const std::string& path) {
    return std::any_of(s_.materialToolPaths_.begin(), s_.materialToolPaths_.end(),
                       [&](const auto& kv) { return kv.second == path; });
  };
  DirEntries out;
  for (bool used : {true, false}) {
    for (const auto& e : s_.materials_) {
      if (!e.IsDir && in_use(e.Path) == used) out.push_back(e);
    }
  }
  return out;
}

g::ElementList materialPicker::buildListElements() {
  const theme::Theme& th = s_.theme_;
  g::ElementList rows = {tool_selector::ListRule(th)};
  for (const auto& e : orderedProfiles()) {
    // The handler captures the selector and not this picker, which is a short-lived object and is
    // gone by the time of a tap.
    auto* self = &s_;
    rows.push_back(buttons::CreateFlatListButtonColored(
        e.Name, e.Path == s_.selectedMaterialPath_ ? th.Accent : th.White, th, [self, path = e.Path](g::Button&) {
          // Must come before the preview arrives: its list refresh would otherwise scroll back to
          // the tool's own profile while that anchor is still set.
          self->keepListPlace();
          materialPicker(*self).requestPreview(path);
        }));
    rows.push_back(tool_selector::ListRule(th));
  }
  return rows;
}

std::optional<double> materialPicker::scrollPositionForPath(const std::string& path) {
  // The same order as the rows in buildListElements; another order would scroll to the wrong row.
  return scrollPositionOf(orderedProfiles(), path, s_.pickerScroll_.get());
}

void materialPicker::requestPreview(const std::string& path) {
  if (path.empty()) return;
  s_.loadingMaterialPreviewPath_ = path;
  // Next() runs here, as the lambda is built, so requests are drawn in the order of the taps and
  // not in the order in which the tasks get to run.
  s_.startTask("material_view", [path, request = s_.shared_->materialPreviews.Next()](const auto& sh) {
    materialProfilePreviewUpdate u{path, std::nullopt, std::nullopt};
    if (auto p = sh.materialsAPI().GetProfile(path)) {
      u.Profile = std::move(*p);
    } else {
      u.Err = p.error();
    }
    sh.materialPreviews.Offer(request, *sh.materialPreviewC, std::move(u));
  });
}

void materialPicker::onPreview(const materialProfilePreviewUpdate& u) {
  // A copy, because the field is cleared on the next line and the comparison after it still needs
  // the path.
  const std::string loading = s_.loadingMaterialPreviewPath_;
  if (u.Path == loading) s_.loadingMaterialPreviewPath_.clear();
  // A preview counts when it is for the highlighted profile, for the one being loaded, or, with
  // nothing highlighted, for the tool's own. The highlight moves only here, so a tapped row lights
  // up once its profile has arrived; after an error the previous preview and highlight stay.
  if (!u.Err && (u.Path == s_.selectedMaterialPath_ || u.Path == loading ||
                 (s_.selectedMaterialPath_.empty() && u.Path == s_.selectedMaterialToolPath_))) {
    s_.selectedMaterialPreview_ = u.Profile;
    if (u.Profile) s_.selectedMaterialPath_ = u.Path;
  }
  if (s_.mode_ == ModeMaterialPicker) {
    s_.updatePickerList();
    s_.updatePickerRightPanel();
  }
}

g::ElementPtr materialPicker::buildPreviewGrid() {
  if (!s_.selectedMaterialPreview_) return previewPlaceholder(s_.theme_, !s_.loadingMaterialPreviewPath_.empty());
  const auto& p = s_.selectedMaterialPreview_->profile;
  auto degrees = [](int v) { return common::Sprintf("%d °C", v); };
  // The empty pair fills the cell beside the profile's name, so that the nozzle and platform
  // temperatures share a row below it.
  return buildPreviewFieldsGrid(s_.theme_,
                                {{"Профиль", p.Name},
                                 {"", ""},
                                 {"Температура сопла", degrees(p.ExtruderTemp)},
                                 {"Температура платформы", degrees(p.TableTemp)},
                                 {"Сопло на первом слое", degrees(p.FlExtruderTemp)},
                                 {"Платформа на первом слое", degrees(p.FlTableTemp)},
                                 {"Коэффициент подачи", common::Sprintf("%.2f %%", p.FlowMultiplier)},
                                 {"Обдув модели", common::Sprintf("%d %%", p.FanModelCoolingPrc)}},
                                false);
}

void materialPicker::rightContent(g::ElementPtr& preview, g::ElementPtr& action) {
  preview = buildPreviewGrid();
  auto* self = &s_;
  // Offered once the profile is loaded and differs from what the tool already has.
  action = s_.assignButton(s_.selectedMaterialPreview_ && !s_.selectedMaterialPath_.empty() &&
                               s_.selectedMaterialPath_ != s_.selectedMaterialToolPath_,
                           [self] { materialPicker(*self).applySelectedProfile(); });
}

void materialPicker::applySelectedProfile() {
  // Tool -1 means none is selected; cast to the request's unsigned byte it would become 255. The
  // name travels with the request so that onApplied can show it without waiting for the next poll.
  if (s_.selectedToolID_ < 0 || s_.selectedMaterialPath_.empty()) return;
  const std::string name = s_.selectedMaterialPreview_ ? s_.selectedMaterialPreview_->profile.Name : "";
  s_.startTask("material_apply", [tool = s_.selectedToolID_, path = s_.selectedMaterialPath_, name](const auto& sh) {
    applyProfileResult r{tool, path, name, std::nullopt};
    if (auto st = sh.materialsAPI().SetToolProfile(path, static_cast<std::uint8_t>(tool)); !st) r.Err = st.error();
    OfferNewest(*sh.materialApplyResultC, std::move(r));
  });
}

}  // namespace varnod::gui::widgets::profiles_selector
