// The steps' test fixture: the dialect's library on a recording printer (the motion
// host, the bed heat manager and the G-code queue) with the material caches filled,
// the real file modules (fs-rw, the line streamer) on a private directory, and the
// print playback standing in on the module farm. A resolver of the test's own names
// them all, so the steps find their neighbours as they do in the server.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/core/modframe/resolver.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"
#include "server/modules/metadata_analyzer/module/testing/file_modules.h"
#include "sim/module_farm/farm.h"

namespace varnod::modules::services::commands::testing {

namespace recording = gcode_handling::recording;
using recording::Events;

class StepsTest : public gcode_handling::mrdq::testing::MrdqTest {
 protected:
  explicit StepsTest(hwdata::Printer model = recording::JetSwitchPrinter(12)) : MrdqTest(std::move(model)) {
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(R"({"modules": {"gcode-player": {
        "port": 0, "routes": [{"method": "POST", "path": "/", "body": {"is_playing": false}}]}}})"));
    if (!farm) std::abort();
    farm_ = std::move(*farm);
    resolver_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      const common::Json table = {{"gcode-player", player_port_},
                                  {"fs-rw", files_.FilesPort()},
                                  {"fs-streamer", streamer_->Port()}};
      res.set_content(table.dump(), "application/json");
    });
    const int port = resolver_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { resolver_.listen_after_bind(); });
    // A stop before the server runs would be lost, and the join would wait for ever.
    for (int i = 0; i < 10000 && !resolver_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saved_resolver_ = modframe::ResolverPort();
    modframe::SetResolverPortForTesting(port);
    streamer_ = std::make_shared<fs_streamer::FsStreamer>();
    streamer_->Start(0, files_.env());
    player_port_ = farm_->PortOf("gcode-player");
    store.DisablePreheat();
  }
  ~StepsTest() override {
    store.DisablePreheat();
    modframe::SetResolverPortForTesting(saved_resolver_);
    resolver_.stop();
    serving_.join();
  }

  // The playback reports no print.
  void Idle() { SetStatus(common::Json{{"is_playing", false}}); }
  // The playback reports a paused print of a job with this text; its reading is open
  // in the line streamer.
  void PausedPrint(const std::string& job_text) {
    const std::string path = files_.Write("paused.gcode", job_text);
    const auto reading = fs_streamer::LocalFsStreamerApiClient{}.OpenFile(path);
    ASSERT_TRUE(reading) << reading.error().Message();
    SetStatus(common::Json{{"is_playing", true}, {"is_paused", true}, {"reading_id", reading->ID}});
  }
  void SetStatus(common::Json status) {
    player_port_ = farm_->PortOf("gcode-player");
    farm_->SetReply("gcode-player", "POST", "/", sim::module_farm::Reply{200, std::move(status), {}, {}});
  }
  // The resolver names no playback at all.
  void NoPlayer() { player_port_ = 0; }
  void Homed(const std::string& axes, double x = 0, double y = 0, double z = 0) {
    printer->SetObject("toolhead", {{"homed_axes", axes}, {"position", {x, y, z, 0}}});
  }

  // What the printer received while `step` ran.
  template <typename F>
  Events During(F step) {
    printer->ClearEvents();
    step();
    return printer->Events();
  }

  gcode_handling::mrdq::MrdqActionsLib* L() { return mrdq.get(); }

  metadata_analyzer::testing::FileModules files_;
  std::shared_ptr<fs_streamer::FsStreamer> streamer_;
  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  httplib::Server resolver_;
  std::thread serving_;
  int player_port_ = 0;
  int saved_resolver_ = 0;
};

// Heaters that are at their targets the moment they get them, so heat-up waits pass at
// once (the recording printer heats only while its queue sleeps). With `instant` off
// they stay where the recording printer has them.
class InstantHeaters final : public gcode_handling::services::HwInteractionApiClient {
 public:
  explicit InstantHeaters(std::shared_ptr<gcode_handling::services::HwInteractionApiClient> inner)
      : inner_(std::move(inner)) {}
  common::Result<gcode_handling::services::HeatersData> GetHeatersState() override {
    auto state = inner_->GetHeatersState();
    if (state && instant) {
      for (auto& [name, h] : state->Heaters) {
        if (h.Target > 0) h.Temperature = h.Target;
      }
    }
    return state;
  }
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override {
    return inner_->GetObjects(names);
  }
  std::atomic<bool> instant{true};

 private:
  std::shared_ptr<gcode_handling::services::HwInteractionApiClient> inner_;
};

}  // namespace varnod::modules::services::commands::testing
