/*
 * Turns each read of the module into one HTTP request on `port` and decodes the answer into the
 * caller's record. A replacement bound to `heaters` or `queryObjects` is asked first, and then the
 * port is not used for that read. GetVelocityParams goes through GetObjects, so it follows the
 * replacement too, while GetImmediateZeltoState starts with a listing that goes to the port. Two
 * styles of decoding live here: PrinterFromJson swallows bad shapes part by part, whereas
 * GetVelocityParams reports them as errors.
 */
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"

#include "common/format.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::hw_interaction {

namespace {

inline constexpr common::ErrorKind kDecodeError{"hw_interaction decode"};

// Reads one member leniently: a non-object parent, a missing key, null and a value of the wrong
// type all give the fallback. With {"max_x": "wide"} and fallback 0, get<double> throws, the catch
// takes over and the result is 0.
template <typename T>
T Member(const common::Json& j, const char* key, T fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string ToolName(const common::Json& tool) { return Member<std::string>(tool, "ZeltoName", ""); }

// The presence of a "Tools" array picks the multi-tool head; any other object becomes a simple
// head with at most the one "Tool". Only tool names are read, so positions stay at their default.
// A non-object gives a null pointer, which the caller must expect.
hwdata::ToolheadPtr ToolheadFromJson(const common::Json& j) {
  if (!j.is_object()) return nullptr;
  if (auto tools = j.find("Tools"); tools != j.end() && tools->is_array()) {
    auto head = std::make_shared<hwdata::JetSwitch>();
    for (const auto& t : *tools) head->Tools.emplace_back(ToolName(t), hwdata::Point2D{});
    return head;
  }
  auto head = std::make_shared<hwdata::SimpleToolhead>();
  if (auto tool = j.find("Tool"); tool != j.end()) head->Tool.SetName(ToolName(*tool));
  return head;
}

}  // namespace

hwdata::Printer PrinterFromJson(const common::Json& j) {
  hwdata::Printer p;
  if (!j.is_object()) return p;
  p.Type = Member<hwdata::PrinterType>(j, "printer_type", 0);
  // The volume's own type needs no check here, because Member returns 0 for every axis when it is
  // not an object.
  if (auto volume = j.find("print_volume"); volume != j.end()) {
    p.PrintVolume.MaxX = Member<double>(*volume, "max_x", 0);
    p.PrintVolume.MaxY = Member<double>(*volume, "max_y", 0);
    p.PrintVolume.MaxZ = Member<double>(*volume, "max_z", 0);
  }
  if (auto heads = j.find("toolheads"); heads != j.end() && heads->is_array()) {
    // Null heads are pushed as well, so an entry's index stays equal to its index in the JSON
    // array.
    for (const auto& h : *heads) p.Toolheads.push_back(ToolheadFromJson(h));
  }
  if (auto controls = j.find("filament_control"); controls != j.end() && controls->is_array()) {
    for (const auto& c : *controls) {
      hwdata::FilamentControl f;
      f.LinkType = Member<std::string>(c, "LinkType", "");
      f.LinkedId = Member<int>(c, "LinkedId", 0);
      f.SectionName = Member<std::string>(c, "SectionName", "");
      f.Variant = Member<std::string>(c, "Variant", "");
      p.FilamentControl.push_back(std::move(f));
    }
  }
  // Chamber is optional: a null or missing value leaves it empty, which differs from a chamber
  // whose MaxTemp is 0.
  if (auto chamber = j.find("chamber"); chamber != j.end() && chamber->is_object()) {
    p.Chamber = hwdata::Chamber{Member<double>(*chamber, "MaxTemp", 0)};
  }
  return p;
}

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

common::Result<hwdata::Printer> HwInteractionApiClient::GetPrinter() {
  return PrinterFromJson(TRY(GetPrinterStaticData()));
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

// Needs two requests in a row: the listing supplies the names for the query. Entries that are not
// strings are skipped, and when no name is left the second request is not sent.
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
  // A failed request returns here with its own error; only a reply that arrived can end in the
  // decode error below.
  const common::Json reply = TRY(GetObjects({"toolhead"}));
  VelocityData out;
  try {
    // Points into `reply`, so it is valid only as long as that local lives. It stays null when
    // status or toolhead is missing or null, and the limits are then all 0.
    const common::Json* toolhead = nullptr;
    if (reply.is_object()) {
      if (auto status = reply.find("status"); status != reply.end() && !status->is_null()) {
        // Thrown by hand with the JSON library's type-mismatch number, so a wrong container and a
        // wrong field, which get_to throws for, leave through the same catch. {"status":
        // {"toolhead": 7}} therefore fails, while {"status": {}} succeeds with zeros.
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
