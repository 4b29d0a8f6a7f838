// The worker, its pool and the module against the real `zelto --time-calculator`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "server/core/requests/generic_request.h"
#include "server/core/zeltoconn/scripted_peer.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"
#include "server/modules/time_calculator/module/time_calculator.h"
#include "server/modules/time_calculator/module/zeltor_worker_pool.h"

namespace varnod::modules::time_calculator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A private directory with the sample printer's configuration as the server's file.
struct Bench {
  std::string dir;
  env::Environment env;
  Bench() {
    char tmpl[] = "/tmp/tcalc-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/tmp");
    std::ofstream(dir + "/printer.cfg") << ReadFile(SAMPLE_CONFIG);
    env.ZeltoSettings.ZeltoPath = ZELTO_PATH;
    env.ZeltoSettings.ZeltoConfigPath = dir + "/printer.cfg";
    env.Storage.TempPath = dir + "/tmp";
    env.Printer = gcode_handling::recording::SimplePrinter();
  }
  ~Bench() { fs::remove_all(dir); }
  std::string Config() const { return ReadFile(env.ZeltoSettings.ZeltoConfigPath); }
};

const char kJob[] =
    "G28\nG90\nM83\nG1 X20 Y20 Z1 F6000\nG1 X120 Y20 F3000\nG1 X120 Y120\nG4 P500\nG1 X20 Y120\nG1 X20 Y20\n";

TEST(ZeltoWorkerTest, EachWorkerHasItsOwnPrivateFilesAndTimesAJob) {
  Bench s;
  auto a = ZeltorWorker::Start(s.env, nullptr, "");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = ZeltorWorker::Start(s.env, nullptr, "");
  ASSERT_TRUE(b) << b.error().Message();
  const std::string dir = (*a)->Dir();
  EXPECT_NE(dir, (*b)->Dir());
  EXPECT_EQ(fs::path(dir).parent_path(), fs::path(s.env.Storage.TempPath));
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/worker.log"), 0644u);
  EXPECT_EQ(Mode(dir + "/printer.cfg"), 0600u);
  EXPECT_TRUE(fs::is_symlink(dir + "/printer.tty"));
  EXPECT_EQ((*a)->BatchLimit(), kFallbackBatch);
  // The identity is the configuration text the worker was started with.
  EXPECT_EQ((*a)->Hash(), HashConfig(s.Config()));
  // Another server starting on the same temporary directory leaves live workers alone.
  EXPECT_EQ(RemoveAbandonedWorkerDirs(s.env), 0);
  EXPECT_TRUE(fs::exists(dir + "/printer.cfg"));
  EXPECT_TRUE(fs::exists((*b)->Dir() + "/worker.log"));

  ASSERT_TRUE((*a)->SendLine(kJob));
  auto first = (*a)->Finish();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_GT(first->PrintTime, 4.0);
  // After the restart in place the same job takes the same time.
  ASSERT_TRUE((*a)->Reset());
  ASSERT_TRUE((*a)->SendLine(kJob));
  auto second = (*a)->Finish();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_DOUBLE_EQ(second->PrintTime, first->PrintTime);
  (*a)->Close();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(ZeltoWorkerTest, StartFailures) {
  Bench s;
  env::Environment none = s.env;
  none.ZeltoSettings.ZeltoPath.clear();
  auto unset = ZeltorWorker::Start(none, nullptr, "");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "Zeltor path is not configured");

  auto broken = ZeltorWorker::Start(s.env, nullptr, "[no_such_section]\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("Zeltor worker")) << broken.error().Message();

  auto cancel = std::make_shared<common::Signal>();
  cancel->Fire();
  auto cancelled = ZeltorWorker::Start(s.env, cancel, "");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "time calculation cancelled");
  EXPECT_TRUE(fs::is_empty(s.env.Storage.TempPath));  // nothing left behind
}

TEST(ZeltoWorkerPoolTest, AReleasedWorkerIsReusedForTheSameConfigurationOnly) {
  Bench s;
  ZeltorWorkerPool pool;
  const std::string config = s.Config();
  auto first = pool.Acquire(s.env, nullptr, config);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = pool.Acquire(s.env, nullptr, config);
  ASSERT_TRUE(second);
  std::shared_ptr<ZeltorWorker> kept = *first;
  pool.Release(*first);
  pool.Release(*second);  // the pool keeps one
  EXPECT_EQ(pool.IdleCount(), 1u);
  auto third = pool.Acquire(s.env, nullptr, config);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->get(), kept.get());
  // A cancelled calculation kills its child: closed at release, and the next acquire
  // starts a new one.
  auto cancel = std::make_shared<common::Signal>();
  (*third)->AttachCancel(cancel);
  cancel->Fire();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000 && (*third)->Alive(); ++i) std::this_thread::sleep_for(10ms);
    return !(*third)->Alive();
  }());
  const std::string killed_dir = (*third)->Dir();
  pool.Release(*third);
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_FALSE(fs::exists(killed_dir));
  auto fourth = pool.Acquire(s.env, nullptr, config);
  ASSERT_TRUE(fourth);
  EXPECT_NE(fourth->get(), kept.get());
  pool.Release(*fourth);
  EXPECT_EQ(pool.IdleCount(), 1u);
  // Another configuration never takes the idle worker.
  EXPECT_EQ(pool.Take(config + "\n# another\n"), nullptr);
  EXPECT_EQ(pool.Take(""), nullptr);
}

TEST(ZeltorWorkerPoolTest, IdleWorkersExpireAfterTwoMinutes) {
  common::FakeClock clock;
  ZeltorWorkerPool pool(clock);
  ASSERT_TRUE(pool.Put(ZeltorWorker::DetachedForTesting("a")));
  EXPECT_FALSE(pool.Put(ZeltorWorker::DetachedForTesting("b")));
  clock.Advance(120s);
  pool.CloseExpired();
  EXPECT_EQ(pool.IdleCount(), 1u);
  clock.Advance(1s);
  pool.CloseExpired();
  EXPECT_EQ(pool.IdleCount(), 0u);
  // The expiry task closes it at its first tick after the 120 s.
  pool.StartJanitor();
  ASSERT_TRUE(pool.Put(ZeltorWorker::DetachedForTesting("c")));
  for (int tick = 0; tick < 5 && pool.IdleCount() > 0; ++tick) {
    const long sleeps = clock.SleepsBegun();
    clock.Advance(30s);
    // The janitor has gone round its loop once it sleeps again.
    for (int i = 0; i < 2000 && clock.SleepsBegun() == sleeps; ++i) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.IdleCount(), 0u);
}

// The module over HTTP with the line streamer of this process, on a job file.
TEST(TimeCalculatorModuleTest, AFileIsTimedThroughTheModuleAndItsClient) {
  Bench s;
  const std::string jobs = s.dir + "/jobs";
  fs::create_directories(jobs);
  std::ofstream(jobs + "/job.gcode") << kJob << "M400\n";
  auto streamer = gcode_handling::recording::StartLineStreamer(jobs);
  SessionServices services;
  auto pool = std::make_shared<ZeltorWorkerPool>();
  services.Pool = pool.get();
  services.Metadata = [](const std::string&) -> common::Result<metadata_analyzer::GCodeMetadata> {
    metadata_analyzer::GCodeMetadata m;
    m.LinesTotal = 10;
    return m;
  };
  services.PlaybackSpeedFactor = [] { return 1.0; };
  TimeCalculatorModule module(services);
  module.Start(0, s.env);
  TimeCalculatorApiClient client{module.Port()};

  auto id = client.CalculatePrintTimeOfFileWithCacheKey(jobs + "/job.gcode", "job & key");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "job & key");
  std::vector<int> progress;
  auto [done, ended] = client.WaitForTimeCalcEnd(*id, nullptr, [&](const auto& d) { progress.push_back(d.Progress); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(done.Progress, 100);
  EXPECT_TRUE(done.HitEof);
  EXPECT_TRUE(SessionResultError(done)) << common::Json(done).dump();
  EXPECT_GT(done.PrintTime, 4.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // The same key again serves the finished result at once.
  auto again = client.CalculatePrintTimeOfFileWithCacheKey(jobs + "/job.gcode", "job & key");
  ASSERT_TRUE(again);
  auto reread = client.GetTimeCalculationSessionData(*again);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->PrintTime, done.PrintTime);

  // A file that does not exist fails inside the calculation.
  auto missing = client.CalculatePrintTimeOfFile(jobs + "/none.gcode");
  ASSERT_TRUE(missing);
  auto [failed, failed_ended] = client.WaitForTimeCalcEnd(*missing, nullptr);
  ASSERT_TRUE(failed_ended);
  auto err = SessionResultError(failed);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Message().find("open file error"), std::string::npos) << err.error().Message();

  // Bodies that do not decode.
  auto bad = requests::GenericRequest(module.Port(), "/calculate_duraton_file", "POST", std::optional<common::Json>(common::Json(5)));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("unable to bind filepath"), std::string::npos);
  module.Registry().Join();
}

// The sample printer must home before it moves. A job without G28 is refused move by
// move by the simulating motion host; the session record carries those refusals, so
// the estimate of 0 s reads as the failure it is and not as the job's duration.
TEST(TimeCalculatorModuleTest, AJobThePrinterRefusesEndsWithItsRefusals) {
  Bench s;
  const std::string jobs = s.dir + "/jobs";
  fs::create_directories(jobs);
  std::ofstream(jobs + "/unhomed.gcode") << "G90\nG1 X20 Y20 F6000\nG1 X120 Y20 F3000\n";
  auto streamer = gcode_handling::recording::StartLineStreamer(jobs);
  SessionServices services;
  auto pool = std::make_shared<ZeltorWorkerPool>();
  services.Pool = pool.get();
  services.Metadata = [](const std::string&) -> common::Result<metadata_analyzer::GCodeMetadata> {
    return common::Fail(kWorkerError, "no metadata");
  };
  services.PlaybackSpeedFactor = [] { return 1.0; };
  TimeCalculatorModule module(services);
  module.Start(0, s.env);
  TimeCalculatorApiClient client{module.Port()};

  auto id = client.CalculatePrintTimeOfFile(jobs + "/unhomed.gcode");
  ASSERT_TRUE(id) << id.error().Message();
  auto [done, ended] = client.WaitForTimeCalcEnd(*id, nullptr);
  ASSERT_TRUE(ended);
  EXPECT_EQ(done.Progress, 100);
  EXPECT_EQ(done.PrintTime, 0);
  // Each refused move is named by its job line.
  bool second = false, third = false;
  for (const std::string& e : done.Errors) {
    second = second || e.starts_with("line 2: ");
    third = third || e.starts_with("line 3: ");
  }
  EXPECT_TRUE(second && third) << common::Json(done).dump();
  auto err = SessionResultError(done);
  ASSERT_FALSE(err) << common::Json(done).dump();
  EXPECT_NE(err.error().Message().find("home"), std::string::npos) << err.error().Message();
  module.Registry().Join();
}


// A session of the sample printer on this process's line streamer.
struct SessionBench {
  Bench b;
  std::string jobs = b.dir + "/jobs";
  std::shared_ptr<fs_streamer::FsStreamer> streamer;
  ZeltorWorkerPool pool;
  SessionBench() {
    fs::create_directories(jobs);
    streamer = gcode_handling::recording::StartLineStreamer(jobs);
  }
  std::string Job(const std::string& name, const std::string& text) {
    std::ofstream(jobs + "/" + name) << text;
    return jobs + "/" + name;
  }
  TimeCalculatorSession Session(std::int64_t lines_total = 0, common::Clock* clock = nullptr) {
    SessionServices services;
    services.Pool = &pool;
    services.Clock = clock;
    services.PlaybackSpeedFactor = [] { return 1.0; };
    services.Metadata = [lines_total](const std::string&) -> common::Result<metadata_analyzer::GCodeMetadata> {
      if (lines_total == 0) return common::Fail(kWorkerError, "no metadata");
      metadata_analyzer::GCodeMetadata m;
      m.LinesTotal = lines_total;
      return m;
    };
    return NewSession(b.env.Printer, b.env, services);
  }
};

TEST(TimeCalculatorSessionTest, AFailingLineCostsThatLineAndProgressGrows) {
  SessionBench sb;
  const std::string path = sb.Job("j.gcode", std::string(kJob) + "G1 X9000 Y60\nG1 X60 Y60\n");
  TimeCalculatorSession session = sb.Session(11);
  std::vector<std::pair<int, double>> reports;
  const CalcOutcome out = session.calculateDurationOfFile(
      path, [&](int p, double t) { reports.emplace_back(p, t); }, nullptr);
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_TRUE(out.eof);
  EXPECT_GT(out.seconds, 4.0);
  ASSERT_FALSE(reports.empty());
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
  EXPECT_LE(reports.back().first, 99);
  bool line_error = false;
  for (const std::string& e : session.Errors) line_error = line_error || e.starts_with("line 10: ");
  EXPECT_TRUE(line_error) << common::Json(session.Errors).dump();
}

// The lines the calculation finds fault with, as a print meets them: words the printer
// does not know (the tool-temperature G10 among them) are skipped and the print goes
// on; the first line the printer refuses is where it ends. Beyond a reading only the
// lines after the reading's count: the print has passed the others.
TEST(TimeCalculatorSessionTest, ThePrintSkipsUnknownWordsAndStopsAtTheFirstRefusedLine) {
  SessionBench sb;
  // Lines 10 to 15 after the nine of the job; 12 and 15 are refused (out of range).
  const std::string path = sb.Job("fate.gcode", std::string(kJob) +
                                                    "M862.3 P \"MK4\"\nG10 P0 S200\nG1 X9000 Y60\nG29\n"
                                                    "G1 X60 Y60\nG1 X60 Y9000\n");
  struct Case {
    std::uint32_t reading;
    std::uint32_t stop;
    int skipped;
  };
  for (const Case c : {Case{0, 12, 3}, Case{12, 15, 1}, Case{15, 0, 0}}) {
    SCOPED_TRACE(c.reading);
    TimeCalculatorSession session = sb.Session();
    const CalcOutcome out = session.calculateDurationBeyondReadingID(path, c.reading, nullptr, nullptr);
    ASSERT_FALSE(out.error) << out.error->Message();
    EXPECT_EQ(out.stop_line, c.stop) << common::Json(out.errors).dump();
    EXPECT_EQ(out.skipped_lines, c.skipped) << common::Json(out.errors).dump();
  }
}

TEST(TimeCalculatorSessionTest, TillHitStopsBeforeTheCommandInAnyLetterCase) {
  SessionBench sb;
  const std::string path = sb.Job("t.gcode", "G90\nG1 X20 Y20 F6000\nG1 X120 Y20 F3000\nM117 here\nG1 X20 Y20\n");
  fs_streamer::LocalFsStreamerApiClient streamer;
  struct Case {
    std::string command;
    bool eof;
  };
  // A replay takes off the wall time spent since the request; on a still clock the
  // result is the calculated time alone, however loaded the machine is.
  common::FakeClock still(common::Clock::WallTime(std::chrono::hours(24 * 365 * 50)), true);
  double to_hit = 0, to_end = 0;
  for (const Case& c : std::vector<Case>{{"m117", false}, {"T11", true}}) {
    auto creds = streamer.OpenFile(path);
    ASSERT_TRUE(creds);
    TimeCalculatorSession session = sb.Session(0, &still);
    session.Priority = true;
    CommandReachRequest req;
    req.Command = c.command;
    req.ReqStartTime = kZeroTime;
    const CalcOutcome out = session.calculateDurationOfReading(*creds, path, &req, 0, nullptr, nullptr);
    (void)streamer.CloseFile(*creds);
    ASSERT_FALSE(out.error) << out.error->Message();
    EXPECT_EQ(out.eof, c.eof) << c.command;
    (c.eof ? to_end : to_hit) = out.seconds;
  }
  EXPECT_GT(to_hit, 1.0);
  // The never-found command gives the time to the end: one more 100 mm move.
  EXPECT_GT(to_end, to_hit + 1.0);
}

TEST(TimeCalculatorSessionTest, ACancelledCalculationEndsWithTheCancellation) {
  SessionBench sb;
  std::string job = "G28\nG90\n";
  for (int i = 0; i < 20000; ++i) job += i % 2 ? "G1 X20 Y20 F6000\n" : "G1 X120 Y120 F6000\n";
  const std::string path = sb.Job("long.gcode", job);
  TimeCalculatorSession session = sb.Session();
  auto cancel = std::make_shared<common::Signal>();
  const CalcOutcome out = session.calculateDurationOfFile(
      path, [&](int, double t) { if (t > 5) cancel->Fire(); }, cancel);
  ASSERT_TRUE(out.error) << out.seconds;
  EXPECT_EQ(out.error->Message(), "time calculation cancelled");
  EXPECT_FALSE(out.eof);
  EXPECT_EQ(sb.pool.IdleCount(), 0u);  // its child was killed: not kept
}

// A worker whose child stops answering fails the request in flight; that failure ends
// the replay and is listed once, not once as the line's error and again as the worker's.
TEST(TimeCalculatorSessionTest, AWorkerThatStopsAnsweringIsListedOnce) {
  SessionBench sb;
  zeltoconn::testing::ScriptedPeer peer;
  ZeltorWorkerPool pool(common::SystemClock(), [&](const env::Environment&, CancelSignal, std::string_view) {
    return ZeltorWorker::ConnectForTesting(peer.path(), 4);
  });
  std::thread child([&] {
    if (!peer.Accept()) return;
    while (auto frame = peer.ReadFrame()) {
      const common::Json req = common::Json::parse(*frame);
      // The till-hit preamble is the first request the replay waits on: it goes unanswered.
      if (req["params"].contains("initial_state")) break;
      peer.WriteFrame(common::Json{{"id", req["id"]}, {"result", {{"print_time", 0.0}}}}.dump());
    }
    peer.Drop();
  });
  const std::string path = sb.Job("t.gcode", "G90\nG1 X20 Y20 F6000\n");
  TimeCalculatorSession session = sb.Session();
  session.Services.Pool = &pool;
  session.Priority = true;
  CommandReachRequest req;
  req.Command = "M117";
  req.ReqStartTime = kZeroTime;
  const CalcOutcome out = session.calculateDurationOfReading(fs_streamer::ReaderCredentials{}, path, &req, 0, nullptr, nullptr);
  child.join();
  ASSERT_TRUE(out.error);
  const std::string failure = "line 0: " + out.error->Message();
  EXPECT_EQ(std::count(out.errors.begin(), out.errors.end(), failure), 1) << common::Json(out.errors).dump();
}

TEST(AdmissionTest, ATenthOrdinaryCalculationWaitsForASlot) {
  Slots slots(kNormalSlots);
  for (int i = 0; i < kNormalSlots; ++i) ASSERT_TRUE(slots.Take(nullptr));
  auto cancel = std::make_shared<common::Signal>();
  auto waiting = std::async(std::launch::async, [&] { return slots.Take(cancel); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  slots.Give();
  EXPECT_TRUE(waiting.get());
  // A waiting calculation can be cancelled.
  auto cancelled = std::async(std::launch::async, [&] { return slots.Take(cancel); });
  cancel->Fire();
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(slots.InUse(), kNormalSlots);
}

TEST(TimeCalculatorClientTest, WaitingGivesUpOnAnUnknownSessionAndOnStop) {
  SessionServices services;
  TimeCalculatorModule module(services);
  module.Start(0, env::Environment{});
  TimeCalculatorApiClient client{module.Port()};
  int reads = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto [none, ended] = client.WaitForTimeCalcEnd("nope", nullptr, [&](const auto&) { ++reads; });
  EXPECT_FALSE(ended);
  EXPECT_EQ(reads, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);  // 30 answers 100 ms apart

  common::Signal stop;
  stop.Fire();
  auto [stopped, stopped_ended] = client.WaitForTimeCalcEnd("nope", &stop);
  EXPECT_FALSE(stopped_ended);
}

}  // namespace
}  // namespace varnod::modules::time_calculator
