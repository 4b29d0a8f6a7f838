// The tracker of a procedure's present or last run and the language record the run
// started with. The procedure's task begins a run; the module's handlers and the form
// stream read the tracker from other tasks.
#pragma once

#include <memory>
#include <mutex>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/ui_tracker/ui_tracker.h"

namespace varnod::modules::services {

class RunState {
 public:
  std::shared_ptr<ServiceUiTracker> Tracker() const;
  std::shared_ptr<const localization::Localization> Locale() const;
  // The button texts of the run's language; valid until the next Begin, which only the
  // procedure's own task calls.
  const localization::Common& Labels() const;
  // A fresh tracker and the current language record for a new run.
  std::shared_ptr<ServiceUiTracker> Begin();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ServiceUiTracker> tracker_;
  std::shared_ptr<const localization::Localization> locale_;
};

}  // namespace varnod::modules::services
