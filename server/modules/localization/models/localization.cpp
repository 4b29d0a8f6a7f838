#include "server/modules/localization/models/localization.h"

#include <charconv>

namespace varnod::modules::localization {

namespace {

// The fixed entries by name, in the record's order.
#define VARNOD_LOGGER_FIXED(X)                                                                                    \
  X(M0) X(M1) X(M20) X(M21) X(M26) X(M32) X(M35) X(M40) X(M41) X(M42) X(W14M) X(W20N) X(W26N) X(E20N) X(E26N)   \
  X(E16M) X(E30) X(E52) X(E600) X(E0) X(FE0) X(FE1) X(W1) X(W2) X(W3) X(M4) X(W5) X(M6) X(W7) X(M8) X(W101)       \
  X(M102) X(M103) X(W104) X(W105) X(W106) X(W107) X(W108) X(M109) X(W109) X(M110) X(W111) X(M2) X(M3) X(W9)  \
  X(W10) X(W11) X(E121) X(E122) X(E123) X(W124) X(W125) X(W126) X(E127) X(W128)

template <typename T>
common::Json IdMap(const std::map<std::uint16_t, T>& m) {
  common::Json out = common::Json::object();
  for (const auto& [id, v] : m) out[std::to_string(id)] = v;
  return out;
}

template <typename T>
void ReadIdMap(const common::Json& j, const char* key, std::map<std::uint16_t, T>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return;
  out.clear();
  for (const auto& [k, v] : it->items()) {
    unsigned id = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
    if (ec != std::errc() || end != k.data() + k.size() || id > 0xFFFF) continue;
    out[static_cast<std::uint16_t>(id)] = v.template get<T>();
  }
}

}  // namespace

const LogBase* LoggerLocalization::Fixed(std::string_view key) const {
#define VARNOD_FIND(name) \
  if (key == #name) return &name;
  VARNOD_LOGGER_FIXED(VARNOD_FIND)
#undef VARNOD_FIND
  return nullptr;
}

void to_json(common::Json& j, const LoggerLocalization& v) {
  j = common::Json::object();
  j["Message"] = v.Message;
  j["Warning"] = v.Warning;
  j["Error"] = v.Error;
  j["FatalError"] = v.FatalError;
  j["MErr"] = v.MErr;
  j["WErr"] = v.WErr;
  j["EErr"] = v.EErr;
  j["FEErr"] = v.FEErr;
  j["Zeltor"] = IdMap(v.Zeltor);
  j["ZeltorArgumentFormats"] = IdMap(v.ZeltorArgumentFormats);
#define VARNOD_WRITE(name) j[#name] = v.name;
  VARNOD_LOGGER_FIXED(VARNOD_WRITE)
#undef VARNOD_WRITE
}

void from_json(const common::Json& j, LoggerLocalization& v) {
  if (!j.is_object()) return;
  common::json_detail::ReadMember(j, "Message", v.Message);
  common::json_detail::ReadMember(j, "Warning", v.Warning);
  common::json_detail::ReadMember(j, "Error", v.Error);
  common::json_detail::ReadMember(j, "FatalError", v.FatalError);
  common::json_detail::ReadMember(j, "MErr", v.MErr);
  common::json_detail::ReadMember(j, "WErr", v.WErr);
  common::json_detail::ReadMember(j, "EErr", v.EErr);
  common::json_detail::ReadMember(j, "FEErr", v.FEErr);
  ReadIdMap(j, "Zeltor", v.Zeltor);
  ReadIdMap(j, "ZeltorArgumentFormats", v.ZeltorArgumentFormats);
#define VARNOD_READ(name) common::json_detail::ReadMember(j, #name, v.name);
  VARNOD_LOGGER_FIXED(VARNOD_READ)
#undef VARNOD_READ
}

}  // namespace varnod::modules::localization
