// The message the backup checking program hands back on its standard output: the store
// decodes any bytes without crashing or running away, and what it decodes encodes to a
// message that decodes to the same result. The encoding is the same bytes again unless
// the message says something the result cannot hold: an error kind byte other than 0
// or 1 (read as 0), or bucket names or keys out of ascending order or repeated (the
// result is a sorted map and keeps the first of a repeated key).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server/core/storage/backup_check.h"

using namespace varnod;
using namespace varnod::storage;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const common::Result<BackupContents>& a, const common::Result<BackupContents>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return *a == *b;
  return a.error().Is(kInvalidBackup) == b.error().Is(kInvalidBackup) && a.error().Message() == b.error().Message();
}

// Whether a message that decoded is in the one form the encoder writes. It is only
// called on messages that decoded, so every length in it is in bounds.
bool Canonical(std::string_view in) {
  auto u32 = [&] {
    std::uint32_t v = 0;
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return v;
  };
  auto text = [&] {
    const std::uint32_t n = u32();
    const std::string_view t = in.substr(0, n);
    in.remove_prefix(n);
    return t;
  };
  if (in[0] == 'E') return in[1] == '\x00' || in[1] == '\x01';
  in.remove_prefix(1);
  const std::uint32_t buckets = u32();
  std::string_view last_name;
  for (std::uint32_t b = 0; b < buckets; ++b) {
    const std::string_view name = text();
    if (b > 0 && !(last_name < name)) return false;
    last_name = name;
    const std::uint32_t entries = u32();
    std::string_view last_key;
    for (std::uint32_t e = 0; e < entries; ++e) {
      const std::string_view key = text();
      (void)text();
      if (e > 0 && !(last_key < key)) return false;
      last_key = key;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto decoded = detail::DecodeCheckResult(in);
  if (!decoded) return 0;
  const std::string encoded = detail::EncodeCheckResult(*decoded);
  const auto again = detail::DecodeCheckResult(encoded);
  Check(again.has_value() && Same(*decoded, *again));
  Check(detail::EncodeCheckResult(*again) == encoded);
  Check((encoded == in) == Canonical(in));
  return 0;
}
