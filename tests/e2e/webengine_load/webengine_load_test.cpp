// The module web engine under load, with the real programs in a world of their own: the
// worker pool shrinks back after a burst while the crash handler polls, JSON routes
// refuse oversized bodies unread, and uploads to a file route do not grow memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fileutil.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr int kResolverPort = 28710;
constexpr int kLoggerPort = 28711;
constexpr int kFsRwPort = 28713;
constexpr int kLocalizationPort = 28723;

std::string ReadFile(const std::string& path) { return common::ReadFileText(path).value_or(""); }

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

long Threads(pid_t pid) { return e2e::StatusField(pid, "Threads").value_or(-1); }
long ResidentKiB(pid_t pid) { return e2e::StatusField(pid, "VmRSS").value_or(-1); }
long AnonKiB(pid_t pid) { return e2e::StatusField(pid, "RssAnon").value_or(-1); }

// The largest resident size of a process while it lives.
class PeakResident {
 public:
  explicit PeakResident(pid_t pid) : peak_(ResidentKiB(pid)), thread_([this, pid] {
    while (!done_) {
      peak_ = std::max(peak_.load(), ResidentKiB(pid));
      std::this_thread::sleep_for(10ms);
    }
  }) {}
  ~PeakResident() { Stop(); }
  long Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_;
  std::thread thread_;
};

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes or `marker` arrives.
std::string Receive(int fd, std::string_view marker) {
  std::string got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

class WebEngineLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why, {UPLOAD_SERVER_PATH})) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
  }
  void TearDown() override { e2e::ResetWorld(); }

  // The printer server without a board, with its crash handler beside it.
  pid_t StartServer() {
    // Under AddressSanitizer freed memory is held back for a while (its quarantine),
    // which would count every buffer a read ever freed; without it the resident size
    // is the program's own.
    ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0", 1);
    const pid_t pid = e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"});
    ::unsetenv("ASAN_OPTIONS");
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing!") != std::string::npos; }, 60s))
        << ReadFile(kLog);
    return pid;
  }
};

TEST_F(WebEngineLoad, AfterABurstTheServerIsBackToItsIdleThreadsWhileTheCrashHandlerPolls) {
  std::filesystem::create_directories("/testing/tmp");  // fs-rw's temporary root here
  const pid_t pid = StartServer();
  std::this_thread::sleep_for(3s);  // the modules' own tasks have started
  const long idle = Threads(pid);

  // A trickle that runs through the burst and after it: the crash handler's polls (the
  // resolver and the localization module, every second) and four requests a second to
  // a route that runs on a worker.
  // A joining thread: a failed assertion below returns through its destructor.
  std::jthread trickle([](std::stop_token stop) {
    httplib::Client cli("127.0.0.1", kFsRwPort);
    while (!stop.stop_requested()) {
      cli.Get("/");
      std::this_thread::sleep_for(250ms);
    }
  });

  // The burst: saves, each ending with a disk sync, from 48 clients at once for 3 s.
  // The sync flushes the whole machine's disk, which beside a busy build takes seconds:
  // the clients wait for as long as it takes, since what counts here is the pool.
  std::atomic<long> peak{idle};
  std::atomic<int> saved{0};
  std::mutex failure_mu;
  std::string failure;
  std::vector<std::jthread> clients;
  const auto burst_end = Clock::now() + 3s;
  for (int i = 0; i < 48; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client cli("127.0.0.1", kFsRwPort);
      cli.set_read_timeout(60s);
      const std::string body = nlohmann::json{{"path", "/testing/tmp/burst-" + std::to_string(i)}, {"file", "eA=="}}.dump();
      while (Clock::now() < burst_end) {
        auto r = cli.Put("/save", body, "application/json");
        if (r && r->status == 200) {
          ++saved;
        } else {
          std::lock_guard lk(failure_mu);
          failure = r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error());
        }
        long now = Threads(pid);
        for (long p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
        }
      }
    });
  }
  clients.clear();
  const auto after_burst = Clock::now();
  ASSERT_GT(saved, 0) << "the last failed save: " << failure << "\n" << ReadFile(kLog);
  EXPECT_GE(peak, idle + 8) << "the burst did not grow the pool";

  const bool back = WaitFor([&] { return Threads(pid) <= idle + 4; }, 40s);
  const double took = std::chrono::duration<double>(Clock::now() - after_burst).count();
  trickle.request_stop();
  trickle.join();
  std::cout << "threads: idle " << idle << ", burst peak " << peak << ", " << Threads(pid) << " after " << took
            << " s\n";
  EXPECT_TRUE(back) << Threads(pid) << " threads 40 s after the burst, " << idle << " before it";
  ::kill(pid, SIGKILL);
}

TEST_F(WebEngineLoad, JsonRoutesRefuseATenMebibyteBodyWithoutReadingIt) {
  const pid_t pid = StartServer();
  const std::string envelope =
      R"({"initial_code":413,"message":"request body too large: this route takes at most 1048576 bytes","callstack":null})";
  struct Case {
    int port;
    std::string method, path;
  } cases[] = {{kResolverPort, "POST", "/"}, {kLocalizationPort, "POST", "/locale"}, {kLoggerPort, "PUT", "/add_event"},
               {kFsRwPort, "POST", "/list"}};
  for (const auto& c : cases) {
    // Only the head is sent: the refusal comes at once, not after a body.
    int fd = Connect(c.port);
    ASSERT_GE(fd, 0) << c.port;
    const auto start = Clock::now();
    ASSERT_TRUE(SendAll(fd, c.method + " " + c.path +
                                " HTTP/1.1\r\nHost: printer\r\nContent-Type: application/json\r\n"
                                "Content-Length: 10485760\r\n\r\n"));
    const std::string reply = Receive(fd, "\"callstack\":null}");
    ::close(fd);
    EXPECT_LT(Clock::now() - start, 5s) << c.path;
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << c.path << ": " << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + envelope)) << c.path << ": " << reply;
    EXPECT_NE(reply.find("Cache-Control: no-cache, no-store, must-revalidate\r\n"), std::string::npos) << reply;
  }

  // Five clients side by side that send the whole 10 MiB before reading still get the
  // refusal, and the server's memory stays where it was. It is measured after three such
  // rounds: the first rounds of connections side by side grow the allocator's caches
  // for the threads that serve them (by up to 8 MiB under the sanitizer, less in each
  // round), and that is not a body held.
  std::atomic<int> refused{0};
  const std::string big(10u << 20, ' ');
  auto five_big = [&] {
    std::vector<std::thread> senders;
    for (int i = 0; i < 5; ++i) {
      senders.emplace_back([&] {
        httplib::Client cli("127.0.0.1", kResolverPort);
        auto r = cli.Post("/", big, "application/json");
        if (r && r->status == 413 && r->body == envelope) ++refused;
      });
    }
    for (auto& t : senders) t.join();
  };
  for (int round = 0; round < 3; ++round) five_big();
  const long before = ResidentKiB(pid);
  PeakResident sampler(pid);
  five_big();
  const long peak = sampler.Stop();
  const long after = ResidentKiB(pid);
  std::cout << "resident memory around five 10 MiB bodies: " << before << " kB, peak " << peak << " kB, after "
            << after << " kB\n";
  EXPECT_EQ(refused, 20);
  // Read into memory, the five bodies alone would be 50 MiB.
  EXPECT_LT(peak - before, 8 * 1024);
  EXPECT_LT(after - before, 8 * 1024);
  ::kill(pid, SIGKILL);
}

// Sends a multipart upload of `size` bytes without holding it in memory; the status.
int Upload(int port, std::size_t size) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string head_part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"job.gcode\"\r\n"
      "Content-Type: text/x-gcode\r\n\r\n";
  const std::string tail_part = "\r\n--XyZ--\r\n";
  const std::string head = "POST /upload HTTP/1.1\r\nHost: printer\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                           "Content-Length: " +
                           std::to_string(head_part.size() + size + tail_part.size()) + "\r\n\r\n" + head_part;
  bool ok = SendAll(fd, head);
  const std::string chunk(64 * 1024, 'G');
  for (std::size_t sent = 0; ok && sent < size; sent += chunk.size()) {
    ok = SendAll(fd, std::string_view(chunk).substr(0, std::min(chunk.size(), size - sent)));
  }
  ok = ok && SendAll(fd, tail_part);
  const std::string reply = ok ? Receive(fd, "\r\n\r\n") : "";
  ::close(fd);
  if (reply.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::stoi(reply.substr(9, 3));
}

TEST_F(WebEngineLoad, TenConcurrentUploadsToAFileRouteDoNotGrowResidentMemory) {
  constexpr int kPort = 28900;
  std::filesystem::create_directories("/tmp/spool");
  std::filesystem::create_directories("/storage/uploads");
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0", 1);  // as for the server above
  const pid_t pid = e2e::Spawn({e2e::WorldProgram(UPLOAD_SERVER_PATH), std::to_string(kPort), "/tmp/spool", "/storage/uploads"});
  ::unsetenv("ASAN_OPTIONS");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([] {
    int fd = Connect(kPort);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }, 30s));
  // Ten small uploads at once first: the threads and buffers of ten uploads exist now, so
  // what follows shows what the size of an upload costs.
  auto uploads_of = [&](std::size_t size) {
    std::vector<std::thread> uploads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 10; ++i) {
      uploads.emplace_back([&] {
        if (Upload(kPort, size) == 200) ++ok;
      });
    }
    for (auto& t : uploads) t.join();
    return ok.load();
  };
  ASSERT_EQ(uploads_of(1u << 20), 10);
  std::filesystem::remove_all("/storage/uploads");
  std::filesystem::create_directories("/storage/uploads");
  const long before = ResidentKiB(pid);
  const long anon_before = AnonKiB(pid);

  constexpr std::size_t kSize = 50u << 20;
  PeakResident sampler(pid);
  const int ok = uploads_of(kSize);
  const long peak = sampler.Stop();
  const long after = ResidentKiB(pid);
  std::cout << "resident memory around ten 50 MiB uploads: " << before << " kB, peak " << peak << " kB, after "
            << after << " kB (anonymous " << anon_before << " kB -> " << AnonKiB(pid) << " kB)\n";
  EXPECT_EQ(ok, 10);
  int stored = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/storage/uploads")) {
    if (entry.file_size() == kSize) ++stored;
  }
  EXPECT_EQ(stored, 10);
  EXPECT_TRUE(std::filesystem::is_empty("/tmp/spool"));
  // Held in memory, the bodies alone would be 500 MiB.
  EXPECT_LT(peak - before, 16 * 1024);
  EXPECT_LT(after - before, 8 * 1024);
  ::kill(pid, SIGKILL);
}

}  // namespace
