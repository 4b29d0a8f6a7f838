#include "server/modules/meridan_connect/module/meridan_connect.h"

#include "server/core/modframe/resolver.h"

namespace varnod::modules::meridan_connect {

MeridanConnect::MeridanConnect(Options options) : opts_(std::move(options)) {}

MeridanConnect::~MeridanConnect() = default;

int MeridanConnect::resolveModule(const std::string& name) const {
  if (opts_.resolve) return opts_.resolve(name);
  return modframe::ResolveModule(name);
}

void MeridanConnect::Start(int /*port*/, env::Environment environment) { env = std::move(environment); }

// Until their own commits, the commands of this module answer result 15 as well.
common::Result<protocol::Bytes> MeridanConnect::handleGetPrinterState(protocol::ByteView p) { return notImplemented(p); }
common::Result<protocol::Bytes> MeridanConnect::handleGetPrinterStatus(protocol::ByteView p) { return notImplemented(p); }
common::Result<protocol::Bytes> MeridanConnect::handleChangeName(protocol::ByteView p) { return notImplemented(p); }
common::Result<protocol::Bytes> MeridanConnect::handleSearchStart(protocol::ByteView p) { return notImplemented(p); }
common::Result<protocol::Bytes> MeridanConnect::handleSearchStop(protocol::ByteView p) { return notImplemented(p); }
common::Result<protocol::Bytes> MeridanConnect::handleGetFreeSpaceOnUSBDrive(protocol::ByteView p) { return notImplemented(p); }
common::Result<protocol::Bytes> MeridanConnect::handleGetEventLog(protocol::ByteView p) { return notImplemented(p); }

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<MeridanConnect>(); }

}  // namespace varnod::modules::meridan_connect
