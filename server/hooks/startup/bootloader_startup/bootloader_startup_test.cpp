/*
 * Runs the start-up hook against a simulated board whose answers are set as named files. SetUp
 * describes a healthy board still in its bootloader; a test then changes the answers it is about,
 * builds the hook from Options() and calls OnStart on env_. Programs and events go to recording
 * callbacks instead of the system, and the clock is a fake one, so the checks can compare exact
 * log lines, command lines, events and elapsed times. Tests with several cases reuse one fixture
 * and must restore the board and clear the records themselves.
 */
#include "server/hooks/startup/bootloader_startup/bootloader_startup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "common/json.h"
#include "server/core/bootloader/test_util.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/testing/log_capture.h"
#include "server/modules/mileage/module/mileage_sync.h"

namespace varnod::hooks {
namespace {

using namespace std::chrono_literals;
using bootloader::testing::SimBoard;

using modframe::testing::LogCapture;

constexpr char kCpuId[] = "\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\xAB\xCD\xEF";
// Print head 1, XY 2, bed 3, electronics 4, assembly 5, dryer 6.
constexpr char kBootRecord[] =
    R"({"state":"ok","serial":"SN-0042","mileage":12.5,"print_time":3600,"printer_type":14,"hwcfg":6636321})";

// The callbacks made by Options() capture this fixture, so a hook built from them must not outlive
// the test.
class BootloaderStartupTest : public ::testing::Test {
 protected:
  // Also called by hand in the loops below: it puts back every board file a case may have broken
  // and gives env_ a fresh value, but it leaves runs_, events_, pings_ and store_ as they are.
  void SetUp() override {
    board_.Put("state.txt", R"({"state":"boot","fstate":"ok"})");
    // The length is given because the array also holds the terminating null; without it the board
    // would have to rely on the bytes containing no zero.
    board_.Put("cpuid.bin", std::string(kCpuId, 12));
    board_.Put("fram_type.txt", "14");
    board_.Put("driver_type.txt", "1");
    // The hardware configuration 6636321 in this record is 0x654321, so its hex digits read from
    // the lowest are the revisions 1 to 6.
    board_.Put("fram_boot.json", kBootRecord);
    board_.Put("start.txt", R"({"state":"ok"})");
    env_ = env::DefaultEnv();
    env_.Board.BootloaderAddress = board_.address();
    env_.Board.ApplicationAddress = "127.0.0.9";
  }

  BootloaderStartupOptions Options() {
    BootloaderStartupOptions o;
    // The fake clock moves forward by itself when something waits on it, so a wait of a minute
    // costs no real time and can still be measured exactly.
    o.clock = &clock_;
    o.store = &store_;
    // Without retries one check of a silent board is one request, which the request count in the
    // sixty-checks test depends on; the short timeout keeps those real waits small.
    o.client_options = {[](bootloader::Client& c) {
      c.cfg().readTimeout = 30ms;
      c.cfg().retries = 0;
    }};
    o.run = [this](const std::vector<std::string>& argv) {
      std::lock_guard lock(mu_);
      runs_.push_back(argv);
      // Running the reset script is what brings the silent board back: the fault is cleared here,
      // so the next state check is answered.
      if (argv[0] == "python3") board_.sim().SetFault(sim::bootloader::Fault::kNone);
      // The first two pings fail and the third succeeds. The counter is not reset between the
      // cases of one test, so once it has passed three a later case is answered at its first ping.
      if (argv[0] == "ping") return ++pings_ < 3 ? 1 : 0;
      return 0;
    };
    // Stands in for the event-log module, so no resolver is needed, and reports success to the
    // hook.
    o.add_event = [this](std::uint32_t code, const std::string& data) {
      std::lock_guard lock(mu_);
      events_.emplace_back(code, data);
      return common::Status();
    };
    return o;
  }

  // Counts the runs by program name alone, whatever the arguments; each comparison adds 0 or 1.
  int Runs(const std::string& program) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : runs_) n += r[0] == program;
    return n;
  }

  SimBoard board_;
  common::FakeClock clock_{common::FakeClock::WallTime(std::chrono::hours(1)), /*auto_advance=*/true};
  storage::Storage store_;
  env::Environment env_;
  // Guards runs_, pings_ and events_ inside the callbacks. The tests read the lists directly once
  // OnStart has returned.
  std::mutex mu_;
  std::vector<std::vector<std::string>> runs_;
  int pings_ = 0;
  std::vector<std::pair<std::uint32_t, std::string>> events_;
};

TEST_F(BootloaderStartupTest, BoardInItsBootloaderIdentifiesThePrinter) {
  // Chosen so that both parts of the hand-over show: of 12.7 s the whole 12 go to the board and
  // 0.7 stay, while the 1.25 m go completely.
  ASSERT_TRUE(store_.AddPendingMileage(1.25, 12.7));
  LogCapture log;
  BootloaderStartup hook(Options());
  auto st = hook.OnStart(env_);
  ASSERT_TRUE(st) << st.error().Message();

  const env::CpuId want_id = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(env_.CPUID, want_id);
  // A copy of the environment must carry the CPU ID along, not just the object the hook filled.
  const env::Environment copy = env_;
  EXPECT_EQ(copy.CPUID, want_id);
  EXPECT_EQ(env_.Printer.Type, 14u);
  ASSERT_TRUE(env_.Printer.HardwareConfig.has_value());
  EXPECT_EQ(*env_.Printer.HardwareConfig, (hwdata::HardwareConfig{1, 2, 3, 4, 5, 6}));
  // The board's values win over the factory's.
  EXPECT_EQ(env_.Printer.DriverType, 1);
  EXPECT_EQ(env_.Printer.Serial, "SN-0042");

  // The whole log is compared, so this list also fixes the order of the steps: the hand-over of
  // the mileage comes after the identification and before the application is started, and the
  // pings come last.
  const std::vector<std::string> want = {
      "bootloader is alive, getting printer info...",
      "CPU ID: 0A 0B 0C 0D 0E 0F 10 11 12 AB CD EF",
      "Printer type:  14",
      "Driver type:  1",
      "[MILEAGE] moved 1.25 m and 12 s to the board's counters",
      "[MILEAGE] lifetime counters: 12.5 m, 3600 s",
      "Printer serial:  SN-0042",
      "Build version:  123456",
      "Zeltor started on MCU",
      "waiting for 127.0.0.9 to respond to ping...",
      "127.0.0.9 responded to ping",
  };
  EXPECT_EQ(log.Lines(), want);

  // Already in its bootloader: no reset. Pinged until it answered, once a second.
  EXPECT_EQ(Runs("python3"), 0);
  EXPECT_EQ(Runs("ping"), 3);
  // The last program run is a single ping with a one-second limit to the application's address,
  // not to the bootloader's.
  EXPECT_EQ(runs_.back(), (std::vector<std::string>{"ping", "-c", "1", "-W", "1", "127.0.0.9"}));
  // The whole seconds of the pending mileage went to the board; the fraction stays.
  EXPECT_TRUE(board_.Has("fram_mileage_add.txt"));
  auto pending = store_.GetPendingMileage();
  ASSERT_TRUE(pending);
  EXPECT_DOUBLE_EQ(pending->FilamentMeters, 0);
  EXPECT_NEAR(pending->PrintTimeSeconds, 0.7, 1e-9);
  // The snapshot holds the counters as the boot record gave them, without the 1.25 m just handed
  // over.
  EXPECT_DOUBLE_EQ(modules::mileage::BootMileageSnapshot().FilamentMeters, 12.5);
  EXPECT_DOUBLE_EQ(modules::mileage::BootMileageSnapshot().PrintTimeSeconds, 3600);
}

TEST_F(BootloaderStartupTest, BoardRunningItsApplicationIsReset) {
  // A board that runs its application is modelled as a bootloader that does not answer; the reset
  // script in Options() ends that state.
  board_.sim().SetFault(sim::bootloader::Fault::kNoAnswer);
  LogCapture log;
  BootloaderStartup hook(Options());
  auto st = hook.OnStart(env_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(log.HasLine("bootloader is dead (Zeltor running), resetting MCU..."));
  EXPECT_FALSE(log.HasLine("WARNING: bootloader did not come up after 60s, proceeding anyway..."));
  // An assertion rather than an expectation, because the next check reads runs_[0].
  ASSERT_EQ(Runs("python3"), 1);
  // The script receives the application's address, since it is the running application that has to
  // be reached.
  EXPECT_EQ(runs_[0], (std::vector<std::string>{"python3", "/lib/dravik/zelto/mcu_udp_reset.py", "127.0.0.9"}));
  EXPECT_EQ(env_.Printer.Type, 14u);
}

TEST_F(BootloaderStartupTest, AFirmwareThatNeverAnswersIsReportedAndTheStartGoesOn) {
  // The application does not start: the board stays in its bootloader, which says why.
  board_.Put("start.txt", R"({"state":"error"})");
  board_.Put("state.txt", R"({"state":"boot","fstate":"crc_error"})");
  // The run callback is replaced before the hook is built, so the three-ping success of Options()
  // does not apply here.
  BootloaderStartupOptions o = Options();
  o.ping_attempts = 5;
  o.run = [this](const std::vector<std::string>& argv) {
    std::lock_guard lock(mu_);
    runs_.push_back(argv);
    // Answers only far beyond any bound, so an endless wait ends too.
    return argv[0] == "ping" && ++pings_ < 1000 ? 1 : 0;
  };
  LogCapture log;
  BootloaderStartup hook(o);
  const auto start = clock_.Now();
  auto st = hook.OnStart(env_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Runs("ping"), 5);
  // Five attempts have four pauses of one second between them; there is no pause after the last
  // one.
  EXPECT_EQ(clock_.Now() - start, 4s);
  EXPECT_EQ(env_.Printer.Type, 14u);
  EXPECT_TRUE(env_.Board.FirmwareDown) << "the motion host's launch is told not to wait";
  EXPECT_TRUE(log.HasLine("bootloader startup: start.txt answered state \"error\""));
  EXPECT_TRUE(log.HasLine("127.0.0.9 did not respond to ping after 5 attempts"));
  EXPECT_TRUE(log.HasLine("bootloader startup: the firmware did not start; start.txt answered \"error\"; bootloader: "
                          "state \"boot\", firmware state \"crc_error\""));
  EXPECT_FALSE(log.HasLine("127.0.0.9 responded to ping"));
  // One error event, whose texts show the message on the touchscreen.
  ASSERT_EQ(events_.size(), 1u);
  // Written out instead of using the constant, so a changed constant is noticed: level 2 in the
  // top two bits and number 2000 from bit 14.
  EXPECT_EQ(events_[0].first, 2u << 30 | 2000u << 14);
  const auto data = common::Json::parse(events_[0].second);
  EXPECT_EQ(data["classified_error"], 0);
  EXPECT_EQ(data["message"],
            "the board's firmware did not start (start: \"error\"; bootloader: state \"boot\", firmware state "
            "\"crc_error\"); install the firmware again with the update");
}

// A board whose bootloader says it holds no working application, in its answer to the
// start or in its state: nothing will answer ping, so the hook waits for none, reports
// the firmware as down at once and the start goes on. Before, it waited its 120 pings.
TEST_F(BootloaderStartupTest, ABoardWithoutAWorkingApplicationIsNotWaitedFor) {
  // Each case puts "no_app" in a different one of the three places the hook looks at, with
  // harmless values in the others, so each place is shown to be enough by itself.
  const struct {
    const char* what;
    const char* start;
    const char* state;
    const char* says;
  } cases[] = {
      {"start.txt", R"({"state":"no_app"})", R"({"state":"boot","fstate":"ok"})",
       "start: \"no_app\"; bootloader: state \"boot\", firmware state \"ok\""},
      {"the firmware state", R"({"state":"ok"})", R"({"state":"boot","fstate":"no_app"})",
       "start: \"ok\"; bootloader: state \"boot\", firmware state \"no_app\""},
      {"the state", R"({"state":"ok"})", R"({"state":"no_app","fstate":""})",
       "start: \"ok\"; bootloader: state \"no_app\", firmware state \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    board_.Put("start.txt", c.start);
    board_.Put("state.txt", c.state);
    // The records are emptied and the environment is built anew for each case; otherwise the
    // FirmwareDown flag or the event of the case before could satisfy the checks.
    runs_.clear();
    events_.clear();
    env_ = env::DefaultEnv();
    env_.Board.BootloaderAddress = board_.address();
    env_.Board.ApplicationAddress = "127.0.0.9";
    LogCapture log;
    BootloaderStartup hook(Options());
    const auto start = clock_.Now();
    auto st = hook.OnStart(env_);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Runs("ping"), 0);
    // No time passes on the fake clock, which shows that neither a ping pause nor a check pause
    // was taken.
    EXPECT_EQ(clock_.Now() - start, 0s);
    EXPECT_EQ(env_.Printer.Type, 14u) << "the printer is still identified";
    EXPECT_TRUE(env_.Board.FirmwareDown);
    EXPECT_TRUE(log.HasLine("bootloader startup: the board has no working firmware application; not waiting for 127.0.0.9"));
    EXPECT_FALSE(log.HasLine("Zeltor started on MCU"));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].first, kFirmwareDownEventCode);
    EXPECT_EQ(common::Json::parse(events_[0].second)["message"],
              std::string("the board's firmware did not start (") + c.says +
                  "); install the firmware again with the update");
  }
}

TEST_F(BootloaderStartupTest, BootloaderThatNeverComesUpIsWaitedForSixtyChecks) {
  board_.sim().SetFault(sim::bootloader::Fault::kNoAnswer);
  BootloaderStartupOptions o = Options();
  // The fault stays set, so the bootloader remains silent after the reset as well.
  o.run = [](const std::vector<std::string>&) { return 0; };  // the reset changes nothing
  LogCapture log;
  BootloaderStartup hook(o);
  const auto start = clock_.Now();
  auto st = hook.OnStart(env_);
  EXPECT_FALSE(st);  // the CPU ID cannot be read either
  EXPECT_TRUE(log.HasLine("WARNING: bootloader did not come up after 60s, proceeding anyway..."));
  // The check before the reset costs no pause; each of the sixty after it costs one second.
  EXPECT_EQ(clock_.Now() - start, 60s);
  // The first check, then sixty more, then the CPU ID read.
  EXPECT_EQ(board_.sim().Requests(), 62);
}

// Breaks one board file per case, in the order the hook needs them, and expects the board's own
// error to come back unchanged.
TEST_F(BootloaderStartupTest, FailuresEndTheHookWithTheBoardsError) {
  struct Case {
    const char* file;
    std::string content;
    std::string error;  // empty: any error
  };
  const std::vector<Case> cases = {
      {"cpuid.bin", "\x01\x02\x03", "invalid CPU ID size: got 3, want 12"},
      {"fram_type.txt", "uninit", "fram uninitialized"},
      {"driver_type.txt", "err", "boot returned err for driver type"},
      {"fram_boot.json", "err", "boot returned err for fram_boot.json"},
      {"start.txt", "err", ""},
  };
  for (const Case& c : cases) {
    // The parentheses make the right side a std::string first; adding two character pointers would
    // not compile.
    SCOPED_TRACE(c.file + (" " + c.content));
    // Restores the file the case before broke, so that exactly one file is bad in each round.
    SetUp();
    board_.Put(c.file, c.content);
    LogCapture log;
    BootloaderStartup hook(Options());
    auto st = hook.OnStart(env_);
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    if (std::string(c.file) == "fram_type.txt") {
      EXPECT_TRUE(log.HasLine("bootloader startup: cannot get printer type (FRAM may be uninitialised): fram uninitialized"));
      // The error keeps its identity as well as its text, so a caller can tell an uninitialised
      // FRAM from other failures.
      EXPECT_TRUE(st.error().Is(bootloader::kFramUninitialized));
    }
    // Nothing is pinged after a failure.
    EXPECT_EQ(Runs("ping"), 0);
    runs_.clear();
  }
}

// A record that is blank or holds a negative mileage spoils just the hand-over: the serial is
// still taken, the start succeeds and the pending amounts stay in the store. The printer type
// comes from its own file, so its absence from these records does no harm.
TEST_F(BootloaderStartupTest, MileageBookkeepingErrorsAreLoggedAndTheBootGoesOn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"state":"blank","serial":"SN-7","hwcfg":1})", R"([MILEAGE] boot hand-over failed: FRAM is not initialized: state="blank")"},
      {R"({"state":"ok","serial":"SN-7","mileage":-1,"hwcfg":1})", "[MILEAGE] boot hand-over failed: invalid FRAM mileage: -1"},
  };
  for (const auto& [record, line] : cases) {
    SCOPED_TRACE(record);
    SetUp();
    // A store of its own for each case, so the 2 m are not added to those left by the case before.
    storage::Storage store;
    ASSERT_TRUE(store.AddPendingMileage(2, 30));
    board_.Put("fram_boot.json", record);
    BootloaderStartupOptions o = Options();
    o.store = &store;
    LogCapture log;
    BootloaderStartup hook(o);
    auto st = hook.OnStart(env_);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(log.HasLine(line)) << log.Text();
    EXPECT_EQ(env_.Printer.Serial, "SN-7");
    EXPECT_FALSE(board_.Has("fram_mileage_add.txt")) << "nothing was moved";
    EXPECT_DOUBLE_EQ(store.GetPendingMileage()->FilamentMeters, 2) << "the pending amounts wait for the next boot";
    runs_.clear();
  }
}

TEST_F(BootloaderStartupTest, SkipMechanicRouteLeavesTheBoardAlone) {
  // The option itself is not set; a printer model that is already in the environment is the one
  // thing this test changes, and the hook must then send the board no request at all.
  env_.Printer = hwdata::PrinterFactories().at(14)();
  LogCapture log;
  BootloaderStartup hook(Options());
  ASSERT_TRUE(hook.OnStart(env_));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"bootloader skipped - skip mechanic"});
  EXPECT_EQ(board_.sim().Requests(), 0);
  EXPECT_EQ(env_.CPUID, env::CpuId{});
}

TEST(UnpackHardwareConfig, FourBitsPerRevisionFromTheLowest) {
  // The top digits A and B lie above the sixth revision and are ignored.
  EXPECT_EQ(UnpackHardwareConfig(0xAB654321), (hwdata::HardwareConfig{1, 2, 3, 4, 5, 6}));
  // Zeros between the set digits show that no revision spills into its neighbour: A is the fourth
  // digit and F the sixth.
  EXPECT_EQ(UnpackHardwareConfig(0xF0A000), (hwdata::HardwareConfig{0, 0, 0, 0xA, 0, 0xF}));
}

}  // namespace
}  // namespace varnod::hooks
