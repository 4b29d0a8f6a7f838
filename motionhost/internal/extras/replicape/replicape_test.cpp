/*
 * Loads a [replicape] section against a simulated board and checks the shift register bytes, the
 * PWM channels, the common enable pin and the pins that servos reserve. Load first writes a host
 * dictionary to a temporary directory, then builds the printer with it and loads the section.
 * HostOutput later decodes the board's output file with that same dictionary, so encoder and
 * decoder agree on names and numbers. Tests that load more than once call TearDown between the
 * loads to start from a fresh fixture.
 */
#include "motionhost/internal/extras/replicape/replicape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/json.h"
#include "motionhost/internal/mcu/config_helper.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::extras::replicape {
namespace {

// The board's host microcontroller: the simulated board's dictionary with the cape's
// pins, buses and PCA9685 commands.
std::string HostDictionary(const std::filesystem::path& dir) {
  std::ifstream in(STEPPER_DICTIONARY_FILE);
  common::Json dict = common::JsonParseOrDiscarded(std::string(std::istreambuf_iterator<char>(in), {}));
  // The seven pins get the numbers 300 to 306 in list order.
  int next = 300;
  for (const char* pin : {"gpio0_20", "gpio0_30", "gpio1_18", "gpio3_17", "gpio1_19", "pwmchip0/pwm0", "pwmchip0/pwm1"}) {
    dict["enumerations"]["pin"][pin] = next++;
  }
  // The PCA9685 commands carry a plain bus number, so the buses are "spi_bus" here.
  dict["enumerations"].erase("bus");
  dict["enumerations"]["spi_bus"]["spidev1.1"] = 40;
  dict["enumerations"]["spi_bus"]["spidev2.1"] = 41;
  // The key is the whole message format and the value its id. The argument types in the format
  // decide how the command is packed and later decoded.
  dict["commands"]["config_pca9685 oid=%c bus=%c addr=%c channel=%c cycle_ticks=%u value=%hu default_value=%hu "
                   "max_duration=%u"] = 180;
  dict["commands"]["queue_pca9685_out oid=%c clock=%u value=%hu"] = 181;
  dict["commands"]["config_spi_shutdown oid=%c spi_oid=%c shutdown_msg=%*s"] = 182;
  dict["config"]["PCA9685_MAX"] = 4096;
  const auto path = dir / "host_dictionary.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // anyone opens the returned path.
  std::ofstream(path) << dict.dump();
  return path.string();
}

class ReplicapeTest : public stepper::testing::StepperFixture {
 protected:
  // The fixture goes down first, then the directory with the dictionary. Some tests call this by
  // hand and the test framework calls it again at the end; removing a directory that is already
  // gone is no error. A test that never loaded has an empty path and removes nothing.
  void TearDown() override {
    StepperFixture::TearDown();
    std::error_code ec;
    if (!dictionary_.empty()) std::filesystem::remove_all(std::filesystem::path(dictionary_).parent_path(), ec);
  }
  common::Result<std::shared_ptr<Replicape>> Load(const std::string& options) {
    Register();
    // The process id in the name keeps test processes that run side by side from overwriting or
    // deleting each other's dictionary.
    const auto dir = std::filesystem::temp_directory_path() / ("replicape_dict_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    dictionary_ = HostDictionary(dir);
    value::Map args;
    args.Set("dictionary", dictionary_);
    if (!Build("[replicape]\nrevision: B3\nhost_mcu: mcu\n" + options, std::move(args))) {
      return common::Fail(common::Error("printer not built"));
    }
    auto obj = TRY(printer_->LoadObject(*config_, "replicape"));
    // A loaded object of another type comes back as a null pointer inside a successful result.
    return std::dynamic_pointer_cast<Replicape>(obj);
  }
  static constexpr const char* kXPort = "stepper_x_microstep_mode: 16\nstepper_x_current: 0.5\n";
  std::vector<std::string> InitCmds() { return Object<mcu::MCU>("mcu")->GetConfigHelper()->InitCmds(); }
  // The board's output, decoded with the host's own dictionary.
  std::vector<std::string> HostOutput() {
    // The queue has to drain before the file is read, or the last commands could be absent from
    // it.
    EXPECT_TRUE(Object<mcu::MCU>("mcu")->GetSerial()->WaitQueueEmpty(std::chrono::seconds(5)));
    const std::string dict = stepper::testing::ReadFile(dictionary_);
    auto parser = mcudecode::LoadDictionary(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(dict.data()), dict.size()));
    // A dictionary that does not parse gives an empty list, which then fails the caller's
    // comparison.
    if (!parser) return {};
    const std::string data = stepper::testing::ReadFile(out_path_);
    return mcudecode::DecodeStream(
        **parser, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  std::string dictionary_;
};

// Only the x port is configured. Disabled and enabled bytes differ in the lowest bit of the last
// byte, set in 0xF3 and clear in 0xF2. With standstill_power_down the first enabled byte changes
// from 0x01 to 0x00.
TEST_F(ReplicapeTest, ShiftRegistersOfTheConfiguredPorts) {
  auto r = Load(kXPort);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->Disabled(), (bus::Bytes{0x01, 0x01, 0x00, 0x00, 0xF3}));
  EXPECT_EQ((*r)->Enabled(), (bus::Bytes{0x01, 0x01, 0x00, 0x00, 0xF2}));
  // The current is held as a fraction of 3.84, the largest value the option takes: 0.5 / 3.84 is
  // about 0.13, here on channel 11.
  EXPECT_EQ((*r)->StepperDACs(), (std::map<int, double>{{11, 0.5 / 3.84}}));
  EXPECT_TRUE(Pins().SetupPin("digital_out", "replicape:stepper_x_enable").has_value());
  EXPECT_EQ(Pins().SetupPin("digital_out", "replicape:stepper_y_enable").error().Message(),
            "Unknown replicape pin stepper_y_enable");
  TearDown();
  auto down = Load(std::string(kXPort) + "standstill_power_down: True\n");
  ASSERT_TRUE(down.has_value()) << down.error().Message();
  EXPECT_EQ((*down)->Enabled().front(), 0x00);
}

// The upper bound is 3.84, so 4 is refused, and the lower bound is exclusive, so 0 is refused too.
// Once a microstep mode is given, the current becomes mandatory.
TEST_F(ReplicapeTest, CurrentsOutOfRange) {
  const std::pair<const char*, const char*> cases[] = {
      {"stepper_x_microstep_mode: 16\nstepper_x_current: 4\n",
       "Option 'stepper_x_current' in section 'replicape' must have maximum of 3.84"},
      {"stepper_x_microstep_mode: 16\nstepper_x_current: 0\n",
       "Option 'stepper_x_current' in section 'replicape' must be above 0.0"},
      {"stepper_x_microstep_mode: 16\n", "Option 'stepper_x_current' in section 'replicape' must be specified"},
  };
  for (auto [options, want] : cases) {
    auto r = Load(options);
    ASSERT_FALSE(r.has_value()) << options;
    EXPECT_EQ(r.error().Message(), want);
    TearDown();
  }
}

TEST_F(ReplicapeTest, ChannelsOnTheConnectedBoard) {
  ASSERT_TRUE(Load(kXPort).has_value());
  auto bed = std::dynamic_pointer_cast<mcu::PWMPin>(*Pins().SetupPin("pwm", "replicape:power_hotbed"));
  // The exclamation mark inverts the pin, so full power on the fan is sent as 0.
  auto fan = std::dynamic_pointer_cast<mcu::PWMPin>(*Pins().SetupPin("pwm", "!replicape:power_fan0"));
  ASSERT_TRUE(bed && fan);
  bed->SetupMaxDuration(0);
  fan->SetupMaxDuration(0);
  fan->SetupCycleTime(0.01, false);  // only logged
  Connect();
  auto cmds = ConfigCmds();
  EXPECT_NE(std::find_if(cmds.begin(), cmds.end(),
                         [](const std::string& c) {
                           // The spaces around the pattern make channel=4 match as a whole number,
                           // not as the start of 40.
                           return c.starts_with("config_pca9685 ") && c.find(" bus=2 addr=112 channel=4 ") != std::string::npos;
                         }),
            cmds.end());
  // At print time 0, which the board's output file takes at once.
  bed->SetPWM(0., 0.5);
  bed->SetPWM(0., 1.0);
  fan->SetPWM(0., 1.0);
  std::vector<std::string> values;
  for (const auto& line : HostOutput()) {
    // The value is the last field of the line, so the text after the last space is all of it.
    if (line.find("queue_pca9685_out") != std::string::npos) values.push_back(line.substr(line.rfind(' ') + 1));
  }
  // Duty is scaled by PCA9685_MAX: 0.5 * 4096 is 2048, 1.0 gives 4096, and the inverted fan at 1.0
  // gives 0.
  EXPECT_EQ(values, (std::vector<std::string>{"value=2048", "value=4096", "value=0"}));
  EXPECT_THROW(fan->SetupCycleTime(0.001, true), common::RaisedError);
  EXPECT_EQ(Pins().SetupPin("pwm", "replicape:power_fan9").error().Message(), "Unknown replicape pin power_fan9");
}

// Channels 11 and 12 share one enable pin. It goes on with the first channel at 10.0 and stays on
// at 10.05, when 11 leaves but 12 is still on. The last channel leaves at 10.06, less than 0.1 s
// after switching on, so the pin goes off at 10.1.
TEST_F(ReplicapeTest, EnablePinAndDriverConfigurationFollowTheChannels) {
  auto r = Load(std::string(kXPort) + "stepper_y_microstep_mode: 16\nstepper_y_current: 0.5\nenable_pin: fake:oe\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto& enable = *chip_.outputs.at("oe");
  // Loading already leaves init commands behind; their count lets the test look at those
  // NoteEnable adds.
  const std::size_t init_before = InitCmds().size();
  (*r)->NoteEnable(10.0, 11, true);
  (*r)->NoteEnable(10.02, 12, true);
  (*r)->NoteEnable(10.05, 11, false);
  (*r)->NoteEnable(10.06, 12, false);
  // On at once, off no sooner than 0.1 s after.
  EXPECT_EQ(enable.changes, (std::vector<std::pair<double, bool>>{{10.0, true}, {10.1, false}}));
  // The drivers get their configuration once, and lose it once.
  auto init = InitCmds();
  std::vector<std::string> sent(init.begin() + static_cast<std::ptrdiff_t>(init_before), init.end());
  // Fatal on a mismatch, because both elements are indexed below.
  ASSERT_EQ(sent.size(), 2u);
  // x keeps its enable bit only while disabled; y starts without one.
  EXPECT_TRUE(sent[0].ends_with("data=010100f2f2")) << sent[0];
  EXPECT_TRUE(sent[1].ends_with("data=010100f2f3")) << sent[1];
}

// A servo works without any stepper port. Its bit in the third byte is set whether the drivers are
// disabled or enabled, so switching the steppers leaves the servo alone.
TEST_F(ReplicapeTest, ServosReserveTheirPins) {
  auto r = Load("");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto servo = Pins().SetupPin("pwm", "replicape:servo1");
  ASSERT_TRUE(servo.has_value()) << servo.error().Message();
  EXPECT_EQ((*r)->Disabled()[2] & 0x01, 0x01);
  EXPECT_EQ((*r)->Enabled()[2] & 0x01, 0x01);
  auto* resolver = *Pins().GetPinResolver("mcu");
  EXPECT_EQ(resolver->Reserved().at("gpio3_17"), "servo1");
  EXPECT_EQ(resolver->Reserved().at("gpio1_19"), "servo1");
  // A command that uses a reserved pin is refused, and the message has to name the pin.
  auto cmd = resolver->UpdateCommand("config_digital_out oid=9 pin=gpio3_17 value=0");
  ASSERT_FALSE(cmd.has_value());
  EXPECT_NE(cmd.error().Message().find("gpio3_17"), std::string::npos);
}

}  // namespace
}  // namespace zelto::extras::replicape
