// The records of the service-procedure module ("services") that the touchscreen and its
// clients exchange: the form of the running procedure and the start of one by its id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"

namespace varnod::modules::services {

inline constexpr char kModuleName[] = "services";

// A form button. The labels "<home>" and "<house>" are shown without their text.
struct Button {
  std::string label;
  bool disabled = false;
  std::string id;
  bool operator==(const Button&) const = default;
  JSON_RECORD(Button, label, disabled, id)
};

// What a form's page shows. `widget_data` holds the page type's extra data; missing or
// null it reads as an empty object.
struct Layout {
  std::uint16_t type = 0;
  std::string title;
  std::string subtitle;
  std::string description;
  common::Json widget_data = common::Json::object();
  bool operator==(const Layout&) const = default;
  JSON_RECORD(Layout, type, title, subtitle, description, widget_data)
};

// The form of the running procedure; `id` is its change id.
struct FullForm {
  std::vector<Button> buttons;
  Layout layout;
  std::int32_t id = 0;
  bool operator==(const FullForm&) const = default;
  JSON_RECORD(FullForm, buttons, layout, id)
};

// The body of POST "/start/by-id".
struct StartServiceBySpecialID {
  std::string service_id;
  JSON_RECORD(StartServiceBySpecialID, service_id)
};

}  // namespace varnod::modules::services
