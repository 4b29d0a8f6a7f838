// The print-list screens of the job choice: screen 2 lists the print lists, screen 3 the
// tasks of one of them; a task opens the task preview. Both refresh every 5 s and keep
// their scroll position when the user comes back from a deeper screen.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <memory>
#include <string>

#include "common/sync.h"
#include "gui/glimra/scroll.h"
#include "gui/screens/screen.h"
#include "gui/glimra/button.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/printlist/api_client/printlist_client.h"

namespace varnod::gui::screens {

// What the two screens share: the list, the hand-over of finished lists from their
// tasks and the refresh.
class listScreen : public Screen, public ScreenWithExit {
 public:
  explicit listScreen(ScreenManager& sm) : SM(sm) {}
  ~listScreen() override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }
  std::chrono::milliseconds RefreshPeriod{5000};

 protected:
  // Makes the list and starts the first refresh; `from_top` (the user came forward) resets
  // the scroll position.
  void begin(bool from_top);
  // Builds the rows on a task; none keeps what the screen shows.
  virtual std::optional<glimra::ElementList> requestContent() = 0;
  // Render thread, after a new list is shown.
  virtual void onContent() {}
  void startRequest();
  void keepScrollPosition();
  // A new directory or drive: the next list starts at the top.
  void restartFromTop();

  ScreenManager& SM;
  Theme theme_;
  // The print-list module's port, found by the entry's tasks (they read and write it).
  std::shared_ptr<std::atomic<int>> printlistPort_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<glimra::ScrollElement> scroll_;

 private:
  void updateContent(glimra::ElementList list);

  std::shared_ptr<common::Channel<glimra::ElementList>> updateContentChan_;
  std::shared_ptr<common::Signal> stop_;
  // Tasks still building a list; the screen object waits for them when it goes.
  std::shared_ptr<std::atomic<int>> inflight_ = std::make_shared<std::atomic<int>>(0);
  std::chrono::steady_clock::time_point nextRefresh_;
  double currentScrollPos_ = 0;
  bool needsScrollPosRestore_ = false;
};

class TaskSelectorPrintlists : public listScreen {
 public:
  using listScreen::listScreen;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;

 protected:
  std::optional<glimra::ElementList> requestContent() override;
};

class TaskSelectorPrintlist : public listScreen {
 public:
  using listScreen::listScreen;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  const std::string& PrintlistID() const { return printlistID_; }

 protected:
  std::optional<glimra::ElementList> requestContent() override;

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

// Screen 4: the print jobs on the USB drives, directory by directory; entered with a
// RecoverFileRequest it picks the file of a running print that lost it. Made for screen 35
// (`import_profiles`) it picks a material-profile file to import instead, and after a
// legacy file converted into several profiles it lists those (the archive view).
class TaskSelectorUSB : public listScreen {
 public:
  explicit TaskSelectorUSB(ScreenManager& sm, bool import_profiles = false)
      : listScreen(sm), importProfiles_(import_profiles) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  // What the navigation fields hold (render thread).
  std::string Dir() const;
  std::string RootDir() const;
  const std::shared_ptr<glimra::Button>& Back() const { return backButton_; }

 protected:
  std::optional<glimra::ElementList> requestContent() override;
  void onContent() override;

 private:
  glimra::ElementList publishFiles(std::vector<modules::fs_rw::DirEntry> entries);
  void requestDirectoryContent();
  void goBackFromRoot();
  void recoverFile(const std::string& path);
  void openImportProfile(const modules::fs_rw::DirEntry& entry);
  bool archiveView() const;

  const bool importProfiles_;
  std::vector<modules::fs_rw::DirEntry> archive_;  // guarded by mu_
  bool recoverPrint_ = false;
  mutable std::mutex mu_;  // the navigation fields, shared with the content tasks
  std::string lsDir_, lsRootDir_;
  std::size_t mountCount_ = 0;
  std::shared_ptr<glimra::Button> backButton_;
};

// The text of a failed file retry: the player's 409 means another file.
std::string FileRetryErrorText(const common::Error& err);

// The label of a task row: its name, else the last element of its path.
std::string TaskLabel(const modules::printlist::Task& task);

}  // namespace varnod::gui::screens
