/*
 * Shows the print lists, the tasks of one list and the files on USB drives as scrolling rows, and
 * refreshes them in the background. A screen's Create calls begin, which opens a visit and starts
 * its first refresh; a task then runs the function that content() made and offers the rows to the
 * visit. Update takes them on a later frame and shows them only if they answer the newest request.
 * The USB screen shares its place on the drives between taps and refreshes under a mutex, and
 * counts the user's moves so that a late refresh does not undo them. Taps lead on to a preview, a
 * folder, the recovery of a lost file or the import of a profile.
 */
#include "gui/screens/tasks/task_selectors.h"

#include <algorithm>
#include <cctype>

#include "gui/glimra/separator.h"
#include "gui/glimra/text.h"
#include "gui/handover/handover.h"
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
#include "server/core/requests/generic_request.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;

constexpr char kPrintlistModule[] = "printlist";

// Whether a refresh's call failed for want of an answer within the refresh's deadline
// (the look-up of the module's port included), not for an answer.
bool MissedDeadline(const common::Error& err) {
  if (err.Is(requests::kCallDeadline)) return true;
  // An error of another kind counts as well once the time is up. Without a deadline in force for
  // the current call, only the error itself decides.
  const auto deadline = requests::CurrentCallDeadline();
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// The last row is followed by a 16 px gap instead of the 2 px one.
void EndRows(g::ElementList& rows) {
  // Replaces the last element, so it relies on each row being followed by its gap; anything else
  // at the end would be lost. Three rows stay six elements.
  if (!rows.empty()) rows.back() = g::NewSeparator({}, {16, 16});
}

// What the retry of a lost file reaches of the manager, from its task.
FileRetryShell RetryShell(ScreenManager& sm) {
  // The callbacks hold the manager by reference and do not keep it alive; its lifetime goes along
  // as the last member.
  return {[&sm](notifications::Notification n) { sm.QueueNotify(std::move(n)); },
          [&sm](int id, std::any data) { sm.RequestScreen(id, std::move(data)); },
          [&sm] { return sm.CurrentScreenId(); }, sm.Lifetime()};
}

// The player turned the retry down (the log's line; the user was told).
bool Refusal(const FileRetryOutcome& outcome) {
  return outcome.end == FileRetryOutcome::End::kRefused || outcome.end == FileRetryOutcome::End::kNotAwaited;
}

}  // namespace

std::string TaskLabel(const modules::printlist::Task& task) {
  // An unnamed task at "/storage/jobs/bracket.gcode" is shown as "bracket.gcode".
  return task.name.empty() ? paths::Base(task.task_path) : task.name;
}

std::string MissingTaskRowLabel(const std::string& label) { return std::string(kMissingTaskNote) + " · " + label; }

notifications::Notification MissingTaskNotice(const std::string& label, const std::string& path) {
  return {"Уведомление", "Файл задания не найден",
          "Задание «" + label + "» не может быть напечатано: его файл " + path +
              " отсутствует. Подключите накопитель с этим файлом или удалите задание из принтлиста.",
          {"Понятно"}, nullptr};
}

namespace {

// Walks the whole subtree, the children of a text included, and leaves elements that are not texts
// as they are.
void Recolor(const g::ElementPtr& e, theme::Color color) {
  if (!e) return;
  if (auto t = std::dynamic_pointer_cast<g::Text>(e)) t->SetColor(color);
  for (const auto& c : e->GetChildren()) Recolor(c, color);
}

}  // namespace

void AppendMissingTaskRow(g::ElementList& rows, const std::string& label, artwork::Icon icon, const Theme& theme,
                          std::function<void()> tap) {
  AppendSelectorRow(rows, MissingTaskRowLabel(label), icon, theme, std::move(tap));
  // AppendSelectorRow adds the row and then its gap, so the new row is the last element but one:
  // in a list of 6 it is element 4. The row is only greyed, its tap still works.
  Recolor(rows[rows.size() - 2], theme.Disabled);
}

namespace {
// Atomic because the refresh tasks read it while another thread may set it.
std::atomic<std::int64_t> g_listDeadlineMs{kListDeadline.count()};
}  // namespace

std::chrono::milliseconds ListDeadline() { return std::chrono::milliseconds(g_listDeadlineMs.load()); }
void SetListDeadlineForTesting(std::chrono::milliseconds limit) { g_listDeadlineMs = limit.count(); }

namespace {
std::atomic<std::int64_t> g_pickDeadlineMs{kPickDeadline.count()};
}  // namespace

std::chrono::milliseconds PickDeadline() { return std::chrono::milliseconds(g_pickDeadlineMs.load()); }
void SetPickDeadlineForTesting(std::chrono::milliseconds limit) { g_pickDeadlineMs = limit.count(); }

// A refresh still under way looks at this signal before it offers its rows, and then offers none.
listScreen::~listScreen() {
  if (visit_) visit_->stop->Fire();
}

// Has to come after the screen has set what its content() copies, such as the theme or the list's
// id, since the first refresh starts in here. It also has to come before scroll_ is put into a
// window, since the list is made in here.
void listScreen::begin(bool from_top) {
  SM.SetDashboardActive(true);
  if (from_top) currentScrollPos_ = 0;
  needsScrollPosRestore_ = true;
  // Looked up again at each entry, by the entry's first refresh.
  printlistPort_ = std::make_shared<CachedPort>(kPrintlistModule);
  scroll_ = NewList();
  // The old visit is stopped and replaced, not reused: a task left over from it holds its own busy
  // flag and its own channel, so it can neither block the new visit nor put rows into it. That is
  // also why asked_ can start again at 0.
  if (visit_) visit_->stop->Fire();
  visit_ = std::make_shared<listVisit>();
  asked_ = 0;
  again_ = false;
  nextRefresh_ = g::ToolkitClock().Now() + RefreshPeriod;
  startRequest();
}

void listScreen::startRequest() {
  // Counted even while a refresh is running, which makes that one's rows outdated. If request 3 is
  // running and a folder is tapped, asked_ becomes 4, Update drops the rows numbered 3, and again_
  // has it launch number 4 once the task is over.
  ++asked_;
  if (visit_->busy.load()) {
    again_ = true;
    return;
  }
  launch();
}

void listScreen::launch() {
  again_ = false;
  visit_->busy.store(true);
  // content() is called here, on the caller's thread, and copies the screen's state; only the
  // function it returns runs on the task. The task holds the visit itself, so the visit outlives a
  // change of screen.
  widgets::tasks::Start("list content", [visit = visit_, seq = asked_, content = content()] {
    {
      // Every module call of the refresh, the look-ups included, ends by then.
      const requests::CallDeadline deadline(std::chrono::steady_clock::now() + ListDeadline());
      auto rows = content();
      // No value means that the rows on the screen stay as they are.
      if (rows && !visit->stop->Fired()) OfferNewest(*visit->lists, listVisit::finished{seq, std::move(*rows)});
    }
    // Cleared only after the rows are offered. The other way round, Update could find neither a
    // running refresh nor its rows, start the next one and so make the finished rows outdated.
    visit->busy.store(false);
  });
}

void listScreen::keepScrollPosition() {
  if (scroll_) currentScrollPos_ = scroll_->GetScrollPositionNormalized();
}

void listScreen::updateContent(g::ElementList list) {
  if (!scroll_) return;
  ReplaceRows(*scroll_, std::move(list));
  // The position can be set only once there are rows to scroll. It is done for the first list
  // after an entry or a restart; later refreshes leave the flag down.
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

// Does one thing a frame: shows a list that came, or starts the next refresh. Rows with an older
// number are taken out and dropped here.
void listScreen::Update(double, Point2D, const g::ElementList&) {
  if (!visit_) return;
  // Read before the list: a refresh that is over has handed its list over already.
  const bool busy = visit_->busy.load();
  if (auto got = visit_->lists->TryRecv(); got && got->seq == asked_) {
    updateContent(std::move(got->rows));
    return;
  }
  if (busy) return;  // one refresh at a time: a tick meanwhile is skipped
  const auto now = g::ToolkitClock().Now();
  // The request was already counted in startRequest, so it is launched without a new number; a
  // periodic refresh has to count itself.
  if (again_) {
    launch();
  } else if (now >= nextRefresh_) {
    // Counted from now and not from the time that was due, so a slow refresh is not followed by a
    // burst of late ones.
    nextRefresh_ = now + RefreshPeriod;
    ++asked_;
    launch();
  }
}

void listScreen::OnScreenExit() {
  if (visit_) visit_->stop->Fire();
}

g::ElementPtr TaskSelectorPrintlists::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                             const std::any&) {
  theme_ = theme;
  // Screen numbers tell the direction: coming from a lower one starts at the top, coming back from
  // a higher one returns to the kept position.
  begin(previous < id);
  auto usb = widgets::buttons::CreateDarkDefaultSmallButton("USB", theme,
                                                            [this](g::Button&) { SM.RequestScreen(si::kTaskSelectorUSB, {}); });
  return widgets::windows::CreateBgGreyWithHeader1("Принтлисты", "", theme,
                                                   {HomeButton(theme, [this] { RequestHomeOnTask(SM); }), usb}, {scroll_});
}

listScreen::Content TaskSelectorPrintlists::content() {
  return [self = this, port = printlistPort_, theme = theme_]() -> std::optional<g::ElementList> {
    auto lists = modules::printlist::PrintlistApiClient{port->Get(nullptr, ListDeadline())}.GetAllPrintLists();
    if (!lists) log::Line(lists.error().Message());
    g::ElementList rows;
    for (const auto& pl : lists ? *lists : std::vector<modules::printlist::PrintList>{}) {
      AppendSelectorRow(rows, pl.name, artwork::Icon::SlicerJob, theme, [self, id = pl.id] {
        // Kept before the screen is left, so that coming back finds the same place in the list.
        self->keepScrollPosition();
        self->SM.RequestScreen(si::kTaskSelectorPrintlist, id);
      });
    }
    // Returned without EndRows, which would put a gap in place of the text.
    if (rows.empty()) return g::ElementList{EmptyListText("Нет принтлистов", theme.Disabled)};
    EndRows(rows);
    return rows;
  };
}

g::ElementPtr TaskSelectorPrintlist::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                            const std::any& data) {
  theme_ = theme;
  // Without an id, as when coming back from a preview, the last list is shown again. This comes
  // before begin because content() copies the id.
  if (const auto* list_id = DataAs<std::string>(data)) printlistID_ = *list_id;
  begin(previous < id);
  auto usb = widgets::buttons::CreateDarkDefaultSmallButton("USB", theme,
                                                            [this](g::Button&) { SM.RequestScreen(si::kTaskSelectorUSB, {}); });
  return widgets::windows::CreateBgGreyWithHeader1(
      "Задания", "", theme, {BackButton(theme, [this] { SM.RequestScreen(si::kTaskSelectorPrintlists, {}); }), usb},
      {scroll_});
}

listScreen::Content TaskSelectorPrintlist::content() {
  return [self = this, port = printlistPort_, theme = theme_, list_id = printlistID_]() -> std::optional<g::ElementList> {
    auto list = modules::printlist::PrintlistApiClient{port->Get(nullptr, ListDeadline())}.GetPrintList(list_id);
    if (!list) {
      log::Line(list.error().Message());
      return std::nullopt;
    }
    g::ElementList rows;
    for (const auto& task : list->tasks) {
      const std::string label = TaskLabel(task);
      // Type 0 gets the G-code icon, every other type the slicer job's.
      const auto icon = task.taskType == 0 ? artwork::Icon::GcodeFile : artwork::Icon::SlicerJob;
      if (task.missing) {
        // Leads to a notice and not to a preview. The screen is not left, so there is no scroll
        // position to keep.
        AppendMissingTaskRow(rows, label, icon, theme, [self, label, path = task.task_path] {
          self->SM.QueueNotify(MissingTaskNotice(label, path));
        });
        continue;
      }
      AppendSelectorRow(rows, label, icon, theme,
                        [self, label, path = task.task_path, list_id] {
                          self->keepScrollPosition();
                          screen_requests::TaskPreviewRequest preview;
                          preview.File.Name = label;
                          preview.File.Path = path;
                          preview.PrintlistID = list_id;
                          self->SM.RequestScreen(si::kTaskPreview, preview);
                        });
    }
    if (rows.empty()) return g::ElementList{EmptyListText("Нет заданий", theme.Disabled)};
    EndRows(rows);
    return rows;
  };
}

g::ElementPtr TaskSelectorUSB::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                      const std::any& data) {
  theme_ = theme;
  bool from_top = previous < id;
  // Coming back from the profile preview keeps the drive, the directory and the archive.
  const bool back_from_preview = importProfiles_ && previous == si::kMaterialProfilePreview;
  bool archive = false;
  {
    // A refresh of the last visit may still be using the navigation, so all of it changes under
    // one lock.
    std::lock_guard lock(nav_->mu);
    if (const auto* req = DataAs<profileArchiveRequest>(data)) {
      nav_->archive = req->Files;
      from_top = true;
    } else if (previous != si::kMaterialProfilePreview) {
      nav_->archive.clear();
    }
    if (previous < id && !back_from_preview) {
      nav_->lsDir.clear();
      nav_->lsRootDir.clear();
    }
    // The visit shows nothing yet, and a refresh of the last visit still on its way
    // leaves the navigation alone.
    nav_->shown.reset();
    ++nav_->moves;
    archive = importProfiles_ && !nav_->archive.empty();
  }
  // Comes last because it overrides both reasons above for starting at the top.
  if (back_from_preview) from_top = false;
  // Each entry decides anew: without a recovery request in its data, the screen is an ordinary
  // file list again.
  recoverPrint_ = DataAs<screen_requests::RecoverFileRequest>(data) != nullptr;
  SetRecoveryListShown(recoverPrint_);
  begin(from_top);
  // Has to follow begin, which turns the dashboard on for every list.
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
  std::lock_guard lock(nav_->mu);
  return nav_->lsDir;
}

std::string TaskSelectorUSB::RootDir() const {
  std::lock_guard lock(nav_->mu);
  return nav_->lsRootDir;
}

// Takes the lock itself, so code that already holds it tests nav_->archive directly, as Create and
// onContent do.
bool TaskSelectorUSB::archiveView() const {
  std::lock_guard lock(nav_->mu);
  return importProfiles_ && !nav_->archive.empty();
}

bool isProfileFileName(const std::string& name) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/profile" has no extension, while
  // "v1.2/Part.JSON" ends in ".json" once lowered and is accepted.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = name.substr(dot);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".json" || ext == ".mrf";
}

namespace {

// The file list: directories first, then by time, newest first; the files each mode
// offers. `tap` makes a row's tap action.
g::ElementList PublishFiles(std::vector<modules::fs_rw::DirEntry> entries, bool import_profiles, bool archive,
                            const Theme& theme, const std::function<std::function<void()>(const modules::fs_rw::DirEntry&)>& tap) {
  // Entries of the same kind and time keep the order they came in, so rows do not change places
  // from one refresh to the next without cause.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return a.Timestamp > b.Timestamp;
  });
  g::ElementList rows;
  for (const auto& e : entries) {
    const bool mrdq = !import_profiles && e.Name.ends_with(".mrdq");
    // An archive offers everything it holds. Elsewhere folders always stay, and files by mode:
    // profiles for an import, otherwise ".mrdq" and ".gcode", with the case of the letters
    // counting.
    const bool kept = archive || e.IsDir ||
                      (import_profiles ? isProfileFileName(e.Name) : mrdq || e.Name.ends_with(".gcode"));
    if (!kept) continue;
    const auto icon = e.IsDir ? artwork::Icon::Folder : mrdq ? artwork::Icon::SlicerJob : artwork::Icon::GcodeFile;
    AppendSelectorRow(rows, e.Name, icon, theme, tap(e));
  }
  // Gives EndRows an element to work on, so a folder with nothing to offer still returns a list of
  // one gap, which replaces the rows of the folder before.
  if (rows.empty()) rows.push_back(g::NewSeparator({}, {16, 16}));
  EndRows(rows);
  return rows;
}

// A refresh whose module missed its deadline, `moves` being the user's moves when it
// started. Once the visit shows a list, a slow answer says nothing of the drives: the rows
// stay, and so does the place they were listed from, which the next refresh lists again
// (a folder tapped meanwhile is not open). Gives true when the miss is to be taken as a
// failure instead: before the visit's first list there is nothing to keep, and a blank
// list would stay for as long as the module is slow.
bool FailOnMissedDeadline(usbNavigation& nav, std::uint64_t moves) {
  std::lock_guard lock(nav.mu);
  if (nav.moves != moves) return false;  // the user moved on: the refresh asked for follows
  if (!nav.shown) return true;
  // With the root of a drive on the screen, a tap on "jobs" sets lsDir to "jobs"; if that listing
  // runs out of time, lsDir goes back to the root's, which is what the rows still show.
  nav.lsRootDir = nav.shown->root;
  nav.lsDir = nav.shown->dir;
  return false;
}

}  // namespace

listScreen::Content TaskSelectorUSB::content() {
  std::uint64_t moves = 0;
  {
    std::lock_guard lock(nav_->mu);
    // Noted when the refresh is launched, to be compared once the modules have answered: a
    // different count then means that the user has gone elsewhere.
    moves = nav_->moves;
  }
  return [self = this, nav = nav_, theme = theme_, import = importProfiles_, moves]() -> std::optional<g::ElementList> {
    // A row's tap goes on from the place its list was made, whatever was asked since.
    auto tapFrom = [self](usbNavigation::place from) {
      return [self, from = std::move(from)](const modules::fs_rw::DirEntry& e) -> std::function<void()> {
        return [self, from, e] { self->openEntry(from, e); };
      };
    };
    {
      std::unique_lock lock(nav->mu);
      // The archive's files are already known, so no module is asked. They are copied under the
      // lock, and the rows are built after it is released.
      if (import && !nav->archive.empty()) {
        auto files = nav->archive;
        usbNavigation::place here{nav->lsRootDir, nav->lsDir};
        lock.unlock();
        return PublishFiles(std::move(files), import, true, theme, tapFrom(std::move(here)));
      }
    }
    const modules::usb_mounter::UsbMounterApiClient usb{modframe::ResolveModule("usb-mounter")};
    std::vector<modules::usb_mounter::UsbMount> mounts;
    if (auto got = usb.GetMounts()) {
      mounts = got->mounts;
    } else {
      log::Line(got.error().Message());
      if (MissedDeadline(got.error()) && !FailOnMissedDeadline(*nav, moves)) return std::nullopt;
      // Otherwise no drive is known.
    }
    // Taken again only after the drives were asked for: a tap needs the same lock and must not
    // wait for a module.
    std::unique_lock lock(nav->mu);
    nav->mountCount = mounts.size();
    if (mounts.empty()) {
      nav->lsRootDir.clear();
      return g::ElementList{EmptyListText("USB накопитель не найден", theme.White)};
    }
    bool present = false;
    // If the open drive is no longer among the mounts, its folder is forgotten with it and the
    // choice starts again.
    for (const auto& m : mounts) present = present || m.mountpoint == nav->lsRootDir;
    if (!nav->lsRootDir.empty() && !present) {
      nav->lsDir.clear();
      nav->lsRootDir.clear();
    }
    if (nav->lsRootDir.empty()) {
      // A single drive is opened at once; with two or more the user picks from a list, whose
      // labels match the mounts by index.
      if (mounts.size() == 1) {
        nav->lsRootDir = mounts[0].mountpoint;
      } else {
        g::ElementList rows;
        const auto labels = widgets::partition_selector::MountLabels(mounts);
        for (std::size_t i = 0; i < mounts.size(); ++i) {
          AppendSelectorRow(rows, labels[i], artwork::Icon::UsbDrive, theme,
                            [self, mp = mounts[i].mountpoint] { self->openDrive(mp); });
        }
        EndRows(rows);
        return rows;
      }
    }
    const std::string root = nav->lsRootDir;
    std::string dir = nav->lsDir;
    lock.unlock();
    const modules::fs_rw::FsReaderApiClient fs{modframe::ResolveModule(modules::fs_rw::kName)};
    auto entries = fs.ListDir(paths::Join(root, dir));
    if (!entries) {
      log::Line(entries.error().Message());
      if (MissedDeadline(entries.error()) && !FailOnMissedDeadline(*nav, moves)) return std::nullopt;
      // The directory cannot be listed: the drive's root instead.
      {
        std::lock_guard again(nav->mu);
        // Tested under the lock that guards the change: a folder opened while the listing was
        // failing must not be cleared by this older refresh.
        if (nav->moves != moves) return std::nullopt;  // the user moved on meanwhile
        nav->lsDir.clear();
      }
      // The local copy has to follow, as the taps made below take it for the place that was
      // listed.
      dir.clear();
      entries = fs.ListDir(paths::Clean(root));
      if (!entries) {
        log::Line(entries.error().Message());
        return std::nullopt;
      }
    }
    return PublishFiles(std::move(*entries), import, false, theme, tapFrom({root, dir}));
  };
}

void TaskSelectorUSB::openDrive(const std::string& mountpoint) {
  {
    std::lock_guard lock(nav_->mu);
    nav_->lsRootDir = mountpoint;
    nav_->lsDir.clear();
    // Tells a refresh already under way that its answer is for an earlier place.
    ++nav_->moves;
  }
  // Called once the lock is released, because it may launch a refresh at once, and content() takes
  // the same lock.
  requestDirectoryContent();
}

void TaskSelectorUSB::openEntry(const usbNavigation::place& from, const modules::fs_rw::DirEntry& e) {
  if (e.IsDir) {
    {
      std::lock_guard lock(nav_->mu);
      nav_->lsRootDir = from.root;
      // Joined to the folder the row was listed in, not to the current one: "jobs" and "new" give
      // "jobs/new".
      nav_->lsDir = paths::Join(from.dir, e.Name);
      ++nav_->moves;
    }
    requestDirectoryContent();
    return;
  }
  keepScrollPosition();
  // The mode decides what a file's tap means: import comes first, then recovery, and otherwise the
  // print preview opens, with no print list.
  if (importProfiles_) {
    openImportProfile(e);
  } else if (recoverPrint_) {
    recoverFile(e.Path);
  } else {
    SM.RequestScreen(si::kTaskPreview, screen_requests::TaskPreviewRequest{e, ""});
  }
}

void TaskSelectorUSB::requestDirectoryContent() { restartFromTop(); }

void TaskSelectorUSB::onContent() {
  // A list is shown only when no move came after its request, so the navigation holds
  // the place it was listed from.
  usbNavigation::place here;
  std::size_t count = 0;
  bool archive = false;
  {
    std::lock_guard lock(nav_->mu);
    here = {nav_->lsRootDir, nav_->lsDir};
    nav_->shown = here;
    count = nav_->mountCount;
    archive = importProfiles_ && !nav_->archive.empty();
  }
  if (archive) return;  // the archive view keeps its way out
  // There is a way up from any folder, and from a drive's root if there are other drives to choose
  // from. With one drive, "jobs" gives true and the root false; with two, the root gives true as
  // well. "." counts as the root, since that is the parent of "jobs".
  const bool up = (!here.dir.empty() && here.dir != ".") || (!here.root.empty() && count != 1);
  auto tap = [this, up, here] {
    if (!up) return goBackFromRoot();
    {
      std::lock_guard lock(nav_->mu);
      if (!here.dir.empty() && here.dir != ".") {
        nav_->lsRootDir = here.root;
        // Goes up one level, from "jobs/new" to "jobs". At a drive's root the drive is forgotten
        // instead, and the next refresh lists the drives.
        nav_->lsDir = paths::Dir(here.dir);
      } else {
        nav_->lsRootDir.clear();
      }
      ++nav_->moves;
    }
    requestDirectoryContent();
  };
  auto next = up || recoverPrint_ || importProfiles_ ? BackButton(theme_, tap) : HomeButton(theme_, tap);
  if (backButton_) {
    // The new button takes over the old one's place and size, as the window around it is not built
    // again.
    next->SetPosition(backButton_->GetPosition());
    next->SetSize(backButton_->GetSize());
    if (SM.Glimra) SM.Glimra->ReplaceElement(backButton_, next);
  }
  // Remembered as the button now on the screen, which the next list has to replace in turn.
  backButton_ = next;
}

void TaskSelectorUSB::OnScreenExit() {
  SetRecoveryListShown(false);
  listScreen::OnScreenExit();
}

void TaskSelectorUSB::goBackFromRoot() {
  // Asked first, because the archive view is also an import and would otherwise leave by the
  // import's way.
  if (archiveView()) return SM.RequestScreen(si::kProfileArchiveUSB, {});
  if (importProfiles_) return SM.RequestScreen(si::kMaterialProfilesImport, {});
  // The home decision waits up to 2 s for the server: never on the render thread.
  if (!recoverPrint_) return RequestHomeOnTask(SM);
  recoverPrint_ = false;
  // The same file again; the print screen follows the print meanwhile. A refusal raises
  // the player's file-lost notice again, with its way back to the file list.
  widgets::tasks::Start("retry file", [sm = &SM] {
    const auto outcome = RetryLostFile({FileRetryFrom::kLeave, ""}, RetryShell(*sm));
    if (Refusal(outcome)) GUI_LOGF("cannot continue print after file selection: %v", outcome.error);
  });
  // Does not wait for the retry, which goes on in its task while the print screen opens.
  SM.RequestScreen(si::kPrint, {});
}

void TaskSelectorUSB::recoverFile(const std::string& path) {
  // Leaves the screen as it is for now; the retry can change it through the shell's callbacks.
  widgets::tasks::Start("recover file", [sm = &SM, path] {
    const auto outcome = RetryLostFile({FileRetryFrom::kList, path}, RetryShell(*sm));
    if (Refusal(outcome)) GUI_LOGF("cannot continue print: %v", outcome.error);
  });
}

void TaskSelectorUSB::openImportProfile(const modules::fs_rw::DirEntry& entry) {
  widgets::tasks::Start("import profile", [sm = &SM, entry] {
    // One time limit covers the whole pick: the look-up of the module, the reading and the
    // conversion.
    const requests::CallDeadline deadline(std::chrono::steady_clock::now() + PickDeadline());
    const modules::material_profiles::MaterialProfilesApiClient client{modframe::ResolveModule("material-profiles")};
    // A file that reads as a profile goes straight to the preview. Only if that fails is it
    // converted from the old format, which may yield several profiles.
    if (client.GetProfile(entry.Path)) {
      return sm->RequestScreen(si::kMaterialProfilePreview, MaterialProfilePreviewRequest{entry, true});
    }
    auto converted = client.ConvertFromOldProfile(entry.Path, "");
    const std::size_t count = converted ? converted->size() : 0;
    // Covers both a failed conversion and one that yields nothing. The log tells them apart, the
    // user gets the same notice.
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
    // One profile needs no choice and is previewed at once; three, for example, open the archive
    // screen with three rows.
    if (files.size() == 1) return sm->RequestScreen(si::kMaterialProfilePreview, MaterialProfilePreviewRequest{files[0], true});
    sm->RequestScreen(si::kProfileArchiveUSB, profileArchiveRequest{std::move(files)});
  });
}

}  // namespace varnod::gui::screens
