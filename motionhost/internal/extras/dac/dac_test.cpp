/*
 * Checks the exact bytes the chips send, the configurations they refuse and the moment their
 * writes happen. A Recorder takes the place of the bus and keeps what it is sent as hex text,
 * while the fixture builds a printer from configuration text. The multi-channel devices are
 * expected to have written as soon as they are made, the MCP4018 not before Connect.
 */
#include "motionhost/internal/extras/dac/dac.h"

#include <gtest/gtest.h>

#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::extras::dac {
namespace {

// Every write as hex text.
class Recorder final : public SPIBus, public I2CBus {
 public:
  explicit Recorder(int addr = 0) : addr_(addr) {}
  void SPISend(const bus::Bytes& data) override { writes.push_back(bus::HexBytes(data)); }
  int GetI2CAddress() const override { return addr_; }
  common::Status I2CWrite(const bus::Bytes& data) override {
    // Lets a test see whether a bus error reaches the caller that makes the device; such a write
    // is not recorded.
    if (fail) return common::Fail(common::Error("i2c write failed"));
    writes.push_back(bus::HexBytes(data));
    return common::Ok();
  }
  std::vector<std::string> writes;
  bool fail = false;

 private:
  int addr_;
};

class DacTest : public stepper::testing::StepperFixture {
 protected:
  configfile::ConfigWrapper SectionOf(const std::string& text, const std::string& name) {
    // An expectation rather than an assertion, since the fatal ASSERT macros of gtest need a
    // function that returns void.
    EXPECT_TRUE(Build(text));
    return config_->GetSection(name);
  }
};

// Half scale shows the rounding: 0.5 × 255 is 127.5, which the AD5206 rounds to 128 (80) and the
// DAC084S085 cuts to 127 (7f). For the MCP4728, 0.5 × 4095 is 2047.5 and gives 2048 (800).
TEST_F(DacTest, ChannelCodesAndWrites) {
  struct Case {
    const ChannelChip& chip;
    std::string options;
    std::vector<std::string> want;
  } cases[] = {
      {AD5206(), "channel_1: 0.5\nchannel_6: 1.0\n", {"0080", "05ff"}},
      {AD5206(), "scale: 2\nchannel_1: 2\n", {"00ff"}},
      {AD5206(), "channel_3: 0.25\n", {"0240"}},  // absent channels are not written
      {DAC084S085(), "channel_B: 0.5\n", {"57f0"}},  // 127, truncated
      {MCP4451(), "wiper_2: 1.0\n", {"40ff", "a0ff", "60ff"}},
      {MCP4728(), "channel_a: 0.5\nchannel_c: 1.0\n", {"408800", "448fff"}},
  };
  for (const Case& c : cases) {
    // Address 45 lies within the 44 to 47 that the MCP4451 accepts.
    auto rec = std::make_shared<Recorder>(45);
    const std::string section = std::string(c.chip.module) + " dev";
    auto config = SectionOf("[" + section + "]\n" + c.options, section);
    auto d = c.chip.spi ? ChannelDevice::NewWithSPI(config, c.chip, rec) : ChannelDevice::NewWithI2C(config, c.chip, rec);
    ASSERT_TRUE(d.has_value()) << c.options << d.error().Message();
    EXPECT_EQ(rec->writes, c.want) << c.chip.module << " " << c.options;
    // Undoes this case's build before the next one; gtest calls TearDown once more when the test
    // ends.
    TearDown();
  }
}

TEST_F(DacTest, ConfigurationsRefused) {
  auto rec = std::make_shared<Recorder>(43);
  auto config = SectionOf("[mcp4451 dev]\nwiper_0: 0.5\n", "mcp4451 dev");
  EXPECT_EQ(ChannelDevice::NewWithI2C(config, MCP4451(), rec).error().Message(),
            "mcp4451 address must be between 44 and 47");
  TearDown();
  auto over = SectionOf("[ad5206 dev]\nscale: 2\nchannel_2: 2.5\n", "ad5206 dev");
  EXPECT_EQ(ChannelDevice::NewWithSPI(over, AD5206(), rec).error().Message(),
            "Option 'channel_2' in section 'ad5206 dev' must have maximum of 2.0");
  TearDown();
  auto failing = std::make_shared<Recorder>(96);
  failing->fail = true;
  auto dac = SectionOf("[mcp4728 dev]\nchannel_b: 0.1\n", "mcp4728 dev");
  EXPECT_EQ(ChannelDevice::NewWithI2C(dac, MCP4728(), failing).error().Message(), "i2c write failed");
}

TEST_F(DacTest, Mcp4018AtConnectAndOnCommand) {
  auto rec = std::make_shared<Recorder>(47);
  auto config = SectionOf("[mcp4018 fan]\nwiper: 0.5\n", "mcp4018 fan");
  auto d = MCP4018::NewWithI2C(config, rec);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_TRUE(rec->writes.empty());
  Connect();
  // 0.5 × 127 is 63.5, rounded up to 64 (40); a wiper of 1 gives 127 (7f).
  EXPECT_EQ(rec->writes, (std::vector<std::string>{"40"}));
  Ready();
  EXPECT_TRUE(Run("SET_DIGIPOT DIGIPOT=fan WIPER=1").has_value());
  EXPECT_EQ(rec->writes.back(), "7f");
  auto st = Run("SET_DIGIPOT DIGIPOT=fan WIPER=1.5");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Error on 'SET_DIGIPOT DIGIPOT=fan WIPER=1.5': WIPER must have maximum of 1");
  EXPECT_TRUE(Run("SET_DIGIPOT DIGIPOT=fan").has_value());
  EXPECT_EQ(rec->writes.size(), 2u) << "without WIPER nothing is written";
}

}  // namespace
}  // namespace zelto::extras::dac
