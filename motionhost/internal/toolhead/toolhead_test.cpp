/*
 * Runs a tool head on a reactor with a virtual clock and a fake primary microcontroller, so that
 * waits of several seconds finish at once and print times can be compared exactly. A test calls
 * Setup(), which makes the printer and then the tool head, and does its motion work inside
 * InReactor(), where pausing is possible. Moves go in through Move() or ManualMove(); results are
 * read back from the lookahead queue, the print time, events and the extracted trapezoids. The
 * kinematics and extruder hooks are process-wide variables, so the fixture installs them before
 * building and clears them afterwards.
 */
#include "motionhost/internal/toolhead/toolhead.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/kinematics/extruder/dummy_extruder.h"
#include "motionhost/internal/kinematics/none/none.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::toolhead {
namespace {

using value::Value;

// The primary microcontroller at the hardware boundary: its clock runs with the
// reactor's (virtual) clock, the machine's present being `lag` seconds behind.
class FakeMcu final : public configfile::PrinterObject, public motion_queuing::McuClock {
 public:
  // The two flags are independent: MakePrinter() passes its calculator argument as simulated, so
  // the microcontroller and the printer's start arguments agree about the mode.
  FakeMcu(bool simulated, bool fileoutput) : simulated_(simulated), fileoutput_(fileoutput) {}
  std::string McuName() const override { return "mcu"; }
  // With lag left at 0 the machine's print time equals the reactor's time, which is why the tests
  // compare PrintTime() with Now() directly. With file output the machine's time stands at 0.
  double EstimatedPrintTime(double eventtime) const override { return fileoutput_ ? 0.0 : eventtime - lag; }
  // The second number agrees with McuFreq(), so clock conversion is the same whichever of the two
  // is used.
  std::pair<double, double> CalibrateClock(double, double) override { return {0, 1000000}; }
  bool IsFileOutput() const override { return fileoutput_; }
  bool IsSimulated() const override { return simulated_; }
  double McuFreq() const override { return 1000000; }
  double lag = 0;

 private:
  bool simulated_, fileoutput_;
};

// Built in place: moving a fresh null value into the result makes GCC 12 warn
// (wrongly) about an uninitialised variant.
common::Result<Value> HandlerDone() { return common::Result<Value>(std::in_place); }

// Leaves minimum_cruise_ratio and square_corner_velocity out, so tests that use it run with the
// defaults, 0.5 and 5. Cases append further option lines to it, which is why it ends with a
// newline.
constexpr const char* kPrinterSection =
    "[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n";

class ToolHeadTest : public ::testing::Test {
 protected:
  // Called by the test framework before each test, and again by CreationErrors for each case, so
  // that a hook cleared by one case is back for the next.
  void SetUp() override {
    kinematics::none::Register();
    motion_queuing::Register();
    LoadKinematics = kinematics::Load;
    NewDummyExtruder = extruder::NewDummyExtruder;
  }
  // The tool head goes before the printer it was built from, and the printer before MakePrinter()
  // can replace the reactor it points to. Running this twice is harmless, which CreationErrors
  // depends on: its loop calls it and the framework calls it once more at the end.
  void TearDown() override {
    th_.reset();
    printer_.reset();
    LoadKinematics = nullptr;
    NewDummyExtruder = nullptr;
  }

  // A printer with the fake microcontroller and the motion-queuing object; the tool
  // head is built by Build().
  void MakePrinter(const std::string& config_text, bool calculator = false, bool fileoutput = false) {
    // A virtual clock in both modes, so that waits take no real time.
    reactor_ = reactor::Reactor::NewTimeCalculator();
    // The key is set in calculator mode alone; otherwise the map stays empty.
    auto args = std::make_shared<value::Map>();
    if (calculator) args->Set("time_calculator", true);
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args);
    auto fc = configfile::BuildFileConfig(config_text, "printer.cfg");
    ASSERT_TRUE(fc.has_value());
    config_ = std::make_unique<configfile::ConfigWrapper>(
        printer_.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr, "printer");
    mcu_ = std::make_shared<FakeMcu>(calculator, fileoutput);
    // Added before Build() runs, so the microcontroller is already registered when the tool head
    // is created.
    ASSERT_TRUE(printer_->AddObject("mcu", mcu_));
  }
  // Passes a creation error on instead of asserting, so that CreationErrors can compare its text.
  // th_ is assigned on success alone and stays null after a failure.
  common::Status Build() {
    auto th = ToolHead::New(*config_);
    if (!th) return std::unexpected(th.error());
    th_ = *th;
    return common::Ok();
  }
  // Not the framework's SetUp(): tests call this one themselves, after the hooks are installed,
  // and can choose the configuration and calculator mode.
  void Setup(const std::string& config_text = kPrinterSection, bool calculator = false) {
    MakePrinter(config_text, calculator);
    auto st = Build();
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Runs fn as a reactor callback, then stops the reactor.
  void InReactor(const std::function<void()>& fn) {
    // Capturing by reference works because Run() below does not return until End() has been
    // called, so fn outlives the callback. An ASSERT that fails inside fn leaves fn alone; End()
    // is still reached and the reactor does not run on.
    reactor_->RegisterCallback([&](double) {
      fn();
      reactor_->End();
      return Value();
    });
    auto st = reactor_->Run();
    ASSERT_TRUE(st) << st.error().Message();
  }
  double Now() { return reactor_->Monotonic(); }
  // Pause() takes an absolute wake time, hence the addition. Other timers, such as the priming
  // flush, get their turn meanwhile.
  void Sleep(double seconds) { reactor_->Pause(Now() + seconds); }
  // Reads back up to 100 segments over a time range wide enough for all tests here. Extraction
  // yields the newest segment first; the reversal makes index 0 the earliest, as the indexed
  // checks expect.
  std::vector<chelper::PullMove> Trapezoids() {
    auto moves = chelper::TrapqExtractOld(th_->GetTrapq(), 100, 0, 1e16);
    std::reverse(moves.begin(), moves.end());
    return moves;
  }

  // Members are destroyed from the last to the first, so the reactor, declared first, outlives the
  // printer that holds a plain pointer to it.
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
  std::shared_ptr<FakeMcu> mcu_;
  std::shared_ptr<ToolHead> th_;
};

// Each case gets a fresh printer, and the message is compared in full. The numeric cases sit on
// the edge of the allowed range: 0 where the value must be above 0, and 1 where it must be below
// 1.
TEST_F(ToolHeadTest, CreationErrors) {
  struct Case {
    const char* name;
    std::string config;
    std::function<void()> tweak;
    const char* want;
  };
  const Case cases[] = {
      {"no max_velocity", "[printer]\nkinematics: none\nmax_accel: 3000\n", nullptr,
       "Option 'max_velocity' in section 'printer' must be specified"},
      {"zero accel", "[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 0\n", nullptr,
       "Option 'max_accel' in section 'printer' must be above 0.0"},
      {"cruise ratio 1", std::string(kPrinterSection) + "minimum_cruise_ratio: 1\n", nullptr,
       "Option 'minimum_cruise_ratio' in section 'printer' must be below 1.0"},
      {"negative corner velocity", std::string(kPrinterSection) + "square_corner_velocity: -1\n", nullptr,
       "Option 'square_corner_velocity' in section 'printer' must have minimum of 0.0"},
      {"no extruder hook", kPrinterSection, [] { NewDummyExtruder = nullptr; }, "extruder module is not available"},
      {"no kinematics hook", kPrinterSection, [] { LoadKinematics = nullptr; },
       "kinematics module is not available"},
      {"unknown model", "[printer]\nkinematics: delta2\nmax_velocity: 300\nmax_accel: 3000\n", nullptr,
       "Error loading kinematics 'delta2'"},
  };
  for (const auto& c : cases) {
    SetUp();
    MakePrinter(c.config);
    // The tweak has to come after SetUp(), which would undo it, and before Build(), which reads
    // the hooks.
    if (c.tweak) c.tweak();
    auto st = Build();
    // A success turns into the text "ok", so a configuration that is wrongly accepted shows up as
    // a mismatch with the case's name.
    EXPECT_EQ(st ? "ok" : st.error().Message(), c.want) << c.name;
    if (!st) {
      EXPECT_TRUE(st.error().Is(errors::kConfigError)) << c.name;
    }
    TearDown();
  }
}

// The key order is part of the check: the kinematics' three fields come first, then the tool
// head's own. The estimated print time is 2 because the fake machine has no lag and the status is
// asked for at time 2.
TEST_F(ToolHeadTest, StatusHoldsKinematicsAndToolHeadFields) {
  Setup();
  const auto status = th_->StatusMap(2.0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"homed_axes", "axis_minimum", "axis_maximum", "print_time", "stalls",
                                            "estimated_print_time", "extruder", "position", "max_velocity",
                                            "max_accel", "minimum_cruise_ratio", "square_corner_velocity",
                                            "extra_axes"}));
  EXPECT_EQ(*status.Find("print_time"), Value(0.0));
  EXPECT_EQ(*status.Find("stalls"), Value(0));
  EXPECT_EQ(*status.Find("estimated_print_time"), Value(2.0));
  EXPECT_EQ(*status.Find("extruder"), Value(""));
  EXPECT_EQ(*status.Find("position"), Value(value::List{0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(*status.Find("max_velocity"), Value(300.0));
  EXPECT_EQ(*status.Find("max_accel"), Value(3000.0));
  EXPECT_EQ(*status.Find("minimum_cruise_ratio"), Value(0.5));
  EXPECT_EQ(*status.Find("square_corner_velocity"), Value(5.0));
  EXPECT_EQ(*status.Find("extra_axes"), Value(value::Map{}));
  const auto limits = th_->MoveLimits();
  // Corner velocity squared, 25, times the square root of 2 less 1, over the acceleration: about
  // 0.00345 mm.
  EXPECT_DOUBLE_EQ(limits.junction_deviation, 25 * 0.41421356237309515 / 3000);
  // The acceleration scaled by one minus the cruise ratio: 3000 * (1 - 0.5) = 1500.
  EXPECT_DOUBLE_EQ(limits.mcr_pseudo_accel, 1500);
  EXPECT_EQ(th_->SpecialQueuingState(), "NeedPrime");
}

TEST_F(ToolHeadTest, FirstMovePrimesThenIsFlushedShortlyAfterSilence) {
  Setup();
  std::vector<double> synced;
  printer_->RegisterEventHandler("toolhead:sync_print_time", [&](std::span<const Value> args) {
    // The event's third argument is the new print time; the check below matches it with the start
    // of the first segment.
    synced.push_back(args[2].AsDouble());
    return HandlerDone();
  });
  double queued_at = 0, end_time = -1;
  InReactor([&] {
    Sleep(5.0);
    queued_at = Now();
    ASSERT_TRUE(th_->Move({10, 0, 0, 0}, 100));
    EXPECT_EQ(th_->SpecialQueuingState(), "Priming");
    th_->RegisterLookaheadCallback([&](double t) { end_time = t; });
    EXPECT_EQ(end_time, -1) << "the callback waits for the move to be scheduled";
    // 0.05 s is inside the 0.1 s priming delay and the next sleep brings the total to 0.15 s, so
    // the two checks stand on either side of the flush.
    Sleep(0.05);
    EXPECT_FALSE(th_->Lookahead().IsEmpty()) << "not flushed before the priming delay";
    Sleep(0.1);
    EXPECT_TRUE(th_->Lookahead().IsEmpty());
    EXPECT_EQ(th_->SpecialQueuingState(), "NeedPrime");
  });
  // One move: its accelerating, cruising and decelerating segments.
  const auto segs = Trapezoids();
  // Reaching 100 mm/s at 3000 mm/s^2 takes 100^2 / (2 * 3000) = 1.67 mm, and stopping takes the
  // same, which leaves 6.67 of the 10 mm for a cruising segment.
  ASSERT_EQ(segs.size(), 3u);
  // Flushed by the priming timer 0.1 s after queuing; the move starts 0.25 s ahead.
  EXPECT_NEAR(segs[0].PrintTime, queued_at + 0.1 + 0.25, 1e-9);
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_DOUBLE_EQ(synced[0], segs[0].PrintTime);
  // 10 mm at 100 mm/s with 3000 mm/s^2: 1/30 s up, 1/15 s cruising, 1/30 s down.
  EXPECT_NEAR(end_time - segs[0].PrintTime, 2.0 / 15, 1e-9);
  EXPECT_NEAR(segs[2].PrintTime + segs[2].MoveT, end_time, 1e-9);
  EXPECT_DOUBLE_EQ(th_->PrintTime(), end_time);
  EXPECT_NEAR(segs[0].XR, 1.0, 1e-12);
  EXPECT_NEAR(segs[0].StartV, 0.0, 1e-12);
  EXPECT_NEAR(segs[1].StartV, 100.0, 1e-9);
}

TEST_F(ToolHeadTest, RejectedAndEmptyMovesChangeNothing) {
  Setup();
  int events = 0;
  printer_->RegisterEventHandler("toolhead:manual_move", [&](std::span<const Value>) {
    ++events;
    return HandlerDone();
  });
  InReactor([&] {
    // Accepted, yet it adds nothing to the queue, so the refusals that follow start from an empty
    // one.
    EXPECT_TRUE(th_->Move({0, 0, 0, 0}, 100)) << "a move to the current position";
    EXPECT_TRUE(th_->Lookahead().IsEmpty());
    struct Case {
      std::vector<double> pos;
      double speed;
      const char* want;
    };
    // The first case has a legal X target and is refused because of its extruder part. The speed
    // cases cover zero and NaN, and the messages show that the target position is printed, not the
    // speed.
    const Case cases[] = {
        {{10, 0, 0, 1}, 100, "Extrude when no extruder present: 10.000 0.000 0.000 [1.000]"},
        {{NAN, 0, 0, 0}, 100, "Invalid move: NaN 0.000 0.000 [0.000]"},
        {{10, INFINITY, 0, 0}, 100, "Invalid move: 10.000 +Inf 0.000 [0.000]"},
        {{10, 0, 0, 0}, 0, "Invalid move speed: 10.000 0.000 0.000 [0.000]"},
        {{10, 0, 0, 0}, NAN, "Invalid move speed: 10.000 0.000 0.000 [0.000]"},
    };
    for (const auto& c : cases) {
      auto st = th_->Move(c.pos, c.speed);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_TRUE(st.error().Is(errors::kCommandError));
    }
    // An absent coordinate keeps its present value. The extruder part makes this move fail, and a
    // failed manual move must not send the event, which is checked through the count of 0.
    auto st = th_->ManualMove({10.0, std::nullopt, std::nullopt, 2.0}, 100);
    EXPECT_FALSE(st);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(th_->GetPosition(), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_TRUE(th_->Lookahead().IsEmpty());
    // A list shorter than the position leaves the remaining axes alone, so two entries give {0,
    // 20, 0, 0}.
    EXPECT_TRUE(th_->ManualMove({std::nullopt, 20.0}, 100));
    EXPECT_EQ(events, 1);
    EXPECT_EQ(th_->GetPosition(), (std::vector<double>{0, 20, 0, 0}));
  });
}

TEST_F(ToolHeadTest, ARefusedMoveLeavesTheQueuedMovesAsTheyWere) {
  // Moves are built in the queue's storage, so a refused one must leave no trace there:
  // the next accepted move joins the last accepted one.
  Setup();
  InReactor([&] {
    ASSERT_TRUE(th_->Move({10, 0, 0, 0}, 100));
    // One refusal is for the coordinates and the next for the speed, so both kinds are tried
    // between two good moves.
    ASSERT_FALSE(th_->Move({NAN, 0, 0, 0}, 100));
    ASSERT_FALSE(th_->Move({20, 0, 0, 0}, 0));
    ASSERT_EQ(th_->Lookahead().Size(), 1u);
    EXPECT_EQ(th_->Lookahead().Queue().back().EndPosV[0], 10.0);
    ASSERT_TRUE(th_->Move({20, 0, 0, 0}, 100));
    const auto queue = th_->Lookahead().Queue();
    ASSERT_EQ(queue.size(), 2u);
    // A start of 10 shows that neither refused target, NaN or 20, became the commanded position.
    EXPECT_EQ(queue[1].StartPosV[0], 10.0);
    EXPECT_GT(queue[1].MaxStartV2, 0.0) << "a straight continuation keeps its speed at the junction";
  });
}

TEST_F(ToolHeadTest, DwellAndLookaheadCallbacksUseTheSynchronisedPrintTime) {
  Setup();
  InReactor([&] {
    Sleep(3.0);
    // -1 cannot be a print time here, so it marks a callback that has not run.
    double at = -1;
    const double t0 = Now();
    th_->RegisterLookaheadCallback([&](double t) { at = t; });
    EXPECT_DOUBLE_EQ(at, t0 + 0.25) << "nothing queued: called at once with a fresh print time";

    th_->Dwell(-5);
    EXPECT_DOUBLE_EQ(th_->PrintTime(), t0 + 0.25) << "a negative dwell is a dwell of 0";

    const double t1 = Now();
    th_->Dwell(2);
    // Synchronised again (at least 0.25 s ahead) and then 2 s later; the dwell held the
    // caller until no more than 1 s of it was left ahead of the machine.
    EXPECT_DOUBLE_EQ(th_->PrintTime(), std::max(t0 + 0.25, t1 + 0.25) + 2);
    EXPECT_LE(th_->PrintTime() - Now(), 1.0 + 1e-9);
    // With t1 equal to t0 the print time is 2.25 s ahead after the dwell; waiting until 1 s is
    // left takes 2.25 - 1 = 1.25 s.
    EXPECT_GE(Now() - t1, 1.25 - 1e-9);
  });
}

// The two waits differ in how far past the end of motion they may return: up to 0.1 s for
// WaitMoves() and 0.001 s for WaitMovesFast(). The small extra term in the bounds absorbs
// rounding.
TEST_F(ToolHeadTest, WaitMovesReturnsOnceTheMachinePassedThePrintTime) {
  Setup();
  InReactor([&] {
    Sleep(1.0);
    ASSERT_TRUE(th_->Move({10, 0, 0, 0}, 100));
    ASSERT_TRUE(th_->Move({10, 10, 0, 0}, 100));
    th_->WaitMoves();
    EXPECT_GT(Now(), th_->PrintTime());
    EXPECT_LT(Now(), th_->PrintTime() + 0.1 + 1e-9);
    const double before = Now();
    th_->WaitMovesFast();
    EXPECT_DOUBLE_EQ(Now(), before) << "nothing left to wait for";
    ASSERT_TRUE(th_->Move({20, 10, 0, 0}, 100));
    th_->WaitMovesFast();
    EXPECT_GT(Now(), th_->PrintTime());
    EXPECT_LT(Now(), th_->PrintTime() + 0.001 + 1e-9);
  });
  EXPECT_FALSE(Trapezoids().empty());
}

TEST_F(ToolHeadTest, MovesArrivingWhileARunOutFlushExecutesCountAsAStall) {
  Setup();
  InReactor([&] {
    Sleep(1.0);
    // 100 mm at 100 mm/s lasts 1 + 1/30 s. Flushed after 0.1 s and started 0.25 s ahead, the move
    // ends about 1.38 s after it was queued, so the next one, 0.2 s in, arrives while the machine
    // is still busy.
    ASSERT_TRUE(th_->Move({100, 0, 0, 0}, 100));
    Sleep(0.2);  // the priming flush plans the move to a stop
    EXPECT_EQ(th_->PrintStall(), 0);
    ASSERT_TRUE(th_->Move({100, 100, 0, 0}, 100));
    EXPECT_EQ(th_->PrintStall(), 1) << "the machine was still executing the flushed move";
    // Letting the machine run dry first is what separates an ordinary pause between moves from a
    // stall.
    th_->WaitMoves();
    ASSERT_TRUE(th_->Move({0, 100, 0, 0}, 100));
    EXPECT_EQ(th_->PrintStall(), 1) << "a move after the machine went idle is no stall";
  });
  const auto [active, text] = th_->Stats(Now());
  EXPECT_TRUE(active);
  // buffer_time is the scheduled motion still ahead of the machine, held at 0 once the machine has
  // passed it.
  EXPECT_EQ(text, common::Sprintf("print_time=%.3f buffer_time=%.3f print_stall=1", th_->PrintTime(),
                                  std::max(0.0, th_->PrintTime() - Now())));
}

TEST_F(ToolHeadTest, StreamingHoldsAboutOneSecondAhead) {
  Setup();
  // Both bounds on this value matter: a tool head that waited for each move to finish would also
  // stay below 1 s, and the check for more than 0.9 s rules that out.
  double max_ahead = 0;
  InReactor([&] {
    Sleep(1.0);
    // 400 moves of 1 mm at 100 mm/s, around 4 s of motion.
    for (int i = 1; i <= 400; ++i) {
      ASSERT_TRUE(th_->Move({static_cast<double>(i), 0, 0, 0}, 100));
      // Samples are taken once the special queuing state is over, when Move() is pacing the caller
      // against scheduled motion.
      if (th_->SpecialQueuingState().empty()) max_ahead = std::max(max_ahead, th_->PrintTime() - Now());
    }
    EXPECT_EQ(th_->SpecialQueuingState(), "");
    th_->WaitMoves();
  });
  // Every move returns with at most 1 s of scheduled motion ahead of the machine.
  EXPECT_GT(max_ahead, 0.9);
  EXPECT_LE(max_ahead, 1.0 + 1e-9);
}

TEST_F(ToolHeadTest, CornerJunctionUsesTheSquareCornerVelocity) {
  Setup();
  InReactor([&] {
    ASSERT_TRUE(th_->Move({100, 0, 0, 0}, 300));
    ASSERT_TRUE(th_->Move({100, 100, 0, 0}, 300));
    const auto& q = th_->Lookahead().Queue();
    ASSERT_EQ(q.size(), 2u);
    // For a right angle the junction formula gives back the configured corner velocity squared:
    // the deviation's factor 0.41421 times the angle's factor 2.41421 is 1, so 25 * 1 = 25
    // whatever the acceleration.
    EXPECT_NEAR(q.back().MaxStartV2, 25.0, 1e-9);
  });
}

TEST_F(ToolHeadTest, VelocityLimitsAreRecomputedAndBadValuesRefused) {
  Setup();
  // The arguments are velocity, acceleration, corner velocity and cruise ratio; an absent one
  // keeps its value. A cruise ratio of 0 is allowed and makes the pseudo acceleration equal to the
  // full 1000.
  auto r = th_->SetMaxVelocities(std::nullopt, 1000.0, std::nullopt, 0.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->max_velocity, 300);
  EXPECT_EQ(r->max_accel, 1000);
  EXPECT_DOUBLE_EQ(th_->MoveLimits().mcr_pseudo_accel, 1000);
  EXPECT_DOUBLE_EQ(th_->MoveLimits().junction_deviation, 25 * 0.41421356237309515 / 1000);
  const std::optional<double> none;
  // Each row has one bad value and leaves the others absent, so the message can come from that
  // value alone.
  const std::vector<std::tuple<std::optional<double>, std::optional<double>, std::optional<double>,
                               std::optional<double>, const char*>>
      bad = {
          {0.0, none, none, none, "max_velocity must be above 0 (got 0.000000)"},
          {none, -1.0, none, none, "max_accel must be above 0 (got -1.000000)"},
          {none, none, -0.5, none, "square_corner_velocity must not be negative (got -0.500000)"},
          {none, none, none, 1.0, "minimum_cruise_ratio must be at least 0 and below 1 (got 1.000000)"},
      };
  for (const auto& [v, a, scv, mcr, want] : bad) {
    auto res = th_->SetMaxVelocities(v, a, scv, mcr);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), want);
  }
  EXPECT_EQ(th_->GetMaxVelocity(), (std::pair<double, double>{300, 1000})) << "a refused call changes nothing";
}

// An extra axis that records what the tool head hands it.
class RecordingAxis final : public ExtraAxis {
 public:
  explicit RecordingAxis(std::string name) : name_(std::move(name)) {}
  // Returns the move's own cruise limit, so this axis never slows a junction.
  double CalcJunction(const Move&, const Move& move, int) override { return move.MaxCruiseV2; }
  // Accepts the move and notes the index it was called with; the test uses it to see that the axis
  // is addressed by its place in the position.
  common::Status CheckMove(Move&, int axis_index) override {
    checked.push_back(axis_index);
    return common::Ok();
  }
  std::string GetName() const override { return name_; }
  void ProcessMove(double print_time, const Move&, int axis_index) override {
    processed.push_back({print_time, axis_index});
  }
  std::vector<int> checked;
  std::vector<std::pair<double, int>> processed;

 private:
  std::string name_;
};

// Slot 3 belongs to the extruder and the slots checked below it are null, so the first added axis
// takes index 4. The position grows and shrinks with the list, and each real change sends one
// event.
TEST_F(ToolHeadTest, ExtraAxesJoinTheCommandedPositionAndTheStatus) {
  Setup();
  int updates = 0;
  printer_->RegisterEventHandler("toolhead:update_extra_axes", [&](std::span<const Value>) {
    ++updates;
    return HandlerDone();
  });
  const auto axes = th_->GetExtraAxes();
  ASSERT_EQ(axes.size(), 4u);
  EXPECT_EQ(axes[0], nullptr);
  EXPECT_EQ(axes[2], nullptr);
  EXPECT_EQ(axes[3], th_->GetExtruder());

  InReactor([&] {
    auto stranger = std::make_shared<RecordingAxis>("u");
    // Removing an axis that was not added is ignored: no event, and the position keeps its four
    // values.
    th_->RemoveExtraAxis(stranger);
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(th_->GetPosition().size(), 4u);

    auto a = std::make_shared<RecordingAxis>("a");
    th_->AddExtraAxis(a, 7);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(th_->GetPosition(), (std::vector<double>{0, 0, 0, 0, 7}));
    EXPECT_EQ(*th_->StatusMap(0).Find("extra_axes"), Value(value::Map{{"a", 4}}));
    // The axis was added at 7, so this is a 10 mm move of that axis with the others standing
    // still.
    ASSERT_TRUE(th_->Move({0, 0, 0, 0, 17}, 50));
    EXPECT_EQ(a->checked, (std::vector<int>{4}));
    th_->WaitMoves();
    ASSERT_EQ(a->processed.size(), 1u);
    EXPECT_EQ(a->processed[0].second, 4);
    EXPECT_TRUE(Trapezoids().empty()) << "a move of an extra axis alone puts nothing in the trapezoid queue";

    th_->RemoveExtraAxis(a);
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(th_->GetPosition().size(), 4u);
    EXPECT_EQ(*th_->StatusMap(0).Find("extra_axes"), Value(value::Map{}));
  });
}

TEST_F(ToolHeadTest, ShutdownStopsPausingAndEmptiesTheQueue) {
  Setup();
  InReactor([&] {
    ASSERT_TRUE(th_->Move({10, 0, 0, 0}, 100));
    printer_->InvokeShutdown("test");
    EXPECT_FALSE(th_->CanPause());
    EXPECT_TRUE(th_->Lookahead().IsEmpty());
    const double before = Now();
    // The virtual clock would jump by about 30 s if this still paused, so an unchanged Now()
    // proves that both waits return at once.
    th_->Dwell(30);
    th_->WaitMoves();
    EXPECT_DOUBLE_EQ(Now(), before) << "no waiting after shutdown";
  });
}

// The printer's start argument and the microcontroller both say calculator here. Time is still
// planned as usual, but no motion segments are stored.
TEST_F(ToolHeadTest, CalculatorModeAdvancesTheVirtualClockWithoutTrapezoids) {
  Setup(kPrinterSection, true);
  InReactor([&] {
    ASSERT_TRUE(th_->Move({10, 0, 0, 0}, 100));
    ASSERT_TRUE(th_->Move({20, 0, 0, 0}, 100));
    // With no pause check due, moves are not paced against the clock; WaitMoves() is what brings
    // the clock up to the print time.
    EXPECT_EQ(th_->NeedCheckPause(), reactor::kNever);
    th_->WaitMoves();
    EXPECT_GE(Now(), th_->PrintTime());
    // 20 mm in one stretch: 1/30 s up, 1/6 s cruising, 1/30 s down.
    EXPECT_NEAR(th_->PrintTime(), 7.0 / 30, 1e-9);
  });
  EXPECT_TRUE(Trapezoids().empty());
}

}  // namespace
}  // namespace zelto::toolhead
