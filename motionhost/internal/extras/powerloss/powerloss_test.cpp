// The power-loss detector on the output-module test printer: microcontrollers writing
// their commands to a file, a tool head whose look-ahead the test releases; and the
// dump's decoding as a table.
#include "motionhost/internal/extras/powerloss/powerloss.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "motionhost/internal/chelper/msgblock.h"
#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"
#include "motionhost/internal/logging/testing/capture_log.h"
#include "motionhost/internal/mcu/config_helper.h"

namespace zelto::extras::powerloss {
namespace {

using msgproto::Bytes;

// A dump with these fields, its CRC computed unless one is given.
Bytes Dump(std::uint32_t sequence, std::uint32_t clock, std::uint16_t line, std::uint16_t ref, std::uint16_t cur,
           std::uint8_t version = 3) {
  Bytes b;
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(0xB007, 2);
  b.push_back(version);
  put(sequence, 4);
  put(clock, 4);
  put(line, 2);
  put(ref, 2);
  put(cur, 2);
  put(chelper::msgblock_crc16_ccitt(b.data(), 17), 2);
  return b;
}

msgproto::Params Response(int valid, msgproto::Value data) {
  return msgproto::Params{{"oid", msgproto::Value(std::uint8_t{0})},
                          {"valid", msgproto::Value(static_cast<std::uint8_t>(valid))},
                          {"data", std::move(data)}};
}

class DumpReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<logging::testing::CaptureLog>();
    logging::SetOutput(log_);
  }
  void TearDown() override { logging::SetOutput(nullptr); }
  std::shared_ptr<logging::testing::CaptureLog> log_;
};

TEST_F(DumpReplyTest, AValidDumpIsDecodedLittleEndian) {
  const value::Value r = DumpReply(Response(1, msgproto::Value(Dump(7, 0x01020304, 4321, 1600, 1000))));
  EXPECT_EQ(r, value::Value(value::Map{{"valid", true},
                                       {"sequence", 7},
                                       {"mcu_clock", 0x01020304},
                                       {"line_number", 4321},
                                       {"reference_adc", 1600},
                                       {"current_adc", 1000},
                                       {"reference_voltage", 12.0},
                                       {"current_voltage", 7.5},
                                       {"address", 31232},
                                       {"region_size", 1024}}));
  // The message layer may hand the bytes over as text.
  const Bytes d = Dump(7, 1, 2, 3, 4);
  EXPECT_EQ(*DumpReply(Response(1, msgproto::Value(std::string(d.begin(), d.end())))).Find("valid"),
            value::Value(true));
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(DumpReplyTest, AnythingElseIsTheInvalidRecord) {
  const value::Value invalid(value::Map{{"valid", false}, {"address", 31232}, {"region_size", 1024}});
  Bytes good = Dump(1, 2, 3, 4, 5);
  Bytes swapped = good;
  std::swap(swapped[17], swapped[18]);
  ASSERT_NE(swapped[17], swapped[18]);
  struct Case {
    const char* name;
    std::optional<msgproto::Params> response;
    const char* logged;
  };
  const Case cases[] = {
      {"no answer", std::nullopt, ""},
      {"flagged invalid", Response(0, msgproto::Value(good)), ""},
      {"18 bytes", Response(1, msgproto::Value(Bytes(good.begin(), good.end() - 1))),
       "Zelto rejected the powerloss dump: incorrect data size\n"},
      {"20 bytes", Response(1, msgproto::Value([&] { Bytes b = good; b.push_back(0); return b; }())),
       "Zelto rejected the powerloss dump: incorrect data size\n"},
      {"version 2", Response(1, msgproto::Value(Dump(1, 2, 3, 4, 5, 2))),
       "Zelto rejected the powerloss dump: invalid data\n"},
      {"CRC high byte first", Response(1, msgproto::Value(swapped)), "Zelto rejected the powerloss dump: invalid data\n"},
      {"wrong magic", Response(1, msgproto::Value([&] { Bytes b = good; b[1] = 0xB1; return b; }())),
       "Zelto rejected the powerloss dump: invalid data\n"},
  };
  for (const Case& c : cases) {
    log_->lines.clear();
    EXPECT_EQ(DumpReply(c.response), invalid) << c.name;
    EXPECT_EQ(log_->Text(), c.logged) << c.name;
  }
}

TEST(DumpCrcTest, IsCrc16Mcrf4xx) {
  const std::string digits = "123456789";
  EXPECT_EQ(chelper::msgblock_crc16_ccitt(reinterpret_cast<const std::uint8_t*>(digits.data()), 9), 0x6F91);
}

TEST(StatusReplyTest, ReadsIntegersOfAnyWidth) {
  const msgproto::Params p{{"normal_valid", msgproto::Value(std::uint8_t{1})},
                           {"detected", msgproto::Value(std::uint8_t{0})},
                           {"dump_valid", msgproto::Value(std::uint8_t{1})},
                           {"fram_ready", msgproto::Value(std::int32_t{1})},
                           {"write_error", msgproto::Value("text")},
                           {"normal_adc", msgproto::Value(std::uint16_t{3200})},
                           {"current_adc", msgproto::Value(std::uint16_t{3000})},
                           {"current_line", msgproto::Value(std::uint32_t{4000000000u})}};
  EXPECT_EQ(StatusReply(p), value::Value(value::Map{{"reference_valid", true},
                                                    {"detected", false},
                                                    {"dump_valid", true},
                                                    {"fram_ready", true},
                                                    {"write_error", false},
                                                    {"line_number", 4000000000LL},
                                                    {"reference_voltage", 24.0},
                                                    {"current_voltage", 22.5}}));
}

class PowerLossTest : public testing::OutputsFixture {
 protected:
  void SetUp() override {
    if (!printer::LookupModule("powerloss")) Register();
  }
  void TearDown() override {
    if (wh_) wh_->Close();
    OutputsFixture::TearDown();
  }
  common::Result<std::shared_ptr<PowerLoss>> Start(const std::string& section) {
    if (!BuildOutputs(section)) return common::Fail(common::Error("printer not built"));
    wh_ = webhooks::WebHooks::New(*printer_);
    EXPECT_TRUE(printer_->AddObject("webhooks", wh_).has_value());
    auto obj = TRY(Load("powerloss"));
    return std::dynamic_pointer_cast<PowerLoss>(obj);
  }
  // The lines holding `word`, from it on (decoded output lines carry a prefix).
  std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& word) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (auto at = l.find(word); at != std::string::npos) out.push_back(l.substr(at));
    }
    return out;
  }
  value::Value Call(const std::string& path) {
    auto cb = wh_->GetCallback(path);
    EXPECT_TRUE(cb.has_value()) << path;
    webhooks::WebRequest req(nullptr, value::Value(1), path, value::Map{});
    auto st = (*cb)(req);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    auto out = req.Finish();
    return out ? *out->Find("result") : value::Value();
  }

  std::shared_ptr<webhooks::WebHooks> wh_;
};

TEST_F(PowerLossTest, ConfiguresTheDetectorItsDisablePinsAndStart) {
  auto pl = Start("[powerloss]\npin: PA0\ni2c_bus: i2c1\ndisableonpowerlosspins: !PD14, PD3\n");
  ASSERT_TRUE(pl.has_value()) << pl.error().Message();
  ASSERT_TRUE(TryConnect().has_value());
  const auto cfg = ConfigCmds();
  const auto i2c = Matching(cfg, "config_i2c oid=");
  ASSERT_EQ(i2c.size(), 1u);
  const std::string fram_oid = i2c[0].substr(std::string("config_i2c oid=").size());
  EXPECT_EQ(Matching(cfg, "config_powerloss"),
            std::vector<std::string>{"config_powerloss oid=1 pin=PA0 fram_oid=" + fram_oid});
  EXPECT_EQ(Matching(cfg, "powerloss_add_disable_pin"),
            (std::vector<std::string>{"powerloss_add_disable_pin oid=1 pin=PD14 value=1",
                                      "powerloss_add_disable_pin oid=1 pin=PD3 value=0"}));
  EXPECT_EQ(Matching(cfg, "i2c_set_bus"),
            std::vector<std::string>{"i2c_set_bus oid=" + fram_oid + " i2c_bus=i2c1 rate=400000 address=80"});
  // The start is an initialisation command: the detector's query slot, 100 us and 1 ms
  // in ticks, and the reference 5 s after the start in 32 bits.
  const auto start = Matching(Object<mcu::MCU>("mcu")->GetConfigHelper()->InitCmds(), "start_powerloss");
  ASSERT_EQ(start.size(), 1u);
  const std::uint64_t slot = Object<mcu::MCU>("mcu")->GetQuerySlot(1);
  EXPECT_EQ(start[0], common::Sprintf("start_powerloss oid=1 clock=%d sample_ticks=1600 sample_count=16 "
                                      "rest_ticks=16000 reference_clock=%d",
                                      slot, static_cast<std::uint32_t>(slot + 80000000)));
}

TEST_F(PowerLossTest, ConfigurationErrors) {
  struct Case {
    const char* section;
    const char* want;
  };
  const Case cases[] = {
      {"[powerloss]\npin: PA0\ni2c_mcu: aux\n", "The powerloss pin and FRAM must use the same MCU"},
      {"[powerloss]\npin: rec:P0\n", "The powerloss pin and FRAM must use the same MCU"},
      {"[powerloss]\npin: PA0\nDisableOnPowerlossPins: PD14, aux:PD3\n",
       "DisableOnPowerlossPins must use the powerloss MCU"},
      {"[powerloss]\npin: !PA0\n", "Invalid pin description '!PA0'"},
      {"[powerloss]\ni2c_address: 80\n", "Option 'pin' in section 'powerloss' must be specified"},
  };
  for (const Case& c : cases) {
    auto pl = Start(c.section);
    ASSERT_FALSE(pl.has_value()) << c.section;
    EXPECT_EQ(pl.error().Message().rfind(c.want, 0), 0u) << pl.error().Message();
    if (wh_) wh_->Close();
    TearDown();
  }
}

TEST_F(PowerLossTest, LinesGoOutAtTheEndOfTheQueuedMoves) {
  auto pl = Start("[powerloss]\npin: PA0\n");
  ASSERT_TRUE(pl.has_value()) << pl.error().Message();
  ASSERT_TRUE(TryConnect().has_value());
  // Before ready nothing is sent.
  (*pl)->QueueLineNumber(1);
  Ready();
  toolhead_->hold = true;
  // A file-output board has no clock: its estimated present is print time 0.
  for (int line : {2, 3, 4, 5}) (*pl)->QueueLineNumber(line);
  toolhead_->held[0](0.0);   // now: set at once
  toolhead_->held[1](0.05);  // too soon: moved to 0.1 s ahead
  toolhead_->held[2](2.0);   // two lines ending together share the clock
  toolhead_->held[3](2.0);
  EXPECT_EQ(Matching(DecodedOutput(), "powerloss_"),
            (std::vector<std::string>{"powerloss_set_line oid=1 line_number=2",
                                      "powerloss_queue_line oid=1 clock=1600000 line_number=3",
                                      "powerloss_queue_line oid=1 clock=32000000 line_number=4",
                                      "powerloss_queue_line oid=1 clock=32000000 line_number=5"}));
}

TEST_F(PowerLossTest, EndpointsAnswerFromTheDetectorAndTheStatusFollowsIt) {
  auto pl = Start("[powerloss]\npin: PA0\n");
  ASSERT_TRUE(pl.has_value()) << pl.error().Message();
  EXPECT_EQ((*pl)->GetStatus(0), value::Value(value::Map{{"reference_voltage", value::Value()},
                                                         {"current_voltage", value::Value()},
                                                         {"detected", false},
                                                         {"written", false},
                                                         {"line_number", 0}}));
  ASSERT_TRUE(TryConnect().has_value());
  // A board without a link answers every query with zeros.
  EXPECT_EQ(Call("powerloss/get_dump"),
            value::Value(value::Map{{"valid", false}, {"address", 31232}, {"region_size", 1024}}));
  const value::Value status = Call("powerloss/get_status");
  EXPECT_EQ(*status.Find("line_number"), value::Value(0));
  EXPECT_EQ(*status.Find("reference_voltage"), value::Value(0.0));
  EXPECT_EQ((*pl)->GetStatus(0), value::Value(value::Map{{"reference_voltage", 0.0},
                                                         {"current_voltage", 0.0},
                                                         {"detected", false},
                                                         {"written", false},
                                                         {"line_number", 0}}));
}

}  // namespace
}  // namespace zelto::extras::powerloss
