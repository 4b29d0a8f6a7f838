/*
 * Checks text layout and drawing at two levels. The line functions are called directly with an
 * opened face, while whole `Text` elements are drawn through the fixture's backend and judged by
 * the quads of the last frame, the texture they hold and the offset they report. Expected widths
 * are measured with the same face rather than written as numbers, so the cases don't depend on the
 * font's exact metrics. The marquee cases run on a clock moved by hand: a scroll begins at a
 * `Draw`, so each `Advance` counts from the draw before it.
 */
#include "gui/glimra/text.h"

#include "gui/glimra/redraw.h"
#include "gui/glimra/test_util.h"

namespace varnod::gui::glimra {
namespace {

using testutil::ToolkitTest;

// `font_` is opened from the preset that `Make` gives its elements, at scale 1, so `Width` yields
// the same pixels as the elements' own measuring.
class TextTest : public ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    font_ = openFontFromPreset(&Regular(20), 1).value();
  }
  int Width(std::string_view s) { return measureTextWidth(font_, s); }
  // Fills the fields directly instead of calling the setters. A marquee is armed by `SetFitMode`,
  // so the marquee cases call that on the result instead of passing the mode here.
  std::shared_ptr<Text> Make(std::string value, Point2D size, TextFitMode mode = TextFitEllipsis) {
    auto t = std::make_shared<Text>();
    t->Value = std::move(value);
    t->Preset = &Regular(20);
    t->Color_ = Color{255, 255, 255, 255};
    t->Size = size;
    t->FitMode = mode;
    return t;
  }
  openTypeLayoutFont font_;
};

// "\r\n" has to count as one break, or "a\r\nb" would gain an empty line in the middle. Ellipsis
// mode keeps the breaks; the marquee has a single line and turns them into blanks.
TEST_F(TextTest, LineBreaksNormalise) {
  EXPECT_EQ(normalizeMultilineText("a\r\nb\rc\nd"), "a\nb\nc\nd");
  auto lines = resolveRenderLines(font_, "a\r\nb", TextFitEllipsis, 500).value();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  lines = resolveRenderLines(font_, "a\r\nb\rc", TextFitMarquee, 500).value();
  EXPECT_EQ(lines, (std::vector<std::string>{"a b c"}));
  EXPECT_TRUE(resolveRenderLines(font_, "", TextFitWrap, 500).value().empty());
  EXPECT_EQ(resolveRenderLines(openTypeLayoutFont{}, "x", TextFitWrap, 5).error().Message(), "layout font is nil");
}

TEST_F(TextTest, Ellipsis) {
  const std::string line = "The quick brown fox jumps";
  EXPECT_EQ(fitLineWithEllipsis(font_, line, Width(line)).value(), line);
  // The limit is the width of the expected result itself, so this also pins that a line exactly as
  // wide as the limit is accepted.
  const std::string cut = fitLineWithEllipsis(font_, line, Width("The quick...")).value();
  EXPECT_EQ(cut, "The quick...");
  // With no room for even the three dots the result is an empty string, not an error.
  EXPECT_EQ(fitLineWithEllipsis(font_, line, Width("...") - 1).value(), "");
  EXPECT_EQ(fitLineWithEllipsis(font_, line, 0).value(), "");
  // Below one pixel nothing is cut.
  EXPECT_EQ(resolveRenderLines(font_, line, TextFitEllipsis, 0).value(), (std::vector<std::string>{line}));
}

TEST_F(TextTest, WordWrap) {
  const int w = Width("hello world");
  struct Case {
    const char* name;
    std::string line;
    int width;
    std::vector<std::string> want;
  };
  // `w` fits "hello world" exactly, and the blanks at a break belong to neither line. In the "WW"
  // case each line still takes one character although it is too wide; without that rule wrapping
  // could not advance.
  const Case cases[] = {
      {"breaks after the last blank", "hello world again", w, {"hello world", "again"}},
      {"drops leading blanks of the next line", "hello world    again", w, {"hello world", "again"}},
      {"a long word breaks where it stops fitting", "abcdefghijklmnop", Width("abcdefgh"), {"abcdefgh", "ijklmnop"}},
      {"a character wider than the width stands alone", "WW", Width("W") - 1, {"W", "W"}},
      {"blanks only stay", "   ", w, {"   "}},
      {"an empty line stays", "", w, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapLineToWidth(font_, c.line, c.width).value(), c.want) << c.name;
  }
  // The value is split at its breaks before each part is wrapped, so the empty middle line
  // survives.
  EXPECT_EQ(resolveRenderLines(font_, "a\n\nb", TextFitWrap, w).value(), (std::vector<std::string>{"a", "", "b"}));
}

TEST_F(TextTest, Sizes) {
  auto t = Make("hello hello", {0, 0});
  const Point2D one = t->GetSuggestedSize();
  EXPECT_EQ(one.X, Width("hello hello"));
  EXPECT_GT(one.Y, 20);
  // Mode 0 measures uncut lines, so the width can exceed the given width.
  EXPECT_EQ(t->GetPreferredSizeForWidth(10).X, one.X);
  // The element keeps its last preferred size. Changing the mode and width here, and writing
  // `Value` without its setter below, would expose a stale size if the cache did not compare them.
  t->SetFitMultiline(true);
  const Point2D wrapped = t->GetPreferredSizeForWidth(Width("hello") + 2);
  EXPECT_EQ(wrapped.Y, 2 * one.Y);
  EXPECT_LE(wrapped.X, Width("hello") + 2);
  t->Value = "a\nb\nc";
  EXPECT_EQ(t->GetPreferredSize().Y, 3 * one.Y);
  // Two ways to have nothing to show: no preset with the text "x", then a valid preset with an
  // empty text.
  for (auto* preset : {static_cast<const TextPreset*>(nullptr), &Regular(20)}) {
    auto empty = Make(preset ? "" : "x", {100, 100});
    empty->Preset = preset;
    EXPECT_EQ(empty->GetSuggestedSize(), (Point2D{0, 0}));
    EXPECT_EQ(empty->GetPreferredSize(), (Point2D{0, 0}));
    Draw(empty);
    EXPECT_TRUE(backend_->FrameQuads().empty());
  }
}

TEST_F(TextTest, CustomLineHeight) {
  // A copy, so the changes below don't reach the preset shared by the other cases.
  TextPreset p = Regular(20);
  p.HasCustomLineHeight = true;
  p.LineHeightPx = 28.5;
  EXPECT_EQ(openFontFromPreset(&p, 1).value().lineAdvance, 29);
  // `LineHeightPx` still holds 28.5 here; without the flag it must be ignored.
  p.HasCustomLineHeight = false;
  EXPECT_EQ(openFontFromPreset(&p, 1).value().lineAdvance, font_.lineAdvance);
  EXPECT_EQ(openFontFromPreset(nullptr, 1).error().Message(), "text preset is nil");
  p.Font = {};
  EXPECT_EQ(openFontFromPreset(&p, 1).error().Message(), "text preset has empty font bytes");
}

TEST_F(TextTest, DrawsAlignedAndReusesItsTexture) {
  auto t = Make("Hi", {200, 60});
  t->Horizontal = AlignRight;
  t->Vertical = AlignBottom;
  t->Position = {10, 10};
  Draw(t);
  ASSERT_EQ(backend_->FrameQuads().size(), 1u);
  const QuadCmd& q = backend_->FrameQuads()[0];
  // The box spans x from 10 to 210 and y from 10 to 70. Horizontal alignment is rendered into the
  // box-wide texture, while vertical alignment only moves the quad.
  EXPECT_EQ(q.pos[2], 210);  // right edge on the box's right edge (the canvas is the box width)
  EXPECT_EQ(q.pos[5], 70);  // one line, the canvas' height, at the bottom of the box
  EXPECT_EQ(t->Texture()->atlasClass, AtlasClassText);
  const TexturePtr first = t->Texture();
  t->SetOpacity(0.5);
  t->SetVerticalAlign(AlignTop);
  t->Position = {20, 20};
  Draw(t);
  EXPECT_EQ(t->Texture(), first);  // opacity, vertical alignment and position shape no pixels
  // Opacity is rounded to a byte: 0.5 · 255 = 127.5 becomes 128, which this tolerance tells apart
  // from a plain 0.5.
  EXPECT_NEAR(backend_->FrameQuads()[0].color[3], 128 / 255.0, 1e-6);
  t->SetColor(255, 0, 0, 255);
  t->SetOpacity(1);
  Draw(t);
  EXPECT_NE(t->Texture(), first);
  // Some pixels of the glyphs are the text colour.
  bool red = false;
  // The box now starts at (20, 20) and ends at x = 220, so the search covers the right end of the
  // first line.
  for (int y = 20; y < 50 && !red; ++y) {
    for (int x = 150; x < 220 && !red; ++x) red = At(x, y)[0] > 200 && At(x, y)[1] < 50;
  }
  EXPECT_TRUE(red);
}

TEST_F(TextTest, BoxesThatRoundToNothingAndInvisibleTextDrawNothing) {
  // A width of 0.4 rounds to 0 pixels; the second pair has a proper box but zero opacity.
  for (auto [size, opacity] : {std::pair{Point2D{0.4, 30}, 1.0}, {Point2D{100, 30}, 0.0}}) {
    auto t = Make("x", size);
    t->SetOpacity(opacity);
    Draw(t);
    EXPECT_TRUE(backend_->FrameQuads().empty());
  }
  auto t = Make("x", {100, 30});
  // An opacity that is not a number counts as fully opaque.
  t->SetOpacity(std::nan(""));
  Draw(t);
  ASSERT_EQ(backend_->FrameQuads().size(), 1u);
  EXPECT_EQ(backend_->FrameQuads()[0].color[3], 1.0f);
}

TEST_F(TextTest, ABoxOneLineHighShowsTheFirstLine) {
  auto t = Make("one\ntwo\nthree", {200, static_cast<double>(font_.lineAdvance)});
  Draw(t);
  ASSERT_EQ(backend_->FrameQuads().size(), 1u);
  const QuadCmd& q = backend_->FrameQuads()[0];
  EXPECT_EQ(q.pos[5] - q.pos[1], font_.lineAdvance);
  // The texture holds all three lines although the quad is one line high, so the cut is made when
  // drawing.
  EXPECT_EQ(t->Texture()->height, 3 * font_.lineAdvance);
}

TEST_F(TextTest, UnderlineThickness) {
  // The second row appears at a width of 320, and narrow lines keep at least one. The baseline is
  // row 3, and row 4 is filled in each case.
  for (auto [width, rows] : {std::pair{400, 2}, {100, 1}, {319, 1}, {320, 2}}) {
    NRGBA canvas(500, 10);
    drawTextUnderline(canvas, 0, 3, width, Color{1, 2, 3, 255});
    int filled = 0;
    for (int y = 0; y < 10; ++y) filled += canvas.At(0, y)[3] == 255;
    EXPECT_EQ(filled, rows) << width;
    EXPECT_EQ(canvas.At(0, 4)[3], 255);
    EXPECT_EQ(canvas.At(width - 1, 4)[3], 255);
    if (width < 500) {
      EXPECT_EQ(canvas.At(width, 4)[3], 0);
    }
  }
}

TEST_F(TextTest, AHugeBoxIsRefusedInsteadOfAllocated) {
  auto t = Make("x", {1e12, 30});
  Draw(t);
  EXPECT_TRUE(backend_->FrameQuads().empty());
  ASSERT_EQ(failures_->size(), 1u);
  // `rfind` with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ((*failures_)[0].rfind("Failed to prepare text texture: text canvas", 0), 0u);
}

TEST_F(TextTest, FacesAreParsedOncePerFontAndSize) {
  // Taken after `SetUp` has opened the face, so twenty elements with different texts must add
  // nothing to the count.
  const auto before = FontFacesOpened();
  for (int i = 0; i < 20; ++i) {
    auto t = Make("row " + std::to_string(i), {200, 30});
    Draw(t);
  }
  EXPECT_EQ(FontFacesOpened(), before);
}

class MarqueeTest : public TextTest {
 protected:
  // A text 300 px wider than its box.
  std::shared_ptr<Text> Wide() {
    // Growing to at least 400 px leaves a box at least 100 px wide after the 300 are taken off.
    std::string value = "marquee";
    while (Width(value) < 400) value += " marquee";
    auto t = Make(value, {static_cast<double>(Width(value) - 300), 30});
    t->SetFitMode(TextFitMarquee);
    return t;
  }
};

TEST_F(MarqueeTest, TextThatFitsStaysPut) {
  auto t = Make("short", {300, 30});
  t->SetFitMode(TextFitMarquee);
  Draw(t);
  clock_.Advance(5s);
  Draw(t);
  EXPECT_EQ(t->MarqueeOffset(), 0);
  auto press = Event(EventPress, 5, 5);
  t->ProcessInputEvent(press);
  auto move = Event(EventMove, 50, 5);
  t->ProcessInputEvent(move);
  EXPECT_FALSE(move.Consumed);
  EXPECT_EQ(backend_->FrameQuads().size(), 1u);  // no indicators
}

// The scroll range has to come from the rounded box. Taken from the raw size it would be 0.4 px,
// and the marquee would keep asking for frames to move nowhere visible.
TEST_F(MarqueeTest, ABoxThatRoundsToTheTextsWidthNeitherScrollsNorAsksForFrames) {
  auto t = Make("short", {Width("short") - 0.4, 30});  // drawn exactly as wide as the text
  t->SetFitMode(TextFitMarquee);
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(2s);
    (void)redraw::TakeDue(clock_.Now());
    Draw(t);
  }
  EXPECT_EQ(t->MarqueeOffset(), 0);
  EXPECT_FALSE(redraw::Pending());
  EXPECT_FALSE(redraw::NextDeadline().has_value());
}

TEST_F(MarqueeTest, ScrollsToTheEndInTimeAndRests) {
  auto t = Wide();
  Draw(t);  // the first scroll starts at the frame after SetFitMode
  EXPECT_TRUE(t->MarqueeScrolling());
  EXPECT_EQ(t->Texture()->width - t->Size.X, 300);
  // 11.25 s is 1.5 · 300 / 40: smoothstep peaks at 1.5 times its mean speed, so the fastest moment
  // runs at 40 px/s.
  clock_.Advance(5625ms);  // half of 11.25 s: smoothstep is at the middle
  Draw(t);
  EXPECT_NEAR(t->MarqueeOffset(), 150, 0.5);
  EXPECT_EQ(backend_->FrameQuads().size(), 3u);  // text and both indicators
  clock_.Advance(5625ms);
  Draw(t);
  EXPECT_EQ(t->MarqueeOffset(), 300);
  EXPECT_FALSE(t->MarqueeScrolling());
  EXPECT_EQ(backend_->FrameQuads().size(), 2u);  // only the start indicator
  // The rest at either end lasts one second, checked on both sides of the limit.
  clock_.Advance(999ms);
  Draw(t);
  EXPECT_FALSE(t->MarqueeScrolling());
  clock_.Advance(1ms);
  Draw(t);
  EXPECT_TRUE(t->MarqueeScrolling());  // and back
  clock_.Advance(11250ms);
  Draw(t);
  EXPECT_EQ(t->MarqueeOffset(), 0);
}

TEST_F(MarqueeTest, StartIndicatorAppearsPastTwentyPixels) {
  auto t = Wide();
  Draw(t);
  EXPECT_EQ(backend_->FrameQuads().size(), 2u);  // text and the end indicator
  // Smoothstep: 3q² − 2q³ = 20/300 at q ≈ 0.156.
  clock_.Advance(std::chrono::milliseconds(static_cast<int>(11250 * 0.16)));
  Draw(t);
  // At q = 0.16 the offset is 300 · (3 · 0.0256 − 2 · 0.004096) ≈ 20.6 px, just past the
  // threshold.
  EXPECT_GT(t->MarqueeOffset(), 20);
  EXPECT_EQ(backend_->FrameQuads().size(), 3u);
}

TEST_F(MarqueeTest, DraggingMovesTheTextAndPausesTheScroll) {
  auto t = Wide();
  t->Position = {0, 0};
  Draw(t);
  auto press = Event(EventPress, 100, 10);
  t->ProcessInputEvent(press);
  EXPECT_FALSE(press.Consumed);
  // Four pixels are too few to decide whether this is a drag, so the event stays free for others.
  auto small = Event(EventMove, 96, 10);
  t->ProcessInputEvent(small);
  EXPECT_FALSE(small.Consumed);
  // 40 px across against 2 down decides for the marquee. The offset counts from the press, 100 −
  // 60 = 40, so the undecided first pixels are not lost.
  auto drag = Event(EventMove, 60, 12);
  t->ProcessInputEvent(drag);
  EXPECT_TRUE(drag.Consumed);
  EXPECT_EQ(t->MarqueeOffset(), 40);
  // The release applies its own last 10 px before the pause begins.
  auto release = Event(EventRelease, 50, 12);
  t->ProcessInputEvent(release);
  EXPECT_EQ(t->MarqueeOffset(), 50);
  clock_.Advance(999ms);
  Draw(t);
  EXPECT_FALSE(t->MarqueeScrolling());
  clock_.Advance(1ms);
  Draw(t);
  EXPECT_TRUE(t->MarqueeScrolling());
  clock_.Advance(1s);
  Draw(t);
  EXPECT_GT(t->MarqueeOffset(), 50);  // it goes on the way the finger went
}

TEST_F(MarqueeTest, AVerticalDragIsLeftToOthers) {
  auto t = Wide();
  Draw(t);
  auto press = Event(EventPress, 100, 10);
  t->ProcessInputEvent(press);
  // 10 px down against 2 across gives the gesture away, and that holds until the next press: the
  // 50 px sideways move below is not taken either.
  auto move = Event(EventMove, 102, 20);
  t->ProcessInputEvent(move);
  EXPECT_FALSE(move.Consumed);
  auto later = Event(EventMove, 50, 20);
  t->ProcessInputEvent(later);
  EXPECT_FALSE(later.Consumed);
}

TEST_F(MarqueeTest, ANewValueStopsAScrollTowardsTheEnd) {
  auto t = Wide();
  Draw(t);
  clock_.Advance(2s);
  Draw(t);
  ASSERT_TRUE(t->MarqueeScrolling());
  // The running scroll aims at the old line's end, which falls short of the longer line's. The
  // next draw drops it, and a new scroll starts after the one second rest.
  t->SetText(t->Value + " and some more words to make it longer");
  Draw(t);
  EXPECT_FALSE(t->MarqueeScrolling());
  clock_.Advance(1s);
  Draw(t);
  EXPECT_TRUE(t->MarqueeScrolling());
}

}  // namespace
}  // namespace varnod::gui::glimra
