// The motion host's five error kinds.
//
// Each error's text is its message alone, with no kind name in front. Errors are built
// from a format and values; the format and the values stay with the error beside the
// formatted text, so that the error catalogue can identify an error by the format it
// was raised with (and pass the values on as its arguments) however the values read.
//
// Formats follow the logger's rules: "%r" prints like "%v". The kept format is the one
// the caller wrote, "%r" included, because that is the text the catalogue lists.
#pragma once

#include <span>
#include <string_view>

#include "common/error.h"
#include "common/format.h"

namespace zelto::errors {

// The configuration or a setting is wrong; during connect it halts the printer.
inline constexpr common::ErrorKind kConfigError{"ConfigError"};
// A G-code command or request cannot be carried out as asked.
inline constexpr common::ErrorKind kCommandError{"CommandError"};
// A microcontroller misbehaves or is missing.
inline constexpr common::ErrorKind kMCUError{"MCUError"};
// The microcontroller protocol or data dictionary cannot be used.
inline constexpr common::ErrorKind kProtocolError{"ProtocolError"};
// The reactor was misused or is gone.
inline constexpr common::ErrorKind kReactorError{"ReactorError"};

// Builds an error of `kind` from a format and its values (see the file comment).
common::Error NewArgs(const common::ErrorKind& kind, std::string_view format,
                      std::span<const common::FmtArg> args);

template <typename... Args>
common::Error New(const common::ErrorKind& kind, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ::zelto::errors::NewArgs(kind, format, {});
  } else {
    const common::FmtArg list[] = {common::FmtArg(args)...};
    return ::zelto::errors::NewArgs(kind, format, std::span<const common::FmtArg>(list));
  }
}

template <typename... Args>
common::Error NewConfigError(std::string_view format, const Args&... args) {
  return New(kConfigError, format, args...);
}
template <typename... Args>
common::Error NewCommandError(std::string_view format, const Args&... args) {
  return New(kCommandError, format, args...);
}
template <typename... Args>
common::Error NewMCUError(std::string_view format, const Args&... args) {
  return New(kMCUError, format, args...);
}
template <typename... Args>
common::Error NewProtocolError(std::string_view format, const Args&... args) {
  return New(kProtocolError, format, args...);
}
template <typename... Args>
common::Error NewReactorError(std::string_view format, const Args&... args) {
  return New(kReactorError, format, args...);
}

// "%r" becomes "%v"; everything else is left as written.
std::string ReplaceReprVerb(std::string_view format);

// True when the error or any error it wraps is of `kind`.
inline bool IsKind(const common::Error& err, const common::ErrorKind& kind) { return err.Is(kind); }

}  // namespace zelto::errors
