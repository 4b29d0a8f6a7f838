// The real zelto with macros in its configuration: rendered commands, macro variables
// and their status over the socket, the variables file after two saves and after a
// restart, delayed G-code, remote method calls from a template, and the RESPOND and
// M118 texts on the terminal and for API subscribers.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/e2e/support/process.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelto::value::Map;
using zelto::value::Value;

constexpr const char* kConfig = R"([respond]

[save_variables]
filename: variables.cfg

[gcode_macro start_print]
description: Heat and start
variable_runs: 0
gcode:
  RESPOND MSG="start {params.TEMP|default(200)|float|int} raw={rawparams}"
  SET_GCODE_VARIABLE MACRO=start_print VARIABLE=runs VALUE={runs + 1}
  M118 runs before this one: {runs}

[gcode_macro save_two]
gcode:
  SAVE_VARIABLE VARIABLE=retract VALUE=0.8
  SAVE_VARIABLE VARIABLE=colour VALUE="'blue'"

[gcode_macro show_colour]
gcode:
  RESPOND TYPE=command MSG="colour={printer.save_variables.variables.colour}"

[gcode_macro notify]
gcode:
  {action_call_remote_method('job_note', text=params.TEXT)}

[gcode_macro M115]
rename_existing: M115.1
gcode:
  RESPOND TYPE=echo_no_space MSG="asked:{rawparams}"
  M115.1

[delayed_gcode greet]
initial_duration: 0.3
gcode:
  RESPOND PREFIX=greet MSG="ready for {printer['gcode_macro start_print'].runs} runs"
)";

class ZeltoMacrosTest : public e2e::ZeltoHostTest {
 protected:
  ZeltoMacrosTest() : ZeltoHostTest(ZELTO_PATH, kConfig) {}
  void TearDown() override {
    term_.Close();
    ZeltoHostTest::TearDown();
  }

  // Starts zelto and waits for the terminal and the socket.
  void Start() {
    StartZelto();
    for (int i = 0; i < 250 && !fs::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(term_.Open(Path("printer")));
  }
  void Send(const std::string& text) { ASSERT_TRUE(term_.Send(text)); }
  // Everything the terminal got up to and including `want` (all of it after 5 s).
  std::string ReadUntil(const std::string& want) { return term_.ReadUntil(want); }
  std::unique_ptr<e2e::Client> Connect() {
    auto c = std::make_unique<e2e::Client>(Path("api.sock"));
    EXPECT_TRUE(c->connected());
    return c;
  }
  Value Status(e2e::Client& c, const std::string& object) {
    return e2e::Member(c.Call("objects/query", Map{{"objects", Map{{object, nullptr}}}}), {"result", "status", object});
  }

  e2e::Terminal term_;
};

TEST_F(ZeltoMacrosTest, MacrosVariablesResponsesAndDelayedGcode) {
  Start();
  // The delayed script runs once, shortly after the printer is ready.
  std::string out = ReadUntil("greet ready for 0 runs\n");
  EXPECT_NE(out.find("// Zeltor state: Ready\n"), std::string::npos) << out;
  EXPECT_NE(out.find("greet ready for 0 runs\n"), std::string::npos) << out;

  Send("START_PRINT TEMP=215.7\n");
  EXPECT_EQ(ReadUntil("runs before this one: 0\n"), "echo: start 215 raw=TEMP=215.7\necho: runs before this one: 0\n");
  Send("start_print\n");
  EXPECT_EQ(ReadUntil("runs before this one: 1\n"), "echo: start 200 raw=\necho: runs before this one: 1\n");

  auto c = Connect();
  EXPECT_EQ(Status(*c, "gcode_macro start_print"), Value(Map{{"runs", 2LL}}));
  EXPECT_EQ(Status(*c, "save_variables"), Value(Map{{"variables", Map{}}}));

  // Two saves, then the file as bytes and the status the templates read.
  Send("SAVE_TWO\nSHOW_COLOUR\n");
  EXPECT_EQ(ReadUntil("// colour=blue\n"), "// colour=blue\n");
  EXPECT_EQ(ReadText("variables.cfg"), "[Variables]\ncolour = 'blue'\nretract = 0.8\n\n");
  EXPECT_EQ(Status(*c, "save_variables"), Value(Map{{"variables", Map{{"colour", "blue"}, {"retract", 0.8}}}}));
  Send("SAVE_VARIABLE VARIABLE=a=b VALUE=1\n");
  EXPECT_EQ(ReadUntil("or control characters\n"),
            "!! VARIABLE 'a=b' is not a valid name: it must not be empty, start with '#', ';' or '[', start or end "
            "with white space, or contain '=', ':' or control characters\n");
  EXPECT_EQ(ReadText("variables.cfg"), "[Variables]\ncolour = 'blue'\nretract = 0.8\n\n");

  // Responses reach the API subscribers too; a script from the socket answers on the
  // terminal.
  c->Call("gcode/subscribe_output", Map{{"response_template", Map{{"method", "gcode_response"}}}});
  c->pushes.clear();
  EXPECT_EQ(e2e::Member(c->Call("gcode/script",
                                 Map{{"script", "RESPOND TYPE=error MSG=\"from the socket\"\nM118 Hello  World"}}),
                         {"result"}),
            Value(Map{}));
  EXPECT_EQ(ReadUntil("echo: Hello  World\n"), "!! from the socket\necho: Hello  World\n");
  ASSERT_EQ(c->pushes.size(), 2u);
  EXPECT_EQ(e2e::Member(c->pushes[0], {"params", "response"}), Value("!! from the socket"));

  // A template calls a remote method that a connection registered.
  auto listener = Connect();
  listener->Call("register_remote_method",
                 Map{{"remote_method", "job_note"}, {"response_template", Map{{"method", "job_note"}}}});
  Send("NOTIFY TEXT=layer_5\n");
  auto note = listener->Read(3s);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, Value(Map{{"params", Map{{"text", "layer_5"}}}, {"method", "job_note"}}));

  // The renamed built-in still answers under its new name.
  Send("M115 X1\n");
  EXPECT_EQ(ReadUntil("FIRMWARE_VERSION:"), "echo:asked:X1\n// FIRMWARE_NAME:Zeltor FIRMWARE_VERSION:");
}

TEST_F(ZeltoMacrosTest, SavedVariablesSurviveARestart) {
  Write("printer.cfg",
        "[save_variables]\nfilename: variables.cfg\n"
        "[respond]\n"
        "[gcode_macro show]\ngcode: M118 n={printer.save_variables.variables.n|default('none')}\n");
  Write("variables.cfg", "[Variables]\nn = 41\n");
  Start();
  ReadUntil("// Zeltor state: Ready\n");
  Send("SHOW\nSAVE_VARIABLE VARIABLE=n VALUE=42\nRESTART\n");
  EXPECT_NE(ReadUntil("echo: n=41\n").find("echo: n=41\n"), std::string::npos);
  ReadUntil("// Zeltor state: Ready\n");
  Send("SHOW\n");
  EXPECT_EQ(ReadUntil("echo: n=42\n"), "echo: n=42\n");
  EXPECT_EQ(ReadText("variables.cfg"), "[Variables]\nn = 42\n\n");
}

TEST_F(ZeltoMacrosTest, BrokenTemplatesAndVariablesFilesHaltTheStart) {
  struct Case {
    const char* name;
    const char* config;
    const char* variables;
    const char* in_log;
  };
  const Case cases[] = {
      {"template syntax", "[gcode_macro m]\ngcode:\n  G1\n  {% endif %}\n", nullptr,
       "Config error: Error loading template 'gcode_macro m:gcode'\nline 3: {% endif %} # unexpected 'endif'"},
      {"nothing to rename", "[gcode_macro M600]\nrename_existing: M600.1\ngcode: M117\n", nullptr,
       "Config error: Existing command 'M600' not found in gcode_macro rename"},
      {"variables file", "[save_variables]\nfilename: variables.cfg\n", "x = 1\n",
       "Config error: Unable to parse existing variable file"},
      // Written back, the name would be a section header that swallows what follows it.
      {"a name the file cannot hold", "[save_variables]\nfilename: variables.cfg\n",
       "[Variables]\n[x = [1,\n  2]\ny = 3\n", "variables.cfg: line 2: the name '[x' cannot be written back to the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("printer.cfg", c.config);
    if (c.variables != nullptr) Write("variables.cfg", c.variables);
    Write("job.gcode", "M118 never\n");
    auto r = e2e::RunProcess({ZELTO_PATH, Path("printer.cfg"), "-i", Path("job.gcode"), "-l", Path("run.log")}, 20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    const std::string log = ReadText("run.log");
    EXPECT_NE(log.find(c.in_log), std::string::npos) << log;
    fs::remove(Path("run.log"));
  }
}

}  // namespace
