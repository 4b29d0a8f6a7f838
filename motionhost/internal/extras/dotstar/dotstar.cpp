/*
 * Turns the colours of an LED chain into one byte frame and sends it over a software SPI bus.
 * LoadConfigPrefix resolves the two pins, insists that they share a microcontroller and wraps the
 * bus and its clock conversion in two callbacks, so PrinterDotstar itself knows nothing of the
 * hardware. Colour changes reach UpdateLeds through the callback given to the LEDHelper, and the
 * "zelto:connect" event sends the first state. UpdateLeds remembers the last colours in prev_ and
 * stays silent when nothing changed.
 */
#include "motionhost/internal/extras/dotstar/dotstar.h"

#include <algorithm>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::dotstar {

namespace {
constexpr std::uint64_t kBackground = 0x7FFFFFFF00000000ULL;
// The largest number of bytes in one transfer. A chain of five LEDs has a frame of 4 × (5 + 2) =
// 28 bytes, which goes out as 20 and then 8.
constexpr std::size_t kPiece = 20;
}  // namespace

std::vector<std::uint8_t> BuildDotstarData(const led::ColorList& state) {
  // Filling with zeros already writes the start frame; the loop and the final fill overwrite the
  // rest.
  std::vector<std::uint8_t> data(4 * (state.size() + 2), 0);
  for (std::size_t i = 0; i < state.size(); ++i) {
    // The first four bytes are the start frame, so LED 0 begins at byte 4 and LED 2 at byte 12.
    const std::size_t at = 4 + 4 * i;
    data[at] = 0xFF;
    // A colour is indexed red, green, blue, white but goes out as blue, green, red. Index 3,
    // white, is never read, since the four bytes of an LED have no place for it.
    data[at + 1] = led::ColorByte(state[i][2]);
    data[at + 2] = led::ColorByte(state[i][1]);
    data[at + 3] = led::ColorByte(state[i][0]);
  }
  // The buffer holds at least 8 bytes even for an empty colour list, so stepping back four from
  // the end is always in range.
  std::fill(data.end() - 4, data.end(), 0xFF);
  return data;
}

common::Result<std::shared_ptr<PrinterDotstar>> PrinterDotstar::New(const configfile::ConfigWrapper& config,
                                                                     SpiSend spi, ClockOf clock) {
  // The constructor is private, which rules out std::make_shared; the pointer is built from a
  // plain new inside this member.
  std::shared_ptr<PrinterDotstar> p(new PrinterDotstar());
  // Both callbacks are in place before the helper exists, because the helper is given a way to
  // call UpdateLeds, which uses them.
  p->spi_ = std::move(spi);
  p->clock_ = std::move(clock);
  const int count = TRY(config.GetInt("chain_count", configfile::Default(1), configfile::Min(1)));
  // The object owns the helper and the helper keeps the callback. A shared pointer captured there
  // would close a cycle and neither would ever be freed, so both callbacks hold a weak one.
  std::weak_ptr<PrinterDotstar> weak = p;
  p->helper_ = TRY(led::LEDHelper::New(
      config,
      [weak](const led::ColorList& c, std::optional<double> t) -> common::Status {
        auto self = weak.lock();
        // Once the chain object is gone, an update does nothing and counts as success.
        return self ? self->UpdateLeds(c, t) : common::Ok();
      },
      count));
  // Puts the helper's starting colours on the wire. Without it the LEDs would keep whatever they
  // showed until the first colour change. The result of the update is dropped, so this handler
  // reports success to the event in every case.
  config.GetPrinter()->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) (void)self->UpdateLeds(self->helper_->GetLedState(), std::nullopt);
    return common::Result<value::Value>(std::in_place);
  });
  return p;
}

common::Status PrinterDotstar::UpdateLeds(const led::ColorList& state, std::optional<double> print_time) {
  // An empty prev_ means that nothing was sent yet, which is not the same as all LEDs off: the
  // first update goes out even when every colour is 0.
  if (prev_ && *prev_ == state) return common::Ok();
  prev_ = state;
  const auto data = BuildDotstarData(state);
  // Every piece of the frame gets the same earliest clock. Without a print time it is 0, which
  // sets no lower bound in practice.
  const std::uint64_t minclock = print_time ? clock_(*print_time) : 0;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    // The last piece is cut to what is left; going a full kPiece further would read past the
    // buffer.
    const auto end = std::min(data.size(), at + kPiece);
    spi_(std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at),
                                   data.begin() + static_cast<std::ptrdiff_t>(end)),
         minclock);
  }
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  pins::PrinterPins* ppins = TRY(output_common::LookupPins(*config.GetPrinter()));
  auto data_pin = TRY(ppins->LookupPin(TRY(config.Get("data_pin")), false, false));
  auto clock_pin = TRY(ppins->LookupPin(TRY(config.Get("clock_pin")), false, false));
  // A pin may belong to a chip that is not a microcontroller, such as an expander. The cast then
  // gives null, and the section is refused, as the bus below needs a real MCU.
  auto* data_mcu = dynamic_cast<mcu::MCU*>(data_pin->Chip);
  if (data_mcu == nullptr) return common::Fail(errors::NewConfigError("Internal error: data pin chip is not an mcu"));
  auto* clock_mcu = dynamic_cast<mcu::MCU*>(clock_pin->Chip);
  if (clock_mcu == nullptr) return common::Fail(errors::NewConfigError("Internal error: clock pin chip is not an mcu"));
  // The two lines form one bus driven by one board, and a print time is converted with that
  // board's clock, so pins on two boards cannot work together.
  if (data_mcu != clock_mcu) return common::Fail(errors::NewConfigError("Dotstar pins must be on same mcu"));
  // The bus takes three pins while the chain has only two lines, so the data pin fills two of the
  // places.
  auto spi = bus::MCUSPI::New(*data_mcu, "", "", 0, 500000, {data_pin->Pin, data_pin->Pin, clock_pin->Pin}, false);
  auto p = TRY(PrinterDotstar::New(
      config,
      [spi](const std::vector<std::uint8_t>& data, std::uint64_t minclock) {
        spi->SPISend(data, minclock, kBackground);
      },
      [data_mcu](double t) { return data_mcu->PrintTimeToClock(t); }));
  return configfile::ObjectPtr(p);
}

// Only the prefix loader is given, for sections with a name such as [dotstar strip]; the slot for
// a plain [dotstar] section stays empty.
void Register() { printer::RegisterModule("dotstar", printer::Module{nullptr, LoadConfigPrefix}); }

}  // namespace zelto::extras::dotstar
