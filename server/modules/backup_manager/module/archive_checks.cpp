/*
 * Checks a print-list archive without unpacking it to disk. ValidatePrintlistsArchive gives
 * WalkFiles two callbacks: one says how many bytes of an entry to keep, the other judges what was
 * kept. WalkFiles opens the archive, refuses irregular entries and reads the others to their end
 * through ReadEntry. The first failure ends the walk, and the archive handle is released on each
 * way out.
 */
#include "server/modules/backup_manager/module/archive_checks.h"

#include <sys/stat.h>
#include <zip.h>

#include <functional>
#include <memory>
#include <set>

#include "common/format.h"
#include "common/json.h"

namespace varnod::modules::backup_manager {

namespace {

using ArchivePtr = std::unique_ptr<zip_t, decltype(&zip_discard)>;

// 64 * 2^20 = 67,108,864 bytes.
inline constexpr zip_uint64_t kManifestLimit = 64u << 20;

common::Result<ArchivePtr> OpenArchive(const std::string& path) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip compare the archive's headers with each other and refuse the
  // archive when they disagree.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (za == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // The text belongs to `err`, so it is copied before zip_error_fini releases it.
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return common::Fail(common::Errorf(kArchiveError, "open archive %s: %s", path, text));
  }
  // zip_discard closes the archive without writing anything back.
  return ArchivePtr(za, zip_discard);
}

// A name that stays the same when cleaned as a slash-separated path and stays inside
// the archive.
bool CleanName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refuses "a//b", "./a" and "a/../b" alike; a slash at the end leaves an empty last part and
    // is refused too.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Reads the entry to its end (the decompressor checks the data and its CRC there) and
// gives what it read, up to `keep` bytes.
common::Result<std::string> ReadEntry(zip_t* za, zip_uint64_t index, const std::string& name, zip_uint64_t keep) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, index, 0), zip_fclose);
  if (!f) return common::Fail(common::Errorf(kArchiveError, "read %q: %s", name, zip_strerror(za)));
  std::string out;
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return common::Fail(common::Errorf(kArchiveError, "read %q: %s", name, zip_file_strerror(f.get())));
    if (n == 0) break;
    // Reading goes on after `keep` is reached, but memory does not grow with the rest. With keep =
    // 100000 the first full buffer adds 65536 bytes, the second at most 34464; with keep = 0 the
    // data is checked and dropped.
    if (out.size() < keep) out.append(buf, static_cast<std::size_t>(std::min<zip_uint64_t>(static_cast<zip_uint64_t>(n), keep - out.size())));
  }
  return out;
}

// Walks every entry: directories are skipped, everything else must be a regular file
// with a clean name not seen before, and is read to its end; `each` receives the name,
// the declared size and the first keep(name) bytes.
common::Status WalkFiles(const std::string& path, const std::function<zip_uint64_t(const std::string&)>& keep,
                         const std::function<common::Status(const std::string&, zip_uint64_t size, const std::string&)>& each) {
  ArchivePtr za = TRY(OpenArchive(path));
  std::set<std::string> seen;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0) return common::Fail(kArchiveError, zip_strerror(za.get()));
    const std::string name = st.name;
    if (!name.empty() && name.back() == '/') continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes);
    // For entries made on Unix the upper 16 bits hold the file mode. A symbolic link (mode
    // 0120777) is refused here, while a mode of 0 says nothing about the type and passes.
    const bool irregular = opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0 && !S_ISREG(attributes >> 16);
    // insert() reports false for a name already seen, so a second "printlist.json" fails the check
    // instead of competing with the first.
    if (irregular || !CleanName(name) || !seen.insert(name).second) {
      return common::Fail(common::Errorf(kArchiveError, "invalid archive entry %q", name));
    }
    const std::string data = TRY(ReadEntry(za.get(), index, name, keep(name)));
    RETURN_IF_ERROR(each(name, st.size, data));
  }
  return common::Ok();
}

}  // namespace

common::Status ValidatePrintlistsArchive(const std::string& path) {
  bool manifest = false;
  // One byte more than the limit is kept so that an oversized manifest shows: exactly 64 MiB
  // passes, and a longer one yields kManifestLimit + 1 bytes and fails below. Other entries keep
  // nothing.
  const auto keep = [](const std::string& name) -> zip_uint64_t { return name == "printlist.json" ? kManifestLimit + 1 : 0; };
  RETURN_IF_ERROR(WalkFiles(path, keep,
                            [&](const std::string& name, zip_uint64_t size, const std::string& data) -> common::Status {
                              if (name != "printlist.json") return common::Ok();
                              // The declared size and the bytes really read are both tested, since
                              // the header's figure need not match the data.
                              if (size > kManifestLimit || data.size() > kManifestLimit) {
                                return common::Fail(kArchiveError, "missing or oversized printlist manifest");
                              }
                              const common::Json lists = TRY(common::JsonParse(data));
                              if (!lists.is_array()) return common::Fail(kArchiveError, "printlist manifest must be an array");
                              manifest = true;
                              return common::Ok();
                            }));
  // The callback sees just the entries that exist, so a missing manifest can be noticed only after
  // the walk.
  if (!manifest) return common::Fail(kArchiveError, "missing or oversized printlist manifest");
  return common::Ok();
}

}  // namespace varnod::modules::backup_manager
