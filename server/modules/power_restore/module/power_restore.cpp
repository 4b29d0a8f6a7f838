#include "server/modules/power_restore/module/power_restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/power_restore/models/job_reference.h"
#include "server/modules/power_restore/models/lift_record.h"
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"

namespace varnod::modules::power_restore {

namespace {

namespace fs = std::filesystem;
namespace rs = gcode_player::recovery;
using webengine::Docs;
using common::Json;

constexpr char kNoPowerlossPath[] = "No registered callback for path 'powerloss/get_dump'";

common::Error Plain(std::string text) { return common::Error(kDumpError, std::move(text)); }

void Refuse(webengine::Context& c, const common::Error& err) {
  c.Error(requests::RequestError{400, err.Message(), {}, nullptr}.ToError());
}

// The text of a reply's "error" member: its "message" when that is a text, otherwise
// the member itself (a failed send of the connection arrives so).
std::string ErrorText(const Json& member) {
  if (member.is_object()) {
    auto it = member.find("message");
    if (it != member.end() && it->is_string()) return it->get<std::string>();
  }
  return member.is_string() ? member.get<std::string>() : member.dump();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

// What stat says of a path: a file, a directory, or the error naming the path.
enum class Kind { kFile, kDirectory };
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

common::Result<Kind> Examine(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::Fail(common::Errorf("stat %s: %s", path, std::strerror(errno)));
  return S_ISDIR(st.st_mode) ? Kind::kDirectory : Kind::kFile;
}

}  // namespace

bool IsMrdqPath(const std::string& path) {
  const auto b = path.find_first_not_of(" \t\n\v\f\r");
  if (b == std::string::npos) return false;
  const auto e = path.find_last_not_of(" \t\n\v\f\r");
  const std::string p = Lower(path.substr(b, e - b + 1));
  return p.size() >= 5 && p.ends_with(".mrdq");
}

gcode_player::RecoveryPlan PlanOf(const rs::RecoveryState& scan, const std::string& mode, std::int64_t layer) {
  gcode_player::RecoveryPlan plan;
  plan.Mode = mode;
  plan.StartLine = scan.StartLine;
  plan.Layer = layer;
  plan.LayerZ = scan.LayerZ;
  plan.Position = {scan.X, scan.Y, scan.Z, scan.E};
  plan.ToolTemperatures = scan.ToolTemperatures;
  plan.BedTemperature = scan.BedTemperature;
  plan.ChamberTemperature = scan.ChamberTemperature;
  plan.CurrentTool = scan.CurrentTool;
  plan.MrdqLineType = scan.LineType;
  plan.AbsoluteXYZ = scan.AbsoluteXYZ;
  plan.AbsoluteE = scan.AbsoluteE;
  plan.FanSpeed = scan.FanSpeed;
  plan.SpeedFactor = scan.SpeedFactor;
  return plan;
}

std::vector<std::string> CandidatesOnMounts(const std::string& job_path, const usb_mounter::UsbMounts& mounts) {
  const fs::path job = fs::path(job_path).lexically_normal();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& m : mounts.mounts) {
    if (m.mountpoint.empty()) continue;
    fs::path point = fs::path(m.mountpoint).lexically_normal();
    // "/media/usb2/" names the same mount as "/media/usb2".
    if (!point.has_filename() && point.has_parent_path()) point = point.parent_path();
    if (job.is_absolute() != point.is_absolute()) continue;
    const fs::path rel = job.lexically_relative(point.parent_path());
    const std::string text = rel.generic_string();
    if (text.empty() || text == "." || text == ".." || text.starts_with("../")) continue;
    // The first element is the partition the job was on.
    auto it = rel.begin();
    fs::path rest;
    for (++it; it != rel.end(); ++it) rest /= *it;
    if (rest.empty()) continue;
    const std::string candidate = (point / rest).lexically_normal().string();
    if (!seen.insert(candidate).second) continue;
    auto kind = Examine(candidate);
    if (!kind || *kind == Kind::kDirectory) continue;
    out.push_back(candidate);
  }
  return out;
}

PowerRestoreModule::PowerRestoreModule(Options options) : opts_(std::move(options)) {}

PowerRestoreModule::~PowerRestoreModule() {
  stopping_.Fire();
  if (engine_.engine) engine_.engine->Close();
  if (poller_.joinable()) poller_.join();
}

storage::Storage& PowerRestoreModule::store() const {
  return opts_.store != nullptr ? *opts_.store : storage::SharedStorage();
}

std::optional<std::array<std::int64_t, 3>> PowerRestoreModule::recordStamp() const {
  if (persistentPath_.empty()) return std::nullopt;
  struct stat st {};
  const std::string path = (std::filesystem::path(persistentPath_) / kJobReferenceFile).string();
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::array<std::int64_t, 3>{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool PowerRestoreModule::th0Inverted() const { return store().GetToolhead0InvertedState().value_or(false); }

void PowerRestoreModule::Start(int port, env::Environment env) {
  socketPath_ = env.ZeltoSettings.ZeltoSocketPath;
  persistentPath_ = env.Storage.PersistantPath;
  printer_ = env.Printer;
  if (!opts_.start_playback) {
    opts_.start_playback = [](const std::string& path, const gcode_player::RecoveryPlan& plan) {
      gcode_player::GCodePlayerApiClient client;
      client.Resolve();
      return client.StartRecovery(path, plan);
    };
  }
  if (!opts_.usb_mounts) {
    opts_.usb_mounts = [] {
      return usb_mounter::UsbMounterApiClient{modframe::ResolveModule("usb-mounter")}.GetMounts();
    };
  }
  if (!opts_.tool_profile) {
    opts_.tool_profile = [](int tool) -> common::Result<material_profiles::Profile> {
      auto p = TRY(material_profiles::LocalMaterialProfilesApiClient{}.GetToolProfile(static_cast<std::uint8_t>(tool)));
      return *p;
    };
  }
  {
    const std::string path = store().GetLastPrintPath().value_or("");
    const std::int64_t layer = restorableLayer(path);
    const auto record = recordStamp();
    std::unique_lock lock(mu_);
    layer_ = cutLayer_ = layer;
    filePath_ = cutPath_ = path;
    cutRecord_ = record;
    status_.from_layer = layer != 0;
  }
  engine_ = webengine::NewModuleEngine(GetName());
  registerRoutes();
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
  poller_ = common::StartThread("power-restore", [this] { pollDump(); });
}

void PowerRestoreModule::registerRoutes() {
  auto r = engine_.docs->Routes();
  r.GET("/", [this](webengine::Context& c) { c.JSON(200, GetStatus()); },
        Docs::Doc("The possible restores (RestoreStatus)", {{200, "RestoreStatus"}}));
  r.DELETE("/", [this](webengine::Context& c) {
    Discard();
    c.Status(200);
  }, Docs::Doc("Offers no restore until the stored state is read again", {{200, "cleared"}}));
  r.PUT("/restore_from_layer", [this](webengine::Context& c) {
    if (auto st = RestoreFromLayer(); !st) return Refuse(c, st.error());
    c.Status(200);
  }, Docs::Doc("Prints the interrupted layer again from its start", {{200, "started"}, {400, "restore failed"}}));
  r.PUT("/restore_from_model", [this](webengine::Context& c) {
    if (auto st = RestoreFromModel(); !st) return Refuse(c, st.error());
    c.Status(200);
  }, Docs::Doc("Continues at the interrupted line", {{200, "started"}, {400, "restore failed"}}));
  r.PUT("/restore_from_model_prep", [this](webengine::Context& c) {
    PrepareRestore();
    c.Status(200);
  }, Docs::Doc("Switches the motors off before a restore", {{200, "sent"}}));
}

// ---- the dump ---------------------------------------------------------------------------

void PowerRestoreModule::sendMotorsOff() {
  zeltoconn::ZeltoConnectionMessage m;
  m.Script = "M84";
  m.HasScript = true;
  connection_.QueueMessage(std::move(m));
}

common::Result<PowerLossDump> PowerRestoreModule::queryPowerLossDump() {
  auto replies = zeltoconn::NewReplyChannel(1);
  zeltoconn::ZeltoConnectionMessage m;
  m.Content = Json{{"method", "powerloss/get_dump"}, {"params", Json::object()}};
  m.Callback = replies;
  connection_.QueueMessage(std::move(m));
  auto reply = replies->RecvFor(opts_.dump_timeout);
  if (!reply) return common::Fail(Plain("powerloss dump request timed out"));
  const Json& content = reply->Content;
  if (!content.is_object()) return common::Fail(Plain("empty Zelto response"));
  if (auto err = content.find("error"); err != content.end() && !err->is_null()) {
    const std::string message = ErrorText(*err);
    if (message.find(kNoPowerlossPath) != std::string::npos) return common::Fail(Plain("powerloss is not configured"));
    const std::string lower = Lower(message);
    if (lower.find("invalid powerloss dump") != std::string::npos ||
        lower.find("corrupt powerloss dump") != std::string::npos) {
      return common::Fail(common::Errorf(kDumpError, "model restore is unavailable: %s", message));
    }
    return common::Fail(
        common::Errorf(kDumpError, "%w: %s", common::Error(kZeltoRetryable, kZeltoRetryableText), message));
  }
  auto result = content.find("result");
  if (result == content.end() || result->is_null()) return PowerLossDump{};
  try {
    if (!result->is_object()) throw std::invalid_argument("the dump is not an object: " + result->dump());
    return result->get<PowerLossDump>();
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf(kDumpError, "decoding the powerloss dump: %s", e.what()));
  }
}

void PowerRestoreModule::pollDump() {
  struct MarkEnd {
    std::atomic<bool>& ended;
    ~MarkEnd() { ended = true; }
  } mark{pollingEnded_};
  while (!connection_.Start(socketPath_)) {
    if (stopping_.WaitFor(opts_.retry_pause)) return;
  }
  common::Result<PowerLossDump> dump = queryPowerLossDump();
  while (!dump) {
    SERVER_LOGF("[POWER-RESTORE] error occured: %v", dump.error());
    if (!dump.error().Is(kZeltoRetryable)) {
      {
        std::unique_lock lock(mu_);
        status_.is_ready = true;
      }
      SERVER_LOGF("[POWER-RESTORE] stopped dump polling: %v", dump.error());
      return;
    }
    if (stopping_.WaitFor(opts_.retry_pause)) return;
    dump = queryPowerLossDump();
  }
  const bool inProgress = store().GetPrintInProgress().value_or(false);
  bool moving = nozzleMovingAtCut(dump->line_number);
  {
    std::string path;
    std::int64_t layer = 0;
    {
      std::shared_lock lock(mu_);
      path = cutPath_;
      layer = cutLayer_;
    }
    if (!moving && layer != 0 && inProgress && dump->valid && dump->line_number != 0 && hopMovingAtCut(path, *dump, layer)) {
      moving = true;
      std::unique_lock lock(mu_);
      hopMovingAtCut_ = true;
    }
  }
  bool nothing = false;
  {
    std::unique_lock lock(mu_);
    dump_ = *dump;
    if (!restoring_) {
      status_.from_model = layer_ != 0 && inProgress && dump_.valid && dump_.line_number != 0 && !moving;
      nothing = !status_.from_layer && !status_.from_model;
    }
  }
  // Nothing of an interrupted print is left to restore: it no longer waits, and the
  // slicer link would otherwise refuse a re-sent task of it as a print that does. Stored
  // before the module says it is ready, so that no print started after that is touched.
  if (nothing && inProgress) {
    if (auto st = store().SetPrintInProgress(false); !st) {
      SERVER_LOGF("[POWER-RESTORE] cannot store that no print waits: %v", st.error());
    }
  }
  {
    std::unique_lock lock(mu_);
    // Ready whatever was started meanwhile: the touchscreen waits for this before it
    // shows anything, a restored print included.
    status_.is_ready = true;
  }
  if (nothing) {
    sendMotorsOff();
    ++pollMotorsOff_;
  }
  if (dump->valid) {
    SERVER_LOGF("[POWER-RESTORE] stopped dump polling: Zelto returned a valid dump");
  } else {
    SERVER_LOGF("[POWER-RESTORE] stopped dump polling: model restore is unavailable because the dump is invalid");
  }
}

// ---- the flags ------------------------------------------------------------------------

std::int64_t PowerRestoreModule::restorableLayer(const std::string& stored_path) const {
  const std::int64_t layer = store().GetCurrentLayer();
  if (layer == 0) return 0;
  // A layer is offered only with the print that stored it. Every start writes the
  // record, so a store without any is older than the records: its layer and path are
  // taken as they stand.
  const auto ref = RecalledJob(persistentPath_);
  if (!ref) {
    if (!std::filesystem::exists(std::filesystem::path(persistentPath_) / kJobReferenceFile)) return layer;
    SERVER_LOGF("[POWER-RESTORE] the job record cannot be read, nothing is offered: %v", ref.error());
    return 0;
  }
  if (!NamesPrint(*ref, stored_path)) return 0;
  return layer;
}

std::optional<LiftRecord> PowerRestoreModule::liftRecord() const {
  if (persistentPath_.empty()) return std::nullopt;
  auto record = RecalledLift(persistentPath_);
  if (!record) {
    // A record that cannot be read may have said the nozzle was moving. Every status
    // read looks at it: the same failure is logged once.
    const std::string why = record.error().Message();
    bool fresh = false;
    {
      std::lock_guard lock(liftErrorMu_);
      fresh = std::exchange(liftError_, why) != why;
    }
    if (fresh) SERVER_LOGF("[POWER-RESTORE] the lift record cannot be read: %v", record.error());
    return LiftRecord{0, std::nullopt};
  }
  {
    std::lock_guard lock(liftErrorMu_);
    liftError_.clear();
  }
  return *record;
}

bool PowerRestoreModule::nozzleMovingAtCut(std::uint32_t dump_line) const {
  const auto record = liftRecord();
  // An unreadable record (line 0) counts for every line.
  if (record && record->line == 0 && !record->lift) return true;
  const auto at = LiftAtCut(record, dump_line, true);
  return at && !at->lift;
}

void PowerRestoreModule::refresh() {
  const std::string path = store().GetLastPrintPath().value_or("");
  const std::int64_t layer = restorableLayer(path);
  std::uint32_t dump_line = 0;
  {
    std::shared_lock lock(mu_);
    dump_line = dump_.line_number;
  }
  const bool moving = nozzleMovingAtCut(dump_line);
  std::unique_lock lock(mu_);
  // Read under the lock: a restore that has just started has marked its print in
  // progress before it sets `restoring_`, so the end seen here is that print's.
  const bool inProgress = store().GetPrintInProgress().value_or(false);
  layer_ = layer;
  filePath_ = path;
  // The restored print has ended. A finished or cancelled one reset its layer; one that
  // failed kept it, and its layer restore is offered again. Its model restore is not: the
  // failed print no longer stands in progress, as its restore may have moved the head.
  if (restoring_ && !inProgress) restoring_ = false;
  if (restoring_) {
    status_.from_layer = status_.from_model = false;
    return;
  }
  status_.from_layer = layer != 0;
  status_.from_model = layer != 0 && inProgress && dump_.valid && dump_.line_number != 0 && !moving &&
                       !(hopMovingAtCut_ && path == cutPath_);
}

PowerRestoreModule::Snapshot PowerRestoreModule::snapshot() {
  refresh();
  std::shared_lock lock(mu_);
  return {filePath_, layer_, dump_, status_};
}

RestoreStatus PowerRestoreModule::GetStatus() {
  refresh();
  std::shared_lock lock(mu_);
  return status_;
}

void PowerRestoreModule::Discard() {
  refresh();
  const auto recordNow = recordStamp();
  bool decline = false;
  {
    std::unique_lock lock(mu_);
    status_.from_layer = false;
    status_.from_model = false;
    // The user's no is kept, so that the same print is not offered at every start: its
    // restore point goes, but only while it is still the one this server found or the
    // restore of it that failed (whatever layer that reached). A print started since
    // wrote the job record anew; without a record, it reset the layer and stored its own.
    const bool same_print = cutRecord_ ? recordNow == cutRecord_ : layer_ == cutLayer_;
    decline = !restoring_ && layer_ != 0 && filePath_ == cutPath_ && same_print;
  }
  if (!decline) return;
  if (auto st = store().SaveCurrentLayer(0); !st) {
    SERVER_LOGF("[POWER-RESTORE] cannot store the declined restore: %v", st.error());
  }
  // The declined print no longer waits for its restore.
  if (auto st = store().SetPrintInProgress(false); !st) {
    SERVER_LOGF("[POWER-RESTORE] cannot store the declined restore: %v", st.error());
  }
}

void PowerRestoreModule::PrepareRestore() { sendMotorsOff(); }

// ---- the restores ---------------------------------------------------------------------

common::Status PowerRestoreModule::RestoreFromLayer() { return restore(false); }
common::Status PowerRestoreModule::RestoreFromModel() { return restore(true); }

common::Status PowerRestoreModule::restore(bool fromModel) {
  const Snapshot snap = snapshot();
  if (!fromModel && !snap.status.from_layer) return common::Fail(common::Error(kLayerUnavailable));
  if (fromModel && !snap.status.from_model) return common::Fail(common::Error(kModelUnavailable));
  const std::string path = TRY(resolveRestorePath(snap.filePath));
  // The dump keeps 16 bits of the line: a model restore finds the line within the stored
  // layer, so that a job of more than 65535 lines goes on where it stopped.
  auto scan = TRY(fromModel ? rs::AnalyzeModelRecoveryState(path, snap.dump.line_number, snap.layer)
                            : rs::AnalyzeRecoveryState(path, 0, snap.layer));
  RETURN_IF_ERROR(applyMrdqTemperatures(path, scan));
  applyGcodeToolInversion(path, scan);
  auto plan = fromModel ? PlanOf(scan, gcode_player::playback::kRecoveryModeModel, scan.Layer)
                        : PlanOf(scan, gcode_player::playback::kRecoveryModeLayer, snap.layer);
  if (fromModel) {
    // The printer's own lift at the cut: the nozzle stood that much over the job's height;
    // on its way up or down it stood nowhere known.
    const auto record = liftRecord();
    if (record && record->line == 0 && !record->lift) return common::Fail(common::Error(kModelUnavailable));
    if (const auto at = LiftAtCut(record, scan.StartLine, false)) {
      if (!at->lift) return common::Fail(common::Error(kModelUnavailable));
      // Over the job's Z it stood at, which lines after the restart line that sent
      // nothing may have changed.
      plan.ZLift = at->base_z + *at->lift - scan.Z;
    }
    if (IsMrdqPath(path)) plan.ZHop = TRY(hopAtCut(scan));
  }
  return startRecovery(path, plan);
}

common::Result<std::string> PowerRestoreModule::resolveRestorePath(const std::string& filePath) {
  if (filePath.empty()) return common::Fail(common::Error(kNoPrintPath));
  auto kind = Examine(filePath);
  if (kind) {
    if (*kind == Kind::kDirectory) return common::Fail(common::Error(kPathNotFile));
    // A job sliced again under the same name since the cut is another job: its lines and
    // layers are not the ones the stored restore point counts.
    const auto ref = RecalledJob(persistentPath_);
    if (ref && ref->path == filePath && !MatchesJob(*ref, filePath)) {
      return common::Fail(
          common::Errorf("the last print file has changed since the print was interrupted: %s", filePath));
    }
    return filePath;
  }
  auto found = findPrintFileOnUSBMounts(filePath);
  if (!found) {
    SERVER_LOGF("[POWER-RESTORE] cannot list USB mounts: %v", found.error());
    found = std::vector<std::string>{};
  }
  // A file with the same relative path on another drive may be another job: it is
  // printed from the middle only when it is the job that was interrupted.
  std::vector<std::string> same;
  const auto ref = RecalledJob(persistentPath_);
  for (const auto& candidate : *found) {
    if (ref && ref->path == filePath && MatchesJob(*ref, candidate)) {
      same.push_back(candidate);
    } else {
      SERVER_LOGF("[POWER-RESTORE] print file on another USB mount is not the interrupted job: %s", candidate);
    }
  }
  if (same.empty() && !found->empty()) {
    return common::Fail(common::Errorf("the print file on another USB mount is not the interrupted job: %s",
                                       Joined(*found)));
  }
  if (same.empty()) return common::Fail(kind.error());
  if (same.size() > 1) {
    return common::Fail(
        common::Errorf("the last print file was found in several USB partitions: %s", Joined(same)));
  }
  SERVER_LOGF("[POWER-RESTORE] print file was found on another USB mount: %s", same.front());
  return same.front();
}

common::Result<std::vector<std::string>> PowerRestoreModule::findPrintFileOnUSBMounts(const std::string& filePath) {
  const auto mounts = TRY(opts_.usb_mounts());
  return CandidatesOnMounts(filePath, mounts);
}

// A slicer job's temperatures come from the material profiles of the tools it used: the
// first-layer values while the restart lies before the first layer, the layer values
// after it; bed and chamber take the lowest among those tools.
common::Status PowerRestoreModule::applyMrdqTemperatures(const std::string& path, rs::RecoveryState& scan) const {
  if (!IsMrdqPath(path)) return common::Ok();
  constexpr double kNone = std::numeric_limits<double>::max();
  scan.ToolTemperatures.clear();
  double bed = kNone, chamber = kNone;
  const bool inverted = th0Inverted();
  const int tools = static_cast<int>(printer_.GetAllTools().size());
  for (int i = 0; i < tools; ++i) {
    const bool used = scan.UsedTools.empty() || std::any_of(scan.UsedTools.begin(), scan.UsedTools.end(), [&](int u) {
                        return (inverted ? (u + 1) % 2 : u) == i;
                      });
    if (!used) continue;
    const auto profile = TRY(opts_.tool_profile(i));
    const bool firstLayer = scan.Layer <= 0;
    scan.ToolTemperatures[i] = firstLayer ? profile.FlExtruderTemp : profile.ExtruderTemp;
    bed = std::min(bed, static_cast<double>(firstLayer ? profile.FlTableTemp : profile.TableTemp));
    chamber = std::min(chamber, static_cast<double>(profile.ChamberTemp));
  }
  scan.BedTemperature = bed == kNone ? 0 : bed;
  scan.ChamberTemperature = chamber == kNone ? 0 : chamber;
  return common::Ok();
}

// Whether the cut fell on a slicer job's hop of its own (the nozzle on its way up or
// down): read once, when the dump arrives, so that the offer shows only what can run. A
// job that cannot be scanned here is left to the restore, which scans it again.
bool PowerRestoreModule::hopMovingAtCut(const std::string& path, const PowerLossDump& dump, std::int64_t layer) const {
  if (!IsMrdqPath(path)) return false;
  const auto scan = rs::AnalyzeModelRecoveryState(path, dump.line_number, layer);
  return scan && scan->StartLineHops;
}

// A slicer job's travel hop in effect at the cut: the nozzle stood the printing
// nozzle's material hop over the job's height; cut while the hop moved it, it stood
// nowhere known.
common::Result<double> PowerRestoreModule::hopAtCut(const rs::RecoveryState& scan) const {
  if (scan.StartLineHops) return common::Fail(common::Error(kModelUnavailable));
  if (!scan.ZHopped) return 0.0;
  const int nozzle = th0Inverted() ? (scan.CurrentTool + 1) % 2 : scan.CurrentTool;
  const auto profile = TRY(opts_.tool_profile(nozzle));
  return profile.ZHopMm;
}

// On a one-head printer with two tools whose tools are swapped, a plain job's tool 0 is
// printed by tool 1 and the other way round.
void PowerRestoreModule::applyGcodeToolInversion(const std::string& path, rs::RecoveryState& scan) const {
  if (IsMrdqPath(path) || !th0Inverted()) return;
  std::map<int, double> swapped;
  for (const auto& [tool, temp] : scan.ToolTemperatures) swapped[(tool + 1) % 2] = temp;
  scan.ToolTemperatures = std::move(swapped);
}

common::Status PowerRestoreModule::startRecovery(const std::string& path, const gcode_player::RecoveryPlan& plan) {
  SERVER_LOGF("[POWER-RESTORE] starting the %s restore of %s at line %d", plan.Mode, path, plan.StartLine);
  RETURN_IF_ERROR(opts_.start_playback(path, plan));
  std::unique_lock lock(mu_);
  restoring_ = true;
  status_.from_layer = status_.from_model = false;
  // The restored print stores this layer; a decline after it failed concerns that.
  cutLayer_ = plan.Layer;
  return common::Ok();
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<PowerRestoreModule>(); }

}  // namespace varnod::modules::power_restore
