/*
 * Packs the print lists and their job files into one ZIP archive, and checks, restores, measures
 * and clears them. Functions that take a repository hold its lock from start to end, so the index
 * they loaded stays current for others who take that lock. ValidateBackup and LoadAll both pass
 * through OpenArchive and readManifest, so nothing is extracted until the names and the manifest
 * have been accepted. Files are built under temporary names and renamed when complete. A restore
 * saves the new index after its job files are in place and before older restore folders go.
 */
#include "server/modules/printlist/module/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "common/fileutil.h"
#include "common/format.h"

namespace varnod::modules::printlist {

namespace fs = std::filesystem;

namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

common::Error Err(std::string text) { return common::Error(kPrintListError, std::move(text)); }

// Keeps the dot and looks at the last path element alone: "a.b/job.tar.gz" gives ".gz", and
// "a.b/job" gives an empty string. BackupAll builds entry names with it and readManifest checks
// them with it, so the two must keep the same rule.
std::string Extension(const std::string& path) {
  const std::string base = fs::path(path).filename().string();
  const std::size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

// Works on the text of the path, so the file need not exist: "/a/./b/../c" becomes "/a/c".
// Symbolic links are not resolved.
std::string Absolute(const std::string& p) {
  std::error_code ec;
  return fs::absolute(p, ec).lexically_normal().string();
}

// On success the returned Archive owns the handle and ends it with zip_discard, which writes
// nothing back.
common::Result<Archive> OpenArchive(const std::string& path) {
  int code = 0;
  // Opened without following a final link; the archive's owner checked its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return common::Fail(common::Errorf(kPrintListError, "open %s: %s", path, std::string(std::strerror(errno))));
  // libzip takes over the descriptor only when this succeeds; on failure it is still ours to
  // close.
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (za == nullptr) {
    ::close(fd);
    // With no archive handle to ask, the message has to come from a temporary error object. Its
    // text is copied into `e` before zip_error_fini frees it.
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    common::Error e = common::Errorf(kPrintListError, "open archive %s: %s", path, std::string(zip_error_strerror(&err)));
    zip_error_fini(&err);
    return common::Fail(e);
  }
  return Archive(za, zip_discard);
}

// Tells a plain file from folders, links and devices. For entries made on Unix the file mode sits
// in the upper 16 bits of the attributes; a mode without type bits counts as a plain file, since
// some writers store none.
bool Regular(zip_t* za, zip_uint64_t index, const std::string& name) {
  if (!name.empty() && name.back() == '/') return false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  zip_file_get_external_attributes(za, index, 0, &opsys, &attributes);
  if (opsys == ZIP_OPSYS_UNIX) {
    const mode_t type = (attributes >> 16) & S_IFMT;
    return type == 0 || type == S_IFREG;
  }
  return (attributes & 0x10) == 0;
}

// LoadAll joins these names to its restore folder, so a name must stay below it and have one
// spelling. "tasks/../x" normalizes to "x" and "tasks//x" to "tasks/x"; both differ from the input
// and are refused.
bool CleanName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.starts_with("../") || name == "..") return false;
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return fs::path(name).lexically_normal().generic_string() == name;
}

// Reads an entry whole, at most `limit` bytes; every byte is read so that the checksum
// is verified.
common::Result<std::string> ReadEntry(zip_t* za, zip_uint64_t index, std::uint64_t limit, bool keep) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, index, 0), zip_fclose);
  if (!f) return common::Fail(Err(zip_strerror(za)));
  std::string out;
  char buf[4096];
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return common::Fail(Err(zip_file_strerror(f.get())));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Checked before the append, so `out` never grows past the limit whatever size the archive
    // declared.
    if (total > limit) return common::Fail(Err("missing or oversized printlist manifest"));
    if (keep) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Once readManifest returns this, the keys of `entries` are exactly the task paths that the lists
// refer to.
struct Manifest {
  std::vector<PrintList> lists;
  std::map<std::string, zip_uint64_t> entries;  // task entries by name
};

// Works in two passes: first over the entry names, to find the manifest and index the rest, then
// over the parsed lists, to match each task with an entry. Either side having something the other
// lacks is an error.
common::Result<Manifest> readManifest(zip_t* za) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return common::Fail(Err(zip_strerror(za)));
  Manifest m;
  std::optional<zip_uint64_t> manifest;
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return common::Fail(Err(zip_strerror(za)));
    zip_stat_t st;
    zip_stat_init(&st);
    const std::string name(raw, zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) == 0 ? std::strlen(raw) : std::strlen(raw));
    if (!Regular(za, index, name) || !CleanName(name)) {
      return common::Fail(common::Errorf(kPrintListError, "invalid archive entry %q", name));
    }
    // Without this, a second entry of the same name would silently replace the first in the map.
    if (!seen.insert(name).second) return common::Fail(common::Errorf(kPrintListError, "duplicate archive entry %q", name));
    if (name == kManifestName) {
      // Refuses a manifest by its declared size before reading it; ReadEntry then applies the same
      // limit to the bytes that really come out.
      if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > kMaxManifest) {
        return common::Fail(Err("missing or oversized printlist manifest"));
      }
      manifest = index;
    } else {
      m.entries[name] = index;
    }
  }
  if (!manifest) return common::Fail(Err("missing or oversized printlist manifest"));
  const std::string text = TRY(ReadEntry(za, *manifest, kMaxManifest, true));
  common::Json j;
  try {
    j = common::Json::parse(text);
  } catch (const std::exception& e) {
    return common::Fail(Err(e.what()));
  }
  if (j.is_null()) return common::Fail(Err("printlist manifest must be an array"));
  try {
    // Valid JSON may still have the wrong shape, so the conversion has its own handler next to the
    // parser's.
    j.get_to(m.lists);
  } catch (const std::exception& e) {
    return common::Fail(Err(e.what()));
  }
  std::set<std::string> ids;
  std::set<std::string> referenced;
  for (const PrintList& l : m.lists) {
    if (!validListId(l.id) || !ids.insert(l.id).second) return common::Fail(Err("invalid or duplicate printlist ID"));
    // Starts afresh for each list: a uid must be unique within its list, but two lists may use the
    // same one.
    std::set<std::string> uids;
    for (const Task& t : l.tasks) {
      if (!validTaskUid(t.uid) || !uids.insert(t.uid).second) return common::Fail(Err("invalid or duplicate task UID"));
      if (!t.task_path.starts_with("tasks/") || !m.entries.contains(t.task_path)) {
        return common::Fail(common::Errorf(kPrintListError, "missing task %q", t.task_path));
      }
      // For uid "u1" the path "tasks/0/u1.gcode" passes, since "u1" plus ".gcode" is the file
      // name; "tasks/0/u2.gcode" is refused.
      if (fs::path(t.task_path).filename().string() != t.uid + Extension(t.task_path)) {
        return common::Fail(Err("task filename does not match its UID"));
      }
      referenced.insert(t.task_path);
    }
  }
  // The extra one is the manifest. Two lists sharing "tasks/0/u1.gcode" give one referenced path,
  // so the archive must hold 2 entries; a third would be a file that no task names.
  if (static_cast<std::size_t>(count) != referenced.size() + 1) return common::Fail(Err("archive contains unreferenced files"));
  return m;
}

// Writes `za`'s entry to `dest` through a temporary in its directory.
common::Status Extract(zip_t* za, zip_uint64_t index, const std::string& dest) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, index, 0), zip_fclose);
  if (!f) return common::Fail(Err(zip_strerror(za)));
  // The temporary lies in the same folder as `dest`, which keeps the rename within one file
  // system. That folder must already exist; LoadAll creates it.
  const std::string tmp = (fs::path(dest).parent_path() / common::TemporaryName(fs::path(dest).filename().string())).string();
  // O_EXCL makes the open fail if the name is taken, so an existing file is never overwritten.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return common::Fail(common::Errorf(kPrintListError, "create %s: %s", tmp, std::string(std::strerror(errno))));
  char buf[4096];
  common::Status st = common::Ok();
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) {
      st = common::Fail(Err(zip_file_strerror(f.get())));
      break;
    }
    if (n == 0) break;
    if (::write(fd, buf, static_cast<std::size_t>(n)) != n) {
      st = common::Fail(common::Errorf(kPrintListError, "write %s: %s", tmp, std::string(std::strerror(errno))));
      break;
    }
  }
  // Synced before the rename, so that the final name does not appear ahead of the data. The `st`
  // tests here and below keep the first error and skip the later steps after it.
  if (st && ::fsync(fd) != 0) st = common::Fail(common::Errorf(kPrintListError, "sync %s", tmp));
  ::close(fd);
  if (st && std::rename(tmp.c_str(), dest.c_str()) != 0) {
    st = common::Fail(common::Errorf(kPrintListError, "rename %s: %s", dest, std::string(std::strerror(errno))));
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// Removes the folders beside the index that a restore or a reset clears.
common::Status RemoveFolders(const std::string& dir, const std::string& keep, bool reset) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool ours = name.starts_with(kRestorePrefix) || (reset && name == kSlicerUploadDir);
    // `keep` is compared as text, so it must be spelled as the iterator spells it: `dir`, a slash,
    // then the name. An empty `keep` matches nothing.
    if (!ours || it->path().string() == keep || !it->is_directory()) continue;
    fs::remove_all(it->path(), ec);
    if (ec) return common::Fail(common::Errorf(kPrintListError, "remove %s: %s", it->path().string(), ec.message()));
  }
  if (ec) return common::Fail(common::Errorf(kPrintListError, "list %s: %s", dir, ec.message()));
  return common::Ok();
}

}  // namespace

common::Status BackupAll(PrintListRepository& repo, const std::string& destination) {
  std::lock_guard lock(repo.Lock());
  std::vector<PrintList> lists = TRY(repo.loadLocked());
  const std::string dest = Absolute(destination);
  // Renaming the finished archive over the index or a job file would destroy what is being backed
  // up. These checks come before the missing tasks are dropped, so the path of a file that is away
  // is protected too.
  if (dest == Absolute(repo.Path())) return common::Fail(Err("backup destination is the live printlist index"));
  for (const PrintList& l : lists) {
    for (const Task& t : l.tasks) {
      if (dest == Absolute(t.task_path)) return common::Fail(Err("backup destination is a live task"));
    }
  }
  // A task whose job file is away (on a drive not plugged in) cannot be copied; the
  // backup leaves it out rather than fail for every task.
  for (PrintList& l : lists) std::erase_if(l.tasks, [](const Task& t) { return t.missing; });
  // What the restore would refuse is not written: an archive that cannot come back is
  // no backup.
  std::set<std::string> ids;
  // Applies the same id and uid rules as readManifest, including that a uid may recur in another
  // list.
  for (const PrintList& l : lists) {
    if (!validListId(l.id)) return common::Fail(common::Errorf(kPrintListError, "invalid printlist ID %q", l.id));
    if (!ids.insert(l.id).second) return common::Fail(common::Errorf(kPrintListError, "duplicate printlist ID %q", l.id));
    std::set<std::string> uids;
    for (const Task& t : l.tasks) {
      if (!validTaskUid(t.uid)) return common::Fail(common::Errorf(kPrintListError, "invalid task UID %q", t.uid));
      if (!uids.insert(t.uid).second) return common::Fail(common::Errorf(kPrintListError, "duplicate task UID %q", t.uid));
    }
  }
  if (auto made = common::CreateDirectoriesDurably(fs::path(dest).parent_path().string(), 0777); !made) {
    return common::Fail(common::Errorf(kPrintListError, "%w", made.error()));
  }
  const std::string tmp = (fs::path(dest).parent_path() / common::TemporaryName(fs::path(dest).filename().string())).string();
  int code = 0;
  zip_t* raw = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (raw == nullptr) return common::Fail(common::Errorf(kPrintListError, "create %s", tmp));
  // If the function leaves early, zip_discard drops the pending entries without writing the
  // archive.
  Archive za(raw, zip_discard);
  // The archive is let go before the file is unlinked. The result of unlink is ignored, as there
  // may be no file yet: libzip writes its output in zip_close.
  auto fail = [&](common::Error e) -> common::Status {
    za.reset();
    ::unlink(tmp.c_str());
    return common::Fail(std::move(e));
  };
  // (job file, uid) -> its entry: tasks of one file share its entry when they share the
  // uid it is named after; a task of another uid gets one of its own.
  std::map<std::pair<std::string, std::string>, std::string> entries;
  int n = 0;
  for (PrintList& l : lists) {
    for (Task& t : l.tasks) {
      // Say "/p/a.gcode" is queued under uid "u1" in two lists and under "u2" in one. The first
      // gets "tasks/0/u1.gcode", the second reuses it, and "u2" gets "tasks/1/u2.gcode"; `n` does
      // not move on reuse.
      const auto key = std::make_pair(Absolute(t.task_path), t.uid);
      if (const auto it = entries.find(key); it != entries.end()) {
        t.task_path = it->second;
        continue;
      }
      const std::string entry = common::Sprintf("tasks/%d/%s%s", n++, t.uid, Extension(t.task_path));
      // This sets up a source but does not copy the file. The job file is read during zip_close,
      // so a read error can surface there.
      zip_source_t* src = zip_source_file(za.get(), t.task_path.c_str(), 0, -1);
      if (src == nullptr) return fail(common::Errorf(kPrintListError, "open %s: %s", t.task_path, std::string(zip_strerror(za.get()))));
      const zip_int64_t idx = zip_file_add(za.get(), entry.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (idx < 0) {
        // zip_file_add takes over the source only on success; after a failure it must be freed
        // here.
        zip_source_free(src);
        return fail(Err(zip_strerror(za.get())));
      }
      zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
      entries.emplace(key, entry);
      // Changes the local copy of the lists, which becomes the manifest; the repository's index is
      // not saved by a backup.
      t.task_path = entry;
    }
  }
  const std::string manifest = common::Json(lists).dump() + "\n";
  // The final 0 tells libzip not to free the buffer. It is not copied either, so `manifest` must
  // stay alive until zip_close has finished.
  zip_source_t* msrc = zip_source_buffer(za.get(), manifest.data(), manifest.size(), 0);
  if (msrc == nullptr) return fail(Err(zip_strerror(za.get())));
  const zip_int64_t midx = zip_file_add(za.get(), kManifestName, msrc, ZIP_FL_ENC_UTF_8);
  if (midx < 0) {
    zip_source_free(msrc);
    return fail(Err(zip_strerror(za.get())));
  }
  zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(midx), ZIP_CM_DEFLATE, 0);
  if (zip_close(za.get()) != 0) return fail(common::Errorf(kPrintListError, "write %s: %s", dest, std::string(zip_strerror(za.get()))));
  // A successful zip_close has already freed the handle, so the owner must give it up or
  // zip_discard would run on freed memory. After a failed close the handle is still valid, and
  // `fail` discards it.
  za.release();
  if (std::rename(tmp.c_str(), dest.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return common::Fail(common::Errorf(kPrintListError, "rename %s: %s", dest, std::string(std::strerror(errno))));
  }
  return common::Ok();
}

common::Status ValidateBackup(const std::string& source) {
  Archive za = TRY(OpenArchive(source));
  Manifest m = TRY(readManifest(za.get()));
  // The job files have no size limit here, but with `keep` false the memory used stays at one
  // small buffer however large they are.
  for (const auto& [name, index] : m.entries) RETURN_IF_ERROR(ReadEntry(za.get(), index, UINT64_MAX, false));
  return common::Ok();
}

// Does not need ValidateBackup first: Extract also reads each entry to its end, so a damaged one
// stops the restore before the index is touched.
common::Status LoadAll(PrintListRepository& repo, const std::string& source) {
  std::lock_guard lock(repo.Lock());
  Archive za = TRY(OpenArchive(source));
  Manifest m = TRY(readManifest(za.get()));
  const std::string parent = fs::path(repo.Path()).parent_path().string();
  // mkdtemp replaces the X's in place, so `tmpl` holds the real folder name afterwards. The folder
  // sits beside the index, where RemoveFolders will look for it at a later restore or reset.
  std::string tmpl = parent + "/" + kRestorePrefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return common::Fail(common::Errorf(kPrintListError, "mkdtemp %s: %s", tmpl, std::string(std::strerror(errno))));
  }
  ::chmod(tmpl.c_str(), 0755);
  const std::string dir = tmpl;
  // For use up to and including the save. Once the index is saved its tasks point into `dir`, and
  // removing that folder would lose their files.
  auto undo = [&](common::Error e) -> common::Status {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return common::Fail(std::move(e));
  };
  for (const auto& [name, index] : m.entries) {
    const fs::path dest = fs::path(dir) / name;
    if (auto made = common::CreateDirectoriesDurably(dest.parent_path().string(), 0777); !made) {
      return undo(common::Errorf(kPrintListError, "%w", made.error()));
    }
    if (auto st = Extract(za.get(), index, dest.string()); !st) return undo(st.error());
  }
  for (PrintList& l : m.lists) {
    // Turns an entry name into the extracted file's path: "tasks/0/u1.gcode" becomes `dir`
    // followed by "/tasks/0/u1.gcode".
    for (Task& t : l.tasks) t.task_path = (fs::path(dir) / t.task_path).string();
  }
  if (auto st = repo.saveLocked(m.lists); !st) return undo(st.error());
  // A failure here is reported as an error although the restored lists are already in force, and
  // the new folder stays.
  if (auto st = RemoveFolders(parent, dir, false); !st) {
    return common::Fail(common::Errorf(kPrintListError, "printlists restored, but task cleanup failed: %w", st.error()));
  }
  return common::Ok();
}

// Adds the size of the index to that of each distinct job path. With a 500-byte index and one
// 2000-byte file named by two tasks the answer is 2500.
common::Result<std::int64_t> CalculateSpace(PrintListRepository& repo) {
  std::lock_guard lock(repo.Lock());
  const std::vector<PrintList> lists = TRY(repo.loadLocked());
  std::int64_t total = 0;
  struct stat st{};
  if (::stat(repo.Path().c_str(), &st) == 0) {
    // An index that does not exist yet counts as zero bytes; any other stat failure is an error.
    total += st.st_size;
  } else if (errno != ENOENT) {
    return common::Fail(common::Errorf(kPrintListError, "stat %s: %s", repo.Path(), std::string(std::strerror(errno))));
  }
  std::set<std::string> counted;
  for (const PrintList& l : lists) {
    for (const Task& t : l.tasks) {
      // Missing tasks are passed over because stat would fail on them and spoil the whole sum.
      if (t.missing || !counted.insert(t.task_path).second) continue;
      if (::stat(t.task_path.c_str(), &st) != 0) {
        return common::Fail(common::Errorf(kPrintListError, "stat %s: %s", t.task_path, std::string(std::strerror(errno))));
      }
      total += st.st_size;
    }
  }
  return total;
}

common::Status ResetAll(PrintListRepository& repo) {
  std::lock_guard lock(repo.Lock());
  // The empty index is saved first: if the removal then fails, folders are left over but no saved
  // task points into them.
  RETURN_IF_ERROR(repo.saveLocked({}));
  return RemoveFolders(fs::path(repo.Path()).parent_path().string(), "", true);
}

}  // namespace varnod::modules::printlist
