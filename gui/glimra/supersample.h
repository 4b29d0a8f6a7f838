// Turning pictures into what the backend uploads: Catmull-Rom resampling to a target size
// (premultiplied result), copying a straight-alpha picture into an SDL surface, and undoing
// premultiplied alpha in a surface.
#pragma once

#include <SDL.h>

#include <memory>

#include "common/error.h"
#include "gui/image_utils/image.h"

namespace varnod::gui::glimra {

using image_utils::NRGBA;

struct SurfaceDeleter {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

// The whole source scaled onto a width × height picture with a Catmull-Rom kernel; the
// result holds premultiplied colours.
common::Result<NRGBA> resampleImageRGBA(const NRGBA* source, int width, int height);
// A 32-bit RGBA32 surface (bytes R, G, B, A) holding the picture's rows.
common::Result<SurfacePtr> createSurfaceFromNRGBA(const NRGBA* image);
common::Status unpremultiplySurfaceRGBA(SDL_Surface* surface);

// The picture's pixels with premultiplied alpha (rounded), and back.
NRGBA Premultiply(const NRGBA& straight);

}  // namespace varnod::gui::glimra

namespace varnod::gui::glimra {
// The inverse of Premultiply: c × 255 / a rounded, at most 255; alpha 0 clears the colour.
NRGBA Unpremultiply(const NRGBA& premultiplied);
}  // namespace varnod::gui::glimra
