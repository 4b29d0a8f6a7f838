// A fixture for end-to-end tests of the real zelto against simulated boards: boards
// recording what they accept, with control sockets in the test's directory; the host
// started on a configuration that names them, with its pseudo-terminal and socket;
// G-code typed at the terminal or sent as a script over the socket; status read over
// the socket. Everything is waited for with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace e2e {

using namespace std::chrono_literals;

class ZeltoBoardTest : public ZeltoHostTest {
 protected:
  ZeltoBoardTest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    term_.Close();
    client_.reset();
    boards_.clear();
    ZeltoHostTest::TearDown();
  }

  // Starts a board named `name`: its record "<name>_record.txt" and control socket
  // "<name>.sock" in the test's directory, no statistics reports. Null (with a
  // failure) when it does not start.
  SimBoard* StartBoard(const std::string& name = "board", std::vector<std::string> args = {"-stats-interval=0"}) {
    SimBoardOptions o;
    o.program = SIM_MCU_PROGRAM;
    o.args = std::move(args);
    o.record = true;
    o.record_path = Path(name + "_record.txt");
    o.control_path = Path(name + ".sock");
    o.input = false;
    auto board = std::make_unique<SimBoard>(o);
    if (!board->Started()) {
      ADD_FAILURE() << name << ": " << board->Error();
      return nullptr;
    }
    return (boards_[name] = std::move(board)).get();
  }
  SimBoard& Board(const std::string& name = "board") { return *boards_.at(name); }

  // Writes the configuration, starts the host and waits until it is ready: the
  // terminal has shown the ready line and the socket answers.
  void StartHost(const std::string& config, std::chrono::milliseconds timeout = 30s) {
    Write("printer.cfg", config);
    StartZelto();
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(Path("api.sock")); }, timeout)) << LogTail();
    ASSERT_TRUE(term_.Open(Path("printer")));
    ASSERT_TRUE(term_.TryReadUntil("// Zeltor state: Ready\n", timeout)) << LogTail();
    client_ = std::make_unique<Client>(Path("api.sock"));
    ASSERT_TRUE(client_->connected());
  }

  // Writes the configuration and starts a host that is meant not to get ready: the
  // message of the state it ends in ("error" or "shutdown"), or "" when it reaches
  // neither within `timeout`.
  std::string StartFailingHost(const std::string& config, std::chrono::milliseconds timeout = 30s) {
    Write("printer.cfg", config);
    StartZelto();
    std::string message;
    WaitUntil(
        [&] {
          Client c(Path("api.sock"));
          if (!c.connected()) return false;
          const zelto::value::Value status = QueryStatus(c, "webhooks");
          const std::string state = Text(status, "state");
          if (state != "error" && state != "shutdown") return false;
          message = Text(status, "state_message");
          return true;
        },
        timeout);
    return message;
  }
  // A restart command at the terminal ("RESTART", "FIRMWARE_RESTART"): waits until the
  // rebuilt host is ready and connects to its new socket.
  void RestartHost(const std::string& command = "RESTART", std::chrono::milliseconds timeout = 30s) {
    ASSERT_TRUE(term_.Send(command + "\n"));
    ASSERT_TRUE(term_.TryReadUntil("// Zeltor state: Ready\n", timeout)) << LogTail();
    ASSERT_TRUE(WaitUntil(
        [&] {
          client_ = std::make_unique<Client>(Path("api.sock"));
          return client_->connected() && State() == "ready";
        },
        timeout))
        << LogTail();
  }

  // Polls `done` every 20 ms until it holds or `timeout` has passed.
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    for (auto end = std::chrono::steady_clock::now() + timeout;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The lines typed at the terminal and everything the host answered to them (without
  // the end marker's answer); a failure when the answers did not all come in time. A
  // line that fails drops the rest of its input, so lines that may fail go through
  // Script.
  std::string Gcode(const std::string& lines, std::chrono::milliseconds timeout = 60s) {
    auto out = term_.RunGcode(lines, timeout);
    if (!out) {
      ADD_FAILURE() << "no answer to " << lines << "\n" << LogTail();
      return "";
    }
    const auto marker = out->rfind("// Unknown command:\"");
    return marker == std::string::npos ? *out : out->substr(0, marker);
  }
  // Types lines at the terminal without waiting for their answers.
  bool Type(const std::string& lines) { return term_.Send(lines + "\n"); }
  // Waits for `want` on the terminal; what came up to it, or "" when it did not come.
  std::string ReadTerminal(const std::string& want, std::chrono::milliseconds timeout = 10s) {
    return term_.TryReadUntil(want, timeout).value_or("");
  }

  // A script over the socket, answered once it has run: "" on success, else the error.
  // An unknown command is no error (it is answered on the terminal).
  std::string Script(const std::string& script, std::chrono::milliseconds timeout = 60s) {
    const zelto::value::Value reply = Api("gcode/script", zelto::value::Map{{"script", script}}, timeout);
    return reply.Find("result") != nullptr ? std::string() : ErrorMessage(reply);
  }
  zelto::value::Value Api(const std::string& method, const zelto::value::Value& params = zelto::value::Map{},
                          std::chrono::milliseconds timeout = 10s) {
    return client_->Call(method, params, timeout);
  }
  zelto::value::Value Status(const std::string& object) { return QueryStatus(*client_, object); }
  // A number of an object's status; -1 (and no failure) when it has none.
  double StatusNumber(const std::string& object, const std::string& key) {
    const zelto::value::Value status = Status(object);
    const zelto::value::Value* v = status.Find(key);
    return v != nullptr && v->IsNumber() ? v->AsNumber() : -1.;
  }
  // The host's state ("ready", "shutdown", ...) and its message.
  std::string State() { return Text(Status("webhooks"), "state"); }
  std::string StateMessage() { return Text(Status("webhooks"), "state_message"); }

  // The duty of an output pin as the board runs it; -1 without an output there.
  double Duty(const std::string& pin, const std::string& board = "board") {
    const std::string answer = Board(board).Control("query pin " + pin);
    const auto at = answer.find("duty=");
    return at == std::string::npos ? -1. : std::atof(answer.c_str() + at + 5);
  }
  // Whether the pin runs at `want` (within 0.01) within `timeout`.
  bool WaitDuty(const std::string& pin, double want, std::chrono::milliseconds timeout = 5s) {
    return WaitUntil([&] { return Near(Duty(pin), want); }, timeout);
  }
  static bool Near(double a, double b, double tolerance = 0.01) { return a > b - tolerance && a < b + tolerance; }

  // The last part of the host's log, for failure messages.
  std::string LogTail(std::size_t bytes = 6000) const {
    const std::string log = ReadText("zelto.log");
    return "log:\n" + log.substr(log.size() > bytes ? log.size() - bytes : 0);
  }

 private:
  static std::string Text(const zelto::value::Value& map, const char* key) {
    const zelto::value::Value* v = map.Find(key);
    return v != nullptr && v->IsText() ? v->AsText() : "";
  }

  std::map<std::string, std::unique_ptr<SimBoard>> boards_;
  Terminal term_;
  std::unique_ptr<Client> client_;
};

}  // namespace e2e
