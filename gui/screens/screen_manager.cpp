/*
 * Switches the interface from one screen to another and drives the current one once per frame.
 * Requests wait in a queue; frame takes one, changeScreen carries it out at once or first sends a
 * task to ask the server, and carryOutChange swaps the screens. Questions to the modules run on
 * tasks that answer through channels, and a later frame picks the answers up, so drawing goes on
 * meanwhile. The same frame watches the playback for failed starts and polls whether maintenance
 * is allowed. Start creates the queues and the screen table that frame relies on, so it must run
 * first.
 */
#include "gui/screens/screen_manager.h"

#include <cmath>

#include "gui/glimra/separator.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/panic.h"
#include "gui/screens/screen_table.h"
#include "gui/widgets/dbg/dbg.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/blocking_calls.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/meridan_connect/api_client/meridan_connect_client.h"
#include "server/modules/meridan_connect/models/models.h"
#include "server/modules/settings/api_client/settings_api_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;

inline constexpr char kNotice[] = "Уведомление";
inline constexpr char kNotDuringPrint[] = "Во время печати это недоступно";
inline constexpr char kServicesOnlyPaused[] =
    "Сервисные операции доступны только вне печати или в состоянии паузы. После их проведения печать можно будет "
    "возобновить с места остановки на главном экране принтера.";
inline constexpr auto kPauseLimit = 120s;
inline constexpr auto kPausePoll = 500ms;
// How long a freed manager waits for the screens' tasks (each waits on a module call).
inline constexpr std::chrono::milliseconds kTasksEndWithin = 10s;
inline constexpr int kObstacleDepth = 64;
inline constexpr auto kSnowSettingLimit = 5s;
// A printer-name poll ends before the next one is due.
inline constexpr auto kPrinterNameLimit = 10s;
// The pause's own requests; the wait for the pause has its limit of 120 s besides.
inline constexpr auto kPauseRequestLimit = 10s;
// What a refused pause says when the playback gave no reason of its own.
inline constexpr char kPauseFailedText[] = "Печать продолжается. Повторите попытку.";

// Turns a limit into a point in time counted from this call, so it has to be called anew for each
// request and not once for several.
requests::Deadline In(std::chrono::nanoseconds limit) { return std::chrono::steady_clock::now() + limit; }

// The service procedure lists, settings, printer information, nozzle selection, backup,
// backup selection, data reset and firmware update.
bool IsMaintenanceScreen(ScreenIndex id) {
  // Entering one of these asks the player first whether a job is loaded, and maintenancePoll goes
  // on asking while one is shown.
  switch (id) {
    case si::kServicesSelector:
    case si::kServicesInCategorySelector:
    case si::kSettings:
    case si::kAboutPrinter:
    case si::kNozzleSelection:
    case si::kBackup:
    case si::kBackupSelector:
    case si::kReset:
    case si::kFirmwareUpdate:
      return true;
    default:
      return false;
  }
}

// Of those, the ones not entered at all while a job is loaded.
bool IsRefusedDuringPrint(ScreenIndex id) {
  // The remaining four maintenance screens open during a print too, with maintenanceDisabled set.
  return id == si::kNozzleSelection || id == si::kBackup || id == si::kBackupSelector || id == si::kReset ||
         id == si::kFirmwareUpdate;
}

notifications::Notification NotDuringPrintNotice() {
  return notifications::Notification{kNotice, kNotDuringPrint, "", {"Ок"}, nullptr};
}

// setScreensaverData drops a record that compares equal here. A field added to ScreensaverData
// must be compared as well, or a change in that field alone would never reach the screensaver.
bool SameScreensaverData(const ScreensaverData& a, const ScreensaverData& b) {
  return a.Progress == b.Progress && a.IsPrinting == b.IsPrinting && a.PrintStatus == b.PrintStatus &&
         a.TaskName == b.TaskName && a.PrinterNetName == b.PrinterNetName && a.PrinterType == b.PrinterType &&
         a.TimeRemaining == b.TimeRemaining;
}

void CollectButtons(const g::ElementList& list, int depth, std::vector<std::shared_ptr<g::Button>>& out) {
  // Bounds the recursion: obstacleButtons starts at depth 1, so 64 levels are searched and
  // anything deeper is left out.
  if (depth > kObstacleDepth) return;
  for (const auto& e : list) {
    if (!e) continue;
    // A button marked Passthrough is no obstacle itself, but its children are still searched
    // below.
    if (auto b = std::dynamic_pointer_cast<g::Button>(e); b && !b->Passthrough) out.push_back(b);
    CollectButtons(e->GetChildren(), depth + 1, out);
  }
}

// Each request of the pause ends within `limit`: the wait for the pause polls again.
class PlaybackPauser : public printPauser {
 public:
  PlaybackPauser(modules::gcode_player::GCodePlayerApiClient client, std::chrono::nanoseconds limit)
      : client_(client), limit_(limit) {}
  common::Result<modules::gcode_player::Status> GetStatus() override {
    // The deadline lasts as long as this object, so each request gets the full limit anew, however
    // long the wait for the pause has been going on.
    const requests::CallDeadline deadline(In(limit_));
    return client_.GetStatus();
  }
  common::Status SendPause() override {
    const requests::CallDeadline deadline(In(limit_));
    return client_.SendPause();
  }

 private:
  modules::gcode_player::GCodePlayerApiClient client_;
  std::chrono::nanoseconds limit_;
};

}  // namespace

inline constexpr common::ErrorKind kPauseError{"print pause"};

// ---- Ticker ----

Ticker::Ticker(std::chrono::nanoseconds period) : period_(period) { Reset(); }

void Ticker::Reset() { next_ = g::ToolkitClock().Now() + period_; }

// Says true at most once per call, however many periods have passed, and keeps to the original
// rhythm. With a period of 1 s, a tick due at 10 s and a call at 13.5 s, it returns true once and
// the next tick is due at 14 s. The period must be above zero, or the loop would not end.
bool Ticker::Ticked() {
  const auto now = g::ToolkitClock().Now();
  if (now < next_) return false;
  while (next_ <= now) next_ += period_;
  return true;
}

// ---- Life ----

ScreenManager::ScreenManager(g::Glimra* glim) : Glimra(glim) {}

ScreenManager::~ScreenManager() {
  // Stop comes before the wait because it fires the stop signal and closes the queue that
  // long-lived tasks are waiting on; without it they would use up the whole limit.
  Stop();
  // The screens' tasks hold the manager, to ask for a screen or queue a notification
  // when a module answers: it stays until they have ended, within a bound.
  if (!widgets::tasks::WaitIdle(kTasksEndWithin)) {
    GUI_LOGF("screen manager: %d tasks still running after %d ms", widgets::tasks::Running(),
             static_cast<std::int64_t>(kTasksEndWithin.count()));
  }
}

void ScreenManager::Stop() {
  stop_->Fire();
  pendingChange_.reset();
  if (serversideNotify_) serversideNotify_->Stop();
  // Ends the printer-name task, whose loop runs for as long as Recv delivers requests.
  if (printerNameRequests_) printerNameRequests_->Close();
  if (pdMenu) pdMenu->Close();
  if (AutoTest) AutoTest->Stop();
  // The current screen is told to stop its work while currentScreen_ still points to it; after the
  // reset there would be nobody to tell.
  exitCurrentScreen();
  currentScreen_.reset();
  screens_.clear();
}

// The id is stored by Start and again by each frame, so this follows whichever thread does the
// drawing.
bool ScreenManager::onRenderThread() const { return std::this_thread::get_id() == renderThread_.load(); }

void ScreenManager::Start(double width, double height) {
  // For as long as this object lives, the thread counts as one that must not block on a module
  // call; GetHomeScreen asks for this mark.
  const requests::NoBlockingCallsHere renderThread;
  renderThread_ = std::this_thread::get_id();
  if (Glimra) AutoTest = std::make_unique<g::autotest::AutoTestServer>(*Glimra);
  theme_ = theme::gThemeStockWithHueShift(0);
  pdMenu = std::make_unique<widgets::pull_down::PullDown>();
  serversideNotify_ = serverside_notifications::ServersideNotifications::SetupAndRun(
      [this](notifications::Notification n) { notify.QueueNotify(std::move(n)); }, this);
  screenSize_ = {width, height};
  CreateScreensList();
  if (Glimra) {
    addOverlays();
    Glimra->AddLayoutUpdateCallback([this](double dt, Point2D size) { frame(dt, size); });
  }
  startPrinterNameUpdates();
  screenSaverData_ = ScreensaverData{};
  screenSaver_.SetData(screenSaverData_);
  // Slot 0 needs no answer from the server, so with the slot filled the change is carried out
  // within this call and a screen is current when Start returns.
  changeScreen(si::kStartup, si::kStartup, {});
  ReloadSnowSetting();
}

// Runs at the start and again for each theme change. The table then lets go of its old screens, so
// what a screen keeps in its fields does not carry over to the new theme.
void ScreenManager::CreateScreensList() {
  screens_ = TableFactory ? TableFactory(*this) : CreateScreenTable(*this);
  // Each table's panic screen watches the crash handler from the start.
  if (screens_.size() > si::kPanic) {
    if (auto panic = std::dynamic_pointer_cast<PanicHandler>(screens_[si::kPanic])) panic->PanicHandlerWatchdog();
  }
}

// The z values set the stacking: snow at 5000 lies below the notices at 9999, the screensaver at
// 10000 covers both, and its input layer at 10001 is on top. A theme change clears the root, so
// this is called again afterwards.
void ScreenManager::addOverlays() {
  Glimra->AddElementToRoot(g::WithZ(notify.Create(screenSize_, theme_, Glimra), 9999));
  Glimra->AddElementToRoot(g::WithZ(screenSaver_.Create(screenSize_), 10000));
  screenSaverInput_ = screenSaver_.CreateActivityLayer(screenSize_);
  screenSaverInput_->SetOpacity(1);
  screenSaverInput_->SetPosition({0, 0});
  screenSaverInput_->SetSize(screenSize_);
  Glimra->AddElementToRoot(g::WithZ(screenSaverInput_, 10001));
  snow_ = std::make_shared<widgets::snow::SnowOverlay>(screenSize_, [this] { return obstacleButtons(); });
  snow_->SetEnabled(snowEnabled_.load());
  Glimra->AddElementToRoot(g::WithZ(snow_, 5000));
}

std::vector<std::shared_ptr<g::Button>> ScreenManager::obstacleButtons() {
  std::vector<std::shared_ptr<g::Button>> out;
  if (fakeRoot_) CollectButtons(fakeRoot_->Elements, 1, out);
  return out;
}

void ScreenManager::ensureFakeRoot() {
  if (fakeRoot_) return;
  // Element 0 is the place of the header and element 1 that of the screen's root. Separators fill
  // them until then, and carryOutChange takes a Separator in place 0 to mean that no header has
  // been built.
  fakeRoot_ = g::NewGridLayout({g::NewSeparator({}, {}), g::NewSeparator({}, {})}, {-1}, {kHeaderHeight, -1});
  fakeRoot_->SetSize(screenSize_);
  fakeRoot_->SetPosition({0, 0});
  if (Glimra) Glimra->AddElementToRoot(fakeRoot_);
}

// ---- Requests ----

void ScreenManager::RequestScreen(ScreenIndex id, std::any data) {
  if (id == si::kHome) {
    RequestHome();
    return;
  }
  if (id < 0 || id >= si::kTableLength) return;
  // The previous screen is the one current now, not the one current when the change is carried
  // out: two requests made from slot 1 before a frame runs both carry 1.
  ScreenChangeRequest r{currentScreenId_.load(), id, std::move(data)};
  if (onRenderThread()) {
    // Only the render thread empties the queue: waiting here would wait for ever.
    if (!screenRequests_->TrySend(std::move(r))) GUI_LOGF("screen request %d dropped: the queue is full", id);
    return;
  }
  // Any other thread may wait for room here, since the frames go on emptying the queue.
  screenRequests_->Send(std::move(r));
}

void ScreenManager::RequestHome() { RequestScreen(GetHomeScreen(), {}); }

// The decision runs on a task and the caller waits for it only up to the limit; without an answer
// by then the panic slot is home. The task shares ownership of the channel and the ports, so one
// that finishes late still writes to a live channel, and with room for one answer its TrySend has
// no need to wait.
ScreenIndex ScreenManager::GetHomeScreen() {
  if (requests::BlockingCallsForbiddenHere()) requests::CheckBlockingCall("home decision (waits up to 2 s)");
  auto answer = std::make_shared<common::Channel<ScreenIndex>>(1);
  widgets::tasks::Start("home decision", [answer, ports = homePorts_] { (void)answer->TrySend(DecideHome(*ports)); });
  return answer->RecvFor(kHomeDecisionLimit).value_or(si::kPanic);
}

void ScreenManager::RequestThemeChange(Theme theme, std::optional<ScreenChangeRequest> target,
                                       std::optional<double> hue) {
  // Only the latest theme request is kept: a second one made before the next frame replaces the
  // first, its target included.
  std::lock_guard lock(themeMu_);
  pendingThemeChange_ = themeChangeRequest{theme, std::move(target), hue};
}

// The last field marks the change as in place: the rebuild opens the current screen again with the
// data it was last given.
void ScreenManager::RequestThemeChangeInPlace(Theme theme, std::optional<double> hue) {
  std::lock_guard lock(themeMu_);
  pendingThemeChange_ = themeChangeRequest{theme, std::nullopt, hue, true};
}

std::optional<themeChangeRequest> ScreenManager::takeThemeChange() {
  std::lock_guard lock(themeMu_);
  std::optional<themeChangeRequest> out;
  // The swap empties the pending slot under the lock, so a request is taken once, and one arriving
  // later waits for the next frame.
  out.swap(pendingThemeChange_);
  return out;
}

void ScreenManager::ReloadSnowSetting() {
  // The task captures the shared flag and not the manager. A failed read, a missing entry or a
  // value that is not a boolean leaves the flag as it was.
  widgets::tasks::Start("snow setting", [enabled = snowEnabledShared_] {
    const requests::CallDeadline deadline(In(kSnowSettingLimit));
    auto list = modules::settings::CreateSettingsApiClient().GetAllSettings();
    if (!list) return;
    const auto* entry = FindSetting(*list, "snow_effect");
    if (entry && entry->Value.is_boolean()) enabled->store(entry->Value.get<bool>());
  });
}

// Starts from enabled and 60 s, and each setting replaces its default only if it is present and of
// the right type. One bad entry therefore does not spoil the other.
std::pair<bool, std::chrono::nanoseconds> ScreenManager::ReadScreensaverSettings() {
  bool enabled = true;
  std::chrono::nanoseconds timeout = 60s;
  auto list = modules::settings::CreateSettingsApiClient().GetAllSettings();
  if (!list) return {enabled, timeout};
  if (const auto* e = FindSetting(*list, "screensaver_enabled"); e && e->Value.is_boolean()) {
    enabled = e->Value.get<bool>();
  }
  if (const auto* e = FindSetting(*list, "screensaver_timeout_minutes"); e && e->Value.is_number()) {
    const double minutes = e->Value.get<double>();
    // Values outside 1 to 60 minutes keep the default of 60 s: 0.5 and 61 are ignored, while 2.5
    // gives 150 s.
    if (!std::isnan(minutes) && minutes >= 1 && minutes <= 60) {
      timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::ratio<60>>(minutes));
    }
  }
  return {enabled, timeout};
}

// ---- Screensaver data ----

void ScreenManager::setScreensaverData(const ScreensaverData& given) {
  // The printer's name and type are the manager's own (its name poll, the standby
  // screen's printer read): the screens hand over their print data without them.
  ScreensaverData data = given;
  data.PrinterNetName = printerNetName_;
  data.PrinterType = printerType_;
  // Compared only after the name and type are filled in. The record as given lacks them and would
  // differ from the stored one on each call.
  if (SameScreensaverData(data, screenSaverData_)) return;
  screenSaverData_ = data;
  screenSaver_.SetData(screenSaverData_);
}

void ScreenManager::setScreensaverPrinterType(std::uint32_t type) {
  if (type == printerType_) return;
  printerType_ = type;
  // Written into the stored record too, so that the next comparison in setScreensaverData starts
  // from the new type.
  screenSaverData_.PrinterType = type;
  screenSaver_.SetData(screenSaverData_);
}

void ScreenManager::SetDashboardActive(bool active) {
  if (pdMenu) pdMenu->SetActive(active);
}

void ScreenManager::CloseDashboard() {
  if (pdMenu) pdMenu->RequestClose();
}

// ---- The printer's name ----

void ScreenManager::startPrinterNameUpdates() {
  printerNameRequests_ = widgets::tasks::NewQueue<bool>();
  printerNameUpdates_ = widgets::tasks::NewQueue<std::string>();
  printerNamePollTicker_.Reset();
  // One long-lived task answers each queued request with one status read. It holds the two queues
  // and not the manager, and the names it reads are taken up by frame.
  widgets::tasks::Start("printer name", [requests = printerNameRequests_, updates = printerNameUpdates_] {
    int port = modframe::ResolveModule(modules::meridan_connect::kModuleName, In(kPrinterNameLimit));
    while (requests->Recv()) {
      const varnod::requests::CallDeadline deadline(In(kPrinterNameLimit));
      auto status = modules::meridan_connect::MeridanConnectApiClient{port}.GetStatus();
      if (status) {
        (void)updates->TrySend(status->printer_name);
      } else {
        // After a failed read the module's port is looked up again, in case it now answers on
        // another one. No name is sent, so the last known one stays on show.
        port = modframe::ResolveModule(modules::meridan_connect::kModuleName, In(kPrinterNameLimit));
      }
    }
  });
  (void)printerNameRequests_->TrySend(true);
}

// ---- The frame ----

void ScreenManager::frame(double dt, Point2D size) {
  const requests::NoBlockingCallsHere renderThread;
  renderThread_ = std::this_thread::get_id();
  if (auto change = takeThemeChange()) {
    screenSize_ = size;
    // The rebuild replaces the whole element tree, so this frame ends here and the next one works
    // on the new tree.
    rebuildForTheme(std::move(*change));
    return;
  }
  if (size != screenSize_) {
    screenSize_ = size;
    if (fakeRoot_) {
      fakeRoot_->SetSize(size);
      fakeRoot_->RequestLayoutUpdate();
      if (auto menu = std::dynamic_pointer_cast<g::PullDownMenu>(g::PickElementByID(fakeRoot_->Elements, "pull_down_menu"))) {
        menu->SetMenuSize(size);
      }
    }
    if (screenSaverInput_) screenSaverInput_->SetSize(size);
  }
  // A change waiting for the server holds the queue: changes are carried out one at a
  // time, in the order they were asked for.
  const bool changed = pendingChange_ && finishPendingChange();
  // After a theme rebuild there may be no current screen until its change has its answers. The
  // pending change is looked at before this return; otherwise that first screen could never
  // arrive.
  if (!currentScreen_) return;
  // A frame that has just finished a change takes no new request, so the new screen gets an Update
  // before the next change begins.
  if (!pendingChange_ && !changed) {
    if (auto request = screenRequests_->TryRecv()) changeScreen(request->PrevScreenID, request->ID, request->Data);
  }
  maintenancePoll(dt);
  playbackWatch();
  // Read after the change above, which may have put another header or root in place.
  const g::ElementList children = fakeRoot_ ? fakeRoot_->Elements : g::ElementList{};
  notify.Update(dt, size, children);
  if (currentScreen_) currentScreen_->Update(dt, size, children);
  if (pdMenu) pdMenu->Update(dt, size, children);
  if (printerNamePollTicker_.Ticked()) (void)printerNameRequests_->TrySend(true);
  if (auto name = printerNameUpdates_->TryRecv()) {
    printerNetName_ = *name;
    screenSaverData_.PrinterNetName = *name;
    screenSaver_.SetData(screenSaverData_);
  }
  screenSaver_.Update(dt, size, children);
  if (snow_) {
    snow_->SetEnabled(snowEnabled_.load());
    snow_->Update(dt, size);
  }
}

void ScreenManager::exitCurrentScreen() {
  // Screens without ScreenWithExit are passed over, and with no current screen the cast gives null
  // and nothing happens.
  if (auto* withExit = dynamic_cast<ScreenWithExit*>(currentScreen_.get())) withExit->OnScreenExit();
}

// Works out what must be asked before the change. `forced` skips the maintenance check and the
// hold of the panic screen, `fallback` asks for another screen if the target is refused, and
// `knownMaintenance` brings an answer the caller already has, so that the player is not asked
// twice.
void ScreenManager::changeScreen(ScreenIndex previous, ScreenIndex id, const std::any& data, bool forced, bool fallback,
                                 std::optional<bool> knownMaintenance) {
  const ScreenChangeRequest request{previous, id, data};
  const bool guarded = !forced && IsMaintenanceScreen(id) && !knownMaintenance;
  const bool valid = id >= 0 && id < static_cast<ScreenIndex>(screens_.size()) && screens_[static_cast<std::size_t>(id)] &&
                     (forced || !Tranquilizator);
  const bool language = valid && id != si::kStartup;
  const bool saver = valid && (id == si::kStandby || id == si::kPrint) && Glimra;
  // Slot 13 needs the maintenance answer and the language, slot 6 the language and the screensaver
  // settings. Slot 0 needs none of them, nor does an empty slot without a guard, and such a change
  // is settled within this call.
  if (!guarded && !language && !saver) {
    changeAnswers answers;
    answers.maintenanceUnavailable = knownMaintenance;
    if (!carryOutChange(request, forced, answers) && fallback) {
      changeScreen(previous, Tranquilizator ? si::kPanic : si::kStandby, {}, true);
    }
    return;
  }
  // The render thread goes on drawing the screen being left while a task asks the server;
  // the change is carried out in the frame its answers arrive. Each question has the
  // change's deadline, and one that goes unanswered counts as failed.
  auto answers = std::make_shared<common::Channel<changeAnswers>>(1);
  // Each change has a channel of its own, so a late answer to a change that was dropped cannot be
  // taken for the answer to a newer one.
  pendingChange_ = pendingChange{request, forced, fallback, answers};
  widgets::tasks::Start("screen change", [answers, guarded, language, saver, knownMaintenance, locale = &locale, id] {
    const requests::CallDeadline deadline(In(kChangePreparationLimit));
    changeAnswers a;
    a.maintenanceUnavailable = knownMaintenance;
    if (guarded) a.maintenanceUnavailable = maintenanceUnavailable();
    // A change that will be refused needs neither the language nor the screensaver settings, so
    // both reads are skipped and the refusal arrives sooner.
    const bool refused = a.maintenanceUnavailable.value_or(false) && IsRefusedDuringPrint(id);
    if (!refused && language) locale->UpdateLocalization();
    if (!refused && saver) a.screensaver = ReadScreensaverSettings();
    (void)answers->TrySend(std::move(a));
  });
}

// True means that the answers arrived, not that the screen changed: a refused change returns true
// as well.
bool ScreenManager::finishPendingChange() {
  auto answers = pendingChange_->answers->TryRecv();
  if (!answers) return false;
  const pendingChange change = std::move(*pendingChange_);
  // Cleared before the change is carried out, because the fallback below may set a new pending
  // change, which a later reset would throw away.
  pendingChange_.reset();
  if (!carryOutChange(change.request, change.forced, *answers) && change.fallback && !currentScreen_) {
    // The target was refused (an empty slot, a guarded screen, the panic screen holding
    // the window): the interface must not stay without a screen.
    changeScreen(change.request.PrevScreenID, Tranquilizator ? si::kPanic : si::kStandby, {}, true);
  }
  return true;
}

// Everything that can refuse the change is checked before the old screen is touched, so false
// means that the user still sees the screen from before.
bool ScreenManager::carryOutChange(const ScreenChangeRequest& request, bool forced, const changeAnswers& answers) {
  const ScreenIndex previous = request.PrevScreenID;
  const ScreenIndex id = request.ID;
  const std::any& data = request.Data;
  if (!forced && IsMaintenanceScreen(id) && answers.maintenanceUnavailable) {
    // Set before Create runs, so that a screen being built can already go by this change's answer.
    maintenanceDisabled = *answers.maintenanceUnavailable;
    if (maintenanceDisabled && IsRefusedDuringPrint(id)) {
      notify.QueueNotify(NotDuringPrintNotice());
      return false;
    }
  }
  if (id < 0 || id >= static_cast<ScreenIndex>(screens_.size()) || !screens_[static_cast<std::size_t>(id)]) return false;
  // Looked at again here, since the flag may have been set while the task was waiting for the
  // server.
  if (!forced && Tranquilizator) return false;
  ensureFakeRoot();
  g::ElementPtr& header = fakeRoot_->Elements[0];
  const bool hasHeader = !std::dynamic_pointer_cast<g::Separator>(header);
  // The header is built on the first change to a slot from 1 up and then kept for later changes; a
  // theme rebuild, which drops the whole row layout, makes it anew.
  if (!hasHeader && id >= 1 && pdMenu) {
    header = pdMenu->CreatePullDown(
        theme_, screenSize_, [this](int index, std::any payload) { RequestScreen(index, std::move(payload)); }, &notify,
        Glimra);
  }
  // Off for the change itself. It is switched on again only at the end, for slots 1 and 6, once
  // their settings have been read.
  screenSaver_.Configure(false, 60s);
  // Entering the slot that is already current takes the same steps: the object is told to exit,
  // its root is freed and Create is called on it again.
  exitCurrentScreen();
  if (fakeRoot_->Elements[1]) fakeRoot_->Elements[1]->Free();
  currentScreen_ = screens_[static_cast<std::size_t>(id)];
  currentData_ = data;

  const bool headerShown = !std::dynamic_pointer_cast<g::Separator>(fakeRoot_->Elements[0]);
  Point2D offset{0, kHeaderHeight};
  // Undoes the collapsed header row that entering the start-up screen leaves behind.
  if (previous == si::kStartup) {
    fakeRoot_->Rows = {kHeaderHeight, -1};
    if (headerShown) {
      fakeRoot_->Elements[0]->SetSize({screenSize_.X, kHeaderHeight});
      fakeRoot_->Elements[0]->SetOpacity(1);
    }
  }
  // The language was refreshed from the server while the change waited for its answers.
  if (id == si::kStartup) {
    offset = {0, 0};
    fakeRoot_->Rows = {0, -1};
    if (headerShown) {
      fakeRoot_->Elements[0]->SetSize({0, 0});
      fakeRoot_->Elements[0]->SetOpacity(0);
    }
  }
  const Point2D size{screenSize_.X - offset.X, screenSize_.Y - offset.Y};
  g::ElementPtr root = currentScreen_->Create(size, theme_, previous, id, data);
  // A screen without a root gets an empty element, so the layout and the list of children never
  // hold a null in its place.
  if (!root) root = g::NewSeparator({}, {});
  fakeRoot_->Elements[1] = root;
  root->SetSize(size);
  root->SetPosition(offset);
  fakeRoot_->RequestLayoutUpdate();
  const auto* mock = DataAs<widgets::pull_down::ScreenMockReq>(data);
  // Arriving on a screen closes the pull-down menu, except when the change's data asks for a
  // certain menu state.
  if (!(mock && mock->PdMenuState) && headerShown && pdMenu) pdMenu->RequestClose();
  // Set only after Create, so a request that a screen makes while it is being created still names
  // the screen being left as the previous one.
  currentScreenId_ = id;
  if ((id == si::kStandby || id == si::kPrint) && answers.screensaver) {
    const auto [enabled, timeout] = *answers.screensaver;
    screenSaver_.Configure(enabled, timeout);
  }
  return true;
}

// Puts up the whole interface again in a new theme: the old screen is told to exit, menu, elements
// and table are replaced, and one change to the target follows. Without a target it opens slot 16
// as if coming from slot 30.
void ScreenManager::rebuildForTheme(themeChangeRequest change) {
  ScreenChangeRequest target =
      change.target.value_or(ScreenChangeRequest{si::kThemeSelector, si::kControlSystemsToggles, {}});
  // Taken before the current screen is let go below, as its id and data are what the rebuild has
  // to bring back.
  if (change.inPlace && currentScreen_) target = {currentScreenId_.load(), currentScreenId_.load(), currentData_};
  if (change.hue) theme::SetHueShift(*change.hue);
  exitCurrentScreen();
  currentScreen_.reset();
  currentScreenId_ = target.PrevScreenID;
  theme_ = change.theme;
  if (pdMenu) pdMenu->Close();
  if (Glimra) Glimra->ClearRoot();
  fakeRoot_.reset();
  if (Glimra && AutoTest && AutoTest->IsRunning()) Glimra->AddElementToRoot(g::WithZ(widgets::dbg::NewTouchDebug(), 99909999));
  // Queued requests and a change still waiting for answers are dropped, so the target below is the
  // only change left to carry out.
  while (screenRequests_->TryRecv()) {
  }
  pendingChange_.reset();
  if (Glimra) {
    addOverlays();
    screenSaver_.SetData(screenSaverData_);
  }
  pdMenu = std::make_unique<widgets::pull_down::PullDown>();
  CreateScreensList();
  // No screen is current at this point, so the fallback is asked for: a refused target would
  // otherwise leave the window empty.
  changeScreen(target.PrevScreenID, target.ID, target.Data, false, true);
}

// ---- The playback watch ----

void ScreenManager::PlaybackEndTold(int exitReason, const std::string& error) {
  std::lock_guard lock(toldMu_);
  toldEnd_.emplace(exitReason, error);
  toldAt_ = std::chrono::steady_clock::now();
}

common::Status ScreenManager::StartOwnPlayback(const std::function<common::Status()>& start) {
  // Counted out for as long as `start` runs, however it ends.
  struct outstanding {
    explicit outstanding(ScreenManager& sm) : sm(sm) {
      std::lock_guard lock(sm.toldMu_);
      ++sm.startsOut_;
      // The time of the latest start, from which tellPlaybackEnd measures how long it may hold
      // back a new end.
      sm.startOutAt_ = std::chrono::steady_clock::now();
    }
    ~outstanding() {
      std::lock_guard lock(sm.toldMu_);
      --sm.startsOut_;
    }
    outstanding(const outstanding&) = delete;
    outstanding& operator=(const outstanding&) = delete;
    ScreenManager& sm;
  };
  const outstanding mark(*this);
  common::Status st = start();
  if (!st) {
    // What the player's status reports for a refused start: the refusal's code and words.
    const requests::RequestError refused = requests::CastToRequestError(st.error());
    // Recorded while the start is still counted as outstanding, since `mark` ends only on return.
    // A status judged in between finds either the start on its way or the refusal already told.
    PlaybackEndTold(refused.InitialCode, refused.Message);
  }
  return st;
}

void ScreenManager::playbackWatch() {
  // The outer optional says whether an answer has arrived, the inner one whether the status could
  // be read. Either kind of answer allows the next read.
  if (auto answer = playbackStatuses_->TryRecv()) {
    playbackAsked_ = false;
    if (*answer) tellPlaybackEnd(**answer, playbackAskedAt_);
  }
  // The start-up screen waits for the server; the first status read after it is what the
  // printer said before the interface came up.
  if (currentScreenId_.load() == si::kStartup || playbackAsked_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextPlaybackRead_) return;
  // Counted from now and not from when the read was due, so reads missed during a long frame are
  // not made up for.
  nextPlaybackRead_ = now + PlaybackWatchPeriod;
  // One read at a time, on a task, within the home decision's limit: a server that hangs
  // holds no frame and gathers no tasks.
  playbackAsked_ = true;
  playbackAskedAt_ = now;
  widgets::tasks::Start("playback watch", [ports = homePorts_, out = playbackStatuses_] {
    const requests::CallDeadline deadline(In(kHomeDecisionLimit));
    auto status = ports->player.ReadState(
        [](int port) { return modules::gcode_player::GCodePlayerApiClient{port}.GetStatus(); });
    // A status that cannot be read says nothing of the end; the next read comes as usual.
    (void)out->TrySend(status ? std::optional(std::move(*status)) : std::nullopt);
  });
}

void ScreenManager::tellPlaybackEnd(const modules::gcode_player::Status& s,
                                    std::chrono::steady_clock::time_point askedAt) {
  // A playing status is reduced to one fixed value, so that leftover end fields in it do not count
  // as a change.
  const playbackEnd now = s.is_playing ? playbackEnd{0, {}, true} : playbackEnd{s.last_exit_reason, s.last_error, false};
  // The first status only sets the mark to compare with. If the reads give an end with reason 3,
  // then playing, then the same end again, the first is silent, the second is news without a
  // notice, and the third is news and is told.
  const bool news = lastEnd_ && *lastEnd_ != now;
  std::optional<std::pair<int, std::string>> told;
  {
    std::lock_guard lock(toldMu_);
    // A screen's start on its way: a new end may be its refusal, which that screen tells.
    // It stays news for the first read after the start's answer.
    if (news && !now.playing && startsOut_ > 0 && std::chrono::steady_clock::now() - startOutAt_ < kPlaybackStartHold) {
      return;
    }
    lastEnd_ = now;
    // A new playback makes what the print screen told of the last one stale; a playing
    // status asked for before the print screen told its end is older than that end.
    if (now.playing && toldAt_ < askedAt) toldEnd_.reset();
    // Taken out by the swap, so what a screen told silences one end and not a later one with the
    // same words.
    if (news && !now.playing) told.swap(toldEnd_);
  }
  if (!news || now.playing || now.error.empty()) return;
  if (told && *told == std::pair{now.reason, now.error}) return;
  // The print screen tells the end it sees itself (and offers to print without a copy);
  // it leaves for the standby screen only after telling it.
  if (currentScreenId_.load() == si::kPrint) return;
  notify.QueueNotify({.Title = "Ошибка",
                      .Subtitle = "Не удалось подготовить файл",
                      .Description = errorNoticeText(now.error, kNotPreparedText),
                      .Buttons = {"Понятно"},
                      .PressedCallbackChan = nullptr});
}

// ---- Long requests ----

std::optional<common::Clock::TimePoint> LongRequests::RunningSince(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->running.find(name);
  if (it == state_->running.end()) return std::nullopt;
  return it->second;
}

bool LongRequests::Start(const std::string& name, std::function<void()> work) {
  {
    std::lock_guard lock(state_->mu);
    // emplace does not overwrite: while a request of the same name runs, its start time stays, the
    // new work is not run and the caller gets false.
    if (!state_->running.emplace(name, g::ToolkitClock().Now()).second) return false;
  }
  widgets::tasks::Start("long " + name, [state = state_, name, work = std::move(work)] {
    // Takes the name out of the list however the work ends; a name left behind would block each
    // later start under it. The task shares ownership of the state, so the list exists until then.
    struct Done {
      const std::shared_ptr<LongRequests::state>& state;
      const std::string& name;
      ~Done() {
        std::lock_guard lock(state->mu);
        state->running.erase(name);
      }
    } done{state, name};
    work();
  });
  return true;
}

// ---- Maintenance ----

bool maintenanceUnavailable() {
  const requests::CallDeadline deadline(In(kMaintenanceCheckLimit));
  auto status = modules::gcode_player::CreateGCodePlayerApiClient().GetStatus();
  return !status || !status->reading_id.empty();
}

void ScreenManager::maintenancePoll(double dt) {
  const ScreenIndex current = currentScreenId_.load();
  // A change on its way decides what is shown next; the poll goes on after it.
  if (!IsMaintenanceScreen(current) || pendingChange_) return;
  if (maintenanceUpdates_) {
    if (auto answer = maintenanceUpdates_->TryRecv()) {
      maintenancePolling_ = false;
      // Only a changed answer acts. When a job gets loaded, slot 28 gives way to slot 13, while
      // slot 7 is entered again so that it is built for the new state. The answer is passed along,
      // so the change does not ask for it again.
      if (*answer != maintenanceDisabled) {
        maintenanceDisabled = *answer;
        changeScreen(current, maintenanceDisabled && IsRefusedDuringPrint(current) ? si::kSettings : current, {}, false,
                     false, maintenanceDisabled);
      }
    }
  }
  maintenancePollDelay_ -= dt;
  if (maintenancePollDelay_ > 0) return;
  maintenancePollDelay_ = 0.5;
  if (!maintenanceUpdates_) maintenanceUpdates_ = std::make_shared<common::Channel<bool>>(1);
  // The delay has run out but the last question is still open: no second task is started, and the
  // next try comes half a second later.
  if (maintenancePolling_) return;
  maintenancePolling_ = true;
  widgets::tasks::Start("maintenance", [answers = maintenanceUpdates_] { (void)answers->TrySend(maintenanceUnavailable()); });
}

bool ScreenManager::allowMaintenance() {
  if (!maintenanceUnavailable()) return true;
  notify.QueueNotify(NotDuringPrintNotice());
  return false;
}

void ScreenManager::startServiceWhenAllowed(int availability, std::function<void()> start) {
  common::Result<modules::gcode_player::Status> status = common::Fail(common::Error("no status yet"));
  {
    // The inner block ends the deadline right after the status read; otherwise start() would run
    // under what is left of it.
    const requests::CallDeadline deadline(In(kMaintenanceCheckLimit));
    status = modules::gcode_player::CreateGCodePlayerApiClient().GetStatus();
  }
  if (status && !status->reading_id.empty()) {
    // While a job is loaded, 2 starts the procedure in any state and 0 refuses it with a notice.
    // Any other value needs a pause: a paused print lets it start at once, a running one brings up
    // the offer to pause.
    if (availability == 2) {
      start();
    } else if (availability == 0) {
      notify.QueueNotify(NotDuringPrintNotice());
    } else if (status->is_paused) {
      start();
    } else {
      offerPrintPause(kServicesOnlyPaused, std::move(start));
    }
    return;
  }
  start();
}

void ScreenManager::offerPrintPause(const std::string& message, std::function<void()> then) {
  // Asks no new question while a pause is under way. The flag is set only after the user agrees,
  // so two questions can still be open together, and the exchange in the task lets one of them go
  // on.
  if (isPausingPrint_.load()) return;
  auto answer = std::make_shared<common::Channel<int>>(1);
  notify.QueueNotify(notifications::Notification{"Сообщение", "Приостановить печать?", message,
                                                 {"Отменить", "Подтвердить"}, answer});
  widgets::tasks::Start("print pause", [this, answer, then = std::move(then)] {
    // Only "Подтвердить" pauses: a question another notice took away pauses nothing, and
    // a manager that stops takes it down.
    if (!notifications::AwaitAnswer(notify, answer, stop_).Is(1)) return;
    bool expected = false;
    if (!isPausingPrint_.compare_exchange_strong(expected, true)) return;
    // Clears the flag on each way out of the task, after a failed pause as well as after the
    // procedure's start.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false); }
    } clear{isPausingPrint_};
    // The home screen is asked for before the wait, so the user is taken there while the print
    // comes to its pause. Both the home decision and the wait block, which this task may do.
    RequestHome();
    PlaybackPauser pauser(modules::gcode_player::CreateGCodePlayerApiClient(), kPauseRequestLimit);
    if (auto st = waitForPrintPause(pauser); !st) {
      GUI_LOGF("cannot pause print: %v", st.error());
      notify.QueueNotify(
          notifications::Notification{"Ошибка", "Не удалось приостановить печать",
                                      errorNoticeText(st.error(), kPauseFailedText), {"Ок"}, nullptr});
      return;
    }
    then();
  });
}

common::Status waitForPrintPause(printPauser& pauser) {
  if (auto sent = pauser.SendPause(); !sent) {
    // A print that ended while its pause was offered has nothing to pause: the procedure
    // goes on. Any other refusal is the user's to hear.
    if (auto status = pauser.GetStatus(); status && status->reading_id.empty()) return common::Ok();
    return sent;
  }
  common::Clock& clock = g::ToolkitClock();
  // With 500 ms between reads, the 120 s allow about 240 of them at most. The deadline and the
  // sleep use the same clock and so advance together.
  const auto deadline = clock.Now() + kPauseLimit;
  while (clock.Now() < deadline) {
    auto status = pauser.GetStatus();
    // An empty reading id ends the wait too, as the print finished before it could pause. A failed
    // read is not an error here, only a reason to ask again.
    if (status && (status->is_paused || status->reading_id.empty())) return common::Ok();
    clock.SleepFor(kPausePoll);
  }
  // The limit is written out in this text, so a change to kPauseLimit has to be made here as well.
  return common::Fail(kPauseError, "печать не встала на паузу за 2m0s");
}

// ---- The heading row ----

std::shared_ptr<g::GridLayout> pickHeadingRow(const g::ElementPtr& frame) {
  auto outer = std::dynamic_pointer_cast<g::GridLayout>(g::PickElementByID({frame}, "antiscroll_3"));
  if (!outer || outer->Elements.empty()) return nullptr;
  auto margin = std::dynamic_pointer_cast<g::MarginLayout>(outer->Elements.front());
  if (!margin || margin->Elements.empty()) return nullptr;
  auto inner = std::dynamic_pointer_cast<g::GridLayout>(margin->Elements.front());
  if (!inner || inner->Elements.empty()) return nullptr;
  return std::dynamic_pointer_cast<g::GridLayout>(inner->Elements.front());
}

void setHeadingOptionVisible(const std::shared_ptr<g::GridLayout>& row, const std::shared_ptr<g::Button>& button,
                             bool visible) {
  // A hidden option takes no width, so the heading gets the room. Either pointer may be null, and
  // that part is then skipped.
  const double width = visible ? 168 : 0;
  if (button) {
    button->SetOpacity(visible ? 1 : 0);
    button->SetDisabled(!visible);
    // Sizes are touched only when they differ, so repeated calls with the same state ask for no
    // new layout. The button's inner element has its own size and is set along with it.
    if (button->GetSize().X != width) {
      const Point2D size{width, button->GetSize().Y};
      button->SetSize(size);
      if (button->Element_) button->Element_->SetSize(size);
    }
  }
  // A row with fewer than two columns has no place for the option and is left as it is.
  if (row && row->Columns.size() > 1 && row->Columns[1] != width) {
    row->Columns = {-1, width};
    row->RequestLayoutUpdate();
  }
}

}  // namespace varnod::gui::screens
