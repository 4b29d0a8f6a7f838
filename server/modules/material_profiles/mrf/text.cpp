/*
 * Converts between raw bytes and hexadecimal text, trims white space, and reads and writes
 * little-endian numbers. The 32-bit functions are built from the 16-bit ones, low half first, so
 * the byte order is decided in one place for reading and one for writing. The functions keep no
 * state, and DecodeHex is the one that can report an error.
 */
#include "server/modules/material_profiles/mrf/text.h"

#include "common/format.h"

namespace varnod::modules::material_profiles::mrf {

namespace {

// -1 marks a character that is no digit; DecodeHex relies on it to reject text before combining
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

common::Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // All characters are checked before the length, so "abg" is reported for its 'g' and not as odd.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) {
      return common::Fail(common::Errorf(kHexError, "invalid byte: %U %q", text[i], text[i]));
    }
  }
  if (text.size() % 2 != 0) return common::Fail(kHexError, "odd length hex string");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The first digit is the high half: "7a" gives 7 * 16 + 10 = 122.
    out.push_back(static_cast<char>(HexValue(text[i]) << 4 | HexValue(text[i + 1])));
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char b : bytes) {
    // Where char is signed, the byte 0xFF would be negative and index before the table.
    const auto v = static_cast<unsigned char>(b);
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 0x0F]);
  }
  return out;
}

// The result points into the caller's text and is valid only as long as that text.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::uint16_t ReadU16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t ReadU32(std::string_view b, std::size_t at) {
  // The upper half is widened to unsigned before the shift, so a set top bit does not land in the
  // sign of an int.
  return ReadU16(b, at) | static_cast<std::uint32_t>(ReadU16(b, at + 2)) << 16;
}

void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace varnod::modules::material_profiles::mrf
