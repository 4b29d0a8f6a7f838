// The status light's procedures: a test that mixes the red, green and blue channels by
// hand, and the setup that finds the order in which the light's hardware takes its
// channels from yes/no answers to pure red, green and blue, sets it in the LED manager
// and stores it under "rgb_mapping". The light is white before either and shows the
// front notification's effect after it. Neither runs while the night mode keeps the light
// off, and the setup never stores an order that a cancel or a dark light left undecided.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::leds {

using services_base::Library;

class LEDTest : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return "Проверка подсветки"; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  RunState run_;
};

class LEDSetup : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return "Настройка подсветки"; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

  // The channel order the answers so far ("1" yes, "0" no, in the order red, green,
  // blue) decide; nothing while another question is needed.
  static std::optional<std::string> decideMapping(const std::string& answers);

 private:
  RunState run_;
};

}  // namespace varnod::modules::services::leds
