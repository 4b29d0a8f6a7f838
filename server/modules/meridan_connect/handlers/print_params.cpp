// Command 25: the material profile and speed profile of each tool for the next job.
// Material profiles are chosen by their position in the profile list (the order the
// profile list command shows), speed profiles by preset; preset 5 carries the speeds,
// which are written into the tool's custom profile first. The reply is "done" whatever
// was selected; each refusal is logged and skipped.
#include <array>
#include <optional>

#include "server/modules/meridan_connect/handlers/task_files.h"
#include "server/modules/meridan_connect/handlers/wire_names.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

namespace {

using protocol::Bytes;
using protocol::ByteView;
using Flags = protocol::PrintParameterFlags;

// Perimeter, loop, support, an unused value, infill, travel (mm/s).
using SpeedBlock = std::array<std::uint16_t, 6>;

struct speedPresetProfile {
  const char* Name;
  bool BuiltIn;
};

// Presets 1-4 name built-in profiles (3 and 4 the same one); 5 is the tool's custom one.
const speedPresetProfile* PresetProfile(protocol::SpeedPreset preset) {
  static const speedPresetProfile kPresets[] = {
      {"Медленно", true}, {"Стандарт", true}, {"Черновик", true}, {"Черновик", true}};
  if (preset < 1 || preset > 4) return nullptr;
  return &kPresets[preset - 1];
}

constexpr protocol::SpeedPreset kCustomPreset = 5;

std::optional<SpeedBlock> ParseCustomSpeedBlock16(ByteView bytes) {
  if (bytes.size() < 12) return std::nullopt;
  SpeedBlock b{};
  for (std::size_t i = 0; i < 6; ++i) b[i] = protocol::readU16(bytes, 2 * i);
  return b;
}

std::optional<std::pair<SpeedBlock, SpeedBlock>> parsePrintSpeedBlocks(const Bytes& payload) {
  const ByteView all(payload);
  if (payload.size() >= 36) {
    return std::make_pair(*ParseCustomSpeedBlock16(all.subspan(12, 12)), *ParseCustomSpeedBlock16(all.subspan(24, 12)));
  }
  if (payload.size() < 12) return std::nullopt;
  SpeedBlock a{}, b{};
  for (std::size_t i = 0; i < 6; ++i) {
    a[i] = payload[i];
    b[i] = payload[6 + i];
  }
  return std::make_pair(a, b);
}

int ToolCount(const MeridanConnect& m) {
  const std::size_t n = m.env.Printer.GetAllTools().size();
  return n == 0 ? 2 : static_cast<int>(n);
}

std::string FileNameOf(const fs_rw::DirEntry& e) {
  if (!e.Name.empty()) return e.Name;
  const std::size_t slash = e.Path.rfind('/');
  return slash == std::string::npos ? e.Path : e.Path.substr(slash + 1);
}

std::optional<std::string> materialProfilePathByIndex(MeridanConnect& m, int index) {
  common::Result<std::vector<fs_rw::DirEntry>> list = m.materialProfilesClient.get().ListAllMaterials();
  if (!list) {
    m.log.Printf("failed to list material profiles: %v", list.error());
    return std::nullopt;
  }
  int position = 0;
  for (const fs_rw::DirEntry& e : *list) {
    if (e.IsDir || e.Path.empty()) continue;
    if (position++ == index) return e.Path;
  }
  return std::nullopt;
}

void applyMaterialProfileIndex(MeridanConnect& m, int tool, int index) {
  const std::optional<std::string> path = materialProfilePathByIndex(m, index);
  if (!path) {
    m.log.Printf("unsupported material profile index %d for tool %d", index, tool);
    return;
  }
  if (const common::Status st = m.materialProfilesClient.get().SetToolProfile(*path, static_cast<std::uint8_t>(tool));
      !st) {
    m.log.Printf("failed to set material profile %q for tool %d: %v", *path, tool, st.error());
    return;
  }
  m.log.Printf("set material profile %q for tool %d", *path, tool);
}

void applyMaterialProfilesFromRequest(MeridanConnect& m, const protocol::PrintParamsSetRequest& r) {
  if (m.materialProfilesClient.port() == 0) m.materialProfilesClient.setPort(m.resolveModule("material-profiles"));
  if (m.materialProfilesClient.port() == 0) {
    m.log.Printf("material-profiles module is not available");
    return;
  }
  if (r.Flags.Has(Flags::kMaterialTool0)) applyMaterialProfileIndex(m, 0, r.FilamentIndex1);
  if (ToolCount(m) >= 2 && r.Flags.Has(Flags::kMaterialTool1)) applyMaterialProfileIndex(m, 1, r.FilamentIndex2);
}

std::optional<std::string> speedProfilePathFromAPIList(MeridanConnect& m, const std::string& name, bool built_in) {
  common::Result<std::vector<fs_rw::DirEntry>> list = m.speedProfilesClient.get().ListAllProfiles();
  if (!list) {
    m.log.Printf("failed to list speed profiles: %v", list.error());
    return std::nullopt;
  }
  for (const fs_rw::DirEntry& e : *list) {
    if (e.IsDir || e.Path.empty() || e.ReadOnly != built_in) continue;
    const std::string file(TrimBlanks(FileNameOf(e)));
    const std::size_t dot = file.rfind('.');
    if (file == name || (dot != std::string::npos && file.substr(0, dot) == name)) return e.Path;
  }
  return std::nullopt;
}

std::optional<std::string> speedProfilePathByPresetIndex(MeridanConnect& m, int tool, protocol::SpeedPreset preset) {
  if (preset == kCustomPreset) {
    return JoinPath(JoinPath(m.env.Storage.PersistantPath, "speeds"), "Ручной " + std::to_string(tool + 1));
  }
  const speedPresetProfile* p = PresetProfile(preset);
  if (p == nullptr) return std::nullopt;
  if (std::optional<std::string> listed = speedProfilePathFromAPIList(m, p->Name, p->BuiltIn)) return listed;
  return JoinPath(JoinPath(m.env.Storage.ReadOnly, "speeds"), p->Name);
}

void applySpeedProfilePreset(MeridanConnect& m, int tool, protocol::SpeedPreset preset, const SpeedBlock& block) {
  const std::optional<std::string> path = speedProfilePathByPresetIndex(m, tool, preset);
  if (!path) {
    m.log.Printf("unsupported speed preset index %d for tool %d", static_cast<int>(preset), tool);
    return;
  }
  const speed_profiles::SpeedProfilesApiClient client = m.speedProfilesClient.get();
  if (preset == kCustomPreset) {
    speed_profiles::SpeedProfileShort s;
    s.Perimeter = block[0];
    s.Loop = block[1];
    s.Support = block[2];
    s.Infill = block[4];
    s.Travel = block[5];
    if (const common::Status st = client.CreateProfileShort(*path, s); !st) {
      m.log.Printf("failed to update custom speed profile %q: %v", *path, st.error());
      return;
    }
  }
  if (const common::Status st = client.SetToolProfile(*path, static_cast<std::uint8_t>(tool)); !st) {
    m.log.Printf("failed to set speed profile %q for tool %d: %v", *path, tool, st.error());
    return;
  }
  m.log.Printf("set speed profile %q for tool %d", *path, tool);
}

void applySpeedProfilesFromRequest(MeridanConnect& m, const protocol::PrintParamsSetRequest& r) {
  if (m.speedProfilesClient.port() == 0) m.speedProfilesClient.setPort(m.resolveModule("speed-profiles"));
  if (m.speedProfilesClient.port() == 0) {
    m.log.Printf("speed-profiles module is not available");
    return;
  }
  const auto blocks = parsePrintSpeedBlocks(r.PresetPayload);
  if (!blocks) {
    m.log.Printf("invalid custom speed blocks");
    return;
  }
  if (r.Flags.Has(Flags::kSpeedTool0)) applySpeedProfilePreset(m, 0, r.MasterSpeedPreset, blocks->first);
  if (ToolCount(m) >= 2 && r.Flags.Has(Flags::kSpeedTool1)) {
    applySpeedProfilePreset(m, 1, r.SlaveSpeedPreset, blocks->second);
  }
}

}  // namespace

common::Result<Bytes> MeridanConnect::handlePrintListPrintParamsSet(ByteView packet) {
  const protocol::PrintParamsSetRequest req = TRY(protocol::parsePrintParamsSetRequest(packet));
  log.Request("PrintListPrintParamsSet", req, packet);
  applyMaterialProfilesFromRequest(*this, req);
  applySpeedProfilesFromRequest(*this, req);
  return protocol::makeIPCResultResponse(req.Header, protocol::ResultCode::kDone);
}

}  // namespace varnod::modules::meridan_connect
