#include "server/modules/gcode_player/module/playback/playback.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/format.h"
#include "common/signal_stack.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/module/playback/postprint_timetracker.h"
#include "server/modules/gcode_player/module/playback/testing/transcript_queue.h"

namespace varnod::modules::gcode_player::playback {
namespace {

namespace gh = gcode_handling;
namespace rec = gcode_handling::recording;
using rec::Events;
using testing::TranscriptQueue;

// A modifier that records its calls and, at its first start, hooks every job line: the
// hook may hand the playback actions of the test before the line's own ones.
class TestModifier : public PlaybackModifier {
 public:
  explicit TestModifier(TranscriptQueue* queue) : queue_(queue) {}
  void OnFinish(gh::Parser*) override { queue_->Record("modifier: finish"); }
  void OnStart(gh::Parser* parser) override {
    queue_->Record("modifier: start");
    if (hooked_) return;
    hooked_ = true;
    auto* lib = dynamic_cast<gh::GCodeActionLibProvider*>(parser)->GetActionLib();
    lib->CommandsHooks.OnCommandProcessStart.RegisterHook([this](gh::ActionsLib* const&) -> common::Status {
      if (!BeforeLine) return common::Ok();
      gh::ActionsSet more = BeforeLine();
      if (more.empty()) return common::Ok();
      return common::Fail(gh::PlayMore(std::move(more)));
    });
  }
  // Called before each job line's actions; the actions it gives run first.
  std::function<gh::ActionsSet()> BeforeLine;

 private:
  TranscriptQueue* queue_;
  bool hooked_ = false;
};

// The queue with the client's move batching: it records the batching set-up, each flush
// and each discard, and a flush answers what `flush` gives. Moves are not held back.
class BatchingQueue : public TranscriptQueue, public zelto_gcode_queue::MovementBatcher {
 public:
  BatchingQueue(std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner, std::function<common::Status()> flush)
      : TranscriptQueue(std::move(inner)), flush_(std::move(flush)) {}
  void ConfigureMovementBatching(std::chrono::nanoseconds max_duration, int max_moves) override {
    Record(common::Sprintf("batching: %d ms %d",
                           std::chrono::duration_cast<std::chrono::milliseconds>(max_duration).count(), max_moves));
  }
  common::Status FlushMovementBatch() override {
    Record("flush");
    return flush_();
  }
  void DiscardMovementBatch() override { Record("discard"); }

 private:
  std::function<common::Status()> flush_;
};

class PlaybackTest : public ::testing::Test {
 protected:
  PlaybackTest() {
    char tmpl[] = "/tmp/playback-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    streamer_ = rec::StartLineStreamer(dir_);
    printer_ = std::make_unique<rec::RecordingPrinter>(rec::DefaultState(model_));
  }
  ~PlaybackTest() override {
    playback_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the job; the exit code arrives on `exit_`.
  void Start(const std::string& job) {
    const std::string path = job_path_.empty() ? dir_ + "/job.gcode" : job_path_;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << job;
    PlaybackServices services;
    services.UsbMounts = [this]() -> common::Result<usb_mounter::UsbMounts> {
      std::lock_guard lock(mu_);
      ++mount_asks_;
      if (!mounts_) return usb_mounter::UsbMounts{};
      return mounts_();
    };
    services.Checksum = [this](const std::string& p) -> common::Result<std::string> {
      if (checksum_hold_) checksum_hold_();
      std::lock_guard lock(mu_);
      const auto it = checksums_.find(p);
      if (it == checksums_.end()) return common::Fail(requests::RequestError{404, "no such file", {}, nullptr}.ToError());
      return it->second;
    };
    services.PathAllowed = [this](const std::string& p) { return p.starts_with(dir_ + "/"); };
    services.Store = &store_;
    services.CopyFile = [this](const std::string& from, const std::string& to) -> common::Status {
      std::function<common::Status()> fault;
      {
        std::lock_guard lock(mu_);
        copies_.push_back(from);
        fault = copy_fault_;
      }
      if (fault) {
        if (auto st = fault(); !st) return st;
      }
      std::filesystem::copy_file(from, to);
      return common::Ok();
    };
    services.MakeLib = [this](const hwdata::Printer& p, std::shared_ptr<gh::services::IGCodePlayerControls> c) {
      gh::ActionsLibServices s = printer_->Services(&store_, &clock_);
      if (flush_) {
        queue_ = std::make_shared<BatchingQueue>(s.GCodeQueue, flush_);
      } else {
        queue_ = std::make_shared<TranscriptQueue>(s.GCodeQueue);
      }
      s.GCodeQueue = queue_;
      std::shared_ptr<gh::ActionsLib> lib = gh::NewActionsLibWith(p, std::move(c), std::move(s));
      if (on_lib_) on_lib_(*queue_);
      return lib;
    };
    services.Metadata = [this](const std::string&) -> common::Result<metadata_analyzer::GCodeMetadata> {
      if (!metadata_readable_) return common::Fail(requests::RequestError{404, "no metadata", {}, nullptr}.ToError());
      return metadata_;
    };
    services.AddEvent = [this](std::uint32_t code, const std::string& data) {
      std::lock_guard lock(mu_);
      events_.push_back(common::Sprintf("%#x %s", code, data));
      return common::Ok();
    };
    services.TrackerClock = &tracker_clock_;
    services.LockHeaterSwap = [this] {
      if (queue_) queue_->Record("watchdog: lock");
      return common::Ok();
    };
    services.UnlockHeaterSwap = [this] {
      if (queue_) queue_->Record("watchdog: unlock");
      return common::Ok();
    };
    playback_ = std::make_unique<GCodePlayback>(path, model_, skip_end_, [this](int code) { exit_.set_value(code); },
                                                services);
    playback_->Modifiers.push_back(std::make_shared<DeferredModifier>(this));
    playback_->MrdqModifiers = mrdq_modifiers_;
    playback_->GCodeModifiers = gcode_modifiers_;
    playback_->PersistantPath = persist_;
    playback_->CopyToStorage = copy_;
    playback_->AdoptCachePath();
    if (recovery_) playback_->SetRecovery(*recovery_);
    ASSERT_TRUE(playback_->Start());
  }
  // The exit code of the job, at most 20 s later.
  int Exit() {
    auto f = exit_.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the playback did not end";
      std::abort();
    }
    return f.get();
  }
  int Play(const std::string& job) {
    Start(job);
    return Exit();
  }
  Events Transcript() const { return queue_->Transcript(); }
  Events LoggedEvents() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until the playback is paused.
  void AwaitPaused() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!playback_->IsPaused()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no pause";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The modifier is made with the queue, which exists once the library does.
  class DeferredModifier : public PlaybackModifier {
   public:
    explicit DeferredModifier(PlaybackTest* t) : t_(t) {}
    void OnFinish(gh::Parser* p) override { Real()->OnFinish(p); }
    void OnStart(gh::Parser* p) override { Real()->OnStart(p); }

   private:
    TestModifier* Real() {
      if (!real_) {
        real_ = std::make_unique<TestModifier>(t_->queue_.get());
        // Job lines only: the start routine's lines pass the same hooks.
        real_->BeforeLine = [t = t_]() -> gh::ActionsSet {
          if (!t->before_line_ || t->playback_->CurrentLine() == 0) return {};
          return t->before_line_();
        };
      }
      return real_.get();
    }
    PlaybackTest* t_;
    std::unique_ptr<TestModifier> real_;
  };

  hwdata::Printer model_ = rec::SimplePrinter();
  std::string dir_;
  std::shared_ptr<fs_streamer::FsStreamer> streamer_;
  std::unique_ptr<rec::RecordingPrinter> printer_;
  storage::Storage store_;
  common::FakeClock clock_{common::FakeClock::WallTime(std::chrono::hours(24 * 365 * 50)), /*auto_advance=*/true};
  common::FakeClock tracker_clock_;
  metadata_analyzer::GCodeMetadata metadata_;
  bool metadata_readable_ = true;
  bool skip_end_ = false;
  std::optional<RecoveryPlan> recovery_;
  std::function<void(TranscriptQueue&)> on_lib_;
  std::function<gh::ActionsSet()> before_line_;
  // Set: the queue batches moves and its flush answers this.
  std::function<common::Status()> flush_;
  // Handed to the playback as its dialect's modifiers.
  std::vector<std::shared_ptr<PlaybackModifier>> mrdq_modifiers_;
  std::vector<std::shared_ptr<PlaybackModifier>> gcode_modifiers_;
  std::shared_ptr<TranscriptQueue> queue_;
  std::unique_ptr<GCodePlayback> playback_;
  std::promise<int> exit_;
  std::mutex mu_;
  Events events_;
  // The job's path; empty: job.gcode in the test's folder.
  std::string job_path_;
  // What the USB mounter answers (under mu_); unset: no drives.
  std::function<common::Result<usb_mounter::UsbMounts>()> mounts_;
  int mount_asks_ = 0;
  // The checksums the file module gives, by path (under mu_), and what it does before it
  // answers one (a large file read slowly); set before the playback asks.
  std::map<std::string, std::string> checksums_;
  std::function<void()> checksum_hold_;
  // The persistent storage and the copy request handed to the playback.
  std::string persist_;
  bool copy_ = false;
  // The files copied (under mu_) and what a copy does before it copies.
  Events copies_;
  std::function<common::Status()> copy_fault_;
};

TEST_F(PlaybackTest, AJobWithoutM2EndsAtTheEndOfItsFileAndTheEndRoutinePlaysM2) {
  store_.SaveCurrentLayer(7);
  ASSERT_EQ(Play("G90\nG1 X10 Y20 F3000\n\nM400\n"), kExitEnded);
  const Events t = Transcript();
  ASSERT_GE(t.size(), 6u);
  // The watchdog locked around the whole print, from before the queue is taken to after
  // it is given free.
  EXPECT_EQ(t[0], "watchdog: lock");
  EXPECT_EQ(t[1], "modifier: start");
  EXPECT_EQ(t[2], "acquire: gcode-player" + playback_->GetReadingID());
  EXPECT_EQ(t[3], "0 line: EXCLUDE_OBJECT_DEFINE RESET=1");
  EXPECT_EQ(t.back(), "watchdog: unlock");
  EXPECT_EQ(*(t.end() - 2), "release");
  // The start routine, then every send with the number of its job line; the blank
  // third line is sent as the job wrote it.
  const auto first = std::find(t.begin(), t.end(), "1 line: G90");
  ASSERT_NE(first, t.end());
  EXPECT_EQ(Events(first, first + 5),
            (Events{"1 line: G90", "2 move: G1 X10.000000 Y20.000000 F3000.000000", "3 line: ", "4 line: DRAV_WAIT_MOVES",
                    "modifier: finish"}));
  // The end: M2 (whatever the dialect makes of it) and the bed lowered, with no line
  // number; then the queue is given free.
  const Events end(first + 5, t.end());
  EXPECT_NE(std::find(end.begin(), end.end(), "0 line: G0 Z50.000000 F10000.000000"), end.end());
  EXPECT_EQ(store_.GetCurrentLayer(), 0);
  EXPECT_EQ(store_.GetPrintInProgress().value_or(true), false);
  EXPECT_TRUE(LoggedEvents().empty());
}

TEST_F(PlaybackTest, TheStartRoutineShapesParksAndRunsThePrintStart) {
  ASSERT_TRUE(store_.SetInputShaperType({4}));
  ASSERT_TRUE(store_.SetInputShaperFreqX(51.2));
  ASSERT_TRUE(store_.SetInputShaperFreqY(43.0));
  store_.SaveCurrentTool(1);
  ASSERT_EQ(Play("G90\n"), kExitEnded);
  const Events t = Transcript();
  ASSERT_GE(t.size(), 6u);
  EXPECT_EQ(t[4], "0 line: SET_INPUT_SHAPER SHAPER_FREQ_X=51.200000 SHAPER_FREQ_Y=43.000000 SHAPER_TYPE_X=ei "
                  "SHAPER_TYPE_Y=ei");
  // Unretracted and with arcs in the XY plane, whatever the job before left.
  EXPECT_EQ(Events(t.begin() + 5, t.begin() + 7), (Events{"0 line: SET_RETRACTION", "0 line: G17"}));
  // The head parked at the standby point at the services feed rate, before the job.
  const auto park = std::find(t.begin(), t.end(), "0 line: G0 X180.000000 Y340.000000 F10000.000000");
  ASSERT_NE(park, t.end());
  EXPECT_EQ(*(park + 1), "0 line: DRAV_WAIT_MOVES");
  EXPECT_LT(park, std::find(t.begin(), t.end(), "1 line: G90"));
  EXPECT_EQ(store_.GetCurrentTool(), 0);
}

TEST_F(PlaybackTest, AJobsOwnM2EndsItAndIsNotPlayedAgain) {
  ASSERT_EQ(Play("G90\nM2\nG1 X99\n"), kExitEnded);
  const Events t = Transcript();
  // Nothing after M2 is read; its actions run once, with its line number, and the end
  // routine only lowers the bed and hands the radiator fan back.
  EXPECT_EQ(rec::Count(t, "3 "), 0u);
  EXPECT_EQ(rec::Count(t, "2 line: TURN_OFF_HEATERS"), 1u);
  const Events end(std::find(t.begin(), t.end(), "1 line: G90"), t.end());
  EXPECT_EQ(rec::Count(end, "0 line: TURN_OFF_HEATERS"), 0u);
  EXPECT_EQ(rec::Count(end, "0 line: DRAV_WAIT_MOVES"), 1u);
  EXPECT_EQ(rec::Count(end, "0 line: G0 Z50.000000 F10000.000000"), 1u);
}

// Once the end of a print has begun, a power cut finds nothing to restore: the end's park
// lift and the bed's lowering leave the nozzle where no job line put it. The layer and
// the print in progress are gone when the park lifts, for the job's own M2, the end
// routine's and a cancel's.
TEST_F(PlaybackTest, TheEndsParkFindsNothingLeftToRestore) {
  struct Case {
    const char* name;
    const char* job;
    bool cancel;
  };
  const Case cases[] = {
      {"the job's own M2", "M532 L3\nG1 X1\nM2\n", false},
      {"the end routine", "M532 L3\nG1 X1\n", false},
      {"a cancel", "M532 L3\nG1 X1\nG1 X2\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    playback_.reset();
    exit_ = {};
    ASSERT_TRUE(store_.SetPrintInProgress(true));
    auto seen = std::make_shared<std::vector<std::pair<std::int64_t, bool>>>();
    auto mu = std::make_shared<std::mutex>();
    printer_ = std::make_unique<rec::RecordingPrinter>(rec::DefaultState(model_), [this, seen, mu](const std::string& e) {
      if (e != "line: G0 Z3.000000 F600.000000") return;
      std::lock_guard lock(*mu);
      seen->emplace_back(store_.GetCurrentLayer(), store_.GetPrintInProgress().value_or(true));
    });
    if (c.cancel) {
      on_lib_ = [this](TranscriptQueue& q) {
        q.OnLine = [this](std::uint32_t line) {
          if (line == 3) playback_->Cancel();
        };
      };
    } else {
      on_lib_ = nullptr;
    }
    Start(c.job);
    ASSERT_EQ(Exit(), c.cancel ? kExitCancelled : kExitEnded);
    std::lock_guard lock(*mu);
    ASSERT_EQ(seen->size(), 1u) << "one park";
    EXPECT_EQ(seen->front(), (std::pair<std::int64_t, bool>{0, false}));
  }
}

TEST_F(PlaybackTest, AnotherOwnerOfTheQueue) {
  on_lib_ = [](TranscriptQueue& q) { q.Refuse(-1); };
  ASSERT_EQ(Play("G90\n"), 403);
  // 60 s of attempts every 200 ms, and nothing sent to the motion host.
  EXPECT_GE(queue_->Attempts(), 300);
  EXPECT_LE(queue_->Attempts(), 302);
  EXPECT_EQ(Transcript(), (Events{"watchdog: lock", "modifier: start", "modifier: finish", "watchdog: unlock"}))
      << "nothing but the modifier's start and finish inside the watchdog's lock";
  // The print heated nothing: the bed is the queue owner's, and stays as it set it.
  EXPECT_EQ(rec::Count(printer_->Events(), "bed: "), 0u);
  // The error event: level 2, no motion-host error, the print's exit code.
  const Events logged = LoggedEvents();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "0x80000000 {\"AvailableErrDescription\":\"[403 gcode queue is owned by another owner] \","
                       "\"ErrCode\":\"403\"}");
}

TEST_F(PlaybackTest, ACancelWhileWaitingForTheQueue) {
  on_lib_ = [this](TranscriptQueue& q) {
    q.Refuse(-1, [this, n = std::make_shared<int>(0)] {
      if (++*n == 3) playback_->Cancel();
    });
  };
  ASSERT_EQ(Play("G90\n"), kExitCancelled);
  EXPECT_EQ(queue_->Attempts(), 3) << "no attempt after the cancel";
  EXPECT_EQ(rec::Count(Transcript(), "0 line"), 0u);
  EXPECT_EQ(rec::Count(printer_->Events(), "bed: "), 0u) << "the bed is the queue owner's";
  EXPECT_TRUE(LoggedEvents().empty());
}

// A cancel that comes once the print reports playing but before its start routine has
// cleared the requests still ends it: the start routine stops at it and no job line plays.
TEST_F(PlaybackTest, ACancelBeforeTheStartRoutineClearsTheRequestsStillEndsThePrint) {
  printer_->SetFailure([this](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("SET_INPUT_SHAPER")) playback_->Cancel();
    return std::nullopt;
  });
  ASSERT_EQ(Play("G90\n"), kExitCancelled);
  const Events t = Transcript();
  EXPECT_EQ(rec::Count(t, "1 "), 0u) << "no line of the job played";
  EXPECT_GE(rec::Count(t, "0 line: TURN_OFF_HEATERS"), 1u);
}

TEST_F(PlaybackTest, ContinuationsRunNextAndAPauseActsBetweenThem) {
  int calls = 0;
  before_line_ = [&]() -> gh::ActionsSet {
    if (calls++ != 0) return {};
    return {[&] {
              queue_->Record("a1");
              return common::Ok();
            },
            [&] {
              queue_->Record("a2");
              playback_->Pause();
              return common::Ok();
            },
            [&] {
              queue_->Record("a3");
              return common::Ok();
            }};
  };
  Start("G90\nG91\n");
  AwaitPaused();
  playback_->Resume();
  ASSERT_EQ(Exit(), kExitEnded);
  const Events t = Transcript();
  const auto at = [&](const std::string& e) { return std::find(t.begin(), t.end(), e) - t.begin(); };
  // a1, a2, then the pause: the modifiers stop, the pause routine, the queue given free;
  // the resume takes it back, plays RESUME, starts the modifiers; then a3 and the line.
  EXPECT_EQ(at("a2"), at("a1") + 1);
  EXPECT_LT(at("a2"), at("release"));
  const auto reacquire = std::find(t.begin() + at("release"), t.end(), "acquire: gcode-player" + playback_->GetReadingID());
  ASSERT_NE(reacquire, t.end());
  EXPECT_LT(reacquire - t.begin(), at("a3"));
  EXPECT_LT(at("a3"), at("1 line: G90"));
  EXPECT_LT(at("1 line: G90"), at("2 line: G91"));
  EXPECT_EQ(rec::Count(t, "modifier: start"), 2u);
  EXPECT_EQ(LoggedEvents(), (Events{"0x80000 ", "0x8c000 "}));
  EXPECT_GT(playback_->GetTimePenalty(), common::Clock::Duration{}) << "the paused time counts as waiting time";
}

// A pause asked at any step of a job's own homing parks and returns the head where it
// really stood: the homing's moves leave the tracker behind until its end, so the pause
// waits for that end. Every paused print sends the job's moves after it as one without
// the pause does, and its resume returns to the same place as a pause just after the
// homing, on a printer just switched on (nothing homed).
TEST_F(PlaybackTest, APauseAtAnyStepOfAJobsHomingReturnsWhereTheHeadWas) {
  const std::string job = "G28\nG1 X20 Y10 Z0.3 F3000\nG1 X30 E1\n";
  // The resume's moves and the job's own moves after the homing, of a print paused at
  // the `at`-th action of the homing (0: not paused).
  struct Run {
    Events resume, job;
    int steps = 0;  // the homing's actions
  };
  const auto run = [&](int at) -> Run {
    playback_.reset();
    exit_ = {};
    // Switched on where it stood, nothing homed.
    auto state = rec::DefaultState(model_);
    state.track_toolhead = true;
    state.objects["toolhead"] = {{"homed_axes", ""}, {"position", {100, 120, 40, 0}}};
    printer_ = std::make_unique<rec::RecordingPrinter>(state);
    auto seen = std::make_shared<int>(0);
    on_lib_ = [this, at, seen](TranscriptQueue& q) {
      q.OnLine = [this, at, seen](std::uint32_t line) {
        if (line == 1 && ++*seen == at) playback_->Pause();
      };
    };
    Start(job);
    if (at != 0) {
      AwaitPaused();
      playback_->Resume();
    }
    EXPECT_EQ(Exit(), kExitEnded);
    const Events t = Transcript();
    Run r;
    const auto release = std::find(t.begin(), t.end(), "release");
    for (auto it = release; it != t.end() && !it->starts_with("2 "); ++it) {
      if (it->starts_with("0 move:")) r.resume.push_back(*it);
    }
    for (const auto& e : t) {
      if ((e.starts_with("2 ") || e.starts_with("3 ")) && e.find(" move: ") != std::string::npos) r.job.push_back(e);
    }
    r.steps = *seen;
    return r;
  };
  const Run free = run(0);
  ASSERT_FALSE(free.job.empty());
  ASSERT_GT(free.steps, 3);
  // Paused at the homing's last action: taken before the next line.
  const Run after = run(free.steps);
  ASSERT_FALSE(after.resume.empty()) << "the resume returns";
  for (int at = 1; at < free.steps; ++at) {
    SCOPED_TRACE(common::Sprintf("paused at step %d of %d", at, free.steps));
    const Run r = run(at);
    EXPECT_EQ(r.job, free.job);
    // Before the homing has begun nothing is homed: the pause forgets the position and
    // the resume does not return.
    if (!r.resume.empty()) {
      EXPECT_EQ(r.resume, after.resume);
    }
  }
}

// A pause right after an arc returns to the arc's end and takes the motion host's E up
// at the arc's extrusion: the next line feeds its own length, not the arc's again.
TEST_F(PlaybackTest, APauseAfterAnArcReturnsToItsEnd) {
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative E" : "absolute E");
    playback_.reset();
    exit_ = {};
    printer_ = std::make_unique<rec::RecordingPrinter>(rec::DefaultState(model_));
    on_lib_ = [this](TranscriptQueue& q) {
      q.OnLine = [this](std::uint32_t line) {
        if (line == 5) playback_->Pause();
      };
    };
    Start(relative ? "G90\nM83\nG92 E0\nG1 X10 Y10 Z0.3 E1 F1200\nG2 X20 Y10 I5 J0 E1\nG1 X30 E1\n"
                   : "G90\nM82\nG92 E0\nG1 X10 Y10 Z0.3 E1 F1200\nG2 X20 Y10 I5 J0 E2\nG1 X30 E3\n");
    AwaitPaused();
    playback_->Resume();
    ASSERT_EQ(Exit(), kExitEnded);
    const Events t = Transcript();
    const auto release = std::find(t.begin(), t.end(), "release");
    const auto next = std::find_if(t.begin(), t.end(), [](const std::string& e) { return e.starts_with("6 "); });
    ASSERT_LT(release, next);
    const Events resume(release, next);
    EXPECT_EQ(rec::Matching(resume, "0 move: G0 X"), (Events{"0 move: G0 X20.000000 Y10.000000 F10000.000000"}));
    if (!relative) {
      EXPECT_EQ(rec::Matching(resume, "0 line: G92 E").front(), "0 line: G92 E2");
      EXPECT_EQ(rec::Matching(t, "6 move"), (Events{"6 move: G1 X30.000000 E3.000000"})) << "1 mm fed";
    }
  }
}

// Requests that arrive together are seen at the same check.
void RequestBeforeTheFirstLine(std::function<gh::ActionsSet()>& before_line, std::unique_ptr<GCodePlayback>& p,
                               std::function<void(GCodePlayback&)> request) {
  auto once = std::make_shared<bool>(false);
  before_line = [&p, once, request]() -> gh::ActionsSet {
    if (*once) return {};
    *once = true;
    return {[&p, request] {
      request(*p);
      return common::Ok();
    }};
  };
}

TEST_F(PlaybackTest, APauseAndAResumeInOneGapDoNothing) {
  RequestBeforeTheFirstLine(before_line_, playback_, [](GCodePlayback& p) {
    p.Pause();
    p.Resume();
  });
  ASSERT_EQ(Play("G90\nG91\n"), kExitEnded);
  const Events t = Transcript();
  EXPECT_EQ(rec::Count(t, "0 line: ON_PAUSE"), 0u);
  EXPECT_EQ(rec::Count(t, "release"), 1u) << "only at the end";
  EXPECT_EQ(rec::Count(t, "2 line: G91"), 1u);
  EXPECT_TRUE(LoggedEvents().empty());
}

TEST_F(PlaybackTest, ACancelWinsOverAPauseInTheSameGap) {
  RequestBeforeTheFirstLine(before_line_, playback_, [](GCodePlayback& p) {
    p.Pause();
    p.Cancel();
  });
  ASSERT_EQ(Play("G90\nG91\n"), kExitCancelled);
  const Events t = Transcript();
  EXPECT_EQ(rec::Count(t, "0 line: ON_PAUSE"), 0u);
  EXPECT_EQ(rec::Count(t, "1 line"), 0u) << "the cancelled line sends nothing";
  EXPECT_EQ(rec::Count(t, "modifier: finish"), 2u) << "at the cancel and at the end";
  // Heaters off first, then the job's end and the lowering.
  const auto off = std::find(t.begin(), t.end(), "0 line: TURN_OFF_HEATERS");
  ASSERT_NE(off, t.end());
  EXPECT_NE(std::find(off, t.end(), "0 line: G0 Z50.000000 F10000.000000"), t.end());
  EXPECT_GE(rec::Count(printer_->Events(), "bed: target 0"), 1u);
  EXPECT_EQ(Events(t.end() - 2, t.end()), (Events{"release", "watchdog: unlock"}));
  EXPECT_TRUE(LoggedEvents().empty());
}

TEST_F(PlaybackTest, ACancelWhilePausedTakesTheQueueBackToSwitchOffAndEnd) {
  Start("G90\nPAUSE\nG91\n");
  AwaitPaused();
  playback_->Cancel();
  ASSERT_EQ(Exit(), kExitCancelled);
  const Events t = Transcript();
  EXPECT_EQ(rec::Count(t, "2 line: G91"), 0u);
  const auto release = std::find(t.begin(), t.end(), "release");
  ASSERT_NE(release, t.end());
  const Events after(release + 1, t.end());
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after.front().starts_with("modifier: finish"));
  EXPECT_EQ(rec::Count(after, "acquire: "), 1u);
  // Heaters off first, then the job's end (which switches them off again) and the
  // lowering.
  const auto off = std::find(after.begin(), after.end(), "0 line: TURN_OFF_HEATERS");
  ASSERT_NE(off, after.end());
  EXPECT_NE(std::find(off, after.end(), "0 line: G0 Z50.000000 F10000.000000"), after.end());
  EXPECT_EQ(Events(after.end() - 2, after.end()), (Events{"release", "watchdog: unlock"}));
  EXPECT_GE(rec::Count(printer_->Events(), "bed: target 0"), 1u);
}

// Another owner (a maintenance procedure) takes the queue while the print is paused
// and keeps it: the end cannot take it back, sends nothing through it, and still
// switches the bed off through the bed heat manager and resets the print state.
TEST_F(PlaybackTest, ACancelWhileAnotherOwnerKeepsTheQueueStillSwitchesTheBedOff) {
  store_.SaveCurrentLayer(5);
  Start("G90\nPAUSE\nG91\n");
  AwaitPaused();
  queue_->Refuse(-1);
  playback_->Cancel();
  ASSERT_EQ(Exit(), kExitCancelled);
  const Events t = Transcript();
  const Events after(std::find(t.begin(), t.end(), "release") + 1, t.end());
  EXPECT_EQ(rec::Count(after, "0 line"), 0u) << "nothing is sent without the queue";
  EXPECT_EQ(rec::Count(after, "release"), 0u);
  EXPECT_EQ(rec::Count(printer_->Events(), "bed: target 0"), 1u);
  EXPECT_EQ(store_.GetCurrentLayer(), 0);
  EXPECT_EQ(store_.GetPrintInProgress().value_or(true), false);
}

// A maintenance procedure holds the queue when the user resumes: after 10 s of
// retries the print stays paused and says so; a later resume goes on.
TEST_F(PlaybackTest, AResumeThatCannotTakeTheQueueStaysPaused) {
  Start("G90\nPAUSE\nG91\n");
  AwaitPaused();
  queue_->Refuse(-1);
  const int before = queue_->Attempts();
  playback_->Resume();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (playback_->GetTextExplanation() != kPausedText) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(playback_->IsPaused());
  EXPECT_GE(queue_->Attempts() - before, 50) << "every 200 ms for 10 s";
  EXPECT_LE(queue_->Attempts() - before, 52);
  queue_->Refuse(0);
  playback_->Resume();
  ASSERT_EQ(Exit(), kExitEnded);
  EXPECT_EQ(rec::Count(Transcript(), "3 line: G91"), 1u);
  EXPECT_EQ(LoggedEvents(), (Events{"0x80000 ", "0x8c000 "})) << "one pause, one resume";
}

// Switching to the fast mode changes how the cleaner is used: the playback pauses with
// the cleaner and resumes by itself.
TEST_F(PlaybackTest, AChangeToTheFastModePausesWithTheCleanerAndResumes) {
  bool once = false;
  before_line_ = [&]() -> gh::ActionsSet {
    if (once) return {};
    once = true;
    return {[&] {
      EXPECT_TRUE(store_.SetSpeedModeState({2}));
      playback_->ReloadSpeedMode();
      return common::Ok();
    }};
  };
  ASSERT_EQ(Play("G90\nG91\nM83\n"), kExitEnded);
  const Events t = Transcript();
  const auto at = [&](const std::string& e) { return std::find(t.begin(), t.end(), e) - t.begin(); };
  // The reload is seen when the next line is read; the pause it asks for acts after
  // that line's first action: the pause routine, the queue given free and taken back.
  EXPECT_LT(at("2 line: G91"), at("release"));
  EXPECT_LT(at("release"), at("3 line: M83"));
  EXPECT_EQ(LoggedEvents(), (Events{"0x80000 ", "0x8c000 "}));
}

TEST_F(PlaybackTest, ThePrintPausesOnAPauseLayerAfterTheLayersOwnActions) {
  metadata_.Provider = "Meridan";
  metadata_.Meridan.emplace();
  metadata_.Meridan->PauseLayers = std::vector<std::int64_t>{12};
  Start("M532 L11\nM532 L12\nG90\n");
  AwaitPaused();
  EXPECT_EQ(playback_->GetTextExplanation(), kLayerPauseText);
  EXPECT_EQ(store_.GetCurrentLayer(), 12) << "the layer's own action ran first";
  EXPECT_EQ(rec::Count(Transcript(), "3 "), 0u);
  playback_->Resume();
  ASSERT_EQ(Exit(), kExitEnded);
  EXPECT_EQ(rec::Count(Transcript(), "3 line: G90"), 1u);
  EXPECT_EQ(LoggedEvents(), (Events{"0x80000 ", "0x8c000 "}));
}

TEST_F(PlaybackTest, FaultsEndThePrintWithTheirCodes) {
  // A motion-host error: 400, and the event names the motion host's error.
  printer_->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line != "G91") return std::nullopt;
    return requests::MakeZeltorError({17, *common::ParseRawJson("[\"X\"]"), "Move out of range", ""});
  });
  ASSERT_EQ(Play("G90\nM106 S255\nG91\nG90\n"), 400);
  EXPECT_EQ(rec::Count(Transcript(), "4 "), 0u);
  EXPECT_EQ(rec::Count(Transcript(), "0 line: TURN_OFF_HEATERS"), 1u);
  EXPECT_EQ(rec::Count(Transcript(), "0 line: M106 S0"), 1u) << "the job's part fan goes off with its heaters";
  EXPECT_EQ(LoggedEvents(),
            (Events{"0x81f84000 {\"AvailableErrDescription\":\"Move out of range\",\"ErrCode\":\"400\","
                    "\"classified_error\":17,\"arguments\":[\"X\"],\"message\":\"Move out of range\"}"}));
  EXPECT_EQ(rec::Count(Transcript(), "0 line: G0 Z50"), 0u) << "no lowering after an error";

}

TEST_F(PlaybackTest, AFlushThatFailsAtTheNormalEndEndsThePrintWithItsCode) {
  // The job's last moves wait in the batch when its file ends; the motion host refuses
  // them at the flush, so the print did not finish: it ends as a failed one.
  flush_ = [] {
    return common::Fail(requests::MakeZeltorError({17, *common::ParseRawJson("[\"X\"]"), "Move out of range", ""}));
  };
  ASSERT_EQ(Play("G90\nG1 X10 F3000\n"), 400);
  const Events t = Transcript();
  const auto first = std::find(t.begin(), t.end(), "1 line: G90");
  ASSERT_NE(first, t.end());
  EXPECT_EQ(Events(first - 1, first + 5), (Events{"batching: 700 ms 300", "1 line: G90",
                                                  "2 move: G1 X10.000000 F3000.000000", "flush",
                                                  "batching: 0 ms 0", "modifier: finish"}));
  EXPECT_EQ(rec::Count(t, "discard"), 0u);
  // The end of a failed print: heaters off, no M2 and no lowering, the error event with
  // the motion host's refusal and the flush's code, the print no longer in progress.
  const Events end(first + 5, t.end());
  EXPECT_EQ(rec::Count(end, "0 line: TURN_OFF_HEATERS"), 1u);
  EXPECT_EQ(rec::Count(end, "0 line: G0 Z50"), 0u);
  EXPECT_EQ(Events(t.end() - 2, t.end()), (Events{"release", "watchdog: unlock"}));
  EXPECT_EQ(LoggedEvents(),
            (Events{"0x81f84000 {\"AvailableErrDescription\":\"Move out of range\",\"ErrCode\":\"400\","
                    "\"classified_error\":17,\"arguments\":[\"X\"],\"message\":\"Move out of range\"}"}));
  EXPECT_EQ(store_.GetPrintInProgress().value_or(true), false);
}

// The print runs on a thread of its own; a stack overflow there must still reach the
// crash report, which needs the thread's own signal stack.
TEST_F(PlaybackTest, ThePrintsThreadHasASignalStackOfItsOwn) {
  std::optional<bool> present;
  before_line_ = [&]() -> gh::ActionsSet {
    if (!present) present = common::ThreadSignalStack::Present();
    return {};
  };
  ASSERT_EQ(Play("G90\n"), kExitEnded);
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(*present);
}

TEST_F(PlaybackTest, AnActionThatThrowsEndsThePrintWith500) {
  before_line_ = []() -> gh::ActionsSet {
    return {[]() -> common::Status { throw std::runtime_error("broken modifier"); }};
  };
  ASSERT_EQ(Play("G90\n"), 500);
  EXPECT_EQ(rec::Count(Transcript(), "0 line: TURN_OFF_HEATERS"), 1u);
  EXPECT_EQ(Transcript().back(), "watchdog: unlock");
  EXPECT_EQ(*(Transcript().end() - 2), "release");
  ASSERT_EQ(LoggedEvents().size(), 1u);
  EXPECT_NE(LoggedEvents()[0].find("broken modifier"), std::string::npos);
}

TEST_F(PlaybackTest, AnExceptionInTheStartRoutineStillRunsTheEndRoutine) {
  printer_->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("SET_INPUT_SHAPER")) throw std::runtime_error("queue client broke");
    return std::nullopt;
  });
  ASSERT_EQ(Play("G90\n"), 500);
  const Events t = Transcript();
  EXPECT_EQ(rec::Count(t, "1 "), 0u);
  EXPECT_EQ(rec::Count(t, "0 line: TURN_OFF_HEATERS"), 1u);
  EXPECT_EQ(Events(t.end() - 2, t.end()), (Events{"release", "watchdog: unlock"}));
  ASSERT_EQ(LoggedEvents().size(), 1u);
  EXPECT_NE(LoggedEvents()[0].find("queue client broke"), std::string::npos);
}

TEST_F(PlaybackTest, AJobTheStreamerCannotOpenEndsWithItsCode) {
  on_lib_ = [this](TranscriptQueue&) { std::filesystem::remove(dir_ + "/job.gcode"); };
  EXPECT_EQ(Play("G90\n"), 404);
}

TEST_F(PlaybackTest, WithoutTheEndRoutineTheFanIsStillHandedBackAndTheStoreReset) {
  skip_end_ = true;
  store_.SaveCurrentLayer(3);
  ASSERT_EQ(Play("G90\n"), kExitEnded);
  const Events t = Transcript();
  const Events end(std::find(t.begin(), t.end(), "1 line: G90"), t.end());
  EXPECT_EQ(rec::Count(end, "0 line: G0 Z"), 0u);
  EXPECT_EQ(rec::Count(end, "0 line: DRAV_WAIT_MOVES"), 1u) << "the radiator fan's hand-back";
  EXPECT_EQ(store_.GetCurrentLayer(), 0);
}

// A power-loss restart in the model: the job is read up to the start line, the
// temperatures come back, Z is set where the print stopped and lifted clear, X and Y
// are homed, the head goes back over the print and down, and the first moves run
// slowly.
TEST_F(PlaybackTest, ARestoreInTheModelTakesTheJobUpAtItsStartLine) {
  ASSERT_TRUE(store_.SetChamberRecirculation(0.1));
  RecoveryPlan plan;
  plan.Mode = kRecoveryModeModel;
  plan.StartLine = 3;
  plan.Layer = 7;
  plan.Position = {50, 60, 608, 12.5};
  plan.ToolTemperatures = {{0, 215}};
  plan.AbsoluteXYZ = true;
  plan.AbsoluteE = false;
  recovery_ = plan;
  ASSERT_EQ(Play("G1 X1 F100\nG1 X2\nG1 X3\nG1 X4\nG1 X5\nG1 X6\nG1 X7 F100\n"), kExitEnded);
  const Events t = Transcript();
  const auto at = [&](const std::string& e) { return std::find(t.begin(), t.end(), e) - t.begin(); };
  const auto size = static_cast<std::ptrdiff_t>(t.size());
  // Lines 1 and 2 were read and not played.
  EXPECT_EQ(rec::Count(t, "1 "), 0u);
  EXPECT_EQ(rec::Count(t, "2 "), 0u);
  // The recirculation fan at no less than 0.4.
  EXPECT_LT(at("0 line: SET_FAN_SPEED FAN=recirculation SPEED=0.400000"), size);
  EXPECT_LT(at("0 line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=215"), at("0 line: SET_KINEMATIC_POSITION Z=608.000000"));
  // 2 mm to the top of the print volume (610): the lift is 2 mm.
  const auto z = at("0 line: SET_KINEMATIC_POSITION Z=608.000000");
  ASSERT_LT(z + 3, size);
  EXPECT_EQ(Events(t.begin() + z + 1, t.begin() + z + 4),
            (Events{"0 line: G91", "0 line: G1 Z2.000000 F600", "0 line: G90"}));
  EXPECT_LT(z, at("0 move: G1 X50.000000 Y60.000000 F10000.000000"));
  EXPECT_LT(at("0 move: G1 X50.000000 Y60.000000 F10000.000000"), at("0 move: G1 Z608.000000 F600.000000"));
  EXPECT_LT(at("0 line: G92 E12.500000"), at("0 line: M83"));
  // Four moves at the slow feed rate, then the job's own.
  EXPECT_EQ(rec::Matching(t, "3 move"), (Events{"3 move: G1 X3.000000 F1200.000000"}));
  EXPECT_EQ(rec::Matching(t, "6 move"), (Events{"6 move: G1 X6.000000 F1200.000000"}));
  EXPECT_EQ(rec::Matching(t, "7 move"), (Events{"7 move: G1 X7.000000 F100.000000"}));
  // The end forgets the homing of the restart.
  EXPECT_LT(at("0 line: SET_KINEMATIC_POSITION CLEAR_HOMED=XYZ"), size);
  EXPECT_EQ(store_.GetCurrentLayer(), 0);
  EXPECT_FALSE(playback_->IsRecovering());
}

TEST_F(PlaybackTest, ARestoreFromALayerStartsOnThePlate) {
  RecoveryPlan plan;
  plan.Mode = kRecoveryModeLayer;
  plan.StartLine = 2;
  plan.LayerZ = 12.4;
  plan.Position = {50, 60, 12.4, 3};
  plan.AbsoluteXYZ = true;
  plan.AbsoluteE = true;
  recovery_ = plan;
  ASSERT_EQ(Play("G1 X1\nG91\n"), kExitEnded);
  const Events t = Transcript();
  const auto at = [&](const std::string& e) { return std::find(t.begin(), t.end(), e) - t.begin(); };
  // Homed, the tool selected, 1 mm above the plate, which counts as 1 mm above the layer.
  const auto z = at("0 line: SET_KINEMATIC_POSITION Z=13.400000");
  ASSERT_LT(z, static_cast<std::ptrdiff_t>(t.size()));
  EXPECT_LT(at("0 move: G1 Z1.000000"), z);
  EXPECT_LT(z, at("0 line: G92 E3.000000"));
  EXPECT_LT(at("0 line: M82"), at("2 line: G91"));
}

TEST_F(PlaybackTest, AStartLinePastTheEndOfTheJobIsNoFinishedPrint) {
  RecoveryPlan plan;
  plan.Mode = kRecoveryModeModel;
  plan.StartLine = 10;
  recovery_ = plan;
  ASSERT_EQ(Play("G90\nG91\n"), kExitRecoveryPastEnd);
  const Events t = Transcript();
  EXPECT_EQ(rec::Count(t, "0 line: SET_KINEMATIC_POSITION"), 0u) << "no restore ran";
  EXPECT_EQ(rec::Count(t, "0 line: TURN_OFF_HEATERS"), 1u);
  ASSERT_EQ(LoggedEvents().size(), 1u);
  EXPECT_NE(LoggedEvents()[0].find("line 10 lies past the end of the job (2 lines)"), std::string::npos)
      << LoggedEvents()[0];
}

TEST_F(PlaybackTest, ACancelWhileARestoreHeatsEndsThePrintWithOne) {
  RecoveryPlan plan;
  plan.Mode = kRecoveryModeModel;
  plan.StartLine = 1;
  plan.ToolTemperatures = {{0, 215}};
  recovery_ = plan;
  printer_->SetFailure([this](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("SET_HEATER_TEMPERATURE")) playback_->Cancel();
    return std::nullopt;
  });
  ASSERT_EQ(Play("G90\n"), kExitCancelled);
  const Events t = Transcript();
  EXPECT_EQ(rec::Count(t, "0 line: SET_KINEMATIC_POSITION Z="), 0u) << "the routine stopped at its next step";
  EXPECT_EQ(rec::Count(t, "1 "), 0u);
  EXPECT_GE(rec::Count(t, "0 line: TURN_OFF_HEATERS"), 1u);
  EXPECT_EQ(Events(t.end() - 2, t.end()), (Events{"release", "watchdog: unlock"}));
}

// A nozzle wait for a target below the room temperature never ends by itself: a cancel
// or a pause ends it at once.
TEST_F(PlaybackTest, AWaitThatCannotEndGivesWayToACancelOrAPause) {
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "pause" : "cancel");
    exit_ = {};
    Start("M109 T0 R1\nG90\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (playback_->GetTextExplanation() != "Ожидание нагрева сопла 1") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no wait";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pause) {
      playback_->Pause();
      AwaitPaused();
      EXPECT_EQ(rec::Count(Transcript(), "2 "), 0u) << "the job does not go on";
    }
    playback_->Cancel();
    ASSERT_EQ(Exit(), kExitCancelled);
    const Events t = Transcript();
    EXPECT_EQ(rec::Count(t, "2 "), 0u);
    EXPECT_GE(rec::Count(t, "0 line: TURN_OFF_HEATERS"), 1u);
  }
}

// ---- jobs of the maker's slicer --------------------------------------------------------

// Keeps the slicer dialect's library of the parser it is started with.
class DialectProbe : public PlaybackModifier {
 public:
  void OnFinish(gh::Parser*) override {}
  void OnStart(gh::Parser* parser) override {
    ++starts;
    auto* provider = dynamic_cast<gh::mrdq::MrdqActionLibProvider*>(parser);
    lib = provider != nullptr ? provider->GetMrdqActionLib() : nullptr;
  }
  std::atomic<int> starts{0};
  std::atomic<gh::mrdq::MrdqActionsLib*> lib{nullptr};
};

class MrdqPlaybackTest : public PlaybackTest {
 protected:
  MrdqPlaybackTest() {
    metadata_.Provider = metadata_analyzer::kProviderMeridan;
    metadata_.Meridan.emplace();
    metadata_.Meridan->IsMeridanX2 = true;
    mrdq_modifiers_ = {probe_};
    gcode_modifiers_ = {plain_probe_};
    FillProfiles();
  }
  // Two tools on one jet-switch head, each with its cleaner.
  void UseJetSwitch() {
    model_ = rec::JetSwitchPrinter(12);
    printer_ = std::make_unique<rec::RecordingPrinter>(rec::DefaultState(model_));
    FillProfiles();
  }
  void FillProfiles() {
    material_profiles::cacher::MaterialCache().Clear();
    for (std::size_t tool = 0; tool < model_.GetAllTools().size(); ++tool) {
      material_profiles::cacher::MaterialCache().NotifyChanged(static_cast<std::uint8_t>(tool),
                                                               gh::mrdq::testing::TestMaterial());
      speed_profiles::cacher::SpeedCache().NotifyChanged(static_cast<std::uint8_t>(tool),
                                                         gh::mrdq::testing::TestSpeeds());
    }
  }
  gh::mrdq::MrdqActionsLib& Dialect() {
    gh::mrdq::MrdqActionsLib* lib = probe_->lib;
    if (lib == nullptr) {
      ADD_FAILURE() << "the slicer dialect's modifiers were not started";
      std::abort();
    }
    return *lib;
  }

  std::shared_ptr<DialectProbe> probe_ = std::make_shared<DialectProbe>();
  std::shared_ptr<DialectProbe> plain_probe_ = std::make_shared<DialectProbe>();
};

// A slicer job: its header (which the printer's own start routine replaces), the end of
// the header at M82, then three layers.
constexpr char kSlicerJob[] =
    "G28\n"
    "T10\n"
    "M104 S200\n"
    "T11\n"
    "M82\n"
    "M532 L1\n"
    "G90\n"
    "M532 L2\n"
    "G91\n"
    "M532 L3\n"
    "G90\n";

TEST_F(MrdqPlaybackTest, TheMetadataDecidesTheDialect) {
  struct Case {
    const char* name;
    std::function<void(metadata_analyzer::GCodeMetadata&)> change;
    bool mrdq;
  };
  std::vector<Case> cases = {
      {"the maker's slicer, two-nozzle format", [](auto&) {}, true},
      {"the maker's slicer, older format", [](auto& m) { m.Meridan->IsMeridanX2 = false; }, false},
      {"no slicer record", [](auto& m) { m.Meridan.reset(); }, false},
      {"another slicer", [](auto& m) { m.Provider = metadata_analyzer::kProviderOrcaSlicer; }, false},
  };
  // Metadata that cannot be read: a plain job.
  cases.push_back({"unreadable metadata", [this](auto&) { metadata_readable_ = false; }, false});
  const metadata_analyzer::GCodeMetadata base = metadata_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metadata_ = base;
    c.change(metadata_);
    probe_->lib = nullptr;
    probe_->starts = 0;
    plain_probe_->starts = 0;
    exit_ = {};
    ASSERT_EQ(Play("M82\nG90\n"), kExitEnded);
    EXPECT_EQ(playback_->IsMrdq(), c.mrdq);
    // Each dialect's modifiers ride along with its jobs only.
    EXPECT_EQ(probe_->starts > 0, c.mrdq);
    EXPECT_EQ(plain_probe_->starts > 0, !c.mrdq);
    EXPECT_EQ(probe_->lib != nullptr, c.mrdq);
  }
}

// The header's line types, with the speed mode's acceleration where the mode's table
// has one for the type (type 10), the header's own where it has none (type 29).
TEST_F(MrdqPlaybackTest, TheLineMapComesFromTheHeaderWithTheSpeedModesAccelerations) {
  metadata_.Meridan->LineSpeedMap = std::vector<metadata_analyzer::MeridanLineSpeed>{
      {10, 1, 60, 3000, 5},
      {29, 2, 80, 6000, 8},
  };
  struct Case {
    std::optional<std::uint8_t> speed_mode;
    double type10_acceleration;
  };
  for (const Case& c : {Case{std::nullopt, 500}, Case{1, 500}, Case{2, 4000}}) {
    SCOPED_TRACE(c.speed_mode ? static_cast<int>(*c.speed_mode) : -1);
    if (c.speed_mode) {
      ASSERT_TRUE(store_.SetSpeedModeState({*c.speed_mode}));
    }
    exit_ = {};
    ASSERT_EQ(Play("M82\nG90\n"), kExitEnded);
    const auto& lines = Dialect().LineMap.GetAllLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.at(10), (gh::mrdq::MrdqLine{10, 1, 60, c.type10_acceleration, 5}));
    EXPECT_EQ(lines.at(29), (gh::mrdq::MrdqLine{29, 2, 80, 6000, 8}));
  }
}

// The header is read and nothing of it is sent; its last tool selection is played after
// the start routine without the tool change's routine. Its lines count, so each line
// goes to the motion host with its number in the file.
TEST_F(MrdqPlaybackTest, AFreshPrintSkipsTheHeaderAndKeepsItsLastToolSelection) {
  UseJetSwitch();
  ASSERT_EQ(Play(kSlicerJob), kExitEnded);
  const Events t = Transcript();
  for (const char* header_line : {"1 ", "2 ", "3 ", "4 ", "5 "}) EXPECT_EQ(rec::Count(t, header_line), 0u) << header_line;
  EXPECT_EQ(rec::Count(t, "7 line: G90"), 1u);
  EXPECT_EQ(rec::Count(t, "9 line: G91"), 1u);
  EXPECT_EQ(store_.GetCurrentTool(), 1) << "T11 N after the start routine";
}

// A job whose header never ends has nothing to print: it fails as a start that never
// began, with the error event, and sends nothing.
TEST_F(MrdqPlaybackTest, AJobWithoutTheEndOfItsHeaderFailsWithoutSendingAnything) {
  (void)store_.SetPrintInProgress(true);
  ASSERT_EQ(Play("G28\nT10\nG1 X10\n"), kExitHeaderUnfinished);
  EXPECT_EQ(Transcript(), Events{}) << "no lock, no queue, no end routine";
  EXPECT_EQ(store_.GetPrintInProgress().value_or(true), false);
  EXPECT_EQ(probe_->starts, 0);
  const Events events = LoggedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("0x80000000 {\"AvailableErrDescription\":\"the job header never ends")) << events[0];
  EXPECT_NE(events[0].find("\"ErrCode\":\"422\""), std::string::npos) << events[0];
}

// The layer mark's pauses: a pending tool inversion pauses before the layer's own
// actions (its temperatures) and resumes by itself; a pause layer of the job pauses
// after them and waits for the user.
TEST_F(MrdqPlaybackTest, TheLayerMarkPausesBeforeOrAfterTheLayersActions) {
  UseJetSwitch();
  metadata_.Meridan->PauseLayers = std::vector<std::int64_t>{3};
  // The user turns the head round while layer 1 prints.
  before_line_ = [this]() -> gh::ActionsSet {
    if (playback_->CurrentLine() == 7) (void)store_.SetToolhead0InvertedState(true);
    return {};
  };
  Start(kSlicerJob);
  // The inversion's pause resumes by itself; the layer's waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!playback_->IsPaused() || playback_->GetTextExplanation() != kLayerPauseText) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no pause at the layer";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  playback_->Resume();
  ASSERT_EQ(Exit(), kExitEnded);
  const Events t = Transcript();
  const auto at = [&](const std::string& prefix) {
    return std::find_if(t.begin(), t.end(), [&](const std::string& e) { return e.starts_with(prefix); }) - t.begin();
  };
  const auto releases = [&] {
    std::vector<std::ptrdiff_t> r;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == "release") r.push_back(static_cast<std::ptrdiff_t>(i));
    }
    return r;
  }();
  // Layer 2 (line 8): the inversion's pause before any of the line's sends.
  ASSERT_EQ(releases.size(), 3u);
  EXPECT_LT(at("7 "), releases[0]);
  EXPECT_LT(releases[0], at("8 "));
  // Layer 3 (line 10): its own sends, then the pause, and line 11 after the resume.
  EXPECT_LT(at("10 "), releases[1]);
  EXPECT_LT(releases[1], at("11 "));
  EXPECT_EQ(store_.GetCurrentLayer(), 0) << "reset at the end";
  EXPECT_EQ(LoggedEvents(), (Events{"0x80000 ", "0x8c000 ", "0x80000 ", "0x8c000 "}));
}

// A change between the silent and the standard mode needs no pause: the current line
// type's acceleration of the new mode is sent before the next line.
TEST_F(MrdqPlaybackTest, AChangeBetweenNormalModesSendsTheLineTypesNewAcceleration) {
  metadata_.Meridan->LineSpeedMap = std::vector<metadata_analyzer::MeridanLineSpeed>{{1, 1, 60, 3000, 5}};
  ASSERT_TRUE(store_.SetSpeedModeState({0}));
  before_line_ = [this]() -> gh::ActionsSet {
    if (playback_->CurrentLine() != 3) return {};
    EXPECT_TRUE(store_.SetSpeedModeState({1}));
    playback_->ReloadSpeedMode();
    return {};
  };
  ASSERT_EQ(Play("M82\nM1105 S1\nG90\nG91\n"), kExitEnded);
  const Events t = Transcript();
  EXPECT_EQ(rec::Count(t, "release"), 1u) << "no pause";
  // Type 1: 1000 mm/s² silent, 2000 standard.
  const auto reload = std::find(t.begin(), t.end(), "3 line: G90");
  ASSERT_NE(reload, t.end());
  EXPECT_EQ(*(reload + 1), "0 line: SET_VELOCITY_LIMIT ACCEL=2000.000000");
  EXPECT_EQ(*(reload + 2), "4 line: G91");
}

// A restore heats the chamber to the material's value, not to the plan's, and selects
// the plan's line type. After it the first four moves run at a fifth of the profiles'
// feed rates; a slicer job has no fixed feed rate for them.
TEST_F(MrdqPlaybackTest, ARestoreSlowsTheFirstMovesByTheRecoveryFactor) {
  RecoveryPlan plan;
  plan.Mode = kRecoveryModeModel;
  plan.StartLine = 3;
  plan.Position = {50, 60, 10, 0};
  plan.ChamberTemperature = 55;
  plan.MrdqLineType = 10;
  plan.AbsoluteXYZ = true;
  plan.AbsoluteE = true;
  recovery_ = plan;
  std::mutex mu;
  // Each job line's factor as its actions start; the restore's and the end's own
  // lines are no job lines.
  std::map<std::uint32_t, double> factors;
  before_line_ = [&]() -> gh::ActionsSet {
    if (playback_->IsRecovering()) return {};
    std::lock_guard lock(mu);
    factors.emplace(playback_->CurrentLine(), Dialect().SpeedOverride.load());
    return {};
  };
  ASSERT_EQ(Play("M82\nG1 X1 F100\nG1 X3\nG90\nG1 X4\nG1 X5\nG1 X6\nG1 X7\n"), kExitEnded);
  std::lock_guard lock(mu);
  EXPECT_EQ(factors, (std::map<std::uint32_t, double>{{3, 0.2}, {4, 0.2}, {5, 0.2}, {6, 0.2}, {7, 0.2}, {8, 0}}));
  EXPECT_EQ(Dialect().SpeedOverride.load(), 0);
  EXPECT_EQ(Dialect().LineMap.GetCurrentLineType(), 10) << "the plan's line type selected";
  const Events t = Transcript();
  EXPECT_EQ(rec::Matching(t, "3 move").size(), 1u);
  const auto at = [&](const std::string& e) { return std::find(t.begin(), t.end(), e) - t.begin(); };
  EXPECT_LT(at("0 line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=40"),
            at("0 line: SET_KINEMATIC_POSITION Z=10.000000"));
  EXPECT_EQ(rec::Count(t, "0 line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=55"), 0u);
}

// ---- a pause or cancel while a slicer job starts -----------------------------------------

// A slicer job on both nozzles of a jet-switch head that was not homed since power-on:
// its start routine homes for the chamber's heat-up, then X and Y, then Z with both
// nozzles probed. The printer counts as homed on an axis once a kinematic position is
// set for it.
class StartRoutineRequestTest : public MrdqPlaybackTest {
 protected:
  StartRoutineRequestTest() {
    UseJetSwitch();
    metadata_.Meridan->ActiveNozzles = {2};
  }
  static constexpr char kJob[] = "M82\nM117 the job begins\nG90\n";

  // Starts the job on a printer just switched on; `request` is called with the number,
  // from 1, of each line or request the printer gets.
  void StartCounting(std::function<void(int)> request) {
    printer_ = std::make_unique<rec::RecordingPrinter>(rec::DefaultState(model_));
    rec::RecordingPrinter* printer = printer_.get();
    printer->SetObject("toolhead", {{"homed_axes", ""}, {"position", {0, 0, 0, 0}}});
    auto n = std::make_shared<int>(0);
    auto homed = std::make_shared<std::string>();
    printer->SetFailure([this, printer, request, n, homed](std::string_view line) -> std::optional<common::Error> {
      if (line.starts_with("SET_KINEMATIC_POSITION")) {
        // The axes the line names as homed; without that word, all of them.
        const std::size_t at = line.find("SET_HOMED=");
        for (char axis : at == std::string_view::npos ? std::string_view{"xyz"} : line.substr(at + 10)) {
          const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(axis)));
          if (homed->find(lower) == std::string::npos) *homed += lower;
        }
        printer->SetObject("toolhead", {{"homed_axes", *homed}, {"position", {0, 0, 0, 0}}});
      }
      if (printer_sends_ != nullptr) printer_sends_->emplace_back(line);
      request(++*n);
      return std::nullopt;
    });
    exit_ = {};
    Start(kJob);
  }
  // The sends of the start routine: from the clearing of the exclude objects to the
  // first send of the job's first line, or to what the playback did next.
  static Events Routine(const Events& t, const std::string& next) {
    const auto from = std::find(t.begin(), t.end(), "0 line: EXCLUDE_OBJECT_DEFINE RESET=1");
    const auto to = std::find_if(from, t.end(), [&](const std::string& e) { return e.starts_with(next); });
    return Events(from, to);
  }
  // Set: each line or request the printer gets, in order (from the playback's task).
  std::vector<std::string>* printer_sends_ = nullptr;
};

// A pause pressed at any step of the start routine is taken once the routine has ended:
// the routine sends what it sends without a pause (every homing line among it), the
// pause comes before the job's first line, and the job goes on after the resume. (A
// pause pressed before the routine clears the requests is dropped.)
TEST_F(StartRoutineRequestTest, APauseAtAnyStepIsTakenAfterTheRoutineAndCutsNothing) {
  std::vector<std::string> sends;
  printer_sends_ = &sends;
  StartCounting([](int) {});
  ASSERT_EQ(Exit(), kExitEnded);
  printer_sends_ = nullptr;
  const Events plain = Routine(Transcript(), "2 ");
  ASSERT_EQ(rec::Count(plain, "0 line: BED_MESH_CLEAR"), 3u) << "the three homings";
  const auto cleared = std::find(sends.begin(), sends.end(), "G92 E0");
  const auto job = std::find(sends.begin(), sends.end(), "M117 the job begins");
  ASSERT_LT(cleared, job);
  const int first = static_cast<int>(cleared - sends.begin()) + 1;
  const int last = static_cast<int>(job - sends.begin());
  for (int k = first; k <= last; ++k) {
    SCOPED_TRACE(sends[static_cast<std::size_t>(k - 1)]);
    StartCounting([this, k](int n) {
      if (n == k) playback_->Pause();
    });
    AwaitPaused();
    EXPECT_EQ(Routine(Transcript(), "modifier: finish"), plain);
    playback_->Resume();
    ASSERT_EQ(Exit(), kExitEnded);
    EXPECT_EQ(rec::Count(Transcript(), "2 line: M117 the job begins"), 1u);
    if (HasFailure()) break;
  }
}

// A cancel pressed at any step of the start routine still ends the print there: no line
// of the job is played, and the end switches every heater off, the nozzles a homing
// warmed among them.
TEST_F(StartRoutineRequestTest, ACancelAtAnyStepEndsThePrintWithTheHeatersOff) {
  std::vector<std::string> sends;
  printer_sends_ = &sends;
  StartCounting([](int) {});
  ASSERT_EQ(Exit(), kExitEnded);
  printer_sends_ = nullptr;
  const auto job = std::find(sends.begin(), sends.end(), "M117 the job begins");
  ASSERT_NE(job, sends.end());
  const int last = static_cast<int>(job - sends.begin());
  for (int k = 1; k <= last; ++k) {
    SCOPED_TRACE(sends[static_cast<std::size_t>(k - 1)]);
    StartCounting([this, k](int n) {
      if (n == k) playback_->Cancel();
    });
    ASSERT_EQ(Exit(), kExitCancelled);
    const Events t = Transcript();
    EXPECT_EQ(rec::Count(t, "2 "), 0u);
    EXPECT_GE(rec::Count(t, "0 line: TURN_OFF_HEATERS"), 1u);
    EXPECT_GE(rec::Count(printer_->Events(), "bed: target 0"), 1u);
    if (HasFailure()) break;
  }
}

TEST(RecoveryPlan, JsonKeysAndToolTemperaturesByNumber) {
  RecoveryPlan plan;
  plan.Mode = "layer";
  plan.StartLine = 500;
  plan.Layer = 12;
  plan.LayerZ = 2.4;
  plan.Position = {1, 2, 3, 4};
  plan.ToolTemperatures = {{0, 215}, {1, 0}};
  plan.BedTemperature = 60;
  plan.CurrentTool = 1;
  plan.MrdqLineType = 3;
  plan.AbsoluteXYZ = true;
  plan.ZLift = 3;
  plan.ZHop = 0.3;
  const common::Json j = plan;
  EXPECT_EQ(j["tool_temperatures"], (common::Json{{"0", 215.0}, {"1", 0.0}}));
  EXPECT_EQ(j["position"]["z"], 3.0);
  EXPECT_EQ(j["start_line"], 500);
  EXPECT_EQ(j.get<RecoveryPlan>(), plan);
}

// ---- the job file ---------------------------------------------------------------------

// Waits until the playback has marked its file lost and carried out the pause.
void AwaitLost(GCodePlayback& p) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!p.IsFileLost() || !p.IsPaused()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file was not marked lost";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string NumberedMoves(int from, int to) {
  std::string job;
  for (int i = from; i <= to; ++i) job += common::Sprintf("G1 X%d F3000\n", i);
  return job;
}

bool HasLineNumber(const Events& t, int line) {
  const std::string prefix = std::to_string(line) + " move: ";
  return std::any_of(t.begin(), t.end(), [&](const std::string& e) { return e.starts_with(prefix); });
}

std::pair<int, std::string> Refusal(const common::Status& st) {
  if (st) return {200, ""};
  const requests::RequestError e = requests::CastToRequestError(st.error());
  return {e.InitialCode, e.Message};
}

class FileHandlingTest : public PlaybackTest {
 protected:
  // The mounter lists the drive at dir/usb while `present`, another drive otherwise.
  // Each question moves the clock a second on, so that every step's check asks.
  void ScriptMounts(std::vector<std::string> answers) {
    usb_ = dir_ + "/usb";
    job_path_ = usb_ + "/job.gcode";
    mounts_ = [this, answers = std::move(answers)]() -> common::Result<usb_mounter::UsbMounts> {
      clock_.Advance(std::chrono::seconds(1));
      const std::string& a = answers[std::min<std::size_t>(mount_asks_ - 1, answers.size() - 1)];
      if (a == "fail") return common::Fail(common::Error("connection refused"));
      usb_mounter::UsbMounts m;
      if (a == "present") m.mounts.push_back({"/dev/sda1", "sda", "1", "usb", usb_});
      if (a == "missing") m.mounts.push_back({"/dev/sdb1", "sdb", "1", "other", dir_ + "/other"});
      return m;
    };
  }
  // Waits for `event` among the logged events: the file-loss event is written by a
  // task of its own.
  void AwaitEvent(const std::string& event) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (Events e = LoggedEvents(); std::count(e.begin(), e.end(), event) == 0; e = LoggedEvents()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no event " << event;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string usb_;
};

TEST_F(FileHandlingTest, APulledDriveLosesTheFileOnceTwoChecksMissIt) {
  ScriptMounts({"present", "missing", "missing"});
  Start(NumberedMoves(1, 40));
  AwaitLost(*playback_);
  EXPECT_EQ(playback_->FailedFilePath(), job_path_);
  EXPECT_EQ(playback_->GetTextExplanation(), kFileUnavailableText);
  // The pause gave the queue free; one event names the file and the reason.
  const Events t = Transcript();
  EXPECT_NE(std::find(t.begin(), t.end(), "release"), t.end());
  const std::string event =
      common::Sprintf("%#x {\"file\":\"job.gcode\",\"reason\":\"%s\"}", kFileLostEvent, kReasonUsbGone);
  AwaitEvent(event);
  playback_->Cancel();
  EXPECT_EQ(Exit(), kExitCancelled);
  const Events events = LoggedEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), event), 1) << "one loss, one event";
  EXPECT_FALSE(HasLineNumber(Transcript(), 40)) << "nothing was read while the file was lost";
}

TEST_F(FileHandlingTest, TheDriveIsNotLostForOneMissOrTheMountersOwnTrouble) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"a single miss, then the drive is listed again", {"present", "missing", "present"}},
      {"the mounter fails between two misses", {"present", "missing", "fail", "missing", "fail"}},
      {"the mounter lists no drive at all between two misses", {"present", "missing", "empty", "missing", "empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exit_ = std::promise<int>();
    mount_asks_ = 0;
    ScriptMounts(c.answers);
    EXPECT_EQ(Play(NumberedMoves(1, 12)), kExitEnded);
    EXPECT_FALSE(playback_->IsFileLost());
    EXPECT_GE(mount_asks_, 6) << "each step asked once its second had passed";
    EXPECT_TRUE(LoggedEvents().empty());
  }
}

TEST_F(FileHandlingTest, AJobShorterThanItsMetadataIsLostUnlessTheMetadataKnowsNoCount) {
  struct Case {
    std::int64_t lines_total;
    bool lost;
  };
  for (const Case c : {Case{12, true}, Case{3, false}, Case{0, false}}) {
    SCOPED_TRACE(c.lines_total);
    exit_ = std::promise<int>();
    metadata_.LinesTotal = c.lines_total;
    Start(NumberedMoves(1, 3));
    if (!c.lost) {
      EXPECT_EQ(Exit(), kExitEnded);
      continue;
    }
    AwaitLost(*playback_);
    // Without the job's checksum no replacement can be trusted, not even the same file.
    EXPECT_EQ(Refusal(playback_->RetryFile("")), std::make_pair(500, std::string(kCannotVerify)));
    playback_->Cancel();
    EXPECT_EQ(Exit(), kExitCancelled);
    AwaitEvent(common::Sprintf("%#x {\"file\":\"job.gcode\",\"reason\":\"%s\"}", kFileLostEvent, kReasonEndedEarly));
  }
}

TEST_F(FileHandlingTest, AReplacementIsCheckedAndTheSameFileCompletedGoesOnAtTheNextLine) {
  metadata_.LinesTotal = 6;
  metadata_.Checksum = "sum-A";
  const std::string job = dir_ + "/job.gcode";
  Start(NumberedMoves(1, 3));
  AwaitLost(*playback_);

  std::filesystem::create_directories(dir_ + "/folder");
  std::ofstream(dir_ + "/other.gcode") << NumberedMoves(1, 6);
  checksums_[dir_ + "/other.gcode"] = "sum-B";
  struct Case {
    std::string path;
    int code;
    std::string message;
  };
  const Case refused[] = {
      // Outside the streamer's roots the answer is the same whether the path exists.
      {"/etc/passwd", 403, "Path is not valid"},
      {"/no/such/dir/job.gcode", 403, "Path is not valid"},
      {dir_ + "/missing.gcode", 404, "stat " + dir_ + "/missing.gcode: No such file or directory"},
      {dir_ + "/folder", 404, kPathIsDirectory},
      {dir_ + "/other.gcode", 409, kChecksumMismatch},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Refusal(playback_->RetryFile(c.path)), std::make_pair(c.code, c.message));
    EXPECT_TRUE(playback_->IsFileLost());
    EXPECT_EQ(playback_->FailedFilePath(), job);
  }

  // The rest of the file arrives; an empty path checks the lost file again.
  std::ofstream(job, std::ios::app) << NumberedMoves(4, 6);
  checksums_[job] = "sum-A";
  ASSERT_TRUE(playback_->RetryFile("  "));
  EXPECT_EQ(Exit(), kExitEnded);
  const Events t = Transcript();
  for (int line = 1; line <= 6; ++line) EXPECT_TRUE(HasLineNumber(t, line)) << line;
  EXPECT_FALSE(HasLineNumber(t, 7));
  EXPECT_EQ(store_.GetLastPrintPath().value_or(""), job);
  EXPECT_EQ(Refusal(playback_->RetryFile(job)), std::make_pair(400, std::string(kNotWaitingForFile)));
}

// A cancel asked while the replacement is read wins: the retry ends as the print no longer
// waiting for a file, and nothing resumes the print, whose end routine still runs (held
// here at its first line, the reading of the job still open); a retry asked after the
// cancel is refused at once.
TEST_F(FileHandlingTest, ACancelWhileTheReplacementIsReadWinsOverIt) {
  metadata_.LinesTotal = 6;
  metadata_.Checksum = "sum-A";
  const std::string job = dir_ + "/job.gcode";
  Start(NumberedMoves(1, 3));
  AwaitLost(*playback_);
  std::ofstream(job, std::ios::app) << NumberedMoves(4, 6);
  common::Signal reading, read_on, ending, end_on;
  {
    std::lock_guard lock(mu_);
    checksums_[job] = "sum-A";
  }
  checksum_hold_ = [&] {
    reading.Fire();
    read_on.WaitFor(std::chrono::seconds(20));
  };
  printer_->SetFailure([&](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("TURN_OFF_HEATERS")) {
      ending.Fire();
      end_on.WaitFor(std::chrono::seconds(20));
    }
    return std::nullopt;
  });
  auto retried = std::async(std::launch::async, [&] { return playback_->RetryFile(""); });
  ASSERT_TRUE(reading.WaitFor(std::chrono::seconds(20)));
  playback_->Cancel();
  EXPECT_TRUE(ending.WaitFor(std::chrono::seconds(20))) << "the cancel did not end the print";
  read_on.Fire();
  EXPECT_EQ(Refusal(retried.get()), std::make_pair(400, std::string(kNotWaitingForFile)));
  EXPECT_FALSE(playback_->IsFileLost());
  EXPECT_EQ(Refusal(playback_->RetryFile("")), std::make_pair(400, std::string(kNotWaitingForFile)));
  end_on.Fire();
  EXPECT_EQ(Exit(), kExitCancelled);
  EXPECT_FALSE(HasLineNumber(Transcript(), 4)) << "the cancelled print read on";
  const Events events = LoggedEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), common::Sprintf("%#x ", kResumeEvent)), 0);
}

TEST_F(FileHandlingTest, AJobOnADriveTakesOnlyAReplacementOnADrive) {
  metadata_.Checksum = "sum-A";
  bool plugged = true;
  ScriptMounts({"present", "missing", "missing"});
  auto scripted = mounts_;
  mounts_ = [&, scripted]() -> common::Result<usb_mounter::UsbMounts> {
    if (mount_asks_ > 3 && plugged) {
      usb_mounter::UsbMounts m;
      m.mounts.push_back({"/dev/sda1", "sda", "1", "usb", usb_});
      return m;
    }
    return scripted();
  };
  Start(NumberedMoves(1, 10));
  AwaitLost(*playback_);
  {
    std::lock_guard lock(mu_);
    plugged = false;
  }
  std::ofstream(dir_ + "/internal.gcode") << NumberedMoves(1, 10);
  checksums_[dir_ + "/internal.gcode"] = "sum-A";
  EXPECT_EQ(Refusal(playback_->RetryFile(dir_ + "/internal.gcode")), std::make_pair(404, std::string(kNotOnUsbDrive)));

  // Plugged back in under the same mount point: the same file, the same checksum.
  {
    std::lock_guard lock(mu_);
    plugged = true;
    checksums_[job_path_] = "sum-A";
  }
  ASSERT_TRUE(playback_->RetryFile(""));
  EXPECT_EQ(Exit(), kExitEnded);
  EXPECT_TRUE(HasLineNumber(Transcript(), 10));
}

TEST_F(FileHandlingTest, AJobOnADriveIsPrintedFromItsCopyInThePrintCache) {
  ScriptMounts({"present"});
  persist_ = dir_ + "/persist";
  copy_ = true;
  const std::string cache = persist_ + "/print_cache";
  std::filesystem::create_directories(cache + "/old");
  std::ofstream(cache + "/0123456789abcdef_old.gcode") << "G1 X1\n";
  std::filesystem::create_directories(usb_);
  std::ofstream(job_path_ + ".metadata") << "{}";
  ASSERT_EQ(Play(NumberedMoves(1, 5)), kExitEnded);

  const std::string copy = playback_->GetCachePath();
  ASSERT_EQ(copy.rfind(cache + "/", 0), 0u) << copy;
  const std::string name = std::filesystem::path(copy).filename();
  EXPECT_EQ(name.size(), 16 + std::string("_job.gcode").size());
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u) << name;
  EXPECT_EQ(name.substr(16), "_job.gcode");
  // The cache holds the copy of this print only, with its metadata beside it.
  std::set<std::string> held;
  for (const auto& e : std::filesystem::directory_iterator(cache)) held.insert(e.path().string());
  EXPECT_EQ(held, (std::set<std::string>{copy, copy + ".metadata"}));
  EXPECT_EQ(std::filesystem::status(cache).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
  EXPECT_EQ(store_.GetLastPrintPath().value_or(""), copy);
  EXPECT_TRUE(HasLineNumber(Transcript(), 5));
  EXPECT_EQ(mount_asks_, 1) << "the copy is not watched";
}

TEST_F(FileHandlingTest, ACopyThatFailsOrIsCancelledEndsThePrintBeforeItBegins) {
  struct Case {
    const char* name;
    std::function<common::Status()> fault;
    int exit;
    const char* text;
  };
  const Case cases[] = {
      {"the internal disk is full",
       [] { return common::Fail(requests::RequestError{507, "no space left on device", {}, nullptr}.ToError()); },
       507, kPreparationFailedText},
      {"a cancel while the copy runs",
       [this] {
         playback_->Cancel();
         return common::Ok();
       },
       kExitCancelledBeforePrint, ""},
  };
  ScriptMounts({"present"});
  persist_ = dir_ + "/persist";
  copy_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exit_ = std::promise<int>();
    queue_.reset();
    copy_fault_ = c.fault;
    (void)store_.SetPrintInProgress(true);
    EXPECT_EQ(Play(NumberedMoves(1, 5)), c.exit);
    EXPECT_EQ(playback_->GetTextExplanation(), c.text);
    EXPECT_EQ(queue_, nullptr) << "nothing was sent to the motion host";
    EXPECT_EQ(store_.GetPrintInProgress().value_or(true), false);
    EXPECT_EQ(playback_->PreparationError().has_value(), c.exit == 507);
  }
}

TEST_F(FileHandlingTest, NoCopyOfAJobInInternalStorageAndACachedJobKeepsItsCopy) {
  persist_ = dir_ + "/persist";
  copy_ = true;
  ASSERT_EQ(Play(NumberedMoves(1, 3)), kExitEnded);
  EXPECT_TRUE(copies_.empty());
  EXPECT_EQ(playback_->GetCachePath(), "");

  // Started again from its copy: the copy is known, so the print module removes it.
  exit_ = std::promise<int>();
  job_path_ = persist_ + "/print_cache/0123456789abcdef_job.gcode";
  ASSERT_EQ(Play(NumberedMoves(1, 3)), kExitEnded);
  EXPECT_EQ(playback_->GetCachePath(), job_path_);
  EXPECT_TRUE(copies_.empty());
}

TEST(PostPrintTimeTracker, CountsWholeMinutesFromItsStart) {
  for (const std::int64_t start : {0, 40}) {
    storage::Storage store;
    common::FakeClock clock;
    {
      PostPrintTimeTracker tracker(&store, &clock, start);
      EXPECT_EQ(store.GetCurrentPrintTimeMin().value_or(-1), start);
      // 2 h 5 min and a half, one minute at a time so that each wake-up is seen.
      while (clock.Sleepers() == 0) std::this_thread::yield();
      for (int m = 1; m <= 125; ++m) {
        const long begun = clock.SleepsBegun();
        clock.Advance(std::chrono::minutes(1));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (clock.SleepsBegun() == begun) {
          ASSERT_LT(std::chrono::steady_clock::now(), deadline);
          std::this_thread::yield();
        }
      }
      clock.Advance(std::chrono::seconds(30));
    }
    EXPECT_EQ(store.GetCurrentPrintTimeMin().value_or(-1), start + 125);
  }
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback
