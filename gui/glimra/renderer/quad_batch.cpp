/*
 * Turns queued quads into vertex floats and into runs, the stretches of the vertex array that one
 * draw call covers. Push and SetScissor fill two lists, and Build walks them together, writing six
 * vertices a quad and either extending the last run or opening a new one. Build leaves both lists
 * as they are, so the quads stay queued until Reset. The spans from Vertices and Runs point into
 * the batch and hold only until the next Build or Reset.
 */
#include "gui/glimra/renderer/quad_batch.h"

#include "gui/glimra/renderer/backend.h"

namespace varnod::gui::glimra {
namespace {

// With the clip off on both sides the rectangles are not compared, so a leftover clipRect does not
// split a run.
bool SameClip(const QuadRun& r, const QuadCmd& c) {
  if (r.clipEnabled != c.clipEnabled) return false;
  if (!c.clipEnabled) return true;
  return r.clipRect == c.clipRect;
}

// textureID is not compared and the run keeps that of its first quad, so quads with equal
// materialID must use the same texture.
bool Joins(const QuadRun& r, const QuadCmd& c, int start) {
  return r.materialID == c.materialID && r.kind == c.kind && r.blendMode == c.blendMode &&
         r.premultiplied == c.premultiplied && SameClip(r, c) &&
         r.startVertex + r.vertexCount == start;
}

void WriteVertex(float* v, const QuadCmd& c, int corner) {
  v[0] = c.pos[corner * 2];
  v[1] = c.pos[corner * 2 + 1];
  v[2] = c.uv[corner * 2];
  v[3] = c.uv[corner * 2 + 1];
  v[4] = c.color[0];
  v[5] = c.color[1];
  v[6] = c.color[2];
  v[7] = c.color[3];
  // The far edges are stored, not the size: a clip of 10,10,20,20 becomes 10, 10, 30, 30.
  if (c.clipEnabled) {
    v[8] = static_cast<float>(c.clipRect.x);
    v[9] = static_cast<float>(c.clipRect.y);
    v[10] = static_cast<float>(c.clipRect.x + c.clipRect.w);
    v[11] = static_cast<float>(c.clipRect.y + c.clipRect.h);
  } else {
    v[8] = v[9] = v[10] = v[11] = 0;
  }
  // Tells no clip apart from an empty one, since the zeros above would otherwise cut everything
  // away.
  v[12] = c.clipEnabled ? 1.0f : 0.0f;
  v[13] = c.kind == QuadKind::kSolid ? 1.0f : 0.0f;
}

// Top left, top right, bottom right; top left, bottom right, bottom left.
constexpr int kCorners[kVerticesPerQuad] = {0, 1, 2, 0, 2, 3};

}  // namespace

// Bit 63 keeps solid ids apart from textured ones, whose atlas class reaches only bits 48 to 55.
std::uint64_t SolidMaterialID(SDL_BlendMode draw_mode) {
  return (std::uint64_t{1} << 63) | static_cast<std::uint32_t>(draw_mode);
}

std::uint64_t TexturedMaterialID(std::uint8_t atlas_class, SDL_BlendMode mode, bool premultiplied) {
  std::uint32_t low = static_cast<std::uint32_t>(mode);
  // Exclusive or changes the id even for a mode that already has this bit set.
  if (premultiplied) low ^= 0x80000000u;
  return (static_cast<std::uint64_t>(atlas_class) << 48) | low;
}

QuadBatch::QuadBatch() {
  cmds_.reserve(kInitialQuadCapacity);
  runs_.reserve(64);
  vertices_.reserve(kInitialQuadCapacity * kFloatsPerQuad);
}

void QuadBatch::SetScissor(const SDL_Rect* rect) {
  // The entry applies from the next quad pushed. A second call before that quad replaces the
  // first, as no quad was drawn under it.
  ScissorFrom s{cmds_.size(), rect != nullptr, rect ? *rect : SDL_Rect{}};
  if (!scissors_.empty() && scissors_.back().firstCmd == s.firstCmd) {
    scissors_.back() = s;
  } else {
    scissors_.push_back(s);
  }
}

void QuadBatch::Build() {
  runs_.clear();
  vertices_.resize(cmds_.size() * kFloatsPerQuad);
  float* out = vertices_.data();
  std::size_t next_scissor = 0;
  bool scissor_on = false;
  SDL_Rect scissor{};
  for (std::size_t i = 0; i < cmds_.size(); ++i) {
    const QuadCmd& c = cmds_[i];
    for (int k = 0; k < kVerticesPerQuad; ++k) {
      WriteVertex(out + (i * kVerticesPerQuad + k) * kFloatsPerVertex, c, kCorners[k]);
    }
    bool new_scissor = false;
    // A scissor entry opens a new run even if its rectangle equals the last one.
    while (next_scissor < scissors_.size() && scissors_[next_scissor].firstCmd <= i) {
      scissor_on = scissors_[next_scissor].enabled;
      scissor = scissors_[next_scissor].rect;
      new_scissor = true;
      ++next_scissor;
    }
    const int start = static_cast<int>(i) * kVerticesPerQuad;
    // Three alike solid quads start at vertices 0, 6 and 12 and end as one run of 18.
    if (!new_scissor && !runs_.empty() && Joins(runs_.back(), c, start)) {
      runs_.back().vertexCount += kVerticesPerQuad;
      continue;
    }
    runs_.push_back(QuadRun{c.kind, c.textureID, c.materialID, c.clipEnabled, c.clipRect, c.blendMode,
                            c.premultiplied, start, kVerticesPerQuad, scissor_on, scissor, c.ownTexture});
  }
}

void QuadBatch::Reset() {
  cmds_.clear();
  scissors_.clear();
  runs_.clear();
  vertices_.clear();
}

}  // namespace varnod::gui::glimra
