// The backup archive of the user's profiles: PUT /backup_all writes it, PUT
// /load_backup restores it, and ValidateBackupFile checks one before a restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <set>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/fileutil/misc.h"
#include "server/core/pathutil/path_util.h"
#include "server/core/printguard/print_guard.h"
#include "server/modules/material_profiles/module/embedded_data.h"
#include "server/modules/material_profiles/module/interchange.h"
#include "server/modules/material_profiles/module/material_profiles.h"
#include "server/modules/material_profiles/profile_files/replies.h"
#include "server/modules/material_profiles/profile_files/request_binding.h"

namespace varnod::modules::material_profiles {

namespace {

using common::Errorf;
using common::Fail;
using pathutil::UniqueFd;
using profile_files::Reply;

constexpr char kBackupForbidden[] = "Backup forbidden: the private token is required";
constexpr char kRestoreForbidden[] = "Restore forbidden: the private token is required";
// The base that validation checks entry names against: the folder the entries would
// land in, whatever it is called on the printer.
constexpr char kValidationBase[] = "profiles";

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

common::Error SysError(const std::string& what, const std::string& path, int err) {
  return Errorf(kBackupArchiveError, "%s %s: %s", what, path, std::strerror(err));
}

common::Error ZipError(const char* what, zip_error_t* err) {
  return Errorf(kBackupArchiveError, "%s: %s", what, zip_error_strerror(err));
}

// The bytes of an archive with no entries: its end record alone.
std::string EmptyArchive() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

common::Result<Archive> OpenArchive(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    auto e = ZipError("open archive", &err);
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    auto e = ZipError("open archive", &err);
    zip_error_fini(&err);
    return Fail(e);
  }
  return Archive(za, zip_discard);
}

common::Result<Archive> OpenArchiveFile(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    auto e = ZipError("open archive", &err);
    zip_error_fini(&err);
    return Fail(e);
  }
  return Archive(za, zip_discard);
}

enum class EntryKind { kRegular, kDirectory, kOther };

// As the entry's mode tells it: Unix type bits where the archive has them, else the
// MS-DOS directory attribute; a name ending in "/" is a directory either way.
EntryKind KindOf(zip_t* za, zip_uint64_t index, const std::string& name) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  zip_file_get_external_attributes(za, index, 0, &opsys, &attributes);
  EntryKind kind = EntryKind::kRegular;
  if (opsys == ZIP_OPSYS_UNIX) {
    const mode_t type = (attributes >> 16) & S_IFMT;
    if (type == S_IFDIR) kind = EntryKind::kDirectory;
    else if (type != 0 && type != S_IFREG) kind = EntryKind::kOther;
  } else if (attributes & 0x10) {
    kind = EntryKind::kDirectory;
  }
  if (!name.empty() && name.back() == '/') kind = EntryKind::kDirectory;
  return kind;
}

// Calls `each` for every entry that is no directory, in archive order, after refusing
// an archive of more entries than a restore takes.
common::Status ForEachFile(zip_t* za, const std::function<common::Status(zip_uint64_t, const std::string&, bool)>& each) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return Fail(kBackupArchiveError, zip_strerror(za));
  if (static_cast<std::uint64_t>(count) > kMaxBackupEntries) {
    return Fail(Errorf(kBackupArchiveError, "archive holds %d entries, more than %d", count, kMaxBackupEntries));
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return Fail(kBackupArchiveError, zip_strerror(za));
    const std::string name = raw;
    const EntryKind kind = KindOf(za, index, name);
    if (kind == EntryKind::kDirectory) continue;
    RETURN_IF_ERROR(each(index, name, kind == EntryKind::kRegular));
  }
  return common::Ok();
}

// The whole entry, refused beyond kMaxBackupEntryBytes whatever its header says.
common::Result<std::string> readZipFile(zip_t* za, zip_uint64_t index) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, index, 0), zip_fclose);
  if (!f) return Fail(kBackupArchiveError, zip_strerror(za));
  std::string out;
  char buf[16384];
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return Fail(kBackupArchiveError, zip_file_strerror(f.get()));
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxBackupEntryBytes) {
      return Fail(Errorf(kBackupArchiveError, "entry is larger than %d bytes", kMaxBackupEntryBytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Opens `name` below the open directory `dir`, creating it (0755) when missing; a link
// in its place is refused, not followed.
common::Result<UniqueFd> OpenSubdirectory(int dir, const std::string& name, const std::string& shown) {
  if (auto made = common::MakeDirectoryAt(dir, name, shown, 0755); !made) {
    return Fail(made.error().AsKind(kBackupArchiveError));
  }
  UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return Fail(SysError("open", shown, errno));
  return sub;
}

// Writes `data` as `relative` (a clean path) below `base`: every folder on the way is
// opened without following links, and the file replaces what stood there through a
// temporary of its own, so a link there is replaced rather than written through and a
// failure leaves the old file. Mode 0644 whatever the archive said.
common::Status WriteBeneath(const std::string& base, const std::string& relative, std::string_view data) {
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(SysError("open", base, errno));
  std::string shown = base;
  std::size_t start = 0;
  for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = relative.substr(start, slash - start);
    shown += "/" + part;
    dir = TRY(OpenSubdirectory(dir.get(), part, shown));
  }
  const std::string name = relative.substr(start);
  const std::string target = shown + "/" + name;
  // The temporary has the name every save's temporary has: a restore cut short (a power
  // cut, the server killed) leaves nothing that the profile lists show or that the file
  // module's sweep at start does not remove.
  auto created = common::CreateTemporary(dir.get(), "", name, 0644);
  if (!created) {
    const int err = errno;
    return Fail(SysError("create", target, err));
  }
  const std::string temporary = created->path;
  UniqueFd file(created->fd);
  const auto discard = [&](const char* what, int err) {
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return Fail(SysError(what, target, err));
  };
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(file.get(), 0644) != 0) return discard("chmod", errno);
  if (::fsync(file.get()) != 0) return discard("sync", errno);
  file = UniqueFd();
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) return discard("rename", errno);
  ::fsync(dir.get());
  return common::Ok();
}

// One regular file of the profile folder, as the archive takes it.
struct ArchivedFile {
  std::string name;  // relative, "/"-separated
  std::string content;
  std::chrono::system_clock::time_point modified;
  mode_t permissions = 0;
};

// The regular files below `dir` in lexical order, depth first; links and other special
// files are left out and never followed.
common::Status CollectFiles(const std::string& dir, const std::string& prefix, std::vector<ArchivedFile>& out) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return Fail(SysError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) return Fail(SysError("read", dir, errno));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR(CollectFiles(path, prefix + name + "/", out));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Fail(SysError("open", path, errno));
    const common::FileStamp stamp = TRY(common::StatFile(fd.get()));
    ArchivedFile file{prefix + name, {}, stamp.modified, static_cast<mode_t>(st.st_mode & 07777)};
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("read", path, errno));
      if (n == 0) break;
      file.content.append(buf, static_cast<std::size_t>(n));
    }
    out.push_back(std::move(file));
  }
  return common::Ok();
}

// The schema of ValidateBackupFile, compiled once for every caller.
const profile_files::CompiledSchema& BackupSchema() {
  static const profile_files::CompiledSchema schema = [] {
    auto compiled = profile_files::CompiledSchema::Compile(MaterialProfileSchemaText());
    if (!compiled) common::PanicWith(common::Sprintf("failed to compile profile schema: %s", compiled.error().Message()));
    return std::move(*compiled);
  }();
  return schema;
}

// The entry's content as a profile: a JSON object that passes `schema`.
common::Status CheckProfile(const profile_files::CompiledSchema& schema, const std::string& content) {
  auto map = TRY(profile_files::ParseToMap(content));
  if (!map) return Fail(kBackupArchiveError, "a profile must be a JSON object");
  return schema.Validate(*map);
}

}  // namespace

common::Result<std::string> backupDestination(const std::string& base, const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos) {
    return Fail(Errorf(kBackupArchiveError, "invalid archive entry path %q", name));
  }
  const std::string cleaned = profile_files::Clean(name);
  if (cleaned.starts_with("/") || cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return Fail(Errorf(kBackupArchiveError, "archive entry %q escapes the profiles directory", name));
  }
  return profile_files::Join(base, cleaned);
}

common::Status ValidateBackupFile(const std::string& path) {
  const Archive za = TRY(OpenArchiveFile(path));
  const profile_files::CompiledSchema& schema = BackupSchema();
  std::set<std::string> seen;
  return ForEachFile(za.get(), [&](zip_uint64_t index, const std::string& name, bool regular) -> common::Status {
    if (!regular || seen.contains(name)) return Fail(Errorf(kBackupArchiveError, "invalid material archive entry %q", name));
    RETURN_IF_ERROR(backupDestination(kValidationBase, name));
    seen.insert(name);
    const std::string content = TRY(readZipFile(za.get(), index));
    if (auto st = CheckProfile(schema, content); !st) {
      return Fail(Errorf(kBackupArchiveError, "invalid material %q: %w", name, st.error()));
    }
    return common::Ok();
  });
}

common::Result<std::string> MaterialProfiles::writeProfilesBackup() const {
  std::vector<ArchivedFile> files;
  RETURN_IF_ERROR(CollectFiles(userDir(), "", files));
  if (files.empty()) return EmptyArchive();

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) return Fail(ZipError("create archive", &err));
  // The buffer outlives the archive, which frees its source when closed.
  zip_source_keep(out);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(out, zip_source_free);
  Archive za(zip_open_from_source(out, ZIP_TRUNCATE, &err), zip_discard);
  if (!za) {
    zip_source_free(out);  // the reference the archive would have taken
    return Fail(ZipError("create archive", &err));
  }
  for (const ArchivedFile& f : files) {
    zip_source_t* data = zip_source_buffer(za.get(), f.content.data(), f.content.size(), 0);
    if (data == nullptr) return Fail(kBackupArchiveError, zip_strerror(za.get()));
    const zip_int64_t index = zip_file_add(za.get(), f.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return Fail(kBackupArchiveError, zip_strerror(za.get()));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(za.get(), i, std::chrono::system_clock::to_time_t(f.modified), 0) != 0 ||
        zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFREG | f.permissions) << 16) != 0) {
      return Fail(kBackupArchiveError, zip_strerror(za.get()));
    }
  }
  if (zip_close(za.get()) != 0) return Fail(kBackupArchiveError, zip_strerror(za.get()));
  (void)za.release();

  if (zip_source_open(out) != 0 || zip_source_seek(out, 0, SEEK_END) != 0) {
    return Fail(kBackupArchiveError, zip_error_strerror(zip_source_error(out)));
  }
  const zip_int64_t size = zip_source_tell(out);
  std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size < 0 || zip_source_seek(out, 0, SEEK_SET) != 0 ||
      zip_source_read(out, bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size())) {
    zip_source_close(out);
    return Fail(kBackupArchiveError, zip_error_strerror(zip_source_error(out)));
  }
  zip_source_close(out);
  return bytes;
}

common::Status MaterialProfiles::restoreProfilesBackup(std::string_view archive) const {
  const Archive za = TRY(OpenArchive(archive));
  const std::string base = userDir();
  return ForEachFile(za.get(), [&](zip_uint64_t index, const std::string& name, bool regular) -> common::Status {
    if (!regular) return Fail(Errorf(kBackupArchiveError, "archive entry %q is not a regular file", name));
    RETURN_IF_ERROR(backupDestination(base, name));
    auto content = readZipFile(za.get(), index);
    if (!content) return Fail(Errorf(kBackupArchiveError, "failed to extract %q: %w", name, content.error()));
    // What is no valid profile is left out; a file already there keeps its content. A
    // profile from older firmware is migrated as at a start, before anything reads it.
    auto map = profile_files::ParseToMap(*content);
    if (!map || !*map) return common::Ok();
    auto [changed, valid] = migrateUserProfile(*map);
    if (!valid) return common::Ok();
    std::string text = std::move(*content);
    if (changed) {
      auto migrated = profile_files::MarshalSorted(**map, "    ");
      if (!migrated) return common::Ok();
      text = std::move(*migrated);
    }
    return WriteBeneath(base, profile_files::Clean(name), text);
  });
}

void MaterialProfiles::backupAll(Context& c) const {
  if (!printguard::Allow(c)) return;
  if (!webengine::HasPrivateAuth(c)) return Reply(c, 403, kBackupForbidden);
  auto body = profile_files::BindBody(c.Body(), profile_files::PathRules());
  if (!body) return Reply(c, 400, "Failed to parse request as BackupAll model");
  // The archive goes where the backup manager keeps backups: on removable media.
  const std::string path = body->Text("path");
  auto target = profile_files::Folders({storage.MediaPath}).Confine(path, /*follow_final=*/true);
  if (!target) return Reply(c, 403, common::Sprintf("Path is outside the backup folder: %s", path));
  auto archive = writeProfilesBackup();
  if (!archive) return Reply(c, 500, common::Sprintf("Failed to create material profiles backup: %v", archive.error()));
  if (auto st = fsClient.SaveFile(*target, *archive); !st) return c.Error(st.error());
  c.Status(200);
}

void MaterialProfiles::loadBackup(Context& c) const {
  if (!printguard::Allow(c)) return;
  if (!webengine::HasPrivateAuth(c)) return Reply(c, 403, kRestoreForbidden);
  auto body = profile_files::BindBody(c.Body(), profile_files::PathRules());
  if (!body) return Reply(c, 400, "Failed to parse request as LoadBackup model");
  auto archive = fsClient.FetchFile(body->Text("path"));
  if (!archive) return c.Error(archive.error());
  if (auto st = restoreProfilesBackup(*archive); !st) {
    return Reply(c, 422, common::Sprintf("Failed to load material profiles backup: %v", st.error()));
  }
  syncCache();
  c.Status(200);
}

}  // namespace varnod::modules::material_profiles
