// Firmware files for the update manager's tests: containers around a ZIP payload.
#pragma once

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/modules/update_manager/module/container.h"

namespace varnod::modules::update_manager::test_files {

// The bytes of a ZIP archive holding (name, content) entries.
inline std::string ZipBytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string path = (std::filesystem::temp_directory_path() / ("fw-zip-" + std::to_string(::getpid()) + ".zip")).string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::vector<std::string> keep(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keep[i] = entries[i].second;
    zip_file_add(za, entries[i].first.c_str(), zip_source_buffer(za, keep[i].data(), keep[i].size(), 0), ZIP_FL_OVERWRITE);
  }
  zip_close(za);
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  std::remove(path.c_str());
  return s.str();
}

// Version major.minor.patch in the software field, a full CRC, a ZIP payload of
// `payload_size` bytes of data that does not compress.
inline std::string FirmwareFile(int major, int minor, int patch, std::size_t payload_size = 1000, std::uint16_t flags = 2) {
  HeaderData h;
  h.SLayerVersion = 3;
  h.Flags = flags;
  h.HW = 14;
  h.SW = static_cast<std::uint32_t>((major << 12) | (minor << 8) | patch);
  h.Date = 20250307;
  // Noise, so that the archive is as large as its data.
  std::string data(payload_size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return BuildContainer(h, ZipBytes({{"firmware/image.bin", data}}));
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace varnod::modules::update_manager::test_files
