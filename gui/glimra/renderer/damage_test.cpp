// Partial redraws: with damage tracking on, a sequence of frames drawn only where they
// changed must leave exactly the pixels that drawing every frame whole leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "gui/glimra/renderer/log.h"
#include "gui/glimra/renderer/recording_backend.h"

namespace varnod::gui::glimra {
namespace {

using Px = std::array<std::uint8_t, 4>;

std::shared_ptr<RecordingBackend> Make() {
  RecordingBackend::Options o;
  o.max_texture_size = 256;
  o.output = {96, 64};
  return RecordingBackend::Create(o);
}

// Whether no two of the rectangles share a pixel: damage is drawn once per pixel.
bool Disjoint(const std::vector<SDL_Rect>& rects) {
  for (std::size_t i = 0; i < rects.size(); ++i) {
    for (std::size_t j = i + 1; j < rects.size(); ++j) {
      SDL_Rect both;
      if (SDL_IntersectRect(&rects[i], &rects[j], &both)) return false;
    }
  }
  return true;
}

TexturePtr Texture(RecordingBackend& b, int w, int h, Px px) {
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < w * h; ++i) {
    // A gradient, so that a wrong texel shows.
    rgba.insert(rgba.end(), {px[0], static_cast<std::uint8_t>(px[1] + i), px[2], px[3]});
  }
  return b.createTextureFromRGBA(w, h, rgba, AtlasClassDefault).value();
}

// One scene: what a frame draws, as the elements of a screen would.
struct Scene {
  struct Box {
    SDL_Rect r;
    Px color;
    bool clipped = false;
  };
  std::vector<Box> boxes;
  std::vector<std::pair<TexturePtr, SDL_Rect>> images;
  Px clear{20, 30, 40, 255};
};

void DrawScene(RecordingBackend& b, const Scene& s) {
  ASSERT_TRUE(b.BeginFrame(96, 64));
  ASSERT_TRUE(b.SetDrawColor(s.clear[0], s.clear[1], s.clear[2], s.clear[3]));
  ASSERT_TRUE(b.Clear());
  for (const auto& box : s.boxes) {
    const SDL_Rect clip{10, 10, 40, 30};
    ASSERT_TRUE(b.SetClipRect(box.clipped ? &clip : nullptr));
    ASSERT_TRUE(b.SetDrawColor(box.color[0], box.color[1], box.color[2], box.color[3]));
    ASSERT_TRUE(b.FillRect(&box.r));
  }
  ASSERT_TRUE(b.SetClipRect(nullptr));
  for (const auto& [t, dst] : s.images) ASSERT_TRUE(b.Copy(t.get(), nullptr, &dst));
  b.Present();
}

std::vector<Px> Pixels(const RecordingBackend& b) {
  std::vector<Px> out;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) out.push_back(b.Pixel(x, y));
  }
  return out;
}

class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracked_ = Make();
    tracked_->SetDamageTracking(true);
    whole_ = Make();
  }
  // Draws the scene on both backends and compares every pixel.
  void Step(const Scene& tracked, const Scene& whole, const std::string& what) {
    DrawScene(*tracked_, tracked);
    DrawScene(*whole_, whole);
    ASSERT_EQ(Pixels(*tracked_), Pixels(*whole_)) << what;
  }
  std::shared_ptr<RecordingBackend> tracked_, whole_;
};

TEST_F(DamageTest, EveryChangeLeavesThePixelsOfAWholeRedraw) {
  Scene a, b;  // the same scene, with textures of each backend
  const auto add_box = [&](SDL_Rect r, Px c, bool clipped = false) {
    a.boxes.push_back({r, c, clipped});
    b.boxes.push_back({r, c, clipped});
  };
  add_box({0, 0, 96, 64}, {200, 200, 200, 255});  // an opaque page
  add_box({5, 5, 30, 20}, {255, 0, 0, 128});
  add_box({20, 10, 30, 30}, {0, 0, 255, 200}, true);
  add_box({40, 20, 20, 15}, {0, 120, 0, 255});  // an opaque card
  a.images.push_back({Texture(*tracked_, 12, 8, {10, 0, 200, 255}), SDL_Rect{60, 40, 12, 8}});
  b.images.push_back({Texture(*whole_, 12, 8, {10, 0, 200, 255}), SDL_Rect{60, 40, 12, 8}});
  Step(a, b, "first frame");

  const std::vector<std::pair<std::string, std::function<void(Scene&, RecordingBackend&)>>> changes = {
      {"an opaque box moves a pixel both ways",
       [](Scene& s, RecordingBackend&) {
         s.boxes[3].r.x += 1;
         s.boxes[3].r.y += 1;
       }},
      {"an opaque box moves under a box it was above",
       [](Scene& s, RecordingBackend&) {
         s.boxes[3].r.x -= 2;
         std::swap(s.boxes[2], s.boxes[3]);
         std::swap(s.boxes[1], s.boxes[2]);
       }},
      {"an opaque box moves back over them",
       [](Scene& s, RecordingBackend&) {
         s.boxes[1].r.y -= 1;
         std::swap(s.boxes[1], s.boxes[3]);
       }},
      {"a box moves", [](Scene& s, RecordingBackend&) { s.boxes[1].r.x += 7; }},
      {"a translucent box changes colour", [](Scene& s, RecordingBackend&) { s.boxes[1].color = {0, 255, 0, 90}; }},
      {"two overlapping boxes change order", [](Scene& s, RecordingBackend&) { std::swap(s.boxes[1], s.boxes[2]); }},
      {"a clipped box grows past its clip", [](Scene& s, RecordingBackend&) { s.boxes[2].r.w += 40; }},
      {"a box vanishes", [](Scene& s, RecordingBackend&) { s.boxes.pop_back(); }},
      {"the clear colour changes", [](Scene& s, RecordingBackend&) { s.clear = {0, 0, 0, 255}; }},
      {"an image is replaced by one of the same size in the same place",
       [](Scene& s, RecordingBackend& b) {
         (void)s.images[0].first->Destroy();
         s.images[0].first = Texture(b, 12, 8, {250, 100, 0, 255});
       }},
      {"an image moves off the screen", [](Scene& s, RecordingBackend&) { s.images[0].second.x = 200; }},
      {"the opaque page goes", [](Scene& s, RecordingBackend&) { s.boxes.erase(s.boxes.begin()); }},
  };
  for (const auto& [what, change] : changes) {
    change(a, *tracked_);
    change(b, *whole_);
    Step(a, b, what);
  }
}

TEST_F(DamageTest, RandomScenesMatchAWholeRedraw) {
  std::mt19937 rng(7);
  auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Scene s;
  for (int i = 0; i < 12; ++i) {
    s.boxes.push_back({SDL_Rect{rnd(80), rnd(50), 1 + rnd(40), 1 + rnd(30)},
                       Px{static_cast<std::uint8_t>(rnd(256)), static_cast<std::uint8_t>(rnd(256)), 90,
                          static_cast<std::uint8_t>(rnd(2) ? 255 : 120)},
                       rnd(4) == 0});
  }
  for (int frame = 0; frame < 60; ++frame) {
    Scene next = s;
    for (int k = rnd(3); k >= 0; --k) {
      auto& box = next.boxes[static_cast<std::size_t>(rnd(12))];
      switch (rnd(3)) {
        case 0: box.r.x += rnd(9) - 4; break;
        case 1: box.color[0] = static_cast<std::uint8_t>(rnd(256)); break;
        default: std::swap(box, next.boxes[static_cast<std::size_t>(rnd(12))]); break;
      }
    }
    s = next;
    Step(s, s, "frame " + std::to_string(frame));
  }
}

// Many small things moving over a page with pictures on it, as snow falls over buttons:
// the damage stays as small as the things, and the pixels those of a whole redraw.
TEST_F(DamageTest, ManySmallMovingBoxesStaySmallAndMatchAWholeRedraw) {
  std::mt19937 rng(11);
  auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Scene a, b;
  for (Scene* s : {&a, &b}) s->boxes.push_back({{0, 0, 96, 64}, {200, 200, 200, 255}});
  for (int i = 0; i < 3; ++i) {
    const SDL_Rect at{8 + 30 * i, 20, 20, 12};
    a.images.push_back({Texture(*tracked_, 20, 12, {40, 0, 200, 255}), at});
    b.images.push_back({Texture(*whole_, 20, 12, {40, 0, 200, 255}), at});
  }
  std::vector<Scene::Box> flakes;
  for (int i = 0; i < 60; ++i) {
    const int size = 1 + rnd(3);
    flakes.push_back({SDL_Rect{rnd(96), rnd(64), size, size},
                      Px{255, 255, 255, static_cast<std::uint8_t>(rnd(3) == 0 ? 255 : 100 + rnd(150))},
                      rnd(6) == 0});
  }
  // The flakes are drawn over the pictures: the images go first here.
  auto draw = [&](Scene& s, RecordingBackend& backend) {
    ASSERT_TRUE(backend.BeginFrame(96, 64));
    ASSERT_TRUE(backend.SetDrawColor(s.clear[0], s.clear[1], s.clear[2], s.clear[3]));
    ASSERT_TRUE(backend.Clear());
    ASSERT_TRUE(backend.SetDrawColor(200, 200, 200, 255));
    ASSERT_TRUE(backend.FillRect(&s.boxes[0].r));
    for (const auto& [t, dst] : s.images) ASSERT_TRUE(backend.Copy(t.get(), nullptr, &dst));
    for (const auto& f : flakes) {
      const SDL_Rect clip{10, 10, 40, 30};
      ASSERT_TRUE(backend.SetClipRect(f.clipped ? &clip : nullptr));
      ASSERT_TRUE(backend.SetDrawColor(f.color[0], f.color[1], f.color[2], f.color[3]));
      ASSERT_TRUE(backend.FillRect(&f.r));
    }
    ASSERT_TRUE(backend.SetClipRect(nullptr));
    backend.Present();
  };
  std::uint64_t redrawn = 0;
  for (int frame = 0; frame < 40; ++frame) {
    for (auto& f : flakes) {
      f.r.y = (f.r.y + 1 + rnd(2)) % 64;
      f.r.x += rnd(3) - 1;
    }
    const auto before = tracked_->Counters().pixelsRedrawn;
    draw(a, *tracked_);
    draw(b, *whole_);
    ASSERT_EQ(Pixels(*tracked_), Pixels(*whole_)) << "frame " << frame;
    if (frame > 0) redrawn += tracked_->Counters().pixelsRedrawn - before;
    ASSERT_TRUE(Disjoint(tracked_->LastDamage())) << "frame " << frame;
  }
  // A flake's place before and after fits in 4 x 5 pixels (3 wide at most, a pixel
  // sideways, two down): 60 flakes kept apart are 1,200 pixels a frame at most, a fifth of
  // the frame's 6,144.
  EXPECT_LE(redrawn / 39, 1200u);
}

// Changes over many pictures at once need a scissor each: beyond a few dozen they are
// joined, and the pixels stay those of a whole redraw.
TEST_F(DamageTest, ManyChangedPicturesAreJoinedIntoFewScissors) {
  Scene a, b;
  for (Scene* s : {&a, &b}) s->boxes.push_back({{0, 0, 96, 64}, {200, 200, 200, 255}});
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      const SDL_Rect at{12 * c + 2, 8 * r + 2, 4, 4};
      a.images.push_back({Texture(*tracked_, 4, 4, {40, 0, 200, 255}), at});
      b.images.push_back({Texture(*whole_, 4, 4, {40, 0, 200, 255}), at});
    }
  }
  Step(a, b, "first frame");
  for (int frame = 0; frame < 4; ++frame) {
    for (Scene* s : {&a, &b}) {
      for (auto& [t, at] : s->images) at.x += frame % 2 == 0 ? 1 : -1;
    }
    Step(a, b, "frame " + std::to_string(frame));
    std::vector<SDL_Rect> scissors;
    for (const auto& call : tracked_->FrameDrawCalls()) {
      if (call.run.scissorEnabled && std::find(scissors.begin(), scissors.end(), call.run.scissor) == scissors.end()) {
        scissors.push_back(call.run.scissor);
      }
    }
    EXPECT_GE(scissors.size(), 1u);
    EXPECT_LE(scissors.size(), 32u) << "frame " << frame;
  }
}

TEST_F(DamageTest, AnUnchangedFrameIsNeitherDrawnNorPresented) {
  Scene s;
  s.boxes.push_back({{10, 10, 20, 20}, {255, 0, 0, 255}});
  DrawScene(*tracked_, s);
  const int presents = tracked_->Presents();
  const auto drawn = tracked_->Counters().quads;
  DrawScene(*tracked_, s);
  EXPECT_EQ(tracked_->Presents(), presents);
  EXPECT_EQ(tracked_->Counters().quads, drawn);
  EXPECT_EQ(tracked_->Counters().framesSkipped, 1u);
  EXPECT_TRUE(tracked_->LastDamage().empty());
  // A new colour table changes every pixel: the next frame is drawn whole.
  std::vector<std::uint8_t> cube(2 * 2 * 2 * 4, 255);
  ASSERT_TRUE(tracked_->SetColorAdjustLUT(2, cube));
  DrawScene(*tracked_, s);
  ASSERT_EQ(tracked_->LastDamage().size(), 1u);
  EXPECT_EQ(tracked_->LastDamage()[0], (SDL_Rect{0, 0, 96, 64}));
}

TEST_F(DamageTest, OnlyTheChangedAreaIsDrawnFromItsOpaqueCover) {
  Scene s;
  s.boxes.push_back({{0, 0, 96, 64}, {200, 200, 200, 255}});
  for (int i = 0; i < 8; ++i) s.boxes.push_back({{i * 10, 50, 8, 8}, {0, 0, 255, 255}});
  s.boxes.push_back({{30, 20, 10, 10}, {255, 0, 0, 255}});  // the box that moves
  s.boxes.push_back({{40, 0, 50, 40}, {0, 0, 0, 255}});     // an opaque panel over it
  DrawScene(*tracked_, s);
  s.boxes[9].r.x = 52;  // moves under the panel
  const auto before = tracked_->Counters().quads;
  DrawScene(*tracked_, s);
  // Where it was and where it is now; the eight boxes below are outside both. Where it
  // was only the page shows; where it is now the panel covers it, so only the panel is
  // drawn there.
  ASSERT_EQ(tracked_->LastDamage().size(), 2u);
  EXPECT_EQ(tracked_->LastDamage()[0], (SDL_Rect{52, 20, 10, 10}));
  EXPECT_EQ(tracked_->LastDamage()[1], (SDL_Rect{30, 20, 10, 10}));
  EXPECT_EQ(tracked_->Counters().quads - before, 2u);
  // Moving on under the panel, the two places overlap: only the strips it left and
  // entered change, each drawn from the panel alone.
  s.boxes[9].r.x = 60;
  const auto before_covered = tracked_->Counters().quads;
  DrawScene(*tracked_, s);
  ASSERT_EQ(tracked_->LastDamage().size(), 2u);
  EXPECT_EQ(tracked_->LastDamage()[0], (SDL_Rect{62, 20, 8, 10}));
  EXPECT_EQ(tracked_->LastDamage()[1], (SDL_Rect{52, 20, 8, 10}));
  EXPECT_EQ(tracked_->Counters().quads - before_covered, 2u);
}

// Scattered changes share one vertex upload. Where only fills are drawn, their pieces cut
// to the rectangles (a clip becoming the piece's shape) share one draw call without a
// scissor; a rectangle with a texture in it is drawn under its own scissor.
TEST_F(DamageTest, ScatteredChangesShareOneUpload) {
  Scene a, b;
  for (Scene* s : {&a, &b}) {
    s->boxes.push_back({{0, 0, 96, 64}, {200, 200, 200, 255}});
    s->boxes.push_back({{2, 2, 6, 6}, {255, 0, 0, 255}});
    s->boxes.push_back({{80, 50, 6, 6}, {0, 0, 255, 128}});
    s->boxes.push_back({{30, 15, 30, 10}, {0, 90, 0, 120}, true});  // clipped to x < 50
  }
  a.images.push_back({Texture(*tracked_, 6, 4, {10, 0, 200, 255}), SDL_Rect{40, 40, 6, 4}});
  b.images.push_back({Texture(*whole_, 6, 4, {10, 0, 200, 255}), SDL_Rect{40, 40, 6, 4}});
  Step(a, b, "first frame");
  for (Scene* s : {&a, &b}) {
    s->boxes[1].color = {0, 255, 0, 255};
    s->boxes[2].color = {255, 255, 0, 128};
    s->boxes[3].color = {90, 0, 0, 120};
    s->images[0].second.x += 1;
  }
  const auto uploads = tracked_->Counters().vertexUploads;
  Step(a, b, "three boxes change and the image moves");
  EXPECT_EQ(tracked_->Counters().vertexUploads - uploads, 1u);
  ASSERT_EQ(tracked_->LastDamage().size(), 4u);
  const SDL_Rect image_rect{40, 40, 7, 4};  // where it was and where it is
  EXPECT_NE(std::find(tracked_->LastDamage().begin(), tracked_->LastDamage().end(), image_rect),
            tracked_->LastDamage().end());
  // The boxes: the opaque one alone, the page and the translucent one, the page and the
  // clipped one's visible part. Then the image's rectangle: the page and the image.
  const auto& calls = tracked_->FrameDrawCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].run.scissorEnabled);
  EXPECT_FALSE(calls[0].run.clipEnabled);
  EXPECT_EQ(calls[0].quads, 5);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(calls[i].run.scissorEnabled);
    EXPECT_EQ(calls[i].run.scissor, image_rect);
    EXPECT_EQ(calls[i].quads, 1);
  }
}

TEST_F(DamageTest, ACardThatMovesAPixelIsDrawnFromItsOwnBackground) {
  Scene s;
  s.boxes.push_back({{0, 0, 96, 64}, {0, 0, 0, 255}});       // the page
  s.boxes.push_back({{20, 10, 40, 20}, {0, 0, 0, 255}});     // the card's opaque ground
  s.boxes.push_back({{25, 15, 10, 5}, {250, 250, 250, 255}});  // something on the card
  Step(s, s, "first frame");
  for (int i = 1; i <= 2; ++i) {
    s.boxes[i].r.x += 1;
    s.boxes[i].r.y += 1;
  }
  const auto shaded = tracked_->PixelsShaded();
  Step(s, s, "the card moved");
  // Fills that moved change only the strips they left and entered: the card's ground 59
  // pixels each way (the page where it left, its ground where it came), the box on it 14
  // each way. Drawing the card whole where it is now would shade 911.
  EXPECT_EQ(tracked_->PixelsShaded() - shaded, 146u);
}

// A label's texture is mostly transparent margin: only its visible pixels, and their
// filtered neighbours, are damage when it moves, under either blending.
TEST_F(DamageTest, ATexturesTransparentMarginIsNoDamage) {
  for (bool premultiplied : {false, true}) {
    SCOPED_TRACE(premultiplied);
    SetUp();
    Scene a, b;
    for (Scene* s : {&a, &b}) s->boxes.push_back({{0, 0, 96, 64}, {200, 200, 200, 255}});
    auto label = [&](RecordingBackend& backend) {
      // 20 x 10, visible only in 4 x 2 texels at (8, 4); the margin of a plain texture
      // keeps its colour with alpha 0.
      std::vector<std::uint8_t> rgba;
      for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 20; ++x) {
          const bool ink = x >= 8 && x < 12 && y >= 4 && y < 6;
          const std::uint8_t m = premultiplied ? 0 : 255;
          const std::array<std::uint8_t, 4> p = ink ? std::array<std::uint8_t, 4>{200, 40, 0, 255}
                                                    : std::array<std::uint8_t, 4>{m, m, m, 0};
          rgba.insert(rgba.end(), p.begin(), p.end());
        }
      }
      TexturePtr t = backend.createTextureFromRGBA(20, 10, rgba, AtlasClassText).value();
      if (premultiplied) {
        EXPECT_TRUE(t->SetBlendMode(PremultipliedBlendMode()));
      }
      return t;
    };
    a.images.push_back({label(*tracked_), SDL_Rect{10, 10, 20, 10}});
    b.images.push_back({label(*whole_), SDL_Rect{10, 10, 20, 10}});
    Step(a, b, "first frame");
    for (Scene* s : {&a, &b}) s->images[0].second = SDL_Rect{40, 30, 40, 20};  // moved and scaled
    Step(a, b, "moved");
    // Where it was: its 4 x 2 texels and one more around them; where it is now, the same
    // at twice the size.
    ASSERT_EQ(tracked_->LastDamage().size(), 2u);
    EXPECT_EQ(tracked_->LastDamage()[0], (SDL_Rect{40 + 14, 30 + 6, 12, 8}));
    EXPECT_EQ(tracked_->LastDamage()[1], (SDL_Rect{10 + 7, 10 + 3, 6, 4}));
  }
}

// The test aid that draws every frame whole beside the partial redraw: a pixel that the
// partial redraw left wrong (here one changed behind the backend's back) is found in
// each frame until something draws over it, and told in the log.
TEST_F(DamageTest, TheWholeFrameCheckTellsEveryFrameThatDiffers) {
  std::vector<std::string> log;
  auto previous = SetGuiLogSink([&](std::string_view line) { log.emplace_back(line); });
  tracked_->SetWholeFrameCheck(true);
  Scene s;
  s.boxes.push_back({{0, 0, 96, 64}, {200, 200, 200, 255}});
  s.boxes.push_back({{10, 10, 8, 8}, {255, 0, 0, 255}});
  DrawScene(*tracked_, s);
  EXPECT_EQ(tracked_->WholeFrameChecks().framesCompared, 1u);
  tracked_->ScribbleScene(50, 40, {0, 0, 0, 255});
  s.boxes[1].r.x += 2;
  DrawScene(*tracked_, s);  // drawn where the box left and entered
  DrawScene(*tracked_, s);  // nothing drawn
  s.boxes.push_back({{48, 38, 4, 4}, {0, 0, 255, 255}});
  DrawScene(*tracked_, s);  // over the wrong pixel
  SetGuiLogSink(previous);
  const WholeFrameCheck& check = tracked_->WholeFrameChecks();
  EXPECT_EQ(check.framesCompared, 4u);
  EXPECT_EQ(check.framesDiffering, 2u);
  EXPECT_EQ(check.firstDifference,
            "frame 2: 1 pixels differ from the frame drawn whole, within 50,40 1x1; drawn: 18,10 2x8 10,10 2x8");
  // Each differing frame, and the count at 1, 2 and 4 frames compared.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "partial redraw check: 1 frames compared, 0 differed\n",
                     "partial redraw differs: " + check.firstDifference + "\n",
                     "partial redraw check: 2 frames compared, 1 differed\n",
                     "partial redraw differs: frame 3: 1 pixels differ from the frame drawn whole, within 50,40 1x1; "
                     "drawn: nothing\n",
                     "partial redraw check: 4 frames compared, 2 differed\n",
                 }));
}

TEST(DamageRegionTest, KeepsScatteredRectanglesJoinsOverlapsAndKeepsToItsLimit) {
  DamageRegion region;
  std::vector<SDL_Rect> out;
  // Flakes all over a screen stay apart, in the order they came.
  region.Reset(800, 480);
  std::vector<SDL_Rect> flakes;
  for (int y = 0; y < 480; y += 24) {
    for (int x = (y / 24) % 2 * 9; x < 800; x += 40) flakes.push_back({x, y, 4, 5});
  }
  for (const SDL_Rect& r : flakes) region.Add(r);
  region.Finish(512, out);
  EXPECT_EQ(out, flakes);
  // One that reaches over two joins them, and the join what it then overlaps, also
  // outside the frame and across cells.
  region.Reset(96, 64);
  region.Add({-20, -20, 25, 25});
  region.Add({40, 0, 10, 10});
  region.Add({60, 50, 30, 10});
  region.Add({0, 0, 45, 5});  // over the first two: {-20, -20, 70, 30}
  region.Add({48, 8, 14, 44});  // over that and the third
  region.Add({200, 200, 5, 5});
  region.Finish(512, out);
  EXPECT_EQ(out, (std::vector<SDL_Rect>{{-20, -20, 110, 80}, {200, 200, 5, 5}}));
  // Beyond the limit they are joined until few enough are left, never overlapping, each
  // added rectangle inside one of them.
  for (std::size_t limit : {1u, 7u, 50u}) {
    SCOPED_TRACE(limit);
    region.Reset(800, 480);
    for (const SDL_Rect& r : flakes) region.Add(r);
    region.Finish(limit, out);
    EXPECT_LE(out.size(), limit);
    EXPECT_GE(out.size(), limit == 1 ? 1u : limit / 2);
    EXPECT_TRUE(Disjoint(out));
    for (const SDL_Rect& r : flakes) {
      EXPECT_TRUE(std::any_of(out.begin(), out.end(), [&](const SDL_Rect& o) {
        return r.x >= o.x && r.y >= o.y && r.x + r.w <= o.x + o.w && r.y + r.h <= o.y + o.h;
      }));
    }
  }
}

TEST(DamageRectsTest, MergedRectanglesNeverOverlapAndStayFew) {
  std::vector<SDL_Rect> rects;
  AddDamageRect(rects, {0, 0, 10, 10}, 3);
  AddDamageRect(rects, {5, 5, 10, 10}, 3);  // overlaps: merged
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0], (SDL_Rect{0, 0, 15, 15}));
  AddDamageRect(rects, {50, 0, 5, 5}, 3);
  AddDamageRect(rects, {0, 50, 5, 5}, 3);
  AddDamageRect(rects, {52, 52, 5, 5}, 3);  // a fourth: the two cheapest to join merge
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_TRUE(Disjoint(rects));
  AddDamageRect(rects, {0, 0, 0, 9}, 3);  // empty: ignored
  EXPECT_EQ(rects.size(), 3u);
}

}  // namespace
}  // namespace varnod::gui::glimra
