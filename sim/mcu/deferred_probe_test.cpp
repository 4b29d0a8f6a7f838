// The board's deferred probe engine driven over the real link as the host drives it:
// transitions loaded one ahead, the reports of each run and the latched state behind
// them, on a board whose load cell presses on a bed under the Z steppers.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "sim/mcu/board_test_util.h"
#include "sim/mcu/simmcu.h"

namespace sim::mcu {
namespace {

using namespace board_test;  // NOLINT(google-build-using-namespace): the board helpers

// Objects of the test board.
constexpr int kZ0 = 0, kZ1 = 1, kX = 2, kDlc = 3, kSos = 4, kTrigger = 5, kTrsync = 6, kProbe = 7;
constexpr double kMmPerStep = 0.01;
// The converter samples every 200 µs; a descend steps every 400 µs (Z1 every 800 µs),
// so the trigger always fires between two steps.
constexpr int kSampleTicks = 3200;
constexpr int kDescendTicks = 6400;

struct List {
  int dir = 0;
  std::vector<std::array<int, 3>> moves;  // interval, count, add
};
struct Transition {
  bool final = false;
  bool repeatable = false;
  std::map<int, List> z_travel, z_descend;  // by Z slot
  std::vector<std::pair<int, List>> extras;  // (stepper oid, list) in slot order
  std::uint32_t expire = 0;
};

std::string Oid() { return "oid=" + std::to_string(kProbe); }

std::vector<std::string> Load(const Transition& t) {
  std::vector<std::string> out = {"deferred_probe_next_begin " + Oid() + " final=" + std::to_string(t.final ? 1 : 0) +
                                  " repeatable=" + std::to_string(t.repeatable ? 1 : 0)};
  auto list = [&](const std::string& what, const std::string& head, int index, const List& l) {
    out.push_back("deferred_probe_next_" + what + " " + Oid() + " index=" + std::to_string(index) + head +
                  " dir=" + std::to_string(l.dir));
    for (const auto& m : l.moves) {
      out.push_back("deferred_probe_next_" + what + "_move " + Oid() + " index=" + std::to_string(index) +
                    " interval=" + std::to_string(m[0]) + " count=" + std::to_string(m[1]) +
                    " add=" + std::to_string(m[2]));
    }
  };
  for (const auto& [i, l] : t.z_travel) list("z_travel", "", i, l);
  for (const auto& [i, l] : t.z_descend) list("z_descend", "", i, l);
  for (std::size_t i = 0; i < t.extras.size(); ++i) {
    list("extra", " stepper_oid=" + std::to_string(t.extras[i].first), static_cast<int>(i), t.extras[i].second);
  }
  out.push_back("deferred_probe_next_expire " + Oid() + " ticks=" + std::to_string(t.expire));
  out.push_back("deferred_probe_next_commit " + Oid());
  return out;
}

// The descend into the bed from wherever the tip is: Z0 at full rate, Z1 at half.
Transition Descend(int steps = 400, std::uint32_t expire = 16000000) {
  Transition t;
  t.z_descend[0] = List{0, {{kDescendTicks, steps, 0}}};
  t.z_descend[1] = List{0, {{2 * kDescendTicks, steps / 2, 0}}};
  t.expire = expire;
  return t;
}
// A lift of both Z steppers by `lift` steps, then the descend.
Transition LiftAndDescend(int lift, bool repeatable) {
  Transition t = Descend();
  t.repeatable = repeatable;
  t.z_travel[0] = List{1, {{1600, lift, 0}}};
  t.z_travel[1] = List{1, {{1600, lift, 0}}};
  return t;
}
// Both Z steppers take the lists of Z0.
Transition Level(Transition t) {
  if (t.z_travel.contains(0)) t.z_travel[1] = t.z_travel[0];
  if (t.z_descend.contains(0)) t.z_descend[1] = t.z_descend[0];
  return t;
}
Transition FinalLift(int lift) {
  Transition t;
  t.final = true;
  t.z_travel[0] = List{1, {{1600, lift, 0}}};
  t.z_travel[1] = List{1, {{1600, lift, 0}}};
  return t;
}

class DeferredProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { zelto::chelper::set_log_callback(QuietLog); }
  void TearDown() override { zelto::chelper::set_log_callback(nullptr); }

  // Two Z steppers, an X stepper, the board's load cell on PA0 with its trigger, and the
  // engine. The nozzle starts 1 mm above a flat bed at 0 and follows Z0 (and X).
  void Configure(Board& b, int z_count = 2) {
    b.Configure(8, {"config_stepper oid=0 step_pin=PC0 dir_pin=PC1 invert_step=0 step_pulse_ticks=32 ignore_dir=0",
                    "config_stepper oid=1 step_pin=PC2 dir_pin=PC3 invert_step=0 step_pulse_ticks=32 ignore_dir=0",
                    "config_stepper oid=2 step_pin=PC4 dir_pin=PC5 invert_step=0 step_pulse_ticks=32 ignore_dir=0",
                    "config_dlc oid=3 sensor_pin=PA0", "config_sos_filter oid=4 max_sections=2",
                    "config_trigger_analog oid=5 sos_filter_oid=4", "config_trsync oid=6",
                    "config_deferred_probe oid=7 z_count=" + std::to_string(z_count) +
                        " ta_oid=5 trsync_oid=6 trigger_reason=1 error_reason=5",
                    "deferred_probe_add_z oid=7 index=0 stepper_oid=0",
                    "deferred_probe_add_z oid=7 index=1 stepper_oid=1",
                    "dlc_attach_trigger_analog oid=3 trigger_analog_oid=5"});
    BedProbe probe;
    probe.x = ProbeAxis{0, {{kX, kMmPerStep}}};
    probe.z = ProbeAxis{1.0, {{kZ0, kMmPerStep}}};
    probe.bed = BedSurface::Flat(0);
    b.mcu().SetProbe("PA0", probe);
    ASSERT_EQ(b.mcu().Control("loadcell PA0 base 8000 spring 100000"), "ok");
    // Force in counts against the tare; 500 counts is 5 µm into the bed.
    b.SendAll({"sos_filter_set_offset_scale oid=4 offset=0 scale=1 scale_frac_bits=0 auto_offset=0",
               "sos_filter_set_active oid=4 n_sections=0 coeff_frac_bits=0",
               "trigger_analog_set_trigger oid=5 trigger_analog_type=abs_ge trigger_value=500",
               // The settle time before each descend leaves the test 1 s to load what the
               // engine needs next, as a host that commits one ahead would (0.3 s was
               // too little for a test thread on a loaded machine).
               "deferred_probe_set_tare " + Oid() + " sample_count=8 settle_us=1000000 spread_limit=0 retries=0",
               "query_dlc oid=3 rest_ticks=" + std::to_string(kSampleTicks)});
  }

  static std::optional<Params> Report(Board& b, const std::string& name, double timeout = 10.) {
    return b.Await(name, nullptr, timeout);
  }
  // The contact reports of one contact, one per Z slot.
  static std::vector<Params> Contact(Board& b, int z_count = 2) {
    std::vector<Params> out;
    for (int i = 0; i < z_count; ++i) {
      auto c = Report(b, "deferred_probe_contact");
      if (!c) break;
      out.push_back(*c);
    }
    return out;
  }
  static Params Latched(Board& b) {
    b.Send("deferred_probe_latch " + Oid());
    auto l = Report(b, "deferred_probe_latched");
    EXPECT_TRUE(l.has_value());
    return l.value_or(Params{});
  }
  // The host arms the trigger for a probing move of its own: with the filter offset
  // it set (0) the unloaded cell's 8000 counts fire it at once, so the engine's tare
  // offset must be gone.
  static void ExpectHostOffsetBack(Board& b) {
    b.SendAll({"trsync_start oid=6 report_clock=0 report_ticks=0 expire_reason=4",
               "trigger_analog_home oid=5 trsync_oid=6 trigger_reason=1 error_reason=5 clock=" + U32(b.mcu().Clock()) +
                   " monitor_ticks=0 monitor_max=0"});
    auto fired = b.Await("trsync_state", [](const Params& p) { return Int(p, "can_trigger") == 0; });
    ASSERT_TRUE(fired.has_value());
    EXPECT_EQ(Int(*fired, "trigger_reason"), kReasonEndstopHit);
  }
  static std::int64_t Position(Board& b, int oid) {
    b.Send("stepper_get_position oid=" + std::to_string(oid));
    auto p = b.Await("stepper_position", [oid](const Params& r) { return Int(r, "oid") == oid; });
    EXPECT_TRUE(p.has_value());
    return p ? Int(*p, "pos") : 0;
  }
};

// Two points on a bed that rises along X: each contact is one report per Z slot with
// the same clock and the Z positions at the stop, tared before its descend; the final
// lift ends the run with done. The latched state and the contact position query agree
// with the last reports, and the steppers stand where the steps took them.
TEST_F(DeferredProbeTest, TwoPointsReportTheirContactsAndEndWithDone) {
  Board b;
  Configure(b);
  b.mcu().SetBedSurface("PA0", BedSurface::Tilted(0, 0.1, 0));
  b.SendAll(Load(Descend()));
  b.Send("deferred_probe_start " + Oid());
  // The next point: lift by 2 mm while X travels 1 mm (10 ms a step, so the host has
  // a second to commit the final lift once the first contact is in).
  Transition second = LiftAndDescend(200, false);
  second.extras.push_back({kX, List{1, {{160000, 100, 0}}}});
  b.SendAll(Load(second));

  auto tare = Report(b, "deferred_probe_tare");
  ASSERT_TRUE(tare.has_value());
  EXPECT_EQ(Int(*tare, "counts"), 8000);
  EXPECT_EQ(Int(*tare, "spread"), 0);
  EXPECT_EQ(Int(*tare, "tries"), 1);
  auto first = Contact(b);
  ASSERT_EQ(first.size(), 2u);
  b.SendAll(Load(FinalLift(100)));
  // 1 mm down to the bed at 0 plus the step that pressed 10 µm in; Z1 took half as many.
  EXPECT_EQ(Int(first[0], "index"), 0);
  EXPECT_EQ(Int(first[0], "pos"), -101);
  EXPECT_EQ(Int(first[1], "index"), 1);
  EXPECT_EQ(Int(first[1], "pos"), -50);
  for (const auto& c : first) {
    EXPECT_EQ(Int(c, "reason"), kReasonEndstopHit);
    EXPECT_EQ(Int(c, "repeat"), 0);
    EXPECT_EQ(Int(c, "clock"), Int(first[0], "clock"));
  }
  EXPECT_GT(Int(first[0], "clock"), Int(*tare, "clock"));

  ASSERT_TRUE(Report(b, "deferred_probe_tare").has_value());
  auto second_contact = Contact(b);
  ASSERT_EQ(second_contact.size(), 2u);
  // At X = 1 mm the bed stands at 0.1 mm: Z0 went 190 steps down, Z1 half as many.
  EXPECT_EQ(Int(second_contact[0], "pos"), -91);
  EXPECT_EQ(Int(second_contact[1], "pos"), 55);
  EXPECT_EQ(Int(second_contact[1], "clock"), Int(second_contact[0], "clock"));
  ASSERT_TRUE(Report(b, "deferred_probe_done").has_value());
  EXPECT_TRUE(b.TakeAll("deferred_probe_error").empty());

  const Params l = Latched(b);
  EXPECT_EQ(Int(l, "state"), 0);
  EXPECT_EQ(Int(l, "done"), 3);
  EXPECT_EQ(Int(l, "total"), 3);
  EXPECT_EQ(Int(l, "contact_count"), 2);
  EXPECT_EQ(Int(l, "contact_clock"), Int(second_contact[0], "clock"));
  EXPECT_EQ(Int(l, "contact_reason"), kReasonEndstopHit);
  EXPECT_EQ(Int(l, "done_count"), 1);
  EXPECT_EQ(Int(l, "error_count"), 0);
  EXPECT_EQ(Int(l, "pre_count"), 0);
  for (int slot = 0; slot < 2; ++slot) {
    b.Send("deferred_probe_contact_pos " + Oid() + " index=" + std::to_string(slot));
    auto pos = Report(b, "deferred_probe_contact_state");
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(Int(*pos, "pos"), Int(second_contact[static_cast<std::size_t>(slot)], "pos"));
  }
  EXPECT_EQ(Position(b, kZ0), -91 + 100);
  EXPECT_EQ(Position(b, kZ1), 55 + 100);
  EXPECT_EQ(Position(b, kX), 100);
  ExpectHostOffsetBack(b);
}

// Runs that end without a good next contact: the report and the latch that show it.
TEST_F(DeferredProbeTest, RunsEndOnExpiryMissingOrBrokenTransitions) {
  Transition too_long = LiftAndDescend(50, false);
  too_long.z_descend[0].moves.assign(97, {kDescendTicks, 1, 0});
  Transition bad_slot = LiftAndDescend(50, false);
  bad_slot.z_travel[2] = List{1, {{1600, 10, 0}}};
  Transition bad_extra = LiftAndDescend(50, false);
  bad_extra.extras.push_back({kZ1, List{1, {{1600, 10, 0}}}});
  Transition five_extras = LiftAndDescend(50, false);
  for (int i = 0; i < 5; ++i) five_extras.extras.push_back({kX, List{1, {{1600, 1, 0}}}});
  Transition no_descend = LiftAndDescend(50, false);
  no_descend.z_descend.erase(1);
  struct Case {
    const char* name;
    std::vector<std::string> after_start;  // sent once the first transition runs
    int error_reason;
  };
  const std::vector<Case> cases = {
      {"nothing committed", {}, 101},
      {"begun, not committed", {"deferred_probe_next_begin " + Oid() + " final=0 repeatable=0"}, 102},
      {"97 moves in a list", Load(too_long), 102},
      {"a Z slot beyond z_count", Load(bad_slot), 102},
      {"a Z stepper as travel stepper", Load(bad_extra), 102},
      {"a fifth travel stepper", Load(five_extras), 102},
      {"a Z slot without descend", Load(no_descend), 102},
      {"a second transition ahead", [&] {
         auto two = Load(LiftAndDescend(50, false));
         auto more = Load(LiftAndDescend(50, false));
         two.insert(two.end(), more.begin(), more.end());
         return two;
       }(), 102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    Configure(b);
    b.SendAll(Load(Descend()));
    b.Send("deferred_probe_start " + Oid());
    b.SendAll(c.after_start);
    auto contact = Contact(b);
    ASSERT_EQ(contact.size(), 2u);
    EXPECT_EQ(Int(contact[0], "reason"), kReasonEndstopHit);
    auto err = Report(b, "deferred_probe_error");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(Int(*err, "reason"), c.error_reason);
    EXPECT_EQ(Int(*err, "clock"), Int(contact[0], "clock"));
    const Params l = Latched(b);
    EXPECT_EQ(Int(l, "state"), 0);
    EXPECT_EQ(Int(l, "contact_count"), 1);
    EXPECT_EQ(Int(l, "error_count"), 1);
    EXPECT_EQ(Int(l, "error_reason"), c.error_reason);
    EXPECT_EQ(Int(l, "error_clock"), Int(*err, "clock"));
    // The steppers stay where the contact stopped them.
    EXPECT_EQ(Position(b, kZ0), -101);
  }
}

// A descend that never reaches the bed ends at its expiry with reason 100 and the
// positions it got to, or at its last step when it has no expiry window; the run stops
// there.
TEST_F(DeferredProbeTest, DescendWithoutContactExpires) {
  struct Case {
    const char* name;
    int steps;
    std::uint32_t expire;
    std::uint32_t end;  // ticks from the tare to the end of the descend
    int z0, z1;
  };
  const std::vector<Case> cases = {
      {"50 ms window", 400, 16000 * 50, 16000 * 50, -125, -62},
      {"no window", 200, 0, 200 * kDescendTicks, -200, -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    Configure(b);
    b.mcu().SetBedSurface("PA0", BedSurface::Flat(-10));
    b.SendAll(Load(Descend(c.steps, c.expire)));
    b.Send("deferred_probe_start " + Oid());
    b.SendAll(Load(FinalLift(10)));
    auto tare = Report(b, "deferred_probe_tare");
    ASSERT_TRUE(tare.has_value());
    auto contact = Contact(b);
    ASSERT_EQ(contact.size(), 2u);
    EXPECT_EQ(Int(contact[0], "reason"), 100);
    EXPECT_EQ(static_cast<std::uint32_t>(Int(contact[0], "clock")),
              static_cast<std::uint32_t>(Int(*tare, "clock") + c.end));
    EXPECT_EQ(Int(contact[0], "pos"), c.z0);
    EXPECT_EQ(Int(contact[1], "pos"), c.z1);
    EXPECT_EQ(Int(contact[1], "clock"), Int(contact[0], "clock"));
    const Params l = Latched(b);
    EXPECT_EQ(Int(l, "state"), 0);
    EXPECT_EQ(Int(l, "contact_reason"), 100);
    EXPECT_EQ(Int(l, "contact_clock"), Int(contact[0], "clock"));
    // The final lift was not run.
    EXPECT_FALSE(b.Await("deferred_probe_done", nullptr, 0.3).has_value());
    EXPECT_EQ(Position(b, kZ0), c.z0);
  }
}

// A trigger error during the descend (here a reading beyond the raw range) ends the run
// with an error report carrying the error reason plus the trigger's code.
TEST_F(DeferredProbeTest, TriggerErrorEndsTheRun) {
  Board b;
  Configure(b);
  b.Send("trigger_analog_set_raw_range oid=5 raw_min=0 raw_max=8500");
  b.SendAll(Load(Descend()));
  b.Send("deferred_probe_start " + Oid());
  b.SendAll(Load(FinalLift(10)));
  auto err = Report(b, "deferred_probe_error");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(Int(*err, "reason"), 5);  // error_reason + RAW_SAMPLE_OUT_OF_RANGE
  EXPECT_TRUE(b.TakeAll("deferred_probe_contact").empty());
  const Params l = Latched(b);
  EXPECT_EQ(Int(l, "state"), 0);
  EXPECT_EQ(Int(l, "error_count"), 1);
  EXPECT_EQ(Int(l, "error_clock"), Int(*err, "clock"));
  EXPECT_EQ(Int(l, "contact_count"), 0);
  EXPECT_EQ(Position(b, kZ0), -101);
}

// A descend relies on its trigger's readings: when they stop on the way, or never came,
// the board stops the Z steppers within a few sample periods and reports the trigger's
// sample time-out, far above the bed it would otherwise have run into.
TEST_F(DeferredProbeTest, ADescendStopsWhenItsTriggerGetsNoReadings) {
  struct Case {
    const char* name;
    bool stop_after_tare;  // else the converter stops before the run starts
  } cases[] = {{"readings stop mid-descend", true}, {"readings stopped before the descend", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    Configure(b);
    b.SendAll(Load(Descend()));
    if (c.stop_after_tare) {
      b.Send("deferred_probe_start " + Oid());
      b.SendAll(Load(FinalLift(10)));
      ASSERT_TRUE(Report(b, "deferred_probe_tare").has_value());
      b.Send("query_dlc oid=3 rest_ticks=0");
    } else {
      // A tare of no readings: the descend starts right after the settle time.
      b.SendAll({"deferred_probe_set_tare " + Oid() + " sample_count=0 settle_us=1000 spread_limit=0 retries=0",
                 "query_dlc oid=3 rest_ticks=0"});
      b.Send("deferred_probe_start " + Oid());
    }
    auto err = Report(b, "deferred_probe_error");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(Int(*err, "reason"), 6);  // error_reason + the sample time-out
    EXPECT_TRUE(b.TakeAll("deferred_probe_contact").empty());
    EXPECT_EQ(Int(Latched(b), "state"), 0);
    // Three sample periods are less than two steps: the stop comes a few steps after
    // the readings stopped (the test's stop command takes its time), far above the bed
    // 100 steps below.
    EXPECT_GE(Position(b, kZ0), -20);
  }
}

// A trigger before the descend took its first step is a pre-trigger: reported and
// latched, the run waits; the host discards what it loaded, commits a retry and
// starts again.
TEST_F(DeferredProbeTest, PreTriggerStopsTheRunUntilTheHostRestartsIt) {
  Board b;
  Configure(b);
  // Any force at all fires the trigger.
  b.Send("trigger_analog_set_trigger oid=5 trigger_analog_type=abs_ge trigger_value=0");
  b.SendAll(Load(Descend()));
  b.Send("deferred_probe_start " + Oid());
  b.SendAll(Load(FinalLift(10)));
  auto pre = Report(b, "deferred_probe_pre_trigger");
  ASSERT_TRUE(pre.has_value());
  EXPECT_TRUE(b.TakeAll("deferred_probe_contact").empty());
  Params l = Latched(b);
  EXPECT_EQ(Int(l, "state"), 0);
  EXPECT_EQ(Int(l, "pre_count"), 1);
  EXPECT_EQ(Int(l, "pre_clock"), Int(*pre, "clock"));
  EXPECT_EQ(Int(l, "contact_count"), 0);
  EXPECT_EQ(Position(b, kZ0), 0);

  b.SendAll({"trigger_analog_set_trigger oid=5 trigger_analog_type=abs_ge trigger_value=500",
             "deferred_probe_next_discard " + Oid()});
  b.SendAll(Load(Descend()));
  b.Send("deferred_probe_start " + Oid());
  b.SendAll(Load(FinalLift(10)));
  auto contact = Contact(b);
  ASSERT_EQ(contact.size(), 2u);
  EXPECT_EQ(Int(contact[0], "pos"), -101);
  ASSERT_TRUE(Report(b, "deferred_probe_done").has_value());
  l = Latched(b);
  EXPECT_EQ(Int(l, "pre_count"), 1);
  EXPECT_EQ(Int(l, "contact_count"), 1);
  EXPECT_EQ(Int(l, "done_count"), 1);
  EXPECT_NE(Int(l, "done_clock"), 0);
}

// Cancel mid-descend: the steppers stop where they are, the trigger is disarmed and no
// report follows.
TEST_F(DeferredProbeTest, CancelStopsEverything) {
  Board b;
  Configure(b);
  b.mcu().SetBedSurface("PA0", BedSurface::Flat(-10));
  b.SendAll(Load(Descend(2000)));
  b.Send("deferred_probe_start " + Oid());
  b.SendAll(Load(FinalLift(10)));
  ASSERT_TRUE(Report(b, "deferred_probe_tare").has_value());
  b.WaitClock(b.mcu().Clock() + b.Ticks(0.01));
  b.Send("deferred_probe_cancel " + Oid());
  b.Send("deferred_probe_query " + Oid());
  auto state = Report(b, "deferred_probe_state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(Int(*state, "state"), 0);
  const std::int64_t stopped = Position(b, kZ0);
  EXPECT_LT(stopped, 0);
  b.Send("trigger_analog_query_state oid=5");
  auto trig = Report(b, "trigger_analog_state");
  ASSERT_TRUE(trig.has_value());
  EXPECT_EQ(Int(*trig, "homing"), 0);
  // Well past the descend's expiry: nothing moved, nothing was reported.
  b.WaitClock(b.mcu().Clock() + b.Ticks(1.2));
  EXPECT_EQ(Position(b, kZ0), stopped);
  EXPECT_TRUE(b.TakeAll("deferred_probe_contact").empty());
  EXPECT_TRUE(b.TakeAll("deferred_probe_done").empty());
  EXPECT_TRUE(b.TakeAll("deferred_probe_error").empty());
  ExpectHostOffsetBack(b);
  // A start after the cancel finds nothing committed.
  b.Send("deferred_probe_start " + Oid());
  auto err = Report(b, "deferred_probe_error");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(Int(*err, "reason"), 101);
}

// Two taps a point with a tolerance in Z steps: taps farther apart make the board tap
// the point again on its own (the contact carries the repeat marker), at most
// max_repeats times; the spread is judged on the latest taps_per_point contacts.
TEST_F(DeferredProbeTest, RepeatPolicyTapsAgainBeyondTheTolerance) {
  struct Case {
    const char* name;
    int tolerance;
    int max_repeats;
    std::vector<double> beds;  // the bed height set after each contact
    std::vector<int> repeat;   // the repeat marker of each contact
    std::vector<int> pos;      // Z0 at each contact
  };
  const std::vector<Case> cases = {
      {"within tolerance", 10, 2, {-0.05}, {0, 0}, {-101, -106}},
      {"beyond, then settled", 2, 2, {-0.05, -0.05}, {0, 1, 0}, {-101, -106, -106}},
      {"beyond until the repeats run out", 2, 1, {-0.05, -0.1}, {0, 1, 0}, {-101, -106, -111}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    Configure(b);
    b.Send("deferred_probe_set_repeat " + Oid() + " taps_per_point=2 tolerance=" + std::to_string(c.tolerance) +
           " max_repeats=" + std::to_string(c.max_repeats));
    b.SendAll(Load(Level(Descend())));
    b.Send("deferred_probe_start " + Oid());
    // The second tap of the point: a lift of 0.5 mm at 10 ms a step.
    Transition again = LiftAndDescend(50, true);
    again.z_travel[0].moves = {{160000, 50, 0}};
    b.SendAll(Load(Level(again)));
    for (std::size_t i = 0; i < c.repeat.size(); ++i) {
      auto contact = Contact(b);
      ASSERT_EQ(contact.size(), 2u) << "contact " << i;
      if (i == 0) b.SendAll(Load(FinalLift(10)));
      if (i < c.beds.size()) b.mcu().SetBedSurface("PA0", BedSurface::Flat(c.beds[i]));
      EXPECT_EQ(Int(contact[0], "pos"), c.pos[i]) << "contact " << i;
      EXPECT_EQ(Int(contact[0], "repeat"), c.repeat[i]) << "contact " << i;
      EXPECT_EQ(Int(contact[1], "repeat"), c.repeat[i]) << "contact " << i;
      const Params l = Latched(b);
      EXPECT_EQ(Int(l, "contact_count"), static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(Int(l, "contact_repeat"), c.repeat[i]);
      EXPECT_EQ(Int(l, "contact_clock"), Int(contact[0], "clock"));
    }
    ASSERT_TRUE(Report(b, "deferred_probe_done").has_value());
    EXPECT_TRUE(b.TakeAll("deferred_probe_contact").empty());
  }
}

// A tare window wider than the spread limit is reported and taken again after half the
// settle time; once the retries are used up the last window counts.
TEST_F(DeferredProbeTest, NoisyTareIsRetriedThenTaken) {
  Board b;
  Configure(b);
  ASSERT_EQ(b.mcu().Control("loadcell PA0 noise 100"), "ok");
  b.Send("deferred_probe_set_tare " + Oid() + " sample_count=16 settle_us=20000 spread_limit=1 retries=2");
  b.SendAll(Load(Descend()));
  b.Send("deferred_probe_start " + Oid());
  b.SendAll(Load(FinalLift(10)));
  std::int64_t last_clock = 0;
  for (int tries = 1; tries <= 2; ++tries) {
    auto retry = Report(b, "deferred_probe_tare_retry");
    ASSERT_TRUE(retry.has_value());
    EXPECT_EQ(Int(*retry, "tries"), tries);
    EXPECT_GT(Int(*retry, "spread"), 1);
    EXPECT_GT(Int(*retry, "clock"), last_clock);
    last_clock = Int(*retry, "clock");
  }
  auto tare = Report(b, "deferred_probe_tare");
  ASSERT_TRUE(tare.has_value());
  EXPECT_EQ(Int(*tare, "tries"), 3);
  EXPECT_GT(Int(*tare, "spread"), 1);
  EXPECT_NEAR(static_cast<double>(Int(*tare, "counts")), 8000., 100.);
  // At least 16 samples and half the settle time after the last retry.
  EXPECT_GE(Int(*tare, "clock") - last_clock, 10000 * 16 + 16 * kSampleTicks - kSampleTicks);
  EXPECT_EQ(Contact(b).size(), 2u);
  ASSERT_TRUE(Report(b, "deferred_probe_done").has_value());
}

// Configuration beyond the engine's slots shuts the board down, as firmware does.
TEST_F(DeferredProbeTest, ConfigurationBeyondTheSlotsShutsDown) {
  struct Case {
    std::vector<std::string> cmds;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{"config_deferred_probe oid=0 z_count=5 ta_oid=1 trsync_oid=2 trigger_reason=1 error_reason=5"},
       "deferred_probe z_count out of range"},
      {{"config_deferred_probe oid=0 z_count=2 ta_oid=1 trsync_oid=2 trigger_reason=1 error_reason=5",
        "deferred_probe_add_z oid=0 index=2 stepper_oid=1"},
       "deferred_probe z index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Board b;
    b.Send("allocate_oids count=3");
    b.SendAll(c.cmds);
    EXPECT_EQ(b.AwaitShutdown(), c.reason);
  }
}

}  // namespace
}  // namespace sim::mcu
