// The nozzle press: the user sets the stored "z_offset", the gap between nozzle and bed,
// in steps of 0.01 mm within ±0.5 mm. It needs no G-code queue and so runs beside a
// print, whose nozzle height each step then shifts at once through the playback.
#pragma once

#include <memory>
#include <string>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::z_offset {

using services_base::Library;

inline constexpr char kTitle[] = "Настройка прижима сопла";
inline constexpr char kSubtitle[] = "Отрегулируйте зазор";
inline constexpr char kDescription[] =
    "Используйте кнопки пошаговой регулировки, чтобы установить зазор между платформой и соплом. Увеличение зазора "
    "приводит к ослаблению прижима, и наоборот.";
inline constexpr char kGapTitle[] = "Значение зазора";
// The largest adjustment the playback takes in one request; "Cancel" takes back more in
// pieces of at most this.
inline constexpr double kMaxAdjustment = 0.5;

class ZOffset : public IService, public IServiceWithSpecialID {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return kTitle; }
  bool IsGCodeQueueRequired() override { return false; }
  std::string GetSpecialID() override { return "z_offset"; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib, ServiceUiTracker& tracker);
  RunState run_;
};

}  // namespace varnod::modules::services::z_offset
