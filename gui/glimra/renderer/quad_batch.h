// The command buffer of the quad backends: every drawing operation appends one quad;
// at flush time the quads become one vertex array, drawn in runs of consecutive quads
// that share material, blend mode and clip. The order of quads is never changed, so
// drawing order is queue order and each change of material costs one draw call.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <span>
#include <vector>

namespace varnod::gui::glimra {

enum class QuadKind : std::uint8_t { kSolid = 0, kTextured = 1 };

struct QuadCmd {
  float pos[8]{};  // top left, top right, bottom right, bottom left
  float uv[8]{};
  float color[4]{};
  bool clipEnabled = false;
  SDL_Rect clipRect{};
  QuadKind kind = QuadKind::kSolid;
  std::uint32_t textureID = 0;
  std::uint64_t materialID = 0;
  SDL_BlendMode blendMode = SDL_BLENDMODE_BLEND;
  bool premultiplied = false;
  // Samples a texture of its own (a cached layer) instead of the atlas; its material
  // then names the layer's version, so that new pixels are a new quad.
  bool ownTexture = false;
  // The screen pixels the quad can change, when that is less than it covers (the
  // texture's transparent margins leave what is under them as it was); w 0 with
  // `visibleKnown`: none.
  bool visibleKnown = false;
  SDL_Rect visible{};
};

struct QuadRun {
  QuadKind kind = QuadKind::kSolid;
  std::uint32_t textureID = 0;
  std::uint64_t materialID = 0;
  bool clipEnabled = false;
  SDL_Rect clipRect{};
  SDL_BlendMode blendMode = SDL_BLENDMODE_BLEND;
  bool premultiplied = false;
  int startVertex = 0;
  int vertexCount = 0;
  // Limits the run's pixels to a rectangle: a partial redraw draws every damaged
  // rectangle from one vertex upload, each under its own scissor.
  bool scissorEnabled = false;
  SDL_Rect scissor{};
  bool ownTexture = false;  // copies a cached layer's pixels
};

// Vertex layout: position (2), uv (2), tint (4), clip x0 y0 x1 y1 (4), clip on (1),
// solid (1); six vertices (two triangles) per quad.
inline constexpr int kFloatsPerVertex = 14;
inline constexpr int kVertexBytes = kFloatsPerVertex * 4;
inline constexpr int kVerticesPerQuad = 6;
inline constexpr int kFloatsPerQuad = kFloatsPerVertex * kVerticesPerQuad;
inline constexpr std::size_t kInitialQuadCapacity = 1024;

std::uint64_t SolidMaterialID(SDL_BlendMode draw_mode);
std::uint64_t TexturedMaterialID(std::uint8_t atlas_class, SDL_BlendMode mode, bool premultiplied);

class QuadBatch {
 public:
  QuadBatch();

  void Push(const QuadCmd& cmd) { cmds_.push_back(cmd); }
  // The quads pushed from now on are drawn under this scissor (null: none); a run never
  // spans two scissors.
  void SetScissor(const SDL_Rect* rect);
  bool Empty() const { return cmds_.empty(); }
  // Drops the quads from `size` on (a cached layer replaces them by its own).
  void Truncate(std::size_t size) {
    if (size < cmds_.size()) cmds_.resize(size);
  }
  std::size_t Size() const { return cmds_.size(); }
  const std::vector<QuadCmd>& Commands() const { return cmds_; }

  // Expands the queued quads into vertices and runs.
  void Build();
  std::span<const float> Vertices() const { return vertices_; }
  std::span<const QuadRun> Runs() const { return runs_; }

  // Empties the lists, keeping their storage for the next frame.
  void Reset();

 private:
  struct ScissorFrom {
    std::size_t firstCmd = 0;
    bool enabled = false;
    SDL_Rect rect{};
  };
  std::vector<QuadCmd> cmds_;
  std::vector<ScissorFrom> scissors_;
  std::vector<QuadRun> runs_;
  std::vector<float> vertices_;
};

}  // namespace varnod::gui::glimra
