// The network screens of the touchscreen against the real printer: `varnod --gui` under a
// private Xvfb, the real `varnod --server` and the real zelto on the simulated board, all
// in one private world, with the system-manager stand-in on the world's port 7654. The
// remote test hook taps from standby through the dashboard and the settings menu to the
// network menu; on the wired network screen a static gateway is typed on the address
// editor and DHCP is switched on; on the Wi-Fi screens a network is scanned, joined with
// its password and left, and a saved join that does not take asks for the password. What
// the screens sent is read back from the stand-in's record,
// and the stand-in then answers as the system would, so the screens' refreshes show it.
// A picture of every screen is kept in the test's output ("gui_screenshots").
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "tests/e2e/support/gui_world.h"

namespace {

using common::Json;
using e2e::Bytes;
using e2e::Changed;
using e2e::Hook;
using e2e::KeepScreenshot;
using e2e::WaitFor;
using e2e::Watched;
using namespace std::chrono_literals;

// The heaters of a printer with one nozzle and the bed; without kinematics the head
// needs no homing.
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

class GuiNetwork : public e2e::GuiWorld {
 protected:
  GuiNetwork() : GuiWorld(Options()) {}

  // The system manager of the world with a wired static configuration and two networks
  // in range, recording every request; the start does not wait for the heater sensors.
  static e2e::GuiWorldOptions Options() {
    e2e::GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":"E2E-70","mileage":1,"print_time":2,"hwcfg":1})";
    options.thermals = {"thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25",
                        "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25"};
    options.printer_config = PrinterConfig;
    options.manager_replies = {{"eth_status", "static"},
                               {"ip_list", "eth0#inet#192.168.1.10/24"},
                               {"gateway_list", "eth0#192.168.1.1"},
                               {"nets", "Цех;2.4G;-50;on\nЦех;5G;-60;on\nГости;2.4G;-70;off\n"},
                               {"wifi_name", ""},
                               {"wifi_connecting", "-"},
                               {"wifi_conn_status", "False"},
                               {"connect", "no saved password"}};
    options.wait_for_sensors = false;
    return options;
  }

  // `varnod --gui` against the server's own resolver, the test hook on a free port; the
  // network menu once it has settled, through the dashboard and the settings menu.
  void StartGuiToNetworkMenu(Bytes& screen) {
    ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
    ASSERT_NO_FATAL_FAILURE(OpenDashboard(screen));
    auto next = TapToNextScreen(144, 124, screen);
    ASSERT_TRUE(next) << "no settings menu\n" << GuiLog();
    screen = std::move(*next);
    KeepScreenshot("13_settings", screen);
    next = TapToNextScreen(kMenuRowX, kNetworkRowY, screen);
    ASSERT_TRUE(next) << "no network menu\n" << GuiLog();
    screen = std::move(*next);
    KeepScreenshot("20_network_menu", screen);
  }

  // The stand-in's requests named `name`, once there are at least `n`.
  std::vector<sim::sysmgr::Recorded> Sent(const std::string& name, std::size_t n = 1, std::chrono::seconds within = 30s) {
    std::vector<sim::sysmgr::Recorded> got;
    WaitFor([&] { return (got = manager_->Requests(name)).size() >= n; }, within);
    return got;
  }

  static constexpr int kMenuRowX = 400;
  static constexpr int kNetworkRowY = 430;
};

// Screen 21: the shown configuration, a gateway typed on the address editor (sent as a
// static configuration with the shown address and mask and read back on the next
// refresh), DHCP switched on and off again, and a mask that the checks refuse.
TEST_F(GuiNetwork, TheWiredNetworkIsSetStaticOrByDHCP) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToNetworkMenu(screen));
  auto next = TapToNextScreen(400, 209, screen);
  ASSERT_TRUE(next) << GuiLog();
  ASSERT_FALSE(Sent("gateway_list").empty()) << "the screen reads the configuration";
  screen = Settled();
  KeepScreenshot("21_lan", screen);

  // The gateway's value opens the editor; its last octet becomes 254.
  ASSERT_NO_FATAL_FAILURE(StepTo(640, 233, screen, "21_lan_gateway_editor"));
  const Watched octets{440, 172, 776, 240, 30};
  next = TapToNextScreen(728, 206, screen, octets);  // the last octet
  if (next) screen = std::move(*next);
  for (const auto& [x, y] : {std::pair{172, 206}, {172, 280}, {72, 280}}) {  // 2, 5, 4
    next = TapToNextScreen(x, y, screen, octets);
    ASSERT_TRUE(next) << "key at " << x << "," << y << "\n" << GuiLog();
    screen = std::move(*next);
  }
  KeepScreenshot("21_lan_gateway_typed", screen);
  const std::size_t refreshes = manager_->Requests("gateway_list").size();
  next = TapToNextScreen(551, 425, screen);
  ASSERT_TRUE(next) << GuiLog();
  auto sent = Sent("set_ip_static");
  ASSERT_EQ(sent.size(), 1u) << GuiLog();
  EXPECT_EQ(sent[0].request.value("iface", ""), "eth0");
  EXPECT_EQ(sent[0].request.value("ip", ""), "192.168.1.10");
  EXPECT_EQ(sent[0].request.value("mask", ""), "255.255.255.0");
  EXPECT_EQ(sent[0].request.value("gw", ""), "192.168.1.254");
  // The system takes it; the next refresh (5 s) reads it back.
  manager_->SetReply("gateway_list", "eth0#192.168.1.254");
  EXPECT_TRUE(WaitFor([&] { return manager_->Requests("gateway_list").size() > refreshes; }, 20s));
  screen = Settled();
  KeepScreenshot("21_lan_static", screen);

  // DHCP on: the command, and from then on the switch shows the mode the system reports
  // (the stand-in reports DHCP once the test tells it to).
  const Bytes static_shown = screen;
  EXPECT_TRUE(hook_->Touch(0, 236, 398));
  EXPECT_TRUE(hook_->Touch(2, 236, 398));
  EXPECT_EQ(Sent("set_ip_dhcp").size(), 1u) << GuiLog();
  manager_->SetReply("eth_status", "dhcp");
  EXPECT_TRUE(WaitFor([&] { return Changed(hook_->Screen(), static_shown, 0, 360, 336, 436) >= 200; }, 20s))
      << GuiLog();
  screen = Settled();
  KeepScreenshot("21_lan_dhcp", screen);
  // Off again: the shown values go out as the static configuration.
  EXPECT_TRUE(hook_->Touch(0, 98, 398));
  EXPECT_TRUE(hook_->Touch(2, 98, 398));
  sent = Sent("set_ip_static", 2);
  ASSERT_EQ(sent.size(), 2u) << GuiLog();
  manager_->SetReply("eth_status", "static");
  EXPECT_EQ(sent[1].request.value("gw", ""), "192.168.1.254");
  EXPECT_TRUE(WaitFor([&] { return Changed(hook_->Screen(), static_shown, 0, 360, 336, 436) < 200; }, 20s))
      << "the switch reads static again\n" << GuiLog();
  screen = Settled();

  // A mask of 255.255.255.1 breaks the rules: a notice, nothing sent.
  ASSERT_NO_FATAL_FAILURE(StepTo(434, 233, screen));
  next = TapToNextScreen(728, 206, screen, octets);
  if (next) screen = std::move(*next);
  next = TapToNextScreen(72, 206, screen, octets);  // 1
  ASSERT_TRUE(next) << GuiLog();
  next = TapToNextScreen(551, 425, *next);
  ASSERT_TRUE(next) << GuiLog();
  screen = Settled();
  KeepScreenshot("21_lan_invalid_mask", screen);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(manager_->Requests("set_ip_static").size(), 2u) << "an invalid mask is not sent";
}

// DHCP switched on while the system manager does not take it: the refusal is shown as a
// refused static configuration is, and once the notice is closed the switch reads the
// static mode the system stayed in, refresh after refresh.
TEST_F(GuiNetwork, ARefusedDHCPIsShownAndTheSwitchKeepsTheSystemsMode) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToNetworkMenu(screen));
  auto next = TapToNextScreen(400, 209, screen);
  ASSERT_TRUE(next) << GuiLog();
  ASSERT_FALSE(Sent("gateway_list").empty()) << "the screen reads the configuration";
  screen = Settled();
  const Bytes static_shown = screen;
  manager_->Refuse("set_ip_dhcp");
  EXPECT_TRUE(hook_->Touch(0, 236, 398));
  EXPECT_TRUE(hook_->Touch(2, 236, 398));
  EXPECT_EQ(Sent("set_ip_dhcp").size(), 1u) << GuiLog();
  // The notice covers the screen under the header row.
  ASSERT_TRUE(WaitFor([&] { return Changed(hook_->Screen(), static_shown, 0, 56, 800, 480) > 100000; }, 20s))
      << "no notice of the refusal\n" << GuiLog();
  screen = Settled();
  KeepScreenshot("21_lan_dhcp_refused", screen);
  // "Ок" closes it: the switch reads the mode the system reports, static.
  ASSERT_TRUE(e2e::TapUntil(*hook_, 400, 404, [&] {
    return Changed(hook_->Screen(), static_shown, 0, 360, 336, 436) < 200;
  })) << "the switch does not read static\n" << GuiLog();
  const std::size_t refreshes = manager_->Requests("eth_status").size();
  EXPECT_TRUE(WaitFor([&] { return manager_->Requests("eth_status").size() > refreshes; }, 20s));
  screen = Settled();
  EXPECT_LT(Changed(screen, static_shown, 0, 360, 336, 436), 200) << "a refresh turned the switch on";
  KeepScreenshot("21_lan_dhcp_refused_static", screen);
}

// Screens 22 and 23: a scan, the saved credentials refused, the password typed on the
// masked keyboard and sent, the joined network shown after the next refresh, and the
// network left.
TEST_F(GuiNetwork, AWifiNetworkIsJoinedWithItsPasswordAndLeft) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToNetworkMenu(screen));
  Hook& hook = *hook_;
  auto next = TapToNextScreen(400, 284, screen);
  ASSERT_TRUE(next) << GuiLog();
  const Bytes first = Settled();
  KeepScreenshot("22_wifi", first);
  next = TapToNextScreen(568, 426, first);
  ASSERT_TRUE(next) << GuiLog();
  ASSERT_FALSE(Sent("nets").empty());
  screen = Settled();
  KeepScreenshot("23_wifi_list", screen);

  next = TapToNextScreen(400, 200, screen);  // "Цех (2.4 GHz)"
  ASSERT_TRUE(next) << GuiLog();
  auto joins = Sent("connect");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_FALSE(joins[0].request.contains("pass")) << "the saved credentials first";
  EXPECT_EQ(joins[0].request.value("band", ""), "2.4G");
  screen = Settled();
  KeepScreenshot("23_wifi_keyboard", screen);
  const Watched line{24, 148, 776, 220, 20};
  for (const auto& [x, y] : {std::pair{212, 313}, {251, 253}, {312, 375}, {310, 253}, {251, 253}, {370, 253}}) {
    next = TapToNextScreen(x, y, screen, line);
    ASSERT_TRUE(next) << "key at " << x << "," << y << "\n" << GuiLog();
    screen = std::move(*next);
  }
  KeepScreenshot("23_wifi_password_masked", screen);
  manager_->SetReply("wifi_conn_status", "True");
  manager_->SetReply("wifi_name", "Цех");
  manager_->SetReply("ip_list", "eth0#inet#192.168.1.10/24\nwlan0#inet#10.0.0.7/24");
  manager_->SetReply("gateway_list", "eth0#192.168.1.1\nwlan0#10.0.0.1");
  next = TapToNextScreen(691, 108, screen);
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
  screen = Settled();
  KeepScreenshot("22_wifi_joined", screen);

  manager_->SetReply("wifi_conn_status", "False");
  next = TapToNextScreen(568, 426, screen, button);
  ASSERT_TRUE(next) << GuiLog();
  EXPECT_EQ(Sent("disconnect").size(), 1u);
  KeepScreenshot("22_wifi_left", *next);
}

// Screen 23 while the printer is on another network: the saved credentials are taken
// for the network picked, but the system stays on "Гости". The join is told as failed
// and the password asked on the keyboard, and the typed one is sent.
TEST_F(GuiNetwork, ASavedJoinThatDoesNotTakeIsToldAndThePasswordAsked) {
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToNetworkMenu(screen));
  auto next = TapToNextScreen(400, 284, screen);
  ASSERT_TRUE(next) << GuiLog();
  const Bytes first = Settled();
  next = TapToNextScreen(568, 426, first);
  ASSERT_TRUE(next) << GuiLog();
  ASSERT_FALSE(Sent("nets").empty());
  screen = Settled();

  manager_->SetReply("connect", "ok");
  manager_->SetReply("wifi_conn_status", "True");
  manager_->SetReply("wifi_name", "Гости");
  const std::size_t asked = manager_->Requests("wifi_name").size();
  next = TapToNextScreen(400, 200, screen);  // "Цех (2.4 GHz)"
  ASSERT_TRUE(next) << GuiLog();
  auto joins = Sent("connect");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_FALSE(joins[0].request.contains("pass")) << "the saved credentials first";
  // The wait for the join ends by asking which network the system is on.
  ASSERT_GT(Sent("wifi_name", asked + 1).size(), asked) << GuiLog();
  screen = Settled();
  KeepScreenshot("23_wifi_saved_join_failed", screen);
  const Watched line{24, 148, 776, 220, 20};
  for (const auto& [x, y] : {std::pair{212, 313}, {251, 253}, {312, 375}, {310, 253}, {251, 253}, {370, 253}}) {
    next = TapToNextScreen(x, y, screen, line);
    ASSERT_TRUE(next) << "no password line for the key at " << x << "," << y << "\n" << GuiLog();
    screen = std::move(*next);
  }
  next = TapToNextScreen(691, 108, screen);
  ASSERT_TRUE(next) << GuiLog();
  joins = Sent("connect", 2);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[1].request.value("name", ""), "Цех");
  EXPECT_EQ(joins[1].request.value("pass", ""), "secret");
}

}  // namespace
