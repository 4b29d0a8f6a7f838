// Command datagrams handled by the slicer link as its command server handles them, with
// every other module out of reach: each handler reads only the bytes it was sent, fails
// cleanly or answers with a whole packet, and nothing it does leaves its own folders.
#include <netinet/in.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/core/storage/storage.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"

using namespace varnod;
using namespace varnod::modules::meridan_connect;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Link {
  std::string dir;
  std::unique_ptr<MeridanConnect> module;
  protocol::HandlerTable table;
};

// One module for the whole run, on folders of its own; no task runs and every module it
// would call is unknown, so each command shows only its own handling.
Link& TheLink() {
  static Link* link = [] {
    auto* l = new Link;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/merconn-commands-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    l->dir = tmpl;
    std::filesystem::create_directories(l->dir + "/settings");
    if (!storage::Initialize(l->dir + "/settings")) std::abort();
    Options o;
    o.startTasks = false;
    o.resolve = [](const std::string&) { return 0; };
    o.hardwareAddress = [](const std::string&) { return std::nullopt; };
    o.listen = modframe::Listen::kLoopback;
    l->module = std::make_unique<MeridanConnect>(std::move(o));
    env::Environment env;
    env.Storage.PersistantPath = l->dir + "/persist/";
    env.Storage.CompatStoragePath = l->dir + "/storage/";
    env.Storage.TempPath = l->dir + "/tmp/";
    env.Storage.MediaPath = l->dir + "/media/";
    env.Storage.ReadOnly = l->dir + "/ro/";
    for (const std::string& d : {env.Storage.PersistantPath, env.Storage.CompatStoragePath, env.Storage.TempPath}) {
      std::filesystem::create_directories(d);
    }
    l->module->Start(0, env);
    l->table = l->module->handlers();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TheLink().dir, ec);
    });
    return l;
  }();
  return *link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Link& link = TheLink();
  Datagram d;
  // The command server reads at most 4096 bytes of a datagram.
  d.data.assign(data, data + (size < 4096 ? size : 4096));
  d.from.sin_family = AF_INET;
  d.from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  d.from.sin_port = htons(50000);
  if (auto reply = link.module->dispatchCommand(link.table, d)) Check(reply->size() >= protocol::kHeaderSize);
  return 0;
}
