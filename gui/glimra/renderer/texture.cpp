/*
 * Holds the texture and layer helpers of the renderer: release through stored callbacks, setters
 * for the modulation state, and neutral values for a null texture. The setters only record state
 * in the RenderTexture; drawing code has to read it from there.
 */
#include <atomic>

#include "gui/glimra/renderer/backend.h"

namespace varnod::gui::glimra {

RenderTextureAtlasClass NormalizeAtlasClass(RenderTextureAtlasClass c) {
  return c > AtlasClassRounded ? AtlasClassDefault : c;
}

SDL_BlendMode PremultipliedBlendMode() {
  // Gives source + destination * (1 - source alpha) for colour and alpha alike, which suits pixels
  // already multiplied by their alpha. It is composed once, at first use.
  static const SDL_BlendMode mode = SDL_ComposeCustomBlendMode(
      SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD,
      SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
  return mode;
}

std::uintptr_t NextBackendID() {
  // Starts at 1 because RenderContext::BackendID reports 0 for no backend.
  static std::atomic<std::uintptr_t> next{1};
  return next.fetch_add(1);
}

void RenderLayer::Release() noexcept {
  if (!releaseFn) return;
  try {
    releaseFn(*this);
  } catch (...) {
    // Nothing to give back then; the layer is empty either way.
  }
  texture = 0;
  framebuffer = 0;
  w = 0;
  h = 0;
}

common::Status RenderTexture::Destroy() {
  if (!destroyFn) return common::Ok();
  // A failure returns here with glTexture and destroyFn untouched, so the call can be repeated.
  RETURN_IF_ERROR(destroyFn(*this));
  glTexture = 0;
  destroyFn = nullptr;
  return common::Ok();
}

common::Status RenderTexture::SetAlphaMod(std::uint8_t a) {
  alphaMod = a;
  return common::Ok();
}

common::Status RenderTexture::SetColorMod(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  colorModR = r;
  colorModG = g;
  colorModB = b;
  return common::Ok();
}

common::Status RenderTexture::SetBlendMode(SDL_BlendMode mode) {
  blendMode = mode;
  return common::Ok();
}

std::pair<std::int32_t, std::int32_t> RenderTexture::Size() const {
  // One non-positive side makes the whole size 0 x 0.
  if (width > 0 && height > 0) return {width, height};
  return {0, 0};
}

SDL_BlendMode TextureBlendMode(const RenderTexture* t) {
  return t ? t->blendMode : SDL_BLENDMODE_BLEND;
}
std::uint8_t TextureAlphaMod(const RenderTexture* t) { return t ? t->alphaMod : 255; }
std::array<std::uint8_t, 3> TextureColorMod(const RenderTexture* t) {
  if (!t) return {255, 255, 255};
  return {t->colorModR, t->colorModG, t->colorModB};
}

common::Status DestroyTexture(const TexturePtr& t) {
  if (!t) return common::Ok();
  return t->Destroy();
}

}  // namespace varnod::gui::glimra
