// Screen 42, shown when the printer server has crashed or cannot be reached. A watchdog
// polls the crash handler and brings the screen up with the crash report; without a
// report (the home decision found no server) the screen checks every 5 s whether the
// server is back and leaves by itself. While it is shown every other screen change is
// refused. The user can save the event log to a USB drive; a hidden 3 x 3 pad lets
// service staff restart the printer services.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sync.h"
#include "gui/glimra/scroll.h"
#include "gui/screens/screen.h"
#include "gui/screens/system/codes.h"
#include "gui/widgets/partition_selector/partition_selector.h"
#include "server/core/crashhandler/panic_handler.h"

namespace varnod::gui::screens {

using crashhandler::PanicNotification;

// The crash handler's port that panic screens made from now on ask (at first the
// crash handler's own); an end-to-end test, which must not reach the printer's own
// services, moves it to a private one.
void SetCrashHandlerPortForTesting(int port);
int DefaultCrashHandlerPort();

// The notification of a raw crash text: the error code of its first line ("FE1" when it
// has none) as the title.
PanicNotification NotificationFromCrashText(const std::string& text);
// The report's lines: CR LF and lone CR become LF; over 1500 lines keep the first, a
// shortening line and the last 1498.
std::vector<std::string> ReportLines(const std::string& details);

// The hidden pad's taps: true when the last taps equal the code (the taps then start
// over). The screen takes its code from the GUI's configuration (codes.h).
class PadTaps {
 public:
  explicit PadTaps(std::string code = kDefaultPanicPadCode) : code_(std::move(code)) {}
  bool Tap(char digit);

 private:
  std::string code_;
  std::string taps_;
};

// Where the log export may write: a directory on the drive the user picked, reached
// without a symbolic link on the way. The export's own file must then lie inside it.
common::Status CheckExportDirectory(const std::string& path);
// The text shown after an export: "Логи сохранены в <file name>" or the failure.
std::string ExportResultText(const std::string& drive, const common::Result<std::string>& exported);

// The room on each side of the report's lines, in pixels.
inline constexpr double kReportMargin = 24;

class PanicHandler : public Screen, public ScreenWithExit {
 public:
  explicit PanicHandler(ScreenManager& sm) : SM(sm) {}
  ~PanicHandler() override;

  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  // Started for the panic screen of each new screen table; ends after one notification
  // or when the table goes.
  void PanicHandlerWatchdog();
  void tapPad(char digit);
  void exportLogs(const std::string& path);
  void restartRuntime();

  // The crash handler's port (a test moves it).
  int CrashHandlerPort = DefaultCrashHandlerPort();
  // How long the restart waits before it asks the system manager.
  std::chrono::milliseconds RestartDelay{2000};
  bool PanicConfirmed() const { return panicConfirmed_; }
  const std::shared_ptr<glimra::ScrollElement>& List() const { return list_; }
  bool RestartPending() const { return restartPending_->load(); }

 private:
  ScreenManager& SM;
  Theme theme_;
  glimra::ElementPtr root_;
  std::shared_ptr<glimra::ScrollElement> list_;
  std::shared_ptr<common::Channel<PanicNotification>> populateChan_ =
      std::make_shared<common::Channel<PanicNotification>>(1);
  bool panicConfirmed_ = false;
  std::chrono::steady_clock::time_point nextHomeAttempt_;
  std::shared_ptr<common::Channel<ScreenIndex>> homeScreenChan_;
  std::unique_ptr<widgets::partition_selector::PartitionSelector> selector_;
  std::shared_ptr<common::Channel<int>> saveLogPressed_;
  std::shared_ptr<common::Channel<std::string>> exportResultChan_;
  PadTaps padTaps_{ProcessHiddenCodes().PanicPadCode};
  std::shared_ptr<std::atomic<bool>> restartPending_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<common::Signal> stop_ = std::make_shared<common::Signal>();
};

}  // namespace varnod::gui::screens
