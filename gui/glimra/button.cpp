/*
 * Draws a button with an optional border and child element, and turns presses into clicks. Rounded
 * shapes come from small textures that buttons share through a process-wide cache, keyed by
 * backend, radius and colour and counted by reference; drawing stretches such a texture to the
 * button's size in nine slices. ReDraw acquires what it needs through the ensure methods, the
 * destroy methods give it back, and when a texture cannot be made or drawn a plain rectangle takes
 * its place. Input passes to the child first, then drives pressActive_, which all press callbacks
 * follow.
 */
#include "gui/glimra/button.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "common/format.h"
#include "gui/glimra/renderer/log.h"

namespace varnod::gui::glimra {
namespace {

struct buttonBackgroundTextureEntry {
  TexturePtr texture;
  int refCount = 0;
};

// mu guards the map and the counts in it. Textures are created and destroyed outside the lock.
struct ButtonCache {
  std::mutex mu;
  std::map<buttonBackgroundTextureKey, buttonBackgroundTextureEntry> entries;
};

// Never deleted, so a button destroyed during static teardown can still release its textures.
ButtonCache& Cache() {
  static ButtonCache* cache = new ButtonCache;  // lives until the process ends
  return *cache;
}

void Report(const char* format, const common::Error& err) { ReportDrawFailure(common::Sprintf(format, err.Message())); }

// The alpha comes from a, and c.A is ignored, because callers have already combined it with the
// opacity. With a null failure text an error goes unreported; the fallback fills use this, as
// their cause has been reported.
void FillRect(RenderContext& ctx, const SDL_Rect& r, Color c, std::uint8_t a, const char* failure) {
  (void)ctx.SetDrawColor(c.R, c.G, c.B, a);
  if (auto st = ctx.FillRect(&r); !st && failure) Report(failure, st.error());
}

}  // namespace

Button::~Button() {
  destroyBackgroundTextures();
  destroyBorderTexture();
}

// The child is detached before it is freed, so a repeated or nested call finds no child and cannot
// free it twice.
void Button::Free() {
  if (Element_) {
    ElementPtr inner = std::move(Element_);
    Element_.reset();
    inner->Free();
  }
  destroyBackgroundTextures();
  destroyBorderTexture();
}

ElementList Button::GetChildren() {
  if (!Element_) return {};
  return {Element_};
}

void Button::SetPosition(Point2D p) {
  Position = p;
  RequestRedraw();
  if (Element_) Element_->SetPosition(p);
}

// The textures stay: they depend on radius and colour, not size. If the new size limits the
// radius, the key check at the next draw replaces them.
void Button::SetSize(Point2D s) {
  Size = s;
  RequestRedraw();
  if (Element_) Element_->SetSize(s);
}

void Button::SetBorder(std::optional<ButtonBorder> border) {
  Border = border;
  // Given back here because a button without a border never reaches ensureBorderTexture and would
  // keep holding the old reference.
  destroyBorderTexture();
  RequestRedraw();
}

void Button::SetDisabled(bool disabled) {
  Disabled = disabled;
  RequestRedraw();
  // Disabled is already set, so an OnPressEnd handler sees the new state; it runs before
  // OnDisabled.
  if (disabled) setPressActive(false);
  if (OnDisabled) OnDisabled(disabled, *this);
}

void Button::UpdateColors(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  Color_ = Color{r, g, b, a};
  destroyBackgroundTextures();
  RequestRedraw();
}

// Does nothing when the state is unchanged, which keeps OnPressStart and OnPressEnd strictly
// paired. The flag changes before the callback, so a handler that calls back in sees the new
// state.
void Button::setPressActive(bool active) {
  if (pressActive_ == active) return;
  pressActive_ = active;
  RequestRedraw();
  if (active) {
    if (OnPressStart) OnPressStart(*this);
  } else if (OnPressEnd) {
    OnPressEnd(*this);
  }
}

void Button::finishPress(SimpleInputEvent& event, bool consume) {
  if (!pressActive_) return;
  if (consume) event.Consumed = true;
  const double distance = startPos_.Distance(Point2D{event.X, event.Y});
  const auto held = ToolkitClock().Now() - startTime_;
  // A click needs both a short distance from the press and a short hold. The handler runs while
  // pressActive_ is still true, so OnPressEnd follows the click.
  if (distance < kClickMaxDistance && held < kClickMaxDuration && OnClickEvent) OnClickEvent(*this);
  setPressActive(false);
}

void Button::ProcessInputEvent(SimpleInputEvent& event) {
  if (Disabled || GetOpacity() <= 0) {
    setPressActive(false);
    return;
  }
  const bool inside = CheckIfEventInBounds(*this, event);
  if (inside && Element_) {
    Element_->ProcessInputEvent(event);
    if (event.Consumed) {
      // A move the child consumed, such as a drag, ends the button's press, so the later release
      // makes no click. Other consumed events go on only while a press is active: a press is then
      // ignored below, but a release still finishes the press.
      if (event.Type == EventMove && pressActive_) {
        setPressActive(false);
        return;
      }
      if (!pressActive_) return;
    }
  }
  switch (event.Type) {
    case EventPress:
      if (event.Consumed) return;
      if (inside) {
        startPos_ = Point2D{event.X, event.Y};
        startTime_ = ToolkitClock().Now();
        setPressActive(true);
        // With Passthrough the event stays unconsumed, so others can react to it as well.
        if (!Passthrough) event.Consumed = true;
      } else {
        setPressActive(false);
      }
      return;
    case EventMove:
      if (pressActive_ && !inside) setPressActive(false);
      return;
    case EventRelease:
      if (pressActive_) finishPress(event, !Passthrough);
      return;
    default:
      return;
  }
}

// Limits the radius so that two corners leave at least one pixel between them, which the
// nine-slice drawing requires. A 200 by 80 button with radius 50 gets (80 - 1) / 2 = 39, leaving 2
// pixels in the height.
int Button::normalizedCornerRadius(int w, int h) const {
  if (CornerRadius <= 0 || w <= 0 || h <= 0) return 0;
  const int rounded = RoundPixel(CornerRadius);
  if (rounded < 0) return 0;
  return std::min(rounded, (std::min(w, h) - 1) / 2);
}

void Button::ReDraw(RenderContext& ctx) {
  const OpacityScope opacity(ctx, Opacity);
  if (ctx.CurrentOpacity() <= 0) return;
  const SDL_Rect r{RoundPixel(Position.X), RoundPixel(Position.Y), RoundPixel(Size.X), RoundPixel(Size.Y)};
  if (r.w <= 0 || r.h <= 0) return;
  drawButtonRect(ctx, r);
  if (Element_) {
    // The child gets the rounded pixel rectangle, so its edges match the background just drawn.
    Element_->SetPosition(Point2D{static_cast<double>(r.x), static_cast<double>(r.y)});
    Element_->SetSize(Point2D{static_cast<double>(r.w), static_cast<double>(r.h)});
    Element_->ReDraw(ctx);
  }
}

void Button::drawButtonRect(RenderContext& ctx, const SDL_Rect& R) {
  const BlendModeScope blend(ctx);

  const double o = ctx.CurrentOpacity();
  const std::uint8_t fill_alpha = scaleAlpha(Color_.A, o);
  // A fill that is fully transparent at this opacity skips everything, the border included.
  if (fill_alpha == 0) return;
  int k = normalizedCornerRadius(R.w, R.h);
  SDL_Rect I = R;
  // The textures already contain their colour's alpha, so they are modulated by the opacity alone.
  // Plain fills use fill_alpha or border_alpha, which combine both.
  const std::uint8_t tex_alpha = scaleAlpha(255, o);

  if (Border && Border->Width > 0) {
    const int m = std::min(R.w / 2, R.h / 2);
    const std::uint8_t border_alpha = scaleAlpha(Border->Color_.A, o);
    if (m > 0 && border_alpha != 0) {
      // The border is not a ring: the whole shape is painted in the border's colour and the fill
      // is then laid over it, inset by b.
      const int b = std::min<int>(Border->Width, m);
      const Color key = Border->Color_;
      if (k > 0) {
        if (auto st = ensureBorderTexture(ctx, k, key); !st) {
          Report("Failed to prepare anti-aliased button border textures: %s\n", st.error());
          FillRect(ctx, R, key, border_alpha, nullptr);
        } else if (borderTexture_) {
          (void)borderTexture_->SetAlphaMod(tex_alpha);
          if (auto d = drawNineSliceRoundedTexture(ctx, borderTexture_.get(), &R, k); !d) {
            Report("Failed to render button border texture: %s\n", d.error());
            FillRect(ctx, R, key, border_alpha, nullptr);
          }
        } else {
          FillRect(ctx, R, key, border_alpha, nullptr);
        }
      } else {
        FillRect(ctx, R, key, border_alpha, "Failed to draw button border fill: %s\n");
      }
      I = SDL_Rect{R.x + b, R.y + b, R.w - 2 * b, R.h - 2 * b};
      // A border as thick as half the button leaves no room for a fill, so only the border shows.
      if (I.w < 1 || I.h < 1) return;
      // Reducing the radius by the border's width keeps both arcs around the same centre. With
      // radius 12 and width 4, a 200 by 80 button gets a 192 by 72 fill with radius 8.
      k = std::max(0, k - b);
      k = std::min(k, (std::min(I.w, I.h) - 1) / 2);
    }
  }

  if (k > 0) {
    if (auto st = ensureBackgroundTextures(ctx, k); !st) {
      Report("Failed to prepare anti-aliased button textures: %s\n", st.error());
      FillRect(ctx, I, Color_, fill_alpha, nullptr);
    } else if (backgroundTexture_) {
      (void)backgroundTexture_->SetAlphaMod(tex_alpha);
      if (auto d = drawNineSliceRoundedTexture(ctx, backgroundTexture_.get(), &I, k); !d) {
        Report("Failed to render button texture: %s\n", d.error());
        FillRect(ctx, I, Color_, fill_alpha, nullptr);
      }
    } else {
      FillRect(ctx, I, Color_, fill_alpha, nullptr);
    }
  } else {
    FillRect(ctx, I, Color_, fill_alpha, "Failed to draw button fill: %s\n");
  }
}

common::Status Button::ensureBackgroundTextures(RenderContext& ctx, int radius) {
  if (!ctx.HasBackend()) return common::Fail(kRenderError, "render context or backend is nil");
  if (radius <= 0) return common::Fail(common::Errorf(kRenderError, "invalid radius %d", radius));
  const std::uintptr_t id = ctx.BackendID();
  if (id == 0) return common::Fail(kRenderError, "backend id is zero");
  const buttonBackgroundTextureKey key{id, radius, Color_};
  // Comparing the full key also catches a Color_ assigned directly, a changed radius and a
  // different backend, whose textures cannot be reused.
  if (backgroundTexture_ && hasBackgroundTextureKey_ && backgroundTextureKey_ == key) return common::Ok();
  // Released before the new one is acquired, so after a failure the button holds no texture and
  // the caller draws a plain fill.
  destroyBackgroundTextures();
  auto [tex, k] = TRY(acquireButtonBackgroundTexture(ctx, radius, Color_));
  backgroundTexture_ = tex;
  backgroundTextureKey_ = k;
  hasBackgroundTextureKey_ = true;
  return common::Ok();
}

common::Status Button::ensureBorderTexture(RenderContext& ctx, int radius, Color color) {
  if (!ctx.HasBackend()) return common::Fail(kRenderError, "render context or backend is nil");
  if (radius <= 0) return common::Fail(common::Errorf(kRenderError, "invalid radius %d", radius));
  const std::uintptr_t id = ctx.BackendID();
  if (id == 0) return common::Fail(kRenderError, "backend id is zero");
  const buttonBackgroundTextureKey key{id, radius, color};
  if (borderTexture_ && hasBorderTextureKey_ && borderTextureKey_ == key) return common::Ok();
  destroyBorderTexture();
  auto [tex, k] = TRY(acquireButtonBackgroundTexture(ctx, radius, color));
  borderTexture_ = tex;
  borderTextureKey_ = k;
  hasBorderTextureKey_ = true;
  return common::Ok();
}

void Button::destroyBackgroundTextures() {
  if (backgroundTexture_) {
    // A texture with a key belongs to the cache, so only this button's reference is given up;
    // other buttons may still be drawing with it.
    if (hasBackgroundTextureKey_) {
      releaseButtonBackgroundTexture(backgroundTextureKey_, backgroundTexture_);
    } else if (auto st = backgroundTexture_->Destroy(); !st) {
      Report("Failed to destroy old uncached button texture: %s\n", st.error());
    }
  }
  backgroundTexture_.reset();
  backgroundTextureKey_ = {};
  hasBackgroundTextureKey_ = false;
  RequestRedraw();
}

void Button::destroyBorderTexture() {
  if (borderTexture_) {
    if (hasBorderTextureKey_) {
      releaseButtonBackgroundTexture(borderTextureKey_, borderTexture_);
    } else if (auto st = borderTexture_->Destroy(); !st) {
      Report("Failed to destroy old uncached button border texture: %s\n", st.error());
    }
  }
  borderTexture_.reset();
  borderTextureKey_ = {};
  hasBorderTextureKey_ = false;
  RequestRedraw();
}

// Returns a shared texture with one reference taken, to be given back through
// releaseButtonBackgroundTexture with the same key. The texture is made without holding the lock,
// so another thread may store one for that key meanwhile; the second lookup then takes the stored
// one and the new one is destroyed.
common::Result<std::pair<TexturePtr, buttonBackgroundTextureKey>> acquireButtonBackgroundTexture(
    RenderContext& ctx, int radius, Color color) {
  if (!ctx.HasBackend()) return common::Fail(kRenderError, "render context or backend is nil");
  if (radius <= 0) return common::Fail(common::Errorf(kRenderError, "invalid radius %d", radius));
  const std::uintptr_t id = ctx.BackendID();
  if (id == 0) return common::Fail(kRenderError, "backend id is zero");
  const buttonBackgroundTextureKey key{id, radius, color};
  ButtonCache& cache = Cache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.texture) {
      ++it->second.refCount;
      return std::make_pair(it->second.texture, key);
    }
  }
  TexturePtr fresh = TRY(createRoundedTexture(ctx, radius, color));
  TexturePtr winner;
  {
    std::lock_guard lock(cache.mu);
    auto& entry = cache.entries[key];
    if (entry.texture) {
      ++entry.refCount;
      winner = entry.texture;
    } else {
      entry.texture = fresh;
      entry.refCount = 1;
      return std::make_pair(fresh, key);
    }
  }
  if (auto st = fresh->Destroy(); !st) Report("Failed to destroy duplicate button texture: %s\n", st.error());
  return std::make_pair(winner, key);
}

// Gives up one reference. Two buttons of equal radius and colour hold a count of 2: the first
// release leaves 1, the second removes the entry and destroys the texture. A texture that is not
// the one stored under the key is ignored, so it cannot lower another's count.
void releaseButtonBackgroundTexture(const buttonBackgroundTextureKey& key, const TexturePtr& texture) {
  if (!texture) return;
  TexturePtr doomed;
  {
    ButtonCache& cache = Cache();
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it == cache.entries.end() || it->second.texture != texture) return;
    if (--it->second.refCount <= 0) {
      doomed = it->second.texture;
      cache.entries.erase(it);
    }
  }
  if (doomed) {
    if (auto st = doomed->Destroy(); !st) Report("Failed to destroy cached button texture: %s\n", st.error());
  }
}

int ButtonTextureRefCount(const buttonBackgroundTextureKey& key) {
  ButtonCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  auto it = cache.entries.find(key);
  return it == cache.entries.end() ? 0 : it->second.refCount;
}

// Fills the top-left quarter of a disc centred at R, R, plus everything beyond the centre in
// either direction. Pixels are tested at their middle. With R 8, pixel 0, 0 lies 7.5 away on both
// axes, and 112.5 exceeds 64, so it is skipped; pixel 2, 2 gives 60.5 and is filled.
void fillRoundedCornerPatchNRGBA(NRGBA& canvas, Color c, double radius) {
  const double R = std::min({radius, static_cast<double>(canvas.width - 1), static_cast<double>(canvas.height - 1)});
  for (int i = 0; i < canvas.height; ++i) {
    for (int j = 0; j < canvas.width; ++j) {
      const double dx = j + 0.5 - R;
      const double dy = i + 0.5 - R;
      if (j + 0.5 >= R || i + 0.5 >= R || dx * dx + dy * dy <= R * R) {
        std::uint8_t* p = canvas.At(j, i);
        p[0] = c.R;
        p[1] = c.G;
        p[2] = c.B;
        p[3] = c.A;
      }
    }
  }
}

// Draws the corner at twice the size and scales it down, which turns the hard edge into partial
// alpha. For n 4 a 10 by 10 canvas with radius 8 becomes a 5 by 5 patch: four pixels of arc and
// one beyond it for the stretchable middle. The result is converted back to straight alpha.
common::Result<NRGBA> createRoundedCornerPatchNRGBA(int n, Color c) {
  NRGBA canvas(2 * (n + 1), 2 * (n + 1));
  fillRoundedCornerPatchNRGBA(canvas, c, 2.0 * n);
  auto scaled = resampleImageRGBA(&canvas, n + 1, n + 1);
  if (!scaled || scaled->Empty()) return common::Fail(kRenderError, "downscaled corner patch has no pixels");
  return Unpremultiply(*scaled);
}

// Mirrors the patch about row and column n, which map onto themselves. For n 4 the template is 9
// by 9, and pixel 1, 2 is copied to 7, 2, to 1, 6 and to 7, 6.
common::Result<NRGBA> createRoundedTemplateNRGBA(int n, Color c) {
  const NRGBA patch = TRY(createRoundedCornerPatchNRGBA(n, c));
  NRGBA t(2 * n + 1, 2 * n + 1);
  auto put = [&](int x, int y, const std::uint8_t* px) { std::memcpy(t.At(x, y), px, 4); };
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) {
      const std::uint8_t* px = patch.At(x, y);
      put(x, y, px);
      put(2 * n - x, y, px);
      put(x, 2 * n - y, px);
      put(2 * n - x, 2 * n - y, px);
    }
  }
  return t;
}

common::Result<TexturePtr> createRoundedTexture(RenderContext& ctx, int n, Color c) {
  if (!ctx.HasBackend()) return common::Fail(kRenderError, "render context or backend is nil");
  if (n <= 0) return common::Fail(common::Errorf(kRenderError, "invalid radius %d", n));
  const NRGBA tmpl = TRY(createRoundedTemplateNRGBA(n, c));
  auto surface = createSurfaceFromNRGBA(&tmpl);
  if (!surface) return common::Fail(common::Errorf(kRenderError, "failed to create button surface: %w", surface.error()));
  auto tex = ctx.CreateTextureFromSurfaceWithClass(surface->get(), AtlasClassRounded);
  if (!tex) return common::Fail(common::Errorf(kRenderError, "failed to create button texture: %w", tex.error()));
  (void)(*tex)->SetBlendMode(SDL_BLENDMODE_BLEND);
  return *tex;
}

// Copies the corners unscaled and stretches the single middle row and column between them. k must
// equal the radius the texture was made with, as the far corners are read from k + 1. For a 192 by
// 72 target and k 8 the middle is 176 by 56, and the right corners are read from x 9 and drawn 184
// pixels from the left.
common::Status drawNineSliceRoundedTexture(RenderContext& ctx, const RenderTexture* t, const SDL_Rect* D, int k) {
  if (t == nullptr || D == nullptr || !ctx.HasBackend()) {
    return common::Fail(kRenderError, "context, texture, or destination is nil");
  }
  if (k < 1) return ctx.Copy(t, nullptr, D);
  if (D->w <= 0 || D->h <= 0) {
    return common::Fail(common::Errorf(kRenderError, "invalid destination size %dx%d", D->w, D->h));
  }
  const int mw = D->w - 2 * k;
  const int mh = D->h - 2 * k;
  if (mw <= 0 || mh <= 0) {
    return common::Fail(common::Errorf(kRenderError, "destination size %dx%d is too small for radius %d", D->w, D->h, k));
  }
  struct Slice {
    const char* name;
    SDL_Rect src, dst;
  };
  const int x = D->x, y = D->y;
  const Slice slices[9] = {
      {"top-left", {0, 0, k, k}, {x, y, k, k}},
      {"top", {k, 0, 1, k}, {x + k, y, mw, k}},
      {"top-right", {k + 1, 0, k, k}, {x + k + mw, y, k, k}},
      {"left", {0, k, k, 1}, {x, y + k, k, mh}},
      {"center", {k, k, 1, 1}, {x + k, y + k, mw, mh}},
      {"right", {k + 1, k, k, 1}, {x + k + mw, y + k, k, mh}},
      {"bottom-left", {0, k + 1, k, k}, {x, y + k + mh, k, k}},
      {"bottom", {k, k + 1, 1, k}, {x + k, y + k + mh, mw, k}},
      {"bottom-right", {k + 1, k + 1, k, k}, {x + k + mw, y + k + mh, k, k}},
  };
  for (const Slice& s : slices) {
    if (auto st = ctx.Copy(t, &s.src, &s.dst); !st) {
      // Slices copied before the failure stay on the target; drawButtonRect then fills the whole
      // rectangle over them.
      return common::Fail(common::Errorf(kRenderError, "%s slice copy failed: %w", s.name, st.error()));
    }
  }
  return common::Ok();
}

}  // namespace varnod::gui::glimra
