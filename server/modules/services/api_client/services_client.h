// The client of the service-procedure module, as the touchscreen starts a procedure by
// its special id ("z_offset", "preheat", "load_material").
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "server/modules/services/models/models.h"

namespace varnod::modules::services {

struct ServicesApiClient {
  int port = 0;

  void Resolve();
  bool IsAvailable() const { return port != 0; }
  // POST "/start/by-id": the procedure's first form. 409 while another procedure runs,
  // 404 for an id that no procedure has.
  common::Result<FullForm> StartServiceBySpecialID(const std::string& id) const;
  // GET "/current_change_id": the change id of the running procedure's form (0 when the
  // reply holds none); the request's error while no procedure runs (410) or while its
  // first form is not ready (425).
  common::Result<std::int64_t> GetCurrentChangeId() const;
};

}  // namespace varnod::modules::services
