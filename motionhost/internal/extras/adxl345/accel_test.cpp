/*
 * Exercises the helpers of accel.h without hardware: the axes map, integer and name parsing, the
 * sample collector with its CSV output, and the ACCELEROMETER commands. Build sets up a printer,
 * configuration and command dispatcher around a fake tool head whose print time serves as the
 * clock. Chip then adds a fake chip and its commands for one section. Collectors take their time
 * window from the tool head and receive batches directly or through the fake chip, while Run
 * returns a command's error and leaves its output in out_. Build has to come before Chip, Run or a
 * collector, since these use the printer it creates.
 */
#include "motionhost/internal/extras/adxl345/accel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/fileutil.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::adxl345 {
namespace {

// One batch message of rows [time, x, y, z].
value::Value Batch(const std::vector<std::vector<value::Value>>& rows) {
  // Rows go in unchecked, so a test can pass rows that are too short or hold text where a number
  // belongs.
  value::List list;
  for (const auto& r : rows) list.push_back(value::Value(value::List(r.begin(), r.end())));
  return value::Map{{"data", value::Value(std::move(list))}, {"errors", 0}, {"overflows", 0}};
}

// A tool head whose print time moves on by the dwells; `on_dwell` plays the chip's
// batches arriving meanwhile.
class FakeToolhead final : public configfile::PrinterObject, public AccelToolhead {
 public:
  double GetLastMoveTime() override { return print_time; }
  void WaitMoves() override { ++waits; }
  // The clock moves before the callback runs: with print_time 10 and a delay of 1, on_dwell gets
  // (10, 11) and GetLastMoveTime already answers 11.
  common::Status Dwell(double delay) override {
    const double from = print_time;
    print_time += delay;
    if (on_dwell) on_dwell(from, print_time);
    return common::Ok();
  }
  // A collector made before the clock moves gets 10 as its start time, which is why the rows in
  // these tests lie around 10.
  double print_time = 10.;
  int waits = 0;
  // May stay empty; a dwell then delivers no samples, which is how a query that finds nothing is
  // played.
  std::function<void(double, double)> on_dwell;
};

// A chip with a register file whose collectors the test feeds.
class FakeChip final : public AccelChip {
 public:
  explicit FakeChip(configfile::Printer* printer) : printer_(printer) {}
  const std::string& GetName() const override { return name; }
  // Indexing the map creates a missing register as 0, so reading one that was never set answers 0
  // rather than an error.
  common::Result<int> ReadReg(int reg) override { return regs[reg]; }
  common::Status SetReg(int reg, int value) override {
    regs[reg] = value;
    return common::Ok();
  }
  // The chip keeps its own share of the collector, so Deliver can still reach it while a command
  // holds the other. If the collector can't be made, the error is passed on and the list stays as
  // it was.
  common::Result<std::shared_ptr<AccelQueryHelper>> StartInternalClient() override {
    auto c = TRY(AccelQueryHelper::New(printer_));
    clients.push_back(c);
    return c;
  }
  // Every client gets the batch; those that decline are dropped.
  void Deliver(const value::Value& msg) {
    // The batch is handed over inside the predicate, so a client sees it once and leaves the list
    // in the same pass when it answers false.
    std::erase_if(clients, [&](const auto& c) { return !c->HandleBatch(msg); });
  }
  std::string name = "fake";
  std::map<int, int> regs;
  std::vector<std::shared_ptr<AccelQueryHelper>> clients;

 private:
  // Not owned; the fixture's printer has to outlive the use of this chip.
  configfile::Printer* printer_;
};

class AccelTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need that. The dispatcher and the tool head are added
  // to the printer here, ahead of the chips and collectors that depend on them.
  void Build(const std::string& sections) {
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
    auto fc = configfile::BuildFileConfig(sections, "printer.cfg");
    ASSERT_TRUE(fc.has_value()) << fc.error().Message();
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
    config_ = std::make_unique<configfile::ConfigWrapper>(printer_.get(), fileconfig_, nullptr, "printer");
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
    ASSERT_TRUE(printer_->AddObject("gcode", gcode_).has_value());
    toolhead_ = std::make_shared<FakeToolhead>();
    ASSERT_TRUE(printer_->AddObject("toolhead", toolhead_).has_value());
    gcode_->RegisterOutputHandler([this](const std::string& line) { out_.push_back(line); });
  }
  // A chip and its commands for a section.
  common::Result<std::shared_ptr<AccelCommandHelper>> Chip(const std::string& section) {
    // The chip is recorded before its commands are created, so chips_ holds an entry for the
    // section even when the returned result is an error.
    auto chip = std::make_shared<FakeChip>(printer_.get());
    chips_[section] = chip;
    return AccelCommandHelper::New(config_->GetSection(section), chip);
  }
  std::string Run(const std::string& line) {
    // The first command of a test brings the printer to ready, setting the state before sending
    // the event; the flag keeps later commands from repeating it.
    if (!ready_) {
      printer_->SetState(std::string(printer::kMessageReady));
      (void)printer_->SendEvent("zelto:ready");
      ready_ = true;
    }
    // From here out_ holds the lines of this command alone, so a test has to check it before the
    // next Run.
    out_.clear();
    auto st = gcode_->ProcessCommands({line}, false);
    return st ? std::string() : st.error().Message();
  }
  gcode::GCodeCommand Command(const std::string& line) {
    // The line is parsed but not dispatched, so the command needs no handler and the tests can use
    // a made-up "X".
    auto parsed = gcode::ParseLine(line);
    gcode::GCodeCommand gcmd(gcode_.get(), parsed.command, parsed.commandline, parsed.params, false);
    // EXPECT rather than ASSERT, because an ASSERT macro can't be used in a function that returns
    // a value.
    EXPECT_TRUE(gcmd.ReadExtendedParams().has_value()) << line;
    return gcmd;
  }

  // Members are destroyed in reverse order: the reactor outlives the printer, and the printer
  // outlives the wrapper, dispatcher and chips that were given plain pointers to it.
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<FakeToolhead> toolhead_;
  std::map<std::string, std::shared_ptr<FakeChip>> chips_;
  std::vector<std::string> out_;
  bool ready_ = false;
};

// An entry pairs the raw axis to read with its signed scale, and the scale belongs to the raw
// axis, not to the output. For "y, z, -x" the outputs are raw y times 4.5, raw z times 7.25 and
// raw x times -4.5. An axis may appear twice, but two entries or an unknown letter are errors.
TEST_F(AccelTest, ReadAxesMap) {
  Build("[default]\n[mapped]\naxes_map: y, z, -x\n[short]\naxes_map: x, y\n[bad]\naxes_map: x, y, w\n"
        "[repeat]\naxes_map: -z, -z, x\n");
  // Two different scales, so that a scale taken from the output position instead of the raw axis
  // would show.
  const double a = 4.5, b = 7.25;
  EXPECT_EQ(*ReadAxesMap(config_->GetSection("default"), a, a, b), (AxesMap{{{0, a}, {1, a}, {2, b}}}));
  EXPECT_EQ(*ReadAxesMap(config_->GetSection("mapped"), a, a, b), (AxesMap{{{1, a}, {2, b}, {0, -a}}}));
  EXPECT_EQ(*ReadAxesMap(config_->GetSection("repeat"), a, a, b), (AxesMap{{{2, -b}, {2, -b}, {0, a}}}));
  EXPECT_FALSE(ReadAxesMap(config_->GetSection("short"), a, a, b).has_value());
  auto bad = ReadAxesMap(config_->GetSection("bad"), a, a, b);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Invalid axes_map parameter");
}

// The prefix picks the base: 0x32 is 3*16+2 = 50, a leading zero means octal, so 050 is 5*8 = 40,
// and 0b101 is 5. A single underscore between digits is accepted, a double one is not. Text that
// is no number, or one too large for 64 bits, fails as unparsable before the range 0 to 127
// matters.
TEST_F(AccelTest, IntegerParametersInAnyBase) {
  Build("");
  const std::pair<const char*, const char*> cases[] = {
      {"X REG=0x32", "50"},
      {"X REG=050", "40"},
      {"X REG=0b101", "5"},
      {"X REG=1_0", "10"},
      {"X REG=+7", "7"},
      {"X REG=128", "Error on 'X REG=128': REG must have maximum of 127"},
      {"X REG=-1", "Error on 'X REG=-1': REG must have minimum of 0"},
      {"X REG=abc", "Error on 'X REG=abc': unable to parse abc"},
      {"X REG=99999999999999999999", "Error on 'X REG=99999999999999999999': unable to parse 99999999999999999999"},
      {"X REG=1__0", "Error on 'X REG=1__0': unable to parse 1__0"},
      {"X", "Error on 'X': missing REG"},
  };
  for (auto [line, want] : cases) {
    auto gcmd = Command(line);
    auto r = GetIntBase0(gcmd, "REG", 0, 127);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().Message(), want) << line;
  }
}

// Letters and digits of other scripts count, so the Cyrillic and Arabic-Indic names pass. Dashes
// and underscores are accepted beside them, but "--" alone is no name. Slash, space, dot and a
// byte that isn't valid UTF-8 are refused; the name becomes part of a file name.
TEST_F(AccelTest, MeasureNames) {
  const std::pair<const char*, bool> cases[] = {
      {"run-1_a", true}, {"20240131_235959", true}, {"тест", true}, {"٣٤", true},  {"--", false},
      {"", false},       {"a/b", false},            {"a b", false},  {"x.csv", false}, {"\xff", false},
  };
  for (auto [name, want] : cases) EXPECT_EQ(ValidMeasureName(name), want) << name;
}

// The window runs from 10, the print time at creation, to 10.5, the print time at
// FinishMeasurements. Five messages are offered, one of them with text as its data, and three rows
// survive: 10.1, 10.2 and 10.4.
TEST_F(AccelTest, CollectorKeepsTheRowsOfItsWindow) {
  Build("");
  auto q = *AccelQueryHelper::New(printer_.get());
  EXPECT_FALSE(q->HasValidSamples());
  EXPECT_TRUE(q->GetSamples().empty());
  ASSERT_TRUE(q->HandleBatch(Batch({{9.9, 1, 1, 1}, {10.1, 1, 2, 3}})));
  toolhead_->print_time = 10.5;
  // Row 10.6 lies past the end and closes this message, so 10.3 behind it is lost although it is
  // inside the window. The text in row 10.2 reads as 0.
  ASSERT_TRUE(q->HandleBatch(Batch({{10.2, "x", 5, 6}, {10.6, 9, 9, 9}, {10.3, 7, 7, 7}})));
  ASSERT_TRUE(q->HandleBatch(Batch({{10.4, 4.5, 5.5, 6.5}, {"late"}, {true, 1, 1, 1}})));
  // A message whose "data" is no list adds no rows, yet it is accepted and the collector stays
  // subscribed.
  ASSERT_TRUE(q->HandleBatch(value::Map{{"data", "none"}}));
  ASSERT_TRUE(q->FinishMeasurements());
  EXPECT_EQ(q->RequestStartTime(), 10.);
  EXPECT_EQ(q->RequestEndTime(), 10.5);
  EXPECT_EQ(toolhead_->waits, 1);
  EXPECT_TRUE(q->HasValidSamples());
  // Before the window: skipped; the first late row ends its message; a non-number
  // counts as 0; rows too short or without a numeric time are skipped.
  const auto& s = q->GetSamples();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Time, 10.1);
  EXPECT_EQ(s[1].AccelX, 0.);
  EXPECT_EQ(s[1].AccelZ, 6.);
  EXPECT_EQ(s[2].AccelY, 5.5);
  // Finished: the next batch is declined.
  EXPECT_FALSE(q->HandleBatch(Batch({{10.4, 1, 1, 1}})));
}

// Messages are counted, not rows: exactly kMaxMessages are taken and the next is declined, which
// makes the chip drop the collector and bounds its memory.
TEST_F(AccelTest, CollectorDropsOutWhenFull) {
  Build("");
  auto q = *AccelQueryHelper::New(printer_.get());
  const value::Value msg = Batch({{10., 1, 1, 1}});
  for (std::size_t i = 0; i < AccelQueryHelper::kMaxMessages; ++i) ASSERT_TRUE(q->HandleBatch(msg));
  EXPECT_FALSE(q->HandleBatch(msg));
}

TEST_F(AccelTest, WriteToFile) {
  Build("");
  const auto dir = std::filesystem::temp_directory_path() / ("accel_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto q = *AccelQueryHelper::New(printer_.get());
  // Without samples the file still gets its header line.
  ASSERT_TRUE(q->WriteToFile(dir / "empty.csv"));
  EXPECT_EQ(*common::ReadFileText(dir / "empty.csv"), "#time,accel_x,accel_y,accel_z\n");
  toolhead_->print_time = 11.;
  // Values are printed with six decimals, so -2.0000004 comes out as -2.000000 and 957.12904 is
  // padded to 957.129040.
  ASSERT_TRUE(q->HandleBatch(Batch({{10.25, 1.5, -2.0000004, 957.12904}})));
  ASSERT_TRUE(q->FinishMeasurements());
  // A link planted at the path is replaced, never written through.
  std::filesystem::create_symlink(dir / "target", dir / "data.csv");
  ASSERT_TRUE(q->WriteToFile(dir / "data.csv"));
  EXPECT_EQ(*common::ReadFileText(dir / "data.csv"),
            "#time,accel_x,accel_y,accel_z\n10.250000,1.500000,-2.000000,957.129040\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  // A directory that doesn't exist is an error; it isn't created on the way.
  EXPECT_FALSE(q->WriteToFile(dir / "missing" / "x.csv").has_value());
  std::filesystem::remove_all(dir);
}

// A section of one word claims the default chip, so "lis2dw" after "adxl345" is refused. Otherwise
// the last word is the name, shared across chip types: "adxl345 hotend" collides with "lis2dw
// hotend".
TEST_F(AccelTest, NamesAndTheDefaultChip) {
  Build("[adxl345]\n[lis2dw]\n[lis2dw hotend]\n[adxl345 hotend]\n");
  ASSERT_TRUE(Chip("adxl345").has_value());
  auto second = Chip("lis2dw");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "Default accelerometer already defined; section 'lis2dw' must include an additional name, e.g. 'lis2dw "
            "second_accelerometer'");
  ASSERT_TRUE(Chip("lis2dw hotend").has_value());
  auto dup = Chip("adxl345 hotend");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "Accelerometer with name 'hotend' already defined");

  // Different values in the two chips show which one answered: CHIP=hotend reaches the named chip,
  // and a command without CHIP reaches the default one.
  chips_["lis2dw hotend"]->regs[0x0F] = 0x44;
  chips_["adxl345"]->regs[0x00] = 0xE5;
  EXPECT_EQ(Run("ACCELEROMETER_DEBUG_READ CHIP=hotend REG=0x0f"), "");
  EXPECT_EQ(out_, (std::vector<std::string>{"// Accelerometer REG[0xf] = 0x44"}));
  EXPECT_EQ(Run("ACCELEROMETER_DEBUG_READ REG=0"), "");
  EXPECT_EQ(out_, (std::vector<std::string>{"// Accelerometer REG[0x0] = 0xe5"}));
  EXPECT_EQ(Run("ACCELEROMETER_DEBUG_WRITE CHIP=hotend REG=0x20 VAL=0x94"), "");
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(chips_["lis2dw hotend"]->regs[0x20], 0x94);
  EXPECT_EQ(Run("ACCELEROMETER_DEBUG_WRITE CHIP=hotend REG=0x20 VAL=256"),
            "Error on 'ACCELEROMETER_DEBUG_WRITE CHIP=hotend REG=0x20 VAL=256': VAL must have maximum of 255");
}

// The rows are placed relative to the dwell: one 0.1 s before it, one inside it, and one a
// millisecond before its end. The last of them is the answer, not an average.
TEST_F(AccelTest, QueryAnswersTheLastSampleOfOneSecond) {
  Build("[lis2dw]\n");
  ASSERT_TRUE(Chip("lis2dw").has_value());
  auto chip = chips_["lis2dw"];
  // No callback is set yet, so the dwell passes without a batch and the query fails.
  EXPECT_EQ(Run("ACCELEROMETER_QUERY"), "No accelerometer measurements found");
  toolhead_->on_dwell = [&](double from, double to) {
    chip->Deliver(Batch({{from - 0.1, 0, 0, 0}, {from + 0.5, 1.25, 2.5, -3.75}, {to - 0.001, 957.12904, 0, -1}}));
  };
  EXPECT_EQ(Run("ACCELEROMETER_QUERY"), "");
  EXPECT_EQ(out_, (std::vector<std::string>{"// accelerometer values (x, y, z): 957.129040, 0.000000, -1.000000"}));
  // Both queries are over, so their collectors decline this batch and the list empties.
  chip->Deliver(Batch({{20., 1, 1, 1}}));
  EXPECT_TRUE(chip->clients.empty());
}

// The same command toggles: the first call starts a collector, the next one finishes it and writes
// the file.
TEST_F(AccelTest, MeasureStartsAndStopsIntoAFile) {
  Build("[adxl345 bed]\n");
  ASSERT_TRUE(Chip("adxl345 bed").has_value());
  auto chip = chips_["adxl345 bed"];
  const std::string name = "accel_test_" + std::to_string(::getpid());
  const std::string path = "/tmp/adxl345-bed-" + name + ".csv";
  EXPECT_EQ(Run("ACCELEROMETER_MEASURE CHIP=bed"), "");
  EXPECT_EQ(out_, (std::vector<std::string>{"// accelerometer measurements started"}));
  ASSERT_EQ(chip->clients.size(), 1u);
  // The end of the window is the print time when the measurement is stopped, so the clock has to
  // pass 11.5 for both rows to be kept.
  toolhead_->print_time = 12.;
  chip->Deliver(Batch({{10.5, 1, 2, 3}, {11.5, 4, 5, 6}}));
  // A bad name leaves the measurement running.
  EXPECT_EQ(Run("ACCELEROMETER_MEASURE CHIP=bed NAME=a/b"), "Invalid NAME parameter");
  EXPECT_EQ(Run("ACCELEROMETER_MEASURE CHIP=bed NAME=" + name), "");
  EXPECT_EQ(out_, (std::vector<std::string>{"// Writing raw accelerometer data to " + path + " file"}));
  EXPECT_EQ(*common::ReadFileText(path),
            "#time,accel_x,accel_y,accel_z\n10.500000,1.000000,2.000000,3.000000\n11.500000,4.000000,5.000000,"
            "6.000000\n");
  std::filesystem::remove(path);
  // The next one starts a new measurement.
  EXPECT_EQ(Run("ACCELEROMETER_MEASURE CHIP=bed"), "");
  // The finished collector is still listed, since no batch has come for it to decline; the new one
  // makes two.
  EXPECT_EQ(chip->clients.size(), 2u);

  // A file that cannot be written (a directory holds its name) fails the command and
  // claims nothing was written.
  std::filesystem::create_directory(path);
  const std::string err = Run("ACCELEROMETER_MEASURE CHIP=bed NAME=" + name);
  std::filesystem::remove(path);
  EXPECT_EQ(err.rfind("Unable to write accelerometer data: ", 0), 0u) << err;
  // The error is the sole output line, so the "Writing raw accelerometer data" message must not
  // come before a failed write.
  EXPECT_EQ(out_, (std::vector<std::string>{"!! " + err}));
}

}  // namespace
}  // namespace zelto::extras::adxl345
