// The printer's runtime picture: refreshed every 500 ms from the other modules into a
// cache, from which the printer-state reply is built without asking anyone.
#include <algorithm>
#include <cstring>

#include "server/core/requests/generic_request.h"
#include "server/core/storage/storage.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"
#include "server/modules/table_heat_manager/api_client/table_heat_manager_api_client.h"

namespace varnod::modules::meridan_connect {

// Each refresh first asks the other modules one after another, then publishes the collected values
// in a single step under stateMu. A module that cannot be reached or answers with an error gives
// defaults or the previously cached values, and the refresh carries on. Replies take a copy of
// that cache, reduce it to a state, detail and flags triple and write it at fixed offsets in a
// zeroed buffer. The remaining time is the one reply value kept elsewhere: refreshTimeEstimate
// feeds it and stateTimeLeft reads it under its own lock.
std::string trimmedText(std::string_view s);
std::string lastPathElement(std::string_view path);

namespace {

using protocol::Bytes;

constexpr std::size_t kStateReplySize = 387;
// The name starts at byte 20, so 255 bytes end at byte 274 and byte 275 stays zero as the
// terminator.
constexpr std::size_t kStateNameSize = 255;
constexpr char kPlayingWithoutName[] = "printing.mrdq";
// Compared byte for byte with notification titles, so a title reworded where it is posted must be
// changed here too, or detail 7 is no longer reported.
constexpr const char* kPrintOutcomeTitles[] = {"Печать завершена", "Печать остановлена", "Печать завершена с ошибкой"};

// Shifting fixes the order as least significant byte first whatever the host uses: 387 becomes 83
// 01 00 00. There is no bounds check, so the caller must leave four bytes from `at`.
void PutU32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutFloat(Bytes& b, std::size_t at, float v) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  PutU32(b, at, bits);
}

}  // namespace

// An unknown total (zero or negative) gives 0 instead of a division by zero. The clamp covers a
// current line past the total: 9 of 4 would be 225 and is reported as 100.
float playbackProgress(std::uint32_t current, int total) {
  if (total <= 0) return 0;
  const double percent = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  return static_cast<float>(std::clamp(percent, 0.0, 100.0));
}

// State, detail and flags of the reply, before the updating and print-done overrides.
struct StateTriple {
  std::uint32_t state = 0, detail = 0, flags = 0;
};

// The pause is tested first because a paused job still has its reading id and would otherwise
// count as state 1. A non-blank reading id alone is enough for state 1, even when the player is
// neither playing nor busy.
StateTriple meridanStateFromPlayback(const gcode_player::Status& status, bool ready) {
  if (status.is_paused) return {2, 8, 0};
  if (status.is_playing || status.is_busy || !trimmedText(status.reading_id).empty()) return {1, 6, 0};
  return {3, 4, ready ? 1u : 0u};
}

// A running procedure outranks playback, so a printer that is also playing still reports 4, 5, 0.
StateTriple meridanState(const gcode_player::Status& status, bool serviceActive, bool ready) {
  if (serviceActive) return {4, 5, 0};
  return meridanStateFromPlayback(status, ready);
}

// Port 0 stands for "not resolved yet". The lookup is repeated on each call until it succeeds, so
// a module that starts late is picked up by a later refresh.
bool MeridanConnect::ensureGCodePlayerClient() {
  if (gcodePlayerClient.port() == 0) gcodePlayerClient.setPort(resolveModule("gcode-player"));
  return gcodePlayerClient.port() != 0;
}

bool MeridanConnect::ensureHwInteractionClient() {
  if (hwInteractionClient.port() == 0) hwInteractionClient.setPort(resolveModule("hw-interaction-module"));
  return hwInteractionClient.port() != 0;
}

bool MeridanConnect::ensureServicesClient() {
  if (servicesClient.port() == 0) servicesClient.setPort(resolveModule("services"));
  return servicesClient.port() != 0;
}

// The caller cannot tell a failure from an answer: both failure paths return a default Status,
// which the refresh caches in place of the last one.
gcode_player::Status MeridanConnect::getGCodePlayerStatus() {
  if (!ensureGCodePlayerClient()) {
    log.Printf("gcode-player module is not available");
    return {};
  }
  auto status = gcodePlayerClient.get().GetStatus();
  if (!status) {
    log.Printf("failed to get gcode-player status: %v", status.error());
    return {};
  }
  return std::move(*status);
}

// The path and line count are looked up once per reading and then carried over from the cache; the
// current line is asked for on each refresh. A blank reading id returns an empty state, which
// clears the previous job.
playbackRuntimeState MeridanConnect::getPlaybackRuntimeState(const gcode_player::Status& status) {
  if (trimmedText(status.reading_id).empty()) return {};
  playbackRuntimeState runtime;
  {
    // The lock covers just the copy. Holding it through the calls below would make the exclusive
    // lock of a writer wait for other modules.
    std::shared_lock lock(stateMu);
    runtime = cachedPlaybackRuntime;
  }
  if (runtime.ReadingID != status.reading_id || runtime.TaskPath.empty()) {
    auto path = fsStreamerClient.get().GetFilePath(status.reading_id);
    if (!path) {
      log.Printf("failed to get playback file path for reading %q: %v", status.reading_id, path.error());
      // The module may have come back on another port, so it is resolved again for the next
      // refresh. The state returned here has an empty TaskPath, which makes that refresh repeat
      // the path lookup.
      fsStreamerClient.setPort(resolveModule("fs-streamer"));
      playbackRuntimeState onlyID;
      onlyID.ReadingID = status.reading_id;
      return onlyID;
    }
    runtime = playbackRuntimeState{status.reading_id, *path, status.displayed_task_name, 0, 0, 0};
    if (trimmedText(runtime.TaskName).empty()) runtime.TaskName = lastPathElement(runtime.TaskPath);
  } else if (!trimmedText(status.displayed_task_name).empty()) {
    // The displayed name may change during a reading; a blank one keeps the name found earlier.
    runtime.TaskName = status.displayed_task_name;
  }
  // Zero means the line count is not known yet. Analysis is retried on later refreshes until it
  // gives at least 1, and progress stays 0 meanwhile.
  if (runtime.TotalLines < 1) {
    auto metadata = metadataAnalyzerClient.get().AnalyzeFile(runtime.TaskPath);
    if (!metadata) {
      log.Printf("failed to get playback metadata for %q: %v", runtime.TaskPath, metadata.error());
      metadataAnalyzerClient.setPort(resolveModule("metadata-analyzer"));
    } else {
      runtime.TotalLines = static_cast<int>(metadata->LinesTotal);
    }
  }
  auto line = fsStreamerClient.get().GetCurrentLine(status.reading_id);
  // On failure the line and progress of the previous refresh are kept, so the reported percentage
  // does not drop to 0.
  if (!line) {
    log.Printf("failed to get current line for reading %q: %v", status.reading_id, line.error());
    fsStreamerClient.setPort(resolveModule("fs-streamer"));
  } else {
    runtime.CurrentLine = *line;
    runtime.Progress = playbackProgress(runtime.CurrentLine, runtime.TotalLines);
  }
  return runtime;
}

// With `ok` false the temperatures are all 0; the refresh stores those zeros but leaves
// preheatEnabled as it was.
MeridanConnect::Temperatures MeridanConnect::getPrinterTemperatures() {
  Temperatures out;
  if (!ensureHwInteractionClient()) {
    log.Printf("hw-interaction module is not available");
    return out;
  }
  auto heaters = hwInteractionClient.get().GetHeatersState();
  if (!heaters) {
    log.Printf("failed to get heaters state: %v", heaters.error());
    return out;
  }
  auto temperatureOf = [&](const std::string& name) -> float {
    if (name.empty()) return 0;
    auto it = heaters->Heaters.find(name);
    return it == heaters->Heaters.end() ? 0.0f : static_cast<float>(it->second.Temperature);
  };
  const auto tools = env.Printer.GetAllTools();
  if (!tools.empty() && tools[0]) out.values.T1 = temperatureOf(tools[0]->GetSectionName());
  if (tools.size() >= 2 && tools[1]) out.values.T2 = temperatureOf(tools[1]->GetSectionName());
  out.values.Chamber = temperatureOf("heater_generic chamber");
  // The table module's own reading is preferred for the bed; the plain heater_bed value is the
  // fallback when it does not answer.
  table_heat_manager::TableHeatManagerApiClient table(resolveModule("table-heat-manager"));
  if (auto state = table.GetState()) {
    out.values.Bed = static_cast<float>(state->VisualTemperature);
  } else {
    out.values.Bed = temperatureOf("heater_bed");
  }
  auto bed = heaters->Heaters.find("heater_bed");
  out.bedHasTarget = bed != heaters->Heaters.end() && bed->second.Target != 0;
  out.ok = true;
  return out;
}

bool MeridanConnect::getServiceActive() {
  if (!ensureServicesClient()) return false;
  // The route answers only while a procedure runs.
  return static_cast<bool>(servicesClient.get().GetCurrentChangeId());
}

bool MeridanConnect::hasUnresolvedPrintDoneNotification() {
  auto list = notificationManagerClient.get().GetNotifyList();
  if (!list) {
    log.Printf("failed to get notifications: %v", list.error());
    return false;
  }
  for (const auto& n : *list) {
    for (const char* title : kPrintOutcomeTitles) {
      if (n.Title == title) return true;
    }
  }
  return false;
}

void MeridanConnect::refreshRuntimeState() {
  const gcode_player::Status status = getGCodePlayerStatus();
  refreshTimeEstimate(status);
  playbackRuntimeState runtime = getPlaybackRuntimeState(status);
  const Temperatures temperatures = getPrinterTemperatures();
  const bool serviceActive = getServiceActive();
  bool printDone = false;
  // The notifications matter just for the idle state, so they are not requested while a job or a
  // procedure is active, and false is cached instead.
  if (!status.is_playing && !status.is_paused && !status.is_busy && trimmedText(status.reading_id).empty() &&
      !serviceActive) {
    printDone = hasUnresolvedPrintDoneNotification();
  }
  std::unique_lock lock(stateMu);
  cachedPlaybackStatus = status;
  // Must stay ahead of the next line, which moves `runtime` away together with its path.
  currentPlaybackTaskPath = runtime.TaskPath;
  cachedPlaybackRuntime = std::move(runtime);
  cachedTemperatures = temperatures.values;
  cachedServiceActive = serviceActive;
  cachedPrintDone = printDone;
  if (temperatures.ok) preheatEnabled = temperatures.bedHasTarget;
}

void MeridanConnect::refreshRuntimeStateLoop() {
  everyPeriod(std::chrono::milliseconds(500), [this] { refreshRuntimeState(); });
}

MeridanConnect::CachedState MeridanConnect::cachedRuntimeState() const {
  CachedState out;
  bool ready = false;
  {
    std::shared_lock lock(stateMu);
    out.status = cachedPlaybackStatus;
    out.runtime = cachedPlaybackRuntime;
    out.temperatures = cachedTemperatures;
    out.preheatEnabled = preheatEnabled;
    out.serviceActive = cachedServiceActive;
    ready = readyForPrint;
  }
  auto permanent = storage::SharedStorage().GetMerconnReady();
  // Either the flag in memory or the stored permanent switch makes the printer ready; a failed
  // read of the store counts as off.
  out.ready = ready || (permanent && *permanent);
  return out;
}

Bytes MeridanConnect::makePrinterStateResponse(std::uint8_t protocolByte) {
  const CachedState cached = cachedRuntimeState();
  bool isUpdating = false;
  bool printDone = false;
  {
    std::shared_lock lock(stateMu);
    isUpdating = updating;
    printDone = cachedPrintDone;
  }
  const std::int32_t timeLeft = stateTimeLeft(cached.status, cached.runtime.Progress);

  StateTriple s = meridanState(cached.status, cached.serviceActive, cached.ready);
  // Replaces even a running print. State 4 also keeps the two idle adjustments below from
  // applying.
  if (isUpdating) s = {4, 10, 0};
  // A pending outcome withdraws readiness: an idle, ready printer goes from 3, 4, 1 to 3, 7, 0.
  // The preheat bit is added afterwards and is not affected.
  if (s.state == 3 && printDone) {
    s.detail = 7;
    s.flags &= ~1u;
  }
  if (s.state == 3 && cached.preheatEnabled) s.flags |= 2u;

  Bytes out(kStateReplySize, 0);
  out[0] = protocolByte;
  out[1] = 2;
  out[2] = static_cast<std::uint8_t>(protocol::Command::kGetPrinterState);
  out[6] = static_cast<std::uint8_t>(kStateReplySize & 0xff);
  out[7] = static_cast<std::uint8_t>(kStateReplySize >> 8);
  PutU32(out, 8, s.state);
  PutU32(out, 12, s.detail);
  PutU32(out, 16, s.flags);
  std::string name = cached.runtime.TaskName;
  if (name.empty() && cached.status.is_playing) name = kPlayingWithoutName;
  std::memcpy(out.data() + 20, name.data(), std::min(name.size(), kStateNameSize));
  PutFloat(out, 279, cached.runtime.Progress);
  // An unknown time of -1 goes out as 0xFFFFFFFF, which a reader must take as signed. Outside
  // states 1 and 2 the field is 0.
  PutU32(out, 291, s.state == 1 || s.state == 2 ? static_cast<std::uint32_t>(timeLeft) : 0);
  PutFloat(out, 299, cached.temperatures.T1);
  PutFloat(out, 303, cached.temperatures.T2);
  PutFloat(out, 307, cached.temperatures.Chamber);
  PutFloat(out, 311, cached.temperatures.Bed);
  return out;
}

common::Result<Bytes> MeridanConnect::handleGetPrinterState(protocol::ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("GetPrinterState", protocol::EmptyRequest{h}, packet);
  // Just the low byte of the protocol number is echoed: 0x0102 gives 0x02.
  return makePrinterStateResponse(static_cast<std::uint8_t>(h.Protocol & 0xff));
}

}  // namespace varnod::modules::meridan_connect
