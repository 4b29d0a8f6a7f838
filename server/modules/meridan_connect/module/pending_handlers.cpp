// Commands whose handlers are not built yet: print lists and tasks, print control, print
// parameters and material profiles; and the TFTP upload server. Each answers result 15 (unsupported) until its real
// handler replaces it here; the definitions move to server/modules/meridan_connect/handlers/.
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

#define MERIDAN_PENDING_HANDLER(name) \
  common::Result<protocol::Bytes> MeridanConnect::name(protocol::ByteView packet) { return notImplemented(packet); }


#undef MERIDAN_PENDING_HANDLER


}  // namespace varnod::modules::meridan_connect
