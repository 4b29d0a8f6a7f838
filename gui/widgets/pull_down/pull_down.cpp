/*
 * Builds the panel's elements on the render thread and keeps them in step with the server's
 * modules. Update applies queued results and, in a frame that finds the queues empty and a tick
 * due, starts a poll on a task. The poll reads the modules and sends what it got through the
 * queues in Shared, and the apply methods turn that into icons, buttons and layout. Toggles, print
 * cancel and procedure starts run on tasks too; tasks hold Shared, not the panel, and so can
 * outlive it. CreatePullDown has to come before Update, and Close ends the ticking.
 */
#include "gui/widgets/pull_down/pull_down.h"

#include <exception>

#include "common/civiltime.h"
#include "common/format.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/renderer/log.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/image_utils/image_utils.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/meridan_connect/api_client/meridan_connect_client.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/settings/api_client/settings_api_client.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"

namespace varnod::gui::widgets::pull_down {
namespace {

namespace g = glimra;
using artwork::Icon;

constexpr auto kTick = std::chrono::seconds(1);
// What the readiness read at the panel's making and a ready toggle may take.
constexpr auto kReadyCallLimit = std::chrono::seconds(5);

// Kept as atomic nanosecond counts because tasks read them while SetCallLimitsForTesting may store
// new ones.
std::atomic<std::int64_t> g_pollCallNs{std::chrono::nanoseconds(kPollCallLimit).count()};
std::atomic<std::int64_t> g_actionCallNs{std::chrono::nanoseconds(kActionCallLimit).count()};

// The limit becomes a point in time at the moment of the call, so this must run right before the
// work it bounds.
requests::Deadline In(const std::atomic<std::int64_t>& limit) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.load());
}

// One read of a poll at the module's kept port, ended at the poll's call limit (the
// look-up too, when the port is not known yet). A module that takes the request and
// never answers counts as one that cannot be reached, and the poll goes on.
template <typename Read>
auto ReadWithin(tasks::KeptPort& port, const Read& read) {
  // The deadline is in force while this object lives, so it needs a name and must outlast the
  // read. Each read gets a limit of its own: the seven reads of a poll can add up to 7 x 3 = 21
  // seconds.
  const requests::CallDeadline deadline(In(g_pollCallNs));
  return port.ReadState(read);
}

g::ElementPtr Spacer() { return std::make_shared<g::Separator>(); }

std::shared_ptr<g::GImage> Plain(Icon icon, std::optional<theme::Color> tint = std::nullopt) {
  // The tint is applied in place, so the icon's bytes are copied first.
  image_utils::Bytes bytes(artwork::IconBytes(icon).begin(), artwork::IconBytes(icon).end());
  if (tint) image_utils::MultiplyByColor(&bytes, *tint);
  return g::newImage(bytes, false, 0, false);
}

std::shared_ptr<g::GImage> Rotated(Icon icon) { return g::newImage(artwork::IconBytes(icon), false, theme::HueShift(), true); }

// ReplaceIconOf relies on this nesting of button, margin and image; a change here must be made
// there too. The click may be null, as for the night mode button, whose handler is set later.
std::shared_ptr<g::Button> SmallButton(g::ElementPtr icon, const theme::Theme& th, g::OnClickEventDelegate click) {
  auto b = std::make_shared<g::Button>();
  b->Color_ = th.Darkness;
  b->CornerRadius = 8;
  b->Element_ = g::NewMarginLayout({std::move(icon)}, {20});
  b->OnClickEvent = std::move(click);
  return b;
}

// The image inside a small button (button, then its margin, then the image).
void ReplaceIconOf(const g::ElementPtr& button, Icon icon, std::optional<theme::Color> tint) {
  // A null button or another nesting fails one of the casts below and leaves the icon as it is.
  auto b = std::dynamic_pointer_cast<g::Button>(button);
  if (!b) return;
  auto margin = std::dynamic_pointer_cast<g::MarginLayout>(b->Element_);
  if (!margin || margin->Elements.empty()) return;
  auto image = std::dynamic_pointer_cast<g::GImage>(margin->Elements[0]);
  if (!image) return;
  // Starts from the untinted artwork each time, so passing no tint also removes an earlier one.
  image_utils::Bytes bytes(artwork::IconBytes(icon).begin(), artwork::IconBytes(icon).end());
  if (tint) image_utils::MultiplyByColor(&bytes, *tint);
  image->ReplaceImage(bytes);
}

modules::meridan_connect::MeridanConnectApiClient MeridanConnect() {
  // Looks the module up on each call, which may wait, so it is called on a task and not on the
  // render thread.
  return {modframe::ResolveModule(modules::meridan_connect::kModuleName)};
}

}  // namespace

// Shared exists from the start, so Close and StartStateUpdate have something to work on before
// CreatePullDown.
PullDown::PullDown() : shared_(std::make_shared<Shared>()) {}

PullDown::~PullDown() { Close(); }

// ---- Construction ----

g::ElementPtr PullDown::CreatePullDown(theme::Theme th, g::Point2D size, ScreenRequest screen_request,
                                       notifications::NotificationsManager* notif, g::Glimra* glim) {
  glim_ = glim;
  theme_ = th;
  // A new panel: new queues and a new stop signal; polls of the old one give up.
  if (shared_) shared_->stop->Fire();
  shared_ = std::make_shared<Shared>();
  // Both are set before the first task starts, as tasks read them without a lock.
  shared_->screenRequest = std::move(screen_request);
  shared_->notif = notif;
  // The first tick comes one second from now; until then the clock shows the dashes set below.
  nextTick_ = g::ToolkitClock().Now() + kTick;
  timeText_ = text::NewText("--:--", text::Keyboard(), th.White, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
  // The playback's port is looked up by the first poll, on its task: the panel is made on
  // the render thread.
  auto dashboard = createDashboard({800, 480});
  // The long buttons stay empty until the first dashboard state says which pair fits. The cleared
  // flag makes that state build them even if it equals the defaults below, with no print and no
  // heater target.
  longButtonsRoot_->Elements.clear();
  longButtonsReceived_ = false;
  smallButtons_ = std::dynamic_pointer_cast<g::GridLayout>(g::PickElementByID({dashboard}, "small_buttons"));
  // Kept apart from the grid, because a running print puts another button in cell 0 and this one
  // has to come back later.
  readyButton_ = smallButtons_ && !smallButtons_->Elements.empty() ? smallButtons_->Elements[0] : nullptr;
  // Made now but placed in the grid only when a print runs.
  printInfoButton_ = createPrintInfoButton();
  nightModeButton_ = std::dynamic_pointer_cast<g::Button>(g::PickElementByID({dashboard}, "night_mode"));
  if (nightModeButton_) nightModeButton_->OnClickEvent = [this](g::Button&) { toggleNightMode(); };
  // Must match the untinted icon just made: with an old true left here, setNightMode(true) would
  // return early and the icon would stay untinted.
  isNightMode_ = false;
  // The new ready icon is untinted: nothing is known of it until a read says.
  isReadyForPrint_ = readyStateKnown_ = false;
  isPrinting_ = isGCodePrint_ = hasHeaterTarget_ = false;
  pulleyIndicator_ = std::make_shared<g::Button>();
  pulleyIndicator_->Color_ = th.Basic;
  pulleyIndicator_->CornerRadius = 999;
  // Needs timeText_ and theme_, and makes the two grids that the strip below takes in, so it has
  // to stand between them.
  initializePulleyIndicators();
  auto handle = g::NewGridLayout({Spacer(), pulleyIndicator_}, {-1}, {-1, 8, 8});
  auto pulley = g::NewGridLayout({Spacer(), g::NewMarginLayout({pulleyIndicatorsLeft_}, {8, 0}), handle,
                                  g::NewMarginLayout({pulleyIndicatorsRight_}, {8, 0}), Spacer()},
                                 {24, -1, 80, -1, 24}, {-1});
  pullDown_ = g::NewPullDownMenu(th.Dark.R, th.Dark.G, th.Dark.B, th.Dark.A, {pulley}, {dashboard});
  pullDown_->SetMenuSize(size);
  // The readiness is read once as the panel is made, so the ready icon is right before
  // the first poll; on a task, as the panel is made on the render thread. A failed read
  // leaves it not ready.
  tasks::Start("pd ready", [shared = shared_] {
    const requests::CallDeadline deadline(std::chrono::steady_clock::now() + kReadyCallLimit);
    auto ready = shared->meridanPort.ReadState(
        [](int port) { return modules::meridan_connect::MeridanConnectApiClient{port}.GetReadyForPrint(); });
    // Generation 0 marks this as the oldest possible answer: applyReadyReport drops it once a
    // toggle was made or a poll has set the readiness.
    if (ready && !shared->stop->Fired()) OfferNewest(*shared->readyNewState, readyReport{*ready, 0});
  });
  root_ = g::WithZ(g::WithID(pullDown_, "pull_down_menu"), 999);
  return root_;
}

g::ElementPtr PullDown::createDashboard(g::Point2D area) {
  auto nav = [&](const std::string& label, Icon icon, int screen) {
    // The click handler lives longer than this call, so it copies the screen index, while nav
    // itself may use references.
    return buttons::CreateDashboardBig(label, artwork::IconBytes(icon), theme_, [this, screen](g::Button&) {
      // An empty std::function throws when called, hence the test here and at the other screen
      // requests.
      if (shared_->screenRequest) shared_->screenRequest(screen, std::any{});
    });
  };
  // The tiles and gaps add up to 192 + 64 + 192 + 64 + 192 = 704, which is the area's 800 less 48
  // twice.
  auto navigation = g::NewGridLayout({nav("Настройки", Icon::Settings, kSettingsScreen), Spacer(),
                                      nav("Профили\nматериалов", Icon::MaterialProfiles, kMaterialProfilesSelector),
                                      Spacer(), nav("Сервис", Icon::Service, kServicesSelector)},
                                     {192, 64, 192, 64, 192}, {-1});
  // These buttons only give the grid its form; CreatePullDown empties it and applyDashboardState
  // fills the same grid object.
  auto long_buttons = createLongButtons(false, false, false);
  longButtonsRoot_ = long_buttons.grid;
  longButtonA_ = long_buttons.a;
  longButtonB_ = long_buttons.b;
  auto lower = g::NewGridLayout({longButtonsRoot_, Spacer(), g::WithID(createSmallButtonsGrid(), "small_buttons")},
                                {448, 64, 128}, {-1});
  auto content = g::NewMarginLayout({g::NewGridLayout({navigation, Spacer(), lower}, {-1}, {-1, 28, -1})},
                                    {30, 48, 46, 48});
  content->Size = area;
  // Nine cells in three rows of three; the content is the fifth, the middle one.
  return g::NewGridLayout({Spacer(), Spacer(), Spacer(), Spacer(), content, Spacer(), Spacer(), Spacer(), Spacer()},
                          {-1, area.X, -1}, {-1, area.Y, -1});
}

std::shared_ptr<g::GridLayout> PullDown::createSmallButtonsGrid() {
  // Not ready until the first poll (on its task) has read the readiness: the panel is
  // made on the render thread.
  const bool ready = false;
  auto ready_button = SmallButton(Plain(Icon::ReadyForPrint, ready ? std::optional(theme_.CounterA) : std::nullopt),
                                  theme_, [this](g::Button&) { toggleReadyForPrint(); });
  auto monitoring = SmallButton(Rotated(Icon::Monitoring), theme_, [this](g::Button&) {
    if (shared_->screenRequest) shared_->screenRequest(kMonitoring, std::any{});
  });
  auto z_offset = SmallButton(Rotated(Icon::ZOffset), theme_, [this](g::Button&) { startProcedure("z_offset"); });
  auto night = SmallButton(Plain(Icon::NightMode), theme_, nullptr);
  // Cells run row by row: readiness 0, monitoring 2, Z offset 6, night mode 8. Cell 0 is fixed, as
  // CreatePullDown and applyDashboardState reach it by index.
  return g::NewGridLayout({ready_button, Spacer(), monitoring, Spacer(), Spacer(), Spacer(), z_offset, Spacer(),
                           g::WithID(night, "night_mode")},
                          {82, 28, 82}, {82, 28, 82});
}

g::ElementPtr PullDown::createPrintInfoButton() {
  return SmallButton(Rotated(Icon::PrintInfo), theme_, [this](g::Button&) {
    if (shared_->screenRequest) shared_->screenRequest(kPrintInfoScreen, std::any{});
  });
}

// Makes a fresh pair and leaves the panel's members alone; the caller installs it. While printing,
// heater_target has no effect, and while idle gcode_print has none.
PullDown::LongButtons PullDown::createLongButtons(bool printing, bool gcode_print, bool heater_target) {
  auto make = [&](const std::string& label, theme::Color color, g::OnClickEventDelegate click) {
    return buttons::CreateDashboardLongColored(label, color, theme_, std::move(click));
  };
  auto screen = [this](int index) {
    // The index is copied into the handler, as the parameter is gone by the time of a tap.
    return [this, index](g::Button&) {
      if (shared_->screenRequest) shared_->screenRequest(index, std::any{});
    };
  };
  std::shared_ptr<g::Button> a, b;
  if (printing) {
    a = gcode_print ? make("Изменить параметры печати", theme_.White, screen(kPrintParametersScreen))
                    : make("Изменить профиль скорости", theme_.White, screen(kSpeedProfileSelect));
    b = make("Отменить печать", theme_.White, [this](g::Button&) { requestPrintCancel(); });
  } else {
    a = make("Заправить пластик", theme_.White, [this](g::Button&) { startProcedure("load_material"); });
    // One procedure switches preheating on and off; the services module decides.
    b = heater_target ? make("Выключить преднагрев", theme_.CounterA, [this](g::Button&) { startProcedure("preheat"); })
                      : make("Включить преднагрев", theme_.White, [this](g::Button&) { startProcedure("preheat"); });
  }
  return {g::NewGridLayout({a, Spacer(), b}, {-1}, {-1, 19, -1}), a, b};
}

// ---- Per frame ----

void PullDown::Update(double dt, g::Point2D, const g::ElementList&) {
  if (!pullDown_) return;
  // Runs before the early returns below, so blinking goes on in frames that apply a result.
  for (auto& ind : pulleyIndicatorEntries_) ind->Update(dt);
  // One result at most is applied per frame. With all three queues filled, the indicators, the
  // dashboard and the readiness take three frames, and a due tick waits for the fourth.
  if (auto data = shared_->pulleyNewState->TryRecv()) {
    applyIndicatorData(*data);
    return;
  }
  if (auto state = shared_->dashboardNewState->TryRecv()) {
    applyDashboardState(*state);
    return;
  }
  if (auto report = shared_->readyNewState->TryRecv()) {
    applyReadyReport(*report);
    return;
  }
  const auto now = g::ToolkitClock().Now();
  // Missed ticks fold into one. Due at 10.0 and reached at 12.5, the time moves on to 13.0 and a
  // single tick runs, still on the whole-second raster.
  if (nextTick_ && now >= *nextTick_) {
    while (*nextTick_ <= now) *nextTick_ += kTick;
    tick();
  }
}

void PullDown::applyIndicatorData(const pulleyIndicatorData& data) {
  bool changed = false;
  // Perform stands first in the || so that it runs for each indicator; the other way round, the
  // first change would keep the rest from being updated.
  for (auto& ind : pulleyIndicatorEntries_) changed = ind->Perform(data) || changed;
  // Without the entry, as after a failed settings read, the icon keeps its last look. An entry
  // that is not a boolean turns it off.
  if (auto it = data.settings.find("night_mode"); it != data.settings.end()) {
    setNightMode(it->second.Value.is_boolean() && it->second.Value.get<bool>());
  }
  if (changed) updatePulleyLayout();
}

void PullDown::applyDashboardState(const dashboardState& state) {
  // The old values are saved before they are overwritten; the comparisons below decide what has to
  // be rebuilt.
  const bool was_printing = isPrinting_, was_gcode = isGCodePrint_, had_target = hasHeaterTarget_;
  isPrinting_ = !state.player.reading_id.empty();
  isGCodePrint_ = isPrinting_ && !state.player.is_mrdq;
  // A failed heater read keeps the last known answer, so the preheat button does not change its
  // label over one missed read.
  if (state.heaterStateAvailable) hasHeaterTarget_ = state.hasHeaterTarget;
  // If the poll noted count 2 and a tap has since made it 3, its readiness predates the tap and is
  // dropped; the rest of the state still applies.
  if (state.readyStateAvailable && state.readyGeneration == shared_->readyGeneration.load()) {
    updateReadyForPrintButton(state.readyForPrint);
  }
  if (was_printing != isPrinting_ || was_gcode != isGCodePrint_ || had_target != hasHeaterTarget_ ||
      !longButtonsReceived_) {
    // The old buttons are freed before the assignment below drops them from the grid.
    for (auto& e : longButtonsRoot_->Elements) {
      if (e) e->Free();
    }
    auto fresh = createLongButtons(isPrinting_, isGCodePrint_, hasHeaterTarget_);
    // The root grid stays in the tree and only its elements are exchanged; the new grid around
    // them is thrown away, as its rows and columns are the same.
    longButtonsRoot_->Elements = std::move(fresh.grid->Elements);
    longButtonA_ = fresh.a;
    longButtonB_ = fresh.b;
    longButtonsRoot_->RequestLayoutUpdate();
    longButtonsReceived_ = true;
  }
  // Only the start or end of a print swaps the cell. The ready button is kept while out of the
  // grid and still gets its icon changes.
  if (was_printing != isPrinting_ && smallButtons_ && !smallButtons_->Elements.empty()) {
    smallButtons_->Elements[0] = isPrinting_ ? printInfoButton_ : readyButton_;
    smallButtons_->RequestLayoutUpdate();
  }
}

void PullDown::tick() {
  // The shown time comes from the wall clock, while the ticks are counted on Now(). Five past nine
  // reads 09:05.
  const common::CivilTime t = common::LocalCivilTime(g::ToolkitClock().WallNow());
  timeText_->SetText(common::Sprintf("%02d:%02d", t.hour, t.minute));
  TriggerUpdate();
}

// ---- Toggles and actions ----

void PullDown::setReadyIcon(bool ready) {
  ReplaceIconOf(readyButton_, Icon::ReadyForPrint, ready ? std::optional(theme_.CounterA) : std::nullopt);
}

void PullDown::updateReadyForPrintButton(bool ready) {
  // The first answer passes even when it is false and equals the default, because it has to set
  // readyStateKnown_.
  if (readyStateKnown_ && isReadyForPrint_ == ready) return;
  isReadyForPrint_ = ready;
  readyStateKnown_ = true;
  setReadyIcon(ready);
}

void PullDown::applyReadyReport(const readyReport& report) {
  // Only the answer of the last toggle counts; the read made with the panel only until a
  // poll has brought a newer one.
  if (report.generation != shared_->readyGeneration.load()) return;
  // Reached with 0 only while no toggle has been made.
  if (report.generation == 0 && readyStateKnown_) return;
  updateReadyForPrintButton(report.ready);
}

void PullDown::setNightMode(bool on) {
  // Saves re-tinting the image at each poll that brings the same setting.
  if (isNightMode_ == on) return;
  isNightMode_ = on;
  ReplaceIconOf(nightModeButton_, Icon::NightMode, on ? std::optional(theme_.CounterA) : std::nullopt);
}

void PullDown::toggleReadyForPrint() {
  // On a task, as the tap comes on the render thread. The answer is the readiness now in
  // force, and the icon shows it; the next poll brings the stored state. A fault is
  // logged; a click never ends the program.
  const std::uint64_t generation = ++shared_->readyGeneration;
  // The count was raised before the task starts, so polls already under way are outdated at once.
  // Of two quick taps numbered 1 and 2, only the answer to 2 is shown.
  tasks::Start("ready_toggle", [shared = shared_, generation] {
    try {
      const requests::CallDeadline deadline(std::chrono::steady_clock::now() + kReadyCallLimit);
      // The stop signal is tested after the call, since the panel may have closed while it ran.
      // Without an answer nothing is offered and the icon stays as it was.
      if (auto ready = MeridanConnect().ToggleReadyForPrint(); ready && !shared->stop->Fired()) {
        OfferNewest(*shared->readyNewState, readyReport{*ready, generation});
      }
    } catch (const std::exception& e) {
      g::GuiLog(std::string("recover: ") + e.what());
    } catch (...) {
      g::GuiLog("recover: unknown failure");
    }
  });
}

void PullDown::toggleNightMode() {
  // Both values are read here on the render thread; the task must not touch the panel's members.
  // isNightMode_ itself changes only when a poll brings the setting.
  const bool next = !isNightMode_;
  const bool printing = isPrinting_;
  tasks::Start("night_mode", [shared = shared_, next, printing] {
    // The lambda ends the action's deadline with the call, so the poll below runs under its own
    // limits.
    common::Status st = [&] {
      const requests::CallDeadline deadline(In(g_actionCallNs));
      const modules::settings::SettingsApiClient settings{modframe::ResolveModule("settings")};
      return settings.ApplySetting("night_mode", common::Json(next));
    }();
    if (!st) g::GuiLog("night mode: " + st.error().Message());
    if (!st && shared->notif) {
      shared->notif->QueueNotify({"Ошибка", "Не удалось переключить ночной режим",
                                  requests::ModuleMessageOr(st.error(), notifications::kTryAgainText), {"Ок"}, nullptr});
    }
    // Polls at once, after a failure too, so the icon need not wait for the next tick. If another
    // poll is running this returns without reading.
    poll(shared);
    // Uses the print state at the time of the tap.
    if (printing && shared->screenRequest) shared->screenRequest(kPrint, ScreenMockReq{"", true});
  });
}

void PullDown::requestPrintCancel() {
  if (!shared_->notif) return;  // nobody to ask
  // Held by both the notice and the task; with room for one value an answer can be stored before
  // the task waits for it.
  auto answers = std::make_shared<common::Channel<int>>(1);
  shared_->notif->QueueNotify(
      {"Остановка печати", "Остановить печать задания?",
       "В этом случае печать нельзя будет продолжить с места остановки. В некоторых ситуациях остановка "
       "необязательна — некоторые сервисные функции доступны и в состоянии паузы. Например, можно перезаправить "
       "или заменить материал, а также заменить сопло в случае засора.",
       {"Нет", "Да"},
       answers});
  // The user may take any time to answer, so the wait is on a task. Answers are numbered in the
  // order of the list above, "Нет" 0 and "Да" 1; reordering them would turn the test below around.
  tasks::Start("print_cancel", [shared = shared_, answers] {
    // Only "Да" cancels: a question another notice took away cancels nothing, and a panel
    // that closes takes its card down.
    if (!notifications::AwaitAnswer(*shared->notif, answers, shared->stop).Is(1)) return;
    // The limit starts only after the answer, so the time spent on the question does not count
    // against the call.
    common::Status st = [] {
      const requests::CallDeadline deadline(In(g_actionCallNs));
      modules::gcode_player::GCodePlayerApiClient player;
      player.Resolve();
      return player.SendCancel();
    }();
    // A failure adds a notice, with no channel as nobody waits for its answer; the print screen is
    // asked for in both cases.
    if (!st) {
      g::GuiLog("print cancel: " + st.error().Message());
      shared->notif->QueueNotify(
          {"Ошибка", "Не удалось отменить печать", requests::ModuleMessageOr(st.error(), notifications::kTryAgainText), {"Ок"}, nullptr});
    }
    if (shared->screenRequest) shared->screenRequest(kPrint, ScreenMockReq{"", false});
  });
}

void PullDown::startProcedure(const std::string& id) {
  // The id is copied into the task, because the reference may be gone before the task runs.
  tasks::Start("pd_procedure", [shared = shared_, id] {
    auto form = [&] {
      const requests::CallDeadline deadline(In(g_actionCallNs));
      modules::services::ServicesApiClient services;
      services.Resolve();
      return services.StartServiceBySpecialID(id);
    }();
    // A procedure that runs without a form yet opens the player too, which waits for it.
    auto entry = screens::PlayerEntryAfterStart(form);
    // Without an entry no screen is asked for and the panel stays as it is.
    if (entry && shared->screenRequest) shared->screenRequest(kServicePlayerMain, std::move(*entry));
  });
}

void PullDown::SetActive(bool active) {
  if (!pullDown_) return;
  // Screens set this every frame; a frame is asked for only when the state changes, so
  // a still screen draws nothing.
  const double opacity = active ? 1 : 0;
  // The handle's opacity is compared as well as the menu's state, so a handle out of step with the
  // menu is still corrected.
  if (pullDown_->Enabled == active && (!pulleyIndicator_ || pulleyIndicator_->GetOpacity() == opacity)) return;
  if (pulleyIndicator_) pulleyIndicator_->SetOpacity(opacity);
  pullDown_->SetActive(active);
}

void PullDown::RequestClose() {
  if (pullDown_) pullDown_->RequestClose();
}

void SetCallLimitsForTesting(std::chrono::nanoseconds poll, std::chrono::nanoseconds action) {
  // Calls already running keep the deadline they started with; the new limits hold from the next
  // call to In.
  g_pollCallNs.store(poll.count());
  g_actionCallNs.store(action.count());
}

void PullDown::TriggerUpdate() {
  tasks::Start("pull_down_poll", [shared = shared_] { poll(shared); });
}

// Blocks the caller for the whole poll, which can be several call limits, so it does not belong on
// the render thread.
void PullDown::StartStateUpdate() { poll(shared_); }

void PullDown::Close() {
  // Without a next tick Update starts no more polls. The destructor calls Close as well, so it may
  // run twice on one panel.
  nextTick_.reset();
  if (!shared_) return;
  // The signal stops polls that have not begun to read; one already past that test ends when its
  // Send finds the queue closed.
  shared_->stop->Fire();
  // A poll waiting to hand over gives up.
  shared_->dashboardNewState->Close();
  shared_->pulleyNewState->Close();
  shared_->readyNewState->Close();
}

// ---- The poll ----

void poll(const std::shared_ptr<PullDown::Shared>& shared) {
  namespace m = modules;
  // Ticks come each second but a poll may take longer, so an overlapping one leaves instead of
  // queueing up behind the lock, which is held until the end of the poll.
  std::unique_lock lock(shared->stateMutex, std::try_to_lock);
  if (!lock.owns_lock() || shared->stop->Fired()) return;
  dashboardState state;
  // Noted before the readiness is read. Taken afterwards, a tap in between would pass an old
  // answer off as newer than the tap.
  state.readyGeneration = shared->readyGeneration.load();
  // Without the playback's state this poll delivers nothing; the next one tries again.
  auto status = ReadWithin(shared->playerPort,
                           [](int port) { return m::gcode_player::GCodePlayerApiClient{port}.GetStatus(); });
  if (!status) return;
  state.player = std::move(*status);
  if (auto ready = ReadWithin(shared->meridanPort,
          [](int port) { return m::meridan_connect::MeridanConnectApiClient{port}.GetReadyForPrint(); })) {
    state.readyForPrint = *ready;
    state.readyStateAvailable = true;
  }
  pulleyIndicatorData data;
  // A failed read leaves toolsLen 0, which hides the fast switch, inversion and hot swap icons
  // until a poll succeeds.
  if (auto tools = ReadWithin(shared->hwPort,
                              [](int port) { return m::hw_interaction::HwInteractionApiClient{port}.GetTools(); })) {
    data.toolsLen = static_cast<int>(tools->size());
  }
  if (auto heaters = ReadWithin(shared->hwPort,
          [](int port) { return m::hw_interaction::HwInteractionApiClient{port}.GetHeatersState(); })) {
    state.heaterStateAvailable = true;
    // One heater with a target other than 0 is enough, whatever the others say.
    for (const auto& [name, h] : heaters->Heaters) state.hasHeaterTarget = state.hasHeaterTarget || h.Target != 0;
  }
  // Sent before the remaining reads, so a slow settings or storage module does not hold up the
  // buttons.
  if (!shared->dashboardNewState->Send(std::move(state))) return;  // closed
  if (auto list = ReadWithin(shared->settingsPort,
          [](int port) { return m::settings::SettingsApiClient{port}.GetAllSettings(); })) {
    for (const auto& group : *list) {
      for (const auto& entry : group) data.settings[entry.ID] = entry;  // a later entry wins
    }
  }
  if (auto current = ReadWithin(shared->usbPort,
          [](int port) { return m::usb_mounter::UsbMounterApiClient{port}.GetCurrentRoot(); })) {
    data.usbState = *current;
  }
  const m::dravik_manager::DravikManagerApiClient manager;
  // A failed query shows as not connected.
  data.wifiConnected = manager.GetWifiConnectionStatus().value_or(false);
  data.lanConnected = manager.GetLanConnectionStatus().value_or(false);
  if (auto store = ReadWithin(shared->storagePort,
          [](int port) { return m::storage_access::StorageAccessApiClient{port}.GetClonedStorage(); })) {
    // The indicators only read the copy, hence const. If the read failed it stays null, and
    // presence sensing then counts as on and slip sensing as off.
    data.storage = std::shared_ptr<const storage::Storage>(std::move(*store));
  }
  (void)shared->pulleyNewState->Send(std::move(data));
}

}  // namespace varnod::gui::widgets::pull_down
