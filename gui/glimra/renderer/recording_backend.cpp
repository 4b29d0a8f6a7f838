/*
 * Carries out the device steps of the quad backend on byte arrays. Uploads go to atlas_,
 * DeviceDraw blends quads from it into scene_, and DevicePostProcess maps scene_ through the
 * colour cube into screen_, which Pixel and ReadPixels return. DrawQuad does the rasterising for
 * the frame, for cached layers and for the whole-frame comparison, which differ only in the image
 * they pass. It also reads scissor_, so each of those callers saves that member and puts it back
 * afterwards.
 */
#include "gui/glimra/renderer/recording_backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gui/glimra/renderer/color_cube.h"

namespace varnod::gui::glimra {
namespace {

// Layer names count up from 2, so DrawQuad can tell from a run's textureID whether to read the
// atlas or a layer.
constexpr std::uint32_t kAtlasName = 1;

// Clamping first keeps the cast in range when a blend adds up to more than 1. Rounding is to
// nearest: 0.5 gives 127.5 and so 128.
std::uint8_t ToByte(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

SDL_Rect intersectRects(const SDL_Rect& a, const SDL_Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  // Rectangles that only touch, or lie apart, give zero width and height, so loops over the result
  // do nothing.
  if (x1 <= x0 || y1 <= y0) return SDL_Rect{0, 0, 0, 0};
  return SDL_Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::shared_ptr<RecordingBackend> RecordingBackend::Create(Options options) {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<RecordingBackend> b(new RecordingBackend(options));
  b->atlasSize_ = ConfigureAtlasSize(kDefaultAtlasSize, options.max_texture_size);
  // The pixels exist before InitializeAtlas runs, because an upload writes straight into atlas_.
  b->atlas_.assign(static_cast<std::size_t>(b->atlasSize_) * b->atlasSize_ * 4, 0);
  if (auto st = b->InitializeAtlas(kAtlasName, b->atlasSize_); !st) return nullptr;
  b->SetLayers(options.layers);
  return b;
}

common::Result<OutputSize> RecordingBackend::GetOutputSize() const { return options_.output; }

common::Status RecordingBackend::RenderSetVSync(bool on) {
  swapInterval_ = on ? 1 : 0;
  return common::Ok();
}

common::Status RecordingBackend::SetColorAdjustLUT(std::int32_t cube_width,
                                                   std::span<const std::uint8_t> rgba) {
  // Checked before anything is stored, so a refused table leaves the old cube in use.
  RETURN_IF_ERROR(validateColorCubeRGBA(cube_width, rgba));
  cubeWidth_ = cube_width;
  cube_.assign(rgba.begin(), rgba.end());
  // A post-process limited to damage would leave the rest of screen_ in the old cube's colours.
  InvalidateFrame();
  return common::Ok();
}

common::Status RecordingBackend::DeviceBeginFrame(std::int32_t w, std::int32_t h) {
  // Only a new size blanks the pixels. At the same size the scene carries over, which a partial
  // redraw relies on and DevicePreservesFrame reports.
  if (w != w_ || h != h_) {
    w_ = w;
    h_ = h;
    scene_.assign(static_cast<std::size_t>(w) * h * 4, 0);
    screen_.assign(scene_.size(), 0);
  }
  drawCalls_.clear();
  quads_.clear();
  return common::Ok();
}

void RecordingBackend::DeviceSetScissor(const SDL_Rect* rect) {
  if (rect) {
    scissor_ = *rect;
  } else {
    scissor_.reset();
  }
}

void RecordingBackend::DeviceClear(const float c[4]) {
  if (!options_.rasterize) return;
  const std::uint8_t px[4] = {ToByte(c[0]), ToByte(c[1]), ToByte(c[2]), ToByte(c[3])};
  const SDL_Rect all{0, 0, w_, h_};
  // A clear obeys the scissor too, so a partial redraw does not wipe pixels outside its damage. It
  // overwrites without blending, alpha included.
  const SDL_Rect r = scissor_ ? intersectRects(all, *scissor_) : all;
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) std::memcpy(&scene_[(static_cast<std::size_t>(y) * w_ + x) * 4], px, 4);
  }
}

common::Status RecordingBackend::DeviceUploadAtlas(const SDL_Rect& r, std::span<const std::uint8_t> rgba) {
  for (int y = 0; y < r.h; ++y) {
    // The source rows are packed at r.w * 4 bytes while atlas rows are atlasSize_ * 4 apart, hence
    // one copy a row. The rectangle must lie inside the atlas.
    std::memcpy(&atlas_[(static_cast<std::size_t>(r.y + y) * atlasSize_ + r.x) * 4],
                rgba.data() + static_cast<std::size_t>(y) * r.w * 4, static_cast<std::size_t>(r.w) * 4);
  }
  return common::Ok();
}

common::Status RecordingBackend::DeviceDraw(std::span<const float> vertices, std::span<const QuadRun> runs) {
  Image frame{0, 0, w_, h_, {}};
  // Lends the scene's storage to the image without copying pixels. scene_ is empty until the swap
  // back after the loop.
  frame.rgba.swap(scene_);
  const std::optional<SDL_Rect> outside = scissor_;
  for (const QuadRun& run : runs) {
    if (options_.record) drawCalls_.push_back({run, run.vertexCount / kVerticesPerQuad});
    if (!options_.rasterize) continue;
    // A run's own scissor replaces the outer one and is not intersected with it; runs without one
    // fall back to the outer.
    scissor_ = run.scissorEnabled ? std::optional<SDL_Rect>(run.scissor) : outside;
    for (int v = run.startVertex; v < run.startVertex + run.vertexCount; v += kVerticesPerQuad) {
      DrawQuad(vertices.data() + static_cast<std::size_t>(v) * kFloatsPerVertex, run, frame);
    }
  }
  scissor_ = outside;
  scene_.swap(frame.rgba);
  if (options_.record) {
    // Reads the queue itself, so the batch must still hold its quads when this runs.
    const auto& cmds = Batch().Commands();
    quads_.insert(quads_.end(), cmds.begin(), cmds.end());
  }
  return common::Ok();
}

// The six vertices are top left, top right, bottom right, top left, bottom right,
// bottom left; the quads are axis-aligned, so the first and third give the rectangle.
common::Status RecordingBackend::DeviceDrawLayer(RenderLayer& layer, const SDL_Rect& b, std::span<const float> vertices,
                                                 std::span<const QuadRun> runs) {
  // Fails before the layer is touched, so its name and size stay as they were.
  if (options_.layerTargetsFail) return common::Fail(kRenderError, "layer framebuffer is incomplete: 0x8CDD");
  // A change of size gets a fresh name and drops the old image, so a quad that still carries the
  // old name finds nothing to draw. For a layer with no texture yet, the release erases nothing.
  if (layer.texture == 0 || layer.w != b.w || layer.h != b.h) {
    DeviceReleaseLayer(layer.texture, layer.framebuffer);
    layer.texture = nextLayerName_++;
    layer.framebuffer = layer.texture;
    layer.w = b.w;
    layer.h = b.h;
  }
  Image& image = layerImages_[layer.texture];
  image.x = b.x;
  image.y = b.y;
  image.w = b.w;
  image.h = b.h;
  // Starts fully transparent, so pixels that no quad covers stay at alpha 0.
  image.rgba.assign(static_cast<std::size_t>(b.w) * b.h * 4, 0);
  if (!options_.rasterize) return common::Ok();
  const std::optional<SDL_Rect> outside = scissor_;
  // The frame's scissor must not cut into a layer, whose pixels outlast this draw. The runs' own
  // scissors are not applied here either; only the quads' clips and the layer's bounds limit the
  // drawing.
  scissor_.reset();
  for (const QuadRun& run : runs) {
    for (int v = run.startVertex; v < run.startVertex + run.vertexCount; v += kVerticesPerQuad) {
      DrawQuad(vertices.data() + static_cast<std::size_t>(v) * kFloatsPerVertex, run, image);
    }
  }
  scissor_ = outside;
  return common::Ok();
}

// The framebuffer name equals the texture name here, so one of them is enough to find the image.
void RecordingBackend::DeviceReleaseLayer(std::uint32_t texture, std::uint32_t) { layerImages_.erase(texture); }

// Draws the frame from scratch into an image of its own and compares that with scene_, to show
// where a partial redraw left other pixels. It compares the scene before the colour cube.
common::Result<FrameDifference> RecordingBackend::DeviceCompareWhole(const float c[4], std::span<const float> vertices,
                                                                     std::span<const QuadRun> runs) {
  if (!options_.rasterize) return common::Fail(kRenderError, "the frame is not rasterised");
  Image whole{0, 0, w_, h_, {}};
  const std::uint8_t px[4] = {ToByte(c[0]), ToByte(c[1]), ToByte(c[2]), ToByte(c[3])};
  whole.rgba.resize(scene_.size());
  for (std::size_t i = 0; i < whole.rgba.size(); i += 4) std::memcpy(&whole.rgba[i], px, 4);
  // The frame's own counts and scissor are left as the partial redraw made them.
  const std::optional<SDL_Rect> outside = scissor_;
  const std::uint64_t shaded = pixelsShaded_;
  for (const QuadRun& run : runs) {
    // Falls back to no scissor, unlike DeviceDraw, since the outer one may still be that of a
    // partial redraw.
    scissor_ = run.scissorEnabled ? std::optional<SDL_Rect>(run.scissor) : std::nullopt;
    for (int v = run.startVertex; v < run.startVertex + run.vertexCount; v += kVerticesPerQuad) {
      DrawQuad(vertices.data() + static_cast<std::size_t>(v) * kFloatsPerVertex, run, whole);
    }
  }
  scissor_ = outside;
  pixelsShaded_ = shaded;
  FrameDifference diff;
  // The box starts inside out, so the first difference sets all four sides. Differences at (3,5)
  // and (7,5) give x0 3, x1 8 and y1 6, hence the box 3,5,5,1.
  int x0 = w_, y0 = h_, x1 = 0, y1 = 0;
  for (int y = 0; y < h_; ++y) {
    for (int x = 0; x < w_; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * w_ + x) * 4;
      // Three bytes: a difference in alpha alone does not count.
      if (std::memcmp(&whole.rgba[i], &scene_[i], 3) == 0) continue;
      ++diff.pixels;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
    }
  }
  if (diff.pixels > 0) diff.box = SDL_Rect{x0, y0, x1 - x0, y1 - y0};
  return diff;
}

void RecordingBackend::ScribbleScene(int x, int y, std::array<std::uint8_t, 4> px) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  std::memcpy(&scene_[(static_cast<std::size_t>(y) * w_ + x) * 4], px.data(), 4);
}

// Tint, clip and flags are read from the first vertex only, because WriteVertex repeats them in
// all six.
void RecordingBackend::DrawQuad(const float* v, const QuadRun& run, Image& target) {
  const float* tl = v;
  const float* br = v + 2 * kFloatsPerVertex;
  const float x0 = tl[0], y0 = tl[1], x1 = br[0], y1 = br[1];
  const float u0 = tl[2], v0 = tl[3], u1 = br[2], v1 = br[3];
  const float tint[4] = {tl[4], tl[5], tl[6], tl[7]};
  const bool clip = tl[12] > 0.5f;
  const bool solid = tl[13] > 0.5f;
  // A layer's own texture: unfiltered, its bottom row first.
  const Image* own = nullptr;
  if (!solid && run.textureID != kAtlasName) {
    auto it = layerImages_.find(run.textureID);
    // A layer that has been released draws nothing.
    if (it == layerImages_.end()) return;
    own = &it->second;
  }
  // A pixel is covered if its centre lies on or after the left edge and before the right one.
  // Edges 10 and 30 give ceil(9.5) = 10 and ceil(29.5) = 30, so pixels 10 to 29; quads that share
  // an edge never both draw a pixel.
  int px0 = std::max(target.x, static_cast<int>(std::ceil(x0 - 0.5f)));
  int py0 = std::max(target.y, static_cast<int>(std::ceil(y0 - 0.5f)));
  int px1 = std::min(target.x + target.w, static_cast<int>(std::ceil(x1 - 0.5f)));
  int py1 = std::min(target.y + target.h, static_cast<int>(std::ceil(y1 - 0.5f)));
  if (scissor_) {
    px0 = std::max(px0, scissor_->x);
    py0 = std::max(py0, scissor_->y);
    px1 = std::min(px1, scissor_->x + scissor_->w);
    py1 = std::min(py1, scissor_->y + scissor_->h);
  }
  for (int py = py0; py < py1; ++py) {
    const float cy = py + 0.5f;
    if (clip && (cy < tl[9] || cy >= tl[11])) continue;
    for (int px = px0; px < px1; ++px) {
      const float cx = px + 0.5f;
      if (clip && (cx < tl[8] || cx >= tl[10])) continue;
      float src[4] = {1, 1, 1, 1};
      if (!solid) {
        // Sampled at the pixel's centre. The division is by a positive width, as a quad of no
        // width covers no centre and never gets here.
        const float u = u0 + (cx - x0) / (x1 - x0) * (u1 - u0);
        const float t = v0 + (cy - y0) / (y1 - y0) * (v1 - v0);
        const std::uint8_t* texel = nullptr;
        if (own != nullptr) {
          const int tx = std::clamp(static_cast<int>(std::floor(u * own->w)), 0, own->w - 1);
          const int ty = std::clamp(static_cast<int>(std::floor(t * own->h)), 0, own->h - 1);
          // Images are stored top row first but a layer's texture counts from its bottom row, so
          // the row is flipped: ty 0 reads the last one.
          texel = &own->rgba[(static_cast<std::size_t>(own->h - 1 - ty) * own->w + tx) * 4];
        } else {
          // The clamp keeps a coordinate of exactly 1 on the last texel.
          const int tx = std::clamp(static_cast<int>(std::floor(u * atlasSize_)), 0, atlasSize_ - 1);
          const int ty = std::clamp(static_cast<int>(std::floor(t * atlasSize_)), 0, atlasSize_ - 1);
          texel = &atlas_[(static_cast<std::size_t>(ty) * atlasSize_ + tx) * 4];
        }
        for (int k = 0; k < 4; ++k) src[k] = texel[k] / 255.0f;
      }
      // Solid quads start from white, so the tint alone is their colour. For textures it scales
      // alpha as well.
      for (int k = 0; k < 4; ++k) src[k] *= tint[k];
      std::uint8_t* dst =
          &target.rgba[(static_cast<std::size_t>(py - target.y) * target.w + (px - target.x)) * 4];
      // Counts each write, so a pixel under three overlapping quads counts three times.
      ++pixelsShaded_;
      if (run.blendMode == SDL_BLENDMODE_NONE) {
        for (int k = 0; k < 4; ++k) dst[k] = ToByte(src[k]);
        continue;
      }
      // A premultiplied source already holds colour times alpha and must not be scaled again.
      // Alpha goes through the same formula: straight alpha 128 over an opaque pixel gives 0.252 +
      // 0.498 = 0.75, stored as 191.
      const float sf = run.premultiplied ? 1.0f : src[3];
      const float df = 1.0f - src[3];
      for (int k = 0; k < 4; ++k) dst[k] = ToByte(src[k] * sf + dst[k] / 255.0f * df);
    }
  }
}

common::Status RecordingBackend::DevicePostProcess(const std::vector<SDL_Rect>* damage) {
  if (!options_.rasterize) return common::Ok();
  screen_.resize(scene_.size());
  if (!damage) {
    colorAdjust(SDL_Rect{0, 0, w_, h_});
    return common::Ok();
  }
  // Damage may reach past the frame, so it is cut to it before any indexing. Pixels outside the
  // list keep what an earlier frame left in screen_.
  for (const SDL_Rect& r : *damage) colorAdjust(intersectRects(r, SDL_Rect{0, 0, w_, h_}));
  return common::Ok();
}

void RecordingBackend::colorAdjust(const SDL_Rect& rect) {
  const int n = cubeWidth_;
  for (int y = rect.y; y < rect.y + rect.h; ++y) {
    for (int x = rect.x; x < rect.x + rect.w; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * w_ + x) * 4;
      // A width below 2 means that no cube is set, and the scene is copied as it is.
      if (n < 2) {
        std::memcpy(&screen_[i], &scene_[i], 4);
        continue;
      }
      // Takes the nearest entry without interpolating: with n = 16, a value of 128 gives 128 * 15
      // / 255 = 7.53, so index 8.
      auto idx = [&](std::uint8_t c) { return static_cast<int>(std::lround(c * (n - 1) / 255.0)); };
      const int r = idx(scene_[i]), g = idx(scene_[i + 1]), b = idx(scene_[i + 2]);
      // Red varies fastest, then blue, then green. With n = 16, red 8, green 0 and blue 1 is entry
      // 16 + 8 = 24, at byte 96.
      const std::uint8_t* out = &cube_[(static_cast<std::size_t>(g) * n * n + b * n + r) * 4];
      screen_[i] = out[0];
      screen_[i + 1] = out[1];
      screen_[i + 2] = out[2];
      screen_[i + 3] = scene_[i + 3];
    }
  }
}

common::Result<std::vector<std::uint8_t>> RecordingBackend::ReadPixels(const SDL_Rect& r) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(r.w) * r.h * 3);
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) {
      // Going through Pixel makes any part outside the frame read as black.
      const auto p = Pixel(r.x + x, r.y + y);
      std::memcpy(&out[(static_cast<std::size_t>(y) * r.w + x) * 3], p.data(), 3);
    }
  }
  return out;
}

std::array<std::uint8_t, 4> RecordingBackend::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_ || screen_.empty()) return {0, 0, 0, 0};
  const std::uint8_t* p = &screen_[(static_cast<std::size_t>(y) * w_ + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::array<std::uint8_t, 4> RecordingBackend::ScenePixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return {0, 0, 0, 0};
  const std::uint8_t* p = &scene_[(static_cast<std::size_t>(y) * w_ + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Has no range check, unlike Pixel: the position must lie inside the atlas, and the backend must
// not have been destroyed yet.
std::array<std::uint8_t, 4> RecordingBackend::AtlasPixel(int x, int y) const {
  const std::uint8_t* p = &atlas_[(static_cast<std::size_t>(y) * atlasSize_ + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void RecordingBackend::DeviceDestroy() {
  atlas_.clear();
  layerImages_.clear();
  cube_.clear();
  // Reset together with the table, as colorAdjust would otherwise index an empty cube_. The scene
  // and screen are kept, so the last frame can still be read.
  cubeWidth_ = 0;
}

}  // namespace varnod::gui::glimra
