// The "palette2" printer object: the link to a Palette 2, a multi-material splicer on a
// serial port of the host that speaks a line protocol of O-codes ("Omega" codes). A job
// prepared for it carries O-codes, each a G-code command here: the module keeps the
// job's header, forwards what the device must see, answers the device's requests, drives
// the printer's pause, resume, cancel and speed factor for it, and runs a smart load
// that pushes filament through the extruder until the device has measured enough.
//
// Everything runs on the reactor: three timers read, write and keep the heartbeat while
// connected; the only blocking points are reactor pauses.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/palette2/serial_port.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::palette2 {

// What the module uses of other objects; the real ones are reached through views,
// stand-ins may offer these directly.
class JobFileLister {
 public:
  virtual ~JobFileLister() = default;
  virtual common::Result<std::vector<std::string>> GetFileNames() = 0;
};
class PauseResumeRequests {
 public:
  virtual ~PauseResumeRequests() = default;
  virtual void SendPauseCommand() = 0;
  virtual void SendResumeCommand() = 0;
};
class SmartLoadToolhead {
 public:
  virtual ~SmartLoadToolhead() = default;
  // Whether the active extruder's heater allows extrusion; nothing when unknown.
  virtual std::optional<bool> CanExtrude() = 0;
  // (print time of the last queued move, estimated print time now, look-ahead empty)
  virtual std::tuple<double, double, bool> CheckBusy(double eventtime) = 0;
};

// Whether a firmware version ("9.0.10") is older than another, comparing the numbers
// of its dot-separated parts (missing parts count as 0).
bool VersionBefore(const std::string& version, const std::string& minimum);
// The smart load's move for a remaining length (below 0): half of it, at most 50 mm,
// and 1 mm once that is 10 mm or less.
int SmartLoadLength(int remaining);

class Palette2 final : public configfile::PrinterObject,
                       public configfile::StatusProvider,
                       public std::enable_shared_from_this<Palette2> {
 public:
  static common::Result<std::shared_ptr<Palette2>> New(const configfile::ConfigWrapper& config);
  ~Palette2() override;

  // {"ping": last ping or none, "remaining_load_length", "is_splicing"}
  value::Value GetStatus(double eventtime) override;
  // One complete line from the device, as the reader takes it: a heartbeat or a
  // request (public for the fuzz target).
  void HandleDeviceLine(const std::string& line, double eventtime);
  bool IsConnected() const { return serial_ != nullptr; }
  bool IsLoading() const { return is_loading_; }
  bool SmartLoadRunning() const { return smart_load_timer_ != nullptr; }
  const std::vector<std::string>& Files() const { return files_; }
  const std::vector<std::string>& Drivers() const { return omega_drivers_; }

 private:
  struct SpliceInfo {
    int drive = 0;
    std::string distance;
  };
  struct PingInfo {
    int number = 0;
    double percent = 0;
  };

  Palette2() = default;
  void Reset();
  bool CheckP2(gcode::GCodeCommand& gcmd);
  common::Status WaitForHeartbeat();
  // `lost`: the device went (no answer, a failing read or write), not the user's
  // disconnect. A lost device pauses a print that needs it.
  void Disconnect(bool lost);
  // What a link that went leaves to do: the speed of a splice put back, the pause.
  void AfterLinkLost(bool restore_speed, bool pause);
  void Queue(std::string line);
  void StopSmartLoad();

  double RunRead(double eventtime);
  double RunWrite(double eventtime);
  double RunHeartbeat(double eventtime);
  double RunSmartLoad(double eventtime);

  void P2Cmd(const std::string& line);
  void P2CmdO20(const std::vector<std::string>& params);
  void P2CmdO34(const std::vector<std::string>& params);
  void P2CmdO50(const std::vector<std::string>& params);
  void P2CmdO53(const std::vector<std::string>& params);
  void P2CmdO88(const std::vector<std::string>& params);
  void P2CmdO97(const std::vector<std::string>& params);
  void P2CmdO102(gcode::GCodeCommand* gcmd);
  void CheckPingVariation(double percent);
  void RespondInfo(gcode::GCodeCommand* gcmd, const std::string& text);

  common::Status CmdConnect(gcode::GCodeCommand& gcmd);
  common::Status CmdDisconnect(gcode::GCodeCommand& gcmd);
  common::Status CmdClear(gcode::GCodeCommand& gcmd);
  common::Status CmdCut(gcode::GCodeCommand& gcmd);
  common::Status CmdSmartLoad(gcode::GCodeCommand& gcmd);
  common::Status CmdO1(gcode::GCodeCommand& gcmd);
  common::Status CmdO9(gcode::GCodeCommand& gcmd);
  common::Status CmdHeader(gcode::GCodeCommand& gcmd, int index);
  common::Status CmdO25(gcode::GCodeCommand& gcmd);
  common::Status CmdO30(gcode::GCodeCommand& gcmd);
  common::Status CmdO31(gcode::GCodeCommand& gcmd);
  common::Status CmdO32(gcode::GCodeCommand& gcmd);
  common::Status CmdOmegaDefault(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::shared_ptr<JobFileLister> virtual_sd_;
  std::shared_ptr<PauseResumeRequests> pause_resume_;
  configfile::ObjectPtr gcode_move_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;

  std::unique_ptr<SerialPort> serial_;
  std::string serial_port_;
  int baud_ = 115200;
  double feedrate_splice_ = 0.8, feedrate_normal_ = 1.0;
  int auto_load_speed_ = 2;
  std::optional<double> auto_cancel_variation_;

  std::array<std::string, 9> omega_header_;
  std::vector<std::string> omega_algorithms_;
  int omega_algorithms_counter_ = 0;
  std::vector<SpliceInfo> omega_splices_;
  int omega_splices_counter_ = 0;
  // Only the count and the newest of each are used; the device may report without end.
  int omega_ping_count_ = 0, omega_pong_count_ = 0;
  std::optional<PingInfo> omega_last_ping_;
  std::string omega_current_ping_;
  int omega_header_counter_ = 0;
  std::string omega_last_command_;
  std::vector<std::string> omega_drivers_;

  reactor::TimerPtr read_timer_, write_timer_, heartbeat_timer_;
  std::string read_buffer_;
  std::deque<std::string> read_queue_, write_queue_;
  std::optional<double> heartbeat_;
  bool signal_disconnect_ = false;
  bool is_printing_ = false;
  reactor::TimerPtr smart_load_timer_;
  std::vector<std::string> files_;
  bool is_setup_complete_ = false, is_splicing_ = false, is_loading_ = false;
  std::optional<int> remaining_load_length_;
};

// Registers the module "palette2" (plain section only).
void Register();

}  // namespace zelto::extras::palette2
