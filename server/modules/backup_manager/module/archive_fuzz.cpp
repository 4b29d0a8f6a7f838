// Print-list archives of a backup set as they come from a USB stick: the check before a
// restore returns for any bytes without crashing or running away, and it still passes a
// sound archive (a restore that refuses every set would lose the user's lists as surely
// as one that takes damaged ones).
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/modules/backup_manager/module/archive_checks.h"

using namespace varnod::modules::backup_manager;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A private folder for the archive, removed at exit (it is never destroyed itself, so
// the exit handler may still read it).
const std::string& Folder() {
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/backup-archive-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    return new std::string(std::move(tmpl));
  }();
  return *dir;
}

// Writes a sound archive with libzip, the way a backup writes one, and checks it passes.
void CheckSoundArchivePasses() {
  const std::string path = Folder() + "/sound.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  Check(za != nullptr);
  static const std::string manifest = R"([{"id":"a","tasks":[]}])";
  static const std::string task = "G28\n";
  for (const auto& [name, data] : {std::pair{"printlist.json", &manifest}, std::pair{"tasks/0/a.gcode", &task}}) {
    zip_source_t* src = zip_source_buffer(za, data->data(), data->size(), 0);
    Check(src != nullptr && zip_file_add(za, name, src, ZIP_FL_OVERWRITE) >= 0);
  }
  Check(zip_close(za) == 0);
  Check(ValidatePrintlistsArchive(path).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool sound = (CheckSoundArchivePasses(), true);
  (void)sound;
  const std::string archive = Folder() + "/in.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)ValidatePrintlistsArchive(archive);
  return 0;
}
