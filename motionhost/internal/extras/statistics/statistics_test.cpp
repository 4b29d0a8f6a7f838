/*
 * Checks the statistics round, the host's own reporter and the garbage_collection module against
 * inputs the tests control. Printer tests build a configuration, put fake reporters around the
 * statistics object, start the printer and then ask for a round directly, so neither the timer nor
 * real time plays a part. The system figures are tested without a printer: small files stand in
 * for the /proc files and a scripted clock supplies processor seconds. That clock and the log
 * output are process-wide state, so a test sets them before use and puts the log output back at
 * its end.
 */
#include "motionhost/internal/extras/statistics/statistics.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"
#include "motionhost/internal/extras/statistics/system_stats.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::statistics {
namespace {

namespace fs = std::filesystem;

// A reporter whose answer the test sets.
class FakeReporter final : public configfile::PrinterObject, public StatsProvider {
 public:
  // The members are public and the printer shares the same object, so a test can flip `active`
  // after start-up and the next round sees it.
  FakeReporter(bool active, std::string text) : active(active), text(std::move(text)) {}
  std::pair<bool, std::string> Stats(double) override { return {active, text}; }
  bool active;
  std::string text;
};

class StatisticsTest : public gcode_macro::testing::PrinterFixture {
 protected:
  void SetUp() override { registrations_.push_back(Register); }
  // The reporters in creation order around the statistics object itself, which adds
  // system_stats as it is created.
  void BuildWith(const std::vector<std::shared_ptr<FakeReporter>>& before,
                 const std::vector<std::shared_ptr<FakeReporter>>& after) {
    // The configuration is empty, so the statistics object comes from the LoadObject call below,
    // which fixes its place between the two groups of reporters.
    ASSERT_TRUE(Build("").has_value());
    // The counter runs on through both loops, which keeps the names distinct: two reporters before
    // and one after become before0, before1 and after2.
    int n = 0;
    for (const auto& r : before) ASSERT_TRUE(printer_->AddObject("before" + std::to_string(n++), r).has_value());
    ASSERT_TRUE(printer_->LoadObject(*config_, "statistics").has_value());
    for (const auto& r : after) ASSERT_TRUE(printer_->AddObject("after" + std::to_string(n++), r).has_value());
    // Starting comes last, when the reporters of both groups are already printer objects; the line
    // is expected to hold texts from either side.
    ASSERT_TRUE(Start().has_value());
  }
  // Runs one round at a time of the test's choosing.
  std::string Line(double eventtime) { return Object<PrinterStats>("statistics")->GenerateStats(eventtime); }
};

TEST_F(StatisticsTest, ALineOnlyWhileSomethingIsActiveWithTheTextsInCreationOrder) {
  auto first = std::make_shared<FakeReporter>(false, "first: idle");
  auto quiet = std::make_shared<FakeReporter>(false, "");
  auto last = std::make_shared<FakeReporter>(false, "last: idle");
  // An ASSERT inside BuildWith leaves just that helper; this wrapper also ends the test, which
  // would otherwise go on with a half-built printer.
  ASSERT_NO_FATAL_FAILURE(BuildWith({first, quiet}, {last}));
  auto log = std::make_shared<logging::testing::CaptureLog>();
  // Capturing begins after the build, so start-up messages cannot upset the exact comparisons of
  // the log text.
  logging::SetOutput(log);

  // Nothing active: nothing logged, whatever the texts say.
  EXPECT_EQ(Line(5.0), "");
  EXPECT_EQ(log->Text(), "");

  // One active reporter writes the whole line: every non-empty text, system_stats in
  // its place after the reporters made before it, single blanks between.
  last->active = true;
  // 6.25 is exact in binary, so rounding to one decimal is a tie and goes to the even digit: the
  // line starts with 6.2, not 6.3.
  const std::string line = Line(6.25);
  EXPECT_EQ(line.rfind("Stats 6.2: first: idle sysload=", 0), 0u) << line;
  EXPECT_NE(line.find(" cputime="), std::string::npos) << line;
  // 11 is the length of " last: idle" with its leading blank.
  EXPECT_EQ(line.substr(line.size() - 11), " last: idle") << line;
  // The reporter with the empty text sits between two others; joining it like the rest would leave
  // a double blank here.
  EXPECT_EQ(line.find("  "), std::string::npos) << line;
  // Equality over the whole log also proves that the idle round before added nothing.
  EXPECT_EQ(log->Text(), line + "\n");
  logging::SetOutput(nullptr);
}

// The host's own figures, from files of the test's.
class SystemStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("system_stats_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    // The stream is a temporary, destroyed at the end of this statement, so the text is on file
    // before the path is returned. Opening truncates, so a later call with the same name replaces
    // the contents.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

// Processor seconds the test hands out, one per call.
std::vector<double> process_times;
// A plain function with a global queue, because SystemSources takes a function pointer, which
// cannot carry captured state. Calling it with an empty queue is undefined, so a test must queue
// one value for each Stats call.
double NextProcessTime() {
  const double t = process_times.front();
  process_times.erase(process_times.begin());
  return t;
}

TEST_F(SystemStatsTest, LoadProcessorTimeAndMemoryAsTextAndStatus) {
  // Two MemAvailable lines are given on purpose: the first one, 51234, must win over the later 7.
  SystemSources src{Write("loadavg", "0.52 0.40 0.33 1/99 1234\n"),
                    Write("meminfo", "MemTotal: 1000 kB\nMemAvailable:     51234 kB\nMemAvailable: 7 kB\n"),
                    NextProcessTime};
  PrinterSysStats stats(src);
  // The first call counts everything used so far; a clock that goes back adds nothing,
  // and only what is used after it counts again.
  process_times = {1.5, 2.25, 2.0, 2.5};
  EXPECT_EQ(stats.Stats(0), std::make_pair(false, std::string("sysload=0.52 cputime=1.500 memavail=51234")));
  EXPECT_EQ(stats.Stats(1).second, "sysload=0.52 cputime=2.250 memavail=51234");
  EXPECT_EQ(stats.Stats(2).second, "sysload=0.52 cputime=2.250 memavail=51234");
  EXPECT_EQ(stats.Stats(3).second, "sysload=0.52 cputime=2.750 memavail=51234");
  // The clock queue is empty by now, so this also relies on GetStatus returning stored figures
  // without taking a reading. The sums are exact in binary, which allows comparing with 2.75
  // directly.
  EXPECT_EQ(stats.GetStatus(3), value::Value(value::Map{{"sysload", 0.52}, {"cputime", 2.75}, {"memavail", 51234LL}}));
}

TEST_F(SystemStatsTest, MissingOrBrokenFilesLeaveTheirFiguresOut) {
  struct Case {
    const char* name;
    const char* loadavg;  // null: no file
    const char* meminfo;
    const char* text;
  };
  const Case cases[] = {
      {"no files", nullptr, nullptr, "sysload=0.00 cputime=0.000"},
      {"no MemAvailable line", "1.5\n", "MemTotal: 1000 kB\n", "sysload=1.50 cputime=0.000"},
      {"not a number", "x\n", "MemAvailable: 12a kB\n", "sysload=0.00 cputime=0.000"},
      {"negative", "0.1\n", "MemAvailable: -5 kB\n", "sysload=0.10 cputime=0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names none1 and none2 are never written, so these paths stand for a file that cannot be
    // opened.
    SystemSources src{c.loadavg ? Write("loadavg", c.loadavg) : (dir_ / "none1").string(),
                      c.meminfo ? Write("meminfo", c.meminfo) : (dir_ / "none2").string(), NextProcessTime};
    process_times = {0.};
    PrinterSysStats stats(src);
    EXPECT_EQ(stats.Stats(0), std::make_pair(false, std::string(c.text)));
    // The text drops an unreadable memory figure, but the status keeps the key, with 0 as long as
    // no good value was read.
    EXPECT_EQ(*stats.GetStatus(0).Find("memavail"), value::Value(0LL));
    // In the first case neither file exists; remove then returns false and does not throw.
    fs::remove(dir_ / "loadavg");
    fs::remove(dir_ / "meminfo");
  }
}

TEST_F(StatisticsTest, GarbageCollectionOptionsAreCheckedAndTheHeapReportHasBothLines) {
  // A pause_warn of exactly 0 must pass: the minimum is inclusive.
  ASSERT_TRUE(Build("[garbage_collection]\npause_warn: 0\nfull_collect_interval: 60\n").has_value());
  auto bad = Build("[garbage_collection]\npause_warn: -0.1\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Option 'pause_warn' in section 'garbage_collection' must have minimum of 0.0");

  const auto [counters, heap] = GarbageCollection::HeapReport();
  EXPECT_EQ(counters.rfind("Garbage collection counters: NumGC=0 HeapAlloc=", 0), 0u) << counters;
  EXPECT_NE(counters.find(" HeapSys="), std::string::npos) << counters;
  EXPECT_EQ(heap.rfind("Heap at shutdown: ", 0), 0u) << heap;
  EXPECT_NE(heap.find(" bytes in "), std::string::npos) << heap;
  // " objects" with its blank is 8 characters long.
  EXPECT_EQ(heap.substr(heap.size() - 8), " objects") << heap;
}

}  // namespace
}  // namespace zelto::statistics
