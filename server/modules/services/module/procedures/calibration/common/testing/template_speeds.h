// Plays a template job through the slicer dialect as the playback plays it, on the
// recording printer, with the dialect fixture's user speeds (perimeter 120 mm/s), and
// gives the feed rate of every printing move that reached the printer, by layer: what
// the template prints at, whatever the user's line speeds say.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"

namespace varnod::modules::services::calibration::testing {

class TemplateSpeedsTest : public gcode_handling::mrdq::testing::MrdqParserTest {
 protected:
  // Layer (from its marker) -> the feed rates (mm/min) of the moves that extrude while
  // they move in X or Y. The job is played from its line-type table on; the start
  // block's heating, homing and tool selection and the end are left out (the recording
  // printer does not heat in earnest or home), and so is the minimum layer time, which
  // adds no printing move.
  std::map<long, std::vector<double>> PrintingFeedrates(std::string_view job) {
    static const std::set<std::string> kSkipped = {"M104", "M109", "M140", "M190", "G28", "T10", "T11", "M2"};
    mrdq->DisableMinLayerTime = true;
    std::map<long, std::vector<double>> out;
    long layer = -1;
    bool started = false;
    for (std::size_t at = 0; at < job.size();) {
      const std::size_t lf = job.find('\n', at);
      std::string_view line = job.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
      at = lf == std::string_view::npos ? job.size() : lf + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      started = started || line.starts_with("M1109");
      if (!started || line.empty() || line.front() == ';') continue;
      const gcode_handling::GCode code = gcode_handling::CommandToGcode(line);
      if (kSkipped.contains(code.Command)) continue;
      if (code.Command == "M532" && code.Param("L") != nullptr) layer = std::strtol(code.Param("L")->c_str(), nullptr, 10);
      for (const std::string& e : Play({line})) {
        if (!e.starts_with("move: G1 ") || e.find(" E") == std::string::npos) continue;
        if (e.find(" X") == std::string::npos && e.find(" Y") == std::string::npos) continue;
        const std::size_t f = e.find(" F");
        if (f != std::string::npos) out[layer].push_back(std::strtod(e.c_str() + f + 2, nullptr));
      }
      EXPECT_TRUE(last) << line << ": " << last.error().Message();
    }
    return out;
  }
};

}  // namespace varnod::modules::services::calibration::testing
