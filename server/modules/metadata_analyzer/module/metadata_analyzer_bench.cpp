// AnalyzeFile on a 100 MB job: the head stops at the first move, the checksum and the
// line count cover the whole file through the file module. The figure to hold is at
// least 200 MB/s, so that a print of a large job starts without a noticeable wait.
#include <benchmark/benchmark.h>

#include <string>

#include "server/modules/gcode_player/gcode_handling/utils/slicer_lines.h"
#include "server/modules/metadata_analyzer/module/metadata_analyzer.h"
#include "server/modules/metadata_analyzer/module/testing/file_modules.h"

namespace varnod::modules::metadata_analyzer {
namespace {

struct Job {
  testing::FileModules files;
  std::string path;
  std::size_t bytes = 0;

  Job() {
    std::string text = ";FLAVOR:Dravik\n;MERIDANX2\n;PAUSE_MERIDAN_LAYER=12\nM1109 S0 P1 V60 A2000 J5 I1\n";
    const std::vector<std::string> lines = gcode_handling::SlicerLines(200000, true);
    while (text.size() < 100u << 20) {
      for (const std::string& l : lines) text += l + "\n";
    }
    text += "M2\n";
    bytes = text.size();
    path = files.Write("large.mrdq", text);
  }
};

Job& TheJob() {
  static Job job;
  return job;
}

void BM_AnalyzeFile100MB(benchmark::State& state) {
  Job& job = TheJob();
  const MetadataAnalyzer analyzer([port = job.files.FilesPort()] { return port; });
  for (auto _ : state) {
    auto m = analyzer.AnalyzeFile(job.path);
    if (!m || !m->Meridan || !m->Meridan->IsComplete) {
      state.SkipWithError("analysis failed");
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * job.bytes));
}
BENCHMARK(BM_AnalyzeFile100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnod::modules::metadata_analyzer
