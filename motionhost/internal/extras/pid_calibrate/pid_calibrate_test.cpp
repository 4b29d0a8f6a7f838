#include "motionhost/internal/extras/pid_calibrate/pid_calibrate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/extras/heaters/heaters_fixture.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/wire.h"

namespace zelto::extras::pid_calibrate {
namespace {

// Gains of the oscillation ending at peaks[pos], by the textbook rules.
heaters::PIDGains Expected(const std::vector<Peak>& p, std::size_t pos, double max_power) {
  const double amplitude = 0.5 * std::fabs(p[pos].temp - p[pos - 1].temp);
  const double ku = 4. * max_power / (std::numbers::pi * amplitude);
  const double tu = p[pos].time - p[pos - 2].time;
  heaters::PIDGains g;
  g.kp = 0.6 * ku * 255.;
  g.ki = g.kp / (0.5 * tu);
  g.kd = g.kp * 0.125 * tu;
  return g;
}

TEST(CalcFinalPIDTest, TakesTheMedianCycleFromPositionFourOn) {
  // 12 peaks; the cycle times of positions 4..11 are 9, 4, 7, 5, 8, 6, 3, 10 (position
  // 2 and 3 have the shortest cycles of all and must not count). Sorted: 3 (pos 10),
  // 4 (5), 5 (7), 6 (9), 7 (6), ... so index 4 is position 6.
  std::vector<Peak> p = {{0, 0}, {25, 0}, {61, 0.5}, {55, 1}};
  const double cycles[] = {9, 4, 7, 5, 8, 6, 3, 10};
  for (int i = 0; i < 8; ++i) {
    const std::size_t pos = p.size();
    p.push_back({pos % 2 == 0 ? 60.5 + 0.1 * i : 55. - 0.1 * i, p[pos - 2].time + cycles[i]});
  }
  const heaters::PIDGains got = ControlAutoTune::CalcFinalPID(p, 0.8);
  const heaters::PIDGains want = Expected(p, 6, 0.8);
  EXPECT_DOUBLE_EQ(got.kp, want.kp);
  EXPECT_DOUBLE_EQ(got.ki, want.ki);
  EXPECT_DOUBLE_EQ(got.kd, want.kd);
}

// A heater on a simulated plant: a reactor timer feeds the sensor a reading every
// millisecond of real time, 0.1 s of plant time apart, from the duty last sent.
class PidCalibrateTest : public heaters::testing::HeatersFixture {
 protected:
  void SetUp() override {
    HeatersFixture::SetUp();
    if (!printer::LookupModule("pid_calibrate")) Register();
    wh_ = webhooks::WebHooks::New(*printer_);
    ASSERT_TRUE(printer_->AddObject("webhooks", wh_).has_value());
    config_obj_ = *configfile::PrinterConfig::New(printer_.get());
    ASSERT_TRUE(printer_->AddObject("configfile", config_obj_).has_value());
    dir_ = std::filesystem::temp_directory_path() / ("pid_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Start(const std::string& control) {
    auto st = Load("[heater_generic h]\nsensor_type: fake\nheater_pin: P\nmin_temp: 0\nmax_temp: 150\n"
                   "max_power: 0.8\n" + control);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    Ready();
    heater_ = *Heaters()->LookupHeater("h");
    (void)heater_->Stats(1e9);  // keep the heater's power deadline ahead
    pid_ = printer_->LookupAs<PIDCalibrate>("pid_calibrate");
    pid_->SetSampleFile((dir_ / "heattest.txt").string());
    plant_ = reactor_->RegisterTimer(
        [this](double eventtime) {
          const auto& sent = chip_.pwms.at("P")->sent;
          const double duty = sent.empty() ? 0. : sent.back().second;
          temp_ += (25. + plant_gain_ * duty - temp_) / 20. * 0.1;
          time_ += 0.1;
          sensors_.back()->callback(time_, temp_);
          if (on_reading_) on_reading_(duty);
          return eventtime + 0.001;
        },
        reactor::kNow);
  }
  // The record of the last reply line "// {...}".
  static common::Json Record(const std::vector<std::string>& out) {
    for (const std::string& line : out) {
      if (line.rfind("// {", 0) == 0) return common::Json::parse(line.substr(3));
    }
    return common::Json();
  }
  // Runs `body` on a client thread while the reactor runs, then stops the reactor.
  void WithReactor(const std::function<void()>& body) {
    std::thread api([&] {
      while (!reactor_->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      body();
      reactor_->RegisterAsyncCallback([this](double) {
        reactor_->End();
        return value::Value();
      });
    });
    ASSERT_TRUE(reactor_->Run().has_value());
    api.join();
  }
  std::string Saved() { return *webhooks::EncodeJson(config_obj_->GetStatus(0.)); }

  std::shared_ptr<webhooks::WebHooks> wh_;
  std::shared_ptr<configfile::PrinterConfig> config_obj_;
  std::filesystem::path dir_;
  heaters::HeaterPtr heater_;
  std::shared_ptr<PIDCalibrate> pid_;
  reactor::TimerPtr plant_;
  double temp_ = 25., time_ = 0.;
  double plant_gain_ = 150.;
  // Called on the reactor after every reading, with the duty the plant ran at.
  std::function<void(double duty)> on_reading_;
};

TEST_F(PidCalibrateTest, RunReachesTwelvePeaksAndInstallsTheMedianGains) {
  Start("control: pid\npid_Kp: 1\npid_Ki: 1\npid_Kd: 1\n");
  const auto out = Gcode("PID_CALIBRATE HEATER=h TARGET=60 WRITE_FILE=1");
  const common::Json rec = Record(out);
  ASSERT_TRUE(rec.is_object()) << ::testing::PrintToString(out);
  EXPECT_EQ(rec["heater"], "h");
  EXPECT_EQ(std::vector<std::string>({rec.begin().key(), std::next(rec.begin()).key()}),
            (std::vector<std::string>{"heater", "pid_Kp"}));
  // The heater holds the target under a new PID control.
  EXPECT_EQ(heater_->GetTemp(0.).second, 60.);
  // The samples: every duty change, then every reading.
  std::ifstream in(dir_ / "heattest.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string file = ss.str();
  EXPECT_EQ(file.rfind("pwm: ", 0), 0u);
  EXPECT_NE(file.back(), '\n');
  EXPECT_EQ(std::filesystem::status(dir_ / "heattest.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  const std::string saved = Saved();
  EXPECT_NE(saved.find(common::Sprintf("\"pid_Kp\":\"%.3f\"", rec["pid_Kp"].get<double>())), std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\"control\":\"pid\""), std::string::npos) << saved;
}

TEST_F(PidCalibrateTest, WatermarkHeaterKeepsItsControlButTheGainsAreSaved) {
  Start("control: watermark\n");
  // The full section name is accepted as well as the short one.
  const common::Json rec = Record(Gcode("PID_CALIBRATE HEATER=\"heater_generic h\" TARGET=60"));
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["heater"], "heater_generic h");
  EXPECT_NE(Saved().find("\"control\":\"pid\""), std::string::npos);
  EXPECT_EQ(heater_->GetTemp(0.).second, 60.);
}

TEST_F(PidCalibrateTest, RefusedRequestsLeaveTheHeaterAsItWas) {
  Start("control: watermark\n");
  const std::pair<const char*, const char*> cases[] = {
      {"PID_CALIBRATE HEATER=h TARGET=200", "!! Requested temperature (200.0) out of range (0.0:150.0)"},
      {"PID_CALIBRATE HEATER=nope TARGET=60", "!! Unknown heater 'nope'"},
      {"PID_CALIBRATE TARGET=60", "!! Error on 'PID_CALIBRATE TARGET=60': missing HEATER"},
  };
  for (auto [line, want] : cases) {
    const auto out = Gcode(line);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), want) << line;
  }
  EXPECT_EQ(heater_->GetTemp(0.).second, 0.);
  EXPECT_EQ(Saved().find("pid_Kp"), std::string::npos);
}

// The endpoint hands the run to the reactor; "pid/set_halt" from another client's
// thread stops it at its next check, and every later run at its first.
TEST_F(PidCalibrateTest, EndpointRunsOnTheReactorAndHaltStopsIt) {
  Start("control: watermark\n");
  plant_gain_ = 0.;  // a heater that never reaches its target: only the halt ends the run
  auto calibrate = *wh_->GetCallback("pid/calibrate");
  auto halt = *wh_->GetCallback("pid/set_halt");
  value::Value reply, halted_reply, refused;
  WithReactor([&] {
    webhooks::WebRequest bad(nullptr, value::Value(1), "pid/calibrate", value::Map{{"HEATER", 5}, {"TARGET", 60}});
    (void)calibrate(bad);
    refused = *bad.Finish();
    std::thread halter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      webhooks::WebRequest h(nullptr, value::Value(2), "pid/set_halt", value::Map{{"halt_state", 1}});
      EXPECT_TRUE(halt(h).has_value());
    });
    webhooks::WebRequest req(nullptr, value::Value(3), "pid/calibrate",
                             value::Map{{"HEATER", "h"}, {"TARGET", 100.5}, {"WRITE_FILE", 0}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(calibrate(req).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    reply = *req.Finish();
    halter.join();
    webhooks::WebRequest again(nullptr, value::Value(4), "pid/calibrate", value::Map{{"HEATER", "h"}, {"TARGET", 60}});
    EXPECT_TRUE(calibrate(again).has_value());
    halted_reply = *again.Finish();
  });
  EXPECT_EQ(*webhooks::EncodeJson(refused), R"({"id":1,"result":{"error":"Invalid Argument Type [HEATER]"}})");
  EXPECT_EQ(*webhooks::EncodeJson(reply), R"({"id":3,"result":{"error":"pid_calibrate interrupted"}})");
  EXPECT_EQ(*webhooks::EncodeJson(halted_reply), R"({"id":4,"result":{"error":"pid_calibrate interrupted"}})");
  EXPECT_EQ(heater_->GetTemp(0.).second, 0.);
}

// A heater switched off while it is tuned (a temperature command, the server making the
// printer safe) ends the tuning in either half of the swing: the run reports the
// interruption at its next check instead of waiting for ever to cool below 0 °C or
// heating again, and the heater stays off under its own control with nothing saved.
TEST_F(PidCalibrateTest, SwitchingTheHeaterOffEndsTheTuning) {
  struct Case {
    const char* name;
    // Whether to switch off now, given the duty of this reading and whether the heater
    // has been on before.
    bool (*now)(double duty, bool was_on);
  } const cases[] = {
      {"while heating", [](double duty, bool) { return duty > 0; }},
      {"while cooling", [](double duty, bool was_on) { return duty == 0 && was_on; }},
  };
  Start("control: watermark\n");
  auto halt = *wh_->GetCallback("pid/set_halt");
  for (const Case& c : cases) {
    bool was_on = false, off = false;
    int after_off = 0;
    on_reading_ = [&](double duty) {
      if (off) {
        // The backstop of a run that never ends: the test fails on the count, not hangs.
        if (++after_off == 30000) {
          webhooks::WebRequest h(nullptr, value::Value(1), "pid/set_halt", value::Map{{"halt_state", 1}});
          (void)halt(h);
        }
        return;
      }
      if (c.now(duty, was_on)) {
        ASSERT_TRUE(heater_->SetTemp(0.).has_value());
        off = true;
      }
      was_on = was_on || duty > 0;
    };
    const auto out = Gcode("PID_CALIBRATE HEATER=h TARGET=60");
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(out.back(), "!! pid_calibrate interrupted") << c.name;
    // It ended at one of its checks, once a second, long before the backstop.
    EXPECT_LT(after_off, 5000) << c.name;
    EXPECT_EQ(heater_->GetTemp(0.).second, 0.) << c.name;
    EXPECT_EQ(chip_.pwms.at("P")->sent.back().second, 0.) << c.name;
    EXPECT_EQ(Saved().find("pid_Kp"), std::string::npos) << c.name;
    temp_ = 25.;
  }
}

TEST_F(PidCalibrateTest, EndpointReportsTheRecordAsMessage) {
  Start("control: watermark\n");
  auto calibrate = *wh_->GetCallback("pid/calibrate");
  value::Value reply;
  WithReactor([&] {
    webhooks::WebRequest req(nullptr, value::Value(1), "pid/calibrate", value::Map{{"HEATER", "h"}, {"TARGET", 60}});
    EXPECT_TRUE(calibrate(req).has_value());
    reply = *req.Finish();
  });
  const value::Value* msg = reply.Find("result")->Find("message");
  ASSERT_NE(msg, nullptr) << *webhooks::EncodeJson(reply);
  const common::Json rec = common::Json::parse(msg->AsText());
  EXPECT_EQ(rec["heater"], "h");
  EXPECT_GT(rec["pid_Kp"].get<double>(), 0.);
}

TEST_F(PidCalibrateTest, SampleFileReplacesAPlantedLinkInsteadOfFollowingIt) {
  Start("control: watermark\n");
  const auto victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, dir_ / "heattest.txt");
  ASSERT_TRUE(Record(Gcode("PID_CALIBRATE HEATER=h TARGET=60 WRITE_FILE=1")).is_object());
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "heattest.txt"));
  std::ifstream in(victim);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace
}  // namespace zelto::extras::pid_calibrate
