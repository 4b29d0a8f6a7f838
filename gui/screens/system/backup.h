// Screens 31 and 32: the backup of the printer's data (settings, material profiles, print
// lists) to a USB drive and its restore, through the backup manager. Screen 31 shows the
// three parts with their sizes, lets the user choose them and saves them to a drive the
// user picks; its "Загрузить" lists the backups on a picked drive in screen 32, which asks
// before it sends the chosen one back to screen 31 to be restored. Every request runs on
// a task of its own and hands one result to the render thread; while one runs the
// screen takes no other.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

struct backupResult {
  std::string operation;  // "space", "list", "backup" or "restore"
  std::vector<Backup> backups;
  Space space;
  std::optional<common::Error> err;
};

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
// A module's refusal (400..499 with a message) in its own words, any other failure by its
// text.
std::string requestErrorText(const common::Error& e);

class BackupScreen : public Screen {
 public:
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

  ScreenManager& SM;
  Theme theme_;
  BackupRequest selected_;
  Space space_;
  bool ready_ = false;
  bool busy_ = false;
  std::shared_ptr<common::Channel<backupResult>> results_;
  std::string restorePath_;
  std::string restoreDate_;
  std::unique_ptr<widgets::partition_selector::PartitionSelector> selector_;
  std::shared_ptr<glimra::Text> total_;
  std::array<std::shared_ptr<glimra::Text>, 3> labels_;
  std::array<std::shared_ptr<glimra::Button>, 3> checks_;
  std::shared_ptr<glimra::GridLayout> bar_;
  std::shared_ptr<glimra::Button> save_, restore_, back_;
};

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
  LoadRequest selected_;
};

}  // namespace varnod::gui::screens
