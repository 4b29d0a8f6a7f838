// The playback engine on the real zelto, as the server prints: the interpreter host of
// the sample printer with its endstops and flat bed probe bound, the in-process G-code
// queue module that the playback takes, the heater state and the bed heat manager
// answering from the host over a connection of their own, and the process's line
// streamer over the test's job folder. A test puts its job in "jobs", gives the
// metadata and checks what the board and the host ended with.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "tests/e2e/gcode_interpreter/interpreter_host.h"

namespace e2e {

class PlaybackHostTest : public InterpreterHostTest {
 protected:
  void TearDown() override {
    playback_.reset();
    streamer_.reset();
    InterpreterHostTest::TearDown();
  }

  // After StartHost: the endstops follow the motors (X on motor A, Y on motor B, Z on the
  // Z motor) and the bed is flat; the queue module named `queue` and the state of
  // `heaters` are started on the host.
  void StartPlaybackHost(const std::string& queue, const std::vector<std::string>& heaters) {
    ASSERT_NO_FATAL_FAILURE(BindEndstop("PB0", "PA0", "<=", -800));
    ASSERT_NO_FATAL_FAILURE(BindEndstop("PB1", "PA2", ">=", 800));
    ASSERT_NO_FATAL_FAILURE(BindEndstop("PB2", "PA4", "<=", -1600));
    ASSERT_NO_FATAL_FAILURE(BindFlatBedProbe());
    queue_ = queue;
    gate_ = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueue>(queue_);
    varnod::env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = Path("api.sock");
    gate_->Start(0, env);
    state_ = std::make_shared<MotionHostState>(heaters);
    ASSERT_TRUE(state_->Start(Path("api.sock")));
  }

  // The line streamer over "jobs", once the test has put its job there.
  void StartStreamer() {
    streamer_ = varnod::modules::gcode_handling::recording::StartLineStreamer(Path("jobs"));
  }

  // Services whose actions library plays through a client of the queue into the host,
  // with a PT1000 on `tool`; the playback's events are kept in `events_`. No USB drives:
  // the job lies in the test's folder, and no module of a real system is asked.
  varnod::modules::gcode_player::playback::PlaybackServices HostServices(const std::string& tool) {
    namespace gh = varnod::modules::gcode_handling;
    varnod::modules::gcode_player::playback::PlaybackServices services;
    services.MakeLib = [this, tool](const varnod::hwdata::Printer& model,
                                    std::shared_ptr<gh::services::IGCodePlayerControls> controls) {
      client_ = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueueApi>(queue_);
      gh::ActionsLibServices s;
      s.GCodeQueue = client_;
      s.HWInteractionAPI = state_;
      s.TableHeatManager = state_;
      s.HeaterSensorWD = std::make_shared<PT1000Sensors>(std::vector<std::string>{tool});
      s.Storage = &store_;
      lib_ = gh::NewActionsLibWith(model, std::move(controls), s);
      return lib_;
    };
    services.UsbMounts = [] {
      return common::Result<varnod::modules::usb_mounter::UsbMounts>(varnod::modules::usb_mounter::UsbMounts{});
    };
    services.AddEvent = [this](std::uint32_t code, const std::string& data) {
      events_.push_back(common::Sprintf("%#x %s", code, data));
      return common::Ok();
    };
    return services;
  }

  // Plays the job at `job` (under the test's folder) to its end; the exit code goes to
  // `code`, and a playback that does not end in 240 s fails the test.
  void PlayToEnd(const std::string& job, const varnod::hwdata::Printer& model,
                 const varnod::modules::gcode_player::playback::PlaybackServices& services, int& code) {
    using namespace std::chrono_literals;
    playback_ = std::make_unique<varnod::modules::gcode_player::playback::GCodePlayback>(
        Path(job), model, false, [this](int c) { exit_.set_value(c); }, services);
    playback_->FilamentUsed = std::make_shared<std::atomic<double>>(0);
    auto done = exit_.get_future();
    ASSERT_TRUE(playback_->Start());
    ASSERT_EQ(done.wait_for(240s), std::future_status::ready) << ReadText("zelto.log").substr(0, 4000);
    code = done.get();
  }

  std::string queue_;
  std::vector<std::string> events_;
  std::promise<int> exit_;
  std::shared_ptr<varnod::modules::fs_streamer::FsStreamer> streamer_;
  std::unique_ptr<varnod::modules::gcode_player::playback::GCodePlayback> playback_;
};

}  // namespace e2e
