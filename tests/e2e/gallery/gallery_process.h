// The programs of the gallery tests as child processes: the gallery (and the fake module
// farm program), their standard output collected line by line, commands written to the
// gallery's standard input, and the remote UI test hook's client.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/glimra/autotest/client.h"
#include "gui/glimra/testing/xvfb.h"
#include "gui/image_utils/image.h"

namespace gallery_e2e {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Keeps a whole-screen capture (800x480, RGB) as <dir>/gui_screenshots/<name>.png.
inline void KeepScreenshotIn(const std::filesystem::path& dir, const std::string& name, const Bytes& rgb) {
  namespace iu = varnod::gui::image_utils;
  iu::NRGBA img(800, 480);
  for (std::size_t i = 0; i < rgb.size() / 3 && i < 800 * 480; ++i) {
    for (int c = 0; c < 3; ++c) img.pix[i * 4 + c] = rgb[i * 3 + c];
    img.pix[i * 4 + 3] = 255;
  }
  auto png = iu::EncodePNG(img);
  ASSERT_TRUE(png) << png.error().Message();
  const std::filesystem::path out = dir / "gui_screenshots";
  std::filesystem::create_directories(out);
  std::ofstream(out / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// The red, green and blue of one pixel of a whole-screen capture (800x480, RGB).
inline std::array<int, 3> At(const Bytes& rgb, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * 800 + static_cast<std::size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Pixels that differ between two whole-screen captures within the rectangle.
inline int Changed(const Bytes& a, const Bytes& b, int x0 = 0, int y0 = 0, int x1 = 800, int y1 = 480) {
  if (a.size() != 800u * 480 * 3 || b.size() != a.size()) return 800 * 480;
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += At(a, x, y) != At(b, x, y) ? 1 : 0;
  }
  return n;
}

class Process {
 public:
  // `env` entries ("NAME=value") are added to this process's environment (replacing a
  // variable of the same name).
  Process(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int out[2];
    int in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    // Made before the fork, so that the child only executes.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");  // Mesa keeps its allocations to the end
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) {
      const char* eq = std::strchr(*e, '=');
      const std::size_t name = eq ? static_cast<std::size_t>(eq - *e) + 1 : std::strlen(*e);
      bool replaced = false;
      for (const auto& mine : env) replaced = replaced || mine.compare(0, name, *e, name) == 0;
      if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      std::string partial;
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        partial.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          lines_.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
        }
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Process() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The rest of the first line from line `from` on that begins with `prefix`, within the
  // wait; `next` (when given) becomes the index after that line.
  std::optional<std::string> WaitLine(const std::string& prefix, std::chrono::milliseconds wait = 30s,
                                      std::size_t from = 0, std::size_t* next = nullptr) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, wait, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].rfind(prefix, 0) == 0) {
          found = lines_[i].substr(prefix.size());
          if (next) *next = i + 1;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  std::size_t LineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The exit status, or -1 when it does not end within the wait.
  int Wait(std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// The gallery with the hook on a free port and commands on standard input.
class Gallery : public Process {
 public:
  explicit Gallery(std::vector<std::string> extra, std::vector<std::string> env = {})
      : Process(Args(std::move(extra)), std::move(env)) {}

  int Port() {
    auto rest = WaitLine("autotest listening on 127.0.0.1:");
    return rest ? std::stoi(*rest) : -1;
  }

  struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
  };
  // Where the button showing `text` is, asked until it is on the screen and has stopped
  // moving (a card that slides in is tapped where it comes to rest).
  std::optional<Rect> Where(const std::string& text, std::chrono::seconds wait = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::optional<Rect> last;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t from = LineCount();
      Send("where " + text);
      auto rest = WaitLine("at: " + text + " ", 10s, from);
      std::optional<Rect> now;
      if (rest && *rest != "none") {
        Rect r;
        if (std::sscanf(rest->c_str(), "%d %d %d %d", &r.x, &r.y, &r.w, &r.h) == 4 && r.w > 0 && r.h > 0) now = r;
      }
      if (now && last && now->x == last->x && now->y == last->y && now->w == last->w && now->h == last->h) {
        return now;
      }
      last = now;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  static std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args = {GALLERY_PATH, "--autotest_port=0", "--commands"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

// The test hook's client, failing the test with the hook's text when a request fails.
class Hook : public varnod::gui::glimra::autotest::Client {
 public:
  using Client::Client;
  bool ok() const { return Connected(); }
  Bytes Pixels(std::uint8_t op, std::initializer_list<std::int32_t> args) {
    auto r = Client::Pixels(op, args);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    return *r;
  }
  // The whole 800 × 480 screen, RGB.
  Bytes Screen() { return Pixels(5, {0, 0, 800, 480}); }
};

// Taps until a line beginning with `prefix` shows up (from line `from` on) and gives its
// rest. The press and the release travel as two requests, so on a loaded machine they
// can land in frames further apart than a click may be held; such a tap is a long press,
// and is repeated.
inline std::optional<std::string> Tap(Process& p, Hook& hook, int x, int y, const std::string& prefix,
                                      std::size_t from = 0) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(hook.Touch(0, x, y));
    EXPECT_TRUE(hook.Touch(2, x, y));
    if (auto rest = p.WaitLine(prefix, 5s, from)) return rest;
  }
  return std::nullopt;
}

// Taps the middle of the button showing `text` and waits for the line `prefix` (from the
// lines after the tap on); its rest, or none when no button shows the text or no line came.
inline std::optional<std::string> TapOn(Gallery& g, Hook& hook, const std::string& text, const std::string& prefix) {
  auto at = g.Where(text);
  if (!at) {
    ADD_FAILURE() << "no button shows " << text;
    return std::nullopt;
  }
  return Tap(g, hook, at->cx(), at->cy(), prefix, g.LineCount());
}

// Taps the button showing `text` once, without waiting for an answer.
inline bool Press(Gallery& g, Hook& hook, const std::string& text) {
  auto at = g.Where(text);
  if (!at) {
    ADD_FAILURE() << "no button shows " << text;
    return false;
  }
  return hook.Touch(0, at->cx(), at->cy()) && hook.Touch(2, at->cx(), at->cy());
}

// A test suite with a private Xvfb, whose display the programs it starts use.
template <typename Base = ::testing::Test>
class WithXvfb : public Base {
 protected:
  static void SetUpTestSuite() {
    auto x = varnod::gui::glimra::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = x->release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  static inline varnod::gui::glimra::testing::Xvfb* xvfb_ = nullptr;
};

}  // namespace gallery_e2e
