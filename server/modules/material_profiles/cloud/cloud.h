// The client of the maker's cloud profile library: a tree of directories and profile
// files behind a request/answer protocol over UDP. One datagram goes out, one comes
// back; both are a 30-byte header and a body of tag-length-value records (wire.h).
//
// The printer names itself in every request with its serial number and the
// microcontroller's CPU id, which the library requires. Neither is ever logged. An
// answer counts only when it comes from the address and port asked and carries the
// request's id.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnod::modules::material_profiles::cloud {

// The fixed errors of an exchange; every other error of the package wraps one of them.
inline constexpr common::ErrorKind kUnavailable{"cloud server is unavailable"};
inline constexpr common::ErrorKind kForbidden{"cloud access is forbidden"};
inline constexpr common::ErrorKind kNotFound{"cloud item is not found"};
inline constexpr common::ErrorKind kEncoding{"cloud data encoding error"};
inline constexpr common::ErrorKind kCorrupted{"cloud response is corrupted"};
inline constexpr common::ErrorKind kIncomplete{"cloud response is incomplete"};
inline constexpr common::ErrorKind kTooLarge{"cloud file is too large"};
// A text that is no id.
inline constexpr common::ErrorKind kBadId{"cloud id"};

// The library's own server. Its name is the maker's to set; the port is the library's.
inline constexpr char kDefaultServer[] = "material-cloud.dravik:4000";
inline constexpr std::chrono::milliseconds kDefaultTimeout{6000};

// Limits of one listing and one download.
inline constexpr int kMaxListRequests = 50;
inline constexpr std::uint16_t kPageSize = 16;
inline constexpr int kMaxDownloadRequests = 9;
inline constexpr std::uint16_t kPieceSize = 4096;
inline constexpr std::size_t kMaxFileSize = 32768;

using ID = std::array<std::uint8_t, 16>;
// 32 lower-case hexadecimal digits in byte order.
std::string String(const ID& id);
// "cloud id must be 32 hex characters" for anything but 16 bytes of hexadecimal digits.
common::Result<ID> ParseID(std::string_view text);

struct Item {
  ID id{};
  std::string Name;
  bool Dir = false;
  bool operator==(const Item&) const = default;
};

struct Dir {
  ID id{};
  std::string Name;
  ID Parent{};
  bool HasParent = false;
  std::vector<Item> Items;
};

using CpuId = std::array<std::uint8_t, 12>;

struct Client {
  // "host:port"; empty for kDefaultServer.
  std::string Host;
  std::string Serial;
  CpuId CPUID{};
  // 0 for kDefaultTimeout. One deadline covers a whole exchange.
  std::chrono::milliseconds Timeout{0};
};

std::chrono::milliseconds EffectiveTimeout(const Client& client);

// The directory `id` names, or the library's root; its items in the order the library
// sends them, each listed once.
common::Result<Dir> List(const Client& client, const std::optional<ID>& id);
// The bytes of the file `id` names, fetched piece by piece.
common::Result<std::string> Download(const Client& client, const ID& id);

}  // namespace varnod::modules::material_profiles::cloud
