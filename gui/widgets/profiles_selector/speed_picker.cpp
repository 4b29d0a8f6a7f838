// The speed picker: every speed profile in the module's order; the five speeds of the
// highlighted one, never above the speed limit, editable through the owner's number
// editor (a built-in profile only in its travel speed); one button assigns it.
#include <algorithm>

#include "common/format.h"
#include "gui/glimra/button.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/profiles_selector/profiles_selector.h"

namespace varnod::gui::widgets::profiles_selector {

namespace g = glimra;

namespace {

// The pointer aims into the caller's own profile, so it is good no longer than that object. An
// unknown key gives null: saveFieldValue tests for it, while buildPreviewGrid takes its keys from
// SpeedFields and dereferences at once.
std::int32_t* FieldOf(SpeedProfileShort& p, const std::string& key) {
  if (key == "perimeter") return &p.Perimeter;
  if (key == "loop") return &p.Loop;
  if (key == "infill") return &p.Infill;
  if (key == "support") return &p.Support;
  if (key == "travel") return &p.Travel;
  return nullptr;
}

// The path goes into the update on success and on failure alike, because onPreview decides by it
// whether the answer still concerns the user.
speedProfilePreviewUpdate readPreview(const modules::speed_profiles::SpeedProfilesApiClient& api,
                                      const std::string& path) {
  speedProfilePreviewUpdate u{path, std::nullopt, std::nullopt};
  if (auto p = api.GetProfileShort(path)) {
    u.Profile = p->speed_profile_any;
  } else {
    u.Err = p.error();
  }
  return u;
}

}  // namespace

// The order here is the order of the rows in the preview. A key added here must also be known to
// FieldOf, since buildPreviewGrid relies on finding each one.
const std::vector<speedField>& SpeedFields() {
  static const std::vector<speedField> fields = {{"perimeter", "Внешняя поверхность"},
                                                 {"loop", "Внутренняя поверхность"},
                                                 {"infill", "Заполнение"},
                                                 {"support", "Поддержка"},
                                                 {"travel", "Перемещение"}};
  return fields;
}

std::string speedPicker::title() const {
  // Tools are numbered from 0 inside and from 1 on the screen: tool 0 reads "сопло 1".
  return common::Sprintf("Скоростной режим\n(сопло %d)", s_.selectedToolID_ + 1);
}

void speedPicker::switchTo(int tool) {
  // The old preview is dropped first, so the values of the previous tool's profile can't appear
  // under the new tool.
  s_.selectedSpeedPreview_.reset();
  auto path_it = s_.speedToolPaths_.find(tool);
  const std::string path = path_it == s_.speedToolPaths_.end() ? "" : path_it->second;
  // Two paths start out equal and then part: selectedSpeedToolPath_ stays with the assigned
  // profile, selectedSpeedPath_ follows the highlight. rightContent compares them to decide
  // whether there is anything to assign.
  s_.selectedSpeedToolPath_ = path;
  s_.selectedSpeedPath_ = path;
  auto name_it = s_.speedToolNames_.find(tool);
  s_.selectedSpeedName_ = name_it == s_.speedToolNames_.end() ? "" : name_it->second;
  if (s_.selectedSpeedName_.empty() && !path.empty()) s_.selectedSpeedName_ = s_.speedProfileNameByPath(path);
  s_.openPicker(ModeSpeedPicker, tool, path);
  if (!path.empty()) requestPreview(path);
  s_.rebuildContent();
}

g::ElementList speedPicker::buildListElements() {
  const theme::Theme& th = s_.theme_;
  g::ElementList rows = {tool_selector::ListRule(th)};
  for (const auto& e : s_.speedProfiles_) {
    if (e.IsDir) continue;
    // The click handler keeps the selector's address, not this picker's, and makes a picker of its
    // own when it runs.
    auto* self = &s_;
    rows.push_back(buttons::CreateFlatListButtonColored(
        e.Name, e.Path == s_.selectedSpeedPath_ ? th.Accent : th.White, th,
        [self, path = e.Path, name = e.Name](g::Button&) {
          self->keepListPlace();
          self->selectedSpeedName_ = name;
          // The highlighted path is not changed here. onPreview moves it once the profile has been
          // read, so path and values change together.
          speedPicker(*self).requestPreview(path);
          // The name is known now; the values follow with the preview.
          self->updatePickerRightPanel();
        }));
    rows.push_back(tool_selector::ListRule(th));
  }
  return rows;
}

std::optional<double> speedPicker::scrollPositionForPath(const std::string& path) {
  return scrollPositionOf(s_.speedProfiles_, path, s_.pickerScroll_.get());
}

// A path that is not in the list counts as read-only, which leaves just its travel speed editable.
bool speedPicker::isReadonly(const std::string& path) const {
  for (const auto& e : s_.speedProfiles_) {
    if (e.Path == path) return e.ReadOnly;
  }
  return true;
}

void speedPicker::requestPreview(const std::string& path) {
  if (path.empty()) return;
  // onPreview accepts an answer for this path even though it is not the highlighted one yet; until
  // then the placeholder is told that something is loading.
  s_.loadingSpeedProfilePreview_ = path;
  // The request number is drawn here, before the task starts, so numbers follow the order of the
  // clicks and not the order in which the reads finish.
  s_.startTask("speed_view", [path, request = s_.shared_->speedPreviews.Next()](const auto& sh) {
    sh.speedPreviews.Offer(request, *sh.speedPreviewC, readPreview(sh.speedsAPI(), path));
  });
}

void speedPicker::onPreview(const speedProfilePreviewUpdate& u) {
  // A copy, because the member may be cleared on the next line while the old value is still
  // compared below.
  const std::string loading = s_.loadingSpeedProfilePreview_;
  if (u.Path == loading) s_.loadingSpeedProfilePreview_.clear();
  // Accepted are a fresh read of the highlighted profile, the one being waited for, and the tool's
  // own while nothing is highlighted. After an error the preview on show stays.
  if (!u.Err && (u.Path == s_.selectedSpeedPath_ || u.Path == loading ||
                 (s_.selectedSpeedPath_.empty() && u.Path == s_.selectedSpeedToolPath_))) {
    s_.selectedSpeedPreview_ = u.Profile;
    if (u.Profile) {
      s_.selectedSpeedPath_ = u.Path;
      if (s_.selectedSpeedName_.empty()) s_.selectedSpeedName_ = s_.speedProfileNameByPath(u.Path);
    }
  }
  // The state above is kept up to date in any mode; the widgets are touched only while this picker
  // is the open one.
  if (s_.mode_ == ModeSpeedPicker) {
    s_.updatePickerList();
    s_.updatePickerRightPanel();
  }
}

g::ElementPtr speedPicker::buildPreviewGrid() {
  const theme::Theme& th = s_.theme_;
  if (!s_.selectedSpeedPreview_) return previewPlaceholder(th, !s_.loadingSpeedProfilePreview_.empty());
  std::string name = s_.selectedSpeedName_;
  if (name.empty()) name = s_.speedProfileNameByPath(s_.selectedSpeedPath_);
  if (name.empty()) name = "-";
  const bool can_edit = !s_.selectedSpeedPath_.empty() && static_cast<bool>(s_.callbacks_.OnRequestIntInput);
  const bool read_only = isReadonly(s_.selectedSpeedPath_);
  // The limit is applied to a copy, so the stored preview keeps the values as read. With a limit
  // of 100 a perimeter speed of 300 is shown as 100.
  SpeedProfileShort shown = *s_.selectedSpeedPreview_;
  limitSpeedProfile(&shown, s_.speedLimit_);
  g::ElementList entries = {buildToggleFieldEntry(th, "Профиль", name, false), buildToggleFieldEntry(th, "", "", false)};
  for (const auto& f : SpeedFields()) {
    const std::string key = f.key;
    const int value = *FieldOf(shown, key);
    const bool editable = can_edit && (!read_only || key == "travel");
    auto entry = buildToggleFieldEntry(th, f.label, common::Sprintf("%d мм/с", value), editable);
    if (editable) {
      auto button = std::make_shared<g::Button>();
      button->Color_ = th.Counter;
      button->CornerRadius = 8;
      button->Element_ = g::NewMarginLayout({entry}, {0});
      auto* self = &s_;
      // The handler carries the limited value, so the editor opens with the number that the row
      // shows.
      button->OnClickEvent = [self, key, label = std::string(f.label), value](g::Button&) {
        speedPicker(*self).requestFieldEdit(key, label, value);
      };
      entry = button;
    }
    entries.push_back(entry);
  }
  return previewGrid(std::move(entries));
}

void speedPicker::rightContent(g::ElementPtr& preview, g::ElementPtr& action) {
  preview = buildPreviewGrid();
  auto* self = &s_;
  // The button is active only with values on show and a highlighted profile other than the
  // assigned one.
  action = s_.assignButton(s_.selectedSpeedPreview_ && !s_.selectedSpeedPath_.empty() &&
                               s_.selectedSpeedPath_ != s_.selectedSpeedToolPath_,
                           [self] { speedPicker(*self).applySelectedProfile(); });
}

void speedPicker::requestFieldEdit(const std::string& key, const std::string& label, int shown) {
  // The conditions are tested again at the click, since mode and highlight can have changed after
  // the grid was built.
  if (s_.mode_ != ModeSpeedPicker || s_.selectedSpeedPath_.empty()) return;
  if (isReadonly(s_.selectedSpeedPath_) && key != "travel") return;
  if (!s_.callbacks_.OnRequestIntInput) return;
  // The editor may finish after the selector is gone. The weak pointer covers a released handle,
  // and the second test in OnFinish a handle that holds null.
  std::weak_ptr<ServicePlayerProfilesSelector*> self = s_.self_;
  IntInputRequest request;
  request.Title = label;
  request.Unit = "мм/с";
  request.StartValue = shown;
  request.LowerBound = 1;
  // A limit of 0 or less narrows the range to 1..1, so the upper bound never falls below the lower
  // one.
  request.UpperBound = s_.speedLimit_ > 0 ? s_.speedLimit_ : 1;
  request.Step = 10;
  // The path is fixed when the editor opens: the number goes to the profile it was entered for,
  // even if another is highlighted by then.
  request.OnFinish = [self, path = s_.selectedSpeedPath_, key](int value) {
    auto alive = self.lock();
    if (alive && *alive) speedPicker(**alive).saveFieldValue(path, key, value);
  };
  s_.callbacks_.OnRequestIntInput(request);
}

void speedPicker::saveFieldValue(const std::string& path, const std::string& key, int value) {
  if (path.empty()) return;
  // Current, not Next: a save is no new request for a preview and must not outrank one that the
  // user makes while it runs.
  s_.startTask("speed_save", [path, key, value, limit = s_.speedLimit_,
                              request = s_.shared_->speedPreviews.Current()](const auto& sh) {
    // The profile is read anew and one field replaced, so the write starts from the stored values
    // and not from the preview. The other fields are written back limited too.
    auto read = sh.speedsAPI().GetProfileShort(path);
    if (!read) return;
    SpeedProfileShort profile = read->speed_profile_any;
    limitSpeedProfile(&profile, limit);
    // std::clamp needs its bounds in order, hence the inner max. With a limit of 100, 150 becomes
    // 100 and 0 becomes 1.
    if (std::int32_t* field = FieldOf(profile, key)) *field = std::clamp(value, 1, std::max(limit, 1));
    if (!sh.speedsAPI().CreateProfileShort(path, profile)) return;
    ServicePlayerProfilesSelector::fetchSpeedState(sh);
    // The stored values, unless the user has asked for another profile's since.
    sh.speedPreviews.Offer(request, *sh.speedPreviewC, readPreview(sh.speedsAPI(), path));
  });
}

void speedPicker::applySelectedProfile() {
  // The negative tool has to be ruled out here, because the number is narrowed to an unsigned byte
  // below.
  if (s_.selectedToolID_ < 0 || s_.selectedSpeedPath_.empty()) return;
  const std::string name =
      s_.selectedSpeedName_.empty() ? s_.speedProfileNameByPath(s_.selectedSpeedPath_) : s_.selectedSpeedName_;
  s_.startTask("speed_apply", [tool = s_.selectedToolID_, path = s_.selectedSpeedPath_, name](const auto& sh) {
    // Tool, path and name are fixed at the click and travel with the outcome, so the receiver need
    // not consult a selection that may have moved on.
    applyProfileResult r{tool, path, name, std::nullopt};
    if (auto st = sh.speedsAPI().SetToolProfile(path, static_cast<std::uint8_t>(tool)); !st) r.Err = st.error();
    OfferNewest(*sh.speedApplyResultC, std::move(r));
  });
}

}  // namespace varnod::gui::widgets::profiles_selector
