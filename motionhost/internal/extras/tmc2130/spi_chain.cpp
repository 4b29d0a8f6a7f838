/*
 * Reads and writes driver registers over SPI, for one driver alone or several daisy-chained on one
 * chip select. LookupTMCSPIChain finds or creates the chain and the driver's position; MCUTMCSPI
 * then turns register names into addresses and calls RegRead or RegWrite while holding the chain's
 * mutex. A message spans the whole chain: Message fills the driver's slot, and Slot cuts the
 * answer from the same place. Answers arrive one message late, so a read sends twice and a write
 * is followed by an empty message. When no chip answers, reads give zeros and writes report the
 * value sent.
 */
#include "motionhost/internal/extras/tmc2130/spi_chain.h"

#include <algorithm>
#include <variant>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/util/util.h"

namespace zelto::extras::tmc2130 {

using configfile::Max;
using configfile::Min;

namespace {

// One address or status byte followed by four data bytes.
constexpr int kDatagramLen = 5;
constexpr int kDefaultSpeed = 4000000;
// Given both to the SPI setup and to the cs_pin lookup, so that drivers of one chain can name the
// same pin.
const char* const kShareType = "tmc_spi_cs";

// Forwards each call unchanged to the real bus, whose ownership it shares.
class MCUSPIBus final : public SPIBus {
 public:
  explicit MCUSPIBus(std::shared_ptr<bus::MCUSPI> spi) : spi_(std::move(spi)) {}
  mcu::MCU* GetMcu() const override { return spi_->GetMcu(); }
  void SPISend(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) override {
    spi_->SPISend(data, minclock, reqclock);
  }
  common::Result<bus::Params> SPITransfer(const bus::Bytes& data, std::uint64_t minclock,
                                          std::uint64_t reqclock) override {
    return spi_->SPITransfer(data, minclock, reqclock);
  }
  common::Result<bus::Params> SPITransferWithPreface(const bus::Bytes& preface, const bus::Bytes& data,
                                                     std::uint64_t minclock, std::uint64_t reqclock) override {
    return spi_->SPITransferWithPreface(preface, data, minclock, reqclock);
  }

 private:
  std::shared_ptr<bus::MCUSPI> spi_;
};

// The caller guarantees four bytes from `at` on; the five-byte result of Slot does so for at = 1.
std::uint32_t BigEndian32(const bus::Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Gets or creates the registry. It is kept as a printer object, so drivers configured one after
// another find the same chains.
common::Result<std::shared_ptr<SPIChainRegistry>> LookupRegistry(printer::Printer& printer) {
  auto as_registry = [](const configfile::ObjectPtr& obj) -> common::Result<std::shared_ptr<SPIChainRegistry>> {
    auto r = std::dynamic_pointer_cast<SPIChainRegistry>(obj);
    if (!r) return common::Fail(errors::NewConfigError("Internal error: tmc_spi_chain object has wrong type"));
    return r;
  };
  if (auto obj = printer.LookupObjectDefault("tmc_spi_chain", nullptr)) return as_registry(obj);
  auto created = std::make_shared<SPIChainRegistry>();
  // If adding fails, an object already registered under the name is used; if there is none, the
  // error of the add is returned.
  if (auto st = printer.AddObject("tmc_spi_chain", created); !st) {
    auto again = printer.LookupObject("tmc_spi_chain");
    if (!again) return common::Fail(st.error());
    return as_registry(*again);
  }
  return created;
}

// Returns the printer, on which the registry is looked up, not the registry itself. A null printer
// fails the cast too and gives the error.
common::Result<printer::Printer*> RegistryOf(const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer object has wrong type"));
  return printer;
}

}  // namespace

std::shared_ptr<SPIBus> WrapMCUSPI(std::shared_ptr<bus::MCUSPI> spi) {
  return std::make_shared<MCUSPIBus>(std::move(spi));
}

// A missing response, or one of another kind, becomes an empty list, which Slot then rejects as
// too short.
bus::Bytes ResponseBytes(const bus::Params& params) {
  auto it = params.find("response");
  if (it == params.end()) return {};
  if (it->second.IsBytes()) return it->second.ByteList();
  if (it->second.IsText()) return bus::Bytes(it->second.Text().begin(), it->second.Text().end());
  return {};
}

// Takes a floating or an integer time; a missing or other value becomes 0.
double ReceiveTime(const bus::Params& params) {
  auto it = params.find("#receive_time");
  if (it == params.end()) return 0.;
  if (const double* d = std::get_if<double>(&it->second.v)) return *d;
  std::int64_t i = 0;
  return msgproto::IntegerValue(it->second, &i) ? static_cast<double>(i) : 0.;
}

// Gives 0, the clock that reads also pass, when there is no print time or no microcontroller.
std::uint64_t WriteClock(mcu::MCU* mcu, std::optional<double> print_time) {
  if (!print_time || mcu == nullptr) return 0;
  // On the calculator's simulated microcontroller this is the print time in
  // microseconds, truncated.
  return mcu->PrintTimeToClock(*print_time);
}

// The mere presence of "debugoutput" counts, whatever its value, while "time_calculator" has to be
// truthy.
bool NoChipAnswers(const configfile::Printer& printer) {
  const value::Map& args = printer.GetStartArgs();
  const value::Value* tc = args.Find("time_calculator");
  return args.Find("debugoutput") != nullptr || (tc != nullptr && util::Truthy(*tc));
}

// ---- Chain -------------------------------------------------------------------------------

common::Result<std::shared_ptr<MCUTMCSPIChain>> MCUTMCSPIChain::New(const configfile::ConfigWrapper& config,
                                                                    int chain_len) {
  printer::Printer* printer = TRY(RegistryOf(config));
  std::vector<bus::SPIConfigOption> options = {bus::SPIDefaultSpeed(kDefaultSpeed)};
  // Only a real chain shares its chip select; a single driver asks for the pin without a share
  // type.
  if (chain_len >= 2) options.push_back(bus::SPIShareType(value::Value(kShareType)));
  auto spi = TRY(bus::NewMCUSPIFromConfig(config, 3, options));
  return std::make_shared<MCUTMCSPIChain>(chain_len, printer->GetReactor()->NewMutex(), WrapMCUSPI(std::move(spi)),
                                          NoChipAnswers(*printer));
}

// The bytes sent first travel furthest, so the last position comes first: in a chain of 3,
// position 1 starts at byte (3 - 1) * 5 = 10 of 15 and position 3 at byte 0. The other slots stay
// zero, which lacks the write bit and so changes no register there. The position must lie in 1 to
// chain_len_, or the copy would leave the buffer.
bus::Bytes MCUTMCSPIChain::Message(const bus::Bytes& datagram, int position) const {
  bus::Bytes msg(static_cast<std::size_t>(chain_len_ * kDatagramLen), 0);
  std::copy(datagram.begin(), datagram.end(), msg.begin() + (chain_len_ - position) * kDatagramLen);
  return msg;
}

// Uses the same offset as Message. In a chain of 3, position 1 needs a reply of 15 bytes, while
// position 3 is content with 5.
common::Result<bus::Bytes> MCUTMCSPIChain::Slot(const bus::Params& reply, int position) const {
  const bus::Bytes response = ResponseBytes(reply);
  const std::size_t at = static_cast<std::size_t>((chain_len_ - position) * kDatagramLen);
  if (response.size() < at + kDatagramLen) {
    return common::Fail(errors::NewCommandError("TMC SPI response is too short"));
  }
  return bus::Bytes(response.begin() + static_cast<std::ptrdiff_t>(at),
                    response.begin() + static_cast<std::ptrdiff_t>(at + kDatagramLen));
}

// The caller must hold the chain's mutex: another driver's message between the two would replace
// the awaited reply.
common::Result<value::Map> MCUTMCSPIChain::RegRead(std::uint8_t address, int position) {
  const bus::Bytes msg = Message({address, 0, 0, 0, 0}, position);
  // The first message selects the register; the reply to the second carries it.
  spi_->SPISend(msg, 0, 0);
  if (no_replies_) {
    return value::Map{{"spi_status", std::int64_t{0}}, {"data", std::int64_t{0}}, {"#receive_time", 0.}};
  }
  const bus::Params reply = TRY(spi_->SPITransfer(msg, 0, 0));
  const bus::Bytes slot = TRY(Slot(reply, position));
  // The slot starts with the status byte; the register value follows from byte 1.
  return value::Map{{"spi_status", static_cast<std::int64_t>(slot[0])},
                    {"data", static_cast<std::int64_t>(BigEndian32(slot, 1))},
                    {"#receive_time", ReceiveTime(reply)}};
}

// Bit 7 of the address marks a write, so address 0x6C goes out as 0xEC, followed by the value with
// its highest byte first. The result is what the chip reports back, for the caller to compare. The
// mutex must be held, as for RegRead.
common::Result<std::uint32_t> MCUTMCSPIChain::RegWrite(std::uint8_t address, std::uint32_t value, int position,
                                                       std::optional<double> print_time) {
  const std::uint64_t minclock = WriteClock(GetMcu(), print_time);
  const bus::Bytes msg =
      Message({static_cast<std::uint8_t>(address | 0x80), static_cast<std::uint8_t>(value >> 24),
               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(value)},
              position);
  if (no_replies_) {
    spi_->SPISend(msg, minclock, 0);
    // Echoes the value, so the comparison in SetRegister succeeds on the first attempt.
    return value;
  }
  // The write goes out as the preface; the all-zero message after it only clocks out the chip's
  // reply.
  const bus::Params reply = TRY(spi_->SPITransferWithPreface(msg, Message({0, 0, 0, 0, 0}, position), minclock, 0));
  const bus::Bytes slot = TRY(Slot(reply, position));
  return BigEndian32(slot, 1);
}

// Two drivers in one slot would read and write the same chip, so a second claim is a configuration
// error.
common::Status MCUTMCSPIChain::TakePosition(int position) {
  if (std::find(taken_positions_.begin(), taken_positions_.end(), position) != taken_positions_.end()) {
    return common::Fail(errors::NewConfigError("TMC SPI chain can not have duplicate position"));
  }
  taken_positions_.push_back(position);
  return common::Ok();
}

common::Result<std::pair<std::shared_ptr<MCUTMCSPIChain>, int>> LookupTMCSPIChain(
    const configfile::ConfigWrapper& config) {
  // Without "chain_length" the driver gets a chain of its own, with length and position 1, that
  // never enters the registry.
  if (!config.GetFileConfig().HasOption(config.GetName(), "chain_length")) {
    return std::make_pair(TRY(MCUTMCSPIChain::New(config, 1)), 1);
  }
  const int chain_len = TRY(config.GetInt("chain_length", Min(2)));
  printer::Printer* printer = TRY(RegistryOf(config));
  pins::PrinterPins* pin_registry = TRY(output_common::LookupPins(*printer));
  pins::PinParamsPtr cs = TRY(pin_registry->LookupPin(TRY(config.Get("cs_pin")), false, false, value::Value(kShareType)));
  auto registry = TRY(LookupRegistry(*printer));
  // Chains are keyed by chip and pin name. Indexing inserts an empty entry for a new key, which is
  // why a failed creation below erases it again. The first driver of a chain supplies its SPI
  // settings; later ones reuse them.
  auto& chain = registry->chains[cs->ChipName + ":" + cs->Pin];
  if (!chain) {
    auto created = MCUTMCSPIChain::New(config, chain_len);
    if (!created) {
      registry->chains.erase(cs->ChipName + ":" + cs->Pin);
      return common::Fail(created.error());
    }
    chain = *created;
  }
  // Trivially true for the driver that created the chain; it catches a later one whose
  // "chain_length" differs, since offsets in the messages depend on that length.
  if (chain->Length() != chain_len) {
    return common::Fail(errors::NewConfigError("TMC SPI chain must have same length"));
  }
  const int position = TRY(config.GetInt("chain_position", Min(1), Max(chain_len)));
  RETURN_IF_ERROR(chain->TakePosition(position));
  return std::make_pair(chain, position);
}

// ---- Transport ---------------------------------------------------------------------------

common::Result<std::shared_ptr<MCUTMCSPI>> MCUTMCSPI::New(const configfile::ConfigWrapper& config,
                                                          tmc::RegisterMap name_to_reg, tmc::FieldHelper fields,
                                                          double tmc_frequency) {
  auto [chain, position] = TRY(LookupTMCSPIChain(config));
  return std::make_shared<MCUTMCSPI>(tmc::ShortName(config.GetName()), std::move(chain), position,
                                     std::move(name_to_reg), std::move(fields), tmc_frequency);
}

common::Result<std::uint8_t> MCUTMCSPI::Address(const std::string& reg) const {
  auto it = name_to_reg_.find(reg);
  if (it == name_to_reg_.end()) return common::Fail(errors::NewConfigError("Unknown register name '%s'", reg));
  return it->second;
}

common::Result<value::Map> MCUTMCSPI::GetRegisterRaw(const std::string& reg) {
  const std::uint8_t address = TRY(Address(reg));
  // Held until the return, so both messages of the read stay together on the bus.
  HeldMutex lock(chain_->Mutex());
  return chain_->RegRead(address, position_);
}

common::Result<std::uint32_t> MCUTMCSPI::GetRegister(const std::string& reg) {
  const value::Map raw = TRY(GetRegisterRaw(reg));
  const value::Value* data = raw.Find("data");
  // A missing or non-numeric value reads as 0 and not as an error.
  if (data == nullptr || !data->IsNumber()) return std::uint32_t{0};
  return static_cast<std::uint32_t>(data->IsInt() ? data->AsInt() : static_cast<std::int64_t>(data->AsDouble()));
}

common::Status MCUTMCSPI::SetRegister(const std::string& reg, std::uint32_t value, std::optional<double> print_time) {
  const std::uint8_t address = TRY(Address(reg));
  // Taken once for all attempts, so no other driver on the chain gets between a write and its
  // reply, or between two attempts.
  HeldMutex lock(chain_->Mutex());
  // A chip that missed the write reads back something else; try again a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Only a mismatch leads to another attempt; a transport error or a short reply returns at
    // once.
    const std::uint32_t read_back = TRY(chain_->RegWrite(address, value, position_, print_time));
    if (read_back == value) return common::Ok();
  }
  return common::Fail(errors::NewCommandError("Unable to write tmc spi '%s' register %s", name_, reg));
}

}  // namespace zelto::extras::tmc2130
