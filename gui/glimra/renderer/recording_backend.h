// A backend that draws in memory: the same command buffer, runs, atlas and checks as the
// GLES 2 backend, with a small software rasteriser in place of GL. Tests and benchmarks
// draw through it and read back both what was drawn (the runs, the quads, the calls) and
// the pixels of the finished frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gui/glimra/renderer/quad_backend.h"

namespace varnod::gui::glimra {

class RecordingBackend final : public QuadBackend {
 public:
  struct Options {
    // The GL texture-size limit the atlas is sized against (4096 wanted).
    std::int32_t max_texture_size = 1024;
    OutputSize output{800, 480};
    // Keeps a copy of every quad and run drawn in the current frame.
    bool record = true;
    // Draws the pixels; off, only the queue, runs and atlas are exercised (benchmarks of
    // the toolkit's own cost).
    bool rasterize = true;
    // Cached layers (off: every layer is drawn directly, as screens' records expect).
    bool layers = false;
    // With layers, the device cannot make a layer's target (as a driver without
    // framebuffer objects).
    bool layerTargetsFail = false;
  };

  static std::shared_ptr<RecordingBackend> Create(Options options);
  static std::shared_ptr<RecordingBackend> Create() { return Create(Options{}); }

  common::Result<OutputSize> GetOutputSize() const override;
  common::Result<std::vector<std::uint8_t>> ReadPixels(const SDL_Rect& rect) override;
  common::Status RenderSetVSync(bool on) override;
  common::Status SetColorAdjustLUT(std::int32_t cube_width, std::span<const std::uint8_t> rgba) override;

  void SetOutputSize(std::int32_t w, std::int32_t h) { options_.output = {w, h}; }

  // What the current frame drew (since its BeginFrame), in order.
  struct DrawCall {
    QuadRun run;
    int quads = 0;
  };
  const std::vector<DrawCall>& FrameDrawCalls() const { return drawCalls_; }
  const std::vector<QuadCmd>& FrameQuads() const { return quads_; }
  // The quads of the current frame that have not been drawn yet.
  const std::vector<QuadCmd>& Queued() const { return Batch().Commands(); }

  // The finished frame (after the colour cube), RGBA, top row first.
  std::array<std::uint8_t, 4> Pixel(int x, int y) const;
  // The frame being drawn, before the colour cube.
  std::array<std::uint8_t, 4> ScenePixel(int x, int y) const;
  std::array<std::uint8_t, 4> AtlasPixel(int x, int y) const;
  // The cached layers' images that exist now.
  std::size_t LayerImages() const { return layerImages_.size(); }
  int Presents() const { return presents_; }
  // Pixels written by quads so far (every layer of every frame), the rasteriser's work.
  std::uint64_t PixelsShaded() const { return pixelsShaded_; }
  int SwapInterval() const { return swapInterval_; }
  std::int32_t CubeWidth() const { return cubeWidth_; }
  // Changes a pixel of the kept scene behind the backend's back, as a device that lost
  // it would: for the tests of the whole-frame check.
  void ScribbleScene(int x, int y, std::array<std::uint8_t, 4> px);

 private:
  explicit RecordingBackend(Options options) : options_(options) {}

  common::Status DeviceBeginFrame(std::int32_t w, std::int32_t h) override;
  void DeviceClear(const float rgba[4]) override;
  void DeviceResizeVertexBuffer(std::size_t) override {}
  common::Status DeviceDraw(std::span<const float> vertices, std::span<const QuadRun> runs) override;
  common::Status DeviceUploadAtlas(const SDL_Rect& rect, std::span<const std::uint8_t> rgba) override;
  common::Status DevicePostProcess(const std::vector<SDL_Rect>* damage) override;
  void DeviceSetScissor(const SDL_Rect* rect) override;
  bool DevicePreservesFrame() const override { return true; }
  void DeviceSwap() override { ++presents_; }
  void DeviceDestroy() override;
  bool DeviceSupportsLayers() const override { return options_.layers; }
  common::Status DeviceDrawLayer(RenderLayer& layer, const SDL_Rect& bounds, std::span<const float> vertices,
                                 std::span<const QuadRun> runs) override;
  void DeviceReleaseLayer(std::uint32_t texture, std::uint32_t framebuffer) override;
  common::Result<FrameDifference> DeviceCompareWhole(const float clear[4], std::span<const float> vertices,
                                                    std::span<const QuadRun> runs) override;

  // RGBA pixels, top row first; `x`, `y` the frame position of the first.
  struct Image {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::vector<std::uint8_t> rgba;
  };
  void DrawQuad(const float* v, const QuadRun& run, Image& target);
  void colorAdjust(const SDL_Rect& r);

  Options options_;
  std::int32_t atlasSize_ = 0;
  std::vector<std::uint8_t> atlas_;
  std::int32_t w_ = 0;
  std::int32_t h_ = 0;
  std::vector<std::uint8_t> scene_;
  std::vector<std::uint8_t> screen_;
  std::int32_t cubeWidth_ = 0;
  std::vector<std::uint8_t> cube_;
  std::vector<DrawCall> drawCalls_;
  std::uint64_t pixelsShaded_ = 0;
  std::vector<QuadCmd> quads_;
  std::unordered_map<std::uint32_t, Image> layerImages_;
  std::uint32_t nextLayerName_ = 2;  // 1 is the atlas
  std::optional<SDL_Rect> scissor_;
  int presents_ = 0;
  int swapInterval_ = -1;
};

}  // namespace varnod::gui::glimra
