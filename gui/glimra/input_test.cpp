/*
 * Drives the input step with scripted events and checks what reaches the elements. The fixture
 * puts a recording element at the root, and each Step runs one poll at 800 by 480 that empties
 * both the script and the root's queue. What arrives depends on the registering flag in state_,
 * which lasts from one Step to the next within a test. The cursor test moves the test clock by
 * hand and so needs no real waiting.
 */
#include "gui/glimra/input.h"

#include <deque>

#include "gui/glimra/button.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/test_util.h"

namespace varnod::gui::glimra {
namespace {

using testutil::ToolkitTest;

// Scripted SDL events and a cursor that remembers its state.
class FakeInput : public InputPlatform {
 public:
  std::deque<SDL_Event> events;
  // Starts as shown, so that the cursor test can tell that creating the polling state hid it.
  bool cursorShown = true;
  Point2D mouse{0, 0};
  bool PollEvent(SDL_Event* e) override {
    if (events.empty()) return false;
    *e = events.front();
    events.pop_front();
    return true;
  }
  void ShowCursor(bool show) override { cursorShown = show; }
  Point2D MousePosition() override { return mouse; }

  // Takes fractions of the window, as SDL reports touches, not pixels.
  void Finger(Uint32 type, float x, float y) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.x = x;
    e.tfinger.y = y;
    events.push_back(e);
  }
  void Mouse(Uint32 type, int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
    SDL_Event e{};
    e.type = type;
    // SDL_Event is a union and its members are laid out differently, so the coordinates have to go
    // into the member that the event type selects.
    if (type == SDL_MOUSEMOTION) {
      e.motion.x = x;
      e.motion.y = y;
    } else {
      e.button.x = x;
      e.button.y = y;
      e.button.button = button;
    }
    events.push_back(e);
  }
  // The precise amount and the whole steps are set separately, so a test can leave the precise one
  // at 0 or make the two disagree.
  void Wheel(float precise, int steps, bool flipped) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseY = precise;
    e.wheel.y = steps;
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    events.push_back(e);
  }
  void Key(Uint32 type, SDL_Keycode key) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = key;
    events.push_back(e);
  }
};

// Records every event it is offered; consumes presses when asked.
class Recorder : public Separator {
 public:
  // Copies, because the polling step reuses its one event for the next delivery.
  std::vector<SimpleInputEvent> seen;
  bool consume = false;
  void ProcessInputEvent(SimpleInputEvent& e) override {
    // Recorded before the flag is set, so seen shows Consumed as it was on arrival.
    seen.push_back(e);
    if (consume) e.Consumed = true;
  }
};

struct Want {
  std::uint8_t type;
  double x, y;
};

void ExpectEvents(const std::vector<SimpleInputEvent>& got, const std::vector<Want>& want, const char* name) {
  // Ends this helper on a mismatch, which keeps the loop below from reading past the end of got.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Type, want[i].type) << name << " #" << i;
    EXPECT_DOUBLE_EQ(got[i].X, want[i].x) << name << " #" << i;
    EXPECT_DOUBLE_EQ(got[i].Y, want[i].y) << name << " #" << i;
  }
}

class InputTest : public ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    recorder_ = std::make_shared<Recorder>();
    // Added without a z of its own; tests that need something above it wrap their element in
    // WithZ.
    root_.AddElementToRoot(recorder_);
    state_ = newInputPollingState(input_);
  }
  bool Step() { return pollInputEvents(root_, 800, 480, state_.get()); }

  Glimra root_;
  // Declared before state_ and so destroyed after it, as the state keeps a plain pointer to this
  // object.
  FakeInput input_;
  std::unique_ptr<inputPollingState> state_;
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(InputTest, FilterSequences) {
  struct Case {
    const char* name;
    std::function<void(FakeInput&)> script;
    std::vector<Want> want;
  };
  // At 800 by 480, a finger at (0.5, 0.25) lands on (400, 120). The fractions are sums of powers
  // of two, so the expected pixels are exact.
  const Case cases[] = {
      {"finger down maps to window pixels",
       [](FakeInput& in) { in.Finger(SDL_FINGERDOWN, 0.5f, 0.25f); },
       {{EventPress, 400, 120}}},
      {"finger down, two motions, up",
       [](FakeInput& in) {
         in.Finger(SDL_FINGERDOWN, 0.5f, 0.5f);
         in.Finger(SDL_FINGERMOTION, 0.25f, 0.5f);
         in.Finger(SDL_FINGERMOTION, 0.125f, 0.5f);
         // The release carries the position of the finger-up itself, 0.0625 * 800 = 50, not that
         // of the last motion.
         in.Finger(SDL_FINGERUP, 0.0625f, 0.5f);
       },
       {{EventPress, 400, 240}, {EventMove, 200, 240}, {EventMove, 100, 240}, {EventRelease, 50, 240}}},
      {"hover is not delivered", [](FakeInput& in) { in.Mouse(SDL_MOUSEMOTION, 3, 4); }, {}},
      {"a stray button-up is dropped", [](FakeInput& in) { in.Mouse(SDL_MOUSEBUTTONUP, 3, 4); }, {}},
      {"mouse press, drag, release",
       [](FakeInput& in) {
         in.Mouse(SDL_MOUSEBUTTONDOWN, 10, 10);
         in.Mouse(SDL_MOUSEMOTION, 12, 10);
         in.Mouse(SDL_MOUSEBUTTONUP, 14, 10);
       },
       {{EventPress, 10, 10}, {EventMove, 12, 10}, {EventRelease, 14, 10}}},
      {"a second press while down is another press",
       [](FakeInput& in) {
         // The finger is never lifted, so the mouse press arrives with registering already on and
         // still goes through as a press.
         in.Finger(SDL_FINGERDOWN, 0.125f, 0.125f);
         in.Mouse(SDL_MOUSEBUTTONDOWN, 5, 5);
       },
       {{EventPress, 100, 60}, {EventPress, 5, 5}}},
  };
  for (const Case& c : cases) {
    recorder_->seen.clear();
    // Some scripts end with the finger or button still down, which would let the next case's hover
    // through as a drag.
    state_->isRegisteringInput = false;
    c.script(input_);
    EXPECT_TRUE(Step());
    ExpectEvents(recorder_->seen, c.want, c.name);
  }
}

TEST_F(InputTest, QueuedEventsFollowSDLEventsThroughTheSameFilter) {
  root_.QueueInputEvent(EventMove, 1, 1, 0, 0, false);  // alone: dropped
  Step();
  EXPECT_TRUE(recorder_->seen.empty());
  // The button-up ends registering before the queue is read, so the queued press starts a new
  // gesture of its own.
  input_.Mouse(SDL_MOUSEBUTTONDOWN, 7, 7);
  input_.Mouse(SDL_MOUSEBUTTONUP, 7, 7);
  // Queued with Consumed already set, to show that delivery clears it.
  root_.QueueInputEvent(EventPress, 10, 10, 0, 0, true);
  root_.QueueInputEvent(EventMove, 20, 20, 0, 0, false);
  root_.QueueInputEvent(EventRelease, 30, 30, 0, 0, false);
  Step();
  ExpectEvents(recorder_->seen,
               {{EventPress, 7, 7}, {EventRelease, 7, 7}, {EventPress, 10, 10}, {EventMove, 20, 20},
                {EventRelease, 30, 30}},
               "queued");
  EXPECT_FALSE(recorder_->seen[2].Consumed);  // cleared before delivery
}

TEST_F(InputTest, WheelIsAMoveAtTheMouseWithScroll) {
  // Nothing is pressed in this test, yet both wheel events must arrive.
  input_.mouse = {33, 44};
  input_.Wheel(0, 2, false);
  // The precise 1.5 wins over the whole step 1, and the flipped direction turns it into -1.5.
  input_.Wheel(1.5f, 1, true);
  Step();
  ExpectEvents(recorder_->seen, {{EventMove, 33, 44}, {EventMove, 33, 44}}, "wheel");
  EXPECT_EQ(recorder_->seen[0].Scroll, 2);
  EXPECT_EQ(recorder_->seen[1].Scroll, -1.5);
}

TEST_F(InputTest, EscapeAndQuitEndTheLoop) {
  // Letting the key go counts as well as pressing it.
  input_.Key(SDL_KEYUP, SDLK_ESCAPE);
  EXPECT_FALSE(Step());
  input_.Key(SDL_KEYDOWN, SDLK_a);
  // The stop is reported by the one poll that saw it; the next starts again from true.
  EXPECT_TRUE(Step());
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  input_.events.push_back(quit);
  EXPECT_FALSE(Step());
  // Without a state there is nothing to poll, and the loop is told to go on.
  EXPECT_TRUE(pollInputEvents(root_, 800, 480, nullptr));
}

TEST_F(InputTest, CursorShowsOnMotionAndHidesAfterFiveIdleSeconds) {
  EXPECT_FALSE(input_.cursorShown);
  input_.Mouse(SDL_MOUSEMOTION, 1, 1);
  Step();
  EXPECT_TRUE(input_.cursorShown);
  // The limit is strict: exactly five seconds after the last motion the cursor still shows, and
  // one nanosecond more hides it.
  clock_.Advance(5s);
  Step();
  EXPECT_TRUE(input_.cursorShown);
  clock_.Advance(1ns);
  Step();
  EXPECT_FALSE(input_.cursorShown);
}

TEST_F(InputTest, TopmostRootElementSeesTheEventFirst) {
  auto top = std::make_shared<Recorder>();
  // Consuming ends the delivery, so the recorder underneath must get nothing at all.
  top->consume = true;
  root_.AddElementToRoot(WithZ(top, 10));
  root_.QueueInputEvent(EventPress, 1, 1, 0, 0, false);
  Step();
  EXPECT_EQ(top->seen.size(), 1u);
  EXPECT_TRUE(recorder_->seen.empty());
}

TEST_F(InputTest, AReleaseConsumedAboveStillEndsAButtonsPress) {
  auto button = std::make_shared<Button>();
  button->Size = {100, 100};
  int clicks = 0, ends = 0;
  button->OnClickEvent = [&](Button&) { ++clicks; };
  button->OnPressEnd = [&](Button&) { ++ends; };
  auto cover = std::make_shared<Recorder>();
  // Replaces the fixture's recorder; the cover lies above the button and is offered each event
  // first.
  root_.Elements = {button, WithZ(cover, 1)};
  root_.QueueInputEvent(EventPress, 10, 10, 0, 0, false);
  Step();  // the cover does not consume the press: the button takes it
  EXPECT_TRUE(button->PressActive());
  // From here on the button gets nothing through normal delivery. Its press ends only because a
  // release first visits every button in the trees, before the topmost element can consume it.
  cover->consume = true;
  root_.QueueInputEvent(EventRelease, 12, 12, 0, 0, false);
  Step();
  EXPECT_FALSE(button->PressActive());
  // The release at (12, 12) is still inside the 100 by 100 button, and the press ends in one click
  // and one end callback, not two.
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace varnod::gui::glimra
