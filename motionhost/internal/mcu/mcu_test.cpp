// The MCU object in a real printer registry on a real reactor, through the run loop's
// connect phase: against the debug output file (no microcontroller) and against the
// simulated firmware over a pseudo-terminal.
#include "motionhost/internal/mcu/mcu.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/error_mcu/error_mcu.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/config_helper.h"
#include "motionhost/internal/mcu/connect_helper.h"
#include "motionhost/internal/mcu/stats_helper.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/zelto/runloop.h"
#include "sim/mcu/simmcu.h"

namespace zelto::mcu {
namespace {

using namespace std::chrono_literals;

// Gathers the log of a whole test in one string, each write ended by a newline, so that entries
// can be counted and their order compared. SetUp() makes one per test, so the text keeps growing
// across host cycles. The tests read `lines` directly, without the lock, after Cycle() has
// returned.
class CaptureLog : public logging::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu);
    lines += text;
    lines += "\n";
  }
  // Resumes one character past the last match, so overlapping matches count: "aa" occurs twice in
  // "aaa". The count covers the log of every cycle since SetUp().
  int Count(const std::string& s) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto at = lines.find(s); at != std::string::npos; at = lines.find(s, at + 1)) ++n;
    return n;
  }
  std::mutex mu;
  std::string lines;
};

// What the section [cmdtest] does to the primary MCU while it is loaded.
std::function<void(MCU&)> g_on_load;

// A printer object without behaviour: the module loader of [cmdtest] has to return some object,
// and ConnectPhaseRefusals uses it as an object of the wrong type.
struct TestObject : configfile::PrinterObject {};

TEST(UdpEndpointTest, Grammar) {
  struct Case {
    std::string text, host;
    int port;
    std::string error;
  };
  // An empty `error` marks a text that must parse. Surrounding blanks and the scheme are dropped,
  // brackets may hold a plain name such as "a", and the port range is tested at both edges: 65535
  // passes, 0 and 65536 are refused.
  const std::vector<Case> cases = {
      {"udp://[fe80::1]", "fe80::1", 28709, ""},
      {" udp://10.0.0.5:9000 ", "10.0.0.5", 9000, ""},
      {"printer.local", "printer.local", 28709, ""},
      {"[a]", "a", 28709, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"udp://", "", 0, "empty host"},
      {"host:0", "", 0, "port out of range"},
      {"host:65536", "", 0, "port out of range"},
      {"fe80::1", "", 0, "IPv6 endpoints require [host]:port syntax"},
      {"[]", "", 0, "invalid IPv6 host syntax"},
      {"[fe80::1", "", 0, "invalid IPv6 host syntax"},
      {"[ab]x", "", 0, "invalid IPv6 host syntax"},
      {"[ab]:", "", 0, "missing port"},
      {":80", "", 0, "invalid host:port"},
      {"host:", "", 0, "invalid host:port"},
      {"host:8x", "", 0, "strconv.Atoi: parsing \"8x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = ParseUDPEndpoint(c.text);
    // For a refused text the message is compared and `host` and `port` go unused; `continue` keeps
    // the checks below from dereferencing a failed result.
    if (!c.error.empty()) {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().Message();
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
  }
}

TEST(ConfigCrcTest, JoinedWithNewlines) {
  // Pins the CRC to a literal, because a board keeps its configuration across host restarts and is
  // compared by this number. A different sum for the same commands would make an unchanged board
  // look like a mismatch and restart it.
  EXPECT_EQ(ConfigCRC({"allocate_oids count=0"}), 3912464276u);
  // No newline after the last command: two commands differ from one joined text.
  EXPECT_EQ(ConfigCRC({"a", "b"}), ConfigCRC({"a\nb"}));
  EXPECT_NE(ConfigCRC({"a", "b"}), ConfigCRC({"a\nb\n"}));
}

TEST(ConfigStateTest, StaleAnswers) {
  struct Case {
    msgproto::Params answer;
    bool stale;
  };
  using msgproto::Value;
  // The query time is 100. A known send time before it makes the answer stale, one equal to it
  // does not, and a missing "#sent_time" is accepted like the 0 of a retransmitted block.
  const std::vector<Case> cases = {
      {{{"#sent_time", Value(99.5)}}, true},    // acknowledged a block sent before the query
      {{{"#sent_time", Value(100.)}}, false},
      {{{"#sent_time", Value(100.2)}}, false},
      {{{"#sent_time", Value(0.)}}, false},     // a retransmitted block: unknown
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStaleAnswer(c.answer, 100.), c.stale);
}

TEST(ClockArithmeticTest, QuerySlots) {
  struct Case {
    double print_time;
    double base;
  };
  // The whole second at least 0.5 s ahead.
  const std::vector<Case> cases = {{0., 1.}, {10.4, 11.}, {10.5, 12.}, {10.7, 12.}, {11.49, 12.}};
  // A whole second exactly 0.5 s ahead is passed over: 10.5 gives 12, not 11. For these times the
  // lead therefore runs from 0.51 s (11.49 to 12) to 1.5 s (10.5 to 12).
  for (const Case& c : cases) EXPECT_EQ(QuerySlotBase(c.print_time), c.base) << c.print_time;
  EXPECT_EQ(QuerySlotOffset(16e6, 0), 0u);
  // The offset is oid * 0.01 s * frequency: 3 * 0.01 * 16000000 = 480000 ticks, and for oid 25 at
  // 1 MHz 250000.
  EXPECT_EQ(QuerySlotOffset(16e6, 3), 480000u);  // 30 ms
  EXPECT_EQ(QuerySlotOffset(1e6, 25), 250000u);
  EXPECT_EQ(QuerySlotOffset(0., 3), 0u);  // before identification
}

TEST(ClockArithmeticTest, LateClockClamp) {
  struct Case {
    std::uint64_t clock, minclock, earliest, want;
  };
  // The result is the largest of `clock`, `earliest` and `minclock` + 1. In the second row 100
  // beats 50 but is not after `minclock` 100, so it becomes 101; in the last row 0 is lifted to
  // 1001 by `minclock` alone.
  const std::vector<Case> cases = {
      {0, 0, 80000, 80000},           // nothing asked: now + 5 ms
      {100, 100, 50, 101},            // strictly after minclock
      {100, 100, 500, 500},           // the earliest wins when later than both
      {900, 100, 500, 900},           // a clock far enough ahead stays
      {0, 1000, 0, 1001},
  };
  for (const Case& c : cases) EXPECT_EQ(ClampClock(c.clock, c.minclock, c.earliest), c.want);
}

TEST(RestartRulesTest, MethodAtIdentification) {
  struct Case {
    std::string configured;
    bool serial_baud, reset_cmd;
    std::string want;
  };
  // A configured method is returned as it stands. With none configured, "command" is chosen when
  // the board has a reset command and no serial baud constant; the other combinations leave the
  // method empty.
  const std::vector<Case> cases = {
      {"", false, true, "command"},   // native USB board with a reset command
      {"", true, true, ""},           // UART board: the line-toggling (arduino) reset
      {"", false, false, ""},         // nothing to reset with
      {"cheetah", false, true, "cheetah"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IdentifiedRestartMethod(c.configured, c.serial_baud, c.reset_cmd), c.want)
        << c.configured << c.serial_baud << c.reset_cmd;
  }
  using msgproto::Value;
  // A constant may be missing, an integer, number text, a string or a flag, and each form needs
  // its own test for zero. The string "0" counts as false although it is not empty.
  EXPECT_FALSE(ConstantTruthy(Value()));
  EXPECT_FALSE(ConstantTruthy(Value(static_cast<std::int64_t>(0))));
  EXPECT_TRUE(ConstantTruthy(Value(static_cast<std::int64_t>(1))));
  EXPECT_FALSE(ConstantTruthy(Value(msgproto::NumberText{"0"})));
  EXPECT_TRUE(ConstantTruthy(Value(msgproto::NumberText{"2"})));
  EXPECT_FALSE(ConstantTruthy(Value(std::string("0"))));
  EXPECT_FALSE(ConstantTruthy(Value(std::string())));
  EXPECT_TRUE(ConstantTruthy(Value(std::string("yes"))));
  EXPECT_FALSE(ConstantTruthy(Value(false)));
}

// Runs host cycles in a temporary directory with a captured log. The printer and reactor of the
// last cycle stay alive after Cycle() returns, so a test can still inspect the state and the MCU's
// helpers; the next Cycle() or TearDown() destroys them.
class McuHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into its argument, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/zelto_mcu_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = std::make_shared<CaptureLog>();
    logging::SetOutput(log_);
    logging::SetLevel(logging::kInfo);
    extras::error_mcu::Register();
    // The loader of [cmdtest] runs the test's hook while the configuration is being read, when
    // oids, commands and callbacks can still be registered. The primary MCU must exist by then; if
    // the look-up fails the hook is skipped.
    printer::RegisterModule("cmdtest", printer::Module{[](const configfile::ConfigWrapper& config)
                                                           -> common::Result<configfile::ObjectPtr> {
                                                         auto m = config.GetPrinter()->LookupAs<MCU>("mcu");
                                                         if (m && g_on_load) g_on_load(*m);
                                                         return std::make_shared<TestObject>();
                                                       },
                                                       nullptr});
    // The run loop reaches the pins and the MCU objects through these global hooks. Both are
    // needed, since the MCU objects are added after the "pins" object exists; TearDown() clears
    // them so that they do not leak into other tests.
    runloop::AddPinObjects = [](printer::Printer*, const configfile::ConfigWrapper& c) {
      return pins::AddPrinterObjects(c);
    };
    runloop::AddMcuObjects = [](printer::Printer*, const configfile::ConfigWrapper& c) {
      return AddPrinterObjects(c);
    };
  }
  void TearDown() override {
    // The printer goes first, while the log and the directory still exist. `g_on_load` is cleared
    // next because its lambda may hold references to locals of a test body that has already
    // returned.
    EndCycle();
    g_on_load = nullptr;
    runloop::AddPinObjects = nullptr;
    runloop::AddMcuObjects = nullptr;
    logging::SetOutput(nullptr);
    std::filesystem::remove_all(dir_);
  }
  void EndCycle() {
    // The printer holds a raw pointer to the reactor, so it must be destroyed before it.
    printer_.reset();
    reactor_.reset();
  }
  // One host cycle up to the end of its connect phase; `after` runs on the reactor.
  void Cycle(const std::string& config, value::Map args, std::function<void(printer::Printer*)> after = nullptr) {
    // The previous cycle is dropped here and not at the end of the last call, which leaves its
    // printer available to the test's checks in between.
    EndCycle();
    std::ofstream(dir_ + "/printer.cfg") << config;
    args.Set("config_file", dir_ + "/printer.cfg");
    // A test that plays the cycle after a firmware restart passes its own reason, and that one is
    // kept.
    if (!args.Contains("start_reason")) args.Set("start_reason", "startup");
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>(args));
    ASSERT_TRUE(gcode::AddEarlyPrinterObjects(printer_.get()));
    printer::Printer* p = printer_.get();
    reactor::Reactor* r = reactor_.get();
    // The connect phase has to run inside the reactor because it pauses there. `after` follows in
    // the same callback, so it sees the finalised configuration, or the error state if the connect
    // failed. The raw pointers hold because Run() returns before their owners are reset.
    r->RegisterCallback([p, r, after](double) {
      runloop::Connect(p);
      if (after) after(p);
      r->End();
      return value::Value();
    });
    // Blocks until the reactor is ended, by the callback above or earlier by a requested restart.
    ASSERT_TRUE(r->Run());
    // As the run loop ends a cycle.
    if (p->GetRunResult() == "firmware_restart") (void)p->SendEvent("zelto:firmware_restart");
    (void)p->SendEvent("zelto:disconnect");
    // Comes after the events above, so their handlers still find a reactor that has not been
    // finalised.
    r->Finalize();
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Arguments for a run without a board: commands go to a file, and constants such as the clock
  // frequency come from a dictionary on disk instead of from identification.
  value::Map FileArgs() const {
    return value::Map{{"debugoutput", Path("out.bin")}, {"dictionary", std::string(MCU_DICTIONARY_FILE)}};
  }
  std::string State() const { return printer_->GetStateMessage().first; }

  std::string dir_;
  std::shared_ptr<CaptureLog> log_;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
};

TEST_F(McuHostTest, FinalisationBuildsTheConfiguration) {
  std::vector<std::string> order;
  g_on_load = [&](MCU& m) {
    auto resolver = m.GetPrinter()->LookupAs<pins::PrinterPins>("pins")->GetPinResolver("mcu");
    ASSERT_TRUE(resolver);
    // The command below names the pin LED, yet the finished configuration must say PA1: aliases
    // are resolved when the configuration is built.
    ASSERT_TRUE((*resolver)->AliasPin("LED", "PA1"));
    const int oid = m.CreateOid();
    m.AddConfigCmd(common::Sprintf("config_digital_out oid=%d pin=LED value=0 default_value=0 max_duration=0", oid));
    // The flags are `is_init`, then `on_restart`. This command belongs to the restart list; the
    // next one sets both flags and is expected in the init list alone.
    m.AddConfigCmd(common::Sprintf("update_digital_out oid=%d value=0", oid), false, true);
    m.AddConfigCmd(common::Sprintf("queue_digital_out oid=%d clock=0 on_ticks=1", oid), true, true);
    m.RegisterConfigCallback([&m, &order] {
      order.push_back("first");
      // Callbacks may still register: the configuration is not finalised yet.
      const int late = m.CreateOid();
      m.AddConfigCmd(common::Sprintf("config_analog_in oid=%d pin=PA2", late));
      m.RegisterConfigCallback([&order] {
        order.push_back("registered while running");
        return common::Ok();
      });
      return common::Ok();
    });
    m.RegisterConfigCallback([&order] {
      order.push_back("second");
      return common::Ok();
    });
  };
  std::string raised;
  Cycle("[mcu]\nserial: /dev/null\n\n[cmdtest]\n", FileArgs(), [&](printer::Printer* p) {
    auto m = p->LookupAs<MCU>("mcu");
    ASSERT_TRUE(m) << p->GetStateMessage().first;
    // `after` runs once the connect phase is over, so registration is closed and CreateOid() must
    // throw.
    try {
      m->CreateOid();
    } catch (const common::RaisedError& e) {
      raised = e.error().Message();
      EXPECT_TRUE(e.error().Is(errors::kMCUError));
    }
  });
  ASSERT_EQ(State(), std::string(printer::kMessageReady)) << log_->lines;
  // The callback registered from within "first" is accepted but not run, whereas the oid and the
  // command added there do reach the configuration.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(raised, "Internal error! MCU already configured");

  MCUConfigHelper* cfg = printer_->LookupAs<MCU>("mcu")->GetConfigHelper();
  const std::vector<std::string> body = {
      "allocate_oids count=2", "config_digital_out oid=0 pin=PA1 value=0 default_value=0 max_duration=0",
      "config_analog_in oid=1 pin=PA2"};
  std::vector<std::string> want = body;
  // The CRC covers the oid count and the configuration commands, but neither its own line nor the
  // restart and init commands. Changing one of those two kinds therefore does not make a
  // configured board mismatch.
  want.push_back(common::Sprintf("finalize_config crc=%d", ConfigCRC(body)));
  EXPECT_EQ(cfg->ConfigCmds(), want);
  EXPECT_EQ(cfg->RestartCmds(), (std::vector<std::string>{"update_digital_out oid=0 value=0"}));
  EXPECT_EQ(cfg->InitCmds(), (std::vector<std::string>{"queue_digital_out oid=0 clock=0 on_ticks=1"}));
  EXPECT_EQ(log_->Count("Configured MCU 'mcu' (500 moves)"), 1);
}

TEST_F(McuHostTest, PinProblemsHaltLikeConfigurationErrors) {
  struct Case {
    std::string cmd, error;
  };
  const std::vector<Case> cases = {
      // Reserved by the firmware's RESERVE_PINS_sim_link constant.
      {"config_analog_in oid=0 pin=PH14", "pin PH14 is reserved for sim_link"},
      {"config_analog_in oid=0 pin=PZ9", "Pin 'PZ9' is not a valid pin name on mcu 'mcu'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    g_on_load = [&](MCU& m) {
      m.CreateOid();
      m.AddConfigCmd(c.cmd);
    };
    Cycle("[mcu]\nserial: /dev/null\n\n[cmdtest]\n", FileArgs());
    // A bad pin ends in the same state text as a faulty option: the message followed by the
    // restart hint.
    EXPECT_EQ(State(), c.error + "\n" + std::string(runloop::kMessageRestart));
    EXPECT_EQ(printer_->GetStateMessage().second, "error");
  }
}

TEST_F(McuHostTest, ConnectionOptionErrors) {
  struct Case {
    std::string section, error;
  };
  // In the last row the primary is valid and the secondary fails, so each section's own options
  // are checked. The message shows the endpoint with the scheme put in front of the bare
  // `udp_path`.
  const std::vector<Case> cases = {
      {"[mcu]\n", "Option 'serial' or 'udp_path' is required for MCU 'mcu'"},
      {"[mcu]\nserial: /dev/null\nudp_path: 1.2.3.4\n", "Specify only one of 'serial' or 'udp_path' for MCU 'mcu'"},
      {"[mcu]\nserial: /dev/null\n[mcu x]\nudp_path: fe80::1\n",
       "Invalid UDP endpoint 'udp://fe80::1': IPv6 endpoints require [host]:port syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    Cycle(c.section, FileArgs());
    EXPECT_EQ(State(), c.error + "\n" + std::string(runloop::kMessageRestart));
  }
}

TEST_F(McuHostTest, ConnectPhaseRefusals) {
  // A stand-in for the motion queuing object that cannot set up move queues.
  printer::RegisterModule("motion_queuing",
                          printer::Module{[](const configfile::ConfigWrapper&) -> common::Result<configfile::ObjectPtr> {
                                            // A valid printer object, but not an
                                            // McuMoveQueueSetup, so the configuration phase finds
                                            // the section and must refuse its type.
                                            return std::make_shared<TestObject>();
                                          },
                                          nullptr});
  struct Case {
    std::string extra_section;
    int slots;
    std::string error;
  };
  // The debug output file reports 500 moves.
  const std::vector<Case> cases = {
      {"", 501, "Too few moves available on MCU 'mcu'"},
      {"[motion_queuing]\n", 500, "Internal error: motion_queuing object has wrong type: *zelto::mcu::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // 501 slots are one more than the 500 moves reported. Exactly 500 fit, which lets the second
    // row get past that check and reach the motion queuing object.
    g_on_load = [&c](MCU& m) {
      for (int i = 0; i < c.slots; ++i) m.RequestMoveQueueSlot();
    };
    // The log is shared by the rows, so the check is for one additional entry. The expected text
    // is a prefix that leaves out the end of the type name.
    const int before = log_->Count("MCU error during connect: " + c.error);
    Cycle("[mcu]\nserial: /dev/null\n\n[cmdtest]\n" + c.extra_section, FileArgs());
    EXPECT_EQ(printer_->GetStateMessage().second, "error");
    EXPECT_EQ(log_->Count("MCU error during connect: " + c.error), before + 1) << log_->lines;
  }
}

TEST_F(McuHostTest, FileOutputClockArithmetic) {
  // In file-output mode the estimated print time is 0 and the clock runs at the
  // dictionary's CLOCK_FREQ (16 MHz).
  Cycle("[mcu]\nserial: /dev/null\n", FileArgs(), [](printer::Printer* p) {
    auto m = p->LookupAs<MCU>("mcu");
    ASSERT_TRUE(m) << p->GetStateMessage().first;
    EXPECT_TRUE(m->fileoutput);
    EXPECT_EQ(m->EstimatedPrintTime(123.), 0.);
    // 0.5 s * 16 MHz = 8000000 ticks. A negative time gives 0, as the clock is unsigned.
    EXPECT_EQ(m->SecondsToClock(0.5), 8000000u);
    EXPECT_EQ(m->SecondsToClock(-1.), 0u);
    // The estimated print time is 0, so the slot base is 1 s, and oid 3 adds 30 ms, or 480000
    // ticks.
    EXPECT_EQ(m->GetQuerySlot(3), m->PrintTimeToClock(1.) + 480000u);
    EXPECT_EQ(m->ClampLateClock(0, 0), m->PrintTimeToClock(0.005));
    // 100 s lies far beyond now + 5 ms, so just the rule about `minclock` acts: an equal clock
    // moves on by one tick and a later one stays.
    const std::uint64_t c = m->PrintTimeToClock(100.);
    EXPECT_EQ(m->ClampLateClock(c, c), c + 1);
    EXPECT_EQ(m->ClampLateClock(c + 50, c), c + 50);
  });
  EXPECT_EQ(State(), std::string(printer::kMessageReady)) << log_->lines;
}

// The simulated firmware on a pseudo-terminal, kept across host cycles like a real
// board across host restarts.
class McuSimTest : public McuHostTest {
 protected:
  void SetUp() override {
    McuHostTest::SetUp();
    sim::mcu::Options opts;
    // An interval of 0 keeps periodic reports out of the tests; one of them expects load figures
    // that are still zero.
    opts.stats_interval = 0.;
    auto [board, pty] = StartBoard(opts);
    sim_ = board;
    pty_ = pty;
  }
  void TearDown() override {
    // The host side is torn down before the boards, so no printer is left on a pseudo-terminal
    // when its board stops.
    McuHostTest::TearDown();
    for (auto& b : boards_) b->Stop();
  }
  // Another simulated board on a pseudo-terminal, stopped at the end of the test.
  std::pair<sim::mcu::SimMcu*, std::string> StartBoard(const sim::mcu::Options& opts) {
    auto s = sim::mcu::SimMcu::Create(opts);
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return {nullptr, ""};
    }
    auto pty = (*s)->OpenPty();
    if (!pty) {
      ADD_FAILURE() << pty.error().Message();
      return {nullptr, ""};
    }
    (*s)->Start();
    // The vector owns the boards through unique_ptr, so the raw pointer returned here stays valid
    // when another board is added.
    boards_.push_back(std::move(*s));
    return {boards_.back().get(), *pty};
  }
  // With the method "command" a restart shows up as a "reset" line at the board, which the tests
  // can count.
  std::string Config() const { return "[mcu]\nserial: " + pty_ + "\nrestart_method: command\n\n[cmdtest]\n"; }
  void UsePin(const std::string& pin) {
    // `pin` is captured by value because the hook runs later, in each following Cycle(). Each
    // cycle has a new MCU whose oids start at 0 again, so a changed pin name is the sole
    // difference between two configurations.
    g_on_load = [pin](MCU& m) {
      m.AddConfigCmd(common::Sprintf("config_analog_in oid=%d pin=%s", m.CreateOid(), pin));
    };
  }
  // Counts whole lines over the board's lifetime. The record survives host cycles and the board's
  // own reset, so expectations are running totals.
  int Received(const std::string& line) const {
    auto r = sim_->Received();
    return static_cast<int>(std::count(r.begin(), r.end(), line));
  }

  std::vector<std::unique_ptr<sim::mcu::SimMcu>> boards_;
  sim::mcu::SimMcu* sim_ = nullptr;
  std::string pty_;
};

TEST_F(McuSimTest, CrcMismatchRestartsTheBoard) {
  UsePin("PA1");
  // Without the file arguments the MCU connects to the board on the pseudo-terminal.
  Cycle(Config(), {});
  ASSERT_EQ(State(), std::string(printer::kMessageReady)) << log_->lines;
  EXPECT_EQ(Received("config_analog_in oid=0 pin=PA1"), 1);

  // Another configuration against the configured board: the cycle ends with a
  // firmware restart (the reactor ends during the check's pause), which resets the
  // board by command.
  UsePin("PA2");
  Cycle(Config(), {});
  EXPECT_EQ(printer_->GetRunResult(), "firmware_restart");
  EXPECT_EQ(log_->Count("Attempting automated MCU 'mcu' restart: CRC mismatch"), 1);
  // The mismatch is found before any configuration command goes out. The reset follows later, when
  // Cycle() sees the run result and sends the firmware restart event.
  EXPECT_EQ(Received("config_analog_in oid=0 pin=PA2"), 0);
  EXPECT_EQ(Received("reset"), 1);

  // The next cycle finds the board unconfigured and configures it afresh.
  Cycle(Config(), {{"start_reason", "firmware_restart"}});
  ASSERT_EQ(State(), std::string(printer::kMessageReady)) << log_->lines;
  EXPECT_EQ(Received("config_analog_in oid=0 pin=PA2"), 1);

  // A cycle that follows a firmware restart but finds the board still configured
  // (it did not reset) gives up instead of restarting again.
  Cycle(Config(), {{"start_reason", "firmware_restart"}});
  // The configuration is the same as in the cycle before, so the CRC is not what fails here: being
  // still configured right after a firmware restart is enough.
  EXPECT_EQ(log_->Count("MCU error during connect: Failed automated reset of MCU 'mcu'"), 1) << log_->lines;
  EXPECT_EQ(printer_->GetStateMessage().second, "error");
  EXPECT_EQ(Received("reset"), 1);
}

TEST_F(McuSimTest, ShutdownMessagesShutDownOnce) {
  UsePin("PA1");
  Cycle(Config(), {}, [this](printer::Printer* p) {
    auto m = p->LookupAs<MCU>("mcu");
    ASSERT_TRUE(m) << p->GetStateMessage().first;
    sim_->SendShutdown("Timer too close");
    // Any further command of a shut-down board is answered with is_shutdown.
    auto nop = m->LookupCommand("debug_write order=%c addr=%u val=%u");
    ASSERT_TRUE(nop);
    (*nop)->Send({0, 1, 2});
    // A restart message after the shutdown is ignored.
    sim_->SendStarting();
    reactor::Reactor* r = p->GetReactor();
    // Pause() lets the reactor run the shutdown handed over from the receive task; a plain sleep
    // would block it. The loop waits at most 100 * 0.02 = 2 s.
    for (int i = 0; i < 100 && !p->IsShutdown(); ++i) r->Pause(r->Monotonic() + 0.02);
    // Leaves time for the later is_shutdown answer and the starting message to arrive, so that a
    // second transition would show in the count below.
    r->Pause(r->Monotonic() + 0.2);
  });
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_TRUE(State().starts_with("MCU 'mcu' shutdown: Timer too close\n")) << State();
  EXPECT_EQ(log_->Count("Transition to shutdown state:"), 1) << log_->lines;
  // The MCU is already known to be shut down, so the host does not send it a stop command.
  EXPECT_EQ(Received("emergency_stop"), 0);
}

TEST_F(McuSimTest, SameConfigurationSendsOnlyRestartAndInitCommands) {
  g_on_load = [](MCU& m) {
    const int oid = m.CreateOid();
    m.AddConfigCmd(common::Sprintf("config_digital_out oid=%d pin=PA3 value=0 default_value=0 max_duration=0", oid));
    m.AddConfigCmd(common::Sprintf("update_digital_out oid=%d value=1", oid), false, true);
    m.AddConfigCmd(common::Sprintf("update_digital_out oid=%d value=0", oid), true);
  };
  std::string stats;
  value::Value status;
  Cycle(Config(), {}, [&](printer::Printer* p) {
    auto m = p->LookupAs<MCU>("mcu");
    ASSERT_TRUE(m) << p->GetStateMessage().first;
    stats = m->Stats(p->GetReactor()->Monotonic()).second;
    status = m->GetStatus(0.);
  });
  ASSERT_EQ(State(), std::string(printer::kMessageReady)) << log_->lines;
  const std::string config_cmd = "config_digital_out oid=0 pin=PA3 value=0 default_value=0 max_duration=0";
  EXPECT_EQ(Received("allocate_oids count=1"), 1);
  EXPECT_EQ(Received(config_cmd), 1);
  // A fresh configuration leaves out the restart commands; the init commands are sent in both
  // cases.
  EXPECT_EQ(Received("update_digital_out oid=0 value=1"), 0);
  EXPECT_EQ(Received("update_digital_out oid=0 value=0"), 1);

  // No "stats" report has come yet: the load figures are zeros.
  EXPECT_TRUE(stats.starts_with("mcu: mcu_awake=0.000 mcu_task_avg=0.000000 mcu_task_stddev=0.000000 ")) << stats;
  const value::Value* last = status.Find("last_stats");
  ASSERT_NE(last, nullptr);
  // The number kinds are kept apart: a load of zero is still a double, while the frequency is an
  // integer.
  EXPECT_TRUE(last->Find("mcu_awake")->IsDouble());
  ASSERT_NE(last->Find("freq"), nullptr) << stats;
  EXPECT_TRUE(last->Find("freq")->IsInt());
  EXPECT_EQ(*status.Find("mcu_version"), value::Value("sim-mcu-1"));

  // The host restarts, the board keeps its configuration: same CRC, so only the
  // restart and init commands go out.
  Cycle(Config(), {});
  ASSERT_EQ(State(), std::string(printer::kMessageReady)) << log_->lines;
  EXPECT_EQ(Received("allocate_oids count=1"), 1);
  EXPECT_EQ(Received(config_cmd), 1);
  // Running totals over both cycles: the restart command goes from 0 to 1 and the init command
  // from 1 to 2, while the configuration lines above stay at 1.
  EXPECT_EQ(Received("update_digital_out oid=0 value=1"), 1);
  EXPECT_EQ(Received("update_digital_out oid=0 value=0"), 2);
  EXPECT_EQ(log_->Count("Sending MCU 'mcu' printer configuration..."), 1);
}

TEST_F(McuSimTest, CanBridgeIsResetLast) {
  // The primary is the bridge that carries the other board's traffic: resetting it
  // first would cut the other board off before its own reset command.
  auto dict = common::Json::parse(sim::mcu::kDictionaryFixture);
  // This constant marks the board as a bridge. The fixture's own board, without it, plays the
  // secondary, so Received() below refers to "other".
  dict["config"]["CANBUS_BRIDGE"] = 1;
  sim::mcu::Options opts;
  opts.stats_interval = 0.;
  opts.dictionary = dict.dump();
  auto [bridge, bridge_pty] = StartBoard(opts);
  ASSERT_NE(bridge, nullptr);
  const std::string config = "[mcu]\nserial: " + bridge_pty + "\nrestart_method: command\n\n[mcu other]\nserial: " +
                             pty_ + "\nrestart_method: command\n";
  Cycle(config, {}, [](printer::Printer* p) {
    // The event that follows is sent by hand on the reactor. Cycle() sends it itself just for the
    // run result "firmware_restart", and one reset per board is expected.
    ASSERT_EQ(p->GetStateMessage().first, std::string(printer::kMessageReady));
    (void)p->SendEvent("zelto:firmware_restart");
  });
  const auto other_at = log_->lines.find("Attempting MCU 'other' reset command");
  const auto bridge_at = log_->lines.find("Attempting MCU 'mcu' reset command");
  // Both positions must be checked before they are compared: npos is the largest value, so a
  // missing bridge entry would otherwise pass as the later one.
  ASSERT_NE(other_at, std::string::npos) << log_->lines;
  ASSERT_NE(bridge_at, std::string::npos) << log_->lines;
  EXPECT_LT(other_at, bridge_at);
  EXPECT_EQ(log_->Count("Attempting MCU 'mcu' reset command"), 1);
  EXPECT_EQ(Received("reset"), 1);
  auto got = bridge->Received();
  EXPECT_EQ(std::count(got.begin(), got.end(), "reset"), 1);
}

}  // namespace
}  // namespace zelto::mcu
