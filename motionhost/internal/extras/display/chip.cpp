/*
 * Shared host-side pieces for display drivers: turning pixel rows into column bytes, reading a
 * board's clock, and binding pins and LCD commands on a microcontroller. Binding has two phases:
 * pins are looked up and an object id is taken at once, while the configuration command and the
 * command lookups wait for a callback in the configuration phase. Anything sent before that
 * callback has run is dropped. The callbacks hold weak references, so a pin or driver discarded in
 * between is simply skipped.
 */
#include "motionhost/internal/extras/display/chip.h"

#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::display {

std::pair<std::array<std::uint8_t, 8>, std::array<std::uint8_t, 8>> SwizzleBits(const Bytes& data) {
  std::array<std::uint8_t, 8> top{}, bot{};
  auto row = [&data](std::size_t r) -> unsigned { return r < data.size() ? data[r] : 0U; };
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::size_t c = 0; c < 8; ++c) {
      const unsigned mask = 0x80U >> c;
      // The column picks the output byte and the row picks its bit, which transposes the cell. For
      // example, data[9] = 0x02 is met at r = 1 and c = 6 (0x80 >> 6 is 0x02), so bot[6] gains bit
      // 1.
      if (row(r) & mask) top[c] = static_cast<std::uint8_t>(top[c] | (1U << r));
      if (row(r + 8) & mask) bot[c] = static_cast<std::uint8_t>(bot[c] | (1U << r));
    }
  }
  return {top, bot};
}

BoardClock BoardClock::Of(mcu::MCU* mcu) {
  // A null microcontroller gives a clock that stays at zero. Otherwise the functions keep the raw
  // pointer, which must stay valid for as long as the clock is used.
  if (mcu == nullptr) return {[] { return 0.0; }, [](double) { return std::uint64_t{0}; }};
  return {[mcu] { return mcu->EstimatedPrintTime(mcu->GetPrinter()->GetReactor()->Monotonic()); },
          [mcu](double t) { return mcu->PrintTimeToClock(t); }};
}

common::Result<std::shared_ptr<BusPin>> BusPin::New(const configfile::ConfigWrapper& config, const std::string& desc,
                                                   mcu::MCU* mcu, std::shared_ptr<chelper::CommandQueue> queue) {
  pins::PrinterPins* ppins = TRY(output_common::LookupPins(*config.GetPrinter()));
  auto params = TRY(ppins->LookupPin(desc, false, false));
  // A null `mcu` matches no pin, so it ends in this error too, with an empty name in the message.
  if (mcu == nullptr || params->Chip != mcu) {
    return common::Fail(pins::NewPinError("Pin %s must be on mcu %s", desc, mcu ? mcu->GetName() : std::string()));
  }
  std::shared_ptr<BusPin> p(new BusPin());
  p->mcu_ = mcu;
  p->queue_ = std::move(queue);
  p->pin_ = params->Pin;
  p->oid_ = mcu->CreateOid();
  std::weak_ptr<BusPin> weak = p;
  mcu->RegisterConfigCallback([weak]() -> common::Status {
    auto self = weak.lock();
    if (!self) return common::Ok();
    // The pin is configured low, and it stays so until Set or StartSequence raises it.
    self->mcu_->AddConfigCmd(common::Sprintf("config_digital_out oid=%d pin=%s value=0 default_value=0 max_duration=0",
                                             self->oid_, self->pin_));
    self->update_ = TRY(self->mcu_->LookupCommand("update_digital_out oid=%c value=%c", self->queue_));
    self->timed_ = TRY(self->mcu_->LookupCommand("queue_digital_out oid=%c clock=%u on_ticks=%u", self->queue_));
    return common::Ok();
  });
  return p;
}

void BusPin::Set(bool value) {
  if (update_) update_->Send({msgproto::Value(oid_), msgproto::Value(value ? 1 : 0)}, 0, kBackground);
}

void BusPin::StartSequence() {
  if (!timed_) return;
  // The time is read once, so the three steps stay exactly 0.1 s apart however long the sends
  // take.
  const double now = mcu_->EstimatedPrintTime(mcu_->GetPrinter()->GetReactor()->Monotonic());
  const int levels[3] = {0, 1, 1};
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t clock = mcu_->PrintTimeToClock(now + 0.1 * (i + 1));
    // The message field holds 32 bits, so only the low half of the clock goes into it (0x100000005
    // is sent as 5); the full 64-bit value goes to Send for scheduling. The level travels as
    // on_ticks, 0 or 1.
    timed_->Send({msgproto::Value(oid_), msgproto::Value(static_cast<std::int64_t>(clock & 0xFFFFFFFF)),
                  msgproto::Value(levels[i])},
                 clock, 0);
  }
}

namespace {

// The board side of a pin driver: looked up in the configuration phase.
struct PinDriverBoard {
  std::shared_ptr<bus::McuBackend> backend;
  int oid = 0;
  std::vector<std::string> pins;
  std::shared_ptr<bus::CommandSender> cmds, data;
};

}  // namespace

common::Result<PinDriver> BindPinDriver(const configfile::ConfigWrapper& config, const PinDriverSpec& spec) {
  pins::PrinterPins* ppins = TRY(output_common::LookupPins(*config.GetPrinter()));
  auto board = std::make_shared<PinDriverBoard>();
  pins::Chip* chip = nullptr;
  mcu::MCU* mcu = nullptr;
  for (const std::string& option : spec.pin_options) {
    const std::string desc = TRY(config.Get(option));
    auto params = TRY(ppins->LookupPin(desc, false, false));
    // The first pin fixes the chip, the backend and the clock's microcontroller, and later pins
    // are compared with it. `spec.pin_options` therefore needs at least one entry, or there is no
    // backend to take an object id from.
    if (chip == nullptr) {
      if (dynamic_cast<mcu::MCU*>(params->Chip) == nullptr && dynamic_cast<bus::McuBackend*>(params->Chip) == nullptr) {
        return common::Fail(pins::NewPinError("Internal error: mcu object has wrong type"));
      }
      chip = params->Chip;
      auto backend = TRY(bus::BackendFromChip(chip));
      board->backend = backend.backend;
      mcu = backend.mcu;
    } else if (params->Chip != chip) {
      return common::Fail(pins::NewPinError(spec.same_mcu_error));
    }
    board->pins.push_back(params->Pin);
  }
  board->oid = board->backend->CreateOid();
  std::weak_ptr<PinDriverBoard> weak = board;
  // `spec` is captured by value because the callback runs after this function has returned, when
  // the caller's copy may be gone.
  board->backend->RegisterConfigCallback([weak, spec]() -> common::Status {
    auto b = weak.lock();
    if (!b) return common::Ok();
    bus::McuBackend* backend = b->backend.get();
    b->backend->AddConfigCmd(
        spec.config_cmd(b->oid, b->pins, [backend](double s) { return backend->SecondsToClock(s); }));
    // Both commands share one queue, so instruction bytes and the data bytes that follow them keep
    // their order.
    auto cq = b->backend->AllocCommandQueue();
    b->cmds = TRY(b->backend->LookupCommand(spec.cmds_format, cq));
    b->data = TRY(b->backend->LookupCommand(spec.data_format, cq));
    return common::Ok();
  });
  // The wire owns the board state, and the configuration callback only watches it. Dropping the
  // last copy of the wire before configuration therefore cancels the setup.
  CmdWire wire = [board](bool is_data, const Bytes& bytes, std::uint64_t minclock, std::uint64_t reqclock) {
    const auto& cmd = is_data ? board->data : board->cmds;
    if (cmd) cmd->Send({msgproto::Value(board->oid), msgproto::Value(msgproto::Bytes(bytes))}, minclock, reqclock);
  };
  return PinDriver{std::move(wire), BoardClock::Of(mcu)};
}

}  // namespace zelto::extras::display
