/*
 * Turns encoded or raw pixels into pictures that an element draws centred in its box, scaled to
 * fit without distortion. Two process-wide caches stand behind it: decoded sources, found by their
 * encoded bytes and hue rotation, and scaled textures, found by backend, source hash, target size
 * and rotation. An element gets its texture when it is drawn, not when it is built, and trades it
 * for another when the drawn size changes. Textures are shared and counted, so each successful
 * acquire must be paired with one release using the same key and texture. Raw frames bypass the
 * source cache but still share textures.
 */
#include "gui/glimra/image.h"

#include <cmath>
#include <map>
#include <mutex>

#include "common/format.h"
#include "gui/glimra/renderer/log.h"
#include "gui/image_utils/image.h"
#include "gui/theme/theme.h"

namespace varnod::gui::glimra {
namespace {

inline constexpr common::ErrorKind kImageElementError{"image_element"};

// The length joins the hash, so inputs of different lengths stay apart even if their hashes
// collide. The map relies on this ordering, and NaN has no order, so the rotation must be
// normalized before it goes into a key.
struct decodedImageSourceCacheKey {
  std::uint64_t hash = 0;
  std::size_t size = 0;
  double themeRotation = 0;
  auto operator<=>(const decodedImageSourceCacheKey&) const = default;
};

// An entry stays in the map while refCount is above zero or isConstant is set.
// usesPremultipliedAlpha travels with the texture because every element that shares it has to
// apply opacity in the matching way.
struct imageTextureCacheEntry {
  TexturePtr texture;
  int refCount = 0;
  bool usesPremultipliedAlpha = false;
  bool isConstant = false;
};

// Each map has its own mutex, and the two are not held together. Decoding, scaling and destroying
// textures happen outside the locks, so two tasks may build the same item at once; the one that
// stores second adopts the first one's result.
struct Caches {
  std::mutex sourceMu;
  std::map<decodedImageSourceCacheKey, DecodedSource> sources;
  std::mutex textureMu;
  std::map<imageTextureCacheKey, imageTextureCacheEntry> textures;
  SDL_BlendMode premultiplied = PremultipliedBlendMode();
};

// The object is never deleted, so no destructor runs over the cached textures during process exit.
Caches& Get() {
  static Caches* caches = new Caches;  // lives until the process ends
  return *caches;
}

void Report(const char* format, const common::Error& err) { ReportDrawFailure(common::Sprintf(format, err.Message())); }

// The running hash is passed in, so data can be fed in pieces: hashing two chunks in turn gives
// the same value as hashing them joined.
std::uint64_t Fnv(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// Runs before a cache key is built. A zero hash marks an element without a source, and a zero
// backend id could not tell one backend's textures from another's, so both are refused.
common::Status CheckTextureArgs(RenderContext& ctx, const NRGBA* source, std::uint64_t hash, int w, int h) {
  if (!ctx.HasBackend()) return common::Fail(kImageElementError, "render context or backend is nil");
  if (source == nullptr) return common::Fail(kImageElementError, "source image is nil");
  if (hash == 0) return common::Fail(kImageElementError, "source cache key is zero");
  if (w < 1 || h < 1) return common::Fail(common::Errorf(kImageElementError, "invalid target size %dx%d", w, h));
  if (ctx.BackendID() == 0) return common::Fail(kImageElementError, "backend id is zero");
  return common::Ok();
}

}  // namespace

// Takes effect for textures created afterwards; cached ones keep the mode and alpha form they were
// made with. Passing 0 or SDL_BLENDMODE_INVALID makes later textures use straight alpha.
void SetToolkitPremultipliedBlendMode(SDL_BlendMode mode) { Get().premultiplied = mode; }

std::uint64_t imageSourceHash(std::span<const std::uint8_t> bytes) {
  const std::uint64_t h = Fnv(kFnvBasis, bytes.data(), bytes.size());
  // Zero is reserved for "no source", so a real hash of 0 becomes 1.
  return h == 0 ? 1 : h;
}

// The size is hashed ahead of the pixels, so a 2x1 and a 1x2 picture with the same bytes get
// different keys.
std::uint64_t imagePixelsHash(const NRGBA& p) {
  std::uint8_t dims[8];
  for (int i = 0; i < 4; ++i) {
    // Bytes go in lowest first, whatever the machine's byte order: a width of 258 becomes 2, 1, 0,
    // 0.
    dims[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(p.width) >> (8 * i));
    dims[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(p.height) >> (8 * i));
  }
  std::uint64_t h = Fnv(kFnvBasis, dims, 8);
  for (int y = 0; y < p.height; ++y) h = Fnv(h, p.At(0, y), static_cast<std::size_t>(p.width) * 4);
  return h == 0 ? 1 : h;
}

// Brings equal turns to one value in [0, 360), so that they share cache entries: -30 becomes 330
// and 725 becomes 5. Infinities and NaN count as no rotation.
double normalizeThemeRotation(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  double r = std::fmod(degrees, 360.0);
  if (r < 0) r += 360;
  if (r >= 360) r = 0;  // a tiny negative value rounds up to 360
  // fmod(-360, 360) yields negative zero; this returns a plain 0 for it.
  return r == 0 ? 0 : r;
}

// Works on a copy, leaving the input untouched. The alpha that ShiftHue returns is not written
// back, so transparency stays as it was.
NRGBA rotateImageTheme(const NRGBA& p, double degrees) {
  if (degrees == 0) return p;
  NRGBA out = p;
  for (std::size_t i = 0; i < out.pix.size(); i += 4) {
    const theme::Color c = theme::ShiftHue(theme::Color{out.pix[i], out.pix[i + 1], out.pix[i + 2], out.pix[i + 3]},
                                           degrees);
    out.pix[i] = c.R;
    out.pix[i + 1] = c.G;
    out.pix[i + 2] = c.B;
  }
  return out;
}

// WebP is tried first, then the generic decoder, and the error names both causes when neither
// works. Failures are not cached, so the same bad bytes are decoded again on the next call.
common::Result<DecodedSource> decodeImageSource(std::span<const std::uint8_t> encoded, double rotation) {
  rotation = normalizeThemeRotation(rotation);
  const decodedImageSourceCacheKey key{imageSourceHash(encoded), encoded.size(), rotation};
  Caches& c = Get();
  {
    std::lock_guard lock(c.sourceMu);
    auto it = c.sources.find(key);
    if (it != c.sources.end() && it->second.picture) return it->second;
  }
  auto webp = image_utils::DecodeWebP(encoded);
  NRGBA picture;
  if (webp) {
    picture = std::move(*webp);
  } else {
    auto generic = image_utils::DecodeGeneric(encoded);
    if (!generic) {
      return common::Fail(common::Errorf(kImageElementError, "failed to decode image as webp (%v) and generic format (%w)",
                                         webp.error(), generic.error()));
    }
    picture = std::move(*generic);
  }
  picture = rotateImageTheme(picture, rotation);
  // Must come before the ratio is computed, which divides by the height.
  if (picture.width == 0 || picture.height == 0) return common::Fail(kImageElementError, "invalid image size");
  DecodedSource src;
  src.bounds = {0, 0, picture.width, picture.height};
  src.ratio = static_cast<double>(picture.width) / picture.height;
  // This hash covers the encoded bytes only. Two rotations of one image therefore share it, which
  // is why texture keys carry the rotation separately.
  src.hash = key.hash;
  src.picture = std::make_shared<const NRGBA>(std::move(picture));
  std::lock_guard lock(c.sourceMu);
  // If another task stored the same key in the meantime, emplace keeps that entry and this picture
  // is dropped, so callers end up sharing one copy.
  auto [it, inserted] = c.sources.emplace(key, src);
  return it->second;
}

// False means that no usable premultiplied mode is set and the texture's blend mode was left
// alone; the caller then has to fall back to straight alpha.
bool setTexturePremultipliedBlendMode(RenderTexture& t) {
  const SDL_BlendMode mode = Get().premultiplied;
  if (mode == 0 || mode == SDL_BLENDMODE_INVALID) return false;
  (void)t.SetBlendMode(mode);
  return true;
}

// The flag in the result tells whether the texture holds premultiplied colours. The caller owns
// the new texture, which is in no cache yet.
common::Result<std::pair<TexturePtr, bool>> createScaledImageTexture(RenderContext& ctx, const NRGBA* source, int w,
                                                                     int h, RenderTextureAtlasClass cls) {
  if (!ctx.HasBackend()) return common::Fail(kImageElementError, "render context or backend is nil");
  if (source == nullptr) return common::Fail(kImageElementError, "source image is nil");
  if (w < 1 || h < 1) return common::Fail(common::Errorf(kImageElementError, "invalid target size %dx%d", w, h));
  auto scaled = resampleImageRGBA(source, w, h);
  if (!scaled) return common::Fail(common::Errorf(kImageElementError, "failed to resample image: %w", scaled.error()));
  auto surface = createSurfaceFromNRGBA(&*scaled);
  if (!surface) {
    return common::Fail(common::Errorf(kImageElementError, "failed to create SDL surface from scaled image: %w",
                                       surface.error()));
  }
  auto tex = ctx.CreateTextureFromSurfaceWithClass(surface->get(), cls);
  if (!tex) {
    return common::Fail(common::Errorf(kImageElementError, "failed to create texture from scaled image: %w", tex.error()));
  }
  if (setTexturePremultipliedBlendMode(**tex)) return std::make_pair(*tex, true);
  // The scaled pixels are premultiplied, and ordinary blending would multiply them by alpha a
  // second time and darken soft edges. So this texture is discarded and a second one is made from
  // the same surface after converting it to straight alpha.
  if (auto st = (*tex)->Destroy(); !st) Report("Failed to destroy image texture for fallback recreate: %s\n", st.error());
  if (auto st = unpremultiplySurfaceRGBA(surface->get()); !st) {
    return common::Fail(common::Errorf(kImageElementError, "failed to unpremultiply scaled image surface: %w", st.error()));
  }
  auto straight = ctx.CreateTextureFromSurfaceWithClass(surface->get(), cls);
  if (!straight) {
    return common::Fail(common::Errorf(kImageElementError, "failed to create fallback texture from scaled image: %w",
                                       straight.error()));
  }
  (void)(*straight)->SetBlendMode(SDL_BLENDMODE_BLEND);
  return std::make_pair(*straight, false);
}

// On success the caller holds one reference and must give it back through releaseImageTexture. A
// hit only raises the count; a miss scales the image without the lock and then looks again.
common::Result<AcquiredTexture> acquireImageTexture(RenderContext& ctx, const NRGBA* source, std::uint64_t hash,
                                                    int w, int h, double rotation) {
  RETURN_IF_ERROR(CheckTextureArgs(ctx, source, hash, w, h));
  const imageTextureCacheKey key{ctx.BackendID(), hash, w, h, rotation};
  Caches& c = Get();
  {
    std::lock_guard lock(c.textureMu);
    auto it = c.textures.find(key);
    if (it != c.textures.end() && it->second.texture) {
      ++it->second.refCount;
      return AcquiredTexture{it->second.texture, key, it->second.usesPremultipliedAlpha};
    }
  }
  auto [fresh, premultiplied] = TRY(createScaledImageTexture(ctx, source, w, h, AtlasClassDefault));
  AcquiredTexture winner;
  {
    std::lock_guard lock(c.textureMu);
    // Indexing creates an empty entry when the key is absent, so a null texture here means that
    // this task is the first to store one.
    auto& entry = c.textures[key];
    if (!entry.texture) {
      entry.texture = fresh;
      entry.refCount = 1;
      entry.usesPremultipliedAlpha = premultiplied;
      entry.isConstant = false;
      return AcquiredTexture{fresh, key, premultiplied};
    }
    ++entry.refCount;
    winner = AcquiredTexture{entry.texture, key, entry.usesPremultipliedAlpha};
  }
  // Another task stored its texture first. Ours was never handed out, so it can be destroyed at
  // once, outside the lock.
  if (auto st = fresh->Destroy(); !st) Report("Failed to destroy duplicate image texture: %s\n", st.error());
  return winner;
}

// Pins a texture in the cache without taking a reference for the caller, who still has to acquire
// it to draw. A texture that is already cached is merely marked, keeping its count and the atlas
// class it was created with.
common::Status addImageTextureToConstantCache(RenderContext& ctx, const NRGBA* source, std::uint64_t hash, int w,
                                              int h, double rotation) {
  RETURN_IF_ERROR(CheckTextureArgs(ctx, source, hash, w, h));
  const imageTextureCacheKey key{ctx.BackendID(), hash, w, h, rotation};
  Caches& c = Get();
  {
    std::lock_guard lock(c.textureMu);
    auto it = c.textures.find(key);
    if (it != c.textures.end() && it->second.texture) {
      it->second.isConstant = true;
      return common::Ok();
    }
  }
  auto [fresh, premultiplied] = TRY(createScaledImageTexture(ctx, source, w, h, AtlasClassRounded));
  {
    std::lock_guard lock(c.textureMu);
    auto& entry = c.textures[key];
    if (!entry.texture) {
      // The count starts at 0 because nobody holds the texture yet; isConstant alone keeps the
      // entry alive.
      entry = imageTextureCacheEntry{fresh, 0, premultiplied, true};
      return common::Ok();
    }
    entry.isConstant = true;
  }
  if (auto st = fresh->Destroy(); !st) Report("Failed to destroy duplicate constant image texture: %s\n", st.error());
  return common::Ok();
}

// Gives back one reference. The last one removes and destroys the texture unless it is constant,
// in which case it stays at count 0 for the next acquire.
void releaseImageTexture(const imageTextureCacheKey& key, const TexturePtr& texture) {
  if (!texture) return;
  TexturePtr doomed;
  {
    Caches& c = Get();
    std::lock_guard lock(c.textureMu);
    auto it = c.textures.find(key);
    // The key may by now be gone or lead to a different texture; then this call must not lower a
    // count that belongs to other holders.
    if (it == c.textures.end() || it->second.texture != texture) return;
    if (it->second.refCount > 0) --it->second.refCount;
    if (it->second.refCount > 0 || it->second.isConstant) return;
    doomed = it->second.texture;
    c.textures.erase(it);
  }
  if (auto st = doomed->Destroy(); !st) Report("Failed to destroy cached image texture: %s\n", st.error());
}

// Returns -1 for an absent key, which differs from 0, a constant texture that no element holds.
int ImageTextureRefCount(const imageTextureCacheKey& key) {
  Caches& c = Get();
  std::lock_guard lock(c.textureMu);
  auto it = c.textures.find(key);
  return it == c.textures.end() ? -1 : it->second.refCount;
}

// Returns null after logging when decoding fails. The picture is turned by hue_rotation here;
// use_theme_rotation matters only later, when ReplaceImage reads the current theme shift again.
std::shared_ptr<GImage> newImage(std::span<const std::uint8_t> encoded, bool use_constant_cache, double hue_rotation,
                                 bool use_theme_rotation) {
  const double rotation = normalizeThemeRotation(hue_rotation);
  auto decoded = decodeImageSource(encoded, rotation);
  if (!decoded) {
    GuiLog(decoded.error().Message());
    return nullptr;
  }
  auto img = std::make_shared<GImage>();
  img->Source = decoded->picture;
  img->Bounds = decoded->bounds;
  img->SourceCacheKey = decoded->hash;
  img->XToYRatio = decoded->ratio;
  img->useConstantTextureCache_ = use_constant_cache;
  img->useThemeRotation_ = use_theme_rotation;
  img->themeRotation_ = rotation;
  return img;
}

std::shared_ptr<GImage> NewFromRAW(const std::vector<Color>& colors, double width, double height) {
  // Accepts whole numbers from 1 to the largest int. NaN fails the first comparison, and with both
  // sides in this range their product cannot overflow the 64-bit check below.
  auto whole = [](double v) { return v > 0 && v <= 2147483647.0 && std::floor(v) == v; };
  if (!whole(width) || !whole(height)) return nullptr;
  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) != colors.size()) return nullptr;
  NRGBA p(static_cast<int>(w), static_cast<int>(h));
  for (std::size_t i = 0; i < colors.size(); ++i) {
    p.pix[i * 4] = colors[i].R;
    p.pix[i * 4 + 1] = colors[i].G;
    p.pix[i * 4 + 2] = colors[i].B;
    p.pix[i * 4 + 3] = colors[i].A;
  }
  auto img = std::make_shared<GImage>();
  img->SourceCacheKey = imagePixelsHash(p);
  img->Bounds = {0, 0, p.width, p.height};
  img->XToYRatio = width / height;
  img->Source = std::make_shared<const NRGBA>(std::move(p));
  return img;
}

// Decoding comes before the release, so bytes that cannot be decoded leave the current picture and
// texture in place.
void GImage::ReplaceImage(std::span<const std::uint8_t> encoded) {
  RequestRedraw();
  if (useThemeRotation_) themeRotation_ = normalizeThemeRotation(theme::HueShift());
  auto decoded = decodeImageSource(encoded, themeRotation_);
  if (!decoded) {
    GuiLog(decoded.error().Message());
    return;
  }
  releaseTexture();
  Source = decoded->picture;
  Bounds = decoded->bounds;
  SourceCacheKey = decoded->hash;
  XToYRatio = decoded->ratio;
}

// Copies the picture, so the caller may reuse its buffer. An empty one is ignored and the previous
// frame stays.
void GImage::ReplaceFrame(const NRGBA& picture) {
  if (picture.Empty()) return;
  RequestRedraw();
  releaseTexture();
  Source = std::make_shared<const NRGBA>(picture);
  Bounds = {0, 0, picture.width, picture.height};
  SourceCacheKey = imagePixelsHash(picture);
  XToYRatio = static_cast<double>(picture.width) / picture.height;
  // With the constant cache on, every distinct frame would pin its texture for good; off, a
  // frame's unpinned texture goes once its last holder releases it.
  useConstantTextureCache_ = false;
}

// A cached texture may be in use by other elements, so it goes back through its key and only an
// uncached one is destroyed directly. Does nothing without a texture, so repeated calls are
// harmless.
void GImage::releaseTexture() {
  if (!Texture) return;
  if (hasTextureCacheKey_) {
    releaseImageTexture(textureCacheKey_, Texture);
  } else if (auto st = Texture->Destroy(); !st) {
    Report("Failed to destroy uncached image texture: %s\n", st.error());
  }
  Texture.reset();
  textureCacheKey_ = {};
  hasTextureCacheKey_ = false;
  textureUsesPremultipliedAlpha_ = false;
}

// The element stays usable: it draws nothing until ReplaceImage or ReplaceFrame gives it a new
// source.
void GImage::Free() {
  releaseTexture();
  SourceCacheKey = 0;
  Source.reset();
  Bounds = {};
}

common::Status GImage::ensureScaledTexture(RenderContext& ctx, int w, int h) {
  if (w < 1 || h < 1) return common::Fail(common::Errorf(kImageElementError, "invalid target size %dx%d", w, h));
  if (!Source) return common::Fail(kImageElementError, "source image is nil");
  if (SourceCacheKey == 0) return common::Fail(kImageElementError, "source cache key is zero");
  // Bounds holds the source's size until a texture exists and the texture's size afterwards, so
  // the comparison means something only when Texture is set.
  if (Texture && Bounds.w == w && Bounds.h == h) return common::Ok();
  releaseTexture();
  if (useConstantTextureCache_) {
    // Pinning comes first, so the acquire below normally finds the texture already cached and just
    // adds this element's reference.
    if (auto st = addImageTextureToConstantCache(ctx, Source.get(), SourceCacheKey, w, h, themeRotation_); !st) {
      return common::Fail(common::Errorf(kImageElementError, "failed to add image texture to constant cache: %w", st.error()));
    }
  }
  AcquiredTexture t = TRY(acquireImageTexture(ctx, Source.get(), SourceCacheKey, w, h, themeRotation_));
  Texture = t.texture;
  textureCacheKey_ = t.key;
  hasTextureCacheKey_ = true;
  textureUsesPremultipliedAlpha_ = t.premultiplied;
  Bounds = {0, 0, w, h};
  return common::Ok();
}

// Failures are reported and the draw is skipped, so one bad picture does not stop the frame.
void GImage::ReDraw(RenderContext& ctx) {
  const OpacityScope opacity(ctx, Opacity);
  const double o = ctx.CurrentOpacity();
  if (o <= 0) return;
  const double x = Position.X, y = Position.Y, W = Size.X, H = Size.Y;
  // No picture yet (or freed until the next one comes) is an empty box, not a failure.
  if (!Source || W <= 0 || H <= 0 || XToYRatio <= 0) return;
  // Starts from the full width and switches to the full height if that would be too tall. A square
  // picture in a 200x100 box first gets a height of 200, then becomes 100x100 and is placed 50 to
  // the right of the box's left edge.
  double fh = W / XToYRatio;
  double fw = W;
  if (H < fh) {
    fh = H;
    fw = XToYRatio * H;
  }
  const int dw = RoundPixel(fw);
  const int dh = RoundPixel(fh);
  if (dw <= 0 || dh <= 0) return;
  const SDL_Rect dst{RoundPixel(x + 0.5 * (W - fw)), RoundPixel(y + 0.5 * (H - fh)), dw, dh};
  if (auto st = ensureScaledTexture(ctx, dw, dh); !st) {
    Report("Failed to prepare scaled image texture: %s\n", st.error());
    return;
  }
  const std::uint8_t a = scaleAlpha(255, o);
  // Premultiplied colours must fade together with alpha, or a half-transparent picture would come
  // out too bright. The modulation is set on each draw because other elements may share the
  // texture at a different opacity.
  if (textureUsesPremultipliedAlpha_) {
    (void)Texture->SetColorMod(a, a, a);
  } else {
    (void)Texture->SetColorMod(255, 255, 255);
  }
  (void)Texture->SetAlphaMod(a);
  const SDL_Rect src{Bounds.x, Bounds.y, Bounds.w, Bounds.h};
  if (auto st = ctx.Copy(Texture.get(), &src, &dst); !st) Report("Failed to render image texture: %s\n", st.error());
}

}  // namespace varnod::gui::glimra
