/*
 * Forwards drawing calls to a replaceable backend and keeps a stack of multiplied opacities beside
 * it. Calls that return a status or result fail with one shared error while no backend is set,
 * whereas the void and plain-value calls do nothing or give a neutral value such as 0 or an empty
 * rectangle. ReadPixels alone checks a rectangle against the backend's output size before
 * forwarding it. The opacity stack needs no backend.
 */
#include "gui/glimra/renderer/render_context.h"

#include <cmath>

namespace varnod::gui::glimra {
namespace {

// Returned as an unexpected value so that the same helper serves both the Status and the Result
// methods below.
std::unexpected<common::Error> NoBackend() {
  return common::Fail(kRenderError, "render backend is nil");
}

constexpr std::int64_t kMaxReadPixels = 16'777'216;

}  // namespace

double ClampOpacity(double v) {
  // Tested first because ordered comparisons with NaN are false: it would fall through to the last
  // return and spoil every product pushed on top of it.
  if (std::isnan(v)) return 1;
  if (v < 0) return 0;
  if (v > 1) return 1;
  return v;
}

void RenderContext::DestroyBackend() {
  if (!backend_) return;
  // Destroy must run while backend_ still holds the pointer; the reset then makes a second call
  // return early.
  backend_->Destroy();
  backend_.reset();
}

std::uintptr_t RenderContext::BackendID() const { return backend_ ? backend_->BackendID() : 0; }

common::Status RenderContext::BeginFrame(std::int32_t w, std::int32_t h) {
  if (!backend_) return NoBackend();
  return backend_->BeginFrame(w, h);
}

common::Status RenderContext::Clear() {
  if (!backend_) return NoBackend();
  return backend_->Clear();
}

common::Status RenderContext::SetDrawColor(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                           std::uint8_t a) {
  if (!backend_) return NoBackend();
  return backend_->SetDrawColor(r, g, b, a);
}

common::Status RenderContext::FillRect(const SDL_Rect* rect) {
  if (!backend_) return NoBackend();
  return backend_->FillRect(rect);
}

common::Status RenderContext::Copy(const RenderTexture* t, const SDL_Rect* src, const SDL_Rect* dst) {
  if (!backend_) return NoBackend();
  return backend_->Copy(t, src, dst);
}

common::Status RenderContext::BeginLayer(const LayerPtr& layer) {
  if (!backend_) return NoBackend();
  // The backend check comes first, so a null layer succeeds only when a backend is set.
  if (!layer) return common::Ok();
  return backend_->BeginLayer(layer);
}

common::Status RenderContext::EndLayer(const LayerPtr& layer) {
  if (!backend_) return NoBackend();
  if (!layer) return common::Ok();
  return backend_->EndLayer(layer);
}

common::Status RenderContext::GetDrawBlendMode(SDL_BlendMode* out) const {
  if (!backend_) return NoBackend();
  return backend_->GetDrawBlendMode(out);
}

common::Status RenderContext::SetDrawBlendMode(SDL_BlendMode mode) {
  if (!backend_) return NoBackend();
  return backend_->SetDrawBlendMode(mode);
}

bool RenderContext::IsClipEnabled() const { return backend_ && backend_->IsClipEnabled(); }

SDL_Rect RenderContext::GetClipRect() const {
  if (!backend_) return SDL_Rect{0, 0, 0, 0};
  return backend_->GetClipRect();
}

common::Status RenderContext::SetClipRect(const SDL_Rect* rect) {
  if (!backend_) return NoBackend();
  return backend_->SetClipRect(rect);
}

common::Result<TexturePtr> RenderContext::CreateTextureFromSurface(SDL_Surface* surface) {
  return CreateTextureFromSurfaceWithClass(surface, AtlasClassDefault);
}

common::Result<TexturePtr> RenderContext::CreateTextureFromSurfaceWithClass(
    SDL_Surface* surface, RenderTextureAtlasClass cls) {
  if (!backend_) return NoBackend();
  return backend_->CreateTextureFromSurface(surface, cls);
}

common::Result<OutputSize> RenderContext::GetOutputSize() const {
  if (!backend_) return NoBackend();
  return backend_->GetOutputSize();
}

common::Status RenderContext::SetColorAdjustLUT(std::int32_t cube_width,
                                                std::span<const std::uint8_t> rgba) {
  if (!backend_) return NoBackend();
  return backend_->SetColorAdjustLUT(cube_width, rgba);
}

void RenderContext::Present() {
  if (backend_) backend_->Present();
}

void RenderContext::PresentWithCapture(const CaptureCallback& capture) {
  if (backend_) backend_->PresentWithCapture(capture);
}

common::Result<std::vector<std::uint8_t>> RenderContext::ReadPixels(const SDL_Rect& r) {
  // An absent backend leaves here with its error, which is why backend_ is used below without a
  // test.
  const OutputSize out = TRY(GetOutputSize());
  // Widened to 64 bits so that x + w and w * h cannot wrap: x = 2147483647 with w = 1 gives
  // 2147483648 and is refused.
  const std::int64_t x = r.x, y = r.y, w = r.w, h = r.h;
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > out.w || y + h > out.h ||
      w * h > kMaxReadPixels) {
    return common::Fail(kRenderError, "Capture rectangle is outside the frame or too large.");
  }
  return backend_->ReadPixels(r);
}

double RenderContext::CurrentOpacity() const { return opacity_.empty() ? 1.0 : opacity_.back(); }

void RenderContext::PushOpacity(double factor) {
  // Stores the finished product, not the factor, so PopOpacity restores the outer value by
  // dropping one entry, even after a factor of 0.
  opacity_.push_back(CurrentOpacity() * ClampOpacity(factor));
}

void RenderContext::PopOpacity() {
  if (!opacity_.empty()) opacity_.pop_back();
}

}  // namespace varnod::gui::glimra
