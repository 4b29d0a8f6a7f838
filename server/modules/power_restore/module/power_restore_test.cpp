#include "server/modules/power_restore/module/power_restore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/format.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/modframe/testing/log_capture.h"
#include "server/core/requests/request_error.h"
#include "server/modules/power_restore/api_client/power_restore_client.h"
#include "server/modules/power_restore/models/job_reference.h"
#include "server/modules/power_restore/models/lift_record.h"
#include "server/modules/zelto_gcode_queue/module/testing/fake_motion_host.h"

namespace varnod::modules::power_restore {
namespace {

using Frame = nlohmann::json;
using FakeMotionHost = zelto_gcode_queue::testing::FakeMotionHost;
using Clock = std::chrono::steady_clock;
using gcode_player::RecoveryPlan;

bool WaitFor(const std::function<bool()>& cond) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

Frame Dump(bool valid, int line) { return Frame{{"result", {{"valid", valid}, {"line_number", line}, {"address", 0}}}}; }
Frame ZeltoError(const std::string& message) { return Frame{{"error", {{"message", message}}}}; }

bool IsDumpRequest(const Frame& f) { return f.value("method", "") == "powerloss/get_dump"; }
bool IsMotorsOff(const Frame& f) { return f.dump().find("\"M84\"") != std::string::npos; }

std::string ErrorText(const common::Status& st) {
  return st ? "" : requests::CastToRequestError(st.error()).Message;
}

struct Stored {
  std::int64_t layer = 0;
  bool inProgress = false;
  std::string path;
};

class PowerRestoreTest : public ::testing::Test {
 protected:
  PowerRestoreTest() {
    char tmpl[] = "/tmp/power-restore-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~PowerRestoreTest() override {
    module_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartModule(const Stored& stored, std::function<std::optional<Frame>(const Frame&)> answer) {
    (void)store_.SaveCurrentLayer(stored.layer);
    (void)store_.SetPrintInProgress(stored.inProgress);
    (void)store_.SetLastPrintPath(stored.path);
    host_.SetAnswer([this, answer](const Frame& f) -> std::optional<Frame> {
      if (IsDumpRequest(f)) ++dumpRequests_;
      return answer(f);
    });
    PowerRestoreOptions o;
    o.store = &store_;
    o.retry_pause = std::chrono::milliseconds(20);
    o.dump_timeout = dumpTimeout_;
    o.start_playback = [this](const std::string& path, const RecoveryPlan& plan) -> common::Status {
      std::lock_guard lock(mu_);
      if (refuseStart_) return common::Fail(requests::RequestError{451, "There is already a playback running!", {}, nullptr}.ToError());
      started_.emplace_back(path, plan);
      // The print module stores a started print as in progress before it answers.
      (void)store_.SetPrintInProgress(true);
      return common::Ok();
    };
    o.usb_mounts = [this]() -> common::Result<usb_mounter::UsbMounts> { return mounts_; };
    o.tool_profile = [this](int tool) -> common::Result<material_profiles::Profile> {
      auto it = profiles_.find(tool);
      if (it == profiles_.end()) return common::Fail(common::Errorf("no cached profile for tool %d", tool));
      return it->second;
    };
    module_ = std::make_unique<PowerRestoreModule>(std::move(o));
    env::Environment e = env::TestingEnv();
    e.ZeltoSettings.ZeltoSocketPath = host_.path();
    e.Storage.PersistantPath = dir_;
    e.Printer = hwdata::PrinterFactories().at(14)();
    module_->Start(0, e);
    client_.port = module_->Port();
  }
  void StartReady(const Stored& stored, Frame dump) {
    StartModule(stored, [dump](const Frame& f) -> std::optional<Frame> {
      if (IsDumpRequest(f)) return std::optional<Frame>(std::in_place, dump);
      return std::nullopt;
    });
    ASSERT_TRUE(WaitFor([&] { return module_->PollingEnded(); }));
  }

  RestoreStatus Get() {
    auto s = client_.GetStatus();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : RestoreStatus{};
  }
  // The "M84" lines that the polling task sent; one that it sends reaches the motion
  // host.
  int MotorsOffFromPolling() {
    EXPECT_TRUE(WaitFor([&] { return module_->PollingEnded(); }));
    const int sent = module_->MotorsOffByPolling();
    if (sent > 0) {
      EXPECT_TRUE(WaitFor([&] {
        for (const auto& f : host_.Frames()) {
          if (IsMotorsOff(f)) return true;
        }
        return false;
      }));
    }
    return sent;
  }

  std::string Job(const std::string& relative, const std::string& text) {
    const std::string path = dir_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  std::vector<std::pair<std::string, RecoveryPlan>> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  std::string dir_;
  storage::Storage store_;
  FakeMotionHost host_;
  std::atomic<int> dumpRequests_{0};
  std::mutex mu_;
  std::vector<std::pair<std::string, RecoveryPlan>> started_;
  bool refuseStart_ = false;
  std::chrono::milliseconds dumpTimeout_{3000};
  std::atomic<bool> released_{false};
  usb_mounter::UsbMounts mounts_;
  std::map<int, material_profiles::Profile> profiles_;
  std::unique_ptr<PowerRestoreModule> module_;
  PowerRestoreApiClient client_;
};

TEST_F(PowerRestoreTest, DumpPollDecidesTheOffers) {
  struct Case {
    const char* name;
    Stored stored;
    Frame reply;
    RestoreStatus want;
    int motorsOff;
  };
  const std::vector<Case> cases = {
      {"no interrupted layer, invalid dump", {0, false, "/x"}, Dump(false, 0), {false, false, true}, 1},
      {"layer 12 in progress, valid dump", {12, true, "/x"}, Dump(true, 345), {true, true, true}, 0},
      {"layer 12, invalid dump", {12, true, "/x"}, Dump(false, 0), {true, false, true}, 0},
      {"valid dump without a line", {12, true, "/x"}, Dump(true, 0), {true, false, true}, 0},
      {"valid dump, print not in progress", {12, false, "/x"}, Dump(true, 345), {true, false, true}, 0},
      {"no power-loss endpoint: ready, no M84",
       {0, false, "/x"},
       ZeltoError("No registered callback for path 'powerloss/get_dump'"),
       {false, false, true},
       0},
      {"corrupt dump: ready, no M84", {0, false, "/x"}, ZeltoError("Corrupt powerloss dump: bad crc"), {false, false, true}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Clear();
    StartReady(c.stored, c.reply);
    EXPECT_EQ(Get(), c.want);
    EXPECT_EQ(MotorsOffFromPolling(), c.motorsOff);
    module_.reset();
  }
}

// A layer is offered only with the print that stored it: the print module's record of
// the job names it. The store may hold the previous job's layer beside a new job's path
// when the server stops while a start is being recorded.
TEST_F(PowerRestoreTest, ARestoreIsOfferedOnlyForThePrintTheRecordNames) {
  const std::string job = Job("jobs/b.gcode", "M532 L12\nG1 X1\n");
  const std::string other = Job("jobs/a.gcode", "M532 L12\nG1 X2\n");
  const std::string record = dir_ + "/" + kJobReferenceFile;
  const auto write = [&](const std::string& text) { std::ofstream(record, std::ios::trunc) << text; };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string stored;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"the record names the stored print", [&] { ASSERT_TRUE(RememberJob(dir_, job)); }, job, true},
      {"the record names another job", [&] { ASSERT_TRUE(RememberJob(dir_, other)); }, job, false},
      {"the record follows the print to another file",
       [&] {
         ASSERT_TRUE(RememberJob(dir_, other));
         ASSERT_TRUE(MovePrint(dir_, job));
       },
       job, true},
      {"an older record names the job by its path", [&] { write(R"({"path":")" + job + R"(","size":1,"mtime_ns":2})"); },
       job, true},
      {"an older record and the job's copy in the print cache",
       [&] { write(R"({"path":"/media/usb0/b.gcode","size":1,"mtime_ns":2})"); }, dir_ + "/print_cache/k3x9_b.gcode",
       true},
      {"an older record of another job", [&] { write(R"({"path":")" + other + R"(","size":1,"mtime_ns":2})"); }, job,
       false},
      {"no record: the store as it stands", [] {}, job, true},
      {"a record that does not read", [&] { write("{\"path\": 5}"); }, job, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    host_.Clear();
    c.setup();
    StartReady({12, true, c.stored}, Dump(true, 5));
    EXPECT_EQ(Get(), (RestoreStatus{c.offered, c.offered, true}));
    EXPECT_EQ(MotorsOffFromPolling(), c.offered ? 0 : 1) << "nothing to restore: the motors go off";
    if (!c.offered) {
      EXPECT_EQ(ErrorText(client_.RestoreFromLayer()), kLayerUnavailable);
      EXPECT_EQ(ErrorText(client_.RestoreFromModel()), kModelUnavailable);
    }
    module_.reset();
  }
  EXPECT_TRUE(Started().empty());
}

TEST_F(PowerRestoreTest, OtherMotionHostErrorsKeepPollingUntilADumpArrives) {
  std::atomic<bool> healthy{false};
  StartModule({12, true, "/x"}, [&](const Frame& f) -> std::optional<Frame> {
    if (!IsDumpRequest(f)) return std::nullopt;
    return std::optional<Frame>(std::in_place, healthy ? Dump(true, 77) : ZeltoError("Printer is not ready"));
  });
  ASSERT_TRUE(WaitFor([&] { return dumpRequests_ >= 3; }));
  const RestoreStatus waiting = Get();
  EXPECT_FALSE(waiting.is_ready);
  EXPECT_TRUE(waiting.from_layer);
  EXPECT_FALSE(waiting.from_model);
  healthy = true;
  ASSERT_TRUE(WaitFor([&] { return Get().is_ready; }));
  EXPECT_EQ(Get(), (RestoreStatus{true, true, true}));
}

TEST_F(PowerRestoreTest, AMotionHostThatDoesNotAnswerInTimeEndsThePollWithoutM84) {
  dumpTimeout_ = std::chrono::milliseconds(50);
  StartModule({0, false, "/x"}, [this](const Frame& f) -> std::optional<Frame> {
    if (!IsDumpRequest(f)) return std::nullopt;
    WaitFor([this] { return released_.load(); });  // the answer comes only after the test looked
    return std::optional<Frame>(std::in_place, Dump(false, 0));
  });
  ASSERT_TRUE(WaitFor([&] { return module_->PollingEnded(); }));
  released_ = true;
  EXPECT_EQ(Get(), (RestoreStatus{false, false, true}));
  EXPECT_EQ(module_->MotorsOffByPolling(), 0);
}

// The user's decline is kept: the restore point goes, so the print is not offered again
// at the next start, also when it was a print that ended with an error (which keeps its
// layer and is no longer in progress).
TEST_F(PowerRestoreTest, ADeclinedRestoreIsNotOfferedAgain) {
  for (const bool inProgress : {true, false}) {
    SCOPED_TRACE(inProgress ? "cut by the power loss" : "ended with an error");
    host_.Clear();
    StartReady({12, inProgress, "/x"}, Dump(true, 5));
    EXPECT_EQ(Get(), (RestoreStatus{true, inProgress, true}));
    ASSERT_TRUE(client_.Discard());
    EXPECT_EQ(Get(), (RestoreStatus{false, false, true}));
    EXPECT_EQ(store_.GetCurrentLayer(), 0);
    // No print waits any more: the slicer link takes a re-sent task of it again.
    EXPECT_FALSE(store_.GetPrintInProgress().value_or(true));
    module_.reset();

    // The next start of the server finds nothing to restore, and says no print waits.
    host_.Clear();
    StartReady({store_.GetCurrentLayer(), inProgress, "/x"}, Dump(true, 5));
    EXPECT_EQ(Get(), (RestoreStatus{false, false, true}));
    EXPECT_EQ(MotorsOffFromPolling(), 1);
    EXPECT_FALSE(store_.GetPrintInProgress().value_or(true));
    module_.reset();
  }

  // A print started since the server found the interrupted one is not the one declined:
  // its own layer stays.
  StartReady({12, true, "/x"}, Dump(true, 5));
  (void)store_.SaveCurrentLayer(0);
  (void)store_.SetLastPrintPath("/y");
  (void)store_.SaveCurrentLayer(4);
  ASSERT_TRUE(client_.Discard());
  EXPECT_EQ(store_.GetCurrentLayer(), 4);
}

// A restored print that failed some layers on is offered again; the user's no to that
// offer is kept like the first one, whatever layer the print reached. A new print of the
// same job started since is not the one declined.
TEST_F(PowerRestoreTest, ADeclineOfARestoredPrintThatFailedLaterIsKept) {
  const std::string job = Job("jobs/a.gcode", "M532 L12 Z2.4\nG1 X1\nM532 L13 Z2.6\nG1 X2\nM532 L14 Z2.8\nG1 X3\n");
  ASSERT_TRUE(RememberJob(dir_, job));
  StartReady({12, true, job}, Dump(false, 0));
  ASSERT_TRUE(client_.RestoreFromLayer());
  // The restored print failed on layer 14: its layer stays, it is no longer in progress.
  (void)store_.SaveCurrentLayer(14);
  (void)store_.SetPrintInProgress(false);
  EXPECT_EQ(Get(), (RestoreStatus{true, false, true}));
  ASSERT_TRUE(client_.Discard());
  EXPECT_EQ(store_.GetCurrentLayer(), 0) << "the no is kept";
  EXPECT_EQ(Get(), (RestoreStatus{false, false, true}));
  module_.reset();

  // A new print of the job, started since the server found the interrupted one, keeps
  // its own layer.
  host_.Clear();
  (void)store_.SaveCurrentLayer(12);
  StartReady({12, true, job}, Dump(false, 0));
  ASSERT_TRUE(RememberJob(dir_, job));
  (void)store_.SaveCurrentLayer(13);
  ASSERT_TRUE(client_.Discard());
  EXPECT_EQ(store_.GetCurrentLayer(), 13);
}

TEST_F(PowerRestoreTest, LayerRestoreStartsThePlaybackOnceAndSwapsInvertedTools) {
  const std::string job = Job("jobs/a.gcode", "M104 S210\nM140 S60\nG1 X5 Y6 Z0.2\nM532 L2 Z0.4\nG1 X9\nM532 L3 Z0.6\nG1 X1\n");
  (void)store_.SetToolhead0InvertedState(true);
  StartReady({3, true, job}, Dump(false, 0));
  ASSERT_TRUE(client_.RestoreFromLayer());
  const auto started = Started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, job);
  RecoveryPlan want;
  want.Mode = "layer";
  want.StartLine = 7;
  want.Layer = 3;
  want.LayerZ = 0.4;  // layer 3 is printed on the top of layer 2
  want.Position = {9, 6, 0.6, 0};
  want.ToolTemperatures = {{1, 210}};  // tool 0 of the job prints on tool 1
  want.BedTemperature = 60;
  want.AbsoluteXYZ = want.AbsoluteE = true;
  EXPECT_EQ(started[0].second, want);

  EXPECT_EQ(Get(), (RestoreStatus{false, false, true}));
  EXPECT_EQ(ErrorText(client_.RestoreFromLayer()), kLayerUnavailable);
  EXPECT_EQ(ErrorText(client_.RestoreFromModel()), kModelUnavailable);
  EXPECT_EQ(Started().size(), 1u);
}

// While a restored print runs the module stays ready (the touchscreen waits for that at
// its start) and offers nothing. Once that print has failed (it keeps its layer and is no
// longer in progress) its layer restore is offered again, its model restore not; after a
// print that ran to its end (or was cancelled) nothing is.
TEST_F(PowerRestoreTest, ARestoredPrintKeepsTheModuleReadyAndAFailedOneIsOfferedAgain) {
  const std::string job = Job("jobs/a.gcode", "M104 S210\nM532 L2\nG1 X9\nM532 L3\nG1 X1\n");
  StartReady({3, true, job}, Dump(true, 5));
  ASSERT_TRUE(client_.RestoreFromModel());
  EXPECT_EQ(Get(), (RestoreStatus{false, false, true}));
  EXPECT_EQ(ErrorText(client_.RestoreFromLayer()), kLayerUnavailable);

  // It fails at once (a homing error): the layer restore is possible again.
  (void)store_.SetPrintInProgress(false);
  EXPECT_EQ(Get(), (RestoreStatus{true, false, true}));
  EXPECT_EQ(ErrorText(client_.RestoreFromModel()), kModelUnavailable);
  ASSERT_TRUE(client_.RestoreFromLayer());
  ASSERT_EQ(Started().size(), 2u);
  EXPECT_EQ(Started()[1].second.Mode, "layer");
  EXPECT_EQ(Get(), (RestoreStatus{false, false, true}));

  // That one runs to its end, which resets the layer.
  (void)store_.SaveCurrentLayer(0);
  (void)store_.SetPrintInProgress(false);
  EXPECT_EQ(Get(), (RestoreStatus{false, false, true}));
}

// A restore asked for before the dump has been read (the layer restore is already
// possible then) leaves the module ready once the read is done.
TEST_F(PowerRestoreTest, ARestoreBeforeTheDumpIsReadLeavesTheModuleReady) {
  const std::string job = Job("jobs/a.gcode", "M532 L3\nG1 X1\n");
  StartModule({3, true, job}, [this](const Frame& f) -> std::optional<Frame> {
    if (!IsDumpRequest(f)) return std::nullopt;
    WaitFor([this] { return released_.load(); });
    return std::optional<Frame>(std::in_place, Dump(true, 2));
  });
  EXPECT_EQ(Get(), (RestoreStatus{true, false, false}));
  ASSERT_TRUE(client_.RestoreFromLayer());
  released_ = true;
  ASSERT_TRUE(WaitFor([&] { return module_->PollingEnded(); }));
  EXPECT_EQ(Get(), (RestoreStatus{false, false, true}));
}

// A job sliced again under its name after the cut is another job: the stored layer and
// line do not count its lines, so the restore is refused. The unchanged job restores.
TEST_F(PowerRestoreTest, AJobChangedAtItsPathIsNotRestored) {
  const std::string job = Job("jobs/a.gcode", "M104 S210\nM532 L2\nG1 X9\nM532 L3\nG1 X1\n");
  ASSERT_TRUE(RememberJob(dir_, job));
  StartReady({3, true, job}, Dump(true, 4));
  ASSERT_TRUE(client_.RestoreFromLayer());
  module_.reset();

  Job("jobs/a.gcode", "M104 S220\nM532 L2\nG1 X19\nM532 L3\nG1 X11\nM532 L4\n");
  for (const bool model : {false, true}) {
    StartReady({3, true, job}, Dump(true, 4));
    EXPECT_EQ(ErrorText(model ? client_.RestoreFromModel() : client_.RestoreFromLayer()),
              "the last print file has changed since the print was interrupted: " + job);
    module_.reset();
  }
  EXPECT_EQ(Started().size(), 1u);
}

// The plan carries what the scan rebuilt of a plain job: the end of an arc, the part fan
// and the job's speed factor.
TEST_F(PowerRestoreTest, ThePlanCarriesTheArcsEndTheFanAndTheSpeedFactor) {
  const std::string job = Job("jobs/a.gcode",
                              "M532 L1\nG1 X10 Y10 E1\nM106 S255\nM220 S90\nM532 L2\nG2 X20 Y20 I5 J5 E2\nG1 X21 E2.1\n");
  StartReady({2, true, job}, Dump(true, 7));
  ASSERT_TRUE(client_.RestoreFromModel());
  ASSERT_EQ(Started().size(), 1u);
  const RecoveryPlan plan = Started()[0].second;
  EXPECT_EQ(plan.Position, (gcode_player::playback::RecoveryPosition{20, 20, 0, 2}));
  EXPECT_EQ(plan.FanSpeed, 255);
  EXPECT_EQ(plan.SpeedFactor, 90);
}

// The printer's own lift at the cut (a pause's park) goes into the plan when the record
// is of the dump's line or of one after it (the lines between sent the motion host
// nothing); a nozzle on its way up or down stood nowhere known, and only the layer
// restore is offered. A record of a line before the dump's says nothing of the cut.
TEST_F(PowerRestoreTest, TheLiftAtTheCutGoesIntoThePlanAndANozzleOnItsWayOffersOnlyTheLayer) {
  const std::string job = Job("jobs/a.gcode", "M532 L2 Z0.6\nG1 X10 Y10 Z0.6 E1\nG1 X20 E2\nG1 X30 E3\n");
  struct Case {
    const char* name;
    std::optional<LiftRecord> record;
    std::string raw;  // written instead of the record when not empty
    bool from_model;
    double lift;
  };
  const std::vector<Case> cases = {
      {"no record", std::nullopt, "", true, 0},
      {"parked at the dump's line", LiftRecord{3, 3.0, 0.6}, "", true, 3},
      // Lines after the dump's that sent nothing; one of them changed the job's Z.
      {"parked at a later line", LiftRecord{4, 3.0, 0.8}, "", true, 3.2},
      {"parked at a line before the dump's", LiftRecord{2, 3.0, 0.6}, "", true, 0},
      {"on its way at the dump's line", LiftRecord{3, std::nullopt}, "", false, 0},
      {"on its way at a later line", LiftRecord{4, std::nullopt}, "", false, 0},
      {"on its way at a line before the dump's", LiftRecord{2, std::nullopt}, "", true, 0},
      {"a record that cannot be read", std::nullopt, "{\"line\": ", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)ForgetLift(dir_);
    if (c.record) {
      ASSERT_TRUE(RecordLift(dir_, *c.record));
    }
    if (!c.raw.empty()) std::ofstream(dir_ + "/" + kLiftRecordFile, std::ios::trunc) << c.raw;
    {
      std::lock_guard lock(mu_);
      started_.clear();
    }
    host_.Clear();
    StartReady({2, true, job}, Dump(true, 3));
    EXPECT_EQ(Get(), (RestoreStatus{true, c.from_model, true}));
    const auto st = client_.RestoreFromModel();
    EXPECT_EQ(static_cast<bool>(st), c.from_model);
    if (c.from_model) {
      ASSERT_EQ(Started().size(), 1u);
      EXPECT_EQ(Started()[0].second.StartLine, 3u);
      EXPECT_NEAR(Started()[0].second.ZLift, c.lift, 1e-9);
    } else {
      EXPECT_EQ(ErrorText(st), kModelUnavailable);
      EXPECT_TRUE(Started().empty());
      EXPECT_TRUE(client_.RestoreFromLayer()) << "the layer restore still runs";
    }
    module_.reset();
  }
}

// Every status read looks at the lift record: one that cannot be read is logged once,
// not at every poll.
TEST_F(PowerRestoreTest, AnUnreadableLiftRecordIsLoggedOnceHoweverOftenTheStatusIsRead) {
  const std::string job = Job("jobs/a.gcode", "M532 L2 Z0.6\nG1 X10 Y10 Z0.6 E1\nG1 X20 E2\nG1 X30 E3\n");
  modframe::testing::LogCapture log;
  std::ofstream(dir_ + "/" + kLiftRecordFile, std::ios::trunc) << "{\"line\": ";
  StartReady({2, true, job}, Dump(true, 3));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(), (RestoreStatus{true, false, true}));
  EXPECT_EQ(log.Count("the lift record cannot be read"), 1) << log.Text();
}

// A slicer job cut on a hopped travel goes back to the printing nozzle's hop, which the
// job's own lowering takes back; cut while a hop moved the nozzle, only the layer
// restore is offered. With tools 0 and 1 swapped the printing nozzle is the other one.
TEST_F(PowerRestoreTest, ASlicerJobsTravelHopAtTheCut) {
  material_profiles::Profile p0, p1;
  p0.ZHopMm = 0.3;
  p1.ZHopMm = 0.4;
  profiles_ = {{0, p0}, {1, p1}};
  const std::string job =
      Job("job.mrdq", "M532 L2 Z0.6\nG1 X10 Y10 Z0.6 E1\nG10 Z\nG0 X30\nG11 Z0.6\nG1 X40 E2\n");
  struct Case {
    const char* name;
    int line;
    bool inverted;
    bool from_model;
    double hop;
  };
  const std::vector<Case> cases = {
      {"on the hopped travel", 4, false, true, 0.3},
      {"on the hopped travel, tools swapped", 4, true, true, 0.4},
      {"the hop lifting", 3, false, false, 0},
      {"the hop lowering", 5, false, false, 0},
      {"lowered", 6, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store_.SetToolhead0InvertedState(c.inverted);
    {
      std::lock_guard lock(mu_);
      started_.clear();
    }
    host_.Clear();
    StartReady({2, true, job}, Dump(true, c.line));
    EXPECT_EQ(Get(), (RestoreStatus{true, c.from_model, true}));
    const auto st = client_.RestoreFromModel();
    ASSERT_EQ(static_cast<bool>(st), c.from_model) << ErrorText(st);
    if (c.from_model) {
      ASSERT_EQ(Started().size(), 1u);
      EXPECT_EQ(Started()[0].second.ZHop, c.hop);
      EXPECT_EQ(Started()[0].second.ZLift, 0);
    }
    module_.reset();
  }
}

TEST_F(PowerRestoreTest, ModelRestoreFindsTheLineOfALongJobFromItsSixteenBits) {
  std::string text;
  for (int n = 1; n <= 70500; ++n) text += n == 69000 ? "M532 L40 Z8\n" : common::Sprintf("G1 X%d\n", n);
  const std::string job = Job("big.gcode", text);
  StartReady({40, true, job}, Dump(true, 70123 & 0xFFFF));
  ASSERT_TRUE(client_.RestoreFromModel());
  const auto started = Started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].second.Mode, "model");
  EXPECT_EQ(started[0].second.StartLine, 70123u);
  EXPECT_EQ(started[0].second.Layer, 40);
  EXPECT_EQ(started[0].second.Position.X, 70122);
}

TEST_F(PowerRestoreTest, RestoreFailures) {
  struct Case {
    const char* name;
    std::string path;  // relative to the test directory; "" stores no path
    std::string text;  // the job; none when empty
    bool model;
    std::string want;  // the reply's message
  };
  const std::vector<Case> cases = {
      {"no stored path", "", "", false, kNoPrintPath},
      {"the stored path is a directory", "jobs", "", false, kPathNotFile},
      {"layer marker missing", "a.gcode", "G1 X1\nM532 L2\n", false, "recovery target was not found"},
      {"model line not in the layer", "a.gcode", "M532 L3\nG1 X1\n", true, "recovery target was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir_ + "/jobs");
    std::string path = c.path.empty() ? "" : dir_ + "/" + c.path;
    if (!c.text.empty()) path = Job(c.path, c.text);
    StartReady({3, true, path}, Dump(true, 9));
    EXPECT_EQ(ErrorText(c.model ? client_.RestoreFromModel() : client_.RestoreFromLayer()), c.want);
    module_.reset();
  }
  EXPECT_TRUE(Started().empty());

  // The print module's refusal comes back as its envelope's text, and the restore stays
  // possible.
  refuseStart_ = true;
  StartReady({2, true, Job("b.gcode", "M532 L2\nG1 X1\n")}, Dump(false, 0));
  const std::string refused = ErrorText(client_.RestoreFromLayer());
  EXPECT_NE(refused.find("There is already a playback running!"), std::string::npos) << refused;
  EXPECT_TRUE(Get().from_layer);
}

TEST_F(PowerRestoreTest, AJobGoneFromItsDriveIsFoundOnAnotherMountOnlyWhenItIsTheSameJob) {
  const std::string jobText = "M104 S215\nM532 L2\nG1 X3\n";
  const std::string original = dir_ + "/media/usb1/jobs/a.gcode";
  // The job as it was when the print started, recorded by the print module.
  Job("media/usb1/jobs/a.gcode", jobText);
  ASSERT_TRUE(RememberJob(dir_, original));
  const auto recorded = RecalledJob(dir_);
  ASSERT_TRUE(recorded);
  // The same drive now mounts as usb2: the file keeps its size and time.
  std::filesystem::create_directories(dir_ + "/media/usb2");
  std::filesystem::rename(dir_ + "/media/usb1/jobs", dir_ + "/media/usb2/jobs");
  mounts_.mounts = {{"/dev/sdb1", "sdb", "1", "usb2", dir_ + "/media/usb2"}};

  StartReady({2, true, original}, Dump(false, 0));
  ASSERT_TRUE(client_.RestoreFromLayer());
  ASSERT_EQ(Started().size(), 1u);
  EXPECT_EQ(Started()[0].first, dir_ + "/media/usb2/jobs/a.gcode");
  module_.reset();
  started_.clear();

  // Another job under the same relative path on another drive is not printed.
  Job("media/usb3/jobs/a.gcode", "M104 S180\nM532 L2\nG1 X300\n");
  std::filesystem::remove_all(dir_ + "/media/usb2");
  mounts_.mounts = {{"/dev/sdc1", "sdc", "1", "usb3", dir_ + "/media/usb3"}};
  StartReady({2, true, original}, Dump(false, 0));
  EXPECT_EQ(ErrorText(client_.RestoreFromLayer()),
            "the print file on another USB mount is not the interrupted job: " + dir_ + "/media/usb3/jobs/a.gcode");
  module_.reset();

  // Nothing on any mount: the error names the stored path.
  mounts_.mounts.clear();
  StartReady({2, true, original}, Dump(false, 0));
  EXPECT_EQ(ErrorText(client_.RestoreFromLayer()), "stat " + original + ": No such file or directory");
  module_.reset();

  // The same job on two partitions is refused as ambiguous.
  for (const char* part : {"usb4", "usb5"}) {
    const std::string copy = Job(std::string("media/") + part + "/jobs/a.gcode", jobText);
    std::filesystem::last_write_time(copy, std::filesystem::file_time_type::clock::from_sys(
                                               std::chrono::system_clock::time_point(
                                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                       std::chrono::nanoseconds(recorded->mtime_ns)))));
    mounts_.mounts.push_back({"/dev/sdd1", "sdd", "1", part, dir_ + "/media/" + part});
  }
  StartReady({2, true, original}, Dump(false, 0));
  EXPECT_EQ(ErrorText(client_.RestoreFromLayer()), "the last print file was found in several USB partitions: " +
                                                       dir_ + "/media/usb4/jobs/a.gcode, " + dir_ +
                                                       "/media/usb5/jobs/a.gcode");
  EXPECT_TRUE(Started().empty());
}

TEST_F(PowerRestoreTest, SlicerJobTemperaturesComeFromTheProfilesOfTheUsedTools) {
  material_profiles::Profile p0, p1;
  p0.FlExtruderTemp = 230, p0.ExtruderTemp = 220, p0.FlTableTemp = 70, p0.TableTemp = 65, p0.ChamberTemp = 45;
  p1.FlExtruderTemp = 250, p1.ExtruderTemp = 240, p1.FlTableTemp = 60, p1.TableTemp = 80, p1.ChamberTemp = 50;
  profiles_ = {{0, p0}, {1, p1}};
  struct Case {
    const char* name;
    std::string job;
    bool model;
    std::map<int, double> tools;
    double bed, chamber;
  };
  const std::vector<Case> cases = {
      // Line 4 lies before the first layer marker: the first-layer values.
      {"both tools, before the first layer", "M104 T0 S1\nM104 T1 S1\nM140 S1\nG1 X1\nM532 L1\nG1 X2\n", true,
       {{0, 230}, {1, 250}}, 60, 45},
      {"one tool, on layer 1", "M104 T1 S1\nM532 L1\nG1 X2\n", false, {{1, 240}}, 80, 50},
      {"no temperature command: every tool", "M532 L1\nG1 X2\n", false, {{0, 220}, {1, 240}}, 65, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    started_.clear();
    StartReady({1, true, Job("job.mrdq", c.job)}, Dump(true, 4));
    ASSERT_TRUE(c.model ? client_.RestoreFromModel() : client_.RestoreFromLayer());
    ASSERT_EQ(Started().size(), 1u);
    const RecoveryPlan plan = Started()[0].second;
    EXPECT_EQ(plan.ToolTemperatures, c.tools);
    EXPECT_EQ(plan.BedTemperature, c.bed);
    EXPECT_EQ(plan.ChamberTemperature, c.chamber);
    module_.reset();
  }
  profiles_.erase(1);
  StartReady({1, true, Job("job.mrdq", "M104 T1 S1\nM532 L1\nG1 X2\n")}, Dump(false, 0));
  EXPECT_EQ(ErrorText(client_.RestoreFromLayer()), "no cached profile for tool 1");
}

}  // namespace
}  // namespace varnod::modules::power_restore
