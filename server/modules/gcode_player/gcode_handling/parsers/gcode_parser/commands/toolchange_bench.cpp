// The interpreter's own cost of a tool change, which must stay far below the 750 ms the
// switch takes to settle: the look-ahead (a fork of the job's reading in the real line
// streamer, ten lines read, the fork closed) and a whole tool word on a jet-switch
// printer (lift, switch sequence, look-ahead, lowering) into a recording printer whose
// sleeps pass only on a fake clock.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"

namespace varnod::modules::gcode_handling {
namespace {

// A job whose tool word is followed by nine lines without an XY move and then one.
const char kJob[] =
    "T1\nG1 Z0.3\nM106 S0\nG92 E0\nG1 E2 F300\nM107\n; note\nG4 P0\nM400\nG1 F6000\nG1 X40 Y30 F4500\n";

class JobDir {
 public:
  JobDir() {
    char tmpl[] = "/tmp/toolchange-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
    std::ofstream(path + "/job.gcode") << kJob;
  }
  ~JobDir() { std::filesystem::remove_all(path); }
  std::string path;
};

struct Fixture {
  Fixture() : printer(recording::DefaultState(model)) {
    lib = NewActionsLibWith(model, printer.Controls(), printer.Services(&store, &clock));
    streamer = recording::StartLineStreamer(dir.path);
    reading = lib->FsStreamer.OpenFile(dir.path + "/job.gcode").value_or(fs_streamer::ReaderCredentials{});
    (void)lib->FsStreamer.PopNextLine(reading);  // the tool word
    lib->ReadingID = reading.ID;
  }
  JobDir dir;
  hwdata::Printer model = recording::JetSwitchPrinter(12);
  storage::Storage store;
  common::FakeClock clock{common::FakeClock::WallTime(std::chrono::hours(24 * 365 * 50)), /*auto_advance=*/true};
  recording::RecordingPrinter printer;
  std::shared_ptr<ActionsLib> lib;
  std::shared_ptr<fs_streamer::FsStreamer> streamer;
  fs_streamer::ReaderCredentials reading;
};

void BM_LookAhead(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    NextExtrudePosition found = f.lib->FindNextExtrudePosition();
    if (!found) state.SkipWithError("no move found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LookAhead)->Unit(benchmark::kMicrosecond);

void BM_ToolWord(benchmark::State& state) {
  Fixture f;
  GCodeParser parser(CreateGCodeParserTable(f.model), f.lib);
  bool one = false;
  for (auto _ : state) {
    one = !one;
    ActionSetQueue q = ToDeQueue(parser.CommandToActions(one ? "T1" : "T0"));
    if (!q.Play(f.lib.get())) state.SkipWithError("the change failed");
    f.printer.ClearEvents();
  }
}
BENCHMARK(BM_ToolWord)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnod::modules::gcode_handling
