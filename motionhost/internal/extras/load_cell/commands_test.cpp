/*
 * Drives the load cell's G-code commands against a fake sensor whose raw counts the tests set
 * directly, and checks the printed answers, the error texts and the state left in the cell. Each
 * test builds a cell with Make, then runs its commands inside OnReactor, because averaging waits
 * for samples that arrive on the reactor. Output gathers until TakeOutput removes it, so a test
 * drains it before the command it wants to check. The guided calibration is tested as a session:
 * which commands are accepted depends on those that ran before.
 */
#include "motionhost/internal/extras/load_cell/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "motionhost/internal/extras/load_cell/load_cell.h"
#include "motionhost/internal/extras/load_cell/testing/fake_sensor.h"

namespace zelto::load_cell {
namespace {

using ::testing::ElementsAre;
using testing::FakeSensor;

class CommandsTest : public testing::LoadCellFixture {
 protected:
  // The options are pasted after the section header as they are, so each needs its own line end.
  // Without any, the cell starts uncalibrated and without a tare.
  void Make(const std::string& options = "") {
    sensor_ = Sensor(250);
    auto lc = LoadCell::New(Config("[load_cell]\n" + options, "load_cell"), sensor_);
    ASSERT_TRUE(lc.has_value()) << lc.error().Message();
    lc_ = *lc;
  }
  // Full scale 65535: a percentage as counts.
  static double Counts(double percent) { return percent * 65535 / 100; }

  // Shared with the cell, so a test that changes the counts here changes what the next command
  // measures.
  std::shared_ptr<FakeSensor> sensor_;
  std::shared_ptr<LoadCell> lc_;
};

TEST_F(CommandsTest, ReadAndTareAnswerForceAndPercentage) {
  // With 2 counts per gram and a tare of 0, 1000 counts are 1000 / 2 = 500.0 g and 1000 / 65535 =
  // 1.53%.
  Make("counts_per_gram: 2\nreference_tare_counts: 0\n");
  OnReactor([&] {
    sensor_->counts = 1000;
    ASSERT_EQ(Gcode("LOAD_CELL_READ"), "") << "a one-word section also answers without LOAD_CELL";
    EXPECT_THAT(TakeOutput(), ElementsAre("// 500.0g (1.53%)"));
    // The top of the range counts as saturated: an error line comes first, and the force is still
    // printed.
    sensor_->counts = 65535;
    ASSERT_EQ(Gcode("LOAD_CELL_READ LOAD_CELL=load_cell"), "");
    EXPECT_THAT(TakeOutput(), ElementsAre("// Err (100.00%)", "// 32767.5g (100.00%)"));
    sensor_->counts = 1234;
    ASSERT_EQ(Gcode("LOAD_CELL_TARE"), "");
    EXPECT_THAT(TakeOutput(), ElementsAre("// Load cell tare value: 1.88% (1234)"));
    // The new tare is in use at once, which leaves the configured reference tare of 0 alone.
    EXPECT_EQ(lc_->GetTareCounts(), 1234);
    // Counters that stand still are no failure.
    sensor_->errors = 1;
    // Set between two commands, so the growth lies outside the averaging of the next one.
    sensor_->overflows = 3;
    EXPECT_EQ(Gcode("LOAD_CELL_READ"), "");
    const auto reader = [&] {
      // Counters that grow while averaging fail the command.
      reactor_->RegisterTimer(
          [&](double) {
            // Overflows go from 3 to 5 while errors stay at 1, hence the 2 in the message. At 250
            // samples per second the default average takes about a second, so 0.3 s falls inside
            // it.
            sensor_->overflows = 5;
            return reactor::kNever;
          },
          reactor_->Monotonic() + 0.3);
      return Gcode("LOAD_CELL_READ");
    };
    EXPECT_EQ(reader(), "Sensor reported 2 errors while sampling");
  });
}

TEST_F(CommandsTest, ReadWithoutCalibrationShowsOnlyThePercentage) {
  Make();
  OnReactor([&] {
    sensor_->counts = 1000;
    ASSERT_EQ(Gcode("LOAD_CELL_READ"), "");
    EXPECT_THAT(TakeOutput(), ElementsAre("// ---.-g (1.53%)"));
  });
}

TEST_F(CommandsTest, TheGuidedCalibrationFromTareToAccept) {
  Make();
  OnReactor([&] {
    ASSERT_EQ(Gcode("LOAD_CELL_CALIBRATE"), "");
    TakeOutput();
    // The commands of a session have fixed names, so a second one is refused until the first ends.
    EXPECT_EQ(Gcode("LOAD_CELL_CALIBRATE"), "Already Calibrating a Load Cell. Use ABORT to quit.");
    ASSERT_EQ(Gcode("CALIBRATE GRAMS=500"), "");
    // A CALIBRATE without a tare only prints a hint; it is no error and the session goes on.
    EXPECT_THAT(TakeOutput(), ElementsAre("// You must use TARE first."));

    // The tare's warning above 2% of full scale, either way.
    for (auto [percent, warns] : {std::pair{3.0, true}, {-3.0, true}, {1.9, false}}) {
      sensor_->counts = Counts(percent);
      ASSERT_EQ(Gcode("TARE"), "");
      const auto out = TakeOutput();
      // A tare prints two lines, and the warning adds a third. TARE may be repeated, each time
      // replacing the last reading.
      EXPECT_EQ(out.size(), warns ? 3u : 2u) << percent;
    }
    sensor_->counts = 1000;
    ASSERT_EQ(Gcode("TARE"), "");
    EXPECT_THAT(TakeOutput(), ElementsAre("// Load cell tare value: 1.53% (1000)",
                                          "// Now apply a known force to the load cell and enter the force value "
                                          "with:\n// CALIBRATE GRAMS=nnn"));
    // 40 and 25001 lie just outside the accepted 50 to 25000 grams. Neither ends the session or
    // loses the tare.
    EXPECT_EQ(Gcode("CALIBRATE GRAMS=40"), "Error on 'CALIBRATE GRAMS=40': GRAMS must have minimum of 50");
    EXPECT_EQ(Gcode("CALIBRATE GRAMS=25001"), "Error on 'CALIBRATE GRAMS=25001': GRAMS must have maximum of 25000");

    sensor_->counts = 2000;
    ASSERT_EQ(Gcode("CALIBRATE GRAMS=500"), "");
    // (2000 - 1000) / 500 g gives 2 counts per gram. The capacity is what remains above the tare:
    // (65535 - 1000) / 2 = 32267.5 g, or 32.27 kg, which is over 25 kg and so brings the warning.
    EXPECT_THAT(TakeOutput(),
                ElementsAre("// Calibration value: 3.05% (2000), Counts/gram: 2.00000, Total capacity: +/- 32.27Kg",
                            "// WARNING: Load cell capacity is more than 25Kg!\n// Check wiring and consider using a "
                            "higher sensor gain.",
                            "// Accept calibration with the ACCEPT command."));
    ASSERT_EQ(Gcode("ACCEPT"), "");
    const auto out = TakeOutput();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(out[0], ::testing::StartsWith("// Load cell calibration settings:\n// \n// counts_per_gram: 2.000000\n"
                                              "// reference_tare_counts: 1000\n"));
    EXPECT_TRUE(lc_->IsCalibrated());
    EXPECT_EQ(lc_->GetReferenceTareCounts(), 1000);
    // Make set no tare, so this value comes from the session: accepting sets the working tare as
    // well as the reference.
    EXPECT_EQ(lc_->GetTareCounts(), 1000);
    // Pending options are text in the form the configuration file will hold, not numbers.
    EXPECT_EQ(Pending(), value::Value(value::Map{{"load_cell", value::Map{{"counts_per_gram", "2.00000"},
                                                                          {"reference_tare_counts", "1000"}}}}));
    TakeOutput();
    ASSERT_EQ(Gcode("TARE"), "");
    EXPECT_THAT(TakeOutput(), ::testing::Contains(::testing::HasSubstr("Unknown command"))) << "the session is over";
  });
}

TEST_F(CommandsTest, CalibrationReadingsThatGiveNoUsableCountsPerGramAreRefusedBeforeTheyAreKept) {
  Make();
  OnReactor([&] {
    ASSERT_EQ(Gcode("LOAD_CELL_CALIBRATE"), "");
    // The tare for all the cases below; each case is judged by its distance from 30000.
    sensor_->counts = 30000;
    ASSERT_EQ(Gcode("TARE"), "");
    TakeOutput();
    struct Case {
      double counts;
      std::string grams, error;
    };
    // 30400 is 400 / 65535 = 0.61% away from the tare, under the 1% limit. 31000 is 1.53% away and
    // passes that check, but 1000 counts / 2000 g is only 0.5 counts per gram.
    const Case cases[] = {
        // Within a count of the tare: nothing to divide by.
        {30000.5, "500", "ERROR: Tare and Calibration readings are the same!\nCheck wiring and validate sensor with "
                         "READ_LOAD_CELL command."},
        {65535, "500", "ERROR: Sensor is saturated with too much load!\nUse less force to calibrate the load cell."},
        {30400, "100", "ERROR: Tare and Calibration readings are less than 1% different!\nUse more force when "
                       "calibrating or a higher sensor gain."},
        // Over 1% apart, but fewer counts than grams.
        {31000, "2000", "ERROR: Counts per gram is less than 1 (0.50000)!\nUse more force when calibrating or a "
                        "higher sensor gain."},
    };
    for (const Case& c : cases) {
      sensor_->counts = c.counts;
      EXPECT_EQ(Gcode("CALIBRATE GRAMS=" + c.grams), c.error) << c.counts;
    }
    TakeOutput();
    // Nothing was kept: the session still runs and ACCEPT has nothing to apply.
    ASSERT_EQ(Gcode("ACCEPT"), "");
    EXPECT_THAT(TakeOutput(), ElementsAre("// Calibration process is incomplete, aborting"));
    EXPECT_FALSE(lc_->IsCalibrated());
    // ACCEPT ended the session even though it had nothing to store; otherwise this would answer
    // that a calibration is already running.
    ASSERT_EQ(Gcode("LOAD_CELL_CALIBRATE"), "") << "the commands were removed";
    ASSERT_EQ(Gcode("ABORT"), "");
    EXPECT_THAT(TakeOutput(), ::testing::Contains("// Load cell calibration aborted"));
  });
}

TEST_F(CommandsTest, TheDiagnosticReportsTenSecondsOfSamples) {
  Make();
  OnReactor([&] {
    // A constant reading makes the expected report simple: one unique value and a range of zero
    // width at 10%.
    sensor_->counts = Counts(10);
    ASSERT_EQ(Gcode("LOAD_CELL_DIAGNOSTIC"), "");
    const auto out = TakeOutput();
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], "// Collecting load cell data for 10 seconds...");
    EXPECT_EQ(out[1], "// Sensor reported no errors");
    // Ten seconds at 250 samples per second is about 2500; the pattern leaves room for where the
    // batches begin and end.
    EXPECT_THAT(out[2], ::testing::MatchesRegex("// Samples Collected: 2[45][0-9][0-9]"));
    EXPECT_THAT(out[3], ::testing::MatchesRegex("// Measured samples per second: 25[01]\\.[0-9], configured: 250\\.0"));
    EXPECT_THAT(out[4], ::testing::MatchesRegex("// Good samples: 2[45][0-9][0-9], Saturated samples: 0, Unique values: 1"));
    EXPECT_EQ(out[5], "// Sample range: [10.00% to 10.00%]");
    EXPECT_EQ(out[6], "// Sample range / sensor capacity: 0.00000%");

    sensor_->stalled = true;
    EXPECT_EQ(Gcode("LOAD_CELL_DIAGNOSTIC"), "No samples returned from sensor!");
  });
}

}  // namespace
}  // namespace zelto::load_cell
