/*
 * Keeps the tracker and language record of a run as a pair: Begin replaces both under one mutex,
 * and readers take shared pointers that outlive the next Begin.
 */
#include "server/modules/services/module/helpers/run_state/run_state.h"

#include "server/modules/localization/module/localization_module.h"

namespace varnod::modules::services {

std::shared_ptr<ServiceUiTracker> RunState::Tracker() const {
  std::lock_guard lock(mu_);
  return tracker_;
}

std::shared_ptr<const localization::Localization> RunState::Locale() const {
  std::lock_guard lock(mu_);
  return locale_;
}

// Needs an earlier Begin, since the record is null until then.
const localization::Common& RunState::Labels() const {
  std::lock_guard lock(mu_);
  return locale_->Services.Common;
}

std::shared_ptr<ServiceUiTracker> RunState::Begin() {
  auto locale = localization::GetCurrentLocale();
  auto tracker = NewServiceUiTracker();
  std::lock_guard lock(mu_);
  locale_ = std::move(locale);
  tracker_ = tracker;
  return tracker;
}

}  // namespace varnod::modules::services
