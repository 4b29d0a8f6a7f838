// Register access to the TMC drivers that speak 40-bit SPI datagrams (TMC2130, TMC5160,
// TMC2240 on SPI). Drivers wired as a daisy chain behind one chip select share one SPI
// device: every message is five bytes per driver, and a driver at position p of a
// chain of length L owns the five bytes at offset (L - p) * 5 of the message and of
// the reply. Chains whose sections declare `chain_length` live in the printer object
// "tmc_spi_chain"; a driver alone has a chain of its own.
//
// Everything runs on the reactor. A chain's reactor mutex keeps the two messages of a
// read, and all attempts of a write, of one driver together.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/tmc/interfaces.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::tmc2130 {

// What a TMC transport needs of its SPI device: the board's device, or a scripted chip
// in tests.
class SPIBus {
 public:
  virtual ~SPIBus() = default;
  virtual mcu::MCU* GetMcu() const = 0;
  virtual void SPISend(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) = 0;
  virtual common::Result<bus::Params> SPITransfer(const bus::Bytes& data, std::uint64_t minclock,
                                                  std::uint64_t reqclock) = 0;
  virtual common::Result<bus::Params> SPITransferWithPreface(const bus::Bytes& preface, const bus::Bytes& data,
                                                             std::uint64_t minclock, std::uint64_t reqclock) = 0;
};
std::shared_ptr<SPIBus> WrapMCUSPI(std::shared_ptr<bus::MCUSPI> spi);

// The bytes clocked in ("response" as bytes, or a text taken as its bytes; anything
// else is empty).
bus::Bytes ResponseBytes(const bus::Params& params);
// "#receive_time" of a reply as a float (0 when absent).
double ReceiveTime(const bus::Params& params);
// The clock of a scheduled register write: 0 without a print time; on the print-time
// calculator's microcontroller the print time in its microsecond ticks.
std::uint64_t WriteClock(mcu::MCU* mcu, std::optional<double> print_time);
// Nothing answers: the microcontroller output goes to a file, or the host estimates
// print times.
bool NoChipAnswers(const configfile::Printer& printer);

// Holds a reactor mutex for one scope.
class HeldMutex {
 public:
  explicit HeldMutex(const reactor::MutexPtr& m) : m_(m) { m_->Lock(); }
  ~HeldMutex() { m_->Unlock(); }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

 private:
  const reactor::MutexPtr& m_;
};

class MCUTMCSPIChain {
 public:
  // The SPI device from the section (mode 3, 4 MHz by default; the chip select shared
  // by the chain when it has two or more drivers).
  static common::Result<std::shared_ptr<MCUTMCSPIChain>> New(const configfile::ConfigWrapper& config,
                                                             int chain_len);
  MCUTMCSPIChain(int chain_len, reactor::MutexPtr mutex, std::shared_ptr<SPIBus> spi, bool no_replies)
      : chain_len_(chain_len), mutex_(std::move(mutex)), spi_(std::move(spi)), no_replies_(no_replies) {}

  // {"spi_status", "data", "#receive_time"} of the register at `address`.
  common::Result<value::Map> RegRead(std::uint8_t address, int position);
  // Writes the register and returns what the chip reads back of it.
  common::Result<std::uint32_t> RegWrite(std::uint8_t address, std::uint32_t value, int position,
                                         std::optional<double> print_time);
  mcu::MCU* GetMcu() const { return spi_->GetMcu(); }
  int Length() const { return chain_len_; }
  const reactor::MutexPtr& Mutex() const { return mutex_; }
  // Gives out a position once; the configuration error "TMC SPI chain can not have
  // duplicate position" for a taken one.
  common::Status TakePosition(int position);

 private:
  // The chain message carrying `datagram` in the slot of `position`.
  bus::Bytes Message(const bus::Bytes& datagram, int position) const;
  // The driver's five bytes of a reply.
  common::Result<bus::Bytes> Slot(const bus::Params& reply, int position) const;

  int chain_len_;
  reactor::MutexPtr mutex_;
  std::shared_ptr<SPIBus> spi_;
  bool no_replies_;
  std::vector<int> taken_positions_;
};

// The printer object "tmc_spi_chain": chains by chip-select key ("chip:pin").
class SPIChainRegistry final : public configfile::PrinterObject {
 public:
  std::map<std::string, std::shared_ptr<MCUTMCSPIChain>> chains;
};

// The chain and position of a driver section: its own chain of one without
// `chain_length`, else the chain of its chip select.
common::Result<std::pair<std::shared_ptr<MCUTMCSPIChain>, int>> LookupTMCSPIChain(
    const configfile::ConfigWrapper& config);

class MCUTMCSPI final : public tmc::MCUTMC {
 public:
  static common::Result<std::shared_ptr<MCUTMCSPI>> New(const configfile::ConfigWrapper& config,
                                                        tmc::RegisterMap name_to_reg, tmc::FieldHelper fields,
                                                        double tmc_frequency);
  MCUTMCSPI(std::string name, std::shared_ptr<MCUTMCSPIChain> chain, int position, tmc::RegisterMap name_to_reg,
            tmc::FieldHelper fields, double tmc_frequency)
      : name_(std::move(name)), chain_(std::move(chain)), position_(position), name_to_reg_(std::move(name_to_reg)),
        fields_(std::move(fields)), tmc_frequency_(tmc_frequency) {}

  tmc::FieldHelper& GetFields() override { return fields_; }
  mcu::MCU* GetMCU() const override { return chain_->GetMcu(); }
  common::Result<std::uint32_t> GetRegister(const std::string& reg) override;
  common::Result<value::Map> GetRegisterRaw(const std::string& reg) override;
  std::optional<double> GetTMCFrequency() const override { return tmc_frequency_; }
  const tmc::RegisterMap& NameToReg() const override { return name_to_reg_; }
  common::Status SetRegister(const std::string& reg, std::uint32_t value,
                             std::optional<double> print_time = std::nullopt) override;
  const std::shared_ptr<MCUTMCSPIChain>& Chain() const { return chain_; }
  int Position() const { return position_; }

 private:
  common::Result<std::uint8_t> Address(const std::string& reg) const;

  std::string name_;
  std::shared_ptr<MCUTMCSPIChain> chain_;
  int position_;
  tmc::RegisterMap name_to_reg_;
  tmc::FieldHelper fields_;
  double tmc_frequency_;
};

}  // namespace zelto::extras::tmc2130
