/*
 * Collects facts about the host, the source tree and the last microcontroller build, mostly for
 * logs and version reports. Reads of system files and runs of git report failure through a debug
 * log line and a placeholder such as "?", so callers get an answer even on a machine without git
 * or a given file. Git queries go from GetGitVersionWith() through RunGit() to RunProgram(), which
 * starts the child and collects its output. Variants ending in From, With or In take their paths
 * as arguments, and the plain ones call them with the standard places.
 */
#include "motionhost/internal/util/util.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/json.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/queuelogger/queuelogger.h"

// Handed to posix_spawn so that the child gets the host's own environment.
extern char** environ;

namespace zelto::util {
namespace {

// A limit in bytes for files expected to be short. TryReadFile() cuts a longer file at the limit
// and does not report that.
constexpr std::int64_t kSmallFile = 32768;

// Returns a copy, so the result stays valid after the viewed buffer is gone.
std::string TrimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Keeps leading white space, unlike TrimSpace().
std::string TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// lstat does not follow links, so a dangling link counts as existing. The kind of entry does not
// matter either: a .git that is a plain file, as in a git worktree, is found like a directory.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One run of a program by absolute path, with its output collected.
struct RunResult {
  // While this is false, start_error holds the reason and the fields after it keep their defaults.
  bool started = false;
  std::string start_error;  // why it did not start
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Blocks without a time limit until the program has closed both output streams and ended. args
// leaves out the program's own name, which is added as the first argument; the path is used as
// given, with no search through PATH.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  RunResult r;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of child processes. The copies made by dup2
  // below do not carry the flag, so the child keeps its streams 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.start_error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.start_error = std::string("pipe: ") + std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that tries to read input sees end of file at once instead of waiting on the host's
  // own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The write ends closed next now belong to the child. If the parent kept them open, the reads
  // below would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    r.start_error = "fork/exec " + program + ": " + std::strerror(rc);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return r;
  }
  r.started = true;
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // the other once that pipe is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up without data, since that read returns 0 and
      // so closes the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream drops out while the other goes
        // on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Has work to do when poll failed and the loop ended early; after a normal end both entries are
  // -1.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  // Collects the child so that it does not stay behind as a zombie, trying again when a signal
  // interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention for signals: exit code 3 stays 3, and a child killed by signal
  // 9 gives 128 + 9 = 137.
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// git -C dir args...: the error text is git's own message when it wrote one.
struct GitResult {
  bool started = false;
  // Empty means that git ran and exited with 0; callers test this and not the output.
  std::optional<std::string> error;
  std::string out;
};

// Puts -C and the directory in front of the arguments, so git works there without a change to the
// host's own working directory. Output is kept even when git fails.
GitResult RunGit(const VersionLookup& lookup, const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir});
  RunResult r = RunProgram(lookup.git_program, args);
  GitResult g;
  g.started = r.started;
  g.out = r.out;
  if (!r.started) {
    g.error = r.start_error;
  } else if (r.exit_status != 0) {
    std::string err = TrimSpace(r.err);
    // A silent failure still needs a text, because the log functions print the error as it is.
    g.error = err.empty() ? common::Sprintf("exit status %d", r.exit_status) : err;
  }
  return g;
}

// Requires g.error to be set. A git that could not start gets a general message, since the
// particular command was not the cause.
void LogRepoCommandError(const GitResult& g, const std::string& message) {
  if (!g.started) {
    logging::Debugf("Error fetching repo info: %s", *g.error);
  } else {
    logging::Debugf("%s: %s", message, *g.error);
  }
}

// Climbs from the source directory to the first parent with a .git entry: /a/b/c, /a/b, /a, then
// /. If the root has none either, the project root is used.
std::string FindRepoRoot(const std::string& source_dir) {
  std::string dir = AbsPath(source_dir);
  for (;;) {
    if (Exists(dir + "/.git")) return dir;
    if (dir == "/") break;
    auto slash = dir.rfind('/');
    // For "/a" the last slash is at 0 and cutting there would leave an empty string, so the root
    // is named explicitly.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return ProjectRoot();
}

// Fills branch, remote and url in that order, each step needing the one before. A failure returns
// early, and the keys not yet set keep the "?" that the caller put there.
void GetRepoInfo(const VersionLookup& lookup, const std::string& root, value::Map& info) {
  GitResult branches = RunGit(lookup, root, {"branch", "--no-color"});
  if (branches.error) {
    LogRepoCommandError(branches, "Error running git branch");
    return;
  }
  std::string out = TrimSpace(branches.out);
  std::optional<std::string> branch;
  std::size_t pos = 0;
  while (pos <= out.size()) {
    std::size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // git marks the current branch with a star: "* main" gives "main".
    if (!line.empty() && line[0] == '*') {
      branch = TrimSpace(std::string_view(line).substr(1));
      break;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (!branch) {
    logging::Debugf("Unable to find current branch:\n%s", out);
    return;
  }
  info.Set("branch", *branch);
  std::string remote;
  // A detached head has no branch to look up, so the remote is taken from the last word: "(HEAD
  // detached at origin/main)" gives "origin/main" and then "origin". A last word without a slash,
  // such as a commit hash, names no remote, and remote and url stay "?".
  if (branch->starts_with("(HEAD detached")) {
    std::string_view b = *branch;
    while (!b.empty() && (b.front() == '(' || b.front() == ')')) b.remove_prefix(1);
    while (!b.empty() && (b.back() == '(' || b.back() == ')')) b.remove_suffix(1);
    std::string trimmed(b);
    auto last_space = trimmed.find_last_of(" \t");
    std::string last = last_space == std::string::npos ? trimmed : trimmed.substr(last_space + 1);
    auto slash = last.find('/');
    if (slash == std::string::npos) return;
    remote = last.substr(0, slash);
  } else {
    // git exits with an error when the branch has no remote configured, so that ordinary case ends
    // here as well, with branch already set.
    GitResult cfg = RunGit(lookup, root, {"config", "--get", "branch." + *branch + ".remote"});
    if (cfg.error) {
      LogRepoCommandError(cfg, "Error running git config");
      return;
    }
    remote = TrimSpace(cfg.out);
  }
  info.Set("remote", remote);
  GitResult url = RunGit(lookup, root, {"remote", "get-url", remote});
  if (url.error) {
    LogRepoCommandError(url, "Error running git remote get-url");
    return;
  }
  info.Set("url", TrimSpace(url.out));
}

// Null and booleans get Python's spelling, strings lose their quotes, and lists and objects go
// back to JSON text.
std::string DisplayText(const common::RawJson& v) {
  switch (v.type) {
    case common::RawJson::Type::kNull: return "None";
    case common::RawJson::Type::kBool: return v.boolean ? "True" : "False";
    case common::RawJson::Type::kNumber:
    case common::RawJson::Type::kString: return v.text;
    default: return common::RawJsonText(v);
  }
}

}  // namespace

// Follows Python's idea of truth: zero, null and empty values are false. The text "0" is not empty
// and so is true, and NaN is true because it differs from 0.
bool Truthy(const value::Value& v) {
  using T = value::Value::Type;
  switch (v.type()) {
    case T::kNull: return false;
    case T::kBool: return v.AsBool();
    case T::kInt: return v.AsInt() != 0;
    case T::kDouble: return v.AsDouble() != 0.0;
    case T::kText: return !v.AsText().empty();
    case T::kBytes: return !v.AsBytes().data.empty();
    case T::kList: return !v.AsList().empty();
    case T::kMap: return !v.AsMap().empty();
    case T::kError:
    case T::kObject: return true;
  }
  return true;
}

// Gives nothing when the file cannot be opened or read, and an empty string when it is empty, so
// callers can tell the two apart. A negative limit counts as 0.
std::optional<std::string> TryReadFile(const std::string& path, std::int64_t max_size) {
  if (max_size < 0) max_size = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logging::Debugf("Exception on read %s: %s", path, std::string(std::strerror(errno)));
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  // Reads until end of file instead of asking for the size first, since files under /proc commonly
  // report a size of 0. Each request is trimmed to what is left, so the result cannot exceed the
  // limit.
  while (static_cast<std::int64_t>(data.size()) < max_size) {
    std::size_t want = std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(max_size) - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      logging::Debugf("Exception on read %s: %s", path, std::string(std::strerror(errno)));
      ::close(fd);
      // What was read before the error is dropped, so a caller does not take half a file for a
      // whole one.
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string GetCPUInfo() { return GetCPUInfoFrom("/proc/cpuinfo"); }

// Counts the "processor" lines and keeps the last "model name". The names must match in full after
// trimming. A file with four processors and no model line gives "4 core ?".
std::string GetCPUInfoFrom(const std::string& path) {
  auto text = TryReadFile(path, 1048576);
  if (!text) return "?";
  int count = 0;
  std::string model = "?";
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t nl = text->find('\n', pos);
    std::string_view line = std::string_view(*text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    // Splits at the first colon, so a value that contains colons stays whole.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = TrimSpace(line.substr(0, colon));
    std::string val = TrimSpace(line.substr(colon + 1));
    if (name == "processor") ++count;
    if (name == "model name") model = val;
  }
  return common::Sprintf("%d core %s", count, model);
}

std::string GetDeviceInfo() {
  return GetDeviceInfoFrom({"/proc/device-tree/model", "/sys/class/dmi/id/product_name"});
}

// The first readable file decides, even if it turns out to be empty; later paths are not tried
// then.
std::string GetDeviceInfoFrom(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    auto text = TryReadFile(p, kSmallFile);
    if (!text) continue;
    // Device-tree strings end with a zero byte, which TrimSpace() would not remove and which would
    // shield the white space before it. Zero bytes and blanks are therefore stripped first.
    std::string s = *text;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return TrimSpace(s);
  }
  return "?";
}

std::string GetLinuxVersion() {
  auto text = TryReadFile("/proc/version", kSmallFile);
  return text ? TrimSpace(*text) : "?";
}

// An unreadable file gives "?", which GetGitVersionWith() takes as the sign to try its second
// directory.
std::string GetVersionFromFile(const std::string& dir) {
  auto text = TryReadFile(dir + "/.version", kSmallFile);
  return text ? TrimRight(*text) : "?";
}

// git is named by its full path because RunProgram() does not search PATH.
VersionLookup DefaultVersionLookup() { return VersionLookup{SourceDir(), "/usr/bin/git"}; }

value::Value GetGitVersion(bool from_file) { return GetGitVersionWith(DefaultVersionLookup(), from_file); }

// All five keys are present from the start, so the result has the same shape however far the
// queries get. from_file matters in one case: when git describe fails, the version is read from a
// .version file.
value::Value GetGitVersionWith(const VersionLookup& lookup, bool from_file) {
  std::string root = FindRepoRoot(lookup.source_dir);
  value::Map info{{"version", "?"}, {"file_status", value::List{}}, {"branch", "?"}, {"remote", "?"}, {"url", "?"}};
  // With --always a repository without tags still yields a commit hash, and --dirty marks local
  // changes in the version.
  GitResult describe = RunGit(lookup, root, {"describe", "--always", "--tags", "--long", "--dirty"});
  if (describe.error) {
    if (!describe.started) {
      logging::Debugf("Exception on run: %s", *describe.error);
    } else {
      logging::Debugf("Error getting git version: %s", *describe.error);
    }
    if (from_file) {
      std::string v = GetVersionFromFile(root);
      if (v == "?") v = GetVersionFromFile(lookup.source_dir);
      info.Set("version", v);
    }
    return info;
  }
  info.Set("version", TrimSpace(describe.out));
  GitResult status = RunGit(lookup, root, {"status", "--porcelain", "--ignored", "--untracked-files=all"});
  // If git could not be started, the branch queries would most likely fail too, so they are left
  // out. An error reported by git itself empties nothing else: the file list stays empty and the
  // branch is still looked up.
  if (status.error && !status.started) {
    logging::Debugf("Exception on run: %s", *status.error);
    return info;
  }
  if (status.error) {
    logging::Debugf("Error getting git status: %s", *status.error);
  } else {
    info.Set("file_status", ParseGitStatus(status.out));
  }
  GetRepoInfo(lookup, root, info);
  return info;
}

value::Value ParseGitStatus(const std::string& output) {
  std::string out = TrimSpace(output);
  value::List entries;
  if (out.empty()) return entries;
  std::size_t pos = 0;
  while (pos <= out.size()) {
    std::size_t nl = out.find('\n', pos);
    std::string_view line = std::string_view(out).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
    value::List entry;
    if (!line.empty()) {
      auto sep = line.find_first_of(" \t");
      if (sep == std::string_view::npos) {
        entry.emplace_back(std::string(line));
      } else {
        std::string_view rest = line.substr(sep);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        entry.emplace_back(std::string(line.substr(0, sep)));
        entry.emplace_back(std::string(rest));
      }
    }
    entries.emplace_back(std::move(entry));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return entries;
}

// A missing file is worth a log line but is no error.
void DumpFileStats(const std::string& dir, const std::string& name) {
  std::string path = CleanPath(dir + "/" + name);
  auto stamp = common::StatFile(path);
  if (!stamp) {
    logging::Infof("No build file %s", path);
    return;
  }
  logging::Infof("Build file %s(%d): %s", path, stamp->size, queuelogger::TimeText(stamp->modified));
}

// Takes JSON text, not plain text: "\"v1\"" gives v1. Empty or unreadable input gives the
// fallback.
std::string RawJsonString(const std::string& raw, const std::string& fallback) {
  if (raw.empty()) return fallback;
  auto parsed = common::ParseRawJson(raw);
  if (!parsed) return fallback;
  return DisplayText(*parsed);
}

// Turns {"A": 1, "B": "x"} into "A=1" and "B=x". The look at the first character turns away
// anything but an object before the parser runs; such input gives an empty list.
std::vector<std::string> ParseConfigParts(const std::string& raw) {
  std::vector<std::string> parts;
  std::string_view s = raw;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  if (s.empty() || s.front() != '{') return parts;
  auto parsed = common::ParseRawJson(raw);
  if (!parsed || parsed->type != common::RawJson::Type::kObject) return parts;
  for (const auto& [name, v] : parsed->members) parts.push_back(name + "=" + DisplayText(v));
  return parts;
}

void DumpMcuBuild() { DumpMcuBuildIn(ProjectRoot()); }

// The parts do not depend on each other: a missing configuration or dictionary skips its own lines
// and the rest is still logged.
void DumpMcuBuildIn(const std::string& build_dir) {
  DumpFileStats(build_dir, ".config");
  if (auto cfg = TryReadFile(build_dir + "/.config", kSmallFile)) {
    logging::Infof("========= Last MCU build config =========\n%s=======================", *cfg);
  }
  DumpFileStats(build_dir + "/out", "zeltor.dict");
  if (auto dict = TryReadFile(build_dir + "/out/zeltor.dict", kSmallFile)) {
    auto parsed = common::ParseRawJson(*dict);
    if (parsed && parsed->type == common::RawJson::Type::kObject) {
      // Returns the member as JSON text, which the two helpers below parse again. A missing member
      // becomes an empty string, and they accept that.
      auto raw_of = [&](const char* key) -> std::string {
        const common::RawJson* m = parsed->Find(key);
        return m ? common::RawJsonText(*m) : std::string();
      };
      logging::Infof("Last MCU build version: %s", RawJsonString(raw_of("version"), ""));
      logging::Infof("Last MCU build tools: %s", RawJsonString(raw_of("build_versions"), ""));
      std::string joined;
      for (const auto& p : ParseConfigParts(raw_of("config"))) {
        if (!joined.empty()) joined += " ";
        joined += p;
      }
      logging::Infof("Last MCU build config: %s", joined);
    }
  }
  DumpFileStats(build_dir + "/out", "zeltor.elf");
}

// Works on the text alone and does not look at the file system, so links are not resolved.
// "a/./b//../c" gives "a/c", "/../x" gives "/x", and an empty path gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view elem = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // A ".." cancels the name before it but not another "..", so "../a/../../b" becomes
      // "../../b". At the root of an absolute path it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(elem);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// If the working directory cannot be read, the path comes back unchanged and may still be
// relative.
std::string AbsPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return CleanPath(std::string(buf) + "/" + path);
}

std::string SourceDir() {
#ifdef ZELTO_SOURCE_DIR
  std::string dir = ZELTO_SOURCE_DIR;
  if (dir.empty()) return ".";
  return AbsPath(dir);
#else
  return ".";
#endif
}

// Looks for the marker file upwards from the working directory, then upwards from the running
// program's directory. If neither search finds it, the answer is two levels above the source
// directory, unchecked.
std::string ProjectRoot() {
  auto search = [](std::string dir) -> std::optional<std::string> {
    dir = AbsPath(dir);
    for (;;) {
      if (Exists(dir + "/cmake/Project.cmake")) return dir;
      if (dir == "/") return std::nullopt;
      auto slash = dir.rfind('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
  };
  if (auto r = search(".")) return *r;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    // readlink does not end its result with a zero byte, so the string is built from the returned
    // length.
    std::string dir(exe, static_cast<std::size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    if (auto r = search(dir)) return *r;
  }
  return CleanPath(SourceDir() + "/../..");
}

// Gives SIGINT back its default action, which ends the process; this holds for the whole process,
// whichever handler was set before.
void RestoreInterruptSignal() { std::signal(SIGINT, SIG_DFL); }

}  // namespace zelto::util
