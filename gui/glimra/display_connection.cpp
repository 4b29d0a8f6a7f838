/*
 * Asks SDL for the window's native handle and returns the socket of its X11 display, or -1 when a
 * step yields none.
 */
#include "gui/glimra/display_connection.h"

#include <SDL.h>
#include <SDL_syswm.h>

namespace varnod::gui::glimra {

int DisplayConnectionFd(SDL_Window* window) {
  if (window == nullptr) return -1;
  SDL_SysWMinfo info;
  // SDL checks this version before filling the struct, so it must be set first.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return -1;
#if defined(SDL_VIDEO_DRIVER_X11)
  if (info.subsystem == SDL_SYSWM_X11 && info.info.x11.display != nullptr) {
    return ConnectionNumber(info.info.x11.display);
  }
#endif
  return -1;
}

}  // namespace varnod::gui::glimra
