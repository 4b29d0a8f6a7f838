// Partial redraws of real screens' changes: texts and cards that are replaced between two
// frames. The frame drawn only where it changed must leave the pixels of the same frame
// drawn whole.
#include <optional>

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

}  // namespace
}  // namespace varnod::gui::glimra
