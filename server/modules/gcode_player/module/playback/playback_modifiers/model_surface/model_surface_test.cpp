/*
 * Exercises the pause on nozzle contact for both sensing methods, without hardware. The fixture
 * puts a job into a state where a held contact must pause it; a test then feeds in sensor states,
 * moves a fake clock forward and asks for the decision, through a parsed command or directly from
 * ShouldPause. OnStart has to come before the contact is fed in, because a new job forgets an
 * earlier one. One test instead takes the state from a fake motion host over a socket. The
 * load-cell tests first run the homing hooks, since the tare taken there sets the force threshold.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/model_surface/model_surface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"
#include "server/modules/logger/models/event_code.h"
#include "server/modules/zelto_gcode_queue/module/testing/fake_motion_host.h"

namespace varnod::modules::gcode_player::playback {
namespace {

namespace gh = gcode_handling;
namespace rec = gcode_handling::recording;
using namespace std::chrono_literals;

// The printer's only toolhead homes Z by this method, which is what the sensing method is chosen
// from; null stands for a head without one.
hwdata::Printer WithHoming(hwdata::ZHomingMethodPtr method) {
  hwdata::Printer p = rec::SimplePrinter();
  p.Toolheads = {hwdata::CreateSingleToolToolhead(std::move(method), false)};
  return p;
}

// Shaped like a status of the motion host: the section's name maps to its changed fields.
common::Json Button(const char* state) { return {{kButtonSection, {{"state", state}}}}; }

// A job in progress on a probe printer: layer 1, 5 mm up, the head in the middle of the
// 360 x 360 volume. The sensor's state is fed in by the test.
class ModelSurfaceTest : public rec::LibTest {
 protected:
  // No subscription task is started, so the socket path is never opened and UpdateSubscription is
  // the only source of contacts.
  explicit ModelSurfaceTest(hwdata::Printer model = rec::SimplePrinter()) : rec::LibTest(std::move(model)) {
    ModelSurfaceOptions o;
    o.clock = &watch;
    o.subscribe = false;
    o.record_event = [this](std::uint32_t code) { events.push_back(code); };
    surface = std::make_unique<ModelSurfaceControl>(printer_model, "/nonexistent.sock", o);
    parser = gh::CreateGCodeParser(printer_model, printer->Controls(), lib);
    (void)store.SaveCurrentLayer(1);
    // The job's height comes from this tracker, while X and Y come from the toolhead object set by
    // Head.
    lib->PositionTracker.TrackAxisMove('Z', 5);
    Head(100, 100);
  }

  // Z stays 5 here whatever the test does; a height case has to move the PositionTracker instead.
  void Head(double x, double y) { printer->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {x, y, 5, 0}}}); }
  // One job command: its start hook decides. True when it paused the job.
  bool Command() {
    // M400 goes through the parser, so the decision is made in the hook that OnStart registered,
    // as in a real print.
    const auto ev = Run(parser->CommandToActions("M400"));
    const bool paused = rec::Count(ev, std::string("state: ") + kSurfaceStateText) == 1;
    // The state text and the pause must come together: one without the other fails the test.
    EXPECT_EQ(rec::Count(ev, "pause without log"), paused ? 1u : 0u);
    return paused;
  }
  common::Status Hook(const gh::ActionsHookList& hooks) { return gh::ExecuteHook(hooks, lib.get()); }

  // The clock and the event list are declared before the surface, so they are destroyed after it
  // and its pointer and callback stay valid throughout its life.
  common::FakeClock watch{common::FakeClock::WallTime(std::chrono::hours(24 * 365 * 50)), false};
  std::vector<std::uint32_t> events;
  std::unique_ptr<ModelSurfaceControl> surface;
  std::unique_ptr<gh::GCodeParser> parser;
};

TEST(ModelSurfaceMethod, ChosenFromTheHeadsZHoming) {
  ModelSurfaceOptions o;
  o.subscribe = false;
  ModelSurfaceControl probe(WithHoming(std::make_shared<hwdata::Probe>()), "", o);
  EXPECT_EQ(probe.SensorSection(), kButtonSection);
  // Subscribed() is true although the options forbid the task: it tells that watching has begun,
  // not that a thread runs.
  EXPECT_TRUE(probe.Subscribed()) << "the button is watched from the start";

  ModelSurfaceControl cell(WithHoming(std::make_shared<hwdata::LoadCellOnKPro>("lc0")), "", o);
  EXPECT_EQ(cell.LoadCellName(), "lc0");
  EXPECT_EQ(cell.SensorSection(), "load_cell_probe lc0");
  EXPECT_FALSE(cell.Subscribed()) << "a load cell is watched after its first tare";

  ModelSurfaceControl none(WithHoming(nullptr), "", o);
  EXPECT_FALSE(none.Subscribed());
  // The null library also shows that this path returns before using it.
  EXPECT_TRUE(none.OnHomingEnd(nullptr)) << "no tare without a load cell";
}

TEST_F(ModelSurfaceTest, AContactHeld200msPausesTheJobOnce) {
  surface->OnStart(parser.get());
  surface->UpdateSubscription(Button("PRESSED"), nullptr);
  watch.Advance(150ms);
  EXPECT_FALSE(Command());
  // The release ends the first contact. Were its time carried on, the next command would see 150 +
  // 500 = 650 ms and pause.
  surface->UpdateSubscription(Button("RELEASED"), nullptr);
  watch.Advance(500ms);
  EXPECT_FALSE(Command()) << "a press of 150 ms is no contact";

  surface->UpdateSubscription(Button("PRESSED"), nullptr);
  // Exactly 200 ms is enough: the limit is inclusive.
  watch.Advance(200ms);
  EXPECT_TRUE(Command());
  // Comparing the whole list also shows that the short press recorded nothing.
  const std::vector<std::uint32_t> want = {logger::EventCode{logger::LogLevel::kError, 52, 0, 0}.Pack()};
  EXPECT_EQ(events, want);
  watch.Advance(1s);
  EXPECT_FALSE(Command()) << "one contact pauses once";
  surface->UpdateSubscription(Button("UNKNOWN"), nullptr);  // not a state: ignored
  EXPECT_FALSE(Command());
}

TEST_F(ModelSurfaceTest, ContactsWhereTheNozzleMayTouchArePassedOver) {
  // Each setup changes one condition of a job that would otherwise pause. The volume's edge still
  // counts as inside: X 360 pauses, 360.5 does not.
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool pauses;
  } cases[] = {
      {"layer 0", [&] { (void)store.SaveCurrentLayer(0); }, false},
      {"below 3 mm", [&] { lib->PositionTracker.TrackAxisMove('Z', 2.9); }, false},
      {"X at the volume's edge", [&] { Head(360, 100); }, true},
      {"X past the volume", [&] { Head(360.5, 100); }, false},
      {"Y below 0", [&] { Head(100, -0.1); }, false},
      {"homing", [&] { ASSERT_TRUE(Hook(lib->CommandsHooks.G28OnStart)); }, false},
      {"pushing through the cleaner", [&] { ASSERT_TRUE(Hook(lib->ActionsHooks.OnCleanerEnter)); }, false},
      {"the job stopped", [&] { surface->OnFinish(parser.get()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store.SaveCurrentLayer(1);
    lib->PositionTracker.TrackAxisMove('Z', 5);
    Head(100, 100);
    surface->OnStart(parser.get());
    // All cases share one surface, so the contact of the case before is released first.
    surface->UpdateSubscription(Button("RELEASED"), nullptr);
    // The condition is in place before the contact arrives. The last case finishes the job here
    // and again below, so a second OnFinish must do no harm.
    c.setup();
    surface->UpdateSubscription(Button("PRESSED"), nullptr);
    // Longer than the 200 ms hold, so a refusal is never due to time.
    watch.Advance(300ms);
    EXPECT_EQ(surface->ShouldPause(watch.Now()), c.pauses);
    surface->OnFinish(parser.get());
  }
}

// The next print's library may be given the address of the last one: a contact the
// last print saw is forgotten all the same, so the new print does not pause for it.
TEST_F(ModelSurfaceTest, TheNextPrintAtTheLastOnesAddressForgetsTheLastContact) {
  // Hands the same storage to both libraries, which works because the first job is released at the
  // end of its pass.
  rec::ReusedSlot<gh::ActionsLib> slot;
  const void* first_at = nullptr;
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first print" : "the next print");
    std::shared_ptr<gh::ActionsLib> job = LibIn(slot);
    if (first) first_at = job.get();
    // Without equal addresses the test would prove nothing about telling jobs apart.
    ASSERT_EQ(job.get(), first_at);
    job->PositionTracker.TrackAxisMove('Z', 5);
    auto job_parser = gh::CreateGCodeParser(printer_model, printer->Controls(), job);
    surface->OnStart(job_parser.get());
    // Pressed during the first print and never released before its end.
    if (first) surface->UpdateSubscription(Button("PRESSED"), nullptr);
    watch.Advance(300ms);
    // The second pass reports no press, so a pause there could only come from the contact left by
    // the first.
    EXPECT_EQ(surface->ShouldPause(watch.Now()), first);
    surface->OnFinish(job_parser.get());
  }
}

TEST_F(ModelSurfaceTest, TheSettingSwitchesTheWatch) {
  surface->OnStart(parser.get());
  ASSERT_TRUE(store.SetModelSurfaceControlState(false));
  surface->UpdateSubscription(Button("PRESSED"), nullptr);
  // The contact is remembered while the setting is off, but its hold restarts at the command
  // refused here, at 1 s. After switching on, 1.15 s is too early and 1.2 s pauses, with no new
  // report from the sensor.
  watch.Advance(1s);
  EXPECT_FALSE(Command());
  ASSERT_TRUE(store.SetModelSurfaceControlState(true));
  watch.Advance(150ms);
  EXPECT_FALSE(Command()) << "switched on again, the contact needs a further 200 ms";
  watch.Advance(50ms);
  EXPECT_TRUE(Command());
}

TEST_F(ModelSurfaceTest, TheSubscriptionFeedsTheButtonsState) {
  // The motion host reports the contact once the job has started: a new job forgets a
  // contact reported before it, and the host reports only changes after the first answer.
  std::atomic<bool> started{false};
  // Declared after the flag its answer reads and before the control that connects to it, so
  // destruction runs in the safe order: control, host, flag.
  zelto_gcode_queue::testing::FakeMotionHost host;
  host.SetAnswer([&started](const auto& request) -> std::optional<nlohmann::json> {
    if (request.value("method", "") != "objects/subscribe") return std::nullopt;
    // The limit keeps a failed start from blocking the host's answer for good.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return nlohmann::json{{"id", request["id"]},
                          {"result", {{"eventtime", 1.0}, {"status", {{kButtonSection, {{"state", "PRESSED"}}}}}}}};
  });
  ModelSurfaceOptions o;
  o.clock = &watch;
  ModelSurfaceControl live(printer_model, host.path(), o);
  live.OnStart(parser.get());
  started = true;
  ASSERT_TRUE(host.WaitFrames(1));
  EXPECT_EQ(host.Frames()[0]["method"], "objects/subscribe");
  EXPECT_EQ(host.Frames()[0]["params"], (nlohmann::json{{"objects", {{kButtonSection, nullptr}}}}));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool paused = false;
  // The answer arrives on another thread at an unknown moment. Each round adds 200 ms of fake
  // time, so the contact is old enough at the latest one round after it was seen.
  while (!paused && std::chrono::steady_clock::now() < deadline) {
    watch.Advance(200ms);
    paused = live.ShouldPause(watch.Now());
    if (!paused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(paused);
  live.OnFinish(parser.get());
}

class LoadCellSurfaceTest : public ModelSurfaceTest {
 protected:
  LoadCellSurfaceTest() : ModelSurfaceTest(WithHoming(std::make_shared<hwdata::LoadCell>("lc0"))) {}
  static common::Json Force(double grams) { return {{"load_cell_probe lc0", {{"force_g", grams}}}}; }
  // The tare samples the next homing end collects.
  void TareSamples(common::Json samples) {
    // The reply is queued, so this must be called before the homing end that collects it.
    printer->AddReplies("load_cell/end_sample_collection", {common::Json{{"result", std::move(samples)}}});
  }
};

// The tare is the mean of the valid samples, (10 + 14) / 2 = 12, and with the deviation of 25 a
// contact needs more than 37 g.
TEST_F(LoadCellSurfaceTest, TareAfterHomingSetsTheContactThreshold) {
  ASSERT_TRUE(store.SetModelSurfaceDeviation("lc0", 25.0));
  surface->OnStart(parser.get());
  ASSERT_TRUE(Hook(lib->CommandsHooks.G28OnStart));
  TareSamples({{{"timestamp", 1.0}, {"value", 10.0}},
               {{"timestamp", 2.0}, {"value", 14.0}},
               {{"timestamp", 3.0}, {"value", nullptr}}});
  // Leaves only the homing end's requests to be counted below.
  printer->ClearEvents();
  ASSERT_TRUE(Hook(lib->CommandsHooks.G28OnEnd));
  EXPECT_EQ(rec::Count(printer->Events(), "payload: "), 2u);
  EXPECT_TRUE(surface->Subscribed());

  // The tare's time is that of the last valid sample, 2.0; the empty sample at 3.0 does not count,
  // or the reading at 2.6 below would be ignored too.
  surface->UpdateSubscription(Force(37.5), 2.0);  // not newer than the tare: ignored
  watch.Advance(1s);
  EXPECT_FALSE(surface->ShouldPause(watch.Now()));
  surface->UpdateSubscription(Force(36.9), 2.5);  // 12 + 25 not exceeded
  watch.Advance(1s);
  EXPECT_FALSE(surface->ShouldPause(watch.Now()));
  surface->UpdateSubscription(Force(37.5), 2.6);
  watch.Advance(200ms);
  EXPECT_TRUE(surface->ShouldPause(watch.Now()));
}

TEST_F(LoadCellSurfaceTest, TareFailuresAreTheHomingsErrors) {
  surface->OnStart(parser.get());
  // The order of the cases matters, as they share one store: the first needs a deviation never
  // set, and the list case relies on the 25 stored just before it.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;  // empty: success
  } cases[] = {
      {"no deviation", [] {}, kInvalidDeviation},
      {"deviation 0", [&] { (void)store.SetModelSurfaceDeviation("lc0", 0); }, kInvalidDeviation},
      {"no valid samples",
       [&] {
         (void)store.SetModelSurfaceDeviation("lc0", 25);
         TareSamples({{{"timestamp", 1.0}, {"value", nullptr}}});
       },
       kNoValidTareSamples},
      {"samples not a list",
       [&] { TareSamples(common::Json::object()); },
       "cannot decode load cell tare samples: the samples are not a list"},
      // Switched off, a printer without a deviation still homes, and nothing is collected.
      {"feature off",
       [&] {
         (void)store.SetModelSurfaceDeviation("lc0", 0);
         (void)store.SetModelSurfaceControlState(false);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    printer->ClearEvents();
    const auto st = Hook(lib->CommandsHooks.G28OnEnd);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
      EXPECT_EQ(rec::Count(printer->Events(), "payload: "), 0u);
      // With the feature off even the wait for the moves to end is left out.
      EXPECT_EQ(rec::Count(printer->Events(), "line: DRAV_WAIT_MOVES"), 0u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback
