/*
 * Attaches the host to one MCU over CAN bus, UDP, a pipe or a UART, or to a debug output file, and
 * deals with its shutdown, loss and restart. MCUConnectHelper::New picks the transport from the
 * configuration and registers the event handlers; at identification the link is attached first,
 * and then MCURestartHelper looks up the reset commands. Reports from the board arrive on the
 * receive task, set the shutdown flag and message under msg_mu_ and reach the printer
 * asynchronously. The restart helper resets the board by the chosen method and closes the link
 * through the connection helper.
 */
#include "motionhost/internal/mcu/connect_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/internal.h"
#include "motionhost/internal/serialhdl/device.h"

namespace zelto::mcu {

namespace {

// Failures of the operating system while attaching to a debug output file.
inline constexpr common::ErrorKind kPathError{"PathError"};

// A text shorter than the prefix simply compares unequal, as substr clips the length.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Only a failed open is an error; an empty file gives an empty list.
common::Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail(common::Errorf(kPathError, "open %s: %s", path, std::strerror(errno)));
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
}

// Written out because detail::Bind hands its callback the MCU but no event arguments. The MCU is
// held weakly, so the registration does not keep it alive, and once it is gone the event does
// nothing. A missing or non-text message becomes an empty one.
configfile::EventHandler AnalyzeShutdownHandler(std::weak_ptr<MCU> w) {
  return [w](std::span<const value::Value> args) {
    common::Result<value::Value> none;
    auto m = w.lock();
    if (!m) return none;
    std::string msg = !args.empty() && args[0].IsText() ? args[0].AsText() : "";
    m->GetConnHelper()->AnalyzeShutdown(msg, args.size() > 1 ? args[1] : value::Value());
    return none;
  };
}

}  // namespace

// An empty method means that none was configured. Without a SERIAL_BAUD constant but with a reset
// command it becomes "command"; with the constant it stays empty, and FirmwareRestart then uses
// the Arduino reset.
std::string IdentifiedRestartMethod(const std::string& configured, bool has_serial_baud, bool has_reset_command) {
  if (configured.empty() && !has_serial_baud && has_reset_command) return "command";
  return configured;
}

// Null, false, 0, an empty text and the text "0" count as false, and anything else as true,
// including the text "0.0".
bool ConstantTruthy(const msgproto::Value& v) {
  value::Value d = detail::ToDynamic(v);
  if (d.IsNull()) return false;
  if (d.IsBool()) return d.AsBool();
  if (d.IsNumber()) return d.AsNumber() != 0.;
  if (d.IsText()) return !d.AsText().empty() && d.AsText() != "0";
  return true;
}

MCUConnectHelper::MCUConnectHelper(MCU& mcu)
    : mcu_(mcu), printer_(mcu.GetPrinter()), reactor_(mcu.GetPrinter()->GetReactor()), name_(mcu.GetName()) {}

MCUConnectHelper::~MCUConnectHelper() {
  // The receive task calls back into this object; stop it before the members go.
  if (serial_) serial_->Disconnect();
}

clocksync::ClockSync* MCUConnectHelper::GetClocksync() const { return mcu_.GetClockSync(); }

common::Result<std::unique_ptr<MCUConnectHelper>> MCUConnectHelper::New(MCU& mcu,
                                                                        const configfile::ConfigWrapper& config) {
  std::unique_ptr<MCUConnectHelper> h(new MCUConnectHelper(mcu));
  configfile::Printer* printer = mcu.GetPrinter();
  h->serial_ = std::make_shared<serialhdl::SerialReader>(*h->reactor_, h->name_);

  std::string uuid;
  // A failed read is not an error here: uuid stays empty, which selects the serial or UDP branch.
  if (auto r = config.Get("canbus_uuid", configfile::Default()); r) uuid = *r;
  if (!uuid.empty()) {
    h->serialport_ = uuid;
    h->canbus_iface_ = TRY(config.Get("canbus_interface", configfile::Default("can0")));
    configfile::ObjectPtr ids = TRY(printer->LoadObject(config, "canbus_ids"));
    if (auto* adder = dynamic_cast<CanbusIds*>(ids.get())) {
      RETURN_IF_ERROR(adder->AddUUID(config, uuid, h->canbus_iface_));
    }
    (void)TRY(printer->LoadObject(config, "canbus_stats " + h->name_));
  } else {
    const std::string serial = TRY(config.Get("serial", configfile::Default()));
    std::string udp_path = TRY(config.Get("udp_path", configfile::Default()));
    if (!serial.empty() && !udp_path.empty()) {
      return common::Fail(errors::NewConfigError("Specify only one of 'serial' or 'udp_path' for MCU '%s'", h->name_));
    }
    if (serial.empty() && udp_path.empty()) {
      return common::Fail(errors::NewConfigError("Option 'serial' or 'udp_path' is required for MCU '%s'", h->name_));
    }
    if (!udp_path.empty()) {
      h->serialport_ = StartsWith(udp_path, "udp://") ? udp_path : "udp://" + udp_path;
    } else {
      h->serialport_ = serial;
    }
    if (StartsWith(h->serialport_, "udp://")) {
      auto ep = ParseUDPEndpoint(h->serialport_);
      if (!ep) {
        return common::Fail(errors::NewConfigError("Invalid UDP endpoint '%s': %s", h->serialport_, ep.error()));
      }
      h->udp_host_ = ep->host;
      h->udp_port_ = ep->port;
      (void)TRY(printer->LoadObject(config, "ethernet_stats " + h->name_));
    } else if (!StartsWith(h->serialport_, "/dev/rpmsg_") && !StartsWith(h->serialport_, "/tmp/zeltor_host_")) {
      // Read only for ports that have a line speed. For the two excluded prefixes baud_ keeps its
      // initial value, and Attach takes a value below 1 as the sign of a pipe.
      h->baud_ = TRY(config.GetInt("baud", configfile::Default(250000), configfile::Min(2400)));
    }
  }

  // Has to be registered before MCURestartHelper::New hooks the same event, because the restart
  // helper's Identify looks up commands that are known only once the board is attached.
  printer->RegisterEventHandler("zelto:mcu_identify",
                                detail::Bind(mcu, [](MCU& m) { return m.GetConnHelper()->Identify(); }));
  h->restart_helper_ = TRY(MCURestartHelper::New(mcu, *h, config, h->baud_));
  printer->RegisterEventHandler("zelto:shutdown", detail::Bind(mcu, [](MCU& m) {
                                  m.GetConnHelper()->Shutdown(false);
                                  return common::Ok();
                                }));
  // weak_from_this needs an MCU already owned by a shared_ptr; otherwise the pointer is empty and
  // the handler does nothing.
  printer->RegisterEventHandler("zelto:analyze_shutdown", AnalyzeShutdownHandler(mcu.weak_from_this()));
  return h;
}

// Returns a copy, since the receive task may set the message while the caller is still using it.
std::string MCUConnectHelper::GetShutdownMsg() const {
  std::lock_guard lock(msg_mu_);
  return shutdown_msg_;
}

common::Status MCUConnectHelper::Identify() {
  common::Status st = mcu_.fileoutput ? AttachFile() : Attach();
  if (!st) {
    logging::Exceptionf("Failed to connect to MCU '%s': %s", name_, st.error());
    return st;
  }
  logging::Infof("%s", LogInfo());
  {
    // The command can be looked up only now that the dictionary is loaded. Until then the pointer
    // is empty, and a shutdown sends nothing.
    std::lock_guard lock(msg_mu_);
    emergency_stop_cmd_ = mcu_.TryLookupCommand("emergency_stop");
  }
  // Both names share one handler, which passes on the name it finds in "#name" as the event type.
  // The callbacks hold a bare this, which relies on the destructor disconnecting the reader first.
  serial_->RegisterResponse([this](const msgproto::Params& p) { HandleShutdown(p); }, "shutdown");
  serial_->RegisterResponse([this](const msgproto::Params& p) { HandleShutdown(p); }, "is_shutdown");
  serial_->RegisterResponse([this](const msgproto::Params& p) { HandleStarting(p); }, "starting");
  return common::Ok();
}

common::Status MCUConnectHelper::Attach() {
  // Comes before the port is opened, because with rpi_usb a missing device file asks for a restart
  // and not for an attempt to connect.
  RETURN_IF_ERROR(restart_helper_->CheckRestartOnAttach());
  common::Status st;
  if (!canbus_iface_.empty()) {
    int nodeid = 0;
    configfile::ObjectPtr ids = TRY(printer_->LookupObject("canbus_ids"));
    if (auto* lookup = dynamic_cast<CanbusIds*>(ids.get())) nodeid = TRY(lookup->GetNodeID(serialport_));
    st = serial_->ConnectCANBUS(serialport_, nodeid, canbus_iface_);
  } else if (!udp_host_.empty()) {
    st = serial_->ConnectUDP(udp_host_, udp_port_);
  } else if (baud_ < 1) {
    st = serial_->ConnectPipe(serialport_);
  } else {
    st = serial_->ConnectUART(serialport_, baud_, restart_helper_->LookupAttachUARTRTS());
  }
  RETURN_IF_ERROR(st);
  // Clock synchronisation works over the reader, so it starts only after the connection has
  // succeeded.
  return mcu_.GetClockSync()->Connect(*serial_);
}

common::Status MCUConnectHelper::AttachFile() {
  const configfile::Printer& p = *printer_;
  std::string out_path = detail::StartArgText(p, "debugoutput");
  std::string dict_path;
  // The MCU named "mcu" uses the start arguments as given. Others get their own file and
  // dictionary: for one named "tool", "out" becomes "out-tool" and the dictionary comes from
  // "dictionary_tool".
  if (name_ == "mcu") {
    dict_path = detail::StartArgText(p, "dictionary");
  } else {
    out_path += "-" + name_;
    dict_path = detail::StartArgText(p, "dictionary_" + name_);
  }
  // Truncates, so output of an earlier run under the same path is lost.
  int fd = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::Fail(common::Errorf(kPathError, "open %s: %s", out_path, std::strerror(errno)));
  auto device = std::make_unique<serialhdl::FileDevice>(fd, out_path);
  auto dict = ReadWholeFile(dict_path);
  if (!dict) return common::Fail(dict.error());
  RETURN_IF_ERROR(serial_->ConnectFile(std::move(device), *dict));
  return mcu_.GetClockSync()->ConnectFile(*serial_, false);
}

std::string MCUConnectHelper::LogInfo() const {
  const msgproto::MessageParser& parser = serial_->GetMsgParser();
  auto [version, build] = parser.GetVersionInfo();
  std::string line1 = common::Sprintf("Loaded MCU '%s' %d commands (%s / %s)", name_,
                                      static_cast<int>(parser.GetMessages().size()), version, build);
  std::string consts;
  for (const auto& [k, v] : parser.GetConstants()) {  // std::map: sorted by name
    if (!consts.empty()) consts += " ";
    consts += common::Sprintf("%s=%v", k, v);
  }
  return line1 + "\n" + common::Sprintf("MCU '%s' config: %s", name_, consts);
}

// Ignores the event's own message and logs what this MCU reported, along with the state of its
// clock and link. File mode has no link worth dumping.
void MCUConnectHelper::AnalyzeShutdown(const std::string& /*msg*/, const value::Value& /*details*/) {
  if (mcu_.fileoutput) return;
  logging::Infof("MCU '%s' shutdown: %s\n%s\n%s", name_, GetShutdownMsg(), mcu_.GetClockSync()->DumpDebug(),
                 serial_->DumpDebug());
}

// Hands out shared ownership, so callers can send without holding the lock.
std::shared_ptr<serialhdl::CommandWrapper> MCUConnectHelper::EmergencyStopCmd() const {
  std::lock_guard lock(msg_mu_);
  return emergency_stop_cmd_;
}

void MCUConnectHelper::Shutdown(bool force) {
  auto cmd = EmergencyStopCmd();
  // A board that is already shut down is not told again unless forced.
  if (cmd && (!is_shutdown_.load() || force)) cmd->Send({});
}

void MCUConnectHelper::ForceLocalShutdown() {
  // The flag is set before the command goes out, so the board's reports that follow are dropped by
  // HandleShutdown and HandleStarting and do not shut down the printer.
  is_shutdown_.store(true);
  if (auto cmd = EmergencyStopCmd()) cmd->Send({});
}

void MCUConnectHelper::CheckTimeout(double eventtime) {
  // is_timeout_ is not cleared here, so the loss is reported once and not on every later check.
  if (mcu_.GetClockSync()->IsActive() || mcu_.fileoutput || is_timeout_.load()) return;
  is_timeout_.store(true);
  logging::Infof("Timeout with MCU '%s' (eventtime=%f)", name_, eventtime);
  printer_->InvokeShutdown(common::Sprintf("Lost communication with MCU '%s'", name_));
}

void MCUConnectHelper::HandleShutdown(const msgproto::Params& params) {
  // The flag and the message change together under the lock: a reader on the reactor
  // that sees the flag (the configuration phase) also sees the message.
  std::unique_lock lock(msg_mu_);
  // The first report wins; repeats neither replace the message nor start another shutdown.
  if (is_shutdown_.load()) return;
  std::string msg;
  // Text and bytes are taken as they are, and another value is formatted. A missing or null one
  // leaves the message empty.
  if (auto it = params.find("static_string_id"); it != params.end()) {
    if (it->second.IsText()) {
      msg = it->second.Text();
    } else if (it->second.IsBytes()) {
      const auto& b = it->second.ByteList();
      msg.assign(b.begin(), b.end());
    } else if (!it->second.IsNull()) {
      msg = common::Sprintf("%v", it->second);
    }
  }
  shutdown_msg_ = msg;
  is_shutdown_.store(true);
  // Released before calling out, because code reached from there may ask for the message, and
  // GetShutdownMsg takes the same lock.
  lock.unlock();
  value::Value clock;
  if (auto it = params.find("clock"); it != params.end()) {
    std::int64_t c = 0;
    // The board sends the low 32 bits of its clock, which are widened to the 64-bit clock. Without
    // an integer the detail keeps its default value.
    if (msgproto::IntegerValue(it->second, &c)) {
      clock = value::Value(static_cast<std::int64_t>(mcu_.Clock32ToClock64(static_cast<std::uint32_t>(c))));
    }
  }
  std::string event_type;
  if (auto it = params.find("#name"); it != params.end() && it->second.IsText()) event_type = it->second.Text();
  value::Map details;
  details.Set("reason", value::Value(msg));
  details.Set("mcu", value::Value(name_));
  details.Set("event_type", value::Value(event_type));
  details.Set("shutdown_clock", clock);
  // The asynchronous form, because this runs on the receive task. The board's own reason travels
  // in the details and not in the event message.
  printer_->InvokeAsyncShutdown("MCU shutdown", value::Value(std::move(details)));
}

// Without a shutdown before it, a start message means that the board reset on its own. After one,
// including the one that ForceLocalShutdown marks ahead of config_reset, it is expected and
// ignored.
void MCUConnectHelper::HandleStarting(const msgproto::Params& /*params*/) {
  if (is_shutdown_.load()) return;
  printer_->InvokeAsyncShutdown(common::Sprintf("MCU '%s' spontaneous restart", name_), value::Value());
}

// ---- restart helper ----

common::Result<std::unique_ptr<MCURestartHelper>> MCURestartHelper::New(MCU& mcu, MCUConnectHelper& conn,
                                                                        const configfile::ConfigWrapper& config,
                                                                        int baud) {
  std::unique_ptr<MCURestartHelper> h(new MCURestartHelper(mcu, conn));
  // Stays fixed for links without a baud rate, where the option is not even read. On a UART an
  // option left out can leave the method empty until Identify settles it.
  h->restart_method_ = "command";
  if (baud > 0) {
    const configfile::ChoiceMap methods = {
        {"arduino", "arduino"}, {"cheetah", "cheetah"}, {"command", "command"}, {"rpi_usb", "rpi_usb"}};
    h->restart_method_ = TRY(config.GetChoice("restart_method", methods, configfile::Default()));
  }
  configfile::Printer* printer = mcu.GetPrinter();
  printer->RegisterEventHandler("zelto:firmware_restart", detail::Bind(mcu, [](MCU& m) {
                                  m.GetConnHelper()->GetRestartHelper()->FirmwareRestart(false);
                                  return common::Ok();
                                }));
  printer->RegisterEventHandler("zelto:disconnect", detail::Bind(mcu, [](MCU& m) {
                                  m.GetConnHelper()->GetRestartHelper()->Disconnect();
                                  return common::Ok();
                                }));
  printer->RegisterEventHandler("zelto:mcu_identify", detail::Bind(mcu, [](MCU& m) {
                                  m.GetConnHelper()->GetRestartHelper()->Identify();
                                  return common::Ok();
                                }));
  return h;
}

void MCURestartHelper::Identify() {
  // Either pointer may stay empty when the firmware lacks the command; ResetByCommand copes with
  // both cases.
  reset_cmd_ = mcu_.TryLookupCommand("reset");
  config_reset_cmd_ = mcu_.TryLookupCommand("config_reset");
  const auto constants = mcu_.GetConstants();
  // The choice has to wait for identification, since it depends on the constants and commands the
  // firmware announces.
  restart_method_ =
      IdentifiedRestartMethod(restart_method_, constants.contains("SERIAL_BAUD"), reset_cmd_ || config_reset_cmd_);
  auto bridge = constants.find("CANBUS_BRIDGE");
  if (bridge == constants.end() || !ConstantTruthy(bridge->second)) return;
  is_mcu_bridge_ = true;
  // Registered after every construction-time handler: the bridge resets last.
  mcu_.GetPrinter()->RegisterEventHandler("zelto:firmware_restart", detail::Bind(mcu_, [](MCU& m) {
                                            m.GetConnHelper()->GetRestartHelper()->FirmwareRestartBridge();
                                            return common::Ok();
                                          }));
}

void MCURestartHelper::Disconnect() { conn_.GetSerial()->Disconnect(); }

void MCURestartHelper::FirmwareRestart(bool force) {
  // A bridge carries the traffic of the boards behind it, so the ordinary restart event leaves it
  // running until they have been reset. Force is for resetting it regardless, as Connect does for
  // a board found in shutdown.
  if (is_mcu_bridge_ && !force) return;
  const std::string& name = mcu_.GetName();
  reactor::Reactor* r = mcu_.GetPrinter()->GetReactor();
  const std::string port = conn_.GetSerialport().first;
  if (restart_method_ == "cheetah") {
    logging::Infof("Attempting MCU '%s' Cheetah-style reset", name);
    // The link is closed first because the reset works on the port by its path.
    Disconnect();
    serialhdl::CheetahReset(port, *r);
  } else if (restart_method_ == "command") {
    ResetByCommand();
  } else if (restart_method_ == "rpi_usb") {
    logging::Infof("Attempting MCU '%s' reset via rpi usb power", name);
    Disconnect();
    logging::Warningf("rpi_usb reset is not supported in this build");
    r->Pause(r->Monotonic() + 2.);
  } else {
    // Reached for "arduino" and also for a method that is still empty.
    logging::Infof("Attempting MCU '%s' reset", name);
    Disconnect();
    serialhdl::ArduinoReset(port, *r);
  }
}

void MCURestartHelper::ResetByCommand() {
  const std::string& name = mcu_.GetName();
  reactor::Reactor* r = mcu_.GetPrinter()->GetReactor();
  // A command needs a board that answers, so an inactive clock synchronisation rules this reset
  // out just as missing commands do.
  if ((!reset_cmd_ && !config_reset_cmd_) || !mcu_.GetClockSync()->IsActive()) {
    logging::Infof("Unable to issue reset command on MCU '%s'", name);
    return;
  }
  // The plain reset is preferred; config_reset serves only when it is missing.
  if (reset_cmd_) {
    logging::Infof("Attempting MCU '%s' reset command", name);
    reset_cmd_->Send({});
  } else {
    logging::Infof("Attempting MCU '%s' config_reset command", name);
    // Stops the board ahead of config_reset and marks it as shut down locally. The pause of 15 ms
    // gives the stop time to go out and act before the reset follows.
    conn_.ForceLocalShutdown();
    r->Pause(r->Monotonic() + 0.015);
    config_reset_cmd_->Send({});
  }
  // Unlike the port resets, the link has to stay open until the command has gone out, so the
  // disconnect comes last.
  r->Pause(r->Monotonic() + 0.015);
  Disconnect();
}

// Ok means that this run already is the result of a firmware restart, so the caller goes on;
// another request would loop. Otherwise the exit is requested and an error is returned after 2 s,
// so that the caller stops even if the exit has not come by then.
common::Status MCURestartHelper::CheckRestart(const std::string& reason) {
  printer::Printer* printer = mcu_.GetPrinter();
  if (detail::StartArgText(*printer, "start_reason") == "firmware_restart") return common::Ok();
  logging::Infof("Attempting automated MCU '%s' restart: %s", mcu_.GetName(), reason);
  printer->RequestExit("firmware_restart");
  reactor::Reactor* r = printer->GetReactor();
  r->Pause(r->Monotonic() + 2.);
  return common::Fail(errors::NewMCUError("Attempt MCU '%s' restart failed", mcu_.GetName()));
}

common::Status MCURestartHelper::CheckRestartOnSendConfig() {
  // Only rpi_usb asks for a restart before the configuration; for the other methods the caller
  // goes straight on.
  if (restart_method_ != "rpi_usb") return common::Ok();
  return CheckRestart("full reset before config");
}

common::Status MCURestartHelper::CheckRestartOnAttach() {
  if (restart_method_ != "rpi_usb") return common::Ok();
  struct stat st {};
  // An existing device file is taken to mean that the board has power.
  if (::stat(conn_.GetSerialport().first.c_str(), &st) == 0) return common::Ok();
  return CheckRestart("enable power");
}

}  // namespace zelto::mcu
