/*
 * Supplies the common machinery of the filament modifiers: finding the job's libraries, filling in
 * services, holding the sensor connection and running the watch thread. A modifier takes the job
 * from the parser, starts its loop and, when a tool gives out, has ActionsInsteadOfTool turn the
 * handler's decision into a list headed by an explanation. The stop flag changes under the mutex
 * the loop sleeps on, and the sensor pointer has a mutex of its own. The loop must be stopped
 * before anything it uses is destroyed.
 */
#include "common/sync.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/modifier_support.h"

#include <thread>
#include <utility>

#include "server/core/modframe/resolver.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/gcode_player/gcode_handling/services/http_clients.h"
#include "server/modules/logger/api_client/logger_api_client.h"

namespace varnod::modules::gcode_player::playback::filament {

namespace gh = gcode_handling;

// The slicer dialect is tried first, so a parser offering both interfaces counts as a slicer job.
// A null parser fails both casts and gives an empty context.
JobContext JobOf(gh::Parser* parser) {
  JobContext ctx;
  if (auto* mrdq = dynamic_cast<gh::mrdq::MrdqActionLibProvider*>(parser); mrdq != nullptr) {
    ctx.mrdq = mrdq->GetMrdqActionLib();
    ctx.lib = ctx.mrdq != nullptr ? ctx.mrdq->Lib() : nullptr;
  } else if (auto* plain = dynamic_cast<gh::GCodeActionLibProvider*>(parser); plain != nullptr) {
    ctx.lib = plain->GetActionLib();
  }
  if (ctx.lib != nullptr) ctx.generation = ctx.lib->Generation;
  return ctx;
}

FilamentModifierServices WithRealServices(FilamentModifierServices s, const hwdata::Printer& printer) {
  if (!s.MakeSensor) {
    // Printer and path are captured as copies, so the maker stays usable after this call's
    // arguments are gone.
    s.MakeSensor = [printer, path = s.ZeltoSocketPath](const std::function<bool()>& keep_trying) {
      return filament_control_helper::CreateFcHelper(printer, path, keep_trying);
    };
  }
  if (!s.AddEvent) {
    s.AddEvent = [](std::uint32_t code) {
      // The port is resolved for every event: the logger may have moved.
      common::StartThread("filament-event", [code] {
        (void)logger::CreateNamedLoggerApiClient(80).AddEvent(code, "");
      }).detach();
    };
  }
  if (!s.Materials) s.Materials = LiveProfiles();
  if (!s.HomedAxes) {
    s.HomedAxes = [] {
      return gh::services::HttpHwInteractionApiClient(modframe::ResolveModule(gh::services::kHwInteractionModule))
          .GetHomedAxes();
    };
  }
  return s;
}

std::shared_ptr<FcHelper> SensorLink::Connect(const FilamentModifierServices& services,
                                                    const std::function<bool()>& keep_trying) {
  if (auto sensor = Get()) return sensor;
  // Made without the lock, so Get does not wait for a slow connection. If two callers get here
  // together, the first stored connection wins and both return it. A null result is not kept, so
  // the next call tries again.
  auto sensor = services.MakeSensor(keep_trying);
  std::lock_guard lock(mu_);
  if (!sensor_) sensor_ = std::move(sensor);
  return sensor_;
}

std::shared_ptr<FcHelper> SensorLink::Get() const {
  std::lock_guard lock(mu_);
  return sensor_;
}

namespace {

// Every read fails, so findHotswapTool rejects every candidate and the handler falls back to the
// pause.
class DisconnectedReader final : public FilamentDataReader {
 public:
  common::Result<EncoderData> FetchEncoderData(int) override { return common::Fail(kFcHelperError, kNotConnected); }
};

}  // namespace

// Printer is declared before services_ and so is ready when WithRealServices reads it; the
// `printer` parameter has been moved from by then.
FilamentModifierBase::FilamentModifierBase(hwdata::Printer printer, FilamentModifierServices services)
    : Printer(std::move(printer)), services_(WithRealServices(std::move(services), Printer)) {
  runoutHelper_.emplace(services_.Materials, Printer);
}

FilamentModifierBase::~FilamentModifierBase() {
  stopLoop();
  unhookAll();
}

storage::Storage& FilamentModifierBase::store() const {
  return services_.Store != nullptr ? *services_.Store : storage::SharedStorage();
}

bool FilamentModifierBase::takeJob(gh::Parser* parser) {
  // A parser of neither dialect leaves the previous job's context in place.
  if (JobContext ctx = JobOf(parser); ctx.lib != nullptr) ctx_ = ctx;
  return ctx_.lib != nullptr;
}

void FilamentModifierBase::startLoop(std::function<void()> body) {
  stopLoop();
  // Set before the thread starts, or the body could see false and end at once.
  is_running_ = true;
  loop_ = common::StartThread("filament-watch", std::move(body));
}

void FilamentModifierBase::stopLoop() {
  {
    // Without the lock the flag could change between the sleeper's check and its wait, and the
    // wake-up would be lost for a whole period. The join means the watch thread must not call this
    // itself.
    std::lock_guard lock(wakeMu_);
    is_running_ = false;
  }
  wake_.notify_all();
  if (loop_.joinable()) loop_.join();
}

bool FilamentModifierBase::sleepWhileRunning(std::chrono::milliseconds period) {
  std::unique_lock lock(wakeMu_);
  // The predicate is checked before waiting, so a loop already stopped returns false at once, and
  // a spurious wake-up does not shorten the period.
  return !wake_.wait_for(lock, period, [this] { return !is_running_; });
}

void FilamentModifierBase::unhookAll() {
  for (auto& unhook : unhookF_) unhook();
  unhookF_.clear();
}

std::pair<gh::ActionsSet, bool> ActionsInsteadOfTool(RunoutHelper& helper, const JobContext& ctx, gh::ActionsLib* lib,
                                                     FcHelper* sensor, const std::string& explanation) {
  DisconnectedReader disconnected;
  FilamentDataReader& reader = sensor != nullptr ? static_cast<FilamentDataReader&>(*sensor) : disconnected;
  // The stored slicer library is used only if its generation is still that of `lib`; otherwise it
  // belongs to another job and the plain form is taken.
  const bool slicer_job = ctx.mrdq != nullptr && ctx.generation == lib->Generation;
  auto [list, swapped] = slicer_job ? helper.HandleRunoutMrdq(ctx.mrdq, reader) : helper.HandleRunout(lib, reader);
  // The explanation runs first, so a pause comes back as 2 actions and a swap as 13.
  gh::ActionsSet actions{lib->SetExplanation(explanation)};
  actions.insert(actions.end(), list.begin(), list.end());
  return {std::move(actions), swapped};
}

}  // namespace varnod::modules::gcode_player::playback::filament
