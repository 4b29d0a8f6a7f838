// The magnetic filament sensor on the macro test printer (virtual clock): a sample
// source turns a wheel from a fake extruder's filament position (possibly slipping), the
// fake extruder follows the test's G1 moves, and the sensor's commands, status and
// endpoints are exercised as the printer server and users use them.
#include "motionhost/internal/extras/dravik_magnetic_filament_sensor/sensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "motionhost/internal/extras/filament_switch_sensor/testing/sensor_fixture.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::dravik_magnetic_filament_sensor {
namespace {

using value::List;
using value::Map;
using value::Value;

constexpr double kTurn = std::numbers::pi * 8.;

// Filament pushed at a constant speed from a start time, up to a length.
class FakeExtruder final : public configfile::PrinterObject, public filament_switch_sensor::PastPositionSource {
 public:
  double FindPastPosition(double t) const override {
    double pos = base;
    for (const auto& m : moves) pos += std::clamp((t - m.start) * m.speed, 0., m.length);
    return pos;
  }
  struct Move {
    double start, speed, length;
  };
  double base = 0;
  std::vector<Move> moves;
};

// A receiver stand-in: at its rate, a batch of one sample, the wheel's angle turned by
// `ratio` of the extruder's filament (none without an extruder or while `silent`).
class WheelSource final : public SampleSource {
 public:
  common::Status AddClient(bulk_sensor::ClientCallback cb) override {
    if (fail_add) return common::Fail(common::Error("source refused"));
    clients.push_back(std::move(cb));
    return common::Ok();
  }
  int SPS() const override { return sps; }
  void SetSPS(int s) override {
    sps = s;
    rates.push_back(s);
  }
  double EstimatedPrintTime(double t) const override { return t + 100.; }
  double Tick(double eventtime) {
    const double print_time = EstimatedPrintTime(eventtime);
    if (!silent && extruder) {
      double angle = std::fmod(-extruder->FindPastPosition(print_time) * ratio / kTurn * 360., 360.);
      if (angle < 0) angle += 360.;
      if (angle == 0) angle = 0;  // no negative zero
      if (broken) angle = -1;
      Emit(Map{{"data", List{List{print_time, angle, angle}}}, {"errors", 0}, {"overflows", 0}});
    }
    return eventtime + 1. / sps;
  }
  void Emit(const Value& batch) {
    std::erase_if(clients, [&](const bulk_sensor::ClientCallback& cb) { return !cb(batch); });
  }
  int sps = kDefaultSps;
  std::vector<int> rates;
  std::vector<bulk_sensor::ClientCallback> clients;
  std::shared_ptr<FakeExtruder> extruder;
  double ratio = 1.;
  bool silent = false, broken = false, fail_add = false;
};

class SensorTest : public gcode_macro::testing::PrinterFixture {
 protected:
  void SetUp() override {
    old_level_ = logging::GetLevel();
    logging::SetLevel(logging::kCritical);
    source_ = std::make_shared<WheelSource>();
    extruder_ = std::make_shared<FakeExtruder>();
    registrations_ = {[this] {
      printer::RegisterModule("dravik_magnetic_filament_sensor",
                              printer::Module{nullptr, [this](const configfile::ConfigWrapper& c)
                                                           -> common::Result<configfile::ObjectPtr> {
                                                return TRY(DravikMagneticFilamentSensor::NewWithSource(c, source_));
                                              }});
      // What the program has before any section: the API object, motion reports and the
      // extruder.
      printer::RegisterModule("test_objects", printer::Module{[this](const configfile::ConfigWrapper& c)
                                                                  -> common::Result<configfile::ObjectPtr> {
                                                auto* p = dynamic_cast<printer::Printer*>(c.GetPrinter());
                                                wh_ = webhooks::WebHooks::New(*p);
                                                RETURN_IF_ERROR(p->AddObject("webhooks", wh_));
                                                RETURN_IF_ERROR(p->AddObject("motion_report", motion_report_));
                                                RETURN_IF_ERROR(p->AddObject("extruder", extruder_));
                                                return configfile::ObjectPtr(std::make_shared<configfile::PrinterObject>());
                                              },
                                                              nullptr});
    }};
  }
  void TearDown() override {
    if (wh_) wh_->Close();
    PrinterFixture::TearDown();
    logging::SetLevel(old_level_);
  }
  void Setup(const std::string& extruder = "extruder") {
    auto st = Build("[test_objects]\n[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\nextruder: " + extruder + "\n");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // The move commands the calibration runs: G1 pushes filament at F mm/min.
    ASSERT_TRUE(gcode_->RegisterCommand("G92", [](gcode::GCodeCommand&) { return common::Ok(); }).has_value());
    ASSERT_TRUE(gcode_->RegisterCommand("G1", [this](gcode::GCodeCommand& g) -> common::Status {
      const double e = TRY(g.GetFloat("E")), f = TRY(g.GetFloat("F"));
      extruder_->moves.push_back({reactor_->Monotonic() + 100., f / 60., e});
      return common::Ok();
    }).has_value());
    ASSERT_TRUE(Start().has_value());
    sensor_ = Object<DravikMagneticFilamentSensor>("dravik_magnetic_filament_sensor enc_e0");
    source_->extruder = extruder_;
    reactor_->RegisterTimer([this](double t) { return source_->Tick(t); }, reactor::kNow);
    // The first update after ready starts the sensor's own collector.
    RunUntil(1.5);
    (void)TakeOutput();
  }
  // The output since the last call, one entry a line.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const std::string& text : TakeOutput()) {
      std::size_t from = 0;
      for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
        out.push_back(text.substr(from, at - from));
      }
      if (from < text.size()) out.push_back(text.substr(from));
    }
    return out;
  }
  // Runs a line inside a reactor callback, so its pauses let time pass.
  std::string Gcode(const std::string& line) {
    return filament_switch_sensor::testing::RunGcodeOnReactor(*reactor_, *gcode_, line);
  }
  // The reply of an endpoint, or "error: MESSAGE".
  Value Call(const std::string& op, Map params = {}) {
    const std::string path = "dravik_magnetic_filament_sensor enc_e0/" + op;
    auto cb = wh_->GetCallback(path);
    EXPECT_TRUE(cb.has_value()) << path;
    webhooks::WebRequest req(nullptr, Value(1), path, std::move(params));
    auto st = (*cb)(req);
    if (!st) return Value("error: " + st.error().Message());
    return *req.Finish()->Find("result");
  }
  double Num(const Value& status, const char* key, int i = -1) {
    const Value* v = status.Find(key);
    return i < 0 ? v->AsNumber() : v->AsList()[static_cast<std::size_t>(i)].AsNumber();
  }
  // The filament pushed by a move that starts now.
  void Extrude(double mm, double mm_per_s) {
    extruder_->moves.push_back({reactor_->Monotonic() + 100., mm_per_s, mm});
  }

  int old_level_ = 0;
  std::shared_ptr<WheelSource> source_;
  std::shared_ptr<FakeExtruder> extruder_;
  std::shared_ptr<configfile::PrinterObject> motion_report_ = std::make_shared<configfile::PrinterObject>();
  std::shared_ptr<webhooks::WebHooks> wh_;
  std::shared_ptr<DravikMagneticFilamentSensor> sensor_;
};

TEST(FilamentDeltasTest, AngleStepsBecomeFilament) {
  auto entries = [](std::initializer_list<double> angles) {
    std::vector<Value> out;
    double t = 0;
    for (double a : angles) out.push_back(List{t++, a, a});
    return out;
  };
  const double per_degree = kTurn / 360.;
  struct Case {
    const char* name;
    std::vector<Value> samples;
    double multiplier;
    Travel encoder;
    double delta;
  };
  const Case cases[] = {
      {"falling through 0", entries({10, 5, 0, 355}), 1., {0., 1.0471975511965976}, 1.0471975511965976},
      {"0 to 200 is 160 back", entries({0, 200}), 1., {0., 160 * per_degree}, 160 * per_degree},
      {"200 to 0 is 160 on", entries({200, 0}), 1., {160 * per_degree, 0.}, -160 * per_degree},
      {"one sample", entries({42}), 1., {0., 0.}, 0.},
      {"multiplier", entries({10, 0}), 1.5, {0., 15 * per_degree}, 15 * per_degree},
  };
  for (const Case& c : cases) {
    const FilamentDeltas d = GetFilamentDeltas(c.samples, c.multiplier, [](double t) { return t * 2.; });
    EXPECT_NEAR(d.encoder[0], c.encoder[0], 1e-12) << c.name;
    EXPECT_NEAR(d.encoder[1], c.encoder[1], 1e-12) << c.name;
    EXPECT_NEAR(d.encoder_delta, c.delta, 1e-12) << c.name;
    EXPECT_EQ(d.extruder[1], 2. * static_cast<double>(c.samples.size() - 1)) << c.name;
  }
  EXPECT_TRUE(HasEncoderError(entries({1, -1, 3})));
  EXPECT_FALSE(HasEncoderError({List{0., "x"}, Value(5), List{1.}}));
}

TEST_F(SensorTest, TravelAccumulatesFromReadyOn) {
  Setup();
  // Exactly the six keys; samples without movement already show the filament.
  const Value status = sensor_->GetStatus(7.);
  EXPECT_EQ(status, Value(Map{{"eventtime", 7.}, {"encoder_travel", List{0., 0.}}, {"encoder_position", 0.},
                              {"extruder_travel", List{0., 0.}}, {"has_filament", true}, {"enabled", true}}));
  // 10 mm forward, of which the wheel sees 80 %. Each update counts the steps between
  // its own samples, so the step from one update's last sample to the next update's
  // first (1/120 s of every 0.2 s) is left out of both travels alike.
  source_->ratio = 0.8;
  Extrude(10, 5);
  RunUntil(5.);
  Value s = sensor_->GetStatus(0);
  EXPECT_NEAR(Num(s, "extruder_travel", 1), 10. * 23. / 24., 0.05);
  EXPECT_NEAR(Num(s, "encoder_travel", 1) / Num(s, "extruder_travel", 1), 0.8, 1e-9);
  EXPECT_DOUBLE_EQ(Num(s, "encoder_position"), Num(s, "encoder_travel", 1));
  EXPECT_EQ(Num(s, "encoder_travel", 0), 0.);
  EXPECT_EQ(*s.Find("has_filament"), Value(true));
  // A missing signal: no filament, and that update counts nothing.
  source_->broken = true;
  RunUntil(6.);
  EXPECT_EQ(*sensor_->GetStatus(0).Find("has_filament"), Value(false));
  EXPECT_EQ(Gcode("DRAVIK_ENC_DEBUG_DUMP ENCODER=enc_e0"), "ok");
  const auto out = Lines();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "// Filament delta: [0.0, " + bulk_sensor::FormatFloat(Num(s, "encoder_travel", 1)) + "]");
  EXPECT_EQ(out[2], "// Extruder position source: extruder");
  EXPECT_EQ(out[3], "// Has filament: False");
  EXPECT_EQ(out[4].rfind("// Update cycles made: ", 0), 0u);
  EXPECT_EQ(Gcode("DRAVIK_ENC_DEBUG_CLEAR ENCODER=enc_e0"), "ok");
  EXPECT_EQ(Lines(), std::vector<std::string>{"// Cleared!"});
  const double position = Num(s, "encoder_position");
  s = sensor_->GetStatus(0);
  EXPECT_EQ(Num(s, "encoder_travel", 1), 0.);
  EXPECT_EQ(Num(s, "encoder_position"), position);  // not cleared by the debug clear
}

TEST_F(SensorTest, ToggleAndDisabledUpdates) {
  Setup();
  EXPECT_EQ(Gcode("DRAVIK_ENC_TOGGLE ENCODER=enc_e0"), "ok");
  EXPECT_EQ(*sensor_->GetStatus(0).Find("enabled"), Value(false));
  EXPECT_EQ(Gcode("DRAVIK_ENC_TOGGLE ENCODER=enc_e0 STATE=on"), "ok");  // exact words only
  EXPECT_EQ(*sensor_->GetStatus(0).Find("enabled"), Value(false));
  // Disabled, nothing is measured.
  Extrude(10, 5);
  RunUntil(4.);
  EXPECT_EQ(Num(sensor_->GetStatus(0), "extruder_travel", 1), 0.);
  EXPECT_EQ(Gcode("DRAVIK_ENC_TOGGLE ENCODER=enc_e0 STATE=ON"), "ok");
  EXPECT_EQ(*sensor_->GetStatus(0).Find("enabled"), Value(true));
  EXPECT_EQ(Gcode("DRAVIK_ENC_TOGGLE ENCODER=enc_e0"), "ok");
  EXPECT_EQ(Gcode("DRAVIK_ENC_TOGGLE ENCODER=enc_e0"), "ok");
  EXPECT_EQ(*sensor_->GetStatus(0).Find("enabled"), Value(true));
}

TEST_F(SensorTest, EndpointsOfTheServer) {
  Setup();
  source_->ratio = 1.;
  Extrude(10, 5);
  RunUntil(4.);
  struct Case {
    Map params;
    Value reply;
  };
  const Case mults[] = {
      {Map{{"mult", 1.5}}, Map{}},
      {Map{{"mult", "1.5"}}, "error: mult must be a number"},
      {Map{{"mult", 0}}, "error: mult must be a number above 0"},
      {Map{{"mult", -2}}, "error: mult must be a number above 0"},
      {Map{}, Map{}},
      {Map{{"mult", nullptr}}, Map{}},
  };
  for (const Case& c : mults) EXPECT_EQ(Call("set_mult", c.params), c.reply);
  const Value fetched = Call("fetch");
  EXPECT_GT(Num(fetched, "encoder_travel", 1), 9.5);
  EXPECT_DOUBLE_EQ(Num(fetched, "eventtime"), reactor_->Monotonic());
  const Value popped = Call("pop");
  EXPECT_EQ(Num(popped, "extruder_travel", 1), Num(fetched, "extruder_travel", 1));
  const Value again = Call("pop");
  EXPECT_EQ(Num(again, "encoder_travel", 1), 0.);
  EXPECT_EQ(Num(again, "extruder_travel", 1), 0.);
  EXPECT_EQ(Num(again, "encoder_position"), 0.);
  // The multiplier stretches later steps.
  Extrude(10, 5);
  RunUntil(8.);
  const Value stretched = Call("fetch");
  EXPECT_NEAR(Num(stretched, "encoder_travel", 1) / Num(stretched, "extruder_travel", 1), 1.5, 1e-9);
  EXPECT_EQ(Call("clear"), Value("ok"));
  EXPECT_EQ(Num(Call("fetch"), "encoder_position"), 0.);
}

TEST_F(SensorTest, SampleCollections) {
  Setup();
  EXPECT_EQ(Call("end_sample_collection"), Value());
  EXPECT_EQ(Call("start_sample_collection"), Value("ok"));
  EXPECT_EQ(Call("start_sample_collection"), Value("error: Sample collection is already active"));
  // A batch holding a sample from before the start: only the later one is taken.
  const double start = reactor_->Monotonic() + 100.;
  source_->Emit(Map{{"data", List{List{start - 1., 5., 5.}, List{start + 0.5, 6., 6.}}}});
  const Value flushed = Call("flush_sample_collection");
  ASSERT_TRUE(flushed.IsList());
  ASSERT_EQ(flushed.AsList().size(), 1u);
  const Value& entry = flushed.AsList()[0];
  EXPECT_EQ(*entry.Find("value"), Value(6.));
  EXPECT_DOUBLE_EQ(Num(entry, "timestamp"), reactor_->Monotonic() + 0.5);
  EXPECT_EQ(entry.Find("toolhead_position"), nullptr);
  EXPECT_EQ(Call("end_sample_collection"), Value());
  // High speed: 200 samples a second while it runs, then the rate before; a motion
  // report without positions gives none.
  EXPECT_EQ(Call("hispeed_collection"), Value("ok"));
  EXPECT_EQ(source_->sps, 200);
  RunUntil(reactor_->Monotonic() + 0.1);
  const Value fast = Call("end_sample_collection");
  ASSERT_TRUE(fast.IsList());
  EXPECT_GE(fast.AsList().size(), 15u);
  EXPECT_EQ(*fast.AsList()[0].Find("toolhead_position"), Value());
  EXPECT_EQ(source_->rates, (std::vector<int>{200, 120}));
}

TEST_F(SensorTest, AnExtruderThatNamesNoObjectLeavesTheSensorNotReady) {
  // The ready handler's error goes to the event; the sensor keeps answering with zeros.
  Setup("extruder9");
  EXPECT_EQ(Call("start_sample_collection"), Value("error: Magnetic filament sensor is not ready"));
  EXPECT_EQ(Num(Call("fetch"), "encoder_position"), 0.);
}

TEST_F(SensorTest, CalibrationMeasuresTheWheelAgainstTheExtruder) {
  Setup();
  source_->ratio = 0.8;
  EXPECT_EQ(Gcode("DRAVIK_ENC_CALIBRATE ENCODER=enc_e0"), "ok");
  const auto out = Lines();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "// Preparing...");
  EXPECT_EQ(out[1], "// Calibrating...");
  const std::string moved = "// Encoder moved ", requested = " while extruder was requested to move ";
  ASSERT_EQ(out[2].rfind(moved, 0), 0u) << out[2];
  const std::size_t at = out[2].find(requested);
  ASSERT_NE(at, std::string::npos) << out[2];
  // Sampled 120 times a second, the measurement may miss a sample's worth at the start.
  EXPECT_NEAR(std::stod(out[2].substr(moved.size())), 40., 0.05);
  EXPECT_NEAR(std::stod(out[2].substr(at + requested.size())), 50., 0.05);
  const std::string mult = "// New encoder rotation multiplier: ";
  ASSERT_EQ(out[3].rfind(mult, 0), 0u) << out[3];
  EXPECT_NEAR(std::stod(out[3].substr(mult.size())), 1.25, 1e-6);
  EXPECT_EQ(*sensor_->GetStatus(0).Find("enabled"), Value(true));
  // The temporary collector is gone: only the sensor's own stays registered.
  RunUntil(reactor_->Monotonic() + 1.);
  EXPECT_EQ(source_->clients.size(), 1u);
}

TEST_F(SensorTest, ACalibrationWithoutExtruderTravelIsRefused) {
  Setup();
  ASSERT_EQ(Call("set_mult", Map{{"mult", 1.2}}), Value(Map{}));
  ASSERT_EQ(Gcode("DRAVIK_ENC_TOGGLE ENCODER=enc_e0 STATE=OFF"), "ok");
  // The moves push nothing (an extruder without a motor).
  ASSERT_TRUE(gcode_->RegisterCommand("G1", nullptr).has_value());
  ASSERT_TRUE(gcode_->RegisterCommand("G1", [](gcode::GCodeCommand&) { return common::Ok(); }).has_value());
  EXPECT_EQ(Gcode("DRAVIK_ENC_CALIBRATE ENCODER=enc_e0"),
            "Dravik magnetic filament sensor 'enc_e0': extruder did not move, calibration refused");
  // Everything as before: the multiplier, the disabled sensor; no collector left.
  Extrude(10, 5);
  ASSERT_EQ(Gcode("DRAVIK_ENC_TOGGLE ENCODER=enc_e0 STATE=ON"), "ok");
  RunUntil(reactor_->Monotonic() + 4.);
  const Value s = sensor_->GetStatus(0);
  EXPECT_NEAR(Num(s, "encoder_travel", 1) / Num(s, "extruder_travel", 1), 1.2, 0.01);
  EXPECT_EQ(source_->clients.size(), 1u);
}

TEST_F(SensorTest, SignalTest) {
  Setup();
  ASSERT_EQ(Gcode("DRAVIK_ENC_TOGGLE ENCODER=enc_e0"), "ok");
  EXPECT_EQ(Gcode("DRAVIK_ENC_TEST ENCODER=enc_e0"), "ok");
  auto out = Lines();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1], "// Measuring for 10 seconds...");
  // 10 s at 120 a second; the rate counts the samples over the span between the first
  // and the last.
  EXPECT_EQ(out[2], "// Samples Collected: 1200");
  EXPECT_EQ(out[3], "// Measured samples per second: 120.1, configured: 120.0");
  EXPECT_EQ(out[4], "// Maximum: 0.000000, Minimum: 0.000000, Average 0.000000");
  // Finished, the sensor is on whatever it was before.
  EXPECT_EQ(*sensor_->GetStatus(0).Find("enabled"), Value(true));
  source_->silent = true;
  EXPECT_EQ(Gcode("DRAVIK_ENC_TEST ENCODER=enc_e0"), "ok");
  out = Lines();
  EXPECT_EQ(std::vector<std::string>(out.begin() + 2, out.end()),
            (std::vector<std::string>{"// Samples Collected: 0", "// No samples recieved!"}));
  // A test that cannot collect ends with the error and leaves the sensor as it was.
  ASSERT_EQ(Gcode("DRAVIK_ENC_TOGGLE ENCODER=enc_e0 STATE=OFF"), "ok");
  source_->fail_add = true;
  EXPECT_EQ(Gcode("DRAVIK_ENC_TEST ENCODER=enc_e0"), "source refused");
  EXPECT_EQ(*sensor_->GetStatus(0).Find("enabled"), Value(false));
}

}  // namespace
}  // namespace zelto::extras::dravik_magnetic_filament_sensor
