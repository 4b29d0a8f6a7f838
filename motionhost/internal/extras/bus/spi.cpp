/*
 * Drives one SPI device through its microcontroller, with or without a chip select, on a hardware
 * bus or on three software-driven pins. NewMCUSPIFromConfig resolves the pins and hands them to
 * NewOnBackend, which records the device and prepares the bus command. BuildConfig completes that
 * command later and looks up the send and transfer messages. Until then SPISend turns its data
 * into an initialization command, while transfers fail because they need a reply.
 */
#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/bus/internal.h"

namespace zelto::extras::bus {

namespace {
constexpr const char* kSpiSendFormat = "spi_send oid=%c data=%*s";
constexpr const char* kSpiTransferFormat = "spi_transfer oid=%c data=%*s";
constexpr const char* kSpiTransferResponse = "spi_transfer_response oid=%c response=%*s";
// Handed to BuildBusCommand as the message whose presence in the firmware selects the tick form of
// the bus command.
constexpr const char* kSpiSwBusTickFormat =
    "spi_set_sw_bus oid=%c miso_pin=%u mosi_pin=%u sclk_pin=%u mode=%u pulse_ticks=%u";
}  // namespace

// Names the configuration option that holds the chip select pin, for drivers that use a different
// one.
SPIConfigOption SPIPinOption(std::string option) {
  return [option = std::move(option)](SPIConfig& c) { c.pinOption = option; };
}
SPIConfigOption SPIDefaultSpeed(int hz) {
  return [hz](SPIConfig& c) { c.defaultSpeed = hz; };
}
// The tag goes along with the chip select lookup, so devices using an equal tag can share that
// pin.
SPIConfigOption SPIShareType(value::Value tag) {
  return [tag = std::move(tag)](SPIConfig& c) { c.shareType = tag; };
}

// Wraps a real microcontroller in the adapter; everything else happens in NewOnBackend, which
// accepts any backend.
std::shared_ptr<MCUSPI> MCUSPI::New(mcu::MCU& mcu, const std::string& bus, const std::string& cs_pin, int mode,
                                    int speed, const std::vector<std::string>& sw_pins, bool cs_active_high) {
  return NewOnBackend(Backend{std::make_shared<McuAdapter>(mcu), &mcu}, bus, cs_pin, mode, speed, sw_pins,
                      cs_active_high);
}

std::shared_ptr<MCUSPI> MCUSPI::NewOnBackend(Backend backend, const std::string& bus, const std::string& cs_pin,
                                             int mode, int speed, const std::vector<std::string>& sw_pins,
                                             bool cs_active_high) {
  std::shared_ptr<MCUSPI> d(new MCUSPI());
  d->mcu_ = backend.mcu;
  d->backend_ = std::move(backend.backend);
  d->bus_ = bus;
  d->speed_ = speed;
  d->cs_pin_ = cs_pin;
  d->cs_active_high_ = cs_active_high;
  d->sw_pins_ = sw_pins;
  McuBackend& b = *d->backend_;
  d->oid_ = b.CreateOid();
  // An empty name means no chip select; NewMCUSPIFromConfig produces it from the pin name "None".
  if (cs_pin.empty()) {
    b.AddConfigCmd(common::Sprintf("config_spi_without_cs oid=%d", d->oid_));
  } else {
    b.AddConfigCmd(
        common::Sprintf("config_spi oid=%d pin=%s cs_active_high=%d", d->oid_, cs_pin, cs_active_high ? 1 : 0));
  }
  // The order of the pins is miso, mosi, sclk. Any count other than three is taken as a hardware
  // bus.
  if (sw_pins.size() == 3) {
    d->config_fmt_ = common::Sprintf("spi_set_software_bus oid=%d miso_pin=%s mosi_pin=%s sclk_pin=%s mode=%d rate=%d",
                                     d->oid_, sw_pins[0], sw_pins[1], sw_pins[2], mode, speed);
    // The doubled percent sign leaves "%d" in the text, to be filled with the pulse length in
    // ticks once the clock frequency is known.
    d->config_fmt_tick_ = common::Sprintf("spi_set_sw_bus oid=%d miso_pin=%s mosi_pin=%s sclk_pin=%s mode=%d pulse_ticks=%%d",
                                          d->oid_, sw_pins[0], sw_pins[1], sw_pins[2], mode);
  } else {
    d->needs_bus_ = true;
    d->config_fmt_ = common::Sprintf("spi_set_bus oid=%d spi_bus=%%s mode=%d rate=%d", d->oid_, mode, speed);
  }
  // Has to be set before BuildConfig runs, which binds both commands to it so that sends and
  // transfers keep their order.
  d->cmd_queue_ = b.AllocCommandQueue();
  // Held by the microcontroller too: a driver that fails after creating its device
  // leaves a callback that must still find it.
  b.RegisterConfigCallback([d] { return d->BuildConfig(); });
  return d;
}

// At 100000 Hz the pulse passed on is 1 / 100000, or 10 microseconds, twice what the I2C device
// passes at the same rate. The commands are looked up after the bus command is recorded; if that
// fails, both stay null and transfers keep failing.
common::Status MCUSPI::BuildConfig() {
  // A software bus clocks one full period per bit.
  config_fmt_ = TRY(BuildBusCommand(*backend_, {needs_bus_, "spi_bus", bus_, config_fmt_, config_fmt_tick_,
                                                kSpiSwBusTickFormat, 1. / speed_, "spi_set_sw_bus"}));
  backend_->AddConfigCmd(config_fmt_);
  spi_send_cmd_ = TRY(backend_->LookupCommand(kSpiSendFormat, cmd_queue_));
  spi_trans_cmd_ = TRY(backend_->LookupQueryCommand(kSpiTransferFormat, kSpiTransferResponse, oid_, cmd_queue_, false));
  return common::Ok();
}

// The message is an object of its own with its own id, tied to the device by spi_oid. It travels
// as a configuration command, so it belongs to the setup phase.
void MCUSPI::SetupShutdownMsg(const Bytes& data) {
  const int shutdown_oid = backend_->CreateOid();
  backend_->AddConfigCmd(
      common::Sprintf("config_spi_shutdown oid=%d spi_oid=%d shutdown_msg=%s", shutdown_oid, oid_, HexBytes(data)));
}

void MCUSPI::SPISend(const Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) {
  if (!spi_send_cmd_) {
    // The flag marks an initialization command, sent after the configuration itself. The clocks
    // are dropped, and the data is written as hex because the command is text.
    backend_->AddConfigCmd(common::Sprintf("spi_send oid=%d data=%s", oid_, HexBytes(data)), true);
    return;
  }
  spi_send_cmd_->Send({msgproto::Value(oid_), msgproto::Value(data)}, minclock, reqclock);
}

// A transfer cannot be put off like a send, since the caller needs the reply; before BuildConfig
// it is an error.
common::Result<Params> MCUSPI::SPITransfer(const Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) {
  if (!spi_trans_cmd_) return common::Fail(errors::NewMCUError("SPI transfer is not configured"));
  return spi_trans_cmd_->Send({msgproto::Value(oid_), msgproto::Value(data)}, minclock, reqclock, true);
}

// Hands both messages to the query in one call, the preface as a plain send and the data as the
// transfer whose reply is returned. Both commands must therefore exist.
common::Result<Params> MCUSPI::SPITransferWithPreface(const Bytes& preface, const Bytes& data, std::uint64_t minclock,
                                                      std::uint64_t reqclock) {
  if (!spi_send_cmd_ || !spi_trans_cmd_) return common::Fail(errors::NewMCUError("SPI transfer is not configured"));
  return spi_trans_cmd_->SendWithPreface(*spi_send_cmd_, {msgproto::Value(oid_), msgproto::Value(preface)},
                                         {msgproto::Value(oid_), msgproto::Value(data)}, minclock, reqclock, true);
}

common::Result<std::shared_ptr<MCUSPI>> NewMCUSPIFromConfig(const configfile::ConfigWrapper& config, int mode,
                                                            const std::vector<SPIConfigOption>& options) {
  SPIConfig cfg;
  for (const auto& opt : options) opt(cfg);
  configfile::Printer& printer = *config.GetPrinter();
  pins::PrinterPins* pin_registry = TRY(LookupPinsForConfig(printer));
  const std::string cs_desc = TRY(config.Get(cfg.pinOption));
  // The chip select also decides which microcontroller the device is on, so it is looked up even
  // when it turns out to be "None".
  pins::PinParamsPtr cs = TRY(pin_registry->LookupPin(cs_desc, false, false, cfg.shareType));
  std::string cs_pin = cs->Pin;
  if (cs_pin == "None") {
    // Any number of devices may go without a chip select.
    pin_registry->ResetPinSharing(*cs);
    // The empty name makes NewOnBackend record the device without a chip select.
    cs_pin.clear();
  }
  Backend backend = TRY(BackendFromChip(cs->Chip));
  const int speed = TRY(config.GetInt("spi_speed", configfile::Default(cfg.defaultSpeed), configfile::Min(100000)));
  std::vector<std::string> sw_pins;
  std::string bus;
  if (config.GetFileConfig().HasOption(config.GetName(), "spi_software_sclk_pin")) {
    // This order must match the indexes NewOnBackend uses for the pins.
    for (const char* option : {"spi_software_miso_pin", "spi_software_mosi_pin", "spi_software_sclk_pin"}) {
      const std::string desc = TRY(config.Get(option));
      // Devices on one software bus share its pins.
      pins::PinParamsPtr p = TRY(pin_registry->LookupPin(desc, false, false, value::Value(option)));
      // Chips are compared by identity: the software pins have to sit on the very chip the chip
      // select came from.
      if (p->Chip != cs->Chip) {
        return common::Fail(pins::NewPinError("%s: spi pins must be on same mcu", config.GetName()));
      }
      sw_pins.push_back(p->Pin);
    }
  } else {
    bus = TRY(GetStringOptional(config, "spi_bus")).value_or("");
  }
  return MCUSPI::NewOnBackend(std::move(backend), bus, cs_pin, mode, speed, sw_pins, cfg.csActiveHigh);
}

}  // namespace zelto::extras::bus
