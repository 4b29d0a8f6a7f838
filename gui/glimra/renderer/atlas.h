// The texture atlas allocator: one square texture split into three bands by atlas class,
// best-fit guillotine allocation in per-band free-rectangle lists, merging of freed
// space, and release deferred while queued quads may still sample it. No GL here: the
// backend uploads what PadAtlasUpload prepares.
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "gui/glimra/renderer/backend.h"

namespace varnod::gui::glimra {

inline constexpr std::int32_t kDefaultAtlasSize = 4096;
inline constexpr std::int32_t kDefaultAtlasPadding = 1;

struct AtlasSlot {
  RenderTextureAtlasClass atlasClass = AtlasClassDefault;  // the pool it came from
  SDL_Rect allocRect{};  // the whole space taken, margin included
  SDL_Rect content{};    // where the pixels are
};

struct AtlasPool {
  RenderTextureAtlasClass atlasClass = AtlasClassDefault;
  std::vector<SDL_Rect> freeRects;
};

// The atlas side for a GL texture-size limit: `wanted`, lowered to a positive limit that
// is smaller, and at least 1.
std::int32_t ConfigureAtlasSize(std::int32_t wanted, std::int32_t max_texture_size);

class TextureAtlas {
 public:
  explicit TextureAtlas(std::int32_t padding = kDefaultAtlasPadding)
      : padding_(padding < 0 ? 0 : padding) {}

  // Replaces the pools by three fresh pools for an atlas of side `side`.
  common::Status Reset(std::int32_t side);
  // Removes every pool and forgets the deferred slots.
  void Clear();
  bool HasPools() const { return size_ > 0; }
  std::int32_t Size() const { return size_; }
  std::int32_t Padding() const { return padding_; }

  // Tries the pools in the order the requested class prefers.
  common::Result<AtlasSlot> Allocate(std::int32_t w, std::int32_t h, RenderTextureAtlasClass cls);
  // Gives the space back now.
  void Free(const AtlasSlot& slot);
  // Gives it back now, or after the next flush when `busy` (quads queued or drawing).
  void DeferOrFree(const AtlasSlot& slot, bool busy);
  void ReclaimDeferred();

  const AtlasPool* Pool(RenderTextureAtlasClass cls) const;
  std::size_t DeferredCount() const { return deferred_.size(); }

 private:
  std::optional<AtlasSlot> AllocateFromPool(AtlasPool& pool, std::int32_t pw, std::int32_t ph,
                                            std::int32_t w, std::int32_t h);

  std::int32_t padding_;
  std::int32_t size_ = 0;
  std::array<std::optional<AtlasPool>, 3> pools_;
  std::vector<AtlasSlot> deferred_;
};

// Drops empty rectangles, removes rectangles inside others and merges neighbours until
// nothing changes.
std::vector<SDL_Rect> CompactAtlasFreeRects(std::vector<SDL_Rect> rects);
// Joins two free rectangles that share a full edge.
std::optional<SDL_Rect> MergeAtlasRects(const SDL_Rect& a, const SDL_Rect& b);

// What to write for a slot: its content with the first and last pixels of each row and
// the first and last rows repeated over the margin, so that linear sampling at the
// content's edges only ever blends a texture with copies of itself.
struct AtlasUpload {
  SDL_Rect rect{};
  std::vector<std::uint8_t> rgba;
};
common::Result<AtlasUpload> PadAtlasUpload(const AtlasSlot& slot, std::span<const std::uint8_t> rgba);

}  // namespace varnod::gui::glimra
