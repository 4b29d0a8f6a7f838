/*
 * Formats without %r go straight to common::ErrorfArgs; the others are formatted from a rewritten
 * copy, and the error is then rebuilt around the caller's own format.
 */
#include "motionhost/internal/errors/errors.h"

#include <optional>
#include <string>

namespace zelto::errors {

std::string ReplaceReprVerb(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      // An escaped percent is copied as a pair, so "%%r" stays as it is and its r is not taken for
      // a verb.
      if (format[i + 1] == '%') {
        out += "%%";
        ++i;
        continue;
      }
      if (format[i + 1] == 'r') {
        out += "%v";
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

common::Error NewArgs(const common::ErrorKind& kind, std::string_view format,
                      std::span<const common::FmtArg> args) {
  if (format.find("%r") == std::string_view::npos) {
    return common::ErrorfArgs(kind, format, args);
  }
  common::Error built = common::ErrorfArgs(kind, ReplaceReprVerb(format), args);
  // The rebuilt error gets its own copy of the cause, if there is one, so that Is still finds the
  // wrapped kinds.
  std::optional<common::Error> cause;
  if (built.Cause() != nullptr) cause = *built.Cause();
  return common::Error::Make(kind, built.Message(), std::move(cause), nullptr, std::string(format), args);
}

}  // namespace zelto::errors
