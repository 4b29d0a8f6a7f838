// Screen 9, the touchscreen side of a running service procedure. It follows the
// procedure's form over the services module's WebSocket, shows each form in a window of
// the window factory, sends every tap and editor answer back over the same connection,
// opens the number and text editors a window asks for, and returns to the screen it came
// from when the stream ends or fails. What happens next is always the server's next form.
//
// Entered with a `FullForm` (the first form of a procedure just started; nothing is
// given back on leaving) or a `ServicePlayerStartRequest` (the form, and the data the
// previous screen gets back), or with nothing (it waits for the stream's first form). A
// start request without a form is a procedure that runs and has shown none yet: the
// player says that it starts and keeps the pull-down on until its first form comes, and
// goes back, telling the user why, when the procedure ends without one or shows none in
// time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/glimra/layout.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_table.h"
#include "gui/screens/service_player/core/window.h"
#include "gui/screens/service_player/stream.h"
#include "gui/widgets/input/input.h"
#include "gui/widgets/input/string_input.h"

namespace varnod::gui::screens {

class ScreenManager;

namespace service_player {

// The open text request of a window.
struct stringInputSession {
  std::string prefix;
  std::string cancelID;
  bool finished = false;  // the answer or the cancel id was sent
  std::shared_ptr<widgets::input::InputString> input;
  std::int32_t changeID = -1;            // the form that asked
  std::shared_ptr<StreamInbox> inbox;    // the stream of the visit that asked
};

// The answer id of the parameter editor: "input_field:<id>:<value>".
std::string ParamAnswer(const std::string& id, const std::string& value);

class ServicePlayerMain : public Screen, public ScreenWithExit {
 public:
  using WindowFactory = std::function<WindowPtr(LayoutType, Snapshot, Callbacks)>;

  explicit ServicePlayerMain(ScreenManager& sm);
  ~ServicePlayerMain() override;

  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  // ---- what the windows' callbacks run (render thread) ----
  // Sends `id` stamped with the change id of the form now shown; an empty id, or a tap
  // before any form was shown, sends nothing.
  void queueInteraction(const std::string& id);
  void requestIntInput(const IntInputRequest& request);
  void requestParamInput(const ParamInputRequest& request);
  void requestStringInput(const StringInputRequest& request);

  // ---- for tests ----
  // The window maker; the factory's NewWindow unless a test puts its own.
  WindowFactory windowFactory;
  std::chrono::milliseconds lookUpTimeout = modules::services::kHandshakeTimeout;
  std::chrono::milliseconds handshakeTimeout = modules::services::kHandshakeTimeout;
  std::chrono::milliseconds writeDeadline = kWriteDeadline;
  std::chrono::milliseconds firstFormTimeout = kFirstFormTimeout;
  std::chrono::milliseconds startedFormTimeout = kStartedFormTimeout;
  Window* ActiveWindow() const { return activeWindow_.get(); }
  const glimra::ElementPtr& ActiveContent() const { return activeContent_; }
  const std::shared_ptr<glimra::GridLayout>& Container() const { return container_; }
  widgets::input::Input* ActiveInput() const { return input_.get(); }
  std::int32_t ShownChangeID() const { return shownChangeID_; }
  std::size_t PendingResults() const { return streamResults_ ? streamResults_->Size() : 0; }
  std::uint64_t Generation() const { return generation_.load(); }

 private:
  void finishStringInputIfClosed();
  void applyForm(const FullForm& form, double pct);
  Callbacks makeCallbacks();
  void showContent(glimra::ElementPtr content);

  ScreenManager& SM;
  Theme theme_{};
  std::shared_ptr<widgets::input::Input> input_;
  std::shared_ptr<glimra::GridLayout> container_;
  WindowPtr activeWindow_;
  glimra::ElementPtr activeContent_;
  LayoutType activeLayout_ = 0;
  bool hasLayout_ = false;
  std::int32_t shownChangeID_ = -1;  // the change id of the form the window shows
  bool dashboardActive_ = false;     // the pull-down is on until the first form of a formless start
  StreamResults streamResults_;
  std::shared_ptr<StreamInbox> inbox_;  // the interaction queue and the stop of the current stream
  std::shared_ptr<stringInputSession> stringInput_;
  std::atomic<std::uint64_t> generation_{0};
  // The services port as the last stream found it (see StreamConfig).
  std::shared_ptr<CachedPort> servicesPort_ = std::make_shared<CachedPort>(modules::services::kModuleName);
  ScreenChangeRequest screenReq_;
};

// Puts screen 9 in its slot of the table.
void AddServicePlayerScreens(ScreenTable& table, ScreenManager& sm);

}  // namespace service_player

using service_player::AddServicePlayerScreens;

}  // namespace varnod::gui::screens
