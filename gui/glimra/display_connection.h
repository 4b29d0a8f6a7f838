// The descriptor of the window system's connection behind an SDL window, for waiting on
// it: kept apart because the window system's headers define names (Status, None, ...)
// that clash with the toolkit's.
#pragma once

struct SDL_Window;

namespace varnod::gui::glimra {

// The X11 display's socket of the window, or -1 (another video driver, no window).
int DisplayConnectionFd(SDL_Window* window);

}  // namespace varnod::gui::glimra
