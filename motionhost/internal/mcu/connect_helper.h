// The connection side of an MCU: makes the serial link, attaches it (UART, CAN, UDP,
// pipe or debug output file), starts clock synchronisation, logs what the
// microcontroller reported about itself, watches its shutdown and restart messages,
// and turns a lost microcontroller into a printer shutdown. The restart helper knows
// how to reset the microcontroller and how to end the host cycle so that the next one
// starts after a firmware restart.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"
#include "motionhost/internal/serialhdl/serialhdl.h"
#include "motionhost/internal/value/value.h"

namespace zelto::mcu {

class MCURestartHelper;

// The restart method of a board at identification: an unconfigured method becomes
// "command" when the board has no serial-line speed of its own (no SERIAL_BAUD, so no
// line-toggling reset applies) but offers "reset" or "config_reset".
std::string IdentifiedRestartMethod(const std::string& configured, bool has_serial_baud, bool has_reset_command);
// Whether a dictionary constant such as CANBUS_BRIDGE counts as set: a non-zero
// number, true, a non-empty text other than "0", or a value of any other kind.
bool ConstantTruthy(const msgproto::Value& v);

class MCUConnectHelper {
 public:
  // Reads the connection options of the section and makes the restart helper.
  static common::Result<std::unique_ptr<MCUConnectHelper>> New(MCU& mcu, const configfile::ConfigWrapper& config);
  ~MCUConnectHelper();

  MCU& GetMCU() const { return mcu_; }
  serialhdl::SerialReader* GetSerial() const { return serial_.get(); }
  const std::shared_ptr<serialhdl::SerialReader>& SerialPtr() const { return serial_; }
  clocksync::ClockSync* GetClocksync() const;
  std::pair<std::string, int> GetSerialport() const { return {serialport_, baud_}; }
  MCURestartHelper* GetRestartHelper() const { return restart_helper_.get(); }
  bool IsShutdown() const { return is_shutdown_.load(); }
  std::string GetShutdownMsg() const;
  const std::string& CanbusIface() const { return canbus_iface_; }
  const std::string& UdpHost() const { return udp_host_; }
  int UdpPort() const { return udp_port_; }

  // "Loaded MCU ..." and "MCU '%s' config: ..." lines.
  std::string LogInfo() const;
  void AnalyzeShutdown(const std::string& msg, const value::Value& details);
  // emergency_stop unless the MCU is known to be shut down (or with force).
  void Shutdown(bool force);
  void ForceLocalShutdown();
  // The communication check: at most one "Lost communication" shutdown per cycle.
  void CheckTimeout(double eventtime);

  // "zelto:mcu_identify": attach, log, register the shutdown handlers.
  common::Status Identify();

  // Receive-task handlers.
  void HandleShutdown(const msgproto::Params& params);
  void HandleStarting(const msgproto::Params& params);

 private:
  MCUConnectHelper(MCU& mcu);
  common::Status Attach();
  common::Status AttachFile();
  std::shared_ptr<serialhdl::CommandWrapper> EmergencyStopCmd() const;

  MCU& mcu_;
  printer::Printer* printer_;
  reactor::Reactor* reactor_;
  std::string name_;
  std::shared_ptr<serialhdl::SerialReader> serial_;
  int baud_ = 0;
  std::string udp_host_;
  int udp_port_ = 0;
  std::string canbus_iface_;
  std::string serialport_;
  std::shared_ptr<serialhdl::CommandWrapper> emergency_stop_cmd_;
  std::atomic<bool> is_shutdown_{false};
  std::atomic<bool> is_timeout_{false};
  mutable std::mutex msg_mu_;  // shutdown_msg_ (receive task), emergency_stop_cmd_ (API threads)
  std::string shutdown_msg_;
  std::unique_ptr<MCURestartHelper> restart_helper_;
};

class MCURestartHelper {
 public:
  static common::Result<std::unique_ptr<MCURestartHelper>> New(MCU& mcu, MCUConnectHelper& conn,
                                                               const configfile::ConfigWrapper& config, int baud);

  void FirmwareRestart(bool force);
  void FirmwareRestartBridge() { FirmwareRestart(true); }
  // Ends the host cycle with a firmware restart (unless this cycle already follows
  // one) and returns "Attempt MCU '%s' restart failed".
  common::Status CheckRestart(const std::string& reason);
  common::Status CheckRestartOnCRCMismatch() { return CheckRestart("CRC mismatch"); }
  common::Status CheckRestartOnSendConfig();
  common::Status CheckRestartOnAttach();
  bool LookupAttachUARTRTS() const { return restart_method_ != "cheetah"; }
  void Disconnect();
  // "zelto:mcu_identify": reset commands, the default method, the CAN bridge flag.
  void Identify();

  const std::string& RestartMethod() const { return restart_method_; }
  bool IsMcuBridge() const { return is_mcu_bridge_; }

 private:
  MCURestartHelper(MCU& mcu, MCUConnectHelper& conn) : mcu_(mcu), conn_(conn) {}
  void ResetByCommand();

  MCU& mcu_;
  MCUConnectHelper& conn_;
  std::string restart_method_;
  std::shared_ptr<serialhdl::CommandWrapper> reset_cmd_;
  std::shared_ptr<serialhdl::CommandWrapper> config_reset_cmd_;
  bool is_mcu_bridge_ = false;
};

}  // namespace zelto::mcu
