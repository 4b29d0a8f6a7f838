// The status LED on the output-module test printer (microcontrollers writing their
// commands to a file): the configuration, the effect and mapping requests as the LED
// manager sends them, and what reaches the microcontroller.
#include "motionhost/internal/extras/dravled/dravled.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::dravled {
namespace {

using value::List;
using value::Map;
using value::Value;

class DravLedTest : public testing::OutputsFixture {
 protected:
  void SetUp() override {
    if (!printer::LookupModule("dravled")) Register();
  }
  void TearDown() override {
    if (wh_) wh_->Close();
    OutputsFixture::TearDown();
  }
  common::Result<std::shared_ptr<DravLed>> Start(const std::string& section) {
    if (!BuildOutputs(section)) return common::Fail(common::Error("printer not built"));
    wh_ = webhooks::WebHooks::New(*printer_);
    EXPECT_TRUE(printer_->AddObject("webhooks", wh_).has_value());
    auto obj = TRY(Load("dravled"));
    return std::dynamic_pointer_cast<DravLed>(obj);
  }
  // The reply's result, or "error: MESSAGE".
  Value Call(const std::string& path, Map params) {
    auto cb = wh_->GetCallback(path);
    EXPECT_TRUE(cb.has_value()) << path;
    webhooks::WebRequest req(nullptr, Value(1), path, std::move(params));
    auto st = (*cb)(req);
    if (!st) return Value("error: " + st.error().Message());
    return *req.Finish()->Find("result");
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& l : DecodedOutput()) {
      if (auto at = l.find("dravled_set_"); at != std::string::npos) out.push_back(l.substr(at));
    }
    return out;
  }

  std::shared_ptr<webhooks::WebHooks> wh_;
};

Map Solid(Value color, Value duration = 500) {
  return Map{{"fx", "solid"}, {"fx_data", Map{{"solid_color", std::move(color)}}},
             {"fx_transition_duration", std::move(duration)}};
}
Map Breathing(Map data, Value duration = 0) {
  return Map{{"fx", "breathing"}, {"fx_data", std::move(data)}, {"fx_transition_duration", std::move(duration)}};
}

TEST_F(DravLedTest, ConfiguresThePinsOnConnect) {
  ASSERT_TRUE(Start("[dravled]\nR: PA10\nG: PA9\nB: PA11\n").has_value());
  ASSERT_TRUE(TryConnect().has_value());
  std::vector<std::string> cfg;
  for (const auto& c : ConfigCmds()) {
    if (c.starts_with("config_dravled")) cfg.push_back(c);
  }
  EXPECT_EQ(cfg, std::vector<std::string>{"config_dravled oid=0 r_pin=PA10 g_pin=PA9 b_pin=PA11 cycle_ticks=1600 "
                                          "update_ticks=160000 pwm_max=255"});
}

TEST_F(DravLedTest, ConfigurationErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[dravled]\nR: PA10\nG: aux:PA9\nB: PA11\n", "dravled pins must use the same MCU"},
      {"[dravled]\nR: rec:A\nG: rec:B\nB: rec:C\n", "dravled pins must use the same MCU"},
      {"[dravled]\nR: PA10\nG: PA9\n", "Option 'B' in section 'dravled' must be specified"},
      {"[dravled]\nR: PA10\nG: PA10\nB: PA11\n", "pin PA10 used multiple times in config"},
  };
  for (const auto& [section, want] : cases) {
    auto led = Start(section);
    ASSERT_FALSE(led.has_value()) << section;
    EXPECT_EQ(led.error().Message(), want);
    TearDown();
  }
}

TEST_F(DravLedTest, EffectsAreCheckedConvertedAndSent) {
  auto led = Start("[dravled]\nR: PA10\nG: PA9\nB: PA11\n");
  ASSERT_TRUE(led.has_value()) << led.error().Message();
  ASSERT_TRUE(TryConnect().has_value());
  const std::string big = "4.294967295e+09";
  struct Case {
    const char* name;
    Map request;
    Value reply;
    const char* sent;  // nothing for a refused request
  };
  const Case cases[] = {
      {"solid", Solid(List{1, 0.5, 0}), Map{{"fx", "solid"}},
       "effect=0 transition_steps=50 start_pos=0 c0=65535 c1=32768 c2=0 c3=65535 c4=32768 c5=0 duration_steps=1"},
      {"no transition", Solid(List{0, 0, 0}, 0), Map{{"fx", "solid"}},
       "effect=0 transition_steps=0 start_pos=0 c0=0 c1=0 c2=0 c3=0 c4=0 c5=0 duration_steps=1"},
      {"3 ms is one step", Solid(List{0, 0, 0}, 3), Map{{"fx", "solid"}},
       "effect=0 transition_steps=1 start_pos=0 c0=0 c1=0 c2=0 c3=0 c4=0 c5=0 duration_steps=1"},
      {"negative transition", Solid(List{0, 0, 0}, -1),
       "error: fx_transition_duration must be between 0 and " + big, nullptr},
      {"names are case-sensitive", Map{{"fx", "Solid"}}, "error: fx must be 'breathing' or 'solid'", nullptr},
      {"two components", Solid(List{1, 1}), "error: solid_color must contain three RGB values", nullptr},
      {"colour as text", Solid("red"), "error: solid_color must contain three RGB values", nullptr},
      {"text component", Solid(List{1, "x", 1}), "error: solid_color must be a number", nullptr},
      {"component above 1", Solid(List{1, 2, 1}), "error: solid_color must be between 0 and 1", nullptr},
      {"boolean component", Solid(List{true, 1, 1}), "error: solid_color must be a number", nullptr},
      {"no fx_data", Map{{"fx", "solid"}, {"fx_transition_duration", -1}}, "error: Missing Argument [fx_data]",
       nullptr},
      {"start at the end", [] { Map m = Solid(List{0, 0, 0}); m.Set("fx_start_pos", 1); return m; }(),
       Map{{"fx", "solid"}},
       "effect=0 transition_steps=50 start_pos=65535 c0=0 c1=0 c2=0 c3=0 c4=0 c5=0 duration_steps=1"},
      {"start halfway", [] { Map m = Solid(List{0, 0, 0}); m.Set("fx_start_pos", 0.5); return m; }(),
       Map{{"fx", "solid"}},
       "effect=0 transition_steps=50 start_pos=32768 c0=0 c1=0 c2=0 c3=0 c4=0 c5=0 duration_steps=1"},
      {"start beyond", [] { Map m = Solid(List{0, 0, 0}); m.Set("fx_start_pos", 1.5); return m; }(),
       "error: fx_start_pos must be between 0 and 1", nullptr},
      {"breathing", Breathing(Map{{"breathe_start", List{0, 0, 0}}, {"breathe_end", List{1, 1, 1}},
                                  {"breathe_time", 25}}),
       Map{{"fx", "breathing"}},
       "effect=1 transition_steps=0 start_pos=0 c0=0 c1=0 c2=0 c3=65535 c4=65535 c5=65535 duration_steps=3"},
      {"finish instead of end", Breathing(Map{{"breathe_start", List{0, 0, 0}}, {"breathe_finish", List{0, 1, 0}},
                                              {"breathe_time", 1000}}),
       Map{{"fx", "breathing"}},
       "effect=1 transition_steps=0 start_pos=0 c0=0 c1=0 c2=0 c3=0 c4=65535 c5=0 duration_steps=100"},
      {"end wins over finish", Breathing(Map{{"breathe_start", List{0, 0, 0}}, {"breathe_end", List{1, 0, 0}},
                                             {"breathe_finish", List{0, 1, 0}}, {"breathe_time", 10}}),
       Map{{"fx", "breathing"}},
       "effect=1 transition_steps=0 start_pos=0 c0=0 c1=0 c2=0 c3=65535 c4=0 c5=0 duration_steps=1"},
      {"no second colour", Breathing(Map{{"breathe_start", List{0, 0, 0}}, {"breathe_time", 10}}),
       "error: breathe_end must contain three RGB values", nullptr},
      {"colours before the period", Breathing(Map{{"breathe_start", List{0, 0, 0}}, {"breathe_end", List{1, 1, 1}}}),
       "error: Missing Argument [breathe_time]", nullptr},
      {"period too short", Breathing(Map{{"breathe_start", List{0, 0, 0}}, {"breathe_end", List{1, 1, 1}},
                                         {"breathe_time", 9}}),
       "error: breathe_time must be between 10 and " + big, nullptr},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    EXPECT_EQ(Call("dravled/set_fx", c.request), c.reply) << c.name;
    if (c.sent != nullptr) want.push_back(std::string("dravled_set_effect oid=0 ") + c.sent);
  }
  EXPECT_EQ(Sent(), want);
  // The status names the last accepted effect; a refused request leaves it.
  EXPECT_EQ(*(*led)->GetStatus(0).Find("fx"), Value("breathing"));
}

TEST_F(DravLedTest, MappingsAreAnyCasePermutations) {
  auto led = Start("[dravled]\nR: PA10\nG: PA9\nB: PA11\n");
  ASSERT_TRUE(led.has_value()) << led.error().Message();
  ASSERT_TRUE(TryConnect().has_value());
  EXPECT_EQ((*led)->GetStatus(0), Value(Map{{"fx", "solid"}, {"mapping", "RGB"}}));
  EXPECT_EQ(Call("dravled/set_mapping", Map{{"mapping", "grb"}}), Value(Map{{"mapping", "GRB"}}));
  EXPECT_EQ(Call("dravled/set_mapping", Map{{"mapping", "BgR"}}), Value(Map{{"mapping", "BGR"}}));
  EXPECT_EQ(Call("dravled/set_mapping", Map{{"mapping", "RRB"}}), Value("error: mapping must be a permutation of RGB"));
  EXPECT_EQ(Call("dravled/set_mapping", Map{{"mapping", 5}}), Value("error: Invalid Argument Type [mapping]"));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"dravled_set_mapping oid=0 map_r=1 map_g=0 map_b=2",
                                              "dravled_set_mapping oid=0 map_r=2 map_g=1 map_b=0"}));
  EXPECT_EQ(*(*led)->GetStatus(0).Find("mapping"), Value("BGR"));
}

// The board takes nothing before its configuration or once shut down: the request is
// refused instead of answered ok, and nothing is sent.
TEST_F(DravLedTest, RequestsTheBoardCannotTakeAreRefused) {
  auto led = Start("[dravled]\nR: PA10\nG: PA9\nB: PA11\n");
  ASSERT_TRUE(led.has_value()) << led.error().Message();
  const Value notConfigured("error: dravled: the microcontroller is not configured yet");
  EXPECT_EQ(Call("dravled/set_fx", Solid(List{1, 0, 0})), notConfigured);
  EXPECT_EQ(Call("dravled/set_mapping", Map{{"mapping", "GRB"}}), notConfigured);
  ASSERT_TRUE(TryConnect().has_value());
  EXPECT_EQ(Call("dravled/set_fx", Solid(List{1, 0, 0})), Value(Map{{"fx", "solid"}}));
  const std::size_t sent = Sent().size();
  printer_->InvokeShutdown("test shutdown");
  const Value shutDown("error: dravled: the printer is shut down");
  EXPECT_EQ(Call("dravled/set_fx", Solid(List{0, 1, 0})), shutDown);
  EXPECT_EQ(Call("dravled/set_mapping", Map{{"mapping", "BGR"}}), shutDown);
  EXPECT_EQ(Sent().size(), sent);
  EXPECT_EQ((*led)->GetStatus(0), Value(Map{{"fx", "solid"}, {"mapping", "RGB"}})) << "a refusal changes no status";
}

}  // namespace
}  // namespace zelto::extras::dravled
