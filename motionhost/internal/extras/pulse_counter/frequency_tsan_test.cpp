// The frequency is written by the microcontroller's receive thread and read by the
// reactor (fan status); every read must see a whole value.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/pulse_counter/pulse_counter.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::pulse_counter {
namespace {

TEST(FrequencyCounterThreads, ReportsOnOneThreadReadsOnAnother) {
  auto reactor = reactor::Reactor::New();
  printer::Printer printer(reactor.get(), nullptr, std::make_shared<value::Map>());
  ASSERT_TRUE(printer.AddObject("pins", std::make_shared<pins::PrinterPins>()).has_value());
  auto mcu = mcu::MCU::MakeSimulated(&printer, "mcu");
  ASSERT_TRUE(printer.LookupAs<pins::PrinterPins>("pins")->RegisterChip("mcu", mcu.get()).has_value());
  auto f = FrequencyCounter::New(printer, "PA1", 1.0, 0.001);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  std::shared_ptr<FrequencyCounter> counter = *f;

  std::atomic<bool> done{false};
  std::atomic<bool> reading{false};
  std::thread receive([&] {
    // The reports start once the reader reads, so that the two overlap however the
    // threads are scheduled (an emulated board may run this one to its end first).
    while (!reading) std::this_thread::yield();
    // Alternately 100 pulses in a second and none: 100 Hz, then 0 Hz.
    std::uint64_t count = 0;
    for (int i = 0; i < 20000; ++i) {
      const double t = i;
      if (i % 2 == 0) count += 100;
      counter->CounterCallback(t, count, i % 2 == 0 ? t : t - 1.);
    }
    done = true;
  });
  int reads = 0;
  do {
    const double hz = counter->GetFrequency();
    EXPECT_TRUE(hz == 0. || hz == 100.) << hz;
    ++reads;
    reading = true;
  } while (!done);
  receive.join();
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace zelto::extras::pulse_counter
