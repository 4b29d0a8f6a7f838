// The real zelto against the real sim_mcu with the configuration-time pin sections:
// the server-generated duplicate-pin override and virtual pins, board pin aliases,
// SERCOM pins, static outputs and a PWM clock. The board records the exact
// configuration commands.
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using zelto::value::Map;
using zelto::value::Value;

// One section of a generated configuration, as the generator wrote it.
std::string GeneratedSection(const std::string& name) {
  std::ifstream in(GENERATED_CONFIG);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const auto start = text.find("[" + name + "]");
  // A file that cannot be opened reads as empty text, so it ends here too: callers must check for
  // an empty result before they build a configuration on it.
  if (start == std::string::npos) return "";
  const auto end = text.find("\n[", start + 1);
  // The search for the end stops at the newline before the next header, and the + 1 keeps that
  // newline. In "[a]\nx\n[b]" start is 0 and end is 5, so six characters come back, "[a]\nx\n",
  // and other text can be appended directly. The last section runs to the end of the file.
  return text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

class ZeltoSectionsTest : public e2e::ZeltoHostTest {
 protected:
  ZeltoSectionsTest() : ZeltoHostTest(ZELTO_PATH, "") {}

  std::string Log() const { return ReadText("zelto.log"); }
  // Gives back the very connection that saw the state, ready for further queries, or null after 20
  // s. Each pass makes a new client, so an attempt made before the host listens does not affect
  // later ones.
  std::unique_ptr<Client> WaitState(const std::string& state) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      auto c = std::make_unique<Client>(Path("api.sock"));
      if (c->connected() && Field(*c, "webhooks", "state") == Value(state)) return c;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
  Value Query(Client& c, const std::string& object) { return e2e::QueryStatus(c, object); }
  // Polled while the host starts, so a reply without the field is no failure.
  Value Field(Client& c, const std::string& object, const std::string& field) {
    Value v = Query(c, object);
    const Value* f = v.Find(field);
    // A missing field becomes a null value, which equals no state text, so WaitState keeps
    // polling. The result is a copy, since f points into the local v.
    return f != nullptr ? *f : Value();
  }
};

TEST_F(ZeltoSectionsTest, GeneratedAndConfigurationOnlySectionsReachTheBoard) {
  const std::string override_section = GeneratedSection("duplicate_pin_override");
  const std::string virtual_section = GeneratedSection("virtual_pins");
  ASSERT_NE(override_section.find("pins:"), std::string::npos) << GENERATED_CONFIG;
  ASSERT_FALSE(virtual_section.empty());

  e2e::SimBoardOptions o;
  o.program = SIM_MCU_PROGRAM;
  o.record = true;
  // The board has to run before the configuration is written, because its address becomes the
  // serial option.
  e2e::SimBoard board(o);
  ASSERT_TRUE(board.Started()) << board.Error();
  // PA9 is in the generated override list: the SERCOM clock and a static output may
  // both use it.
  Write("printer.cfg", override_section + "\n[mcu]\nserial: " + board.Address() + "\n\n" + virtual_section +
                           "\n[board_pins]\naliases: EXP1_1=PD3, EXP1_2=PA8, EXP1_10=<GND>\n"
                           "\n[samd_sercom spi]\nsercom: sercom1\ntx_pin: EXP1_2\nrx_pin: PA10\nclk_pin: PA9\n"
                           "\n[static_digital_output leds]\npins: !EXP1_1, PB5\n"
                           "\n[static_digital_output power]\npins: PA9\n"
                           "\n[static_pwm_clock clk]\npin: PC6\nfrequency: 1000000\n");
  StartZelto();
  auto c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  EXPECT_EQ(Query(*c, "virtual_pins"), Value(Map{{"pins", Map{}}}));

  // The record may trail the host's state, so a configuration line is awaited before the record is
  // read.
  ASSERT_TRUE(board.WaitCount("set_sercom_pin bus=sercom1 sercom_pin_type=rx pin=PA10", 1)) << Log();
  std::vector<std::string> config;
  for (const auto& line : board.Recorded()) {
    // Restarting the list here drops whatever came earlier, so the comparison begins at the
    // allocation. The loop stops just after storing finalize_config, which leaves that line last
    // for the pop below.
    if (line.starts_with("allocate_oids")) config.clear();
    if (!line.starts_with("get_") && !line.starts_with("identify")) config.push_back(line);
    if (line.starts_with("finalize_config")) break;
  }
  ASSERT_FALSE(config.empty());
  config.pop_back();  // the CRC
  // The order matters as well as the text: the SERCOM pins go out as tx, clk, rx although the
  // section lists rx before clk. EXP1_2 resolves to PA8, and !EXP1_1 to PD3 inverted, hence
  // value=0 beside PB5's 1. Only the PWM clock takes an oid, so the count is 1.
  EXPECT_EQ(config, (std::vector<std::string>{
                        "allocate_oids count=1",
                        "set_sercom_pin bus=sercom1 sercom_pin_type=tx pin=PA8",
                        "set_sercom_pin bus=sercom1 sercom_pin_type=clk pin=PA9",
                        "set_sercom_pin bus=sercom1 sercom_pin_type=rx pin=PA10",
                        "set_digital_out pin=PD3 value=0",
                        "set_digital_out pin=PB5 value=1",
                        "set_digital_out pin=PA9 value=1",
                        "config_pwm_out oid=0 pin=PC6 cycle_ticks=16 value=127 default_value=127 max_duration=0",
                    }));
}

TEST_F(ZeltoSectionsTest, AReservedConnectorPinHaltsTheHost) {
  e2e::SimBoardOptions o;
  o.program = SIM_MCU_PROGRAM;
  e2e::SimBoard board(o);
  ASSERT_TRUE(board.Started()) << board.Error();
  Write("printer.cfg", "[mcu]\nserial: " + board.Address() +
                           "\n\n[board_pins]\naliases: EXP1_10=<GND>\n"
                           "\n[static_digital_output leds]\npins: EXP1_10\n");
  StartZelto();
  // The host still answers on its socket after the configuration error, which lets the same client
  // fetch the message.
  auto c = WaitState("error");
  ASSERT_TRUE(c) << Log();
  const Value msg = Field(*c, "webhooks", "state_message");
  ASSERT_TRUE(msg.IsText());
  // The newline in the prefix pins the whole first line of the message, while the text after it
  // stays free.
  EXPECT_TRUE(msg.AsText().starts_with("pin EXP1_10 is reserved for <GND>\n")) << msg.AsText();
}

}  // namespace
