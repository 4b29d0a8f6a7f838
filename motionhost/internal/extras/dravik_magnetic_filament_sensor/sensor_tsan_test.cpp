// The sensor's state is shared between API threads (clear, set_mult, and the reactor
// hops of fetch and pop) and the reactor's update timer; every read must see whole
// updates.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/extras/dravik_magnetic_filament_sensor/sensor.h"
#include "motionhost/internal/extras/filament_switch_sensor/extruder_position.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::dravik_magnetic_filament_sensor {
namespace {

class Extruder final : public configfile::PrinterObject, public filament_switch_sensor::PastPositionSource {
 public:
  // Position grows by 10 per second of time, the same rate Tick uses to turn the wheel, so
  // extruder and sensor readings describe one steady motion.
  double FindPastPosition(double t) const override { return t * 10.; }
};

// One sample every 5 ms of a wheel that turns with the extruder.
class Source final : public SampleSource {
 public:
  common::Status AddClient(bulk_sensor::ClientCallback cb) override {
    clients.push_back(std::move(cb));
    return common::Ok();
  }
  int SPS() const override { return 200; }
  void SetSPS(int) override {}
  double EstimatedPrintTime(double t) const override { return t; }
  // The angle runs downwards from 360 and wraps once per 25.13 of travel. At t = 1 the travel is
  // 10, which is 143.2 degrees, so the sample carries about 216.8. The returned time is the
  // timer's next wake-up, and its 5 ms step agrees with the 200 reported by SPS.
  double Tick(double t) {
    const double angle = 360. - std::fmod(t * 10. / 25.132741228718345 * 360., 360.);
    const value::Value batch = value::Map{{"data", value::List{value::List{t, angle, angle}}}};
    // A client that returns false is dropped. No client may call AddClient from inside its
    // callback, because the vector is being walked here.
    std::erase_if(clients, [&](const bulk_sensor::ClientCallback& cb) { return !cb(batch); });
    return t + 0.005;
  }
  std::vector<bulk_sensor::ClientCallback> clients;
};

TEST(MagneticSensorThreads, ApiThreadsAndTheUpdateTimer) {
  // Declared before the printer, which holds only a raw pointer to it, so that it is destroyed
  // after the printer.
  auto reactor = reactor::Reactor::New();
  printer::Printer printer(reactor.get(), nullptr, std::make_shared<value::Map>());
  auto fc = configfile::BuildFileConfig("[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\nextruder: extruder\n",
                                        "printer.cfg");
  ASSERT_TRUE(fc.has_value());
  configfile::ConfigWrapper config(&printer, std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr,
                                   "printer");
  ASSERT_TRUE(printer.AddObject("gcode", gcode::GCodeDispatch::New(&printer)).has_value());
  auto wh = webhooks::WebHooks::New(printer);
  ASSERT_TRUE(printer.AddObject("webhooks", wh).has_value());
  ASSERT_TRUE(printer.AddObject("motion_report", std::make_shared<configfile::PrinterObject>()).has_value());
  ASSERT_TRUE(printer.AddObject("extruder", std::make_shared<Extruder>()).has_value());
  auto source = std::make_shared<Source>();
  auto sensor = DravikMagneticFilamentSensor::NewWithSource(config.GetSection("dravik_magnetic_filament_sensor enc_e0"),
                                                            source);
  ASSERT_TRUE(sensor.has_value()) << sensor.error().Message();
  (void)printer.SendEvent("zelto:ready");
  // The timer captures the local source by reference, so source has to outlive the Run call below.
  reactor->RegisterTimer([&](double t) { return source->Tick(t); }, reactor::kNow);

  std::atomic<int> replies{0};
  std::thread api([&] {
    while (!reactor->IsRunning()) std::this_thread::yield();
    // A missing endpoint or a failed request is not counted, so either one shows up as a shortfall
    // in the final total.
    auto call = [&](const std::string& op, value::Map params) {
      auto cb = wh->GetCallback("dravik_magnetic_filament_sensor enc_e0/" + op);
      webhooks::WebRequest req(nullptr, value::Value(1), op, std::move(params));
      if (cb && (*cb)(req).has_value()) ++replies;
    };
    for (int i = 0; i < 200; ++i) {
      // The multiplier cycles through 1, 1.5 and 2, so successive rounds write different values.
      call("set_mult", value::Map{{"mult", 1. + (i % 3) * 0.5}});
      call("fetch", {});
      call("clear", {});
      call("pop", {});
    }
    // Run returns only after End, so the loop is ended from here, once the last request has been
    // answered.
    reactor->RegisterAsyncCallback([&](double) {
      reactor->End();
      return value::Value();
    });
  });
  ASSERT_TRUE(reactor->Run().has_value());
  api.join();
  wh->Close();
  // 200 rounds of four requests make 800. The join above guarantees that the count is final.
  EXPECT_EQ(replies.load(), 800);
}

}  // namespace
}  // namespace zelto::extras::dravik_magnetic_filament_sensor
