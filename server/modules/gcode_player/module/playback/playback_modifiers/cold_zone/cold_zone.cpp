#include "server/modules/gcode_player/module/playback/playback_modifiers/cold_zone/cold_zone.h"

#include <utility>

#include "common/format.h"
#include "common/sync.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/gcode_player/gcode_handling/services/http_clients.h"
#include "server/modules/logger/models/event_code.h"

namespace varnod::modules::gcode_player::playback {

namespace gh = gcode_handling;

namespace {

inline constexpr std::uint16_t kColdZoneEventNumber = 14;

}  // namespace

ColdZoneControl::ColdZoneControl(ColdZoneOptions options) : options_(std::move(options)) {}

ColdZoneControl::~ColdZoneControl() { stop(); }

void ColdZoneControl::stop() {
  {
    std::lock_guard lock(wakeMu_);
    isRunning_ = false;
  }
  wake_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void ColdZoneControl::OnStart(gh::Parser* parser) {
  auto* provider = dynamic_cast<gh::mrdq::MrdqActionLibProvider*>(parser);
  gh::mrdq::MrdqActionsLib* mrdq = provider != nullptr ? provider->GetMrdqActionLib() : nullptr;
  if (mrdq == nullptr) return;  // plain G-code jobs are not watched
  stop();
  mrdqCtx_ = mrdq;
  if (unhook_) unhook_();
  unhook_ = mrdq->Lib()->CommandsHooks.OnCommandProcessStart.RegisterHook(
      [this](gh::ActionsLib* const& l) { return process(l); });
  trigger_ = false;
  isRunning_ = true;
  loop_ = common::StartThread("cold-zone", [this] { mainLoop(); });
}

void ColdZoneControl::OnFinish(gh::Parser*) {
  stop();
  trigger_ = false;
  if (unhook_) unhook_();
  unhook_ = nullptr;
}

void ColdZoneControl::mainLoop() {
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      wake_.wait_for(lock, kColdZonePeriod, [this] { return !isRunning_.load(); });
      if (!isRunning_) return;
    }
    // Nothing is read while a cooling pause is pending or running.
    if (!trigger_) Check();
  }
}

void ColdZoneControl::Check() {
  gh::mrdq::MrdqActionsLib* mrdq = mrdqCtx_;
  if (mrdq == nullptr || !mrdq->Lib()->HWInteractionAPI) return;
  const auto heaters = mrdq->Lib()->HWInteractionAPI->GetHeatersState();
  if (!heaters) {
    modframe::LogLine(heaters.error().Message());
    return;
  }
  const auto sensor = heaters->Heaters.find(kColdZoneSensor);
  if (sensor == heaters->Heaters.end()) {
    modframe::LogLine("no rtd");
    return;
  }
  // The live profiles: a material changed during the print changes the limit too.
  const auto limit = mrdq->GetMrdqColdZoneTemp(std::nullopt);
  if (!limit) {
    modframe::LogLine(limit.error().Message());
    return;
  }
  if (sensor->second.Temperature > *limit) trigger_ = true;
}

common::Status ColdZoneControl::process(gh::ActionsLib* lib) {
  if (!trigger_) return common::Ok();
  const std::uint32_t code =
      logger::EventCode{logger::LogLevel::kWarning, kColdZoneEventNumber, logger::kOriginModule, 0}.Pack();
  if (options_.record_event) {
    options_.record_event(code);
  } else {
    common::StartThread("cold-zone-event", [code] {
      gh::services::NamedEventLogClient events(kEventSource);
      (void)events.AddEvent(code, "");
    }).detach();
  }
  gh::mrdq::MrdqActionsLib* mrdq = mrdqCtx_;
  return common::Fail(gh::PlayMore({
      [lib] {
        lib->StartTimePenalty();
        return common::Ok();
      },
      mrdq->StartColdZoneTempPause(),
      [this, lib] {
        lib->StopTimePenalty();
        trigger_ = false;
        return common::Ok();
      },
  }));
}

}  // namespace varnod::modules::gcode_player::playback
