// Request bodies: JSON objects checked against field rules, multipart forms read as
// they arrive, and the files that bodies are received into.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/webengine/engine.h"
#include "server/core/webengine/spool.h"

namespace varnod::webengine {

namespace {

// The phrases carry their article because they are put straight after "must be" in an error text.
// There is no default case, so compilers can warn when a new type is not handled.
const char* TypeName(JsonType t) {
  switch (t) {
    case JsonType::kString: return "a string";
    case JsonType::kNumber: return "a number";
    case JsonType::kInteger: return "an integer";
    case JsonType::kBool: return "a boolean";
    case JsonType::kObject: return "an object";
    case JsonType::kArray: return "a list";
    case JsonType::kAny: break;
  }
  return "a value";
}

bool HasType(const common::Json& v, JsonType t) {
  switch (t) {
    case JsonType::kAny: return true;
    case JsonType::kString: return v.is_string();
    case JsonType::kNumber: return v.is_number();
    case JsonType::kInteger:
      if (v.is_number_integer()) return true;
      // A number written as 3.0 or 1e3 is stored as a float but still counts as an integer; 3.5
      // does not.
      return v.is_number_float() && std::floor(v.get<double>()) == v.get<double>();
    case JsonType::kBool: return v.is_boolean();
    case JsonType::kObject: return v.is_object();
    case JsonType::kArray: return v.is_array();
  }
  return false;
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of `key` in a header value such as `form-data; name="a"; filename="b"`.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view key) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view item = Trim(value.substr(pos, semi - pos));
    pos = semi + 1;
    auto eq = item.find('=');
    // Skips items without a value, such as the leading form-data.
    if (eq == std::string_view::npos) continue;
    std::string name(Trim(item.substr(0, eq)));
    // Names are compared in lower case, so callers must pass the key in lower case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != key) continue;
    std::string_view v = Trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      // A back-slash escapes only a quote or itself: senders put a file's Windows path in
      // as it is, C:\Users\me\part.gcode, and its last element is the name.
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // In "a\"b" the back-slash is dropped and the quote kept, while in C:\Users it stays
        // because U is neither a quote nor a back-slash. The bound on i + 2 keeps the closing
        // quote from being taken as escaped, so a value ending in a single back-slash keeps it.
        if (v[i] == '\\' && i + 2 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
        out.push_back(v[i]);
      }
      return out;
    }
    return std::string(v);
  }
  return std::nullopt;
}

// Cuts at either kind of slash, whatever system the sender runs: both C:\me\part.gcode and
// me/part.gcode give part.gcode. The result is empty for a name that ends in a slash and for the
// two directory names, which could not serve as a file name.
std::string BaseName(std::string name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "." || name == "..") name.clear();
  return name;
}

}  // namespace

common::Result<common::Json> Context::BindJSON(const std::vector<FieldRule>& rules) const {
  return BindJSONBody(Body(), rules);
}

// Rules are checked in order and the first one broken ends the check. Fields without a rule are
// not rejected; they come back in the result as sent.
common::Result<common::Json> BindJSONBody(std::string_view text, const std::vector<FieldRule>& rules) {
  common::Json body = common::JsonParseOrDiscarded(text);
  if (body.is_discarded()) return common::Fail(kBindError, "request body is not valid JSON");
  if (!body.is_object()) return common::Fail(kBindError, "request body is not a JSON object");
  for (const FieldRule& r : rules) {
    auto it = body.find(r.name);
    // An explicit null counts as absent: it fails a required field, and for an optional one it
    // skips the other checks but stays in the returned object.
    if (it == body.end() || it->is_null()) {
      if (r.required) return common::Fail(common::Errorf(kBindError, "field %q is required", r.name));
      continue;
    }
    const common::Json& v = *it;
    if (!HasType(v, r.type)) {
      return common::Fail(common::Errorf(kBindError, "field %q must be %s", r.name, TypeName(r.type)));
    }
    if (v.is_number()) {
      double d = v.get<double>();
      if (r.min && d < *r.min) return common::Fail(common::Errorf(kBindError, "field %q must be at least %v", r.name, *r.min));
      if (r.max && d > *r.max) return common::Fail(common::Errorf(kBindError, "field %q must be at most %v", r.name, *r.max));
    }
    if (r.max_length) {
      // Strings are measured in bytes, so a two-byte UTF-8 letter counts as two; lists are
      // measured in elements. Other types count as 0 and pass.
      std::size_t len = v.is_string() ? v.get_ref<const std::string&>().size() : v.is_array() ? v.size() : 0;
      if (len > *r.max_length) {
        return common::Fail(common::Errorf(kBindError, "field %q is longer than %d", r.name, static_cast<int>(*r.max_length)));
      }
    }
    if (!r.one_of.empty()) {
      // Only strings can match, so a rule with one_of refuses a number or a list even when its
      // type is kAny.
      bool found = v.is_string() && std::find(r.one_of.begin(), r.one_of.end(), v.get<std::string>()) != r.one_of.end();
      if (!found) return common::Fail(common::Errorf(kBindError, "field %q must be one of %v", r.name, r.one_of));
    }
  }
  return body;
}

// The first file of that field wins. The pointer leads into the form's own list and is valid only
// while that list is unchanged.
const MultipartFile* MultipartForm::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// A field sent several times gives its first value; the others remain in values.
std::optional<std::string> MultipartForm::Value(std::string_view field) const {
  auto it = values.find(std::string(field));
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

namespace {

// Reads errno, so it must run before another call can overwrite it.
std::string SysText() { return std::strerror(errno); }

std::string Dirname(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path. Without the dot, adding "/" to it would name the root
  // directory instead of the current one.
  return dir.empty() ? "." : dir;
}

// Writes a temporary file and renames it over dest, so a reader of dest finds either the old
// content or the whole new one. The descriptor in stays open and belongs to the caller.
common::Status CopyInto(int in, const std::string& dest, unsigned mode) {
  const std::string dir = Dirname(dest);
  // The temporary file lies in the target's own folder because a rename works only within one file
  // system.
  auto created = common::CreateTemporary(AT_FDCWD, dir + "/", std::filesystem::path(dest).filename().string());
  if (!created) return common::Fail(common::Errorf(kEngineError, "create a file in %s: %s", dir, SysText()));
  const int out = created->fd;
  const std::string& tmpl = created->path;
  auto fail = [&](std::string what) {
    // The message is built before the clean-up, since close and unlink may change errno.
    common::Error err = common::Errorf(kEngineError, "%s %s: %s", what, dest, SysText());
    ::close(out);
    ::unlink(tmpl.c_str());
    return common::Fail(err);
  };
  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read the received file for");
    if (n == 0) break;
    // A write may take fewer bytes than asked: if 100000 of 131072 are taken, the next round
    // writes the remaining 31072 from offset 100000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("write");
      off += w;
    }
  }
  // Mode and content are settled before the rename; otherwise a crash could leave dest naming a
  // file whose bytes never reached the disk.
  if (::fchmod(out, static_cast<mode_t>(mode)) != 0 || ::fsync(out) != 0) return fail("sync");
  if (::rename(tmpl.c_str(), dest.c_str()) != 0) return fail("rename into");
  ::close(out);
  // The rename is an entry in the directory, which needs its own sync to last. If this fails, dest
  // already has the new content.
  return common::SyncDirectory(dir);
}

}  // namespace

// A file held in memory is written from data; a spooled one is moved from path. After a successful
// move nothing is left at path, so a spooled file can be moved only once. After a copy the source
// stays until its SpoolFile is destroyed.
common::Status MultipartFile::SaveTo(const std::string& dest, unsigned mode) const {
  if (path.empty()) return common::WriteFileAtomic(dest, data, static_cast<mode_t>(mode));
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::Errorf(kEngineError, "open the received file %s: %s", path, SysText()));
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) {
    auto err = common::Errorf(kEngineError, "sync the received file %s: %s", path, SysText());
    ::close(fd);
    return common::Fail(err);
  }
  // A rename within the file system moves the bytes without copying them.
  if (::rename(path.c_str(), dest.c_str()) == 0) {
    ::close(fd);
    return common::SyncDirectory(Dirname(dest));
  }
  // EXDEV means the two paths are on different file systems, the one failure that copying can get
  // round.
  if (errno != EXDEV) {
    auto err = common::Errorf(kEngineError, "move the received file to %s: %s", dest, SysText());
    ::close(fd);
    return common::Fail(err);
  }
  // Nothing has been read from fd yet, so the copy starts at the first byte.
  auto st = CopyInto(fd, dest, mode);
  ::close(fd);
  return st;
}

// ---- Received files ---------------------------------------------------------------------

std::string SpoolDirectory(const std::string& dir) {
  if (!dir.empty()) return dir;
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset, so the result is never empty.
  return tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
}

common::Result<std::unique_ptr<SpoolFile>> SpoolFile::Create(const std::string& dir) {
  // Named as every interrupted save of the program is, so that the owner of the folder
  // finds what a killed server left with common::RemoveStaleTemporariesOf.
  auto tmp = common::CreateTemporary(AT_FDCWD, dir + "/", kSpoolName);
  if (!tmp) return common::Fail(common::Errorf(kEngineError, "store the upload in %s: %s", dir, tmp.error().Message()));
  // Device and inode identify the created file itself, whatever its path comes to name later; the
  // destructor relies on them.
  struct stat st {};
  ::fstat(tmp->fd, &st);
  return std::unique_ptr<SpoolFile>(new SpoolFile(tmp->fd, std::move(tmp->path), st.st_dev, st.st_ino));
}

SpoolFile::~SpoolFile() {
  struct stat st {};
  // The file may have been moved away by SaveTo and another put at its path, so the path is
  // removed only if it still names this very file. The check comes before the close because an
  // open descriptor keeps the inode number from being reused.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  ::close(fd_);
}

common::Status SpoolFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail(common::Errorf(kEngineError, "store the upload in %s: %s", path_, SysText()));
    data.remove_prefix(static_cast<std::size_t>(n));
    // Counted after each write, so after a failure the size still tells how many bytes were
    // stored.
    size_ += static_cast<std::uint64_t>(n);
  }
  return common::Ok();
}

common::Result<std::string> MultipartBoundary(std::string_view content_type) {
  if (content_type.rfind("multipart/form-data", 0) != 0) {
    return common::Fail(kBindError, "request is not multipart/form-data");
  }
  // The boundary may be quoted or bare: boundary=abc and boundary="abc" both give abc.
  auto boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) return common::Fail(kBindError, "multipart request without a boundary");
  return *boundary;
}

namespace {
// A part's header block longer than this is not a form a client of ours sends.
constexpr std::size_t kMaxPartHead = 16 * 1024;
}  // namespace

// The body is read as if it began with a line end, so that every delimiter, the first
// one included, is "\r\n--" and the boundary.
MultipartReader::MultipartReader(std::string boundary, std::string spool_dir)
    : delimiter_("\r\n--" + boundary), spool_dir_(std::move(spool_dir)), pending_("\r\n") {}

// Keeps the first error, as later ones may only follow from it. Resetting the spool removes the
// file of the part being received; files of finished parts stay in files_.
void MultipartReader::Fail(common::Error err) {
  if (!failure_) failure_ = std::move(err);
  state_ = State::kFailed;
  pending_.clear();
  spool_.reset();
}

// Pieces may be split at any byte, since what cannot be decided yet waits in pending_. Data after
// the closing delimiter or a failure is dropped.
void MultipartReader::Feed(std::string_view data) {
  if (state_ == State::kDone || state_ == State::kFailed) return;
  pending_.append(data);
  Run();
}

// Goes from state to state as long as pending_ holds enough to decide, and returns to wait for
// more. Each part passes through kAfterDelimiter, kHeaders and kData, then returns to
// kAfterDelimiter.
void MultipartReader::Run() {
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        const auto at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keeps the longest tail that could begin a delimiter. For the boundary abc the
          // delimiter has 7 bytes, so the last 6 stay and a long preamble does not pile up in
          // memory.
          if (pending_.size() >= delimiter_.size()) pending_.erase(0, pending_.size() - (delimiter_.size() - 1));
          return;
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter:
        // Two bytes are needed to tell a closing delimiter from a line end that opens another
        // part.
        if (pending_.size() < 2) return;
        if (pending_.compare(0, 2, "--") == 0) {
          state_ = State::kDone;  // the closing delimiter; what follows is ignored
          pending_.clear();
          return;
        }
        if (pending_.compare(0, 2, "\r\n") != 0) return Fail(common::Error(kBindError, "malformed multipart body"));
        pending_.erase(0, 2);
        state_ = State::kHeaders;
        break;
      case State::kHeaders: {
        std::size_t end = 0, skip = 2;  // a part without headers: an empty line at once
        if (pending_.compare(0, 2, "\r\n") != 0) {
          end = pending_.find("\r\n\r\n");
          if (end == std::string::npos) {
            // Without this limit a header block that never ends would let pending_ grow with the
            // body.
            if (pending_.size() > kMaxPartHead) Fail(common::Error(kBindError, "malformed multipart part"));
            return;
          }
          skip = end + 4;
        }
        // A copy, because the text is erased from pending_ before StartPart reads it.
        const std::string head = pending_.substr(0, end);
        pending_.erase(0, skip);
        if (!StartPart(head)) return;
        state_ = State::kData;
        break;
      }
      case State::kData: {
        const auto at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Hold back what could be the start of a delimiter split across pieces.
          const std::size_t keep = delimiter_.size() - 1;
          if (pending_.size() > keep) {
            // Emit gets a view into pending_, so the bytes may be erased only after it returns.
            Emit(std::string_view(pending_).substr(0, pending_.size() - keep));
            if (state_ == State::kFailed) return;
            pending_.erase(0, pending_.size() - keep);
          }
          return;
        }
        Emit(std::string_view(pending_).substr(0, at));
        // Going on would replace kFailed with kAfterDelimiter and lose the failed state.
        if (state_ == State::kFailed) return;
        pending_.erase(0, at + delimiter_.size());
        if (file_ != nullptr && spool_) {
          file_->size = spool_->Size();
          // Ownership passes to files_, which keeps the file on disk after its part ends and
          // leaves spool_ empty for the next part.
          files_.push_back(std::move(spool_));
        } else if (file_ != nullptr) {
          file_->size = file_->data.size();
        }
        // With both pointers cleared, Emit drops the data of a following part that has no name.
        // The pointers must not outlive the part anyway, as adding to the lists can move their
        // elements.
        file_ = nullptr;
        value_ = nullptr;
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kDone:
      case State::kFailed:
        pending_.clear();
        return;
    }
  }
}

// Reads the part's headers and chooses where Emit sends its data: a form value, a file, or
// nowhere. Returns false only after Fail has been called.
bool MultipartReader::StartPart(std::string_view head) {
  std::optional<std::string> name, filename;
  std::string content_type = "application/octet-stream";
  std::size_t hp = 0;
  // After the last line hp lies beyond the end, which stops the loop; an empty head is read as one
  // empty line.
  while (hp <= head.size()) {
    std::size_t eol = head.find("\r\n", hp);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(hp, eol - hp);
    hp = eol + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(Trim(line.substr(0, colon)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = Trim(line.substr(colon + 1));
    if (key == "content-disposition") {
      name = HeaderParam(value, "name");
      filename = HeaderParam(value, "filename");
    } else if (key == "content-type") {
      content_type = std::string(value);
    }
  }
  if (!name) return true;  // a part without a name is skipped
  if (!filename) {
    // A repeated name adds another value to its list. The value exists from here on, so a field
    // with no data still yields an empty string.
    auto& list = form_.values[*name];
    list.emplace_back();
    value_ = &list.back();
    return true;
  }
  // A filename makes the part a file even when it is empty. The pointer is taken after the
  // insertion, which may move the earlier elements.
  form_.files.push_back({*name, BaseName(*filename), content_type, "", "", 0});
  file_ = &form_.files.back();
  // Without a spool directory the content is gathered in memory, in data.
  if (spool_dir_.empty()) return true;
  auto spool = SpoolFile::Create(spool_dir_);
  if (!spool) {
    Fail(spool.error());
    return false;
  }
  spool_ = std::move(*spool);
  file_->path = spool_->Path();
  return true;
}

void MultipartReader::Emit(std::string_view data) {
  if (data.empty()) return;
  if (value_ != nullptr) {
    // Counts the bytes of all fields of the body together, so many small fields reach the limit as
    // one large field does. Files are not counted, and the limit applies only when a spool
    // directory is set.
    value_bytes_ += data.size();
    if (!spool_dir_.empty() && value_bytes_ > kDefaultBodyLimit) {
      return Fail(common::Errorf(kBindError, "multipart fields are larger than %d bytes", kDefaultBodyLimit));
    }
    value_->append(data);
  } else if (file_ != nullptr && spool_) {
    if (auto st = spool_->Write(data); !st) Fail(st.error());
  } else if (file_ != nullptr) {
    file_->data.append(data);
  }
}

// To be called after the last Feed. A body without its closing delimiter is an error even if every
// part before it looked whole, because the end of the data may be missing.
common::Status MultipartReader::Finish() {
  if (failure_) return common::Fail(*failure_);
  switch (state_) {
    case State::kDone: return common::Ok();
    case State::kPreamble: return common::Fail(kBindError, "multipart body without parts");
    case State::kHeaders: return common::Fail(kBindError, "malformed multipart part");
    default: return common::Fail(kBindError, "multipart body is cut short");
  }
}

// Never returns null: a bad boundary or a file that cannot be created is left in failure for the
// caller to check. Other multipart types, such as multipart/mixed, also end there, since
// MultipartBoundary accepts only form data.
std::shared_ptr<BodySpool> BodySpool::For(std::string_view content_type, const std::string& dir) {
  auto spool = std::make_shared<BodySpool>();
  // Never empty, so a reader made here puts its file parts on disk and applies the limit on field
  // bytes.
  const std::string where = SpoolDirectory(dir);
  if (content_type.rfind("multipart/", 0) == 0) {
    auto boundary = MultipartBoundary(content_type);
    if (!boundary) {
      spool->failure = boundary.error();
    } else {
      spool->multipart = std::make_unique<MultipartReader>(*boundary, where);
    }
    return spool;
  }
  auto file = SpoolFile::Create(where);
  if (!file) {
    spool->failure = file.error();
  } else {
    spool->raw = std::move(*file);
  }
  return spool;
}

// Once failure is set the rest of the body is dropped. A multipart error stays inside the reader
// until Finish fetches it, while a failed raw write shows at once.
void BodySpool::Feed(std::string_view data) {
  if (failure) return;
  if (multipart) {
    multipart->Feed(data);
  } else if (raw) {
    if (auto st = raw->Write(data); !st) failure = st.error();
  }
}

void BodySpool::Finish() {
  // A raw body has no closing mark to check, and an earlier failure must not be replaced.
  if (failure || !multipart) return;
  if (auto st = multipart->Finish(); !st) failure = st.error();
}

}  // namespace varnod::webengine
