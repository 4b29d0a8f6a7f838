/*
 * Hands out CAN node ids to uuids in the order they are added and looks them up again by uuid. A
 * uuid has to be added before its id can be asked for, and both steps share one map.
 */
#include "motionhost/internal/extras/canbus_ids/canbus_ids.h"

#include <memory>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::canbus_ids {

namespace {
constexpr int kNodeIdFirst = 4;
}

common::Status PrinterCANBus::AddUUID(const configfile::ConfigWrapper& /*config*/, const std::string& uuid,
                                      const std::string& /*iface*/) {
  if (ids_.contains(uuid)) return common::Fail(errors::NewConfigError("Duplicate canbus_uuid"));
  // The size is read before the insertion below: the first uuid gets 4 + 0 = 4, the second 5.
  // Inserting first would shift every id by one.
  const int nodeid = kNodeIdFirst + static_cast<int>(ids_.size());
  ids_[uuid] = nodeid;
  return common::Ok();
}

common::Result<int> PrinterCANBus::GetNodeID(const std::string& uuid) const {
  auto it = ids_.find(uuid);
  if (it == ids_.end()) return common::Fail(errors::NewCommandError("Unknown canbus_uuid %s", uuid));
  return it->second;
}

void Register() {
  printer::RegisterModule("canbus_ids",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return std::make_shared<PrinterCANBus>(config.GetPrinter());
                                          },
                                          nullptr});
}

}  // namespace zelto::extras::canbus_ids
