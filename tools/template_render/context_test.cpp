// The tool's JSON context: plain members become variables, "printer" the status view.
#include "tools/template_render/context.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/gcode_macro/template.h"

namespace template_render {
namespace {

// A context or render failure comes back as text starting with "error: ", so a test can compare it
// like normal output.
std::string Render(std::string_view script, std::string_view json) {
  auto parsed = common::JsonParse(json);
  EXPECT_TRUE(parsed);
  auto context = ContextFromJson(*parsed);
  if (!context) return "error: " + context.error().Message();
  auto compiled = zelto::gcode_macro::CompiledTemplate::Compile(script);
  EXPECT_TRUE(compiled);
  auto out = (*compiled)->Render(*context);
  return out ? *out : "error: " + out.error().Message();
}

TEST(TemplateRenderContext, MembersAndPrinterStatus) {
  const std::string_view json = R"({
    "params": {"TEMP": "210", "N": 3},
    "big": 5000000000,
    "printer": {"toolhead": {"position": [1.5, 2, 3, 0], "homed_axes": "xy"},
                "extruder": {"target": 210.0}, "note": "not an object"}
  })";
  // The filter turns the string "210" into a number, 3 * 2 gives 6, and 5000000000 keeps all its
  // digits because it travels as a 64-bit integer.
  EXPECT_EQ(Render("M104 S{params.TEMP|int} {{ params.N * 2 }} {{ big }}", json), "M104 S210 6 5000000000");
  // An unknown object renders as empty text, hence the bare brackets.
  EXPECT_EQ(Render("{{ printer.toolhead.position[1] }} {{ printer['extruder'].target }} [{{ printer.nothing }}]",
                   json),
            "2 210.0 []");
  // "note" holds a string, so the view neither lists it nor reports it as contained.
  EXPECT_EQ(Render("{% for name in printer %}{{ name }} {% endfor %}{{ 'note' in printer }}", json),
            "toolhead extruder False");
  EXPECT_EQ(Render("x", "[1]"), "error: the context must be a JSON object");
}

}  // namespace
}  // namespace template_render
