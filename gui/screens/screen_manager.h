// The shell of the touchscreen: it owns the window's element tree below the toolkit root,
// the screen table, the header row with the pull-down dashboard and the overlays above
// every screen (notifications, screensaver, snow). It switches screens on request, one
// change per frame and always on the render thread, decides the home screen from the
// server, rebuilds the whole interface when the theme changes, guards the maintenance
// screens while a job is loaded and keeps the screensaver's data current. It also watches
// the playback's end: a print started from elsewhere whose job could not be prepared ends
// before any screen sees it playing, and that new failure is told once, as a notice over
// whatever screen is shown.
//
// Other tasks reach the render thread only through the request queue (capacity 5), the
// pending theme change, atomic flags, the poll hand-overs of capacity 1 and the locked
// queue of the notification layer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/sync.h"
#include "gui/glimra/autotest/autotest.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/layout.h"
#include "gui/screens/home_decision.h"
#include "gui/notifications/notifications.h"
#include "gui/screens/screen.h"
#include "gui/serverside_notifications/serverside_notifications.h"
#include "gui/shared_localization/shared_localization.h"
#include "gui/widgets/pull_down/pull_down.h"
#include "gui/widgets/screensaver/screensaver.h"
#include "gui/widgets/snow/snow.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/gcode_player/models/models.h"

namespace varnod::gui::screens {

using widgets::screensaver::ScreensaverData;

inline constexpr double kHeaderHeight = 56;
inline constexpr std::size_t kScreenRequestCapacity = 5;
// What a screen change may wait for the server (the maintenance check, the language, the
// screensaver settings, asked on a task); past it the change goes on with what it has.
inline constexpr auto kChangePreparationLimit = std::chrono::seconds(2);
// One maintenance check; no answer in time counts as a failed status request.
inline constexpr auto kMaintenanceCheckLimit = std::chrono::seconds(2);
// The longest the playback watch holds back an end while a screen's start is on its way
// (a start's own limit): a start that never answers holds no failure for long.
inline constexpr auto kPlaybackStartHold = std::chrono::seconds(30);

// A due-time on the toolkit clock, looked at by the render thread each frame.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period = std::chrono::seconds(1));
  // True once per period that has passed since the last true (or the start).
  bool Ticked();
  void Reset();

 private:
  std::chrono::nanoseconds period_;
  common::Clock::TimePoint next_;
};

struct themeChangeRequest {
  Theme theme;
  std::optional<ScreenChangeRequest> target;
  // Becomes the process's hue shift on the render thread before the rebuild.
  std::optional<double> hue;
  // Rebuilds into the screen shown then, with the data it was entered with.
  bool inPlace = false;
};

// What the pause wait needs of the playback.
class printPauser {
 public:
  virtual ~printPauser() = default;
  virtual common::Result<modules::gcode_player::Status> GetStatus() = 0;
  virtual common::Status SendPause() = 0;
};

// The long requests that a screen starts for the user and whose outcome must reach the
// user wherever they are by then (a data reset, a backup saved or loaded): at most one of
// each name runs, on a task of its own that reports the outcome itself through the
// manager (a notice, a rebuild of the interface), so leaving the screen, or a theme
// rebuild that makes the screen anew, loses no outcome. A screen entered while its
// request runs shows it as busy.
class LongRequests {
 public:
  // Any task: since when (toolkit clock) the request `name` runs; none when it does not.
  std::optional<common::Clock::TimePoint> RunningSince(const std::string& name) const;
  // Any task: runs `work` on a task of its own unless a request `name` runs (false then).
  bool Start(const std::string& name, std::function<void()> work);

 private:
  struct state {
    mutable std::mutex mu;
    std::map<std::string, common::Clock::TimePoint> running;
  };
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

class ScreenManager : public serverside_notifications::ScreenRequests {
 public:
  explicit ScreenManager(glimra::Glimra* glim);
  ~ScreenManager() override;
  ScreenManager(const ScreenManager&) = delete;
  ScreenManager& operator=(const ScreenManager&) = delete;

  // Render thread, once: builds the table and the overlays and enters screen 0.
  void Start(double width, double height);
  // Ends the manager's background tasks; the program never needs it, tests do.
  void Stop();

  // ---- Any task ----
  // -1 asks for the home screen; other ids outside the table are ignored. Waits while
  // five changes are queued, except on the render thread, which drops the change then.
  void RequestScreen(ScreenIndex id, std::any data) override;
  void RequestHome() override;
  // 9 while a procedure shows its form, 6 while a job is loaded, 1 when idle, 42 when
  // the playback cannot be read or no answer comes within 2 s.
  ScreenIndex GetHomeScreen() override;
  // The last call before the next frame wins. `hue`, when given, becomes the process's
  // hue shift first: themed images read it while the rebuild makes them.
  void RequestThemeChange(Theme theme, std::optional<ScreenChangeRequest> target = std::nullopt,
                          std::optional<double> hue = std::nullopt);
  // The same, leaving the user on the screen shown at that frame: for a theme whose store
  // was confirmed after the user had left the screen that asked for it.
  void RequestThemeChangeInPlace(Theme theme, std::optional<double> hue = std::nullopt);
  shared_localization::Record GetLocale() override { return locale.GetLocalization(); }
  bool NoticesIdle() override { return notify.Idle(); }
  // Reads the snow setting on a task (within 5 s) and applies it when it is readable.
  void ReloadSnowSetting();

  // ---- Render thread ----
  void CreateScreensList();
  void setScreensaverData(const ScreensaverData& data);
  void setScreensaverPrinterType(std::uint32_t type);
  // True when maintenance may run now; otherwise the notice is queued. Any task but the
  // render thread: waits for one status request (at most kMaintenanceCheckLimit).
  bool allowMaintenance();
  // Runs `start` at once, refuses with the notice, or offers to pause the print first,
  // by the procedure's print availability (2 during a print, 1 while paused, 0 never).
  // Any task but the render thread; waits for one status request (at most
  // kMaintenanceCheckLimit; no answer counts as a failed request).
  void startServiceWhenAllowed(int availability, std::function<void()> start);
  // Asks to pause the print; on confirmation pauses it and runs `then` on the pause task.
  void offerPrintPause(const std::string& message, std::function<void()> then);
  void SetDashboardActive(bool active);
  void CloseDashboard();
  void QueueNotify(notifications::Notification n) { notify.QueueNotify(std::move(n)); }
  // Any task: fires when the manager stops; the end of a wait that outlives every screen.
  const widgets::tasks::Stop& Lifetime() const { return stop_; }
  // Any task: the print screen has told this end of the playback itself (it offers the
  // copy fallback, or says the job was not prepared); the watch does not tell it again.
  void PlaybackEndTold(int exitReason, const std::string& error);
  // Any task: runs `start`, a screen's own start of a print, and gives its answer. The
  // player's status shows a refused start as the last playback's end, and the refusal is
  // the starting screen's to tell: a new end the watch reads while `start` runs is held
  // back (for at most kPlaybackStartHold), and told after only when it is not the refusal
  // `start` returned.
  common::Status StartOwnPlayback(const std::function<common::Status()>& start);
  // How long the playback watch waits between two reads of the playback's status.
  std::chrono::milliseconds PlaybackWatchPeriod{500};

  // The per-frame work (the registered callback calls it).
  void frame(double dt, Point2D size);

  // ---- What screens use directly ----
  notifications::NotificationsManager notify;
  std::unique_ptr<widgets::pull_down::PullDown> pdMenu;
  glimra::Glimra* Glimra = nullptr;
  shared_localization::Localization locale;
  bool maintenanceDisabled = false;
  std::unique_ptr<glimra::autotest::AutoTestServer> AutoTest;
  bool Tranquilizator = false;
  // The table's maker; null makes the real table.
  ScreenTableFactory TableFactory;
  // The system screens' requests whose outcome the manager, not the screen visit, takes.
  LongRequests longRequests;

  // ---- State, for tests and screens ----
  ScreenIndex CurrentScreenId() const { return currentScreenId_.load(); }
  Screen* CurrentScreen() const { return currentScreen_.get(); }
  const ScreenTable& Screens() const { return screens_; }
  const std::shared_ptr<glimra::GridLayout>& FakeRoot() const { return fakeRoot_; }
  const Theme& CurrentTheme() const { return theme_; }
  Point2D ScreenSize() const { return screenSize_; }
  const ScreensaverData& ScreenSaverData() const { return screenSaverData_; }
  widgets::screensaver::ScreenSaverOverlay& ScreenSaver() { return screenSaver_; }
  const std::shared_ptr<widgets::snow::SnowOverlay>& Snow() const { return snow_; }
  bool SnowEnabled() const { return snowEnabled_.load(); }
  std::size_t QueuedRequests() const { return screenRequests_->Size(); }
  const std::string& PrinterNetName() const { return printerNetName_; }
  bool IsPausingPrint() const { return isPausingPrint_.load(); }
  // The screensaver's settings: enabled and the idle time-out. Tasks only.
  static std::pair<bool, std::chrono::nanoseconds> ReadScreensaverSettings();
  // A change is waiting for its answers from the server.
  bool ChangePending() const { return pendingChange_.has_value(); }

 private:
  // What a change learnt from the server before the render thread carries it out.
  struct changeAnswers {
    std::optional<bool> maintenanceUnavailable;  // guarded screens only
    std::optional<std::pair<bool, std::chrono::nanoseconds>> screensaver;  // screens 1 and 6
  };
  struct pendingChange {
    ScreenChangeRequest request;
    bool forced = false;
    bool fallback = false;  // a refused target must still leave a screen (theme rebuild)
    std::shared_ptr<common::Channel<changeAnswers>> answers;
  };

  // Starts a change: asks the server on a task for what the change needs and carries it
  // out when the answers come (at once when it needs none). `knownMaintenance` is an answer
  // of the maintenance check already at hand.
  void changeScreen(ScreenIndex previous, ScreenIndex id, const std::any& data, bool forced = false,
                    bool fallback = false, std::optional<bool> knownMaintenance = std::nullopt);
  // Render thread: the change with its answers; false when it was refused.
  bool carryOutChange(const ScreenChangeRequest& request, bool forced, const changeAnswers& answers);
  // Render thread: carries out the pending change once its answers are in; true then.
  bool finishPendingChange();
  void rebuildForTheme(themeChangeRequest change);
  std::optional<themeChangeRequest> takeThemeChange();
  void maintenancePoll(double dt);
  // Render thread: takes the watch's status and starts the next read when it is due.
  void playbackWatch();
  void tellPlaybackEnd(const modules::gcode_player::Status& s, std::chrono::steady_clock::time_point askedAt);
  void addOverlays();
  void ensureFakeRoot();
  void startPrinterNameUpdates();
  void exitCurrentScreen();
  bool onRenderThread() const;
  std::vector<std::shared_ptr<glimra::Button>> obstacleButtons();

  std::atomic<bool> isPausingPrint_{false};
  std::optional<pendingChange> pendingChange_;
  std::shared_ptr<common::Channel<bool>> maintenanceUpdates_;
  double maintenancePollDelay_ = 0;
  bool maintenancePolling_ = false;
  ScreenTable screens_;
  Point2D screenSize_;
  std::shared_ptr<Screen> currentScreen_;
  std::any currentData_;  // the data the current screen was entered with
  std::atomic<ScreenIndex> currentScreenId_{0};
  std::shared_ptr<glimra::GridLayout> fakeRoot_;
  Theme theme_;
  std::shared_ptr<common::Channel<ScreenChangeRequest>> screenRequests_ =
      std::make_shared<common::Channel<ScreenChangeRequest>>(kScreenRequestCapacity);
  std::mutex themeMu_;
  std::optional<themeChangeRequest> pendingThemeChange_;
  std::shared_ptr<serverside_notifications::ServersideNotifications> serversideNotify_;
  widgets::screensaver::ScreenSaverOverlay screenSaver_;
  glimra::ElementPtr screenSaverInput_;
  ScreensaverData screenSaverData_;
  std::shared_ptr<widgets::snow::SnowOverlay> snow_;
  std::shared_ptr<std::atomic<bool>> snowEnabledShared_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HomePorts> homePorts_ = std::make_shared<HomePorts>();
  std::atomic<bool>& snowEnabled_ = *snowEnabledShared_;
  std::string printerNetName_;
  std::uint32_t printerType_ = 0;
  widgets::tasks::Queue<bool> printerNameRequests_;
  widgets::tasks::Queue<std::string> printerNameUpdates_;
  Ticker printerNamePollTicker_{std::chrono::seconds(10)};
  widgets::tasks::Stop stop_ = widgets::tasks::NewStop();
  // Read by tasks that ask for a screen while the render thread sets it each frame.
  std::atomic<std::thread::id> renderThread_;
  // The panic screen's watchdog of the current table; a new table stops the old one.
  widgets::tasks::Stop watchdogStop_;

  // What the playback watch last saw of the playback's end: none before its first status
  // (what was there before the interface came up is no news), `playing` while a playback
  // runs (the end that follows is news whatever it says).
  struct playbackEnd {
    int reason = 0;
    std::string error;
    bool playing = false;
    bool operator==(const playbackEnd&) const = default;
  };
  std::optional<playbackEnd> lastEnd_;
  // A read's status, or none when it could not be read.
  widgets::tasks::Queue<std::optional<modules::gcode_player::Status>> playbackStatuses_ =
      widgets::tasks::NewQueue<std::optional<modules::gcode_player::Status>>();
  bool playbackAsked_ = false;
  // When the read under way began (one at a time).
  std::chrono::steady_clock::time_point playbackAskedAt_;
  std::chrono::steady_clock::time_point nextPlaybackRead_;
  // The end the print screen told itself, and when, until the watch has seen it (or a
  // playback read after it).
  std::mutex toldMu_;
  std::optional<std::pair<int, std::string>> toldEnd_;
  std::chrono::steady_clock::time_point toldAt_;
  // The screens' starts on their way, and when the last of them went out (under toldMu_).
  int startsOut_ = 0;
  std::chrono::steady_clock::time_point startOutAt_;
};

// ---- Shared screen operations ----

// Sends the pause and waits, every 500 ms for at most 120 s, until the print is paused or
// has ended.
common::Status waitForPrintPause(printPauser& pauser);
// The heading row grid of a standard white frame ("antiscroll_3" > margin > grid > grid),
// or none when the frame is built otherwise.
std::shared_ptr<glimra::GridLayout> pickHeadingRow(const glimra::ElementPtr& frame);
// Shows (168 px wide) or hides (0 px) an option button of the heading row.
void setHeadingOptionVisible(const std::shared_ptr<glimra::GridLayout>& row,
                             const std::shared_ptr<glimra::Button>& button, bool visible);
// Whether maintenance is not available now: the playback cannot be read (within
// kMaintenanceCheckLimit) or has a job. Tasks only.
bool maintenanceUnavailable();

}  // namespace varnod::gui::screens
