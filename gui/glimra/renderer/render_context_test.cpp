/*
 * Checks RenderContext's opacity stack, its answers without a backend and the limits of
 * ReadPixels, then backend identities and the texture helpers. A RecordingBackend supplies the
 * output size where one is needed. Each case builds its own objects.
 */
#include "gui/glimra/renderer/render_context.h"

#include <cmath>

#include <gtest/gtest.h>

#include "gui/glimra/renderer/recording_backend.h"

namespace varnod::gui::glimra {
namespace {

TEST(RenderContextTest, OpacityStack) {
  RenderContext ctx;
  EXPECT_EQ(ctx.CurrentOpacity(), 1.0);
  ctx.PushOpacity(0.5);
  ctx.PushOpacity(0.5);
  // Halves multiply exactly in binary floating point, so plain equality is enough here.
  EXPECT_EQ(ctx.CurrentOpacity(), 0.25);
  ctx.PopOpacity();
  EXPECT_EQ(ctx.CurrentOpacity(), 0.5);
  ctx.PushOpacity(std::nan(""));
  EXPECT_EQ(ctx.CurrentOpacity(), 0.5);
  ctx.PushOpacity(2);
  EXPECT_EQ(ctx.CurrentOpacity(), 0.5);
  // The -1 is clamped to 0, which makes the whole product 0 whatever lies below it on the stack.
  ctx.PushOpacity(-1);
  EXPECT_EQ(ctx.CurrentOpacity(), 0.0);
  ctx.ResetOpacity();
  EXPECT_EQ(ctx.CurrentOpacity(), 1.0);
  ctx.PopOpacity();  // empty: nothing happens
  EXPECT_EQ(ctx.CurrentOpacity(), 1.0);
}

TEST(RenderContextTest, WithoutABackend) {
  RenderContext ctx;
  const SDL_Rect r{0, 0, 1, 1};
  EXPECT_EQ(ctx.FillRect(&r).error().Message(), "render backend is nil");
  EXPECT_EQ(ctx.BeginFrame(1, 1).error().Message(), "render backend is nil");
  EXPECT_EQ(ctx.GetOutputSize().error().Message(), "render backend is nil");
  EXPECT_EQ(ctx.ReadPixels(r).error().Message(), "render backend is nil");
  EXPECT_FALSE(ctx.HasBackend());
  EXPECT_EQ(ctx.BackendID(), 0u);
  EXPECT_FALSE(ctx.IsClipEnabled());
  EXPECT_EQ(ctx.GetClipRect().w, 0);
  bool called = false;
  // Without a backend the capture callback must not run, since there is no frame to capture.
  ctx.PresentWithCapture([&] { called = true; });
  ctx.Present();
  EXPECT_FALSE(called);
  ctx.DestroyBackend();
}

TEST(RenderContextTest, ReadPixelsBounds) {
  RecordingBackend::Options o;
  // One row more than 4096 x 4096, so the full output lies within the bounds yet exceeds the pixel
  // limit by 4,096 and tests that limit alone.
  o.output = {4096, 4097};
  o.max_texture_size = 16;
  auto backend = RecordingBackend::Create(o);
  RenderContext ctx;
  ctx.SetBackend(backend);
  EXPECT_NE(ctx.BackendID(), 0u);
  struct Case {
    SDL_Rect r;
    bool ok;
  };
  const Case cases[] = {
      {{4095, 0, 1, 1}, true},
      {{4095, 0, 2, 1}, false},
      {{-1, 0, 1, 1}, false},
      {{0, 0, 0, 1}, false},
      {{0, 0, 4096, 4096}, true},
      {{0, 0, 4096, 4097}, false},  // 16,781,312 pixels
      {{0x7FFFFFFF, 0, 1, 1}, false},
      {{1, 1, 0x7FFFFFFF, 1}, false},
  };
  ASSERT_TRUE(ctx.BeginFrame(4, 4));  // the bounds are the output's, not the frame's
  for (const Case& c : cases) {
    auto got = ctx.ReadPixels(c.r);
    EXPECT_EQ(got.has_value(), c.ok) << c.r.x << "," << c.r.y << " " << c.r.w << "x" << c.r.h;
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "Capture rectangle is outside the frame or too large.");
    }
  }
}

TEST(RenderContextTest, BackendIdentitiesAreNeverReused) {
  auto a = RecordingBackend::Create();
  const auto id = a->BackendID();
  // Freed before the second backend is made, so its address may be handed out again; an identity
  // taken from the address could then repeat.
  a.reset();
  auto b = RecordingBackend::Create();
  EXPECT_NE(b->BackendID(), id);
  EXPECT_NE(b->BackendID(), 0u);
}

TEST(RenderContextTest, AbsentTextureNeutralValues) {
  EXPECT_EQ(TextureBlendMode(nullptr), SDL_BLENDMODE_BLEND);
  EXPECT_EQ(TextureAlphaMod(nullptr), 255);
  EXPECT_EQ(TextureColorMod(nullptr), (std::array<std::uint8_t, 3>{255, 255, 255}));
  EXPECT_TRUE(DestroyTexture(nullptr));
  RenderTexture t;
  EXPECT_EQ(t.Size(), (std::pair<std::int32_t, std::int32_t>{0, 0}));
  int calls = 0;
  t.width = 3;
  t.height = 4;
  t.glTexture = 7;
  // Fails on the first call and succeeds afterwards, to show that a failed Destroy can be
  // repeated.
  t.destroyFn = [&](RenderTexture&) -> common::Status {
    if (++calls == 1) return common::Fail(kRenderError, "busy");
    return common::Ok();
  };
  EXPECT_FALSE(t.Destroy());
  EXPECT_EQ(t.glTexture, 7u);  // a failing callback changes nothing
  EXPECT_TRUE(t.Destroy());
  EXPECT_EQ(t.glTexture, 0u);
  // The callback was dropped after its success, so this call succeeds without reaching it and the
  // count stays at 2.
  EXPECT_TRUE(t.Destroy());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(t.Size(), (std::pair<std::int32_t, std::int32_t>{3, 4}));
}

}  // namespace
}  // namespace varnod::gui::glimra
