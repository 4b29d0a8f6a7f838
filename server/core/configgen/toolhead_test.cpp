#include "server/core/configgen/toolhead.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/core/configgen/catalogue.h"

namespace varnod::configgen {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

hwdata::ZHomingMethodPtr Probe() { return std::make_shared<hwdata::Probe>(); }

TmcStepperData StepperY() {
  TmcStepperData r;
  r.Name = "stepper_y";
  r.UartAddress = "1";
  r.UartPin = "PB10";
  r.DiagPin = "PE15";
  r.DriverSGT = "8";
  r.DriverSGTHRS = "117";
  r.RunCurrent = "0.9";
  r.SenseResistor = "0.18";
  return r;
}

TEST(TmcStepperTest, UartAndSpiFormsOfOneRecord) {
  EXPECT_EQ(CreateTmcStepper(StepperY(), kTmc2209),
            "[tmc2209 stepper_y]\n"
            "uart_address: 1\n"
            "uart_pin: PB10\n"
            "diag_pin: PE15\n"
            "sense_resistor: 0.18\n"
            "run_current:  0.9\n"
            "start_state: 1\n"
            "driver_SGTHRS: 117\n"
            "driver_INDEX_OTPW: 1\n"
            "stealthchop_threshold: 99999999\n");
  EXPECT_EQ(CreateTmcStepper(StepperY(), kTmc2130),
            "[tmc2130 stepper_y]\n"
            "spi_bus: spi2a\n"
            "cs_pin: PE12\n"
            "diag1_pin: ^!PE15\n"
            "sense_resistor: 0.18\n"
            "run_current:  0.9\n"
            "start_state: 1\n"
            "driver_SGT: 8\n"
            "stealthchop_threshold: 99999999\n");
}

TEST(TmcStepperTest, RecordFieldsThatDecide) {
  TmcStepperData preset = StepperY();
  preset.Driver = "tmc2209";
  EXPECT_THAT(CreateTmcStepper(preset, kTmc2130), StartsWith("[tmc2209 stepper_y]\nuart_address: 1\n"))
      << "a record's own driver wins over the driver kind";

  TmcStepperData spi = StepperY();
  spi.SpiBus = "spi1";
  spi.CsPin = "PA1";
  spi.DiagPin = "";
  const std::string own = CreateTmcStepper(spi, kTmc2130);
  EXPECT_THAT(own, HasSubstr("spi_bus: spi1\ncs_pin: PA1\nsense_resistor"));

  TmcStepperData tuned = StepperY();
  tuned.Tmc2209Settings = "interpolate: true\ndriver_TOFF: 2\n";
  EXPECT_THAT(CreateTmcStepper(tuned, kTmc2209),
              EndsWith("stealthchop_threshold: 99999999\ninterpolate: true\ndriver_TOFF: 2\n"));
  EXPECT_THAT(CreateTmcStepper(tuned, kTmc2130), Not(HasSubstr("interpolate")));

  TmcStepperData select = StepperY();
  select.SelectPins = "!PC3";
  EXPECT_THAT(CreateTmcStepper(select, kTmc2209), HasSubstr("diag_pin: PE15\nselect_pins: !PC3\n"));
  EXPECT_THAT(CreateTmcStepper(select, kTmc2130), Not(HasSubstr("select_pins")));
}

TEST(TmcStepperTest, SpiChipSelectByNameBeforeAddress) {
  struct Case {
    const char* name;
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"stepper_x", "3", "PE11"},
      {"stepper_z", "0", "PE11"},  // the address rule of X comes before the name rule of Z
      {"stepper_z1", "1", "PE12"},
      {"stepper_z2", "2", "PE13"},
      {"stepper_z3", "3", "PE13"},
      {"extruder_stepper shared_extruder_stepper", "3", "PE14"},
      {"extruder_stepper shared_extruder_stepper_toolhead_ab", "", "PE14"},
      {"manual", "7", "PB10"},  // neither: the UART pin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmcStepperData r;
    r.Name = c.name;
    r.UartAddress = c.address;
    r.UartPin = "PB10";
    EXPECT_EQ(resolveTmc2130CSPin(r), c.want);
  }
}

TEST(TmcStepperTest, SpiDiagnosticPin) {
  for (const char* pin : {"PE15", "!PE15", "^~!PE15", " ~~PE15\t"}) {
    EXPECT_EQ(normalizeTmc2130DiagPin(pin), "^!PE15") << pin;
  }
  EXPECT_EQ(normalizeTmc2130DiagPin(" \t"), "");
  // A diagnostic pin of blanks alone writes no diag1_pin line.
  TmcStepperData r = StepperY();
  r.DiagPin = "  ";
  EXPECT_THAT(CreateTmcStepper(r, kTmc2130), Not(HasSubstr("diag1_pin")));
}

TEST(ToolheadTest, HeadBlocksAndTheirCoefficients) {
  storage::Storage store;  // in memory
  const Generation gen{kTmc2209, store, ConfigTarget::kPrinter};

  auto simple = hwdata::CreateSingleToolToolhead(Probe(), false);
  const std::string defaults = SimpleToolheadCreateConfigSection(*simple, gen);
  EXPECT_THAT(defaults, HasSubstr("pid_Kp: 30.814000\npid_Ki: 1.605000\npid_Kd: 147.909000\n"));
  EXPECT_THAT(defaults, HasSubstr("dir_pin: PE10\n"));
  EXPECT_THAT(defaults, HasSubstr("rotation_distance: 24.500000\n"));
  EXPECT_THAT(defaults, StartsWith("### ---\n[extruder tool_0]\n"));
  EXPECT_THAT(defaults, EndsWith("pullup_resistor: 1400\n"));

  ASSERT_TRUE(store.SavePID("tool_0", 22.2, 1.08, 114));
  simple->IsInvertedExtrusion = true;
  const std::string stored = SimpleToolheadCreateConfigSection(*simple, gen);
  EXPECT_THAT(stored, HasSubstr("pid_Kp: 22.200000\npid_Ki: 1.080000\npid_Kd: 114.000000\n"));
  EXPECT_THAT(stored, HasSubstr("dir_pin: !PE10\n"));
  EXPECT_THAT(stored, HasSubstr("rotation_distance: 24.500000\n")) << "the distance stays positive";

  // Each tool of a switching head is looked up by its own name.
  storage::Storage only_tool1;
  ASSERT_TRUE(only_tool1.SavePID("tool_1", 20, 1.5, 100));
  auto jet = hwdata::CreateJetSwitchToolhead(Probe(), false);
  const auto block = JetSwitchV5CreateConfigSection(*jet, Generation{kTmc2209, only_tool1, ConfigTarget::kPrinter});
  ASSERT_TRUE(block) << block.error().Message();
  const auto tool1 = block->find("[extruder tool_1]");
  ASSERT_NE(tool1, std::string::npos);
  EXPECT_THAT(block->substr(0, tool1), HasSubstr("pid_Kp: 30.814000\n"));
  EXPECT_THAT(block->substr(tool1), HasSubstr("heater_pin: PD12\nsensor_pin: PA3\n"));
  EXPECT_THAT(block->substr(tool1), HasSubstr("pid_Kp: 20.000000\npid_Ki: 1.500000\npid_Kd: 100.000000\n"));

  // The CAN head's tools take their stored coefficients too, each by its own name; a
  // tool with none keeps the head's defaults.
  storage::Storage can_store;
  ASSERT_TRUE(can_store.SavePID("tool_ab_0", 1, 2, 3));
  auto can = hwdata::CreateCanJetSwitchToolhead("ab", Probe(), false);
  const auto can_block =
      ToolheadToConfigSection(can.get(), {}, Generation{kTmc2209, can_store, ConfigTarget::kPrinter});
  ASSERT_TRUE(can_block) << can_block.error().Message();
  EXPECT_THAT(*can_block, StartsWith("\n[mcu toolhead_ab]\ncanbus_uuid: ab\n\n\n[lis2dw]\n"));
  EXPECT_THAT(*can_block, HasSubstr("[extruder tool_ab_0]\nnozzle_diameter: 1.0\nfilament_diameter: 1.750\n"
                                    "heater_pin: toolhead_ab:PB6\nsensor_pin: toolhead_ab:PB0\n"));
  const auto can_tool1 = can_block->find("[extruder tool_ab_1]");
  ASSERT_NE(can_tool1, std::string::npos);
  EXPECT_THAT(can_block->substr(0, can_tool1), HasSubstr("pid_Kp: 1.000000\npid_Ki: 2.000000\npid_Kd: 3.000000\n"));
  EXPECT_THAT(can_block->substr(can_tool1), HasSubstr("pid_Kp: 21.437\npid_Ki: 0.953\npid_Kd: 120.582\n"));
  EXPECT_THAT(*can_block,
              HasSubstr("[extruder_stepper shared_extruder_stepper_toolhead_ab]\nextruder: \nstep_pin: PE3\n"));
  EXPECT_THAT(*can_block, HasSubstr("heater: tool_ab_0, tool_ab_1\n"));
  EXPECT_THAT(*can_block, EndsWith("pin: !toolhead_ab:PA10\nvalue: 0\nshutdown_value: 0\n\n"));
}

TEST(ToolheadTest, FilamentControlSections) {
  storage::Storage store;
  auto head = hwdata::CreateSingleToolToolhead(Probe(), false);
  const Generation printer{kTmc2209, store, ConfigTarget::kPrinter};
  const Generation calculator{kTmc2209, store, ConfigTarget::kTimeCalculator};
  const std::string block = SimpleToolheadCreateConfigSection(*head, printer);

  auto alone = ToolheadToConfigSection(head.get(), {}, printer);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, block) << "no entries, nothing added";

  const std::vector<hwdata::FilamentControl> magnetic{
      {"tool", 0, "dravik_magnetic_filament_sensor enc_e0", "magnetic_encoder", "PE5", ""},
      {"tool", 1, "dravik_magnetic_filament_sensor enc_e1", "", "PE6", ""},  // no variant: magnetic
  };
  auto with = ToolheadToConfigSection(head.get(), magnetic, printer);
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, block +
                       "\n\n[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\n"
                       "extruder: extruder_stepper shared_extruder_stepper\n\n"
                       "[dravik_magnetic_filament_sensor enc_e1]\npin: PE6\n"
                       "extruder: extruder_stepper shared_extruder_stepper");

  // The motion host reads optical encoders only when it calculates print times.
  const std::vector<hwdata::FilamentControl> optical{
      {"tool", 0, "optical_encoder enc_e0", "optical_encoder", "PB1", "PE5"},
  };
  const std::string optical_section =
      "[optical_encoder enc_e0]\nsensor_pin: PB1\nencoder_pin: PE5\n"
      "extruder: extruder_stepper shared_extruder_stepper\ndebounce_delay: 0.1";
  EXPECT_EQ(CreateFilamentControlSections(optical, ConfigTarget::kTimeCalculator).value(), optical_section);
  EXPECT_EQ(CreateFilamentControlSections(optical, ConfigTarget::kPrinter).value(), "");
  EXPECT_EQ(ToolheadToConfigSection(head.get(), optical, calculator).value(), block + "\n\n" + optical_section);
}

TEST(ToolheadTest, ModelsThatCannotBeConfigured) {
  storage::Storage store;
  const Generation gen{kTmc2209, store, ConfigTarget::kPrinter};
  auto head = hwdata::CreateSingleToolToolhead(Probe(), false);
  const std::string kHeadMessage = "Невозможно сконфигурировать такую голову!\nПроверьте, что под неё есть шаблон.";

  // A head kind without a block.
  class Foreign : public hwdata::Toolhead {
   public:
    double GetExtruderRotationDistance() const override { return 1; }
    unsigned GetID() const override { return 0; }
    std::string GetZeltoName() const override { return ""; }
    hwdata::HeaterToolPtr GetTool(unsigned) const override { return nullptr; }
    std::vector<hwdata::HeaterToolPtr> GetTools() const override { return {}; }
    hwdata::ZHomingMethodPtr GetZHomingMethod() const override { return nullptr; }
    common::Json ToJson() const override { return {}; }
  };
  const Foreign foreign;
  auto one_tool = hwdata::CreateJetSwitchToolhead(Probe(), false);
  one_tool->Tools.pop_back();

  struct Case {
    const char* name;
    const hwdata::Toolhead* head;
    std::vector<hwdata::FilamentControl> controls;
    std::string want;
  };
  const Case cases[] = {
      {"no head", nullptr, {}, kHeadMessage},
      {"a head kind without a block", &foreign, {}, kHeadMessage},
      {"a switching head with one tool", one_tool.get(), {},
       "Невозможно сконфигурировать голову с переключением сопел: нужно два инструмента, задано 1"},
      {"an optical encoder without its pin", head.get(),
       {{"tool", 0, "optical_encoder enc_e0", "optical_encoder", "PB1", ""}},
       "не задан пин энкодера для \"optical_encoder enc_e0\""},
      {"an unknown variant, quoted", head.get(),
       {{"tool", 0, "x", "magnetic_encoder", "PE5", ""}, {"tool", 1, "y", "hall \"v2\"\n", "PE6", ""}},
       "неизвестный вариант контроля филамента: \"hall \\\"v2\\\"\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ToolheadToConfigSection(c.head, c.controls, gen);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(got.error().Is(kCannotConfigure));
  }
  // The check does not depend on whether the section is written.
  EXPECT_FALSE(CreateFilamentControlSections({{"tool", 0, "optical_encoder enc_e0", "optical_encoder", "PB1", ""}},
                                             ConfigTarget::kPrinter));
}

TEST(CatalogueTest, ConditionalSectionLayouts) {
  EXPECT_EQ(CreateDuplicatePinsOverride({"PE9", "PD14", "PD14"}),
            "[duplicate_pin_override]\npins:\n    PE9, PD14, PD14");
  EXPECT_EQ(catalogue::Powerloss(PowerlossData{"PD14, PD3"}),
            "[powerloss]\npin: PA0\nDisableOnPowerlossPins: PD14, PD3");
  EXPECT_EQ(catalogue::Powerloss(PowerlossData{""}), "[powerloss]\npin: PA0\n");
  EXPECT_THAT(catalogue::TogglesV6(TogglesV6Data{"PE14"}),
              StartsWith("[output_pin DRIVERS]\npin: PE14\nvalue: 1\n\n[output_pin HEATERS_TOGGLE]\n"));
  EXPECT_THAT(catalogue::TogglesV6(TogglesV6Data{""}), StartsWith("\n\n[output_pin HEATERS_TOGGLE]\npin: PD3\n"));
  EXPECT_THAT(catalogue::ZAxisX1(ZAxisX1Data{"virtual_pin:z_virtual_endstop"}),
              EndsWith("endstop_pin: virtual_pin:z_virtual_endstop\nposition_endstop: 0.0\nposition_min: -10\n"
                       "position_max: 217\nhoming_speed: 10"));
  const std::string probe = catalogue::ProbeOpeningSensor(OpeningSensorData{"PA3"});
  EXPECT_THAT(probe, StartsWith("[probe]\npin: PA3 # M5 endstop\n"));
  EXPECT_THAT(probe, EndsWith("[gcode_button opening_sensor]\npin: PA3\npress_gcode: \n"));
}

}  // namespace
}  // namespace varnod::configgen
