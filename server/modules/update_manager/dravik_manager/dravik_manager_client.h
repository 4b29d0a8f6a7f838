// The client of the printer operating system's system-manager service: one JSON
// request per TCP connection, terminated by a line feed, and the reply read to the end
// of the stream. Used for firmware file headers, firmware and overlay installation and
// the screen brightness.
//
// This is the part of the service's client that the update manager and the settings
// module need; the rest of it (network, time zone, fans) comes with the playback
// subsystem's own client package.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::dravik_manager {

inline constexpr common::ErrorKind kDravikManagerError{"dravik_manager"};
inline constexpr int kDravikManagerPort = 7654;

// The 26-byte header of a firmware container as the service reads it. Its JSON keys
// are the field names.
struct HeaderData {
  std::uint32_t Signature = 0;
  std::uint16_t SLayerVersion = 0;
  std::uint16_t Flags = 0;
  std::uint32_t HW = 0;
  std::uint32_t SW = 0;
  std::uint32_t Date = 0;
  std::int32_t Size = 0;
  std::uint16_t CRC16 = 0;
  bool operator==(const HeaderData&) const = default;
  JSON_RECORD(HeaderData, Signature, SLayerVersion, Flags, HW, SW, Date, Size, CRC16)
};

// "%d#%d#...": the eight fields in order, as the service answers "header_data".
common::Result<HeaderData> ParseHeaderData(const std::string& reply);
std::string FormatHeaderData(const HeaderData& h);

// The text without surrounding white space, as replies are compared.
std::string TrimSpace(std::string_view text);

// Where the service listens: the server host and port 7654 unless a test moved it.
std::string DefaultAddress();
void SetDefaultAddressForTesting(std::string address);

struct DravikManagerApiClient {
  std::string Address;  // "host:port"; blank means DefaultAddress()
  std::chrono::nanoseconds Timeout{0};  // dial and whole-exchange limit; 5 s when not positive
  std::chrono::nanoseconds ScanTimeout{0};

  // Sends {"cmd": name, members...} and gives the trimmed reply; its content is not
  // examined.
  common::Result<std::string> cmd(const std::string& name, std::map<std::string, common::Json> members = {}) const;
  common::Result<HeaderData> GetHeaderData(const std::string& path) const;
  common::Result<std::string> UpdateSoftware(const std::string& path) const;
  // With a fixed limit of 60 s: an overlay takes the service longer.
  common::Result<std::string> InstallOverlay(const std::string& path) const;

  // One exchange of a JSON object with the given limit.
  common::Result<std::string> exchange(const common::Json& request, std::chrono::nanoseconds timeout) const;
};

// The client the server's modules use: the default address, 5 s and 60 s.
DravikManagerApiClient NewServerClient();

}  // namespace varnod::modules::dravik_manager
