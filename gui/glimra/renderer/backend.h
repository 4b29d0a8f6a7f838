// The render backend interface, the texture handle that elements keep between frames,
// the atlas class of a texture and the blend mode of premultiplied textures.
//
// Every element draws through a RenderContext, which forwards to one Backend. Drawing
// operations queue work that becomes visible at Present. Everything here belongs to the
// render thread.
#pragma once

#include <SDL.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"

// Rectangles compare by value (clip states, atlas free lists, tests).
inline bool operator==(const SDL_Rect& a, const SDL_Rect& b) {
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

namespace varnod::gui::glimra {

inline constexpr common::ErrorKind kRenderError{"render"};

// Which band of the texture atlas a texture should preferably live in. Any other value
// counts as AtlasClassDefault.
enum RenderTextureAtlasClass : std::uint8_t {
  AtlasClassDefault = 0,  // images and everything created without a class
  AtlasClassText = 1,     // rendered text
  AtlasClassRounded = 2,  // rounded-rectangle pieces of buttons and backgrounds
};

RenderTextureAtlasClass NormalizeAtlasClass(RenderTextureAtlasClass c);

// The blend mode carried by textures whose pixels hold premultiplied alpha: colour
// (ONE, ONE_MINUS_SRC_ALPHA, ADD), alpha the same. Backends recognise it by equality.
SDL_BlendMode PremultipliedBlendMode();

struct RenderTexture;
using TexturePtr = std::shared_ptr<RenderTexture>;

// One uploaded image; owned by the element or cache that created it.
struct RenderTexture {
  std::uint32_t glTexture = 0;  // the texture holding the pixels; 0 once destroyed
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t backingW = 0;  // size of the texture that holds the content
  std::int32_t backingH = 0;
  std::int32_t sourceX = 0;  // top-left corner of the content inside it
  std::int32_t sourceY = 0;
  RenderTextureAtlasClass atlasClass = AtlasClassDefault;
  SDL_BlendMode blendMode = SDL_BLENDMODE_BLEND;
  std::uint8_t alphaMod = 255;
  std::uint8_t colorModR = 255;
  std::uint8_t colorModG = 255;
  std::uint8_t colorModB = 255;
  // The content's pixels that can change what is drawn under them (w 0: none), for the
  // partial redraw: under ordinary blending those with alpha above 0; under
  // premultiplied blending those with any byte above 0. Set by the backend that made the
  // pixels; `visibleKnown` false: all of them count.
  bool visibleKnown = false;
  SDL_Rect visibleBlended{};
  SDL_Rect visiblePremultiplied{};
  // Gives the texture's place back; set by the backend.
  std::function<common::Status(RenderTexture&)> destroyFn;

  // Releases the texture through its callback. A failing callback leaves the texture as
  // it was; after success a second Destroy releases nothing.
  common::Status Destroy();
  common::Status SetAlphaMod(std::uint8_t a);
  common::Status SetColorMod(std::uint8_t r, std::uint8_t g, std::uint8_t b);
  common::Status SetBlendMode(SDL_BlendMode mode);
  SDL_BlendMode BlendMode() const { return blendMode; }
  std::uint8_t AlphaMod() const { return alphaMod; }
  // The content size when both values are positive, else 0, 0.
  std::pair<std::int32_t, std::int32_t> Size() const;
};

// The neutral answers for an absent texture.
SDL_BlendMode TextureBlendMode(const RenderTexture* t);
std::uint8_t TextureAlphaMod(const RenderTexture* t);
std::array<std::uint8_t, 3> TextureColorMod(const RenderTexture* t);
// Destroys and forgets a texture; an absent texture is fine.
common::Status DestroyTexture(const TexturePtr& t);

// What an element drew in a frame, kept in a texture of its own so that a later frame
// with the same content (the same quads, only moved by whole pixels) draws it as one
// quad. Owned by the element through a shared pointer; the backend renders into it,
// frees its target when a presented frame did not draw it, and forgets it when it goes.
struct RenderLayer {
  std::uint32_t texture = 0;      // the device's texture; 0 while the layer holds nothing
  std::uint32_t framebuffer = 0;  // the device's target drawing into it
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::uint64_t content = 0;  // identity of the quads it holds, relative to its corner
  std::uint64_t version = 0;  // renders so far: a new version is new pixels
  std::uint64_t drawnInFrame = 0;
  std::vector<SDL_Rect> texels;  // atlas pixels the held quads sample
  bool stale = false;            // one of those was uploaded again
  std::uintptr_t backendID = 0;  // the backend that knows the layer, 0 none
  // Gives the target back; set by the backend, a no-op once the backend is gone.
  std::function<void(RenderLayer&)> releaseFn;

  RenderLayer() = default;
  RenderLayer(const RenderLayer&) = delete;
  RenderLayer& operator=(const RenderLayer&) = delete;
  ~RenderLayer() { Release(); }
  // Frees the target; the next draw renders the layer again.
  void Release() noexcept;
};
using LayerPtr = std::shared_ptr<RenderLayer>;

struct OutputSize {
  std::int32_t w = 0;
  std::int32_t h = 0;
};

// Called by PresentWithCapture while the finished frame is in the default framebuffer.
using CaptureCallback = std::function<void()>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Non-zero while this instance lives and never reused by a later instance, so caches
  // keyed by it never hand out a dead backend's textures.
  virtual std::uintptr_t BackendID() const = 0;
  virtual common::Status BeginFrame(std::int32_t width, std::int32_t height) = 0;
  virtual common::Status Clear() = 0;
  virtual common::Status Copy(const RenderTexture* texture, const SDL_Rect* src,
                              const SDL_Rect* dst) = 0;
  virtual common::Result<TexturePtr> CreateTextureFromSurface(SDL_Surface* surface,
                                                              RenderTextureAtlasClass cls) = 0;
  virtual void Destroy() = 0;
  virtual common::Status FillRect(const SDL_Rect* rect) = 0;
  virtual SDL_Rect GetClipRect() const = 0;
  virtual common::Status GetDrawBlendMode(SDL_BlendMode* out) const = 0;
  virtual common::Result<OutputSize> GetOutputSize() const = 0;
  virtual bool IsClipEnabled() const = 0;
  virtual void Present() = 0;
  virtual void PresentWithCapture(const CaptureCallback& capture) = 0;
  virtual common::Result<std::vector<std::uint8_t>> ReadPixels(const SDL_Rect& rect) = 0;
  virtual common::Status RenderSetVSync(bool on) = 0;
  virtual common::Status SetClipRect(const SDL_Rect* rect) = 0;
  virtual common::Status SetColorAdjustLUT(std::int32_t cube_width,
                                           std::span<const std::uint8_t> rgba) = 0;
  virtual common::Status SetDrawBlendMode(SDL_BlendMode mode) = 0;
  virtual common::Status SetDrawColor(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                      std::uint8_t a) = 0;
  // What is drawn between BeginLayer and EndLayer goes through `layer`: drawn from its
  // texture when the content is what it holds, else rendered into it first. A backend
  // without layers, or content a layer cannot reproduce exactly, is drawn directly.
  // Layers do not nest (an inner pair draws directly).
  virtual common::Status BeginLayer(const LayerPtr&) { return common::Ok(); }
  virtual common::Status EndLayer(const LayerPtr&) { return common::Ok(); }
};

using BackendPtr = std::shared_ptr<Backend>;

// A fresh identity for a new backend instance.
std::uintptr_t NextBackendID();

}  // namespace varnod::gui::glimra
