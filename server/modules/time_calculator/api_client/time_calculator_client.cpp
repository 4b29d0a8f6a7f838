#include "server/modules/time_calculator/api_client/time_calculator_client.h"

#include "common/format.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::time_calculator {

common::Result<std::string> TimeCalculatorApiClient::CalculatePrintTimeOfFileWithCacheKey(
    const std::string& path, const std::string& cache_key) const {
  std::string endpoint = "/calculate_duraton_file";
  if (!cache_key.empty()) endpoint += "?cache_key=" + requests::QueryEscape(cache_key);
  common::Json id;
  RETURN_IF_ERROR(requests::GenericRequest(port, endpoint, "POST", std::optional<common::Json>(common::Json(path)), nullptr, &id));
  return id.is_string() ? id.get<std::string>() : std::string();
}

common::Result<TimeCalculationSessionData> TimeCalculatorApiClient::GetTimeCalculationSessionData(
    const std::string& id) const {
  TimeCalculationSessionData data;
  RETURN_IF_ERROR(
      requests::GenericRequest(port, "/get_time_calculation_session_data", "POST", std::optional<common::Json>(common::Json(id)), nullptr, &data));
  return data;
}

common::Status TimeCalculatorApiClient::CancelTimeCalculationSessionData(const std::string& id) const {
  return requests::GenericRequest(port, "/cancel_time_calculation_session_data", "POST", std::optional<common::Json>(common::Json(id)));
}

common::Status SessionResultError(const TimeCalculationSessionData& s) {
  if (s.Cancelled) return common::Fail(kTimeCalculationError, "time calculation cancelled");
  if (!s.Errors.empty() && s.PrintTime <= 0) {
    std::string joined;
    for (std::size_t i = 0; i < s.Errors.size(); ++i) joined += (i ? "; " : "") + s.Errors[i];
    return common::Fail(common::Errorf(kTimeCalculationError, "time calculation failed: %s", joined));
  }
  return common::Ok();
}

}  // namespace varnod::modules::time_calculator
