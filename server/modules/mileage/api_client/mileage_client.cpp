/*
 * Fetches the mileage record with a single GET on the module's root route, using the port that was
 * resolved when the client was created.
 */
#include "server/modules/mileage/api_client/mileage_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::mileage {

common::Result<Mileage> MileageApiClient::GetMileage() const {
  Mileage out;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/", "GET", std::nullopt, nullptr, &out));
  return out;
}

MileageApiClient CreateMileageApiClient() { return MileageApiClient{modframe::ResolveModule(kModuleName)}; }

}  // namespace varnod::modules::mileage
