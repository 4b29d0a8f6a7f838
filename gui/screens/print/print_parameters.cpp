#include "gui/screens/print/print_parameters.h"

#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/home_decision.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/print/print_info.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
using namespace std::chrono_literals;
using modules::gcode_player::GCodePlayerApiClient;

constexpr auto kRefreshPeriod = 2s;
constexpr std::int32_t kKeypadStep = 10;
// What a refused change says when the playback gave no reason of its own.
constexpr char kChangeFailedText[] = "Значение не изменено. Повторите попытку.";

// One read of the parameters; the newest list waits for the render thread, a later one
// is dropped while it waits. Its calls have the home decision's limit: a server that lets
// it pass counts as one that failed, and the screen leaves for the home decision.
void fetchParameters(ScreenManager& sm, const std::shared_ptr<common::Channel<printParametersUpdate>>& updates,
                     widgets::tasks::KeptPort& port) {
  const requests::CallDeadline deadline(std::chrono::steady_clock::now() + kHomeDecisionLimit);
  const GCodePlayerApiClient player{port.Get()};
  auto status = player.GetStatus();
  if (status && status->reading_id.empty()) {
    sm.RequestHome();
    return;
  }
  auto params = player.GetPrintParameters();
  if (!params) {
    GUI_LOGF("cannot get print parameters: %v", params.error());
    sm.RequestHome();
    return;
  }
  (void)updates->TrySend(printParametersUpdate{std::move(*params), status && status->is_paused});
}

}  // namespace

g::ElementPtr PrintParametersScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(true);
  theme_ = theme;
  input_.reset();
  hintEl_.reset();
  scrollProgress_ = 0;
  shown_.reset();
  refreshTicker_.emplace(kRefreshPeriod);
  updates_ = std::make_shared<common::Channel<printParametersUpdate>>(1);
  scroll_ = NewList();
  playerPort_->Forget();  // looked up again for this entry, by its first task
  startFetch();
  return widgets::windows::CreateWhiteWithAntiscroll("Параметры печати", "Загрузка...", theme,
                                                     {PrintHomeButton(SM, theme)}, {g::NewGridLayout({scroll_}, {-1}, {-1})});
}

void PrintParametersScreen::startFetch() {
  // One read at a time: a server that answers slowly does not collect a task each period,
  // nor send a burst of home requests once it answers again.
  if (fetching_->exchange(true)) return;
  widgets::tasks::Start("print params", [sm = &SM, updates = updates_, port = playerPort_, fetching = fetching_] {
    fetchParameters(*sm, updates, *port);
    fetching->store(false);
  });
}

void PrintParametersScreen::Update(double dt, Point2D size, const g::ElementList& children) {
  if (ServeEditor(input_.get(), SM, dt, size, children, theme_)) return;
  if (!hintEl_) hintEl_ = std::dynamic_pointer_cast<g::Text>(g::PickElementByID(children, "hint"));
  if (refreshTicker_ && refreshTicker_->Ticked()) {
    startFetch();
  } else if (updates_) {
    if (auto update = updates_->TryRecv()) {
      ++takenUpdates_;
      showParameters(*update);
    }
  }
}

void PrintParametersScreen::showParameters(const printParametersUpdate& update) {
  if (shown_ && *shown_ == update) return;
  if (shown_ && !scroll_->Elements.empty()) scrollProgress_ = scroll_->GetScrollPositionNormalized();
  shown_ = update;
  if (hintEl_) {
    hintEl_->SetText(update.isPaused ? "Изменения применятся после продолжения печати"
                                     : "Нажмите на параметр, чтобы изменить его");
  }
  g::ElementList rows;
  for (const auto& p : update.params) {
    rows.push_back(widgets::buttons::CreateDefaultInput(
        p.title, std::to_string(p.value), p.unit, theme_, [this, p](g::Button&) {
          input_ = std::make_unique<widgets::input::InputInt>();
          input_->Request(p.title, p.unit, p.value, p.min, p.max, kKeypadStep);
          input_->OnInputFinishCallback([sm = &SM, updates = updates_, port = playerPort_, id = p.id](std::int32_t v) {
            widgets::tasks::Start("print param set", [sm, updates, port, id, v] {
              auto st = [&] {
                const requests::CallDeadline deadline(std::chrono::steady_clock::now() + kHomeDecisionLimit);
                return GCodePlayerApiClient{port->Get()}.SetPrintParameter(id, v);
              }();
              if (!st) {
                GUI_LOGF("cannot set print parameter %s: %v", id, st.error());
                sm->QueueNotify(
                    {"Ошибка", "Не удалось изменить параметр", errorNoticeText(st.error(), kChangeFailedText), {"Ок"}, nullptr});
              }
              fetchParameters(*sm, updates, *port);
            });
          });
        }));
  }
  scroll_->SetElements(std::move(rows));  // frees the old rows
  scroll_->SetScrollPositionNormalized(scrollProgress_);
}

void PrintParametersScreen::OnScreenExit() {
  input_.reset();
  refreshTicker_.reset();
}

}  // namespace varnod::gui::screens
