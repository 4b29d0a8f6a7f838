// The load-cell probe in the host against the simulated board: how its sections become
// the object "probe", the tare that the trigger and the filter follow, the tap's error
// counters, and the host side of the deferred sessions over a context of the test's.
#include "motionhost/internal/extras/load_cell_probe/load_cell_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "common/format.h"
#include "common/json.h"

#include "motionhost/internal/extras/deferred_probe/testing/fake_engine.h"
#include "motionhost/internal/extras/manual_stepper/manual_stepper.h"
#include "motionhost/internal/extras/trigger_analog/testing/board_fixture.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::load_cell_probe {
namespace {

using ::testing::HasSubstr;

// Z moves 8 mm per turn and X and Y move 40 mm, at 16 microsteps. With 3200 microsteps per turn
// that is 0.0025 mm and 0.0125 mm per step, the figures the tap test gives the board. The
// position_min of -2 lets the nozzle go below zero, where that test puts the bed. Further sections
// are appended to this text, so it must end in a newline.
constexpr const char* kPrinter =
    "[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\nmax_z_accel: 500\n"
    "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB0\n"
    "position_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
    "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB1\n"
    "position_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
    "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\nendstop_pin: PB2\n"
    "position_endstop: 0\nposition_max: 10\nhoming_speed: 10\nposition_min: -2\n";

// The header is the whole section name, so "load_cell_probe lc1" makes a named probe and
// "load_cell_probe" an unnamed one. The extra lines go in verbatim and must end in a newline,
// because another section may follow. At 2 counts per gram one count is 0.5 g, and the expected
// scales and spreads below are worked out from that.
std::string Probe(const std::string& header, const std::string& pin, const std::string& extra = "") {
  return "\n[" + header + "]\nsensor_type: dlc\nsensor_pin: " + pin +
         "\nsample_rate: 1000\ncounts_per_gram: 2\nreference_tare_counts: 0\ntrigger_force: 120\nspeed: 2\n"
         "z_offset: 0.0\ntare_time: 0.06\n" + extra;
}

// A deferred context of the test's over the printer's own steppers and board, with the
// board's side played by the fake engine.
class FakeContext final : public deferred_probe::Context, public DeferredContextSource {
 public:
  // Splits the steppers by whether they move Z: those go to the fake engine, the rest become the
  // travel steppers. The engine already exists here because its member initializer runs before
  // this body. Printer and probe are held by reference, so the context must not be used after the
  // run that owns them.
  FakeContext(printer::Printer& printer, LoadCellPrinterProbe& probe) : printer_(printer), probe_(probe) {
    auto th = printer.LookupAs<toolhead::ToolHead>("toolhead");
    for (const auto& st : th->GetKinematics()->GetSteppers()) {
      (st->IsActiveAxis('z') ? engine->z : travel).push_back(st);
    }
  }
  // A set end_error is returned by every call until the test resets it, which is how a session
  // that fails only at its end is played.
  common::Status EndSession() override { return end_error ? common::Status(common::Fail(*end_error)) : common::Ok(); }
  std::array<double, 3> GetOffsets(gcode::GCodeCommand*) override { return probe_.GetProbeOffsetsHelper().GetOffsets(); }
  common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand& gcmd) override {
    // Recorded before parsing, so a test sees the parameters the session really handed over, which
    // may differ from those in the user's command.
    params.push_back(gcmd.GetCommandParameters());
    return probe_.GetParamHelper()->GetProbeParams(&gcmd);
  }
  double GetSamplesPerSecond() override { return 1000; }
  // A fixed count that does not follow the section's tare_time; at 1000 samples per second it
  // stands for 20 ms.
  common::Result<int> GetTareSamples(gcode::GCodeCommand&) override { return 20; }
  mcu::MCU* Mcu() override { return probe_.GetMcu(); }
  std::shared_ptr<deferred_probe::Engine> McuProbe() override { return engine; }
  common::Status StartSession(gcode::GCodeCommand&) override {
    // Notes where the tool head stands when the session begins, so a test can check that the
    // travel move was made before it.
    start_positions.push_back(printer_.LookupAs<toolhead::ToolHead>("toolhead")->GetPosition());
    return common::Ok();
  }
  common::Status Tare(gcode::GCodeCommand&) override { return common::Ok(); }
  std::vector<deferred_probe::Stepper> TravelSteppers() override { return travel; }
  // Not owning: the test keeps the context.
  deferred_probe::ContextPtr GetDeferredContext() override { return deferred_probe::ContextPtr(deferred_probe::ContextPtr(), this); }

  std::shared_ptr<deferred_probe::testing::FakeEngine> engine = std::make_shared<deferred_probe::testing::FakeEngine>();
  std::vector<deferred_probe::Stepper> travel;
  std::vector<gcode::Params> params;
  std::vector<std::vector<double>> start_positions;
  // Empty means that ending a session succeeds.
  std::optional<common::Error> end_error;

 private:
  printer::Printer& printer_;
  LoadCellPrinterProbe& probe_;
};

class LoadCellPrinterProbeTest : public trigger_analog::testing::BoardFixture {
 protected:
  // Sets the flag in SetUp so that it is in place before a test body calls Run.
  void SetUp() override {
    BoardFixture::SetUp();
    full_toolhead_ = true;
  }
  std::shared_ptr<LoadCellPrinterProbe> Get(const std::string& name) {
    return printer().LookupAs<LoadCellPrinterProbe>(name);
  }
  // Where the tool head stands, every axis homed.
  void SetPosition(const std::vector<double>& pos) {
    // A failed assertion leaves only this helper, not the calling test. The position takes four
    // values, the last being the extruder's.
    auto th = printer().LookupAs<toolhead::ToolHead>("toolhead");
    ASSERT_TRUE(th);
    th->SetPosition(pos, "xyz");
  }
  // Builds a command without dispatching it, so a test can pass it straight to a session. It
  // checks with EXPECT because ASSERT cannot be used in a function that returns a value. The
  // dispatcher is passed as a plain pointer, so use the command only inside the Run whose printer
  // owns it.
  gcode::GCodeCommand Command(const std::string& line) {
    gcode::ParsedLine p = gcode::ParseLine(line);
    auto gcode = printer().LookupAs<gcode::GCodeDispatch>("gcode");
    gcode::GCodeCommand g(gcode.get(), p.command, p.commandline, p.params, false);
    EXPECT_TRUE(g.ReadExtendedParams().has_value());
    return g;
  }
};

TEST_F(LoadCellPrinterProbeTest, AnUnnamedProbeIsTheProbeWithPlainCommands) {
  Run(std::string(kPrinter) + Probe("load_cell_probe", "PB5"), [&] {
    auto p = Get("load_cell_probe");
    ASSERT_TRUE(p);
    // The same object must be found under both names, not a second one made for "probe".
    EXPECT_EQ(printer().LookupObjectDefault("probe", nullptr), p);
    const value::Value st = p->GetStatus(0);
    EXPECT_EQ(*st.Find("name"), value::Value("load_cell_probe"));
    EXPECT_EQ(*st.Find("last_z_result"), value::Value()) << "no tap yet";
    EXPECT_EQ(*st.Find("last_retract"), value::Value(0.0));
    EXPECT_EQ(*st.Find("is_last_tap_valid"), value::Value(false));
    // The simulated board runs the deferred probe engine.
    EXPECT_EQ(p->DeferredUnavailableReason(), "");
    EXPECT_NE(p->GetDeferredContext(), nullptr);
    // Plain commands, and the load cell's name "load_cell_probe" for its own.
    EXPECT_EQ(Gcode("LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=load_cell_probe G=150"), "");
    // No LOAD_CELL is given here, so getting as far as the range check of TAPS shows that the
    // plain command is registered and reaches this probe.
    EXPECT_EQ(Gcode("LOAD_CELL_TEST_TAP TAPS=11"), "Error on 'LOAD_CELL_TEST_TAP TAPS=11': TAPS must have maximum of 10");
    EXPECT_EQ(Gcode("PROBE DEFERRED=2"), "Error on 'PROBE DEFERRED=2': DEFERRED must have maximum of 1");
    EXPECT_EQ(Gcode("QUERY_PROBE"), "Probe does not support QUERY_PROBE");
  });
}

// A single named section also takes the name "probe", and says so in the log, but its commands do
// not become plain ones.
TEST_F(LoadCellPrinterProbeTest, NamedProbesBecomeTheProbeOnlyAlone) {
  Run(std::string(kPrinter) + Probe("load_cell_probe lc1", "PB5"), [&] {
    EXPECT_EQ(printer().LookupObjectDefault("probe", nullptr), Get("load_cell_probe lc1"));
    EXPECT_EQ(log().Count("load_cell_probe: using 'lc1' as the default probe"), 1);
    EXPECT_NE(Gcode("LOAD_CELL_TEST_TAP TAPS=0"), "") << "a named probe's commands need LOAD_CELL";
  });
}

TEST_F(LoadCellPrinterProbeTest, TwoNamedProbesWithoutAMultiplexerLeaveNoProbe) {
  Run(std::string(kPrinter) + Probe("load_cell_probe lc1", "PB5") + Probe("load_cell_probe lc2", "PB6"), [&] {
    // Neither of the two is picked by order; the name stays free and the log lists both sections.
    EXPECT_EQ(printer().LookupObjectDefault("probe", nullptr), nullptr);
    EXPECT_EQ(log().Count("load_cell_probe: several probes configured (load_cell_probe lc1, load_cell_probe lc2) and "
                          "no 'probe' object - add [load_cell_probe_mux] with a 'probes:' list to select the default "
                          "probe"),
              2);
  });
}

TEST_F(LoadCellPrinterProbeTest, TheTarePutsTheTriggerAndTheFilterOnTheBoardsCounts) {
  // The model must be set before Run: the board then reads about 1000 counts at rest, give or take
  // 2, which is where the tolerances below come from.
  ASSERT_EQ(board().Control("loadcell PB5 base 1000 noise 2"), "ok");
  Run(std::string(kPrinter) + Probe("load_cell_probe lc1", "PB5") + Probe("load_cell_probe lc2", "PB6", "mcu_tare: false\n"),
      [&] {
        auto p = Get("load_cell_probe lc1");
        ASSERT_TRUE(p);
        EXPECT_EQ(Gcode("LOAD_CELL_UPDATE_RANGE LOAD_CELL=lc1"), "");
        auto filter = p->GetTrigger()->GetSosFilter();
        // The filter adds its offset to a sample, so the offset is the tare with its sign turned:
        // a tare of 1000 gives -1000.
        EXPECT_NEAR(static_cast<double>(filter->Offset()), -1000, 2) << "the board's tare";
        // One count is 0.5 g, and 0.5 * 32768 is 16384, so filtered values are grams times 32768.
        // The trigger value uses the same unit: 240 counts above the tare give 240 * 16384 =
        // 3932160, which equals 120 * 32768 for a force of 120 g.
        EXPECT_EQ(filter->Scale(), 16384);
        EXPECT_EQ(p->GetTrigger()->GetTriggerValue(), 120 * 32768);
        EXPECT_EQ(p->GetTrigger()->GetRawRange(), (std::pair<std::int64_t, std::int64_t>{0, 65535}));
        EXPECT_NEAR(static_cast<double>(*p->GetLoadCell().GetTareCounts()), 1000, 2);
        EXPECT_GE(log().Count("trigger_analog: MCU tare completed"), 1);

        // Without the board's tare: the mean of the host's samples (2048 without a model).
        auto host = Get("load_cell_probe lc2");
        // The first probe has already logged a board tare, so the count is compared before and
        // after; an unchanged count shows that lc2 tared on the host.
        const int before = log().Count("trigger_analog: MCU tare completed");
        EXPECT_EQ(Gcode("LOAD_CELL_UPDATE_RANGE LOAD_CELL=lc2 TRIGGER_FORCE=200"), "");
        EXPECT_EQ(log().Count("trigger_analog: MCU tare completed"), before);
        EXPECT_EQ(host->GetTrigger()->GetSosFilter()->Offset(), -2048);
        // TRIGGER_FORCE on the command takes the place of the configured 120 g.
        EXPECT_EQ(host->GetTrigger()->GetTriggerValue(), 200 * 32768);
        EXPECT_EQ(Gcode("LOAD_CELL_UPDATE_RANGE LOAD_CELL=lc2 TARE_TIME=2"),
                  "Error on 'LOAD_CELL_UPDATE_RANGE LOAD_CELL=lc2 TARE_TIME=2': TARE_TIME must have maximum of 1");

        // A tare the board reports on its own reaches the load cell and the filter.
        p->HandleMCUTare(1500);
        EXPECT_EQ(filter->Offset(), -1500);
        EXPECT_EQ(p->GetLoadCell().GetTareCounts(), 1500);
      });
}

TEST_F(LoadCellPrinterProbeTest, SensorErrorsDuringATapFailItAndKeepTheLastResult) {
  ASSERT_EQ(board().Control("loadcell PB5 base 8000 spring 200000"), "ok");
  Run(std::string(kPrinter) + Probe("load_cell_probe", "PB5"), [&] {
    auto p = Get("load_cell_probe");
    ASSERT_TRUE(p);
    // The nozzle is the probe's tip; it follows the steppers from their power-up counts.
    char line[200];
    // Each axis is given as a stepper, looked up by its step pin, and the millimetres one step
    // moves it. These must match the rotation distances in the printer section, or the simulated
    // nozzle and the host would disagree about the height.
    std::snprintf(line, sizeof(line), "probe PB5 x 0 %d:0.0125 y 0 %d:0.0125 z 0 %d:0.0025", board().StepperOid("PA0"),
                  board().StepperOid("PA2"), board().StepperOid("PA4"));
    ASSERT_EQ(board().Control(line), "ok");
    ASSERT_EQ(board().Control("bed PB5 flat -1"), "ok");
    // The board counts steps from zero at power-up, so declaring the position to be zero before
    // any move makes the host's coordinates and the board's nozzle agree.
    SetPosition({0, 0, 0, 0});
    ASSERT_EQ(Gcode("PROBE SAMPLES=1"), "");
    const double z = p->GetStatus(0).Find("last_z_result")->AsDouble();
    // The tolerance is just over one Z step of 0.0025 mm, since a contact can be known no finer
    // than that.
    EXPECT_NEAR(z, -1, 0.0026);
    // Lifts the nozzle so that the next descent is long enough to disturb: from 3 down to the bed
    // at -1 is 4 mm, which takes 2 s at the probe's speed of 2 mm/s.
    ASSERT_EQ(Gcode("G1 Z3 F600"), "");
    // An overflow while the nozzle descends.
    reactor().RegisterTimer(
        [&](double) {
          EXPECT_EQ(board().Control("loadcell PB5 overflows 1"), "ok");
          // One overflow is enough, so the timer does not run again. The timer fires while PROBE
          // is waiting, 1.2 s from now, which falls within the descent.
          return reactor::kNever;
        },
        reactor().Monotonic() + 1.2);
    EXPECT_EQ(Gcode("PROBE SAMPLES=1"), "Load cell sensor reported errors while probing: 0 errors, 1 overflows");
    const value::Value st = p->GetStatus(0);
    // Both values are still those of the first tap: the failed one must neither replace the height
    // nor clear the valid flag.
    EXPECT_EQ(*st.Find("last_z_result"), value::Value(z));
    EXPECT_EQ(*st.Find("is_last_tap_valid"), value::Value(true));
  });
}

TEST_F(LoadCellPrinterProbeTest, TheDeferredTapRunsOnePointAndSortsItsErrors) {
  Run(std::string(kPrinter) + Probe("load_cell_probe", "PB5", "x_offset: 2\ny_offset: -1\nsample_retract_dist: 0.7\n"),
      [&] {
        using deferred_probe::testing::FakeEngine;
        auto p = Get("load_cell_probe");
        ASSERT_TRUE(p);
        auto ctx = std::make_shared<FakeContext>(printer(), *p);
        // The engine's answers, in order, for one session: a contact at 0.4 mm, then the end of
        // the run. A session that asked for more taps would find no answer for them.
        ctx->engine->script = {FakeEngine::Contact(0.4), FakeEngine::Kind("done")};
        auto taps = std::make_shared<TapSession>(&printer(), p->GetTappingMove(), p->GetProbeOffsetsHelper(),
                                                 p->GetParamHelper(), *ctx);
        // The tool head starts below the 1 mm travel height, so the start position recorded later
        // shows whether the session really raised it first.
        SetPosition({10, 10, 0.4, 0});
        auto cmd = Command("PROBE SAMPLES=5 SAMPLES_TOLERANCE=0.2 SAMPLE_RETRACT_DIST=0.7");
        ASSERT_TRUE(taps->RunProbe(cmd).has_value()) << log().Text();
        // SAMPLES=5 must still open only one session, because this layer makes a single tap.
        ASSERT_EQ(ctx->start_positions.size(), 1u);
        const auto& at = ctx->start_positions[0];
        // X and Y stay at 10,10 although the section sets offsets of 2 and -1; applying them here
        // would move the tap away from the requested point.
        EXPECT_EQ(std::vector<double>(at.begin(), at.begin() + 3), (std::vector<double>{10, 10, 1.0}))
            << "over the nozzle's own point, at the 1 mm travel height";
        ASSERT_FALSE(ctx->params.empty());
        EXPECT_EQ(ctx->params[0].at("SAMPLES"), "1") << "one tap: the averaging applies the samples";
        EXPECT_EQ(ctx->params[0].at("SAMPLES_TOLERANCE"), "0");
        EXPECT_TRUE(taps->RetractedAfterProbe());
        const auto results = taps->PullProbedResults();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_NEAR(results[0]->GetBedZ(), 0.4, 0.0026) << "the contact's height in steps";
        EXPECT_NEAR(p->GetStatus(0).Find("last_z_result")->AsDouble(), 0.4, 0.0026);
        EXPECT_EQ(*p->GetStatus(0).Find("last_retract"), value::Value(0.7));
        // Kept to show that the failing runs below leave the status as it is.
        const value::Value last = *p->GetStatus(0).Find("last_z_result");

        // Three ways to fail. A reason reported by the engine gets the "deferred probe failed"
        // prefix, a command error from the end of the session passes through unchanged, and any
        // other error gets the prefix and is also logged as a crash.
        const struct {
          std::vector<FakeEngine::Answer> script;
          std::optional<common::Error> end_error;
          std::string want;
        } cases[] = {
            {{FakeEngine::Kind("error", 2)}, std::nullopt, "deferred probe failed: deferred probe error: a host request"},
            {{FakeEngine::Contact(0.4), FakeEngine::Kind("done")},
             errors::NewCommandError("Load cell sensor reported errors while probing: 1 errors, 0 overflows"),
             "Load cell sensor reported errors while probing: 1 errors, 0 overflows"},
            {{FakeEngine::Contact(0.4), FakeEngine::Kind("done")}, common::Error("surprise"),
             "deferred probe failed: surprise"},
        };
        for (const auto& c : cases) {
          ctx->engine->script = {c.script.begin(), c.script.end()};
          ctx->end_error = c.end_error;
          // An earlier tap leaves the tool head elsewhere, so each row starts again from the same
          // point.
          SetPosition({10, 10, 0.4, 0});
          auto again = Command("PROBE");
          auto st = taps->RunProbe(again);
          ASSERT_FALSE(st.has_value()) << c.want;
          EXPECT_EQ(st.error().Message(), c.want);
        }
        // Exactly one, from the "surprise" row: an engine error or a command error is an expected
        // outcome and must not be logged as a crash.
        EXPECT_EQ(log().Count("load_cell_probe: deferred tap crashed"), 1);
        EXPECT_EQ(*p->GetStatus(0).Find("last_z_result"), last) << "failures note nothing";

        // A point the board tapped again combines the taps that agreed, not the one
        // that made it tap again.
        ctx->end_error.reset();
        // The first contact is 0.4 mm from the second, far outside the tolerance of 0.01. The
        // other two differ by 0.0025 and agree, so the result is (0.5 + 0.5025) / 2 = 0.50125;
        // with the first included it would be 0.3675.
        ctx->engine->script = {FakeEngine::Contact(0.1), FakeEngine::Contact(0.5, 1), FakeEngine::Contact(0.5025),
                               FakeEngine::Kind("done")};
        SetPosition({10, 10, 0.4, 0});
        auto repeated = Command("PROBE SAMPLES=2 SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=3");
        auto point = taps->RunDeferredTap(ctx, repeated, false);
        ASSERT_TRUE(point.has_value()) << point.error().Message();
        EXPECT_NEAR(point->BedZ, 0.50125, 0.0026);

        // The point session: the results' handlers may replace the result.
        ctx->engine->script = {FakeEngine::Contact(0.25), FakeEngine::Kind("done"), FakeEngine::Contact(0.25),
                               FakeEngine::Kind("done")};
        // Overrides the bed height alone, so the other coordinates come from the base class. That
        // is why the answer below reads 0.000,0.000 and not the tapped point.
        struct BedZOnly final : homing::ProbeResult {
          double GetBedZ() const override { return 0.75; }
        };
        printer().RegisterEventHandler("probe:update_results", [](std::span<const value::Value> args) {
          auto arg = args[0].AsObject<probe::UpdateResults>();
          // The handler changes the object that the event carries, so the sender sees the new list
          // when the event returns.
          if (arg) arg->results = {std::make_shared<BedZOnly>()};
          return common::Result<value::Value>(std::in_place);
        });
        auto points = std::make_shared<DeferredProbeSession>(&printer(), *ctx, taps, nullptr);
        points->StartProbeSession();
        // Drops what earlier commands printed, so the checks below see only the output of the two
        // points.
        TakeOutput();
        SetPosition({10, 10, 0.4, 0});
        auto g28 = Command("G28");
        ASSERT_TRUE(points->RunProbe(g28).has_value());
        EXPECT_TRUE(TakeOutput().empty()) << "no answer under G28";
        auto probe_cmd = Command("PROBE SAMPLES=1 SAMPLE_RETRACT_DIST=0.5");
        ASSERT_TRUE(points->RunProbe(probe_cmd).has_value());
        EXPECT_THAT(TakeOutput(), ::testing::ElementsAre("// probe: at 0.000,0.000 bed will contact at z=0.750000"));
        const auto got = points->PullProbedResults();
        // Results pile up across RunProbe calls, also from the silent G28, until they are pulled.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(probe::ConcreteResult(got[1]).BedX, 0.0) << "only bed Z was kept";
        EXPECT_EQ(ctx->params.back().at("SAMPLE_RETRACT_DIST"), "0.5") << "the point's own samples and retract";
      });
}

// Why deferred probing cannot be used, a row per reason; each row on a fresh board, as
// a board keeps the configuration of the first host. The board's engine is the test's,
// always available and driving the Z steppers the row names, so the probe's own checks
// of the firmware, the kinematics and the boards decide.
struct UnavailableCase {
  // Becomes the end of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::string sections;  // "@OTHER@" stands for the second board's address
  // A name may be repeated: the same stepper is then added to the engine once for each mention.
  std::vector<std::string> z;  // the engine's Z steppers, by name
  // The exact reason expected; empty means that deferred probing is available and a context must
  // exist.
  std::string want;
  bool file_output = false;  // a host writing to a file, on a firmware without the engine
};

// Failures name the row, not its bytes.
void PrintTo(const UnavailableCase& c, std::ostream* os) { *os << c.name; }

// Each row but the first starts from a usable machine and changes what is needed for one check to
// refuse it, so the reason names that check.
std::vector<UnavailableCase> UnavailableCases() {
  const std::string cartesian = "[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\n";
  // An empty endstop leaves out the endstop and position options, as suits an extra motor on an
  // axis or a manual stepper.
  const auto rail = [](const std::string& section, const std::string& step, const std::string& dir,
                       const std::string& endstop) {
    std::string out = "\n[" + section + "]\nstep_pin: " + step + "\ndir_pin: " + dir +
                      "\nmicrosteps: 16\nrotation_distance: 8\n";
    if (!endstop.empty()) out += "endstop_pin: " + endstop + "\nposition_endstop: 0\nposition_max: 20\n";
    return out;
  };
  const std::string x = rail("stepper_x", "PA0", "PA1", "PB0");
  const std::string y = rail("stepper_y", "PA2", "PA3", "PB1");
  const std::string z = rail("stepper_z", "PA4", "PA5", "PB2");
  const std::string probe = Probe("load_cell_probe", "PB5");
  const std::string printer = cartesian + x + y + z + probe;
  // FiveZSteppers needs no real motors, as only the number counts. FiveTravelSteppers has three on
  // X and two on Y, one above the limit of 4. TravelStepperMovesZ names stepper_x as the engine's
  // Z stepper, so it is found in both sets. In the last row only stepper_y is on the second board.
  return {
      {"Usable", printer, {"stepper_z"}, ""},
      {"FirmwareWithoutTheEngine", printer, {"stepper_z"}, "the firmware does not support the deferred move engine",
       true},
      {"NoTravelSteppers",
       "[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n" + rail("manual_stepper lift", "PA4", "PA5", "") +
           probe,
       {"manual_stepper lift"}, "the kinematics does not expose travel steppers"},
      {"FiveZSteppers", printer, {"stepper_z", "stepper_z", "stepper_z", "stepper_z", "stepper_z"},
       "the toolhead has 5 Z steppers, the deferred move engine supports at most 4"},
      {"FiveTravelSteppers",
       printer + rail("stepper_x1", "PA6", "PA7", "") + rail("stepper_x2", "PC0", "PC1", "") +
           rail("stepper_y1", "PC2", "PC3", ""),
       {"stepper_z"}, "the toolhead has 5 travel steppers, the deferred move engine supports at most 4"},
      {"TravelStepperMovesZ", printer, {"stepper_x"}, "the kinematics uses the same steppers for travel and Z movement"},
      {"TravelStepperOnAnotherBoard",
       cartesian + x + "\n[mcu b]\nserial: @OTHER@\n" + rail("stepper_y", "b:PA2", "b:PA3", "b:PB1") + z + probe,
       {"stepper_z"}, "the probe and the toolhead steppers are on different MCUs"},
  };
}

class DeferredUnavailableTest : public LoadCellPrinterProbeTest,
                                public ::testing::WithParamInterface<UnavailableCase> {
 protected:
  void SetUp() override {
    LoadCellPrinterProbeTest::SetUp();
    // The program's start-up fills the factory once; the test's engine replaces it.
    e2e::InstallHarnessHooks();
    // The hooks are installed first, so that filling the factory cannot later overwrite the
    // replacement, and the value saved here is the real one to put back.
    saved_ = NewDeferredEngine;
    // The lambda captures this fixture, so it must not stay in the global factory after the test.
    // Keeping the engine in engine_ lets the test add Z steppers once the printer exists.
    NewDeferredEngine = [this](printer::Printer&, const std::shared_ptr<trigger_analog::MCUTriggerAnalog>&) {
      engine_ = std::make_shared<deferred_probe::testing::FakeEngine>();
      return engine_;
    };
  }
  // The base is torn down first, while the factory and the second board are still in place. The
  // second board goes before the directories, since it was started in one of them.
  void TearDown() override {
    LoadCellPrinterProbeTest::TearDown();
    NewDeferredEngine = saved_;
    other_.reset();
    for (const auto& dir : dirs_) e2e::RemoveDir(dir);
  }
  // Each directory is noted as it is made, so TearDown removes it even when the test stops early.
  std::string TempDir() { return dirs_.emplace_back(e2e::MakeTempDir()); }

  DeferredEngineFactory saved_;
  std::shared_ptr<deferred_probe::testing::FakeEngine> engine_;
  std::unique_ptr<e2e::SimBoard> other_;
  std::vector<std::string> dirs_;
};

TEST_P(DeferredUnavailableTest, DeferredProbingSaysWhyItCannotBeUsed) {
  const UnavailableCase& c = GetParam();
  std::string sections = c.sections;
  // The address is known only once the second board has started, so the sections are completed
  // here. The 7 is the length of "@OTHER@".
  if (const auto at = sections.find("@OTHER@"); at != std::string::npos) {
    other_ = std::make_unique<e2e::SimBoard>(e2e::HarnessBoardOptions(SIM_MCU_PROGRAM, TempDir()));
    ASSERT_TRUE(other_->Started()) << other_->Error();
    sections.replace(at, 7, other_->Address());
  }
  // Differs from every expected text, the empty one included, so the row fails if the question is
  // never put or an assertion leaves the lambda early.
  std::string got = "(not asked)";
  const auto ask = [&](printer::Printer& printer) {
    auto p = printer.LookupAs<LoadCellPrinterProbe>("load_cell_probe");
    ASSERT_TRUE(p);
    // Set when the probe asked the factory for its engine; without it the steppers below would
    // have nowhere to go.
    ASSERT_TRUE(engine_);
    // The row's Z steppers, from the kinematics and the manual stepper.
    std::vector<deferred_probe::Stepper> all =
        printer.LookupAs<toolhead::ToolHead>("toolhead")->GetKinematics()->GetSteppers();
    if (auto ms = printer.LookupAs<extras::manual_stepper::ManualStepper>("manual_stepper lift")) {
      all.insert(all.end(), ms->GetSteppers().begin(), ms->GetSteppers().end());
    }
    // The engine must have its Z steppers before the reason is asked for, as the number and
    // identity checks look at them.
    for (const auto& name : c.z) {
      auto it = std::find_if(all.begin(), all.end(), [&](const auto& st) { return st->GetName() == name; });
      ASSERT_NE(it, all.end()) << name;
      engine_->z.push_back(*it);
    }
    got = p->DeferredUnavailableReason();
    // The two answers must agree: a context is given exactly when there is no reason against it.
    EXPECT_EQ(p->GetDeferredContext() != nullptr, c.want.empty());
  };
  if (!c.file_output) {
    Run(sections, [&] { ask(printer()); });
  } else {
    // The simulated firmware's dictionary without the engine's configuration command.
    const std::string dir = TempDir();
    common::Json dict = common::Json::parse(std::ifstream(SIM_MCU_DICTIONARY));
    // The key is the full command format and must match to the letter. Checking that one entry
    // went keeps the row from quietly running with the engine still in the dictionary, should the
    // format change.
    ASSERT_EQ(dict["commands"].erase(
                  "config_deferred_probe oid=%c z_count=%c ta_oid=%c trsync_oid=%c trigger_reason=%c error_reason=%c"),
              1u);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the host reads it.
    std::ofstream(dir + "/dictionary.json") << dict.dump();
    value::Map args{{"debugoutput", dir + "/out"}, {"dictionary", dir + "/dictionary.json"}};
    e2e::ToolheadHarness h(dir, "[mcu]\nserial: /dev/null\n\n" + sections, args);
    // This host does not come from the fixture's Run, so the tool head hook and the early objects
    // are set up by hand, before the run starts.
    runloop::AddToolHeadObjects = toolhead::AddPrinterObjects;
    ASSERT_TRUE(webhooks::AddEarlyPrinterObjects(&h.printer()).has_value());
    h.Run([&] {
      // Shows the state message on failure, so a configuration error is not mistaken for a wrong
      // reason.
      ASSERT_EQ(h.printer().GetStateMessage().second, "ready") << h.printer().GetStateMessage().first;
      ask(h.printer());
    });
  }
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Reasons, DeferredUnavailableTest, ::testing::ValuesIn(UnavailableCases()),
                         [](const ::testing::TestParamInfo<UnavailableCase>& info) { return info.param.name; });

TEST(DeferredTarePolicyTest, TheSpreadLimitIsInCountsWhenTheLoadCellIsCalibrated) {
  const struct {
    double spread_grams, grams_per_count;
    int want;
  } cases[] = {
      {60, 0.5, 120}, {60, 0.3, 200}, {10, 0.7, 14}, {60, 0, 60}, {60.9, 0, 60}, {0, 0.5, 0},
  };
  for (const auto& c : cases) {
    const auto policy = DeferredTarePolicy(0.4, c.spread_grams, 5, c.grams_per_count);
    EXPECT_EQ(policy.SpreadLimit, c.want) << c.spread_grams << " g at " << c.grams_per_count << " g per count";
    EXPECT_EQ(policy.Settle, 0.4);
    EXPECT_EQ(policy.Retries, 5);
  }
}

TEST_F(LoadCellPrinterProbeTest, TheDeferredContextTaresOnTheBoardAndCollectsForTheRun) {
  ASSERT_EQ(board().Control("loadcell PB5 base 1000 noise 2"), "ok");
  // lc2 is written out by hand because Probe always adds counts_per_gram, and this section needs
  // to be without it.
  Run(std::string(kPrinter) + Probe("load_cell_probe lc1", "PB5", "deferred_tare_spread: 10\n") +
          "\n[load_cell_probe lc2]\nsensor_type: dlc\nsensor_pin: PB6\nsample_rate: 1000\ntrigger_force: 120\n"
          "speed: 2\nz_offset: 0.0\ntare_time: 0.06\n",
      [&] {
        auto p = Get("load_cell_probe lc1");
        ASSERT_TRUE(p);
        auto ctx = DeferredProbeContext::New(*p);
        ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
        auto travel = (*ctx)->TravelSteppers();
        ASSERT_EQ(travel.size(), 2u);
        EXPECT_EQ(travel[0]->GetName(), "stepper_x");
        EXPECT_EQ(travel[1]->GetName(), "stepper_y");
        EXPECT_EQ((*ctx)->GetTarePolicy().SpreadLimit, 20) << "10 g at 0.5 g per count";
        // Ending is allowed before any start, so cleanup code can call it without knowing how far
        // a session got.
        EXPECT_TRUE((*ctx)->EndSession().has_value()) << "no session yet";
        // The board's error reasons are the trigger's: named as a host-paced probe names
        // them; the engine's own reasons keep the session's names.
        const std::pair<int, std::optional<std::string>> names[] = {
            {5, "RAW_SAMPLE_OUT_OF_RANGE"}, {6, "SENSOR_SAMPLE_TIMEOUT"}, {7, "FILTER_OVERFLOW"},
            {2, std::nullopt},              {100, std::nullopt}};
        // Codes 5 to 7 get the trigger's names; for 2 and 100 the context gives no name and leaves
        // the wording to the session.
        for (const auto& [code, name] : names) EXPECT_EQ((*ctx)->NameReason(code), name) << code;

        auto cmd = Command("PROBE");
        // Taken before the session starts, so the commands counted below are those it sent, not
        // ones sent earlier.
        const std::size_t from = RecordSize();
        ASSERT_TRUE((*ctx)->StartSession(cmd).has_value()) << log().Text();
        EXPECT_TRUE((*ctx)->Collecting());
        EXPECT_NEAR(static_cast<double>(p->GetTrigger()->GetSosFilter()->Offset()), -1000, 2) << "the board's tare";
        // The board's engine arms the trigger itself: the threshold, range and filter the
        // tare set are on the board before the run, not only at a host-paced arming.
        const int ta = p->GetTrigger()->GetOid();
        // Commands reach the board some time after the host sends them, so the record is read only
        // once the trigger command has arrived.
        EXPECT_TRUE(WaitRecorded("trigger_analog_set_trigger", 1));
        EXPECT_THAT(Recorded("trigger_analog_set_", from),
                    ::testing::ElementsAre(
                        common::Sprintf("trigger_analog_set_raw_range oid=%d raw_min=0 raw_max=65535", ta),
                        common::Sprintf("trigger_analog_set_trigger oid=%d trigger_analog_type=abs_ge trigger_value=%d",
                                        ta, 120 * 32768)));
        const int sos = p->GetTrigger()->GetSosFilter()->GetOid();
        // The space at the end is part of the prefix: without it, oid=1 would also match oid=12.
        const std::string scale_command = common::Sprintf("sos_filter_set_offset_scale oid=%d ", sos);
        // The record holds what the board has received so far; the scale may arrive after the trigger.
        std::vector<std::string> scale;
        // The lambda fills scale on each try, so the list that ended the wait is the one checked
        // next.
        EXPECT_TRUE(WaitFor([&] { return !(scale = Recorded(scale_command, from)).empty(); }));
        ASSERT_EQ(scale.size(), 1u);
        EXPECT_THAT(scale[0], HasSubstr(" scale=16384 "));
        EXPECT_TRUE((*ctx)->EndSession().has_value());
        EXPECT_FALSE((*ctx)->Collecting());
        EXPECT_TRUE((*ctx)->EndSession().has_value()) << "a second end is harmless";

        // Without counts_per_gram the spread is read as counts and no session starts.
        auto uncalibrated = DeferredProbeContext::New(*Get("load_cell_probe lc2"));
        ASSERT_TRUE(uncalibrated.has_value());
        // This section sets no deferred_tare_spread, so 60 is the probe's own default, taken as
        // counts.
        EXPECT_EQ((*uncalibrated)->GetTarePolicy().SpreadLimit, 60);
        auto st = (*uncalibrated)->StartSession(cmd);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().Message(), "Load Cell not calibrated");
        // The refusal must come before collecting begins, or samples would go on being gathered
        // with no session to end them.
        EXPECT_FALSE((*uncalibrated)->Collecting());
      });
}

}  // namespace
}  // namespace zelto::load_cell_probe
