// The print lists and the upload endpoint for other slicers in one process, as the
// printer server runs them, on fixed ports and the storage folders under /storage:
// lists_server <print-list port> <upload port>. The end-to-end tests start it in their
// private world and kill it.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "server/modules/printlist/api_client/printlist_client.h"
#include "server/modules/printlist/module/printlist.h"
#include "server/modules/third_party_slicers_support/module/third_party_slicers_support.h"

namespace {

using namespace varnod;
using namespace varnod::modules;

struct Lists : third_party_slicers_support::PrintListClient {
  explicit Lists(int port) : client{port} {}
  common::Status CreatePrintList(const printlist::PrintList& l) override { return client.CreatePrintList(l); }
  common::Result<std::vector<printlist::PrintList>> GetAllPrintLists() override { return client.GetAllPrintLists(); }
  common::Status UpdatePrintList(const printlist::PrintList& l) override { return client.UpdatePrintList(l); }
  printlist::PrintlistApiClient client;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lists_server <print-list port> <upload port>\n");
    return 2;
  }
  const int lists_port = std::stoi(argv[1]);
  const int upload_port = std::stoi(argv[2]);
  env::Environment env;
  env.Storage.PersistantPath = "/storage/persist/";
  env.Storage.CompatStoragePath = "/storage/";
  env.Storage.TempPath = "/tmp/dravserver/";
  env.Storage.MediaPath = "/media/";
  std::filesystem::create_directories(env.Storage.PersistantPath);

  printlist::PrintListModule lists;
  lists.Start(lists_port, env);
  third_party_slicers_support::Options options;
  options.printLists = std::make_shared<Lists>(lists_port);
  options.isEnabled = []() -> common::Result<bool> { return true; };
  options.apiKey = [] { return std::string("kill-rounds"); };
  third_party_slicers_support::ThirdPartySlicersSupportModule upload(options);
  upload.Start(upload_port, env);
  for (;;) ::pause();
}
