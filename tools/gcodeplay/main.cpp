// gcodeplay: plays a job file through the printer's G-code interpreter against a
// recording printer and prints every line, request and wait it would send the motion
// host. The observable of the interpreter's behaviour, line by line.
//   gcodeplay [-state state.json] job.gcode      ("-" reads the job from standard input)
// Exit code 0 when the job played to its end, 1 when an action failed, 2 on bad use.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/flags.h"
#include "tools/gcodeplay/player.h"

int main(int argc, char** argv) {
  common::FlagSet flags("gcodeplay");
  std::string state_path;
  flags.String("state", &state_path, "", "a JSON file with the printer model, settings and printer state");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::kHelp: return 0;
    case common::FlagSet::Outcome::kError: return 2;
    default: break;
  }
  if (flags.Args().size() != 1) {
    std::cerr << "usage: gcodeplay [-state state.json] job.gcode\n";
    return 2;
  }
  auto setup = gcodeplay::SetupFromFile(state_path);
  if (!setup) {
    std::cerr << "gcodeplay: " << setup.error().Message() << "\n";
    return 2;
  }
  const std::string& job_path = flags.Args().front();
  if (job_path == "-") return gcodeplay::PlayJob(std::cin, *setup, std::cout) ? 0 : 1;
  std::ifstream job(job_path);
  if (!job) {
    std::cerr << "gcodeplay: cannot open " << job_path << "\n";
    return 2;
  }
  return gcodeplay::PlayJob(job, *setup, std::cout) ? 0 : 1;
}
