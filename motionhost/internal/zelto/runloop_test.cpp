#include "motionhost/internal/zelto/runloop.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::runloop {
namespace {

const value::Value kNull;

using logging::testing::CaptureLog;

// Host cycles in calculator mode (no waits) on a configuration in a temporary file;
// the test's behaviour comes in through the run loop's hooks.
class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelto_runloop_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_EQ(::pipe(pipe_), 0);
    log_ = std::make_shared<CaptureLog>();
    logging::SetOutput(log_);
    logging::SetLevel(logging::kInfo);
    SetConfig("");
    AddTimeCalculator = [](printer::Printer*, const configfile::ConfigWrapper&) { return common::Ok(); };
  }
  void TearDown() override {
    AddEarlyObjects = nullptr;
    AddTimeCalculator = nullptr;
    logging::SetOutput(nullptr);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    std::filesystem::remove_all(dir_);
  }
  void SetConfig(const std::string& text) { std::ofstream(dir_ + "/printer.cfg") << text; }
  std::shared_ptr<value::Map> Args(bool calculator = true) {
    return std::make_shared<value::Map>(value::Map{{"config_file", dir_ + "/printer.cfg"},
                                                   {"start_reason", "startup"},
                                                   {"time_calculator", calculator},
                                                   {"gcode_fd", pipe_[0]}});
  }
  // Registers `fn` for `event` in every cycle.
  void On(const std::string& event, std::function<void(printer::Printer*, std::span<const value::Value>)> fn) {
    handlers_.emplace_back(event, std::move(fn));
    AddEarlyObjects = [this](printer::Printer* p) {
      for (auto& [ev, fn] : handlers_) {
        auto f = fn;
        p->RegisterEventHandler(ev, [p, f](std::span<const value::Value> args) -> common::Result<value::Value> {
          f(p, args);
          return kNull;
        });
      }
      return common::Ok();
    };
  }

  // Ends the first cycle once its connect phase is over, keeping the state it left.
  // (Two one-shot callbacks: the first runs before the connect phase of the same
  // pass, the second after it.)
  void ExitAfterConnect(std::string* state, std::string* kind) {
    AddEarlyObjects = [state, kind, inner = AddEarlyObjects](printer::Printer* p) {
      common::Status st = inner ? inner(p) : common::Ok();
      p->GetReactor()->RegisterCallback([p, state, kind](double) {
        p->GetReactor()->RegisterCallback([p, state, kind](double) {
          std::tie(*state, *kind) = p->GetStateMessage();
          p->RequestExit("exit");
          return value::Value();
        });
        return value::Value();
      });
      return st;
    };
  }

  std::string dir_;
  int pipe_[2] = {-1, -1};
  std::shared_ptr<CaptureLog> log_;
  std::vector<std::pair<std::string, std::function<void(printer::Printer*, std::span<const value::Value>)>>> handlers_;
};

TEST_F(RunLoopTest, RestartsCarryTheirReasonAndExitEnds) {
  std::vector<std::string> seen;
  On("zelto:ready", [&](printer::Printer* p, auto) {
    std::string reason = p->GetStartArgs().Find("start_reason")->AsText();
    seen.push_back("ready " + reason);
    if (reason == "startup") p->RequestExit("firmware_restart");
    else if (reason == "firmware_restart") p->RequestExit("restart");
    else p->RequestExit("exit");
  });
  On("zelto:firmware_restart", [&](printer::Printer*, auto) { seen.push_back("firmware_restart"); });
  On("zelto:disconnect", [&](printer::Printer*, auto) { seen.push_back("disconnect"); });
  auto args = Args();
  EXPECT_EQ(runloop::Run(args, nullptr), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready startup", "firmware_restart", "disconnect",
                                            "ready firmware_restart", "disconnect", "ready restart", "disconnect"}));
  EXPECT_NE(log_->lines.find("Restarting printer"), std::string::npos);
}

TEST_F(RunLoopTest, ConnectFailuresSetTheErrorState) {
  struct Case {
    const char* name;
    std::string config;
    std::function<void()> connect_fails;  // raised from a "zelto:connect" handler
    std::string state_text;
    const char* log;
    bool notified;
  };
  const std::string halt = std::string(kMessageRestart);
  const Case cases[] = {
      {"unused section", "[mystery]\nx: 1\n", nullptr, "", "Config error: ", false},
      {"protocol error", "", [] { common::Raise(errors::NewProtocolError("bad dictionary")); }, "Protocol error",
       "Protocol error: bad dictionary", true},
      {"mcu error", "", [] { common::Raise(errors::NewMCUError("mcu 'mcu': gone")); }, "MCU error during connect",
       "MCU error during connect: mcu 'mcu': gone", true},
      {"anything else", "", [] { throw std::runtime_error("surprise"); },
       "Internal error during connect: surprise\n" + halt, "Unhandled exception during connect: surprise", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handlers_.clear();
    log_->lines.clear();
    SetConfig(c.config);
    std::string state;
    std::string state_kind;
    bool identified = false;
    bool notified = false;
    value::Value notify_details;
    On("zelto:mcu_identify", [&](printer::Printer*, auto) { identified = true; });
    On("zelto:connect", [&](printer::Printer*, auto) {
      if (c.connect_fails) c.connect_fails();
    });
    On("zelto:notify_mcu_error", [&](printer::Printer*, std::span<const value::Value> args) {
      notified = true;
      notify_details = args[1];
    });
    ExitAfterConnect(&state, &state_kind);
    EXPECT_EQ(runloop::Run(Args(), nullptr), 0);
    EXPECT_EQ(state_kind, "error");
    if (c.state_text.empty()) {
      EXPECT_FALSE(identified);
      EXPECT_EQ(state.rfind("Section 'mystery' is not a valid config section", 0), 0u) << state;
      EXPECT_EQ(state.substr(state.size() - halt.size()), halt);
    } else {
      EXPECT_EQ(state, c.state_text);
    }
    EXPECT_NE(log_->lines.find(c.log), std::string::npos) << log_->lines;
    EXPECT_EQ(notified, c.notified);
    if (c.notified) {
      std::string log_text = c.log;
      EXPECT_EQ(*notify_details.Find("error"), value::Value(log_text.substr(log_text.find(": ") + 2)));
    }
  }
}

TEST_F(RunLoopTest, FailingReadyHandlerShutsDownAndSkipsTheRest) {
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "pause" : "raise");
    handlers_.clear();
    bool later_ran = false;
    std::string state;
    std::string kind;
    On("zelto:ready", [&](printer::Printer* p, auto) {
      if (pause) p->GetReactor()->Pause(p->GetReactor()->Monotonic() + 1);
      common::Raise(errors::NewCommandError("ready went wrong"));
    });
    On("zelto:ready", [&](printer::Printer*, auto) { later_ran = true; });
    ExitAfterConnect(&state, &kind);
    EXPECT_EQ(runloop::Run(Args(), nullptr), 0);
    EXPECT_FALSE(later_ran);
    EXPECT_EQ(kind, "shutdown");
    EXPECT_EQ(state, pause ? "Internal error during ready callback: Internal error - reactor pause disabled"
                           : "Internal error during ready callback: ready went wrong");
  }
}

TEST_F(RunLoopTest, CalculatorModeNeedsItsCalculator) {
  AddTimeCalculator = nullptr;
  std::string state;
  std::string kind;
  ExitAfterConnect(&state, &kind);
  EXPECT_EQ(runloop::Run(Args(), nullptr), 0);
  EXPECT_EQ(state, "time_calculator module is not available\n" + std::string(kMessageRestart));
}

TEST_F(RunLoopTest, DebugInputConnectFailureExitsWithErrorExit) {
  SetConfig("[mystery]\n");
  auto args = Args();
  args->Set("debuginput", "job.gcode");
  EXPECT_EQ(runloop::Run(args, nullptr), -1);
}

TEST_F(RunLoopTest, EarlyObjectFailureEndsWithOne) {
  AddEarlyObjects = [](printer::Printer*) { return common::Status(common::Fail(errors::NewConfigError("socket in the way"))); };
  EXPECT_EQ(runloop::Run(Args(), nullptr), 1);
  EXPECT_NE(log_->lines.find("socket in the way"), std::string::npos);
}

}  // namespace
}  // namespace zelto::runloop
