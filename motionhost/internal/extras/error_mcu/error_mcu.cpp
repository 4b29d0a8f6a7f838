/*
 * Builds the long error text for a microcontroller failure and hands it to the printer in place of
 * the short message. Two event handlers set up in New unpack their arguments and pass them to
 * HandleAnalyzeShutdown or HandleNotifyMCUError, which pick the text by the event message. A
 * microcontroller shutdown combines its reason with lines from callbacks added by other modules
 * and a hint from a fixed table; a protocol error lists the controllers by firmware version.
 * Needed details are read before the message is updated, so a missing key fails and leaves the
 * message as it was.
 */
#include "motionhost/internal/extras/error_mcu/error_mcu.h"

#include <memory>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::error_mcu {

namespace {

// The error of a missing detail key.
inline constexpr common::ErrorKind kKeyError{"KeyError"};

// Several prefixes may share one help text. The views point at string literals, which live as long
// as the program.
struct ErrorHint {
  std::vector<std::string_view> prefixes;
  std::string_view help;
};

// Built once, on first use. HintFor takes the first row that fits, so a more specific prefix must
// stand before a shorter one that also matches.
const std::vector<ErrorHint>& CommonMCUErrors() {
  static const std::vector<ErrorHint> hints = {
      {{"Timer too close"},
       "\nThis often indicates the host computer is overloaded. Check\nfor other processes consuming excessive CPU "
       "time, high swap\nusage, disk errors, overheating, unstable voltage, or\nsimilar system problems on the host "
       "computer."},
      {{"Missed scheduling of next "},
       "\nThis is generally indicative of an intermittent\ncommunication failure between micro-controller and host."},
      {{"ADC out of range"},
       "\nThis generally occurs when a heater temperature exceeds\nits configured min_temp or max_temp."},
      {{"Rescheduled timer in the past", "Stepper too far in past"},
       "\nThis generally occurs when the micro-controller has been\nrequested to step at a rate higher than it is "
       "capable of\nobtaining."},
      {{"Command request"},
       "\nThis generally occurs in response to an M112 G-Code command\nor in response to an internal error in the host "
       "software."},
  };
  return hints;
}

std::string PyStr(const value::Value& v) { return common::PyStr(value::ToFmtArg(v)); }

// A missing key is an error, not empty text: without "reason" the caller gets "KeyError:
// 'reason'".
common::Result<std::string> DetailString(const value::Map& details, const std::string& key) {
  const value::Value* v = details.Find(key);
  if (v == nullptr) return common::Fail(common::Errorf(kKeyError, "KeyError: '%s'", key));
  return PyStr(*v);
}

// The event arguments: a text message and a map of details (else empty ones).
std::pair<std::string, value::Map> EventArgs(std::span<const value::Value> args) {
  // Missing arguments or ones of the wrong type become empty values, so an event sent without
  // details still reaches its handler.
  std::string msg = !args.empty() && args[0].IsText() ? args[0].AsText() : "";
  value::Map details = args.size() > 1 && args[1].IsMap() ? args[1].AsMap() : value::Map();
  return {msg, details};
}

}  // namespace

// The match is case-sensitive and at the start of the reason: "Rescheduled timer in the past by
// 5ms" finds a hint, "timer too close" does not.
std::string HintFor(const std::string& reason) {
  for (const ErrorHint& hint : CommonMCUErrors()) {
    for (std::string_view prefix : hint.prefixes) {
      if (reason.starts_with(prefix)) return std::string(hint.help);
    }
  }
  return "";
}

common::Result<std::shared_ptr<PrinterMCUError>> PrinterMCUError::New(const configfile::ConfigWrapper& config) {
  // UpdateErrorMsg is called on the concrete Printer, so an object behind the interface that is
  // not one fails here, when the section loads, and not during a shutdown.
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(common::Error("printer object has no UpdateErrorMsg method"));
  std::shared_ptr<PrinterMCUError> obj(new PrinterMCUError(printer));
  // The handlers hold a weak reference, so their registration doesn't keep the object alive. Once
  // it is gone they return an empty value.
  std::weak_ptr<PrinterMCUError> w = obj;
  printer->RegisterEventHandler("zelto:analyze_shutdown",
                                [w](std::span<const value::Value> args) -> common::Result<value::Value> {
                                  auto self = w.lock();
                                  if (!self) return value::Value();
                                  auto [msg, details] = EventArgs(args);
                                  // The registry catches and logs what the analysis raises.
                                  if (auto st = self->HandleAnalyzeShutdown(msg, details); !st) common::Raise(st.error());
                                  return value::Value();
                                });
  printer->RegisterEventHandler("zelto:notify_mcu_error",
                                [w](std::span<const value::Value> args) -> common::Result<value::Value> {
                                  auto self = w.lock();
                                  if (!self) return value::Value();
                                  auto [msg, details] = EventArgs(args);
                                  // A failure is returned to the sender of the event here, whereas
                                  // the shutdown handler raises it.
                                  RETURN_IF_ERROR(self->HandleNotifyMCUError(msg, details));
                                  return value::Value();
                                });
  return obj;
}

// The key is the complete reason, compared exactly, unlike the prefixes of the hint table.
// Callbacks for the same reason run in the order they were added.
void PrinterMCUError::AddClarify(const std::string& reason, ClarifyCallback callback) {
  clarify_callbacks_[reason].push_back(std::move(callback));
}

common::Status PrinterMCUError::HandleAnalyzeShutdown(const std::string& msg, const value::Map& details) {
  // Any other message serves as its own text: "Lost communication with MCU 'mcu'" is kept and gets
  // the shutdown tail.
  if (msg == "MCU shutdown") return CheckMCUShutdown(msg, details);
  printer_->UpdateErrorMsg(msg, msg + std::string(kShutdownTail));
  return common::Ok();
}

common::Status PrinterMCUError::CheckMCUShutdown(const std::string& msg, const value::Map& details) {
  const std::string mcu_name = TRY(DetailString(details, "mcu"));
  const std::string reason = TRY(DetailString(details, "reason"));
  const std::string event_type = TRY(DetailString(details, "event_type"));
  std::string prefix = common::Sprintf("MCU '%s' shutdown: ", mcu_name);
  // The event type changes nothing but the prefix; other values keep the plain "MCU ... shutdown"
  // form.
  if (event_type == "is_shutdown") prefix = common::Sprintf("Previous MCU '%s' shutdown: ", mcu_name);
  std::vector<std::string> kept;
  if (auto it = clarify_callbacks_.find(reason); it != clarify_callbacks_.end()) {
    for (const auto& cb : it->second) {
      auto [text, applies] = cb(msg, details);
      // A callback that returns false has nothing to add for this shutdown, and its text is
      // dropped.
      if (applies) kept.push_back(text);
    }
  }
  // Two kept lines a and b give "\n\na\nb\n", a blank line after the reason and then one line
  // each. With none the block stays empty, and the hint brings its own leading newline.
  std::string block;
  if (!kept.empty()) {
    block = "\n\n";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) block += "\n";
      block += kept[i];
    }
    block += "\n";
  }
  printer_->UpdateErrorMsg(msg, prefix + reason + block + HintFor(reason) + std::string(kShutdownTail));
  return common::Ok();
}

// Messages other than these two are ignored and count as success.
common::Status PrinterMCUError::HandleNotifyMCUError(const std::string& msg, const value::Map& details) {
  if (msg == "Protocol error") return CheckProtocolError(msg, details);
  if (msg == "MCU error during connect") {
    const std::string error = TRY(DetailString(details, "error"));
    // The "error" detail replaces the short message completely; msg itself is not part of the new
    // text.
    printer_->UpdateErrorMsg(msg, error + std::string(kConnectErrorTail));
  }
  return common::Ok();
}

common::Status PrinterMCUError::CheckProtocolError(const std::string& msg, const value::Map& details) {
  const value::Value* host = printer_->GetStartArgs().Find("software_version");
  // Without a "software_version" start argument the host version is a null value, and the report
  // is still written.
  const value::Value host_version = host != nullptr ? *host : value::Value();
  std::vector<std::string> to_update;
  std::vector<std::string> up_to_date;
  for (const configfile::Object& obj : printer_->LookupObjects("mcu")) {
    const value::Value* version = nullptr;
    // Declared outside the if because version points into it: the status must outlive the lookup
    // until the line is formatted and compared.
    value::Value status;
    if (auto* provider = dynamic_cast<configfile::StatusProvider*>(obj.obj.get())) {
      status = provider->GetStatus(0.);
      version = status.Find("mcu_version");
    }
    // An object without a status or without "mcu_version" is logged and appears in neither list;
    // the others are still reported.
    if (version == nullptr) {
      logging::Exceptionf("Unable to retrieve mcu_version from mcu");
      continue;
    }
    std::string line = common::Sprintf("%s: Current version %s", configfile::SectionLastWord(obj.name), PyStr(*version));
    // The values themselves are compared, not their printed text, and a difference in either
    // direction, older or newer, counts as needing an update.
    if (*version == host_version) {
      up_to_date.push_back(line);
    } else {
      to_update.push_back(line);
    }
  }
  // A placeholder keeps each heading from standing over an empty list.
  if (to_update.empty()) to_update.push_back("<none>");
  if (up_to_date.empty()) up_to_date.push_back("<none>");
  // The explanation and the restart text begin and end with a newline of their own, so joining the
  // lines below also leaves blank lines around them.
  std::vector<std::string> lines = {"MCU Protocol error", std::string(kProtocolExplanation),
                                    common::Sprintf("Your Zeltor version is: %s", PyStr(host_version)),
                                    "MCU(s) which should be updated:"};
  lines.insert(lines.end(), to_update.begin(), to_update.end());
  lines.push_back("Up-to-date MCU(s):");
  lines.insert(lines.end(), up_to_date.begin(), up_to_date.end());
  lines.push_back(std::string(kRestartTail));
  // The underlying error comes last. If it is missing, the method returns here and the whole
  // report is dropped.
  lines.push_back(TRY(DetailString(details, "error")));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  printer_->UpdateErrorMsg(msg, text);
  return common::Ok();
}

void Register() {
  auto load = [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
    return TRY(PrinterMCUError::New(config));
  };
  printer::RegisterModule("error_mcu", printer::Module{load, load});
}

}  // namespace zelto::extras::error_mcu
