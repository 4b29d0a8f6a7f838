/*
 * Builds the error by which callers recognise the service's busy reply.
 */
#include "server/modules/dravik_manager/models/models.h"

namespace varnod::modules::dravik_manager {

common::Error BusyError() { return common::Error(kDravikManagerBusy, kBusyMessage); }

}  // namespace varnod::modules::dravik_manager
