// The configuration phase of one MCU: collects object ids, configuration callbacks
// and the three command lists (configuration, restart, init) while modules load; at
// identification reads the clock frequency and the reserved pins; at connect
// finalises the configuration (callbacks, oid allocation, pin rewriting, CRC) and
// decides from the microcontroller's state whether to configure it afresh, send only
// the restart and init commands, or restart it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::mcu {

class MCUConnectHelper;

// CRC-32 (IEEE 802.3) of the configuration commands joined with "\n".
std::uint32_t ConfigCRC(const std::vector<std::string>& cmds);

// A query that resends "get_config" after a slow answer gets a second answer later;
// arriving after the configuration was sent, it would claim the board unconfigured.
// An answer is stale when the newest block the board had acknowledged with it
// ("#sent_time") went out before the query began; a time of 0 (unknown) is accepted.
bool IsStaleAnswer(const msgproto::Params& answer, double query_start);

class MCUConfigHelper : public serialhdl::ConfigPhase {
 public:
  // Registers the MCU as pin chip under its name; a missing "pins" object gives the
  // lookup error, one of another type "Internal error: pins object has wrong type".
  static common::Result<std::unique_ptr<MCUConfigHelper>> New(MCU& mcu, MCUConnectHelper& conn);

  // Each raises "Internal error! MCU already configured" after finalisation.
  int CreateOid();
  void RegisterConfigCallback(ConfigCallback callback);
  void AddConfigCmd(const std::string& cmd, bool is_init, bool on_restart);
  void RegisterPostInitCallback(PostInitCallback callback);
  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params);

  std::uint64_t GetQuerySlot(int oid) const;
  std::uint64_t SecondsToClock(double seconds) const;
  void RequestMoveQueueSlot() { ++reserved_move_slots_; }
  bool IsConfigFinalized() const { return config_finalized_; }
  double McuFreq() const { return mcu_freq_; }

  // serialhdl::ConfigPhase
  bool IsFinalized() const override { return config_finalized_; }
  void AddPostInitCallback(std::function<void()> callback) override { RegisterPostInitCallback(std::move(callback)); }

  // "zelto:mcu_identify" (after the connection helper attached the MCU).
  common::Status Identify();
  // "zelto:connect": the configuration phase.
  common::Status Connect();
  // Runs at most once per cycle (exposed for tests).
  common::Status FinalizeConfig();

  const std::vector<std::string>& ConfigCmds() const { return config_cmds_; }
  const std::vector<std::string>& RestartCmds() const { return restart_cmds_; }
  const std::vector<std::string>& InitCmds() const { return init_cmds_; }
  std::uint32_t GetConfigCRC() const { return config_crc_; }
  int OidCount() const { return oid_count_; }
  int ReservedMoveSlots() const { return reserved_move_slots_; }

 private:
  MCUConfigHelper(MCU& mcu, MCUConnectHelper& conn) : mcu_(mcu), conn_(conn) {}
  void CheckNotFinalized() const;
  // The MCU's state; `shutdown_refusal` tells the "as it is shutdown" refusal apart.
  common::Result<msgproto::Params> SendGetConfig(bool* shutdown_refusal);
  common::Result<msgproto::Params> FreshAnswer(serialhdl::CommandQueryWrapper& query);
  common::Status SendCommands(const std::vector<std::string>& cmds);
  common::Status SetupMoveQueue(int moves);

  MCU& mcu_;
  MCUConnectHelper& conn_;
  pins::PrinterPins* pins_ = nullptr;
  bool config_finalized_ = false;
  bool finalize_done_ = false;
  int oid_count_ = 0;
  std::vector<ConfigCallback> config_callbacks_;
  std::vector<PostInitCallback> post_init_callbacks_;
  std::vector<std::string> config_cmds_;
  std::vector<std::string> restart_cmds_;
  std::vector<std::string> init_cmds_;
  std::uint32_t config_crc_ = 0;
  double mcu_freq_ = 0.;
  int reserved_move_slots_ = 0;
};

}  // namespace zelto::mcu
