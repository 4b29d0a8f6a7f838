// Errors logged with their stack traces, a thousand times over, by the real programs:
// frames the motion host cannot decode, from clients on connections of their own and
// on one connection, and requests whose handler fails in a module engine, several at a
// time. Every one is logged with its trace, and neither program keeps memory for them:
// a frame is read from the debug information the first time it is seen, and only its
// finished line is kept.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/e2e/support/process.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelto::value::Value;

constexpr long kAllowedGrowthKiB = 10 * 1024;

long ResidentKiB(pid_t pid) { return e2e::StatusField(pid, "VmRSS").value_or(-1); }

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Under AddressSanitizer freed memory is held back for a while (its quarantine, shared
// and per thread), which would count every buffer the programs ever freed; without it
// the resident size is the program's own. Set for the children started while it lives.
class NoQuarantineForChildren {
 public:
  NoQuarantineForChildren() {
    const char* old = std::getenv("ASAN_OPTIONS");
    if (old != nullptr) old_ = old;
    ::setenv("ASAN_OPTIONS", (old_ ? *old_ + ":" : std::string()).append("quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  }
  ~NoQuarantineForChildren() {
    if (old_) {
      ::setenv("ASAN_OPTIONS", old_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  std::optional<std::string> old_;
};

// ---- The motion host ---------------------------------------------------------------------

// Frames that are not requests: a request without a method, two objects, a list, a
// method that is no text, a cut-off object, and bytes of no format at all.
std::vector<std::string> UndecodableFrames() {
  std::vector<std::string> frames = {R"({"id":1})", "{}{}", "[1,2]", R"({"id":2,"method":5})", R"({"id":)"};
  std::mt19937 random(58);
  for (int i = 0; i < 11; ++i) {
    std::string bytes(1 + random() % 64, '\0');
    for (auto& b : bytes) {
      do b = static_cast<char>(random() & 0xFF);
      while (b == '\x03');  // the end of a frame
    }
    frames.push_back(bytes);
  }
  return frames;
}

class ZeltoTraceMemory : public e2e::ZeltoHostTest {
 protected:
  ZeltoTraceMemory() : ZeltoHostTest(ZELTO_PATH, "# no microcontrollers\n") {}

  std::unique_ptr<e2e::Client> ConnectWhenReady() {
    std::unique_ptr<e2e::Client> c;
    WaitFor([&] {
      c = std::make_unique<e2e::Client>(Path("api.sock"));
      if (!c->connected()) return false;
      const Value info = c->Call("info");
      const Value* result = info.Find("result");
      return result != nullptr && e2e::Member(*result, {"state"}) == Value("ready");
    }, 30s);
    return c;
  }
  // Sends an undecodable frame and waits until it was handled: a client's frames run in
  // order, so the answer to the request after it comes once the frame was logged.
  static void SendUndecodable(e2e::Client& c, const std::string& frame) {
    c.Write(frame + "\x03");
    const Value info = c.Call("info", zelto::value::Map{}, 30s);
    EXPECT_NE(info.Find("result"), nullptr);
  }
  std::size_t Logged() { return Count(ReadText("zelto.log"), "webhooks: Error decoding Server Request "); }
};

TEST_F(ZeltoTraceMemory, AThousandUndecodableFramesAreEachLoggedWithTheirTraceInBoundedMemory) {
  {
    NoQuarantineForChildren quiet;
    StartZelto();
  }
  auto c = ConnectWhenReady();
  ASSERT_TRUE(c && c->connected()) << ReadText("zelto.log") << ReadText("stderr.txt");
  const auto frames = UndecodableFrames();

  SendUndecodable(*c, frames[0]);
  ASSERT_TRUE(WaitFor([&] { return Logged() == 1; }, 30s)) << ReadText("zelto.log");
  const long before = ResidentKiB(pid_);

  // Half on connections of their own, each with its own reading thread in the host; half
  // on the one connection.
  constexpr int kFrames = 1000;
  for (int i = 0; i < kFrames / 2; ++i) {
    e2e::Client own(Path("api.sock"));
    ASSERT_TRUE(own.connected());
    SendUndecodable(own, frames[i % frames.size()]);
  }
  for (int i = kFrames / 2; i < kFrames; ++i) SendUndecodable(*c, frames[i % frames.size()]);

  ASSERT_TRUE(WaitFor([&] { return Logged() == kFrames + 1; }, 60s)) << Logged() << " logged";
  const long after = ResidentKiB(pid_);
  std::cout << "zelto: " << before << " KiB after the first trace, " << after << " KiB after " << kFrames
            << " more\n";
  EXPECT_LT(after - before, kAllowedGrowthKiB);
  // Every message is followed by its trace, which shows where the frame was refused.
  EXPECT_EQ(Count(ReadText("zelto.log"), "# zelto::webhooks::WebHooks::HandleFrame("), std::size_t{kFrames + 1});
}

// ---- The server's module engine ---------------------------------------------------------

class ServerTraceMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trace_memory_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Starts the server with its output streams in files; the port once it printed it.
  int StartServer() {
    NoQuarantineForChildren quiet;
    const std::string out = dir_ + "/stdout.txt", err = dir_ + "/stderr.txt";
    std::string path = TRACE_SERVER_PATH;
    char* argv[] = {path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    int port = 0;
    WaitFor([&] {
      port = std::atoi(Read("stdout.txt").c_str());
      return port > 0;
    }, 30s);
    return port;
  }
  std::size_t Reported() { return Count(Read("stderr.txt"), "[Recovery] GET /fail: handler failed: "); }

  std::string dir_;
  pid_t pid_ = -1;
};

// Requests to `path` from eight clients at once, so that they run on several of the
// engine's workers; the number that got `status`.
int RequestAtOnce(int port, const std::string& path, int requests, int status) {
  constexpr int kClients = 8;
  std::atomic<int> got{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port);
      for (int n = 0; n < requests / kClients; ++n) {
        auto reply = cli.Get(path);
        if (reply && reply->status == status) ++got;
      }
    });
  }
  for (auto& t : clients) t.join();
  return got;
}

TEST_F(ServerTraceMemory, AThousandFailingRequestsAreEachLoggedWithTheirTraceInBoundedMemory) {
  const int port = StartServer();
  ASSERT_GT(port, 0) << Read("stderr.txt");
  auto first = httplib::Client("127.0.0.1", port).Get("/fail");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  ASSERT_TRUE(WaitFor([&] { return Reported() == 1; }, 30s)) << Read("stderr.txt");
  // The engine's workers and connections are made by requests that log nothing, so
  // that what follows measures the traces alone, each worker's first among them.
  EXPECT_EQ(RequestAtOnce(port, "/busy", 200, 200), 200);
  const long before = ResidentKiB(pid_);

  constexpr int kRequests = 1000;
  EXPECT_EQ(RequestAtOnce(port, "/fail", kRequests, 500), kRequests);
  ASSERT_TRUE(WaitFor([&] { return Reported() == kRequests + 1; }, 60s)) << Reported() << " reported";
  const long after = ResidentKiB(pid_);
  std::cout << "server: " << before << " KiB before, " << after << " KiB after " << kRequests << " traces\n";
  EXPECT_LT(after - before, kAllowedGrowthKiB);
  EXPECT_EQ(Count(Read("stderr.txt"), "failed on purpose\n 0# "), std::size_t{kRequests + 1});
}

}  // namespace
