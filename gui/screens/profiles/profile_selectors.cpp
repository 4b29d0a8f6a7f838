/*
 * Hosts two selector widgets as screens, one for speed profiles and one for nozzle diameters.
 * Create builds the widget at once and starts a task that asks the hardware module for its tools;
 * Update polls the queue and passes the ids on when they arrive. The selector is freed on exit, on
 * destruction and before a new Create.
 */
#include "gui/screens/profiles/profile_selectors.h"

#include "gui/screens/common.h"
#include "gui/screens/screen_manager.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;
namespace ps = widgets::profiles_selector;
namespace ns = widgets::nozzles_selector;

std::vector<int> availableTools() {
  modules::hw_interaction::HwInteractionApiClient hw;
  hw.Resolve();
  auto tools = hw.GetTools();
  std::vector<int> ids;
  if (tools) {
    for (const auto& t : *tools) ids.push_back(t.Id);
  }
  // A failed request and an empty tool list both end here, so the result has at least one id: {}
  // becomes {0, 1}, while {1} stays as it is.
  if (ids.empty()) ids = {0, 1};
  return ids;
}

widgets::tasks::Queue<std::vector<int>> availableToolsOnTask() {
  auto out = widgets::tasks::NewQueue<std::vector<int>>();
  widgets::tasks::Start("tools", [out] { (void)out->TrySend(availableTools()); });
  return out;
}

SpeedProfileSelect::~SpeedProfileSelect() { freeSelector(); }

// Free must run before the pointer is reset. Repeated calls do nothing more, as selector_ is null
// after the first.
void SpeedProfileSelect::freeSelector() {
  if (selector_) selector_->Free();
  selector_.reset();
  input_.reset();
}

g::ElementPtr SpeedProfileSelect::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  freeSelector();
  SM.SetDashboardActive(false);
  theme_ = theme;
  ps::Callbacks callbacks;
  callbacks.OnButtonPress = [this](const ps::FormButton&) { RequestHomeOnTask(SM); };
  callbacks.OnRequestIntInput = [this](const ps::IntInputRequest& r) { requestIntInput(r); };
  selector_ = std::make_unique<ps::ServicePlayerProfilesSelector>(theme, std::move(callbacks), true, false, "");
  selector_->SetButtons({{"<home>", false, "home"}, {"Сохранить и выйти", false, "close"}});
  selector_->SetTitle("Скоростные режимы");
  selector_->SetDescription("Выберите скоростные режимы для печати");
  // A new queue replaces that of an earlier visit, so a late answer to the old request can't reach
  // this selector.
  tools_ = availableToolsOnTask();
  return selector_->Root();
}

std::unique_ptr<widgets::input::InputInt> IntInputFor(const ps::IntInputRequest& request) {
  auto input = std::make_unique<widgets::input::InputInt>();
  input->Request(request.Title, request.Unit, request.StartValue, request.LowerBound, request.UpperBound, request.Step);
  // The callback keeps its own copy of OnFinish, as it runs after the request reference may be
  // gone. An empty OnFinish is skipped.
  input->OnInputFinishCallback([done = request.OnFinish](std::int32_t v) {
    if (done) done(v);
  });
  return input;
}

void SpeedProfileSelect::requestIntInput(const ps::IntInputRequest& request) { input_ = IntInputFor(request); }

void SpeedProfileSelect::Update(double dt, Point2D size, const g::ElementList& children) {
  // When the editor takes the frame, the selector isn't updated and a tools answer stays queued
  // for a later frame.
  if (ServeEditor(input_.get(), SM, dt, size, children, theme_)) return;
  if (auto tools = tools_ ? tools_->TryRecv() : std::nullopt; tools && selector_) selector_->SetTools(*tools);
  if (selector_) selector_->Update(dt, size);
}

void SpeedProfileSelect::OnScreenExit() { freeSelector(); }

NozzleSelectionScreen::~NozzleSelectionScreen() { freeSelector(); }

void NozzleSelectionScreen::freeSelector() {
  if (selector_) selector_->Free();
  selector_.reset();
}

g::ElementPtr NozzleSelectionScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  freeSelector();
  SM.SetDashboardActive(false);
  ns::Callbacks callbacks;
  // Both buttons lead to the settings screen; which one was pressed isn't looked at.
  callbacks.OnButtonPress = [this](const ns::FormButton&) { SM.RequestScreen(si::kSettings, {}); };
  selector_ = std::make_unique<ns::NozzlesSelector>(theme, std::move(callbacks));
  selector_->SetButtons({{"<home>", false, "back"}, {"Сохранить и выйти", false, "close"}});
  selector_->SetTitle("Диаметры сопел");
  selector_->SetDescription("Убедитесь, что выбранные диаметры соответствуют установленным соплам");
  tools_ = availableToolsOnTask();
  return selector_->Root();
}

void NozzleSelectionScreen::Update(double dt, Point2D size, const g::ElementList&) {
  // tools_ outlives the selector on exit, hence the check of both: an answer taken without a
  // selector is dropped.
  if (auto tools = tools_ ? tools_->TryRecv() : std::nullopt; tools && selector_) selector_->SetTools(*tools);
  if (selector_) selector_->Update(dt, size);
}

void NozzleSelectionScreen::OnScreenExit() { freeSelector(); }

}  // namespace varnod::gui::screens
