// The world of the touchscreen suites that reach the firmware update screen: one nozzle,
// the bed and the status LED on the simulated board (without kinematics the head needs no
// homing), a USB drive holding firmware 7.2.3 and an overlay, mounted below /media as the
// automounter mounts one so the USB mounter reports it, the system-manager stand-in and
// the firmware service stand-in over TLS, which the server finds through its environment.
#pragma once

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "server/modules/update_manager/module/test_support.h"
#include "sim/firmware_service/firmware_service.h"
#include "tests/e2e/support/gui_world.h"
#include "tests/e2e/support/usb_stick.h"

namespace e2e::firmware_world {

inline constexpr char kDrive[] = "/media/UPDATE";

// Where the screens' controls are on the 800x480 screen.
inline constexpr int kRowX = 450;
inline constexpr int kRowY[] = {209, 284, 359};  // the first three list rows
inline constexpr std::array<int, 2> kBack{60, 108};
inline constexpr std::array<int, 2> kHeaderOption{692, 111};  // "Обновить ПО", "Повторить"
// A notification's two buttons.
inline constexpr std::array<int, 2> kCardLeft{207, 404};
inline constexpr std::array<int, 2> kCardRight{592, 404};

inline std::string PrinterConfig(int board_port) {
  const std::string pt1000 = "sensor_type: PT1000\npullup_resistor: 4700\n";
  return "[mcu]\nudp_path: udp://127.0.0.1:" + std::to_string(board_port) +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[extruder tool_0]\nheater_pin: PA10\nsensor_pin: PC0\nnozzle_diameter: 0.4\nfilament_diameter: 1.75\n" +
         pt1000 + "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\nmin_temp: -273.15\n"
                  "max_temp: 400\n"
                  "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
                  "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 185\n"
                  "\n[dravled]\nR: PB5\nG: PB6\nB: PB7\n";
}

// Whether the list's third row is drawn: its part of the screen is not all the colour of
// the empty panel below the list.
inline bool ThirdRowDrawn(const Bytes& rgb) {
  if (rgb.size() != 800u * 480 * 3) return false;
  const auto blank = At(rgb, 790, 470);
  int inked = 0;
  for (int y = kRowY[2] - 30; y < kRowY[2] + 30; ++y) {
    for (int x = 150; x < 700; ++x) inked += At(rgb, x, y) != blank ? 1 : 0;
  }
  return inked > 300;
}

class FirmwareWorld : public GuiWorld {
 protected:
  // `serial`: the board's serial number in its non-volatile record.
  explicit FirmwareWorld(const std::string& serial) : GuiWorld(Options(serial)) {}

  static GuiWorldOptions Options(const std::string& serial) {
    GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":")" + serial + R"(","mileage":1,"print_time":2,"hwcfg":1})";
    options.thermals = {"thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25",
                        "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25"};
    options.printer_config = PrinterConfig;
    // The system manager answers "header_data" from the files and records installations.
    options.manager_replies = std::vector<std::pair<std::string, std::string>>{};
    options.wait_for_sensors = false;
    return options;
  }
  static void SetUpTestSuite() { EnterWorld(FakeUsbStick); }

  // The drive and the firmware service, before the server starts.
  void BeforeServer() override {
    namespace files = varnod::modules::update_manager::test_files;
    std::filesystem::create_directories(kDrive);
    ASSERT_EQ(::mount("/dev/sda1", kDrive, "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    usbImage_ = files::FirmwareFile(7, 2, 3);
    files::WriteBytes(std::string(kDrive) + "/kplatform.bin", usbImage_);
    files::WriteBytes(std::string(kDrive) + "/koverlay-fix.bin", files::FirmwareFile(7, 2, 1));
    std::filesystem::create_directories("/tmp/fwservice");
    service_ = std::make_unique<sim::firmware_service::FirmwareServiceSim>("/tmp/fwservice");
    ASSERT_TRUE(service_->Start());
    ::setenv("VARNOD_FIRMWARE_URL", service_->BaseUrl().c_str(), 1);
    ::setenv("VARNOD_FIRMWARE_CA_FILE", service_->CaFile().c_str(), 1);
  }
  void TearDown() override {
    hook_.reset();
    gui_.reset();
    if (service_) service_->Stop();
    ::umount(kDrive);
    GuiWorld::TearDown();
  }

  std::string usbImage_;  // the firmware file on the drive
  std::unique_ptr<sim::firmware_service::FirmwareServiceSim> service_;
};

}  // namespace e2e::firmware_world
