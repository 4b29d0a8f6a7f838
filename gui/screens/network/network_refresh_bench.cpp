// What a frame of the network screens costs while their 5 s refreshes come and go: the
// wired network screen and the Wi-Fi status screen, each shown for 12 s of toolkit time
// (16 ms a frame) against the slicer link's stand-in in the module farm and the
// system-manager stand-in, drawn into the recording backend. Each frame is the toolkit's
// whole tick after input (the screen manager's frame, the screen's Update and the draw).
//
// Reported per screen, over the frames after the first second (the screen's entry, which
// builds it and asks the system manager once on the render thread, is left out):
// frame_ms_min, frame_ms_median and frame_ms_max over every frame; drawn_ms_median and
// drawn_ms_max over the frames that drew (a refresh that changed a text, the clock);
// refreshes, the refreshes asked for in the 12 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/renderer/recording_backend.h"
#include "gui/screens/network/lan.h"
#include "gui/screens/network/wifi.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/dravik_manager/api_client/exchange.h"
#include "sim/module_farm/farm.h"
#include "sim/sysmgr/simsysmgr.h"

namespace varnod::gui::screens {
namespace {

namespace si = screen_indexes;
using namespace std::chrono_literals;

constexpr char kFarm[] = R"({"modules": {
    "meridan-connect": {"routes": [{"method": "GET", "path": "/", "body": {"status": 1, "printer_name": "Цех 3"}}]},
    "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"is_playing": false}}]}}})";

void FrameTimes(benchmark::State& state, ScreenIndex screen) {
  common::FakeClock clock;
  clock.Advance(1000s);
  glimra::SetToolkitClock(&clock);
  auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(kFarm));
  if (!farm) {
    state.SkipWithError("no module farm");
    return;
  }
  modframe::SetResolverPortForTesting((*farm)->ResolverPort());
  sim::sysmgr::SystemManagerSim sysmgr({});
  if (!sysmgr.Start()) {
    state.SkipWithError("no system-manager stand-in");
    return;
  }
  modules::dravik_manager::SetDefaultAddressForTesting(sysmgr.address());
  sysmgr.SetReply("eth_status", "static");
  sysmgr.SetReply("ip_list", "eth0#inet#192.168.1.10/24\nwlan0#inet#10.0.0.5/24");
  sysmgr.SetReply("gateway_list", "eth0#192.168.1.1\nwlan0#10.0.0.1");
  sysmgr.SetReply("wifi_name", "Цех");
  sysmgr.SetReply("wifi_conn_status", "True");
  sysmgr.SetReply("wifi_connecting", "-");

  glimra::Glimra glim;
  glimra::RecordingBackend::Options o;
  o.max_texture_size = 1024;
  o.output = {800, 480};
  glim.Context().SetBackend(glimra::RecordingBackend::Create(o));
  std::vector<double> frames, drawn;
  std::size_t refreshes = 0;
  for (auto _ : state) {
    ScreenManager sm(&glim);
    sm.Start(800, 480);
    sm.RequestScreen(screen, {});
    const std::size_t before = sysmgr.Requests("gateway_list").size();
    for (int i = 0; i < 750; ++i) {  // 12 s of 16 ms frames
      clock.Advance(16ms);
      const auto t0 = std::chrono::steady_clock::now();
      (void)glim.RunFrameAfterInput(800, 480, 0.016);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (i >= 62) {
        frames.push_back(ms);
        if (glim.DrewLastTick()) drawn.push_back(ms);
      }
      // The refresh tasks answer in real time: give them a moment, as the frame pacing does.
      std::this_thread::sleep_for(1ms);
    }
    refreshes += sysmgr.Requests("gateway_list").size() - before;
    sm.Stop();
    (void)widgets::tasks::WaitIdle(10s);
  }
  std::sort(frames.begin(), frames.end());
  std::sort(drawn.begin(), drawn.end());
  if (!frames.empty()) {
    state.counters["frame_ms_min"] = frames.front();
    state.counters["frame_ms_median"] = frames[frames.size() / 2];
    state.counters["frame_ms_max"] = frames.back();
  }
  if (!drawn.empty()) {
    state.counters["drawn_ms_median"] = drawn[drawn.size() / 2];
    state.counters["drawn_ms_max"] = drawn.back();
    state.counters["drawn_frames"] = static_cast<double>(drawn.size());
  }
  state.counters["refreshes"] = static_cast<double>(refreshes) / static_cast<double>(state.iterations());
  sysmgr.Stop();
  modules::dravik_manager::SetDefaultAddressForTesting("");
  (*farm)->Stop();
  modframe::SetResolverPortForTesting(modframe::kResolverPort);
  glimra::SetToolkitClock(nullptr);
}

void BM_LanScreenFrames(benchmark::State& state) { FrameTimes(state, si::kLan); }
void BM_WifiSettingsFrames(benchmark::State& state) { FrameTimes(state, si::kWifiSettings); }
BENCHMARK(BM_LanScreenFrames)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WifiSettingsFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnod::gui::screens
