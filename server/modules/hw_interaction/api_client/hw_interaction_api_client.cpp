#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"

#include "common/format.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::hw_interaction {

namespace {

inline constexpr common::ErrorKind kDecodeError{"hw_interaction decode"};

}  // namespace

void HwInteractionApiClient::Resolve() { port = modframe::ResolveModule(kModuleName); }

common::Result<HeatersData> HwInteractionApiClient::GetHeatersState() {
  if (heaters) return heaters();
  HeatersData out;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/heaters", "GET", std::nullopt, nullptr, &out));
  return out;
}

common::Result<std::vector<PrinterToolResponse>> HwInteractionApiClient::GetTools() {
  std::vector<PrinterToolResponse> out;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/tools", "GET", std::nullopt, nullptr, &out));
  return out;
}

common::Result<common::Json> HwInteractionApiClient::GetPrinterStaticData() {
  common::Json out;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/printer", "GET", std::nullopt, nullptr, &out));
  return out;
}

common::Result<common::Json> HwInteractionApiClient::GetObjects(const std::vector<std::string>& names) {
  if (queryObjects) return queryObjects(names);
  common::Json out;
  RETURN_IF_ERROR(
      requests::GenericRequest(port, "/objects", "PUT", common::Json(QueryObejcts{names}), nullptr, &out));
  return out;
}

common::Result<common::Json> HwInteractionApiClient::GetObjectsList() {
  common::Json out;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/objects", "GET", std::nullopt, nullptr, &out));
  return out;
}

std::optional<common::Json> HwInteractionApiClient::GetImmediateZeltoState() {
  auto list = GetObjectsList();
  if (!list) return std::nullopt;
  std::vector<std::string> names;
  if (list->is_object()) {
    if (auto objects = list->find("objects"); objects != list->end() && objects->is_array()) {
      for (const common::Json& name : *objects) {
        if (name.is_string()) names.push_back(name.get<std::string>());
      }
    }
  }
  if (names.empty()) return std::nullopt;
  auto reply = GetObjects(names);
  if (!reply || !reply->is_object()) return std::nullopt;
  auto status = reply->find("status");
  if (status == reply->end() || !status->is_object()) return std::nullopt;
  return *status;
}

common::Result<VelocityData> HwInteractionApiClient::GetVelocityParams() {
  const common::Json reply = TRY(GetObjects({"toolhead"}));
  VelocityData out;
  try {
    const common::Json* toolhead = nullptr;
    if (reply.is_object()) {
      if (auto status = reply.find("status"); status != reply.end() && !status->is_null()) {
        if (!status->is_object()) throw common::Json::type_error::create(302, "status is not an object", &*status);
        if (auto th = status->find("toolhead"); th != status->end() && !th->is_null()) toolhead = &*th;
      }
    }
    if (toolhead != nullptr) {
      if (!toolhead->is_object()) throw common::Json::type_error::create(302, "toolhead is not an object", toolhead);
      toolhead->get_to(out);
    }
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf(kDecodeError, "decode the tool head's velocity limits: %s", e.what()));
  }
  return out;
}

}  // namespace varnod::modules::hw_interaction
