#include "motionhost/internal/extras/display/chip.h"

#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::display {

std::pair<std::array<std::uint8_t, 8>, std::array<std::uint8_t, 8>> SwizzleBits(const Bytes& data) {
  std::array<std::uint8_t, 8> top{}, bot{};
  auto row = [&data](std::size_t r) -> unsigned { return r < data.size() ? data[r] : 0U; };
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::size_t c = 0; c < 8; ++c) {
      const unsigned mask = 0x80U >> c;
      if (row(r) & mask) top[c] = static_cast<std::uint8_t>(top[c] | (1U << r));
      if (row(r + 8) & mask) bot[c] = static_cast<std::uint8_t>(bot[c] | (1U << r));
    }
  }
  return {top, bot};
}

BoardClock BoardClock::Of(mcu::MCU* mcu) {
  if (mcu == nullptr) return {[] { return 0.0; }, [](double) { return std::uint64_t{0}; }};
  return {[mcu] { return mcu->EstimatedPrintTime(mcu->GetPrinter()->GetReactor()->Monotonic()); },
          [mcu](double t) { return mcu->PrintTimeToClock(t); }};
}

}  // namespace zelto::extras::display
