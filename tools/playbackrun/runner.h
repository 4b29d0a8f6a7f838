// The playback's developer harness: a job file played by the playback engine, as a
// print plays it, against the recording printer with scripted state (the state file of
// gcodeplay), printing the wire transcript as it happens and the exit code at the end.
//
// Each transcript line is what went to the G-code queue: "<n> line: <text>" and
// "<n> move: <move>" with the job line number the send carried (0 for the playback's
// own sends: the pause and resume routines, the end routine), "acquire: <owner>" and
// "release" for the queue's ownership, "event: <code> <data>" for the events written.
// Requests can be made on the way, as a user would while a line plays: a pause (resumed
// as soon as it took effect) and a cancel; each acts after the action playing when it
// came.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "tools/gcodeplay/player.h"

namespace playbackrun {

struct Requests {
  std::uint32_t pause_at = 0;   // the job line during which to pause; 0: none
  std::uint32_t cancel_at = 0;  // the job line during which to cancel; 0: none
};

// Plays `job_path` and writes the transcript, then "exit code: <n>"; gives the code.
int RunJob(const std::string& job_path, const gcodeplay::Setup& setup, const Requests& requests, std::ostream& out);

}  // namespace playbackrun
