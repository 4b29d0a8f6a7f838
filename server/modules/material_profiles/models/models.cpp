#include "server/modules/material_profiles/models/models.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/format.h"
#include "server/modules/fs_rw/models/models.h"

namespace varnod::modules::material_profiles {

namespace {

// Calls `f(name, field)` for every field of the profile, in declared order.
template <typename P, typename F>
void VisitFields(P& p, F&& f) {
  f("Version", p.Version);
  f("Name", p.Name);
  f("GUID", p.GUID);
  f("ExtruderTemp", p.ExtruderTemp);
  f("FlExtruderTemp", p.FlExtruderTemp);
  f("TableTemp", p.TableTemp);
  f("FlTableTemp", p.FlTableTemp);
  f("ExtractMaterialTemp", p.ExtractMaterialTemp);
  f("ChamberTemp", p.ChamberTemp);
  f("RadiatorMaxTemp", p.RadiatorMaxTemp);
  f("IdleTemp", p.IdleTemp);
  f("FanModelCoolingPrc", p.FanModelCoolingPrc);
  f("FanInflowPrc", p.FanInflowPrc);
  f("FanCirculationPrc", p.FanCirculationPrc);
  f("IdleTime", p.IdleTime);
  f("MinLayerTime", p.MinLayerTime);
  f("FlowMultiplier", p.FlowMultiplier);
  f("FirstLayerHeightMultiplier", p.FirstLayerHeightMultiplier);
  f("RetractionLength", p.RetractionLength);
  f("UnretractionLength", p.UnretractionLength);
  f("RetractionSpeed", p.RetractionSpeed);
  f("FilamentPushOnClearLength", p.FilamentPushOnClearLength);
  f("FilamentReturnLength", p.FilamentReturnLength);
  f("ExtractMaterialSpeed", p.ExtractMaterialSpeed);
  f("ZHopMm", p.ZHopMm);
  f("RequiredHeaterType", p.RequiredHeaterType);
  f("DryingTemp", p.DryingTemp);
  f("DryingTime", p.DryingTime);
  f("AfterDryingTemp", p.AfterDryingTemp);
  f("Flag", p.Flag);
  f("VendorRfid", p.VendorRfid);
  f("PressureAdvance", p.PressureAdvance);
  f("FanOuterOnly", p.FanOuterOnly);
  f("BridgeSpeed", p.BridgeSpeed);
  f("BridgeFanPrc", p.BridgeFanPrc);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string JsonKind(const common::Json& v) {
  if (v.is_number()) return "number " + v.dump();
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return v.type_name();
}

common::Error Mismatch(const common::Json& v, std::string_view field, std::string_view type) {
  return common::Errorf(kProfileDecodeError, "cannot decode %s into Profile.%s of type %s", JsonKind(v), field, type);
}

template <typename Int>
common::Status AssignInteger(Int& out, const common::Json& v, std::string_view field, std::string_view type,
                             IntegerNumbers numbers) {
  if (!v.is_number()) return common::Fail(Mismatch(v, field, type));
  double value = 0;
  if (v.is_number_integer()) {
    value = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>()) : static_cast<double>(v.get<std::int64_t>());
  } else {
    value = v.get<double>();
    if (numbers == IntegerNumbers::kLiteral || std::trunc(value) != value) return common::Fail(Mismatch(v, field, type));
  }
  if (value < static_cast<double>(std::numeric_limits<Int>::min()) ||
      value > static_cast<double>(std::numeric_limits<Int>::max())) {
    return common::Fail(Mismatch(v, field, type));
  }
  out = static_cast<Int>(value);
  return common::Ok();
}

common::Status Assign(std::int32_t& out, const common::Json& v, std::string_view field, IntegerNumbers n) {
  return AssignInteger(out, v, field, "int32", n);
}
common::Status Assign(std::uint16_t& out, const common::Json& v, std::string_view field, IntegerNumbers n) {
  return AssignInteger(out, v, field, "uint16", n);
}
common::Status Assign(double& out, const common::Json& v, std::string_view field, IntegerNumbers) {
  if (!v.is_number()) return common::Fail(Mismatch(v, field, "float64"));
  out = v.get<double>();
  return common::Ok();
}
common::Status Assign(std::string& out, const common::Json& v, std::string_view field, IntegerNumbers) {
  if (!v.is_string()) return common::Fail(Mismatch(v, field, "string"));
  out = v.get<std::string>();
  return common::Ok();
}
common::Status Assign(bool& out, const common::Json& v, std::string_view field, IntegerNumbers) {
  if (!v.is_boolean()) return common::Fail(Mismatch(v, field, "bool"));
  out = v.get<bool>();
  return common::Ok();
}

}  // namespace

common::Result<Profile> DecodeProfile(const common::Json& object, IntegerNumbers numbers) {
  if (!object.is_object()) {
    return common::Fail(common::Errorf(kProfileDecodeError, "cannot decode %s into a profile", JsonKind(object)));
  }
  Profile p;
  for (const auto& [key, value] : object.items()) {
    if (value.is_null()) continue;
    // An exact name wins over one that differs only in letter case.
    bool exact = false;
    VisitFields(p, [&](std::string_view name, auto&) { exact = exact || name == key; });
    std::optional<common::Error> failed;
    bool done = false;
    VisitFields(p, [&](std::string_view name, auto& field) {
      if (done || !(exact ? name == key : EqualFold(name, key))) return;
      done = true;
      if (auto st = Assign(field, value, name, numbers); !st) failed = st.error();
    });
    if (failed) return common::Fail(*failed);
  }
  return p;
}

void to_json(common::Json& j, const Profile& p) {
  j = common::Json::object();
  VisitFields(p, [&](const char* name, const auto& field) { j[name] = field; });
}

void from_json(const common::Json& j, Profile& p) {
  auto decoded = DecodeProfile(j, IntegerNumbers::kWhole);
  if (!decoded) throw common::RaisedError(decoded.error());
  p = std::move(*decoded);
}

void to_json(common::Json& j, const CreateProfileRequest& r) {
  j = common::Json::object();
  j["path"] = r.path;
  j["name"] = r.name;
  if (r.data) {
    j["data"] = fs_rw::EncodeBase64(*r.data);
  } else {
    j["data"] = nullptr;
  }
}

void to_json(common::Json& j, const ExportedProfile& r) {
  j = common::Json{{"name", r.name}, {"data", fs_rw::EncodeBase64(r.data)}};
}

void from_json(const common::Json& j, ExportedProfile& r) {
  r.name = j.value("name", std::string());
  auto data = fs_rw::DecodeBase64(j.value("data", std::string()));
  if (!data) common::Raise(data.error());
  r.data = std::move(*data);
}

}  // namespace varnod::modules::material_profiles
