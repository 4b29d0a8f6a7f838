/*
 * Talks to TMC drivers over a one-wire or two-wire serial line that the microcontroller drives by
 * bit-banging. Register requests are framed into raw line bits here, and replies are checked by
 * encoding the expected answer again and comparing. Config sections that name the same pin share
 * one line object, told apart by address and by the levels of optional select pins. One mutex per
 * microcontroller covers a whole exchange, so the code that sets select pins and sends messages
 * relies on the caller holding it. Writes get no answer, so they are confirmed through the chip's
 * IFCNT counter.
 */
#include "motionhost/internal/extras/tmc_uart/tmc_uart.h"

#include <sstream>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/util/util.h"

namespace zelto::extras::tmc_uart {

using configfile::Default;
using configfile::Max;
using configfile::Min;

// CRC-8 with polynomial 0x07, fed with the lowest bit of each byte first while the CRC itself
// shifts left. The single byte 0x01 gives 0x89, and empty input gives 0.
std::uint8_t CalcCRC8(const std::vector<std::uint8_t>& data) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : data) {
    for (int i = 0; i < 8; ++i) {
      const bool bit = (b >> i) & 1;
      // The incoming bit is compared with the bit about to leave at the top; when they differ, the
      // polynomial is applied.
      crc = (bit != static_cast<bool>(crc >> 7)) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07)
                                                  : static_cast<std::uint8_t>(crc << 1);
    }
  }
  return crc;
}

std::vector<std::uint8_t> AddSerialBits(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t d : data) {
    // Makes ten line bits of a byte: a 0 start bit at the bottom, the data with its lowest bit
    // first, and a 1 stop bit on top. 0x05 becomes 0x20A, which goes out as 0x0A and 0x02. At most
    // six bits are left over from the byte before, so 16 of the 32 bits are ever in use.
    acc |= ((static_cast<std::uint32_t>(d) << 1) | 0x200) << bits;
    bits += 10;
    while (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  }
  // Flushes the leftover bits with zeros above them. Messages of four or eight bytes come to 40 or
  // 80 bits and leave no rest.
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc & 0xFF));
  return out;
}

std::vector<std::uint8_t> EncodeRead(std::uint8_t sync, std::uint8_t addr, std::uint8_t reg) {
  std::vector<std::uint8_t> msg = {sync, addr, reg};
  // The checksum covers the plain bytes and must be added before the framing. The four bytes
  // become five on the line.
  msg.push_back(CalcCRC8(msg));
  return AddSerialBits(msg);
}

std::vector<std::uint8_t> EncodeWrite(std::uint8_t sync, std::uint8_t addr, std::uint8_t reg, std::uint32_t value) {
  // The value goes out with its highest byte first. With the checksum these are eight bytes, ten
  // once framed.
  std::vector<std::uint8_t> msg = {sync,
                                   addr,
                                   reg,
                                   static_cast<std::uint8_t>(value >> 24),
                                   static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value)};
  msg.push_back(CalcCRC8(msg));
  return AddSerialBits(msg);
}

// Reads eight bits from any bit position, lowest first, undoing the packing of AddSerialBits.
// Positions past the end of the data count as 0.
std::uint8_t ExtractBits(const std::vector<std::uint8_t>& data, int pos) {
  std::uint8_t out = 0;
  for (int i = 0; i < 8; ++i) {
    const int k = pos + i;
    const std::size_t byte = static_cast<std::size_t>(k / 8);
    if (byte < data.size() && ((data[byte] >> (k % 8)) & 1)) out |= static_cast<std::uint8_t>(1 << i);
  }
  return out;
}

// Returns the value of a reply, or nothing if the reply is damaged, so the caller can try again.
std::optional<std::uint32_t> DecodeRead(std::uint8_t reg, const std::vector<std::uint8_t>& data) {
  // A reply has eight bytes, so 80 line bits or ten packed bytes.
  if (data.size() != 10) return std::nullopt;
  // The value starts at the fourth byte, whose ten bits begin at position 30. Skipping the start
  // bit gives 31, and the following bytes lie ten bits apart.
  const std::uint32_t value = static_cast<std::uint32_t>(ExtractBits(data, 31)) << 24 |
                              static_cast<std::uint32_t>(ExtractBits(data, 41)) << 16 |
                              static_cast<std::uint32_t>(ExtractBits(data, 51)) << 8 | ExtractBits(data, 61);
  // One comparison checks the sync byte, the master address, the register, the CRC
  // and every start and stop bit.
  if (EncodeWrite(0x05, 0xFF, reg, value) != data) return std::nullopt;
  return value;
}

namespace {
// Gives constants a text form whichever way they were delivered, so the name check in BuildConfig
// can treat them alike.
std::string ConstantText(const msgproto::Value& v) {
  if (v.IsText()) return v.Text();
  if (v.IsBytes()) return std::string(v.ByteList().begin(), v.ByteList().end());
  return msgproto::RenderPlain(v);
}
}  // namespace

common::Result<std::shared_ptr<MCUAnalogMux>> MCUAnalogMux::New(mcu::MCU& mcu,
                                                                 std::shared_ptr<chelper::CommandQueue> cq,
                                                                 const std::vector<std::string>& select_pins) {
  auto mux = std::make_shared<MCUAnalogMux>();
  mux->mcu_ = &mcu;
  mux->cmd_queue_ = std::move(cq);
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*mcu.GetPrinter()));
  for (const auto& desc : select_pins) {
    auto params = TRY(pins->LookupPin(desc, true, false));
    const int oid = mcu.CreateOid();
    mux->oids_.push_back(oid);
    mux->pins_.push_back(params->Pin);
    // -1 marks a level not yet known. It differs from both 0 and 1, so the first Activate treats
    // each pin as changed.
    mux->pin_values_.push_back(-1);
    mcu.AddConfigCmd(common::Sprintf("config_digital_out oid=%d pin=%s value=0 default_value=0 max_duration=0", oid,
                                     params->Pin));
  }
  // The callback holds a weak pointer, so it does not keep the mux alive and does nothing if setup
  // failed and the mux is gone.
  std::weak_ptr<MCUAnalogMux> weak = mux;
  mcu.RegisterConfigCallback([weak]() -> common::Status {
    auto self = weak.lock();
    if (!self) return common::Ok();
    self->update_pin_cmd_ = TRY(self->mcu_->LookupCommand("update_digital_out oid=%c value=%c", self->cmd_queue_));
    return common::Ok();
  });
  return mux;
}

// Turns a section's select pins into the levels that choose its chip, after checking that they are
// the very pins this mux drives, in the same order.
common::Result<std::vector<bool>> MCUAnalogMux::GetInstanceID(const std::vector<std::string>& select_pins) const {
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*mcu_->GetPrinter()));
  std::vector<bool> id;
  for (const auto& desc : select_pins) {
    auto params = TRY(pins->ParsePin(desc, true, false));
    if (params->Chip != static_cast<pins::Chip*>(mcu_)) {
      return common::Fail(errors::NewConfigError("TMC mux pins must be on the same mcu"));
    }
    // A plain pin gives true, so Activate drives it to 1; an inverted pin gives false. Sections
    // sharing the line differ in just this polarity.
    id.push_back(params->Invert == 0);
    // The size test comes first and keeps the index in range when more pins are given than the mux
    // has.
    if (id.size() > pins_.size() || params->Pin != pins_[id.size() - 1]) {
      return common::Fail(errors::NewConfigError("All TMC mux instances must use identical pins"));
    }
  }
  // The loop catches extra and differing pins; this catches a list that is too short.
  if (id.size() != pins_.size()) {
    return common::Fail(errors::NewConfigError("All TMC mux instances must use identical pins"));
  }
  return id;
}

// Sets the select pins for the chip about to be addressed. The caller must hold the line's mutex
// until its message is sent, or another driver could switch the pins in between.
void MCUAnalogMux::Activate(const std::vector<bool>& instance_id) {
  for (std::size_t i = 0; i < pins_.size(); ++i) {
    const int want = i < instance_id.size() && instance_id[i] ? 1 : 0;
    // A pin already at its level costs no command, so repeated access to one chip sends no pin
    // updates.
    if (want == pin_values_[i]) continue;
    if (update_pin_cmd_) update_pin_cmd_->Send({msgproto::Value(oids_[i]), msgproto::Value(want)});
    pin_values_[i] = want;
  }
}

// Runs as a config callback, registered in LookupLine, and sets the command that RegRead and
// RegWrite need. Until then both return an error.
common::Status MCUTMCUartBitbang::BuildConfig() {
  int baud = 40000;
  const auto consts = mcu_->GetConstants();
  if (auto it = consts.find("MCU"); it != consts.end()) {
    const std::string name = ConstantText(it->second);
    // These 8-bit controllers get the lower rate; a missing MCU constant leaves the default of
    // 40000.
    if (name.starts_with("atmega") || name.starts_with("at90usb")) baud = 9000;
  }
  // Length of one line bit in the controller's clock ticks. At 40000 baud a bit lasts 25 us, about
  // 1600 ticks of a 64 MHz clock.
  const std::uint64_t bit_ticks = mcu_->SecondsToClock(1. / baud);
  mcu_->AddConfigCmd(common::Sprintf("config_tmcuart oid=%d rx_pin=%s pull_up=%d tx_pin=%s bit_time=%d", oid_,
                                     rx_pin_, pullup_, tx_pin_, bit_ticks));
  send_cmd_ = TRY(mcu_->LookupQueryCommand("tmcuart_send oid=%c write=%*s read=%c",
                                           "tmcuart_response oid=%c read=%*s", oid_, cmd_queue_, true));
  return common::Ok();
}

// Admits one more driver to this line and returns its select levels, which are empty when the line
// has no mux.
common::Result<std::vector<bool>> MCUTMCUartBitbang::RegisterInstance(const std::string& rx_pin,
                                                                      const std::string& tx_pin,
                                                                      const std::vector<std::string>& select_pins,
                                                                      int addr) {
  // The last test makes sure that either all sections on the line use select pins or none does.
  if (rx_pin != rx_pin_ || tx_pin != tx_pin_ || select_pins.empty() != (analog_mux_ == nullptr)) {
    return common::Fail(errors::NewConfigError("Shared TMC uarts must use the same pins"));
  }
  std::vector<bool> id;
  if (analog_mux_) id = TRY(analog_mux_->GetInstanceID(select_pins));
  std::string key;
  // The key joins levels and address: high, low and address 3 give "1,0,3". Two chips may
  // therefore share an address if their levels differ.
  for (bool b : id) key += b ? "1," : "0,";
  key += std::to_string(addr);
  if (instances_.contains(key)) {
    return common::Fail(errors::NewConfigError("Shared TMC uarts need unique address or select_pins polarity"));
  }
  instances_.insert(key);
  return id;
}

// Reads one register. A damaged reply is a success whose "data" is null, while a failed exchange
// with the controller is an error; ReadLocked retries the first and passes on the second.
common::Result<value::Map> MCUTMCUartBitbang::RegRead(const std::vector<bool>& instance_id, std::uint8_t addr,
                                                      std::uint8_t reg) {
  if (analog_mux_) analog_mux_->Activate(instance_id);
  const auto msg = EncodeRead(0xF5, addr, reg);
  if (!send_cmd_) return common::Fail(errors::NewMCUError("TMC uart is not configured"));
  // The last value asks for ten packed bytes back, the length DecodeRead insists on.
  auto params = TRY(send_cmd_->Send({msgproto::Value(oid_), msgproto::Value(msg), msgproto::Value(10)}, 0, 0, true));
  std::vector<std::uint8_t> data;
  if (auto it = params.find("read"); it != params.end()) {
    if (it->second.IsBytes()) {
      data = it->second.ByteList();
    } else if (it->second.IsText()) {
      data.assign(it->second.Text().begin(), it->second.Text().end());
    }
  }
  value::Map out;
  auto v = DecodeRead(reg, data);
  out.Set("data", v ? value::Value(static_cast<std::int64_t>(*v)) : value::Value());
  double receive_time = 0.;
  if (auto it = params.find("#receive_time"); it != params.end() && std::holds_alternative<double>(it->second.v)) {
    receive_time = std::get<double>(it->second.v);
  }
  out.Set("#receive_time", receive_time);
  return out;
}

common::Status MCUTMCUartBitbang::RegWrite(const std::vector<bool>& instance_id, std::uint8_t addr, std::uint8_t reg,
                                           std::uint32_t value, std::optional<double> print_time) {
  // Without a print time the clock is 0, which sets no earliest time for the message.
  const std::uint64_t minclock = print_time ? mcu_->PrintTimeToClock(*print_time) : 0;
  if (analog_mux_) analog_mux_->Activate(instance_id);
  // The top bit of the register byte marks a write, so 0x10 is sent as 0x90.
  const auto msg = EncodeWrite(0xF5, addr, reg | 0x80, value);
  if (!send_cmd_) return common::Fail(errors::NewMCUError("TMC uart is not configured"));
  // Asks for no reply bytes, as the chip does not answer a write. Success here says nothing about
  // whether the chip accepted it; SetRegister checks that.
  RETURN_IF_ERROR(send_cmd_->Send({msgproto::Value(oid_), msgproto::Value(msg), msgproto::Value(0)}, minclock, 0, true));
  return common::Ok();
}

// Finds the printer's single registry of lines, creating it for the first section that asks.
// Sections can share lines and mutexes because they all get this same object.
common::Result<std::shared_ptr<PrinterTMCUartMutexes>> PrinterTMCUartMutexes::Lookup(printer::Printer& printer) {
  auto obj = printer.LookupObjectDefault("tmc_uart", nullptr);
  if (!obj) {
    obj = std::make_shared<PrinterTMCUartMutexes>();
    RETURN_IF_ERROR(printer.AddObject("tmc_uart", obj));
  }
  auto m = std::dynamic_pointer_cast<PrinterTMCUartMutexes>(obj);
  if (!m) return common::Fail(errors::NewConfigError("Internal error: tmc_uart object has wrong type"));
  return m;
}

common::Result<PrinterTMCUartMutexes::Found> PrinterTMCUartMutexes::LookupLine(const configfile::ConfigWrapper& config,
                                                                               int max_addr) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer object has wrong type"));
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*printer));
  // The share name lets several sections claim the same pin for the same use.
  auto rx = TRY(pins->LookupPin(TRY(config.Get("uart_pin")), false, true, value::Value("tmc_uart_rx")));
  // Without tx_pin the line is a single wire, sent and received on the same pin.
  auto tx = rx;
  if (config.GetFileConfig().HasOption(config.GetName(), "tx_pin")) {
    tx = TRY(pins->LookupPin(TRY(config.Get("tx_pin")), false, false, value::Value("tmc_uart_tx")));
  }
  if (rx->Chip != tx->Chip) return common::Fail(pins::NewPinError("TMC uart rx and tx pins must be on the same mcu"));
  std::vector<std::string> select_pins;
  if (config.GetFileConfig().HasOption(config.GetName(), "select_pins")) select_pins = TRY(config.GetList("select_pins"));
  const int addr = TRY(config.GetInt("uart_address", Default(0), Min(0), Max(max_addr)));
  const std::string key = rx->ChipName + ":" + rx->Pin;
  // Indexing inserts an empty entry for a new pin, so the failure paths below erase it again
  // before they return.
  auto& line = uarts_[key];
  if (!line) {
    auto* mcu = dynamic_cast<mcu::MCU*>(rx->Chip);
    if (mcu == nullptr) {
      uarts_.erase(key);
      return common::Fail(pins::NewPinError("Internal error: uart pin chip has wrong type"));
    }
    auto created = std::make_shared<MCUTMCUartBitbang>();
    auto& mutex = mcu_to_mutex_[mcu->GetName()];
    // The mutex belongs to the controller and not to the line: all lines on one controller take
    // turns.
    if (!mutex) mutex = printer->GetReactor()->NewMutex();
    created->mcu_ = mcu;
    created->mutex_ = mutex;
    // The section that opens the line settles its pull-up, oid and command queue; later sections
    // reuse them.
    created->pullup_ = rx->Pullup;
    created->rx_pin_ = rx->Pin;
    created->tx_pin_ = tx->Pin;
    created->oid_ = mcu->CreateOid();
    created->cmd_queue_ = mcu->AllocCommandQueue();
    if (!select_pins.empty()) {
      // The mux gets the line's own command queue, so pin changes and uart messages travel on the
      // same one.
      auto mux = MCUAnalogMux::New(*mcu, created->cmd_queue_, select_pins);
      if (!mux) {
        uarts_.erase(key);
        return common::Fail(mux.error());
      }
      created->analog_mux_ = *mux;
    }
    std::weak_ptr<MCUTMCUartBitbang> weak = created;
    mcu->RegisterConfigCallback([weak]() -> common::Status {
      auto self = weak.lock();
      return self ? self->BuildConfig() : common::Ok();
    });
    // Stored once everything above has succeeded, so an entry in the map is a fully set up line.
    line = created;
  }
  auto id = TRY(line->RegisterInstance(rx->Pin, tx->Pin, select_pins, addr));
  return Found{line, std::move(id), addr};
}

common::Result<std::shared_ptr<MCUTMCUart>> MCUTMCUart::New(const configfile::ConfigWrapper& config,
                                                            tmc::RegisterMap name_to_reg, tmc::FieldHelper fields,
                                                            int max_addr, double tmc_frequency) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer object has wrong type"));
  std::shared_ptr<MCUTMCUart> u(new MCUTMCUart(std::move(name_to_reg), std::move(fields)));
  u->name_ = tmc::ShortName(config.GetName());
  u->tmc_frequency_ = tmc_frequency;
  // The start arguments stay the same for the whole run, so this is decided once.
  const value::Map& args = printer->GetStartArgs();
  const value::Value* tc = args.Find("time_calculator");
  // In these modes registers are not exchanged with a chip. The pins and the address are still
  // looked up below, so config errors are reported all the same.
  u->dummy_ = args.Find("debugoutput") != nullptr || (tc != nullptr && util::Truthy(*tc));
  auto registry = TRY(PrinterTMCUartMutexes::Lookup(*printer));
  auto found = TRY(registry->LookupLine(config, max_addr));
  u->line_ = found.line;
  u->instance_id_ = std::move(found.instance_id);
  u->addr_ = static_cast<std::uint8_t>(found.addr);
  return u;
}

// Reads a register for a caller that already holds the mutex, as SetRegister does for its counter
// checks.
common::Result<value::Map> MCUTMCUart::ReadLocked(const std::string& reg) {
  auto it = name_to_reg_.find(reg);
  if (it == name_to_reg_.end()) return common::Fail(errors::NewConfigError("Unknown register name '%s'", reg));
  // The answer has the same shape as a real one, with value 0, so callers need no special case.
  if (dummy_) return value::Map{{"data", value::Value(std::int64_t{0})}, {"#receive_time", 0.}};
  // Up to five tries, repeated when the reply was damaged. An error from RegRead itself leaves the
  // loop at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto raw = TRY(line_->RegRead(instance_id_, addr_, it->second));
    if (const auto* d = raw.Find("data"); d != nullptr && !d->IsNull()) return raw;
  }
  return common::Fail(errors::NewCommandError("Unable to read tmc uart '%s' register %s", name_, reg));
}

common::Result<value::Map> MCUTMCUart::GetRegisterRaw(const std::string& reg) {
  const auto& mutex = line_->GetMutex();
  mutex->Lock();
  // The result is kept until the mutex is released, so a failed read unlocks too. No early return
  // may be added between Lock and Unlock.
  auto r = ReadLocked(reg);
  mutex->Unlock();
  return r;
}

common::Result<std::uint32_t> MCUTMCUart::GetRegister(const std::string& reg) {
  auto raw = TRY(GetRegisterRaw(reg));
  const value::Value* d = raw.Find("data");
  // Anything that is not a number reads as 0.
  if (d == nullptr || !d->IsNumber()) return std::uint32_t{0};
  return static_cast<std::uint32_t>(d->IsInt() ? d->AsInt() : static_cast<std::int64_t>(d->AsDouble()));
}

// Writes a register and confirms it by the chip's count of accepted writes, repeating up to five
// times. The register map must contain IFCNT, since the check reads it by name.
common::Status MCUTMCUart::SetRegister(const std::string& reg, std::uint32_t value, std::optional<double> print_time) {
  auto it = name_to_reg_.find(reg);
  if (it == name_to_reg_.end()) return common::Fail(errors::NewConfigError("Unknown register name '%s'", reg));
  // This leaves before the mutex is taken and before any counter is read.
  if (dummy_) return common::Ok();
  const auto& mutex = line_->GetMutex();
  mutex->Lock();
  // One try: true if the counter moved by exactly one, false if the write was lost, an error if
  // the exchange failed. The macros in it return from the lambda alone, so the unlock below is
  // still reached.
  auto attempt_write = [&]() -> common::Result<bool> {
    auto read_ifcnt = [&]() -> common::Result<int> {
      // Uses ReadLocked because the mutex is held here; GetRegisterRaw would try to lock it again.
      auto raw = TRY(ReadLocked("IFCNT"));
      return static_cast<int>(raw.Find("data")->AsInt() & 0xFF);
    };
    // The counter is read up front just when it is unknown; later writes start from the last value
    // seen and save that read.
    if (!ifcnt_) ifcnt_ = TRY(read_ifcnt());
    const int before = *ifcnt_;
    RETURN_IF_ERROR(line_->RegWrite(instance_id_, addr_, it->second, value, print_time));
    ifcnt_ = TRY(read_ifcnt());
    // The counter has eight bits, so 255 must be followed by 0. After a lost write, say 7 and
    // still 7, the next try compares against the value just read.
    return *ifcnt_ == ((before + 1) & 0xFF);
  };
  // This message stands if all five tries end without the counter moving as expected.
  common::Status result = common::Fail(errors::NewCommandError("Unable to write tmc uart '%s' register %s", name_, reg));
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto ok = attempt_write();
    if (!ok) {
      result = common::Fail(ok.error());
      break;
    }
    if (*ok) {
      result = common::Ok();
      break;
    }
  }
  mutex->Unlock();
  return result;
}

}  // namespace zelto::extras::tmc_uart
