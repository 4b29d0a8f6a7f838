// SPI and I2C devices on a microcontroller. A chip driver builds its device from its
// configuration section (chip select or I2C address, hardware bus or software pins,
// clock rate), and the device declares itself to the microcontroller during the
// configuration phase, picks the command variant the firmware offers and queues its
// messages on a command queue of its own.
//
// Devices reach their microcontroller through one narrow interface (`McuBackend`): an
// MCU object through `McuAdapter`, or any pin chip that offers the same operations
// itself. The configured bus name is checked against the firmware's dictionary, and the
// pins of a hardware bus are reserved for it, when the configuration is built.
//
// Everything runs on the reactor; the one exception is the handler of asynchronous I2C
// write replies, which runs on the link's receive task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/serialqueue.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::extras::bus {

using Args = serialhdl::Args;
using Bytes = msgproto::Bytes;
using Params = msgproto::Params;
using QueuePtr = std::shared_ptr<chelper::CommandQueue>;

// A command that is queued and not answered.
class CommandSender {
 public:
  virtual ~CommandSender() = default;
  virtual void Send(const Args& args, std::uint64_t minclock = 0, std::uint64_t reqclock = 0) = 0;
  // Queues the command and waits until the microcontroller acknowledged it.
  virtual void SendWaitAck(const Args& args, std::uint64_t minclock = 0, std::uint64_t reqclock = 0) = 0;
};

// A command whose response the caller waits for.
class CommandQuerier {
 public:
  virtual ~CommandQuerier() = default;
  virtual common::Result<Params> Send(const Args& args, std::uint64_t minclock, std::uint64_t reqclock,
                                      bool retry) = 0;
  // The preface goes out first, in the same exchange; the query's response is returned.
  virtual common::Result<Params> SendWithPreface(CommandSender& preface, const Args& preface_args, const Args& args,
                                                 std::uint64_t minclock, std::uint64_t reqclock, bool retry) = 0;
};

class CommandSenderAdapter final : public CommandSender {
 public:
  explicit CommandSenderAdapter(std::shared_ptr<serialhdl::CommandWrapper> cmd) : cmd_(std::move(cmd)) {}
  void Send(const Args& args, std::uint64_t minclock, std::uint64_t reqclock) override;
  void SendWaitAck(const Args& args, std::uint64_t minclock, std::uint64_t reqclock) override;
  const serialhdl::CommandWrapper& Wrapped() const { return *cmd_; }

 private:
  std::shared_ptr<serialhdl::CommandWrapper> cmd_;
};

class CommandQuerierAdapter final : public CommandQuerier {
 public:
  explicit CommandQuerierAdapter(std::shared_ptr<serialhdl::CommandQueryWrapper> cmd) : cmd_(std::move(cmd)) {}
  common::Result<Params> Send(const Args& args, std::uint64_t minclock, std::uint64_t reqclock, bool retry) override;
  // The MCU error "Internal error: preface command has wrong type" for a preface that
  // is not a CommandSenderAdapter; nothing is sent then.
  common::Result<Params> SendWithPreface(CommandSender& preface, const Args& preface_args, const Args& args,
                                         std::uint64_t minclock, std::uint64_t reqclock, bool retry) override;

 private:
  std::shared_ptr<serialhdl::CommandQueryWrapper> cmd_;
};

// What resolving a bus name needs of a microcontroller.
class BusMCU {
 public:
  virtual ~BusMCU() = default;
  virtual std::map<std::string, msgproto::Value> GetConstants() const = 0;
  virtual msgproto::Enumerations GetEnumerations() const = 0;
  virtual std::string GetName() const = 0;
  virtual configfile::Printer* GetPrinter() const = 0;
};

// What a bus device needs of whatever hosts it.
class McuBackend : public BusMCU {
 public:
  virtual void AddConfigCmd(const std::string& cmd, bool is_init = false, bool on_restart = false) = 0;
  virtual QueuePtr AllocCommandQueue() = 0;
  virtual int CreateOid() = 0;
  virtual bool IsFileOutput() const = 0;
  virtual common::Result<std::shared_ptr<CommandSender>> LookupCommand(std::string_view format,
                                                                      QueuePtr queue = nullptr) = 0;
  virtual common::Result<std::shared_ptr<CommandQuerier>> LookupQueryCommand(std::string_view format,
                                                                            std::string_view response, int oid,
                                                                            QueuePtr queue, bool is_async) = 0;
  virtual void RegisterConfigCallback(mcu::ConfigCallback callback) = 0;
  virtual std::shared_ptr<serialhdl::AsyncResponseWrapper> RegisterSerialResponse(
      serialhdl::ResponseCallback callback, const std::string& format, int oid = -1) = 0;
  virtual std::uint64_t SecondsToClock(double seconds) const = 0;
  // None when the firmware lacks the command.
  virtual std::shared_ptr<CommandSender> TryLookupCommand(std::string_view format) = 0;
};

// The backend of an MCU object; it also offers the status the deprecation notice reads.
class McuAdapter final : public McuBackend, public configfile::MCU {
 public:
  explicit McuAdapter(mcu::MCU& mcu) : m_(mcu) {}

  std::map<std::string, msgproto::Value> GetConstants() const override { return m_.GetConstants(); }
  msgproto::Enumerations GetEnumerations() const override;
  std::string GetName() const override { return m_.GetName(); }
  configfile::Printer* GetPrinter() const override { return m_.GetPrinter(); }
  value::Value GetStatus(double eventtime) override { return m_.GetStatus(eventtime); }

  void AddConfigCmd(const std::string& cmd, bool is_init, bool on_restart) override {
    m_.AddConfigCmd(cmd, is_init, on_restart);
  }
  QueuePtr AllocCommandQueue() override { return m_.AllocCommandQueue(); }
  int CreateOid() override { return m_.CreateOid(); }
  bool IsFileOutput() const override { return m_.IsFileOutput(); }
  common::Result<std::shared_ptr<CommandSender>> LookupCommand(std::string_view format, QueuePtr queue) override;
  common::Result<std::shared_ptr<CommandQuerier>> LookupQueryCommand(std::string_view format,
                                                                    std::string_view response, int oid,
                                                                    QueuePtr queue, bool is_async) override;
  void RegisterConfigCallback(mcu::ConfigCallback callback) override { m_.RegisterConfigCallback(std::move(callback)); }
  std::shared_ptr<serialhdl::AsyncResponseWrapper> RegisterSerialResponse(serialhdl::ResponseCallback callback,
                                                                         const std::string& format, int oid) override {
    return m_.RegisterSerialResponse(std::move(callback), format, oid);
  }
  std::uint64_t SecondsToClock(double seconds) const override { return m_.SecondsToClock(seconds); }
  std::shared_ptr<CommandSender> TryLookupCommand(std::string_view format) override;

 private:
  mcu::MCU& m_;
};

// The backend for the chip of a looked-up pin, and the MCU object behind it (none when
// the chip is a backend of its own). Pin error "Internal error: pin chip has wrong type".
struct Backend {
  std::shared_ptr<McuBackend> backend;
  mcu::MCU* mcu = nullptr;
};
common::Result<Backend> BackendFromChip(pins::Chip* chip);
// The same for a printer object (pin error "Internal error: mcu object has wrong type").
common::Result<Backend> BackendFromObject(const configfile::ObjectPtr& obj);
// "mcu" looks up "mcu", any other name "mcu NAME".
common::Result<configfile::ObjectPtr> LookupPrinterMCU(configfile::Printer& printer, const std::string& name);

// Checks (or, when `configured` is empty, picks) the name of the bus for the dictionary
// enumeration `param` ("spi_bus" or "i2c_bus", else the enumeration "bus") and reserves
// the bus's pins (the constant "BUS_PINS_<name>") for it. Without either enumeration no
// check is possible: the configured name, or the integer 0, is returned unchanged.
common::Result<msgproto::Value> ResolveBusName(BusMCU& mcu, const std::string& param, const std::string& configured);

// Notes that the firmware of `mcu` lacks `feature` (a configuration warning of the
// "configfile" object; nothing when that object is missing).
void DeprecateMcuCode(configfile::MCU& mcu, const std::string& feature);
// The hook the devices call; tests may replace it, and an empty hook skips the notice.
using DeprecateFn = void (*)(configfile::MCU& mcu, const std::string& feature);
inline DeprecateFn DeprecateMcuCodeFn = &DeprecateMcuCode;
// Calls the hook when the backend also offers the MCU status.
void ReportDeprecatedCode(McuBackend& backend, const std::string& feature);

// A dictionary value as text: bytes as their characters, integers in decimal.
std::string ToString(const msgproto::Value& v);
// The option's text, or nothing (and no read) when the section lacks it.
common::Result<std::optional<std::string>> GetStringOptional(const configfile::ConfigWrapper& config,
                                                             const std::string& option);

// Lower-case hexadecimal, two digits a byte.
std::string HexBytes(const Bytes& data);

// ---- SPI -----------------------------------------------------------------------------

struct SPIConfig {
  std::string pinOption = "cs_pin";
  int defaultSpeed = 100000;
  value::Value shareType;
  bool csActiveHigh = false;
};
using SPIConfigOption = std::function<void(SPIConfig&)>;
SPIConfigOption SPIPinOption(std::string option);
SPIConfigOption SPIDefaultSpeed(int hz);
// Devices giving equal tags may name the same chip-select pin.
SPIConfigOption SPIShareType(value::Value tag);

class MCUSPI : public std::enable_shared_from_this<MCUSPI> {
 public:
  // Direct construction on an MCU object.
  static std::shared_ptr<MCUSPI> New(mcu::MCU& mcu, const std::string& bus, const std::string& cs_pin, int mode,
                                     int speed, const std::vector<std::string>& sw_pins, bool cs_active_high);
  static std::shared_ptr<MCUSPI> NewOnBackend(Backend backend, const std::string& bus, const std::string& cs_pin,
                                              int mode, int speed, const std::vector<std::string>& sw_pins,
                                              bool cs_active_high);

  int GetOID() const { return oid_; }
  mcu::MCU* GetMcu() const { return mcu_; }
  const QueuePtr& GetCommandQueue() const { return cmd_queue_; }
  McuBackend& GetBackend() const { return *backend_; }

  // The microcontroller sends these bytes on this device when it shuts down. Only
  // before the configuration is finalised.
  void SetupShutdownMsg(const Bytes& data);
  // Before the configuration the bytes become an init command (the clocks are ignored).
  void SPISend(const Bytes& data, std::uint64_t minclock = 0, std::uint64_t reqclock = 0);
  // "response" holds the bytes clocked in. MCU error "SPI transfer is not configured"
  // before the configuration.
  common::Result<Params> SPITransfer(const Bytes& data, std::uint64_t minclock = 0, std::uint64_t reqclock = 0);
  common::Result<Params> SPITransferWithPreface(const Bytes& preface, const Bytes& data, std::uint64_t minclock = 0,
                                                std::uint64_t reqclock = 0);
  // The configuration callback (registered by the constructors).
  common::Status BuildConfig();

 private:
  MCUSPI() = default;

  mcu::MCU* mcu_ = nullptr;
  std::shared_ptr<McuBackend> backend_;
  int oid_ = 0;
  std::string bus_;
  int speed_ = 0;
  std::string cs_pin_;
  bool cs_active_high_ = false;
  std::vector<std::string> sw_pins_;  // MISO, MOSI, SCLK
  QueuePtr cmd_queue_;
  std::string config_fmt_;
  std::string config_fmt_tick_;
  bool needs_bus_ = false;
  std::shared_ptr<CommandSender> spi_send_cmd_;
  std::shared_ptr<CommandQuerier> spi_trans_cmd_;
};

// Reads the chip select (required; "None" for none), `spi_speed` and either the three
// software pins (on the chip select's microcontroller) or `spi_bus`. The SPI mode is
// the chip driver's.
common::Result<std::shared_ptr<MCUSPI>> NewMCUSPIFromConfig(const configfile::ConfigWrapper& config, int mode,
                                                            const std::vector<SPIConfigOption>& options = {});

// ---- I2C -----------------------------------------------------------------------------

struct I2CConfig {
  std::optional<int> defaultAddr;
  int defaultSpeed = 100000;
  bool asyncWriteOnly = false;
};
using I2CConfigOption = std::function<void(I2CConfig&)>;
I2CConfigOption I2CDefaultAddr(int addr);
I2CConfigOption I2CDefaultSpeed(int hz);
// A write-only device whose writes are queued without waiting.
I2CConfigOption I2CAsyncWriteOnly();

class MCUI2C : public std::enable_shared_from_this<MCUI2C> {
 public:
  int GetOID() const { return oid_; }
  mcu::MCU* GetMcu() const { return mcu_; }
  int GetI2CAddress() const { return address_; }
  const QueuePtr& GetCommandQueue() const { return cmd_queue_; }

  // Before the configuration the bytes are kept and sent at connect.
  common::Status I2CWrite(const Bytes& data, std::uint64_t minclock = 0, std::uint64_t reqclock = 0,
                          bool retry = true);
  void I2CWriteNoack(const Bytes& data, std::uint64_t minclock = 0, std::uint64_t reqclock = 0);
  // A write-only device's write that passes its own timed writes still held back: it
  // goes on the link's default queue, as the emergency stop does, so a write made just
  // before a stop reaches the board ahead of it. Nothing waits for the answer.
  void I2CWriteBeforeStop(const Bytes& data);
  // Writes `reg`, then reads `read_len` bytes ("response").
  common::Result<Params> I2CRead(const Bytes& reg, int read_len, bool retry = true);
  // A status other than "SUCCESS" shuts the printer down; the call then returns no
  // reply (an empty map) and no error.
  common::Result<Params> I2CTransfer(const Bytes& write, int read_len, std::uint64_t minclock = 0,
                                     std::uint64_t reqclock = 0, bool retry = true);
  common::Status BuildConfig();
  // A write-only device's writes that the bus refused, since the last one it took: the
  // bus's status text ("NACK"), or empty while the writes go through. Any thread.
  std::string AsyncWriteError() const;

 private:
  friend common::Result<std::shared_ptr<MCUI2C>> NewMCUI2CFromConfig(const configfile::ConfigWrapper& config,
                                                                     const std::vector<I2CConfigOption>& options);
  MCUI2C() = default;
  common::Status HandleConnect();
  void AsyncWriteStatus(const Params& params) const;

  struct Transfer {
    std::shared_ptr<CommandQuerier> query;  // waits for the reply
    std::shared_ptr<CommandSender> plain;   // file output: queued, no reply
  };

  mcu::MCU* mcu_ = nullptr;
  std::shared_ptr<McuBackend> backend_;
  configfile::Printer* printer_ = nullptr;
  std::string mcu_name_;
  int oid_ = 0;
  std::string bus_;
  int address_ = 0;
  int speed_ = 0;
  std::vector<std::string> sw_pins_;  // SCL, SDA
  bool async_write_only_ = false;
  QueuePtr cmd_queue_;
  std::string config_fmt_;
  std::string config_fmt_tick_;
  bool needs_bus_ = false;
  std::shared_ptr<CommandSender> i2c_write_cmd_;
  std::shared_ptr<CommandSender> i2c_write_only_;
  std::shared_ptr<CommandSender> i2c_write_default_queue_;
  std::shared_ptr<CommandQuerier> i2c_read_cmd_;
  std::optional<Transfer> i2c_transfer_cmd_;
  std::shared_ptr<serialhdl::AsyncResponseWrapper> async_resp_;
  std::vector<Bytes> to_write_;
  bool configured_ = false;
  // Written on the link's receive task, read by status reports.
  mutable std::mutex async_mu_;
  mutable std::string async_error_;
};

// Reads `i2c_mcu`, `i2c_speed`, `i2c_address` and either the two software pins (on the
// `i2c_mcu` microcontroller) or `i2c_bus`.
common::Result<std::shared_ptr<MCUI2C>> NewMCUI2CFromConfig(const configfile::ConfigWrapper& config,
                                                            const std::vector<I2CConfigOption>& options = {});

inline constexpr const char* kI2CResponseFormat = "i2c_response oid=%c i2c_bus_status=%c response=%*s";

}  // namespace zelto::extras::bus
