// The process's line streamer for tests and tools that play a job as a print reads it:
// a real streamer whose roots are one private directory, so that only the job there is
// in reach. A print's look-ahead forks the job's reading in it.
#pragma once

#include <memory>
#include <string>

#include "server/modules/fs_streamer/module/fs_streamer.h"

namespace varnod::modules::gcode_handling::recording {

// Started as the process's streamer, on a free port; it stops being that when released.
std::shared_ptr<fs_streamer::FsStreamer> StartLineStreamer(const std::string& dir);

}  // namespace varnod::modules::gcode_handling::recording
