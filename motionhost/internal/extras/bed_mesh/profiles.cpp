#include "motionhost/internal/extras/bed_mesh/profiles.h"

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bed_mesh/bed_mesh.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::bed_mesh {

namespace {

constexpr int kProfileVersion = 1;

// A mistyped number names its option and section, as every other option's does.
configfile::ValueParser FloatParser(const std::string& option, const std::string& section) {
  return [option, section](const std::string& text) -> common::Result<value::Value> {
    const auto f = configfile::ParseFloatText(text);
    if (!f) {
      return common::Fail(errors::NewConfigError("Unable to parse option '%s' in section '%s'", option, section));
    }
    return value::Value(*f);
  };
}

common::Result<Matrix> ReadPoints(const configfile::ConfigWrapper& config) {
  const value::Value lists = TRY(config.GetLists("points", configfile::Seps({",", "\n"}),
                                                 configfile::Parser(FloatParser("points", config.GetName()))));
  auto malformed = [&] {
    return common::Fail(errors::NewConfigError("Unable to parse option '%s' in section '%s'", "points", config.GetName()));
  };
  if (!lists.IsList()) return malformed();
  Matrix out;
  for (const value::Value& row : lists.AsList()) {
    if (!row.IsList()) return malformed();
    std::vector<double> values;
    for (const value::Value& v : row.AsList()) {
      if (!v.IsNumber()) return malformed();
      values.push_back(v.AsNumber());
    }
    out.push_back(std::move(values));
  }
  return out;
}

common::Result<MeshProfile> LoadConfigProfile(const configfile::ConfigWrapper& config) {
  MeshProfile p;
  p.Points = TRY(ReadPoints(config));
  MeshParams& m = p.Params;
  m.MinX = TRY(config.GetFloat("min_x"));
  m.MaxX = TRY(config.GetFloat("max_x"));
  m.MinY = TRY(config.GetFloat("min_y"));
  m.MaxY = TRY(config.GetFloat("max_y"));
  using configfile::Max;
  using configfile::Min;
  m.XCount = TRY(config.GetInt("x_count", Min(kMinMeshCount), Max(kMaxMeshCount)));
  m.YCount = TRY(config.GetInt("y_count", Min(kMinMeshCount), Max(kMaxMeshCount)));
  m.MeshXPPS = TRY(config.GetInt("mesh_x_pps", Min(0), Max(kMaxMeshPps)));
  m.MeshYPPS = TRY(config.GetInt("mesh_y_pps", Min(0), Max(kMaxMeshPps)));
  m.Algo = TRY(config.Get("algo"));
  m.Tension = TRY(config.GetFloat("tension"));
  m.order = kProfileOptionKeys;
  return p;
}

value::Value ProfileValue(const MeshProfile& p) {
  return value::Map{{"points", MatrixValue(p.Points)}, {"mesh_params", p.Params.AsMap()}};
}

}  // namespace

std::string FormatProfilePoints(const Matrix& points) {
  std::string out;
  for (const auto& row : points) {
    out += "\n  ";
    std::string line;
    for (double v : row) line += common::Sprintf("%.6f, ", v);
    if (line.size() >= 2) line.resize(line.size() - 2);
    out += line;
  }
  return out;
}

common::Status CheckProfileName(const std::string& name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '[' || c == ']') {
      return common::Fail(errors::NewCommandError(
          "Invalid profile name %q: brackets, line breaks and control characters are not allowed", name));
    }
  }
  return common::Ok();
}

common::Result<std::unique_ptr<ProfileManager>> ProfileManager::New(const configfile::ConfigWrapper& config,
                                                                    BedMesh* bedmesh) {
  std::unique_ptr<ProfileManager> pm(new ProfileManager(config.GetPrinter(), bedmesh));
  pm->name_ = config.GetName();
  pm->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(pm->printer_->LookupObject("gcode")));
  if (!pm->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  Profiles profiles;
  for (const configfile::ConfigWrapper& section : config.GetPrefixSections(pm->name_)) {
    const std::string& full = section.GetName();
    if (full == pm->name_) continue;
    const auto space = full.find(' ');
    if (space == std::string::npos) continue;
    const std::string name = full.substr(space + 1);
    const int version = TRY(section.GetInt("version", configfile::Default(0)));
    if (version != kProfileVersion) {
      logging::Infof(
          "bed_mesh: Profile [%s] not compatible with this version\nof bed_mesh.  Profile Version: %d Current "
          "Version: %d ",
          name, version, kProfileVersion);
      pm->incompatible_.push_back(name);
      continue;
    }
    profiles[name] = TRY(LoadConfigProfile(section));
  }
  pm->profiles_ = std::make_shared<const Profiles>(std::move(profiles));
  ProfileManager* raw = pm.get();
  RETURN_IF_ERROR(pm->gcode_->RegisterCommand(
      "BED_MESH_PROFILE", [raw](gcode::GCodeCommand& g) { return raw->CmdBedMeshProfile(g); },
      {gcode::Desc("Bed Mesh Persistent Storage management")}));
  return pm;
}

value::Map ProfileManager::GetProfiles() const {
  value::Map out;
  for (const auto& [name, p] : *profiles_) out.Set(name, ProfileValue(p));
  return out;
}

std::optional<MeshProfile> ProfileManager::GetProfile(const std::string& name) const {
  auto it = profiles_->find(name);
  if (it == profiles_->end()) return std::nullopt;
  return it->second;
}

common::Result<std::shared_ptr<configfile::PrinterObject>> ProfileManager::ConfigFile() const {
  auto obj = TRY(printer_->LookupObject("configfile"));
  if (!std::dynamic_pointer_cast<configfile::PrinterConfig>(obj)) {
    return common::Fail(errors::NewConfigError("Internal error: configfile object has wrong type"));
  }
  return obj;
}

common::Status ProfileManager::LoadProfile(const std::string& name) {
  const std::optional<MeshProfile> profile = GetProfile(name);
  if (!profile) return common::Fail(errors::NewCommandError("bed_mesh: Unknown profile [%s]", name));
  auto mesh = std::make_shared<ZMesh>(profile->Params, name);
  if (auto st = mesh->BuildMesh(profile->Points); !st) return common::Fail(CommandErrorFromBedMesh(st.error()));
  return bedmesh_->SetMesh(mesh);
}

common::Status ProfileManager::SaveProfile(const std::string& name) {
  const std::shared_ptr<ZMesh> mesh = bedmesh_->GetMesh();
  if (!mesh) {
    gcode_->RespondInfo(common::Sprintf("Unable to save to profile [%s], the bed has not been probed", name), true);
    return common::Ok();
  }
  MeshProfile profile{mesh->GetProbedMatrix(), mesh->GetMeshParams()};
  auto config = std::static_pointer_cast<configfile::PrinterConfig>(TRY(ConfigFile()));
  const std::string section = name_ + " " + name;
  config->Set(section, "version", value::Value(kProfileVersion));
  config->Set(section, "points", value::Value(FormatProfilePoints(profile.Points)));
  for (const ParamItem& item : profile.Params.Items()) config->Set(section, item.key, item.value);
  auto next = std::make_shared<Profiles>(*profiles_);
  (*next)[name] = std::move(profile);
  profiles_ = std::move(next);
  bedmesh_->UpdateStatus();
  gcode_->RespondInfo(common::Sprintf("Bed Mesh state has been saved to profile [%s]\nfor the current session.  The "
                                      "SAVE_CONFIG command will\nupdate the printer config file and restart the printer.",
                                      name),
                      true);
  return common::Ok();
}

common::Status ProfileManager::RemoveProfile(const std::string& name) {
  if (!profiles_->contains(name)) {
    gcode_->RespondInfo(common::Sprintf("No profile named [%s] to remove", name), true);
    return common::Ok();
  }
  auto config = std::static_pointer_cast<configfile::PrinterConfig>(TRY(ConfigFile()));
  config->RemoveSection(name_ + " " + name);
  auto next = std::make_shared<Profiles>(*profiles_);
  next->erase(name);
  profiles_ = std::move(next);
  bedmesh_->UpdateStatus();
  gcode_->RespondInfo(common::Sprintf("Profile [%s] removed from storage for this session.\nThe SAVE_CONFIG command "
                                      "will update the printer\nconfiguration and restart the printer",
                                      name),
                      true);
  return common::Ok();
}

common::Status ProfileManager::CheckIncompatibleProfiles() {
  if (incompatible_.empty()) return common::Ok();
  auto config = std::static_pointer_cast<configfile::PrinterConfig>(TRY(ConfigFile()));
  std::string names;
  for (const std::string& name : incompatible_) {
    config->RemoveSection(name_ + " " + name);
    names += (names.empty() ? "" : "\n") + name;
  }
  gcode_->RespondInfo(common::Sprintf("The following incompatible profiles have been detected\nand are scheduled for "
                                      "removal:\n%s\nThe SAVE_CONFIG command will update the printer config\nfile and "
                                      "restart the printer",
                                      names),
                      true);
  return common::Ok();
}

common::Status ProfileManager::CmdBedMeshProfile(gcode::GCodeCommand& gcmd) {
  for (const char* key : {"LOAD", "SAVE", "REMOVE"}) {
    const std::optional<std::string> value = gcmd.GetOptional(key);
    if (!value) continue;
    if (gcode::TrimSpace(*value).empty()) {
      return common::Fail(errors::NewCommandError("Value for parameter '%s' must be specified", key));
    }
    const std::string op = key;
    if (op == "LOAD") return LoadProfile(*value);
    if (op == "REMOVE") return RemoveProfile(*value);
    if (*value == "default") {
      gcmd.RespondInfo("Profile 'default' is reserved, please choose another profile name.");
      return common::Ok();
    }
    RETURN_IF_ERROR(CheckProfileName(*value));
    return SaveProfile(*value);
  }
  gcmd.RespondInfo(common::Sprintf("Invalid syntax '%s'", gcmd.GetCommandline()));
  return common::Ok();
}

}  // namespace zelto::bed_mesh
