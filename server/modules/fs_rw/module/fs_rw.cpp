/*
 * Serves file operations over HTTP inside the configured storage roots. A request's path passes a
 * text check, a test against the allowed roots and, for changes without a token, a read-only test;
 * it is then opened through `pathUtil`, and the work goes on with the opened file or parent
 * directory. Saves and copies write a temporary beside the target, fsync it and rename it into
 * place, so a reader finds either the old file or the new one. The check helpers send the error
 * reply themselves and return false, after which the handler must return at once. Start fills the
 * shared state before it serves.
 */
#include "server/modules/fs_rw/module/fs_rw.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/childproc/child_process.h"
#include "server/core/fileutil/line_counter.h"
#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"

namespace varnod::modules::fs_rw {

namespace {

namespace fs = std::filesystem;
using pathutil::UniqueFd;

// Buffer size of both the fetch stream and the copy loop, which bounds the memory a transfer takes
// whatever the file's size.
constexpr std::size_t kChunk = 128 * 1024;
// The saves carry the whole file in their JSON body as Base64 (4 bytes for every 3):
// room for files of about 12 MiB, far more than the profiles and imports saved through
// them; a larger body is refused with 413 before it is read. Every other route takes the
// engine's default bound for JSON bodies.
const webengine::RouteOptions kSaveRoute{.max_body = 16u << 20};
// Space that must remain free beyond the copied file itself: CopyInto refuses a copy that would
// eat into it.
constexpr std::int64_t kCopyReserve = 64 * 1024 * 1024;
// The deepest directory a save or copy makes, in levels below "/": far beyond any
// folder of profiles, jobs or a drive's tree, and a bound on the work of one request.
constexpr int kMaxDirDepth = 64;

// Returns nothing, which lets a handler answer and leave in one statement, `return Reply(...)`.
void Reply(webengine::Context& c, int code, std::string message) {
  c.Error(requests::RequestError{code, std::move(message), {}, nullptr}.ToError());
}

// Works on the text alone and resolves no links: "/a/b/../c/" becomes "/a/c". The root "/" keeps
// its slash.
std::string Clean(const std::string& p) {
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Takes the error number as an argument, so callers hand over errno at the point of failure,
// before a clean-up call can change it.
std::string SysError(std::string_view op, const std::string& path, int err) {
  return common::Sprintf("%s %s: %s", op, path, std::strerror(err));
}

// A body decoded leniently: anything that is not an object reads as empty.
common::Json LenientBody(const webengine::Context& c) {
  auto j = common::JsonParseOrDiscarded(c.Body());
  return j.is_object() ? j : common::Json::object();
}

// A missing "path", or one that is no text, reads as "" and is left to the caller's path check.
std::string PathOf(const common::Json& body) {
  auto it = body.find("path");
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// For the handlers that bind their body strictly (List and Copy), in contrast to those that read
// it through LenientBody.
webengine::FieldRule RequiredText(std::string name) {
  webengine::FieldRule rule;
  rule.name = std::move(name);
  rule.type = webengine::JsonType::kString;
  rule.required = true;
  return rule;
}

// Separates paths that policy forbids, answered with 403, from files that are missing or fail to
// open.
bool IsRefusal(const common::Error& err) {
  return err.Is(pathutil::kPathNotAllowed) || err.Is(pathutil::kPathProtected);
}

// Content type from the name, else from the first bytes.
std::string ContentType(const std::string& path, std::string_view head) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".gcode", "text/plain; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"},   {".json", "application/json"},
      {".html", "text/html; charset=utf-8"},   {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},               {".zip", "application/zip"},
      {".pdf", "application/pdf"},             {".xml", "text/xml; charset=utf-8"},
  };
  // Lower-cased so that "PART.GCODE" matches ".gcode". A known extension wins over whatever the
  // bytes say.
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("PK\x03\x04")) return "application/zip";
  if (head.starts_with("%PDF-")) return "application/pdf";
  // Looks for control bytes that text doesn't use. Bytes of 0x80 and above pass, so UTF-8 text
  // counts as text, and so does an empty file.
  const bool binary = std::any_of(head.begin(), head.end(), [](char ch) {
    // The cast matters: where char is signed, a byte above 0x7f would be negative and fall under
    // the 0x20 limit.
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b;
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// The form used in Last-Modified, in UTC with whole seconds: time 0 gives "Thu, 01 Jan 1970
// 00:00:00 GMT".
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must match. An empty header fails here too, so a request without the header
  // carries no condition.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return ::timegm(&tm);
}

// A resolved range: `start` counts from 0 and `length` is in bytes, so the last byte is start +
// length - 1.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// One "bytes=" range of a file of `size` bytes. nullopt: serve the whole file (no range,
// or several, which a client must accept whole); an error: the range cannot be met.
common::Result<std::optional<ByteRange>> ParseRange(const std::string& header, std::int64_t size) {
  constexpr common::ErrorKind kRange{"range"};
  if (header.empty()) return std::optional<ByteRange>{};
  if (!header.starts_with("bytes=")) return common::Fail(kRange, "invalid range");
  const std::string spec = header.substr(6);
  if (spec.find(',') != std::string::npos) return std::optional<ByteRange>{};
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return common::Fail(kRange, "invalid range");
  const std::string first = spec.substr(0, dash), last = spec.substr(dash + 1);
  auto number = [](const std::string& s) -> std::optional<std::int64_t> {
    // At most 18 digits are taken, which always fit in 64 bits, so stoll can't throw for overflow.
    // Signs and spaces are refused by the digit test.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  };
  ByteRange r;
  if (first.empty()) {  // the last N bytes
    auto n = number(last);
    if (!n || *n == 0) return common::Fail(kRange, "invalid range");
    // Asking for more than there is gives the whole file. For 1000 bytes, "bytes=-200" gives start
    // 800 and length 200.
    r.length = std::min(*n, size);
    r.start = size - r.length;
  } else {
    auto a = number(first);
    // A start at or past the end can't be met: for 1000 bytes, "bytes=1000-" is an error.
    if (!a || *a >= size) return common::Fail(kRange, "invalid range");
    r.start = *a;
    std::int64_t end = size - 1;
    if (!last.empty()) {
      auto b = number(last);
      if (!b || *b < *a) return common::Fail(kRange, "invalid range");
      // The end is inclusive and cut to the last byte: for 1000 bytes, "bytes=990-2000" ends at
      // 999, which makes the length 10.
      end = std::min(*b, size - 1);
    }
    r.length = end - r.start + 1;
  }
  return std::optional<ByteRange>{r};
}

// Removes an entry the way a file manager does: a file or link, else an empty directory.
int RemoveAt(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  // Saved at once, because the next call overwrites errno.
  const int unlink_err = errno;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return 0;
  const int rmdir_err = errno;
  // rmdir of a file says ENOTDIR; then the unlink's error is the real one.
  return rmdir_err == ENOTDIR ? unlink_err : rmdir_err;
}

// One write may take less than it was given, so the loop advances by what was written. A signal
// only repeats the call; a result of 0 ends the loop instead of spinning.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// What MakeDirs, WriteFile and CopyInto return when they fail; an empty Outcome is success. They
// send no reply themselves: the handler passes the code and message on, or, when `exists` is set,
// tries another name.
struct FsReadWrite::Failure {
  int code = 500;
  std::string message;
  bool exists = false;  // the target appeared meanwhile (a save that must not replace)
};

// True only if the program started, ended by itself and returned 0. The call waits for that end,
// so the request that asked for it waits too.
bool RunSyncProgram() {
  pid_t pid = -1;
  if (childproc::Spawn({.program = "sync"}, pid) != 0) return false;
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Called once the change is already in place, so a "sync failed" reply doesn't mean that the file
// was left as it was.
bool FsReadWrite::Synced(webengine::Context& c) const {
  if (sync_()) return true;
  Reply(c, 500, "sync failed");
  return false;
}

bool FsReadWrite::PlainPath(webengine::Context& c, const std::string& path) const {
  auto st = pathutil::CheckPathText(path);
  if (!st) Reply(c, 400, st.error().Message());
  return st.has_value();
}

// The text check comes first, so a malformed path gets 400 and a well-formed one outside the roots
// gets 403.
bool FsReadWrite::Allowed(webengine::Context& c, const std::string& path) const {
  if (!PlainPath(c, path)) return false;
  if (pathUtil->IsAllowedPath(path)) return true;
  Reply(c, 403, common::Sprintf("Path is not allowed: %s", path));
  return false;
}

// Looks at the entry itself, at what a final link leads to, or at both, as `touches` says. Save
// needs both, because it writes through a link; Copy looks at the entry alone, because its rename
// replaces the link.
bool FsReadWrite::Writable(webengine::Context& c, const std::string& path, Touches touches) const {
  // A path whose state cannot be read counts as writable; the change itself then fails.
  const bool itself = touches != Touches::kTarget && pathUtil->IsReadonlyPath(path, true).readonly;
  const bool target = touches != Touches::kItself && pathUtil->IsReadonlyPath(path, false).readonly;
  if (!itself && !target) return true;
  Reply(c, 403, common::Sprintf("Path %s is readonly", path));
  return false;
}

// Makes the missing directories down to `dir`, which should be canonical or at least normal in
// form. It returns at once if the name exists, without looking at what kind of entry it is.
FsReadWrite::Outcome FsReadWrite::MakeDirs(const std::string& dir) const {
  const std::string target = Clean(dir);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return std::nullopt;
  // One slash stands for one level, so "/a/b/c" counts as 3. The test runs before the first
  // directory is made, so a refused path leaves nothing behind.
  if (std::count(target.begin(), target.end(), '/') > kMaxDirDepth) {
    return Failure{403, common::Sprintf("mkdir %s: more than %d levels of directories", target, kMaxDirDepth)};
  }
  // The deepest existing directory is found once; the missing levels are then made
  // downward, each one opened (never through a link) to make the next in.
  std::vector<std::string> missing;  // names, innermost first
  // Walks up while names are missing. With "/data" present and "/data/a/b" wanted, `missing`
  // becomes {b, a} and `made` ends as "/data"; the loop below then makes a, and b inside it.
  std::string made = target;
  for (;;) {
    if (::lstat(made.c_str(), &st) == 0) break;
    // Errors other than a missing name, such as a denied search, stop the walk. The test for "/"
    // keeps it from going on above the root.
    if (errno != ENOENT || made == "/") return Failure{403, SysError("mkdir", made, errno)};
    const auto slash = made.rfind('/');
    missing.push_back(made.substr(slash + 1));
    // For a first-level name the slash is at 0, and keeping one character leaves "/" instead of an
    // empty path.
    made.resize(slash == 0 ? 1 : slash);
  }
  // Each parent is synced after the folder made in it: a file saved into a folder
  // that a power cut takes back is lost however well the file was synced.
  pathutil::UniqueFd at;
  const auto& roots = pathUtil->Roots();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // The root already ends in a slash, so it is left out here; otherwise the name would start
    // with "//".
    const std::string next = (made == "/" ? "" : made) + "/" + *it;
    if (!at) {
      // A storage root that does not exist yet (or a directory above one) is the
      // environment's own configured place, made as it is named.
      if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return r.starts_with(next + "/"); })) {
        // `at` stays empty through this branch, so the first folder below the storage root still
        // goes through OpenAllowedParent.
        UniqueFd above(::open(made.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!above) return Failure{403, SysError("mkdir", next, errno)};
        if (auto st = common::MakeDirectoryAt(above.get(), *it, next, 0755, dir_sync_); !st) {
          return Failure{403, st.error().Message()};
        }
        made = next;
        continue;
      }
      // Asked once, for the first folder inside the allowed area. The levels below are reached
      // from the open directory, so a path changed meanwhile can't lead elsewhere.
      auto parent = pathUtil->OpenAllowedParent(next);
      if (!parent) return Failure{403, parent.error().Message()};
      at = std::move(parent->dir);
    }
    if (auto st = common::MakeDirectoryAt(at.get(), *it, next, 0755, dir_sync_); !st) {
      return Failure{403, st.error().Message()};
    }
    // O_NOFOLLOW makes the open fail if a link has taken the new folder's place.
    UniqueFd sub(::openat(at.get(), it->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return Failure{403, SysError("mkdir", next, errno)};
    at = std::move(sub);
    made = next;
  }
  return std::nullopt;
}

// Puts `data` in place under `path`. With `no_replace` an existing name is reported through
// `exists` and its file is left alone; otherwise it is replaced.
FsReadWrite::Outcome FsReadWrite::WriteFile(const std::string& path, const std::string& data, bool no_replace) const {
  // The final link is resolved first, so a save through a link changes the file it leads to and
  // the link stays.
  auto target = pathutil::CanonicalPath(path, /*follow_final=*/true);
  if (!target) return Failure{403, target.error().Message()};
  // Must come before the parent is opened, as that directory may not exist yet.
  if (auto f = MakeDirs(fs::path(*target).parent_path().string())) return f;
  auto parent = pathUtil->OpenAllowedParent(*target);
  if (!parent) return Failure{403, parent.error().Message()};
  const int dir = parent->dir.get();
  // Made in the target's own directory, because a rename can't cross file systems.
  auto created = common::CreateTemporary(dir, "", parent->name, 0644);
  if (!created) return Failure{403, SysError("open", path, errno)};
  UniqueFd file(created->fd);
  const std::string& temp = created->path;

  // Removes the temporary on the way out. The message argument is built before this body runs, so
  // the unlink can't disturb the errno it reports.
  auto fail = [&](int code, std::string message) -> Outcome {
    ::unlinkat(dir, temp.c_str(), 0);
    return Failure{code, std::move(message)};
  };
  if (!WriteAll(file.get(), data.data(), data.size())) return fail(500, SysError("write", path, errno));
  // Has to precede the rename: otherwise a power cut could leave the final name on a file whose
  // bytes never reached the disk.
  if (::fsync(file.get()) != 0) return fail(500, SysError("sync", path, errno));
  // release() gives up ownership first, so the destructor doesn't close the same number again. A
  // late write error can show up here, hence the test.
  if (::close(file.release()) != 0) return fail(500, SysError("close", path, errno));

  // Nonzero means not renamed yet. A plain save arrives at the last rename with -1, a finished
  // no-replace save with 0, and the latter skips it.
  int renamed = -1;
  if (no_replace) {
    renamed = ::renameat2(dir, temp.c_str(), dir, parent->name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EEXIST) {
      ::unlinkat(dir, temp.c_str(), 0);
      return Failure{409, "exists", true};
    }
    // EINVAL is how a file system says that it doesn't know the flag; other errors end the save.
    if (renamed != 0 && errno != EINVAL) return fail(500, SysError("rename", path, errno));
    // A file system without the no-replace rename: test, then rename.
    if (renamed != 0) {
      struct stat st {};
      if (::fstatat(dir, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return Failure{409, "exists", true};
      }
    }
  }
  if (renamed != 0 && ::renameat(dir, temp.c_str(), dir, parent->name.c_str()) != 0) {
    return fail(500, SysError("rename", path, errno));
  }
  (void)dir_sync_(dir);
  return std::nullopt;
}

// Answers with the entries sorted by name. A directory that can't be opened, for a reason other
// than a refusal, gives 200 with an empty list.
void FsReadWrite::List(webengine::Context& c) {
  auto body = c.BindJSONOrReply({RequiredText("path")});
  if (!body) return;
  const std::string path = (*body)["path"];
  if (!Allowed(c, path)) return;

  DirListing listing;
  auto opened = pathUtil->OpenAllowed(path, O_RDONLY | O_DIRECTORY);
  if (!opened && IsRefusal(opened.error())) return Reply(c, 403, common::Sprintf("Path is not allowed: %s", path));
  if (opened) {
    // The base directory itself counts too: everything listed in it is read-only.
    const auto check = pathUtil->IsReadonlyPath(path, /*keep_final_link=*/true);
    const auto canonical = pathutil::CanonicalPath(path, /*follow_final=*/false);
    // A failed check counts as read-only. The last test catches the base directory itself: with
    // "/base/" stored as the root, "/base" matches once the slash is added.
    const bool readonly = check.readonly || check.error.has_value() ||
                          (canonical && !readonly_root_.empty() && *canonical + "/" == readonly_root_);
    // closedir closes the descriptor it was given, so it gets a duplicate, and the original stays
    // usable for the fstatat calls below.
    const int dup = ::fcntl(opened->get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    // A failed fdopendir doesn't take the descriptor over, so it must be closed here.
    if (d == nullptr && dup >= 0) ::close(dup);
    std::vector<std::string> names;
    for (dirent* e = d ? ::readdir(d) : nullptr; e != nullptr; e = ::readdir(d)) {
      const std::string name = e->d_name;
      // A save in progress, or one that was cut short, is nobody's file yet.
      if (name != "." && name != ".." && !common::IsTemporaryName(name)) names.push_back(name);
    }
    // readdir promises no order; sorting makes the reply the same from one call to the next.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      DirEntry entry;
      entry.Name = name;
      // Clean removes the double slash that a requested path ending in "/" would leave.
      entry.Path = Clean(path + "/" + name);
      entry.ReadOnly = readonly;
      struct stat st {};
      // Describes a link as a link instead of its target. An entry that vanished since the names
      // were read stays in the list, with no kind set and time 0.
      if (::fstatat(opened->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.IsDir = S_ISDIR(st.st_mode);
        entry.IsFile = S_ISREG(st.st_mode);
        entry.IsSymlink = S_ISLNK(st.st_mode);
        entry.Timestamp = st.st_mtim.tv_sec;
      }
      listing.Content.push_back(std::move(entry));
    }
    if (d != nullptr) ::closedir(d);
  }
  c.JSON(200, listing);
}

void FsReadWrite::Fetch(webengine::Context& c) {
  const std::string path = PathOf(LenientBody(c));
  if (!Allowed(c, path)) return;
  // Without O_NONBLOCK, opening a FIFO would hang until a writer came; the regular-file test below
  // then turns it away.
  auto opened = pathUtil->OpenAllowed(path, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (opened.error().Is(pathutil::kPathNotExist)) return Reply(c, 404, common::Sprintf("File not exist: %s", path));
    if (IsRefusal(opened.error())) return Reply(c, 403, common::Sprintf("Path is not allowed: %s", path));
    return Reply(c, 500, opened.error().Message());
  }
  struct stat st {};
  // Asks the open descriptor, so size and time belong to the file that is sent even if the path is
  // replaced meanwhile.
  if (::fstat(opened->get(), &st) != 0) return Reply(c, 500, SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Reply(c, 400, common::Sprintf("Not a file: %s", path));
  const std::int64_t size = st.st_size;

  const std::string modified = HttpDate(st.st_mtim.tv_sec);
  // Both sides are whole seconds, so a change within the same second as the client's date passes.
  if (auto since = ParseHttpDate(c.Header("If-Unmodified-Since")); since && st.st_mtim.tv_sec > *since) {
    return c.Status(412);
  }
  std::string range = c.Header("Range");
  // If-Range must repeat the Last-Modified text exactly. Anything else drops the range, and the
  // client gets the whole new file instead of a piece that doesn't fit its old one.
  if (const std::string if_range = c.Header("If-Range"); !if_range.empty() && if_range != modified) range.clear();
  auto wanted = ParseRange(range, size);
  // Set before the range is judged, so the 416 reply carries these headers too.
  c.SetHeader("Accept-Ranges", "bytes");
  c.SetHeader("Last-Modified", modified);
  if (!wanted) {
    c.SetHeader("Content-Range", common::Sprintf("bytes */%d", size));
    return Reply(c, 416, wanted.error().Message());
  }

  char head[512];
  // pread leaves the file offset alone. A failed read counts as an empty head and doesn't end the
  // request.
  const ssize_t head_n = ::pread(opened->get(), head, sizeof head, 0);
  const std::string type = ContentType(path, std::string_view(head, head_n > 0 ? head_n : 0));
  ByteRange part{0, size};
  int status = 200;
  if (*wanted) {
    // The first star unwraps the Result, the second the optional inside it.
    part = **wanted;
    status = 206;
    // The last position is inclusive: start 800 and length 200 of 1000 give "bytes 800-999/1000".
    c.SetHeader("Content-Range", common::Sprintf("bytes %d-%d/%d", part.start, part.start + part.length - 1, size));
  }
  // The callback shares ownership of the descriptor, so it stays open for as long as the callback
  // exists.
  auto file = std::make_shared<UniqueFd>(std::move(*opened));
  c.Stream(status, type, [file, part](webengine::StreamWriter& w) {
    std::string buf(kChunk, '\0');
    std::int64_t at = part.start, left = part.length;
    while (left > 0) {
      // The offset is passed on each read. 300 KiB go out as 128, 128 and 44 KiB; `left` keeps a
      // range from running past its end.
      const ssize_t n = ::pread(file->get(), buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk)), at);
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank or failed to read cuts the reply short, which the client sees.
      if (n <= 0) throw common::RaisedError(common::Error("the file could not be read to its end"));
      // A failed write ends the stream quietly, with no error raised.
      if (!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
      at += n;
      left -= n;
    }
  });
}

// Serves both /save and /force_save. `force` needs the private token and skips only the read-only
// test; the allowed roots hold either way.
void FsReadWrite::Save(webengine::Context& c, bool force) {
  auto req = SaveFileFromJson(LenientBody(c));
  if (!req) return Reply(c, 400, req.error().Message());
  if (!PlainPath(c, req->Path)) return;
  // Tested before the path's permissions, so a forced request without the token learns nothing
  // about them.
  if (force && !webengine::HasPrivateAuth(c)) return Reply(c, 403, common::Sprintf("Force save forbidden: %s", req->Path));
  if (!Allowed(c, req->Path)) return;
  if (!force && !Writable(c, req->Path, Touches::kBoth)) return;
  if (auto f = WriteFile(req->Path, req->File, /*no_replace=*/false)) return Reply(c, f->code, f->message);
  if (Synced(c)) c.Status(200);
}

// Saves under the requested name or, if it is taken, under the first free numbered one, and
// replies with the path used.
void FsReadWrite::SaveIncrement(webengine::Context& c) {
  auto body = c.BindJSON();
  // Carries a body error over into the same Result, so one test below answers for both bad JSON
  // and bad Base64.
  common::Result<SaveFile> req = body ? SaveFileFromJson(*body) : common::Result<SaveFile>(std::unexpected(body.error()));
  if (!req) return Reply(c, 400, common::Sprintf("Failed to parse request: %v", req.error()));
  if (!PlainPath(c, req->Path)) return;

  const std::string requested = Clean(req->Path);
  const fs::path p(requested);
  const std::string dir = p.parent_path().string();
  const std::string base = p.filename().string();
  // The number goes before the last extension: "part.tar.gz" splits into "part.tar" and ".gz",
  // which gives "part.tar-001.gz".
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  const std::string stem = base.substr(0, base.size() - ext.size());

  for (long n = 0;; ++n) {
    // Three digits are the least width, not a limit: after 999 the name simply grows to "-1000".
    const std::string candidate =
        n == 0 ? requested : (fs::path(dir) / common::Sprintf("%s-%03d%s", stem, n, ext)).string();
    struct stat st {};
    // lstat sees the name itself, so a link whose target is gone still counts as taken.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    // ENOENT means a free name, also when the folder is missing, which WriteFile then makes. Going
    // on after another error could try names forever.
    if (errno != ENOENT) {
      return Reply(c, 500, common::Sprintf("Failed to generate unique path: %v", SysError("lstat", candidate, errno)));
    }
    if (!Allowed(c, candidate) || !Writable(c, candidate, Touches::kBoth)) return;
    // Two saves that chose the same free name: the later one takes the next name.
    auto f = WriteFile(candidate, req->File, /*no_replace=*/true);
    if (f && f->exists) continue;
    if (f) return Reply(c, f->code, f->message);
    if (Synced(c)) c.JSON(200, SavedFile{candidate});
    return;
  }
}

// Removes a file, a link or an empty directory. The token lifts the read-only test, while the
// allowed roots still apply.
void FsReadWrite::Delete(webengine::Context& c) {
  const std::string path = PathOf(LenientBody(c));
  if (!Allowed(c, path)) return;
  if (!webengine::HasPrivateAuth(c) && !Writable(c, path, Touches::kTarget)) return;
  auto parent = pathUtil->OpenAllowedParent(path);
  if (!parent) {
    if (parent.error().Is(pathutil::kPathNotExist)) return Reply(c, 404, "File not found");
    if (IsRefusal(parent.error())) return Reply(c, 403, common::Sprintf("Path is not allowed: %s", path));
    return Reply(c, 500, common::Sprintf("Failed to delete file: %s", parent.error().Message()));
  }
  // Works from the opened parent directory, so the entry removed lies in the folder that was
  // checked.
  const int err = RemoveAt(parent->dir.get(), parent->name);
  if (err == 0) {
    if (Synced(c)) c.Status(200);
    return;
  }
  if (err == ENOENT) return Reply(c, 404, "File not found");
  if (err == EACCES || err == EPERM) return Reply(c, 403, "Permission denied");
  Reply(c, 500, common::Sprintf("Failed to delete file: %s", SysError("remove", path, err)));
}

// Makes a link, or replaces what stands under its name: a file, another link or an empty
// directory. The target must exist and be allowed.
void FsReadWrite::Symlink(webengine::Context& c) {
  CreateSymlink req;
  try {
    LenientBody(c).get_to(req);
  } catch (const std::exception&) {
    // Fields of the wrong type stay empty and are refused below.
  }
  if (!PlainPath(c, req.SymlinkPath) || !PlainPath(c, req.TargetPath)) return;
  if (!pathUtil->IsAllowedPathForSymlink(req.SymlinkPath)) {
    return Reply(c, 403, common::Sprintf("Invalid path for symlink: %s", req.TargetPath));
  }
  if (!Writable(c, req.SymlinkPath, Touches::kItself) || !Allowed(c, req.TargetPath)) return;
  struct stat target {};
  // stat follows links, so a target that is itself a dangling link is refused.
  if (::stat(req.TargetPath.c_str(), &target) != 0) {
    return Reply(c, 403, common::Sprintf("Target not found: %s", req.TargetPath));
  }
  auto parent = pathUtil->OpenAllowedParent(req.SymlinkPath);
  if (!parent) {
    return Reply(c, 500, common::Sprintf("Error checking for existing symlink or file: %s", parent.error().Message()));
  }
  // `dir` and `name` borrow from `parent`, which must therefore outlive their last use below.
  const int dir = parent->dir.get();
  const char* name = parent->name.c_str();
  struct stat existing {};
  // Looks at the entry itself: a link to a directory isn't a directory here, and the rename
  // replaces it without touching what it leads to.
  if (::fstatat(dir, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link cannot be renamed over a directory: an empty one is removed first.
    const int err = S_ISDIR(existing.st_mode) ? RemoveAt(dir, parent->name) : 0;
    if (err == EACCES || err == EPERM) return Reply(c, 403, "Permission denied to remove existing symlink or file");
    // ENOENT is fine: the directory went away by itself meanwhile.
    if (err != 0 && err != ENOENT) {
      return Reply(c, 500, common::Sprintf("Failed to remove existing symlink or file: %s",
                                           SysError("remove", req.SymlinkPath, err)));
    }
  } else if (errno != ENOENT) {
    return Reply(c, 500, common::Sprintf("Error checking for existing symlink or file: %s",
                                         SysError("lstat", req.SymlinkPath, errno)));
  }
  // The new link is made beside the old one and renamed over it, so the name never goes
  // missing: a tool keeps its profile link whatever moment the server is killed at.
  const std::string temp = common::TemporaryName(parent->name);
  int rc;
  do {
    // Stores the target text just as the request gave it.
    rc = ::symlinkat(req.TargetPath.c_str(), dir, temp.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM) return Reply(c, 403, "Permission denied to create symlink");
    return Reply(c, 500, common::Sprintf("Failed to create symlink: symlink %s %s: %s", req.TargetPath, req.SymlinkPath,
                                         std::strerror(err)));
  }
  if (::renameat(dir, temp.c_str(), dir, name) != 0) {
    // Saved before the unlink of the temporary, which could overwrite errno.
    const int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    // Reached when a directory has taken the name since the test above, as a link can't be renamed
    // over one.
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) {
      return Reply(c, 409, common::Sprintf("Symlink or file already exists: %s", req.SymlinkPath));
    }
    if (err == EACCES || err == EPERM) return Reply(c, 403, "Permission denied to remove existing symlink or file");
    return Reply(c, 500, common::Sprintf("Failed to remove existing symlink or file: %s",
                                         SysError("rename", req.SymlinkPath, err)));
  }
  (void)dir_sync_(dir);
  if (Synced(c)) c.Status(200);
}

// Replies with the digest and the number of lines, both taken from one opened file.
void FsReadWrite::Checksum(webengine::Context& c) {
  const std::string path = PathOf(LenientBody(c));
  if (!Allowed(c, path)) return;
  auto opened = pathUtil->OpenAllowed(path, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (opened.error().Is(pathutil::kPathNotExist)) return Reply(c, 404, opened.error().Message());
    if (IsRefusal(opened.error())) return Reply(c, 403, common::Sprintf("Path is not allowed: %s", path));
    return Reply(c, 500, opened.error().Message());
  }
  // The digest reads the very file that was opened (and judged) here, not the path again.
  auto digest = fileutil::CalculateSha256Checksum("/proc/self/fd/" + std::to_string(opened->get()));
  if (!digest) return Reply(c, 500, digest.error().Message());
  // Opening a file through /proc/self/fd gives a separate offset, so this descriptor still stands
  // at the start when the count begins.
  const auto counted = fileutil::LineCounter{32768, "\n"}.Count(opened->get());
  if (counted.error) return Reply(c, 500, counted.error->Message());
  // A SHA-256 digest of 32 bytes becomes 4 * ((32 + 2) / 3) = 44 characters. The URL-safe alphabet
  // must stay, as callers compare or store this text.
  c.JSON(200, fs_rw::Checksum{EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()),
                                           /*url_safe=*/true),
                              counted.count});
}

// Copies from an already opened source until its end; `size` serves the space test alone.
FsReadWrite::Outcome FsReadWrite::CopyInto(int source, std::int64_t size, const std::string& destination) const {
  auto copyError = [&](std::string op, int err) {
    // A full disk or an exhausted quota is told apart as 507, whichever step met it.
    return Failure{(err == ENOSPC || err == EDQUOT) ? 507 : 500, SysError(op, destination, err)};
  };
  if (auto f = MakeDirs(fs::path(Clean(destination)).parent_path().string())) {
    // Directory failures carry 403 from MakeDirs; a copy reports them as 500.
    f->code = 500;
    return f;
  }
  auto parent = pathUtil->OpenAllowedParent(destination);
  if (!parent) return Failure{500, parent.error().Message()};
  const int dir = parent->dir.get();
  struct stat st {};
  // Follows a link here, so a destination that links to a directory is refused as well.
  if (::fstatat(dir, parent->name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
    return Failure{409, "Destination is a directory"};
  }
  struct statvfs vfs {};
  if (::fstatvfs(dir, &vfs) != 0) return copyError("statfs", errno);
  const std::int64_t free = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_bsize);
  // A 10 MiB file needs 74 MiB free, counting the reserve. Tested before the temporary is made, so
  // a refused copy writes nothing.
  if (free < size + kCopyReserve) {
    return Failure{507, common::Sprintf("Недостаточно места для копии файла: нужно %d МБ, доступно %d МБ",
                                        (size + kCopyReserve) / 1048576, free / 1048576)};
  }

  auto created = common::CreateTemporary(dir, "", parent->name, 0644);
  if (!created) return copyError("open", errno);
  UniqueFd out(created->fd);
  const std::string& temp = created->path;
  // `err` is taken by value, so the unlink can't change the error that is reported.
  auto fail = [&](std::string op, int err) -> Outcome {
    ::unlinkat(dir, temp.c_str(), 0);
    return copyError(std::move(op), err);
  };
  std::string buf(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(source, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", errno);
    if (n == 0) break;
    if (!WriteAll(out.get(), buf.data(), static_cast<std::size_t>(n))) return fail("write", errno);
  }
  if (::fsync(out.get()) != 0) return fail("sync", errno);
  if (::close(out.release()) != 0) return fail("close", errno);
  // The rename replaces the destination entry itself; if that is a link, its former target stays
  // as it was.
  if (::renameat(dir, temp.c_str(), dir, parent->name.c_str()) != 0) return fail("rename", errno);
  (void)dir_sync_(dir);
  return std::nullopt;
}

void FsReadWrite::Copy(webengine::Context& c) {
  auto body = c.BindJSONOrReply({RequiredText("source"), RequiredText("destination")});
  if (!body) return;
  const std::string source = (*body)["source"], destination = (*body)["destination"];
  if (!Allowed(c, source) || !Allowed(c, destination) || !Writable(c, destination, Touches::kItself)) return;
  // Compares the cleaned texts, so "/a/./x" and "/a/x" count as the same file; links aren't
  // resolved for this.
  if (Clean(source) == Clean(destination)) return Reply(c, 400, "Source and destination are the same file");

  auto in = pathUtil->OpenAllowed(source, O_RDONLY | O_NONBLOCK);
  if (!in) {
    if (in.error().Is(pathutil::kPathNotExist)) return Reply(c, 404, in.error().Message());
    if (IsRefusal(in.error())) return Reply(c, 403, common::Sprintf("Path is not allowed: %s", source));
    return Reply(c, 500, in.error().Message());
  }
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return Reply(c, 500, SysError("stat", source, errno));
  // Turns away directories, FIFOs and devices before a byte is read.
  if (!S_ISREG(st.st_mode)) return Reply(c, 400, "Source is not a regular file");
  const int flags = ::fcntl(in->get(), F_GETFL);
  // The flag was there for the open alone; the copy loop has no handling for EAGAIN, so reads go
  // back to blocking.
  if (flags >= 0) ::fcntl(in->get(), F_SETFL, flags & ~O_NONBLOCK);
  if (auto f = CopyInto(in->get(), st.st_size, destination)) return Reply(c, f->code, f->message);
  // Unlike the saves, a copy doesn't call Synced; it relies on the fsync inside CopyInto.
  c.Status(200);
}

// The handlers capture `this`, so the module object must outlive the engine's serving.
void FsReadWrite::RegisterRoutes() {
  using webengine::Docs;
  auto r = engine_.docs->Routes();
  // This is the record that the API client's Status() parses.
  r.GET("/", [](webengine::Context& c) { c.JSON(200, fileutil::ModuleStatus{1, kName}); },
        Docs::Doc("module status", {{200, "ModuleStatus {\"status\": 1, \"message\": \"fs-rw\"}"}}));
  r.POST("/list", [this](webengine::Context& c) { List(c); },
         Docs::Doc("list a directory; body ListDir {\"path\"}",
                   {{200, "DirListing {\"content\": [DirEntry]}"}, {400, "bad body"}, {403, "Path is not allowed: <path>"}}));
  r.POST("/fetch", [this](webengine::Context& c) { Fetch(c); },
         Docs::Doc("a file's bytes; body FetchFile {\"path\"}",
                   {{200, "the file"}, {206, "a byte range"}, {403, "Path is not allowed: <path>"},
                    {404, "File not exist: <path>"}}));
  r.PUT("/save", [this](webengine::Context& c) { Save(c, false); },
        Docs::Doc("write a file; body SaveFile {\"path\", \"file\": Base64}",
                  {{200, "saved"}, {403, "not allowed or read-only"}, {500, "write failed / sync failed"}}), kSaveRoute);
  r.PUT("/force_save", [this](webengine::Context& c) { Save(c, true); },
        Docs::Doc("write a file, read-only base included; needs the header Token; body SaveFile",
                  {{200, "saved"}, {403, "Force save forbidden: <path>"}}), kSaveRoute);
  r.PUT("/delete", [this](webengine::Context& c) { Delete(c); },
        Docs::Doc("remove a file, a link or an empty directory; the header Token lifts the read-only test; body {\"path\"}",
                  {{200, "removed"}, {403, "not allowed, read-only or permission denied"}, {404, "File not found"}}));
  r.PUT("/create_symlink", [this](webengine::Context& c) { Symlink(c); },
        Docs::Doc("make a symbolic link; body CreateSymlink {\"targetpath\", \"symlinkpath\"}",
                  {{200, "linked"}, {403, "refused"}, {409, "Symlink or file already exists: <path>"}}));
  r.PUT("/checksum", [this](webengine::Context& c) { Checksum(c); },
        Docs::Doc("SHA-256 (URL-safe Base64) and line count of a file; body CalculateChecksum {\"path\"}",
                  {{200, "Checksum {\"checksum\", \"lines_count\"}"}, {404, "no such file"}}));
  r.PUT("/copy", [this](webengine::Context& c) { Copy(c); },
        Docs::Doc("copy a regular file; body CopyFile {\"source\", \"destination\"}",
                  {{200, "copied"}, {400, "same file / not a regular file"}, {409, "Destination is a directory"},
                   {507, "not enough space"}}));
  r.PUT("/save_increment_if_exist", [this](webengine::Context& c) { SaveIncrement(c); },
        Docs::Doc("write a file under the first free name (name, name-001, ...); body SaveFile",
                  {{200, "SavedFile {\"path\"}"}, {400, "Failed to parse request: <error>"}}), kSaveRoute);
}

// Clears temporaries that a killed process left in the storage folders. A failure is logged and
// doesn't keep the module from starting.
void SweepInterruptedSaves(const env::StorageEnv& paths) {
  for (const std::string& dir : {paths.PersistantPath, paths.TempPath}) {
    if (dir.empty()) continue;
    // Uses the depth bound of MakeDirs, so the sweep's work is limited as well.
    auto removed = common::RemoveStaleTemporaries(dir, kMaxDirDepth);
    if (!removed) {
      modframe::LogLine(common::Sprintf("fs-rw: temporaries of interrupted saves in %s: %v", dir, removed.error()));
    } else if (*removed > 0) {
      modframe::LogLine(common::Sprintf("fs-rw: removed %d temporaries of interrupted saves in %s", *removed, dir));
    }
  }
}

void FsReadWrite::Start(int port, env::Environment env) {
  // Before the modules that save through it start: nothing saves in these folders yet.
  SweepInterruptedSaves(env.Storage);
  // Must be set before Serve, since the handlers use it without a test.
  pathUtil.emplace(env);
  readonly_root_ = env.Storage.ReadOnly;
  // The closing slash is what List relies on when it compares a directory with the root: "/base"
  // is stored as "/base/".
  if (!readonly_root_.empty() && readonly_root_.back() != '/') readonly_root_ += '/';
  engine_ = webengine::NewModuleEngine(kName);
  engine_.engine->Use(webengine::PrivateAuthValidator(env.Communication.PrivateCommsToken));
  RegisterRoutes();
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kName);
  // A failure to listen ends up in the log alone; the caller gets no error back.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(std::string(kName) + ": " + st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<FsReadWrite>(); }

}  // namespace varnod::modules::fs_rw
