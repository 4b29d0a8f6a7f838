// Test helpers: a template rendered to its output, or to "error: " and the error text.
#pragma once

#include <string>
#include <string_view>

#include "motionhost/internal/extras/gcode_macro/template.h"

namespace zelto::gcode_macro {

inline std::string RenderOrError(std::string_view script, Dict context = {}) {
  auto compiled = CompiledTemplate::Compile(script);
  if (!compiled) return "error: " + compiled.error().Message();
  auto out = (*compiled)->Render(context);
  if (!out) return "error: " + out.error().Message();
  return *out;
}

// A golden case: a template and what it renders to.
struct Golden {
  std::string_view script;
  std::string_view want;
};

}  // namespace zelto::gcode_macro
