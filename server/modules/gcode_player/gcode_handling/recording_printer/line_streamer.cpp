/*
 * Starts a real streamer on a testing environment whose storage roots are all redirected to one
 * directory.
 */
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"

#include "server/core/env/environment.h"

namespace varnod::modules::gcode_handling::recording {

std::shared_ptr<fs_streamer::FsStreamer> StartLineStreamer(const std::string& dir) {
  env::Environment env = env::TestingEnv();
  // The roots must be set before Start is given the environment. The slash is added here, so dir
  // comes without one.
  for (std::string* root : {&env.Storage.MediaPath, &env.Storage.CompatStoragePath, &env.Storage.PersistantPath,
                            &env.Storage.TempPath, &env.Storage.ReadOnly}) {
    *root = dir + "/";
  }
  auto streamer = std::make_shared<fs_streamer::FsStreamer>();
  streamer->Start(0, env);
  return streamer;
}

}  // namespace varnod::modules::gcode_handling::recording
