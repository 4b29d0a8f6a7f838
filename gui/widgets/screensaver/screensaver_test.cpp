#include "gui/widgets/screensaver/screensaver.h"

#include <gtest/gtest.h>

#include "common/civiltime.h"
#include "common/format.h"
#include "gui/glimra/test_util.h"
#include "gui/widgets/platform_logo/platform_logo.h"

namespace varnod::gui::widgets::screensaver {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;

class ScreensaverTest : public g::testutil::ToolkitTest {
 protected:
  void Frame(g::Point2D screen = {800, 480}) { overlay_.Update(0.016, screen, {}); }
  void Touch(g::SimpleInputEvent& e) { layer_->ProcessInputEvent(e); }
  void SetUp() override {
    ToolkitTest::SetUp();
    overlay_.Create({800, 480});
    layer_ = overlay_.CreateActivityLayer({800, 480});
  }
  ScreenSaverOverlay overlay_;
  g::ElementPtr layer_;
};

TEST_F(ScreensaverTest, ActivatesAfterTheIdleTimeAndTheWakingTouchIsSwallowed) {
  clock_.Advance(10min);
  Frame();
  EXPECT_FALSE(overlay_.IsActive());  // disabled after Create, however long
  overlay_.Configure(true, 0s);       // a time-out of 0 means 60 s
  clock_.Advance(59s);
  Frame();
  EXPECT_FALSE(overlay_.IsActive());
  auto early = Event(g::EventPress, 10, 10);
  Touch(early);
  EXPECT_FALSE(early.Consumed);  // only restarts the idle clock
  clock_.Advance(59s);
  Frame();
  EXPECT_FALSE(overlay_.IsActive());
  clock_.Advance(1s);
  Frame();
  ASSERT_TRUE(overlay_.IsActive());
  EXPECT_EQ(overlay_.Root()->GetOpacity(), 1);
  auto wake = Event(g::EventPress, 10, 10);
  Touch(wake);
  EXPECT_TRUE(wake.Consumed);
  EXPECT_FALSE(overlay_.IsActive());
  auto next = Event(g::EventRelease, 10, 10);
  Touch(next);
  EXPECT_FALSE(next.Consumed);
  overlay_.Configure(true, 5s);
  clock_.Advance(5s);
  Frame();
  ASSERT_TRUE(overlay_.IsActive());
  overlay_.Configure(false, 5s);  // hides it at once
  EXPECT_FALSE(overlay_.IsActive());
  EXPECT_EQ(overlay_.Root()->GetOpacity(), 0);
}

TEST_F(ScreensaverTest, TheCardMovesAPixelAFrameAndTurnsItsColoursAtEachBounce) {
  overlay_.Configure(true, 1s);
  clock_.Advance(1s);
  Frame();
  // One pixel along each axis in a frame without a bounce: the card starts at a random
  // place and may meet an edge first. Positions are fractional, so a step that crosses a
  // power of two may round by an ulp.
  for (int frame = 0;; ++frame) {
    ASSERT_LT(frame, 10) << "the card bounced in every frame";
    const g::Point2D a = overlay_.CardPosition();
    const double rotation = overlay_.Rotation();
    Frame();
    if (overlay_.Rotation() != rotation) continue;
    const g::Point2D b = overlay_.CardPosition();
    EXPECT_NEAR(std::abs(b.X - a.X), 1, 1e-9);
    EXPECT_NEAR(std::abs(b.Y - a.Y), 1, 1e-9);
    break;
  }
  // On a screen smaller than the card both axes bounce every frame.
  const double before = overlay_.Rotation();
  Frame({100, 50});
  EXPECT_EQ(overlay_.Rotation() - before, 74);
  EXPECT_EQ(overlay_.CardPosition(), (g::Point2D{0, 0}));
  const theme::Color base = theme::CreateGTheme().Accent;
  EXPECT_EQ(overlay_.Theme()->Accent, theme::ShiftHue(base, overlay_.Rotation()));
  // Only the short axis bounces on a wide screen (once the long one has left the edge it
  // was pressed against, which takes a frame whichever way the card was heading).
  Frame({5000, 50});
  const double wide_before = overlay_.Rotation();
  Frame({5000, 50});
  EXPECT_EQ(overlay_.Rotation() - wide_before, 37);
}

TEST_F(ScreensaverTest, CardTexts) {
  overlay_.Configure(true, 1s);
  clock_.Advance(1s);
  auto& card = overlay_.Card();
  struct Case {
    ScreensaverData data;
    std::string progress, state, task, time;
  };
  const auto now = common::LocalCivilTime(clock_.WallNow());
  const std::string clock = common::Sprintf("%02d:%02d", now.hour, now.minute);
  const std::vector<Case> cases = {
      {{0.125, true, "Печать ", "деталь.gcode", "Принтер", 12, "1 ч 20 м"}, "13%", "Печать ", "деталь.gcode", "1ч20м"},
      {{0.004, true, "Печать ", "деталь.gcode", "Принтер", 12, ""}, "0%", "Печать ", "деталь.gcode", clock},
      {{0.5, true, "Пауза ", "деталь.gcode", "Принтер", 12, ""}, "50%", "Пауза ", "", clock},
      {{0, false, "", "", "Принтер", 0, ""}, "", "", "Готов к печати", clock},
  };
  for (const Case& c : cases) {
    card.SetData(c.data);
    Frame();
    EXPECT_EQ(card.ProgressText()->Value, c.progress) << c.progress;
    EXPECT_EQ(card.StateLabel()->Value, c.state) << c.progress;
    EXPECT_EQ(card.TaskLabel()->Value, c.task) << c.progress;
    EXPECT_EQ(card.TimeLabel()->Value, c.time) << c.progress;
    EXPECT_EQ(card.NameLabel()->Value, "Принтер");
    EXPECT_EQ(card.Shown(), c.data.IsPrinting ? g::ElementPtr(card.Ring()) : g::ElementPtr(card.Logo()));
  }
  // Type 0 keeps the fallback logo; a type of its own brings its logo.
  EXPECT_EQ(card.Logo()->GetSource()->width, 40);
  card.SetData({0, false, "", "", "Принтер", 13, ""});
  Frame();
  EXPECT_EQ(card.Logo()->GetSource()->width, 400);
  // The card is as tall as its first column is wide and draws without failures.
  EXPECT_GT(card.GetScreensaverHeight(), 0);
  EXPECT_EQ(overlay_.Root()->Columns[1], card.GetScreensaverWidth());
  Draw(overlay_.Root());
  EXPECT_TRUE(failures_->empty());
}

// The drifting card is kept in a layer: drawn once, then moved as one quad, with the
// pixels of drawing it in place at every position; new texts draw it again.
TEST_F(ScreensaverTest, TheDriftingCardIsDrawnFromItsLayerWithThePixelsOfDrawingItInPlace) {
  g::RecordingBackend::Options o;
  o.max_texture_size = 1024;
  o.output = {800, 480};
  o.layers = true;
  auto cached = g::RecordingBackend::Create(o);
  cached->SetDamageTracking(true);
  ctx_.SetBackend(cached);
  // The same screensaver drawn in place, on a backend of its own, its card moved with ours.
  o.layers = false;
  auto direct = g::RecordingBackend::Create(o);
  direct->SetDamageTracking(true);
  g::RenderContext direct_ctx;
  direct_ctx.SetBackend(direct);
  ScreenSaverOverlay in_place;
  in_place.Create({800, 480});
  auto pixels = [](const g::RecordingBackend& b) {
    std::vector<g::testutil::Px> px;
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 800; ++x) px.push_back(b.Pixel(x, y));
    }
    return px;
  };
  auto both = [&] {
    overlay_.Update(0.016, {800, 480}, {});
    in_place.Update(0.016, {800, 480}, {});
    in_place.Root()->Elements[4]->SetPosition(overlay_.Root()->Elements[4]->GetPosition());
    Draw(overlay_.Root());
    ASSERT_TRUE(direct_ctx.BeginFrame(800, 480));
    ASSERT_TRUE(direct_ctx.SetDrawColor(0, 0, 0, 255));
    ASSERT_TRUE(direct_ctx.Clear());
    in_place.Root()->ReDraw(direct_ctx);
    direct_ctx.Present();
    ASSERT_EQ(pixels(*cached), pixels(*direct));
  };
  for (ScreenSaverOverlay* s : {&overlay_, &in_place}) {
    s->SetData({0, false, "", "", "Принтер-17", 0, ""});
    s->Configure(true, 1s);
  }
  clock_.Advance(1s);
  // The first two frames draw the card (its new texts settle in the second). It starts
  // at a random place, so it may meet an edge after them: a bounce turns the ring's
  // colours, which draws it once more.
  unsigned late_bounces = 0;
  for (int f = 0; f < 6; ++f) {
    SCOPED_TRACE(f);
    const double rotation = overlay_.Rotation();
    both();
    if (f >= 2 && overlay_.Rotation() != rotation) ++late_bounces;
  }
  const auto rendered = cached->Counters().layersRendered;
  EXPECT_LE(rendered, 2 + late_bounces);
  EXPECT_GE(cached->Counters().layersReused, 4 - late_bounces);
  for (ScreenSaverOverlay* s : {&overlay_, &in_place}) s->SetData({0, false, "", "", "Другой принтер", 0, ""});
  both();
  EXPECT_EQ(cached->Counters().layersRendered, rendered + 1);
  EXPECT_EQ(cached->LayerImages(), 1u);
  // Woken, the screensaver draws no card, and the card's texture goes.
  auto wake = Event(g::EventPress, 10, 10);
  Touch(wake);
  Draw(overlay_.Root());
  EXPECT_EQ(cached->LayerImages(), 0u);
}

}  // namespace
}  // namespace varnod::gui::widgets::screensaver
