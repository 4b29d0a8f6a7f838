#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_runout_sensor.h"

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/metadata_analyzer/models/models.h"

namespace varnod::modules::gcode_player::playback::filament {

namespace gh = gcode_handling;

FilamentRunoutSensor::FilamentRunoutSensor(hwdata::Printer printer, FilamentModifierServices services)
    : FilamentModifierBase(std::move(printer), std::move(services)) {}

FilamentRunoutSensor::~FilamentRunoutSensor() { stopLoop(); }

bool FilamentRunoutSensor::enabledForTool(int tool) const {
  if (!Printer.GetFilamentControlForTool(tool).first) return false;
  auto on = store().GetEncoderUsedInFrsState(tool);
  return !on || *on;
}

void FilamentRunoutSensor::OnStart(gh::Parser* parser) {
  stopLoop();
  const std::uint64_t old = ctx_.generation;
  if (!takeJob(parser)) return;
  const bool new_job = ctx_.generation != old;
  if (new_job) {
    // Once per job: the resume check stays with the library for as long as it lives.
    (void)ctx_.lib->CommandsHooks.ResumeOnStart.RegisterHook(
        [this](gh::ActionsLib* const& l) { return prepareResume(l); });
  }
  fc_triggered_ = false;
  fc_disabled_ = false;
  if (new_job) fc_ready_ = false;

  unhookAll();
  auto& hooks = ctx_.lib->CommandsHooks;
  unhookF_ = {
      hooks.OnCommandProcessStart.RegisterHook([this](gh::ActionsLib* const& l) { return process(l); }),
      hooks.G28OnStart.RegisterHook([this](gh::ActionsLib* const&) { return fc_disabled_ = true, common::Ok(); }),
      hooks.G28OnEnd.RegisterHook([this](gh::ActionsLib* const&) {
        fc_disabled_ = false;
        fc_ready_ = true;
        return common::Ok();
      }),
      hooks.ToolchangeOnEnd.RegisterHook([this](gh::ActionsLib* const&) { return fc_ready_ = true, common::Ok(); }),
  };
  runoutHelper_.emplace(services_.Materials, Printer);
  startLoop([this] { mainLoop(); });
}

void FilamentRunoutSensor::OnFinish(gh::Parser*) {
  unhookAll();
  // The trigger is cleared once the watch task has ended: a last tick must not set it
  // again behind the finish.
  stopLoop();
  fc_triggered_ = false;
}

void FilamentRunoutSensor::mainLoop() {
  if (!Connect([this] { return is_running_.load(); })) return;
  while (sleepWhileRunning(services_.RunoutPeriod)) {
    if (fc_ready_ && !fc_disabled_) processLoopTick();
  }
}

void FilamentRunoutSensor::processLoopTick() {
  const int tool = static_cast<int>(store().GetCurrentTool());
  if (!enabledForTool(tool)) {
    fc_triggered_ = false;
    return;
  }
  auto sensor = link_.Get();
  if (!sensor) return;
  auto data = sensor->FetchEncoderData(tool);
  if (!data) {
    modframe::LogLine(common::Sprintf("[fcpm] err fc status %s", data.error().Message()));
    return;
  }
  fc_triggered_ = data->Enabled && !data->HasFilament;
}

common::Status FilamentRunoutSensor::process(gh::ActionsLib* lib) {
  if (!fc_ready_ || !fc_triggered_ || fc_disabled_) return common::Ok();
  const int tool = static_cast<int>(StoreOf(*lib).GetCurrentTool());
  if (enabledForTool(tool)) {
    common::Status result = handleRunout(lib);
    fc_triggered_ = false;
    return result;
  }
  fc_triggered_ = false;
  return common::Ok();
}

common::Status FilamentRunoutSensor::handleRunout(gh::ActionsLib* lib) {
  modframe::LogLine("[frs] runout detected; calling runout helper");
  auto sensor = link_.Get();
  auto [actions, swapped] = ActionsInsteadOfTool(*runoutHelper_, ctx_, lib, sensor.get(), "сработал контроль наличия");
  services_.AddEvent(swapped ? kHotswapEvent : EndOfFilamentEvent(static_cast<int>(StoreOf(*lib).GetCurrentTool())));
  return common::Fail(gh::PlayMore(std::move(actions)));
}

common::Status FilamentRunoutSensor::prepareResume(gh::ActionsLib* lib) {
  const int tool = gh::SavedPauseState().Get().Tool;
  if (!enabledForTool(tool)) return common::Ok();
  auto refuse = [this, tool](common::Error err) -> common::Status {
    services_.AddEvent(EndOfFilamentEvent(tool));
    return common::Fail(std::move(err));
  };
  // The watch task is not running during a pause; one dial when it never connected.
  auto sensor = Connect([tried = false]() mutable { return !std::exchange(tried, true); });
  common::Result<EncoderData> data =
      sensor ? sensor->FetchEncoderData(tool) : common::Result<EncoderData>(common::Fail(kFcHelperError, kNotConnected));
  if (!data) {
    return refuse(common::Errorf(common::kGenericError, "Не удалось проверить наличие пластика в сопле %d: %w",
                                 tool + 1, data.error()));
  }
  if (!data->Enabled) {
    return refuse(common::Errorf(common::kGenericError, "Датчик наличия пластика в сопле %d отключен", tool + 1));
  }
  if (data->HasFilament) {
    fc_triggered_ = false;
    return common::Ok();
  }
  const bool mrdq = ctx_.mrdq != nullptr && ctx_.generation == lib->Generation;
  auto hotswap = StoreOf(*lib).GetHotswapState();
  if (!hotswap || !*hotswap || (mrdq && metadata_analyzer::MeridanActiveNozzles{ctx_.mrdq->ActiveNozzles}.UsesBothNozzles())) {
    return refuse(common::Errorf(common::kGenericError,
                                 "Нет пластика в сопле %d. Загрузите пластик перед продолжением печати.", tool + 1));
  }
  auto next = runoutHelper_->findHotswapTool(tool, *sensor, mrdq, lib->CloggedTools);
  if (!next) return refuse(next.error());
  if (auto st = gh::commands::SwitchResumeTool(*next, lib->Printer); !st) return refuse(st.error());
  fc_triggered_ = false;
  services_.AddEvent(kHotswapEvent);
  return common::Ok();
}

}  // namespace varnod::modules::gcode_player::playback::filament
