// One user notification and its buttons, shared by every producer, the notification
// manager and the touchscreen.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/modules/led_manager/models/led_models.h"

namespace varnod::modules::notification_manager {

struct ResolveOption {
  std::string Title;   // "title"
  std::string Action;  // "action": opaque to the manager
  bool operator==(const ResolveOption&) const = default;
};

struct Notify {
  std::string Id;           // "id": chosen by the producer
  std::string Title;        // "title"
  std::string SubTitle;     // "sub_title"
  std::string Description;  // "description"
  led_manager::SetEffectRequest LedFX;  // "led_fx"
  // "resolve_options"; an empty list is listed as null.
  std::optional<std::vector<ResolveOption>> ResolveOptions;
  bool operator==(const Notify&) const = default;
};

void to_json(common::Json& j, const ResolveOption& v);
void from_json(const common::Json& j, ResolveOption& v);
void to_json(common::Json& j, const Notify& v);
void from_json(const common::Json& j, Notify& v);

}  // namespace varnod::modules::notification_manager
