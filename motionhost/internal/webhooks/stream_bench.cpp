// A sliced job streamed to the real zelto on the sample printer, its board's commands
// going to a file so that motion time does not bound the rate, the three ways G-code
// reaches it: "gcode/script" requests of 500 lines with their job line numbers (the
// playback), "gcode/batch" requests of 500 commands (the G-code queue's move batches)
// and lines written to its pseudo-terminal. Each request waits for its reply; the
// terminal's 500 lines end with an M114, whose answer is waited for.
//
// Beside each, in the same run, its yardstick: the same frames (or terminal lines)
// answered by a minimal server that echoes them. The counter "vs_echo" is zelto's rate
// over the echo's, so the figure reads the same on any machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <pty.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/testing/api_client.h"
#include "motionhost/internal/webhooks/testing/bench_zelto.h"
#include "motionhost/internal/webhooks/testing/stream_job.h"
#include "motionhost/internal/webhooks/wire.h"
#include "motionhost/internal/zelto/testing/sample_printer.h"

namespace {

using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;
using zelto::webhooks::testing::ApiClient;
using zelto::webhooks::testing::BenchRequest;
using zelto::webhooks::testing::BenchZelto;
using zelto::webhooks::testing::StreamJob;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLinesPerRequest = 500;

// Where every job starts: homed by force, absolute moves, relative extrusion.
constexpr const char* kSetup = "SET_KINEMATIC_POSITION X=110 Y=110 Z=5\nG90\nM83\nG1 Z0.3 F600";

// ---- the three request forms -------------------------------------------------------------

struct Frames {
  std::vector<std::string> frames;  // requests, or chunks of terminal text
  std::size_t lines = 0;            // G-code lines they carry
};

std::string ScriptFrame(const std::vector<std::string>& lines, long& number) {
  std::string script;
  List numbers;
  for (const std::string& l : lines) {
    if (!script.empty()) script += '\n';
    script += l;
    numbers.push_back(++number);
  }
  return BenchRequest("gcode/script", Map{{"script", script}, {"source_line_numbers", Value(std::move(numbers))}});
}

// A G0/G1 line as a command of "gcode/batch"; false for anything else (the G-code
// queue sends only moves that way).
bool BatchCommand(const std::string& line, long number, List& commands) {
  if (line.size() < 2 || line[0] != 'G' || (line[1] != '0' && line[1] != '1') || (line.size() > 2 && line[2] != ' ')) {
    return false;
  }
  Map params;
  std::size_t pos = 2;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    const std::size_t end = std::min(line.find(' ', pos), line.size());
    params.Set(std::string(1, line[pos]), Value(std::strtod(line.substr(pos + 1, end - pos - 1).c_str(), nullptr)));
    pos = end;
  }
  params.Set("line_number", Value(number));
  commands.push_back(Map{{"command", line.substr(0, 2)}, {"params", Value(std::move(params))}});
  return true;
}

std::string BatchFrame(const std::vector<std::string>& lines, long& number, std::size_t& sent) {
  List commands;
  for (const std::string& l : lines) {
    ++number;
    if (BatchCommand(l, number, commands)) ++sent;
  }
  return BenchRequest("gcode/batch", Map{{"commands", Value(std::move(commands))}});
}

// The answer of the terminal's end-of-chunk M114 begins with this.
constexpr std::string_view kPositionReply = "X:";

std::string TerminalChunk(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + '\n';
  return text + "M114\n";
}

// ---- the echo yardsticks -------------------------------------------------------------------

// Accepts one client on a private socket and sends every frame back as it came.
class EchoServer {
 public:
  EchoServer() {
    char tmpl[] = "/tmp/stream_echo_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/echo.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 1) != 0) {
      std::perror("echo server");
      std::abort();
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  void Serve() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      const std::size_t last = pending.rfind('\x03');
      if (last == std::string::npos) continue;
      if (::send(fd, pending.data(), last + 1, MSG_NOSIGNAL) < 0) break;
      pending.erase(0, last + 1);
    }
    ::close(fd);
  }

  std::string dir_, path_;
  int listen_fd_ = -1;
  std::thread thread_;
};

// Seconds to send every request to the echo server and read its echo.
double EchoSeconds(const std::vector<std::string>& frames) {
  EchoServer server;
  ApiClient client(server.path());
  const auto t0 = Clock::now();
  for (const std::string& f : frames) {
    if (client.Call(f).empty()) std::abort();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- the terminal ----------------------------------------------------------------------

// The client's side of a pseudo-terminal: raw, so that lines pass as they are written.
class TerminalClient {
 public:
  explicit TerminalClient(const std::string& device) {
    for (int i = 0; i < 500 && fd_ < 0; ++i) {
      fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd_ < 0) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~TerminalClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Writes the chunk and reads until a line starting with `reply` has come back.
  bool Exchange(std::string_view chunk, std::string_view reply) {
    for (std::size_t off = 0; off < chunk.size();) {
      const ssize_t n = ::write(fd_, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    for (;;) {
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        const bool found = std::string_view(pending_).substr(0, nl).starts_with(reply);
        pending_.erase(0, nl + 1);
        if (found) return true;
      }
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A pseudo-terminal whose far side reads every line and answers each M114.
class EchoTerminal {
 public:
  EchoTerminal() {
    char name[128];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) std::abort();
    device_ = name;
    termios tio{};
    ::tcgetattr(master_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(master_, TCSANOW, &tio);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoTerminal() {
    ::close(slave_);
    thread_.join();
    ::close(master_);
  }
  const std::string& device() const { return device_; }

 private:
  void Serve() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (std::string_view(pending).substr(start, nl - start) == "M114") {
          if (::write(master_, "X:0 Y:0 Z:0 E:0\n", 16) < 0) return;
        }
      }
      pending.erase(0, start);
    }
  }

  int master_ = -1, slave_ = -1;
  std::string device_;
  std::thread thread_;
};

double EchoTerminalSeconds(const std::vector<std::string>& chunks) {
  EchoTerminal echo;
  TerminalClient client(echo.device());
  const auto t0 = Clock::now();
  for (const std::string& c : chunks) {
    if (!client.Exchange(c, kPositionReply)) std::abort();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- the benchmarks ----------------------------------------------------------------------

// Besides the rates, zelto's processor time per line (all its threads), which a loaded
// machine changes far less than the wall time.
void Report(benchmark::State& state, const Frames& sent, double zelto_seconds, double echo_seconds,
            double zelto_cpu_seconds) {
  state.SetItemsProcessed(static_cast<std::int64_t>(sent.lines));
  state.counters["lines_per_s"] = static_cast<double>(sent.lines) / zelto_seconds;
  state.counters["echo_lines_per_s"] = static_cast<double>(sent.lines) / echo_seconds;
  state.counters["vs_echo"] = echo_seconds / zelto_seconds;
  state.counters["cpu_us_per_line"] = 1e6 * zelto_cpu_seconds / static_cast<double>(sent.lines);
  state.counters["cores"] = zelto_cpu_seconds / zelto_seconds;
}

// Streams requests made by `make` (lines, first line number, lines sent) to zelto.
void StreamApi(benchmark::State& state,
               const std::function<std::string(const std::vector<std::string>&, long&, std::size_t&)>& make) {
  BenchZelto printer(ZELTO_PATH, SAMPLE_CONFIG, MCU_DICTIONARY_FILE);
  ApiClient* client = printer.client();
  if (client == nullptr) {
    state.SkipWithError("zelto did not start");
    return;
  }
  client->Call(BenchRequest("gcode/script", Map{{"script", kSetup}}));
  StreamJob job;
  long number = 0;
  Frames sent;
  double seconds = 0;
  const double cpu0 = printer.CpuSeconds();
  for (auto _ : state) {
    state.PauseTiming();
    std::size_t lines = 0;
    std::string request = make(job.Next(kLinesPerRequest), number, lines);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const std::string reply = client->Call(request);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (reply.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("request failed: " + reply).c_str());
      return;
    }
    sent.lines += lines;
    sent.frames.push_back(std::move(request));
  }
  Report(state, sent, seconds, EchoSeconds(sent.frames), printer.CpuSeconds() - cpu0);
}

void BM_StreamScript(benchmark::State& state) {
  StreamApi(state, [](const std::vector<std::string>& lines, long& number, std::size_t& sent) {
    sent = lines.size();
    return ScriptFrame(lines, number);
  });
}
BENCHMARK(BM_StreamScript)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamBatch(benchmark::State& state) {
  StreamApi(state, [](const std::vector<std::string>& lines, long& number, std::size_t& sent) {
    return BatchFrame(lines, number, sent);
  });
}
BENCHMARK(BM_StreamBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamTerminal(benchmark::State& state) {
  BenchZelto printer(ZELTO_PATH, SAMPLE_CONFIG, MCU_DICTIONARY_FILE);
  if (printer.client() == nullptr) {
    state.SkipWithError("zelto did not start");
    return;
  }
  printer.client()->Call(BenchRequest("gcode/script", Map{{"script", kSetup}}));
  TerminalClient terminal(std::filesystem::read_symlink(printer.pty_path()).string());
  if (!terminal.ok()) {
    state.SkipWithError("no terminal");
    return;
  }
  StreamJob job;
  Frames sent;
  double seconds = 0;
  const double cpu0 = printer.CpuSeconds();
  for (auto _ : state) {
    state.PauseTiming();
    std::string chunk = TerminalChunk(job.Next(kLinesPerRequest));
    state.ResumeTiming();
    const auto t0 = Clock::now();
    if (!terminal.Exchange(chunk, kPositionReply)) {
      state.SkipWithError("the terminal closed");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    sent.lines += kLinesPerRequest + 1;
    sent.frames.push_back(std::move(chunk));
  }
  Report(state, sent, seconds, EchoTerminalSeconds(sent.frames), printer.CpuSeconds() - cpu0);
}
BENCHMARK(BM_StreamTerminal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
