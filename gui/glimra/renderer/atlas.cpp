/*
 * Hands out padded rectangles of one square texture and takes them back. Reset has to run before
 * Allocate: it cuts the square into three horizontal bands, each with its own list of free
 * rectangles. Allocate walks the bands in the class's order of preference and cuts the slot out of
 * one free rectangle; Free returns that space and compacts the list, so that earlier splits join
 * up again. Slots still in use wait in a deferred list until ReclaimDeferred frees them.
 * PadAtlasUpload uses none of this state and only turns a slot and its pixels into the block to
 * upload.
 */
#include "gui/glimra/renderer/atlas.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"

namespace varnod::gui::glimra {
namespace {

// Shared edges count as inside, so two equal rectangles are inside each other; compaction relies
// on this to drop duplicates.
bool Inside(const SDL_Rect& in, const SDL_Rect& out) {
  return in.x >= out.x && in.y >= out.y && in.x + in.w <= out.x + out.w &&
         in.y + in.h <= out.y + out.h;
}

// The pools tried, in order, for each requested class.
constexpr std::array<std::array<RenderTextureAtlasClass, 3>, 3> kPoolOrder = {{
    {AtlasClassDefault, AtlasClassText, AtlasClassRounded},
    {AtlasClassText, AtlasClassDefault, AtlasClassRounded},
    {AtlasClassRounded, AtlasClassDefault, AtlasClassText},
}};

}  // namespace

std::int32_t ConfigureAtlasSize(std::int32_t wanted, std::int32_t max_texture_size) {
  std::int32_t size = wanted;
  if (max_texture_size > 0 && max_texture_size < size) size = max_texture_size;
  return size < 1 ? 1 : size;
}

// The checks come before the first write, so a failed Reset leaves the old pools and size in
// place.
common::Status TextureAtlas::Reset(std::int32_t side) {
  if (side < 3) {
    return common::Fail(common::Errorf(kRenderError, "mega atlas size %d is too small for 3 class pools", side));
  }
  // Thirty percent of the side, rounded down, with the product in 64 bits so that it cannot
  // overflow. Side 4096 gives 1228 rows to classes 1 and 2 and the remaining 1640 to class 0. Side
  // 3 would give 0, is raised to 1, and leaves one row for class 0.
  const std::int32_t h = std::max<std::int32_t>(1, static_cast<std::int32_t>(static_cast<std::int64_t>(side) * 30 / 100));
  const SDL_Rect bands[3] = {
      {0, 2 * h, side, side - 2 * h},  // class 0
      {0, h, side, h},                 // class 1
      {0, 0, side, h},                 // class 2
  };
  for (const SDL_Rect& b : bands) {
    if (b.w < 1 || b.h < 1) {
      return common::Fail(common::Errorf(kRenderError, "invalid mega atlas pool split for size %d", side));
    }
  }
  // The band index is the class value, so the order of `bands` has to follow the enum.
  for (int c = 0; c < 3; ++c) {
    pools_[c] = AtlasPool{static_cast<RenderTextureAtlasClass>(c), {bands[c]}};
  }
  size_ = side;
  return common::Ok();
}

void TextureAtlas::Clear() {
  for (auto& p : pools_) p.reset();
  deferred_.clear();
  size_ = 0;
}

// Null before the first successful Reset and after Clear.
const AtlasPool* TextureAtlas::Pool(RenderTextureAtlasClass cls) const {
  const auto& p = pools_[NormalizeAtlasClass(cls)];
  return p ? &*p : nullptr;
}

common::Result<AtlasSlot> TextureAtlas::Allocate(std::int32_t w, std::int32_t h,
                                                 RenderTextureAtlasClass cls) {
  if (size_ <= 0) return common::Fail(kRenderError, "mega atlas is not initialized");
  // Computed in 64 bits, so that a width near the 32-bit limit cannot wrap when the margins are
  // added.
  const std::int64_t pw = static_cast<std::int64_t>(w) + 2 * padding_;
  const std::int64_t ph = static_cast<std::int64_t>(h) + 2 * padding_;
  if (pw < 1 || ph < 1) {
    return common::Fail(common::Errorf(kRenderError, "invalid atlas allocation size %dx%d", pw, ph));
  }
  // Compares the size with its margins, though the message gives the size without them. Past this
  // check both values fit in 32 bits, so the casts below lose nothing.
  if (pw > size_ || ph > size_) {
    return common::Fail(common::Errorf(kRenderError, "texture %dx%d exceeds mega atlas dimensions %dx%d",
                                       w, h, size_, size_));
  }
  const RenderTextureAtlasClass requested = NormalizeAtlasClass(cls);
  // The slot may come from another band than the one asked for; its atlasClass records the real
  // one, which Free needs.
  for (RenderTextureAtlasClass c : kPoolOrder[requested]) {
    if (!pools_[c]) continue;
    if (auto slot = AllocateFromPool(*pools_[c], static_cast<std::int32_t>(pw),
                                     static_cast<std::int32_t>(ph), w, h)) {
      return *slot;
    }
  }
  return common::Fail(common::Errorf(kRenderError, "mega atlas has no free slot for %dx%d texture in class %d",
                                     w, h, static_cast<int>(cls)));
}

std::optional<AtlasSlot> TextureAtlas::AllocateFromPool(AtlasPool& pool, std::int32_t pw,
                                                        std::int32_t ph, std::int32_t w,
                                                        std::int32_t h) {
  std::optional<std::size_t> best;
  std::int64_t best_score = 0;
  for (std::size_t i = 0; i < pool.freeRects.size(); ++i) {
    const SDL_Rect& r = pool.freeRects[i];
    if (r.w < pw || r.h < ph) continue;
    // The product of the spare width and the spare height, so a rectangle that matches in one
    // direction scores 0 however long it is in the other. For 102x22, a free 102x500 scores 0 and
    // beats 110x30, which scores 8 * 8 = 64. The strict comparison keeps the earlier one on ties.
    const std::int64_t score = static_cast<std::int64_t>(r.w - pw) * static_cast<std::int64_t>(r.h - ph);
    if (!best || score < best_score) {
      best = i;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  // A copy, because the erase below would leave a reference into the list pointing at something
  // else.
  const SDL_Rect chosen = pool.freeRects[*best];
  pool.freeRects.erase(pool.freeRects.begin() + static_cast<std::ptrdiff_t>(*best));
  // The piece to the right is only as tall as the slot and the piece below takes the full width,
  // so the two never overlap and, with the slot, cover the chosen rectangle exactly.
  if (chosen.w - pw > 0) pool.freeRects.push_back({chosen.x + pw, chosen.y, chosen.w - pw, ph});
  if (chosen.h - ph > 0) pool.freeRects.push_back({chosen.x, chosen.y + ph, chosen.w, chosen.h - ph});
  pool.freeRects = CompactAtlasFreeRects(std::move(pool.freeRects));
  AtlasSlot slot;
  slot.atlasClass = pool.atlasClass;
  slot.allocRect = {chosen.x, chosen.y, pw, ph};
  slot.content = {chosen.x + padding_, chosen.y + padding_, w, h};
  return slot;
}

// Each band has its own list, so freed space never merges across a band border.
void TextureAtlas::Free(const AtlasSlot& slot) {
  auto& pool = pools_[NormalizeAtlasClass(slot.atlasClass)];
  if (!pool) return;
  if (slot.allocRect.w < 1 || slot.allocRect.h < 1) return;
  pool->freeRects.push_back(slot.allocRect);
  pool->freeRects = CompactAtlasFreeRects(std::move(pool->freeRects));
}

// A busy slot stays out of the free lists, so no new texture can be given its pixels before
// ReclaimDeferred runs.
void TextureAtlas::DeferOrFree(const AtlasSlot& slot, bool busy) {
  if (slot.allocRect.w <= 0 || slot.allocRect.h <= 0) return;
  if (busy) {
    deferred_.push_back(slot);
    return;
  }
  Free(slot);
}

void TextureAtlas::ReclaimDeferred() {
  std::vector<AtlasSlot> slots;
  slots.swap(deferred_);
  for (const AtlasSlot& s : slots) Free(s);
  slots.clear();
  if (deferred_.empty()) deferred_.swap(slots);  // keep the capacity for the next frame
}

// The result starts at the upper or left one of the two, whichever order they come in. Rectangles
// that overlap or leave a gap are not joined.
std::optional<SDL_Rect> MergeAtlasRects(const SDL_Rect& a, const SDL_Rect& b) {
  if (a.x == b.x && a.w == b.w) {
    if (a.y + a.h == b.y) return SDL_Rect{a.x, a.y, a.w, a.h + b.h};
    if (a.y == b.y + b.h) return SDL_Rect{b.x, b.y, b.w, b.h + a.h};
  }
  if (a.y == b.y && a.h == b.h) {
    if (a.x + a.w == b.x) return SDL_Rect{a.x, a.y, a.w + b.w, a.h};
    if (a.x == b.x + b.w) return SDL_Rect{b.x, b.y, b.w + a.w, b.h};
  }
  return std::nullopt;
}

std::vector<SDL_Rect> CompactAtlasFreeRects(std::vector<SDL_Rect> rects) {
  std::erase_if(rects, [](const SDL_Rect& r) { return r.w < 1 || r.h < 1; });
  if (rects.size() <= 1) return rects;
  bool changed = true;
  // Each pass makes at most one change and then starts over, since an erase shifts the indices.
  // Every change removes one rectangle, so the loop ends.
  while (changed) {
    changed = false;
    for (std::size_t i = 0; i < rects.size() && !changed; ++i) {
      for (std::size_t j = i + 1; j < rects.size(); ++j) {
        if (Inside(rects[j], rects[i])) {
          rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
          changed = true;
          break;
        }
        if (!Inside(rects[i], rects[j])) {
          if (auto merged = MergeAtlasRects(rects[i], rects[j])) {
            // The merged rectangle may now touch one that was already compared, which the next
            // pass finds.
            rects[i] = *merged;
            rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
            changed = true;
            break;
          }
          continue;
        }
        rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(i));
        changed = true;
        break;
      }
    }
  }
  return rects;
}

common::Result<AtlasUpload> PadAtlasUpload(const AtlasSlot& slot, std::span<const std::uint8_t> rgba) {
  const SDL_Rect& c = slot.content;
  const SDL_Rect& a = slot.allocRect;
  if (c.w < 1 || c.h < 1) return common::Fail(kRenderError, "atlas slot has invalid content size");
  const std::size_t row = static_cast<std::size_t>(c.w) * 4;
  // Extra bytes are accepted and ignored; only the first c.h rows are read.
  if (rgba.size() < row * static_cast<std::size_t>(c.h)) {
    return common::Fail(kRenderError, "atlas slot pixels are too small");
  }
  // The margins come from the two rectangles, not from the atlas padding. Allocation {0, 0, 4, 4}
  // with content {1, 1, 2, 2} gives 1 on each side.
  const int left = std::max(0, c.x - a.x);
  const int top = std::max(0, c.y - a.y);
  const int right = std::max(0, a.x + a.w - c.w - c.x);
  const int bottom = std::max(0, a.y + a.h - c.h - c.y);
  AtlasUpload up;
  if (left < 1 && top < 1 && right < 1 && bottom < 1) {
    up.rect = c;
    up.rgba.assign(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(row * c.h));
    return up;
  }
  if (a.w < 1 || a.h < 1) return common::Fail(kRenderError, "atlas slot alloc rect has invalid size");
  // The buffer is the content with its margins; with margins that do not add up to the
  // allocation (never made here) the allocation's size still bounds every write.
  const int bw = left + c.w + right;
  const int bh = top + c.h + bottom;
  const std::size_t brow = static_cast<std::size_t>(bw) * 4;
  up.rect = {c.x - left, c.y - top, bw, bh};
  up.rgba.assign(brow * static_cast<std::size_t>(bh), 0);
  // Content rows first, each widened by its own first and last pixel.
  for (int y = 0; y < c.h; ++y) {
    std::uint8_t* dst = up.rgba.data() + static_cast<std::size_t>(top + y) * brow;
    const std::uint8_t* src = rgba.data() + static_cast<std::size_t>(y) * row;
    for (int x = 0; x < left; ++x) std::memcpy(dst + x * 4, src, 4);
    std::memcpy(dst + left * 4, src, row);
    for (int x = 0; x < right; ++x) std::memcpy(dst + (left + c.w + x) * 4, src + row - 4, 4);
  }
  // Copies whole widened rows, so the corners get the content's corner pixels. This has to follow
  // the loop above, which fills the row copied here.
  for (int y = 0; y < top; ++y) {
    std::memcpy(up.rgba.data() + static_cast<std::size_t>(y) * brow,
                up.rgba.data() + static_cast<std::size_t>(top) * brow, brow);
  }
  for (int y = 0; y < bottom; ++y) {
    std::memcpy(up.rgba.data() + static_cast<std::size_t>(top + c.h + y) * brow,
                up.rgba.data() + static_cast<std::size_t>(top + c.h - 1) * brow, brow);
  }
  return up;
}

}  // namespace varnod::gui::glimra
