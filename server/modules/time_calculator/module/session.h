// One print-time calculation: what it needs, frozen when the request arrives, and the
// replay of a job through the printer action library and the dialect parsers against a
// simulation worker instead of the printer. The library gets a private in-memory copy
// of the settings, controls that only report a cancel, and the worker as its G-code
// queue, clock and motion-host state; the real settings store is only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"
#include "server/modules/fs_streamer/models/models.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/metadata_analyzer/models/models.h"
#include "server/modules/speed_profiles/api_client/api_client.h"
#include "server/modules/time_calculator/models/models.h"
#include "server/modules/time_calculator/module/zeltor_worker.h"
#include "server/modules/time_calculator/module/zeltor_worker_pool.h"

namespace varnod::modules::time_calculator {

// (percentage 0..99, simulated seconds)
using ProgressCallback = std::function<void(int, double)>;

// What a calculation returns: seconds, an error, whether it ran to its end (the job
// ended; for a till-hit replay: before the command was found), and the messages the
// replay collected. Those are the only word of a job the printer refuses: the motion
// host turns down its moves one by one and the replay still ends without an error.
struct CalcOutcome {
  double seconds = 0;
  std::optional<common::Error> error;
  bool eof = false;
  std::vector<std::string> errors{};
  // Of the job's lines beyond the reading's: the first a print ends at (0: none) and how
  // many a print skips (TimeCalculationSessionData).
  std::uint32_t stop_line = 0;
  int skipped_lines = 0;
};

// The larger of 0 and total - start - reading - elapsed, in seconds.
double remainingCalculatedDuration(double total, double start_mark, double reading_mark,
                                   std::chrono::nanoseconds elapsed);

// What a session reaches outside itself; the defaults are the process's own.
struct SessionServices {
  ZeltorWorkerPool* Pool = nullptr;  // WorkerPool() when null
  // The playback's speed factor (1 on any failure).
  std::function<double()> PlaybackSpeedFactor;
  std::function<common::Result<metadata_analyzer::GCodeMetadata>(const std::string&)> Metadata;
  // The job path of a reading (the line streamer over HTTP).
  std::function<common::Result<std::string>(const std::string&)> ReadingPath;
  common::Clock* Clock = nullptr;
};
SessionServices DefaultSessionServices();

class TimeCalculatorSession {
 public:
  std::string Config;  // the configuration file's text; empty when it cannot be read
  material_profiles::LocalMaterialProfilesApiClient Materials;
  speed_profiles::LocalSpeedProfilesApiClient Speeds;
  hwdata::Printer Printer;
  env::Environment Env;
  std::vector<std::string> Errors;
  common::Clock::WallTime RequestedAt{};
  storage::Dump StateDump;
  bool Priority = false;
  SessionServices Services;

  CalcOutcome calculateDurationOfFile(const std::string& path, const ProgressCallback& progress,
                                      const CancelSignal& cancel);
  CalcOutcome calculateDuration(const std::string& reading, const ProgressCallback& progress,
                                const CancelSignal& cancel);
  CalcOutcome calculateDurationBeyondReadingID(const std::string& path, std::uint32_t reading_line,
                                               const ProgressCallback& progress, const CancelSignal& cancel);
  CalcOutcome calculateDurationTillHit(const CommandReachRequest& request, const ProgressCallback& progress,
                                       const CancelSignal& cancel);
  // The shared replay.
  CalcOutcome calculateDurationOfReading(const fs_streamer::ReaderCredentials& creds, const std::string& path,
                                         const CommandReachRequest* request, std::uint32_t reading_line,
                                         const ProgressCallback& progress, const CancelSignal& cancel);
};

// A session for the printer and environment: now, a dump of the settings store, the
// configuration file, snapshots of the tools' profiles.
TimeCalculatorSession NewSession(const hwdata::Printer& printer, const env::Environment& env,
                                 SessionServices services = DefaultSessionServices());

}  // namespace varnod::modules::time_calculator
