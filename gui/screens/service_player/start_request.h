// The request data of the service player (screen 9) when it should come back to the
// screen that started the procedure: the procedure's first form, and the data that
// screen is entered with again when the procedure ends.
#pragma once

#include <any>

#include "server/modules/services/models/models.h"

namespace varnod::gui::screens {

struct ServicePlayerStartRequest {
  modules::services::FullForm Form;
  std::any PreviousScreenData;
};

}  // namespace varnod::gui::screens
