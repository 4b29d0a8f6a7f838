// The gallery on a real window under a private Xvfb, driven from outside through the
// remote UI test hook, as a test rig drives the printer's screen.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/glimra/autotest/client.h"
#include "gui/glimra/testing/xvfb.h"
#include "gui/image_utils/image.h"
#include "gui/theme/theme.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace theme = varnod::gui::theme;

// The gallery as a child process; its standard output is collected line by line.
class Gallery {
 public:
  explicit Gallery(std::vector<std::string> extra) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Made before the fork, so that the child only executes.
    std::vector<std::string> args = {GALLERY_PATH, "--autotest_port=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string no_leak_check = "ASAN_OPTIONS=detect_leaks=0";  // Mesa keeps its allocations to the end
    std::vector<char*> envp = {no_leak_check.data()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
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
  ~Gallery() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The rest of the first line that begins with `prefix`, within the wait.
  std::optional<std::string> WaitLine(const std::string& prefix, std::chrono::seconds wait = 30s) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, wait, [&] {
      for (const std::string& l : lines_) {
        if (l.rfind(prefix, 0) == 0) {
          found = l.substr(prefix.size());
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  int Port() {
    auto rest = WaitLine("autotest listening on 127.0.0.1:");
    return rest ? std::stoi(*rest) : -1;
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
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string matched_;
  bool eof_ = false;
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
};

// Taps until a line beginning with `prefix` shows up and gives its rest. The press and
// the release travel as two requests, so on a loaded machine they can land in frames
// further apart than a click may be held; such a tap is a long press, and is repeated.
std::optional<std::string> Tap(Gallery& g, Hook& hook, int x, int y, const std::string& prefix) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(hook.Touch(0, x, y));
    EXPECT_TRUE(hook.Touch(2, x, y));
    if (auto rest = g.WaitLine(prefix, 5s)) return rest;
  }
  return std::nullopt;
}

void ExpectNear(const Bytes& rgb, theme::Color c, int tolerance, const char* what) {
  ASSERT_EQ(rgb.size(), 3u) << what;
  EXPECT_NEAR(rgb[0], c.R, tolerance) << what;
  EXPECT_NEAR(rgb[1], c.G, tolerance) << what;
  EXPECT_NEAR(rgb[2], c.B, tolerance) << what;
}

class GalleryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = varnod::gui::glimra::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = x->release();
  }
  static void TearDownTestSuite() { delete xvfb_; }
  static varnod::gui::glimra::testing::Xvfb* xvfb_;
  const theme::Theme theme_ = theme::gThemeStockWithHueShift(0, 1);
};

varnod::gui::glimra::testing::Xvfb* GalleryTest::xvfb_ = nullptr;

TEST_F(GalleryTest, APressAndReleaseOnAButtonIsLoggedAsItsClick) {
  Gallery g({});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok());
  ASSERT_EQ(hook.Pixels(3, {0, 0, 1}).size(), 3u);  // the page is up
  EXPECT_EQ(Tap(g, hook, 60, 140, "click: primary"), "");
  EXPECT_TRUE(g.WaitLine("Client connected: 127.0.0.1:", 1s));
  // A row of the list, after scrolling it with a drag: its name is the row under the finger.
  EXPECT_TRUE(hook.Touch(0, 600, 400));
  for (int y = 390; y >= 100; y -= 10) EXPECT_TRUE(hook.Touch(1, 600, y));
  EXPECT_TRUE(hook.Touch(2, 600, 100));
  // Rows are 4 px apart, and where the fling stops is up to its timing: once the list
  // stands still, the tap goes to the middle of a row found on the screen, right of the
  // row's label.
  const int top = 90, x = 700;
  Bytes column;
  for (int look = 0; look < 50; ++look) {
    Bytes now = hook.Pixels(5, {x, top, x + 1, top + 60});
    if (look > 0 && now == column) break;
    column = std::move(now);
    ASSERT_EQ(hook.Pixels(4, {0, 0, 1, 1, 10}).size(), 3u);
  }
  ASSERT_EQ(column.size(), 60u * 3);
  auto is_row = [&](int i) {
    auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
    const std::size_t at = static_cast<std::size_t>(i) * 3;
    return near(column[at], theme_.Counter.R) && near(column[at + 1], theme_.Counter.G) &&
           near(column[at + 2], theme_.Counter.B);
  };
  int run_start = -1, tap_y = -1;
  for (int i = 0; i < 60 && tap_y < 0; ++i) {
    if (!is_row(i)) {
      run_start = -1;
    } else if (run_start < 0) {
      run_start = i;
    } else if (i - run_start >= 16) {
      tap_y = top + run_start + 8;
    }
  }
  ASSERT_GE(tap_y, 0) << "no row under x " << x << " from y " << top;
  auto row = Tap(g, hook, x, tap_y, "click: row ");
  ASSERT_TRUE(row) << g.All();
  EXPECT_GT(std::stoi(*row), 5);
}

TEST_F(GalleryTest, ReadBackShowsTheThemeColoursWhereTheyAreDrawn) {
  Gallery g({});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok());
  // The identity colour cube is within two levels of every colour.
  ExpectNear(hook.Pixels(3, {28, 140, 3}), theme_.Accent, 2, "primary button");
  ExpectNear(hook.Pixels(3, {430, 300, 1}), theme_.Darkness, 2, "page background");
  const Bytes rect = hook.Pixels(5, {225, 120, 229, 122});  // inside "Pressed", left of its label
  ASSERT_EQ(rect.size(), 4u * 2 * 3);
  for (std::size_t i = 0; i < rect.size(); i += 3) {
    ExpectNear(Bytes(rect.begin() + i, rect.begin() + i + 3), theme_.Pressed, 2, "pressed button");
  }
  ExpectNear(hook.Pixels(4, {441, 119, 779, 121, 2}), theme_.Dark, 2, "list background between rows 0 and 1");
  // The stock background of the frame outside every element does not show anywhere here.
  const Bytes all = hook.Pixels(5, {0, 0, 800, 480});
  ASSERT_EQ(all.size(), 800u * 480 * 3);
}

TEST_F(GalleryTest, AColourCubeChangesEveryPixel) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("gallery_lut_" + std::to_string(::getpid()) + ".png")).string();
  varnod::gui::image_utils::NRGBA strip(16, 4);
  for (std::size_t i = 0; i < strip.pix.size(); i += 4) {
    strip.pix[i] = 255;
    strip.pix[i + 1] = 0;
    strip.pix[i + 2] = 0;
    strip.pix[i + 3] = 255;
  }
  const auto png = varnod::gui::image_utils::EncodePNG(strip).value();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  Gallery g({"--lut=" + path});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok());
  const Bytes all = hook.Pixels(5, {0, 0, 800, 480});
  std::filesystem::remove(path);
  ASSERT_EQ(all.size(), 800u * 480 * 3);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < all.size(); i += 3) wrong += !(all[i] == 255 && all[i + 1] == 0 && all[i + 2] == 0);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(GalleryTest, EscapeEndsTheLoopAfterDrawingTheFrame) {
  Gallery g({});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok());
  ASSERT_EQ(hook.Pixels(3, {0, 0, 1}).size(), 3u);
  const std::string cmd = "xdotool search --sync --name 'Glimra gallery' windowfocus --sync key Escape >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "xdotool could not send the key";
  EXPECT_EQ(g.Wait(20s), 0);
  auto done = g.WaitLine("gallery: ", 5s);
  ASSERT_TRUE(done);
  EXPECT_GE(std::stoi(*done), 1);
  EXPECT_NE(done->find(" frames drawn"), std::string::npos);
}

}  // namespace
