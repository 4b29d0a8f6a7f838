#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace varnod::modules::gcode_handling {
namespace {

// A pause that writes the record while procedures read it and a runout resume changes
// the tool: every reader sees one whole record, never a mix of two writes.
TEST(SavedPauseState, WritersAndReadersOnOtherTasksSeeWholeRecords) {
  GuardedPauseState& saved = SavedPauseState();
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      PauseState s;
      s.Layer = i;
      s.Tool = i % 2;
      s.ResumeXYZ = geometry::Point3D{double(i), double(i), double(i)};
      s.HeatersDump = services::HeatersData{{{"extruder tool_0", {double(i), double(i)}}}};
      saved.Set(std::move(s));
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) saved.Update([](PauseState& s) { s.Tool = (s.Tool + 1) % 2; });
  });
  for (int r = 0; r < 2; ++r) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const PauseState s = saved.Get();
        if (!s.ResumeXYZ) continue;
        ASSERT_EQ(s.ResumeXYZ->X, s.Layer);
        ASSERT_EQ(s.HeatersDump->Heaters.at("extruder tool_0").Target, s.Layer);
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(saved.Get().Layer, 1999);
}

}  // namespace
}  // namespace varnod::modules::gcode_handling
