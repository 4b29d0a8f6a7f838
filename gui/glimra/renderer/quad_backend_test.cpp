// The batching backend's rules, run on the recording backend (same queue, runs, atlas and
// checks as the GLES 2 backend; pixels drawn in memory).
#include <gtest/gtest.h>

#include "gui/glimra/renderer/recording_backend.h"

namespace varnod::gui::glimra {
namespace {

// Recording and rasterising stay on and layers stay off, the defaults of Options, so a test can
// look at the queue, the draw calls and the pixels. The limit of 256 is what the atlas is sized
// against.
std::shared_ptr<RecordingBackend> Make(std::int32_t w = 64, std::int32_t h = 48) {
  RecordingBackend::Options o;
  o.max_texture_size = 256;
  o.output = {w, h};
  return RecordingBackend::Create(o);
}

// Fills w * h pixels with px, four bytes each, and leaves the blend mode and alpha as creation set
// them; a test that needs others changes them on the returned texture.
TexturePtr SolidTexture(RecordingBackend& b, int w, int h, std::array<std::uint8_t, 4> px,
                        RenderTextureAtlasClass cls = AtlasClassDefault) {
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < w * h; ++i) rgba.insert(rgba.end(), px.begin(), px.end());
  return b.createTextureFromRGBA(w, h, rgba, cls).value();
}

using Px = std::array<std::uint8_t, 4>;

TEST(QuadBackendTest, FillRectChecks) {
  auto b = Make();
  const SDL_Rect r{0, 0, 4, 4};
  // The frame size comes from BeginFrame, so a fill before it is an error and not a silent no-op.
  EXPECT_EQ(b->FillRect(&r).error().Message(), "frame size is not set");
  ASSERT_TRUE(b->BeginFrame(64, 48));
  const SDL_Rect empty{0, 0, 0, 4};
  EXPECT_TRUE(b->FillRect(&empty));
  // A null rectangle succeeds without queuing a quad, as do the empty one above and the colour of
  // zero alpha below; the single check that the queue is empty covers all three calls.
  EXPECT_TRUE(b->FillRect(nullptr));
  ASSERT_TRUE(b->SetDrawColor(1, 2, 3, 0));
  EXPECT_TRUE(b->FillRect(&r));
  EXPECT_TRUE(b->Queued().empty());
  ASSERT_TRUE(b->SetDrawColor(1, 2, 3, 4));
  EXPECT_TRUE(b->FillRect(&r));
  EXPECT_EQ(b->Queued().size(), 1u);
  // One bad dimension is enough: the height of 480 is fine, the width of 0 is refused.
  EXPECT_EQ(b->BeginFrame(0, 480).error().Message(), "invalid frame size 0x480");
}

TEST(QuadBackendTest, CopyChecks) {
  auto b = Make();
  ASSERT_TRUE(b->BeginFrame(64, 48));
  const TexturePtr t = SolidTexture(*b, 10, 10, {255, 0, 0, 255});
  EXPECT_EQ(b->Copy(nullptr, nullptr, nullptr).error().Message(), "texture is nil");
  // An empty source succeeds and draws nothing, whereas a source that reaches outside the texture
  // is an error.
  const SDL_Rect zero_w{0, 0, 0, 10};
  EXPECT_TRUE(b->Copy(t.get(), &zero_w, nullptr));
  EXPECT_TRUE(b->Queued().empty());
  // One column too many: x 0 plus width 11 passes the texture's width of 10.
  const SDL_Rect too_wide{0, 0, 11, 10};
  EXPECT_EQ(b->Copy(t.get(), &too_wide, nullptr).error().Message(),
            "invalid source rect [0,0,11,10] for texture size 10x10");
  const SDL_Rect negative{-1, 0, 2, 2};
  EXPECT_FALSE(b->Copy(t.get(), &negative, nullptr));
  // The altered name goes into a copy, so that t itself stays usable for the checks below.
  RenderTexture foreign = *t;
  foreign.glTexture = 99;
  EXPECT_EQ(b->Copy(&foreign, nullptr, nullptr).error().Message(),
            "texture is not allocated from backend mega atlas");
  // With zero alpha the quad could not change any pixel, so it is dropped before the queue; the
  // same call with alpha 255 then adds the one quad.
  ASSERT_TRUE(t->SetAlphaMod(0));
  EXPECT_TRUE(b->Copy(t.get(), nullptr, nullptr));
  EXPECT_TRUE(b->Queued().empty());
  ASSERT_TRUE(t->SetAlphaMod(255));
  EXPECT_TRUE(b->Copy(t.get(), nullptr, nullptr));
  EXPECT_EQ(b->Queued().size(), 1u);
  // A destroyed texture keeps its size but draws like an absent one.
  ASSERT_TRUE(t->Destroy());
  EXPECT_EQ(t->Size(), (std::pair<std::int32_t, std::int32_t>{10, 10}));
  EXPECT_EQ(b->Copy(t.get(), nullptr, nullptr).error().Message(), "texture is nil");
  // Destroying a second time succeeds and changes nothing the caller has to handle.
  EXPECT_TRUE(t->Destroy());
}

TEST(QuadBackendTest, RunsFollowMaterialBlendAndClip) {
  struct Step {
    // kClip and kNoClip queue no quad; they only set the clip that later quads carry. That is why
    // six steps can end in four quads.
    enum Kind { kText, kImage, kSolid, kClip, kNoClip, kPremult } kind;
  };
  struct Case {
    const char* name;
    std::vector<Step::Kind> steps;
    // Expected sizes of the runs in drawing order; their sum is the number of drawing steps.
    std::vector<int> quads_per_run;
  };
  // In the clip case the first text quad has no clip, the next two share one and the last has none
  // again, which gives runs of 1, 2 and 1. Equal quads on either side of a different one are not
  // merged, because that would change the drawing order.
  const Case cases[] = {
      {"two text quads share a run", {Step::kText, Step::kText}, {2}},
      {"a solid quad between splits", {Step::kText, Step::kSolid, Step::kText}, {1, 1, 1}},
      {"another atlas class is another material", {Step::kText, Step::kImage}, {1, 1}},
      {"a clip change splits", {Step::kText, Step::kClip, Step::kText, Step::kText, Step::kNoClip, Step::kText},
       {1, 2, 1}},
      {"premultiplied is another material", {Step::kImage, Step::kPremult, Step::kImage}, {1, 1, 1}},
      {"solid quads batch", {Step::kSolid, Step::kSolid, Step::kSolid}, {3}},
  };
  for (const Case& c : cases) {
    // A new backend for each case keeps the draw calls and atlas of one case out of the next.
    auto b = Make();
    ASSERT_TRUE(b->BeginFrame(64, 48));
    TexturePtr text = SolidTexture(*b, 4, 4, {1, 1, 1, 255}, AtlasClassText);
    TexturePtr image = SolidTexture(*b, 4, 4, {1, 1, 1, 255}, AtlasClassDefault);
    TexturePtr premult = SolidTexture(*b, 4, 4, {1, 1, 1, 255}, AtlasClassDefault);
    // Same atlas class and pixels as `image`, so the blend mode alone has to split the run.
    ASSERT_TRUE(premult->SetBlendMode(PremultipliedBlendMode()));
    ASSERT_TRUE(b->SetDrawColor(9, 9, 9, 255));
    const SDL_Rect clip{1, 1, 10, 10};
    const SDL_Rect r{0, 0, 4, 4};
    for (Step::Kind k : c.steps) {
      switch (k) {
        case Step::kText: ASSERT_TRUE(b->Copy(text.get(), nullptr, &r)); break;
        case Step::kImage: ASSERT_TRUE(b->Copy(image.get(), nullptr, &r)); break;
        case Step::kPremult: ASSERT_TRUE(b->Copy(premult.get(), nullptr, &r)); break;
        case Step::kSolid: ASSERT_TRUE(b->FillRect(&r)); break;
        case Step::kClip: ASSERT_TRUE(b->SetClipRect(&clip)); break;
        case Step::kNoClip: ASSERT_TRUE(b->SetClipRect(nullptr)); break;
      }
    }
    // Draw calls are recorded when the queue is drawn, not when a quad is added, so they are read
    // after Present.
    b->Present();
    std::vector<int> got;
    for (const auto& call : b->FrameDrawCalls()) got.push_back(call.quads);
    EXPECT_EQ(got, c.quads_per_run) << c.name;
  }
}

TEST(QuadBackendTest, ClipCoversPixelCentresInsideTheRectangle) {
  auto b = Make(40, 40);
  ASSERT_TRUE(b->BeginFrame(40, 40));
  ASSERT_TRUE(b->SetDrawColor(0, 0, 0, 255));
  ASSERT_TRUE(b->Clear());
  // The clip spans 10 up to but not including 30. Pixel 10 has its centre at 10.5 and pixel 29 at
  // 29.5, both inside; pixel 30, at 30.5, is out.
  const SDL_Rect clip{10, 10, 20, 20};
  ASSERT_TRUE(b->SetClipRect(&clip));
  ASSERT_TRUE(b->SetDrawColor(255, 255, 255, 255));
  const SDL_Rect all{0, 0, 40, 40};
  ASSERT_TRUE(b->FillRect(&all));
  b->Present();
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool inside = x >= 10 && x <= 29 && y >= 10 && y <= 29;
      ASSERT_EQ(b->Pixel(x, y)[0], inside ? 255 : 0) << x << "," << y;
    }
  }
  // Present does not end the clip; it lasts until SetClipRect(nullptr).
  EXPECT_TRUE(b->IsClipEnabled());
  ASSERT_TRUE(b->SetClipRect(nullptr));
  EXPECT_FALSE(b->IsClipEnabled());
  EXPECT_EQ(b->GetClipRect().w, 20);  // the last rectangle is kept
}

TEST(QuadBackendTest, BlendModes) {
  auto b = Make(4, 1);
  ASSERT_TRUE(b->BeginFrame(4, 1));
  ASSERT_TRUE(b->SetDrawColor(0, 0, 200, 255));
  ASSERT_TRUE(b->Clear());
  // Half-transparent red, straight alpha: 0.5 * red over blue.
  TexturePtr straight = SolidTexture(*b, 1, 1, {255, 0, 0, 128});
  // The same colour premultiplied: 128, 0, 0, 128 blended with (ONE, 1 - alpha).
  TexturePtr premult = SolidTexture(*b, 1, 1, {128, 0, 0, 128});
  ASSERT_TRUE(premult->SetBlendMode(PremultipliedBlendMode()));
  TexturePtr add = SolidTexture(*b, 1, 1, {255, 0, 0, 128});
  ASSERT_TRUE(add->SetBlendMode(SDL_BLENDMODE_ADD));  // blended like mode 1
  TexturePtr none = SolidTexture(*b, 1, 1, {255, 0, 0, 128});
  ASSERT_TRUE(none->SetBlendMode(SDL_BLENDMODE_NONE));
  // One target pixel for each texture, side by side, so that no result blends over another.
  const SDL_Rect d0{0, 0, 1, 1}, d1{1, 0, 1, 1}, d2{2, 0, 1, 1}, d3{3, 0, 1, 1};
  ASSERT_TRUE(b->Copy(straight.get(), nullptr, &d0));
  ASSERT_TRUE(b->Copy(premult.get(), nullptr, &d1));
  ASSERT_TRUE(b->Copy(add.get(), nullptr, &d2));
  ASSERT_TRUE(b->Copy(none.get(), nullptr, &d3));
  b->Present();
  // Alpha 128 is 128/255 = 0.502. Red gives 255 * 0.502 = 128, and the blue below keeps 200 *
  // 0.498 = 99.6, rounded to 100.
  EXPECT_EQ(b->Pixel(0, 0)[0], 128);
  EXPECT_EQ(b->Pixel(0, 0)[2], 100);
  EXPECT_EQ(b->Pixel(1, 0)[0], 128);
  EXPECT_EQ(b->Pixel(1, 0)[2], 100);
  EXPECT_EQ(b->Pixel(2, 0), b->Pixel(0, 0));
  // Without blending the texel replaces the target, its alpha of 128 included.
  EXPECT_EQ(b->Pixel(3, 0), (Px{255, 0, 0, 128}));
}

TEST(QuadBackendTest, VertexBufferGrowsByDoubling) {
  auto b = Make();
  ASSERT_TRUE(b->BeginFrame(64, 48));
  ASSERT_TRUE(b->SetDrawColor(1, 1, 1, 255));
  // Room for 1024 quads: 6 vertices of 14 floats are 336 bytes a quad, and 1024 * 336 = 344064.
  EXPECT_EQ(b->VertexBufferBytes(), 344064u);
  const SDL_Rect r{0, 0, 1, 1};
  // 1500 quads exceed 1024 but fit in 2048, so one doubling is enough. They are alike, so they
  // still form a single run and one draw call.
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(b->FillRect(&r));
  b->Present();
  EXPECT_EQ(b->VertexBufferBytes(), 688128u);
  EXPECT_EQ(b->Counters().quads, 1500u);
  EXPECT_EQ(b->Counters().drawCalls, 1u);
}

TEST(QuadBackendTest, SpaceOfATextureDestroyedWhileQueuedWaitsForTheFlush) {
  auto b = Make();
  ASSERT_TRUE(b->BeginFrame(64, 48));
  TexturePtr t = SolidTexture(*b, 8, 8, {10, 20, 30, 255});
  const SDL_Rect d{0, 0, 8, 8};
  ASSERT_TRUE(b->Copy(t.get(), nullptr, &d));
  // Kept from before Destroy, to compare with where the next texture lands and with the free space
  // after the flush.
  const std::int32_t old_x = t->sourceX, old_y = t->sourceY;
  ASSERT_TRUE(t->Destroy());
  EXPECT_EQ(b->Atlas().DeferredCount(), 1u);
  TexturePtr other = SolidTexture(*b, 8, 8, {99, 99, 99, 255});
  // The queued quad holds only texture coordinates and reads the atlas when it is drawn. Had
  // `other` been given the same place, its upload would have replaced those texels and the quad
  // would show 99s.
  EXPECT_FALSE(other->sourceX == old_x && other->sourceY == old_y);
  b->Present();
  // The queued quad drew the old pixels; the space is free again.
  EXPECT_EQ(b->Pixel(0, 0), (Px{10, 20, 30, 255}));
  EXPECT_EQ(b->Atlas().DeferredCount(), 0u);
  bool back = false;
  for (const SDL_Rect& r : b->Atlas().Pool(AtlasClassDefault)->freeRects) {
    // The freed place is the 8x8 texture plus its one-pixel border: from old_x - 1 to old_x + 9,
    // ten pixels each way. A free rectangle may be larger than that, so the test asks for
    // containment, not equality.
    back = back || (r.x <= old_x - 1 && r.y <= old_y - 1 && r.x + r.w >= old_x + 9 && r.y + r.h >= old_y + 9);
  }
  EXPECT_TRUE(back);
}

TEST(QuadBackendTest, TexturesOutliveTheirBackendSafely) {
  auto b = Make();
  TexturePtr t = SolidTexture(*b, 2, 2, {1, 2, 3, 4});
  // The texture handle is held past both the backend's Destroy and the release of this pointer to
  // it; its own Destroy must still succeed.
  b->Destroy();
  b.reset();
  EXPECT_TRUE(t->Destroy());
}

TEST(QuadBackendTest, ReadPixelsIsTopRowFirst) {
  auto b = Make(4, 4);
  ASSERT_TRUE(b->BeginFrame(4, 4));
  ASSERT_TRUE(b->SetDrawColor(0, 0, 0, 255));
  ASSERT_TRUE(b->Clear());
  ASSERT_TRUE(b->SetDrawColor(255, 0, 0, 255));
  // Red covers only row 1, columns 1 and 2. The read starts at that row and takes two, so the red
  // pixels come first in the result and the black row second, at three bytes a pixel.
  const SDL_Rect top{1, 1, 2, 1};
  ASSERT_TRUE(b->FillRect(&top));
  b->Present();
  const SDL_Rect r{1, 1, 2, 2};
  EXPECT_EQ(b->ReadPixels(r).value(), (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(QuadBackendTest, TextureCreationChecks) {
  auto b = Make();
  EXPECT_EQ(b->createTextureFromRGBA(0, 3, {}, AtlasClassDefault).error().Message(), "invalid texture size 0x3");
  // One byte short of the 2 * 2 * 4 = 16 that the size needs.
  EXPECT_EQ(b->createTextureFromRGBA(2, 2, std::vector<std::uint8_t>(15), AtlasClassDefault).error().Message(),
            "not enough pixel data for 2x2 texture");
  EXPECT_EQ(b->CreateTextureFromSurface(nullptr, AtlasClassDefault).error().Message(), "surface is nil");
  // A surface in another pixel format is converted to RGBA bytes.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 2, 1, 32, SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(s, nullptr);
  // Written as whole 32-bit values because this format is defined by the packed value, whatever
  // the byte order of the machine.
  static_cast<std::uint32_t*>(s->pixels)[0] = 0xFF112233;  // A R G B
  static_cast<std::uint32_t*>(s->pixels)[1] = 0x80445566;
  // A class value of 9 is accepted and the texture lands in the default class.
  TexturePtr t = b->CreateTextureFromSurface(s, static_cast<RenderTextureAtlasClass>(9)).value();
  // Freed before the atlas is read, so the texture must hold its own copy of the pixels.
  SDL_FreeSurface(s);
  EXPECT_EQ(t->atlasClass, AtlasClassDefault);
  EXPECT_EQ(b->AtlasPixel(t->sourceX, t->sourceY), (Px{0x11, 0x22, 0x33, 0xFF}));
  EXPECT_EQ(b->AtlasPixel(t->sourceX + 1, t->sourceY), (Px{0x44, 0x55, 0x66, 0x80}));
  // The one-pixel border repeats the edge pixels.
  EXPECT_EQ(b->AtlasPixel(t->sourceX - 1, t->sourceY - 1), (Px{0x11, 0x22, 0x33, 0xFF}));
  // Two to the right and one down is the border's bottom right corner, as the texture is 2x1.
  EXPECT_EQ(b->AtlasPixel(t->sourceX + 2, t->sourceY + 1), (Px{0x44, 0x55, 0x66, 0x80}));
}

}  // namespace
}  // namespace varnod::gui::glimra
