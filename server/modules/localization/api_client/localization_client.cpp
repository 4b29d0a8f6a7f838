/*
 * Fetches the current language's code or whole record from the localization module's HTTP
 * endpoints on `port`, handing a failed request's error straight back.
 */
#include "server/modules/localization/api_client/localization_client.h"

#include "server/core/requests/generic_request.h"

namespace varnod::modules::localization {

common::Result<std::string> LocalizationApiClient::GetLocaleCode() const {
  common::Json code;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/locale/code", "GET", std::nullopt, nullptr, &code));
  // A JSON reply that is not a string gives an empty code, not an error.
  return code.is_string() ? code.get<std::string>() : std::string();
}

common::Result<Localization> LocalizationApiClient::GetLocale() const {
  Localization record;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/locale", "GET", std::nullopt, nullptr, &record));
  return record;
}

}  // namespace varnod::modules::localization
