// Print-list backup archives as they come from a USB stick: the reader refuses what is
// not a whole, consistent archive without crashing or running away, and an archive it
// passes restores, with every restored task's file in place under the restore folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/core/env/environment.h"
#include "server/core/pathutil/path_util.h"
#include "server/modules/printlist/module/backup.h"

using namespace varnod;
using namespace varnod::modules::printlist;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A private folder for the archive and the restores, removed at exit (it is never
// destroyed itself, so the exit handler may still read it).
const std::string& Folder() {
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/printlist-backup-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::filesystem::create_directories(tmpl + "/persist");
    std::filesystem::create_directories(tmpl + "/printlists");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    return new std::string(std::move(tmpl));
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = Folder();
  const std::string archive = dir + "/in.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (!ValidateBackup(archive)) return 0;

  env::Environment env;
  env.Storage.PersistantPath = dir + "/persist";
  env.Storage.CompatStoragePath = dir;
  PrintListRepository repo(dir + "/persist/printlist.json", dir + "/printlists", pathutil::DravserverPathUtil(env));
  Check(LoadAll(repo, archive).has_value());
  auto lists = repo.GetAllPrintLists();
  Check(lists.has_value());
  for (const PrintList& l : *lists) {
    Check(validListId(l.id));
    for (const Task& t : l.tasks) {
      Check(validTaskUid(t.uid) && !t.missing);
      Check(t.task_path.starts_with(dir + "/persist/" + kRestorePrefix));
    }
  }
  return 0;
}
