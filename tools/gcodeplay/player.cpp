#include "tools/gcodeplay/player.h"

#include <istream>
#include <ostream>

#include "common/clock.h"
#include "common/format.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"

namespace gcodeplay {

namespace gh = varnod::modules::gcode_handling;

common::Result<Setup> SetupFromJson(const common::Json& script) {
  if (!script.is_object()) return common::Fail(common::kGenericError, "the state must be a JSON object");
  Setup setup;
  setup.printer = gh::recording::SimplePrinter();
  if (auto p = script.find("printer"); p != script.end() && !(p->is_string() && *p == "simple")) {
    if (!p->is_number_integer() || p->get<std::int64_t>() < 0) {
      return common::Fail(common::kGenericError, "\"printer\" must be a printer type or \"simple\"");
    }
    const auto& factories = varnod::hwdata::PrinterFactories();
    const auto it = factories.find(static_cast<varnod::hwdata::PrinterType>(p->get<std::int64_t>()));
    if (it == factories.end()) {
      return common::Fail(common::Errorf(common::kGenericError, "no printer of type %d", p->get<std::int64_t>()));
    }
    setup.printer = it->second();
  }
  setup.state = gh::recording::DefaultState(setup.printer);
  try {
    if (auto v = script.find("moves_as_lines"); v != script.end()) setup.moves_as_lines = v->get<bool>();
    if (auto v = script.find("settings"); v != script.end()) {
      for (const auto& [key, value] : v->items()) setup.settings[key] = value;
    }
    if (auto v = script.find("heaters"); v != script.end()) {
      for (const auto& [section, h] : v->items()) {
        if (h.is_null()) {
          setup.state.heaters.erase(section);  // a heater whose state never arrived
        } else {
          h.get_to(setup.state.heaters[section]);
        }
      }
    }
    if (auto v = script.find("sensor_types"); v != script.end()) {
      for (const auto& [section, type] : v->items()) setup.state.sensor_types[section] = type.get<std::string>();
    }
    if (auto v = script.find("objects"); v != script.end()) {
      for (const auto& [name, fields] : v->items()) setup.state.objects[name] = fields;
    }
    if (auto v = script.find("heat_rate"); v != script.end()) setup.state.heat_rate = v->get<double>();
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf(common::kGenericError, "bad state: %s", e.what()));
  }
  return setup;
}

bool PlayJob(std::istream& job, const Setup& setup, std::ostream& out) {
  gh::recording::RecordingPrinter printer(setup.state, [&out](const std::string& event) { out << "  " << event << "\n"; });
  varnod::storage::Storage store;
  store.LoadFromDump(setup.settings);
  common::FakeClock clock(common::FakeClock::WallTime(std::chrono::hours(24 * 365 * 50)), /*auto_advance=*/true);
  std::shared_ptr<gh::ActionsLib> lib =
      gh::NewActionsLibWith(setup.printer, printer.Controls(), printer.Services(&store, &clock, !setup.moves_as_lines));
  lib->FilamentUsed = std::make_shared<std::atomic<double>>(0);
  gh::GCodeParser parser(gh::CreateGCodeParserTable(setup.printer), lib);

  std::uint32_t n = 0;
  for (std::string line; std::getline(job, line);) {
    out << ++n << ": " << line << "\n";
    lib->GCodeQueue->SetLineNumber(n);
    const common::Status played = gh::ToDeQueue(parser.CommandToActions(line)).Play(lib.get());
    lib->GCodeQueue->SetLineNumber(0);
    if (!played) {
      out << "error: " << played.error().Message() << "\n";
      return false;
    }
  }
  out << common::Sprintf("done: %d lines, %.3f mm of filament\n", n, lib->FilamentUsed->load());
  return true;
}

}  // namespace gcodeplay
