#include "gui/glimra/renderer/quad_backend.h"

#include <algorithm>
#include <bit>
#include <cmath>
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

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

std::uint64_t MixFloats(std::uint64_t h, const float* v, int n) {
  for (int i = 0; i < n; ++i) h = Mix(h, std::bit_cast<std::uint32_t>(v[i]));
  return h;
}

bool Empty(const SDL_Rect& r) { return r.w <= 0 || r.h <= 0; }

SDL_Rect Intersect(const SDL_Rect& a, const SDL_Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return SDL_Rect{0, 0, 0, 0};
  return SDL_Rect{x0, y0, x1 - x0, y1 - y0};
}

SDL_Rect Union(const SDL_Rect& a, const SDL_Rect& b) {
  if (Empty(a)) return b;
  if (Empty(b)) return a;
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return SDL_Rect{x0, y0, x1 - x0, y1 - y0};
}

bool Contains(const SDL_Rect& outer, const SDL_Rect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
         inner.y + inner.h <= outer.y + outer.h;
}

std::int64_t Area(const SDL_Rect& r) { return Empty(r) ? 0 : static_cast<std::int64_t>(r.w) * r.h; }

// The parts of `outer` outside `inner` (which lies inside it): the bands above and below,
// then the pieces left and right of it.
void AppendOutside(const SDL_Rect& outer, const SDL_Rect& inner, std::vector<SDL_Rect>& out) {
  const SDL_Rect pieces[4] = {
      {outer.x, outer.y, outer.w, inner.y - outer.y},
      {outer.x, inner.y + inner.h, outer.w, outer.y + outer.h - (inner.y + inner.h)},
      {outer.x, inner.y, inner.x - outer.x, inner.h},
      {inner.x + inner.w, inner.y, outer.x + outer.w - (inner.x + inner.w), inner.h},
  };
  for (const SDL_Rect& p : pieces) {
    if (!Empty(p)) out.push_back(p);
  }
}

// Pixel edges from float corners, outward, kept inside the 32-bit range.
// The box around a quad's four corners (x, y pairs), scaled by `scale`.
struct Extent {
  float x0, y0, x1, y1;
};
Extent ExtentOf(const float (&xy)[8], float scale) {
  Extent e{xy[0], xy[1], xy[0], xy[1]};
  for (int i = 2; i < 8; i += 2) {
    e.x0 = std::min(e.x0, xy[i]);
    e.x1 = std::max(e.x1, xy[i]);
    e.y0 = std::min(e.y0, xy[i + 1]);
    e.y1 = std::max(e.y1, xy[i + 1]);
  }
  return {e.x0 * scale, e.y0 * scale, e.x1 * scale, e.y1 * scale};
}

int FloorEdge(float v) { return static_cast<int>(std::clamp(std::floor(v), -1e9f, 1e9f)); }
int CeilEdge(float v) { return static_cast<int>(std::clamp(std::ceil(v), -1e9f, 1e9f)); }

}  // namespace

QuadFootprint FootprintOf(const QuadCmd& q, std::int32_t frame_w, std::int32_t frame_h, std::int32_t atlas_side) {
  QuadFootprint f;
  std::uint64_t h = Mix(0x51ED270B2A7C4F11ull, static_cast<std::uint64_t>(q.kind));
  h = MixFloats(h, q.pos, 8);
  h = MixFloats(h, q.color, 4);
  if (q.kind == QuadKind::kTextured) {
    h = MixFloats(h, q.uv, 8);
    h = Mix(h, q.textureID);
    if (q.ownTexture) h = Mix(h, q.materialID);
  }
  h = Mix(h, static_cast<std::uint64_t>(q.blendMode));
  h = Mix(h, q.premultiplied);
  h = Mix(h, q.clipEnabled);
  if (q.clipEnabled) {
    h = Mix(h, static_cast<std::uint32_t>(q.clipRect.x));
    h = Mix(h, static_cast<std::uint32_t>(q.clipRect.y));
    h = Mix(h, static_cast<std::uint32_t>(q.clipRect.w));
    h = Mix(h, static_cast<std::uint32_t>(q.clipRect.h));
  }
  f.hash = h;
  const Extent p = ExtentOf(q.pos, 1);
  SDL_Rect b{FloorEdge(p.x0), FloorEdge(p.y0), CeilEdge(p.x1) - FloorEdge(p.x0), CeilEdge(p.y1) - FloorEdge(p.y0)};
  if (q.clipEnabled) b = Intersect(b, q.clipRect);
  if (q.visibleKnown) b = Intersect(b, q.visible);
  f.bounds = Intersect(b, SDL_Rect{0, 0, frame_w, frame_h});
  if (q.kind == QuadKind::kTextured && !q.ownTexture && atlas_side > 0) {
    const Extent t = ExtentOf(q.uv, static_cast<float>(atlas_side));
    // One texel more on each side: linear filtering reads the neighbours.
    const SDL_Rect texels{FloorEdge(t.x0) - 1, FloorEdge(t.y0) - 1, CeilEdge(t.x1) - FloorEdge(t.x0) + 2,
                          CeilEdge(t.y1) - FloorEdge(t.y0) + 2};
    f.texels = Intersect(texels, SDL_Rect{0, 0, atlas_side, atlas_side});
  }
  // A cached layer is drawn unblended from a texture that its own opaque ground filled.
  const bool opaqueFill = q.kind == QuadKind::kSolid && q.color[3] >= 1.0f &&
                          (q.blendMode == SDL_BLENDMODE_BLEND || q.blendMode == SDL_BLENDMODE_NONE);
  f.opaqueCover = opaqueFill || (q.ownTexture && q.blendMode == SDL_BLENDMODE_NONE);
  if (opaqueFill) f.moveKey = Mix(MixFloats(0x30FE0F111ull, q.color, 4), static_cast<std::uint64_t>(q.blendMode)) | 1;
  return f;
}

void CellGrid::Reset(std::int32_t w, std::int32_t h) {
  cols_ = std::max<std::int32_t>(1, (std::max<std::int32_t>(w, 1) + kCell - 1) / kCell);
  rows_ = std::max<std::int32_t>(1, (std::max<std::int32_t>(h, 1) + kCell - 1) / kCell);
  const std::size_t n = static_cast<std::size_t>(cols_) * static_cast<std::size_t>(rows_);
  if (cells_.size() != n) cells_.resize(n);
  for (auto& c : cells_) c.clear();
}

CellGrid::Span CellGrid::SpanOf(const SDL_Rect& r) const {
  auto cell = [](std::int64_t v, std::int32_t n) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v < 0 ? 0 : v / kCell, 0, n - 1));
  };
  return Span{cell(r.x, cols_), cell(r.y, rows_), cell(static_cast<std::int64_t>(r.x) + r.w - 1, cols_),
              cell(static_cast<std::int64_t>(r.y) + r.h - 1, rows_)};
}

void CellGrid::Insert(std::uint32_t item, const SDL_Rect& r) {
  if (Empty(r)) return;
  if (seen_.size() <= item) seen_.resize(static_cast<std::size_t>(item) + 1, 0);
  const Span s = SpanOf(r);
  for (std::int32_t y = s.y0; y <= s.y1; ++y) {
    for (std::int32_t x = s.x0; x <= s.x1; ++x) cells_[static_cast<std::size_t>(y) * cols_ + x].push_back(item);
  }
}

void CellGrid::Query(const SDL_Rect& r, std::vector<std::uint32_t>& out) {
  out.clear();
  if (Empty(r)) return;
  if (++query_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    query_ = 1;
  }
  const Span s = SpanOf(r);
  for (std::int32_t y = s.y0; y <= s.y1; ++y) {
    for (std::int32_t x = s.x0; x <= s.x1; ++x) {
      for (std::uint32_t item : cells_[static_cast<std::size_t>(y) * cols_ + x]) {
        if (seen_[item] == query_) continue;
        seen_[item] = query_;
        out.push_back(item);
      }
    }
  }
}

void DamageRegion::Reset(std::int32_t w, std::int32_t h) {
  rects_.clear();
  alive_.clear();
  live_ = 0;
  w_ = std::max<std::int32_t>(w, 1);
  h_ = std::max<std::int32_t>(h, 1);
  grid_.Reset(w_, h_);
}

void DamageRegion::insert(const SDL_Rect& r) {
  grid_.Insert(static_cast<std::uint32_t>(rects_.size()), r);
  rects_.push_back(r);
  alive_.push_back(1);
  ++live_;
}

void DamageRegion::Add(const SDL_Rect& r) {
  if (Empty(r)) return;
  SDL_Rect grown = r;
  for (bool merged = true; merged;) {
    merged = false;
    grid_.Query(grown, near_);
    for (std::uint32_t i : near_) {
      if (!alive_[i] || Empty(Intersect(rects_[i], grown))) continue;
      grown = Union(rects_[i], grown);
      alive_[i] = 0;
      --live_;
      merged = true;
    }
  }
  insert(grown);
}

void DamageRegion::Overlapping(const SDL_Rect& r, std::vector<SDL_Rect>& out) {
  out.clear();
  grid_.Query(r, near_);
  // In the order they were made, as a list of them all would give them.
  std::sort(near_.begin(), near_.end());
  for (std::uint32_t i : near_) {
    if (alive_[i] && !Empty(Intersect(rects_[i], r))) out.push_back(rects_[i]);
  }
}

void DamageRegion::joinNeighbours(std::int64_t waste, std::int32_t reach, std::size_t target) {
  for (std::size_t a = 0; a < rects_.size() && live_ > target; ++a) {
    if (!alive_[a]) continue;
    const SDL_Rect ra = rects_[a];
    grid_.Query(SDL_Rect{ra.x - reach, ra.y - reach, ra.w + 2 * reach, ra.h + 2 * reach}, near_);
    std::int64_t best_cost = waste + 1;
    std::size_t best = a;
    for (std::uint32_t b : near_) {
      if (b == a || !alive_[b]) continue;
      const std::int64_t cost = Area(Union(ra, rects_[b])) - Area(ra) - Area(rects_[b]);
      if (cost < best_cost || (cost == best_cost && b < best)) {
        best_cost = cost;
        best = b;
      }
    }
    if (best == a) continue;
    const SDL_Rect u = Union(ra, rects_[best]);
    alive_[a] = 0;
    alive_[best] = 0;
    live_ -= 2;
    Add(u);  // it may reach over others
  }
}

void DamageRegion::Finish(std::size_t max_rects, std::vector<SDL_Rect>& out) {
  const std::size_t target = std::max<std::size_t>(max_rects, 1);
  // Join near and cheap pairs first, then wider and dearer, until few enough are left. At
  // the frame's size every pair inside it is a neighbour; whatever is still left after
  // that becomes one.
  std::int64_t dearer = 32;
  std::int32_t reach = CellGrid::kCell;
  const std::int64_t frame = static_cast<std::int64_t>(w_) * h_;
  for (int step = 0; live_ > target && step < 40; ++step) {
    dearer = std::min(dearer * 2, frame * 4);
    reach = std::min(reach * 2, std::max(w_, h_) * 2);
    joinNeighbours(dearer, reach, target);
  }
  if (live_ > target) {
    SDL_Rect all{0, 0, 0, 0};
    for (std::size_t i = 0; i < rects_.size(); ++i) {
      if (alive_[i]) all = Union(all, rects_[i]);
      alive_[i] = 0;
    }
    live_ = 0;
    insert(all);
  }
  out.clear();
  for (std::size_t i = 0; i < rects_.size(); ++i) {
    if (alive_[i]) out.push_back(rects_[i]);
  }
}

void AddDamageRect(std::vector<SDL_Rect>& rects, const SDL_Rect& r, std::size_t max_rects) {
  if (Empty(r)) return;
  SDL_Rect grown = r;
  // Rectangles never overlap: a pixel is drawn once however the damage was found.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < rects.size(); ++i) {
      if (!Empty(Intersect(rects[i], grown))) {
        grown = Union(rects[i], grown);
        rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(i));
        merged = true;
        break;
      }
    }
  }
  rects.push_back(grown);
  while (rects.size() > std::max<std::size_t>(max_rects, 1)) {
    std::size_t best_a = 0, best_b = 1;
    std::int64_t best_cost = -1;
    for (std::size_t a = 0; a < rects.size(); ++a) {
      for (std::size_t b = a + 1; b < rects.size(); ++b) {
        const std::int64_t cost = Area(Union(rects[a], rects[b])) - Area(rects[a]) - Area(rects[b]);
        if (best_cost < 0 || cost < best_cost) {
          best_cost = cost;
          best_a = a;
          best_b = b;
        }
      }
    }
    const SDL_Rect u = Union(rects[best_a], rects[best_b]);
    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(best_b));
    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(best_a));
    AddDamageRect(rects, u, max_rects);
  }
}

std::vector<SDL_Rect> ComputeDamage(const std::vector<QuadFootprint>& previous,
                                    const std::vector<QuadFootprint>& current,
                                    std::span<const SDL_Rect> uploads, std::size_t max_rects,
                                    DamageScratch& s) {
  // The grid over what the footprints reach (they lie inside their frame).
  std::int32_t w = 1, h = 1;
  for (const auto* frame : {&previous, &current}) {
    for (const auto& f : *frame) {
      if (Empty(f.bounds)) continue;
      w = std::max(w, f.bounds.x + f.bounds.w);
      h = std::max(h, f.bounds.y + f.bounds.h);
    }
  }
  s.region.Reset(w, h);
  s.previous.clear();
  s.current.clear();
  for (const auto& f : previous) ++s.previous[f.hash];
  for (const auto& f : current) ++s.current[f.hash];
  // Quads of one frame that the other lacks (counted, so a duplicate is matched once).
  // Opaque fills among them wait: one may be the other frame's fill, moved.
  auto match = [&](const std::vector<QuadFootprint>& quads, std::unordered_map<std::uint64_t, int>& others,
                   std::vector<std::uint8_t>& common, std::vector<std::size_t>& moved) {
    common.assign(quads.size(), 0);
    moved.clear();
    for (std::size_t i = 0; i < quads.size(); ++i) {
      auto it = others.find(quads[i].hash);
      if (it != others.end() && it->second > 0) {
        --it->second;
        common[i] = 1;
      } else if (quads[i].moveKey != 0) {
        moved.push_back(i);
      } else {
        s.region.Add(quads[i].bounds);
      }
    }
  };
  match(current, s.previous, s.currentCommon, s.currentMoved);
  match(previous, s.current, s.previousCommon, s.previousMoved);
  // Common quads drawn in another order: everything between the first and the last
  // place where the two orders part.
  s.previousOrder.clear();
  s.currentOrder.clear();
  for (std::size_t i = 0; i < previous.size(); ++i) {
    if (s.previousCommon[i]) s.previousOrder.push_back(i);
  }
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (s.currentCommon[i]) s.currentOrder.push_back(i);
  }
  const std::size_t n = std::min(s.previousOrder.size(), s.currentOrder.size());
  auto same = [&](std::size_t k) { return previous[s.previousOrder[k]].hash == current[s.currentOrder[k]].hash; };
  std::size_t lo = 0;
  while (lo < n && same(lo)) ++lo;
  if (lo < n) {
    std::size_t hi = n;
    while (hi > lo && same(hi - 1)) --hi;
    SDL_Rect reordered{0, 0, 0, 0};
    for (std::size_t k = lo; k < hi; ++k) {
      reordered = Union(reordered, Union(previous[s.previousOrder[k]].bounds, current[s.currentOrder[k]].bounds));
    }
    s.region.Add(reordered);
  }
  // A fill that moved, drawn at the same place in the order (as many common quads before
  // it in both frames, and their order kept): inside both its places it shows its colour
  // in both frames, so only the strips it left and entered change. Whatever lies above
  // it there has damage of its own.
  auto prefix = [](const std::vector<std::uint8_t>& common, std::vector<std::size_t>& out) {
    out.assign(common.size() + 1, 0);
    for (std::size_t k = 0; k < common.size(); ++k) out[k + 1] = out[k] + common[k];
  };
  if (!s.currentMoved.empty() && !s.previousMoved.empty()) {
    prefix(s.previousCommon, s.previousBefore);
    prefix(s.currentCommon, s.currentBefore);
  }
  for (std::size_t c : s.currentMoved) {
    const QuadFootprint& now = current[c];
    bool paired = false;
    if (lo >= n) {
      for (std::size_t& p : s.previousMoved) {
        if (p == SIZE_MAX || previous[p].moveKey != now.moveKey) continue;
        if (s.previousBefore[p] != s.currentBefore[c]) continue;
        const SDL_Rect both = Intersect(previous[p].bounds, now.bounds);
        s.pieces.clear();
        if (Empty(both)) {
          s.pieces.push_back(now.bounds);
          s.pieces.push_back(previous[p].bounds);
        } else {
          AppendOutside(now.bounds, both, s.pieces);
          AppendOutside(previous[p].bounds, both, s.pieces);
        }
        // Only what the other damage leaves of them: a strip along a card's edge would
        // otherwise merge with the damage of the content beside it into the whole card.
        for (const SDL_Rect& r : s.pieces) {
          s.outside.assign(1, r);
          s.region.Overlapping(r, s.overlapping);
          for (const SDL_Rect& d : s.overlapping) {
            s.cut.clear();
            for (const SDL_Rect& o : s.outside) {
              const SDL_Rect inner = Intersect(o, d);
              if (Empty(inner)) {
                s.cut.push_back(o);
              } else {
                AppendOutside(o, inner, s.cut);
              }
            }
            s.outside.swap(s.cut);
          }
          for (const SDL_Rect& o : s.outside) s.region.Add(o);
        }
        p = SIZE_MAX;
        paired = true;
        break;
      }
    }
    if (!paired) s.region.Add(now.bounds);
  }
  for (std::size_t p : s.previousMoved) {
    if (p != SIZE_MAX) s.region.Add(previous[p].bounds);
  }
  // Quads that sample atlas pixels uploaded since the last frame, where they were and
  // where they are. A texture made in the place another one left (a screen's new text in
  // its old text's box) gives the same quad, but its visible pixels are the new
  // texture's: the old one's ink beyond them (a longer tail, a descender) changes too.
  if (!uploads.empty()) {
    for (const auto* frame : {&previous, &current}) {
      for (const auto& f : *frame) {
        if (Empty(f.texels) || Empty(f.bounds)) continue;
        for (const SDL_Rect& u : uploads) {
          if (!Empty(Intersect(u, f.texels))) {
            s.region.Add(f.bounds);
            break;
          }
        }
      }
    }
  }
  std::vector<SDL_Rect> rects;
  s.region.Finish(max_rects, rects);
  return rects;
}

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

void QuadBackend::SetWholeFrameCheck(bool on) {
  checkWhole_ = on;
  checkLayers_.clear();
}

void QuadBackend::SetDamageTracking(bool on) {
  damageTracking_ = on;
  frameInvalid_ = true;
  previousFrame_.clear();
  pendingClear_.reset();
  uploads_.clear();
}

common::Status QuadBackend::BeginFrame(std::int32_t w, std::int32_t h) {
  if (damageTracking_) {
    // A frame that was never presented: its quads are dropped and the next one is
    // drawn whole.
    if (!batch_.Empty() || pendingClear_) {
      batchDropped();
      batch_.Reset();
      pendingClear_.reset();
      frameInvalid_ = true;
    }
  } else {
    RETURN_IF_ERROR(Flush());
  }
  layerOpen_ = false;  // a layer left open by the last frame is not continued
  layerDepth_ = 0;
  checkLayers_.clear();
  if (w < 1 || h < 1) return common::Fail(common::Errorf(kRenderError, "invalid frame size %dx%d", w, h));
  frameW_ = w;
  frameH_ = h;
  ++counters_.frames;
  return DeviceBeginFrame(w, h);
}

common::Status QuadBackend::Clear() {
  const float c[4] = {drawColor_[0] / 255.0f, drawColor_[1] / 255.0f, drawColor_[2] / 255.0f,
                      drawColor_[3] / 255.0f};
  if (damageTracking_) {
    // Everything queued before is wiped anyway.
    batchDropped();
    batch_.Reset();
    checkLayers_.clear();
    pendingClear_ = std::array<float, 4>{c[0], c[1], c[2], c[3]};
    return common::Ok();
  }
  RETURN_IF_ERROR(Flush());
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
  if (t->visibleKnown && (q.premultiplied || t->blendMode == SDL_BLENDMODE_BLEND)) {
    const SDL_Rect v = Intersect(q.premultiplied ? t->visiblePremultiplied : t->visibleBlended, src);
    q.visibleKnown = true;
    if (!Empty(v)) {
      // Filtering reads a texel's neighbours: one texel more on each side, scaled.
      const double kx = static_cast<double>(dst.w) / src.w, ky = static_cast<double>(dst.h) / src.h;
      const int x0 = static_cast<int>(std::floor(dst.x + (v.x - src.x - 1) * kx));
      const int y0 = static_cast<int>(std::floor(dst.y + (v.y - src.y - 1) * ky));
      const int x1 = static_cast<int>(std::ceil(dst.x + (v.x + v.w - src.x + 1) * kx));
      const int y1 = static_cast<int>(std::ceil(dst.y + (v.y + v.h - src.y + 1) * ky));
      q.visible = SDL_Rect{x0, y0, x1 - x0, y1 - y0};
    }
  }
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
  if (damageTracking_) uploads_.push_back(upload->rect);
  // A layer whose quads sample the new pixels no longer shows its content.
  for (const auto& weak : layers_) {
    auto layer = weak.lock();
    if (!layer || layer->stale) continue;
    for (const SDL_Rect& t : layer->texels) {
      if (!Empty(Intersect(t, upload->rect))) {
        layer->stale = true;
        break;
      }
    }
  }
  ++counters_.texturesCreated;
  auto t = std::make_shared<RenderTexture>();
  // The pixels that can change what is under them.
  int bx0 = w, by0 = h, bx1 = 0, by1 = 0, px0 = w, py0 = h, px1 = 0, py1 = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = rgba.data() + static_cast<std::size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      if (p[3] != 0) {
        bx0 = std::min(bx0, x), by0 = std::min(by0, y), bx1 = std::max(bx1, x + 1), by1 = std::max(by1, y + 1);
      }
      if ((p[0] | p[1] | p[2] | p[3]) != 0) {
        px0 = std::min(px0, x), py0 = std::min(py0, y), px1 = std::max(px1, x + 1), py1 = std::max(py1, y + 1);
      }
    }
  }
  t->visibleKnown = true;
  if (bx1 > bx0) t->visibleBlended = SDL_Rect{bx0, by0, bx1 - bx0, by1 - by0};
  if (px1 > px0) t->visiblePremultiplied = SDL_Rect{px0, py0, px1 - px0, py1 - py0};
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
  // With damage tracking the frame is drawn at Present, where its damage is known.
  if (batch_.Empty() || commandPlayback_ || damageTracking_) return common::Ok();
  if (frameW_ < 1 || frameH_ < 1) return NoFrame();
  batchDropped();
  FlushGuard guard(commandPlayback_, batch_, atlas_);
  return drawBatch(batch_);
}

common::Status QuadBackend::ensureVertexBuffer(std::size_t bytes) {
  if (vertexBufferBytes_ < bytes) {
    std::size_t size = vertexBufferBytes_ > 0 ? vertexBufferBytes_ : kInitialVertexBufferBytes;
    while (size < bytes) size *= 2;
    DeviceResizeVertexBuffer(size);
    vertexBufferBytes_ = size;
  }
  if (atlasTextureID_ == 0) return common::Fail(kRenderError, "mega atlas is not initialized");
  return common::Ok();
}

common::Status QuadBackend::drawBatch(QuadBatch& batch) {
  batch.Build();
  if (batch.Vertices().empty()) return common::Ok();
  const std::size_t bytes = batch.Vertices().size() * sizeof(float);
  RETURN_IF_ERROR(ensureVertexBuffer(bytes));
  counters_.quads += batch.Size();
  counters_.drawCalls += batch.Runs().size();
  counters_.vertexBytesUploaded += bytes;
  ++counters_.vertexUploads;
  return DeviceDraw(batch.Vertices(), batch.Runs());
}

void QuadBackend::PresentWithCapture(const CaptureCallback& capture) {
  if (damageTracking_) {
    presentTracked(capture);
    return;
  }
  if (auto st = Flush(); !st) Log(common::Sprintf("failed to flush GLES batch before swap: %v\n", st.error()));
  sweepLayers();
  if (auto st = DevicePostProcess(nullptr); !st) {
    Log(common::Sprintf("failed to render GLES color adjust pass: %v\n", st.error()));
  }
  if (capture) capture();
  DeviceSwap();
}

// Scattered small changes (snow flakes all over a page) stay small instead of merging
// into most of the screen. Rectangles whose quads are all pixel-aligned fills cost one
// piece of each fill and share one draw call; the others cost a scissor and draw calls
// of their own. Joining near rectangles to save pieces (up to 200 pixels more a join)
// saved nothing measurable on the snow page, so they are joined only beyond this many.
constexpr std::size_t kMaxDamageRects = 512;
// Beyond this many rectangles that need a scissor, those are joined.
constexpr std::size_t kMaxScissoredRects = 32;

namespace {

// A fill whose corners are whole pixels: cut to a rectangle of whole pixels it shades
// exactly the pixels of the rectangle it shaded there whole, in the same colour, so its
// pieces may stand in for it (and carry its clip in their shape).
bool PixelAlignedFill(const QuadCmd& q) {
  if (q.kind != QuadKind::kSolid || q.ownTexture) return false;
  const float* p = q.pos;
  if (p[0] != p[6] || p[1] != p[3] || p[2] != p[4] || p[5] != p[7] || !(p[2] > p[0]) || !(p[5] > p[1])) {
    return false;
  }
  for (const float v : {p[0], p[1], p[2], p[5]}) {
    if (v != std::floor(v) || std::abs(v) > 1e7f) return false;
  }
  return true;
}

}  // namespace

void QuadBackend::quadsMeeting(const SDL_Rect& rect, std::vector<std::uint32_t>& out) {
  frameGrid_.Query(rect, out);
  std::erase_if(out, [&](std::uint32_t i) { return Empty(Intersect(currentFrame_[i].bounds, rect)); });
  std::sort(out.begin(), out.end());
}

void QuadBackend::planDamageRect(const SDL_Rect& rect, int depth) {
  // Drawing starts at the last quad that replaces the whole rectangle: whatever it covers
  // is not seen. An opaque quad met on the way that covers most of the rectangle (a card
  // that moved a pixel over a background of its own) splits it: its part is drawn from it,
  // the rest from further down, so the background under the card is not drawn as well.
  quadsMeeting(rect, nearQuads_);
  for (std::size_t k = nearQuads_.size(); k-- > 0;) {
    const std::size_t i = nearQuads_[k];
    const QuadFootprint& f = currentFrame_[i];
    if (!f.opaqueCover) continue;
    if (Contains(f.bounds, rect)) {
      planned_.emplace_back(rect, i);
      return;
    }
    const SDL_Rect inner = Intersect(f.bounds, rect);
    if (depth < 2 && Area(inner) * 2 >= Area(rect)) {
      planned_.emplace_back(inner, i);
      std::vector<SDL_Rect> rest;
      AppendOutside(rect, inner, rest);
      for (const SDL_Rect& r : rest) planDamageRect(r, depth + 1);
      return;
    }
  }
  planned_.emplace_back(rect, 0);
}

void QuadBackend::presentTracked(const CaptureCallback& capture) {
  if (frameW_ < 1 || frameH_ < 1) {
    batchDropped();
    batch_.Reset();
    pendingClear_.reset();
    return;
  }
  batchDropped();
  const SDL_Rect frame{0, 0, frameW_, frameH_};
  const std::vector<QuadCmd>& cmds = batch_.Commands();
  const std::size_t first_cmd = pendingClear_ ? 1 : 0;
  currentFrame_.clear();
  currentFrame_.reserve(cmds.size() + first_cmd);
  if (pendingClear_) {
    QuadFootprint clear;
    clear.hash = MixFloats(0xC1EA2C1EA2C1EA2Cull, pendingClear_->data(), 4);
    clear.bounds = frame;
    clear.opaqueCover = true;
    currentFrame_.push_back(clear);
  }
  for (const QuadCmd& q : cmds) currentFrame_.push_back(FootprintOf(q, frameW_, frameH_, atlas_.Size()));

  std::vector<SDL_Rect> damage;
  const bool whole = frameInvalid_ || previousW_ != frameW_ || previousH_ != frameH_;
  if (whole) {
    damage.push_back(frame);
  } else {
    damage = ComputeDamage(previousFrame_, currentFrame_, uploads_, kMaxDamageRects, damageScratch_);
  }
  // A device that loses its scene redraws everything that changed; a capture reads the
  // whole frame.
  if (!DevicePreservesFrame() && (!damage.empty() || capture)) damage.assign(1, frame);
  std::int64_t area = 0;
  for (const SDL_Rect& r : damage) area += Area(r);
  if (damage.size() > 1 && area * 10 > Area(frame) * 7) damage.assign(1, frame);

  {
    FlushGuard guard(commandPlayback_, batch_, atlas_);
    // Every rectangle's quads go into one batch: one vertex upload a frame. Rewriting the
    // vertex buffer between draws made the software rasteriser finish the frame so far
    // before each rectangle. Rectangles never overlap, so their clears may all come
    // first, and the pieces of fills of all of them may share draws.
    partial_.Reset();
    if (!damage.empty()) {
      frameGrid_.Reset(frameW_, frameH_);
      for (std::size_t i = 0; i < currentFrame_.size(); ++i) {
        frameGrid_.Insert(static_cast<std::uint32_t>(i), currentFrame_[i].bounds);
      }
    }
    auto plan = [&] {
      planned_.clear();
      plannedQuads_.clear();
      plannedEnd_.clear();
      plannedSolid_.clear();
      for (const SDL_Rect& rect : damage) planDamageRect(rect, 0);
      std::size_t scissored = 0;
      for (const auto& [rect, start] : planned_) {
        quadsMeeting(rect, nearQuads_);
        bool solid = true;
        for (std::uint32_t i : nearQuads_) {
          if (i < std::max(start, first_cmd)) continue;
          plannedQuads_.push_back(i);
          solid = solid && PixelAlignedFill(cmds[i - first_cmd]);
        }
        plannedEnd_.push_back(plannedQuads_.size());
        plannedSolid_.push_back(solid ? 1 : 0);
        if (!solid) ++scissored;
      }
      return scissored;
    };
    if (plan() > kMaxScissoredRects) {
      // Many small changes over pictures and texts: those rectangles are joined among
      // themselves (what they then reach over joins them), so that the draws stay few.
      joinScratch_.Reset(frameW_, frameH_);
      for (std::size_t k = 0; k < planned_.size(); ++k) {
        if (!plannedSolid_[k]) joinScratch_.Add(planned_[k].first);
      }
      joinScratch_.Finish(kMaxScissoredRects, damage);
      joinScratch_.Reset(frameW_, frameH_);
      for (const SDL_Rect& r : damage) joinScratch_.Add(r);
      for (std::size_t k = 0; k < planned_.size(); ++k) {
        if (plannedSolid_[k]) joinScratch_.Add(planned_[k].first);
      }
      joinScratch_.Finish(kMaxDamageRects, damage);
      plan();
    }
    for (const auto& [rect, start] : planned_) {
      if (pendingClear_ && start == 0) {
        DeviceSetScissor(&rect);
        DeviceClear(pendingClear_->data());
      }
      counters_.pixelsRedrawn += static_cast<std::uint64_t>(Area(rect));
    }
    // The fills first, cut to their rectangles, without a scissor...
    partial_.SetScissor(nullptr);
    for (std::size_t k = 0, from = 0; k < planned_.size(); from = plannedEnd_[k++]) {
      if (!plannedSolid_[k]) continue;
      const SDL_Rect& rect = planned_[k].first;
      for (std::size_t j = from; j < plannedEnd_[k]; ++j) {
        const std::uint32_t i = plannedQuads_[j];
        const SDL_Rect piece = Intersect(currentFrame_[i].bounds, rect);
        QuadCmd q = cmds[i - first_cmd];
        SetQuadCorners(q, static_cast<float>(piece.x), static_cast<float>(piece.y), static_cast<float>(piece.w),
                       static_cast<float>(piece.h));
        q.clipEnabled = false;
        q.clipRect = SDL_Rect{0, 0, 0, 0};
        partial_.Push(q);
      }
    }
    // ...then each other rectangle under its own.
    for (std::size_t k = 0, from = 0; k < planned_.size(); from = plannedEnd_[k++]) {
      if (plannedSolid_[k]) continue;
      partial_.SetScissor(&planned_[k].first);
      for (std::size_t j = from; j < plannedEnd_[k]; ++j) partial_.Push(cmds[plannedQuads_[j] - first_cmd]);
    }
    DeviceSetScissor(nullptr);
    if (auto st = drawBatch(partial_); !st) {
      Log(common::Sprintf("failed to flush GLES batch before swap: %v\n", st.error()));
    }
    DeviceSetScissor(nullptr);
    partial_.Reset();
    if (checkWhole_) checkWholeFrame(damage);
  }
  checkLayers_.clear();
  lastDamage_ = damage;
  previousFrame_.swap(currentFrame_);
  previousW_ = frameW_;
  previousH_ = frameH_;
  frameInvalid_ = false;
  uploads_.clear();
  pendingClear_.reset();
  sweepLayers();
  if (damage.empty() && !capture) {
    ++counters_.framesSkipped;
    return;
  }
  if (auto st = DevicePostProcess(&damage); !st) {
    Log(common::Sprintf("failed to render GLES color adjust pass: %v\n", st.error()));
  }
  if (capture) capture();
  DeviceSwap();
}

void QuadBackend::checkWholeFrame(const std::vector<SDL_Rect>& damage) {
  // A frame without a clear is drawn over what was there: nothing to draw it whole from.
  // A device that loses its scene draws every changed frame whole, and one that changed
  // nothing is not presented: its scene is no frame at all.
  if (!pendingClear_ || !DevicePreservesFrame()) return;
  const std::vector<QuadCmd>& cmds = batch_.Commands();
  checkBatch_.Reset();
  std::size_t next = 0;
  for (std::size_t i = 0; i < cmds.size();) {
    if (next < checkLayers_.size() && checkLayers_[next].at == i && checkLayers_[next].replaced > 0) {
      for (const QuadCmd& q : checkLayers_[next].quads) checkBatch_.Push(q);
      i += checkLayers_[next++].replaced;
      continue;
    }
    checkBatch_.Push(cmds[i++]);
  }
  checkBatch_.Build();
  common::Result<FrameDifference> diff = FrameDifference{};
  if (auto st = ensureVertexBuffer(checkBatch_.Vertices().size() * sizeof(float)); !st) {
    diff = std::unexpected(st.error());
  } else {
    diff = DeviceCompareWhole(pendingClear_->data(), checkBatch_.Vertices(), checkBatch_.Runs());
  }
  checkBatch_.Reset();
  if (!diff) {
    Log(common::Sprintf("partial redraw check failed: %v\n", diff.error()));
    return;
  }
  ++check_.framesCompared;
  if (diff->pixels > 0) {
    ++check_.framesDiffering;
    const SDL_Rect& b = diff->box;
    std::string text = common::Sprintf("frame %d: %d pixels differ from the frame drawn whole, within %d,%d %dx%d; drawn:",
                                       counters_.frames, diff->pixels, b.x, b.y, b.w, b.h);
    for (std::size_t k = 0; k < damage.size() && k < 16; ++k) {
      text += common::Sprintf(" %d,%d %dx%d", damage[k].x, damage[k].y, damage[k].w, damage[k].h);
    }
    if (damage.size() > 16) text += common::Sprintf(" and %d more", damage.size() - 16);
    if (damage.empty()) text += " nothing";
    if (check_.firstDifference.empty()) check_.firstDifference = text;
    // The first few: a fault that shows in every frame would fill the log.
    if (check_.framesDiffering <= 20) Log("partial redraw differs: " + text + "\n");
  }
  // The count, soon after the start and then now and again, shows that the check runs.
  const std::uint64_t n = check_.framesCompared;
  if ((n & (n - 1)) == 0 || n % 256 == 0) {
    Log(common::Sprintf("partial redraw check: %d frames compared, %d differed\n", check_.framesCompared,
                        check_.framesDiffering));
  }
}

common::Result<FrameDifference> QuadBackend::DeviceCompareWhole(const float*, std::span<const float>,
                                                                std::span<const QuadRun>) {
  return common::Fail(kRenderError, "the device cannot draw a frame twice");
}

// ---- Cached layers ----

common::Status QuadBackend::DeviceDrawLayer(RenderLayer&, const SDL_Rect&, std::span<const float>,
                                            std::span<const QuadRun>) {
  return common::Fail(kRenderError, "the device has no layer targets");
}

void QuadBackend::DeviceReleaseLayer(std::uint32_t, std::uint32_t) {}

void QuadBackend::SetLayers(bool on) {
  layersEnabled_ = on;
  if (on) return;
  for (const auto& weak : layers_) {
    if (auto layer = weak.lock()) releaseLayerTarget(*layer);
  }
}

void QuadBackend::registerLayer(const LayerPtr& layer) {
  if (layer->backendID == id_) return;
  layer->Release();  // a target of another backend
  layer->backendID = id_;
  layer->content = 0;
  layer->stale = false;
  std::weak_ptr<QuadBackend> self = weak_from_this();
  layer->releaseFn = [self](RenderLayer& l) {
    if (auto backend = self.lock()) backend->releaseLayerTarget(l);
  };
  layers_.push_back(layer);
}

void QuadBackend::releaseLayerTarget(RenderLayer& layer) {
  if (layer.texture != 0 || layer.framebuffer != 0) {
    // A queued quad may still sample the texture.
    if (commandPlayback_ || !batch_.Empty()) {
      retiredLayers_.emplace_back(layer.texture, layer.framebuffer);
    } else {
      DeviceReleaseLayer(layer.texture, layer.framebuffer);
    }
  }
  layer.texture = 0;
  layer.framebuffer = 0;
  layer.w = 0;
  layer.h = 0;
  layer.content = 0;
}

void QuadBackend::releaseRetiredLayers() {
  if (commandPlayback_ || !batch_.Empty()) return;
  for (const auto& [texture, framebuffer] : retiredLayers_) DeviceReleaseLayer(texture, framebuffer);
  retiredLayers_.clear();
}

void QuadBackend::sweepLayers() {
  for (std::size_t i = 0; i < layers_.size();) {
    auto layer = layers_[i].lock();
    if (!layer || layer->backendID != id_) {
      layers_[i].swap(layers_.back());
      layers_.pop_back();
      continue;
    }
    if (layer->drawnInFrame != counters_.frames) releaseLayerTarget(*layer);
    ++i;
  }
  releaseRetiredLayers();
}

common::Status QuadBackend::BeginLayer(const LayerPtr& layer) {
  if (!layer) return common::Ok();
  if (layerOpen_) {
    ++layerDepth_;
    return common::Ok();
  }
  layerOpen_ = true;
  layerBroken_ = false;
  layerDepth_ = 0;
  layerStart_ = batch_.Size();
  return common::Ok();
}

common::Status QuadBackend::EndLayer(const LayerPtr& layer) {
  if (!layer || !layerOpen_) return common::Ok();
  if (layerDepth_ > 0) {
    --layerDepth_;
    return common::Ok();
  }
  layerOpen_ = false;
  registerLayer(layer);
  const std::size_t start = layerStart_;
  const std::size_t end = batch_.Size();
  if (layerBroken_ || !Layers() || end <= start || frameW_ < 1 || frameH_ < 1) return common::Ok();
  const std::vector<QuadCmd>& cmds = batch_.Commands();
  const QuadFootprint ground = FootprintOf(cmds[start], frameW_, frameH_, atlas_.Size());
  if (cmds[start].kind != QuadKind::kSolid || !ground.opaqueCover || Empty(ground.bounds)) return common::Ok();
  const SDL_Rect b = ground.bounds;
  // The content's identity relative to the ground's corner: the same quads moved by whole
  // pixels are the same content. A clip that cuts nothing of its quad does not count.
  std::uint64_t content = Mix(Mix(0x1A7E2CAC4E5EEDull, static_cast<std::uint32_t>(b.w)), static_cast<std::uint32_t>(b.h));
  layer->texels.clear();
  overhang_.clear();
  layerPieces_.clear();
  for (std::size_t i = start; i < end; ++i) {
    const QuadCmd& q = cmds[i];
    if (q.ownTexture) return common::Ok();
    const QuadFootprint f = FootprintOf(q, frameW_, frameH_, atlas_.Size());
    if (!Empty(f.bounds) && !Contains(b, f.bounds)) {
      // What reaches past the ground is drawn directly after the layer, cut to the parts
      // outside it: there it lies over the scene, as when drawn in place.
      const SDL_Rect inside = Intersect(f.bounds, b);
      overhangRects_.clear();
      if (Empty(inside)) {
        overhangRects_.push_back(f.bounds);
      } else {
        AppendOutside(f.bounds, inside, overhangRects_);
      }
      for (const SDL_Rect& r : overhangRects_) {
        QuadCmd part = q;
        part.clipEnabled = true;
        part.clipRect = r;
        overhang_.push_back(part);
      }
    }
    QuadCmd rel = q;
    for (int k = 0; k < 8; k += 2) {
      rel.pos[k] -= static_cast<float>(b.x);
      rel.pos[k + 1] -= static_cast<float>(b.y);
    }
    if (rel.clipEnabled) {
      const Extent e = ExtentOf(q.pos, 1);
      const SDL_Rect whole{FloorEdge(e.x0), FloorEdge(e.y0), CeilEdge(e.x1) - FloorEdge(e.x0),
                           CeilEdge(e.y1) - FloorEdge(e.y0)};
      if (Contains(q.clipRect, whole)) {
        rel.clipEnabled = false;
      } else {
        rel.clipRect.x -= b.x;
        rel.clipRect.y -= b.y;
      }
    }
    content = Mix(content, FootprintOf(rel, frameW_, frameH_, atlas_.Size()).hash);
    if (i > start) AddDamageRect(layerPieces_, Intersect(f.bounds, b), kMaxLayerPieces);
    if (!Empty(f.texels)) layer->texels.push_back(f.texels);
  }
  const bool holds = layer->texture != 0 && layer->w == b.w && layer->h == b.h && layer->content == content &&
                     !layer->stale;
  if (holds) {
    ++counters_.layersReused;
  } else {
    layerBatch_.Reset();
    for (std::size_t i = start; i < end; ++i) layerBatch_.Push(cmds[i]);
    layerBatch_.Build();
    common::Status drawn = ensureVertexBuffer(layerBatch_.Vertices().size() * sizeof(float));
    if (drawn) drawn = DeviceDrawLayer(*layer, b, layerBatch_.Vertices(), layerBatch_.Runs());
    layerBatch_.Reset();
    if (!drawn) {
      // Drawn directly from now on: a driver that cannot make the target once will not later.
      releaseLayerTarget(*layer);
      layerTargetsFailed_ = true;
      Log(common::Sprintf("cached layers are off, each is drawn directly: %v\n", drawn.error()));
      return common::Ok();
    }
    layer->content = content;
    layer->stale = false;
    ++layer->version;
    ++counters_.layersRendered;
  }
  // The ground is drawn as the fill it is, and only the rectangles holding the content
  // come from the texture: a moved fill changes only the strips it left and entered,
  // so the damage of a drifting card is its edges and its texts, not all of it.
  // Only a layer drawn from its target keeps it past this frame's Present.
  layer->drawnInFrame = counters_.frames;
  if (checkWhole_) checkLayers_.push_back(LayerQuads{start, 0, std::vector<QuadCmd>(cmds.begin() + start, cmds.begin() + end)});
  const QuadCmd fill = cmds[start];
  batch_.Truncate(start);
  batch_.Push(fill);
  const std::uint64_t material = Mix(Mix(0x0A1E7A11E7A11E7Aull, layer->texture), layer->version);
  for (const SDL_Rect& r : layerPieces_) {
    QuadCmd q;
    SetQuadCorners(q, static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.w),
                   static_cast<float>(r.h));
    // The target holds its bottom row first.
    const float u0 = static_cast<float>(r.x - b.x) / static_cast<float>(b.w);
    const float u1 = static_cast<float>(r.x + r.w - b.x) / static_cast<float>(b.w);
    const float v0 = 1.0f - static_cast<float>(r.y - b.y) / static_cast<float>(b.h);
    const float v1 = 1.0f - static_cast<float>(r.y + r.h - b.y) / static_cast<float>(b.h);
    const float uv[8] = {u0, v0, u1, v0, u1, v1, u0, v1};
    std::memcpy(q.uv, uv, sizeof uv);
    for (float& c : q.color) c = 1.0f;
    q.kind = QuadKind::kTextured;
    q.textureID = layer->texture;
    q.blendMode = SDL_BLENDMODE_NONE;
    q.ownTexture = true;
    q.materialID = material;
    batch_.Push(q);
  }
  for (const QuadCmd& part : overhang_) batch_.Push(part);
  overhang_.clear();
  if (checkWhole_) checkLayers_.back().replaced = batch_.Size() - start;
  return common::Ok();
}

void QuadBackend::Destroy() {
  (void)Flush();
  batchDropped();
  layerOpen_ = false;
  layerDepth_ = 0;
  for (const auto& weak : layers_) {
    if (auto layer = weak.lock()) {
      if (layer->backendID == id_) releaseLayerTarget(*layer);
    }
  }
  layers_.clear();
  batch_.Reset();
  releaseRetiredLayers();
  previousFrame_.clear();
  pendingClear_.reset();
  uploads_.clear();
  checkLayers_.clear();
  frameInvalid_ = true;
  atlas_.Clear();
  atlasTextureID_ = 0;
  batch_.Reset();
  commandPlayback_ = false;
  clipEnabled_ = false;
  vertexBufferBytes_ = 0;
  DeviceDestroy();
}

}  // namespace varnod::gui::glimra
