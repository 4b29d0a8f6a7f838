// The PID calibration of the tool heaters: for each chosen tool the PID calibrator runs
// the motion host's auto-tuning at the target of the heater's sensor type (220 °C for
// PT500, 300 °C for PT1000; other types cannot be calibrated) and stores the gains; the
// procedure waits for each in turn with the part-cooling fan at full speed.
#pragma once

#include <memory>
#include <string>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::pid {

using services_base::Library;

inline constexpr char kTitle[] = "PID";
inline constexpr char kSelectTitle[] = "Выбор инструментов для калибровки PID";
inline constexpr char kImpossible[] = "Калибровка PID невозможна";
inline constexpr char kFailed[] = "Калибровка PID не выполнена";
inline constexpr char kNoTypes[] = "Невозможно получить типы нагревательных блоков";
inline constexpr char kUnknownType[] = "Невозможно определить тип нагревательного блока";
inline constexpr char kNotCalibratable[] = "Выбранный нагревательный блок не калибруется";
// A calibration the calibrator refused or could not be waited for: the tool number and
// the calibrator's reason.
inline constexpr char kNotStarted[] = "Калибровка нагревателя %d не запущена: %s";
inline constexpr char kNotAwaited[] = "Не удалось дождаться калибровки нагревателя %d: %s";
inline constexpr char kNoGains[] = "Калибровка нагревателя %d завершилась без коэффициентов: %s";

class PIDCalibrate : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return kTitle; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib);
  RunState run_;
};

}  // namespace varnod::modules::services::pid
