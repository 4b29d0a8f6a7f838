// UTF-8 decoding and encoding shared by the formatter, the JSON writer and the
// configuration reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;
  std::size_t width;
};

// Decodes the first UTF-8 sequence of `s`. An invalid, overlong or truncated sequence
// decodes as U+FFFD with width 1, so that the caller can treat the single offending
// byte on its own; an empty text gives width 0.
Rune DecodeRune(std::string_view s);

// True when DecodeRune met a malformed byte rather than an encoded U+FFFD.
inline bool IsRuneError(const Rune& r) { return r.r == kRuneError && r.width == 1; }

// Appends the UTF-8 encoding of `r`; a surrogate or a value beyond U+10FFFF is written
// as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace common
