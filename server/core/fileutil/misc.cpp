/*
 * Hashes files, fills text templates, makes and compares random tokens, and converts a status
 * reply to and from JSON. FormatDictOrUnparsedPaste only builds a flat pair list; the replacing
 * itself is done by CompactFormatter, so pair order decides which value wins. Checksum failures
 * come back as an error in the result, while RandToken reports one by an empty text.
 */
#include "server/core/fileutil/misc.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/fileutil.h"
#include "common/format.h"

namespace varnod::fileutil {

namespace {

// The errno value comes in as an argument, so calls made while the message is built cannot change
// it.
common::Error Errno(std::string_view op, const std::string& path, int err) {
  return common::Errorf(common::kFileError, "%s %s: %s", op, path, std::strerror(err));
}

}  // namespace

common::Result<Sha256Digest> CalculateSha256Checksum(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(Errno("open", path, errno));
  // Closes the descriptor on every return below, the error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return common::Fail(common::kFileError, "sha256: cannot initialise digest");
  }
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal stopped the read before it delivered anything, so the same read is tried again.
      if (errno == EINTR) continue;
      return common::Fail(Errno("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return common::Fail(common::kFileError, "sha256: cannot finish digest");
  }
  return digest;
}

std::string CompactFormatter(std::string_view text, const std::vector<std::string>& pairs) {
  const std::size_t pair_count = pairs.size() / 2;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (std::size_t p = 0; p < pair_count; ++p) {
      const std::string& old_text = pairs[2 * p];
      // An empty text would match at every position without advancing i, and the scan would never
      // end.
      if (old_text.empty()) continue;
      // compare cuts the length to what is left of the text, so an old text longer than the rest
      // is unequal and nothing past the end is read.
      if (text.compare(i, old_text.size(), old_text) == 0) {
        out += pairs[2 * p + 1];
        i += old_text.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

std::string FormatDictOrUnparsedPaste(std::string_view tmpl, std::string_view text,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> pairs;
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // null passes as an object without keys: it adds no pairs, and "{unparsed}" stays in the
  // template.
  bool ok = !parsed.is_discarded() && (parsed.is_null() || parsed.is_object());
  if (ok && parsed.is_object()) {
    for (const auto& [key, value] : parsed.items()) {
      if (!value.is_string()) {
        ok = false;
        break;
      }
      pairs.push_back("{" + key + "}");
      pairs.push_back(value.get<std::string>());
    }
  }
  if (!ok) {
    // Drops pairs gathered before a non-string value turned up: {"a": "1", "b": 2} fills neither
    // {a} nor {b}.
    pairs = {"{unparsed}", std::string(text)};
  }
  // Coming last, an extra pair loses to a key of the same name from the text.
  pairs.insert(pairs.end(), extra.begin(), extra.end());
  return CompactFormatter(tmpl, pairs);
}

std::string RandToken(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    // High half first: 0xA3 becomes "a3".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

bool TokensEqual(std::string_view presented, std::string_view expected) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
  if (expected.empty() || presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

void to_json(common::Json& j, const ModuleStatus& s) {
  j = common::Json{{"status", s.Status}, {"message", s.Message}};
}

void from_json(const common::Json& j, ModuleStatus& s) {
  // A missing or null status leaves the field as it was, whereas a null message is stored.
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) it->get_to(s.Status);
  if (auto it = j.find("message"); it != j.end()) s.Message = *it;
}

}  // namespace varnod::fileutil
