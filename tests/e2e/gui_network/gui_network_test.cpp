// The network screens of the touchscreen against the real printer: `varnod --gui` under a
// private Xvfb, the real `varnod --server` and the real zelto on the simulated board, all
// in one private world, with the system-manager stand-in on the world's port 7654. The
// remote test hook taps from standby through the dashboard and the settings menu to the
// network menu; on the wired network screen a static gateway is typed on the address
// editor and DHCP is switched on; on the Wi-Fi screens a network is scanned, joined with
// its password and left. What the screens sent is read back from the stand-in's record,
// and the stand-in then answers as the system would, so the screens' refreshes show it.
// A picture of every screen is kept in the test's output ("gui_screenshots").
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "gui/image_utils/image.h"
#include "sim/sysmgr/simsysmgr.h"
#include "tests/e2e/gallery/gallery_process.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/sim_board.h"

namespace {

using common::Json;
using e2e::ReadFile;
using e2e::WaitFor;
using gallery_e2e::Bytes;
using gallery_e2e::Hook;
using gallery_e2e::Process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace iu = varnod::gui::image_utils;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kPrinterConfig[] = "/usr/lib/dravik/zelto/gui.cfg";

std::string PrinterConfig(int board_port) {
  const std::string pt1000 = "sensor_type: PT1000\npullup_resistor: 4700\n";
  return "[mcu]\nudp_path: udp://127.0.0.1:" + std::to_string(board_port) +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[extruder tool_0]\nheater_pin: PA10\nsensor_pin: PC0\nnozzle_diameter: 0.4\nfilament_diameter: 1.75\n" +
         pt1000 + "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\nmin_temp: -273.15\n"
                  "max_temp: 400\n"
                  "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
                  "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 185\n";
}

void KeepScreenshot(const std::string& name, const Bytes& rgb) {
  iu::NRGBA img(800, 480);
  for (std::size_t i = 0; i < rgb.size() / 3 && i < 800 * 480; ++i) {
    for (int c = 0; c < 3; ++c) img.pix[i * 4 + c] = rgb[i * 3 + c];
    img.pix[i * 4 + 3] = 255;
  }
  auto png = iu::EncodePNG(img);
  ASSERT_TRUE(png) << png.error().Message();
  const fs::path out = fs::path(OUTPUT_DIR) / "gui_screenshots";
  fs::create_directories(out);
  std::ofstream(out / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

std::array<int, 3> At(const Bytes& rgb, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * 800 + static_cast<std::size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

int Changed(const Bytes& a, const Bytes& b, int x0 = 0, int y0 = 0, int x1 = 800, int y1 = 480) {
  if (a.size() != 800u * 480 * 3 || b.size() != a.size()) return 800 * 480;
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += At(a, x, y) != At(b, x, y) ? 1 : 0;
  }
  return n;
}

Bytes Settled(Hook& hook, std::chrono::seconds wait = 15s) {
  Bytes last = hook.Screen();
  for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    Bytes now = hook.Screen();
    if (Changed(now, last, 0, 56) == 0) return now;
    last = std::move(now);
  }
  return last;
}

struct Watched {
  int x0 = 0, y0 = 56, x1 = 800, y1 = 480;
  int pixels = 500;
};

// Taps (x, y) until the watched part of the screen differs from `before`; the screen
// once it has settled. A tap that lands as a long press on a loaded machine is repeated.
std::optional<Bytes> TapToChange(Hook& hook, int x, int y, const Bytes& before, Watched watched = {}) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(hook.Touch(0, x, y));
    EXPECT_TRUE(hook.Touch(2, x, y));
    for (const auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      if (Changed(hook.Screen(), before, watched.x0, watched.y0, watched.x1, watched.y1) >= watched.pixels) {
        return Settled(hook);
      }
    }
  }
  return std::nullopt;
}

// A tap that changes nothing on screen by itself (a key whose effect is small).
[[maybe_unused]] void Tap(Hook& hook, int x, int y) {
  EXPECT_TRUE(hook.Touch(0, x, y));
  EXPECT_TRUE(hook.Touch(2, x, y));
  std::this_thread::sleep_for(300ms);
}

class GuiNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    ready_ = e2e::InstallMotionHost(e2e::WorldProgram(ZELTO_PATH), kPrinterConfig, &why_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    e2e::ResetWorld();
    auto started = e2e::StartBoardBootloader(R"({"state":"ok","serial":"E2E-70","mileage":1,"print_time":2,"hwcfg":1})");
    ASSERT_TRUE(started) << started.error().Message();
    bootloader_ = std::move(*started);
    auto board = e2e::StartUdpBoard(e2e::WorldProgram(SIM_MCU_PATH),
                                    {"thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25",
                                     "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25"});
    ASSERT_TRUE(board) << board.error().Message();
    board_ = std::move(*board);
    std::ofstream(kPrinterConfig) << PrinterConfig(board_->Port());

    // The system manager of the world, recording every request.
    sysmgr_ = std::make_unique<sim::sysmgr::SystemManagerSim>(sim::sysmgr::Options{"127.0.0.1", 7654, ""});
    ASSERT_TRUE(sysmgr_->Start());
    for (const auto& [item, reply] : std::vector<std::pair<std::string, std::string>>{
             {"eth_status", "static"},
             {"ip_list", "eth0#inet#192.168.1.10/24"},
             {"gateway_list", "eth0#192.168.1.1"},
             {"nets", "Цех;2.4G;-50;on\nЦех;5G;-60;on\nГости;2.4G;-70;off\n"},
             {"wifi_name", ""},
             {"wifi_connecting", "-"},
             {"wifi_conn_status", "False"},
             {"connect", "no saved password"}}) {
      sysmgr_->SetReply(item, reply);
    }

    ASSERT_GT(e2e::Spawn({e2e::VarnodPath(), "--server"}), 0);
    ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; }, 90s))
        << ReadFile(kLog) << ReadFile("/tmp/mechanic.log");
    auto x = varnod::gui::glimra::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = std::move(*x);
  }

  void TearDown() override {
    hook_.reset();
    gui_.reset();
    xvfb_.reset();
    if (sysmgr_) sysmgr_->Stop();
    board_.reset();
    if (bootloader_) bootloader_->Stop();
    if (ready_) e2e::ResetWorld();
  }

  // `varnod --gui` against the server's own resolver, the test hook on a free port; the
  // network menu once it has settled, through the dashboard and the settings menu.
  void StartGuiToNetworkMenu(Bytes& screen) {
    const std::string tmp = "/tmp/gui";
    fs::create_directories(tmp);
    gui_ = std::make_unique<Process>(std::vector<std::string>{e2e::VarnodPath(), "--gui", "--autotest_port=0"},
                                     std::vector<std::string>{"TMPDIR=" + tmp});
    auto port = gui_->WaitLine("autotest listening on 127.0.0.1:", 60s);
    ASSERT_TRUE(port) << gui_->All();
    hook_ = std::make_unique<Hook>(std::stoi(*port));
    ASSERT_TRUE(hook_->ok());
    ASSERT_TRUE(WaitFor([&] {
      screen = hook_->Screen();
      return screen.size() == 800u * 480 * 3 && At(screen, 400, 300) != (std::array<int, 3>{255, 255, 255});
    }, 60s)) << GuiLog();
    screen = Settled(*hook_);
    Hook& hook = *hook_;
    const Bytes standby = screen;
    for (int attempt = 0; attempt < 3 && Changed(standby, screen, 0, 56) < 800 * 480 / 4; ++attempt) {
      EXPECT_TRUE(hook.Touch(0, 400, 44));
      for (int y = 60; y <= 440; y += 40) {
        EXPECT_TRUE(hook.Touch(1, 400, y));
        std::this_thread::sleep_for(30ms);
      }
      EXPECT_TRUE(hook.Touch(2, 400, 440));
      screen = Settled(hook);
    }
    ASSERT_GE(Changed(standby, screen, 0, 56), 800 * 480 / 4) << "the dashboard did not open\n" << GuiLog();
    auto next = TapToChange(hook, 144, 124, screen);
    ASSERT_TRUE(next) << "no settings menu\n" << GuiLog();
    screen = std::move(*next);
    KeepScreenshot("13_settings", screen);
    next = TapToChange(hook, kMenuRowX, kNetworkRowY, screen);
    ASSERT_TRUE(next) << "no network menu\n" << GuiLog();
    screen = std::move(*next);
    KeepScreenshot("20_network_menu", screen);
  }

  // The stand-in's requests named `name`, once there are at least `n`.
  std::vector<sim::sysmgr::Recorded> Sent(const std::string& name, std::size_t n = 1, std::chrono::seconds within = 30s) {
    std::vector<sim::sysmgr::Recorded> got;
    WaitFor([&] { return (got = sysmgr_->Requests(name)).size() >= n; }, within);
    return got;
  }

  std::string GuiLog() { return ReadFile("/tmp/gui/drav-gui.log"); }

  static constexpr int kMenuRowX = 400;
  static constexpr int kNetworkRowY = 430;

  static inline bool ready_ = false;
  static inline std::string why_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> board_;
  std::unique_ptr<sim::sysmgr::SystemManagerSim> sysmgr_;
  std::unique_ptr<varnod::gui::glimra::testing::Xvfb> xvfb_;
  std::unique_ptr<Process> gui_;
  std::unique_ptr<Hook> hook_;
};

// Screen 21: the shown configuration, a gateway typed on the address editor (sent as a
// static configuration with the shown address and mask and read back on the next
// refresh), DHCP switched on and off again, and a mask that the checks refuse.
TEST_F(GuiNetwork, TheWiredNetworkIsSetStaticOrByDHCP) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToNetworkMenu(screen));
  Hook& hook = *hook_;
  auto next = TapToChange(hook, 400, 209, screen);
  ASSERT_TRUE(next) << GuiLog();
  ASSERT_FALSE(Sent("gateway_list").empty()) << "the screen reads the configuration";
  screen = Settled(hook);
  KeepScreenshot("21_lan", screen);

  // The gateway's value opens the editor; its last octet becomes 254.
  next = TapToChange(hook, 640, 233, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("21_lan_gateway_editor", screen);
  const Watched octets{440, 172, 776, 240, 30};
  next = TapToChange(hook, 728, 206, screen, octets);  // the last octet
  if (next) screen = std::move(*next);
  for (const auto& [x, y] : {std::pair{172, 206}, {172, 280}, {72, 280}}) {  // 2, 5, 4
    next = TapToChange(hook, x, y, screen, octets);
    ASSERT_TRUE(next) << "key at " << x << "," << y << "\n" << GuiLog();
    screen = std::move(*next);
  }
  KeepScreenshot("21_lan_gateway_typed", screen);
  const std::size_t refreshes = sysmgr_->Requests("gateway_list").size();
  next = TapToChange(hook, 551, 425, screen);
  ASSERT_TRUE(next) << GuiLog();
  auto sent = Sent("set_ip_static");
  ASSERT_EQ(sent.size(), 1u) << GuiLog();
  EXPECT_EQ(sent[0].request.value("iface", ""), "eth0");
  EXPECT_EQ(sent[0].request.value("ip", ""), "192.168.1.10");
  EXPECT_EQ(sent[0].request.value("mask", ""), "255.255.255.0");
  EXPECT_EQ(sent[0].request.value("gw", ""), "192.168.1.254");
  // The system takes it; the next refresh (5 s) reads it back.
  sysmgr_->SetReply("gateway_list", "eth0#192.168.1.254");
  EXPECT_TRUE(WaitFor([&] { return sysmgr_->Requests("gateway_list").size() > refreshes; }, 20s));
  screen = Settled(hook);
  KeepScreenshot("21_lan_static", screen);

  // DHCP on: the command, and the addresses are no longer editable.
  next = TapToChange(hook, 236, 398, screen, Watched{0, 360, 336, 436, 200});
  ASSERT_TRUE(next) << GuiLog();
  EXPECT_EQ(Sent("set_ip_dhcp").size(), 1u) << GuiLog();
  sysmgr_->SetReply("eth_status", "dhcp");
  screen = Settled(hook);
  KeepScreenshot("21_lan_dhcp", screen);
  // Off again: the shown values go out as the static configuration.
  next = TapToChange(hook, 98, 398, screen, Watched{0, 360, 336, 436, 200});
  ASSERT_TRUE(next) << GuiLog();
  sent = Sent("set_ip_static", 2);
  ASSERT_EQ(sent.size(), 2u) << GuiLog();
  EXPECT_EQ(sent[1].request.value("gw", ""), "192.168.1.254");
  screen = Settled(hook);

  // A mask of 255.255.255.1 breaks the rules: a notice, nothing sent.
  next = TapToChange(hook, 434, 233, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  next = TapToChange(hook, 728, 206, screen, octets);
  if (next) screen = std::move(*next);
  next = TapToChange(hook, 72, 206, screen, octets);  // 1
  ASSERT_TRUE(next) << GuiLog();
  next = TapToChange(hook, 551, 425, *next);
  ASSERT_TRUE(next) << GuiLog();
  screen = Settled(hook);
  KeepScreenshot("21_lan_invalid_mask", screen);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sysmgr_->Requests("set_ip_static").size(), 2u) << "an invalid mask is not sent";
}

// Screens 22 and 23: a scan, the saved credentials refused, the password typed on the
// masked keyboard and sent, the joined network shown after the next refresh, and the
// network left.
TEST_F(GuiNetwork, AWifiNetworkIsJoinedWithItsPasswordAndLeft) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToNetworkMenu(screen));
  Hook& hook = *hook_;
  auto next = TapToChange(hook, 400, 284, screen);
  ASSERT_TRUE(next) << GuiLog();
  const Bytes first = Settled(hook);
  KeepScreenshot("22_wifi", first);
  next = TapToChange(hook, 568, 426, first);
  ASSERT_TRUE(next) << GuiLog();
  ASSERT_FALSE(Sent("nets").empty());
  screen = Settled(hook);
  KeepScreenshot("23_wifi_list", screen);

  next = TapToChange(hook, 400, 200, screen);  // "Цех (2.4 GHz)"
  ASSERT_TRUE(next) << GuiLog();
  auto joins = Sent("connect");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_FALSE(joins[0].request.contains("pass")) << "the saved credentials first";
  EXPECT_EQ(joins[0].request.value("band", ""), "2.4G");
  screen = Settled(hook);
  KeepScreenshot("23_wifi_keyboard", screen);
  const Watched line{24, 148, 776, 220, 20};
  for (const auto& [x, y] : {std::pair{212, 313}, {251, 253}, {312, 375}, {310, 253}, {251, 253}, {370, 253}}) {
    next = TapToChange(hook, x, y, screen, line);
    ASSERT_TRUE(next) << "key at " << x << "," << y << "\n" << GuiLog();
    screen = std::move(*next);
  }
  KeepScreenshot("23_wifi_password_masked", screen);
  sysmgr_->SetReply("wifi_conn_status", "True");
  sysmgr_->SetReply("wifi_name", "Цех");
  sysmgr_->SetReply("ip_list", "eth0#inet#192.168.1.10/24\nwlan0#inet#10.0.0.7/24");
  sysmgr_->SetReply("gateway_list", "eth0#192.168.1.1\nwlan0#10.0.0.1");
  next = TapToChange(hook, 691, 108, screen);
  ASSERT_TRUE(next) << GuiLog();
  joins = Sent("connect", 2);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[1].request.value("name", ""), "Цех");
  EXPECT_EQ(joins[1].request.value("pass", ""), "secret");
  EXPECT_EQ(joins[1].request.value("band", ""), "2.4G");
  // Screen 22 shows the joined network and offers to leave it.
  const Watched button{376, 393, 760, 460, 200};
  EXPECT_TRUE(WaitFor([&] { return Changed(hook.Screen(), first, button.x0, button.y0, button.x1, button.y1) >= 200; },
                      20s))
      << GuiLog();
  screen = Settled(hook);
  KeepScreenshot("22_wifi_joined", screen);

  sysmgr_->SetReply("wifi_conn_status", "False");
  next = TapToChange(hook, 568, 426, screen, button);
  ASSERT_TRUE(next) << GuiLog();
  EXPECT_EQ(Sent("disconnect").size(), 1u);
  KeepScreenshot("22_wifi_left", *next);
}

}  // namespace
