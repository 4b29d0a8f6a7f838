// The library's shared parts under other tasks while a job plays: the playback's
// handlers change the speed factor and read the waiting time and the filament used.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

class ActionsConcurrencyTest : public recording::LibTest {};

TEST_F(ActionsConcurrencyTest, StatusReadersAndParameterChangesDuringMoves) {
  lib->FilamentUsed = std::make_shared<std::atomic<double>>(0);
  lib->PositionTracker.SetRelative('E', true);
  std::atomic<bool> stop{false};
  std::thread status([&] {
    while (!stop.load()) {
      (void)lib->GetTimePenalty();
      (void)lib->FilamentUsed->load();
      lib->SpeedFactor->store(lib->SpeedFactor->load() == 1 ? 1.2 : 1);
    }
  });
  for (int i = 0; i < 500; ++i) {
    const GCode g = CommandToGcodeForActions("G1 X1 E0.1 F1200");
    ASSERT_TRUE(lib->PlayMovement(g, g.Command));
    lib->StartTimePenalty();
    lib->StopTimePenalty();
  }
  stop = true;
  status.join();
  EXPECT_NEAR(lib->FilamentUsed->load(), 50, 1e-9);
}

}  // namespace
}  // namespace varnod::modules::gcode_handling
