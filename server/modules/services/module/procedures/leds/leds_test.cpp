// The light's test and setup driven through their pages against the real LED manager,
// whose requests reach a motion host of the test's own (the hardware's end) that answers
// each and keeps it, with the channel order stored in the real settings store.
#include "server/modules/services/module/procedures/leds/leds.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "server/core/zeltoconn/scripted_peer.h"
#include "server/modules/led_manager/module/led_manager.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"
#include "server/modules/services/module/procedures/testing/procedure_world.h"

namespace varnod::modules::services::leds {
namespace {

using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using procedures::testing::ProcedureTest;
using procedures::testing::WaitFor;
using Requests = std::vector<std::string>;

std::string Effect(const std::string& rgb) {
  return R"(dravled/set_fx {"fx":"solid","fx_data":{"solid_color":[)" + rgb +
         R"(]},"fx_start_pos":0,"fx_transition_duration":100})";
}
std::string Map(const std::string& mapping) { return R"(dravled/set_mapping {"mapping":")" + mapping + R"("})"; }

// The motion host's end of the LED manager's connection: every request but the state
// asked for by the manager's watch is kept as "<method> <params>" and answered with an
// empty result, or with an error when it is the one the test has the light refuse.
class MotionHost {
 public:
  MotionHost() {
    serving_ = std::thread([this] {
      while (!stop_ && !peer_.Accept(std::chrono::milliseconds(100))) {
      }
      while (!stop_) {
        const auto frame = peer_.ReadFrame();
        if (!frame) continue;
        const common::Json request = common::Json::parse(*frame, nullptr, false);
        common::Json result = common::Json::object();
        bool refused = false;
        if (request.value("method", "") == "info") {
          result["state"] = "ready";  // the LED manager's watch, not the light's
        } else {
          std::lock_guard lock(mu_);
          requests_.push_back(request.value("method", "") + " " + request.value("params", common::Json::object()).dump());
          refused = !refused_.empty() && requests_.back() == refused_;
        }
        if (refused) {
          peer_.WriteFrame(common::Json{{"id", request.value("id", 0)}, {"error", {{"message", "the light is out"}}}}.dump());
        } else {
          peer_.WriteFrame(common::Json{{"id", request.value("id", 0)}, {"result", result}}.dump());
        }
      }
    });
  }
  ~MotionHost() {
    stop_ = true;
    serving_.join();
  }
  const std::string& path() const { return peer_.path(); }
  Requests Taken() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // The request (as Taken keeps it) the light refuses; empty: none.
  void Refuse(std::string request) {
    std::lock_guard lock(mu_);
    refused_ = std::move(request);
  }

 private:
  zeltoconn::testing::ScriptedPeer peer_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Requests requests_;
  std::string refused_;
  std::thread serving_;
};

// The procedures' neighbours with the real LED manager in place of the stand-in.
class LedsTest : public ProcedureTest {
 protected:
  LedsTest() {
    env::Environment env = env::TestingEnv();
    env.ZeltoSettings.ZeltoSocketPath = host_.path();
    led_.Start(0, env);
    // Connected, the manager shows white and sets the stored channel order.
    EXPECT_TRUE(WaitFor([this] { return led_.ready() && host_.Taken().size() >= 2; }));
    names_with_led_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      const common::Json table = {{"gcode-player", player_port_},
                                  {"fs-rw", files_.FilesPort()},
                                  {"fs-streamer", streamer_->Port()},
                                  {"led-manager", led_.Port()},
                                  {"notification-manager", notifications_->Port()}};
      res.set_content(table.dump(), "application/json");
    });
    const int port = names_with_led_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { names_with_led_.listen_after_bind(); });
    EXPECT_TRUE(WaitFor([this] { return names_with_led_.is_running(); }));
    modframe::SetResolverPortForTesting(port);
  }
  ~LedsTest() override {
    names_with_led_.stop();
    serving_.join();
  }

  // What reached the motion host since the last clear, in order.
  Requests LedRequests() const { return host_.Taken(); }
  void ClearLedRequests() { host_.Clear(); }

  MotionHost host_;
  led_manager::LedManager led_;
  httplib::Server names_with_led_;
  std::thread serving_;
};

TEST_F(LedsTest, TestTogglesChannelsAndShowsTheMix) {
  LEDTest service;
  ClearLedRequests();
  ProcedureRun run(service, L());
  FullForm form = run.NextForm();
  EXPECT_EQ(form.layout.type, LayoutList);
  EXPECT_EQ(form.layout.title, "Выберите цвет для проверки");
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"cancel", "R", "G", "B"}));
  EXPECT_EQ(form.layout.widget_data,
            (common::Json{{"fields", {{{"title", "Текущий цвет"}, {"Value", "R:1.0 G:1.0 B: 1.0"}}}},
                          {"selected", {"R", "G", "B"}}}));
  struct Step {
    const char* press;
    const char* text;
    std::vector<std::string> selected;
    const char* colour;
  };
  const std::vector<Step> steps = {
      {"G", "R:1.0 G:0.0 B: 1.0", {"R", "B"}, "1,0,1"},
      {"R", "R:0.0 G:0.0 B: 1.0", {"B"}, "0,0,1"},
      {"B", "R:0.0 G:0.0 B: 0.0", {}, "0,0,0"},
      {"G", "R:0.0 G:1.0 B: 0.0", {"G"}, "0,1,0"},
  };
  for (const Step& s : steps) {
    ClearLedRequests();
    run.Press(form, s.press);
    form = run.NextForm();
    EXPECT_EQ(form.layout.widget_data["fields"][0]["Value"], s.text) << s.press;
    EXPECT_EQ(form.layout.widget_data["selected"].get<std::vector<std::string>>(), s.selected) << s.press;
    EXPECT_EQ(LedRequests(), Requests{Effect(s.colour)}) << s.press;
  }
  ClearLedRequests();
  run.Press(form, "cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(LedRequests(), Requests{Effect("1,1,1")}) << "white again after the test";
}

TEST_F(LedsTest, SetupDecidesTheChannelOrderFromTheAnswers) {
  struct Case {
    std::string answers;
    const char* mapping;
  };
  const std::vector<Case> cases = {{"11", "RGB"},  {"10", "RBG"},  {"000", "BGR"},
                                   {"001", "BRG"}, {"010", "GRB"}, {"011", "GBR"}};
  const char* colours[] = {"1,0,0", "0,1,0", "0,0,1"};
  const char* names[] = {"Подсветка красная?", "Подсветка зеленая?", "Подсветка синяя?"};
  for (const Case& c : cases) {
    ASSERT_TRUE(store.SetRGBMapping("BBB"));
    LEDSetup service;
    ClearLedRequests();
    ProcedureRun run(service, L());
    const FullForm start = run.PressNext("continue");
    EXPECT_EQ(start.layout.subtitle, "Начало");
    EXPECT_EQ(ButtonIds(start), (std::vector<std::string>{"cancel", "continue"}));
    Requests expected = {Effect("1,1,1"), Map("RGB")};  // "RGB" once the user starts
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      const FullForm question = run.PressNext(std::string(1, c.answers[i]));
      EXPECT_EQ(question.layout.subtitle, names[i]) << c.answers;
      EXPECT_EQ(question.layout.type, LayoutTemperature);
      EXPECT_EQ(ButtonIds(question), (std::vector<std::string>{"0", "1"}));
      expected.push_back(Effect(colours[i]));
    }
    const FullForm done = run.NextForm();
    EXPECT_EQ(done.layout.subtitle, "Настройка завершена") << c.answers << ": no further question";
    EXPECT_EQ(ButtonIds(done), (std::vector<std::string>{"!cancel", "finish"}));
    EXPECT_EQ(store.GetRGBMapping().value_or(""), c.mapping) << c.answers;
    run.Press(done, "finish");
    EXPECT_EQ(run.Finish(), "");
    expected.push_back(Map(c.mapping));
    expected.push_back(Effect("1,1,1"));
    expected.push_back(Effect("1,1,1"));
    EXPECT_EQ(LedRequests(), expected) << c.answers;
  }
}

// The order "RGB" the questions need is set only once the user starts them: a cancel
// at the start leaves the light on the stored order, so the status colours stay right.
TEST_F(LedsTest, SetupCancelledAtTheStartKeepsTheStoredOrder) {
  ASSERT_TRUE(store.SetRGBMapping("GRB"));
  LEDSetup service;
  ClearLedRequests();
  ProcedureRun run(service, L());
  run.PressNext("cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(LedRequests(), (Requests{Effect("1,1,1"), Effect("1,1,1")}));
  EXPECT_EQ(store.GetRGBMapping().value_or(""), "GRB");
}

void DarkNight(storage::Storage& store, bool dark) {
  ASSERT_TRUE(store.SetNightModeState(dark));
  ASSERT_TRUE(store.SetNightModeLightState(false));
}

// The night mode darkens every effect: the user would answer for a dark light. Neither
// procedure runs then, and the stored order stays.
TEST_F(LedsTest, InTheDarkNightModeNeitherProcedureRuns) {
  ASSERT_TRUE(store.SetRGBMapping("GRB"));
  DarkNight(store, true);
  LEDTest test;
  LEDSetup setup;
  const std::vector<std::pair<IService*, std::string>> services = {{&test, "Проверка подсветки"},
                                                                   {&setup, "Настройка подсветки"}};
  for (const auto& [service, title] : services) {
    ClearLedRequests();
    ProcedureRun run(*service, L());
    const FullForm refused = run.NextForm();
    EXPECT_EQ(refused.layout.subtitle, "Подсветка выключена ночным режимом") << title;
    EXPECT_EQ(refused.layout.title, title);
    EXPECT_EQ(ButtonIds(refused), (std::vector<std::string>{"!cancel", "finish"}));
    run.Press(refused, "finish");
    EXPECT_EQ(run.Finish(), "");
    for (const auto& r : LedRequests()) EXPECT_EQ(r.find("set_mapping"), std::string::npos) << r;
  }
  EXPECT_EQ(store.GetRGBMapping().value_or(""), "GRB");
}

// A night mode turned on while the questions are asked: the answers decide nothing, and
// the stored order is put back in place of the "RGB" of the questions.
TEST_F(LedsTest, SetupDarkenedMidwayStoresNothingAndPutsTheOrderBack) {
  ASSERT_TRUE(store.SetRGBMapping("GRB"));
  LEDSetup service;
  ClearLedRequests();
  ProcedureRun run(service, L());
  run.PressNext("continue");
  run.PressNext("0");
  run.PressNext("0");
  const FullForm last = run.NextForm();
  EXPECT_EQ(last.layout.subtitle, "Подсветка синяя?");
  DarkNight(store, true);
  run.Press(last, "1");
  const FullForm refused = run.NextForm();
  EXPECT_EQ(refused.layout.subtitle, "Подсветка выключена ночным режимом");
  run.Press(refused, "finish");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(store.GetRGBMapping().value_or(""), "GRB");
  const Requests sent = LedRequests();
  ASSERT_FALSE(sent.empty());
  std::vector<std::string> maps;
  for (const auto& r : sent) {
    if (r.starts_with("dravled/set_mapping")) maps.push_back(r);
  }
  EXPECT_EQ(maps, (std::vector<std::string>{Map("RGB"), Map("GRB")}));
}

// A colour or a channel order the light refuses ends the setup on a page that says so:
// the answers would be given for a colour the light never showed, and the order decided
// from them would turn every status colour. Nothing is stored, and the stored order goes
// back on the light. The setup used to ignore the light's answers and store the order.
TEST_F(LedsTest, SetupEndsWhenTheLightRefusesAColourOrAnOrder) {
  struct Case {
    const char* name;
    std::string refused;
    std::string answers;  // given before the refusal shows
  };
  const Case cases[] = {
      {"the order of the questions", Map("RGB"), ""},
      {"the green question", Effect("0,1,0"), "1"},
      {"the decided order", Map("RBG"), "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.SetRGBMapping("GRB"));
    host_.Refuse(c.refused);
    LEDSetup service;
    ClearLedRequests();
    ProcedureRun run(service, L());
    FullForm page = run.PressNext("continue");
    for (const char answer : c.answers) page = run.PressNext(std::string(1, answer));
    page = run.NextForm();
    EXPECT_EQ(page.layout.subtitle, "Подсветка не отвечает");
    EXPECT_EQ(page.layout.title, "Настройка подсветки");
    EXPECT_EQ(ButtonIds(page), (std::vector<std::string>{"!cancel", "finish"}));
    run.Press(page, "finish");
    EXPECT_EQ(run.Finish(), "");
    host_.Refuse("");
    EXPECT_EQ(store.GetRGBMapping().value_or(""), "GRB") << "nothing stored";
    std::vector<std::string> maps;
    for (const auto& r : LedRequests()) {
      if (r.starts_with("dravled/set_mapping")) maps.push_back(r);
    }
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(maps.back(), Map("GRB")) << "the stored order back on the light";
  }
}

// Both end on the light the printer's state asks for: an error notification still on
// display keeps its effect, not a plain white.
TEST_F(LedsTest, BothEndOnTheFrontNotificationsEffect) {
  notification_manager::Notify error;
  error.Id = "e1";
  error.Title = "Ошибка";
  error.LedFX.FX = led_manager::kEffectBreathing;
  error.LedFX.FXData.BreatheStart = led_manager::Color{1, 0, 0};
  error.LedFX.FXData.BreatheEnd = led_manager::Color{0.2, 0, 0};
  error.LedFX.FXData.BreatheTime = 2000;
  ASSERT_TRUE(notifications_->QueueNotify(error));
  const std::string breathing = R"("fx":"breathing")";
  {
    LEDTest service;
    ClearLedRequests();
    ProcedureRun run(service, L());
    run.PressNext("cancel");
    EXPECT_EQ(run.Finish(), "");
    ASSERT_FALSE(LedRequests().empty());
    EXPECT_NE(LedRequests().back().find(breathing), std::string::npos) << LedRequests().back();
  }
  for (const char* answers : {"", "11"}) {
    LEDSetup service;
    ClearLedRequests();
    ProcedureRun run(service, L());
    if (*answers == 0) {
      run.PressNext("cancel");
    } else {
      run.PressNext("continue");
      for (const char* a = answers; *a != 0; ++a) run.PressNext(std::string(1, *a));
      run.Press(run.NextForm(), "finish");
    }
    EXPECT_EQ(run.Finish(), "");
    ASSERT_FALSE(LedRequests().empty());
    EXPECT_NE(LedRequests().back().find(breathing), std::string::npos) << answers << ": " << LedRequests().back();
  }
}

TEST_F(LedsTest, StartedDuringAPausedPrintNeitherSetsAPageNorTheLight) {
  PausedPrint("G1 X1\n");
  LEDTest test;
  LEDSetup setup;
  for (IService* service : std::initializer_list<IService*>{&test, &setup}) {
    ClearLedRequests();
    service->Start(L());
    EXPECT_EQ(service->GetServiceUiTracker(), nullptr);
    EXPECT_TRUE(LedRequests().empty());
  }
}

}  // namespace
}  // namespace varnod::modules::services::leds
