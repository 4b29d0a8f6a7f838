/*
 * Takes one MCU from collected commands to a configured board. New hooks Identify and Connect to
 * printer events; Identify has to come first, as it reads the clock frequency that the conversions
 * depend on. Connect asks the board for its state, freezes the command lists through
 * FinalizeConfig, sends the lists that fit the state and asks again before it runs the post-init
 * callbacks and sets up the move queue. Errors on that path are returned, while registering
 * anything after the freeze raises.
 */
#include "motionhost/internal/mcu/config_helper.h"

#include <zlib.h>

#include <climits>
#include <cmath>
#include <string_view>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/connect_helper.h"
#include "motionhost/internal/mcu/internal.h"
#include "motionhost/internal/mcu/pin_factory.h"
#include "motionhost/internal/msgproto/paramtypes.h"

namespace zelto::mcu {

namespace {

constexpr std::string_view kAlreadyConfigured = "Internal error! MCU already configured";
constexpr std::string_view kReservePrefix = "RESERVE_PINS_";
// Reads of the board's state that may be discarded as stale answers.
constexpr int kStateAttempts = 3;

// Keeps empty fields: "a,,b" gives three entries, and an empty text gives one empty entry.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

std::uint32_t ConfigCRC(const std::vector<std::string>& cmds) {
  std::string joined;
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += cmds[i];
  }
  // For a null buffer zlib returns the initial value of the sum. The order of the commands counts,
  // so the same commands registered in another order give a different result.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(joined.data()), static_cast<uInt>(joined.size()));
  return static_cast<std::uint32_t>(crc);
}

common::Result<std::unique_ptr<MCUConfigHelper>> MCUConfigHelper::New(MCU& mcu, MCUConnectHelper& conn) {
  std::unique_ptr<MCUConfigHelper> h(new MCUConfigHelper(mcu, conn));
  printer::Printer* printer = mcu.GetPrinter();
  configfile::ObjectPtr obj = TRY(printer->LookupObject("pins"));
  h->pins_ = dynamic_cast<pins::PrinterPins*>(obj.get());
  if (h->pins_ == nullptr) common::Raise(errors::NewMCUError("Internal error: pins object has wrong type"));
  if (auto st = h->pins_->RegisterChip(mcu.GetName(), &mcu); !st) common::Raise(st.error());
  printer->RegisterEventHandler("zelto:mcu_identify",
                                detail::Bind(mcu, [](MCU& m) { return m.GetConfigHelper()->Identify(); }));
  // Both handlers reach the helper through the MCU and not through h, so the MCU must hold the
  // returned object before either event fires.
  printer->RegisterEventHandler("zelto:connect",
                                detail::Bind(mcu, [](MCU& m) { return m.GetConfigHelper()->Connect(); }));
  return h;
}

// Guards the lists and the id count once they have gone into the CRC; a command added later would
// miss the pin rewriting and the sum.
void MCUConfigHelper::CheckNotFinalized() const {
  if (config_finalized_) common::Raise(errors::NewMCUError(kAlreadyConfigured));
}

int MCUConfigHelper::CreateOid() {
  CheckNotFinalized();
  // Ids start at 0 without gaps, so the counter doubles as the number to allocate: three calls
  // return 0, 1 and 2, and the board is told count=3.
  return oid_count_++;
}

void MCUConfigHelper::RegisterConfigCallback(ConfigCallback callback) {
  CheckNotFinalized();
  config_callbacks_.push_back(std::move(callback));
}

void MCUConfigHelper::AddConfigCmd(const std::string& cmd, bool is_init, bool on_restart) {
  CheckNotFinalized();
  // is_init wins when both flags are set. Init commands are sent in either state of the board,
  // restart commands only to one that is already configured, and the rest only to one that is not.
  if (is_init) {
    init_cmds_.push_back(cmd);
  } else if (on_restart) {
    restart_cmds_.push_back(cmd);
  } else {
    config_cmds_.push_back(cmd);
  }
}

void MCUConfigHelper::RegisterPostInitCallback(PostInitCallback callback) {
  CheckNotFinalized();
  post_init_callbacks_.push_back(std::move(callback));
}

common::Result<pins::PinObjectPtr> MCUConfigHelper::SetupPin(const std::string& pin_type,
                                                             const pins::PinParams& params) {
  CheckNotFinalized();
  return NewMcuPinObject(mcu_, pin_type, params);
}

// Fractions of a tick are cut off: at 16 MHz, 0.1 µs is 1.6 ticks and gives 1. Before Identify the
// frequency is 0 and so is every result.
std::uint64_t MCUConfigHelper::SecondsToClock(double seconds) const {
  const double ticks = mcu_freq_ * seconds;
  // Negative durations (and NaN) have no clock; they would wrap to huge values.
  if (!(ticks > 0.)) return 0;
  return static_cast<std::uint64_t>(ticks);
}

std::uint64_t MCUConfigHelper::GetQuerySlot(int oid) const {
  const double t = mcu_.EstimatedPrintTime(mcu_.GetPrinter()->GetReactor()->Monotonic());
  return mcu_.PrintTimeToClock(QuerySlotBase(t)) + QuerySlotOffset(mcu_freq_, oid);
}

common::Status MCUConfigHelper::Identify() {
  const msgproto::MessageParser& parser = mcu_.GetSerial()->GetMsgParser();
  mcu_freq_ = TRY(parser.GetConstantFloat("CLOCK_FREQ"));
  pins::PinResolver* resolver = TRY(pins_->GetPinResolver(mcu_.GetName()));
  for (const auto& [name, value] : parser.GetConstants()) {
    if (name.substr(0, kReservePrefix.size()) != kReservePrefix) continue;
    // The rest of the name is the owner: RESERVE_PINS_serial with the value "PA9,PA10" reserves
    // both pins for "serial".
    const std::string owner = name.substr(kReservePrefix.size());
    const std::string text = value.IsText() ? value.Text() : common::Sprintf("%v", value);
    for (const std::string& pin : Split(text, ',')) RETURN_IF_ERROR(resolver->ReservePin(pin, owner));
  }
  // Three seconds of ticks must fit an int. With 32 bits the limit is about 715.8 MHz; at 800 MHz
  // the message gives 2 s as the possible maximum.
  if (3. * mcu_freq_ > static_cast<double>(INT_MAX)) {
    return common::Fail(errors::NewMCUError(
        "Too high clock speed for MCU '%s' to be able to resolve a maximum nominal duration of %ds. Max possible "
        "duration: %ds",
        mcu_.GetName(), 3, static_cast<int>(static_cast<double>(INT_MAX) / mcu_freq_)));
  }
  return common::Ok();
}

common::Status MCUConfigHelper::FinalizeConfig() {
  if (finalize_done_) return common::Ok();
  // Set ahead of the callbacks so that a nested call returns at once. config_finalized_ follows
  // only after them, because they still have to create ids and add commands.
  finalize_done_ = true;
  // Callbacks registered while these run are kept but not called.
  std::vector<ConfigCallback> callbacks = config_callbacks_;
  // Runs over a copy, as a callback that registers another one may reallocate the member vector.
  for (const auto& cb : callbacks) RETURN_IF_ERROR(cb());
  config_finalized_ = true;
  // Inserted after the callbacks, when the count is final, and before the sum, so a changed number
  // of objects changes the CRC too.
  config_cmds_.insert(config_cmds_.begin(), common::Sprintf("allocate_oids count=%d", oid_count_));
  pins::PinResolver* resolver = TRY(pins_->GetPinResolver(mcu_.GetName()));
  for (auto* list : {&config_cmds_, &restart_cmds_, &init_cmds_}) {
    for (std::string& cmd : *list) cmd = TRY(resolver->UpdateCommand(cmd));
  }
  // Taken after the pin rewriting and before finalize_config is appended, since that command
  // carries the sum and cannot be part of it. Restart and init commands are not covered, so a
  // change in them causes no mismatch.
  config_crc_ = ConfigCRC(config_cmds_);
  config_cmds_.push_back(common::Sprintf("finalize_config crc=%d", config_crc_));
  return common::Ok();
}

// A missing or non-double "#sent_time" counts as fresh. For a query begun at 12.0, a sent time of
// 11.9 is stale and 12.0 is not.
bool IsStaleAnswer(const msgproto::Params& answer, double query_start) {
  auto it = answer.find("#sent_time");
  if (it == answer.end() || !std::holds_alternative<double>(it->second.v)) return false;
  const double sent = std::get<double>(it->second.v);
  return sent > 0. && sent < query_start;
}

common::Result<msgproto::Params> MCUConfigHelper::FreshAnswer(serialhdl::CommandQueryWrapper& query) {
  reactor::Reactor* r = mcu_.GetPrinter()->GetReactor();
  for (int attempt = 1;; ++attempt) {
    // Read anew for each attempt, so every answer is measured against the query that asked for it.
    const double started = r->Monotonic();
    msgproto::Params params = TRY(query.Send({}));
    // The last attempt is returned even if it looks stale, which ends the loop.
    if (!IsStaleAnswer(params, started) || attempt == kStateAttempts) return params;
    logging::Debugf("MCU '%s' ignoring a stale config answer", mcu_.GetName());
  }
}

common::Result<msgproto::Params> MCUConfigHelper::SendGetConfig(bool* shutdown_refusal) {
  *shutdown_refusal = false;
  auto query = TRY(mcu_.LookupQueryCommand("get_config", "config is_config=%c crc=%u is_shutdown=%c move_count=%hu"));
  // No board answers in file mode. The fixed state says unconfigured, so Connect writes the full
  // configuration, and it offers 500 moves.
  if (mcu_.fileoutput) {
    return msgproto::Params{{"is_config", msgproto::Value(0)}, {"move_count", msgproto::Value(500)},
                            {"crc", msgproto::Value(0)}};
  }
  msgproto::Params params = TRY(FreshAnswer(*query));
  // Checked before the answer's own flag because a shutdown report brings a message. The refusal
  // flag stays false here, so Connect fails and does not reset the board.
  if (conn_.IsShutdown()) {
    return common::Fail(
        errors::NewMCUError("MCU '%s' error during config: %s", mcu_.GetName(), conn_.GetShutdownMsg()));
  }
  if (msgproto::ParamInt(params, "is_shutdown") != 0) {
    *shutdown_refusal = true;
    return common::Fail(errors::NewMCUError("Can not update MCU '%s' config as it is shutdown", mcu_.GetName()));
  }
  return params;
}

common::Status MCUConfigHelper::SendCommands(const std::vector<std::string>& cmds) {
  serialhdl::SerialReader* serial = mcu_.GetSerial();
  for (const std::string& cmd : cmds) {
    common::Status st = serial->Send(cmd, 0, 0);
    if (st) continue;
    // An unknown pin name comes from the user's configuration, so it becomes a configuration error
    // naming the pin and the MCU. Other errors pass unchanged, and the first one ends the sending.
    if (const auto* e = st.error().As<msgproto::EnumerationError>(); e != nullptr && e->EnumName == "pin") {
      return common::Fail(errors::NewConfigError("Pin '%s' is not a valid pin name on mcu '%s'",
                                                 common::Sprintf("%v", e->RefusedValue), mcu_.GetName()));
    }
    return st;
  }
  return common::Ok();
}

common::Status MCUConfigHelper::Connect() {
  const std::string& name = mcu_.GetName();
  printer::Printer* printer = mcu_.GetPrinter();
  bool refusal = false;
  auto state = SendGetConfig(&refusal);
  if (!state) {
    if (!refusal) return common::Fail(state.error());
    logging::Infof("MCU '%s' is in shutdown, resetting", name);
    // Forced, because an unforced restart skips a bridge. Ok is returned afterwards, as the exit
    // request and not an error ends this run.
    conn_.GetRestartHelper()->FirmwareRestart(true);
    printer->RequestExit("firmware_restart");
    return common::Ok();
  }
  std::vector<std::string> cmds;
  if (msgproto::ParamInt(*state, "is_config") != 0) {
    // A board still configured after a start meant to reset it did not take the reset; asking for
    // another would repeat without end.
    if (detail::StartArgText(*printer, "start_reason") == "firmware_restart") {
      return common::Fail(errors::NewMCUError("Failed automated reset of MCU '%s'", name));
    }
    RETURN_IF_ERROR(FinalizeConfig());
    // Narrowed to 32 bits, so a sum with the top bit set compares equal whether it was read as
    // signed or unsigned.
    if (static_cast<std::uint32_t>(msgproto::ParamInt(*state, "crc")) != config_crc_) {
      // An error from the restart helper is returned first; if it answers Ok, the mismatch itself
      // is the error.
      RETURN_IF_ERROR(conn_.GetRestartHelper()->CheckRestartOnCRCMismatch());
      return common::Fail(errors::NewMCUError("MCU '%s' CRC does not match config", name));
    }
    cmds = restart_cmds_;
  } else {
    // Comes before anything is sent, since a restart at this point would discard it.
    RETURN_IF_ERROR(conn_.GetRestartHelper()->CheckRestartOnSendConfig());
    RETURN_IF_ERROR(FinalizeConfig());
    cmds = config_cmds_;
    logging::Infof("Sending MCU '%s' printer configuration...", name);
  }
  cmds.insert(cmds.end(), init_cmds_.begin(), init_cmds_.end());
  RETURN_IF_ERROR(SendCommands(cmds));

  // Asked again to confirm that the board took the configuration and to learn its move count. File
  // mode keeps answering 0 for is_config and is let through.
  state = SendGetConfig(&refusal);
  if (!state) return common::Fail(state.error());
  if (msgproto::ParamInt(*state, "is_config") == 0 && !mcu_.fileoutput) {
    return common::Fail(errors::NewMCUError("Unable to configure MCU '%s'", name));
  }
  std::vector<PostInitCallback> post = post_init_callbacks_;
  for (const auto& cb : post) cb();

  const int moves = static_cast<int>(msgproto::ParamInt(*state, "move_count"));
  // Reserved slots come off the board's total: 500 moves with 12 reserved leave 488 for the queue.
  // Using up exactly all of them is allowed.
  if (moves < reserved_move_slots_) {
    return common::Fail(errors::NewMCUError("Too few moves available on MCU '%s'", name));
  }
  RETURN_IF_ERROR(SetupMoveQueue(moves - reserved_move_slots_));

  const std::string line = common::Sprintf("Configured MCU '%s' (%d moves)", name, moves);
  logging::Infof("%s", line);
  printer->SetRolloverInfo(name, conn_.LogInfo() + "\n" + line, false);
  return common::Ok();
}

common::Status MCUConfigHelper::SetupMoveQueue(int moves) {
  printer::Printer* printer = mcu_.GetPrinter();
  auto obj = printer->LookupObject("motion_queuing");
  if (!obj) {
    // A host built without motion planning has neither object; there is no step
    // synchroniser to set up then. With a tool head the object is required.
    if (!printer->LookupObject("toolhead")) return common::Ok();
    return common::Fail(obj.error());
  }
  auto* mq = dynamic_cast<McuMoveQueueSetup*>(obj->get());
  if (mq == nullptr) {
    return common::Fail(errors::NewMCUError("Internal error: motion_queuing object has wrong type: %T",
                                            common::FmtArg::Stringer(detail::TypeName(*obj->get()), "")));
  }
  mq->SetupMcuMoveQueue(mcu_, mcu_.GetSerial(), moves);
  return common::Ok();
}

}  // namespace zelto::mcu
