// The real zelto serving its API socket: start-up to "ready", endpoints over the
// socket, a restart that rebuilds the socket, and file input without a socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/support/process.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Client;
using e2e::ErrorMessage;
using e2e::Member;
using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;

class ZeltoApiTest : public e2e::ZeltoHostTest {
 protected:
  ZeltoApiTest() : ZeltoHostTest(ZELTO_PATH, "# no microcontrollers\n") {}
  std::string ReadLog() { return ReadText("zelto.log"); }
  void Start() { StartZelto(); }
  // A connection to the socket once it exists and the host reports `state`.
  std::unique_ptr<Client> ConnectWhen(const std::string& state) {
    for (int i = 0; i < 300; ++i) {
      auto c = std::make_unique<Client>(Path("api.sock"));
      if (c->connected()) {
        Value info = c->Call("info");
        const Value* result = info.Find("result");
        const Value* now = result != nullptr ? result->Find("state") : nullptr;
        if (now != nullptr && *now == Value(state)) return c;
      }
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
};

TEST_F(ZeltoApiTest, ServesTheApiAndRebuildsItOnRestart) {
  Start();
  auto c = ConnectWhen("ready");
  ASSERT_TRUE(c) << ReadLog();
  struct stat st {};
  ASSERT_EQ(::lstat(Path("api.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Value info = Member(c->Call("info", Map{{"client_info", Map{{"program", "e2e"}}}}), {"result"});
  EXPECT_EQ(Member(info, {"config_file"}), Value(Path("printer.cfg")));
  EXPECT_EQ(Member(info, {"log_file"}), Value(Path("zelto.log")));
  EXPECT_EQ(Member(info, {"process_id"}), Value(static_cast<std::int64_t>(pid_)));

  Value endpoints = Member(c->Call("list_endpoints"), {"result", "endpoints"});
  for (const char* e : {"info", "objects/query", "gcode/script", "gcode/subscribe_output"}) {
    bool found = false;
    for (const auto& v : endpoints.AsList()) found = found || v == Value(e);
    EXPECT_TRUE(found) << e;
  }
  Value status = Member(c->Call("objects/query", Map{{"objects", Map{{"webhooks", nullptr}}}}), {"result", "status"});
  EXPECT_EQ(Member(status, {"webhooks", "state"}), Value("ready"));

  // G-code output reaches the subscriber; an unknown path is an error reply with its
  // classification.
  c->Call("gcode/subscribe_output", Map{{"response_template", Map{{"method", "gcode_response"}}}});
  EXPECT_EQ(Member(c->Call("gcode/script", Map{{"script", "M115"}}), {"result"}), Value(Map{}));
  ASSERT_FALSE(c->pushes.empty());
  EXPECT_EQ(Member(c->pushes[0], {"params", "response"}).AsText().rfind("// FIRMWARE_NAME:Zeltor", 0), 0u);
  Value err = Member(c->Call("no/such"), {"error"});
  EXPECT_EQ(Member(err, {"message"}), Value("webhooks: No registered callback for path 'no/such'"));
  EXPECT_TRUE(err.Find("classified_error") != nullptr && Member(err, {"arguments"}).IsList());

  // A restart closes every connection and opens the socket again, ids from 1.
  c->Call("gcode/restart");
  for (int i = 0; i < 100 && c->Read(3s).has_value(); ++i) {
  }
  EXPECT_TRUE(c->closed());
  auto again = ConnectWhen("ready");
  ASSERT_TRUE(again) << ReadLog();
  // The log is written by its own thread, so the second connection's line may follow
  // the connection by a moment.
  std::string log;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    log = ReadLog();
    if (log.find("webhooks client 1: New connection") != log.rfind("webhooks client 1: New connection")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(log.find("webhooks client 1: New connection"), log.rfind("webhooks client 1: New connection"));
  EXPECT_NE(log.find("Client info {'program': 'e2e'}"), std::string::npos);

  EXPECT_EQ(Member(again->Call("emergency_stop"), {"result"}), Value(Map{}));
  auto down = ConnectWhen("shutdown");
  ASSERT_TRUE(down);
  Value state = Member(down->Call("info"), {"result"});
  EXPECT_EQ(Member(state, {"state_message"}), Value("Shutdown due to webhooks request"));
  EXPECT_TRUE(Member(state, {"arguments"}).IsList());
}

TEST_F(ZeltoApiTest, FileInputRunsWithoutASocket) {
  Write("job.gcode", "M115\n");
  auto r = e2e::RunProcess({ZELTO_PATH, Path("printer.cfg"), "-i", Path("job.gcode"), "-a", Path("api.sock"), "-l",
                            Path("zelto.log")},
                           20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("api.sock"))));
}

}  // namespace
