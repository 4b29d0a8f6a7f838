// The template compiler on any text, as a macro or templated option of an uploaded
// configuration reaches it, and every template that compiles rendered against a small
// context of parameters, numbers, lists and dicts.
#include <cstdint>
#include <string_view>

#include "motionhost/internal/extras/gcode_macro/template.h"

namespace zelto::gcode_macro {
namespace {

Dict Context() {
  Dict params{{"X", Value::String("10.5")}, {"S", Value::String("abc")}, {"T", Value::String("1")}};
  return Dict{
      {"params", Value::MakeDict(std::move(params))},
      {"rawparams", Value::String("X=10.5 S=abc")},
      {"n", Value::Int(3)},
      {"big", Value::Int64(9223372036854775807)},
      {"f", Value::Float(0.25)},
      {"l", Value::List({Value::Int(1), Value::String("a"), Value::Float(2.5)})},
      {"pos", Value::Coord(1, 2, 3, 4)},
      {"d", Value::MakeDict(Dict{{"a", Value::Int(1)}, {"b", Value::None()}})},
  };
}

}  // namespace
}  // namespace zelto::gcode_macro

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::gcode_macro;
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  auto compiled = CompiledTemplate::Compile(script);
  if (!compiled) return 0;
  Dict context = Context();
  (void)(*compiled)->Render(context);
  return 0;
}
