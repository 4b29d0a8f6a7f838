#include "server/core/bootloader/client.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/format.h"

namespace varnod::bootloader {
namespace {

struct Field {
  const char* key;
  std::function<common::Status(const common::Json&)> set;
};

const char* JsonTypeName(const common::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

common::Error Mismatch(const common::Json& v, const char* key, const char* type) {
  std::string shown = v.is_number() ? v.dump() : JsonTypeName(v);
  if (v.is_number()) shown = "number " + shown;
  return common::Errorf(kBootloaderError, "cannot unmarshal %s into field %q of type %s", shown, key, type);
}

Field Text(const char* key, std::string& out) {
  return {key, [&out, key](const common::Json& v) -> common::Status {
            if (!v.is_string()) return common::Fail(Mismatch(v, key, "string"));
            out = v.get<std::string>();
            return common::Ok();
          }};
}

Field Real(const char* key, double& out) {
  return {key, [&out, key](const common::Json& v) -> common::Status {
            if (!v.is_number()) return common::Fail(Mismatch(v, key, "float64"));
            out = v.get<double>();
            return common::Ok();
          }};
}

// An integer field: a fraction, a value out of the field's range or a non-number fails.
template <typename T>
Field Integer(const char* key, T& out, const char* type) {
  return {key, [&out, key, type](const common::Json& v) -> common::Status {
            if (v.is_number_unsigned()) {
              auto u = v.get<std::uint64_t>();
              if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                out = static_cast<T>(u);
                return common::Ok();
              }
            } else if (v.is_number_integer()) {
              auto i = v.get<std::int64_t>();
              if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                  (i < 0 || static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
                out = static_cast<T>(i);
                return common::Ok();
              }
            }
            return common::Fail(Mismatch(v, key, type));
          }};
}

std::vector<Field> Fields(StateInfo& r) { return {Text("state", r.State), Text("fstate", r.FState)}; }
std::vector<Field> Fields(ResultState& r) { return {Text("state", r.State)}; }
std::vector<Field> Fields(VersionInfo& r) {
  return {Real("boot", r.Boot), Integer("hw", r.HW, "uint32"), Integer("sw", r.SW, "uint32")};
}
std::vector<Field> Fields(FramBootInfo& r) {
  return {Text("state", r.State),
          Text("serial", r.Serial),
          Real("mileage", r.Mileage),
          Integer("print_time", r.PrintTime, "int64"),
          Integer("printer_type", r.PrinterType, "uint8"),
          Integer("sync_flags", r.SyncFlags, "uint8"),
          Integer("hwcfg", r.HWCfg, "uint32"),
          Integer("sync_tick", r.SyncTick, "uint32")};
}
std::vector<Field> Fields(FramTypeFromFWResult& r) {
  return {Text("state", r.State), Integer("type", r.Type, "uint8")};
}
std::vector<Field> Fields(VKUnresettable& r) {
  return {Real("filament", r.Filament), Integer("time", r.Time, "int64")};
}
std::vector<Field> Fields(VKEquipment& r) {
  return {Integer("version", r.Version, "uint16"), Integer("hwcfg", r.HWCfg, "uint32"),
          Integer("ph", r.PH, "uint32"),           Integer("xy", r.XY, "uint32"),
          Integer("tz", r.TZ, "uint32"),           Integer("el", r.EL, "uint32"),
          Integer("ga", r.GA, "uint32"),           Integer("dr", r.DR, "uint32")};
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

template <typename Record>
common::Status DecodeInto(std::string_view text, Record& record) {
  auto parsed = common::JsonParse(text);
  if (!parsed) return common::Fail(parsed.error());
  if (parsed->is_null()) return common::Ok();
  if (!parsed->is_object()) {
    return common::Fail(kBootloaderError,
                        common::Sprintf("cannot unmarshal %s into an object", JsonTypeName(*parsed)));
  }
  auto fields = Fields(record);
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.value().is_null()) continue;
    for (auto& f : fields) {
      if (EqualFold(it.key(), f.key)) {
        RETURN_IF_ERROR(f.set(it.value()));
        break;
      }
    }
  }
  return common::Ok();
}

// An unsigned number of at most 8 bits; the base comes from a prefix (0x, 0o or a
// leading 0, 0b), decimal without one.
common::Result<std::uint8_t> ParseUint8(const std::string& text) {
  auto syntax = [&] { return common::Fail(kBootloaderError, common::Sprintf("parsing %q: invalid syntax", text)); };
  std::string digits = text;
  int base = 10;
  if (digits.size() >= 2 && digits[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
    if (p == 'x') base = 16, digits.erase(0, 2);
    else if (p == 'o') base = 8, digits.erase(0, 2);
    else if (p == 'b') base = 2, digits.erase(0, 2);
    else base = 8, digits.erase(0, 1);
  }
  if (digits.empty()) return syntax();
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return syntax();
    if (d >= base) return syntax();
    if (value > 255) overflow = true;
    else value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (overflow || value > 255) {
    return common::Fail(kBootloaderError, common::Sprintf("parsing %q: value out of range", text));
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::string NormalizeResponse(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

Client::Client(std::string addr, std::span<const Option> options) : addr_(std::move(addr)) {
  for (const auto& option : options) option(*this);
}

common::Result<std::vector<std::uint8_t>> Client::ReadBinary(std::string_view name) const {
  return TftpReadFile(addr_, cfg_, name);
}

common::Status Client::WriteBinary(std::string_view name, std::span<const std::uint8_t> data) const {
  return TftpWriteFile(addr_, cfg_, name, data);
}

common::Result<std::string> Client::ReadText(std::string_view name) const {
  auto bytes = TRY(ReadBinary(name));
  return NormalizeResponse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

common::Status Client::WriteText(std::string_view name, std::string_view text) const {
  return WriteBinary(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <typename Record>
common::Result<Record> Client::ReadJSONFile(std::string_view name) const {
  std::string text = TRY(ReadText(name));
  if (text.empty()) return common::Fail(common::Errorf(kBootloaderError, "empty response from %s", name));
  if (text == "err") return common::Fail(common::Errorf(kBootloaderError, "boot returned err for %s", name));
  Record record{};
  if (auto decoded = DecodeInto(text, record); !decoded) {
    return common::Fail(
        common::Errorf(kBootloaderError, "decode %s response %q: %w", name, text, decoded.error()));
  }
  return record;
}

template common::Result<StateInfo> Client::ReadJSONFile<StateInfo>(std::string_view) const;
template common::Result<ResultState> Client::ReadJSONFile<ResultState>(std::string_view) const;
template common::Result<VersionInfo> Client::ReadJSONFile<VersionInfo>(std::string_view) const;
template common::Result<FramBootInfo> Client::ReadJSONFile<FramBootInfo>(std::string_view) const;
template common::Result<FramTypeFromFWResult> Client::ReadJSONFile<FramTypeFromFWResult>(std::string_view) const;
template common::Result<VKUnresettable> Client::ReadJSONFile<VKUnresettable>(std::string_view) const;
template common::Result<VKEquipment> Client::ReadJSONFile<VKEquipment>(std::string_view) const;

common::Result<StateInfo> Client::GetState() const { return ReadJSONFile<StateInfo>("state.txt"); }
common::Result<VersionInfo> Client::GetVersion() const { return ReadJSONFile<VersionInfo>("version.txt"); }
common::Result<ResultState> Client::StartApp() const { return ReadJSONFile<ResultState>("start.txt"); }
common::Result<ResultState> Client::ResetMCU() const { return ReadJSONFile<ResultState>("reset.txt"); }
common::Result<ResultState> Client::SyncFram() const { return ReadJSONFile<ResultState>("fram_sync.txt"); }
common::Result<FramTypeFromFWResult> Client::CopyFramTypeFromFW() const {
  return ReadJSONFile<FramTypeFromFWResult>("fram_type_from_fw.txt");
}
common::Result<FramBootInfo> Client::GetFramBootInfo() const {
  return ReadJSONFile<FramBootInfo>("fram_boot.json");
}
common::Result<VKUnresettable> Client::GetVKUnresettable() const {
  return ReadJSONFile<VKUnresettable>("vk_unresettable.txt");
}
common::Result<VKEquipment> Client::GetVKEquipment() const {
  return ReadJSONFile<VKEquipment>("vk_equipment.txt");
}

common::Result<std::string> Client::GetFramSerial() const {
  std::string text = TRY(ReadText("fram_serial.txt"));
  if (text == "err") return common::Fail(kBootloaderError, "boot returned err for fram serial");
  return text;
}

common::Status Client::SetFramSerial(std::string_view serial) const { return WriteText("fram_serial.txt", serial); }

common::Result<std::string> Client::GetVKSerial() const {
  std::string text = TRY(ReadText("vk_serial.txt"));
  if (text == "err") return common::Fail(kBootloaderError, "boot returned err for vk serial");
  return text;
}

common::Result<double> Client::GetFramMileage() const {
  std::string text = TRY(ReadText("fram_mileage.txt"));
  if (text == "err") return common::Fail(kBootloaderError, "boot returned err for fram mileage");
  errno = 0;
  char* end = nullptr;
  double value = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0]))) {
    common::Error cause(kBootloaderError, common::Sprintf("parsing %q: invalid syntax", text));
    return common::Fail(common::Errorf(kBootloaderError, "parse mileage %q: %w", text, cause));
  }
  if (errno == ERANGE && std::isinf(value)) {
    common::Error cause(kBootloaderError, common::Sprintf("parsing %q: value out of range", text));
    return common::Fail(common::Errorf(kBootloaderError, "parse mileage %q: %w", text, cause));
  }
  return value;
}

common::Status Client::AddFramMileage(double amount) const {
  return WriteText("fram_mileage_add.txt", common::Sprintf("%.3f", amount));
}

common::Status Client::AddFramRunMileage(double filament, std::int64_t seconds) const {
  common::Json record = common::Json::object();
  record["filament"] = filament;
  record["time"] = seconds;
  auto text = common::JsonMarshal(record);
  if (!text) return common::Fail(common::Errorf(kBootloaderError, "encode run mileage: %w", text.error()));
  return WriteText("fram_mileage_add.txt", *text);
}

common::Result<std::uint8_t> Client::GetFramType() const {
  std::string text = TRY(ReadText("fram_type.txt"));
  if (text == "err" || text == "uninit") return common::Fail(kFramUninitialized, "fram uninitialized");
  auto value = ParseUint8(text);
  if (!value) return common::Fail(common::Errorf(kBootloaderError, "parse printer type %q: %w", text, value.error()));
  return *value;
}

common::Status Client::SetFramType(std::uint8_t type) const {
  return WriteText("fram_type.txt", std::to_string(type));
}

common::Status Client::InitFram(std::uint8_t type) const { return WriteText("fram_init.txt", std::to_string(type)); }

common::Result<std::uint8_t> Client::GetDriverType() const {
  std::string text = TRY(ReadText("driver_type.txt"));
  if (text == "err") return common::Fail(kBootloaderError, "boot returned err for driver type");
  auto value = ParseUint8(text);
  if (!value) return common::Fail(common::Errorf(kBootloaderError, "parse driver type %q: %w", text, value.error()));
  return *value;
}

common::Result<CpuId> Client::GetCPUID() const {
  auto bytes = TRY(ReadBinary("cpuid.bin"));
  if (bytes.size() != kCpuIdSize) {
    return common::Fail(common::Errorf(kBootloaderError, "invalid CPU ID size: got %d, want %d", bytes.size(),
                                       kCpuIdSize));
  }
  CpuId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

common::Result<std::vector<std::uint8_t>> Client::DumpFram() const { return ReadBinary("fram_dump.bin"); }

common::Status Client::UploadFirmware(std::span<const std::uint8_t> image) const {
  if (image.empty()) return common::Fail(kBootloaderError, "image is empty");
  auto written = WriteBinary("image.bin", image);
  if (written || written.error().As<TftpLastAckMissing>() == nullptr) return written;
  // Every block went out and only the last acknowledgement never came: the bootloader
  // may hold the whole image, and a failure told now would have the user flash again
  // a board that is fine. Its firmware state says: "ok" once the image it received
  // is whole and sound (it is something else from the moment an image write begins).
  if (auto state = GetState(); state && state->FState == "ok") return common::Ok();
  return written;
}

}  // namespace varnod::bootloader
