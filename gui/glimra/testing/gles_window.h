// What a test suite that draws on a real GLES 2 window needs: a private Xvfb with SDL's
// video on it for the suite, and a window of the given size with a GLES 2 context
// attached to it made current.
#pragma once

#include <SDL.h>

#include <memory>

#include <gtest/gtest.h>

#include "gui/glimra/testing/xvfb.h"

namespace varnod::gui::glimra::testing {

// Owns the suite's server and SDL's video; the first failure ends the suite's set-up.
class GlesSuiteDisplay {
 public:
  void Start() {
    auto x = Xvfb::Start();
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = std::move(*x);
    SDL_SetHint("SDL_VIDEO_X11_FORCE_EGL", "1");
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    video_ = true;
  }
  void Stop() {
    if (video_) SDL_Quit();
    video_ = false;
    xvfb_.reset();
  }

 private:
  std::unique_ptr<Xvfb> xvfb_;
  bool video_ = false;
};

// A shown window for GLES 2 drawing, double-buffered.
inline SDL_Window* OpenGlesWindow(const char* title, int w, int h) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  return SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                          SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
}

}  // namespace varnod::gui::glimra::testing
