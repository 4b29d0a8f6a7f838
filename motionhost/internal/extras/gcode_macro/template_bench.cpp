// A typical 20-line macro (parameters, status lookups, loops, filters, formatting):
// how often it renders per second on one core and how long it takes to compile. A
// print runs macros at every layer and tool change on a small ARM board.
#include <map>

#include <benchmark/benchmark.h>

#include "motionhost/internal/extras/gcode_macro/template.h"

namespace zelto::gcode_macro {
namespace {

constexpr std::string_view kMacro = R"({% set bed = params.BED|default(60)|float %}
{% set hotend = params.EXTRUDER|default(210)|float %}
{% set th = printer.toolhead %}
M140 S{bed}
M104 S{hotend}
{% if 'xyz' not in th.homed_axes %}
G28
{% endif %}
G90
G1 Z{'%.3f' % (th.position[2] + 5)} F3000
{% for i in range(params.LINES|default(3)|int) %}
G1 X{10 + i * 5} Y{th.axis_minimum[1] + 10} E{'%.4f' % (0.5 * (i + 1))} F{(th.max_velocity * 60)|round|int}
{% endfor %}
M106 S{(printer['fan'].speed * 255)|int}
{% if printer.extruder.temperature < hotend - 5 %}
M109 S{hotend}
{% endif %}
{% for axis, v in {'x': 1, 'y': 2}.items() %}SET_VELOCITY_LIMIT ACCEL={v * 1000} ; {{ axis|upper }}
{% endfor %}
RESPOND MSG="{params.MSG|default('done')|upper} at {'{:.1f}'.format(printer.extruder.temperature)}"
)";

// The printer's status providers, and a view that fetches each object once per render
// and caches it, as the render context does.
class BenchStatusView final : public StatusView {
 public:
  explicit BenchStatusView(const std::map<std::string, value::Value, std::less<>>& providers)
      : providers_(providers) {}
  Value Lookup(std::string_view name) const override {
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    auto it = providers_.find(name);
    if (it == providers_.end()) return Value::Undefined();
    return cache_.emplace(std::string(name), Value::FromHost(it->second)).first->second;
  }
  bool Contains(std::string_view name) const override { return !Lookup(name).IsUndefined(); }
  std::vector<std::string> Names() const override {
    std::vector<std::string> names;
    for (const auto& [name, v] : providers_) names.push_back(name);
    return names;
  }

 private:
  const std::map<std::string, value::Value, std::less<>>& providers_;
  mutable std::map<std::string, Value, std::less<>> cache_;
};

std::map<std::string, value::Value, std::less<>> Providers() {
  return {
      {"toolhead", value::Value(value::Map{{"homed_axes", "xyz"},
                                           {"position", value::List{120.0, 80.5, 0.2, 1234.5}},
                                           {"axis_minimum", value::List{0.0, -5.0, 0.0, 0.0}},
                                           {"axis_maximum", value::List{250.0, 210.0, 220.0, 0.0}},
                                           {"max_velocity", 300.0},
                                           {"max_accel", 5000.0},
                                           {"print_time", 123.25},
                                           {"estimated_print_time", 122.0},
                                           {"extruder", "extruder"}})},
      {"extruder", value::Value(value::Map{{"temperature", 208.7}, {"target", 210.0}, {"power", 0.42},
                                           {"can_extrude", true}, {"pressure_advance", 0.04}})},
      {"fan", value::Value(value::Map{{"speed", 0.5}, {"rpm", nullptr}})},
      {"heater_bed", value::Value(value::Map{{"temperature", 59.9}, {"target", 60.0}, {"power", 0.1}})},
  };
}

Dict Params() {
  return Dict{{"BED", Value::String("65")}, {"EXTRUDER", Value::String("215")}, {"LINES", Value::String("4")},
              {"MSG", Value::String("start")}};
}

void BM_RenderTypicalMacro(benchmark::State& state) {
  auto compiled = CompiledTemplate::Compile(kMacro);
  if (!compiled) {
    state.SkipWithError(compiled.error().Message().c_str());
    return;
  }
  const auto providers = Providers();
  const Value params = Value::MakeDict(Params());
  std::size_t bytes = 0;
  for (auto _ : state) {
    Dict context{{"params", params}, {"printer", Value::Status(std::make_shared<BenchStatusView>(providers))}};
    auto out = (*compiled)->Render(context);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderTypicalMacro);

void BM_CompileTypicalMacro(benchmark::State& state) {
  for (auto _ : state) {
    auto compiled = CompiledTemplate::Compile(kMacro);
    if (!compiled) {
      state.SkipWithError(compiled.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(compiled);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileTypicalMacro)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelto::gcode_macro
