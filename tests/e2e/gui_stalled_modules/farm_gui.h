// The touchscreen program without a printer: `varnod --gui` under a private Xvfb against the
// fake module farm (in this process, from a script), reached through a switchboard that
// either passes every connection on to the farm or holds it: in hold mode every module,
// the resolver, the system manager and the crash handler take each request and never
// answer, as a server that hangs. The GUI only ever sees the switchboard's ports, so the
// ports it keeps are held too. The screen helpers read whole captures through the test
// hook.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "sim/module_farm/farm.h"
#include "tests/e2e/gallery/gallery_process.h"
#include "tests/e2e/support/gui_world.h"

namespace e2e {

// Listening ports on loopback, each with the farm port it stands for. Passing, a
// connection is joined to a new connection to that port and bytes go both ways; holding,
// a new connection is read and never answered. Connections already joined stay joined;
// Pass closes the held ones, so the calls waiting on them fail.
class Switchboard {
 public:
  Switchboard() { thread_ = std::thread([this] { run(); }); }
  ~Switchboard() {
    stop_ = true;
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& [fd, line] : lines_) ::close(fd);
    for (auto& [fd, peer] : joined_) ::close(fd);
    for (int fd : held_) ::close(fd);
  }
  Switchboard(const Switchboard&) = delete;
  Switchboard& operator=(const Switchboard&) = delete;

  // A new line to `target` (0: a line that closes every connection it takes, as nothing
  // listening would); its port.
  int Add(int target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (fd >= 0) ::close(fd);
      return 0;
    }
    std::lock_guard lock(mu_);
    lines_[fd] = target;
    return ntohs(sa.sin_port);
  }
  void Hold() { holding_ = true; }
  void Pass() {
    std::lock_guard lock(mu_);
    holding_ = false;
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
  bool Holding() const { return holding_; }
  // Connections taken while holding, since the start.
  std::size_t HeldCalls() const { return heldCalls_; }

 private:
  static int Dial(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  void closePair(int fd) {
    auto it = joined_.find(fd);
    if (it == joined_.end()) return;
    const int peer = it->second;
    joined_.erase(fd);
    joined_.erase(peer);
    ::close(fd);
    ::close(peer);
  }
  void run() {
    std::vector<pollfd> fds;
    char buf[16384];
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        fds.clear();
        for (auto& [fd, target] : lines_) fds.push_back({fd, POLLIN, 0});
        for (auto& [fd, peer] : joined_) fds.push_back({fd, POLLIN, 0});
        for (int fd : held_) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::lock_guard lock(mu_);
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (auto line = lines_.find(p.fd); line != lines_.end()) {
          const int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          if (holding_) {
            held_.push_back(c);
            ++heldCalls_;
            continue;
          }
          const int up = line->second > 0 ? Dial(line->second) : -1;
          if (up < 0) {
            ::close(c);
            continue;
          }
          joined_[c] = up;
          joined_[up] = c;
          continue;
        }
        if (auto pair = joined_.find(p.fd); pair != joined_.end()) {
          const ssize_t n = ::read(p.fd, buf, sizeof buf);
          if (n <= 0 || ::send(pair->second, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) closePair(p.fd);
          continue;
        }
        if (auto held = std::find(held_.begin(), held_.end(), p.fd); held != held_.end()) {
          if (::read(p.fd, buf, sizeof buf) <= 0) {
            ::close(p.fd);
            held_.erase(held);
          }
        }
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> holding_{false};
  std::atomic<std::size_t> heldCalls_{0};
  std::mutex mu_;
  std::map<int, int> lines_;   // listener -> farm port
  std::map<int, int> joined_;  // each end -> the other
  std::vector<int> held_;
  std::thread thread_;
};

// Every module the touchscreen may look up; those the farm's script lacks answer 404 to
// every request (through the farm's crash-handler module) while the switchboard passes.
inline const std::vector<std::string>& KnownModules() {
  static const std::vector<std::string> names = {
      "backup-manager", "build_metadata", "camera_streamer", "crash-handler", "fs-rw", "fs-streamer",
      "gcode-player", "heater-sensor-watchdog", "hw-interaction-module", "led-manager", "localization",
      "logger", "material-profiles", "mechanic-wd", "meridan-connect", "metadata-analyzer", "mileage",
      "notification-manager", "pid-calibrator", "power-restore", "printlist", "services", "settings",
      "speed-profiles", "storage-access", "table-heat-manager", "third_party_slicers_support",
      "time-calculator", "update-manager", "usb-mounter", "zelto-gcode-queue"};
  return names;
}

// The GUI against the farm of `Script()`, every line through the switchboard.
class FarmGui : public gallery_e2e::WithXvfb<> {
 protected:
  virtual common::Json Script() = 0;

  void SetUp() override {
    using namespace std::chrono_literals;
    tmp_ = std::filesystem::temp_directory_path() /
           ("gui_farm_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(tmp_);
    std::filesystem::create_directories(tmp_);
    auto farm = sim::module_farm::ModuleFarm::Start(Script());
    ASSERT_TRUE(farm) << farm.error().Message();
    farm_ = std::move(*farm);
    const int refusing = farm_->PortOf("crash-handler");
    ASSERT_GT(refusing, 0) << "the script needs the crash handler";
    std::map<std::string, int> table;
    for (const auto& name : KnownModules()) {
      const int at = farm_->PortOf(name);
      table[name] = board_.Add(at > 0 ? at : refusing);
    }
    // The resolver answers with the switchboard's ports, its own among them, and is
    // reached through it too.
    const int resolver_port = resolver_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(resolver_port, 0);
    const int resolver = board_.Add(resolver_port);
    table["module-resolver"] = resolver;
    resolver_.Post("/", [table](const httplib::Request&, httplib::Response& res) {
      res.set_content(common::Json(table).dump(), "application/json");
    });
    resolverThread_ = std::thread([this] { resolver_.listen_after_bind(); });
    const int manager = board_.Add(farm_->SystemManagerPort());
    gui_ = std::make_unique<gallery_e2e::Process>(
        std::vector<std::string>{VARNOD_PATH, "--gui", "--autotest_port=0", "--resolver_port=" + std::to_string(resolver),
                                 "--system_manager=127.0.0.1:" + std::to_string(manager),
                                 "--crash_handler_port=" + std::to_string(table["crash-handler"])},
        std::vector<std::string>{"TMPDIR=" + tmp_.string()});
    auto port = gui_->WaitLine("autotest listening on 127.0.0.1:", 60s);
    ASSERT_TRUE(port) << gui_->All();
    hook_ = std::make_unique<Hook>(std::stoi(*port));
    ASSERT_TRUE(hook_->ok());
  }
  void TearDown() override {
    hook_.reset();
    gui_.reset();
    board_.Pass();
    resolver_.stop();
    if (resolverThread_.joinable()) resolverThread_.join();
    if (farm_) farm_->Stop();
    std::filesystem::remove_all(tmp_);
  }

  std::string Log() { return ReadFile((tmp_ / "drav-gui.log").string()); }
  // Standby: a dark page under the header row, whose pull-down handle is a light bar.
  static bool IsStandby(const Bytes& screen) {
    const auto dark = [](std::array<int, 3> c) { return std::max({c[0], c[1], c[2]}) < 60; };
    const auto light = [](std::array<int, 3> c) { return std::min({c[0], c[1], c[2]}) > 100; };
    return dark(At(screen, 20, 470)) && dark(At(screen, 400, 470)) && dark(At(screen, 780, 470)) &&
           light(At(screen, 400, 44));
  }
  Bytes Still() { return e2e::Settled(*hook_, std::chrono::seconds(15), 56); }

  // Waits for the first page after the start-up page, pulls the dashboard down and opens
  // the settings menu; `screen` is the menu then.
  void OpenSettingsMenu(Bytes& screen) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(WaitFor([&] {
      screen = hook_->Screen();
      return screen.size() == 800u * 480 * 3 && IsStandby(screen);
    }, 60s)) << Log();
    screen = Still();
    const Bytes standby = screen;
    for (int attempt = 0; attempt < 3 && Changed(standby, screen, 0, 56) < 800 * 480 / 4; ++attempt) {
      PullDashboardByHandle(*hook_);
      screen = Still();
    }
    ASSERT_GE(Changed(standby, screen, 0, 56), 800 * 480 / 4) << "the dashboard did not open\n" << Log();
    ASSERT_TRUE(TapUntilChanged(144, 124, screen)) << "no settings menu\n" << Log();
    screen = Still();
  }

  // Where every screen and modal window writes its title and hint: a change there is a
  // change of screen, where a pressed row or button is not.
  static constexpr int kTitleX0 = 120, kTitleY0 = 60, kTitleX1 = 600, kTitleY1 = 170;
  static bool TitleChanged(const Bytes& a, const Bytes& b) {
    return Changed(a, b, kTitleX0, kTitleY0, kTitleX1, kTitleY1) >= 300;
  }

  // Taps (x, y) until another screen's title shows (three taps at most, each given
  // `within`); `screen` is the changed screen then, and the time from the tap that did it.
  std::optional<std::chrono::milliseconds> TapUntilChanged(int x, int y, Bytes& screen,
                                                           std::chrono::milliseconds within = std::chrono::seconds(8)) {
    using namespace std::chrono_literals;
    const Bytes before = screen;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_TRUE(hook_->Touch(0, x, y));
      EXPECT_TRUE(hook_->Touch(2, x, y));
      while (std::chrono::steady_clock::now() - t0 < within) {
        screen = hook_->Screen();
        if (TitleChanged(screen, before)) {
          return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    screen = before;
    return std::nullopt;
  }

  // The GUI has not ended (a blocking call on its render thread ends it in this build).
  bool GuiAlive() { return gui_ && gui_->Wait(std::chrono::seconds(1)) == -1; }

  std::filesystem::path tmp_;
  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  Switchboard board_;
  httplib::Server resolver_;
  std::thread resolverThread_;
  std::unique_ptr<gallery_e2e::Process> gui_;
  std::unique_ptr<Hook> hook_;
};

}  // namespace e2e
