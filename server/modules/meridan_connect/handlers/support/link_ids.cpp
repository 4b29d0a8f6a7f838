#include "server/modules/meridan_connect/handlers/support/link_ids.h"

#include <openssl/evp.h>

namespace varnod::meridan_connect {

namespace {
constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string GuidHex(const Guid& guid) {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : guid) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string GuidToId(const Guid& guid) {
  const std::string hex = GuidHex(guid);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::optional<Guid> ParseGuidText(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  if (digits.size() != 32) return std::nullopt;
  Guid guid{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(digits[2 * i]);
    const int lo = HexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    guid[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return guid;
}

Guid GuidFromId(std::string_view id) {
  if (std::optional<Guid> parsed = ParseGuidText(id)) return *parsed;
  Guid digest{};
  unsigned int length = 0;
  EVP_Digest(id.data(), id.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

bool IsZeroGuid(const Guid& guid) {
  for (std::uint8_t b : guid) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace varnod::meridan_connect
