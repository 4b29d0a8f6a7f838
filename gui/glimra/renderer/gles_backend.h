// The OpenGL ES 2.0 backend: every texture in one atlas texture, drawing operations
// queued as quads and drawn in runs at flush time by one shader program (a per-vertex
// flag makes solid quads, a per-fragment test on a per-vertex rectangle clips), cached GL
// state, and an optional colour-cube pass over the finished frame.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>

#include "gui/glimra/renderer/quad_backend.h"

namespace varnod::gui::glimra {

struct GlesOptions {
  // A GL texture-size limit below the driver's, so that the reduced-atlas case can be run
  // on any machine; 0 leaves the driver's limit.
  std::int32_t max_texture_size = 0;
};

// The window's GL context must be current on the calling thread. Reads DRAV_GL_DEBUG
// (exactly "1" logs GL errors), DRAV_GL_COLOR_ADJUST (exactly "0" turns the colour
// pass off) and DRAV_GL_CHECK_REDRAW (exactly "1" turns the whole-frame check on, a
// test aid: QuadBackend::SetWholeFrameCheck).
common::Result<std::shared_ptr<QuadBackend>> NewGLESRenderBackend(SDL_Window* window,
                                                                  GlesOptions options = {});

}  // namespace varnod::gui::glimra

namespace varnod::gui::glimra {

// What the GLES backend holds, for tests.
struct GlesState {
  bool postProcessEnabled = false;
  bool debugGLErrors = false;
  std::int32_t atlasSize = 0;
  std::uint32_t postFramebuffer = 0;
  std::int32_t postTargetW = 0;
  std::int32_t postTargetH = 0;
  std::uint32_t postColorCube0 = 0;
  std::uint32_t postColorCube1 = 0;
  std::int32_t postColorCubeWidth = 0;
  // The installed table changes no colour, so frames are shown without the pass.
  bool colorPassSkipped = false;
  std::uint64_t colorPassesDrawn = 0;  // draws of the colour pass so far
};
// The state of a backend made by NewGLESRenderBackend; all zero for any other.
GlesState InspectGLES(const Backend& backend);

}  // namespace varnod::gui::glimra
