/*
 * Answers questions about single characters and maps case for template text, taking ASCII by plain
 * comparison and leaving other code points to ICU. The text functions decode UTF-8 one character
 * at a time and apply the same single-character functions, so trimming and case mapping follow one
 * set of rules. The case functions that return a string wrap the appending ones, which run through
 * MapRunes.
 */
#include "motionhost/internal/extras/gcode_macro/unicode.h"

#include <unicode/uchar.h>

#include "common/utf8.h"
#include "motionhost/internal/extras/gcode_macro/output.h"

namespace zelto::gcode_macro {

bool IsUnicodeSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

bool IsUnicodeLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return u_isalpha(static_cast<UChar32>(r));
}

bool IsUnicodeDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return u_isdigit(static_cast<UChar32>(r));
}

bool IsUnicodePrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  const auto mask = U_MASK(u_charType(static_cast<UChar32>(r)));
  // Separators are not in the mask, so a no-break space (U+00A0) is not printable although
  // IsUnicodeSpace accepts it.
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  // ICU maps one code point to one here, so `ß` stays `ß` and does not become `SS`.
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // ASCII ends, the usual case, without decoding.
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 0x80) {
    if (!IsUnicodeSpace(static_cast<unsigned char>(s.front()))) break;
    s.remove_prefix(1);
  }
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
    if (!IsUnicodeSpace(static_cast<unsigned char>(s.back()))) break;
    s.remove_suffix(1);
  }
  // With ASCII at both ends the loops above have already stopped at non-spaces; only a non-ASCII
  // end needs decoding.
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  while (!s.empty()) {
    const common::Rune r = common::DecodeRune(s);
    if (common::IsRuneError(r) || !IsUnicodeSpace(r.r)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const common::Rune r = common::DecodeRune(s.substr(start));
    // A width that stops short of the end means a malformed tail, which is kept like any
    // non-space.
    if (r.width != s.size() - start || common::IsRuneError(r) || !IsUnicodeSpace(r.r)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

namespace {

template <typename F>
void MapRunes(std::string& out, std::string_view s, F map) {
  out.reserve(out.size() + s.size());
  // ASCII characters are mapped into a short run that goes to the output in one piece.
  char run[16];
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (used == sizeof run) {
        AppendPiece(out, std::string_view(run, used));
        used = 0;
      }
      // ASCII maps to ASCII in both directions, so the cast to one byte loses nothing.
      run[used++] = static_cast<char>(map(c));
      ++i;
      continue;
    }
    // The run has to go out before the decoded character, or the two would change places.
    AppendPiece(out, std::string_view(run, used));
    used = 0;
    const common::Rune r = common::DecodeRune(s.substr(i));
    common::AppendRune(out, map(r.r));
    i += r.width;
  }
  AppendPiece(out, std::string_view(run, used));
}

}  // namespace

void AppendUpperText(std::string& out, std::string_view s) {
  MapRunes(out, s, [](char32_t r) { return ToUpperRune(r); });
}
void AppendLowerText(std::string& out, std::string_view s) {
  MapRunes(out, s, [](char32_t r) { return ToLowerRune(r); });
}

std::string ToUpperText(std::string_view s) {
  std::string out;
  AppendUpperText(out, s);
  return out;
}
std::string ToLowerText(std::string_view s) {
  std::string out;
  AppendLowerText(out, s);
  return out;
}

}  // namespace zelto::gcode_macro
