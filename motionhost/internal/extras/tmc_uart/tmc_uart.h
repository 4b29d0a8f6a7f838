// Register access to TMC drivers on a bit-banged single-wire (or two-wire) UART. The
// host builds the whole bit stream of each request datagram (start and stop bits, the
// CRC), the microcontroller clocks it out and samples the reply, and the host decodes
// and validates the sampled bits. Drivers on one line are told apart by their slave
// address and, optionally, by an analog multiplexer in front of the line.
//
// Everything runs on the reactor; one reactor mutex per microcontroller keeps the
// select pins, the request and the reply of one register access together.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/tmc/interfaces.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::extras::tmc_uart {

// The datagram layer, shared with the simulated board.
std::uint8_t CalcCRC8(const std::vector<std::uint8_t>& data);
// Start bit, eight data bits (least significant first), stop bit per byte, packed
// least significant bit first.
std::vector<std::uint8_t> AddSerialBits(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> EncodeRead(std::uint8_t sync, std::uint8_t addr, std::uint8_t reg);
std::vector<std::uint8_t> EncodeWrite(std::uint8_t sync, std::uint8_t addr, std::uint8_t reg, std::uint32_t value);
// The value of a sampled reply to a read of `reg`, or nothing when it is not a valid
// reply (length, sync, master address, register, CRC, start and stop bits).
std::optional<std::uint32_t> DecodeRead(std::uint8_t reg, const std::vector<std::uint8_t>& data);
// The bits of the stream starting at `pos` (least significant first).
std::uint8_t ExtractBits(const std::vector<std::uint8_t>& data, int pos);

class MCUAnalogMux {
 public:
  static common::Result<std::shared_ptr<MCUAnalogMux>> New(mcu::MCU& mcu, std::shared_ptr<chelper::CommandQueue> cq,
                                                           const std::vector<std::string>& select_pins);
  common::Result<std::vector<bool>> GetInstanceID(const std::vector<std::string>& select_pins) const;
  void Activate(const std::vector<bool>& instance_id);

 private:
  mcu::MCU* mcu_ = nullptr;
  std::shared_ptr<chelper::CommandQueue> cmd_queue_;
  std::vector<std::string> pins_;
  std::vector<int> oids_;
  std::vector<int> pin_values_;
  std::shared_ptr<serialhdl::CommandWrapper> update_pin_cmd_;
};

class MCUTMCUartBitbang : public std::enable_shared_from_this<MCUTMCUartBitbang> {
 public:
  mcu::MCU* GetMCU() const { return mcu_; }
  const reactor::MutexPtr& GetMutex() const { return mutex_; }
  common::Result<std::vector<bool>> RegisterInstance(const std::string& rx_pin, const std::string& tx_pin,
                                                     const std::vector<std::string>& select_pins, int addr);
  common::Result<value::Map> RegRead(const std::vector<bool>& instance_id, std::uint8_t addr, std::uint8_t reg);
  common::Status RegWrite(const std::vector<bool>& instance_id, std::uint8_t addr, std::uint8_t reg,
                          std::uint32_t value, std::optional<double> print_time);

 private:
  friend class PrinterTMCUartMutexes;
  common::Status BuildConfig();

  mcu::MCU* mcu_ = nullptr;
  reactor::MutexPtr mutex_;
  int pullup_ = 0;
  std::string rx_pin_, tx_pin_;
  int oid_ = 0;
  std::shared_ptr<chelper::CommandQueue> cmd_queue_;
  std::shared_ptr<MCUAnalogMux> analog_mux_;
  std::set<std::string> instances_;
  std::shared_ptr<serialhdl::CommandQueryWrapper> send_cmd_;
};

// The printer object "tmc_uart": the mutex of each microcontroller and the line of
// each receive pin.
class PrinterTMCUartMutexes final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<PrinterTMCUartMutexes>> Lookup(printer::Printer& printer);
  // The line of the section's pins (created on first use), with this driver's
  // instance id and address.
  struct Found {
    std::shared_ptr<MCUTMCUartBitbang> line;
    std::vector<bool> instance_id;
    int addr = 0;
  };
  common::Result<Found> LookupLine(const configfile::ConfigWrapper& config, int max_addr);

 private:
  std::map<std::string, reactor::MutexPtr> mcu_to_mutex_;
  std::map<std::string, std::shared_ptr<MCUTMCUartBitbang>> uarts_;
};

class MCUTMCUart final : public tmc::MCUTMC {
 public:
  static common::Result<std::shared_ptr<MCUTMCUart>> New(const configfile::ConfigWrapper& config,
                                                         tmc::RegisterMap name_to_reg, tmc::FieldHelper fields,
                                                         int max_addr, double tmc_frequency);

  tmc::FieldHelper& GetFields() override { return fields_; }
  mcu::MCU* GetMCU() const override { return line_->GetMCU(); }
  common::Result<std::uint32_t> GetRegister(const std::string& reg) override;
  common::Result<value::Map> GetRegisterRaw(const std::string& reg) override;
  std::optional<double> GetTMCFrequency() const override { return tmc_frequency_; }
  const tmc::RegisterMap& NameToReg() const override { return name_to_reg_; }
  common::Status SetRegister(const std::string& reg, std::uint32_t value,
                             std::optional<double> print_time = std::nullopt) override;

 private:
  MCUTMCUart(tmc::RegisterMap regs, tmc::FieldHelper fields) : name_to_reg_(std::move(regs)), fields_(std::move(fields)) {}
  // Under the line's mutex already.
  common::Result<value::Map> ReadLocked(const std::string& reg);

  std::string name_;
  tmc::RegisterMap name_to_reg_;
  tmc::FieldHelper fields_;
  std::optional<int> ifcnt_;
  std::vector<bool> instance_id_;
  std::uint8_t addr_ = 0;
  std::shared_ptr<MCUTMCUartBitbang> line_;
  double tmc_frequency_ = 0;
  // Started for output to a file or for a time estimate: no driver answers, reads
  // give 0 and writes go nowhere.
  bool dummy_ = false;
};

}  // namespace zelto::extras::tmc_uart
