// What runs behind the firmware update screen's buttons: the three install requests with
// their confirmation dialogs (USB file, downloaded file, overlay), and the background
// tasks that ask the update manager and hand one stamped result each to the screen.
//
// The dialogs run on tasks of their own and talk to the user only through the
// notification layer; the tasks touch no screen state and end when their result is taken
// or the screen that started them is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "gui/screens/system/screen_calls.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/update_manager/api_client/update_manager_client.h"
#include "server/modules/update_manager/models/models.h"

namespace varnod::gui::screens {

class ScreenManager;

namespace um = modules::update_manager;

// One result of a background task, stamped with the screen's request generation at the
// task's start. Each task fills only its own fields.
struct firmwareUpdateContent {
  std::uint64_t generation = 0;
  std::vector<um::RemoteFirmware> versions;
  std::vector<um::Overlay> overlays;
  bool overlayScan = false;
  std::optional<um::DownloadState> state;
  std::optional<common::Error> err;
  bool poll = false;
  bool canceled = false;
};

using firmwareUpdates = std::shared_ptr<common::Channel<firmwareUpdateContent>>;

// What every background task is started with: the screen's one-slot channel, the
// generation to stamp, the screen's cancellation (fired when it is left) and how long its
// request may go unanswered (then the result carries kNoAnswer).
struct firmwareTask {
  firmwareUpdates updates;
  std::uint64_t generation = 0;
  widgets::tasks::Stop ctx;
  std::chrono::nanoseconds limit = std::chrono::seconds(15);
};

// The update manager's client, its port looked up once for the process: tasks only.
um::UpdateManagerApiClient UpdateManagerClient();

// "major.minor.patch" of a firmware header's software word (bits 12-15, 8-11, 0-7).
std::string firmwareVersionText(const um::HeaderData& header);
// A version row's label: the version, followed by " (category)" unless the category is
// empty or "Stable".
std::string firmwareVersionLabel(const um::RemoteFirmware& firmware);
// The share of the download done, 0..100; 0 while the total is unknown.
double firmwareDownloadPercent(const um::DownloadState& state);

// ---- Dialogs (each on a task of its own; any task may call them) ----
// Each step that asks a module waits for it for a time that fits the step; one that finds
// no answer in it is shown as that step's failure.

// The firmware file on the current USB drive, then the install confirmation.
void requestUpdate(ScreenManager& sm, const um::UpdateManagerApiClient& api);
// Asks before installing `firmware`; on "Продолжить" shows the progress notice and starts
// the installation. Returns when the user answered, or when a later notice took the
// dialog's place (nothing will answer it then).
void confirmFirmwareUpdate(ScreenManager& sm, const um::UpdateManagerApiClient& api, const um::Firmware& firmware);
// The same for an overlay package.
void requestOverlayUpdate(ScreenManager& sm, const um::UpdateManagerApiClient& api, const um::Overlay& overlay);

// ---- Background tasks (run on their own threads) ----

// Sends `content` on the task's channel, or drops it once the screen was left.
void deliverFirmwareUpdate(const firmwareTask& task, firmwareUpdateContent content);
// GET "/overlays".
void scanOverlaysTask(const firmwareTask& task);
// With `check_download`, a download already running is delivered instead of the list.
void loadVersionsTask(const firmwareTask& task, bool check_download);
void startDownloadTask(const firmwareTask& task, const um::RemoteFirmware& firmware);
void cancelDownloadTask(const firmwareTask& task);
// Waits `wait` (ending at once when the screen is left), then reads the download state.
void pollDownloadTask(const firmwareTask& task, std::chrono::nanoseconds wait);

}  // namespace varnod::gui::screens
