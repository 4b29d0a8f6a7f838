// The one drawing context of the GUI process: the window and its GL context, a
// replaceable backend, and the stack of opacity factors that nested elements use to fade
// whole subtrees. Render thread only.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <span>
#include <vector>

#include "gui/glimra/renderer/backend.h"

namespace varnod::gui::glimra {

class RenderContext {
 public:
  SDL_Window* Window = nullptr;
  SDL_GLContext GLContext = nullptr;

  void SetBackend(BackendPtr backend) { backend_ = std::move(backend); }
  bool HasBackend() const { return backend_ != nullptr; }
  Backend* GetBackend() const { return backend_.get(); }
  // Calls the backend's Destroy, then forgets it.
  void DestroyBackend();
  std::uintptr_t BackendID() const;

  common::Status BeginFrame(std::int32_t width, std::int32_t height);
  common::Status Clear();
  common::Status SetDrawColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
  common::Status FillRect(const SDL_Rect* rect);
  common::Status FillRect(const SDL_Rect& rect) { return FillRect(&rect); }
  common::Status Copy(const RenderTexture* texture, const SDL_Rect* src, const SDL_Rect* dst);
  common::Status GetDrawBlendMode(SDL_BlendMode* out) const;
  common::Status SetDrawBlendMode(SDL_BlendMode mode);
  bool IsClipEnabled() const;
  SDL_Rect GetClipRect() const;
  common::Status SetClipRect(const SDL_Rect* rect);
  common::Result<TexturePtr> CreateTextureFromSurface(SDL_Surface* surface);
  common::Result<TexturePtr> CreateTextureFromSurfaceWithClass(SDL_Surface* surface,
                                                               RenderTextureAtlasClass cls);
  common::Result<OutputSize> GetOutputSize() const;
  common::Status SetColorAdjustLUT(std::int32_t cube_width, std::span<const std::uint8_t> rgba);
  common::Status BeginLayer(const LayerPtr& layer);
  common::Status EndLayer(const LayerPtr& layer);
  void Present();
  void PresentWithCapture(const CaptureCallback& capture);
  // The RGB pixels of a rectangle of the finished frame, top row first. The rectangle
  // must lie inside the output and hold at most 16,777,216 pixels.
  common::Result<std::vector<std::uint8_t>> ReadPixels(const SDL_Rect& rect);

  double CurrentOpacity() const;
  // Multiplies the current opacity by `factor` (NaN counts as 1, clamped to 0..1).
  void PushOpacity(double factor);
  void PopOpacity();
  void ResetOpacity() { opacity_.clear(); }

 private:
  BackendPtr backend_;
  std::vector<double> opacity_;
};

// Clamps an opacity: NaN counts as 1, below 0 as 0, above 1 as 1.
double ClampOpacity(double v);

}  // namespace varnod::gui::glimra
