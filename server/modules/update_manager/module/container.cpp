/*
 * Reads, checks and builds firmware containers and supplies the checksums used on them. Validation
 * streams the file once through ContainerCrc while it gathers the header, and judges the header's
 * claims only after the last byte is read. BuildContainer goes the other way: it writes the
 * header, runs the same CRC over the result and stores it last. The two streaming checksums keep
 * state between calls, so pieces must arrive in stream order and one object serves one stream.
 */
#include "server/modules/update_manager/module/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/format.h"
#include "server/core/fileutil/misc.h"
#include <openssl/evp.h>

namespace varnod::modules::update_manager {

namespace {

// Starts at the last, most significant byte, so the result does not depend on the host's byte
// order. The caller guarantees n readable bytes, and n may be at most 4.
std::uint32_t Le(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Overwrites in place: `out` must already reach at + n bytes.
void PutLe(std::string& out, std::size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Built once on first use; C++ makes that initialisation thread-safe. Entry 1 starts as 0x0100,
// reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
const std::array<std::uint16_t, 256>& CrcTable() {
  static const auto table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      std::uint16_t c = static_cast<std::uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
      t[i] = c;
    }
    return t;
  }();
  return table;
}

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

common::Error Invalid(std::string text) { return common::Error(kFirmwareError, std::move(text)); }

}  // namespace

// Reads 26 bytes without a length check, so the caller must hold that many. Values are only
// decoded here, not judged.
HeaderData ParseHeader(const unsigned char* b) {
  HeaderData h;
  h.Signature = Le(b, 4);
  h.SLayerVersion = static_cast<std::uint16_t>(Le(b + 4, 2));
  h.Flags = static_cast<std::uint16_t>(Le(b + 6, 2));
  h.HW = Le(b + 8, 4);
  h.SW = Le(b + 12, 4);
  h.Date = Le(b + 16, 4);
  // A stored size of 0x80000000 or more turns negative here, which validateFirmwareFile refuses.
  h.Size = static_cast<std::int32_t>(Le(b + 20, 4));
  h.CRC16 = static_cast<std::uint16_t>(Le(b + 24, 2));
  return h;
}

// 0x7102 gives "7.1.2". Bits 16 and up are ignored, so 0x17102 gives the same text.
std::string SoftwareVersion(std::uint32_t sw) {
  return common::Sprintf("%d.%d.%d", (sw >> 12) & 0xF, (sw >> 8) & 0xF, sw & 0xFF);
}

void ContainerCrc::Update(std::string_view piece) {
  const auto& table = CrcTable();
  for (char ch : piece) {
    // The two CRC bytes are fed as zeros, not skipped, so they still move the register. offset_
    // counts across calls, which makes piece boundaries irrelevant.
    const std::uint8_t byte = (offset_ == 24 || offset_ == 25) ? 0 : static_cast<std::uint8_t>(ch);
    crc_ = static_cast<std::uint16_t>((crc_ << 8) ^ table[((crc_ >> 8) ^ byte) & 0xFF]);
    ++offset_;
  }
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Update(std::string_view piece) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size()); }

// Finalises the context: call it once, with no Update afterwards.
std::string Sha256Stream::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return Hex(md, len);
}

common::Result<std::string> firmwareDigest(const std::string& path) {
  const fileutil::Sha256Digest digest = TRY(fileutil::CalculateSha256Checksum(path));
  return Hex(digest.data(), digest.size());
}

common::Status validateFirmwareFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(Invalid(common::Sprintf("open %s: %s", path, std::strerror(errno))));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The length is taken before reading and compared with the bytes read, so a file that grows or
  // shrinks meanwhile is refused.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::Fail(Invalid(common::Sprintf("stat %s: %s", path, std::strerror(errno))));
  std::vector<char> buf(kPieceSize);
  ContainerCrc crc;
  std::uint64_t total = 0;
  std::optional<HeaderData> header;
  std::string head;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail(Invalid(common::Sprintf("read %s: %s", path, std::strerror(errno))));
    if (n == 0) break;
    const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    // A read may return fewer than 26 bytes, so the header is gathered across pieces.
    if (head.size() < kHeaderSize) head.append(piece.substr(0, kHeaderSize - head.size()));
    crc.Update(piece);
    total += static_cast<std::uint64_t>(n);
  }
  if (head.size() < kHeaderSize) return common::Fail(Invalid("firmware header is incomplete"));
  const HeaderData h = ParseHeader(reinterpret_cast<const unsigned char*>(head.data()));
  if (h.Signature != kFirmwareSignature) return common::Fail(Invalid("not a firmware container"));
  // The sign is tested before the cast, which would turn a negative size into a huge one. A size
  // of 4 requires a file of 30 bytes.
  if (h.Size < 0 || total != static_cast<std::uint64_t>(h.Size) + kHeaderSize || total != static_cast<std::uint64_t>(st.st_size)) {
    return common::Fail(Invalid("firmware size does not match its header"));
  }
  // Only the low two bits count: flags 2 and 6 pass, 1 and 3 do not.
  if ((h.Flags & 3) != 2) return common::Fail(Invalid("firmware container must include a full CRC"));
  if (crc.Value() != h.CRC16) return common::Fail(Invalid("firmware CRC mismatch"));
  return common::Ok();
}

std::string BuildContainer(HeaderData h, std::string_view payload) {
  std::string out(kHeaderSize, '\0');
  // A non-zero signature is kept, so a caller can also build a container that validation refuses.
  h.Signature = h.Signature == 0 ? kFirmwareSignature : h.Signature;
  h.Size = static_cast<std::int32_t>(payload.size());
  PutLe(out, 0, h.Signature, 4);
  PutLe(out, 4, h.SLayerVersion, 2);
  PutLe(out, 6, h.Flags, 2);
  PutLe(out, 8, h.HW, 4);
  PutLe(out, 12, h.SW, 4);
  PutLe(out, 16, h.Date, 4);
  PutLe(out, 20, static_cast<std::uint32_t>(h.Size), 4);
  out.append(payload);
  ContainerCrc crc;
  // Runs over header and payload together while bytes 24 and 25 are still zero; the result is
  // stored only afterwards.
  crc.Update(out);
  PutLe(out, 24, crc.Value(), 2);
  return out;
}

}  // namespace varnod::modules::update_manager
