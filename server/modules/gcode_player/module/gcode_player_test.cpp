/*
 * Runs a real player module over HTTP against a recording printer and checks what a print leaves
 * behind: its status record, events, notifications, stored task and cache removals. Requests come
 * from the test thread, while the module prints and closes on threads of its own; the injected
 * callbacks append to shared vectors under one mutex, and the tests poll those vectors or the
 * status with a 20 s limit. Long jobs block the printer at marked lines, so a test first waits for
 * the hold, then sends its request, then releases. Whatever a callback reads without a lock has to
 * be set before the start request.
 */
#include "server/modules/gcode_player/module/gcode_player.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/format.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/power_restore/models/job_reference.h"

namespace varnod::modules::gcode_player {
namespace {

namespace gh = gcode_handling;
namespace rec = gcode_handling::recording;
using Clock = std::chrono::steady_clock;

// Folds a status into one number so that success and refusal compare alike: success counts as 200,
// an error gives the code it carries as a request error.
int CodeOf(const common::Status& st) { return st ? 200 : requests::CastToRequestError(st.error()).InitialCode; }

StartPlayback Req(std::string path, std::string list = {}, std::string name = {}) {
  StartPlayback r;
  r.Path = std::move(path);
  r.Printlist = std::move(list);
  r.DisplayedTaskName = std::move(name);
  return r;
}

printlist::Task TaskOf(std::string name, std::string path) {
  printlist::Task t;
  t.name = std::move(name);
  t.task_path = std::move(path);
  return t;
}

// Builds the text that the fixture's `add_event` records, so that whole events compare as strings.
// Event 20 with "cube.gcode" is 20 << 14 = 327680, hence "0x50000 cube.gcode"; event 40 begins
// with "0xa0000".
std::string Event(int number, const std::string& data) { return common::Sprintf("%#x %s", number << 14, data); }

// The module on a private port, printing on the recording printer; its events and
// notifications are kept for the test.
class GCodePlayerModuleTest : public ::testing::Test {
 protected:
  GCodePlayerModuleTest() {
    // A writable array, since mkdtemp replaces the six X characters in place with the name it
    // chose.
    char tmpl[] = "/tmp/gcode-player-test-XXXXXX";
    // A constructor cannot use the ASSERT_ macros, which return from the function, so a missing
    // folder ends the process before any path is built on it.
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    streamer_ = rec::StartLineStreamer(dir_);
    printer_ = std::make_unique<rec::RecordingPrinter>(rec::DefaultState(model_));
    GCodePlayerOptions o;
    o.store = &store_;
    // Each library made here drives the same `printer_`, `store_` and `clock_`, so the moves of
    // successive prints in one test gather in one recording.
    o.playback_services.MakeLib = [this](const hwdata::Printer& p,
                                          std::shared_ptr<gh::services::IGCodePlayerControls> c) {
      return std::shared_ptr<gh::ActionsLib>(gh::NewActionsLibWith(p, std::move(c), printer_->Services(&store_, &clock_)));
    };
    // Gives the same metadata for whatever path is asked. `metadata_` is read without a lock, so a
    // test fills it before it sends the start request.
    o.playback_services.Metadata = [this](const std::string&) -> common::Result<metadata_analyzer::GCodeMetadata> {
      return metadata_;
    };
    o.playback_services.AddEvent = [this](std::uint32_t code, const std::string& data) {
      std::lock_guard lock(mu_);
      playback_events_.push_back(common::Sprintf("%#x %s", code, data));
      return common::Ok();
    };
    // An empty `usb_` reports no drive at all; a test that copies from a drive first sets `usb_`
    // to the folder that plays its mount point.
    o.playback_services.UsbMounts = [this]() -> common::Result<usb_mounter::UsbMounts> {
      std::lock_guard lock(mu_);
      usb_mounter::UsbMounts m;
      if (!usb_.empty()) m.mounts.push_back({"/dev/sda1", "sda", "1", "usb", usb_});
      return m;
    };
    // Takes a copy of the fault under the lock and calls it after the lock is gone. A fault may
    // block until the test lets it go, and holding `mu_` meanwhile would stop the test and the
    // other callbacks that need it. A fault that returns Ok reports success without creating the
    // target.
    o.playback_services.CopyFile = [this](const std::string& from, const std::string& to) -> common::Status {
      std::function<common::Status()> fault;
      {
        std::lock_guard lock(mu_);
        fault = copy_fault_;
      }
      if (fault) return fault();
      std::filesystem::copy_file(from, to);
      return common::Ok();
    };
    // Records the path and leaves the file on disk, so removals are checked against `deleted_`,
    // not against the folder.
    o.delete_file = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      deleted_.push_back(path);
      return common::Ok();
    };
    // A path without an entry has an empty checksum. The lookup with contains keeps operator[]
    // from adding entries for paths that were merely asked about.
    o.playback_services.Checksum = [this](const std::string& p) -> common::Result<std::string> {
      std::lock_guard lock(mu_);
      return checksums_.contains(p) ? checksums_[p] : "";
    };
    o.playback_services.TrackerClock = &tracker_clock_;
    o.playback_services.LockHeaterSwap = [] { return common::Ok(); };
    o.playback_services.UnlockHeaterSwap = [] { return common::Ok(); };
    // The module's own events go to `events_`, apart from `playback_events_`, so the counts that
    // tests wait for are not disturbed by what the playback itself writes.
    o.add_event = [this](std::uint32_t code, const std::string& data) {
      std::lock_guard lock(mu_);
      events_.push_back(common::Sprintf("%#x %s", code, data));
      return common::Ok();
    };
    // Gives a text for every code, because without a localized description no notification would
    // be posted.
    o.describe = [](std::uint32_t code, const std::string& data) -> std::optional<std::string> {
      return common::Sprintf("%#x: %s", code, data);
    };
    o.notify = [this](const notification_manager::Notify& n) {
      std::lock_guard lock(mu_);
      notes_.push_back(n);
    };
    // The options are moved into the module, so every callback must be in place by now. They
    // capture `this`, which is why the members they use have to outlive the module.
    module_ = std::make_unique<GCodePlayerModule>(std::move(o));
    env::Environment e = env::TestingEnv();
    e.Printer = model_;
    // Keeps the power-loss record and the print cache inside the temporary folder; tests find them
    // under "/persist" and "/persist/print_cache".
    e.Storage.PersistantPath = dir_ + "/persist";
    // No motion host listens here: the surface watch's subscription keeps redialling.
    e.ZeltoSettings.ZeltoSocketPath = dir_ + "/zelto.sock";
    // Port 0 lets the system pick a free port, so the actual one can be read only after the start,
    // and the client gets it then.
    module_->Start(0, e);
    client_.port = module_->Port();
  }
  // Opens every hold first: a print still blocked in the printer's hook, for instance after a
  // failed assertion, could not end, and the module could not be shut down. The module goes next,
  // and the folder last, when nothing uses its files any more.
  ~GCodePlayerModuleTest() override {
    {
      std::lock_guard lock(holdMu_);
      releaseAll_ = true;
    }
    holdCv_.notify_all();
    module_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Writes the job and returns its full path, replacing a file of the same name. The name may
  // contain a folder, as in "usb/job.gcode", which the caller must have created, since the stream
  // does not make it.
  std::string Job(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  // A job long enough to be steered while it runs. It holds at its lines "HOLD_1"
  // (line 101), "HOLD_2" (201) and "HOLD_3" (5101) until the test releases each: played
  // on the recording printer, it could otherwise end before a request reaches it.
  std::string LongJob() {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
      if (i == 100) text += "HOLD_1\n";
      if (i == 200) text += "HOLD_2\n";
      if (i == 5100) text += "HOLD_3\n";
      // X counts 0 to 99 and Y rises by one every hundred moves, both staying below 100: i = 12345
      // gives X45 Y23.
      text += common::Sprintf("G1 X%d Y%d F3000\n", i % 100, (i / 100) % 100);
    }
    // The hook runs on the printing side and blocks there, which is what stops the job at a hold.
    // It returns no error either way, so a hold line counts as accepted and the print goes on
    // after it.
    printer_->SetFailure([this](std::string_view line) -> std::optional<common::Error> {
      if (!line.starts_with("HOLD_")) return std::nullopt;
      const std::string hold(line);
      std::unique_lock lock(holdMu_);
      // Reports the arrival before waiting. Both sides share one condition variable but wait for
      // different things, so each change is announced with notify_all.
      held_.insert(hold);
      holdCv_.notify_all();
      // Checks a set rather than a signal, so a release that comes before the print reaches its
      // hold is not lost: the print then passes without stopping.
      holdCv_.wait(lock, [&] { return releaseAll_ || released_.contains(hold); });
      return std::nullopt;
    });
    return Job("long.gcode", text);
  }
  // Waits until the print holds at `hold`.
  bool AwaitHeld(const std::string& hold) {
    // An entry in `held_` stays after the release, so this also succeeds for a hold the print has
    // already passed. After 20 s it returns false, and the caller's assertion fails instead of
    // hanging.
    std::unique_lock lock(holdMu_);
    return holdCv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.contains(hold); });
  }
  void Release(const std::string& hold) {
    {
      std::lock_guard lock(holdMu_);
      released_.insert(hold);
    }
    holdCv_.notify_all();
  }
  Status Get() {
    // A failed request is recorded as a non-fatal failure and yields a default record, so callers
    // need no check of their own and a polling loop keeps going until its deadline.
    auto s = client_.GetStatus();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : Status{};
  }
  // Waits up to 20 s for the status to satisfy `pred`.
  bool WaitStatus(const std::function<bool(const Status&)>& pred) {
    // The predicate sees a fresh record about every 5 ms. A false return means that the deadline
    // passed, not that the state can no longer come.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (pred(Get())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // True as soon as nothing plays, which says nothing about events or notifications; tests that
  // need those wait for them through `Events` or `Notes`.
  bool WaitIdle() { return WaitStatus([](const Status& s) { return !s.is_playing; }); }
  // The closing task has written its events once the count is reached.
  std::vector<std::string> Events(std::size_t at_least) {
    // Returns a copy taken under the lock. On a timeout it returns what there is without failing,
    // so callers check the size before they index. With `at_least` 0 it is an immediate snapshot.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (events_.size() >= at_least || Clock::now() > deadline) return events_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The notifications, once there are `at_least` of them (the closing task posts each
  // after its end event), or after 20 s.
  std::vector<notification_manager::Notify> Notes(std::size_t at_least = 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (notes_.size() >= at_least || Clock::now() > deadline) return notes_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string dir_;
  std::shared_ptr<fs_streamer::FsStreamer> streamer_;
  hwdata::Printer model_ = rec::SimplePrinter();
  std::unique_ptr<rec::RecordingPrinter> printer_;
  // Shared by the module, the printer's services and the test, so tests can prepare a previous
  // print here and read directly what a start or an end has stored.
  storage::Storage store_;
  common::FakeClock clock_{common::FakeClock::WallTime(std::chrono::hours(24 * 365 * 50)), /*auto_advance=*/true};
  common::FakeClock tracker_clock_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<notification_manager::Notify> notes_;
  // The playback's own events and the file module's checksums (under mu_).
  std::vector<std::string> playback_events_;
  std::map<std::string, std::string> checksums_;
  metadata_analyzer::GCodeMetadata metadata_;
  // The USB drive's mount point, what a copy does instead of copying, the print cache
  // files removed (under mu_).
  std::string usb_;
  // Empty means that the file is really copied. Changed under `mu_`, because the copy runs on
  // another thread.
  std::function<common::Status()> copy_fault_;
  std::vector<std::string> deleted_;
  // The holds of the long job.
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  std::set<std::string> held_, released_;
  // Opens every hold at once, whatever its name; the destructor sets it.
  bool releaseAll_ = false;
  // Declared after the state its callbacks use: members are destroyed in reverse order, so that
  // state outlives the module even without the explicit reset.
  std::unique_ptr<GCodePlayerModule> module_;
  GCodePlayerApiClient client_;
};

TEST_F(GCodePlayerModuleTest, IdleStatusRecordHasExactlyTheIdleValues) {
  httplib::Client http("127.0.0.1", module_->Port());
  auto res = http.Post("/");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // Comparing parsed JSON ignores the order of the keys but fails on a missing or an extra one.
  // There is no `last_error` here: the idle record leaves the key out.
  EXPECT_EQ(common::Json::parse(res->body),
            common::Json::parse(R"({"is_playing":false,"is_busy":false,"reading_id":"","displayed_task_name":"",
              "is_paused":false,"text_explanation":"","last_exit_reason":0,"time_penalty":0,"is_recovering":false,
              "is_mrdq":false,"file_lost":false,"filament_used_mm":0.0,"speed_factor":1.0})"));
}

// Pause, resume and file retry need a playback and answer 400 without one. Cancel and speed mode
// succeed and do nothing, and `/start_last` answers 409 because no copy has failed.
TEST_F(GCodePlayerModuleTest, IdleRefusalsAndNoOps) {
  struct Case {
    std::string path;
    int code;
    std::string message;
  } cases[] = {
      {"/pause", 400, kNoPlayback},          {"/resume", 400, kNoPlayback},
      {"/retry_file", 400, kNoPlayback},     {"/cancel", 200, ""},
      {"/speed_mode", 200, ""},              {"/start_last", 409, kNoFailedCopy},
  };
  for (const auto& c : cases) {
    auto st = requests::GenericRequest(client_.port, c.path, "PUT", common::Json::object());
    EXPECT_EQ(CodeOf(st), c.code) << c.path;
    if (!st) {
      EXPECT_EQ(requests::CastToRequestError(st.error()).Message, c.message) << c.path;
    }
  }
  // An idle cancel must not leave the exit code of a cancelled print behind, nor write an end
  // event.
  EXPECT_EQ(Get().last_exit_reason, 0);
  EXPECT_TRUE(Events(0).empty());
}

TEST_F(GCodePlayerModuleTest, TheClientReadsTheSlipCheckHistory) {
  auto fresh = client_.GetFilamentSlipoutState();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->last_states, 255) << "no sample yet: the history as after a reset";
  EXPECT_EQ(common::Json(FilamentSlipoutState{163}).dump(), R"({"last_states":163})");
  EXPECT_FALSE(GCodePlayerApiClient{}.GetFilamentSlipoutState()) << "no module resolved";
}

TEST_F(GCodePlayerModuleTest, FinishedPrintWritesItsEventsNotificationAndLastTask) {
  const std::string path = Job("cube.gcode", "G1 X10 F3000\nG1 X20\n");
  ASSERT_TRUE(client_.StartPlayback(path));
  // The end event comes last, once the closing task has set the status: waiting for
  // "not playing" alone could see the status before the print began.
  auto events = Events(2);
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Event(kEventStartGCode, "cube.gcode"));
  EXPECT_TRUE(events[1].starts_with(common::Sprintf("%#x ", kEventFinished << 14))) << events[1];
  EXPECT_TRUE(events[1].ends_with(" м")) << events[1];
  EXPECT_EQ(store_.GetLastPrintPath().value_or(""), path);
  // The fallback is the opposite of the expected value, so a flag that was never stored fails here
  // as well.
  EXPECT_EQ(store_.GetPrintInProgress().value_or(true), false) << "the playback clears it at its end";
  const Status s = Get();
  EXPECT_EQ(s.last_exit_reason, 0);
  EXPECT_EQ(s.reading_id, "");
  EXPECT_EQ(s.displayed_task_name, "");

  auto notes = Notes(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Title, "Печать завершена");
  EXPECT_EQ(notes[0].SubTitle, "cube.gcode");
  EXPECT_EQ(notes[0].LedFX.FX, "breathing");
  EXPECT_EQ(notes[0].LedFX.FXData.BreatheStart, (led_manager::Color{0, 1, 0}));
  ASSERT_TRUE(notes[0].ResolveOptions);
  ASSERT_EQ(notes[0].ResolveOptions->size(), 2u);
  const auto& again = (*notes[0].ResolveOptions)[0];
  EXPECT_EQ(again.Title, "Повторить печать");
  ASSERT_TRUE(again.Action.starts_with("print_start:"));
  // "print_start:" has 12 characters, so the rest of the action is the start request as JSON. It
  // has to read back equal to the first request, since this text is all that the repeat button
  // carries.
  EXPECT_EQ(common::Json::parse(again.Action.substr(12)).get<StartPlayback>(), Req(path));
  EXPECT_EQ((*notes[0].ResolveOptions)[1].Action, "dismiss");
}

// Each request is sent while the print is blocked at a hold, so it is known to reach a running
// print. The cancel exit is code 1, which becomes event 42 and a yellow light, not an error.
TEST_F(GCodePlayerModuleTest, PauseResumeAndCancelSteerTheRunningPrint) {
  ASSERT_TRUE(client_.StartFromPrintlist("list-1", TaskOf("Корпус", LongJob())));
  ASSERT_TRUE(AwaitHeld("HOLD_1"));
  const Status printing = Get();
  EXPECT_FALSE(printing.reading_id.empty());
  EXPECT_EQ(printing.displayed_task_name, "Корпус");
  // The request returns while the print is still inside the hold. The pause is awaited only after
  // the release, since the print cannot act on it while it is blocked in the printer.
  ASSERT_TRUE(client_.SendPause());
  Release("HOLD_1");
  ASSERT_TRUE(WaitStatus([](const Status& s) { return s.is_paused; }));
  ASSERT_TRUE(client_.SendResume());
  ASSERT_TRUE(AwaitHeld("HOLD_2"));
  EXPECT_FALSE(Get().is_paused);
  ASSERT_TRUE(client_.SendCancel());
  Release("HOLD_2");
  auto events = Events(2);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Get().last_exit_reason, 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Event(kEventStartGCode, "Корпус"));
  EXPECT_TRUE(events[1].starts_with(common::Sprintf("%#x ", kEventStopped << 14))) << events[1];
  auto notes = Notes(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Title, "Печать остановлена");
  EXPECT_EQ(notes[0].LedFX.FXData.BreatheStart, (led_manager::Color{1, 1, 0}));
  // The list and the task name are stored beside the path, so that a repeated or recovered print
  // keeps its name.
  EXPECT_EQ(store_.GetLastPrintlist().value_or(""), "list-1");
  EXPECT_EQ(store_.GetLastPrintTaskName().value_or(""), "Корпус");
}

// Both requests race for the single playback: one gets 200, the other 451. The hold keeps the
// winner printing, so a third start that comes after both replies is refused as well.
TEST_F(GCodePlayerModuleTest, TwoConcurrentStartsStartOnePrint) {
  const std::string path = LongJob();
  std::atomic<int> ok{0}, refused{0};
  std::thread a([&] { (CodeOf(client_.StartPlayback(path)) == 200 ? ok : refused)++; });
  std::thread b([&] { (CodeOf(client_.StartPlayback(path)) == 451 ? refused : ok)++; });
  a.join();
  b.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 1);
  auto again = client_.StartPlayback(path);
  EXPECT_EQ(CodeOf(again), 451);
  EXPECT_EQ(requests::CastToRequestError(again.error()).Message, kAlreadyRunning);
  // A cancel before the start routine has run would be dropped with the other requests.
  ASSERT_TRUE(AwaitHeld("HOLD_1"));
  ASSERT_TRUE(client_.SendCancel());
  Release("HOLD_1");
  ASSERT_TRUE(WaitIdle());
  // The refused starts must leave no trace; a start event written before the check for a running
  // playback would make three.
  EXPECT_EQ(Events(2).size(), 2u) << "one start event and one end event";
}

TEST_F(GCodePlayerModuleTest, UnreadableStartBodyChangesNothing) {
  ASSERT_TRUE(store_.SetLastPrintPath("/media/usb0/previous.gcode"));
  ASSERT_TRUE(store_.SetPrintInProgress(false));
  // Cut-off JSON, an array in place of an object, and a path of the wrong type. They go out
  // through a plain HTTP client because the module's own client builds valid records. The body
  // must be read completely before the stored task is touched.
  for (const std::string body : {"{", "[1]", R"({"path": 5})"}) {
    httplib::Client http("127.0.0.1", module_->Port());
    auto res = http.Put("/start", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
  EXPECT_FALSE(Get().is_playing);
  EXPECT_EQ(store_.GetLastPrintPath().value_or(""), "/media/usb0/previous.gcode");
  EXPECT_EQ(store_.GetPrintInProgress().value_or(true), false);
  EXPECT_TRUE(Events(0).empty());
}

// A recovery plays a file other than the stored one, and yet the stored path, list and name must
// survive it unchanged, whether the recovery finishes or is cancelled as here.
TEST_F(GCodePlayerModuleTest, RecoveryStartKeepsTheStoredTask) {
  ASSERT_TRUE(store_.SetLastPrintPath("/storage/print_cache/part.gcode"));
  ASSERT_TRUE(store_.SetLastPrintlist("list-7"));
  ASSERT_TRUE(store_.SetLastPrintTaskName("Деталь"));
  playback::RecoveryPlan plan;
  plan.Mode = playback::kRecoveryModeModel;
  plan.StartLine = 5000;
  ASSERT_TRUE(client_.StartRecovery(LongJob(), plan));
  ASSERT_TRUE(AwaitHeld("HOLD_3"));
  // The request brings no name, so this one comes from the store; the path alone would give
  // "long.gcode".
  EXPECT_EQ(Get().displayed_task_name, "Деталь");
  ASSERT_TRUE(client_.SendCancel());
  Release("HOLD_3");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(store_.GetLastPrintPath().value_or(""), "/storage/print_cache/part.gcode");
  EXPECT_EQ(store_.GetLastPrintlist().value_or(""), "list-7");
  EXPECT_EQ(store_.GetLastPrintTaskName().value_or(""), "Деталь");
}

// A start of a job that cannot be opened as a regular file is refused with its
// preparation error, which the status reports too, before anything is stored or sent:
// the caller hears that nothing prints, and the interrupted print's restore point and
// its power-loss record stay.
TEST_F(GCodePlayerModuleTest, AJobThatCannotBeOpenedLeavesTheInterruptedPrintAsItWas) {
  const std::string interrupted = Job("interrupted.gcode", "G1 X1 F3000\n");
  std::filesystem::create_directories(dir_ + "/persist");
  ASSERT_TRUE(power_restore::RememberJob(dir_ + "/persist", interrupted));
  const auto record = power_restore::RecalledJob(dir_ + "/persist");
  ASSERT_TRUE(record);
  ASSERT_TRUE(store_.SaveCurrentLayer(12));
  ASSERT_TRUE(store_.SetPrintInProgress(true));
  ASSERT_TRUE(store_.SetLastPrintPath(interrupted));
  struct Case {
    const char* name;
    std::string path;
    int code;
  };
  // The NUL case passes its length of 3, because a plain literal would end at the NUL and add
  // nothing to the path. The long name exceeds what a file system accepts, so opening it fails for
  // a reason other than a missing file: 400, not 404.
  const Case cases[] = {
      {"a missing file", dir_ + "/missing.gcode", 404},
      {"a folder", dir_, 400},
      // Cut at its NUL the path would name the interrupted job itself.
      {"a NUL in the path", interrupted + std::string("\0.x", 3), 400},
      {"a 4 KB name", dir_ + "/" + std::string(4096, 'n') + ".gcode", 400},
  };
  // The cases run one after another on the same stored state, so a refusal that changed anything
  // would show in its own case and in the ones after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = client_.StartPlayback(c.path);
    ASSERT_FALSE(started) << "a start that cannot begin was acknowledged";
    EXPECT_EQ(CodeOf(started), c.code);
    const Status s = Get();
    EXPECT_EQ(requests::CastToRequestError(started.error()).Message, s.last_error);
    EXPECT_FALSE(s.is_playing);
    EXPECT_EQ(s.last_exit_reason, c.code);
    EXPECT_FALSE(s.last_error.empty());
    EXPECT_EQ(store_.GetCurrentLayer(), 12);
    EXPECT_EQ(store_.GetPrintInProgress().value_or(false), true);
    EXPECT_EQ(store_.GetLastPrintPath().value_or(""), interrupted);
    // A lost record falls back to an empty reference, which differs from the saved one, so
    // deletion is caught as well as change.
    EXPECT_EQ(power_restore::RecalledJob(dir_ + "/persist").value_or(power_restore::JobReference{}), *record);
  }
  EXPECT_TRUE(Events(0).empty()) << "no start event";
  EXPECT_EQ(printer_->Events(), rec::Events{}) << "nothing reached the motion host";
}

// A new start withdraws the previous print's restore point and names its job before it
// is acknowledged, long before its start routine runs; a copy moves the record with it.
TEST_F(GCodePlayerModuleTest, ANewStartWithdrawsTheOldRestorePointBeforeItIsAcknowledged) {
  const std::string old_job = Job("old.gcode", "G1 X1 F3000\n");
  std::filesystem::create_directories(dir_ + "/persist");
  ASSERT_TRUE(power_restore::RememberJob(dir_ + "/persist", old_job));
  ASSERT_TRUE(store_.SaveCurrentLayer(12));
  ASSERT_TRUE(store_.SetLastPrintPath(old_job));
  std::filesystem::create_directories(dir_ + "/usb");
  const std::string job = Job("usb/new.gcode", "G1 X1 F3000\nG1 X2\n");
  // The copy waits until the test has looked: the start routine comes after it.
  std::promise<void> looked;
  // A shared future, because std::function needs a copyable callable and a plain future can only
  // be moved. Should an assertion end the test early, the promise's destructor makes the state
  // ready, so the copy does not wait for ever.
  std::shared_future<void> go = looked.get_future().share();
  {
    std::lock_guard lock(mu_);
    usb_ = dir_ + "/usb";
    copy_fault_ = [go] {
      go.wait();
      return common::Ok();
    };
  }
  // Returns while the copy is still blocked, so the checks up to `set_value` see exactly what was
  // stored before the acknowledgement: layer 0 instead of 12, and the new job's path.
  ASSERT_TRUE(client_.StartPlaybackWithCopy(job, true));
  EXPECT_EQ(store_.GetCurrentLayer(), 0);
  EXPECT_EQ(store_.GetLastPrintPath().value_or(""), job);
  auto record = power_restore::RecalledJob(dir_ + "/persist");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->path, job);
  EXPECT_TRUE(power_restore::NamesPrint(*record, job));
  looked.set_value();
  ASSERT_TRUE(WaitIdle());
  const std::string copy = store_.GetLastPrintPath().value_or("");
  EXPECT_NE(copy, job);
  record = power_restore::RecalledJob(dir_ + "/persist");
  ASSERT_TRUE(record);
  // The record keeps the path on the drive even after the move; that it also belongs to the copy
  // is seen through `NamesPrint`, not through `path`.
  EXPECT_EQ(record->path, job);
  EXPECT_TRUE(power_restore::NamesPrint(*record, copy)) << "the record follows the print to its copy";
}

TEST_F(GCodePlayerModuleTest, ErrorExitIsEvent41WithASolidWhiteLight) {
  // A line the printer refuses ends the playback with an error code.
  printer_->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("G1 X5")) return common::Error("the printer refuses the move");
    return std::nullopt;
  });
  ASSERT_TRUE(client_.StartPlayback(Job("refused.gcode", "G1 X5 F3000\n")));
  ASSERT_TRUE(WaitIdle());
  // The code's value is left open; what counts is that it is neither 0 nor 1, which the event 41
  // below confirms.
  EXPECT_NE(Get().last_exit_reason, 0);
  auto events = Events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].starts_with(common::Sprintf("%#x ", kEventFailed << 14))) << events[1];
  auto notes = Notes(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Title, "Печать завершена с ошибкой");
  EXPECT_EQ(notes[0].LedFX.FX, "solid");
  EXPECT_EQ(notes[0].LedFX.FXData.SolidColor, (led_manager::Color{1, 1, 1}));
}

// A slicer job whose header never ends never printed: the print failed, with the
// failure's event and notification, not "finished".
TEST_F(GCodePlayerModuleTest, ASlicerJobWhoseHeaderNeverEndsFailsToStart) {
  // Set before the start, since the metadata callback reads it without a lock. The provider and
  // the filled `Meridan` part make this a slicer job, whose three lines run out before the header
  // is complete.
  metadata_.Provider = metadata_analyzer::kProviderMeridan;
  metadata_.Meridan.emplace();
  metadata_.Meridan->IsMeridanX2 = true;
  ASSERT_TRUE(client_.StartPlayback(Job("part.mrdq", "G28\nT10\nG1 X10\n")));
  auto events = Events(2);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Get().last_exit_reason, playback::kExitHeaderUnfinished);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].starts_with(common::Sprintf("%#x ", kEventFailed << 14))) << events[1];
  auto notes = Notes(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Title, "Печать завершена с ошибкой");
}

TEST_F(GCodePlayerModuleTest, NoNotificationWhenTheStartAsksForNone) {
  StartPlayback req = Req(Job("a.gcode", "G1 X1\n"));
  req.DisablePostprintNotify = true;
  ASSERT_TRUE(client_.StartPlaybackFromPayload(req));
  ASSERT_TRUE(WaitIdle());
  // The flag silences the notification alone; the start and end events are still written.
  EXPECT_EQ(Events(2).size(), 2u);
  EXPECT_TRUE(Notes().empty());
}

TEST_F(GCodePlayerModuleTest, ZOffsetStepsAreBoundedAndStored) {
  ASSERT_TRUE(store_.SaveZOffset(0.1));
  httplib::Client http("127.0.0.1", module_->Port());
  struct Case {
    // The rows run in order on one stored offset, so each depends on those before it: 0.1 + 0.01 =
    // 0.11, then three steps of 0.5 reach 1.61. A fourth would make 2.11 and is refused, leaving
    // 1.61. A body without a value succeeds and changes nothing.
    std::string body;
    int code;
    double stored;  // the stored offset afterwards
  } cases[] = {
      {R"({"value":0.01})", 200, 0.11},
      {R"({})", 200, 0.11},
      {"not json", 400, 0.11},
      {R"({"value":"up"})", 400, 0.11},
      {R"({"value":-50})", 400, 0.11},  // one step into the part is refused whole
      {R"({"value":0.5})", 200, 0.61},
      {R"({"value":0.5})", 200, 1.11},
      {R"({"value":0.5})", 200, 1.61},
      {R"({"value":0.5})", 400, 1.61},  // past the total bound
      {R"({"value":-0.5})", 200, 1.11},
  };
  for (const auto& c : cases) {
    auto res = http.Post("/playback_modifiers/z_offset", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.code) << c.body;
    EXPECT_NEAR(store_.GetZOffset(), c.stored, 1e-9) << c.body;
  }
}

TEST_F(GCodePlayerModuleTest, ZOffsetOfARunningPrintReachesThePrinterAsRelativeMoves) {
  // The print holds at its fan line until both adjustments are in.
  std::atomic<bool> held{false}, release{false};
  printer_->SetFailure([&](std::string_view line) -> std::optional<common::Error> {
    if (line.find("M106") != std::string_view::npos) {
      held = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  });
  ASSERT_TRUE(client_.StartPlayback(Job("z.gcode", "G1 X1 F3000\nM106 S255\nG1 X2\nG1 X3\nG1 X4\n")));
  // The record is ignored; the helper serves here as a polling loop with a deadline.
  ASSERT_TRUE(WaitStatus([&](const Status&) { return held.load(); }));
  ASSERT_TRUE(client_.SendZOffsetAdjust(0.01));
  ASSERT_TRUE(client_.SendZOffsetAdjust(0.01));
  release = true;
  // Each adjustment reaches the printer before some later job command, as a relative
  // Z move at 600 mm/min; two that arrive before the same command make one move.
  const auto moved = [&] {
    // Adds up the Z moves found in the printer's recording: "line: G0 Z0.020000 F600.000000" adds
    // 0.02. The limit of one adjustment step leaves out the larger lift at the end of the print.
    double sum = 0;
    for (const auto& e : printer_->Events()) {
      double z = 0;
      // The end routine lifts the head at the same speed, by more than any adjustment.
      if (std::sscanf(e.c_str(), "line: G0 Z%lf F600.000000", &z) == 1 && std::abs(z) <= playback::kMaxZOffsetStep) sum += z;
    }
    return sum;
  };
  ASSERT_TRUE(WaitIdle());
  EXPECT_NEAR(moved(), 0.02, 1e-9);
  std::size_t moves = 0;
  // Each comparison adds 0 or 1. The sum alone would not show the merging, since two moves of 0.01
  // also make 0.02.
  for (const auto& e : printer_->Events()) moves += e == "line: G0 Z0.020000 F600.000000";
  EXPECT_EQ(moves, 1u) << "both adjustments make one move";
}

TEST_F(GCodePlayerModuleTest, PrintParametersOfARunningJobThroughTheRoutes) {
  httplib::Client http("127.0.0.1", module_->Port());
  auto before = client_.GetPrintParameters();
  ASSERT_FALSE(before);
  EXPECT_EQ(requests::CastToRequestError(before.error()).InitialCode, 409);
  EXPECT_EQ(requests::CastToRequestError(before.error()).Message, playback::kPlaybackNotActive);

  ASSERT_TRUE(client_.StartPlayback(LongJob()));
  ASSERT_TRUE(AwaitHeld("HOLD_1"));
  // Text that is not JSON, a word as value, a fraction, and a number as id: all get 400 with the
  // same message, unlike a well-formed value out of range, whose refusal names the range.
  for (const char* body : {"not json", R"({"id":"speed","value":"fast"})", R"({"id":"speed","value":1.5})",
                           R"({"id":7,"value":100})"}) {
    auto res = http.Post("/playback_modifiers/print_parameters", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_NE(res->body.find(playback::kInvalidPrintParameterRequest), std::string::npos) << res->body;
  }
  const auto refused = client_.SetPrintParameter("speed", 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(requests::CastToRequestError(refused.error()).InitialCode, 400);
  EXPECT_EQ(requests::CastToRequestError(refused.error()).Message, "value 5 is out of range 10..1000");
  ASSERT_TRUE(client_.SetPrintParameter("speed", 150));
  // The value is in percent and the status gives a factor, so 150 reads as 1.5. It shows while the
  // print is still held, before another job line has run.
  EXPECT_TRUE(WaitStatus([](const Status& s) { return std::abs(s.speed_factor - 1.5) < 1e-9; }));
  auto list = client_.GetPrintParameters();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_FALSE(list->empty());
  EXPECT_EQ(list->front().id, "speed");
  EXPECT_EQ(list->front().value, 150);

  ASSERT_TRUE(client_.SendCancel());
  Release("HOLD_1");
  ASSERT_TRUE(WaitIdle());
  // After the print a change is refused with 409, as before the first one, although the list can
  // still be read.
  const auto after = client_.SetPrintParameter("speed", 100);
  ASSERT_FALSE(after);
  EXPECT_EQ(requests::CastToRequestError(after.error()).InitialCode, 409);
  EXPECT_TRUE(client_.GetPrintParameters()) << "the last job's parameters stay listed";
}

TEST(DisplayedTaskName, FromTheListOrThePath) {
  // The task name counts only with a list that is not blank: a list of one space falls back to the
  // path. A trailing slash is dropped, so "/media/usb0/dir/" gives "dir"; an empty path gives "."
  // and slashes alone give "/".
  struct Case {
    StartPlayback req;
    std::string want;
  } cases[] = {
      {Req("/media/usb0/dir/b.gcode", "l", "Имя"), "Имя"},
      {Req("/media/usb0/dir/b.gcode", "", "Имя"), "b.gcode"},
      {Req("/media/usb0/dir/b.gcode", " ", "Имя"), "b.gcode"},
      {Req("/media/usb0/dir/"), "dir"},
      {Req(""), "."},
      {Req("///"), "/"},
      {Req("b.gcode"), "b.gcode"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayedTaskName(c.req), c.want) << c.req.Path;
}

TEST(StartEventNumber, SlicerJobsBy_mrdq) {
  // The space after the extension must not hide a slicer job. "mrd" is shorter than the extension
  // itself, so the test of the ending has to cope with that.
  EXPECT_EQ(StartEventNumber("/a/b.mrdq "), kEventStartMrdq);
  EXPECT_EQ(StartEventNumber("/a/b.gcode"), kEventStartGCode);
  EXPECT_EQ(StartEventNumber("mrd"), kEventStartGCode);
  EXPECT_EQ(EndEventNumber(0), kEventFinished);
  EXPECT_EQ(EndEventNumber(1), kEventStopped);
  EXPECT_EQ(EndEventNumber(400), kEventFailed);
}

// An empty list and an empty name produce no keys, while the end routine flag is written even when
// it is false.
TEST(GCodePlayerApiClient, StartRecordLeavesOutEmptyKeys) {
  EXPECT_EQ(common::Json(Req("/a.gcode")),
            common::Json::parse(R"({"path":"/a.gcode","disable_end_routinez":false})"));
}

TEST(GCodePlayerApiClient, PrintlistArgumentsAreCheckedBeforeAnyRequest) {
  GCodePlayerApiClient client;  // port 0: any request would fail with a transport error
  // Spaces alone count as empty. Each call has one bad argument and one good one, and the exact
  // message shows that the argument check answered, not the failing transport.
  auto blank = client.StartFromPrintlist("  ", TaskOf("", "/a.gcode"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "printlist is empty");
  auto no_path = client.StartFromPrintlist("list", TaskOf("", " "));
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().Message(), "printlist task path is empty");
  EXPECT_FALSE(client.GetStatus());
}

}  // namespace
}  // namespace varnod::modules::gcode_player

namespace varnod::modules::gcode_player {
namespace {

TEST_F(GCodePlayerModuleTest, ALostFileRefusesResumeAndTakesOnlyAReplacementWithItsChecksum) {
  // The job's metadata counts more lines than the file holds when the print starts.
  metadata_.LinesTotal = 6;
  metadata_.Checksum = "sum-A";
  const std::string job = Job("job.gcode", "G1 X1 F3000\nG1 X2\nG1 X3\n");
  const std::string other = Job("other.gcode", "G1 X1 F3000\n");
  {
    std::lock_guard lock(mu_);
    checksums_[other] = "sum-B";
  }
  ASSERT_TRUE(client_.StartPlayback(job));
  ASSERT_TRUE(WaitStatus([](const Status& s) { return s.file_lost && s.is_paused; }));
  EXPECT_EQ(Get().text_explanation, playback::kFileUnavailableText);

  // With the file lost, a resume has nothing to read on from and is refused; the way on is a file
  // retry, after which the print continues by itself.
  auto refused = client_.SendResume();
  EXPECT_EQ(CodeOf(refused), 409);
  EXPECT_EQ(requests::CastToRequestError(refused.error()).Message, kFileUnavailable);
  // A refused replacement with "notify" writes the loss again with the refusal's text.
  refused = client_.RetryFileWithNotify(other, true);
  EXPECT_EQ(CodeOf(refused), 409);
  EXPECT_EQ(requests::CastToRequestError(refused.error()).Message, playback::kChecksumMismatch);
  const std::string again = common::Sprintf("%#x {\"file\":\"job.gcode\",\"reason\":\"%s\"}",
                                            playback::kFileLostEvent, playback::kChecksumMismatch);
  {
    std::lock_guard lock(mu_);
    // Exactly one, because the first loss was written with another reason. It is counted right
    // after the reply, so the event must be written before the request returns.
    EXPECT_EQ(std::count(playback_events_.begin(), playback_events_.end(), again), 1);
  }
  EXPECT_EQ(CodeOf(client_.RetryFile(other)), 409);
  EXPECT_TRUE(Get().file_lost);

  // The rest of the job arrives: the same file, checked again, prints to its end.
  std::ofstream(job, std::ios::app) << "G1 X4\nG1 X5\nG1 X6\n";
  {
    std::lock_guard lock(mu_);
    // Equal to the checksum in the job's metadata, which is what a replacement is measured
    // against; "sum-B" of the other file was refused for that reason.
    checksums_[job] = "sum-A";
  }
  // An empty path means the job's own file, which has grown to six lines meanwhile. The print goes
  // on to exit code 0 and clears `file_lost`.
  ASSERT_TRUE(client_.RetryFile(""));
  ASSERT_TRUE(WaitIdle());
  const Status done = Get();
  EXPECT_EQ(done.last_exit_reason, 0);
  EXPECT_FALSE(done.file_lost);
  EXPECT_EQ(Events(2).back(), Event(kEventFinished, "0 ч 0 м"));
}

}  // namespace
}  // namespace varnod::modules::gcode_player

namespace varnod::modules::gcode_player {
namespace {

TEST_F(GCodePlayerModuleTest, AFailedCopyIsKeptForItsRetryAndAPrintedCopyIsRemoved) {
  std::filesystem::create_directories(dir_ + "/usb");
  const std::string job = Job("usb/job.gcode", "G1 X1 F3000\nG1 X2\n");
  {
    std::lock_guard lock(mu_);
    usb_ = dir_ + "/usb";
    // Fails with the code for lacking space, which the module must pass on as the exit reason
    // together with its text.
    copy_fault_ = [] { return common::Fail(requests::RequestError{507, "no space left on device", {}, nullptr}.ToError()); };
  }
  ASSERT_TRUE(client_.StartPlaybackWithCopy(job, true));
  ASSERT_TRUE(WaitIdle());
  Status s = Get();
  EXPECT_EQ(s.last_exit_reason, 507);
  EXPECT_EQ(s.last_error, "no space left on device");
  // A failed copy keeps the task open for a retry, so neither an end event nor a notification is
  // written.
  EXPECT_EQ(Events(1), (std::vector<std::string>{Event(kEventStartGCode, "job.gcode")})) << "no end event";
  EXPECT_TRUE(Notes().empty());

  // Started again from the drive, as the touchscreen does after a failed copy.
  ASSERT_TRUE(client_.StartLastPlayback(false));
  ASSERT_TRUE(WaitIdle());
  s = Get();
  EXPECT_EQ(s.last_exit_reason, 0);
  EXPECT_EQ(s.last_error, "");
  // One start event from the failed attempt, then a start and an end from this one.
  EXPECT_EQ(Events(3).back(), Event(kEventFinished, "0 ч 0 м"));
  EXPECT_EQ(CodeOf(client_.StartLastPlayback(false)), 409) << "only a failed copy is started again";

  // A copy that printed is removed with its metadata.
  {
    std::lock_guard lock(mu_);
    // An empty function makes the copy service really copy, so from here on a file appears in the
    // print cache.
    copy_fault_ = nullptr;
  }
  ASSERT_TRUE(client_.StartPlaybackWithCopy(job, true));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Get().last_exit_reason, 0);
  const std::string copy = store_.GetLastPrintPath().value_or("");
  // Searching backwards from position 0 can match only at the start, so this checks that the copy
  // lies in the print cache.
  EXPECT_EQ(copy.rfind(dir_ + "/persist/print_cache/", 0), 0u) << copy;
  EXPECT_EQ(Events(5).back(), Event(kEventFinished, "0 ч 0 м"));
  // The closing task removes the copy after the event and the notification.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // On a timeout the loop ends as well, and the comparison below then reports what was
      // missing.
      if (deleted_.size() >= 2 || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(mu_);
  // The order counts: first the copy, then its metadata file, named by adding ".metadata" to the
  // copy's full path.
  EXPECT_EQ(deleted_, (std::vector<std::string>{copy, copy + ".metadata"}));
}

}  // namespace
}  // namespace varnod::modules::gcode_player
