// State reports come in on the microcontroller's receive task and their callbacks run
// on the reactor: every change arrives, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/extras/buttons/buttons.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::buttons {
namespace {

TEST(ButtonThreads, ReportsOnTheReceiveTaskCallbacksOnTheReactor) {
  Register();
  auto reactor = reactor::Reactor::New();
  printer::Printer printer(reactor.get(), nullptr, std::make_shared<value::Map>());
  auto fc = configfile::BuildFileConfig("", "printer.cfg");
  ASSERT_TRUE(fc.has_value());
  configfile::ConfigWrapper config(&printer, std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr,
                                   "printer");
  ASSERT_TRUE(printer.AddObject("pins", std::make_shared<pins::PrinterPins>()).has_value());
  auto mcu = mcu::MCU::MakeSimulated(&printer, "mcu");
  ASSERT_TRUE(printer.LookupAs<pins::PrinterPins>("pins")->RegisterChip("mcu", mcu.get()).has_value());
  auto buttons = Load(config);
  ASSERT_TRUE(buttons.has_value()) << buttons.error().Message();
  // Appended to only by the button callback on the reactor and read after Run has returned, so it
  // needs no lock.
  std::vector<int> states;
  ASSERT_TRUE((*buttons)->RegisterButtons({"PA1"}, [&](double, int s) { states.push_back(s); }).has_value());
  auto group = (*buttons)->Group("mcu");

  constexpr int kReports = 2000;
  // Plays the receive task. It holds back until the reactor runs, so that reports are handed to a
  // live loop, as in the program.
  std::thread receive([&] {
    while (!reactor->IsRunning()) std::this_thread::yield();
    for (int i = 0; i < kReports; ++i) {
      // Each report carries one new state, alternating 1, 0, 1, ... from a group that starts at 0,
      // so each is a change and yields one callback. The count keeps only its low 8 bits: report
      // 256 sends 0 again, and the group has to widen it against its own count.
      group->HandleButtonsState(msgproto::Params{{"ack_count", msgproto::Value(static_cast<std::uint8_t>(i))},
                                                 {"state", msgproto::Value(msgproto::Bytes{static_cast<std::uint8_t>((i + 1) % 2)})},
                                                 {"#receive_time", msgproto::Value(0.)}});
    }
    // Queued by the same thread behind the last report; the size check below relies on the earlier
    // callbacks running before this ends the loop.
    reactor->RegisterAsyncCallback([&](double) {
      reactor->End();
      return value::Value();
    });
  });
  ASSERT_TRUE(reactor->Run().has_value());
  receive.join();
  ASSERT_EQ(states.size(), static_cast<std::size_t>(kReports));
  // Alternation makes order visible: a lost or swapped neighbour breaks the parity at its index.
  for (int i = 0; i < kReports; ++i) ASSERT_EQ(states[static_cast<std::size_t>(i)], (i + 1) % 2) << i;
}

}  // namespace
}  // namespace zelto::buttons
