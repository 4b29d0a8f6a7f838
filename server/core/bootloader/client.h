// The client of the board's bootloader: its virtual files as typed operations.
//
// Reading some files queries or triggers something on the board (its state, starting
// the firmware application, a reset, a sync of the non-volatile memory); others hold the
// records kept in the board's FRAM; one receives a firmware image. Every operation is
// one independent transfer; the client keeps no socket and no state after
// construction, so it may be used from several tasks at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/core/bootloader/tftp.h"

namespace varnod::bootloader {

inline constexpr common::ErrorKind kBootloaderError{"bootloader"};
// The FRAM holds no printer type yet.
inline constexpr common::ErrorKind kFramUninitialized{"fram_uninitialized"};

struct StateInfo {
  std::string State;   // "state"
  std::string FState;  // "fstate"
};
struct ResultState {
  std::string State;  // "state"
};
struct VersionInfo {
  double Boot = 0;        // "boot"
  std::uint32_t HW = 0;   // "hw"
  std::uint32_t SW = 0;   // "sw"
};
struct FramBootInfo {
  std::string State;             // "state": "ok" when the FRAM holds valid records
  std::string Serial;            // "serial"
  double Mileage = 0;            // "mileage"
  std::int64_t PrintTime = 0;    // "print_time"
  std::uint8_t PrinterType = 0;  // "printer_type"
  std::uint8_t SyncFlags = 0;    // "sync_flags"
  std::uint32_t HWCfg = 0;       // "hwcfg": six 4-bit revisions, print head lowest
  std::uint32_t SyncTick = 0;    // "sync_tick"
};
struct FramTypeFromFWResult {
  std::string State;      // "state"
  std::uint8_t Type = 0;  // "type"
};
struct VKUnresettable {
  double Filament = 0;     // "filament", metres
  std::int64_t Time = 0;   // "time", seconds of printing
};
struct VKEquipment {
  std::uint16_t Version = 0;  // "version"
  std::uint32_t HWCfg = 0, PH = 0, XY = 0, TZ = 0, EL = 0, GA = 0, DR = 0;
};

inline constexpr std::size_t kCpuIdSize = 12;
using CpuId = std::array<std::uint8_t, kCpuIdSize>;

class Client {
 public:
  using Option = std::function<void(Client&)>;

  // The bootloader at `addr` (a bare address means port 69), with the adjustments
  // applied in order.
  explicit Client(std::string addr, std::span<const Option> options = {});

  const std::string& addr() const { return addr_; }
  TftpConfig& cfg() { return cfg_; }
  const TftpConfig& cfg() const { return cfg_; }

  common::Result<std::vector<std::uint8_t>> ReadBinary(std::string_view name) const;
  common::Status WriteBinary(std::string_view name, std::span<const std::uint8_t> data) const;
  // The file as text with trailing zero bytes, then surrounding white space, removed.
  common::Result<std::string> ReadText(std::string_view name) const;
  common::Status WriteText(std::string_view name, std::string_view text) const;

  common::Result<StateInfo> GetState() const;
  common::Result<VersionInfo> GetVersion() const;
  // Reading "start.txt" starts the firmware application.
  common::Result<ResultState> StartApp() const;
  common::Result<ResultState> ResetMCU() const;
  common::Result<ResultState> SyncFram() const;
  common::Result<FramTypeFromFWResult> CopyFramTypeFromFW() const;
  common::Result<FramBootInfo> GetFramBootInfo() const;
  common::Result<VKUnresettable> GetVKUnresettable() const;
  common::Result<VKEquipment> GetVKEquipment() const;

  common::Result<std::string> GetFramSerial() const;
  common::Status SetFramSerial(std::string_view serial) const;
  common::Result<std::string> GetVKSerial() const;
  common::Result<double> GetFramMileage() const;
  common::Status AddFramMileage(double amount) const;
  common::Status AddFramRunMileage(double filament, std::int64_t seconds) const;
  common::Result<std::uint8_t> GetFramType() const;
  common::Status SetFramType(std::uint8_t type) const;
  common::Status InitFram(std::uint8_t type) const;
  common::Result<std::uint8_t> GetDriverType() const;
  common::Result<CpuId> GetCPUID() const;
  common::Result<std::vector<std::uint8_t>> DumpFram() const;
  // Writes "image.bin". When the transfer fails only for want of the last
  // acknowledgement, the bootloader's state decides: a firmware state "ok" is success.
  common::Status UploadFirmware(std::span<const std::uint8_t> image) const;

  // Reads a JSON file into a record: keys matched without regard to case, unknown
  // keys ignored, missing keys left at zero, a value that does not fit its field an
  // error. "err" (the bootloader's answer for a file it cannot serve) and an empty
  // file are errors of their own.
  template <typename Record>
  common::Result<Record> ReadJSONFile(std::string_view name) const;

 private:
  std::string addr_;
  TftpConfig cfg_;
};

// The text as the client compares it: trailing zero bytes removed, then surrounding
// white space.
std::string NormalizeResponse(std::string_view text);

}  // namespace varnod::bootloader
