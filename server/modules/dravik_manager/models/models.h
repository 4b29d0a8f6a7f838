// The records of the printer operating system's system-manager service, as its client
// parses them out of the service's replies. None has JSON keys of its own: where a
// module writes one (the update manager's firmware records carry a HeaderData), the
// keys are the field names.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::dravik_manager {

inline constexpr common::ErrorKind kDravikManagerError{"dravik_manager"};
// The service answered "busy" to a query that may be busy (the network list, the time
// zone list). Callers test for this kind.
inline constexpr common::ErrorKind kDravikManagerBusy{"dravik_manager busy"};
inline constexpr char kBusyMessage[] = "dravik-manager is busy";
common::Error BusyError();

// One Wi-Fi network of a scan.
struct NetworkInfo {
  std::string ESSID;
  std::string FrequencyBand;
  int SignalLevelDBM = 0;
  bool EncryptionEnabled = false;
  bool operator==(const NetworkInfo&) const = default;
  JSON_RECORD(NetworkInfo, ESSID, FrequencyBand, SignalLevelDBM, EncryptionEnabled)
};

// One address of a network interface.
struct HostIP {
  std::string Interface;
  std::string Family;  // "inet", "inet6"
  std::string Address;
  int PrefixLen = 0;
  bool operator==(const HostIP&) const = default;
  JSON_RECORD(HostIP, Interface, Family, Address, PrefixLen)
};

struct GatewayInfo {
  std::string Interface;
  std::string Gateway;
  bool operator==(const GatewayInfo&) const = default;
  JSON_RECORD(GatewayInfo, Interface, Gateway)
};

// How the wired interface gets its address.
struct IPStatus {
  std::string Mode;  // "static", "dhcp" or "unknown"
  bool operator==(const IPStatus&) const = default;
  JSON_RECORD(IPStatus, Mode)
};

// The firmware download in progress.
struct DownloadFWState {
  std::string Busy;
  std::int64_t Downloaded = 0;  // bytes
  std::int64_t FullSize = 0;    // bytes
  bool operator==(const DownloadFWState&) const = default;
  JSON_RECORD(DownloadFWState, Busy, Downloaded, FullSize)
};

// The 26-byte header of a firmware container as the service reads it.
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

}  // namespace varnod::modules::dravik_manager
