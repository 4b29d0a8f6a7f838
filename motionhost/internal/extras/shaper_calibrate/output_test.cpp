#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/fileutil.h"
#include "motionhost/internal/extras/shaper_calibrate/shaper_calibrate.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::shaper_calibrate {
namespace {

class RecordingConfig final : public configfile::PrinterObject, public ConfigSetter {
 public:
  void Set(const std::string& section, const std::string& option, const value::Value& v) override {
    staged.push_back(section + " " + option + " = " + v.AsText());
  }
  std::vector<std::string> staged;
};

TEST(SaveParams, StagesTypeAndFrequencyPerAxis) {
  ShaperCalibrate cal(nullptr);
  RecordingConfig config;
  // The frequency is staged with one decimal, so 45.27 becomes 45.3, and each axis gets its type
  // before its frequency.
  ASSERT_TRUE(cal.SaveParams(&config, "xy", "mzv", 45.27).has_value());
  EXPECT_EQ(config.staged, (std::vector<std::string>{
                               "input_shaper shaper_type_x = mzv", "input_shaper shaper_freq_x = 45.3",
                               "input_shaper shaper_type_y = mzv", "input_shaper shaper_freq_y = 45.3"}));
  // An object without the ConfigSetter interface must produce an error result.
  configfile::PrinterObject other;
  auto err = cal.SaveParams(&other, "x", "mzv", 45.);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "Internal error: configfile object has wrong type");
}

TEST(ApplyParams, RunsSetInputShaperWithinTheCommand) {
  auto reactor = reactor::Reactor::New();
  printer::Printer printer(reactor.get(), nullptr, std::make_shared<value::Map>());
  auto gcode = gcode::GCodeDispatch::New(&printer);
  ASSERT_TRUE(printer.AddObject("gcode", gcode).has_value());
  gcode->HandleReady();
  std::vector<std::string> lines;
  // A substitute handler keeps the raw command line, so the test sees the exact text that
  // ApplyParams sends.
  ASSERT_TRUE(gcode
                  ->RegisterCommand("SET_INPUT_SHAPER",
                                    [&](gcode::GCodeCommand& gcmd) {
                                      lines.push_back(gcmd.GetCommandline());
                                      return common::Ok();
                                    })
                  .has_value());
  ShaperCalibrate cal(&printer);
  ASSERT_TRUE(cal.ApplyParams(nullptr, "y", "ei", 60.).has_value());
  // Two axes produce two commands, x first. 48.25 is exact in binary, so it is a true tie and
  // prints as 48.2, rounded to the even digit.
  ASSERT_TRUE(cal.ApplyParams(nullptr, "xy", "2hump_ei", 48.25).has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"SET_INPUT_SHAPER SHAPER_TYPE_Y=ei SHAPER_FREQ_Y=60.0",
                                             "SET_INPUT_SHAPER SHAPER_TYPE_X=2hump_ei SHAPER_FREQ_X=48.2",
                                             "SET_INPUT_SHAPER SHAPER_TYPE_Y=2hump_ei SHAPER_FREQ_Y=48.2"}));
  ShaperCalibrate alone(nullptr);
  auto err = alone.ApplyParams(nullptr, "x", "ei", 60.);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "Internal error: printer is not available");
}

// Splits at newlines without keeping them; a final newline adds no empty entry. The text is
// expected to end in a newline, since each step moves past the one just found.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Four bins spaced 100 apart. The first spectrum is deliberately not the sum of the other three,
// so a mixed-up column shows in the expected rows.
std::shared_ptr<CalibrationData> TestRun(const std::string& name, double first_bin) {
  std::vector<double> bins;
  for (int i = 0; i < 4; ++i) bins.push_back(first_bin + 100. * i);
  return std::make_shared<CalibrationData>(name, bins, std::vector<double>{1234.56, 0., 1., 2.},
                                           std::vector<double>{1., 2., 3., 4.}, std::vector<double>{0.5, 0., 0., 0.},
                                           std::vector<double>{0., 0., 0., 7.});
}

TEST(CalibrationCsv, OneRunAloneAndWithShapers) {
  ShaperCalibrate cal(nullptr);
  // The bins are 0, 100, 200 and 300; without an explicit limit only the first two reach the
  // output.
  auto run = TestRun("run", 0.);
  // The run's own bins below the limit; spectra with three significant decimals.
  EXPECT_EQ(Lines(cal.CalibrationCsv(*run, {}, std::nullopt)),
            (std::vector<std::string>{"freq,psd_x,psd_y,psd_z,psd_xyz",
                                      "0.0,1.000e+00,5.000e-01,0.000e+00,1.235e+03",
                                      "100.0,2.000e+00,0.000e+00,0.000e+00,0.000e+00"}));

  // Its points at 50 and 150 are not bins of the run. At 50 the total is halfway between 1234.56
  // and 0, printed as 6.173e+02, and the row at 150 falls to the limit of 120.
  auto grid = std::make_shared<const std::vector<double>>(std::vector<double>{0., 50., 100., 150.});
  std::vector<CalibrationResult> shapers(2);
  shapers[0].Name = "zv";
  shapers[0].Freq = 40.2;
  shapers[0].FreqBins = grid;
  shapers[0].Vals = {0.12345, 0.5, 1., 1.};
  shapers[1].Name = "mzv";
  shapers[1].Freq = 45.;
  shapers[1].FreqBins = grid;
  shapers[1].Vals = {1., 0.25, 0., 2.};
  // On the shapers' grid, the spectra interpolated, an empty field under "shapers:".
  EXPECT_EQ(Lines(cal.CalibrationCsv(*run, shapers, 120.)),
            (std::vector<std::string>{"freq,psd_x,psd_y,psd_z,psd_xyz,shapers:,zv(40.2),mzv(45.0)",
                                      "0.0,1.000e+00,5.000e-01,0.000e+00,1.235e+03,,0.123,1.000",
                                      "50.0,1.500e+00,2.500e-01,0.000e+00,6.173e+02,,0.500,0.250",
                                      "100.0,2.000e+00,0.000e+00,0.000e+00,0.000e+00,,1.000,0.000"}));
}

TEST(CalibrationCsv, SeveralRunsByNameOnAGridOfTheirOwn) {
  ShaperCalibrate cal(nullptr);
  auto a = TestRun("a,b", 0.);
  // The second run starts at 0.4, so its column holds the first value, 1.235e+03, up to there. At
  // 0.6 it has dropped by 0.2 percent to 1.232e+03, as the first run did at 0.2. The limit of 0.8
  // is itself left out.
  a->AddData(TestRun("say \"hi\"", 0.4));
  const auto lines = Lines(cal.CalibrationCsv(*a, {}, 0.8));
  EXPECT_EQ(lines, (std::vector<std::string>{"freq,\"a,b\",say \"\"hi\"\"", "0.0,1.235e+03,1.235e+03",
                                             "0.2,1.232e+03,1.235e+03", "0.4,1.230e+03,1.235e+03",
                                             "0.6,1.227e+03,1.232e+03"}));
  EXPECT_EQ(EscapeForCSV("plain"), "plain");
}

TEST(SaveCalibrationData, ReplacesTheFileAndNeverFollowsALink) {
  ShaperCalibrate cal(nullptr);
  // The process id keeps test runs that execute at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("shaper_csv_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string victim = (dir / "victim").string();
  ASSERT_TRUE(common::WriteFileAtomic(victim, "keep\n").has_value());
  const std::string path = (dir / "calibration_data_x_t.csv").string();
  // The output path starts as a link to victim. Writing through it would destroy the "keep" text
  // checked below, while replacing it leaves a regular file.
  std::filesystem::create_symlink(victim, path);
  ::umask(022);

  ASSERT_TRUE(cal.SaveCalibrationData(path, *TestRun("run", 0.), {}, std::nullopt).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(*common::ReadFileText(victim), "keep\n");
  EXPECT_EQ(Lines(*common::ReadFileText(path))[0], "freq,psd_x,psd_y,psd_z,psd_xyz");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // With the umask set above, the new file must be readable by group and others, not just by its
  // owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The parent directory does not exist. Only the start of the message is compared, since the
  // reason after the path comes from outside this test.
  auto err = cal.SaveCalibrationData((dir / "missing" / "x.csv").string(), *TestRun("run", 0.), {}, std::nullopt);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message().rfind("Error writing to file '" + (dir / "missing" / "x.csv").string() + "': ", 0),
            0u)
      << err.error().Message();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelto::extras::shaper_calibrate
