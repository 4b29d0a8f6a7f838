/*
 * Builds the hardware model from JSON while tolerating missing or malformed parts. Values are read
 * through Member, which swaps anything unusable for a default, so PrinterFromJson has no error to
 * report and one bad field does not discard the others. GetPrinter can fail just through the
 * request made before the conversion.
 */
#include "gui/module_clients/hardware.h"


namespace varnod::gui::module_clients {

namespace {

// The fallback covers a parent that is no object, a missing key, null, and a value of the wrong
// type; the last shows up as an exception from get.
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

hwdata::ToolheadPtr ToolheadFromJson(const common::Json& j) {
  if (!j.is_object()) return nullptr;
  // The shape of the entry picks the class: a "Tools" array makes a JetSwitch, anything else a
  // SimpleToolhead. The tools of a JetSwitch get a default Point2D, as that part is not read from
  // the JSON.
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
  p.Type = Member<hwdata::PrinterType>(j, "printer_type", 0);
  if (auto volume = j.find("print_volume"); j.is_object() && volume != j.end()) {
    p.PrintVolume.MaxX = Member<double>(*volume, "max_x", 0);
    p.PrintVolume.MaxY = Member<double>(*volume, "max_y", 0);
    p.PrintVolume.MaxZ = Member<double>(*volume, "max_z", 0);
  }
  if (auto heads = j.find("toolheads"); j.is_object() && heads != j.end() && heads->is_array()) {
    // An entry that is no object is stored as a null pointer, so the heads after it keep their
    // positions.
    for (const auto& h : *heads) p.Toolheads.push_back(ToolheadFromJson(h));
  }
  if (auto controls = j.find("filament_control"); j.is_object() && controls != j.end() && controls->is_array()) {
    // A malformed entry is still added, with empty strings and LinkedId 0.
    for (const auto& c : *controls) {
      hwdata::FilamentControl f;
      f.LinkType = Member<std::string>(c, "LinkType", "");
      f.LinkedId = Member<int>(c, "LinkedId", 0);
      f.SectionName = Member<std::string>(c, "SectionName", "");
      f.Variant = Member<std::string>(c, "Variant", "");
      p.FilamentControl.push_back(std::move(f));
    }
  }
  // Presence carries meaning: without a chamber object the optional stays empty, while an object
  // lacking MaxTemp gives a chamber with 0.
  if (auto chamber = j.find("chamber"); j.is_object() && chamber != j.end() && chamber->is_object()) {
    p.Chamber = hwdata::Chamber{Member<double>(*chamber, "MaxTemp", 0)};
  }
  return p;
}

common::Result<hwdata::Printer> GetPrinter(modules::hw_interaction::HwInteractionApiClient& client) {
  return PrinterFromJson(TRY(client.GetPrinterStaticData()));
}

}  // namespace varnod::gui::module_clients
