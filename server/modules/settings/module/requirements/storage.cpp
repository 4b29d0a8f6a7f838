#include "server/core/storage/storage.h"
#include "server/modules/settings/module/requirements/requirements.h"

namespace varnod::modules::settings::requirements {

bool fssEnabledOnTool(int tool) {
  auto on = storage::SharedStorage().GetEncoderUsedInFssState(tool);
  return on && *on;
}

bool frsEnabledOnTool(int tool) {
  auto on = storage::SharedStorage().GetEncoderUsedInFrsState(tool);
  return !on || *on;
}

Requirement IsFilamentSlipEnabledOnTool(int tool) {
  return {"filament_slipout", "enabled", tool, [tool] { return fssEnabledOnTool(tool); }};
}

Requirement IsFilamentSlipDisabledOnTool(int tool) {
  return {"filament_slipout", "disabled", tool, [tool] { return !fssEnabledOnTool(tool); }};
}

Requirement IsFilamentPresenceEnabledOnTool(int tool) {
  return {"filament_runout", "enabled", tool, [tool] { return frsEnabledOnTool(tool); }};
}

Requirement IsScreensaverEnabled() {
  return {"screensaver", "enabled", 0, [] {
            auto on = storage::SharedStorage().GetScreensaverEnabled();
            return on && *on;
          }};
}

Requirement DoesHotswapMakeSense(const hwdata::Printer& printer) {
  return {"hotswap", "makes_sense", 0, [printer] {
            const auto tools = printer.GetAllTools();
            for (std::size_t i = 0; i < tools.size(); ++i) {
              const int tool = static_cast<int>(i);
              if (!printer.GetFilamentControlForTool(tool).first) continue;
              if (fssEnabledOnTool(tool) || frsEnabledOnTool(tool)) return true;
            }
            return false;
          }};
}

}  // namespace varnod::modules::settings::requirements
