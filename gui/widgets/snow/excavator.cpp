// The excavator that clears the snow bank: painted once per process from a handful of
// shapes at four times its size, reduced to 148 x 84 and uploaded once per render
// backend. When no texture can be made, or drawing it fails, coloured rectangles stand in.
#include <SDL.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "common/format.h"
#include "gui/artwork/canvas.h"
#include "gui/glimra/renderer/log.h"
#include "gui/widgets/snow/snow.h"

namespace varnod::gui::widgets::snow {
namespace {

namespace g = glimra;
using artwork::Color;
using artwork::SpritePoint;

// Besides the size on screen, these give the unit of the coordinates in Paint, so a point of the
// sprite is found on screen by adding the excavator's position.
constexpr int kWidth = 148;
constexpr int kHeight = 84;

inline constexpr common::ErrorKind kSpriteError{"snow_sprite"};

constexpr Color kOutline{32, 36, 41, 255};
constexpr Color kTrack{57, 63, 70, 255};
constexpr Color kTread{42, 47, 53, 255};
constexpr Color kHub{138, 147, 157, 255};
constexpr Color kYellow{242, 194, 51, 255};
constexpr Color kDarkYellow{200, 150, 31, 255};
constexpr Color kLightYellow{255, 220, 102, 255};
constexpr Color kGlass{143, 207, 227, 255};
constexpr Color kGlare{210, 239, 247, 255};
constexpr Color kSteel{90, 99, 109, 255};
constexpr Color kTooth{154, 165, 176, 255};
constexpr Color kPiston{188, 197, 206, 255};
constexpr Color kSnow{247, 251, 255, 255};
constexpr Color kBeacon{255, 122, 26, 255};
constexpr Color kBeaconGlint{255, 224, 138, 255};

int Nearest(double v) { return static_cast<int>(std::round(v)); }

// Shapes are laid from back to front, so the order of the calls decides what covers what: the arm
// lies over the body and the bucket over the end of the arm.
image_utils::NRGBA Paint() {
  using namespace artwork;
  spriteCanvas c = newSpriteCanvas(kWidth, kHeight, 4);
  outlinedRoundedRect(c, 7, 60, 102, 21, 9, 1.2, kTrack, kOutline);
  for (double x = 15; x < 100; x += 7) fillRect(c, x, 63.5, 2.2, 14, kTread);
  // x takes the values 21, 39.5, 58, 76.5 and 95. They are exact in a double, so the <= reliably
  // includes the fifth wheel.
  for (double x = 21; x <= 95; x += 18.5) {
    fillCircle(c, x, 70.5, 4.1, kOutline);
    fillCircle(c, x, 70.5, 1.5, kHub);
  }
  fillRoundedRect(c, 28, 51, 74, 12, 3, kOutline);
  outlinedPolygon(c, {{18, 50}, {18, 33}, {27, 26}, {48, 26}, {48, 50}}, 1.2, kDarkYellow, kOutline);
  outlinedPolygon(c, {{46, 50}, {46, 27}, {55, 18}, {93, 18}, {104, 27}, {104, 50}}, 1.4, kYellow, kOutline);
  fillRect(c, 48, 20, 54, 4, kLightYellow);
  outlinedRoundedRect(c, 64, 25, 32, 22, 3, 1.2, kGlass, kOutline);
  fillRect(c, 66, 27, 28, 8, kGlare);
  fillRect(c, 79, 26, 1.2, 20, kOutline);
  outlinedRoundedRect(c, 52, 13, 54, 7, 2, 1.1, kDarkYellow, kOutline);
  fillRoundedRect(c, 54, 9.5, 50, 4, 2, kSnow);
  fillRoundedRect(c, 54, 15, 48, 1.5, 0.7, kLightYellow);
  outlinedRoundedRect(c, 87, 5, 4.5, 10, 1, 1, kOutline, kOutline);
  fillCircle(c, 100, 9, 3.6, kOutline);
  fillCircle(c, 100, 9, 2.2, kBeacon);
  fillCircle(c, 99, 8, 0.8, kBeaconGlint);
  // Each arm section is drawn twice, wide and dark, then narrower in colour. Widths 9 and 6.2
  // leave a rim of 1.4 on either side.
  thickLine(c, 104, 43, 124, 30, 9, kOutline);
  thickLine(c, 104, 43, 124, 30, 6.2, kYellow);
  fillCircle(c, 104, 43, 5.2, kOutline);
  fillCircle(c, 104, 43, 3.2, kLightYellow);
  fillCircle(c, 124, 30, 5, kOutline);
  fillCircle(c, 124, 30, 3, kYellow);
  thickLine(c, 124, 30, 132, 52, 8, kOutline);
  thickLine(c, 124, 30, 132, 52, 5.2, kYellow);
  fillCircle(c, 132, 52, 4.4, kOutline);
  fillCircle(c, 132, 52, 2.6, kLightYellow);
  thickLine(c, 108, 34, 121, 39, 3, kOutline);
  thickLine(c, 109, 34, 120, 38.5, 1.3, kPiston);
  thickLine(c, 113, 27, 122, 33, 2.4, kOutline);
  outlinedPolygon(c, {{130, 50}, {144, 56}, {146, 68}, {138, 76}, {128, 70}, {126, 61}}, 1.5, kSteel, kOutline);
  fillPolygon(c, {{130, 51}, {143, 57}, {145, 61}, {136, 59}, {130, 56}}, kSnow);
  for (int i = 0; i < 3; ++i) {
    fillPolygon(c, {{130 + 5.2 * i, 71}, {132.5 + 5.2 * i, 76}, {134 + 5.2 * i, 71}}, kTooth);
  }
  fillRoundedRect(c, 57, 31, 2, 14, 1, kLightYellow);
  return downscaleSprite(c.img, kWidth, kHeight);
}

}  // namespace

// call_once makes simultaneous first callers wait for a single painting. The picture is never
// deleted, so the returned reference stays valid until the process ends.
const image_utils::NRGBA& buildExcavatorSprite() {
  static std::once_flag once;
  static image_utils::NRGBA* sprite = nullptr;
  std::call_once(once, [] { sprite = new image_utils::NRGBA(Paint()); });
  return *sprite;
}

// Copies the picture into a temporary SDL surface and has the context make a texture from it. The
// pixels are copied without conversion, so they must already lie in the surface's byte order,
// which for ABGR8888 on a little-endian machine is R, G, B, A. Each failure comes back as a
// kSpriteError.
common::Result<g::TexturePtr> createTextureFromNRGBA(g::RenderContext* ctx, const image_utils::NRGBA* img) {
  if (!ctx || !ctx->HasBackend()) return common::Fail(kSpriteError, "render context or backend is nil");
  if (!img) return common::Fail(kSpriteError, "image is nil");
  if (img->width < 1 || img->height < 1) {
    return common::Fail(common::Errorf(kSpriteError, "invalid image size %dx%d", img->width, img->height));
  }
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, img->width, img->height, 32, SDL_PIXELFORMAT_ABGR8888);
  if (!surface) {
    const common::Error cause(kSpriteError, SDL_GetError());
    return common::Fail(common::Errorf(kSpriteError, "create surface: %w", cause));
  }
  // Frees the surface on every return below, successful or not. It doesn't unlock, so the paths
  // that leave while the surface is locked must do that themselves.
  struct Free {
    SDL_Surface* s;
    ~Free() { SDL_FreeSurface(s); }
  } free_surface{surface};
  if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) {
    const common::Error cause(kSpriteError, SDL_GetError());
    return common::Fail(common::Errorf(kSpriteError, "lock surface: %w", cause));
  }
  const int row = 4 * img->width;
  // A pitch shorter than one row would let the copy below run past the end of the surface. A
  // picture 148 wide needs 592 bytes per row. The products are taken in 64 bits so that they can't
  // overflow an int.
  if (surface->pitch < row ||
      static_cast<std::int64_t>(surface->pitch) * img->height < row + static_cast<std::int64_t>(img->height - 1) * surface->pitch) {
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    return common::Fail(
        common::Errorf(kSpriteError, "invalid surface pitch %d for %d bytes per row", surface->pitch, row));
  }
  // Copied row by row because the surface's pitch and the picture's stride may differ through
  // padding.
  for (int y = 0; y < img->height; ++y) {
    std::memcpy(static_cast<std::uint8_t*>(surface->pixels) + static_cast<std::size_t>(y) * surface->pitch,
                img->pix.data() + static_cast<std::size_t>(y) * img->stride, static_cast<std::size_t>(row));
  }
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  auto texture = ctx->CreateTextureFromSurfaceWithClass(surface, g::AtlasClassDefault);
  if (!texture) return common::Fail(common::Errorf(kSpriteError, "create texture: %w", texture.error()));
  (void)(*texture)->SetBlendMode(SDL_BLENDMODE_BLEND);
  return *texture;
}

// Leaves the backend id and the failure flag alone. Callers set them according to why the texture
// goes: a new backend, a failed draw or Free.
void SnowOverlay::destroyExcavatorTexture() {
  if (excavatorTexture_) (void)excavatorTexture_->Destroy();
  excavatorTexture_.reset();
}

// Returns true only when excavatorTexture_ belongs to the current backend. The id is kept after a
// failure too, so that the failure flag blocks that one backend and a different one gets a fresh
// try.
bool SnowOverlay::ensureExcavatorTexture(g::RenderContext& ctx) {
  if (!ctx.HasBackend()) return false;
  const std::uintptr_t id = ctx.BackendID();
  if (excavatorTexture_) {
    // A texture is usable only with the backend that made it, so a changed id means making it
    // again.
    if (excavatorTextureBackend_ == id) return true;
    destroyExcavatorTexture();
    excavatorTextureBackend_ = 0;
  }
  // No second try on a backend that refused once.
  if (excavatorTextureFailed_ && excavatorTextureBackend_ == id) return false;
  auto texture = createTextureFromNRGBA(&ctx, &buildExcavatorSprite());
  if (!texture) {
    g::GuiLog(common::Sprintf("snow: create excavator texture: %v", texture.error().Message()));
    excavatorTextureFailed_ = true;
    excavatorTextureBackend_ = id;
    return false;
  }
  excavatorTexture_ = *texture;
  excavatorTextureBackend_ = id;
  excavatorTextureFailed_ = false;
  return true;
}

void SnowOverlay::drawExcavator(g::RenderContext& ctx) {
  if (!excavator_.active) return;
  const double x = excavator_.x;
  // The sprite stands 2 px above the bottom edge and bobs by up to 1.2 px. On a screen 480 high,
  // at time 0, y is 480 - 84 - 2 = 394.
  const double y = screenSize_.Y - kHeight - 2 + 1.2 * std::sin(13 * excavator_.time);
  if (ensureExcavatorTexture(ctx)) {
    (void)excavatorTexture_->SetAlphaMod(g::scaleAlpha(255, ctx.CurrentOpacity()));
    const SDL_Rect dst{Nearest(x), Nearest(y), kWidth, kHeight};
    auto st = ctx.Copy(excavatorTexture_.get(), nullptr, &dst);
    if (st) return;
    g::GuiLog(common::Sprintf("snow: draw excavator: %v", st.error().Message()));
    // The backend id was set by ensureExcavatorTexture and survives the destroy. Together with the
    // flag it keeps later frames on the rectangles until the backend changes or Free clears the
    // flag.
    destroyExcavatorTexture();
    excavatorTextureFailed_ = true;
  }
  drawExcavatorFallback(ctx, x, y);
}

// The offsets are sprite coordinates, so the rectangles cover roughly the same places as the
// painted shapes and the excavator doesn't jump when the two are exchanged.
void SnowOverlay::drawExcavatorFallback(g::RenderContext& ctx, double x, double y) {
  auto fill = [&](double dx, double dy, double w, double h, Color c) {
    (void)ctx.SetDrawColor(c.R, c.G, c.B, g::scaleAlpha(c.A, ctx.CurrentOpacity()));
    (void)ctx.FillRect(SDL_Rect{Nearest(x + dx), Nearest(y + dy), Nearest(w), Nearest(h)});
  };
  fill(7, 60, 102, 21, {32, 36, 41, 255});
  fill(11, 63, 94, 15, {57, 63, 70, 255});
  fill(18, 26, 30, 24, {200, 150, 31, 255});
  fill(46, 18, 58, 34, {242, 194, 51, 255});
  fill(64, 25, 32, 22, {143, 207, 227, 255});
  fill(52, 13, 54, 7, {200, 150, 31, 255});
  fill(54, 10, 50, 4, {247, 251, 255, 255});
  fill(98, 6, 5, 6, {255, 122, 26, 255});
  // The slanted arm is a chain of small squares: 14 from (104, 44) to (124, 30), then 11 from
  // there to (132, 52). The floating-point factors keep i / 13 from being cut to zero.
  for (int i = 0; i <= 13; ++i) fill(104 + 20.0 * i / 13, 44 - 14.0 * i / 13, 6, 6, {242, 194, 51, 255});
  for (int i = 0; i <= 10; ++i) fill(124 + 8.0 * i / 10, 30 + 22.0 * i / 10, 5, 5, {242, 194, 51, 255});
  fill(130, 50, 16, 20, {90, 99, 109, 255});
}

}  // namespace varnod::gui::widgets::snow
