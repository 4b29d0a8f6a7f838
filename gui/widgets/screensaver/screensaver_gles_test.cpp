// The screensaver's card on the GLES 2 backend under a private Xvfb: drawn from its cached
// layer at several places, it gives the bytes of the same card drawn in place.
#include <gtest/gtest.h>

#include "common/format.h"

#include "gui/glimra/renderer/gles_backend.h"
#include "gui/glimra/test_util.h"
#include "gui/glimra/testing/gl_leaks.h"
#include "gui/glimra/testing/gles_window.h"
#include "gui/widgets/screensaver/screensaver.h"

namespace varnod::gui::widgets::screensaver {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;

constexpr int kW = 800, kH = 480;

// One window and two GL contexts, each with its own backend: one caches layers, the
// other draws everything in place.
class ScreensaverGlesTest : public g::testutil::ToolkitTest {
 protected:
  static void SetUpTestSuite() { display_.Start(); }
  static void TearDownTestSuite() { display_.Stop(); }
  void SetUp() override {
    ToolkitTest::SetUp();
    window_ = g::testing::OpenGlesWindow("screensaver", kW, kH);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    for (Side* s : {&cached_, &direct_}) {
      s->gl = SDL_GL_CreateContext(window_);
      ASSERT_NE(s->gl, nullptr) << SDL_GetError();
      auto b = g::NewGLESRenderBackend(window_);
      ASSERT_TRUE(b) << b.error().Message();
      s->backend = *b;
      s->backend->SetDamageTracking(true);
      s->ctx.SetBackend(s->backend);
    }
    ASSERT_EQ(SDL_GL_MakeCurrent(window_, direct_.gl), 0);
    direct_.backend->SetLayers(false);
    for (Side* s : {&cached_, &direct_}) {
      s->overlay.Create({kW, kH});
      s->overlay.SetData({0, false, "", "", "Принтер-17", 0, ""});
      s->overlay.Configure(true, 1s);
    }
    clock_.Advance(1s);
  }
  void TearDown() override {
    for (Side* s : {&cached_, &direct_}) {
      if (!s->gl) continue;
      SDL_GL_MakeCurrent(window_, s->gl);
      if (s->overlay.Root()) s->overlay.Root()->Free();
      if (s->ctx.HasBackend()) s->ctx.DestroyBackend();
      SDL_GL_DeleteContext(s->gl);
    }
    if (window_) SDL_DestroyWindow(window_);
    ToolkitTest::TearDown();
  }

  struct Side {
    SDL_GLContext gl = nullptr;
    std::shared_ptr<g::QuadBackend> backend;
    g::RenderContext ctx;
    ScreenSaverOverlay overlay;
  };

  // A frame of both screensavers with their cards at `at`; the window's RGB bytes of each.
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> Frames(g::Point2D at) {
    std::vector<std::uint8_t> px[2];
    int i = 0;
    for (Side* s : {&cached_, &direct_}) {
      EXPECT_EQ(SDL_GL_MakeCurrent(window_, s->gl), 0);
      s->overlay.Update(0.016, {kW, kH}, {});
      s->overlay.Root()->Elements[4]->SetPosition(at);
      EXPECT_TRUE(s->ctx.BeginFrame(kW, kH));
      s->ctx.ResetOpacity();
      EXPECT_TRUE(s->ctx.SetDrawColor(0, 0, 0, 255));
      EXPECT_TRUE(s->ctx.Clear());
      s->overlay.Root()->ReDraw(s->ctx);
      auto& out = px[i++];
      s->ctx.PresentWithCapture([&] { out = s->ctx.ReadPixels(SDL_Rect{0, 0, kW, kH}).value(); });
    }
    return {px[0], px[1]};
  }

  static int Differences(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::string* first) {
    if (a.size() != b.size()) return -1;
    int n = 0;
    for (std::size_t i = 0; i < a.size(); i += 3) {
      if (a[i] == b[i] && a[i + 1] == b[i + 1] && a[i + 2] == b[i + 2]) continue;
      if (n++ == 0) {
        *first = common::Sprintf("first at %d,%d: %d %d %d, in place %d %d %d", int(i / 3 % kW), int(i / 3 / kW), a[i],
                                 a[i + 1], a[i + 2], b[i], b[i + 1], b[i + 2]);
      }
    }
    return n;
  }

  static g::testing::GlesSuiteDisplay display_;
  SDL_Window* window_ = nullptr;
  Side cached_, direct_;
};

g::testing::GlesSuiteDisplay ScreensaverGlesTest::display_;

TEST_F(ScreensaverGlesTest, TheCachedCardHasTheBytesOfTheCardDrawnInPlaceWhereverItIs) {
  auto same = [&](g::Point2D at) {
    const auto [got, want] = Frames(at);
    std::string first;
    EXPECT_EQ(Differences(got, want, &first), 0) << at.X << "," << at.Y << " " << first;
  };
  // The first frames lay the card out (its inner grids settle a frame after it) and make
  // its texts and picture.
  same({256.37, 128.62});
  same({256.37, 128.62});
  const auto& counters = cached_.backend->Counters();
  const std::uint64_t rendered = counters.layersRendered;
  EXPECT_GE(rendered, 1u);
  // Fractional places, as the card's drift gives them, its parts rounded to pixels each;
  // within one binary order of magnitude the fractions stay and so does the layer.
  const std::vector<g::Point2D> places = {{257.37, 129.62}, {258.37, 130.62}, {301.37, 200.62}, {386.37, 250.62}};
  for (const g::Point2D& at : places) same(at);
  EXPECT_EQ(counters.layersRendered, rendered);
  EXPECT_EQ(counters.layersReused, places.size());
  EXPECT_EQ(direct_.backend->Counters().layersRendered, 0u);
  // Elsewhere a part may round the other way: whether drawn again or not, the same bytes.
  for (const g::Point2D& at : {g::Point2D{3.37, 301.62}, g::Point2D{100.5, 20.5}, g::Point2D{0, 0}}) same(at);
  // New texts: drawn into the layer again.
  for (Side* s : {&cached_, &direct_}) s->overlay.SetData({0, false, "", "", "Другой принтер", 0, ""});
  const std::uint64_t before = counters.layersRendered;
  same({140.37, 90.62});
  EXPECT_EQ(counters.layersRendered, before + 1);
}

}  // namespace
}  // namespace varnod::gui::widgets::screensaver
