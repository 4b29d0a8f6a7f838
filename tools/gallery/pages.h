// The gallery's pages: the toolkit page and one page per group of touchscreen widgets,
// each built from the real widgets against whatever server the module resolver names
// (the fake module farm, usually). The gallery switches between them by touch (the two
// small buttons at the bottom), by its --page flag and by the "page NAME" command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/glimra/element.h"
#include "gui/glimra/glimra.h"
#include "gui/notifications/notifications.h"
#include "gui/theme/theme.h"

namespace varnod::tools::gallery {

// One line for standard output (without its line break): what the user did and what the
// widgets answered, for the end-to-end tests and a reviewer at the screen.
using Emit = std::function<void(const std::string& line)>;

struct PageContext {
  gui::theme::Theme theme;
  gui::glimra::Glimra* glim = nullptr;
  gui::notifications::NotificationsManager* notifications = nullptr;
  Emit emit;
};

// What a page puts on the screen. `content` is the second root element (after the
// gallery's background), the place that the modal editors take while they are open;
// `overlays` go above it.
struct PageContent {
  gui::glimra::ElementPtr content;
  gui::glimra::ElementList overlays;
  // Once per frame on the render thread, with the toolkit's root elements.
  std::function<void(double dt, gui::glimra::Point2D screen, const gui::glimra::ElementList& roots)> update;
  // Ends the page's background work before its elements are freed.
  std::function<void()> leave;
};

struct PageSpec {
  const char* name;
  std::function<PageContent(const PageContext&)> build;
};

// In the order that the pager walks them; the first is the toolkit page.
const std::vector<PageSpec>& Pages();

// The page switcher and the frame step of the current page.
class Gallery {
 public:
  Gallery(gui::glimra::Glimra& root, PageContext ctx);
  ~Gallery();

  // False for a name without a page.
  bool Show(const std::string& name);
  void Step(int by);
  const std::string& Current() const { return current_; }
  void Update(double dt, gui::glimra::Point2D screen);
  // A command line: "page NAME" shows a page, "where TEXT" answers "at: TEXT X Y W H"
  // (the innermost button showing that text, topmost first) or "at: TEXT none", and
  // "redraw check" answers "redraw check: C compared, D differ" with the first frame
  // that differed after a "; " (the backend's whole-frame check, DRAV_GL_CHECK_REDRAW=1).
  void Command(const std::string& line);
  void Leave();

 private:
  void show(std::size_t index);

  gui::glimra::Glimra& root_;
  PageContext ctx_;
  std::string current_;
  std::size_t index_ = 0;
  int pendingStep_ = 0;
  PageContent page_;
  gui::glimra::ElementPtr notificationsLayer_;
};

// The innermost button whose own text elements include one showing `text`, searching the
// roots from the top of the drawing order down; none when no button shows it.
std::shared_ptr<gui::glimra::Button> FindButton(const gui::glimra::ElementList& roots, const std::string& text);

}  // namespace varnod::tools::gallery
