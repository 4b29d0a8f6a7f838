// The printer hardware model as the touchscreen reads it from the motion-host state
// module's "/printer" JSON (fetched with its client's GetPrinterStaticData).
#pragma once

#include "common/error.h"
#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"

namespace varnod::gui::module_clients {

// The printer model from its JSON form ("/printer"): the type, the print volume, the
// tool heads with their tools (so tools map to heads) and the filament controls, which
// is what the screens read of it. Other parts keep their defaults.
hwdata::Printer PrinterFromJson(const common::Json& j);

// The model read through the client (GET "/printer").
common::Result<hwdata::Printer> GetPrinter(modules::hw_interaction::HwInteractionApiClient& client);

}  // namespace varnod::gui::module_clients
