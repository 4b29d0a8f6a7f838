/*
 * Converts pictures between straight and premultiplied alpha, resizes them and copies them into
 * SDL surfaces. Resampling premultiplies its source first and hands back premultiplied pixels, so
 * a caller that needs straight alpha has to convert the result. The surface copy moves bytes
 * without touching alpha; whatever form the picture had, the surface has too. The reverse
 * conversion exists twice with the same arithmetic, once in place on a surface and once on a copy
 * of a picture. Failures come back as error results, and no state is kept between calls.
 */
#include "gui/glimra/supersample.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "gui/glimra/renderer/backend.h"
#include "stb_image_resize.h"

namespace varnod::gui::glimra {

NRGBA Premultiply(const NRGBA& in) {
  NRGBA out(in.width, in.height);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      const std::uint8_t* s = in.At(x, y);
      std::uint8_t* d = out.At(x, y);
      const unsigned a = s[3];
      // Adding 127, half of 255, before the division rounds to the nearest value: 200 at alpha 128
      // gives (25600 + 127) / 255 = 100.
      for (int k = 0; k < 3; ++k) d[k] = static_cast<std::uint8_t>((s[k] * a + 127) / 255);
      d[3] = s[3];
    }
  }
  return out;
}

common::Result<NRGBA> resampleImageRGBA(const NRGBA* source, int width, int height) {
  if (source == nullptr) return common::Fail(kRenderError, "source image is nil");
  if (width < 1 || height < 1) {
    return common::Fail(common::Errorf(kRenderError, "invalid target size %dx%d", width, height));
  }
  if (source->Empty()) return common::Fail(kRenderError, "scaled image has no pixels");
  // Filtering straight colours would let the colour of fully transparent pixels bleed into their
  // visible neighbours; premultiplied, each pixel counts in proportion to its alpha.
  const NRGBA pre = Premultiply(*source);
  NRGBA out(width, height);
  // The source is already premultiplied, so the filter runs on premultiplied colours and
  // does not convert.
  if (!stbir_resize_uint8_generic(pre.pix.data(), pre.width, pre.height, pre.stride, out.pix.data(), width,
                                  height, out.stride, 4, 3, STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)) {
    return common::Fail(kRenderError, "scaled image has no pixels");
  }
  // The kernel's negative lobes can push a colour above its alpha; a premultiplied colour
  // never exceeds it.
  for (std::size_t i = 0; i < out.pix.size(); i += 4) {
    // Alpha is read once per pixel and only the three colour bytes are limited by it, so a colour
    // of 130 over alpha 128 becomes 128 and the alpha stays.
    const std::uint8_t a = out.pix[i + 3];
    for (int k = 0; k < 3; ++k) out.pix[i + k] = std::min(out.pix[i + k], a);
  }
  return out;
}

common::Result<SurfacePtr> createSurfaceFromNRGBA(const NRGBA* image) {
  if (image == nullptr) return common::Fail(kRenderError, "image is nil");
  if (image->width < 1 || image->height < 1) {
    return common::Fail(common::Errorf(kRenderError, "invalid image size %dx%d", image->width, image->height));
  }
  // RGBA32 names the byte order R, G, B, A in memory on little- and big-endian machines alike,
  // which is what lets the rows be copied as raw bytes below.
  SurfacePtr s(SDL_CreateRGBSurfaceWithFormat(0, image->width, image->height, 32, SDL_PIXELFORMAT_RGBA32));
  if (!s) return common::Fail(kRenderError, SDL_GetError());
  const bool lock = SDL_MUSTLOCK(s.get());
  if (lock && SDL_LockSurface(s.get()) != 0) return common::Fail(kRenderError, SDL_GetError());
  const int row = image->width * 4;
  // Error returns after the lock go through here, so the surface is unlocked before its owner
  // frees it.
  auto fail = [&](common::Error e) -> common::Result<SurfacePtr> {
    if (lock) SDL_UnlockSurface(s.get());
    return common::Fail(std::move(e));
  };
  if (s->pitch < row) {
    return fail(common::Errorf(kRenderError, "invalid surface pitch %d for row bytes %d", s->pitch, row));
  }
  if (static_cast<std::int64_t>(image->height) * s->pitch <
      static_cast<std::int64_t>(row) + static_cast<std::int64_t>(image->height - 1) * s->pitch) {
    return fail(common::Error(kRenderError, "surface buffer too small"));
  }
  // Rows are copied one at a time because the surface's pitch and the picture's stride may differ;
  // only width × 4 bytes of each row are written, leaving any padding alone.
  for (int y = 0; y < image->height; ++y) {
    std::memcpy(static_cast<std::uint8_t*>(s->pixels) + static_cast<std::size_t>(y) * s->pitch,
                image->pix.data() + static_cast<std::size_t>(y) * image->stride, static_cast<std::size_t>(row));
  }
  if (lock) SDL_UnlockSurface(s.get());
  return s;
}

// Works in place and must run once per surface: a second pass would brighten the translucent
// pixels again. All checks come before the first write, so a failed call leaves the pixels
// unchanged.
common::Status unpremultiplySurfaceRGBA(SDL_Surface* s) {
  if (s == nullptr) return common::Fail(kRenderError, "surface is nil");
  if (s->format == nullptr || s->format->format != SDL_PIXELFORMAT_RGBA32) {
    const char* name = s->format ? SDL_GetPixelFormatName(s->format->format) : "unknown";
    return common::Fail(common::Errorf(kRenderError, "surface format %v is not RGBA32", name));
  }
  if (s->w <= 0 || s->h <= 0 || s->pitch <= 0) {
    return common::Fail(common::Errorf(kRenderError, "invalid surface dimensions: %dx%d pitch=%d", s->w, s->h, s->pitch));
  }
  const bool lock = SDL_MUSTLOCK(s);
  if (lock && SDL_LockSurface(s) != 0) return common::Fail(kRenderError, SDL_GetError());
  // Unlocks on every way out from here on, including the error returns below; it does nothing when
  // the surface needed no lock.
  struct Unlock {
    SDL_Surface* s;
    bool lock;
    ~Unlock() {
      if (lock) SDL_UnlockSurface(s);
    }
  } unlock{s, lock};
  const std::int64_t size = static_cast<std::int64_t>(s->h) * s->pitch;
  if (size == 0 || s->pixels == nullptr) return common::Fail(kRenderError, "surface has no pixels");
  const int row = s->w * 4;
  if (s->pitch < row) {
    return common::Fail(common::Errorf(kRenderError, "invalid surface pitch %d for row bytes %d", s->pitch, row));
  }
  const std::int64_t need = row + static_cast<std::int64_t>(s->pitch) * (s->h - 1);
  if (size < need) {
    return common::Fail(common::Errorf(kRenderError, "surface pixel buffer too small: need %d bytes, got %d", need, size));
  }
  for (int y = 0; y < s->h; ++y) {
    std::uint8_t* p = static_cast<std::uint8_t*>(s->pixels) + static_cast<std::size_t>(y) * s->pitch;
    for (int x = 0; x < s->w; ++x, p += 4) {
      const unsigned a = p[3];
      // With alpha 0 the original colour is lost and the division below would be by zero, so the
      // colour is cleared. Alpha 255 needs no change.
      if (a == 0) {
        p[0] = p[1] = p[2] = 0;
      } else if (a != 255) {
        // Adding a / 2 rounds to the nearest value: 64 at alpha 128 gives (16320 + 64) / 128 =
        // 128. A colour above its alpha would overflow the byte: 200 at alpha 100 gives 510, which
        // is held at 255 rather than wrapping to 254.
        for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::min(255u, (p[k] * 255u + a / 2) / a));
      }
    }
  }
  return common::Ok();
}

}  // namespace varnod::gui::glimra

namespace varnod::gui::glimra {

// The round trip through Premultiply is exact only where enough alpha remains: 200 at alpha 1
// premultiplies to 1 and comes back as 255.
NRGBA Unpremultiply(const NRGBA& in) {
  NRGBA out = in;
  for (std::size_t i = 0; i < out.pix.size(); i += 4) {
    const unsigned a = out.pix[i + 3];
    if (a == 0) {
      out.pix[i] = out.pix[i + 1] = out.pix[i + 2] = 0;
    } else if (a != 255) {
      for (int k = 0; k < 3; ++k) {
        out.pix[i + k] = static_cast<std::uint8_t>(std::min(255u, (out.pix[i + k] * 255u + a / 2) / a));
      }
    }
  }
  return out;
}

}  // namespace varnod::gui::glimra
