// Cached layers on the recording backend: what a layer keeps, when it draws again, when
// it is drawn directly, and that its pixels are those of drawing in place.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "gui/glimra/renderer/log.h"
#include "gui/glimra/renderer/recording_backend.h"

namespace varnod::gui::glimra {
namespace {

using Px = std::array<std::uint8_t, 4>;
constexpr int kW = 64, kH = 48;

std::shared_ptr<RecordingBackend> Make(bool layers = true, bool targets_fail = false) {
  RecordingBackend::Options o;
  o.max_texture_size = 256;
  o.output = {kW, kH};
  o.layers = layers;
  o.layerTargetsFail = targets_fail;
  auto b = RecordingBackend::Create(o);
  b->SetDamageTracking(true);
  return b;
}

// A card: an opaque ground, a half-transparent band, a premultiplied picture with soft
// edges and a clipped strip, at (x, y); `layer` null draws it directly.
struct Card {
  TexturePtr picture;
  Px ground{20, 30, 40, 255};
  bool groundFirst = true;
  int bandOutside = 0;  // pixels the band reaches past the ground's right edge

  // Without a picture nothing is drawn (a frame where the card is hidden).
  void Draw(RecordingBackend& b, int x, int y, const LayerPtr& layer) const {
    if (!picture) return;
    if (layer) {
      ASSERT_TRUE(b.BeginLayer(layer));
    }
    auto fill = [&](Px c, SDL_Rect r) {
      ASSERT_TRUE(b.SetDrawColor(c[0], c[1], c[2], c[3]));
      ASSERT_TRUE(b.FillRect(&r));
    };
    if (!groundFirst) fill({200, 10, 10, 100}, {x + 2, y + 2, 4, 4});
    fill(ground, {x, y, 30, 20});
    fill({250, 200, 0, 130}, {x + 3, y + 4, 20 + bandOutside, 5});
    const SDL_Rect dst{x + 10, y + 8, 8, 8};
    ASSERT_TRUE(b.Copy(picture.get(), nullptr, &dst));
    const SDL_Rect clip{x + 1, y + 15, 10, 2};
    ASSERT_TRUE(b.SetClipRect(&clip));
    fill({0, 120, 255, 200}, {x, y + 14, 30, 6});
    ASSERT_TRUE(b.SetClipRect(nullptr));
    if (layer) {
      ASSERT_TRUE(b.EndLayer(layer));
    }
  }
};

TexturePtr Picture(RecordingBackend& b, Px centre = {90, 0, 60, 255}) {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool edge = x == 0 || y == 0 || x == 7 || y == 7;
      // Premultiplied: a soft rim at 40 % over the centre colour.
      const Px p = edge ? Px{static_cast<std::uint8_t>(centre[0] * 2 / 5), static_cast<std::uint8_t>(centre[1] * 2 / 5),
                             static_cast<std::uint8_t>(centre[2] * 2 / 5), 102}
                        : centre;
      rgba.insert(rgba.end(), p.begin(), p.end());
    }
  }
  TexturePtr t = b.createTextureFromRGBA(8, 8, rgba, AtlasClassDefault).value();
  EXPECT_TRUE(t->SetBlendMode(PremultipliedBlendMode()));
  return t;
}

// One frame over a two-coloured scene; the finished frame's pixels.
std::vector<Px> Frame(RecordingBackend& b, const Card& card, int x, int y, const LayerPtr& layer) {
  EXPECT_TRUE(b.BeginFrame(kW, kH));
  EXPECT_TRUE(b.SetDrawColor(5, 5, 5, 255));
  EXPECT_TRUE(b.Clear());
  EXPECT_TRUE(b.SetDrawColor(0, 90, 0, 255));
  const SDL_Rect half{0, 0, kW / 2, kH};
  EXPECT_TRUE(b.FillRect(&half));
  card.Draw(b, x, y, layer);
  b.Present();
  std::vector<Px> px;
  for (int yy = 0; yy < kH; ++yy) {
    for (int xx = 0; xx < kW; ++xx) px.push_back(b.Pixel(xx, yy));
  }
  return px;
}

TEST(LayerTest, AMovedLayerIsDrawnFromItsTextureWithTheBytesOfDrawingInPlace) {
  for (int outside : {0, 10}) {
  SCOPED_TRACE(outside);
  auto cached = Make();
  auto direct = Make(false);
  Card a, d;
  a.picture = Picture(*cached);
  d.picture = Picture(*direct);
  // A band that reaches past the ground is drawn there directly, over the scene.
  a.bandOutside = d.bandOutside = outside;
  auto layer = std::make_shared<RenderLayer>();
  // The whole-frame check draws the card's own quads in the place of its layer's.
  cached->SetWholeFrameCheck(true);
  // Over both halves of the scene, and the frame's edges.
  const std::vector<std::pair<int, int>> places = {{3, 4}, {4, 5}, {34, 28}, {0, 0}, {34, 0}, {20, 10}};
  for (const auto& [x, y] : places) {
    const auto want = Frame(*direct, d, x, y, nullptr);
    const auto got = Frame(*cached, a, x, y, layer);
    ASSERT_EQ(got, want) << x << "," << y;
  }
  EXPECT_EQ(cached->Counters().layersRendered, 1u);
  EXPECT_EQ(cached->Counters().layersReused, places.size() - 1);
  EXPECT_EQ(cached->WholeFrameChecks().framesCompared, places.size());
  EXPECT_EQ(cached->WholeFrameChecks().framesDiffering, 0u) << cached->WholeFrameChecks().firstDifference;
  // The frame drew the card's ground as its fill, then the content's rectangles
  // unblended from the layer's texture, then what reaches past the ground.
  const auto& quads = cached->FrameQuads();
  ASSERT_GE(quads.size(), 3u);
  EXPECT_EQ(quads[1].kind, QuadKind::kSolid);
  std::size_t pieces = 0;
  while (2 + pieces < quads.size() && quads[2 + pieces].ownTexture) {
    EXPECT_EQ(quads[2 + pieces].blendMode, SDL_BLENDMODE_NONE);
    ++pieces;
  }
  EXPECT_GE(pieces, 1u);
  EXPECT_EQ(quads.size(), 2 + pieces + (outside ? 1 : 0));
  EXPECT_EQ(layer->w, 30);
  EXPECT_EQ(layer->h, 20);
  }
}

TEST(LayerTest, ChangedContentOrNewPixelsUnderItRenderTheLayerAgain) {
  auto cached = Make();
  auto direct = Make(false);
  Card a, d;
  a.picture = Picture(*cached);
  d.picture = Picture(*direct);
  auto layer = std::make_shared<RenderLayer>();
  Frame(*cached, a, 5, 5, layer);
  ASSERT_EQ(cached->Counters().layersRendered, 1u);

  a.ground = d.ground = {60, 60, 60, 255};
  EXPECT_EQ(Frame(*cached, a, 6, 5, layer), Frame(*direct, d, 6, 5, nullptr));
  EXPECT_EQ(cached->Counters().layersRendered, 2u);
  const std::uint64_t version = layer->version;

  // The picture's place in the atlas is given to another picture: same quads, new pixels.
  ASSERT_TRUE(a.picture->Destroy());
  ASSERT_TRUE(d.picture->Destroy());
  a.picture = Picture(*cached, {0, 200, 100, 255});
  d.picture = Picture(*direct, {0, 200, 100, 255});
  EXPECT_EQ(Frame(*cached, a, 6, 5, layer), Frame(*direct, d, 6, 5, nullptr));
  EXPECT_GT(layer->version, version);
  EXPECT_EQ(cached->Counters().layersRendered, 3u);
}

TEST(LayerTest, ContentALayerCannotReproduceIsDrawnDirectly) {
  struct Case {
    const char* name;
    bool groundFirst;
    int bandOutside;
    bool layers;
    bool targetsFail;
  };
  std::vector<std::string> log;
  auto previous = SetGuiLogSink([&](std::string_view line) { log.emplace_back(line); });
  for (const Case& c : {Case{"translucent first quad", false, 0, true, false},
                        Case{"backend without layers", true, 0, false, false},
                        Case{"driver that cannot make the target", true, 0, true, true}}) {
    auto cached = Make(c.layers, c.targetsFail);
    auto direct = Make(false);
    Card a, d;
    a.picture = Picture(*cached);
    d.picture = Picture(*direct);
    a.groundFirst = d.groundFirst = c.groundFirst;
    a.bandOutside = d.bandOutside = c.bandOutside;
    auto layer = std::make_shared<RenderLayer>();
    for (int x : {4, 5}) {
      EXPECT_EQ(Frame(*cached, a, x, 4, layer), Frame(*direct, d, x, 4, nullptr)) << c.name;
      EXPECT_EQ(cached->FrameQuads().size(), direct->FrameQuads().size()) << c.name;
    }
    EXPECT_EQ(cached->Counters().layersRendered, 0u) << c.name;
    EXPECT_EQ(cached->LayerImages(), 0u) << c.name;
    EXPECT_EQ(cached->Layers(), c.layers && !c.targetsFail) << c.name;
  }
  SetGuiLogSink(previous);
  // The failing driver is tried once and said once.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "cached layers are off, each is drawn directly: layer framebuffer is incomplete: 0x8CDD\n");
}

TEST(LayerTest, ATargetLivesOnlyWhileItsLayerIsDrawn) {
  auto b = Make();
  Card card;
  card.picture = Picture(*b);
  auto layer = std::make_shared<RenderLayer>();
  for (int f = 0; f < 50; ++f) Frame(*b, card, 2 + f % 30, 3, layer);
  EXPECT_EQ(b->LayerImages(), 1u);
  EXPECT_EQ(b->Counters().layersRendered, 1u);
  // A frame without it (the element hidden) frees the target; showing it again renders anew.
  Frame(*b, Card{nullptr, card.ground}, 2, 3, nullptr);
  EXPECT_EQ(b->LayerImages(), 0u);
  EXPECT_EQ(layer->texture, 0u);
  Frame(*b, card, 2, 3, layer);
  EXPECT_EQ(b->LayerImages(), 1u);
  EXPECT_EQ(b->Counters().layersRendered, 2u);
  // Released by its owner: gone at once, and between a frame's draw and its Present
  // (the queued quad still samples it) once the frame is drawn.
  layer.reset();
  EXPECT_EQ(b->LayerImages(), 0u);
  auto second = std::make_shared<RenderLayer>();
  ASSERT_TRUE(b->BeginFrame(kW, kH));
  card.Draw(*b, 1, 1, second);
  EXPECT_EQ(b->LayerImages(), 1u);
  second.reset();
  EXPECT_EQ(b->LayerImages(), 1u);
  b->Present();
  EXPECT_EQ(b->LayerImages(), 0u);
  // Content it cannot hold (the ground gone translucent) is drawn directly, and the
  // target it no longer draws from goes.
  auto fourth = std::make_shared<RenderLayer>();
  Frame(*b, card, 1, 1, fourth);
  ASSERT_EQ(b->LayerImages(), 1u);
  Card translucent = card;
  translucent.ground = {20, 30, 40, 200};
  Frame(*b, translucent, 1, 1, fourth);
  EXPECT_EQ(b->LayerImages(), 0u);
  fourth.reset();
  // Layers switched off free what they hold.
  auto third = std::make_shared<RenderLayer>();
  Frame(*b, card, 1, 1, third);
  EXPECT_EQ(b->LayerImages(), 1u);
  b->SetLayers(false);
  EXPECT_EQ(b->LayerImages(), 0u);
}

}  // namespace
}  // namespace varnod::gui::glimra
