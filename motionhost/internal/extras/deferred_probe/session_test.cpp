// The tap session in the host against the simulated board: the steppers, the tool head
// and the position queries are real; the deferred engine is the fake that records what
// the session loads and answers each wait from the test's script.
#include "motionhost/internal/extras/deferred_probe/session.h"

#include <gtest/gtest.h>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/deferred_probe/testing/fake_engine.h"
#include "motionhost/internal/extras/trigger_analog/testing/board_fixture.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::deferred_probe {
namespace {

using testing::FakeEngine;

// Tests below depend on these numbers. X and Y end at 20, so a point at X 25 is out of range. Z
// ends at 10, which bounds how far retries may lift: from 5, three lifts of 1 mm reach 8, while
// three of 4 mm would need 17. The Z rotation distance and microsteps give the 0.0025 mm step that
// the tolerance cases count in.
constexpr const char* kPrinter =
    "[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\nmax_z_accel: 500\n"
    "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB0\n"
    "position_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
    "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB1\n"
    "position_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
    "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\nendstop_pin: PB2\n"
    "position_endstop: 0\nposition_max: 10\nhoming_speed: 10\nposition_min: -2\n";

// One step of the test printer's axes.
constexpr double kZStep = 8.0 / 3200, kXYStep = 40.0 / 3200;

// A probe kind of the test's over the printer's own steppers and board.
class FakeContext final : public Context, public TarePolicyProvider {
 public:
  // Sorts the printer's steppers by whether they move Z: those go to the fake engine, the rest
  // become the travel steppers. The two lists must stay disjoint, because the session aborts on an
  // overlap. The tool head and board are kept as raw pointers, so a context must not outlive the
  // printer it was built from.
  explicit FakeContext(printer::Printer& printer) {
    auto th = printer.LookupAs<toolhead::ToolHead>("toolhead");
    toolhead = th.get();
    for (const auto& st : th->GetKinematics()->GetSteppers()) (st->IsActiveAxis('z') ? engine->z : travel).push_back(st);
    board = printer.LookupAs<mcu::MCU>("mcu").get();
    // Probe and lift speed are both 5 mm/s, so expected times are lengths divided by 5: a descend
    // of 8 mm takes 1.6 s, a retract of 4 mm about 0.8 s.
    params.ProbeSpeed = 5;
    params.LiftSpeed = 5;
    params.Samples = 1;
    // Taps of one point are separated by this 1 mm retract instead of the longer one between
    // points; with the 3 mm added to a descend that makes 4 mm.
    params.SampleRetractDist = 1;
  }
  common::Status EndSession() override {
    ++ends;
    return common::Ok();
  }
  std::array<double, 3> GetOffsets(gcode::GCodeCommand*) override { return offsets; }
  common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand&) override { return params; }
  // Together with the 20 tare samples this fixes the tare share of the contact wait: 20 * 4 / 1000
  // = 0.08 s, before the settle time is added.
  double GetSamplesPerSecond() override { return 1000; }
  common::Result<int> GetTareSamples(gcode::GCodeCommand&) override { return tare_samples; }
  mcu::MCU* Mcu() override { return board; }
  std::shared_ptr<Engine> McuProbe() override { return engine; }
  common::Status StartSession(gcode::GCodeCommand&) override {
    // Recorded ahead of the scripted error, so a start that fails still leaves one entry. That
    // lets a test tell a refused start from a run that never got this far, and shows at what
    // height the tool head stood.
    start_positions.push_back(toolhead->GetPosition());
    if (start_error) return common::Fail(*start_error);
    return common::Ok();
  }
  common::Status Tare(gcode::GCodeCommand&) override {
    // Counted before the scripted error for the same reason: a tare that fails counts as an
    // attempt.
    ++tares;
    if (tare_error) return common::Fail(*tare_error);
    return common::Ok();
  }
  std::vector<Stepper> TravelSteppers() override { return travel; }
  // Returns the policy as the test left it. An untouched one holds a 0.2 s settle, no spread limit
  // and 3 retries, the same values the session falls back on by itself.
  TarePolicy GetTarePolicy() override { return policy; }

  toolhead::ToolHead* toolhead = nullptr;
  mcu::MCU* board = nullptr;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::vector<Stepper> travel;
  probe::ProbeParams params;
  // With zero offsets the tool head goes to the bed coordinates themselves. An X offset of 6 puts
  // the head at 5 - 6 = -1 for a point at X 5, and the range check works on that shifted value.
  std::array<double, 3> offsets{0, 0, 0};
  int tare_samples = 20;
  TarePolicy policy;
  std::optional<common::Error> start_error, tare_error;
  std::vector<std::vector<double>> start_positions;
  int ends = 0, tares = 0;
};

class DeferredTapSessionTest : public trigger_analog::testing::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    full_toolhead_ = true;
  }
  toolhead::ToolHead& Toolhead() { return *printer().LookupAs<toolhead::ToolHead>("toolhead"); }
  // Where the tool head stands, every axis homed.
  void Place(double x, double y, double z) { Toolhead().SetPosition({x, y, z, 0}, "xyz"); }
  gcode::GCodeCommand Command() {
    auto gcode = printer().LookupAs<gcode::GCodeDispatch>("gcode");
    return gcode->CreateGcodeCommand("", "", {});
  }
  // One run of a fresh session over `path` (hmz 5, travel 50 mm/s, retract `retract`).
  common::Result<PointResults> RunSession(const std::shared_ptr<FakeContext>& ctx, const Path& path,
                                          double retract = 4, std::shared_ptr<DeferredTapSession>* out = nullptr) {
    // The session holds a pointer to the command, so this local has to live until Run returns. A
    // session handed out through `out` may afterwards be asked only for things that don't touch
    // the command, such as its counters.
    auto cmd = Command();
    auto session = NewDeferredTapSession(printer(), ctx, cmd, 5, 50, retract);
    EXPECT_TRUE(session.has_value());
    if (!session) return common::Fail(session.error());
    // Handed out before Run, so the caller has the session even when the run fails.
    if (out != nullptr) *out = *session;
    return (*session)->Run(path);
  }
  // The cast drops the fraction of a tick. The expiry comparisons are exact, so this has to round
  // the way the session does; rounding to nearest here could put an expected value one tick off.
  std::uint64_t Ticks(const FakeContext& ctx, double seconds) {
    return static_cast<std::uint64_t>(seconds * ctx.board->McuFreq());
  }
  // Drops the set-up calls and keeps the rest in order, so tests can compare the sequence of
  // commit, start, discard and cancel without repeating the tare and repeat settings.
  static std::vector<std::string> Commits(const FakeEngine& e) {
    std::vector<std::string> out;
    for (const auto& c : e.calls) {
      if (!c.starts_with("set_")) out.push_back(c);
    }
    return out;
  }
};

// Each case changes one thing in an otherwise valid context and expects the refusal for it. The
// last part does the same for the expiry limit, which depends on the board's clock and so can't
// have a fixed message in the table.
TEST_F(DeferredTapSessionTest, PreconditionsRefuseTheRunBeforeTheEngineStarts) {
  Run(kPrinter, [&] {
    const common::ErrorKind* abort = &kAbort;
    const struct {
      const char* name;
      std::function<void(FakeContext&)> setup;
      Path path;
      const common::ErrorKind* kind;
      std::string want;
      bool session_started;
    } cases[] = {
        {"empty path", nullptr, {}, &kError, "no probe points for deferred probing", false},
        {"no engine", [](FakeContext& c) { c.engine.reset(); }, {{5, 5}}, abort,
         "the MCU deferred probe object is not available: no probe object", false},
        {"engine not identified",
         [](FakeContext& c) {
           c.engine->available = false;
           c.engine->reason = "the printer has not been identified yet";
         },
         {{5, 5}}, abort, "the MCU deferred probe object is not available: the printer has not been identified yet",
         false},
        {"no tare", [](FakeContext& c) { c.tare_samples = 0; }, {{5, 5}}, abort,
         "the load cell tare time is zero (tare_time), deferred probing needs an MCU tare before every descend", false},
        {"travel steppers overlap Z", [](FakeContext& c) { c.travel.push_back(c.engine->z.front()); }, {{5, 5}}, abort,
         "the deferred probe travel steppers overlap the Z steppers", false},
        {"outside the axis limits", nullptr, {{5, 5}, {25, 5}}, &kRangeError,
         "the probe point (25.00, 5.00) is outside the axis limits (X 0.00..20.00, Y 0.00..20.00)", false},
        {"offsets move the tap outside", [](FakeContext& c) { c.offsets = {6, 0, 0}; }, {{5, 5}}, &kRangeError,
         "the probe point (-1.00, 5.00) is outside the axis limits (X 0.00..20.00, Y 0.00..20.00)", false},
        {"start of session fails",
         [](FakeContext& c) { c.start_error = errors::NewCommandError("Load Cell not calibrated"); }, {{5, 5}}, abort,
         "Load Cell not calibrated", true},
        {"start of session aborts",
         [](FakeContext& c) { c.start_error = NewAbort("MCU tare did not complete: no result"); }, {{5, 5}}, abort,
         "MCU tare did not complete: no result", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto ctx = std::make_shared<FakeContext>(printer());
      // Taken before the setup runs, because the "no engine" case resets the context's pointer;
      // the call list can still be checked through this copy.
      const auto engine = ctx->engine;
      if (c.setup) c.setup(*ctx);
      Place(5, 5, 5);
      auto r = RunSession(ctx, c.path);
      ASSERT_FALSE(r.has_value());
      // Kinds are compared by address, which demands the exact kind. The Is check below also
      // accepts a parent kind, so a range error passes there as an abort while the plain error of
      // the empty path does not.
      EXPECT_EQ(&r.error().Kind(), c.kind);
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_EQ(r.error().Is(kAbort), c.kind != &kError) << "a range error is an abort";
      EXPECT_EQ(ctx->start_positions.size(), c.session_started ? 1u : 0u);
      EXPECT_EQ(ctx->ends, 0) << "no session to end before the loop";
      // A refusal before the session starts leaves the engine untouched, without even the tare
      // settings. Once the context's start was called, a failure still cancels the engine, but
      // nothing had been configured or loaded yet.
      EXPECT_EQ(engine->calls, c.session_started ? std::vector<std::string>{"cancel"} : std::vector<std::string>{});
    }

    // A descend so slow that its expiry window passes the board's timer.
    auto ctx = std::make_shared<FakeContext>(printer());
    // The first descend is 5 + 3 = 8 mm, which at this speed takes 8000 s. With the 0.3 s margin
    // the window passes 2147483647 ticks on a clock faster than about 268 kHz. The message prints
    // the speed with two decimals, hence 0.00.
    ctx->params.ProbeSpeed = 0.001;
    const double freq = ctx->board->McuFreq();
    // Goes through whole ticks and back to seconds, so the expected text carries the same
    // truncation as the window that is sent.
    const double window = static_cast<double>(Ticks(*ctx, 0.3 + 8 / 0.001)) / freq;
    auto r = RunSession(ctx, {{5, 5}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(&r.error().Kind(), &kAbort);
    EXPECT_EQ(r.error().Message(),
              common::Sprintf("the first descend of 8.0 mm at 0.00 mm/s needs a %.2f s expire window, the mcu timer "
                              "supports at most %.2f s",
                              window, 2147483647 / freq));
  });
}

// Two points of three taps give six contacts and seven transitions, numbered 0 to 6: the first
// only descends, the last only retracts. The test checks the order in which they are loaded, then
// what the different sorts contain, then the waits, the log and the final position.
TEST_F(DeferredTapSessionTest, TapsEveryPointAheadOfTheBoardInTimeOrder) {
  Run(kPrinter, [&] {
    auto ctx = std::make_shared<FakeContext>(printer());
    ctx->params.Samples = 3;
    ctx->params.SamplesTolerance = 0.01;
    // More than the board may add at one point; the session is expected to cut it to
    // kMaxPointRepeats.
    ctx->params.SamplesToleranceRetries = 9;
    auto& e = *ctx->engine;
    // The heights are whole multiples of the 0.0025 mm Z step and differ by one step within a
    // point. That is inside the tolerance of four steps, so no repeats are needed and the spread
    // check passes.
    for (double z : {-0.1, -0.0975, -0.1, 0.2, 0.2025, 0.2}) e.script.push_back(FakeEngine::Contact(z));
    e.script.push_back(FakeEngine::Kind("done"));
    Place(5, 5, 8);  // above the travel height: lowered to it before the first descend
    std::shared_ptr<DeferredTapSession> session;
    auto r = RunSession(ctx, {{5, 5}, {15, 5}}, 4, &session);
    ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << log().Text();

    ASSERT_EQ(r->size(), 2u);
    ASSERT_EQ((*r)[0].size(), 3u);
    ASSERT_EQ((*r)[1].size(), 3u);
    EXPECT_NEAR((*r)[0][1].BedZ, -0.0975, kZStep);
    EXPECT_EQ((*r)[1][0].BedX, 15);
    EXPECT_NEAR((*r)[1][2].BedZ, 0.2, kZStep);
    EXPECT_EQ(session->RepeatMax(), 4) << "at most four extra taps";
    EXPECT_EQ(e.calls.front(), "set_tare 20 0.20 0 3");
    // Three taps per point, then two fours with different origins: the tolerance, 0.01 / 0.0025 =
    // 4 steps, and the capped number of extra taps.
    EXPECT_EQ(e.calls[1], "set_repeat 3 4 4") << "0.01 mm in 0.0025 mm steps";
    // Transition 0 and 1 before the first contact, then one per contact while one is left.
    EXPECT_EQ(Commits(e), (std::vector<std::string>{"commit", "start", "commit", "commit", "commit", "commit", "commit",
                                                    "commit", "cancel"}));
    ASSERT_EQ(e.loaded.size(), 7u);
    ASSERT_EQ(ctx->start_positions.size(), 1u);
    EXPECT_EQ(ctx->start_positions[0][2], 5) << "the first descend starts from the travel height";

    // The head already stands over the first tap at the travel height, so this transition has
    // nothing to retract or travel. Its window is 0.3 + 8 / 5 = 1.9 s.
    const auto& first = e.loaded[0];
    EXPECT_TRUE(first.z_travel.empty());
    EXPECT_TRUE(first.extras.empty());
    EXPECT_EQ(first.z_descend.size(), 1u);
    EXPECT_EQ(first.expire, Ticks(*ctx, 0.3 + 8 / 5.0)) << "hmz + 3 mm at the probe speed";
    const auto& same_point = e.loaded[1];
    EXPECT_TRUE(same_point.repeatable);
    EXPECT_TRUE(same_point.extras.empty()) << "no travel between taps of one point";
    EXPECT_EQ(same_point.expire, Ticks(*ctx, 0.3 + 4 / 5.0)) << "sample retract + 3 mm";
    EXPECT_EQ(same_point.z_travel, e.loaded[2].z_travel) << "one retract plan for every tap";
    // Index 3 leads from the third tap of the first point to the first tap of the second, so it
    // has the 4 mm retract and the X travel. It is not repeatable, unlike transition 1, which
    // stays on its point.
    const auto& hop = e.loaded[3];
    EXPECT_FALSE(hop.repeatable);
    EXPECT_EQ(hop.expire, Ticks(*ctx, 0.3 + 7 / 5.0)) << "retract + 3 mm";
    ASSERT_EQ(hop.extras.size(), 1u) << "only X moves";
    EXPECT_EQ(hop.extras[0].first, "stepper_x");
    // The travel waits for the retract: its duration goes before the first segment.
    const Stepper x = ctx->travel[0];
    auto plain = GenerateDeferredMoves(*x, {5, 5, 0}, {15, 5, 0}, 50, 3000);
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->Moves.size(), hop.extras[0].second.size());
    // The retract of 4 mm at 5 mm/s takes about 0.8 s. Its ticks are added to the first interval
    // alone; the comparison below proves that the remaining segments are unchanged, so the travel
    // keeps its speed profile and just starts later.
    const auto delay = static_cast<std::uint32_t>(Ticks(*ctx, MoveDuration(4, 5, 3000)));
    EXPECT_EQ(hop.extras[0].second.front().Interval, plain->Moves.front().Interval + delay);
    EXPECT_EQ(std::vector<Move>(hop.extras[0].second.begin() + 1, hop.extras[0].second.end()),
              std::vector<Move>(plain->Moves.begin() + 1, plain->Moves.end()));
    const auto& last = e.loaded[6];
    // After the last tap there is no further contact to wait for, so there is no descend and the
    // expiry stays 0.
    EXPECT_TRUE(last.final);
    EXPECT_TRUE(last.z_descend.empty());
    EXPECT_EQ(last.expire, 0u);
    EXPECT_EQ(last.z_travel, hop.z_travel) << "the final retract is the retract between points";

    // tare time 20 * 4 / 1000 + 2.5 * 0.2 = 0.58 s; 8 mm at 5 mm/s; 2 s margin.
    ASSERT_EQ(e.waits.size(), 7u);
    EXPECT_NEAR(e.waits[0], 4.18, 1e-9);
    EXPECT_NEAR(e.waits[6], 3, 1e-9) << "the final retract's wait, raised to 3 s";
    EXPECT_EQ(ctx->ends, 1);
    const std::string text = log().Text();
    EXPECT_NE(text.find("deferred_probe: tap 1/6 (point 1/2 tap 1) at (5.000, 5.000) z="), std::string::npos);
    EXPECT_NE(text.find(" tare=1000 spread=4 retries=1"), std::string::npos);
    EXPECT_NE(text.find("deferred_probe: tap 6/6 (point 2/2 tap 3) at (15.000, 5.000) z="), std::string::npos);
    // The board never moved the steppers here, so the rebuilt position is where the
    // run started, not the last tap the host planned.
    const auto pos = Toolhead().GetPosition();
    EXPECT_NEAR(pos[0], 5, kXYStep);
    EXPECT_NEAR(pos[1], 5, kXYStep);
    EXPECT_NEAR(pos[2], 5, kZStep);
  });
}

// The first two taps differ by 0.2 mm, so the board taps a third time. The host must keep the
// extra contact but load nothing for it: two planned taps need three commits, and three is still
// the count here.
TEST_F(DeferredTapSessionTest, ARepeatedTapStaysOnItsPointWithoutANewTransition) {
  Run(kPrinter, [&] {
    auto ctx = std::make_shared<FakeContext>(printer());
    ctx->params.Samples = 2;
    auto& e = *ctx->engine;
    ctx->params.SamplesTolerance = 0.01;
    // The 1 marks a contact after which the board repeats the tap. The latest two heights, 0.3 and
    // 0.3025, are one step apart, so the spread check passes although the first tap stays in the
    // results.
    e.script = {FakeEngine::Contact(0.1), FakeEngine::Contact(0.3, 1), FakeEngine::Contact(0.3025),
                FakeEngine::Kind("done")};
    Place(5, 5, 1);  // below the travel height: raised first
    auto r = RunSession(ctx, {{5, 5}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].size(), 3u) << "the repeat adds a tap";
    EXPECT_EQ(Commits(e), (std::vector<std::string>{"commit", "start", "commit", "commit", "cancel"}));
    EXPECT_EQ(ctx->start_positions[0][2], 5);
    EXPECT_NE(log().Text().find("deferred_probe: tap 2/2 (point 1/1 tap 2, repeated) at (5.000, 5.000) z="),
              std::string::npos);
  });
}

// The board's repeats are spent and the latest taps of a point still disagree: the run
// fails as a host-paced probe does instead of averaging them. The taps the board
// compared are the latest ones; a repeat that brought them together passes. The board
// compares in whole Z steps (0.0025 mm here), the tolerance rounded to the nearest one:
// taps it took as agreed pass.
TEST_F(DeferredTapSessionTest, APointWhoseTapsNeverAgreedFails) {
  Run(kPrinter, [&] {
    const struct {
      const char* name;
      std::vector<FakeEngine::Answer> script;
      bool ok;
      // 0.01 mm is four Z steps. The cases with 0.002 mm show the rounding: 0.002 / 0.0025 = 0.8
      // becomes one step, so taps 0.0025 mm apart pass and taps 0.005 mm apart fail.
      double tolerance = 0.01;
    } cases[] = {
        {"one step apart, the tolerance just under a step",
         {FakeEngine::Contact(0.1), FakeEngine::Contact(0.1025), FakeEngine::Kind("done")},
         true,
         0.002},
        {"two steps apart, the tolerance just under a step",
         {FakeEngine::Contact(0.1), FakeEngine::Contact(0.105), FakeEngine::Kind("done")},
         false,
         0.002},
        {"apart", {FakeEngine::Contact(0.1), FakeEngine::Contact(0.5), FakeEngine::Kind("done")}, false},
        {"second point apart",
         {FakeEngine::Contact(0.1), FakeEngine::Contact(0.105), FakeEngine::Contact(0.2), FakeEngine::Contact(0.3),
          FakeEngine::Kind("done")},
         false},
        {"within", {FakeEngine::Contact(0.1), FakeEngine::Contact(0.1075), FakeEngine::Kind("done")}, true},
        {"agreed after a repeat",
         {FakeEngine::Contact(0.1), FakeEngine::Contact(0.5, 1), FakeEngine::Contact(0.5025), FakeEngine::Kind("done")},
         true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto ctx = std::make_shared<FakeContext>(printer());
      ctx->params.Samples = 2;
      ctx->params.SamplesTolerance = c.tolerance;
      ctx->params.SamplesToleranceRetries = 6;
      ctx->engine->script = {c.script.begin(), c.script.end()};
      Place(5, 5, 5);
      // The path is picked by the case's name, so renaming that case would leave its four contacts
      // with a path of one point. Its first pair agrees at two steps; only the second pair, 0.1 mm
      // apart, makes the run fail.
      const Path path = std::string(c.name) == "second point apart" ? Path{{5, 5}, {15, 5}} : Path{{5, 5}};
      auto r = RunSession(ctx, path);
      EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
      if (!r) {
        EXPECT_EQ(r.error().Message(), "Probe samples exceed samples_tolerance");
        EXPECT_TRUE(r.error().Is(errors::kCommandError));
      }
      EXPECT_EQ(ctx->ends, 1);
    }
  });
}

// Covers bad answers both while waiting for a contact and while draining the final retract.
// Whatever the report, the engine is cancelled last, the context's session ends once and the tool
// head position is rebuilt.
TEST_F(DeferredTapSessionTest, EveryBadReportFailsTheRunAndCleansUp) {
  Run(kPrinter, [&] {
    Event bare;
    bare.Kind = "contact";
    // A normal reason, so that the report gets past the reason check and fails for its lack of
    // stepper positions.
    bare.Reason = ReasonEndstopHit;
    const struct {
      std::vector<FakeEngine::Answer> script;
      std::string want;
    } cases[] = {
        {{FakeEngine::TimeOut()}, "timed out waiting for contact 1/1"},
        {{FakeEngine::Kind("error", 2)}, "deferred probe error: a host request"},
        {{FakeEngine::Kind("contact", DPReasonExpire)}, "contact 1/1 reported a descend expire (no contact)"},
        {{FakeEngine::Kind("contact", 7)}, "contact 1/1 reported reason 7"},
        {{FakeEngine::Kind("contact", 101)}, "contact 1/1 reported a missing next transition"},
        {{FakeEngine::Kind("bogus")}, "unexpected bogus event while waiting for contact 1/1"},
        {{{bare, std::nullopt, 0, nullptr}}, "contact report is missing z slot 0"},
        // A done while waiting for a contact is passed over.
        {{FakeEngine::Kind("done"), FakeEngine::Contact(0.1)}, "timed out waiting for the final retract"},
        {{FakeEngine::Contact(0.1), FakeEngine::Kind("error", 4)},
         "deferred probe error while draining the final retract: a communication timeout"},
        {{FakeEngine::Contact(0.1), FakeEngine::Contact(0.1)}, "unexpected contact event while draining the final retract"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      auto ctx = std::make_shared<FakeContext>(printer());
      // Two reports, so the log check after the loop can tell that the latest one is printed. Its
      // empty value must come out as None.
      ctx->engine->tare_reports = {{1234, 12, 1}, {std::nullopt, 40, 2}};
      ctx->engine->script = {c.script.begin(), c.script.end()};
      Place(5, 5, 5);
      auto r = RunSession(ctx, {{5, 5}});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(&r.error().Kind(), &kError);
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_EQ(ctx->engine->calls.back(), "cancel");
      EXPECT_EQ(ctx->ends, 1);
      EXPECT_NEAR(Toolhead().GetPosition()[2], 5, kZStep) << "rebuilt from the board";
    }
    // The 8.00 mm is the planned first descend, 5 + 3. A count of one over all cases shows that
    // only the expired descend writes this line.
    EXPECT_EQ(log().Count("deferred_probe: tap 1/1 descend expire after 8.00mm, last tare=[(None, 40, 2)]"), 1);
  });
}

// The board takes its last tare window even when it stayed wider than the spread limit;
// a tap after it, or a trigger at once after it, is the noise and fails naming it,
// without lifting for a retry.
TEST_F(DeferredTapSessionTest, ATapAfterANoisyTareIsRefused) {
  Run(kPrinter, [&] {
    const std::string noisy =
        "tap 1/1: the load cell is too noisy to tare, spread 40 counts over the limit of 10 after 4 tries";
    const struct {
      const char* name;
      std::vector<FakeEngine::Answer> script;
      int spread_limit;
      std::string want;  // empty: the run succeeds
    } cases[] = {
        {"contact after a noisy tare", {FakeEngine::Contact(0.1), FakeEngine::Kind("done")}, 10, noisy},
        {"pre-trigger after a noisy tare", {FakeEngine::Kind("pre_trigger")}, 10, noisy},
        {"no limit", {FakeEngine::Contact(0.1), FakeEngine::Kind("done")}, 0, ""},
        {"within the limit", {FakeEngine::Contact(0.1), FakeEngine::Kind("done")}, 40, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto ctx = std::make_shared<FakeContext>(printer());
      ctx->policy.SpreadLimit = c.spread_limit;
      auto& e = *ctx->engine;
      // The same numbers are given twice because a tare reaches the session by two ways: with the
      // contact itself, and, for a descend that triggered early, from the engine's list of
      // reports.
      e.contact_tare = {1000, 40, 4};
      e.tare_reports = {{1000, 40, 4}};
      e.script = {c.script.begin(), c.script.end()};
      Place(5, 5, 5);
      auto r = RunSession(ctx, {{5, 5}});
      if (c.want.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().Message();
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_EQ(&r.error().Kind(), &kError);
      EXPECT_EQ(ctx->tares, 0) << "no lift and tare for a retry";
      EXPECT_EQ(e.calls.back(), "cancel");
    }
  });
}

// An early trigger is answered by a lift of one hop, a tare by the host and a descend that is
// longer by that hop, at most three times. Hence four early triggers give three tares, and every
// other failure here comes during the first retry after a single one.
TEST_F(DeferredTapSessionTest, ADescendThatTriggersEarlyIsRetriedThreeTimesLonger) {
  Run(kPrinter, [&] {
    const auto pre = [] { return FakeEngine::Kind("pre_trigger"); };
    const struct {
      std::vector<FakeEngine::Answer> script;
      std::optional<common::Error> tare_error;
      std::string want;  // empty: the run succeeds
      int tares;
    } cases[] = {
        {{pre(), FakeEngine::Contact(0.1), FakeEngine::Contact(0.1), FakeEngine::Kind("done")}, std::nullopt, "", 1},
        {{pre(), pre(), pre(), pre()}, std::nullopt, "probe still triggered prior to movement after 3 retries", 3},
        {{pre(), FakeEngine::TimeOut()}, std::nullopt, "timed out waiting for the retry of tap 1/2", 1},
        {{pre(), FakeEngine::Kind("contact", ReasonPastEndTime)}, std::nullopt, "tap 1/2 reported a past end time", 1},
        {{pre(), FakeEngine::Kind("error", 5)}, std::nullopt, "unexpected error event after a pre-triggered descend", 1},
        {{pre()}, errors::NewCommandError("MCU tare did not complete after 4 attempts: no result"),
         "tare after a pre-triggered descend failed: MCU tare did not complete after 4 attempts: no result", 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      auto ctx = std::make_shared<FakeContext>(printer());
      ctx->params.Samples = 2;
      ctx->tare_error = c.tare_error;
      auto& e = *ctx->engine;
      e.script = {c.script.begin(), c.script.end()};
      Place(5, 5, 5);
      // A 1 mm hop, so that three lifts stay inside the Z range.
      auto r = RunSession(ctx, {{5, 5}}, 1);
      EXPECT_EQ(ctx->tares, c.tares);
      // Done reports are suppressed during the recovery. A way out that left them so would starve
      // the later wait for the final retract, so the two calls must balance on failures too.
      EXPECT_EQ(std::count(e.calls.begin(), e.calls.end(), "suppress"),
                std::count(e.calls.begin(), e.calls.end(), "unsuppress"))
          << "done reports come back on every way out";
      if (!c.want.empty()) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), c.want);
        EXPECT_EQ(e.calls.back(), "cancel");
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ((*r)[0].size(), 2u);
      // t0, t1; then the slot is discarded, the first retry (8 + 1 mm) loaded and
      // started, and t1 rebuilt one hop longer because its tap is at the same place.
      EXPECT_EQ(Commits(e), (std::vector<std::string>{"commit", "start", "commit", "suppress", "discard", "commit",
                                                      "start", "commit", "unsuppress", "commit", "cancel"}));
      ASSERT_EQ(e.loaded.size(), 5u);
      // The first retry starts 1 mm higher, so its descend is 8 + 1 = 9 mm and its window 0.3 + 9
      // / 5 = 2.1 s. The lift is not part of the loaded transition.
      EXPECT_EQ(e.loaded[2].expire, Ticks(*ctx, 0.3 + 9 / 5.0));
      EXPECT_TRUE(e.loaded[2].z_travel.empty()) << "a retry only descends";
      EXPECT_EQ(e.loaded[1].expire, Ticks(*ctx, 0.3 + 4 / 5.0));
      EXPECT_EQ(e.loaded[3].expire, Ticks(*ctx, 0.3 + 5 / 5.0)) << "1 + 3 + the 1 mm hop";
      EXPECT_EQ(log().Count("deferred_probe: tap 1/2 triggered prior to movement, lifting 1.00mm and retrying (1/3)"),
                1);
    }
  });
}

TEST_F(DeferredTapSessionTest, ACancelEndsTheRunAsCancelled) {
  Run(kPrinter, [&] {
    auto ctx = std::make_shared<FakeContext>(printer());
    std::shared_ptr<DeferredTapSession> session;
    auto answer = FakeEngine::Contact(0.1);
    // Runs while the engine answers the wait, when the session is inside Run. The lambda refers to
    // the variable, not its value, so the session may be created afterwards, but it has to be set
    // before the run. The answer is a good contact: the cancel must win over it.
    answer.before = [&] { session->RequestCancel(); };
    ctx->engine->script = {answer};
    auto cmd = Command();
    session = *NewDeferredTapSession(printer(), ctx, cmd, 5, 50, 0);
    Place(5, 5, 5);
    auto r = session->Run({{5, 5}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(&r.error().Kind(), &kCancelled);
    EXPECT_TRUE(r.error().Is(kError)) << "a cancelled run is a failed one";
    EXPECT_EQ(r.error().Message(), "calibration cancelled");
    EXPECT_EQ(ctx->engine->calls.back(), "cancel");
    // A retract distance of 0 was passed in, so the result comes from the other two values: the
    // larger of 1 mm and 3 mm.
    EXPECT_EQ(session->Retract(), 3) << "the larger of the sample retract and 3 mm";
    EXPECT_EQ(ctx->ends, 1);
  });
}

}  // namespace
}  // namespace zelto::deferred_probe
