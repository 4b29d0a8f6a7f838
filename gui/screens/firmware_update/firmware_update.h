// Screen 40, "Обновление ПО": three ways to update the printer's software, all carried
// out by the update manager. The options view lists the overlays found on the USB drive,
// the online road and the USB firmware file; the versions view lists what the maker's
// service offers; the download view follows one download with its progress, lets it be
// cancelled and, once the file is there, asks to install it.
//
// Every request runs on a task of its own, with a time to answer in, and hands one result,
// stamped with the screen's request generation, to a one-slot channel that Update reads
// without waiting. The tasks look the update manager up themselves (once for the
// process), so opening the screen waits for nothing.
// A new road (a version list, a download, leaving one) takes a new generation, so a
// late answer of an older road is dropped. Leaving the screen cancels every task; a
// download running on the printer goes on and is picked up again on the next visit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/screens/firmware_update/firmware_requests.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_table.h"
#include "gui/widgets/progress_bar/progress_bar.h"

namespace varnod::gui::screens {

class ScreenManager;

using firmwareUpdateView = std::uint8_t;
inline constexpr firmwareUpdateView kFirmwareOptionsView = 0;
inline constexpr firmwareUpdateView kFirmwareVersionsView = 1;
inline constexpr firmwareUpdateView kFirmwareDownloadView = 2;

class FirmwareUpdateScreen : public Screen, public ScreenWithExit {
 public:
  // The progress poll's period and how long a request may stay unanswered: a cancel, the
  // version list (the update manager asks the maker's service, within its own 40 s) and
  // every other request.
  struct Timings {
    std::chrono::nanoseconds pollEvery = std::chrono::seconds(1);
    std::chrono::nanoseconds cancelLimit = std::chrono::seconds(5);
    std::chrono::nanoseconds listLimit = std::chrono::seconds(60);
    std::chrono::nanoseconds answerLimit = std::chrono::seconds(15);
  };

  explicit FirmwareUpdateScreen(ScreenManager& sm) : SM(sm) {}
  ~FirmwareUpdateScreen() override;

  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  Timings timings;

  // For tests.
  firmwareUpdateView View() const { return view; }
  bool Busy() const { return busy; }
  bool Canceling() const { return canceling; }
  std::uint64_t Generation() const { return generation; }
  const std::shared_ptr<glimra::ScrollElement>& Scroll() const { return scroll; }
  const std::shared_ptr<glimra::GridLayout>& Content() const { return content; }
  const std::shared_ptr<glimra::Text>& Hint() const { return hint; }
  const std::shared_ptr<glimra::Button>& Retry() const { return retry; }
  const std::shared_ptr<glimra::Text>& Percent() const { return percent; }
  const std::shared_ptr<widgets::progressbar::LinearProgressBar>& Progress() const { return progress; }
  const std::shared_ptr<glimra::Button>& Install() const { return install; }
  const std::shared_ptr<glimra::Text>& InstallLabel() const { return installLabel; }
  // A result as if a task had delivered it (the stamp decides whether it counts).
  void applyUpdate(const firmwareUpdateContent& c);
  void goBack();
  void retryFailure();
  void leaveDownload();

 private:
  firmwareTask task(std::uint64_t stamp, std::chrono::nanoseconds limit) const;
  void showOptions();
  void scanOverlays();
  void requestVersions();
  void reloadVersions();
  void startVersionLoad(bool check_download);
  void showVersions();
  void showVersionsMessage(const std::string& text);
  void showFailure(const std::string& text);
  void showMessage(const std::string& text, bool with_retry);
  void showVersionsList();
  void appendListRow(glimra::ElementList& rows, const std::string& label, std::function<void()> tap);
  void startDownload(const um::RemoteFirmware& firmware);
  void showDownload();
  void showReady(const um::Firmware& firmware);
  void setProgress(double percent);
  void setContent(const glimra::ElementPtr& element);
  void applyVersions(const std::vector<um::RemoteFirmware>& list);
  void applyDownloadState(const um::DownloadState& state, std::uint64_t stamp);
  void showUpdateError(const common::Error& err);
  void cancelFailed();
  void pollDownload(std::uint64_t stamp);
  void setHint(const std::string& text);
  void setRetryVisible(bool visible);

  ScreenManager& SM;
  Theme theme;
  std::shared_ptr<glimra::ScrollElement> scroll;
  std::shared_ptr<glimra::GridLayout> content;
  std::shared_ptr<glimra::Text> hint;
  std::shared_ptr<glimra::Button> retry;
  firmwareUpdates updates;
  widgets::tasks::Stop ctx;  // fired: every task of this visit drops its result
  firmwareUpdateView view = kFirmwareOptionsView;
  std::uint64_t generation = 0;
  bool busy = false;
  bool canceling = false;
  common::Clock::TimePoint cancelStart{};
  int pollErrors = 0;
  std::vector<um::RemoteFirmware> versions;
  std::vector<um::Overlay> overlays;
  um::RemoteFirmware lastVersion;
  std::shared_ptr<glimra::GridLayout> headingRow;
  std::shared_ptr<glimra::GridLayout> downloadRoot;
  std::shared_ptr<widgets::progressbar::LinearProgressBar> progress;
  std::shared_ptr<glimra::Text> percent;
  std::shared_ptr<glimra::Button> install;
  std::shared_ptr<glimra::Text> installLabel;
};

// Screen 40's slot in the screen table.
void AddFirmwareUpdateScreens(ScreenTable& table, ScreenManager& sm);

}  // namespace varnod::gui::screens
