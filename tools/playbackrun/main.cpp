// playbackrun: plays a job file through the playback engine against a recording
// printer and prints the wire transcript (every send with its job line number, the
// queue's ownership, the events written) and the exit code.
//   playbackrun [-state state.json] [-pause-at N] [-cancel-at N] job.gcode
// The process exits 0 when the playback's exit code was 0, 1 for any other code, 2 on
// bad use.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "common/flags.h"
#include "tools/playbackrun/runner.h"

int main(int argc, char** argv) {
  common::FlagSet flags("playbackrun");
  std::string state_path;
  long long pause_at = 0, cancel_at = 0;
  flags.String("state", &state_path, "", "a JSON file with the printer model, settings and printer state");
  flags.Int("pause-at", &pause_at, 0, "pause while this job line plays and resume once paused");
  flags.Int("cancel-at", &cancel_at, 0, "cancel while this job line plays");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::kHelp: return 0;
    case common::FlagSet::Outcome::kError: return 2;
    default: break;
  }
  if (flags.Args().size() != 1 || pause_at < 0 || cancel_at < 0 || pause_at > UINT32_MAX || cancel_at > UINT32_MAX) {
    std::cerr << "usage: playbackrun [-state state.json] [-pause-at N] [-cancel-at N] job.gcode\n";
    return 2;
  }
  auto setup = gcodeplay::SetupFromFile(state_path);
  if (!setup) {
    std::cerr << "playbackrun: " << setup.error().Message() << "\n";
    return 2;
  }
  playbackrun::Requests requests;
  requests.pause_at = static_cast<std::uint32_t>(pause_at);
  requests.cancel_at = static_cast<std::uint32_t>(cancel_at);
  return playbackrun::RunJob(flags.Args().front(), *setup, requests, std::cout) == 0 ? 0 : 1;
}
