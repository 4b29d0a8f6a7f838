// The picture element: made from encoded bytes (WebP, PNG, JPEG or GIF) or raw colours,
// drawn fitted into its box with its aspect ratio kept through a texture scaled to exactly
// the drawn size. Two process-wide caches make it cheap: decoded pictures by content and
// hue rotation, and reference-counted textures by (backend, content, size, rotation).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gui/glimra/element.h"
#include "gui/glimra/supersample.h"

namespace varnod::gui::glimra {

struct imageTextureCacheKey {
  std::uintptr_t backendID = 0;
  std::uint64_t sourceKey = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double themeRotation = 0;
  auto operator<=>(const imageTextureCacheKey&) const = default;
};

struct ImageRect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

class GImage : public Element {
 public:
  Point2D Position;
  Point2D Size;
  std::optional<double> Opacity;
  TexturePtr Texture;
  std::shared_ptr<const NRGBA> Source;
  ImageRect Bounds;
  std::uint64_t SourceCacheKey = 0;
  double XToYRatio = 0;

  ~GImage() override { releaseTexture(); }

  void Free() override;
  ElementList GetChildren() override { return {}; }
  double GetOpacity() const override { return OpacityOf(Opacity); }
  Point2D GetPosition() const override { return Position; }
  Point2D GetSize() const override { return Size; }
  void ProcessInputEvent(SimpleInputEvent&) override {}
  void ReDraw(RenderContext& ctx) override;
  void SetOpacity(double o) override { StoreAndRedraw(Opacity, o); }
  void SetPosition(Point2D p) override { StoreAndRedraw(Position, p); }
  void SetSize(Point2D s) override { StoreAndRedraw(Size, s); }

  // New encoded bytes, decoded with the element's rotation (the theme's current hue
  // shift when it follows the theme). A decoding error is logged and changes nothing.
  void ReplaceImage(std::span<const std::uint8_t> encoded);
  // A decoded straight-alpha picture; its texture does not stay in the constant cache.
  void ReplaceFrame(const NRGBA& picture);
  const std::shared_ptr<const NRGBA>& GetSource() const { return Source; }
  bool IsValid() const { return Texture != nullptr; }
  void releaseTexture();
  bool UsesPremultipliedAlpha() const { return textureUsesPremultipliedAlpha_; }
  double ThemeRotation() const { return themeRotation_; }

  common::Status ensureScaledTexture(RenderContext& ctx, int w, int h);

 private:
  friend std::shared_ptr<GImage> newImage(std::span<const std::uint8_t>, bool, double, bool);
  friend std::shared_ptr<GImage> NewFromRAW(const std::vector<Color>&, double, double);

  imageTextureCacheKey textureCacheKey_;
  bool hasTextureCacheKey_ = false;
  bool textureUsesPremultipliedAlpha_ = false;
  bool useConstantTextureCache_ = false;
  double themeRotation_ = 0;
  bool useThemeRotation_ = false;
};

// None (and one log line) when the bytes cannot be decoded.
std::shared_ptr<GImage> newImage(std::span<const std::uint8_t> encoded, bool use_constant_cache,
                                 double hue_rotation, bool use_theme_rotation);
// A picture of width × height colours, row after row, straight alpha; none unless both
// sizes are whole numbers in 1..2147483647 and the colour count matches.
std::shared_ptr<GImage> NewFromRAW(const std::vector<Color>& colors, double width, double height);

struct DecodedSource {
  std::shared_ptr<const NRGBA> picture;
  ImageRect bounds;
  std::uint64_t hash = 0;
  double ratio = 0;
};

// The cache operations of the image elements.
std::uint64_t imageSourceHash(std::span<const std::uint8_t> bytes);
std::uint64_t imagePixelsHash(const NRGBA& picture);
double normalizeThemeRotation(double degrees);
NRGBA rotateImageTheme(const NRGBA& picture, double degrees);
common::Result<DecodedSource> decodeImageSource(std::span<const std::uint8_t> encoded, double rotation);

struct AcquiredTexture {
  TexturePtr texture;
  imageTextureCacheKey key;
  bool premultiplied = false;
};
common::Result<AcquiredTexture> acquireImageTexture(RenderContext& ctx, const NRGBA* source, std::uint64_t hash,
                                                    int width, int height, double rotation);
void releaseImageTexture(const imageTextureCacheKey& key, const TexturePtr& texture);
common::Status addImageTextureToConstantCache(RenderContext& ctx, const NRGBA* source, std::uint64_t hash, int width,
                                              int height, double rotation);
common::Result<std::pair<TexturePtr, bool>> createScaledImageTexture(RenderContext& ctx, const NRGBA* source,
                                                                     int width, int height,
                                                                     RenderTextureAtlasClass cls);
bool setTexturePremultipliedBlendMode(RenderTexture& texture);
// The blend mode the toolkit uses for premultiplied pictures; tests set it to 0 to run the
// straight-alpha fallback.
void SetToolkitPremultipliedBlendMode(SDL_BlendMode mode);

// The reference count of an image texture entry (-1 without one), for tests.
int ImageTextureRefCount(const imageTextureCacheKey& key);

}  // namespace varnod::gui::glimra
