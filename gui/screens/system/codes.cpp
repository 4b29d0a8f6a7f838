/*
 * Keeps one set of hidden codes for the process and lets command-line flags replace them. Each
 * flag's value is checked before it is stored, so a refused value leaves the earlier code in
 * force. Readers get the set by reference and see whatever was stored last.
 */
#include "gui/screens/system/codes.h"

#include <algorithm>

namespace varnod::gui::screens {

inline constexpr common::ErrorKind kBadCode{"hidden code"};

HiddenCodes& ProcessHiddenCodes() {
  static HiddenCodes codes;
  return codes;
}

common::Status CheckCellCode(std::string_view code) {
  // True for an empty string too, so the length test below is needed as well. "2616" passes,
  // "2716" fails on the 7 and "26160" on its length.
  const bool cells = std::all_of(code.begin(), code.end(), [](char c) { return c >= '1' && c <= '6'; });
  if (code.size() != 4 || !cells) {
    return common::Fail(kBadCode, "a code is four cell numbers from 1 to 6: " + std::string(code));
  }
  return common::Ok();
}

common::Status CheckPadCode(std::string_view code) {
  const bool keys = std::all_of(code.begin(), code.end(), [](char c) { return c >= '1' && c <= '9'; });
  if (code.empty() || code.size() > 9 || !keys) {
    return common::Fail(kBadCode, "a pad code is one to nine keys from 1 to 9: " + std::string(code));
  }
  return common::Ok();
}

void RegisterCodeFlags(common::FlagSet& flags) {
  auto setter = [](std::string HiddenCodes::*field, common::Status (*check)(std::string_view)) {
    // The member pointer and the check are captured by value, because the flag set calls this
    // after RegisterCodeFlags has returned.
    return [field, check](std::string_view v) -> common::Status {
      RETURN_IF_ERROR(check(v));
      ProcessHiddenCodes().*field = std::string(v);
      return common::Ok();
    };
  };
  flags.Func("debug_code", "about-screen cells that open the debug settings (default " + std::string(kDefaultDebugCode) + ")",
             setter(&HiddenCodes::DebugCode, CheckCellCode));
  flags.Func("services_code",
             "about-screen cells that show the hidden procedures (default " + std::string(kDefaultHiddenServicesCode) + ")",
             setter(&HiddenCodes::HiddenServicesCode, CheckCellCode));
  flags.Func("panic_code", "panic-screen pad keys that restart the services (default " + std::string(kDefaultPanicPadCode) + ")",
             setter(&HiddenCodes::PanicPadCode, CheckPadCode));
}

}  // namespace varnod::gui::screens
