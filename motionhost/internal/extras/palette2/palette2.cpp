/*
 * Links a Palette 2 on a serial port to the print: G-code commands queue lines for the device, and
 * the device's lines pause, resume, cancel, slow or start prints. CmdConnect opens the port and
 * starts three reactor timers. RunRead gathers bytes into lines and passes them through
 * HandleDeviceLine to P2Cmd, RunWrite sends from write_queue_, and RunHeartbeat watches that the
 * device still answers. The O commands of a job store its data, which P2CmdO20 hands out when the
 * device asks. A set serial_ means there is a link, and Disconnect ends it together with the
 * timers.
 */
#include "motionhost/internal/extras/palette2/palette2.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "motionhost/internal/extras/heaters/heater.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/extras/pause_resume/pause_resume.h"
#include "motionhost/internal/extras/virtual_sdcard/virtual_sdcard.h"
#include "motionhost/internal/kinematics/extruder/printer_extruder.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::extras::palette2 {

namespace {

constexpr const char* kNotConnected = "Palette 2 is not connected, connect first";
// Seconds between two turns of the read timer and of the write timer. RunWrite sends at most one
// line a turn, so this is also the pace of the lines to the device.
constexpr double kPollTime = 0.1;
// RunHeartbeat waits this long twice in a turn, once for the answer and once before the next
// request, so a request goes out about every 10 s.
constexpr double kHeartbeatTime = 5.;
// The age up to which WaitForHeartbeat accepts a heartbeat, and also how long it waits for one.
// RunHeartbeat allows one second more.
constexpr double kHeartbeatTimeout = 10.;
// Device lines are short; bytes without a line end beyond this are dropped, and so are
// lines to the device beyond this many waiting (the writer sends ten a second).
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::size_t kMaxQueuedLines = 1000;
// CmdClear queues these in order; the first is the same line that CmdCut sends on its own.
const char* const kCommandClear[] = {"O10 D5", "O10 D0 D0 D0 DFFE1", "O10 D1 D0 D0 DFFE1", "O10 D2 D0 D0 DFFE1",
                                     "O10 D3 D0 D0 DFFE1", "O10 D4 D0 D0 D0069"};

// Keeps the order of the card's file list, on which the numbering of jobs in P2CmdO53 rests.
class VirtualSDView final : public JobFileLister {
 public:
  explicit VirtualSDView(std::shared_ptr<virtual_sdcard::VirtualSD> sd) : sd_(std::move(sd)) {}
  common::Result<std::vector<std::string>> GetFileNames() override {
    std::vector<std::string> names;
    for (const auto& f : TRY(sd_->GetFileList(true))) names.push_back(f.Name);
    return names;
  }

 private:
  std::shared_ptr<virtual_sdcard::VirtualSD> sd_;
};

class PauseResumeView final : public PauseResumeRequests {
 public:
  explicit PauseResumeView(std::shared_ptr<pause_resume::PauseResume> pr) : pr_(std::move(pr)) {}
  void SendPauseCommand() override { pr_->SendPauseCommand(); }
  void SendResumeCommand() override { pr_->SendResumeCommand(); }

 private:
  std::shared_ptr<pause_resume::PauseResume> pr_;
};

class ToolheadView final : public SmartLoadToolhead {
 public:
  explicit ToolheadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  // No value means that the question has no answer, because the extruder is of another type or has
  // no heater. P2CmdO102 refuses a load only on a plain false, so such an extruder may load.
  std::optional<bool> CanExtrude() override {
    auto extruder = std::dynamic_pointer_cast<extruder::PrinterExtruder>(th_->GetExtruder());
    if (!extruder || !extruder->GetHeater()) return std::nullopt;
    return extruder->GetHeater()->CanExtrude();
  }
  std::tuple<double, double, bool> CheckBusy(double eventtime) override { return th_->CheckBusy(eventtime); }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

// The object the module needs, loaded when missing, through `Interface`: the object
// itself when it offers it, else a `View` of the `Real` type.
template <typename Interface, typename Real, typename View>
common::Result<std::shared_ptr<Interface>> LoadView(const configfile::ConfigWrapper& config, const std::string& name,
                                                    std::string_view missing, std::string_view wrong_type) {
  configfile::Printer* printer = config.GetPrinter();
  auto obj = printer->LoadObject(config, name);
  // The loader's own error gives way to the caller's text, which tells the user which section to
  // add.
  if (!obj) return common::Fail(printer->ConfigError(missing));
  if (auto view = std::dynamic_pointer_cast<Interface>(*obj)) return view;
  if (auto real = std::dynamic_pointer_cast<Real>(*obj)) return std::shared_ptr<Interface>(std::make_shared<View>(real));
  return common::Fail(printer->ConfigError(wrong_type));
}

// Looked up at each use and null when there is no tool head of a known kind, so callers have to
// check the result.
std::shared_ptr<SmartLoadToolhead> LookupToolhead(configfile::Printer& printer) {
  auto obj = printer.LookupObjectDefault("toolhead", nullptr);
  if (auto view = std::dynamic_pointer_cast<SmartLoadToolhead>(obj)) return view;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) return std::make_shared<ToolheadView>(th);
  return nullptr;
}

std::string Trim(std::string_view s) {
  // Text of nothing but blanks has no first character to keep; returning here keeps npos out of
  // the arithmetic below.
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Every blank separates, so two in a row give an empty field: "O20  D1" becomes "O20", "" and
// "D1". The result has at least one element even for an empty line, and P2Cmd relies on that when
// it takes the first.
std::vector<std::string> SplitBlanks(const std::string& line) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at; (at = line.find(' ', from)) != std::string::npos; from = at + 1) {
    out.push_back(line.substr(from, at - from));
  }
  out.push_back(line.substr(from));
  return out;
}

// Gives a number only when the whole text is one: "", "12a" and a value too large for T give none.
// In base 16 the digits stand alone, without a "0x" in front.
template <typename T>
std::optional<T> ParseNumber(std::string_view s, int base = 10) {
  T v{};
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// strtod also accepts "inf" and "nan" and turns an overflow into infinity; the check for a finite
// value refuses all three. Anything left after the number refuses the text as well.
std::optional<double> ParseDouble(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A parameter's value: the text after its letter.
std::string After(const std::string& param) { return param.size() > 1 ? param.substr(1) : ""; }

// A job name that can stand in a G-code line as it is: no blanks and no control
// characters, which would end the parameter or the line and start another command.
bool SafeJobName(const std::string& name) {
  // Bytes above 0x7F are negative where char is signed; without the cast, names with UTF-8 letters
  // would count as control characters.
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

}  // namespace

// Compares the parts as numbers from left to right, so "9.0.10" is not before "9.0.9", although it
// is in the order of text. The shorter version is filled up with zeros, which makes "9.1" equal to
// "9.1.0", and a part without leading digits counts as 0.
bool VersionBefore(const std::string& version, const std::string& minimum) {
  auto parts = [](const std::string& v) {
    std::vector<long> out;
    std::size_t from = 0;
    for (;;) {
      const std::size_t dot = v.find('.', from);
      const std::string part = v.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
      out.push_back(std::strtol(part.c_str(), nullptr, 10));
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    return out;
  };
  std::vector<long> a = parts(version), b = parts(minimum);
  const std::size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a < b;
}

// Half of what remains, at most 50 mm, and single millimetres once that half is 10 or less: -200
// gives 50, -60 gives 30 and -20 gives 1. The sign does not matter, and the result is never 0, so
// a load keeps moving.
int SmartLoadLength(int remaining) {
  // Wide enough for the most negative length the device can report.
  const int length = static_cast<int>(std::min<long long>(std::llabs(remaining) / 2, 50));
  return length <= 10 ? 1 : length;
}

common::Result<std::shared_ptr<Palette2>> Palette2::New(const configfile::ConfigWrapper& config) {
  using configfile::Default;
  using configfile::Max;
  using configfile::Min;
  // The shared owner is there from the start: an early return frees the half-built object, and the
  // handlers below can take a weak pointer to it.
  std::shared_ptr<Palette2> p(new Palette2());
  p->printer_ = config.GetPrinter();
  if (dynamic_cast<printer::Printer*>(p->printer_) == nullptr) {
    return common::Fail(p->printer_->ConfigError("Internal error: printer has wrong type"));
  }
  p->reactor_ = p->printer_->GetReactor();
  p->serial_port_ = TRY(config.Get("serial"));
  if (p->serial_port_.empty()) return common::Fail(p->printer_->ConfigError("Invalid serial port specific for Palette 2"));
  p->baud_ = TRY(config.GetInt("baud", Default(115200)));
  // Both feed rates are shares of the full speed; P2CmdO97 turns 0.8 into "M220 S80".
  p->feedrate_splice_ = TRY(config.GetFloat("feedrate_splice", Default(0.8), Min(0.), Max(1.)));
  p->feedrate_normal_ = TRY(config.GetFloat("feedrate_normal", Default(1.0), Min(0.), Max(1.)));
  p->auto_load_speed_ = TRY(config.GetInt("auto_load_speed", Default(2)));
  // Without the option the value stays empty, and CheckPingVariation then never cancels a print.
  if (config.GetFileConfig().HasOption(config.GetName(), "auto_cancel_variation")) {
    p->auto_cancel_variation_ = TRY(config.GetFloat("auto_cancel_variation", Min(0.01), Max(0.2)));
  }
  p->virtual_sd_ = TRY((LoadView<JobFileLister, virtual_sdcard::VirtualSD, VirtualSDView>(
      config, "virtual_sdcard", "Palette 2 requires [virtual_sdcard] to work, please add it to your config!",
      "Internal error: virtual_sdcard object has wrong type")));
  p->pause_resume_ = TRY((LoadView<PauseResumeRequests, pause_resume::PauseResume, PauseResumeView>(
      config, "pause_resume", "Palette 2 requires [pause_resume] to work, please add it to your config!",
      "Internal error: pause_resume object has wrong type")));
  p->gcode_move_ = TRY(p->printer_->LoadObject(config, "gcode_move"));
  p->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(p->printer_->LookupObject("gcode")));
  if (!p->gcode_) return common::Fail(p->printer_->ConfigError("Internal error: gcode object has wrong type"));

  using Self = Palette2;
  // The dispatcher keeps the handlers, so they hold a weak pointer and answer Ok once the object
  // is gone.
  std::weak_ptr<Self> weak = p;
  auto bind = [weak](std::function<common::Status(Self&, gcode::GCodeCommand&)> fn) {
    return [weak, fn](gcode::GCodeCommand& gcmd) -> common::Status {
      auto self = weak.lock();
      return self ? fn(*self, gcmd) : common::Ok();
    };
  };
  const std::tuple<const char*, common::Status (Self::*)(gcode::GCodeCommand&), const char*> commands[] = {
      {"PALETTE_CONNECT", &Self::CmdConnect, "Connect to the Palette 2"},
      {"PALETTE_DISCONNECT", &Self::CmdDisconnect, "Disconnect from the Palette 2"},
      {"PALETTE_CLEAR", &Self::CmdClear, "Clear the input and output of the Palette 2"},
      {"PALETTE_CUT", &Self::CmdCut, "Cut the outgoing filament"},
      {"PALETTE_SMART_LOAD", &Self::CmdSmartLoad, "Automatically load filament through the extruder"},
  };
  for (const auto& [name, handler, desc] : commands) {
    RETURN_IF_ERROR(p->gcode_->RegisterCommand(name, bind([h = handler](Self& s, gcode::GCodeCommand& g) {
                                                 return (s.*h)(g);
                                               }),
                                               {gcode::Desc(desc)}));
  }
  // Registers O0 to O32. O21 to O29 fill the header slots 0 to 8; O25 is in that range too, but
  // its own case comes first and stores slot 4 by itself. Numbers without a handler of their own
  // go to CmdOmegaDefault, which passes them on to the device.
  for (int code = 0; code <= 32; ++code) {
    std::function<common::Status(Self&, gcode::GCodeCommand&)> fn;
    std::vector<gcode::CommandOption> opts;
    switch (code) {
      case 1:
        fn = [](Self& s, gcode::GCodeCommand& g) { return s.CmdO1(g); };
        opts.push_back(gcode::Desc("Initialize the print, and check connection with the Palette 2"));
        break;
      case 9:
        fn = [](Self& s, gcode::GCodeCommand& g) { return s.CmdO9(g); };
        opts.push_back(gcode::Desc("Reset print information"));
        break;
      case 25: fn = [](Self& s, gcode::GCodeCommand& g) { return s.CmdO25(g); }; break;
      case 30: fn = [](Self& s, gcode::GCodeCommand& g) { return s.CmdO30(g); }; break;
      case 31: fn = [](Self& s, gcode::GCodeCommand& g) { return s.CmdO31(g); }; break;
      case 32: fn = [](Self& s, gcode::GCodeCommand& g) { return s.CmdO32(g); }; break;
      default:
        if (code >= 21 && code <= 29) {
          fn = [code](Self& s, gcode::GCodeCommand& g) { return s.CmdHeader(g, code - 21); };
        } else {
          fn = [](Self& s, gcode::GCodeCommand& g) { return s.CmdOmegaDefault(g); };
        }
    }
    RETURN_IF_ERROR(p->gcode_->RegisterCommandWith("O" + std::to_string(code), bind(fn), opts));
  }
  return p;
}

Palette2::~Palette2() {
  // The timers need no call here: their callbacks find the object gone and return kNever.
  if (serial_) serial_->Close();
}

// Returns the data of one job to its start, for O21 and for a cancellation the device reports as
// done. The link, its queues, the last heartbeat and is_printing_ are left as they are.
void Palette2::Reset() {
  // A job's smart load ends with it.
  StopSmartLoad();
  files_.clear();
  is_setup_complete_ = is_splicing_ = is_loading_ = false;
  remaining_load_length_.reset();
  omega_algorithms_.clear();
  omega_algorithms_counter_ = 0;
  omega_splices_.clear();
  omega_splices_counter_ = 0;
  omega_ping_count_ = omega_pong_count_ = 0;
  omega_last_ping_.reset();
  omega_current_ping_.clear();
  omega_header_.fill("");
  omega_header_counter_ = 0;
  omega_last_command_.clear();
  omega_drivers_.clear();
}

// Only appends; RunWrite does the sending. When the queue is full the new line is dropped, and
// those already waiting keep their order.
void Palette2::Queue(std::string line) {
  if (write_queue_.size() >= kMaxQueuedLines) {
    logging::Errorf("palette2: too many lines wait for the Palette 2, dropped %s", line);
    return;
  }
  write_queue_.push_back(std::move(line));
}

// May be called with no load running. The timer has to be cleared as well as unregistered, since
// P2CmdO102 takes a set timer as a load in progress.
void Palette2::StopSmartLoad() {
  if (!smart_load_timer_) return;
  reactor_->UnregisterTimer(smart_load_timer_);
  smart_load_timer_.reset();
}

// gcmd is null when the device started the action and no command waits for an answer; the text
// then goes out through the dispatcher.
void Palette2::RespondInfo(gcode::GCodeCommand* gcmd, const std::string& text) {
  if (gcmd != nullptr) {
    gcmd->RespondInfo(text);
  } else {
    gcode_->RespondInfo(text);
  }
}

// Tells the user when there is no link, so callers need no message of their own.
bool Palette2::CheckP2(gcode::GCodeCommand& gcmd) {
  if (serial_) return true;
  gcmd.RespondInfo(kNotConnected);
  return false;
}

// Looks once a second. Pause lets the timers run meanwhile, and they have to, because RunRead is
// what records the heartbeat. When the time is up only a flag is set, and RunRead takes the link
// down on its next turn.
common::Status Palette2::WaitForHeartbeat() {
  const double start = reactor_->Monotonic();
  for (;;) {
    const double now = reactor_->Monotonic();
    if (heartbeat_ && *heartbeat_ >= now - kHeartbeatTimeout) return common::Ok();
    if (now - start >= kHeartbeatTimeout) {
      signal_disconnect_ = true;
      return common::Fail(printer_->CommandError("No response from Palette 2"));
    }
    reactor_->Pause(now + 1.);
  }
}

// With `lost` set, a running print is paused; a disconnect the user asked for leaves it running.
// Write errors and silence end here too, so all losses of the link follow one path.
void Palette2::Disconnect(bool lost) {
  gcode_->RespondInfo("Disconnecting from Palette 2");
  if (serial_) serial_->Close();
  serial_.reset();
  // This may run inside the read or heartbeat timer that is removed here; those callbacks return
  // kNever right after.
  for (auto* t : {&read_timer_, &write_timer_, &heartbeat_timer_}) {
    if (*t) reactor_->UnregisterTimer(*t);
    t->reset();
  }
  heartbeat_.reset();
  // A line the device left half sent belongs to this link: the next one starts clean.
  read_buffer_.clear();
  // Decided before is_printing_ is cleared on the next line; restore_speed is likewise read before
  // is_splicing_ goes.
  const bool pause = lost && is_printing_;
  is_printing_ = false;
  // Without the device nobody ends the smart load, and nobody ends a splice: the rest
  // of the print would run at the splice speed.
  StopSmartLoad();
  const bool restore_speed = is_splicing_;
  is_splicing_ = false;
  if (!pause && !restore_speed) return;
  if (pause) {
    logging::Errorf("palette2: the Palette 2 was lost during the print, pausing it");
    gcode_->RespondRaw("!! Palette 2 lost during the print, pausing");
  }
  // The scripts wait for the G-code lock, and a pause for the file to stop: both on a
  // callback of their own, not on the timer or command that found the link gone.
  std::weak_ptr<Palette2> weak = weak_from_this();
  reactor_->RegisterCallback([weak, pause, restore_speed](double) {
    if (auto self = weak.lock()) self->AfterLinkLost(restore_speed, pause);
    return value::Value();
  });
}

void Palette2::AfterLinkLost(bool restore_speed, bool pause) {
  // The job stops at once; the speed comes back before the pause keeps the state that a
  // resume returns to.
  if (pause) pause_resume_->SendPauseCommand();
  if (restore_speed) {
    logging::Infof("Setting feedrate to %f, the splice ended with the link", feedrate_normal_);
    if (auto st = gcode_->RunScript(common::Sprintf("M220 S%d", static_cast<int>(feedrate_normal_ * 100))); !st) {
      logging::Errorf("palette2: %s", st.error().Message());
    }
  }
  if (pause) {
    if (auto st = gcode_->RunScript("PAUSE"); !st) logging::Errorf("palette2: %s", st.error().Message());
  }
}

common::Status Palette2::CmdConnect(gcode::GCodeCommand& gcmd) {
  if (serial_) {
    gcmd.RespondInfo("Palette 2 serial port is already active, disconnect first");
    return common::Ok();
  }
  signal_disconnect_ = false;
  logging::Infof("Connecting to Palette 2 on port (%s) at (%d)", serial_port_, baud_);
  // A port that does not open is reported to the user but is no command error, and no timers are
  // started for it.
  auto port = OpenSerialPort(serial_port_, baud_);
  if (!port) {
    logging::Errorf("palette2: %s", port.error().Message());
    gcmd.RespondInfo("Unable to connect to the Palette 2");
    return common::Ok();
  }
  serial_ = std::move(*port);
  // Lines left over from an earlier link must not be handled or sent on this one.
  read_buffer_.clear();
  read_queue_.clear();
  write_queue_.clear();
  std::weak_ptr<Palette2> weak = weak_from_this();
  // Makes a reactor timer of a member function, due at once. The callback returns the time of its
  // next turn, and kNever when the object is gone.
  auto timer = [this, weak](double (Palette2::*fn)(double)) {
    return reactor_->RegisterTimer(
        [weak, fn](double eventtime) {
          auto self = weak.lock();
          return self ? ((*self).*fn)(eventtime) : reactor::kNever;
        },
        reactor::kNow);
  };
  read_timer_ = timer(&Palette2::RunRead);
  write_timer_ = timer(&Palette2::RunWrite);
  heartbeat_timer_ = timer(&Palette2::RunHeartbeat);
  // An empty line first: it ends whatever the device received before.
  Queue("\n");
  Queue("O50");
  // The command comes back when the device has answered or with an error after the timeout; the
  // timers just started do the talking meanwhile.
  return WaitForHeartbeat();
}

common::Status Palette2::CmdDisconnect(gcode::GCodeCommand&) {
  // Not a loss, so a running print goes on unpaused. The normal speed is still restored if a
  // splice was under way.
  Disconnect(false);
  return common::Ok();
}

common::Status Palette2::CmdClear(gcode::GCodeCommand& gcmd) {
  logging::Infof("Clearing Palette 2 input and output");
  if (CheckP2(gcmd)) {
    for (const char* line : kCommandClear) Queue(line);
  }
  return common::Ok();
}

common::Status Palette2::CmdCut(gcode::GCodeCommand& gcmd) {
  logging::Infof("Cutting outgoing filament in Palette 2");
  if (CheckP2(gcmd)) Queue("O10 D5");
  return common::Ok();
}

common::Status Palette2::CmdSmartLoad(gcode::GCodeCommand& gcmd) {
  if (!CheckP2(gcmd)) return common::Ok();
  // Set when the device reports that it waits for filament, and cleared again when the smart load
  // is complete; outside that time there is nothing to load.
  if (!is_loading_) {
    gcmd.RespondInfo("Cannot auto load when the Palette 2 is not ready");
    return common::Ok();
  }
  // Takes the same way as a request from the device, but passes the command along so that a
  // refusal reaches the user.
  P2CmdO102(&gcmd);
  return common::Ok();
}

common::Status Palette2::CmdO1(gcode::GCodeCommand& gcmd) {
  logging::Infof("Initializing print with Palette 2");
  // Other commands let a missing link pass with a message; here it is an error, because the print
  // cannot begin without the device.
  if (!CheckP2(gcmd)) return common::Fail(printer_->CommandError("Cannot initialize print, palette 2 is not connected"));
  // Brings the next heartbeat request forward, so that the wait below need not sit out the timer's
  // interval.
  reactor_->UpdateTimer(heartbeat_timer_, reactor::kNow);
  RETURN_IF_ERROR(WaitForHeartbeat());
  Queue(gcmd.GetCommandline());
  gcmd.RespondInfo("Palette 2 waiting on user to complete setup");
  // The job stays paused until the device asks for the resume with O40.
  pause_resume_->SendPauseCommand();
  return common::Ok();
}

common::Status Palette2::CmdO9(gcode::GCodeCommand& gcmd) {
  logging::Infof("Print finished, resetting Palette 2 state");
  if (CheckP2(gcmd)) Queue(gcmd.GetCommandline());
  // The print is over with or without a link, so this does not depend on the check above.
  is_printing_ = false;
  return common::Ok();
}

common::Status Palette2::CmdHeader(gcode::GCodeCommand& gcmd, int index) {
  static const char* const kLogs[] = {"Omega version: %s",  "Omega printer profile: %s", "Omega slicer profile: %s",
                                      "Omega PPM: %s",      "Omega inputs: %s",          "Omega splices %s",
                                      "Omega pings: %s",    "Omega MSF NA: %s",          "Omega MSF NH: %s"};
  logging::Debugf(kLogs[index], gcmd.GetCommandline());
  // O21 opens a job: it clears what the previous one left and marks the print as running. The
  // reset has to come before the line is stored, or it would wipe the new header too, and a job's
  // other O lines have to follow O21.
  if (index == 0) {
    Reset();
    is_printing_ = true;
  }
  omega_header_[static_cast<std::size_t>(index)] = gcmd.GetCommandline();
  return common::Ok();
}

// Stores the line as header 4 and lists the drives in use. A field that starts with "D1" becomes
// "U" and 60 plus its position, and "D0" is left out but still counts as a position: "O25 D1a D0
// D1b" gives U60 and U62.
common::Status Palette2::CmdO25(gcode::GCodeCommand& gcmd) {
  RETURN_IF_ERROR(CmdHeader(gcmd, 4));
  const std::string& line = gcmd.GetCommandline();
  std::vector<std::string> fields;
  for (const std::string& f : SplitBlanks(line.size() > 4 ? line.substr(4) : "")) {
    // Empty fields from doubled blanks are skipped here, as they would shift the positions used
    // below.
    if (!f.empty()) fields.push_back(f);
  }
  omega_drivers_.clear();
  std::string listed;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].size() >= 2 && fields[i].starts_with("D1")) fields[i] = "U" + std::to_string(60 + i);
    if (fields[i] != "D0") {
      omega_drivers_.push_back(fields[i]);
      listed += (listed.empty() ? "" : " ") + fields[i];
    }
  }
  logging::Infof("Omega drives: %s", "[" + listed + "]");
  return common::Ok();
}

// Reads fixed columns: in "O30 D2 D00AB" the drive is the one character at index 5, "2", and the
// distance starts at index 8, "00AB". The distance stays text, so P2CmdO20 can send it on
// unchanged.
common::Status Palette2::CmdO30(gcode::GCodeCommand& gcmd) {
  const std::string& line = gcmd.GetCommandline();
  if (line.size() < 6) {
    gcmd.RespondInfo("Incorrect number of arguments for splice command");
    return common::Ok();
  }
  const std::string drive = line.substr(5, 1);
  const std::string distance = line.size() > 8 ? line.substr(8) : "";
  // A drive that is no digit is reported and not stored, so omega_splices_ holds only entries with
  // a drive number.
  if (auto d = ParseNumber<int>(drive)) {
    omega_splices_.push_back({*d, distance});
  } else {
    gcmd.RespondInfo("Incorrectly formatted splice command");
  }
  logging::Debugf("Omega splice command drive %s distance %s", drive, distance);
  return common::Ok();
}

// The device gets the bare "O31"; the full line waits in omega_current_ping_ until the device asks
// for it with "O20 D2".
common::Status Palette2::CmdO31(gcode::GCodeCommand& gcmd) {
  if (!CheckP2(gcmd)) return common::Ok();
  omega_current_ping_ = gcmd.GetCommandline();
  logging::Debugf("Omega ping command: %s", gcmd.GetCommandline());
  Queue("O31");
  return common::Ok();
}

common::Status Palette2::CmdO32(gcode::GCodeCommand& gcmd) {
  logging::Debugf("Omega algorithm: %s", gcmd.GetCommandline());
  omega_algorithms_.push_back(gcmd.GetCommandline());
  return common::Ok();
}

common::Status Palette2::CmdOmegaDefault(gcode::GCodeCommand& gcmd) {
  logging::Debugf("Omega Code: %s", gcmd.GetCommand());
  if (CheckP2(gcmd)) Queue(gcmd.GetCommandline());
  return common::Ok();
}

// Takes all bytes that are waiting, then handles the lines they completed. It is also the place
// where a loss noticed by RunWrite or WaitForHeartbeat is acted on, since it looks at
// signal_disconnect_ first.
double Palette2::RunRead(double eventtime) {
  if (signal_disconnect_) {
    Disconnect(true);
    return reactor::kNever;
  }
  for (;;) {
    auto b = serial_->Read();
    if (!b) {
      logging::Errorf("Unable to communicate with the Palette 2");
      Disconnect(true);
      return reactor::kNever;
    }
    // A result without a byte means that nothing more is waiting; a failed read was dealt with
    // above.
    if (!*b) break;
    read_buffer_.push_back(static_cast<char>(**b));
    if (**b == '\n') {
      read_queue_.push_back(Trim(read_buffer_));
      read_buffer_.clear();
    } else if (read_buffer_.size() > kMaxLineBytes) {
      logging::Errorf("palette2: a line from the Palette 2 is too long, dropped");
      read_buffer_.clear();
    }
  }
  while (!read_queue_.empty()) {
    // The line leaves the queue before it is handled, so the handler works on a string of its own
    // whatever happens to read_queue_.
    const std::string line = std::move(read_queue_.front());
    read_queue_.pop_front();
    HandleDeviceLine(line, eventtime);
    // A handler may have ended the link.
    if (!serial_) return reactor::kNever;
  }
  return eventtime + kPollTime;
}

void Palette2::HandleDeviceLine(const std::string& line, double eventtime) {
  // Heartbeats come all the time and would fill the debug log.
  if (line.find("O99") == std::string::npos && line.find("Connection Okay") == std::string::npos) {
    logging::Debugf("%0.3f P2 -> : %s", eventtime, line);
  }
  // A heartbeat is the exact text "O99". It goes no further than this time stamp, which
  // WaitForHeartbeat and RunHeartbeat compare with the clock; lines that do not start with "O"
  // have no effect.
  if (line == "O99") {
    heartbeat_ = eventtime;
  } else if (line.starts_with("O")) {
    P2Cmd(line);
  }
}

// Sends one line a turn and skips empty entries, such as a header slot the job never filled.
double Palette2::RunWrite(double eventtime) {
  while (!write_queue_.empty() && write_queue_.front().empty()) write_queue_.pop_front();
  if (write_queue_.empty()) return eventtime + kPollTime;
  // Kept for "O20 D8", with which the device asks for the last command again.
  omega_last_command_ = std::move(write_queue_.front());
  write_queue_.pop_front();
  // Trimming here and adding one line end below gives each line exactly one; the "\n" queued on
  // connect goes out as a bare line end.
  const std::string line = Trim(omega_last_command_);
  if (line.find("O99") == std::string::npos) logging::Debugf("%.3f -> P2 : %s", reactor_->Monotonic(), line);
  if (!serial_->Write(line + "\n")) {
    logging::Errorf("Unable to communicate with the Palette 2");
    // Leaves the disconnect to RunRead and stops this timer, as nothing more can be sent.
    signal_disconnect_ = true;
    return reactor::kNever;
  }
  return eventtime + kPollTime;
}

double Palette2::RunHeartbeat(double) {
  Queue("O99");
  const double after = reactor_->Pause(reactor_->Monotonic() + kHeartbeatTime);
  // Disconnected meanwhile: this timer is gone.
  if (!serial_) return reactor::kNever;
  // Without any heartbeat yet there is nothing to compare; WaitForHeartbeat deals with a device
  // that never answers. Otherwise silence counts as a loss once the last heartbeat is more than 11
  // s old.
  if (heartbeat_ && *heartbeat_ < after - (kHeartbeatTimeout + 1.)) {
    logging::Errorf("P2 has not responded to heartbeat");
    // In a print whose setup the device has not yet reported as complete, silence is only logged
    // and the link stays.
    if (!is_printing_ || is_setup_complete_) {
      Disconnect(true);
      return reactor::kNever;
    }
  }
  return after + kHeartbeatTime;
}

// Splits "O34 D1 D98" into the code "O34" and the parameters "D1" and "D98". One parameter that is
// empty or starts with another letter than D or U drops the whole line, so the handlers can take
// the first letter for granted. Codes not listed do nothing.
void Palette2::P2Cmd(const std::string& line) {
  std::vector<std::string> fields = SplitBlanks(line);
  const std::string code = fields.front();
  const std::vector<std::string> params(fields.begin() + 1, fields.end());
  for (const std::string& p : params) {
    if (p.empty() || (p[0] != 'D' && p[0] != 'U')) {
      logging::Errorf("Omega parameters are invalid");
      return;
    }
  }
  if (code == "O20") {
    P2CmdO20(params);
  } else if (code == "O34") {
    P2CmdO34(params);
  } else if (code == "O40") {
    logging::Infof("Resume request from Palette 2");
    pause_resume_->SendResumeCommand();
  } else if (code == "O50") {
    P2CmdO50(params);
  } else if (code == "O53") {
    P2CmdO53(params);
  } else if (code == "O88") {
    P2CmdO88(params);
  } else if (code == "O97") {
    P2CmdO97(params);
  } else if (code == "O100") {
    logging::Infof("Pause request from Palette 2");
    // From now on RunHeartbeat treats silence as a lost link during a print too.
    is_setup_complete_ = true;
    pause_resume_->SendPauseCommand();
  } else if (code == "O102") {
    P2CmdO102(nullptr);
  }
}

// The device fetches the job's data piece by piece, and the number after "D" names the kind. The
// counters remember the place between requests and start again at 0 with Reset; past the end of a
// list nothing is queued.
void Palette2::P2CmdO20(const std::vector<std::string>& params) {
  if (!is_printing_) return;
  const auto n = params.empty() ? std::nullopt : ParseNumber<int>(After(params[0]));
  if (!n) {
    logging::Errorf("O20 command has invalid parameters");
    return;
  }
  switch (*n) {
    case 0:
      logging::Infof("Sending omega header %d", omega_header_counter_);
      if (omega_header_counter_ < static_cast<int>(omega_header_.size())) {
        Queue(omega_header_[static_cast<std::size_t>(omega_header_counter_)]);
      }
      ++omega_header_counter_;
      break;
    case 1:
      logging::Infof("Sending splice info %d", omega_splices_counter_);
      if (omega_splices_counter_ < static_cast<int>(omega_splices_.size())) {
        const SpliceInfo& s = omega_splices_[static_cast<std::size_t>(omega_splices_counter_)];
        // Builds the line again from its stored parts: drive 2 with distance "00AB" gives "O30 D2
        // D00AB".
        Queue(common::Sprintf("O30 D%d D%s", s.drive, s.distance));
      }
      ++omega_splices_counter_;
      break;
    case 2:
      logging::Infof("Sending current ping info %s", omega_current_ping_);
      Queue(omega_current_ping_);
      break;
    case 4:
      logging::Infof("Sending algorithm info %d", omega_algorithms_counter_);
      if (omega_algorithms_counter_ < static_cast<int>(omega_algorithms_.size())) {
        Queue(omega_algorithms_[static_cast<std::size_t>(omega_algorithms_counter_)]);
      }
      ++omega_algorithms_counter_;
      break;
    case 5: logging::Infof("First print on Palette"); break;
    case 8:
      logging::Infof("Resending the last command to Palette 2");
      Queue(omega_last_command_);
      break;
    default: break;
  }
}

// Takes "O34 D1" as a ping and "O34 D2" as a pong, with the percent in the second parameter. The
// running numbers are counted here and start again with each job; pongs are only counted and
// logged.
void Palette2::P2CmdO34(const std::vector<std::string>& params) {
  if (!is_printing_ || params.size() < 3) return;
  const auto percent = ParseDouble(After(params[1]));
  // The percent is logged as a whole number: a value beyond the range of one is no
  // report of the device's, and converting it would be undefined.
  if (!percent || !(std::fabs(*percent) < 2147483648.0) || params[0].size() != 2) return;
  const bool ping = params[0] == "D1";
  if (!ping && params[0] != "D2") return;
  const int number = ++(ping ? omega_ping_count_ : omega_pong_count_);
  logging::Infof(ping ? "Ping %d, %d percent" : "Pong %d, %d percent", number, static_cast<int>(*percent));
  if (!ping) return;
  omega_last_ping_ = PingInfo{number, *percent};
  CheckPingVariation(*percent);
}

void Palette2::CheckPingVariation(double percent) {
  if (!auto_cancel_variation_) return;
  const double v = *auto_cancel_variation_;
  // With a variation of 0.1 the print goes on from 90 to 110 percent, both ends included, and is
  // cancelled outside that range.
  if (percent < 100. - 100. * v || percent > 100. + 100. * v) {
    logging::Infof("Ping variation is too high, cancelling print");
    (void)gcode_->RunScript("CANCEL_PRINT");
  }
}

void Palette2::P2CmdO50(const std::vector<std::string>& params) {
  // The device uses O50 in two ways: with two or more parameters it reports its firmware version
  // in the first, with fewer it asks for the list of jobs.
  if (params.size() >= 2) {
    const std::string version = After(params[0]);
    logging::Infof("Palette 2 firmware version %s detected", version);
    if (VersionBefore(version, "9.0.9")) {
      printer_->InvokeShutdown("Palette 2 firmware version is too old, update to at least 9.0.9");
    }
    return;
  }
  auto names = virtual_sd_->GetFileNames();
  if (!names) {
    logging::Errorf("palette2: %s", names.error().Message());
    return;
  }
  // Filled anew for each request, so files_ matches the list the device was last sent; P2CmdO53
  // needs that to find the right job.
  files_.clear();
  for (const std::string& name : *names) {
    if (name.find(".mcf.gcode") == std::string::npos) continue;
    // The device gets the names in lines, and picks one to print by number.
    if (!SafeJobName(name)) {
      logging::Warningf("palette2: job %q left out: its name holds blanks or control characters", name);
      continue;
    }
    files_.push_back(name);
  }
  for (const std::string& name : files_) Queue(common::Sprintf("%s D%s", "O51", name));
  // Follows the names, and goes out even when there are none.
  Queue("O52");
}

// The job number is hexadecimal and counts from the end of the list sent before. With three jobs,
// "D0" means files_[2] and "D2" means files_[0]; the check above the look-up keeps the index
// inside the list, and an empty list refuses any number.
void Palette2::P2CmdO53(const std::vector<std::string>& params) {
  if (params.size() < 2 || params[0] != "D1") return;
  const auto n = ParseNumber<long long>(After(params[1]), 16);
  if (!n || *n < 0 || *n >= static_cast<long long>(files_.size())) {
    logging::Errorf("O53 has invalid command parameters");
    return;
  }
  const std::string& file = files_[files_.size() - 1 - static_cast<std::size_t>(*n)];
  (void)gcode_->RunScript("SDCARD_PRINT_FILE FILENAME=" + file);
}

void Palette2::P2CmdO88(const std::vector<std::string>& params) {
  logging::Errorf("Palette 2 error detected");
  // The code arrives in hexadecimal and is logged in decimal, so "D1A" shows as 26. An error is
  // logged and has no other effect here.
  const auto code = params.empty() ? std::nullopt : ParseNumber<long long>(After(params[0]), 16);
  if (code) {
    logging::Errorf("Palette 2 error code %d", *code);
  } else {
    logging::Errorf("Unable to parse Palette 2 error");
  }
}

void Palette2::P2CmdO97(const std::vector<std::string>& params) {
  // True when there are at least `minimum` parameters and the first ones equal the pattern. The
  // minimum must not be smaller than the pattern, since the loop reads that many parameters
  // without a further check.
  auto match = [&](std::initializer_list<const char*> pattern, std::size_t minimum) {
    if (params.size() < minimum) return false;
    std::size_t i = 0;
    for (const char* p : pattern) {
      if (params[i++] != p) return false;
    }
    return true;
  };
  // The order of the branches matters: "U39" with a length is tested before "U39" alone, which
  // would match both. The splice messages at the end count outside a print as well.
  if (is_printing_ && match({"U0", "D2"}, 2)) {
    logging::Infof("Print Cancelling");
    (void)gcode_->RunScript("CLEAR_PAUSE");
    (void)gcode_->RunScript("CANCEL_PRINT");
  } else if (is_printing_ && match({"U0", "D3"}, 2)) {
    logging::Infof("Print Cancelled");
    // The job's data is dropped only when the device reports the cancellation as done, not when it
    // starts.
    Reset();
  } else if (is_printing_ && match({"U39"}, 2)) {
    const auto n = ParseNumber<int>(After(params[1]));
    if (!n) return;
    // Negative while filament is still to be loaded: RunSmartLoad goes on below zero, and zero or
    // more ends the load.
    remaining_load_length_ = *n;
    logging::Debugf("Loading filamant remaining %d", *n);
    if (*n >= 0 && smart_load_timer_) {
      logging::Infof("Smart load filament is complete");
      StopSmartLoad();
      is_loading_ = false;
    }
  } else if (is_printing_ && match({"U39"}, 1)) {
    logging::Infof("Waiting for user to load filament into printer");
    // Opens the way for PALETTE_SMART_LOAD, which is refused until the device has asked for
    // filament.
    is_loading_ = true;
  } else if (match({"U25", "D0"}, 3)) {
    logging::Infof("Setting feedrate to %f for splice", feedrate_splice_);
    // Also holds back the smart load, and tells Disconnect to restore the speed if the link ends
    // before the splice does.
    is_splicing_ = true;
    (void)gcode_->RunScript(common::Sprintf("M220 S%d", static_cast<int>(feedrate_splice_ * 100)));
  } else if (match({"U25", "D1"}, 3)) {
    logging::Infof("Setting feedrate to %f splice done", feedrate_normal_);
    is_splicing_ = false;
    (void)gcode_->RunScript(common::Sprintf("M220 S%d", static_cast<int>(feedrate_normal_ * 100)));
  }
}

void Palette2::P2CmdO102(gcode::GCodeCommand* gcmd) {
  auto toolhead = LookupToolhead(*printer_);
  if (!toolhead) return;
  const std::optional<bool> can_extrude = toolhead->CanExtrude();
  if (can_extrude && !*can_extrude) {
    // The device has to learn of the refusal too, not just the user.
    Queue("O102 D1");
    RespondInfo(gcmd, "Unable to auto load filament, extruder is below minimum temp");
    return;
  }
  // A second request while a load runs must not start another timer, as both would feed filament.
  if (smart_load_timer_) return;
  logging::Infof("Smart load starting");
  std::weak_ptr<Palette2> weak = weak_from_this();
  smart_load_timer_ = reactor_->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->RunSmartLoad(eventtime) : reactor::kNever;
      },
      reactor::kNow);
}

// Makes one move a turn and then comes back, until StopSmartLoad removes the timer. During a
// splice, or without a negative remaining length from the device, it looks again after 5 s.
double Palette2::RunSmartLoad(double eventtime) {
  if (is_splicing_) return eventtime + 5.;
  if (!remaining_load_length_ || *remaining_load_length_ >= 0) return eventtime + 5.;
  auto toolhead = LookupToolhead(*printer_);
  if (!toolhead) return eventtime + 5.;
  const auto [print_time, est_print_time, lookahead_empty] = toolhead->CheckBusy(eventtime);
  // The next move waits until the earlier ones have ended and half a second has passed. With moves
  // ending at 10.0 and the estimate at 9.2 it comes back after 0.8 s; the wait is held between 0
  // and 1 s.
  if (!lookahead_empty || est_print_time < print_time + 0.5) {
    return eventtime + std::clamp(print_time - est_print_time, 0., 1.);
  }
  const int length = SmartLoadLength(*remaining_load_length_);
  logging::Infof("Smart loading %dmm filament with %dmm remaining", length, *remaining_load_length_);
  // Sets the extruder's position to 0, so that in absolute mode the E of the next move equals the
  // length to feed. The speed is in millimetres a second and G1 wants it by the minute: 2 becomes
  // F120.
  auto st = gcode_->RunScript("G92 E0");
  if (st) st = gcode_->RunScript(common::Sprintf("G1 E%d F%d", length, auto_load_speed_ * 60));
  if (!st) {
    // A failing move would fail again at once; the next try comes after a pause.
    logging::Errorf("palette2: smart load: %s", st.error().Message());
    // Counted from the present and not from eventtime, since the scripts may have taken a while.
    return reactor_->Monotonic() + 5.;
  }
  // Due again at once, but the busy check above holds the next move until this one has ended.
  return reactor::kNow;
}

// The ping and the remaining length stay empty values until the device has reported them, and
// become empty again with the next job.
value::Value Palette2::GetStatus(double /*eventtime*/) {
  value::Value ping;
  if (omega_last_ping_) ping = value::Map{{"number", omega_last_ping_->number}, {"percent", omega_last_ping_->percent}};
  value::Value remaining;
  if (remaining_load_length_) remaining = *remaining_load_length_;
  return value::Map{{"ping", ping}, {"remaining_load_length", remaining}, {"is_splicing", is_splicing_}};
}

void Register() {
  // Loading the module only reads its settings and registers the commands; the port stays closed
  // until PALETTE_CONNECT.
  printer::RegisterModule("palette2", printer::Module{output_common::Loader([](const configfile::ConfigWrapper& c) {
                                                        return Palette2::New(c);
                                                      }),
                                                      nullptr});
}

}  // namespace zelto::extras::palette2
