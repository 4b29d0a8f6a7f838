// The hidden codes of the touchscreen: the two cell sequences of the about-printer screen
// (the debug settings and the hidden procedures) and the panic screen's pad code. They
// are configuration values of the GUI process, not constants, so a printer can be given
// its own; the defaults can be typed where they are entered (cells 1-6 on the about
// screen, keys 1-9 on the pad). None of them opens anything on the network.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/flags.h"

namespace varnod::gui::screens {

inline constexpr char kDefaultDebugCode[] = "2616";
inline constexpr char kDefaultHiddenServicesCode[] = "5143";
inline constexpr char kDefaultPanicPadCode[] = "86539";

struct HiddenCodes {
  std::string DebugCode = kDefaultDebugCode;
  std::string HiddenServicesCode = kDefaultHiddenServicesCode;
  std::string PanicPadCode = kDefaultPanicPadCode;
};

// The process's codes; set from the command line at start, read on the render thread.
HiddenCodes& ProcessHiddenCodes();

// An about-screen code: exactly four cell numbers 1-6.
common::Status CheckCellCode(std::string_view code);
// A pad code: one to nine keys 1-9.
common::Status CheckPadCode(std::string_view code);

// Registers "debug_code", "services_code" and "panic_code" on the GUI's option set,
// refusing codes that cannot be typed, and writing into ProcessHiddenCodes().
void RegisterCodeFlags(common::FlagSet& flags);

}  // namespace varnod::gui::screens
