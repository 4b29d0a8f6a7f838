#include "motionhost/internal/extras/respond/respond.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"

namespace zelto::respond {
namespace {

class RespondTest : public gcode_macro::testing::PrinterFixture {
 protected:
  void SetUp() override { registrations_.push_back(Register); }
  // The lines that `line` sent, or its error.
  std::vector<std::string> Send(const std::string& line) {
    TakeOutput();
    auto st = Run(line);
    if (!st) return {"error: " + st.error().Message()};
    return TakeOutput();
  }
};

TEST_F(RespondTest, DefaultConfiguration) {
  // Not started: both commands work while the printer is not ready.
  ASSERT_TRUE(Build("[respond]\n").has_value());
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"RESPOND MSG=\"Heating done\"", "echo: Heating done"},
      {"RESPOND TYPE=command MSG=action:cancel", "// action:cancel"},
      {"RESPOND TYPE=error MSG=Nozzle", "!! Nozzle"},
      {"RESPOND TYPE=ECHO_NO_SPACE MSG=x", "echo:x"},
      {"RESPOND PREFIX=info MSG=x", "info x"},
      {"RESPOND TYPE=echo_no_space PREFIX=info MSG=x", "infox"},
      {"RESPOND", "echo: "},
      {"M118 Hello World", "echo: Hello World"},
      {"RESPOND TYPE=info", "error: RESPOND TYPE 'info' is invalid. Must be one of 'echo', 'command', or 'error'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(c.line), std::vector<std::string>{c.want}) << c.line;
}

TEST_F(RespondTest, ConfiguredPrefixes) {
  ASSERT_TRUE(Build("[respond]\ndefault_type: command\n").has_value());
  EXPECT_EQ(Send("M118 Hello World"), std::vector<std::string>{"// Hello World"});
  EXPECT_EQ(Send("RESPOND MSG=x"), std::vector<std::string>{"// x"});

  ASSERT_TRUE(Build("[respond]\ndefault_type: error\ndefault_prefix: >>\n").has_value());
  EXPECT_EQ(Send("M118 a  b"), std::vector<std::string>{">> a  b"});
  EXPECT_EQ(Send("RESPOND TYPE=echo MSG=x"), std::vector<std::string>{"echo: x"});

  auto st = Build("[respond]\ndefault_type: echo_no_space\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "Choice 'echo_no_space' for option 'default_type' in section 'respond' is not a valid choice");
}

}  // namespace
}  // namespace zelto::respond
