// The touchscreen's copy of the server's localized texts: the current language's record,
// fetched again only when the server's language code changes. The screen manager
// refreshes it on every change to a screen other than the start-up screen; any task
// may read it.
#pragma once

#include <memory>
#include <mutex>

#include "server/modules/localization/models/localization.h"

namespace varnod::gui::shared_localization {

using Record = modules::localization::Localization;

class Localization {
 public:
  // A copy of the current record; an empty record before the first successful fetch.
  Record GetLocalization() const;
  // Asks for the language code and, when it differs from the held record's, the whole
  // record. Waits for its requests; failures are logged and keep the old record.
  void UpdateLocalization();
  bool Loaded() const;

 private:
  mutable std::mutex l;
  std::shared_ptr<const Record> current;
};

}  // namespace varnod::gui::shared_localization
