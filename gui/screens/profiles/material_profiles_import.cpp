/*
 * Draws a menu of two import sources and a browser over the cloud library's folders. The browser
 * asks for folders and profiles in background tasks, which post their results into one-slot
 * channels that Update empties on later frames. Each move of the user raises request_, and a
 * result carrying an older number is dropped. busy_ is set while an answer is awaited and makes
 * row taps do nothing. dir_ holds the last folder loaded, so it can be drawn again after a failure
 * or on the way back from the preview.
 */
#include "gui/screens/profiles/material_profiles_import.h"

#include "gui/glimra/layout.h"
#include "gui/glimra/separator.h"
#include "gui/screens/common.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/profiles/material_profiles.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace mp = modules::material_profiles;

constexpr char kLoading[] = "Загрузка...";

}  // namespace

g::ElementPtr MaterialProfilesImport::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(true);
  auto line = [&theme] { return g::NewSimpleRect({}, {0, 1}, theme.Basic); };
  auto row = [this, &theme](const std::string& label, ScreenIndex target) {
    auto b = widgets::buttons::CreateDefaultInput(label, "", "btn", theme,
                                                  [this, target](g::Button&) { SM.RequestScreen(target, {}); });
    b->SetSize({100, 72});
    return b;
  };
  auto list = NewList();
  list->SetElements({line(), row("Импорт с USB", si::kProfileArchiveUSB), line(),
                     row("Скачать из базы профилей DRAVIK 3D", si::kMaterialProfilesCloud), line()});
  auto back = BackButton(theme, [this] { SM.RequestScreen(si::kMaterialProfilesSelector, {}); });
  return widgets::windows::CreateWhiteWithAntiscroll("Импорт профилей", "", theme, {back}, {list});
}

std::string cloudErrorDescription(const common::Error& err) {
  return requestErrorMessage(err, "Проверьте подключение к интернету и повторите попытку.");
}

g::ElementPtr MaterialProfilesCloud::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex,
                                            const std::any&) {
  SM.SetDashboardActive(true);
  theme_ = theme;
  materialsPort_->Forget();  // looked up again for this entry, by its first task
  scroll_ = NewList();
  hint_.reset();
  // Fresh channels for each entry: a task left from an earlier visit still holds the old ones and
  // posts there, out of Update's sight.
  dirUpdates_ = std::make_shared<common::Channel<cloudDirResult>>(1);
  profileUpdates_ = std::make_shared<common::Channel<cloudProfileResult>>(1);
  busy_ = false;
  ++request_;
  // Only a return from the preview shows the kept folder, without a request; any other way in
  // forgets it and starts at the root.
  if (previous == si::kMaterialProfilePreview && dir_) {
    renderDir();
  } else {
    dir_.reset();
    rootID_.clear();
    showText(kLoading);
    busy_ = true;
    ++request_;
    loadDir("");
  }
  auto back = BackButton(theme, [this] { goBack(); });
  return widgets::windows::CreateBgGreyWithHeader1("Облако DRAVIK 3D", subtitle(), theme, {back}, {scroll_});
}

std::string MaterialProfilesCloud::subtitle() const {
  // With root id "root", folder "f1" named "PLA" gives "PLA" and the root itself gives an empty
  // subtitle. goBack uses the same test to decide when to leave the browser.
  return dir_ && !dir_->id.empty() && dir_->id != rootID_ ? dir_->name : "";
}

void MaterialProfilesCloud::loadDir(const std::string& id) {
  // The task takes copies and shared pointers, not `this`, so it does not touch the screen from
  // its thread. request_ is copied here, which is why callers raise it first.
  widgets::tasks::Start("cloud folder", [port = materialsPort_, out = dirUpdates_, id, request = request_] {
    mp::MaterialProfilesApiClient client;
    client.Port = port->Get();
    auto dir = client.GetCloudDir(id);
    cloudDirResult r;
    // The empty id asks for the root, whose real id is known only from the answer; Update keeps it
    // in rootID_.
    r.root = id.empty();
    r.request = request;
    if (dir) {
      r.dir = std::move(*dir);
    } else {
      r.err = dir.error();
    }
    (void)out->TrySend(std::move(r));  // a result already waiting wins
  });
}

void MaterialProfilesCloud::openDirEntry(const mp::CloudDirEntry& entry) {
  if (busy_) return;
  if (!entry.is_dir) return openProfile(entry.id, entry.name);
  busy_ = true;
  showText(kLoading);
  if (hint_) hint_->SetText("");
  ++request_;
  loadDir(entry.id);
}

void MaterialProfilesCloud::openProfile(const std::string& id, const std::string& name) {
  busy_ = true;
  ++request_;
  widgets::tasks::Start("cloud profile", [port = materialsPort_, out = profileUpdates_, id, name,
                                          request = request_] {
    mp::MaterialProfilesApiClient client;
    client.Port = port->Get();
    auto profile = client.GetCloudProfile(id, name);
    cloudProfileResult r;
    r.request = request;
    if (profile) {
      r.profile = std::move(*profile);
    } else {
      r.err = profile.error();
    }
    (void)out->TrySend(std::move(r));
  });
}

void MaterialProfilesCloud::goBack() {
  // The step goes by dir_, the last folder loaded, and not by one still on its way: Back pressed
  // while the first root request runs finds no dir_ and leaves the browser.
  if (dir_ && !dir_->id.empty() && dir_->id != rootID_) {
    busy_ = true;
    showText(kLoading);
    if (hint_) hint_->SetText("");
    ++request_;
    loadDir(dir_->parent_id);
    return;
  }
  ++request_;
  SM.RequestScreen(si::kMaterialProfilesImport, {});
}

void MaterialProfilesCloud::showText(const std::string& text) {
  ReplaceRows(*scroll_, {EmptyListText(text, theme_.White, 96)});
}

void MaterialProfilesCloud::renderDir() {
  if (!dir_) {
    ReplaceRows(*scroll_, {});
    if (hint_) hint_->SetText("");
    return;
  }
  g::ElementList rows;
  for (const auto& entry : dir_->entries) {
    AppendSelectorRow(rows, entry.name, entry.is_dir ? artwork::Icon::Folder : artwork::Icon::ProfileBuiltin, theme_,
                      [this, entry] { openDirEntry(entry); });
  }
  if (rows.empty()) rows.push_back(EmptyListText("В этой папке нет профилей", theme_.White, 96));
  rows.push_back(g::NewSeparator({}, {2, 2}));
  ReplaceRows(*scroll_, std::move(rows));
  if (hint_) hint_->SetText(subtitle());
}

void MaterialProfilesCloud::notifyError(const std::string& subtitle, const common::Error& err) {
  NotifyOk(SM, "Ошибка", subtitle, cloudErrorDescription(err));
}

void MaterialProfilesCloud::Update(double, Point2D, const g::ElementList& children) {
  // Create forgot the old window's subtitle element, so it is looked up by id in the new one;
  // until it is found, the other methods skip setting it.
  if (!hint_) {
    hint_ = std::dynamic_pointer_cast<g::Text>(g::PickElementByID(children, "hint"));
    if (hint_ && hint_->GetText() != subtitle()) hint_->SetText(subtitle());
  }
  if (!profileUpdates_ || !dirUpdates_) return;
  if (auto r = profileUpdates_->TryRecv()) {
    // A stale answer leaves busy_ set, since the request that replaced it is still awaited.
    if (r->request != request_) return;
    busy_ = false;
    if (r->err) return notifyError("Не удалось загрузить профиль", *r->err);
    modules::fs_rw::DirEntry file;
    file.Name = r->profile->name;
    file.Path = r->profile->path;
    file.IsFile = true;
    SM.RequestScreen(si::kMaterialProfilePreview, MaterialProfilePreviewRequest{file, true});
    return;
  }
  auto r = dirUpdates_->TryRecv();
  if (!r || r->request != request_) return;
  busy_ = false;
  if (!r->err) {
    dir_ = std::move(r->dir);
    if (r->root) rootID_ = dir_->id;
    return renderDir();
  }
  notifyError("Не удалось получить список профилей", *r->err);
  // The last folder replaces the loading text; without one, as when the first request fails, the
  // message stands alone.
  if (dir_) return renderDir();
  showText("Облачная база недоступна");
  if (hint_) hint_->SetText("");
}

}  // namespace varnod::gui::screens
