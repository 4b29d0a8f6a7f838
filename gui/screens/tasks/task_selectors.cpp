#include "gui/screens/tasks/task_selectors.h"

#include <algorithm>
#include <thread>

#include "gui/glimra/separator.h"
#include "gui/log/log.h"
#include "gui/paths/paths.h"
#include "gui/screens/common.h"
#include "gui/screens/profiles/material_profiles.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/screen_requests/screen_requests.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/partition_selector/partition_selector.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/request_error.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;

constexpr char kPrintlistModule[] = "printlist";

// The last row is followed by a 16 px gap instead of the 2 px one.
void EndRows(g::ElementList& rows) {
  if (!rows.empty()) rows.back() = g::NewSeparator({}, {16, 16});
}

}  // namespace

std::string TaskLabel(const modules::printlist::Task& task) {
  return task.name.empty() ? paths::Base(task.task_path) : task.name;
}

listScreen::~listScreen() {
  if (stop_) stop_->Fire();
  while (inflight_->load() > 0) std::this_thread::sleep_for(5ms);
}

void listScreen::begin(bool from_top) {
  SM.SetDashboardActive(true);
  if (from_top) currentScrollPos_ = 0;
  needsScrollPosRestore_ = true;
  // Looked up again at each entry, by the entry's first task.
  printlistPort_->store(0);
  scroll_ = NewList();
  if (stop_) stop_->Fire();
  stop_ = std::make_shared<common::Signal>();
  updateContentChan_ = std::make_shared<common::Channel<g::ElementList>>(1);
  nextRefresh_ = std::chrono::steady_clock::now() + RefreshPeriod;
  startRequest();
}

void listScreen::startRequest() {
  // The task holds the screen only while it is shown: leaving fires `stop` and the screen
  // object lives as long as its table.
  ++*inflight_;
  widgets::tasks::Start("list content", [this, out = updateContentChan_, stop = stop_, inflight = inflight_] {
    if (!stop->Fired() && printlistPort_->load() == 0) printlistPort_->store(modframe::ResolveModule(kPrintlistModule));
    if (!stop->Fired()) {
      auto list = requestContent();
      while (list && !stop->Fired() && !out->SendFor(*list, 100ms)) {
      }
    }
    --*inflight;
  });
}

void listScreen::keepScrollPosition() {
  if (scroll_) currentScrollPos_ = scroll_->GetScrollPositionNormalized();
}

void listScreen::updateContent(g::ElementList list) {
  if (!scroll_) return;
  ReplaceRows(*scroll_, std::move(list));
  if (needsScrollPosRestore_) {
    scroll_->SetScrollPositionNormalized(currentScrollPos_);
    needsScrollPosRestore_ = false;
  }
  onContent();
}

void listScreen::restartFromTop() {
  currentScrollPos_ = 0;
  needsScrollPosRestore_ = true;
  startRequest();
}

void listScreen::Update(double, Point2D, const g::ElementList&) {
  if (!updateContentChan_) return;
  if (auto list = updateContentChan_->TryRecv()) {
    updateContent(std::move(*list));
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now >= nextRefresh_) {
    nextRefresh_ = now + RefreshPeriod;
    startRequest();
  }
}

void listScreen::OnScreenExit() {
  if (stop_) stop_->Fire();
}

g::ElementPtr TaskSelectorPrintlists::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                             const std::any&) {
  theme_ = theme;
  begin(previous < id);
  auto usb = widgets::buttons::CreateDarkDefaultSmallButton("USB", theme,
                                                            [this](g::Button&) { SM.RequestScreen(si::kTaskSelectorUSB, {}); });
  return widgets::windows::CreateBgGreyWithHeader1("Принтлисты", "", theme,
                                                   {HomeButton(theme, [this] { RequestHomeOnTask(SM); }), usb}, {scroll_});
}

std::optional<g::ElementList> TaskSelectorPrintlists::requestContent() {
  auto lists = modules::printlist::PrintlistApiClient{printlistPort_->load()}.GetAllPrintLists();
  if (!lists) log::Line(lists.error().Message());
  g::ElementList rows;
  for (const auto& pl : lists ? *lists : std::vector<modules::printlist::PrintList>{}) {
    AppendSelectorRow(rows, pl.name, artwork::Icon::SlicerJob, theme_, [this, id = pl.id] {
      keepScrollPosition();
      SM.RequestScreen(si::kTaskSelectorPrintlist, id);
    });
  }
  if (rows.empty()) return g::ElementList{EmptyListText("Нет принтлистов", theme_.Disabled)};
  EndRows(rows);
  return rows;
}

g::ElementPtr TaskSelectorPrintlist::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                            const std::any& data) {
  theme_ = theme;
  if (const auto* list_id = DataAs<std::string>(data)) printlistID_ = *list_id;
  begin(previous < id);
  auto usb = widgets::buttons::CreateDarkDefaultSmallButton("USB", theme,
                                                            [this](g::Button&) { SM.RequestScreen(si::kTaskSelectorUSB, {}); });
  return widgets::windows::CreateBgGreyWithHeader1(
      "Задания", "", theme, {BackButton(theme, [this] { SM.RequestScreen(si::kTaskSelectorPrintlists, {}); }), usb},
      {scroll_});
}

std::optional<g::ElementList> TaskSelectorPrintlist::requestContent() {
  auto list = modules::printlist::PrintlistApiClient{printlistPort_->load()}.GetPrintList(printlistID_);
  if (!list) {
    log::Line(list.error().Message());
    return std::nullopt;
  }
  g::ElementList rows;
  for (const auto& task : list->tasks) {
    const std::string label = TaskLabel(task);
    AppendSelectorRow(rows, label, task.taskType == 0 ? artwork::Icon::GcodeFile : artwork::Icon::SlicerJob, theme_,
                      [this, label, path = task.task_path, id = printlistID_] {
                        keepScrollPosition();
                        screen_requests::TaskPreviewRequest preview;
                        preview.File.Name = label;
                        preview.File.Path = path;
                        preview.PrintlistID = id;
                        SM.RequestScreen(si::kTaskPreview, preview);
                      });
  }
  if (rows.empty()) return g::ElementList{EmptyListText("Нет заданий", theme_.Disabled)};
  EndRows(rows);
  return rows;
}

std::string FileRetryErrorText(const common::Error& err) {
  const auto* detail = err.As<requests::RequestErrorDetail>();
  return detail && detail->value.InitialCode == 409 ? "Выбранный файл не совпадает с файлом печати."
                                                    : "Не удалось открыть файл. Проверьте накопитель и попробуйте снова.";
}

g::ElementPtr TaskSelectorUSB::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                      const std::any& data) {
  theme_ = theme;
  bool from_top = previous < id;
  // Coming back from the profile preview keeps the drive, the directory and the archive.
  const bool back_from_preview = importProfiles_ && previous == si::kMaterialProfilePreview;
  bool archive = false;
  {
    std::lock_guard lock(mu_);
    if (const auto* req = DataAs<profileArchiveRequest>(data)) {
      archive_ = req->Files;
      from_top = true;
    } else if (previous != si::kMaterialProfilePreview) {
      archive_.clear();
    }
    if (previous < id && !back_from_preview) {
      lsDir_.clear();
      lsRootDir_.clear();
    }
    archive = importProfiles_ && !archive_.empty();
  }
  if (back_from_preview) from_top = false;
  recoverPrint_ = DataAs<screen_requests::RecoverFileRequest>(data) != nullptr;
  begin(from_top);
  SM.SetDashboardActive(!recoverPrint_);
  backButton_ = recoverPrint_ || importProfiles_ ? BackButton(theme, [this] { goBackFromRoot(); })
                                                 : HomeButton(theme, [this] { goBackFromRoot(); });
  g::ElementList header = {backButton_};
  if (importProfiles_) {
    header.push_back(widgets::buttons::CreateDarkDefaultSmallButton(
        "Отменить", theme, [this](g::Button&) { SM.RequestScreen(si::kMaterialProfilesSelector, {}); }));
  } else if (!recoverPrint_) {
    header.push_back(widgets::buttons::CreateDarkDefaultSmallButton(
        "Принтлисты", theme, [this](g::Button&) { SM.RequestScreen(si::kTaskSelectorPrintlists, {}); }));
  }
  if (archive) {
    return widgets::windows::CreateBgGreyWithHeader1("Архив профилей", "Выберите профиль", theme, std::move(header),
                                                     {scroll_});
  }
  return widgets::windows::CreateBgGreyWithHeader1("Выбор файла", "USB:\\", theme, std::move(header), {scroll_});
}

std::string TaskSelectorUSB::Dir() const {
  std::lock_guard lock(mu_);
  return lsDir_;
}

std::string TaskSelectorUSB::RootDir() const {
  std::lock_guard lock(mu_);
  return lsRootDir_;
}

bool TaskSelectorUSB::archiveView() const {
  std::lock_guard lock(mu_);
  return importProfiles_ && !archive_.empty();
}

bool isProfileFileName(const std::string& name) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = name.substr(dot);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".json" || ext == ".mrf";
}

std::optional<g::ElementList> TaskSelectorUSB::requestContent() {
  {
    std::unique_lock lock(mu_);
    if (importProfiles_ && !archive_.empty()) {
      auto files = archive_;
      lock.unlock();
      return publishFiles(std::move(files));
    }
  }
  const modules::usb_mounter::UsbMounterApiClient usb{modframe::ResolveModule("usb-mounter")};
  std::vector<modules::usb_mounter::UsbMount> mounts;
  if (auto got = usb.GetMounts()) {
    mounts = got->mounts;
  } else {
    log::Line(got.error().Message());
  }
  std::unique_lock lock(mu_);
  mountCount_ = mounts.size();
  if (mounts.empty()) {
    lsRootDir_.clear();
    return g::ElementList{EmptyListText("USB накопитель не найден", theme_.White)};
  }
  bool present = false;
  for (const auto& m : mounts) present = present || m.mountpoint == lsRootDir_;
  if (!lsRootDir_.empty() && !present) {
    lsDir_.clear();
    lsRootDir_.clear();
  }
  if (lsRootDir_.empty()) {
    if (mounts.size() == 1) {
      lsRootDir_ = mounts[0].mountpoint;
    } else {
      g::ElementList rows;
      const auto labels = widgets::partition_selector::MountLabels(mounts);
      for (std::size_t i = 0; i < mounts.size(); ++i) {
        AppendSelectorRow(rows, labels[i], artwork::Icon::UsbDrive, theme_, [this, mp = mounts[i].mountpoint] {
          {
            std::lock_guard inner(mu_);
            lsRootDir_ = mp;
            lsDir_.clear();
          }
          requestDirectoryContent();
        });
      }
      EndRows(rows);
      return rows;
    }
  }
  const std::string root = lsRootDir_;
  std::string dir = lsDir_;
  lock.unlock();
  const modules::fs_rw::FsReaderApiClient fs{modframe::ResolveModule(modules::fs_rw::kName)};
  auto entries = fs.ListDir(paths::Join(root, dir));
  if (!entries) {
    log::Line(entries.error().Message());
    {
      std::lock_guard again(mu_);
      lsDir_.clear();
    }
    entries = fs.ListDir(paths::Clean(root));
    if (!entries) {
      log::Line(entries.error().Message());
      return std::nullopt;
    }
  }
  return publishFiles(std::move(*entries));
}

g::ElementList TaskSelectorUSB::publishFiles(std::vector<modules::fs_rw::DirEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return a.Timestamp > b.Timestamp;
  });
  const bool archive = archiveView();
  g::ElementList rows;
  for (const auto& e : entries) {
    const bool mrdq = !importProfiles_ && e.Name.ends_with(".mrdq");
    const bool kept = archive || e.IsDir ||
                      (importProfiles_ ? isProfileFileName(e.Name) : mrdq || e.Name.ends_with(".gcode"));
    if (!kept) continue;
    const auto icon = e.IsDir ? artwork::Icon::Folder : mrdq ? artwork::Icon::SlicerJob : artwork::Icon::GcodeFile;
    AppendSelectorRow(rows, e.Name, icon, theme_, [this, e] {
      if (e.IsDir) {
        {
          std::lock_guard lock(mu_);
          lsDir_ = paths::Join(lsDir_, e.Name);
        }
        requestDirectoryContent();
        return;
      }
      keepScrollPosition();
      if (importProfiles_) {
        openImportProfile(e);
      } else if (recoverPrint_) {
        recoverFile(e.Path);
      } else {
        SM.RequestScreen(si::kTaskPreview, screen_requests::TaskPreviewRequest{e, ""});
      }
    });
  }
  if (rows.empty()) rows.push_back(g::NewSeparator({}, {16, 16}));
  EndRows(rows);
  return rows;
}

void TaskSelectorUSB::requestDirectoryContent() { restartFromTop(); }

void TaskSelectorUSB::onContent() {
  if (archiveView()) return;  // the archive view keeps its way out
  std::string dir, root;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    dir = lsDir_;
    root = lsRootDir_;
    count = mountCount_;
  }
  const bool up = (!dir.empty() && dir != ".") || (!root.empty() && count != 1);
  auto tap = [this, up] {
    if (!up) return goBackFromRoot();
    {
      std::lock_guard lock(mu_);
      if (!lsDir_.empty() && lsDir_ != ".") {
        lsDir_ = paths::Dir(lsDir_);
      } else {
        lsRootDir_.clear();
      }
    }
    requestDirectoryContent();
  };
  auto next = up || recoverPrint_ || importProfiles_ ? BackButton(theme_, tap) : HomeButton(theme_, tap);
  if (backButton_) {
    next->SetPosition(backButton_->GetPosition());
    next->SetSize(backButton_->GetSize());
    if (SM.Glimra) SM.Glimra->ReplaceElement(backButton_, next);
  }
  backButton_ = next;
}

void TaskSelectorUSB::goBackFromRoot() {
  if (archiveView()) return SM.RequestScreen(si::kProfileArchiveUSB, {});
  if (importProfiles_) return SM.RequestScreen(si::kMaterialProfilesImport, {});
  if (!recoverPrint_) return SM.RequestHome();
  recoverPrint_ = false;
  widgets::tasks::Start("retry file", [] {
    if (auto st = modules::gcode_player::CreateGCodePlayerApiClient().RetryFileWithNotify("", true); !st) {
      GUI_LOGF("cannot continue print after file selection: %v", st.error());
    }
  });
  SM.RequestScreen(si::kPrint, {});
}

void TaskSelectorUSB::recoverFile(const std::string& path) {
  widgets::tasks::Start("recover file", [sm = &SM, path] {
    auto st = modules::gcode_player::CreateGCodePlayerApiClient().RetryFile(path);
    if (st) return sm->RequestScreen(si::kPrint, {});
    GUI_LOGF("cannot continue print: %v", st.error());
    sm->QueueNotify({"Ошибка", "Не удалось продолжить печать", FileRetryErrorText(st.error()), {"Понятно"}, nullptr});
  });
}

void TaskSelectorUSB::openImportProfile(const modules::fs_rw::DirEntry& entry) {
  widgets::tasks::Start("import profile", [sm = &SM, entry] {
    const modules::material_profiles::MaterialProfilesApiClient client{modframe::ResolveModule("material-profiles")};
    if (client.GetProfile(entry.Path)) {
      return sm->RequestScreen(si::kMaterialProfilePreview, MaterialProfilePreviewRequest{entry, true});
    }
    auto converted = client.ConvertFromOldProfile(entry.Path, "");
    const std::size_t count = converted ? converted->size() : 0;
    if (count == 0) {
      GUI_LOGF("[material_import] conversion failed source=%q profiles=%d error=%v", entry.Path, count,
               converted ? std::string("none") : converted.error().Message());
      sm->QueueNotify({"Ошибка", "Не удалось импортировать профиль", "", {"Понятно"}, nullptr});
      return;
    }
    std::vector<modules::fs_rw::DirEntry> files;
    for (const auto& path : *converted) {
      modules::fs_rw::DirEntry f;
      f.Name = paths::Base(path);
      f.Path = path;
      f.IsFile = true;
      files.push_back(std::move(f));
    }
    if (files.size() == 1) return sm->RequestScreen(si::kMaterialProfilePreview, MaterialProfilePreviewRequest{files[0], true});
    sm->RequestScreen(si::kProfileArchiveUSB, profileArchiveRequest{std::move(files)});
  });
}

}  // namespace varnod::gui::screens
