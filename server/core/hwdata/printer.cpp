#include "server/core/hwdata/printer.h"

#include <cstdio>

namespace varnod::hwdata {

namespace {

struct HeaterTypeInfo {
  std::array<int, 2> user_limits;
  const char* user_name;
  int pid_target;
};

const std::map<HeaterType, HeaterTypeInfo>& HeaterTypeTable() {
  static const std::map<HeaterType, HeaterTypeInfo> table = {
      {kHeaterPT500, {{0, 250}, "Блок 250", 220}},
      {kHeaterPT1000, {{0, 500}, "Блок 400", 300}},
      {kHeaterNone, {{0, 0}, "-", 0}},
  };
  return table;
}

const HeaterTypeInfo* FindHeaterType(const HeaterType& t) {
  auto it = HeaterTypeTable().find(t);
  return it == HeaterTypeTable().end() ? nullptr : &it->second;
}

common::Json ListOrNull(common::Json list) {
  return list.empty() ? common::Json(nullptr) : list;
}

template <typename T, typename F>
common::Json JsonList(const std::vector<T>& items, F&& convert) {
  common::Json list = common::Json::array();
  for (const T& item : items) list.push_back(convert(item));
  return ListOrNull(std::move(list));
}

common::Json JsonPinky(const PinkyProperties& p) {
  return common::Json{{"Center", p.Center}, {"Size", p.Size}};
}

common::Json JsonHoming(const ZHomingMethodPtr& method) {
  return method ? method->ToJson() : common::Json(nullptr);
}

common::Json JsonCleaner(const Cleaner& c) {
  return common::Json{{"Position", c.Position}, {"LinkType", c.LinkType}, {"LinkedId", c.LinkedId}};
}

common::Json JsonFilamentControl(const FilamentControl& f) {
  return common::Json{{"LinkType", f.LinkType},     {"LinkedId", f.LinkedId},
                      {"SectionName", f.SectionName}, {"Variant", f.Variant},
                      {"SensorPin", f.SensorPin},     {"EncoderPin", f.EncoderPin}};
}

common::Json JsonHardwareConfig(const HardwareConfig& h) {
  return common::Json{{"print_head_revision", h.PrintHeadRevision},
                      {"xy_revision", h.XYRevision},
                      {"bed_revision", h.BedRevision},
                      {"electronics_revision", h.ElectronicsRevision},
                      {"assembly_revision", h.AssemblyRevision},
                      {"dryer_revision", h.DryerRevision}};
}

common::Json JsonToolData(const ToolData& t) {
  return common::Json{{"ZeltoName", t.ZeltoName}, {"DefaultOffset", t.DefaultOffset}};
}

double RotationDistance(bool inverted) { return inverted ? -24.5 : 24.5; }

std::string CanToolName(const std::string& uuid, std::size_t index) {
  return "tool_" + uuid + "_" + std::to_string(index);
}

}  // namespace

// ---- heater types ----

std::array<int, 2> HeaterType::ToUserSpaceLimits() const {
  const HeaterTypeInfo* info = FindHeaterType(*this);
  return info ? info->user_limits : std::array<int, 2>{0, 0};
}

std::string HeaterType::ToUserSpaceName() const {
  const HeaterTypeInfo* info = FindHeaterType(*this);
  return info ? info->user_name : "";
}

int HeaterType::PidCalibrationTarget() const {
  const HeaterTypeInfo* info = FindHeaterType(*this);
  return info ? info->pid_target : 0;
}

const std::map<HeaterType, std::array<int, 2>>& HeaterWorkingLimits() {
  static const std::map<HeaterType, std::array<int, 2>> table = {
      {kHeaterPT500, {0, 260}},
      {kHeaterPT1000, {0, 510}},
      {kHeaterNone, {0, 0}},
  };
  return table;
}

// ---- tools ----

common::Json SimpleTool::ToJson() const { return JsonToolData(*this); }
common::Json JetSwitchTool::ToJson() const { return JsonToolData(*this); }

// ---- heads ----

double SimpleToolhead::GetExtruderRotationDistance() const {
  return RotationDistance(IsInvertedExtrusion);
}

HeaterToolPtr SimpleToolhead::GetTool(unsigned index) const {
  if (index != 0) return nullptr;
  return std::make_shared<SimpleTool>(Tool);
}

std::vector<HeaterToolPtr> SimpleToolhead::GetTools() const {
  return {std::make_shared<SimpleTool>(Tool)};
}

common::Json SimpleToolhead::ToJson() const {
  return common::Json{{"Tool", Tool.ToJson()},
                      {"ZHomingMethod", JsonHoming(ZHomingMethod)},
                      {"IsInvertedExtrusion", IsInvertedExtrusion}};
}

double JetSwitch::GetExtruderRotationDistance() const {
  return RotationDistance(IsInvertedExtrusion);
}

HeaterToolPtr JetSwitch::GetTool(unsigned index) const {
  if (index >= Tools.size()) return nullptr;
  return std::make_shared<JetSwitchTool>(Tools[index]);
}

std::vector<HeaterToolPtr> JetSwitch::GetTools() const {
  std::vector<HeaterToolPtr> out;
  out.reserve(Tools.size());
  for (const JetSwitchTool& t : Tools) out.push_back(std::make_shared<JetSwitchTool>(t));
  return out;
}

common::Json JetSwitch::ToJson() const {
  return common::Json{{"Tools", JsonList(Tools, [](const JetSwitchTool& t) { return t.ToJson(); })},
                      {"ZHomingMethod", JsonHoming(ZHomingMethod)},
                      {"IsInvertedExtrusion", IsInvertedExtrusion},
                      {"PinkyProps", JsonPinky(PinkyProps)}};
}

void JetSwitchOverCanbus::SetCanUuid(const std::string& uuid) {
  CanUuid = uuid;
  for (std::size_t i = 0; i < Tools.size(); ++i) Tools[i].SetName(CanToolName(uuid, i));
}

common::Json JetSwitchOverCanbus::ToJson() const {
  common::Json j = JetSwitch::ToJson();
  j["CanUuid"] = CanUuid;
  return j;
}

std::shared_ptr<SimpleToolhead> CreateSingleToolToolhead(ZHomingMethodPtr method,
                                                         bool inverted_extrusion) {
  auto head = std::make_shared<SimpleToolhead>();
  head->Tool = SimpleTool("tool_0", {0, 0});
  head->ZHomingMethod = std::move(method);
  head->IsInvertedExtrusion = inverted_extrusion;
  return head;
}

std::shared_ptr<JetSwitch> CreateJetSwitchToolhead(ZHomingMethodPtr method,
                                                   bool inverted_extrusion) {
  auto head = std::make_shared<JetSwitch>();
  head->Tools = {JetSwitchTool("tool_0", {0, 0}), JetSwitchTool("tool_1", {-9.8, 0})};
  head->ZHomingMethod = std::move(method);
  head->IsInvertedExtrusion = inverted_extrusion;
  return head;
}

std::shared_ptr<JetSwitchOverCanbus> CreateCanJetSwitchToolhead(const std::string& can_uuid,
                                                                ZHomingMethodPtr method,
                                                                bool inverted_extrusion) {
  auto head = std::make_shared<JetSwitchOverCanbus>();
  head->Tools = {JetSwitchTool(CanToolName(can_uuid, 0), {0, 0}),
                 JetSwitchTool(CanToolName(can_uuid, 1), {-9.8, 0})};
  head->CanUuid = can_uuid;
  head->ZHomingMethod = std::move(method);
  head->IsInvertedExtrusion = inverted_extrusion;
  return head;
}

// ---- printer ----

std::string HardwareConfig::String() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%X%X%X%X%X%X", PrintHeadRevision, XYRevision, BedRevision,
                ElectronicsRevision, AssemblyRevision, DryerRevision);
  return buf;
}

const std::map<PrinterType, std::string>& PrinterNames() {
  static const std::map<PrinterType, std::string> names = {
      {11, "Велмар К С2"},
      {12, "Велмар К ПРО С2"},
      {13, "КЭЭЭЭ ПРО ЫЫЫЫЫ3"},
      {14, "Велмар КМ ПРО С2"},
      {15, "Велмар КМ С2"},
      {16, "Велмал КА-М ПРО ЭПИЗОД 2.5"},
      {17, "Сольдан 600"},
      {19, "ROK"},
  };
  return names;
}

std::vector<HeaterToolPtr> Printer::GetAllTools() const {
  std::vector<HeaterToolPtr> all;
  for (const ToolheadPtr& head : Toolheads) {
    if (!head) continue;
    for (HeaterToolPtr& tool : head->GetTools()) all.push_back(std::move(tool));
  }
  return all;
}

int Printer::GetToolheadOfATool(int n) const {
  if (n < 0) return -1;
  int first = 0;
  for (std::size_t h = 0; h < Toolheads.size(); ++h) {
    if (!Toolheads[h]) continue;
    const int count = static_cast<int>(Toolheads[h]->GetTools().size());
    if (n < first + count) return static_cast<int>(h);
    first += count;
  }
  return -1;
}

int Printer::GetFirstToolOfToolhead(int h) const {
  int count = 0;
  for (std::size_t i = 0; i < Toolheads.size(); ++i) {
    if (static_cast<int>(i) == h) return count;
    if (Toolheads[i]) count += static_cast<int>(Toolheads[i]->GetTools().size());
  }
  return -1;
}

std::pair<std::optional<Cleaner>, int> Printer::GetCleanerForTool(int n) const {
  const int head = GetToolheadOfATool(n);
  int found = -1;
  for (std::size_t i = 0; i < Cleaners.size(); ++i) {
    const Cleaner& c = Cleaners[i];
    if (c.LinkType == kLinkTool && c.LinkedId == n) return {c, static_cast<int>(i)};
    if (c.LinkType == kLinkToolhead && c.LinkedId == head) found = static_cast<int>(i);
  }
  if (found < 0) return {std::nullopt, -1};
  return {Cleaners[static_cast<std::size_t>(found)], found};
}

std::pair<std::optional<FilamentControl>, int> Printer::GetFilamentControlForTool(int n) const {
  std::optional<int> head;
  int found = -1;
  for (std::size_t i = 0; i < FilamentControl.size(); ++i) {
    const auto& f = FilamentControl[i];
    if (f.LinkType == kLinkTool && f.LinkedId == n) return {f, static_cast<int>(i)};
    if (f.LinkType == kLinkToolhead) {
      if (!head) head = GetToolheadOfATool(n);
      if (*head >= 0 && f.LinkedId == *head) found = static_cast<int>(i);
    }
  }
  if (found < 0) return {std::nullopt, -1};
  return {FilamentControl[static_cast<std::size_t>(found)], found};
}

std::pair<std::string, bool> Printer::GetFilamentControlSectionForTool(int n) const {
  auto [entry, index] = GetFilamentControlForTool(n);
  if (entry && !entry->SectionName.empty()) return {entry->SectionName, true};
  return {"", false};
}

std::string Printer::GetName() const {
  auto it = PrinterNames().find(Type);
  return it == PrinterNames().end() ? "UNKNOWN" : it->second;
}

common::Json ToJson(const Printer& p) {
  common::Json j = common::Json::object();
  j["printer_type"] = p.Type;
  j["main_board"] = p.Motherboard ? p.Motherboard->ToJson() : common::Json(nullptr);
  j["toolheads"] = JsonList(p.Toolheads, [](const ToolheadPtr& h) {
    return h ? h->ToJson() : common::Json(nullptr);
  });
  j["chamber"] = p.Chamber ? common::Json{{"MaxTemp", p.Chamber->MaxTemp}} : common::Json(nullptr);
  j["heater_bed"] = p.HeaterBed ? common::Json::object() : common::Json(nullptr);
  j["standby_position"] = p.StandbyPosition;
  j["filament_operations_position"] = p.FilamentOperationsPosition;
  j["services_speed"] = p.ServicesFeedrate;
  j["print_volume"] = common::Json{
      {"max_x", p.PrintVolume.MaxX}, {"max_y", p.PrintVolume.MaxY}, {"max_z", p.PrintVolume.MaxZ}};
  j["home_point"] = p.HomePoint;
  j["filament_control"] = JsonList(p.FilamentControl, JsonFilamentControl);
  j["z_axis_steppers_ammonts"] = p.ZAxisSteppersAmount;
  j["cleaners"] = JsonList(p.Cleaners, JsonCleaner);
  j["BedPositions"] = common::Json{{"Top", p.BedPositions.Top},
                                   {"Middle", p.BedPositions.Middle},
                                   {"Transport", p.BedPositions.Transport},
                                   {"Bottom", p.BedPositions.Bottom}};
  j["BedInitialHeatupCoefficients"] =
      JsonList(p.BedInitialHeatupCoefficients, [](double v) { return common::Json(v); });
  j["BedTargetCoefficients"] =
      JsonList(p.BedTargetCoefficients, [](double v) { return common::Json(v); });
  j["HasRadiatorTemp"] = p.HasRadiatorTemp;
  j["driver_type"] = p.DriverType;
  j["serial"] = p.Serial;
  if (p.HardwareConfig) j["hardware_config"] = JsonHardwareConfig(*p.HardwareConfig);
  return j;
}

void to_json(common::Json& j, const Printer& printer) { j = ToJson(printer); }

}  // namespace varnod::hwdata
