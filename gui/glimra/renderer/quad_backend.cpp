#include "gui/glimra/renderer/quad_backend.h"

#include <cstdio>
#include <cstring>

#include "common/format.h"
#include "gui/glimra/renderer/log.h"

namespace varnod::gui::glimra {
namespace {

std::unexpected<common::Error> NoFrame() { return common::Fail(kRenderError, "frame size is not set"); }

// Every way out of a flush that has started empties the queue and gives back the atlas
// space released meanwhile.
class FlushGuard {
 public:
  FlushGuard(bool& playback, QuadBatch& batch, TextureAtlas& atlas)
      : playback_(playback), batch_(batch), atlas_(atlas) {
    playback_ = true;
  }
  ~FlushGuard() {
    playback_ = false;
    batch_.Reset();
    atlas_.ReclaimDeferred();
  }
  FlushGuard(const FlushGuard&) = delete;
  FlushGuard& operator=(const FlushGuard&) = delete;

 private:
  bool& playback_;
  QuadBatch& batch_;
  TextureAtlas& atlas_;
};

void SetQuadCorners(QuadCmd& q, float x, float y, float w, float h) {
  const float c[8] = {x, y, x + w, y, x + w, y + h, x, y + h};
  std::memcpy(q.pos, c, sizeof c);
}

}  // namespace

common::Result<PackedSurface> packSurfaceRGBA(SDL_Surface* surface) {
  if (surface == nullptr) return common::Fail(kRenderError, "surface is nil");
  SDL_Surface* converted = nullptr;
  SDL_Surface* s = surface;
  if (surface->format == nullptr || surface->format->format != SDL_PIXELFORMAT_RGBA32) {
    converted = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_RGBA32, 0);
    if (converted == nullptr) return common::Fail(kRenderError, SDL_GetError());
    s = converted;
  }
  struct Cleanup {
    SDL_Surface* converted;
    SDL_Surface* locked = nullptr;
    ~Cleanup() {
      if (locked) SDL_UnlockSurface(locked);
      if (converted) SDL_FreeSurface(converted);
    }
  } cleanup{converted};
  if (s->w < 1 || s->h < 1) {
    return common::Fail(common::Errorf(kRenderError, "invalid surface dimensions %dx%d", s->w, s->h));
  }
  if (SDL_MUSTLOCK(s)) {
    if (SDL_LockSurface(s) != 0) return common::Fail(kRenderError, SDL_GetError());
    cleanup.locked = s;
  }
  if (static_cast<std::int64_t>(s->pitch) * s->h == 0 || s->pixels == nullptr) {
    return common::Fail(kRenderError, "surface has no pixel data");
  }
  const int row = s->w * 4;
  if (s->pitch < row) {
    return common::Fail(common::Errorf(kRenderError, "invalid surface pitch %d for row bytes %d", s->pitch, row));
  }
  PackedSurface out;
  out.w = s->w;
  out.h = s->h;
  out.rgba.resize(static_cast<std::size_t>(row) * static_cast<std::size_t>(s->h));
  for (int y = 0; y < s->h; ++y) {
    std::memcpy(out.rgba.data() + static_cast<std::size_t>(y) * row,
                static_cast<const std::uint8_t*>(s->pixels) + static_cast<std::size_t>(y) * s->pitch,
                static_cast<std::size_t>(row));
  }
  return out;
}

QuadBackend::QuadBackend() : id_(NextBackendID()) {}

void QuadBackend::Log(const std::string& line) { GuiLog(line); }

common::Status QuadBackend::InitializeAtlas(std::uint32_t texture_id, std::int32_t side) {
  if (texture_id == 0) return common::Fail(kRenderError, "failed to create mega atlas texture");
  atlasTextureID_ = texture_id;
  return atlas_.Reset(side);
}

common::Status QuadBackend::BeginFrame(std::int32_t w, std::int32_t h) {
  RETURN_IF_ERROR(Flush());
  if (w < 1 || h < 1) return common::Fail(common::Errorf(kRenderError, "invalid frame size %dx%d", w, h));
  frameW_ = w;
  frameH_ = h;
  ++counters_.frames;
  return DeviceBeginFrame(w, h);
}

common::Status QuadBackend::Clear() {
  RETURN_IF_ERROR(Flush());
  const float c[4] = {drawColor_[0] / 255.0f, drawColor_[1] / 255.0f, drawColor_[2] / 255.0f,
                      drawColor_[3] / 255.0f};
  DeviceClear(c);
  return common::Ok();
}

common::Status QuadBackend::SetDrawColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  drawColor_[0] = r;
  drawColor_[1] = g;
  drawColor_[2] = b;
  drawColor_[3] = a;
  return common::Ok();
}

common::Status QuadBackend::SetDrawBlendMode(SDL_BlendMode mode) {
  drawBlendMode_ = mode;
  return common::Ok();
}

common::Status QuadBackend::GetDrawBlendMode(SDL_BlendMode* out) const {
  if (out == nullptr) return common::Fail(kRenderError, "blend mode ptr is nil");
  *out = drawBlendMode_;
  return common::Ok();
}

common::Status QuadBackend::SetClipRect(const SDL_Rect* rect) {
  if (rect == nullptr) {
    clipEnabled_ = false;  // the last rectangle is kept
    return common::Ok();
  }
  clipEnabled_ = true;
  clipRect_ = *rect;
  return common::Ok();
}

common::Status QuadBackend::FillRect(const SDL_Rect* rect) {
  if (rect == nullptr) return common::Ok();
  if (rect->w < 1 || rect->h < 1) return common::Ok();
  if (frameW_ < 1 || frameH_ < 1) return NoFrame();
  if (drawColor_[3] == 0) return common::Ok();
  QuadCmd q;
  SetQuadCorners(q, static_cast<float>(rect->x), static_cast<float>(rect->y),
                 static_cast<float>(rect->w), static_cast<float>(rect->h));
  for (int i = 0; i < 4; ++i) q.color[i] = drawColor_[i] / 255.0f;
  q.clipEnabled = clipEnabled_;
  q.clipRect = clipRect_;
  q.kind = QuadKind::kSolid;
  q.blendMode = drawBlendMode_;
  q.materialID = SolidMaterialID(drawBlendMode_);
  batch_.Push(q);
  return common::Ok();
}

common::Status QuadBackend::Copy(const RenderTexture* t, const SDL_Rect* src_in, const SDL_Rect* dst_in) {
  if (t == nullptr || t->glTexture == 0) return common::Fail(kRenderError, "texture is nil");
  if (atlasTextureID_ == 0) return common::Fail(kRenderError, "mega atlas is not initialized");
  if (t->glTexture != atlasTextureID_) {
    return common::Fail(kRenderError, "texture is not allocated from backend mega atlas");
  }
  const auto [tw, th] = t->Size();
  if (tw == 0) return common::Fail(kRenderError, "texture size is invalid");
  const SDL_Rect src = src_in ? *src_in : SDL_Rect{0, 0, tw, th};
  const SDL_Rect dst = dst_in ? *dst_in : SDL_Rect{0, 0, src.w, src.h};
  if (src.w < 1 || src.h < 1 || dst.w < 1 || dst.h < 1) return common::Ok();
  if (src.x < 0 || src.y < 0 || static_cast<std::int64_t>(src.x) + src.w > tw ||
      static_cast<std::int64_t>(src.y) + src.h > th) {
    return common::Fail(common::Errorf(kRenderError, "invalid source rect [%d,%d,%d,%d] for texture size %dx%d",
                                       src.x, src.y, src.w, src.h, tw, th));
  }
  const double bw = t->backingW > 0 ? t->backingW : tw;
  const double bh = t->backingH > 0 ? t->backingH : th;
  const float u0 = static_cast<float>((t->sourceX + src.x) / bw);
  const float u1 = static_cast<float>((t->sourceX + src.x + src.w) / bw);
  const float v0 = static_cast<float>((t->sourceY + src.y) / bh);
  const float v1 = static_cast<float>((t->sourceY + src.y + src.h) / bh);
  if (frameW_ < 1 || frameH_ < 1) return NoFrame();
  if (t->alphaMod == 0) return common::Ok();
  QuadCmd q;
  SetQuadCorners(q, static_cast<float>(dst.x), static_cast<float>(dst.y), static_cast<float>(dst.w),
                 static_cast<float>(dst.h));
  const float uv[8] = {u0, v0, u1, v0, u1, v1, u0, v1};
  std::memcpy(q.uv, uv, sizeof uv);
  q.color[0] = t->colorModR / 255.0f;
  q.color[1] = t->colorModG / 255.0f;
  q.color[2] = t->colorModB / 255.0f;
  q.color[3] = t->alphaMod / 255.0f;
  q.clipEnabled = clipEnabled_;
  q.clipRect = clipRect_;
  q.kind = QuadKind::kTextured;
  q.textureID = atlasTextureID_;
  q.blendMode = t->blendMode;
  q.premultiplied = t->blendMode == PremultipliedBlendMode();
  q.materialID = TexturedMaterialID(NormalizeAtlasClass(t->atlasClass), t->blendMode, q.premultiplied);
  batch_.Push(q);
  return common::Ok();
}

common::Result<TexturePtr> QuadBackend::CreateTextureFromSurface(SDL_Surface* surface,
                                                                 RenderTextureAtlasClass cls) {
  if (surface == nullptr) return common::Fail(kRenderError, "surface is nil");
  PackedSurface packed = TRY(packSurfaceRGBA(surface));
  return createTextureFromRGBA(packed.w, packed.h, packed.rgba, cls);
}

common::Result<TexturePtr> QuadBackend::createTextureFromRGBA(std::int32_t w, std::int32_t h,
                                                              std::span<const std::uint8_t> rgba,
                                                              RenderTextureAtlasClass cls) {
  if (w < 1 || h < 1) return common::Fail(common::Errorf(kRenderError, "invalid texture size %dx%d", w, h));
  if (rgba.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
    return common::Fail(common::Errorf(kRenderError, "not enough pixel data for %dx%d texture", w, h));
  }
  cls = NormalizeAtlasClass(cls);
  if (atlasTextureID_ == 0 || !atlas_.HasPools()) {
    return common::Fail(kRenderError, "mega atlas is not initialized");
  }
  const AtlasSlot slot = TRY(atlas_.Allocate(w, h, cls));
  auto upload = PadAtlasUpload(slot, rgba);
  common::Status uploaded = upload ? DeviceUploadAtlas(upload->rect, upload->rgba)
                                   : common::Status(std::unexpected(upload.error()));
  if (!uploaded) {
    atlas_.Free(slot);
    return std::unexpected(uploaded.error());
  }
  counters_.texelBytesUploaded += upload->rgba.size();
  ++counters_.texturesCreated;
  auto t = std::make_shared<RenderTexture>();
  t->glTexture = atlasTextureID_;
  t->width = w;
  t->height = h;
  t->backingW = atlas_.Size();
  t->backingH = atlas_.Size();
  t->sourceX = slot.content.x;
  t->sourceY = slot.content.y;
  t->atlasClass = slot.atlasClass;
  // The callback must not keep the backend alive, and does nothing once it is gone.
  std::weak_ptr<QuadBackend> self = weak_from_this();
  t->destroyFn = [self, slot](RenderTexture&) -> common::Status {
    if (auto backend = self.lock()) backend->DeferOrFreeAtlasSlot(slot);
    return common::Ok();
  };
  return t;
}

void QuadBackend::DeferOrFreeAtlasSlot(const AtlasSlot& slot) {
  atlas_.DeferOrFree(slot, commandPlayback_ || !batch_.Empty());
}

common::Status QuadBackend::Flush() {
  if (batch_.Empty() || commandPlayback_) return common::Ok();
  if (frameW_ < 1 || frameH_ < 1) return NoFrame();
  batch_.Build();
  if (batch_.Vertices().empty()) {
    batch_.Reset();
    return common::Ok();
  }
  const std::size_t bytes = batch_.Vertices().size() * sizeof(float);
  if (vertexBufferBytes_ < bytes) {
    std::size_t size = vertexBufferBytes_ > 0 ? vertexBufferBytes_ : kInitialVertexBufferBytes;
    while (size < bytes) size *= 2;
    DeviceResizeVertexBuffer(size);
    vertexBufferBytes_ = size;
  }
  FlushGuard guard(commandPlayback_, batch_, atlas_);
  if (atlasTextureID_ == 0) return common::Fail(kRenderError, "mega atlas is not initialized");
  counters_.quads += batch_.Size();
  counters_.drawCalls += batch_.Runs().size();
  counters_.vertexBytesUploaded += bytes;
  return DeviceDraw(batch_.Vertices(), batch_.Runs());
}

void QuadBackend::PresentWithCapture(const CaptureCallback& capture) {
  if (auto st = Flush(); !st) Log(common::Sprintf("failed to flush GLES batch before swap: %v\n", st.error()));
  if (auto st = DevicePostProcess(); !st) {
    Log(common::Sprintf("failed to render GLES color adjust pass: %v\n", st.error()));
  }
  if (capture) capture();
  DeviceSwap();
}

void QuadBackend::Destroy() {
  (void)Flush();
  atlas_.Clear();
  atlasTextureID_ = 0;
  batch_.Reset();
  commandPlayback_ = false;
  clipEnabled_ = false;
  vertexBufferBytes_ = 0;
  DeviceDestroy();
}

}  // namespace varnod::gui::glimra
