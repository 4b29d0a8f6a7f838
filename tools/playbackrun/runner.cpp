/*
 * Copies the job into a temporary directory, plays the copy against a recording printer and
 * returns the code the playback hands to its exit callback. The services given to the playback
 * wrap the printer's queue so that each entry is written to the output stream, and the same hook
 * fires the pause and cancel requests. Queue entries and events share one mutex. A failure to make
 * the directory or copy the job returns 500 before any playback exists.
 */
#include "tools/playbackrun/runner.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>

#include "common/clock.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "server/modules/metadata_analyzer/module/header_tags.h"
#include "server/modules/gcode_player/module/playback/testing/transcript_queue.h"

namespace playbackrun {

namespace gh = varnod::modules::gcode_handling;
namespace pb = varnod::modules::gcode_player::playback;

namespace {

namespace ma = varnod::modules::metadata_analyzer;

// The job's head as the analyzer reads it, up to the first move: whether it is a
// job of the maker's slicer and what its header says. The harness has no file
// modules for the checksum and the cache.
common::Result<ma::GCodeMetadata> ReadHeader(const std::string& path) {
  // A file that cannot be opened gives default metadata rather than an error, since the loop then
  // never runs. Reading stops at the first G0 or G1, so header comments after a move are not seen.
  ma::GCodeMetadata m;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::string command = gh::ExtractCommand(line);
    if (command == "G0" || command == "G1") break;
    if (line.starts_with(";MERIDANX2")) m.Provider = ma::kProviderMeridan;
    ma::parseMeridanMetadataLine(line, m);
  }
  return m;
}

}  // namespace

int RunJob(const std::string& job_path, const gcodeplay::Setup& setup, const Requests& requests, std::ostream& out) {
  // The job is read through a line streamer of its own, rooted in a private copy.
  char tmpl[] = "/tmp/playbackrun-XXXXXX";
  // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
  // string literal.
  if (::mkdtemp(tmpl) == nullptr) {
    out << "error: cannot make a private directory\n";
    return 500;
  }
  const std::string dir = tmpl;
  // Only the file name is kept: "a/b/job.gcode" becomes "job.gcode" directly under the private
  // directory.
  const std::string job = dir + "/" + std::filesystem::path(job_path).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(job_path, job, ec);
  if (ec) {
    out << "error: cannot read " << job_path << ": " << ec.message() << "\n";
    std::filesystem::remove_all(dir);
    return 500;
  }
  // Declared outside the block so that it outlives the streamer, printer and playback, which are
  // all destroyed before their directory is removed.
  int code = 0;
  {
    auto streamer = gh::recording::StartLineStreamer(dir);
    gh::recording::RecordingPrinter printer(setup.state);
    varnod::storage::Storage store;
    store.LoadFromDump(setup.settings);
    // A fixed start of 438,000 hours (24 * 365 * 50) keeps the run independent of the real date.
    common::FakeClock clock{common::FakeClock::WallTime(std::chrono::hours(24 * 365 * 50)), /*auto_advance=*/true};
    common::FakeClock tracker_clock;
    std::mutex out_mu;
    std::shared_ptr<pb::testing::TranscriptQueue> queue;
    std::unique_ptr<pb::GCodePlayback> playback;
    std::atomic<bool> paused_once{false}, cancelled{false};
    std::thread resumer;

    pb::PlaybackServices services;
    services.MakeLib = [&](const varnod::hwdata::Printer& model,
                           std::shared_ptr<gh::services::IGCodePlayerControls> controls) {
      gh::ActionsLibServices s = printer.Services(&store, &clock, !setup.moves_as_lines);
      // The wrapper takes the printer's own queue and then replaces it in the services, which must
      // happen before the library is built from them.
      queue = std::make_shared<pb::testing::TranscriptQueue>(s.GCodeQueue);
      queue->Sink = [&](const std::string& e) {
        std::lock_guard lock(out_mu);
        out << e << "\n";
      };
      queue->OnLine = [&](std::uint32_t line) {
        // The exchange lets each request fire once, even if the same line is reported again. With
        // both requests on one line, the cancel is made first.
        if (line == requests.cancel_at && !cancelled.exchange(true)) playback->Cancel();
        if (line == requests.pause_at && !paused_once.exchange(true)) {
          playback->Pause();
          // The wait needs its own thread: the pause takes effect only after the current action,
          // and blocking in this hook would hold that action up.
          resumer = std::thread([&] {
            while (!playback->IsPaused()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            playback->Resume();
          });
        }
      };
      s.GCodeQueue = queue;
      return std::shared_ptr<gh::ActionsLib>(gh::NewActionsLibWith(model, std::move(controls), std::move(s)));
    };
    services.Metadata = [](const std::string& path) { return ReadHeader(path); };
    services.AddEvent = [&](std::uint32_t event, const std::string& data) {
      std::lock_guard lock(out_mu);
      out << common::Sprintf("event: %#x %s", event, data) << "\n";
      return common::Ok();
    };
    services.TrackerClock = &tracker_clock;
    std::promise<int> exit;
    playback = std::make_unique<pb::GCodePlayback>(job, setup.printer, false, [&](int c) { exit.set_value(c); },
                                                   services);
    if (auto st = playback->Start(); !st) {
      std::lock_guard lock(out_mu);
      out << "error: " << st.error().Message() << "\n";
    }
    // Blocks until the exit callback has run, also after a failed start. The promise accepts one
    // value, so the callback must come exactly once.
    code = exit.get_future().get();
    playback.reset();
    if (resumer.joinable()) resumer.join();
  }
  std::filesystem::remove_all(dir);
  out << "exit code: " << code << "\n";
  return code;
}

}  // namespace playbackrun
