// The eddy-current probe, the temperature probe, the LED chips and the display status
// loaded by the real zelto from one configuration. The simulated board has no analog
// trigger of its own, so the host runs as a print-time calculator, whose simulated
// boards accept every command: the test shows the objects built, registered under the
// names their users look for, and answering their commands.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"
#include "tests/e2e/time_calculator/support.h"

namespace {

using e2e::Client;
using e2e::Member;
using e2e::Show;
using e2e::Result;
using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;

std::string Config() {
  return e2e::ReadFile(SAMPLE_CONFIG) +
         "\n[probe_eddy_current eddy]\nsensor_type: ldc1612\ni2c_mcu: mcu\ni2c_bus: i2c1\ndescend_z: 1.0\n"
         "x_offset: 5\ncalibrate:\n  3.000000:3200000.000,2.000000:3300000.000,1.000000:3400000.000,\n"
         "  0.500000:3500000.000\n"
         "\n[temperature_probe eddy]\nsensor_type: Generic 3950\nsensor_pin: PA0\n"
         "\n[neopixel strip]\npin: PD9\nchain_count: 2\n"
         "\n[pca9632 status]\ni2c_mcu: mcu\ni2c_bus: i2c1\ncolor_order: GRBW\n"
         "\n[display_status]\n";
}

class ModulesTest : public e2e::ZeltoHostTest {
 protected:
  ModulesTest() : ZeltoHostTest(ZELTO_PATH, Config()) { extra_args_ = {"--time-calculator"}; }
  Value Execute(const std::string& script, const List& objects = {}) {
    return Result(c_->Call("time_calculator/execute", Map{{"script", script}, {"objects", objects}}));
  }
  std::unique_ptr<Client> c_;
};

TEST_F(ModulesTest, TheProbeLedsAndDisplayStatusLoadAndAnswer) {
  StartZelto();
  c_ = e2e::ConnectWhen(Path("api.sock"), "ready");
  ASSERT_TRUE(c_) << ReadText("zelto.log");
  EXPECT_TRUE(LogShows("temperature_probe eddy: registered drift compensation with probe [probe_eddy_current eddy]"));

  const Value r = Execute(
      "M117 two words\nM73 P40\nSET_LED LED=strip RED=1 INDEX=2\nSET_LED LED=status GREEN=0.5\n"
      "TEMPERATURE_PROBE_ENABLE PROBE=eddy ENABLE=1",
      List{Value("probe"), Value("display_status"), Value("neopixel strip"), Value("pca9632 status"),
           Value("temperature_probe eddy")});
  const Value errors = Member(r, {"errors"});
  ASSERT_TRUE(errors.IsList() && errors.AsList().size() == 1) << Show(r);
  const std::string error = errors.AsList()[0].IsText() ? errors.AsList()[0].AsText() : "";
  EXPECT_NE(error.find("No drift calibration configured, cannot enable temperature drift compensation"),
            std::string::npos)
      << error;
  const Value status = Member(r, {"status"});
  // The eddy probe is the printer's probe.
  EXPECT_EQ(Member(status, {"probe", "name"}), Value("probe_eddy_current eddy"));
  EXPECT_EQ(Member(status, {"display_status", "message"}), Value("two words"));
  EXPECT_EQ(Member(status, {"display_status", "progress"}), Value(0.4));
  EXPECT_EQ(Member(status, {"neopixel strip", "color_data", 1, 0}).AsNumber(), 1);
  EXPECT_EQ(Member(status, {"pca9632 status", "color_data", 0, 1}).AsNumber(), 0.5);
  EXPECT_EQ(Member(status, {"temperature_probe eddy", "compensation_enabled"}), Value(false));
  // The calculator's board has no chain to transmit: no failed transmits are logged.
  EXPECT_EQ(ReadText("zelto.log").find("Neopixel update did not succeed"), std::string::npos);
}

}  // namespace
