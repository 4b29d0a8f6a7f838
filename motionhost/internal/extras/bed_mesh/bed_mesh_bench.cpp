// The bed mesh transform on short moves: each 0.2 mm G-code move over a tilted, curved
// 5 × 5 mesh goes through the fade check, the splitter and the lookup into a tool head
// that only counts what it receives. A print of 0.2 mm segments at 300 mm/s needs
// 1 500 moves per second; the transform must stay far above that, at least a million.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/extras/bed_mesh/bed_mesh.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::bed_mesh {
namespace {

// Counts the segments it is sent.
class CountingToolHead final : public configfile::PrinterObject, public homing::HomingToolHead {
 public:
  void DripMove(const std::vector<double>&, double, reactor::DripCompletion&) override {}
  common::Status Dwell(double) override { return common::Ok(); }
  void FlushStepGeneration() override {}
  std::shared_ptr<homing::HomingKinematics> GetKinematics() override { return nullptr; }
  double GetLastMoveTime() override { return 0; }
  // Stays at the origin, as Move does not update it; during the loop the transform starts from its
  // own last position instead.
  std::vector<double> GetPosition() override { return last; }
  common::Status Move(const std::vector<double>& pos, double) override {
    ++segments;
    // Keeps the computed height in use; DoNotOptimize takes the sum after the loop.
    z_sum += pos[2];
    return common::Ok();
  }
  common::Status SetPosition(const std::vector<double>&, std::string_view) override { return common::Ok(); }
  std::vector<double> last{0, 0, 0, 0};
  long long segments = 0;
  double z_sum = 0;
};

void BM_MeshTransformShortMoves(benchmark::State& state) {
  logging::SetLevel(logging::kError);
  char tmpl[] = "/tmp/bed_mesh_bench_XXXXXX";
  // mkdtemp fills in the X's in place, so the template has to be a writable array.
  const std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/printer.cfg") << "[bed_mesh]\nmesh_min: 0, 0\nmesh_max: 200, 200\nprobe_count: 5\n";
  auto reactor = reactor::Reactor::New();
  auto args = std::make_shared<value::Map>();
  args->Set("apiserver", dir + "/api.sock");
  args->Set("config_file", dir + "/printer.cfg");
  auto printer = std::make_unique<printer::Printer>(reactor.get(), nullptr, args);
  (void)gcode::AddEarlyPrinterObjects(printer.get());
  (void)webhooks::AddEarlyPrinterObjects(printer.get());
  // BedMesh::New loads gcode_move through the printer, so that module has to be registered before
  // it.
  gcode_move::Register();
  // Has to be in the printer before the connect event, where the transform looks it up.
  auto toolhead = std::make_shared<CountingToolHead>();
  (void)printer->AddObject("toolhead", toolhead);
  auto config = *configfile::PrinterConfig::New(printer.get());
  (void)printer->AddObject("configfile", config);
  const configfile::ConfigWrapper root = *config->ReadMainConfig();
  auto bm = BedMesh::New(root.GetSection("bed_mesh"));
  if (!bm) {
    state.SkipWithError(bm.error().Message().c_str());
    return;
  }
  (void)printer->SendEvent("zelto:connect");
  MeshParams p;
  p.MaxX = p.MaxY = 200;
  p.XCount = p.YCount = 5;
  p.MeshXPPS = p.MeshYPPS = 2;
  p.Algo = "lagrange";
  auto mesh = std::make_shared<ZMesh>(p, std::string("bench"));
  Matrix heights;
  for (int r = 0; r < 5; ++r) {
    heights.emplace_back();
    // Points are 50 mm apart: a slope along X, a bow around the middle column and a fall along Y.
    // Row 0, column 4 gives 0.2 + 0.1 - 0 = 0.3.
    for (int c = 0; c < 5; ++c) heights.back().push_back(0.001 * c * 50 + 0.00001 * (c - 2) * (c - 2) * 2500 - 0.0005 * r * 50);
  }
  (void)mesh->BuildMesh(heights);
  (void)(*bm)->SetMesh(mesh);
  std::vector<double> pos{100, 100, 0.2, 0};
  long long moves = 0;
  for (auto _ : state) {
    // With 1000 moves per iteration, the microseconds reported per iteration read as nanoseconds
    // per move.
    for (int i = 0; i < 1000; ++i) {
      // 0.2 mm of arc at a radius of 40 mm is 0.005 rad. The count runs on across iterations, so
      // the path has no jump between them.
      const double a = static_cast<double>(++moves) * 0.2 / 40.0;
      pos[0] = 100 + 40 * std::cos(a);
      pos[1] = 100 + 40 * std::sin(a);
      pos[3] += 0.01;
      if (!(*bm)->Move(pos, 100)) state.SkipWithError("move refused");
    }
  }
  state.SetItemsProcessed(moves);
  // Short moves stay below the check distance and give one segment apiece; the first one, from the
  // origin to the circle, can be cut and lifts the ratio slightly above 1.
  state.counters["segments_per_move"] = static_cast<double>(toolhead->segments) / static_cast<double>(moves);
  benchmark::DoNotOptimize(toolhead->z_sum);
  bm->reset();
  if (auto wh = printer->LookupAs<webhooks::WebHooks>("webhooks")) wh->Close();
  reactor->Finalize();
  // The printer was given a plain pointer to the reactor, so it goes while the reactor still
  // exists.
  printer.reset();
  std::filesystem::remove_all(dir);
}
// 1000 iterations of 1000 moves: a million short moves.
BENCHMARK(BM_MeshTransformShortMoves)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelto::bed_mesh
