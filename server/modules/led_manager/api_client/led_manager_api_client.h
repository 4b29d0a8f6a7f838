// The client through which other modules and the touchscreen reach the LED manager.
#pragma once

#include <string>

#include "common/error.h"
#include "server/core/fileutil/misc.h"
#include "server/modules/led_manager/models/led_models.h"

namespace varnod::modules::led_manager {

inline constexpr char kLedManagerModuleName[] = "led-manager";

struct LedManagerApiClient {
  int Port = 0;
  common::Result<fileutil::ModuleStatus> GetStatus() const;
  common::Status SetEffect(const SetEffectRequest& effect) const;
  common::Status RefreshEffect() const;
  common::Status SetMap(const Mapping& mapping) const;
  common::Result<ScheduledEffect> ScheduleEffect(const ScheduleEffectRequest& request) const;
  // A malformed id is refused without a request.
  common::Result<ScheduledEffect> RescheduleEffect(const std::string& id, std::uint32_t delay_ms) const;
};

LedManagerApiClient CreateLedManagerApiClient();

}  // namespace varnod::modules::led_manager
