// The records of the update manager ("update-manager"), shared with the touchscreen's
// firmware update screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "server/modules/dravik_manager/models/models.h"

namespace varnod::modules::update_manager {

inline constexpr char kModuleName[] = "update-manager";

using dravik_manager::HeaderData;

// A firmware file ready to install: on the USB drive (no digest) or downloaded.
struct Firmware {
  std::string sha256;  // lower-case hex of the whole file; left out when empty
  std::string path;
  HeaderData header;
  bool operator==(const Firmware&) const = default;
};
void to_json(common::Json& j, const Firmware& f);
void from_json(const common::Json& j, Firmware& f);

struct Overlay {
  std::string name;
  std::string path;
  HeaderData header;
  bool operator==(const Overlay&) const = default;
  JSON_RECORD(Overlay, name, path, header)
};

// A firmware the maker's service offers for this printer.
struct RemoteFirmware {
  std::string id;
  std::string version;  // "major.minor.patch"
  std::string category;
  bool operator==(const RemoteFirmware&) const = default;
  JSON_RECORD(RemoteFirmware, id, version, category)
};

struct DownloadState {
  bool busy = false;
  std::int64_t downloaded = 0;
  std::int64_t total = 0;  // -1 when the service declared no length
  std::string error;       // left out when empty
  std::optional<Firmware> firmware;  // left out when absent
};
void to_json(common::Json& j, const DownloadState& d);
void from_json(const common::Json& j, DownloadState& d);

}  // namespace varnod::modules::update_manager
