// A world whose server takes every call and answers none, for the touchscreen's screens
// under a private Xvfb: the fake module farm (the program, on its script) answers as a
// printer would until the test holds it, and then every route of every module of the
// script keeps its caller waiting (a delay far beyond any test); the resolver the GUI is
// given is the test's own, which hands the farm's table on until it is held too. What
// the farm was asked after the hold that the script does not hold (it would have been
// answered 404 at once) is told by Escaped(), so a screen cannot pass by a call the
// harness let through.
//
// The screen's liveness is read through the remote test hook: a capture is made by the
// render thread, so one answered within its limit shows that the frames still come.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include <httplib.h>
#include "gui/glimra/autotest/client.h"
#include "gui/image_utils/image.h"
#include "tests/e2e/gallery/gallery_process.h"

namespace gui_deadlines {

using gallery_e2e::At;
using gallery_e2e::Bytes;
using gallery_e2e::Changed;
using gallery_e2e::Hook;
using gallery_e2e::Process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Longer than any case runs: a held call is never answered while the test looks.
inline constexpr int kHeldMs = 600000;

// Pixels of the rectangle that differ from its top left one (a plain page has none).
inline int Inked(const Bytes& rgb, int x0, int y0, int x1, int y1) {
  if (rgb.size() != 800u * 480 * 3) return 0;
  const auto ground = At(rgb, x0, y0);
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += At(rgb, x, y) != ground ? 1 : 0;
  }
  return n;
}

inline void KeepScreenshot(const std::string& name, const Bytes& rgb) {
  gallery_e2e::KeepScreenshotIn(OUTPUT_DIR, name, rgb);
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The resolver the GUI asks: the farm's table (with this resolver's own port under its
// own name, as the GUI's start-up waits for) until Hold, then no answer at all.
class HeldResolver {
 public:
  explicit HeldResolver(int farm_resolver) {
    httplib::Client farm("127.0.0.1", farm_resolver);
    if (auto r = farm.Post("/", "", "application/json"); r && r->status == 200) table_ = common::Json::parse(r->body);
    server_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      if (held_) {
        ++heldCalls_;
        cv_.wait(lock, [&] { return stopping_; });
        return;
      }
      res.set_content(table_.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    table_["module-resolver"] = port_;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldResolver() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  int HeldCalls() const {
    std::lock_guard lock(mu_);
    return heldCalls_;
  }
  // From now on the resolver names `port` for `module`.
  void Name(const std::string& module, int port) {
    std::lock_guard lock(mu_);
    table_[module] = port;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  common::Json table_ = common::Json::object();
  bool held_ = false;
  bool stopping_ = false;
  int heldCalls_ = 0;
};

// The farm, the resolver in front of it and `varnod --gui` on them, started at the
// standby screen.
class HeldWorld : public gallery_e2e::WithXvfb<> {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("gui_deadlines_" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    script_ = common::Json::parse(ReadText(DEADLINES_FARM));
    farm_ = std::make_unique<Process>(std::vector<std::string>{SIM_MODULE_FARM_PATH, std::string("--script=") + DEADLINES_FARM});
    auto resolver = farm_->WaitLine("resolver 127.0.0.1:", 20s);
    auto manager = farm_->WaitLine("system manager ", 20s);
    auto crash_handler = farm_->WaitLine("module crash-handler ", 20s);
    ASSERT_TRUE(resolver && manager && crash_handler) << farm_->All();
    farmResolver_ = std::stoi(*resolver);
    front_ = std::make_unique<HeldResolver>(farmResolver_);
    ASSERT_GT(front_->Port(), 0);
    gui_ = std::make_unique<Process>(
        std::vector<std::string>{VARNOD_PATH, "--gui", "--autotest_port=0", "--resolver_port=" + std::to_string(front_->Port()),
                                 "--system_manager=" + *manager, "--crash_handler_port=" + *crash_handler},
        std::vector<std::string>{"TMPDIR=" + tmp_.string()});
    auto port = gui_->WaitLine("autotest listening on 127.0.0.1:", 60s);
    ASSERT_TRUE(port) << gui_->All();
    hook_ = std::make_unique<Hook>(std::stoi(*port));
    ASSERT_TRUE(hook_->ok());
    // The start-up page is white; standby is a page of its own under the header row.
    Bytes screen;
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      screen = hook_->Screen();
      if (screen.size() == 800u * 480 * 3 && At(screen, 400, 300) != (std::array<int, 3>{255, 255, 255})) break;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_NE(At(screen, 400, 300), (std::array<int, 3>{255, 255, 255})) << "still on the start-up screen\n" << Log();
    ASSERT_TRUE(farm_->WaitLine("request: hw-interaction-module GET /printer ", 20s)) << farm_->All();
    screen_ = Still();
  }
  void TearDown() override {
    hook_.reset();
    gui_.reset();
    front_.reset();
    farm_.reset();
    fs::remove_all(tmp_);
  }

  std::string Log() { return ReadText(tmp_ / "drav-gui.log"); }

  // Every route of `modules` (all the script's when empty) keeps its caller waiting from
  // now on; with `resolver` the resolver as well.
  void Hold(const std::set<std::string>& modules = {}, bool resolver = true) {
    for (const auto& [name, module] : script_["modules"].items()) {
      if (!modules.empty() && !modules.contains(name)) continue;
      for (const auto& route : module["routes"]) {
        common::Json change{{"module", name}, {"method", route["method"]}, {"path", route["path"]},
                            {"status", route.value("status", 200)}, {"delay_ms", kHeldMs}};
        if (route.contains("body")) change["body"] = route["body"];
        if (route.contains("when")) change["when"] = route["when"];
        httplib::Client farm("127.0.0.1", farmResolver_);
        auto r = farm.Put("/farm/reply", change.dump(), "application/json");
        ASSERT_TRUE(r && r->status == 200) << change.dump();
        held_.insert({name, route["method"].get<std::string>(), route["path"].get<std::string>()});
      }
    }
    if (resolver) front_->Hold();
    heldFrom_ = farm_->LineCount();
  }

  // The farm's requests since the hold that it answered at once: what the script does
  // not hold.
  std::vector<std::string> Escaped() {
    std::vector<std::string> out;
    std::istringstream lines(farm_->All());
    std::string line;
    for (std::size_t i = 0; std::getline(lines, line); ++i) {
      if (i < heldFrom_ || line.rfind("request: ", 0) != 0) continue;
      std::istringstream words(line.substr(9));
      std::string module, method, target;
      words >> module >> method >> target;
      const std::string path = target.substr(0, target.find('?'));
      if (!held_.contains({module, method, path})) out.push_back(line);
    }
    return out;
  }

  // A capture of one pixel answered within `limit`: the render thread draws.
  bool Live(std::chrono::milliseconds limit = 2s) {
    namespace at = varnod::gui::glimra::autotest;
    if (!hook_->SendRaw(at::EncodeInts(5, {0, 0, 1, 1}))) return false;
    const Bytes reply = hook_->RecvRaw(8, limit);
    return reply.size() == 8 && reply[0] == 1;
  }

  // One tap (press and release) at (x, y).
  void Tap(int x, int y) {
    EXPECT_TRUE(hook_->Touch(0, x, y));
    EXPECT_TRUE(hook_->Touch(2, x, y));
  }

  // Taps (x, y) and waits, the frames looked at all the while, until the screen below the
  // header row has changed by `pixels` at least; the time it took, or none at `within`.
  // A tap the loaded machine turned into a long press is tried again after `retry`.
  std::optional<std::chrono::milliseconds> TapUntilChanged(int x, int y, std::chrono::milliseconds within,
                                                           int pixels = 3000, std::chrono::milliseconds retry = 4s) {
    const Bytes before = hook_->Screen();
    const auto t0 = std::chrono::steady_clock::now();
    auto tapped = t0;
    Tap(x, y);
    while (std::chrono::steady_clock::now() - t0 < within) {
      if (!Live()) {
        ADD_FAILURE() << "the screen stopped drawing";
        return std::nullopt;
      }
      screen_ = hook_->Screen();
      if (Changed(screen_, before, 0, 56) >= pixels) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      }
      if (std::chrono::steady_clock::now() - tapped > retry) {
        Tap(x, y);
        tapped = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Keeps looking for `limit` that every capture is answered in time.
  void StaysLive(std::chrono::milliseconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      ASSERT_TRUE(Live()) << "the screen stopped drawing\n" << Log();
      std::this_thread::sleep_for(200ms);
    }
  }

  // The screen once two captures 500 ms apart agree below the header row.
  Bytes Still(std::chrono::seconds wait = 15s) {
    Bytes last = hook_->Screen();
    for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(500ms);
      Bytes now = hook_->Screen();
      if (Changed(now, last, 0, 56) == 0) return now;
      last = std::move(now);
    }
    return last;
  }

  // The dashboard's handle pulled from the header row to the bottom.
  void PullDashboard() {
    const Bytes before = hook_->Screen();
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_TRUE(hook_->Touch(0, 400, 44));
      for (int y = 60; y <= 440; y += 40) {
        EXPECT_TRUE(hook_->Touch(1, 400, y));
        std::this_thread::sleep_for(30ms);
      }
      EXPECT_TRUE(hook_->Touch(2, 400, 440));
      screen_ = Still();
      if (Changed(before, screen_, 0, 56) >= 800 * 480 / 4) return;
    }
    ADD_FAILURE() << "the dashboard did not open";
  }

  // A tap on to the next screen, which screen_ holds then.
  void StepTo(int x, int y, const std::string& keep = "") {
    ASSERT_TRUE(TapUntilChanged(x, y, 15s)) << "no next screen after the tap at " << x << "," << y << "\n" << Log();
    screen_ = Still();
    if (!keep.empty()) KeepScreenshot(keep, screen_);
  }

  fs::path tmp_;
  common::Json script_;
  std::unique_ptr<Process> farm_, gui_;
  std::unique_ptr<HeldResolver> front_;
  std::unique_ptr<Hook> hook_;
  int farmResolver_ = 0;
  std::set<std::tuple<std::string, std::string, std::string>> held_;
  std::size_t heldFrom_ = 0;
  Bytes screen_;
};

}  // namespace gui_deadlines
