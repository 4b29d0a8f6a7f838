/*
 * Builds a Setup from a JSON state and plays a G-code job with it against a printer that records
 * what it receives. SetupFromFile only reads and parses text; SetupFromJson starts from defaults
 * and lets the members present override them. PlayJob copies the job to a temporary file, because
 * the streamer opens files by path, then wires the recording printer, settings store and clock
 * into one actions library. After that it repeats one cycle: pop a line, echo it, turn it into
 * actions, play them. Whether the setup has metadata decides which of two parsers makes the
 * actions.
 */
#include "tools/gcodeplay/player.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <system_error>

#include "common/clock.h"
#include "common/format.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/speed_profiles/cacher/cacher.h"

namespace gcodeplay {

namespace gh = varnod::modules::gcode_handling;
namespace mrdq = varnod::modules::gcode_handling::mrdq;

namespace {

// A tool number of the state's maps.
std::uint8_t ToolKey(const std::string& key) {
  // std::stoi stops at the first character that is not a digit, so the count of used characters is
  // compared with the key's length: "12a" uses 2 of 3 and is refused. The upper bound keeps the
  // cast from wrapping, which would turn "256" into tool 0. For text without digits stoi throws by
  // itself, and SetupFromJson catches that too.
  std::size_t used = 0;
  const int tool = std::stoi(key, &used);
  if (used != key.size() || tool < 0 || tool > 255) throw std::invalid_argument("tool \"" + key + "\"");
  return static_cast<std::uint8_t>(tool);
}

// A tool's speeds: an object of the five groups' numbers (mm/s). The profile's own
// reading takes anything and leaves what it misses at 0, which in a state file is
// a typing error, not a speed.
varnod::modules::speed_profiles::SpeedProfileShort SpeedsFromJson(const std::string& tool, const common::Json& j) {
  namespace sp = varnod::modules::speed_profiles;
  if (!j.is_object()) throw std::invalid_argument("the speeds of tool " + tool + " must be an object");
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (const sp::SpeedGroup g : {sp::SpeedGroup::kPerimeter, sp::SpeedGroup::kLoop, sp::SpeedGroup::kSupport,
                                   sp::SpeedGroup::kTravel, sp::SpeedGroup::kInfill}) {
      known = known || key == sp::GroupKey(g);
    }
    // Keys are compared exactly, so "Perimeter" is refused where "perimeter" passes, and a number
    // in quotes such as "250" is refused as well. Only keys that are present are checked.
    if (!known || !value.is_number()) {
      throw std::invalid_argument("the speeds of tool " + tool + ": \"" + key + "\" is not a group's speed");
    }
  }
  return j.get<sp::SpeedProfileShort>();
}

// Throws on a missing or mistyped field; the caller's catch turns that into a failed Result. A
// line speed needs type, profile, speed and acceleration, read with at(), while jerk falls back to
// 0.
gh::services::GCodeMetadata MetadataFromJson(const common::Json& j) {
  gh::services::MeridanMetadata m;
  m.ActiveNozzles = j.value("active_nozzles", 0);
  m.VaseMode = j.value("vase_mode", false);
  for (const common::Json& s : j.value("line_speeds", common::Json::array())) {
    m.LineSpeedMap.push_back({s.at("type").get<std::int64_t>(), s.at("profile").get<std::int64_t>(),
                              s.at("speed").get<double>(), s.at("acceleration").get<double>(), s.value("jerk", 0.0)});
  }
  for (const common::Json& p : j.value("first_layer_shadow", common::Json::array())) {
    m.first_layer_shadow.push_back({p.at(0).get<double>(), p.at(1).get<double>()});
  }
  gh::services::GCodeMetadata metadata;
  metadata.Meridan = std::move(m);
  return metadata;
}

}  // namespace

common::Result<Setup> SetupFromFile(const std::string& path) {
  if (path.empty()) return SetupFromJson(common::Json::object());
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const common::Json script = common::JsonParseOrDiscarded(text.str());
  // Inserting rdbuf() reads the buffer directly and leaves the state of `in` alone at the end of
  // the file, so `!in` here reports a failed open. An empty file gets past that test and is caught
  // as text that does not parse.
  if (!in || script.is_discarded()) return common::Fail(common::kGenericError, "cannot read the state " + path);
  return SetupFromJson(script);
}

common::Result<Setup> SetupFromJson(const common::Json& script) {
  if (!script.is_object()) return common::Fail(common::kGenericError, "the state must be a JSON object");
  Setup setup;
  setup.printer = gh::recording::SimplePrinter();
  // A missing member and the word "simple" both keep the printer set above. Anything else has to
  // be a non-negative integer that the factory map knows, so "big" and 999 both fail.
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
  // The default state is derived from the printer, so this has to follow the choice of printer and
  // precede the overrides below, which edit that state in place.
  setup.state = gh::recording::DefaultState(setup.printer);
  // The JSON getters, ToolKey, SpeedsFromJson and MetadataFromJson all report bad input by
  // throwing. The single catch below makes one error of them, and the half-filled setup is dropped
  // with the function.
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
          // operator[] adds the section if the default state has no such heater, so a script can
          // introduce heaters as well as change them.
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
    if (auto v = script.find("replies"); v != script.end()) {
      for (const auto& [method, replies] : v->items()) {
        if (!replies.is_array() && !replies.is_object()) {
          return common::Fail(common::Errorf(common::kGenericError, "the replies of %q must be a reply or a list", method));
        }
        // Replies are appended in list order behind whatever the default state already queues for
        // the method. A single object counts as a list of one.
        auto& queued = setup.state.replies[method];
        if (replies.is_array()) {
          queued.insert(queued.end(), replies.begin(), replies.end());
        } else {
          queued.push_back(replies);
        }
      }
    }
    if (auto v = script.find("probe_heights"); v != script.end()) {
      setup.state.probe_heights = v->get<std::vector<double>>();
    }
    if (auto v = script.find("metadata"); v != script.end()) setup.metadata = MetadataFromJson(*v);
    if (auto v = script.find("materials"); v != script.end()) {
      for (const auto& [tool, profile] : v->items()) {
        auto decoded = varnod::modules::material_profiles::DecodeProfile(profile, varnod::modules::material_profiles::IntegerNumbers::kWhole);
        if (!decoded) return common::Fail(common::Errorf(common::kGenericError, "material of tool %s: %v", tool, decoded.error()));
        setup.materials[ToolKey(tool)] = *decoded;
      }
    }
    if (auto v = script.find("speeds"); v != script.end()) {
      for (const auto& [tool, speeds] : v->items()) {
        setup.speeds[ToolKey(tool)] = SpeedsFromJson(tool, speeds);
      }
    }
    if (auto v = script.find("disable_min_layer_time"); v != script.end()) setup.disable_min_layer_time = v->get<bool>();
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf(common::kGenericError, "bad state: %s", e.what()));
  }
  return setup;
}

namespace {

// A private directory for the job, removed with it.
class JobDirectory {
 public:
  JobDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/gcodeplay-XXXXXX";
    // mkdtemp writes the final name over the X's in tmpl itself, so the string is kept only on
    // success. An empty path_ marks the failure, which PlayJob checks.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~JobDirectory() {
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  JobDirectory(const JobDirectory&) = delete;
  JobDirectory& operator=(const JobDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

bool PlayJob(std::istream& job, const Setup& setup, std::ostream& out) {
  // Declared first and therefore destroyed last, so the directory outlives the streamer and the
  // library that work in it.
  const JobDirectory dir;
  const std::string path = dir.path() + "/job.gcode";
  {
    std::ofstream copy(path, std::ios::binary);
    // Inserting an empty buffer sets failbit on `copy`, which the check below would take for a
    // failed write. Peeking first lets an empty job through as one of 0 lines.
    if (job.peek() != std::char_traits<char>::eof()) copy << job.rdbuf();
    // Flushing before the test brings out write errors still hidden in the buffer, such as a full
    // disk. The end of the block then closes the file before it is opened for playing.
    if (dir.path().empty() || !copy.flush()) {
      out << "error: cannot copy the job to a temporary directory\n";
      return false;
    }
  }
  const auto streamer = gh::recording::StartLineStreamer(dir.path());
  // The slicer dialect's layer dwell records from two tasks at once; each event stays
  // one whole line.
  std::mutex out_mu;
  gh::recording::RecordingPrinter printer(setup.state, [&out, &out_mu](const std::string& event) {
    const std::lock_guard lock(out_mu);
    out << "  " << event << "\n";
  });
  varnod::storage::Storage store;
  store.LoadFromDump(setup.settings);
  // The start is fixed at 438000 hours (50 years of 365 days), so the clock's readings do not
  // depend on when the tool runs. The library gets pointers to the store and this clock, so both
  // are declared before it and outlive it.
  common::FakeClock clock(common::FakeClock::WallTime(std::chrono::hours(24 * 365 * 50)), /*auto_advance=*/true);
  std::shared_ptr<gh::ActionsLib> lib =
      gh::NewActionsLibWith(setup.printer, printer.Controls(), printer.Services(&store, &clock, !setup.moves_as_lines));
  lib->FilamentUsed = std::make_shared<std::atomic<double>>(0);
  std::unique_ptr<gh::Parser> parser;
  if (setup.metadata) {
    // The playback's choice for a job of the maker's slicer, with its preparation.
    varnod::modules::material_profiles::cacher::MaterialCache().Clear();
    for (const auto& [tool, profile] : setup.materials) varnod::modules::material_profiles::cacher::MaterialCache().NotifyChanged(tool, profile);
    for (const auto& [tool, speeds] : setup.speeds) varnod::modules::speed_profiles::cacher::SpeedCache().NotifyChanged(tool, speeds);
    lib->Metadata = std::make_shared<const gh::services::GCodeMetadata>(*setup.metadata);
    auto dialect = std::make_shared<mrdq::MrdqActionsLib>(lib);
    // The dialect is moved into the parser below, so its metadata and dwell switch are set while
    // this function still holds it.
    dialect->ApplyJobMetadata(*setup.metadata);
    dialect->DisableMinLayerTime = setup.disable_min_layer_time;
    parser = std::make_unique<mrdq::MRDQParser>(mrdq::CreateMRDQParserTable(setup.printer), std::move(dialect));
  } else {
    parser = std::make_unique<gh::GCodeParser>(gh::CreateGCodeParserTable(setup.printer), lib);
  }
  auto reading = lib->FsStreamer.OpenFile(path);
  if (!reading) {
    out << "error: " << reading.error().Message() << "\n";
    return false;
  }
  // Actions are given only `lib` when they play, so the reading's ID has to be there before the
  // first line.
  lib->ReadingID = reading->ID;

  std::uint32_t n = 0;
  bool played_all = true;
  for (auto line = lib->FsStreamer.PopNextLine(*reading); line; line = lib->FsStreamer.PopNextLine(*reading)) {
    out << ++n << ": " << *line << "\n";
    // The queue carries the line's number just while its actions play. It goes back to 0 before
    // the result is checked, so a failed line resets it too.
    lib->GCodeQueue->SetLineNumber(n);
    const common::Status played = gh::ToDeQueue(parser->CommandToActions(*line)).Play(lib.get());
    lib->GCodeQueue->SetLineNumber(0);
    if (!played) {
      out << "error: " << played.error().Message() << "\n";
      played_all = false;
      // Leaving the loop instead of returning lets the file be closed after a failure as well.
      break;
    }
  }
  (void)lib->FsStreamer.CloseFile(*reading);
  if (played_all) out << common::Sprintf("done: %d lines, %.3f mm of filament\n", n, lib->FilamentUsed->load());
  return played_all;
}

}  // namespace gcodeplay
