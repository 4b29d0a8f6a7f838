// A typical 20-line macro (parameters, status lookups, loops, filters, formatting):
// how often it renders per second on one core and how long it takes to compile. A
// print runs macros at every layer and tool change on a small ARM board.
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// The yardstick: the same macro with the same parameters and status written as one
// snprintf, the values read from the same host maps and the conditions worked out by
// hand. It writes what the template renders; the benchmark checks that it does.
std::string SnprintfMacro(const std::map<std::string, value::Value, std::less<>>& providers, const Dict& params) {
  const auto param = [&](std::string_view key) -> const std::string& { return params.Find(key)->Str(); };
  const value::Map& th = providers.find("toolhead")->second.AsMap();
  const value::Map& extruder = providers.find("extruder")->second.AsMap();
  const value::Map& fan = providers.find("fan")->second.AsMap();
  const double bed = std::strtod(param("BED").c_str(), nullptr);
  const double hotend = std::strtod(param("EXTRUDER").c_str(), nullptr);
  const double z = th.Find("position")->AsList()[2].AsNumber() + 5;
  const double y = th.Find("axis_minimum")->AsList()[1].AsNumber() + 10;
  const int feed = static_cast<int>(std::round(th.Find("max_velocity")->AsNumber() * 60));
  const double temperature = extruder.Find("temperature")->AsNumber();
  std::string msg = param("MSG");
  for (char& c : msg) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool homed = th.Find("homed_axes")->AsText().find("xyz") != std::string::npos;
  const bool cold = temperature < hotend - 5;
  if (!homed || !cold || std::strtol(param("LINES").c_str(), nullptr, 10) != 4) return "";
  char out[1024];
  const int n = std::snprintf(out, sizeof out,
                              "\n\n\nM140 S%.1f\nM104 S%.1f\n\nG90\nG1 Z%.3f F3000\n\n"
                              "G1 X%d Y%.1f E%.4f F%d\n\nG1 X%d Y%.1f E%.4f F%d\n\n"
                              "G1 X%d Y%.1f E%.4f F%d\n\nG1 X%d Y%.1f E%.4f F%d\n\n"
                              "M106 S%d\n\nM109 S%.1f\n\n"
                              "SET_VELOCITY_LIMIT ACCEL=%d ; %s\nSET_VELOCITY_LIMIT ACCEL=%d ; %s\n\n"
                              "RESPOND MSG=\"%s at %.1f\"\n",
                              bed, hotend, z, 10, y, 0.5, feed, 15, y, 1.0, feed, 20, y, 1.5, feed, 25, y, 2.0, feed,
                              static_cast<int>(fan.Find("speed")->AsNumber() * 255), hotend, 1000, "X", 2000, "Y",
                              msg.c_str(), temperature);
  return std::string(out, static_cast<std::size_t>(n));
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Renders in blocks of 64, each followed by as many runs of the yardstick, timed apart:
// the counter vs_snprintf is the yardstick's time over the template's.
void BM_RenderTypicalMacro(benchmark::State& state) {
  auto compiled = CompiledTemplate::Compile(kMacro);
  if (!compiled) {
    state.SkipWithError(compiled.error().Message().c_str());
    return;
  }
  const auto providers = Providers();
  const Dict param_dict = Params();
  const Value params = Value::MakeDict(param_dict);
  constexpr int kBlock = 64;
  std::size_t bytes = 0;
  double render_s = 0.0, snprintf_s = 0.0;
  std::string rendered, written;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) {
      Dict context{{"params", params}, {"printer", Value::Status(std::make_shared<BenchStatusView>(providers))}};
      auto out = (*compiled)->Render(context);
      if (!out) {
        state.SkipWithError(out.error().Message().c_str());
        return;
      }
      bytes = out->size();
      benchmark::DoNotOptimize(out);
      if (i == 0) rendered = std::move(*out);
    }
    render_s += SecondsSince(t0);
    state.PauseTiming();
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) {
      std::string out = SnprintfMacro(providers, param_dict);
      benchmark::DoNotOptimize(out);
      if (i == 0) written = std::move(out);
    }
    snprintf_s += SecondsSince(t1);
    state.ResumeTiming();
  }
  if (rendered != written) {
    state.SkipWithError(("the yardstick writes other text: " + written).c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.counters["vs_snprintf"] = snprintf_s / render_s;
}
BENCHMARK(BM_RenderTypicalMacro)->Unit(benchmark::kMicrosecond);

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
