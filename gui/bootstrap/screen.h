// The touchscreen's face in bootstrap mode: the start-up picture over a progress bar and
// the system manager's message, or the list of printer types to choose from. What it
// shows comes only from the command server's views (ViewStore); the render thread takes
// the newest one once a frame.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "gui/bootstrap/command_server.h"
#include "gui/bootstrap/protocol.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/notifications/notifications.h"
#include "gui/theme/theme.h"

namespace varnod::gui::bootstrap {

// The bar under the start-up picture: a fill by percent, and a soft white spot that
// sweeps across it (or swings back and forth while waiting).
class bootstrapProgressBar : public glimra::Element {
 public:
  glimra::Point2D position;
  glimra::Point2D size;
  theme::Color color;
  theme::Color background;
  std::optional<double> progress;
  double phase = 0;
  double direction = 1;
  bool animated = false;
  bool waiting = false;

  // Moves the spot by the frame time; a frame time below 0 or above 0.25 s counts as 0.
  void Advance(double dt);

  void Free() override {}
  glimra::ElementList GetChildren() override { return {}; }
  double GetOpacity() const override { return 1; }
  glimra::Point2D GetPosition() const override { return position; }
  glimra::Point2D GetSize() const override { return size; }
  void ProcessInputEvent(glimra::SimpleInputEvent&) override {}
  void ReDraw(glimra::RenderContext& ctx) override;
  void SetOpacity(double) override {}
  void SetPosition(glimra::Point2D p) override;
  void SetSize(glimra::Point2D s) override;
};

// The start-up column on the theme's White, shared with the screen manager's start-up
// screen: seven rows in the shares 204 : 72 : 17 : 3 : 14 : 29 : 141, the start-up picture
// (322 x 45) in the second, `bar` (470 px wide, centred) in the fourth and `text` in the
// sixth.
glimra::ElementPtr StartupPage(const theme::Theme& theme, glimra::ElementPtr bar, glimra::ElementPtr text);

// The fill colour of a view's progress colour.
theme::Color ProgressFill(const std::string& progress_color, const theme::Theme& theme);

class BootstrapScreen {
 public:
  BootstrapScreen(glimra::Glimra* xl, std::shared_ptr<ViewStore> views) : xl_(xl), views_(std::move(views)) {}

  // Render thread: builds both pages (the progress page on show) and the notification
  // layer; the root goes on the window.
  glimra::ElementPtr Create(glimra::Point2D size, const theme::Theme& theme);
  // Render thread, once a frame: the notifications, the newest waiting view, the bar.
  void Update(double dt, glimra::Point2D size, const glimra::ElementList& children);

  // Any task.
  void SetView(const BootstrapView& v) { views_->SetView(v); }
  BootstrapView CurrentView() const { return views_->CurrentView(); }

  // Where the printer-type choice goes (the system manager by default).
  BootstrapAPI api;

  // For tests.
  bool ListMode() const { return listMode_; }
  const std::shared_ptr<bootstrapProgressBar>& ProgressBar() const { return progressBar_; }
  const std::shared_ptr<glimra::Text>& Message() const { return message_; }
  const std::shared_ptr<glimra::ScrollElement>& ListScroll() const { return listScroll_; }
  // Opens the confirmation of the row at `index` (a tap on the row does the same).
  void ChooseRow(std::size_t index);

 private:
  void apply(const BootstrapView& v);
  glimra::ElementPtr buildProgressPage();
  glimra::ElementPtr buildListPage();
  void fillList();
  void showPage(const glimra::ElementPtr& page);

  glimra::Glimra* xl_;
  std::shared_ptr<ViewStore> views_;
  theme::Theme theme_;
  std::vector<PrinterType> selection_;
  notifications::NotificationsManager notify_;
  glimra::ElementPtr notifyRoot_;
  std::shared_ptr<glimra::GridLayout> root_;
  std::shared_ptr<glimra::GridLayout> contentHost_;
  glimra::ElementPtr contentRoot_;
  std::shared_ptr<glimra::Text> message_;
  bool listMode_ = false;
  std::shared_ptr<bootstrapProgressBar> progressBar_;
  glimra::ElementPtr listRoot_;
  std::shared_ptr<glimra::ScrollElement> listScroll_;
};

}  // namespace varnod::gui::bootstrap
