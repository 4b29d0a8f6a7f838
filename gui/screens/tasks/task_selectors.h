// The screens of the job choice: screen 2 lists the print lists, screen 3 the tasks of one
// of them, screen 4 the jobs on the USB drives (and, made for screen 35, the profile files
// to import); a job opens the task preview. They refresh every few seconds, one refresh
// at a time and each within a deadline, and keep their scroll position when the user
// comes back from a deeper screen. Nothing of them waits on the render thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sync.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/button.h"
#include "gui/glimra/scroll.h"
#include "gui/notifications/notifications.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/screen.h"
#include "gui/screens/tasks/file_retry.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/printlist/api_client/printlist_client.h"

namespace varnod::gui::screens {

// How long one refresh of a list may take, its port look-ups included: a module that
// keeps it waiting longer leaves the list as it is until the next refresh.
inline constexpr std::chrono::milliseconds kListDeadline{5000};
std::chrono::milliseconds ListDeadline();
void SetListDeadlineForTesting(std::chrono::milliseconds limit);

// How often a list is refreshed while it is shown: the print lists change only through
// this printer or the slicer, the USB drives as the user plugs them in and out.
inline constexpr std::chrono::milliseconds kListRefreshPeriod{5000};
inline constexpr std::chrono::milliseconds kUsbRefreshPeriod{3000};

// One visit's hand-over of finished lists and its refresh in flight. The refresh tasks
// hold only this and what their content copied when it was made, never the screen: a
// screen left or freed (a theme change rebuilds the table) abandons a refresh still
// waiting for a module, which then ends at its deadline and drops its list.
struct listVisit {
  struct finished {
    std::uint64_t seq = 0;  // the request it answers; an older one is dropped
    glimra::ElementList rows;
  };
  widgets::tasks::Stop stop = widgets::tasks::NewStop();
  widgets::tasks::Queue<finished> lists = widgets::tasks::NewQueue<finished>();
  std::atomic<bool> busy{false};  // a refresh runs
};

// What the three screens share: the list, the hand-over of finished lists from their
// tasks and the refresh, one at a time.
class listScreen : public Screen, public ScreenWithExit {
 public:
  explicit listScreen(ScreenManager& sm) : SM(sm) {}
  // Never waits: a refresh on its way is abandoned.
  ~listScreen() override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }
  // Paced by the toolkit's clock, as the frames are.
  std::chrono::milliseconds RefreshPeriod{kListRefreshPeriod};
  // Whether a refresh of the current visit is on its way (render thread, for tests).
  bool Refreshing() const { return visit_ && visit_->busy.load(); }

 protected:
  // What a refresh task runs: the rows, or none to keep what the screen shows. Made on
  // the render thread; it holds copies and shared state only (the rows' tap actions may
  // name the screen: they run on the render thread while the rows are shown).
  using Content = std::function<std::optional<glimra::ElementList>()>;

  // Makes the list and starts the first refresh; `from_top` (the user came forward) resets
  // the scroll position.
  void begin(bool from_top);
  virtual Content content() = 0;
  // Render thread, after a new list is shown.
  virtual void onContent() {}
  // Asks for a fresh list: at once when no refresh runs, else when the running one ends
  // (its list is then out of date and dropped).
  void startRequest();
  void keepScrollPosition();
  // A new directory or drive: the next list starts at the top.
  void restartFromTop();

  ScreenManager& SM;
  Theme theme_;
  // The print-list module's port, looked up again at each entry by its first refresh.
  std::shared_ptr<CachedPort> printlistPort_;
  std::shared_ptr<glimra::ScrollElement> scroll_;

 private:
  void launch();
  void updateContent(glimra::ElementList list);

  std::shared_ptr<listVisit> visit_;
  std::uint64_t asked_ = 0;  // the newest request of the visit
  bool again_ = false;       // a request waits for the running refresh to end
  common::Clock::TimePoint nextRefresh_{};
  double currentScrollPos_ = 0;
  bool needsScrollPosRestore_ = false;
};

class TaskSelectorPrintlists : public listScreen {
 public:
  using listScreen::listScreen;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;

 protected:
  Content content() override;
};

class TaskSelectorPrintlist : public listScreen {
 public:
  using listScreen::listScreen;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  const std::string& PrintlistID() const { return printlistID_; }

 protected:
  Content content() override;

 private:
  std::string printlistID_;
};

// The data of screen 35 that shows the profiles converted from one legacy profile file.
struct profileArchiveRequest {
  std::vector<modules::fs_rw::DirEntry> Files;
};

// Whether a file may be imported as a material profile: its extension (from the last "."
// of its last path element), in any case, is ".json" or ".mrf".
bool isProfileFileName(const std::string& name);

// What the USB screen's refreshes and its taps share: the drive and directory to list and
// the archive view's entries, under one lock. The refresh tasks hold it, not the screen.
struct usbNavigation {
  struct place {
    std::string root, dir;  // a drive's mount point (none: no drive chosen), a directory in it
  };
  mutable std::mutex mu;
  std::vector<modules::fs_rw::DirEntry> archive;  // the archive view's entries
  std::string lsDir, lsRootDir;
  std::size_t mountCount = 0;  // the drives of the last refresh
  // Where the rows on screen were listed; none before the visit's first list. A refresh
  // that misses its deadline goes back there, so that the next one lists what is shown.
  std::optional<place> shown;
  // Counts the user's moves (a tap that opens a drive or a directory, a new visit): a
  // refresh that missed its deadline after a move leaves the navigation to the refresh
  // the move asked for.
  std::uint64_t moves = 0;
};

// How long the pick of a profile to import may wait for the profile module's read and
// conversion. The player's retry of a lost file has a limit of its own (file_retry.h):
// it reads the whole file before it answers.
inline constexpr std::chrono::milliseconds kPickDeadline{10000};
std::chrono::milliseconds PickDeadline();
void SetPickDeadlineForTesting(std::chrono::milliseconds limit);

// Screen 4: the print jobs on the USB drives, directory by directory; entered with a
// RecoverFileRequest it picks the file of a running print that lost it. Made for screen 35
// (`import_profiles`) it picks a material-profile file to import instead, and after a
// legacy file converted into several profiles it lists those (the archive view).
class TaskSelectorUSB : public listScreen {
 public:
  explicit TaskSelectorUSB(ScreenManager& sm, bool import_profiles = false)
      : listScreen(sm), importProfiles_(import_profiles) {
    RefreshPeriod = kUsbRefreshPeriod;
  }
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  // What the navigation fields hold (render thread).
  std::string Dir() const;
  std::string RootDir() const;
  const std::shared_ptr<glimra::Button>& Back() const { return backButton_; }
  void OnScreenExit() override;

 protected:
  Content content() override;
  void onContent() override;

 private:
  // A row's tap (render thread).
  // `from`: where the row's list was made, whatever the screen has been asked for since.
  void openEntry(const usbNavigation::place& from, const modules::fs_rw::DirEntry& entry);
  void openDrive(const std::string& mountpoint);
  void requestDirectoryContent();
  void goBackFromRoot();
  void recoverFile(const std::string& path);
  void openImportProfile(const modules::fs_rw::DirEntry& entry);
  bool archiveView() const;

  const bool importProfiles_;
  bool recoverPrint_ = false;
  std::shared_ptr<usbNavigation> nav_ = std::make_shared<usbNavigation>();
  std::shared_ptr<glimra::Button> backButton_;
};

// The label of a task row: its name, else the last element of its path.
std::string TaskLabel(const modules::printlist::Task& task);

// A task whose file the print list found gone (a drive not plugged in, a file deleted)
// cannot print: its row is greyed and begins with the note, and its tap tells why instead
// of opening the preview. The list marks it anew at every refresh.
inline constexpr char kMissingTaskNote[] = "Файл не найден";
std::string MissingTaskRowLabel(const std::string& label);
notifications::Notification MissingTaskNotice(const std::string& label, const std::string& path);
void AppendMissingTaskRow(glimra::ElementList& rows, const std::string& label, artwork::Icon icon, const Theme& theme,
                          std::function<void()> tap);

}  // namespace varnod::gui::screens
