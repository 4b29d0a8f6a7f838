// The "error_mcu" printer object: turns the short state message set when a
// microcontroller fails (a firmware shutdown, a protocol mismatch or another error
// while connecting) into the longer text that says what the failure usually means and
// how to recover, and puts it in place of the state message.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::error_mcu {

// Given the event message and the details, a line to add to the shutdown text, and
// whether there is one.
using ClarifyCallback = std::function<std::pair<std::string, bool>(const std::string&, const value::Map&)>;

// Texts appended to the state message.
inline constexpr std::string_view kShutdownTail =
    "\nOnce the underlying issue is corrected, use the\n\"FIRMWARE_RESTART\" command to reset the firmware, reload "
    "the\nconfig, and restart the host software.\nPrinter is shutdown\n";
inline constexpr std::string_view kConnectErrorTail =
    "\nOnce the underlying issue is corrected, use the\n\"FIRMWARE_RESTART\" command to reset the firmware, reload "
    "the\nconfig, and restart the host software.\nError configuring printer\n";
inline constexpr std::string_view kRestartTail =
    "\nOnce the underlying issue is corrected, use the \"RESTART\"\ncommand to reload the config and restart the host "
    "software.\n";
inline constexpr std::string_view kProtocolExplanation =
    "\nThis is frequently caused by running an older version of the\nfirmware on the MCU(s). Fix by recompiling and "
    "flashing the\nfirmware.\n";

class PrinterMCUError final : public configfile::PrinterObject {
 public:
  // Registers the handlers of "zelto:analyze_shutdown" and "zelto:notify_mcu_error".
  static common::Result<std::shared_ptr<PrinterMCUError>> New(const configfile::ConfigWrapper& config);

  void AddClarify(const std::string& reason, ClarifyCallback callback);

  common::Status HandleAnalyzeShutdown(const std::string& msg, const value::Map& details);
  common::Status HandleNotifyMCUError(const std::string& msg, const value::Map& details);

 private:
  explicit PrinterMCUError(printer::Printer* printer) : printer_(printer) {}
  common::Status CheckMCUShutdown(const std::string& msg, const value::Map& details);
  common::Status CheckProtocolError(const std::string& msg, const value::Map& details);

  printer::Printer* printer_;
  std::map<std::string, std::vector<ClarifyCallback>> clarify_callbacks_;
};

// The hint for a shutdown reason, by the reason's beginning; empty when none fits.
std::string HintFor(const std::string& reason);

// Registers the module "error_mcu".
void Register();

}  // namespace zelto::extras::error_mcu
