// Every generated configuration goes through the motion host's own reader, the way the
// motion host reads its main file at start-up, and means what the generator intends.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "motionhost/internal/configfile/autosave.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "server/core/configgen/configgen.h"
#include "server/core/configgen/test_models.h"

namespace varnod::configgen {
namespace {

using ::testing::StartsWith;
using zelto::configfile::FileConfig;

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "configgen-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the text as the launcher does and reads it back as the motion host does.
  FileConfig Read(const std::string& text) {
    const std::string path = dir_ + "/.c";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto data = zelto::configfile::ReadConfigFile(path);
    EXPECT_TRUE(data) << data.error().Message();
    auto [regular, saved] = zelto::configfile::FindAutosaveData(*data);
    EXPECT_EQ(regular, *data) << "no saved-configuration block";
    auto config = zelto::configfile::BuildFileConfigWithIncludes(regular, path);
    EXPECT_TRUE(config) << config.error().Message();
    return config ? std::move(*config) : FileConfig{};
  }

  std::string Get(const FileConfig& config, std::string_view section, std::string_view option) {
    auto v = config.Get(section, option);
    return v ? *v : "<" + v.error().Message() + ">";
  }

  storage::Storage store_;
  std::string dir_;
};

TEST_F(ReaderTest, EveryConfigurationParses) {
  std::set<std::string> modules;
  for (hwdata::PrinterType type : {4, 11, 12, 13, 14, 15, 16, 19}) {
    for (std::uint8_t driver_type : {0, 1}) {
      for (ConfigTarget target : {ConfigTarget::kPrinter, ConfigTarget::kTimeCalculator}) {
        SCOPED_TRACE(::testing::Message() << "type " << type << " driver " << int(driver_type));
        auto text = PrinterToConfig(testing::Model(type, driver_type), store_, target);
        ASSERT_TRUE(text) << text.error().Message();
        const FileConfig config = Read(*text);
        ASSERT_FALSE(config.Sections().empty());
        for (const auto& section : config.Sections()) {
          EXPECT_EQ(section.find("TEMPLATE"), std::string::npos);
          modules.insert(section.substr(0, section.find(' ')));
        }
      }
    }
  }
  // The modules the motion host must offer for these files: the contract between the
  // two programs. A change here needs its counterpart in the motion host.
  const std::set<std::string> want = {
      "adc_temperature", "bed_mesh", "dravik_magnetic_filament_sensor", "dravled", "duplicate_pin_override",
      "exclude_object", "extruder", "extruder_stepper", "fan", "fan_generic", "firmware_retraction", "force_move", "gcode_arcs", "gcode_button",
      "heater_bed", "heater_fan", "heater_generic", "idle_timeout", "input_shaper", "lis2dw", "load_cell_probe",
      "load_cell_probe_mux", "mcu", "optical_encoder", "output_pin", "powerloss", "printer", "probe", "stepper_x",
      "stepper_y", "stepper_z", "stepper_z1", "stepper_z2", "stepper_z3", "temperature_sensor", "tmc2130",
      "tmc2209", "verify_heater", "virtual_pins", "z_tilt"};
  EXPECT_EQ(modules, want);
}

TEST_F(ReaderTest, ValuesAsTheMotionHostSeesThem) {
  const FileConfig km = Read(PrinterToConfig(testing::Model(15), store_).value());
  // The later [force_move] wins over the service sections' "True ".
  EXPECT_EQ(Get(km, "force_move", "enable_force_move"), "true");
  EXPECT_EQ(Get(km, "idle_timeout", "gcode"), "");
  EXPECT_EQ(Get(km, "z_tilt", "z_positions"), "\n-46.5, -16.56\n-46.5, 386.44\n406.5, 386.44\n406.5, -16.56");
  EXPECT_EQ(Get(km, "z_tilt", "points"), "\n10, 33.70\n10, 335.72\n350, 335.72\n350, 33.70");
  EXPECT_EQ(Get(km, "duplicate_pin_override", "pins"), "\nPE9, PE15, PB1, PC7, PD14, PD3, PA10, PA9, PA11, PD9, PE14");
  EXPECT_EQ(Get(km, "stepper_x", "homing_retract_dist"), "0");
  EXPECT_EQ(Get(km, "extruder tool_0", "pid_kp"), "30.814000");
  EXPECT_EQ(Get(km, "extruder_stepper shared_extruder_stepper", "dir_pin"), "!PE10");
  EXPECT_EQ(Get(km, "tmc2209 stepper_x", "run_current"), "0.9");
  EXPECT_EQ(Get(km, "load_cell_probe lc1", "tare_time"), "0.06");
  EXPECT_EQ(Get(km, "powerloss", "disableonpowerlosspins"), "PD14, PD3, PA10, PA9, PA11, PD9, PE14");

  const FileConfig k = Read(PrinterToConfig(testing::Model(11, 1), store_).value());
  EXPECT_EQ(Get(k, "probe", "pin"), "PC13");
  EXPECT_EQ(Get(k, "probe", "lift_speed"), "15");
  EXPECT_EQ(Get(k, "stepper_x", "position_endstop"), "-8.35");
  // [stepper_y] names position_endstop twice; the later line is the real endstop.
  EXPECT_EQ(Get(k, "stepper_y", "position_endstop"), "-0.98");
  EXPECT_EQ(Get(k, "stepper_x", "endstop_pin"), "tmc2130_stepper_x:virtual_endstop");
  EXPECT_EQ(Get(k, "tmc2130 stepper_z", "cs_pin"), "PE13");
  EXPECT_EQ(Get(k, "tmc2130 stepper_x", "diag1_pin"), "^!PE15");
  EXPECT_FALSE(k.HasSection("output_pin DRIVERS"));

  const FileConfig s3 = Read(PrinterToConfig(testing::Model(13), store_).value());
  EXPECT_EQ(Get(s3, "mcu toolhead_e3add69cad70", "canbus_uuid"), "e3add69cad70");
  EXPECT_EQ(Get(s3, "mcu", "udp_path"), "udp://203.0.113.5:28709");
  EXPECT_EQ(Get(s3, "output_pin TH0_SW", "pin"), "!toolhead_e3add69cad70:PA10");
  EXPECT_THAT(Get(s3, "extruder tool_e3add69cad70_1", "heater_pin"), StartsWith("toolhead_e3add69cad70:PB7"));
}

}  // namespace
}  // namespace varnod::configgen
