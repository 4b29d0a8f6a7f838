// The render context of the template_render tool, built from a JSON object.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "motionhost/internal/extras/gcode_macro/value.h"

namespace template_render {

// A status view over a fixed set of objects, each a host value, as printer status
// reaches a template: looked up by name, listed in the order given.
class FixedStatusView final : public zelto::gcode_macro::StatusView {
 public:
  explicit FixedStatusView(zelto::value::Map objects) : objects_(std::move(objects)) {}
  zelto::gcode_macro::Value Lookup(std::string_view name) const override;
  bool Contains(std::string_view name) const override;
  std::vector<std::string> Names() const override;

 private:
  zelto::value::Map objects_;
};

// Each member of the JSON object becomes a variable: objects as dicts, arrays as lists,
// integers as the language's integers (64-bit host integers beyond 32 bits), other
// numbers as floats. The member "printer", when it is an object, becomes the printer
// status view over its members, whose values arrive as host values exactly as printer
// status does.
common::Result<zelto::gcode_macro::Dict> ContextFromJson(const common::Json& json);

}  // namespace template_render
