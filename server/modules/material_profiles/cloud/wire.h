// The datagrams of the cloud profile library. Numbers are little-endian.
//
// Header, 30 bytes: the protocol prefix (signature, version 3, flags 0x0024 whose two
// lowest bits are the checksum mode, the text code page 65001, two zero bytes), the
// microcontroller's CPU id, the body length and a CRC-16. Body: records of a 16-bit
// tag, a 16-bit value length and the value; a container's value is records again.
//
// Checksum modes of an answer: 0 none, 1 over header bytes 0-27, 2 over those and the
// body, 3 invalid. Requests carry mode 0.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/modules/material_profiles/cloud/cloud.h"
#include "server/modules/material_profiles/mrf/text.h"

namespace varnod::modules::material_profiles::cloud {

inline constexpr std::array<std::uint8_t, 4> kSignature = {'D', 'R', 'C', 'L'};
inline constexpr std::uint16_t kProtocolVersion = 3;
inline constexpr std::uint16_t kFlags = 0x0024;
inline constexpr std::uint16_t kCodePage = 65001;
inline constexpr std::size_t kHeaderSize = 30;
inline constexpr std::size_t kChecksumOffset = 28;

enum Tag : std::uint16_t {
  kTagList = 6,
  kTagListAnswer = 7,
  kTagRead = 8,
  kTagReadAnswer = 9,
  kTagMarker = 1000,
  kTagSerial = 1002,
  kTagRequestId = 1101,
  kTagKind = 1102,
  kTagId = 1103,
  kTagParent = 1104,
  kTagDirPage = 1105,
  kTagFilePage = 1106,
  kTagOffset = 1107,
  kTagCount = 1108,
  kTagResult = 1109,
  kTagLength = 1110,
  kTagDirs = 1111,
  kTagFiles = 1112,
  kTagItem = 1113,
  kTagName = 1114,
  kTagRange = 1115,
  kTagData = 1116,
  kTagPiece = 1117,
};

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, MSB first, no final XOR.
std::uint16_t Crc16(std::string_view bytes, std::uint16_t crc = 0xFFFF);

using mrf::PutU16;
using mrf::PutU32;
using mrf::ReadU16;
using mrf::ReadU32;

void appendRecord(std::string& out, std::uint16_t tag, std::string_view value);
void appendU16(std::string& out, std::uint16_t tag, std::uint16_t value);
void appendU32(std::string& out, std::uint16_t tag, std::uint32_t value);
// A page or range: the offset (1107) and the count (1108), 14 bytes in all.
void appendPage(std::string& out, std::uint16_t tag, std::uint32_t offset, std::uint16_t count);

// The header of a datagram: checksum mode in the flags, the CRC over what the mode
// covers (0 for mode 0).
std::string encodeHeader(const CpuId& cpuid, std::string_view body, std::uint16_t checksum_mode = 0);

// Calls `each` with every record of one level; a record head or value that runs past
// the end is kCorrupted.
common::Status walkRecords(std::string_view data, const std::function<common::Status(std::uint16_t, std::string_view)>& each);

// The listing request: with `id`, that directory and its two pages; without, the root.
struct Page {
  std::uint32_t dirs = 0;
  std::uint32_t files = 0;
};
std::string requestDocument(const std::string& serial, std::uint32_t request_id, const std::optional<ID>& id,
                            const std::optional<Page>& pages);
// The file-read request for `count` bytes at `offset`.
std::string fileDocument(const std::string& serial, std::uint32_t request_id, const ID& id, std::uint32_t offset,
                         std::uint16_t count);

std::uint32_t randomRequestID();

// One parsed answer.
struct answer {
  std::uint32_t requestID = 0;
  std::uint16_t result = 0;
  std::uint32_t length = 0;
  ID id{};
  bool hasID = false;
  std::string name;
  ID parent{};
  bool hasParent = false;
  std::vector<Item> items;
  std::string data;
};

common::Result<answer> parseAnswer(std::string_view body);
// The header checked (size, signature, checksum mode and checksum) and the body parsed.
common::Result<answer> parseDatagram(std::string_view datagram);
// The error a result code stands for, or none for success.
common::Status operationError(std::uint16_t result);

// One request out and its answer back within the client's time-out.
common::Result<answer> exchange(const Client& client, std::string_view body, std::uint32_t request_id);

}  // namespace varnod::modules::material_profiles::cloud
