// One MCU printer object per microcontroller: the section "mcu" (the primary) and every
// section "mcu NAME" (secondaries). Modules that drive hardware reach their
// microcontroller through it: object ids, configuration commands, command and query
// look-ups, response handlers, pins, and the conversions between print time and the
// microcontroller's clock. At connect time the recorded commands become one
// configuration whose CRC decides whether the microcontroller is configured afresh, is
// configured already, or must be restarted.
//
// In calculator mode the same type runs as a simulated microcontroller: no link, fixed
// constants, 1000000 ticks per second, and nothing is sent.
//
// Operations documented as "raises" do not return on failure: they throw the error
// with common::Raise, and the nearest guard (the connect phase, a G-code command, a
// reactor callback) turns it back into an error.
//
// Threads: everything runs on the reactor except the response handlers (shutdown,
// statistics, analog inputs), which run on the link's receive task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/serialqueue.h"
#include "motionhost/internal/clocksync/clocksync.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"
#include "motionhost/internal/serialhdl/serialhdl.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/server.h"

namespace zelto::mcu {

class MCU;
class MCUConnectHelper;
class MCURestartHelper;
class MCUConfigHelper;
class MCUStatsHelper;

// Constants of a simulated microcontroller.
inline constexpr double kSimulatedClockFreq = 1000000.;
inline constexpr double kSimulatedPwmMax = 255.;
inline constexpr double kSimulatedAdcMax = 4095.;
inline constexpr const char* kSimulatedMcuName = "time_calculator";
// The constants table of a simulated microcontroller (CLOCK_FREQ, PWM_MAX, ADC_MAX,
// MCU, STEPPER_STEP_BOTH_EDGE).
std::map<std::string, msgproto::Value> SimulatedConstants();

// Default UDP port of a microcontroller reached over UDP.
inline constexpr int kDefaultUdpPort = 28709;

// A configuration callback runs during the configuration phase (or, on a simulated
// microcontroller, at "zelto:connect"); an error it returns ends the connect.
using ConfigCallback = std::function<common::Status()>;
using PostInitCallback = std::function<void()>;

// What the MCU needs of the "motion_queuing" printer object: at the end of each
// microcontroller's configuration phase it sets up that microcontroller's step
// synchroniser on the link's serial queue with `move_count` move slots (and the time
// base offset 0 / the MCU's clock frequency). The link is passed through untouched.
class McuMoveQueueSetup {
 public:
  virtual ~McuMoveQueueSetup() = default;
  virtual void SetupMcuMoveQueue(MCU& mcu, serialhdl::SerialReader* serial, int move_count) = 0;
};

// What the MCU uses of the "canbus_ids" printer object: node ids for CAN uuids.
class CanbusIds {
 public:
  virtual ~CanbusIds() = default;
  // The configuration error "Duplicate canbus_uuid" for a uuid added before.
  virtual common::Status AddUUID(const configfile::ConfigWrapper& config, const std::string& uuid,
                                 const std::string& iface) = 0;
  // The command error "Unknown canbus_uuid %s" for a uuid never added.
  virtual common::Result<int> GetNodeID(const std::string& uuid) const = 0;
};

// An analog input as the MCU's shared "analog_in_state" handler sees it. Both calls
// come from the link's receive task.
class AdcReceiver {
 public:
  virtual ~AdcReceiver() = default;
  // A message with a "values" parameter.
  virtual void HandleAnalogInStateBatch(const msgproto::Params& params) = 0;
  // A message with a single "value".
  virtual void HandleAnalogInState(const msgproto::Params& params) = 0;
};

// UDP endpoint "udp://host:port", "udp://[v6]:port", "udp://host" (port 28709).
struct UdpEndpoint {
  std::string host;
  int port = kDefaultUdpPort;
};
common::Result<UdpEndpoint> ParseUDPEndpoint(std::string_view endpoint);

// Query slots: objects of one microcontroller start their periodic queries on the
// whole second at least 0.5 s after `print_time`, spread 10 ms apart by oid.
double QuerySlotBase(double print_time);
std::uint64_t QuerySlotOffset(double mcu_freq, int oid);
// The later of `clock` and `earliest`, and strictly after `minclock`.
std::uint64_t ClampClock(std::uint64_t clock, std::uint64_t minclock, std::uint64_t earliest);

class MCU final : public configfile::PrinterObject,
                  public configfile::StatusProvider,
                  public pins::Chip,
                  public webhooks::EmergencyStopper,
                  public std::enable_shared_from_this<MCU> {
 public:
  // Use NewMCU / MakeSimulated.
  MCU(printer::Printer* printer, std::string name, bool simulated);
  ~MCU() override;
  MCU(const MCU&) = delete;
  MCU& operator=(const MCU&) = delete;

  // A simulated microcontroller of calculator mode, not yet registered as a chip.
  static std::shared_ptr<MCU> MakeSimulated(printer::Printer* printer, std::string name);

  const std::string& GetName() const { return name_; }
  printer::Printer* GetPrinter() const { return printer_; }
  serialhdl::SerialReader* GetSerial() const { return serial_.get(); }
  clocksync::ClockSync* GetClockSync() const { return clocksync_.get(); }
  MCUConnectHelper* GetConnHelper() const { return conn_helper_.get(); }
  MCUConfigHelper* GetConfigHelper() const { return config_helper_.get(); }
  MCUStatsHelper* GetStatsHelper() const { return stats_helper_.get(); }
  bool IsFileOutput() const { return fileoutput; }
  bool IsSimulated() const { return simulated; }
  bool IsDummyTime() const { return dummyTime; }
  // CLOCK_FREQ; 0 before identification (1000000 when simulated).
  double McuFreq() const;

  // pins::Chip. A new pin object for "digital_out", "pwm", "adc" or "endstop" (the pin
  // error "pin type %s not supported on mcu" for others); raises "Internal error! MCU
  // already configured" once the configuration is finalised.
  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params) override;

  // Registration while the configuration is collected; each raises "Internal error!
  // MCU already configured" afterwards.
  int CreateOid();
  void RegisterConfigCallback(ConfigCallback callback);
  void AddConfigCmd(const std::string& cmd, bool is_init = false, bool on_restart = false);
  void RequestMoveQueueSlot();

  // The clock at which object `oid` should start its periodic queries (objects of one
  // microcontroller spread 10 ms apart, starting on a whole second >= 0.5 s ahead).
  std::uint64_t GetQuerySlot(int oid) const;
  std::uint64_t SecondsToClock(double seconds) const;
  double MinScheduleTime() const { return simulated ? 0. : 0.1; }
  double MaxNominalDuration() const { return 3.; }

  common::Result<std::shared_ptr<serialhdl::CommandWrapper>> LookupCommand(
      std::string_view msgformat, std::shared_ptr<chelper::CommandQueue> cmd_queue = nullptr) const;
  common::Result<std::shared_ptr<serialhdl::CommandQueryWrapper>> LookupQueryCommand(
      std::string_view msgformat, std::string_view respformat, int oid = -1,
      std::shared_ptr<chelper::CommandQueue> cmd_queue = nullptr, bool is_async = false) const;
  // None on any error.
  std::shared_ptr<serialhdl::CommandWrapper> TryLookupCommand(std::string_view msgformat) const;
  // None when simulated.
  std::shared_ptr<chelper::CommandQueue> AllocCommandQueue() const;
  std::shared_ptr<serialhdl::AsyncResponseWrapper> RegisterSerialResponse(serialhdl::ResponseCallback callback,
                                                                          const std::string& msgformat, int oid = -1);
  bool CheckValidResponse(std::string_view msgformat) const;
  msgproto::Enumerations GetEnumerations() const;
  std::map<std::string, msgproto::Value> GetConstants() const;
  // Raises when the constant is missing or not a number.
  double GetConstantFloat(const std::string& name) const;

  // The earliest clock a new command can still be scheduled at: not before the
  // estimated now + 5 ms, and strictly after `minclock`.
  std::uint64_t ClampLateClock(std::uint64_t clock, std::uint64_t minclock) const;
  std::uint64_t PrintTimeToClock(double print_time) const;
  double ClockToPrintTime(std::uint64_t clock) const;
  double EstimatedPrintTime(double eventtime) const;
  std::uint64_t Clock32ToClock64(std::uint32_t clock32) const;
  // Also runs the communication check with `eventtime`.
  std::pair<double, double> CalibrateClock(double print_time, double eventtime);

  // configfile::StatusProvider
  value::Value GetStatus(double eventtime) override;
  // (false, "NAME: stats line"); nothing on a simulated microcontroller.
  std::pair<bool, std::string> Stats(double eventtime);

  // webhooks::EmergencyStopper: sends emergency_stop unless the MCU is known to be shut
  // down. Safe from any thread.
  void EmergencyStop() override;

  // Analog inputs register here while they build their configuration; the shared
  // "analog_in_state" handler is registered once per MCU. Nothing when simulated.
  void RegisterADC(int oid, std::shared_ptr<AdcReceiver> adc);

  // Simulated microcontroller: takes (and empties) the stored configuration callbacks.
  std::vector<ConfigCallback> TakeSimCallbacks();

  // Flags read by the motion core.
  bool fileoutput = false;  // commands go to a debug output file; no MCU attached
  bool dummyTime = false;   // equals fileoutput: estimated print times are 0
  bool simulated = false;   // simulated MCU of the print-time calculator

 private:
  friend common::Result<std::shared_ptr<MCU>> NewMCU(const configfile::ConfigWrapper& config,
                                                     std::shared_ptr<clocksync::ClockSync> clocksync);
  void HandleAnalogInState(const msgproto::Params& params);

  printer::Printer* printer_;
  std::shared_ptr<clocksync::ClockSync> clocksync_;
  std::string name_;
  std::unique_ptr<MCUConnectHelper> conn_helper_;
  std::shared_ptr<serialhdl::SerialReader> serial_;
  std::unique_ptr<MCUConfigHelper> config_helper_;
  std::unique_ptr<MCUStatsHelper> stats_helper_;
  int sim_oid_ = 0;
  std::vector<ConfigCallback> sim_callbacks_;
  std::mutex adc_mu_;
  std::map<int, std::shared_ptr<AdcReceiver>> adcs_;
  std::once_flag adc_dispatch_;
};

using MCUPtr = std::shared_ptr<MCU>;

// A real microcontroller for one section: its connection, configuration and
// statistics helpers, registered as a pin chip under its name.
common::Result<MCUPtr> NewMCU(const configfile::ConfigWrapper& config,
                              std::shared_ptr<clocksync::ClockSync> clocksync);

// The MCU objects of the configuration ("mcu", then every "mcu NAME" in file order;
// simulated ones in calculator mode). Runs after the "pins" object exists.
common::Status AddPrinterObjects(const configfile::ConfigWrapper& config);

// The MCU objects of the printer, primary first.
std::vector<MCUPtr> GetMcus(const configfile::Printer& printer);

}  // namespace zelto::mcu
