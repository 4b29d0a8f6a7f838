// The filament feeder on the output-module test printer: its microcontroller writes the
// commands to a file, which the tests decode.
#include "motionhost/internal/extras/dravik_feeder/dravik_feeder.h"

#include <gtest/gtest.h>

#include <chrono>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::dravik_feeder {
namespace {

// The table pins both ends of the range and the less usual forms. A leading 0 makes the text
// octal, so "010" is 8 while "08" fails, since 8 is not an octal digit. One underscore may also
// follow the prefix, as in "0x_1F", but not begin or end the text or be doubled. The negative end
// reaches one further than the positive one, so -9223372036854775808 parses while
// 9223372036854775808 gives nothing.
TEST(ParseIntLiteralTest, IntegerLiterals) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1", 1},
      {"12", 12},
      {"010", 8},
      {"0o10", 8},
      {"0x1F", 31},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_10", 8},
      {"-3", -3},
      {"+7", 7},
      {"0", 0},
      {"00", 0},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"08", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"0x", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseIntLiteral(text), want) << text;
}

// The whole line is compared, down to the two spaces before "oid" and the order data0 to data5, so
// a change of spacing or order shows here.
TEST(DumpLogLineTest, OneLine) {
  const msgproto::Params p{{"data0", msgproto::Value(std::uint32_t{1})}, {"data1", msgproto::Value(std::uint32_t{2})},
                           {"data2", msgproto::Value(std::uint32_t{3})}, {"data3", msgproto::Value(std::uint32_t{4})},
                           {"data4", msgproto::Value(std::uint32_t{5})}, {"data5", msgproto::Value(std::uint32_t{6})},
                           {"len", msgproto::Value(std::uint32_t{6})}};
  EXPECT_EQ(DumpLogLine("feeder1", 3, p), "feeder_data_dump: feeder: feeder1  oid:3 data: [1, 2, 3, 4, 5, 6] len: 6");
}

// Builds a printer with one feeder section and reads back what its microcontroller was sent.
class FeederTest : public testing::OutputsFixture {
 protected:
  void SetUp() override {
    // SetUp runs before each test of the fixture, so the module is registered only when a lookup
    // does not find it yet.
    if (!printer::LookupModule("dravik_feeder")) Register();
  }
  // Outside a reactor callback the feeder's waits are plain waits of a second.
  common::Result<std::shared_ptr<DravikFeeder>> Start(const std::string& name) {
    // The caller passes the name with its leading space: " feeder1" makes the section
    // "[dravik_feeder feeder1]".
    if (!BuildOutputs("[dravik_feeder" + name + "]\ntx_pin: PB1\nmux0_pin: PB2\nmux1_pin: PB3\n")) {
      return common::Fail(common::Error("printer not built"));
    }
    // The order matters: the object is loaded before the connect, and only a connected printer is
    // made ready. An error in loading or connecting is returned to the test instead of failing
    // here, which lets a test check its message.
    auto obj = TRY(Load("dravik_feeder" + name));
    RETURN_IF_ERROR(TryConnect());
    Ready();
    return std::dynamic_pointer_cast<DravikFeeder>(obj);
  }
  // Gives the feeder's run-time commands in the order they were sent, each cut to start at its
  // name. Two words are searched because the unchecked work command, "feeder_send_work_no_check",
  // lacks the prefix the others share. Lines with "setup" are configuration and are left out.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& l : DecodedOutput()) {
      for (const char* word : {"dravik_feeder_", "feeder_send_work"}) {
        if (auto at = l.find(word); at != std::string::npos && l.find("setup") == std::string::npos) {
          out.push_back(l.substr(at));
          // A line is taken once, even if it held both words.
          break;
        }
      }
    }
    return out;
  }
};

// The digits of "feeder010" are read as an integer literal, so the leading 0 makes them octal and
// the id is 8, not 10. The same id must reach the board in the setup command, which is sent once.
TEST_F(FeederTest, TheIdComesFromTheName) {
  auto f = Start(" feeder010");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ((*f)->GetID(), 8);
  std::vector<std::string> setup;
  for (const auto& c : ConfigCmds()) {
    if (c.starts_with("dravik_feeder_setup")) setup.push_back(c);
  }
  EXPECT_EQ(setup, std::vector<std::string>{"dravik_feeder_setup oid=0 tx_pin=PB1 mux_a0_pin=PB2 mux_a1_pin=PB3 "
                                            "pulse_ticks=17475 id=8"});
}

// The first error is reached through the whole load; the other two call New directly on a section,
// so the message is New's own.
TEST_F(FeederTest, ConfigurationErrors) {
  auto f = Start(" feederx");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "Unable to parse feeder id from 'feederx'");
  // Called by hand between the cases, so that each one builds its printer anew.
  TearDown();
  ASSERT_TRUE(BuildOutputs("[dravik_feeder]\ntx_pin: PB1\nmux0_pin: PB2\nmux1_pin: PB3\n"));
  f = DravikFeeder::New(Section("dravik_feeder"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "Section 'dravik_feeder' must have a feeder name");
  TearDown();
  // The pin names the chip "rec", which New does not accept as a microcontroller that can drive a
  // feeder.
  ASSERT_TRUE(BuildOutputs("[dravik_feeder feeder1]\ntx_pin: rec:T\nmux0_pin: PB2\nmux1_pin: PB3\n"));
  f = DravikFeeder::New(Section("dravik_feeder feeder1"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "Internal error: pin chip does not support feeder");
}

// Mode names match in either case, a LENGTH left out is sent as 0, and SPEED=0 sends no speed
// command. An empty STRENGTH counts as not given, but an empty SPEED is an error. Lines that fail
// must send nothing, even when an earlier value was good, as with STRENGTH=10 beside LENGTH=-1.
TEST_F(FeederTest, ModesSendTheirCommands) {
  ASSERT_TRUE(Start(" feeder1").has_value());
  struct Case {
    const char* line;
    const char* error;  // nothing for success
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"MODE=work STRENGTH=80 CHECK=1", nullptr,
       {"dravik_feeder_set_max_work_strength oid=0 value=80", "dravik_feeder_set_work_mode oid=0"}},
      {"MODE=WORK STRENGTH= ", nullptr, {"feeder_send_work_no_check oid=0"}},
      {"MODE=EJECT SPEED=0 LENGTH=50", nullptr, {"dravik_feeder_feeder_set_eject_mode oid=0 value=50"}},
      {"MODE=EJECT SPEED=9", nullptr,
       {"dravik_feeder_set_eject_speed oid=0 value=9", "dravik_feeder_feeder_set_eject_mode oid=0 value=0"}},
      {"MODE=INJECT", nullptr, {"dravik_feeder_set_inject_mode oid=0 value=0"}},
      {"MODE=inject STRENGTH=255 LENGTH=4294967295", nullptr,
       {"dravik_feeder_set_inject_mode_strength oid=0 value=255", "dravik_feeder_set_inject_mode oid=0 value=4294967295"}},
      {"MODE=STOP", nullptr, {"dravik_feeder_set_stop_mode oid=0"}},
      {"MODE=WORK STRENGTH=256", "STRENGTH must have maximum of 255", {}},
      {"MODE=INJECT STRENGTH=10 LENGTH=-1", "LENGTH must have minimum of 0", {}},
      {"MODE=EJECT LENGTH=4294967296", "LENGTH must have maximum of 4294967295", {}},
      {"MODE=EJECT SPEED= LENGTH=5", "unable to parse ", {}},
      {"MODE=WORK STRENGTH=8x", "unable to parse 8x", {}},
      {"STRENGTH=1", "missing MODE", {}},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    const std::string line = std::string("DRAVIK_FEEDER_SET_MODE FEEDER=feeder1 ") + c.line;
    const std::string got = ErrorText(Run(line));
    EXPECT_EQ(got, c.error ? "Error on '" + line + "': " + c.error : "") << line;
    // The expected commands of all cases are gathered and compared once at the end, so a command
    // sent by a failing line would shift the list and show up.
    want.insert(want.end(), c.sent.begin(), c.sent.end());
  }
  ASSERT_TRUE(Run("DRAVIK_FEEDER_DUMP_INFO FEEDER=feeder1").has_value());
  want.push_back("dravik_feeder_dump_info oid=0");
  EXPECT_EQ(Sent(), want);
}

// The command still succeeds, and the message repeats the mode as it was typed, not in upper case.
TEST_F(FeederTest, AnUnknownModeIsOnlyReported) {
  ASSERT_TRUE(Start(" feeder1").has_value());
  std::vector<std::string> out;
  gcode_->RegisterOutputHandler([&](const std::string& line) { out.push_back(line); });
  EXPECT_TRUE(Run("DRAVIK_FEEDER_SET_MODE FEEDER=feeder1 MODE=Pause").has_value());
  EXPECT_EQ(out, std::vector<std::string>{"// Unknown mode: Pause"});
}

TEST_F(FeederTest, TheWaitLetsTheReactorRun) {
  ASSERT_TRUE(Start(" feeder1").has_value());
  int ticks = 0;
  reactor::Reactor* r = reactor_.get();
  // The comma expression counts the call and then returns the next wake time, 50 ms on. That is
  // about 20 calls in a second, so asking for 3 leaves ample slack on a busy machine.
  auto timer = r->RegisterTimer([&](double t) { return ++ticks, t + 0.05; }, reactor::kNow);
  double took = 0;
  // The command has to run inside a reactor callback, since only there does its wait hand control
  // back to the reactor. MODE=WORK with a strength sends two commands, with the wait between them.
  r->RegisterCallback([&](double) {
    const double start = r->Monotonic();
    EXPECT_TRUE(Run("DRAVIK_FEEDER_SET_MODE FEEDER=feeder1 MODE=WORK STRENGTH=10").has_value());
    took = r->Monotonic() - start;
    // Ends the loop; otherwise Run below would not return.
    r->End();
    return value::Value();
  });
  ASSERT_TRUE(r->Run().has_value());
  r->UnregisterTimer(timer);
  EXPECT_GE(took, 1.);
  // Other timers went on during the second the command waited.
  EXPECT_GE(ticks, 3);
}

}  // namespace
}  // namespace zelto::extras::dravik_feeder
