/*
 * Drives the resonance tester through its G-code commands on a real printer object and dispatcher,
 * with a simulated tool head and simulated accelerometers. Build parses a config section and wires
 * the objects together, and Run sends one command and hands back its error text. While a command
 * runs, moves and dwells advance the tool head's clock. Waiting for the moves then makes each chip
 * compute samples for the windows of its collectors and push them in as batches. Tests set up the
 * chips after Build, because Build creates them, and then check output lines, CSV files, staged
 * options and recorded scripts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "common/fileutil.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/resonance_tester/resonance_tester.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::resonance_tester {
namespace {

// A tool head whose print time runs on with every move and dwell, as the collectors
// see it; waiting for the moves lets the chips deliver what they measured meanwhile.
class FakeToolhead final : public configfile::PrinterObject, public ResonanceToolhead, public adxl345::AccelToolhead {
 public:
  common::Status Dwell(double delay) override {
    print_time += delay;
    return common::Ok();
  }
  std::vector<double> GetPosition() override { return position; }
  value::Value GetStatus(double) override {
    return value::Map{{"max_velocity", 300.}, {"max_accel", 3000.}, {"minimum_cruise_ratio", 0.5},
                      {"square_corner_velocity", 5.}};
  }
  void LimitNextJunctionSpeed(double) override {}
  // Coordinates without a value keep their old position, so a move to a probe point of three
  // numbers leaves the fourth element at 0.
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double) override {
    for (std::size_t i = 0; i < coord.size() && i < position.size(); ++i) {
      if (coord[i]) position[i] = *coord[i];
    }
    manual_moves.push_back(position);
    return common::Ok();
  }
  // The clock advances by a fixed time per move, whatever the distance or speed. The length of a
  // recording thus follows from the number of moves, and the vibration the chips report is
  // independent of the path driven.
  common::Status Move(const std::vector<double>& pos, double) override {
    ++moves;
    position = pos;
    print_time += move_time;
    return common::Ok();
  }
  common::Status SetMaxAccel(double) override { return common::Ok(); }
  double GetLastMoveTime() override { return print_time; }
  void WaitMoves() override {
    if (on_wait) on_wait();
  }

  std::vector<double> position = {0., 0., 0., 0.};
  std::vector<std::vector<double>> manual_moves;
  double print_time = 1.;
  int moves = 0;
  double move_time = 0.001;  // print time each move takes
  std::function<void()> on_wait;
};

// An accelerometer that measures, over each collector's window, a vibration at `freq`
// on the axes it is told, sampled at 3200 per second.
class FakeChip final : public configfile::PrinterObject, public adxl345::AccelChip {
 public:
  FakeChip(configfile::Printer* printer, std::string name) : printer_(printer), name_(std::move(name)) {}
  const std::string& GetName() const override { return name_; }
  common::Result<int> ReadReg(int) override { return 0; }
  common::Status SetReg(int, int) override { return common::Ok(); }
  // Keeps a reference to each collector it hands out, so that Deliver can feed it and a test can
  // still look at it after the command has ended.
  common::Result<std::shared_ptr<adxl345::AccelQueryHelper>> StartInternalClient() override {
    auto c = TRY(adxl345::AccelQueryHelper::New(printer_));
    clients.push_back(c);
    return c;
  }
  // Each call computes every collector's whole window afresh from its start. The sine depends on
  // the absolute time, so samples sent again for the same moment have the same values.
  void Deliver() {
    if (silent) return;
    for (auto& c : clients) {
      // The error goes only to windows that have a length. One whose end is not after its start
      // still gets the single sample at its start, so the chip first shows up as alive and the
      // stream fails later, during the measurement.
      if (!stream_error.empty() && c->RequestEndTime() > c->RequestStartTime()) {
        c->HandleBatch(value::Map{{"error", stream_error}});
        continue;
      }
      value::List rows;
      // Both ends of the window are included: one second gives about 3200 rows, and a window of no
      // length gives one.
      for (double t = c->RequestStartTime(); t <= c->RequestEndTime(); t += 1. / 3200.) {
        if (t > c->RequestStartTime() + cut_after) break;
        // Gravity is added to the third axis only, so with dir all 0 each row reads 0, 0, 9806.65:
        // a working stream without any vibration.
        const double a = 1000. * std::sin(2. * std::numbers::pi * freq * t);
        rows.push_back(value::Value(value::List{value::Value(t), value::Value(a * dir[0]), value::Value(a * dir[1]),
                                                value::Value(9806.65 + a * dir[2])}));
      }
      c->HandleBatch(value::Map{{"data", value::Value(std::move(rows))}, {"errors", 0}, {"overflows", 0}});
    }
  }
  // Lies inside the frequency ranges the tests use, 40 to 50 and 30 to 60.
  double freq = 45.;
  std::array<double, 3> dir = {1., 1., 0.};
  bool silent = false;                 // absent: never sends a sample
  double cut_after = 1e9;              // seconds of each window that are sent
  std::string stream_error;            // the stream stops with this once the test ran
  std::vector<std::shared_ptr<adxl345::AccelQueryHelper>> clients;

 private:
  configfile::Printer* printer_;
  std::string name_;
};

// The settings are empty, so there is no printer section to take Z limits from; a test direction
// with a Z component fails on that. Options to be saved are recorded as "section.option=value" in
// the order they were set.
class Configfile final : public configfile::PrinterObject,
                         public configfile::StatusProvider,
                         public shaper_calibrate::ConfigSetter {
 public:
  value::Value GetStatus(double) override { return value::Map{{"settings", value::Map{}}}; }
  void Set(const std::string& section, const std::string& option, const value::Value& v) override {
    staged.push_back(section + "." + option + "=" + v.AsText());
  }
  std::vector<std::string> staged;
};

// Accepts both switches and records nothing; it is there so that the tester finds an
// "input_shaper" object.
class Shaper final : public configfile::PrinterObject, public ShapingSwitch {
 public:
  common::Status DisableShaping() override { return common::Ok(); }
  common::Status EnableShaping() override { return common::Ok(); }
};

class TesterTest : public ::testing::Test {
 protected:
  // May be called several times in one test. The reactor, printer, dispatcher and chips are new
  // each time, while the tool head, the configfile object, scripts_, tester_ and build_error_
  // carry over unless the test or this build sets them.
  void Build(const std::string& section) {
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
    ASSERT_TRUE(printer_->AddObject("gcode", gcode_).has_value());
    ASSERT_TRUE(printer_->AddObject("toolhead", toolhead_).has_value());
    ASSERT_TRUE(printer_->AddObject("configfile", configfile_).has_value());
    ASSERT_TRUE(printer_->AddObject("input_shaper", std::make_shared<Shaper>()).has_value());
    for (const char* name : {"adxl345", "adxl345 bed"}) {
      // The second chip is registered as "adxl345 bed" but calls itself "bed", so the object name
      // and the chip's own name can be told apart.
      auto chip = std::make_shared<FakeChip>(printer_.get(), name == std::string("adxl345") ? "adxl345" : "bed");
      chips_[name] = chip;
      ASSERT_TRUE(printer_->AddObject(name, chip).has_value());
    }
    // An object that exists but is no accelerometer, for the errors that differ from those for an
    // unknown name.
    ASSERT_TRUE(printer_->AddObject("probe", std::make_shared<configfile::PrinterObject>()).has_value());
    // Every chip delivers on every wait, including those the config does not mention; they have no
    // collectors and send nothing.
    toolhead_->on_wait = [this] {
      for (auto& [name, chip] : chips_) chip->Deliver();
    };
    gcode_->RegisterOutputHandler([this](const std::string& line) { out_.push_back(line); });
    // These commands change nothing here; their full command lines are kept so that a test can see
    // what the tester asked for.
    for (const char* cmd : {"SET_VELOCITY_LIMIT", "SET_INPUT_SHAPER"}) {
      ASSERT_TRUE(gcode_
                      ->RegisterCommand(cmd,
                                        [this](gcode::GCodeCommand& gcmd) {
                                          scripts_.push_back(gcmd.GetCommandline());
                                          return common::Ok();
                                        })
                      .has_value());
    }
    auto fc = configfile::BuildFileConfig(section, "printer.cfg");
    ASSERT_TRUE(fc.has_value()) << fc.error().Message();
    configfile::ConfigWrapper config(printer_.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr,
                                     "resonance_tester");
    // A refused config is not a test failure at this point: the message is kept for the test to
    // compare, and the connect and ready events are not sent.
    auto rt = ResonanceTester::New(config);
    if (!rt) {
      build_error_ = rt.error().Message();
      return;
    }
    tester_ = *rt;
    (void)printer_->SendEvent("zelto:connect");
    // Commands are run with the printer in the ready state. A shutdown raised during connect is
    // expected to outlast this line.
    printer_->SetState(std::string(printer::kMessageReady));
    (void)printer_->SendEvent("zelto:ready");
  }
  // Returns an empty string on success and the error message otherwise. The output is cleared
  // first, so out_ holds the lines of the last command only; scripts_ keeps growing.
  std::string Run(const std::string& line) {
    out_.clear();
    auto st = gcode_->ProcessCommands({line}, false);
    return st ? std::string() : st.error().Message();
  }
  // Compares whole lines, including the "// " that informational output starts with.
  bool Said(const std::string& line) const { return std::find(out_.begin(), out_.end(), line) != out_.end(); }

  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<FakeToolhead> toolhead_ = std::make_shared<FakeToolhead>();
  std::shared_ptr<Configfile> configfile_ = std::make_shared<Configfile>();
  // Keyed by the object name in the config, not by what GetName returns.
  std::map<std::string, std::shared_ptr<FakeChip>> chips_;
  std::shared_ptr<ResonanceTester> tester_;
  std::string build_error_;
  std::vector<std::string> out_, scripts_;
  // The process id keeps test processes that run at the same time from sharing files in /tmp.
  const std::string name_ = "rt" + std::to_string(::getpid());
};

constexpr const char* kPoints = "probe_points:\n  100, 100, 20\n";

TEST_F(TesterTest, ChipsGroupedByNameAndPoints) {
  struct Case {
    std::string options;
    std::vector<std::pair<std::string, std::string>> clusters;
    std::string error;
  };
  // A single accel_chip stands for x and y and leaves z without a chip. The same chip given for z
  // as well merges into one "xyz" entry. The order of the entries is compared too.
  const Case cases[] = {
      {"accel_chip: adxl345\n", {{"z", ""}, {"xy", "adxl345"}}, ""},
      {"accel_chip: adxl345\naccel_chip_z: adxl345\n", {{"xyz", "adxl345"}}, ""},
      {"accel_chip_x: adxl345 bed\naccel_chip_y: adxl345\n", {{"z", ""}, {"y", "adxl345"}, {"x", "adxl345 bed"}}, ""},
      {"accel_chip_x: adxl345\n", {}, "Option 'accel_chip_y' in section 'resonance_tester' must be specified"},
      {"", {}, "Option 'accel_chip' in section 'resonance_tester' must be specified"},
  };
  for (const auto& c : cases) {
    Build("[resonance_tester]\n" + c.options + kPoints);
    if (!c.error.empty()) {
      EXPECT_EQ(build_error_, c.error);
      continue;
    }
    ASSERT_TRUE(tester_) << build_error_;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& cl : tester_->AccelChipNames()) got.emplace_back(cl.axis, cl.chip_name);
    EXPECT_EQ(got, c.clusters) << c.options;
  }
  // The second point has only two numbers.
  Build(std::string("[resonance_tester]\naccel_chip: adxl345\nprobe_points:\n  1, 2, 3\n  4, 5\n"));
  EXPECT_EQ(build_error_, "Option 'probe_points' in section 'resonance_tester' must have 3 elements");
}

// The config itself is accepted; the object's type is looked at only when the printer connects.
TEST_F(TesterTest, ConnectShutsDownForAChipThatIsNone) {
  Build(std::string("[resonance_tester]\naccel_chip: probe\n") + kPoints);
  ASSERT_TRUE(tester_);
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_EQ(printer_->GetStateMessage().first.rfind("'probe' is not an accelerometer", 0), 0u)
      << printer_->GetStateMessage().first;
}

TEST_F(TesterTest, ParameterErrors) {
  Build(std::string("[resonance_tester]\naccel_chip: adxl345\n") + kPoints);
  ASSERT_TRUE(tester_) << build_error_;
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"TEST_RESONANCES", "Error on 'TEST_RESONANCES': missing AXIS"},
      {"TEST_RESONANCES AXIS=q", "Invalid format of axis 'q'"},
      {"TEST_RESONANCES AXIS=x CHIPS=nope", "Name 'nope' is not valid for CHIPS parameter"},
      {"TEST_RESONANCES AXIS=x CHIPS=probe", "'probe' is not an accelerometer"},
      {"TEST_RESONANCES AXIS=x POINT=1,2", "Invalid POINT parameter, must be 'x,y,z'"},
      {"TEST_RESONANCES AXIS=x POINT=1,2,b",
       "Invalid POINT parameter, must be 'x,y,z' where x, y and z are valid floating point numbers"},
      {"TEST_RESONANCES AXIS=x OUTPUT=resonances,csv",
       "Unsupported output 'csv', only 'resonances' and 'raw_data' are supported"},
      {"TEST_RESONANCES AXIS=x NAME=a.b", "Invalid NAME parameter"},
      {"TEST_RESONANCES AXIS=x NAME=-_-", "Invalid NAME parameter"},
      {"TEST_RESONANCES AXIS=z", "No accelerometers specified that can measure resonances over axis 'z'"},
      // The x chip sees this direction, but a test with a Z component needs the Z limits.
      {"TEST_RESONANCES AXIS=1,0,1", "printer section is not available"},
      {"SHAPER_CALIBRATE AXIS=XY", "Unsupported axis 'XY'"},
      {"SHAPER_CALIBRATE MAX_SMOOTHING=0.01", "Error on 'SHAPER_CALIBRATE MAX_SMOOTHING=0.01': MAX_SMOOTHING must "
                                              "have minimum of 0.05"},
      {"MEASURE_AXES_NOISE MEAS_TIME=0", "Error on 'MEASURE_AXES_NOISE MEAS_TIME=0': MEAS_TIME must be above 0"},
  };
  // All rows run against the same build, so each refused command must leave the tester able to
  // take the next one.
  for (const auto& c : cases) EXPECT_EQ(Run(c.line), c.error) << c.line;
  // A test that stopped early lets go of its chips.
  for (const auto& client : chips_["adxl345"]->clients) EXPECT_FALSE(client->HandleBatch(value::Map{{"data", 1}}));
}

// TEST_RESONANCES end to end on chips that see a 45 Hz vibration: the spectrum file
// peaks there, the raw file holds the samples.
TEST_F(TesterTest, TestResonancesWritesSpectrumAndRawData) {
  Build(std::string("[resonance_tester]\naccel_chip: adxl345\n") + kPoints);
  ASSERT_TRUE(tester_) << build_error_;
  // The axis is in lower case although the command says AXIS=X, and in this setup neither the chip
  // nor the point appears in the path.
  const std::string spectrum = "/tmp/resonances_x_" + name_ + ".csv";
  const std::string raw = "/tmp/raw_data_x_" + name_ + ".csv";
  ASSERT_EQ(Run("TEST_RESONANCES AXIS=X FREQ_START=40 FREQ_END=50 HZ_PER_SEC=2 OUTPUT=raw_data,resonances NAME=" +
                name_),
            "");
  EXPECT_EQ(toolhead_->manual_moves.front(), (std::vector<double>{100., 100., 20., 0.}));
  EXPECT_TRUE(Said("// Writing raw accelerometer data to " + raw + " file"));
  EXPECT_TRUE(Said("// Resonances data written to " + spectrum + " file"));
  // Each file is removed as soon as it is read, before any assertion on its content, so that a
  // failing test leaves nothing behind in /tmp.
  auto text = common::ReadFileText(spectrum);
  std::filesystem::remove(spectrum);
  auto raw_text = common::ReadFileText(raw);
  std::filesystem::remove(raw);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(raw_text.has_value());
  EXPECT_EQ(raw_text->substr(0, raw_text->find('\n')), "#time,accel_x,accel_y,accel_z");
  // Starting below 0 lets the first row count as a peak even if its density is 0.
  double peak_freq = 0., peak = -1.;
  std::size_t start = text->find('\n') + 1;
  EXPECT_EQ(text->substr(0, start), "freq,psd_x,psd_y,psd_z,psd_xyz\n");
  double last_freq = 0.;
  // Walks the rows after the header; each must end in a newline, since the next start is one past
  // it.
  while (start < text->size()) {
    const std::size_t end = text->find('\n', start);
    const std::string line = text->substr(start, end - start);
    // std::stod stops at the first comma, so this reads the frequency, and the next call, begun
    // after that comma, reads psd_x.
    last_freq = std::stod(line);
    const double x = std::stod(line.substr(line.find(',') + 1));
    if (x > peak) {
      peak = x;
      peak_freq = last_freq;
    }
    start = end + 1;
  }
  // The rows stand at separate frequencies, so the highest need not be at exactly 45; 43.4 to 46.6
  // passes.
  EXPECT_NEAR(peak_freq, 45., 1.6);
  EXPECT_LT(last_freq, 75.);  // up to 1.5 × FREQ_END
}

TEST_F(TesterTest, ShaperCalibrateAppliesStagesAndWrites) {
  Build(std::string("[resonance_tester]\naccel_chip: adxl345\n") + kPoints);
  ASSERT_TRUE(tester_) << build_error_;
  ASSERT_EQ(Run("SHAPER_CALIBRATE AXIS=y FREQ_START=30 FREQ_END=60 HZ_PER_SEC=2 NAME=" + name_), "");
  const std::string data = "/tmp/calibration_data_y_" + name_ + ".csv";
  EXPECT_TRUE(Said("// Calculating the best input shaper parameters for y axis"));
  EXPECT_TRUE(Said("// Shaper calibration data written to " + data + " file"));
  // The closing message has two lines but arrives as one entry, with the "// " on both.
  EXPECT_EQ(out_.back(),
            "// The SAVE_CONFIG command will update the printer config file\n// with these parameters and restart the "
            "printer.");
  auto text = common::ReadFileText(data);
  std::filesystem::remove(data);
  ASSERT_TRUE(text.has_value());
  // The header goes on after psd_xyz with the fitted shapers, whose columns are not compared.
  EXPECT_EQ(text->substr(0, text->find(",shapers:")), "freq,psd_x,psd_y,psd_z,psd_xyz");

  std::string recommended;
  for (const auto& line : out_) {
    if (line.rfind("// Recommended shaper_type_y = ", 0) == 0) recommended = line;
  }
  ASSERT_FALSE(recommended.empty());
  // 16 is the length of "shaper_freq_y = ".
  const std::size_t at = recommended.find("shaper_freq_y = ") + 16;
  const double freq = std::stod(recommended.substr(at));
  // A single line in the spectrum, no resonance around it: the fit lands near it.
  EXPECT_NEAR(freq, 45., 0.1 * 45.);
  // 31 is the length of the "// Recommended shaper_type_y = " prefix, and the type runs up to the
  // comma: from "... = mzv, shaper_freq_y = 45.2" come "mzv" and 45.2.
  const std::string type = recommended.substr(31, recommended.find(',') - 31);
  const std::string freq_text = common::Sprintf("%.1f", freq);
  // The whole list is compared, so a calibration of y alone must stage nothing for x, and the type
  // comes before the frequency.
  EXPECT_EQ(configfile_->staged, (std::vector<std::string>{"input_shaper.shaper_type_y=" + type,
                                                           "input_shaper.shaper_freq_y=" + freq_text}));
  // Only the last recorded script is looked at; velocity limit commands may stand before it.
  EXPECT_EQ(scripts_.back(), "SET_INPUT_SHAPER SHAPER_TYPE_Y=" + type + " SHAPER_FREQ_Y=" + freq_text);
}

// A calibration the accelerometer cannot support fails in words and changes nothing:
// no shaper applied, nothing staged. An absent chip is found before the test moves.
TEST_F(TesterTest, ShaperCalibrateRefusesMeasurementsWithoutSignal) {
  const struct {
    const char* name;
    std::function<void(FakeChip&, FakeToolhead&)> setup;
    std::string want;
    bool moved;
  } cases[] = {
      {"constant reading", [](FakeChip& c, FakeToolhead&) { c.dir = {0., 0., 0.}; },
       "accelerometer measured no vibration on axis y: check that it is mounted on the moving part and works", true},
      // A test of some 13 s of which the first 2 s came.
      {"stream cut short",
       [](FakeChip& c, FakeToolhead& t) {
         // Both values are needed. Some 1300 moves at 0.01 s make the 13 s; at the default 0.001 s
         // they would last about 1.3 s, less than the 2 s that are sent, and nothing would be
         // missing.
         c.cut_after = 2.;
         t.move_time = 0.01;
       },
       "accelerometer data missing for", true},
      {"stream stopped",
       [](FakeChip& c, FakeToolhead&) { c.stream_error = "Unable to obtain 'sensor_bulk_status' response"; },
       "accelerometer stream stopped during the measurement: Unable to obtain 'sensor_bulk_status' response", true},
      {"absent chip", [](FakeChip& c, FakeToolhead&) { c.silent = true; }, "accelerometer 'adxl345' measured no data", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before Build, which registers them with the new printer, so that the move count and
    // the staged options start from nothing in each case.
    toolhead_ = std::make_shared<FakeToolhead>();
    configfile_ = std::make_shared<Configfile>();
    scripts_.clear();
    Build(std::string("[resonance_tester]\naccel_chip: adxl345\n") + kPoints);
    ASSERT_TRUE(tester_) << build_error_;
    // Has to follow Build, which puts new chips with default behaviour into chips_.
    c.setup(*chips_["adxl345"], *toolhead_);
    const std::string err = Run("SHAPER_CALIBRATE AXIS=y FREQ_START=30 FREQ_END=60 HZ_PER_SEC=2 NAME=" + name_);
    // Only the beginning is compared, as a message may go on with details such as the amount of
    // missing data.
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << err;
    EXPECT_TRUE(configfile_->staged.empty());
    EXPECT_TRUE(std::none_of(scripts_.begin(), scripts_.end(),
                             [](const std::string& s) { return s.rfind("SET_INPUT_SHAPER", 0) == 0; }));
    // The count covers Move alone, not ManualMove, so driving to the probe point does not count as
    // having started the test.
    EXPECT_EQ(toolhead_->moves > 0, c.moved);
  }
}

TEST_F(TesterTest, MeasureAxesNoise) {
  Build(std::string("[resonance_tester]\naccel_chip_x: adxl345\naccel_chip_y: adxl345 bed\n") + kPoints);
  ASSERT_TRUE(tester_) << build_error_;
  // The chip for y now reports constant readings, while the one for x keeps its vibration; only
  // the former has noise figures that can be given exactly.
  chips_["adxl345 bed"]->dir = {0., 0., 0.};
  ASSERT_EQ(Run("MEASURE_AXES_NOISE MEAS_TIME=1"), "");
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[0].rfind("// Axes noise for x-axis accelerometer: ", 0), 0u) << out_[0];
  // A chip that sees nothing but gravity is quiet on every axis.
  EXPECT_EQ(out_[1], "// Axes noise for y-axis accelerometer: 0.000000 (x), 0.000000 (y), 0.000000 (z)");
}

}  // namespace
}  // namespace zelto::extras::resonance_tester
