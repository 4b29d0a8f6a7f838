// What both quad backends share: the draw state, the checks and the quad building of the
// drawing operations, the command buffer and its flush, the texture atlas and the
// deferred release of atlas space. A device subclass does the work that touches pixels:
// the GLES 2 backend with GL, the recording backend in memory for tests.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gui/glimra/renderer/atlas.h"
#include "gui/glimra/renderer/backend.h"
#include "gui/glimra/renderer/quad_batch.h"

namespace varnod::gui::glimra {

// Running totals, for benchmarks and tests; never reset.
struct BackendCounters {
  std::uint64_t frames = 0;
  std::uint64_t quads = 0;
  std::uint64_t drawCalls = 0;
  std::uint64_t vertexBytesUploaded = 0;
  std::uint64_t vertexUploads = 0;  // vertex arrays handed to the device
  std::uint64_t texelBytesUploaded = 0;
  std::uint64_t texturesCreated = 0;  // atlas slots handed out
  std::uint64_t deviceTexturesCreated = 0;  // GL texture objects made (atlas, targets, cubes)
  std::uint64_t framesSkipped = 0;   // presents with nothing to draw (damage tracking)
  std::uint64_t pixelsRedrawn = 0;   // area of the damaged rectangles drawn
  std::uint64_t layersRendered = 0;  // cached layers drawn into their texture
  std::uint64_t layersReused = 0;    // cached layers drawn from what their texture held
};

// What one queued quad covers, for comparing frames: an identity of everything that
// shapes its pixels, the screen pixels it can touch and the atlas pixels it samples.
struct QuadFootprint {
  std::uint64_t hash = 0;
  SDL_Rect bounds{};  // w 0: touches nothing on screen
  SDL_Rect texels{};  // w 0: samples no texture
  bool opaqueCover = false;  // replaces every pixel of `bounds` (the frame's clear, or an opaque fill)
  // For an opaque fill, its colour and blending without its place: the same fill moved
  // changes only the pixels it left and those it entered.
  std::uint64_t moveKey = 0;
};
QuadFootprint FootprintOf(const QuadCmd& q, std::int32_t frame_w, std::int32_t frame_h, std::int32_t atlas_side);

// What the whole-frame check (QuadBackend::SetWholeFrameCheck) found so far.
struct WholeFrameCheck {
  std::uint64_t framesCompared = 0;
  std::uint64_t framesDiffering = 0;
  std::string firstDifference;  // the first frame that differed, described; empty while none
};

// Where a frame drawn twice differs: how many pixels, and the box around them.
struct FrameDifference {
  std::int64_t pixels = 0;
  SDL_Rect box{};
};

// A grid of square cells over a frame, each listing the items whose rectangle reaches
// it: what lies near a rectangle is found without looking at everything in the frame.
// Rectangles beyond the frame are listed in its edge cells, so two that overlap always
// share a cell.
class CellGrid {
 public:
  static constexpr std::int32_t kCell = 32;
  // Empties the grid and lays it over a w x h frame.
  void Reset(std::int32_t w, std::int32_t h);
  void Insert(std::uint32_t item, const SDL_Rect& r);
  // The items listed in the cells that `r` reaches, each once, in no particular order
  // (they need not overlap `r` themselves).
  void Query(const SDL_Rect& r, std::vector<std::uint32_t>& out);

 private:
  struct Span {
    std::int32_t x0, y0, x1, y1;
  };
  Span SpanOf(const SDL_Rect& r) const;
  std::int32_t cols_ = 1;
  std::int32_t rows_ = 1;
  std::vector<std::vector<std::uint32_t>> cells_;
  std::vector<std::uint32_t> seen_;  // by item: the query that listed it last
  std::uint32_t query_ = 0;
};

// Disjoint rectangles: one added joins every one it overlaps (and what the join then
// overlaps), so a pixel is drawn once however its damage was found. Storage is kept
// from frame to frame.
class DamageRegion {
 public:
  void Reset(std::int32_t w, std::int32_t h);
  void Add(const SDL_Rect& r);
  // The rectangles that overlap `r`.
  void Overlapping(const SDL_Rect& r, std::vector<SDL_Rect>& out);
  // Joins rectangles, near ones that waste little first, until at most `max_rects` are
  // left, and writes them in the order they were made.
  void Finish(std::size_t max_rects, std::vector<SDL_Rect>& out);

 private:
  void insert(const SDL_Rect& r);
  // One pass over the rectangles joining each to its cheapest neighbour within `reach`
  // pixels when that adds at most `waste`; stops once `target` are left.
  void joinNeighbours(std::int64_t waste, std::int32_t reach, std::size_t target);
  std::vector<SDL_Rect> rects_;
  std::vector<std::uint8_t> alive_;
  std::size_t live_ = 0;
  std::int32_t w_ = 1;
  std::int32_t h_ = 1;
  CellGrid grid_;
  std::vector<std::uint32_t> near_;
};

// The rectangles that differ between two frames' footprints: quads that appeared or
// vanished, common quads whose order changed, and quads sampling atlas pixels that were
// uploaded since the last frame. Merged into at most `max_rects` rectangles.
struct DamageScratch {
  std::unordered_map<std::uint64_t, int> previous;
  std::unordered_map<std::uint64_t, int> current;
  std::vector<std::uint8_t> previousCommon;
  std::vector<std::uint8_t> currentCommon;
  std::vector<std::size_t> previousOrder;
  std::vector<std::size_t> currentOrder;
  std::vector<std::size_t> previousMoved;  // unmatched opaque fills, by index
  std::vector<std::size_t> currentMoved;
  std::vector<std::size_t> previousBefore;  // common quads before each index
  std::vector<std::size_t> currentBefore;
  std::vector<SDL_Rect> pieces;
  std::vector<SDL_Rect> outside;
  std::vector<SDL_Rect> cut;
  std::vector<SDL_Rect> overlapping;
  DamageRegion region;
};
std::vector<SDL_Rect> ComputeDamage(const std::vector<QuadFootprint>& previous,
                                    const std::vector<QuadFootprint>& current,
                                    std::span<const SDL_Rect> uploads, std::size_t max_rects,
                                    DamageScratch& scratch);
// Adds `r` to a set of at most `max_rects` rectangles, merging where that costs least.
void AddDamageRect(std::vector<SDL_Rect>& rects, const SDL_Rect& r, std::size_t max_rects);

// The rectangles of a cached layer's content drawn from its texture, at most.
inline constexpr std::size_t kMaxLayerPieces = 8;

inline constexpr std::size_t kInitialVertexBufferBytes =
    kInitialQuadCapacity * kFloatsPerQuad * sizeof(float);  // 344,064

// Packs a surface into tightly packed RGBA bytes, converting other formats first.
struct PackedSurface {
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> rgba;
};
common::Result<PackedSurface> packSurfaceRGBA(SDL_Surface* surface);

class QuadBackend : public Backend, public std::enable_shared_from_this<QuadBackend> {
 public:
  std::uintptr_t BackendID() const override { return id_; }
  common::Status BeginFrame(std::int32_t width, std::int32_t height) override;
  common::Status Clear() override;
  common::Status Copy(const RenderTexture* texture, const SDL_Rect* src, const SDL_Rect* dst) override;
  common::Result<TexturePtr> CreateTextureFromSurface(SDL_Surface* surface,
                                                      RenderTextureAtlasClass cls) override;
  void Destroy() override;
  common::Status FillRect(const SDL_Rect* rect) override;
  SDL_Rect GetClipRect() const override { return clipRect_; }
  common::Status GetDrawBlendMode(SDL_BlendMode* out) const override;
  bool IsClipEnabled() const override { return clipEnabled_; }
  void Present() override { PresentWithCapture(nullptr); }
  void PresentWithCapture(const CaptureCallback& capture) override;
  common::Status SetClipRect(const SDL_Rect* rect) override;
  common::Status SetDrawBlendMode(SDL_BlendMode mode) override;
  common::Status SetDrawColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) override;
  // A layer is cached when the first quad drawn into it is an opaque fill (its ground):
  // inside the fill its pixels then do not depend on what is under it, and drawing them
  // from a texture gives the same bytes as drawing in place. The parts of quads that
  // reach past the ground are drawn directly after it.
  // Anything else, and any frame after the device failed to make a target, is drawn
  // directly. A layer's target is freed at the first Present of a frame that did not
  // draw the layer from it.
  common::Status BeginLayer(const LayerPtr& layer) override;
  common::Status EndLayer(const LayerPtr& layer) override;
  // Layers on (the default) or every layer drawn directly; off frees every target.
  void SetLayers(bool on);
  bool Layers() const { return layersEnabled_ && !layerTargetsFailed_ && DeviceSupportsLayers(); }

  // Tightly packed RGBA bytes into a new atlas texture.
  common::Result<TexturePtr> createTextureFromRGBA(std::int32_t w, std::int32_t h,
                                                   std::span<const std::uint8_t> rgba,
                                                   RenderTextureAtlasClass cls);

  // Draws what is queued now (benchmarks submit a frame without presenting it).
  common::Status FlushCommands() { return Flush(); }

  // Partial redraw. With tracking on, a frame's clear and quads are kept until Present,
  // compared with those of the last presented frame, and drawn only inside the
  // rectangles where the two differ (each from the last opaque quad that covers it); a
  // frame that differs nowhere is not drawn or presented at all. It needs a device whose
  // scene survives between frames; on any other a changed frame is drawn whole.
  void SetDamageTracking(bool on);
  bool DamageTracking() const { return damageTracking_; }
  // The next frame is drawn whole (a new colour table, a resized or lost target).
  void InvalidateFrame() { frameInvalid_ = true; }
  // The rectangles the last tracked Present drew; empty when it drew nothing.
  const std::vector<SDL_Rect>& LastDamage() const { return lastDamage_; }
  // A test aid for the partial redraw: each tracked frame that begins with a clear, on a
  // device that keeps its scene, is also drawn whole into a target of the device's own, from its quads as the elements
  // gave them (a cached layer's in its place), and compared with the frame the partial
  // redraw left, in the colours the screen shows (red, green, blue; a window may have no
  // alpha). A frame that differs is written to the GUI log, and a line tells the count of
  // frames compared when it reaches a power of two and every 256 frames. Off (the
  // default) it costs nothing.
  void SetWholeFrameCheck(bool on);
  const WholeFrameCheck& WholeFrameChecks() const { return check_; }

  const TextureAtlas& Atlas() const { return atlas_; }
  const QuadBatch& Batch() const { return batch_; }
  std::size_t VertexBufferBytes() const { return vertexBufferBytes_; }
  const BackendCounters& Counters() const { return counters_; }
  std::int32_t FrameWidth() const { return frameW_; }
  std::int32_t FrameHeight() const { return frameH_; }

 protected:
  QuadBackend();

  // Makes the atlas of side `side` once the device holds a texture `texture_id` for it.
  common::Status InitializeAtlas(std::uint32_t texture_id, std::int32_t side);
  std::uint32_t AtlasTextureID() const { return atlasTextureID_; }
  // Draws what is queued. Errors come back to the caller; the queue is always emptied
  // once drawing started.
  common::Status Flush();
  BackendCounters& MutableCounters() { return counters_; }

  // The device's part. Called on the render thread with the device's context current.
  virtual common::Status DeviceBeginFrame(std::int32_t w, std::int32_t h) = 0;
  virtual void DeviceClear(const float rgba[4]) = 0;
  virtual void DeviceResizeVertexBuffer(std::size_t bytes) = 0;
  virtual common::Status DeviceDraw(std::span<const float> vertices, std::span<const QuadRun> runs) = 0;
  virtual common::Status DeviceUploadAtlas(const SDL_Rect& rect, std::span<const std::uint8_t> rgba) = 0;
  // Runs after the final flush of a frame, before the capture; the error is logged. With
  // damage tracking `damage` holds the rectangles drawn this frame (the rest of the scene
  // is unchanged); without it, null.
  virtual common::Status DevicePostProcess(const std::vector<SDL_Rect>* damage) = 0;
  // Limits clears and draws to a rectangle (null: no limit).
  virtual void DeviceSetScissor(const SDL_Rect* rect) = 0;
  // Whether the scene drawn in a frame is still there at the next (partial redraw).
  virtual bool DevicePreservesFrame() const = 0;
  virtual void DeviceSwap() = 0;
  // Releases the device's objects; the base has flushed and forgotten the atlas.
  virtual void DeviceDestroy() = 0;
  // Cached layers. A device that has them draws `runs` into the layer's target (made or
  // resized to `bounds` here, and cleared to transparent) exactly as it would draw them
  // at `bounds` in the frame, the bottom row first, and leaves the frame's target bound.
  virtual bool DeviceSupportsLayers() const { return false; }
  virtual common::Status DeviceDrawLayer(RenderLayer& layer, const SDL_Rect& bounds, std::span<const float> vertices,
                                         std::span<const QuadRun> runs);
  virtual void DeviceReleaseLayer(std::uint32_t texture, std::uint32_t framebuffer);
  // The whole-frame check: draws `runs` whole into a frame-sized target of the device's
  // own, cleared to `clear`, and compares it with the frame's scene as it stands, the
  // frame's target bound again afterwards.
  virtual common::Result<FrameDifference> DeviceCompareWhole(const float clear[4], std::span<const float> vertices,
                                                            std::span<const QuadRun> runs);
  // Log lines of the backend ("failed to flush GLES batch before swap: ...").
  virtual void Log(const std::string& line);

 private:
  void DeferOrFreeAtlasSlot(const AtlasSlot& slot);
  common::Status ensureVertexBuffer(std::size_t bytes);
  void registerLayer(const LayerPtr& layer);
  // Frees a layer's target now, or after the queued quads that may sample it are drawn.
  void releaseLayerTarget(RenderLayer& layer);
  // At a Present: frees the targets of layers the frame did not draw and those retired.
  void sweepLayers();
  void releaseRetiredLayers();
  // The queue was emptied while a layer was open: that layer is drawn directly.
  void batchDropped() { layerBroken_ = layerBroken_ || layerOpen_; }
  common::Status drawBatch(QuadBatch& batch);
  void presentTracked(const CaptureCallback& capture);
  // Draws the queued frame whole beside what the partial redraw left and compares them.
  void checkWholeFrame(const std::vector<SDL_Rect>& damage);
  // Adds the parts of a damaged rectangle to `planned_`, each with the quad it is drawn from.
  void planDamageRect(const SDL_Rect& rect, int depth);
  // The indices of the current frame's quads whose footprint meets `rect`, in drawing order.
  void quadsMeeting(const SDL_Rect& rect, std::vector<std::uint32_t>& out);

  std::uintptr_t id_;
  std::int32_t frameW_ = 0;
  std::int32_t frameH_ = 0;
  std::uint8_t drawColor_[4] = {0, 0, 0, 255};
  SDL_BlendMode drawBlendMode_ = SDL_BLENDMODE_BLEND;
  bool clipEnabled_ = false;
  SDL_Rect clipRect_{0, 0, 0, 0};
  QuadBatch batch_;
  bool commandPlayback_ = false;
  std::size_t vertexBufferBytes_ = kInitialVertexBufferBytes;
  std::uint32_t atlasTextureID_ = 0;
  TextureAtlas atlas_;
  BackendCounters counters_;

  bool damageTracking_ = false;
  bool frameInvalid_ = true;
  std::optional<std::array<float, 4>> pendingClear_;
  std::vector<QuadFootprint> previousFrame_;
  std::vector<QuadFootprint> currentFrame_;
  std::int32_t previousW_ = 0;
  std::int32_t previousH_ = 0;
  std::vector<SDL_Rect> uploads_;
  std::vector<SDL_Rect> lastDamage_;
  DamageScratch damageScratch_;
  QuadBatch partial_;
  std::vector<std::pair<SDL_Rect, std::size_t>> planned_;
  CellGrid frameGrid_;  // the current frame's quads, by index
  std::vector<std::uint32_t> nearQuads_;
  std::vector<std::uint32_t> plannedQuads_;  // each planned rectangle's quads, one after another
  std::vector<std::size_t> plannedEnd_;      // where each rectangle's quads end in it
  std::vector<std::uint8_t> plannedSolid_;   // whether they are all pixel-aligned fills
  DamageRegion joinScratch_;

  // The whole-frame check. A cached layer drawn from its target replaced its quads in the
  // queue by its ground and copies: what it replaced, for the frame drawn whole.
  struct LayerQuads {
    std::size_t at = 0;        // the first queued quad standing in for them
    std::size_t replaced = 0;  // how many stand in for them
    std::vector<QuadCmd> quads;
  };
  bool checkWhole_ = false;
  WholeFrameCheck check_;
  std::vector<LayerQuads> checkLayers_;
  QuadBatch checkBatch_;

  bool layersEnabled_ = true;
  bool layerTargetsFailed_ = false;
  bool layerOpen_ = false;
  bool layerBroken_ = false;
  int layerDepth_ = 0;  // inner pairs inside the open layer, drawn directly
  std::size_t layerStart_ = 0;
  std::vector<std::weak_ptr<RenderLayer>> layers_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> retiredLayers_;  // texture, framebuffer
  QuadBatch layerBatch_;
  std::vector<QuadCmd> overhang_;
  std::vector<SDL_Rect> overhangRects_;
  std::vector<SDL_Rect> layerPieces_;
};

}  // namespace varnod::gui::glimra
