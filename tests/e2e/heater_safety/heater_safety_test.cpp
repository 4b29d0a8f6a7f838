// The real zelto watching and calibrating a heater on the simulated board's thermal
// model: a heater that can no longer hold its target is shut down after the time its
// shortfall allows, a cold heater without a target never is, PID_CALIBRATE through the
// API oscillates the heater through its peaks and reports the gains of the median
// cycle, and "pid/set_halt" ends a run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using zelto::value::Map;
using zelto::value::Value;

// A chamber heater on PA2 with a PT1000 on PC1, under watermark control.
constexpr const char* kChamber = R"(
[heater_generic chamber]
heater_pin: PA2
sensor_type: PT1000
sensor_pin: PC1
control: watermark
max_delta: 0.5
min_temp: 0
max_temp: 120
)";

class HeaterSafetyTest : public e2e::ZeltoHostTest {
 protected:
  HeaterSafetyTest() : ZeltoHostTest(ZELTO_PATH, "") {}

  // The board with the chamber's plant around `ambient`, then the host.
  void Start(const std::string& plant) {
    e2e::SimBoardOptions o;
    o.program = SIM_MCU_PROGRAM;
    o.control_path = Path("board.sock");
    board_ = std::make_unique<e2e::SimBoard>(o);
    ASSERT_TRUE(board_->Started()) << board_->Error();
    ASSERT_EQ(board_->Control("thermal add PC1 PA2 pt=1000 pullup=4700 " + plant), "ok");
    Write("printer.cfg", "[mcu]\nserial: " + board_->Address() + "\nrestart_method: command\n" + kChamber);
    StartZelto();
    ASSERT_EQ(WaitState({"ready"}), "ready") << ReadText("zelto.log");
  }

  // The first of `states` the host reports within `timeout`, or "".
  std::string WaitState(const std::vector<std::string>& states, std::chrono::seconds timeout = 20s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      const std::string state = Webhooks("state");
      if (std::find(states.begin(), states.end(), state) != states.end()) return state;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }
  // A text field of the host's webhooks status, or "" when no answer came. A loaded
  // machine can hold a reply back past one call's time-out, so a read that must give the
  // field asks again until `patience` is used up.
  std::string Webhooks(const std::string& field, std::chrono::seconds patience = 0s) {
    for (auto end = std::chrono::steady_clock::now() + patience;;) {
      Client c(Path("api.sock"));
      if (c.connected()) {
        Value reply = c.Call("objects/query", Map{{"objects", Map{{"webhooks", nullptr}}}});
        const Value* v = reply.Find("result");
        for (const char* key : {"status", "webhooks"}) v = v != nullptr ? v->Find(key) : nullptr;
        v = v != nullptr ? v->Find(field) : nullptr;
        if (v != nullptr && v->IsText()) return v->AsText();
      }
      if (std::chrono::steady_clock::now() >= end) return "";
      std::this_thread::sleep_for(100ms);
    }
  }
  // What a failed check shows: the host's state message and the end of its log.
  std::string Shown() {
    const std::string log = ReadText("zelto.log");
    return "state message: " + Webhooks("state_message", 10s) + "\nlog (end):\n" +
           log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  Value Script(const std::string& script) {
    Client c(Path("api.sock"));
    return c.Call("gcode/script", Map{{"script", script}}, 10s);
  }
  // One request on its own connection, waiting up to `timeout` for the reply.
  Value CallLong(const std::string& method, const Value& params, std::chrono::seconds timeout) {
    Client c(Path("api.sock"));
    c.Write(*zelto::webhooks::EncodeJson(Map{{"id", 7}, {"method", method}, {"params", params}}) + "\x03");
    auto reply = c.Read(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    return reply ? *reply : Value();
  }
  double Temperature() {
    Client c(Path("api.sock"));
    Value reply = c.Call("objects/query", Map{{"objects", Map{{"heater_generic chamber", nullptr}}}});
    const Value* v = reply.Find("result");
    for (const char* key : {"status", "heater_generic chamber", "temperature"}) v = v != nullptr ? v->Find(key) : nullptr;
    return v != nullptr && v->IsNumber() ? v->AsNumber() : -1.;
  }
  // Seconds from `since` until the host shuts down (at most `limit`), or -1.
  double SecondsToShutdown(std::chrono::steady_clock::time_point since, std::chrono::seconds limit) {
    if (WaitState({"shutdown"}, limit) != "shutdown") return -1.;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  }
  // Holds the chamber at 60 °C, then stops its heater: the plant settles at its ambient.
  // What went wrong on the way, or "".
  std::string HoldThenFail(std::chrono::steady_clock::time_point& failed) {
    const Value set = Script("SET_HEATER_TEMPERATURE HEATER=chamber TARGET=60");
    if (set.Find("result") == nullptr) return "SET_HEATER_TEMPERATURE: " + e2e::Show(set);
    for (int i = 0; i < 200 && Temperature() < 59.; ++i) std::this_thread::sleep_for(100ms);
    if (const double t = Temperature(); t < 59.) return "the chamber did not reach 59 °C: " + std::to_string(t);
    std::this_thread::sleep_for(2s);
    if (const std::string state = Webhooks("state", 10s); state != "ready") return "the host is " + state;
    if (const std::string answer = board_->Control("thermal fault PC1 dead"); answer != "ok") return answer;
    failed = std::chrono::steady_clock::now();
    return "";
  }

  // A world on `plant` whose heater is held at 60 °C and then fails: the seconds until
  // the host shut down (at most `limit`, else -1) and its state message. A board that
  // shut down because a heater refresh came late says only that the machine held the
  // host back longer than the pin allows (3 s), which is not what these cases measure:
  // such a run starts again in a fresh world, at most three times, and says so.
  struct Outcome {
    double took = -1;
    std::string message;
  };
  Outcome RunToShutdown(const std::string& plant, std::chrono::seconds limit) {
    static constexpr char kStarved[] = "MCU 'mcu' shutdown: Missed scheduling of next digital out event";
    Outcome out;
    for (int attempt = 1;; ++attempt) {
      // The board ended the run for a refresh that a loaded machine held back: this
      // attempt says nothing of the heater check, the next one starts afresh.
      const auto starved = [&] {
        out.message = Webhooks("state_message", 10s);
        if (out.message.rfind(kStarved, 0) != 0 || attempt >= 3) return false;
        std::cout << "attempt " << attempt << " ended by a late heater refresh; again in a fresh world\n";
        NewWorld();
        return true;
      };
      Start(plant);
      if (HasFatalFailure()) return out;
      std::chrono::steady_clock::time_point failed;
      const std::string problem = HoldThenFail(failed);
      if (starved()) continue;
      EXPECT_EQ(problem, "") << Shown();
      if (!problem.empty()) return out;
      out.took = SecondsToShutdown(failed, limit);
      if (starved()) continue;
      return out;
    }
  }
  // Ends the host and the board and starts over in a new directory.
  void NewWorld() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    board_.reset();
    std::filesystem::remove_all(dir_);
    char tmpl[] = "/tmp/zelto_e2e_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }

  std::unique_ptr<e2e::SimBoard> board_;
};

constexpr const char* kFaultMessage =
    "Heater chamber not heating at expected rate\nSee the 'verify_heater' section in docs/Config_Reference.md\n"
    "for the parameters that control this check.\n";

// A plant that falls to 35 °C leaves the heater 25 °C under its target, 20 °C under the
// band: 20 per check, a fault at the sixth check after the fall.
TEST_F(HeaterSafetyTest, HeaterFarBelowTargetShutsDownWithinSeconds) {
  Start("ambient=35 gain=60 tau=0.5 dead=0.1");
  // No target: a cold heater is never faulted.
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(Webhooks("state", 10s), "ready") << Shown();
  NewWorld();
  const Outcome run = RunToShutdown("ambient=35 gain=60 tau=0.5 dead=0.1", 30s);
  EXPECT_GT(run.took, 5.) << Shown();
  EXPECT_LT(run.took, 10.) << Shown();
  EXPECT_EQ(run.message.rfind(kFaultMessage, 0), 0u) << Shown();
}

// A plant that falls to 54 °C leaves the heater 6 °C under its target, 1 °C under the
// band: one per check, a fault at the hundred and twentieth check. Each check comes a
// second after the one before ran, so on a loaded machine a host whose timers run late
// takes longer (a quarter more is allowed); never less.
TEST_F(HeaterSafetyTest, HeaterJustBelowTheBandShutsDownAfterTwoMinutes) {
  const Outcome run = RunToShutdown("ambient=54 gain=60 tau=0.5 dead=0.1", 200s);
  EXPECT_GT(run.took, 118.) << Shown();
  EXPECT_LT(run.took, 150.) << Shown();
  EXPECT_EQ(run.message.rfind(kFaultMessage, 0), 0u) << Shown();
}

// (Tu, Kp, Ki, Kd) of each "Autotune: raw=" line of the log, and the final gains.
struct AutotuneLog {
  std::vector<std::vector<double>> raw;
  std::vector<double> final_gains;
};
AutotuneLog ParseAutotune(const std::string& log) {
  AutotuneLog out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    double a, b, ku, tu, kp, ki, kd;
    if (auto at = line.find("Autotune: raw="); at != std::string::npos &&
        std::sscanf(line.c_str() + at, "Autotune: raw=%lf/%lf Ku=%lf Tu=%lf  Kp=%lf Ki=%lf Kd=%lf", &a, &b, &ku, &tu,
                    &kp, &ki, &kd) == 7) {
      out.raw.push_back({tu, kp, ki, kd});
    }
    if (auto at = line.find("Autotune: final: "); at != std::string::npos &&
        std::sscanf(line.c_str() + at, "Autotune: final: Kp=%lf Ki=%lf Kd=%lf", &kp, &ki, &kd) == 3) {
      out.final_gains = {kp, ki, kd};
    }
  }
  return out;
}

TEST_F(HeaterSafetyTest, CalibrationOverTheApiReportsTheMedianCycle) {
  Start("ambient=25 gain=100 tau=2 dead=0.2");
  // The full section name, as the server's procedures may give it.
  const auto start = std::chrono::steady_clock::now();
  const Value reply = CallLong("pid/calibrate", Map{{"HEATER", "heater_generic chamber"}, {"TARGET", 60}}, 150s);
  ASSERT_TRUE(reply.Find("result") != nullptr) << *zelto::webhooks::EncodeJson(reply) << ReadText("zelto.log");
  const Value message = e2e::Member(reply, {"result", "message"});
  ASSERT_TRUE(message.IsText()) << e2e::Show(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
  const common::Json record = common::Json::parse(message.AsText());
  EXPECT_EQ(record["heater"], "heater_generic chamber");

  // Peaks 3..11 each logged their gains (the first run's lines come first); the final
  // gains are those of the median cycle time among positions 4..11.
  const AutotuneLog log = ParseAutotune(ReadText("zelto.log"));
  ASSERT_GE(log.raw.size(), 9u);
  ASSERT_EQ(log.final_gains.size(), 3u);
  std::vector<double> cycles;
  for (std::size_t i = 1; i < 9; ++i) cycles.push_back(log.raw[i][0]);
  std::sort(cycles.begin(), cycles.end());
  bool found = false;
  for (std::size_t i = 1; i < 9; ++i) {
    if (std::abs(log.raw[i][0] - cycles[4]) < 1e-6 && std::abs(log.raw[i][1] - log.final_gains[0]) < 1e-6) found = true;
  }
  EXPECT_TRUE(found) << ReadText("zelto.log");
  EXPECT_NEAR(record["pid_Kp"].get<double>(), log.final_gains[0], 1e-5);
  EXPECT_NEAR(record["pid_Ki"].get<double>(), log.final_gains[1], 1e-5);
  EXPECT_NEAR(record["pid_Kd"].get<double>(), log.final_gains[2], 1e-5);
  // The heater keeps the calibration target.
  EXPECT_TRUE(LogShows("Autotune: final: "));
}

TEST_F(HeaterSafetyTest, SetHaltEndsARunWithinASecond) {
  Start("ambient=25 gain=100 tau=2 dead=0.2");
  Value reply;
  std::chrono::steady_clock::time_point answered;
  std::thread run([&] {
    reply = CallLong("pid/calibrate", Map{{"HEATER", "chamber"}, {"TARGET", 60}}, 60s);
    answered = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(3s);
  Client c(Path("api.sock"));
  const auto halted = std::chrono::steady_clock::now();
  EXPECT_EQ(*zelto::webhooks::EncodeJson(c.Call("pid/set_halt", Map{{"halt_state", 1}})), R"({"id":1,"result":{}})");
  run.join();
  EXPECT_LT(answered - halted, 1200ms);
  EXPECT_EQ(*zelto::webhooks::EncodeJson(reply), R"({"id":7,"result":{"error":"pid_calibrate interrupted"}})");
  // Halted runs stop at once until the halt is lifted.
  EXPECT_EQ(*zelto::webhooks::EncodeJson(CallLong("pid/calibrate", Map{{"HEATER", "chamber"}, {"TARGET", 60}}, 5s)),
            R"({"id":7,"result":{"error":"pid_calibrate interrupted"}})");
  EXPECT_EQ(*zelto::webhooks::EncodeJson(c.Call("pid/set_halt", Map{{"halt_state", 0}})), R"({"id":2,"result":{}})");
  EXPECT_EQ(e2e::ErrorMessage(c.Call("pid/set_halt", Map{})), "Missing Argument [halt_state]");
}

}  // namespace
