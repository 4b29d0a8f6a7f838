/*
 * Wraps two GET routes of the mounter as typed calls: each fills a default record from the reply,
 * or hands the request's error on without a record.
 */
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"

#include "server/core/requests/generic_request.h"

namespace varnod::modules::usb_mounter {

common::Result<UsbMounterCurrent> UsbMounterApiClient::GetCurrentRoot() const {
  UsbMounterCurrent current;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/current", "GET", std::nullopt, nullptr, &current));
  return current;
}

common::Result<UsbMounts> UsbMounterApiClient::GetMounts() const {
  UsbMounts mounts;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/mounts", "GET", std::nullopt, nullptr, &mounts));
  return mounts;
}

}  // namespace varnod::modules::usb_mounter
