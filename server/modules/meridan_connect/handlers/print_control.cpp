// Print control over the link: start a task of a print list (7) after its checks,
// pause (9), stop (10), resume (11) and bed preheat (26). Pause, stop and resume only
// forward the request; the slicer reads the outcome from the next printer state.
#include <sys/stat.h>

#include <shared_mutex>

#include "server/core/storage/storage.h"
#include "server/modules/meridan_connect/handlers/print_list_store.h"
#include "server/modules/meridan_connect/handlers/wire_names.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"
#include "server/modules/metadata_analyzer/api_client/metadata_analyzer_client.h"

namespace varnod::modules::meridan_connect {

namespace {

using protocol::Bytes;
using protocol::ByteView;
using protocol::ResultCode;

// A flag that cannot be read counts as false, so a storage failure leaves a check switched off and
// does not stop the print.
bool StoredFlag(common::Result<bool> value) { return value && *value; }

// Repeats the request's protocol, command and subcommand with an empty payload; there is no room
// in it for a result code.
Bytes BareHeader(const protocol::PacketHeader& h) {
  return protocol::makePacket(h.Protocol, h.Command, h.Subcommand, {});
}

Bytes Result(const protocol::PacketHeader& h, ResultCode code) { return protocol::makeIPCResultResponse(h, code); }

// Whether the motion host's filament sensor of `tool` says it holds no material; a tool
// without a sensor, or a status of another shape, counts as loaded.
bool sensorReportsNoMaterial(const MeridanConnect& m, const std::optional<common::Json>& states, int tool) {
  // Each step that cannot find a boolean has_filament gives false, so only an explicit false from
  // the sensor can block a start.
  const auto [section, ok] = m.env.Printer.GetFilamentControlSectionForTool(tool);
  if (!ok || !states || !states->is_object()) return false;
  const auto it = states->find(section);
  if (it == states->end() || !it->is_object()) return false;
  const auto has = it->find("has_filament");
  if (has == it->end() || !has->is_boolean()) return false;
  return !has->get<bool>();
}

// The tools a job prints with: 3 means tool 0 alone, 4 means tool 1 alone, and any other value,
// unknown ones included, means both.
std::vector<int> JobTools(std::int64_t active_nozzles, bool inverted) {
  std::vector<int> tools;
  if (active_nozzles == 3) {
    tools = {0};
  } else if (active_nozzles == 4) {
    tools = {1};
  } else {
    tools = {0, 1};
  }
  // Inverted toolheads swap a single tool: 4 gives tool 1, which becomes 1 - 1 = 0. A job on both
  // tools is the same either way.
  if (tools.size() == 1 && inverted) tools[0] = 1 - tools[0];
  return tools;
}

bool Contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Checks the job's own tools first and then, with hot swap on, the tool the job does not use. Only
// tools whose encoder flag is set in storage are looked at, so an unwatched empty tool does not
// stop the start.
ResultCode filamentPresenceResult(MeridanConnect& m, const metadata_analyzer::MeridanMetadata& meta) {
  storage::Storage& store = storage::SharedStorage();
  const bool inverted = StoredFlag(store.GetToolhead0InvertedState());
  const bool hot_swap = StoredFlag(store.GetHotswapState());
  const std::vector<int> job = JobTools(meta.ActiveNozzles.value, inverted);
  // Hot swap widens the set to both tools because the spare must hold material too; the job list
  // stays as it is, so the loops below can tell the two apart.
  const std::vector<int> candidates = hot_swap ? std::vector<int>{0, 1} : job;
  std::vector<int> watched;
  for (int tool : candidates) {
    if (StoredFlag(store.GetEncoderUsedInFrsState(tool))) watched.push_back(tool);
  }
  // With nothing to watch the answer is already known, so the hardware module is not asked.
  if (watched.empty()) return ResultCode::kDone;
  std::optional<common::Json> states;
  if (m.ensureHwInteractionClient()) {
    // If the client is unavailable, states stays empty, each sensor then counts as loaded and the
    // result is kDone.
    states = m.hwInteractionClient.get().GetImmediateZeltoState();
  } else {
    m.log.Printf("hw-interaction module is not available");
  }
  // Tools are taken in job order, so when both are empty the code for tool 0 is returned.
  for (int tool : job) {
    if (!Contains(watched, tool) || !sensorReportsNoMaterial(m, states, tool)) continue;
    m.log.Printf("no material in tool %d", tool);
    return tool == 1 ? ResultCode::kNoMaterialTool1 : ResultCode::kNoMaterialTool0;
  }
  if (!hot_swap) return ResultCode::kDone;
  for (int tool : watched) {
    // Job tools were judged above; only the spare is left. A job on {0, 1} has no spare, so this
    // loop then finds nothing.
    if (Contains(job, tool) || !sensorReportsNoMaterial(m, states, tool)) continue;
    m.log.Printf("no material in tool %d for hot swap", tool);
    return ResultCode::kNoMaterialSpareTool;
  }
  return ResultCode::kDone;
}

// Goes from the cheapest check to the dearest: the file on disk, then its analysis, then the
// sensors. The first failure decides the code, and kDone means the start may proceed.
ResultCode validateTaskStart(MeridanConnect& m, const printlist::Task& task) {
  struct stat st{};
  if (::stat(task.task_path.c_str(), &st) != 0) {
    m.log.Printf("cannot start task %q: the task file %q is not ready: %v", task.uid, task.task_path,
                 std::string(std::strerror(errno)));
    return ResultCode::kTaskFileMissing;
  }
  // stat follows links, so a link to a regular file passes while a directory or a device is
  // refused.
  if (!S_ISREG(st.st_mode)) {
    m.log.Printf("cannot start task %q: the task path %q is not a regular file", task.uid,
                 task.task_path);
    return ResultCode::kTaskPathInvalid;
  }
  if (m.metadataAnalyzerClient.port() == 0) m.metadataAnalyzerClient.setPort(m.resolveModule("metadata-analyzer"));
  common::Result<metadata_analyzer::GCodeMetadata> meta = m.metadataAnalyzerClient.get().AnalyzeFile(task.task_path);
  if (!meta) {
    // The start goes ahead: the analysis only guards against what it can see.
    m.log.Printf("cannot analyze the task file %q: %v", task.task_path, meta.error());
    // Looks the port up afresh for the next start, in case the module has moved; this start is not
    // retried. A lookup that gives 0 is repeated at the top of the next check.
    m.metadataAnalyzerClient.setPort(m.resolveModule("metadata-analyzer"));
    return ResultCode::kDone;
  }
  // A file without the Meridan block offers neither a completeness mark nor a nozzle choice, so
  // the checks end here.
  if (!meta->Meridan) return ResultCode::kDone;
  if (!meta->Meridan->IsComplete) {
    m.log.Printf("cannot start task %q: the task file %q is incomplete", task.uid, task.task_path);
    // An incomplete file gets the same code as an absent one; only the log tells them apart.
    return ResultCode::kTaskFileMissing;
  }
  return filamentPresenceResult(m, *meta->Meridan);
}

// The order of the checks sets which code the slicer sees: an unready printer hides an unknown
// task, and an unknown task hides an unavailable player. Nothing is recorded on the link until the
// player has accepted the start.
ResultCode startPrintListTask(MeridanConnect& m, const protocol::GUID& g) {
  if (!m.isReadyForPrint()) {
    m.log.Printf("cannot start task: printer is not ready for print");
    return ResultCode::kNotReadyForPrint;
  }
  const std::optional<std::pair<std::string, printlist::Task>> found = PrintListStore(m).findTaskByGUID(g);
  if (!found) return ResultCode::kTaskNotFound;
  // Both names refer into found, which therefore has to live until the function ends.
  const auto& [list_id, task] = *found;
  if (!m.ensureGCodePlayerClient()) return ResultCode::kModuleUnavailable;
  if (TrimBlanks(task.task_path).empty()) {
    m.log.Printf("cannot start task %q with empty path", task.uid);
    return ResultCode::kTaskPathInvalid;
  }
  if (const ResultCode checked = validateTaskStart(m, task); checked != ResultCode::kDone) return checked;
  if (const common::Status started = m.gcodePlayerClient.get().StartFromPrintlist(list_id, task); !started) {
    m.log.Printf("failed to start gcode playback for task %q path %q: %v", task.uid, task.task_path,
                 started.error());
    return ResultCode::kOperationFailed;
  }
  m.activePrintListID = list_id;
  {
    // The lock covers just this write, so the log call below runs without holding stateMu.
    std::unique_lock lock(m.stateMu);
    m.currentPlaybackTaskPath = task.task_path;
  }
  m.log.Printf("started gcode playback for task %q path %q", task.uid, task.task_path);
  return ResultCode::kDone;
}

// Command 1 asks for preheat on and 0 for off; higher values are refused before any module is
// contacted.
ResultCode managePreheat(MeridanConnect& m, std::uint16_t command) {
  if (command > 1) {
    m.log.Printf("unsupported preheat command %d", static_cast<int>(command));
    return ResultCode::kBadArgument;
  }
  if (command == 0) {
    // Only switching off is refused while a job plays, is paused or busy, or a service is active.
    // Switching on skips this check.
    const gcode_player::Status live = m.getGCodePlayerStatus();
    if (live.is_playing || live.is_paused || live.is_busy || m.cachedRuntimeState().serviceActive) {
      return ResultCode::kBusy;
    }
  }
  if (!m.ensureServicesClient()) {
    m.log.Printf("services module is not available");
    return ResultCode::kModuleUnavailable;
  }
  const MeridanConnect::Temperatures temps = m.getPrinterTemperatures();
  if (!temps.ok) return ResultCode::kModuleUnavailable;
  // One procedure serves both directions, so starting it when the wanted state already holds would
  // flip the preheat the wrong way. With preheat on, command 1 compares true with true and returns
  // without a start; command 0 goes on.
  if (storage::SharedStorage().PreheatIsOn(temps.bedHasTarget) == (command == 1)) return ResultCode::kDone;
  if (const auto started = m.servicesClient.get().StartServiceBySpecialID("preheat"); !started) {
    m.log.Printf("failed to toggle preheat service: %v", started.error());
    return ResultCode::kOperationFailed;
  }
  return ResultCode::kDone;
}

}  // namespace

// TRY returns a parse error to the caller at once, so a malformed packet is neither logged here
// nor acted on.
common::Result<Bytes> MeridanConnect::handlePrintListStartTask(ByteView packet) {
  const protocol::GUIDRequest req = TRY(protocol::parseGUIDRequest(packet));
  log.Request("PrintListStartTask", req, packet);
  return Result(req.Header, startPrintListTask(*this, req.Guid));
}

// A player that is unavailable or refuses is only logged; the reply is the same as after a
// success.
common::Result<Bytes> MeridanConnect::handlePause(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("Pause", protocol::EmptyRequest{h}, packet);
  if (ensureGCodePlayerClient()) {
    if (const common::Status st = gcodePlayerClient.get().SendPause(); !st) {
      log.Printf("failed to pause gcode playback: %v", st.error());
    }
  }
  return BareHeader(h);
}

common::Result<Bytes> MeridanConnect::handleStop(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("Stop", protocol::EmptyRequest{h}, packet);
  if (ensureGCodePlayerClient()) {
    if (const common::Status st = gcodePlayerClient.get().SendCancel(); !st) {
      log.Printf("failed to cancel gcode playback: %v", st.error());
    } else {
      // The path is forgotten only once the player has accepted the cancel. After a failed one the
      // job may still be running, so its path is kept.
      std::unique_lock lock(stateMu);
      currentPlaybackTaskPath.clear();
    }
  }
  return BareHeader(h);
}

common::Result<Bytes> MeridanConnect::handleResume(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("Resume", protocol::EmptyRequest{h}, packet);
  if (ensureGCodePlayerClient()) {
    if (const common::Status st = gcodePlayerClient.get().SendResume(); !st) {
      log.Printf("failed to resume gcode playback: %v", st.error());
    }
  }
  return BareHeader(h);
}

common::Result<Bytes> MeridanConnect::handleManagePreheat(ByteView packet) {
  const protocol::ManagePreheatRequest req = TRY(protocol::parseManagePreheatRequest(packet));
  log.Request("ManagePreheat", req, packet);
  return Result(req.Header, managePreheat(*this, static_cast<std::uint16_t>(req.Command)));
}

}  // namespace varnod::modules::meridan_connect
