// Screens 31 and 32: the backup of the printer's data (settings, material profiles, print
// lists) to a USB drive and its restore, through the backup manager. Screen 31 shows the
// three parts with their sizes, lets the user choose them and saves them to a drive the
// user picks; its "Загрузить" lists the backups on a picked drive in screen 32, which asks
// before it sends the chosen one back to screen 31 to be restored. Every request runs on
// a task of its own, with a time to answer that fits its work; while one runs the screen
// starts no other, but its back button always works. The size count and the list of a
// drive's backups belong to the visit (leaving abandons them); a backup or a restore is
// one of the manager's long requests, whose outcome is told wherever the user is when it
// comes, and a visit made while one runs waits with it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/notifications/notifications.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/partition_selector/partition_selector.h"
#include "server/modules/backup_manager/models/models.h"

namespace varnod::gui::screens {

using modules::backup_manager::Backup;
using modules::backup_manager::BackupRequest;
using modules::backup_manager::LoadRequest;
using modules::backup_manager::Space;

// The request value of screen 32: the drive and the backups found on it.
struct backupSelection {
  std::string Path;
  std::vector<Backup> Backups;
};

// The request value with which screen 32 starts a restore on screen 31: the set and the
// parts it holds. (A bare LoadRequest starts one too; its set counts as holding all
// three parts.)
struct restoreChoice {
  LoadRequest request;
  Backup parts;
};

// The message after a restore of a set with `parts` that failed part-way: what was
// loaded, what was not and why, and the restart when the settings were loaded.
std::string restorePartlyDoneText(const Backup& parts, const modules::backup_manager::PartialRestore& partial);
// What the screen says when a backup (or a restore) has not answered within `limit`:
// no failure, since the printer may well still be writing (or loading) it.
std::string backupStillRunsText(bool restore, std::chrono::nanoseconds limit);

// The result of a request of the visit.
struct backupResult {
  std::string operation;  // "space" or "list"
  std::vector<Backup> backups;
  Space space;
  std::optional<common::Error> err;
};

// What the screen says while a request runs: "Подождите..." and, from the first second
// on, the time it has waited ("Подождите... 1:05").
std::string backupWaitText(std::chrono::nanoseconds waited);

// "%d Б" below 1024 bytes, else "%.1f" in the first of КБ, МБ, ГБ, ТБ below 1024 (ТБ at
// the most).
std::string backupSizeLabel(std::int64_t bytes);
// The names of the parts a backup holds, joined by ", ".
std::string backupOptions(bool settings, bool materials, bool printlists);
// The weights of the size bar's three parts (settings, materials, print lists): a chosen
// part of positive size weighs its size, any other 0.001; a chosen part below 1 % of the
// sum is raised to that 1 %, taken from the heaviest part.
std::array<double, 3> backupBarShares(const BackupRequest& selected, const Space& space);
// The question before a restore; its answer goes to `answer` (0: "Загрузить").
notifications::Notification restoreConfirmation(const Backup& backup, std::shared_ptr<common::Channel<int>> answer);
class BackupScreen : public Screen {
 public:
  // How long each request may go unanswered.
  struct Timings {
    // The print check before a drive is picked or data is written.
    std::chrono::nanoseconds check = std::chrono::seconds(10);
    // The size count and the list of a drive's backups.
    std::chrono::nanoseconds space = std::chrono::seconds(15);
    std::chrono::nanoseconds list = std::chrono::seconds(15);
    // A backup writes its parts to the drive: a base time and a second per MiB chosen
    // (a slow stick writes a few MiB a second).
    std::chrono::nanoseconds backupBase = std::chrono::minutes(2);
    double backupBytesPerSecond = 1 << 20;
    // A restore's size is not known before it starts.
    std::chrono::nanoseconds restore = std::chrono::minutes(30);
  };

  explicit BackupScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  // The steps the buttons take, for tests.
  void toggleOption(int part);  // 0 settings, 1 materials, 2 print lists
  void chooseUSB(bool restore);
  void onDriveChosen(const std::string& path, bool restore);
  void runBackup(const std::string& path, bool restore);
  void requestSpace();
  void refresh();

  Timings timings;

  const BackupRequest& Selected() const { return selected_; }
  bool Busy() const { return busy_; }
  bool Ready() const { return ready_; }
  const std::shared_ptr<glimra::Button>& SaveButton() const { return save_; }
  const std::shared_ptr<glimra::Button>& RestoreButton() const { return restore_; }
  const std::shared_ptr<glimra::Button>& Back() const { return back_; }
  const std::shared_ptr<glimra::Text>& Total() const { return total_; }
  const std::array<std::shared_ptr<glimra::Text>, 3>& Labels() const { return labels_; }
  const std::shared_ptr<glimra::GridLayout>& Bar() const { return bar_; }
  widgets::partition_selector::PartitionSelector* Selector() const { return selector_.get(); }

 private:
  glimra::ElementPtr createBody();
  glimra::ElementPtr createOption(int part);
  void startBusy();

  ScreenManager& SM;
  Theme theme_;
  BackupRequest selected_;
  Space space_;
  bool ready_ = false;
  bool busy_ = false;
  // Busy with the manager's backup or restore rather than a request of the visit, and
  // whether the last one this screen sent failed.
  bool waitingLong_ = false;
  std::shared_ptr<std::atomic<bool>> longFailed_ = std::make_shared<std::atomic<bool>>(false);
  common::Clock::TimePoint busySince_{};
  std::shared_ptr<common::Channel<backupResult>> results_;
  // The print check's answer before the picker opens: true for a restore.
  std::shared_ptr<common::Channel<std::pair<bool, common::Result<bool>>>> pickChecks_;
  std::string restorePath_;
  std::string restoreDate_;
  Backup restoreParts_;
  std::unique_ptr<widgets::partition_selector::PartitionSelector> selector_;
  std::shared_ptr<glimra::Text> total_;
  std::array<std::shared_ptr<glimra::Text>, 3> labels_;
  std::array<std::shared_ptr<glimra::Button>, 3> checks_;
  std::shared_ptr<glimra::GridLayout> bar_;
  std::shared_ptr<glimra::Button> save_, restore_, back_;
};

// The time a backup of the chosen parts may take: the base time and the sizes of the
// chosen parts at the slow drive's rate.
std::chrono::nanoseconds backupTimeLimit(const BackupRequest& selected, const Space& space,
                                         const BackupScreen::Timings& timings);

class BackupSelectorScreen : public Screen {
 public:
  explicit BackupSelectorScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  void pressRow(const Backup& backup);
  const std::shared_ptr<glimra::ScrollElement>& List() const { return list_; }
  bool ConfirmationOpen() const { return confirmation_ != nullptr; }

 private:
  ScreenManager& SM;
  std::string path_;
  std::shared_ptr<glimra::ScrollElement> list_;
  std::shared_ptr<common::Channel<int>> confirmation_;
  restoreChoice selected_;
};

}  // namespace varnod::gui::screens
