/*
 * Drives buttons with synthetic press, move and release events and checks two results: the order
 * in which callbacks fire and what a draw leaves in the backend's frame. Callbacks append words to
 * one shared log, so a test compares a whole press with a single list, and hold times come from
 * advancing the fixture's clock instead of sleeping. The drawing tests set fields, draw, then
 * inspect quads, textures, pixels and the texture cache's reference counts. The last two tests
 * call the rasteriser and the nine-slice function without a button.
 */
#include "gui/glimra/button.h"

#include "gui/glimra/separator.h"
#include "gui/glimra/test_util.h"

namespace varnod::gui::glimra {
namespace {

using testutil::Px;
using testutil::ToolkitTest;

class ButtonTest : public ToolkitTest {
 protected:
  // The default box spans x 100 to 200 and y 100 to 150; the event coordinates in the press tests
  // rely on it.
  std::shared_ptr<Button> Make(Point2D pos = {100, 100}, Point2D size = {100, 50}) {
    auto b = std::make_shared<Button>();
    b->Position = pos;
    b->Size = size;
    b->Color_ = Color{0, 0, 255, 255};
    b->OnClickEvent = [this](Button&) { log.push_back("click"); };
    b->OnPressStart = [this](Button&) { log.push_back("start"); };
    b->OnPressEnd = [this](Button&) { log.push_back("end"); };
    return b;
  }
  void Send(Button& b, std::uint8_t type, double x, double y, bool* consumed = nullptr) {
    SimpleInputEvent e = Event(type, x, y);
    b.ProcessInputEvent(e);
    if (consumed) *consumed = e.Consumed;
  }
  std::vector<std::string> log;
};

TEST_F(ButtonTest, ClickRule) {
  struct Case {
    const char* name;
    double release_dx;
    std::chrono::milliseconds held;
    bool click;
  };
  // Both limits are exclusive: 299 ms and 99 px click, 300 ms and 100 px do not. The press is at x
  // 110, so the 99 px release lands at 209, past the right edge at 200, and still clicks, no move
  // event having come in between.
  const Case cases[] = {
      {"50 px within 200 ms", 50, 200ms, true},
      {"held 400 ms", 50, 400ms, false},
      {"held just under 300 ms", 0, 299ms, true},
      {"held 300 ms", 0, 300ms, false},
      {"released 100 px away", 100, 10ms, false},
      {"released 99 px away, outside the box", 99, 10ms, true},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so the words of the previous case must go first.
    log.clear();
    auto b = Make();
    Send(*b, EventPress, 110, 120);
    clock_.Advance(c.held);
    bool consumed = false;
    Send(*b, EventRelease, 110 + c.release_dx, 120, &consumed);
    EXPECT_TRUE(consumed) << c.name;
    if (c.click) {
      EXPECT_EQ(log, (std::vector<std::string>{"start", "click", "end"})) << c.name;
    } else {
      EXPECT_EQ(log, (std::vector<std::string>{"start", "end"})) << c.name;
    }
  }
}

TEST_F(ButtonTest, LeavingTheBoxEndsThePressWithoutAClick) {
  auto b = Make();
  Send(*b, EventPress, 110, 120);
  // x 300 is past the right edge at 200, so this move ends the press. The release returns to the
  // starting point with no time elapsed, within both click limits, yet adds neither a click nor a
  // second end.
  Send(*b, EventMove, 300, 120);
  Send(*b, EventRelease, 110, 120);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "end"}));
}

TEST_F(ButtonTest, PassthroughClicksButLeavesEventsUnconsumed) {
  auto b = Make();
  b->Passthrough = true;
  // Starts true so that the check after the press cannot pass on the initial value.
  bool consumed = true;
  Send(*b, EventPress, 110, 120, &consumed);
  EXPECT_FALSE(consumed);
  Send(*b, EventRelease, 110, 120, &consumed);
  EXPECT_FALSE(consumed);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "click", "end"}));
}

TEST_F(ButtonTest, AnInnerElementConsumingAMoveCancelsThePress) {
  class Grabber : public Separator {
   public:
    void ProcessInputEvent(SimpleInputEvent& e) override {
      // Only moves are taken, so the press still starts the button. The later move to x 130 stays
      // inside the box, which leaves this consumption as the reason the press ends.
      if (e.Type == EventMove) e.Consumed = true;
    }
  };
  auto b = Make();
  b->Element_ = std::make_shared<Grabber>();
  b->SetSize(b->Size);
  b->SetPosition(b->Position);
  Send(*b, EventPress, 110, 120);
  Send(*b, EventMove, 130, 120);
  Send(*b, EventRelease, 130, 120);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "end"}));
}

TEST_F(ButtonTest, DisablingDuringAPressEndsItFirst) {
  auto b = Make();
  b->OnDisabled = [this](bool d, Button&) { log.push_back(d ? "disabled" : "enabled"); };
  Send(*b, EventPress, 110, 120);
  b->SetDisabled(true);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "end", "disabled"}));
  // A disabled button starts no press, so the log keeps its three entries.
  Send(*b, EventPress, 110, 120);
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(ButtonTest, RadiusAndOutlineGeometry) {
  auto b = Make({0, 0}, {40, 20});
  b->CornerRadius = 50;
  // The radius is cut to the largest n whose template of 2n + 1 pixels fits the short side: 2 * 9
  // + 1 = 19 fits in 20, while 10 would need 21.
  EXPECT_EQ(b->normalizedCornerRadius(40, 20), 9);
  b->Border = ButtonBorder{3, Color{255, 255, 255, 255}};
  Draw(b);
  // The outline is nine slices over 40 x 20; the fill nine slices over 34 x 14 with radius 6.
  const auto& quads = backend_->FrameQuads();
  ASSERT_EQ(quads.size(), 18u);
  // Skips the outline's nine quads, then takes the middle one of the fill's nine. It starts after
  // the 3 px outline and the 6 px corner, at 9, and is 34 - 2 * 6 = 22 wide.
  const QuadCmd& fill_center = quads[9 + 4];
  EXPECT_EQ(fill_center.pos[0], 3 + 6);
  EXPECT_EQ(fill_center.pos[1], 3 + 6);
  EXPECT_EQ(fill_center.pos[2] - fill_center.pos[0], 34 - 12);
  EXPECT_EQ(b->BorderTexture()->width, 19);
  EXPECT_EQ(b->BackgroundTexture()->width, 13);
  // The middle of the button is the fill colour, the edge the outline colour.
  EXPECT_EQ(At(20, 10), (Px{0, 0, 255, 255}));
  EXPECT_EQ(At(20, 1), (Px{255, 255, 255, 255}));
  EXPECT_LT(At(0, 0)[0], 128);  // the anti-aliased corner lets the black background through
}

TEST_F(ButtonTest, TransparentColourDrawsOnlyTheInnerElement) {
  auto b = Make({0, 0}, {40, 20});
  // Alpha 0 suppresses the outline as well, although the outline's own colour is opaque.
  b->Color_ = Color{1, 2, 3, 0};
  b->Border = ButtonBorder{2, Color{255, 255, 255, 255}};
  b->Element_ = NewSimpleRect({}, {}, Color{9, 9, 9, 255});
  Draw(b);
  ASSERT_EQ(backend_->FrameQuads().size(), 1u);
  EXPECT_EQ(b->Element_->GetSize(), (Point2D{40, 20}));
}

TEST_F(ButtonTest, ButtonsShareOneTexturePerRadiusAndColour) {
  auto a = Make({0, 0}, {60, 30});
  auto b = Make({0, 40}, {60, 30});
  a->CornerRadius = b->CornerRadius = 8;
  Draw(ElementList{a, b});
  ASSERT_NE(a->BackgroundTexture(), nullptr);
  EXPECT_EQ(a->BackgroundTexture(), b->BackgroundTexture());
  // Radius 8 needs 17 pixels and the height is 30, so it enters the key unreduced.
  const buttonBackgroundTextureKey key{ctx_.BackendID(), 8, Color{0, 0, 255, 255}};
  EXPECT_EQ(ButtonTextureRefCount(key), 2);
  EXPECT_EQ(a->BackgroundTexture()->atlasClass, AtlasClassRounded);
  // The old reference is given back at once, without waiting for the next draw.
  b->UpdateColors(255, 0, 0, 255);
  EXPECT_EQ(ButtonTextureRefCount(key), 1);
  a->Free();
  EXPECT_EQ(ButtonTextureRefCount(key), 0);
  // The whole frame of two buttons is two runs at most: one material.
  Draw(ElementList{b});
  EXPECT_EQ(backend_->FrameDrawCalls().size(), 1u);
}

TEST_F(ButtonTest, OpacityFadesTheTexturesAndZeroDrawsNothing) {
  auto b = Make({0, 0}, {60, 30});
  b->CornerRadius = 8;
  b->SetOpacity(0.5);
  Draw(b);
  ASSERT_FALSE(backend_->FrameQuads().empty());
  // 255 * 0.5 is 127.5, which rounds away from zero to 128, as in scaleAlpha.
  EXPECT_NEAR(backend_->FrameQuads()[0].color[3], 128 / 255.0, 1e-6);
  b->SetOpacity(0);
  Draw(b);
  EXPECT_TRUE(backend_->FrameQuads().empty());
}

TEST_F(ButtonTest, RoundedTemplateIsSymmetric) {
  const NRGBA t = createRoundedTemplateNRGBA(4, Color{10, 20, 30, 255}).value();
  ASSERT_EQ(t.width, 9);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 9; ++x) {
      EXPECT_EQ(t.At(x, y)[3], t.At(8 - x, y)[3]);
      EXPECT_EQ(t.At(x, y)[3], t.At(x, 8 - y)[3]);
    }
  }
  EXPECT_EQ(t.At(4, 4)[3], 255);
  EXPECT_EQ(t.At(4, 0)[3], 255);  // the straight edge
  EXPECT_LT(t.At(0, 0)[3], 64);
}

TEST_F(ButtonTest, NineSliceChecks) {
  auto tex = backend_->createTextureFromRGBA(5, 5, std::vector<std::uint8_t>(100, 255), AtlasClassRounded).value();
  const SDL_Rect tiny{0, 0, 4, 10};
  EXPECT_EQ(drawNineSliceRoundedTexture(ctx_, tex.get(), &tiny, 2).error().Message(),
            "destination size 4x10 is too small for radius 2");
  // The same undersized rectangle is passed, so this also shows that the null check comes before
  // the size check.
  EXPECT_EQ(drawNineSliceRoundedTexture(ctx_, nullptr, &tiny, 2).error().Message(),
            "context, texture, or destination is nil");
  EXPECT_EQ(createRoundedTexture(ctx_, 0, Color{}).error().Message(), "invalid radius 0");
}

}  // namespace
}  // namespace varnod::gui::glimra
