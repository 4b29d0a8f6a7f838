// The client of the localization module, as the touchscreen keeps its copy of the
// server's texts: the current language's code, and its whole record. Its users fill
// `port` from ResolveModule("localization").
#pragma once

#include <string>

#include "common/error.h"
#include "server/modules/localization/models/localization.h"

namespace varnod::modules::localization {

struct LocalizationApiClient {
  int port = 0;

  // GET "/locale/code": the current record's locale_name, a JSON string.
  common::Result<std::string> GetLocaleCode() const;
  // GET "/locale": the current record.
  common::Result<Localization> GetLocale() const;
};

}  // namespace varnod::modules::localization
