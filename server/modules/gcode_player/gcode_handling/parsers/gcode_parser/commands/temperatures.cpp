// The temperature words of a job and the heater and pin words that would get round
// them.
//
// Tools are global tool numbers. On a printer whose tool head 0 is mounted inverted
// ("th0_inverted"), a tool number the job gives is the slicer's and swaps between 0
// and 1; the stored current tool is already the physical one and does not swap.
#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/command_utils.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling::commands {
namespace {

inline constexpr char kBed[] = "heater_bed";
inline constexpr char kChamber[] = "heater_generic chamber";

int Saturated(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The physical tool of a tool number the job gave.
std::int64_t Physical(const ActionsLib* lib, std::int64_t tool) { return Th0Inverted(lib) ? (tool + 1) % 2 : tool; }

bool IsTool(const ActionsLib* lib, std::int64_t tool) {
  return tool >= 0 && static_cast<std::size_t>(tool) < lib->Printer.GetAllTools().size();
}

std::string Section(const ActionsLib* lib, std::int64_t tool) {
  return lib->Printer.GetAllTools()[static_cast<std::size_t>(tool)]->GetSectionName();
}

bool ChamberInUse(const ActionsLib* lib) {
  if (lib->Storage == nullptr) return true;
  auto used = lib->Storage->GetChamberIsUsedState();
  return !used || *used;
}

// The heater section of a motion-host heater name, or "" for a heater the model does
// not know.
std::string HeaterSection(const ActionsLib* lib, const std::string& name) {
  for (const hwdata::HeaterToolPtr& tool : lib->Printer.GetAllTools()) {
    if (tool->GetName() == name) return tool->GetSectionName();
  }
  if (name == kBed && lib->Printer.HeaterBed) return kBed;
  if (name == "chamber" && lib->Printer.Chamber) return kChamber;
  return "";
}

// The target of a heater word: TARGET, 0 when absent (as the motion host takes it).
std::optional<int> HeaterTarget(const GCode& g, std::string_view word) {
  const std::string* text = ParamAnyCase(g, "TARGET");
  if (text == nullptr) return 0;
  const auto value = ParseFiniteFloat(*text);
  if (!value) {
    SERVER_LOGF("[%s] invalid target %q", word, *text);
    return std::nullopt;
  }
  return static_cast<int>(std::clamp(*value, -1e9, 1e9));
}

ActionsSet Verbatim(const GCode& g, ActionsLib* lib) { return {lib->SendAction(BuildParamLine(g, true))}; }

// The S target of the bed and chamber words, decimal as M104 reads it ("S060" is 60,
// not an octal 48); nothing, with a log line, when it does not parse or is missing.
std::optional<int> DecimalTarget(const GCode& g, const char* word) {
  const std::string* s = g.Param("S");
  if (s == nullptr) return std::nullopt;
  const auto target = ParseDecimalInt(*s, 64);
  if (!target) {
    SERVER_LOGF("[%s] inable to parse target: %s", word, target.error());
    return std::nullopt;
  }
  return Saturated(*target);
}

}  // namespace

ActionsSet M104(const GCode& g, ActionsLib* lib) {
  std::int64_t tool = -1;
  bool given = false;
  if (const std::string* t = g.Param("T")) {
    if (auto parsed = ParseDecimalInt(*t, 64); parsed && *parsed != -1) {
      tool = *parsed;
      given = true;
    }
  }
  if (!given) tool = CurrentTool(lib);
  if (!IsTool(lib, tool)) {
    SERVER_LOGF("invalid tool index %d\n", tool);
    return {};
  }
  if (given) tool = Physical(lib, tool);
  if (!IsTool(lib, tool)) {
    SERVER_LOGF("invalid tool index %d\n", tool);
    return {};
  }
  const std::string* s = g.Param("S");
  const auto target = ParseDecimalInt(s != nullptr ? *s : "", 64);
  if (!target) {
    SERVER_LOGF("[M104] ERROR: %s\n", target.error());
    return {};
  }
  return {[lib, heater = Section(lib, tool), target = Saturated(*target)] { return lib->SetTemperature(heater, target)(); }};
}

ActionsSet M109(const GCode& g, ActionsLib* lib) {
  std::int64_t tool = 0;
  bool given = false;
  if (const std::string* t = g.Param("T")) {
    if (auto parsed = ParseDecimalInt(*t, 8)) {
      tool = *parsed;
      given = true;
    }
  }
  if (!given) tool = CurrentTool(lib);
  const std::string* r = g.Param("R");
  const std::string* text = r != nullptr ? r : g.Param("S");
  if (text == nullptr) {
    SERVER_LOGF("[M109] invalid command");
    return {};
  }
  const auto target = ParseDecimalInt(*text, 16);
  if (!target) {
    SERVER_LOGF("[M109] ERROR: %s\n", target.error());
    return {};
  }
  if (tool < 0) {
    SERVER_LOGF("[M109] ERROR: invalid tool index %d\n", tool);
    return {};
  }
  SERVER_LOGF("%d\n", tool);
  if (given) tool = Physical(lib, tool);
  if (!IsTool(lib, tool)) {
    SERVER_LOGF("[M109] ERROR: invalid tool index %d\n", tool);
    return {};
  }
  const std::string heater = Section(lib, tool);
  return {lib->SetBusy(true), lib->SetExplanation(common::Sprintf("Ожидание нагрева сопла %d", tool + 1)),
          lib->CreateGenericHeatupAction(heater, static_cast<int>(*target), 5, /*two_sided=*/r != nullptr)};
}

ActionsSet M140(const GCode& g, ActionsLib* lib) {
  const std::optional<int> target = DecimalTarget(g, "M140");
  if (!target) return {};
  return {[lib, target = *target] {
    (void)lib->SetTemperature(kBed, target)();
    return common::Ok();
  }};
}

ActionsSet M190(const GCode& g, ActionsLib* lib) {
  const std::optional<int> target = DecimalTarget(g, "M190");
  if (!target) return {};
  return {lib->Dwell(100), lib->SetBusy(true), lib->SetExplanation("Ожидание нагрева стола"),
          lib->CreateGenericHeatupAction(kBed, *target, 5, false)};
}

ActionsSet M141(const GCode& g, ActionsLib* lib) {
  if (!ChamberInUse(lib)) return {};
  const std::optional<int> target = DecimalTarget(g, "M141");
  if (!target) return {};
  return {lib->UpdateChamberFansFromStorage(),
          [lib, target = *target] { return lib->SetTemperature(kChamber, target)(); }};
}

ActionsSet M191(const GCode& g, ActionsLib* lib) {
  if (!ChamberInUse(lib)) return {};
  std::optional<int> target = DecimalTarget(g, "M191");
  if (!target) return {};
  if (lib->Printer.Chamber) target = std::min(*target, static_cast<int>(lib->Printer.Chamber->MaxTemp));
  return {lib->UpdateChamberFansFromStorage(), lib->Dwell(100), lib->SetBusy(true),
          lib->SetExplanation("Ожидание нагрева камеры"), lib->CreateGenericHeatupAction(kChamber, *target, 15, false)};
}

ActionsSet SET_HEATER_TEMPERATURE(const GCode& g, ActionsLib* lib) {
  const std::string* heater = ParamAnyCase(g, "HEATER");
  const std::string section = heater != nullptr ? HeaterSection(lib, *heater) : "";
  if (section.empty()) return Verbatim(g, lib);  // the motion host answers for what the model does not know
  const std::optional<int> target = HeaterTarget(g, "SET_HEATER_TEMPERATURE");
  if (!target) return {};
  return {[lib, section, target = *target] { return lib->SetTemperature(section, target)(); }};
}

ActionsSet PID_CALIBRATE(const GCode& g, ActionsLib* lib) {
  const std::string* heater = ParamAnyCase(g, "HEATER");
  const std::string section = heater != nullptr ? HeaterSection(lib, *heater) : "";
  if (section.empty()) return Verbatim(g, lib);
  const std::optional<int> target = HeaterTarget(g, "PID_CALIBRATE");
  if (!target) return {};
  return {[lib, g, section, target = *target]() -> common::Status {
    const int limited = TRY(lib->LimitToSensorRange(section, target));
    GCode line = g;
    line.Params->EraseIf([](const std::string& key) {
      std::string upper;
      for (char c : key) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return upper == "TARGET";
    });
    line.Params->Set("TARGET", std::to_string(limited));
    return lib->Send(BuildParamLine(line, true));
  }};
}

ActionsSet SET_PIN(const GCode& g, ActionsLib* lib) {
  const std::string* pin = ParamAnyCase(g, "PIN");
  if (pin != nullptr) {
    auto same = [&](const std::string& name) {
      return std::equal(name.begin(), name.end(), pin->begin(), pin->end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
    };
    for (const hwdata::ToolheadPtr& head : lib->Printer.Toolheads) {
      const auto* jet = dynamic_cast<const hwdata::IJetSwitch*>(head.get());
      if (jet != nullptr && (same(jet->GetSwPinName()) || same(jet->GetPwrPinName()))) {
        // The switch and power pins select and feed the nozzles: only the tool change,
        // which moves and tracks the tools with them, may drive them.
        SERVER_LOGF("[SET_PIN] pin %s is driven by the tool change only", *pin);
        return {};
      }
    }
  }
  return Verbatim(g, lib);
}

}  // namespace varnod::modules::gcode_handling::commands
