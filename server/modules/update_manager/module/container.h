// The firmware container: a 26-byte little-endian header (signature 0xB262262B, layer
// version, flags, hardware, software version, date, payload size, CRC-16) followed by
// the payload. Its CRC-16/CCITT-FALSE covers the whole file with the two CRC bytes
// counted as zero when the flags mark a full CRC (flags & 3 == 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/modules/update_manager/models/models.h"

namespace varnod::modules::update_manager {

inline constexpr common::ErrorKind kFirmwareError{"firmware"};
inline constexpr std::uint32_t kFirmwareSignature = 0xB262262B;
inline constexpr std::size_t kHeaderSize = 26;
inline constexpr std::size_t kPieceSize = 128 * 1024;

HeaderData ParseHeader(const unsigned char* bytes);
// "%d.%d.%d" of the software version's bits 12-15, 8-11 and 0-7.
std::string SoftwareVersion(std::uint32_t sw);

// The CRC-16 of a container fed piece by piece; the bytes at offsets 24 and 25 of the
// stream count as zero.
class ContainerCrc {
 public:
  void Update(std::string_view piece);
  std::uint16_t Value() const { return crc_; }

 private:
  std::uint16_t crc_ = 0xFFFF;
  std::uint64_t offset_ = 0;
};

// SHA-256 fed piece by piece, as 64 lower-case hexadecimal digits at the end.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view piece);
  std::string HexDigest();

 private:
  void* ctx_;
};

// The lower-case hexadecimal SHA-256 of a whole file.
common::Result<std::string> firmwareDigest(const std::string& path);

// The checks a file passes before it is installed: a container header, a size that
// matches the file, a full CRC, and that CRC.
common::Status validateFirmwareFile(const std::string& path);

// A container of `payload` with the header's signature, size and CRC filled in (for
// tests and the stand-in firmware service).
std::string BuildContainer(HeaderData header, std::string_view payload);

}  // namespace varnod::modules::update_manager
