// Material profile archives of a backup set as they come from a USB stick: the check
// before a restore returns for any bytes without crashing or running away, and it still
// passes a sound archive of built-in profiles.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/modules/material_profiles/module/embedded_data.h"
#include "server/modules/material_profiles/module/interchange.h"

using namespace varnod::modules::material_profiles;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A private folder for the archive, removed at exit (it is never destroyed itself, so
// the exit handler may still read it).
const std::string& Folder() {
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/material-backup-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    return new std::string(std::move(tmpl));
  }();
  return *dir;
}

// Writes the built-in profiles as a backup lays them out (deflated regular files, one
// in a sub-folder) and checks the archive passes.
void CheckSoundArchivePasses() {
  const std::string path = Folder() + "/sound.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  Check(za != nullptr);
  bool nested = false;
  for (const BuiltInFile& f : BuiltInProfileFiles()) {
    const std::string name = (nested ? "sub/" : "") + std::string(f.name);
    nested = !nested;
    zip_source_t* src = zip_source_buffer(za, f.content.data(), f.content.size(), 0);
    Check(src != nullptr);
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    Check(index >= 0);
    Check(zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) == 0);
    Check(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                           static_cast<zip_uint32_t>(S_IFREG | 0644) << 16) == 0);
  }
  Check(zip_close(za) == 0);
  Check(ValidateBackupFile(path).has_value());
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
  (void)ValidateBackupFile(archive);
  return 0;
}
