// Partial redraws of real screens' changes: texts and cards that are replaced between two
// frames. The frame drawn only where it changed must leave the pixels of the same frame
// drawn whole.
#include <algorithm>
#include <optional>

#include "gui/glimra/redraw.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/test_util.h"

namespace varnod::gui::glimra {
namespace {

using testutil::Px;
using testutil::ToolkitTest;

struct Label {
  std::string text;
  SDL_Rect box;
};

// What a screen shows: a page, perhaps a card on it, and labels.
struct Screen {
  std::optional<SDL_Rect> card;
  std::vector<Label> labels;
};

class PartialRedrawTest : public ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    Restart();
  }

  // Fresh backends: the tracked one, and one that draws every frame whole.
  void Restart() {
    for (auto& e : tracked_) e->Free();
    for (auto& e : wholeElements_) e->Free();
    tracked_.clear();
    wholeElements_.clear();
    RecordingBackend::Options o;
    o.max_texture_size = 1024;
    o.output = {800, 480};
    backend_ = RecordingBackend::Create(o);
    backend_->SetDamageTracking(true);
    ctx_.SetBackend(backend_);
    whole_ = RecordingBackend::Create(o);
    wholeCtx_.SetBackend(whole_);
  }

  // The screen's elements, made anew for each backend (a text keeps its texture).
  static ElementList Build(const Screen& s) {
    ElementList out;
    out.push_back(NewSimpleRect({0, 0}, {800, 480}, Color{20, 24, 30, 255}));
    if (s.card) {
      out.push_back(NewSimpleRect({double(s.card->x), double(s.card->y)}, {double(s.card->w), double(s.card->h)},
                                  Color{240, 240, 240, 255}));
    }
    for (const Label& l : s.labels) {
      auto t = std::make_shared<Text>();
      t->Value = l.text;
      t->Preset = &Regular(32);
      t->Color_ = s.card ? Color{10, 10, 10, 255} : Color{255, 255, 255, 255};
      t->Position = {double(l.box.x), double(l.box.y)};
      t->Size = {double(l.box.w), double(l.box.h)};
      out.push_back(t);
    }
    return out;
  }

  static void DrawInto(RenderContext& ctx, const ElementList& elements) {
    ASSERT_TRUE(ctx.BeginFrame(800, 480));
    ctx.ResetOpacity();
    ASSERT_TRUE(ctx.SetDrawColor(70, 70, 70, 255));
    ASSERT_TRUE(ctx.Clear());
    for (const auto& e : elements) e->ReDraw(ctx);
    ctx.Present();
  }

  // Shows the screen on both backends in place of the one shown before (whose elements
  // are freed first, as a screen change frees them) and compares every pixel.
  void Show(const Screen& s, const std::string& what) {
    for (auto& e : tracked_) e->Free();
    for (auto& e : wholeElements_) e->Free();
    tracked_ = Build(s);
    wholeElements_ = Build(s);
    DrawInto(ctx_, tracked_);
    DrawInto(wholeCtx_, wholeElements_);
    int wrong = 0, first_x = -1, first_y = -1;
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 800; ++x) {
        if (backend_->Pixel(x, y) == whole_->Pixel(x, y)) continue;
        if (wrong++ == 0) first_x = x, first_y = y;
      }
    }
    EXPECT_EQ(wrong, 0) << what << ": the first wrong pixel at " << first_x << "," << first_y;
  }

  // The atlas place of the texture of the tracked screen's `i`th label.
  std::pair<int, int> AtlasPlace(std::size_t i) const {
    const std::size_t first = tracked_.size() - labels_;
    const auto* t = dynamic_cast<const Text*>(tracked_[first + i].get());
    return t && t->Texture() ? std::pair{t->Texture()->sourceX, t->Texture()->sourceY} : std::pair{-1, -1};
  }

  std::shared_ptr<RecordingBackend> whole_;
  RenderContext wholeCtx_;
  ElementList tracked_, wholeElements_;
  std::size_t labels_ = 0;
};

// The next screen's subtitle in the place of the last one's, and a question card replaced
// by the next card: each new text is drawn from the atlas place the old one left, with
// the same quad, so only the pixels under it changed, and the old text's ink beyond the
// new one's (a longer tail, a descender) must be drawn over too.
TEST_F(PartialRedrawTest, ATextReplacedByOneWithLessInkLeavesNoneOfTheOldInk) {
  const SDL_Rect subtitle{40, 60, 600, 44};
  const SDL_Rect card{150, 120, 500, 240};
  const SDL_Rect card_title{170, 140, 460, 44};
  const SDL_Rect card_subtitle{170, 200, 460, 44};
  struct Case {
    const char* name;
    Screen before, after;
  };
  const Case cases[] = {
      {"a subtitle replaced by a shorter one in place",
       {std::nullopt, {{"Ключевая информация об устройстве", subtitle}}},
       {std::nullopt, {{"Выберите способ обновления", subtitle}}}},
      {"a card replaced by another card, the descender of its text gone",
       {card, {{"Обновление ПО", card_title}, {"Версия 7.2.3", card_subtitle}}},
       {card, {{"Обновление ПО", card_title}, {"Установка 7.2.3", card_subtitle}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    labels_ = c.before.labels.size();
    Show(c.before, "before");
    const auto place = AtlasPlace(labels_ - 1);
    labels_ = c.after.labels.size();
    Show(c.after, "after");
    // What makes the case: the new text took the old one's place in the atlas.
    EXPECT_EQ(AtlasPlace(labels_ - 1), place);
    Show(Screen{}, "the page alone");
  }
}


// A task name of 300 Cyrillic letters in a scrolling row: far wider than the 1024 px atlas
// of these backends, so the line is rendered a window at a time. As it scrolls past the
// window's ends, every frame must show the same pixels on the damage-tracked backend as
// on the one drawn whole, and as a line rendered in windows of another width (whose ends
// fall elsewhere) on a backend with a larger atlas.
TEST_F(PartialRedrawTest, AScrollingLineWiderThanTheAtlasIsDrawnWindowByWindowAsIfWhole) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += i % 7 == 6 ? " " : "ж";
  const SDL_Rect box{40, 200, 600, 44};
  auto make = [&] {
    auto t = std::make_shared<Text>();
    t->Value = name;
    t->Preset = &Regular(32);
    t->Color_ = Color{255, 255, 255, 255};
    t->Position = {double(box.x), double(box.y)};
    t->Size = {double(box.w), double(box.h)};
    t->SetFitMode(TextFitMarquee);
    return t;
  };
  auto tracked = make();
  auto whole = make();
  auto reference = make();
  const int content = static_cast<int>(tracked->GetSuggestedSize().X);
  ASSERT_GT(content, 4 * 1024) << "the case needs a line several atlases long";
  // The reference backend: fresh, drawn whole, its line in one texture.
  RecordingBackend::Options o;
  o.max_texture_size = 4096;
  o.output = {800, 480};
  auto refBackend = RecordingBackend::Create(o);
  RenderContext refCtx;
  refCtx.SetBackend(refBackend);

  const ElementList page = {NewSimpleRect({0, 0}, {800, 480}, Color{20, 24, 30, 255})};
  auto inkIn = [&](RecordingBackend& b) {
    int ink = 0;
    for (int y = box.y; y < box.y + box.h; ++y) {
      for (int x = box.x; x < box.x + box.w; ++x) ink += b.Pixel(x, y)[0] > 128;
    }
    return ink;
  };
  int windows = 0, lastWindow = -1;
  double furthest = 0;
  // 2 s steps through a scroll to the end and a little of the way back.
  const double seconds = 1.5 * (content - box.w) / 40.0 + 6;
  for (double t = 0; t < seconds; t += 2) {
    DrawInto(ctx_, {page[0], tracked});
    DrawInto(wholeCtx_, {page[0], whole});
    SetMarqueeWindowWidthForTesting(3000);
    DrawInto(refCtx, {page[0], reference});
    SetMarqueeWindowWidthForTesting(0);
    ASSERT_TRUE(failures_->empty()) << (*failures_)[0];
    ASSERT_TRUE(tracked->Texture());
    ASSERT_LE(tracked->Texture()->width, 1024);
    if (tracked->TextureWindowX() != lastWindow) ++windows, lastWindow = tracked->TextureWindowX();
    furthest = std::max(furthest, tracked->MarqueeOffset());
    ASSERT_EQ(tracked->MarqueeOffset(), reference->MarqueeOffset());
    ASSERT_GT(inkIn(*backend_), 1000) << "at " << t << " s";
    int wrong = 0, wrongRef = 0;
    // The band of the row; the page elsewhere is not redrawn.
    for (int y = box.y - 20; y < box.y + box.h + 20; ++y) {
      for (int x = 0; x < 800; ++x) {
        wrong += backend_->Pixel(x, y) != whole_->Pixel(x, y);
        wrongRef += backend_->Pixel(x, y) != refBackend->Pixel(x, y);
      }
    }
    ASSERT_EQ(wrong, 0) << "at " << t << " s, offset " << tracked->MarqueeOffset();
    ASSERT_EQ(wrongRef, 0) << "at " << t << " s, offset " << tracked->MarqueeOffset();
    clock_.Advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(furthest, content - box.w) << "the line's end was shown";
  EXPECT_GE(windows, 4) << "the window moved along the line";
  for (auto& e : {tracked, whole, reference}) e->Free();
  // The scroll's next resume is asked for on the toolkit clock: leave no deadline behind.
  (void)redraw::TakeDue(common::Clock::TimePoint::max());
}

}  // namespace
}  // namespace varnod::gui::glimra
