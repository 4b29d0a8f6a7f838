/*
 * Runs a simulating calculator process behind a private Unix socket and turns queued G-code lines
 * into a print time. Start makes a locked directory, writes the configuration into it, spawns the
 * child and polls until it answers, while a reaper thread waits for its exit. Lines gather under
 * mu_ and go out as one execute request when the batch is full or a caller needs a result that
 * depends on them. Replies feed one snapshot and a heater map. A failed batch is kept in failure_
 * and blocks later requests until Reset restarts the child. Cancelling kills the process, so a
 * blocked read ends when the connection closes.
 */
#include "server/modules/time_calculator/module/zeltor_worker.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/format.h"
#include "server/core/childproc/child_process.h"
#include "server/core/configgen/configgen.h"
#include "server/core/modframe/log.h"
#include "server/core/storage/storage.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"

namespace varnod::modules::time_calculator {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

common::Error CancelledError() { return common::Error(kCancelled, kCancelledText); }
bool IsCancelled(const common::Error& err) { return err.Is(kCancelled); }

// SHA-256 over the raw bytes with no normalising, so configurations that differ by a single blank
// or comment have different identities.
ConfigHash HashConfig(std::string_view text) {
  ConfigHash h{};
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), h.data());
  return h;
}

namespace {

// The result is a view into the storage behind s, which must outlive it. Text of blanks alone
// gives an empty view.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// A file that cannot be opened reads as empty text, without an error.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The directory the server keeps its private temporary files in: the environment's
// temporary path when it exists, else $TMPDIR, else /tmp.
std::string PrivateTempRoot(const env::Environment& env) {
  std::error_code ec;
  if (!env.Storage.TempPath.empty() && fs::is_directory(env.Storage.TempPath, ec)) return env.Storage.TempPath;
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; taken as it is, it would put the worker directories directly
  // under "/".
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

// Takes the raw status filled in by waitpid, not an exit code: on Linux a raw 256 gives "exit
// status 1" and a raw 9 gives "signal: Killed".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return common::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return common::Sprintf("signal: %s", std::string(::strsignal(WTERMSIG(status))));
  return "exited";
}

// The reply of "finish" and "status": the print time, the checkpoints, every error since
// the child's last restart and, when asked for, the status of the objects.
WorkerSnapshot DecodeSnapshot(const common::Json& r) {
  // A missing key keeps its default, and a reply that is not an object gives an empty snapshot
  // with print time 0 rather than an error.
  WorkerSnapshot s;
  if (!r.is_object()) return s;
  s.PrintTime = r.value("print_time", 0.0);
  // Held in a named local because items() refers to the object it is called on; a temporary inside
  // the range expression could be gone before the loop runs.
  const common::Json checkpoints = r.value("checkpoints", common::Json::object());
  for (const auto& [k, v] : checkpoints.items()) {
    if (v.is_number()) s.Checkpoints[k] = v.get<double>();
  }
  const common::Json errors = r.value("errors", common::Json::array());
  for (const auto& e : errors) s.Errors.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  const common::Json skipped = r.value("skipped", common::Json::array());
  for (const auto& e : skipped) s.Skipped.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  s.Status = r.value("status", common::Json::object());
  return s;
}

// MakeLockedDir names directories with this prefix and RemoveAbandonedWorkerDirs finds them by it.
// After a change, directories left under the old prefix would no longer be swept.
constexpr std::string_view kDirPrefix = "drav-tcalc-";

// A new directory "drav-tcalc-*" under `root`, open in `lock_fd` and locked. A sweep of
// another server may take the lock between the directory's creation and ours; it removes
// the directory before it lets go, so a directory found unlinked once locked is made anew.
common::Result<std::string> MakeLockedDir(const std::string& root, int& lock_fd) {
  // Losing the race to a sweep starts over with a fresh name. A failing mkdtemp, for example on a
  // missing root, ends the attempts at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = root + "/" + std::string(kDirPrefix) + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return common::Fail(common::Errorf(kWorkerError, "mkdtemp %s: %s", tmpl, std::string(std::strerror(errno))));
    }
    // O_CLOEXEC matters for the lock: flock belongs to the open file description, so a child that
    // inherited the descriptor would keep the directory locked after the server had died, and no
    // sweep could remove it.
    const int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    // The lock comes first and the link count after it. In the other order a sweep could remove
    // the directory between the two steps and the worker would start in one that no longer has a
    // name.
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    // The descriptor now belongs to the caller. The directory counts as in use for as long as it
    // stays open, and the kernel drops the lock when the process dies.
    lock_fd = fd;
    return tmpl;
  }
  return common::Fail(kWorkerError, "mkdtemp " + root + ": worker directory removed while it was made");
}

}  // namespace

// A directory counts as abandoned when its lock can be taken without waiting, since a living
// worker holds that lock through dirLock_. Returns how many directories were removed completely.
int RemoveAbandonedWorkerDirs(const env::Environment& env) {
  const std::string root = PrivateTempRoot(env);
  std::error_code ec;
  // Paths are gathered first and removed in a second loop, because deleting entries during the
  // scan leaves it unspecified what the iterator still delivers.
  std::vector<fs::path> found;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kDirPrefix)) found.push_back(it->path());
  }
  int removed = 0;
  for (const fs::path& dir : found) {
    // Only real directories of this user; a link named like one is not followed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    // LOCK_NB turns a live worker's lock into a skip; a blocking lock would wait here until that
    // worker closed.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // Removed while locked: a worker making it now sees it gone once it gets the lock.
    fs::remove_all(dir, ec);
    ::close(fd);
    if (!ec) ++removed;
  }
  if (removed > 0) {
    SERVER_LOGF("[tcalc] removed %d abandoned worker directories in %s", static_cast<std::int64_t>(removed), root);
  }
  return removed;
}

// The worker reads a copy of the configuration from its own directory, where relative includes
// would point to the wrong place, so they are made absolute against the directory of config_path.
// With "/etc/p/printer.cfg", "[include ../a.cfg]" becomes "[include /etc/a.cfg]". An absolute
// target keeps its path, and lines that are no includes are copied unchanged.
std::string RewriteIncludes(std::string_view text, const std::string& config_path) {
  const fs::path dir = fs::path(config_path).parent_path();
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string_view t = Trim(line);
    constexpr std::string_view kOpen = "[include ";
    // The trimmed line is matched, so an include with leading blanks or a trailing carriage return
    // is found too; it is written back without them.
    if (t.size() > kOpen.size() && t.starts_with(kOpen) && t.ends_with("]")) {
      std::string target(t.substr(kOpen.size(), t.size() - kOpen.size() - 1));
      if (!target.starts_with("/")) target = (dir / target).lexically_normal().string();
      out += "[include " + target + "]";
    } else {
      out += line;
    }
    // Leaving before the newline is added keeps the number of newlines equal to the input's, so a
    // text without a final newline does not gain one.
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

ZeltorWorker::~ZeltorWorker() { Close(); }

// Returns once the child answers as ready or startup has failed. A non-empty `given` is the
// configuration; otherwise the configured file is read, and without such a file one is generated
// from env.Printer and the stored settings. Each error after the directory exists goes through
// `fail`, whose Close kills and reaps a child that was started and removes the directory.
common::Result<std::shared_ptr<ZeltorWorker>> ZeltorWorker::Start(const env::Environment& env, CancelSignal cancel,
                                                                  std::string_view given) {
  const env::ZeltoEnv& z = env.ZeltoSettings;
  if (z.ZeltoPath.empty()) return common::Fail(kWorkerError, "Zeltor path is not configured");
  std::shared_ptr<ZeltorWorker> w(new ZeltorWorker());
  auto made = MakeLockedDir(PrivateTempRoot(env), w->dirLock_);
  if (!made) return common::Fail(made.error());
  w->dir_ = *made;
  w->socket_ = w->dir_ + "/worker.sock";
  w->log_ = w->dir_ + "/worker.log";
  auto fail = [&](common::Error err) -> common::Result<std::shared_ptr<ZeltorWorker>> {
    // A cancellation kills the child, so it may first show up as an exit or a broken socket; the
    // caller gets the cancellation in either case. The flag must be read before Close, which sets
    // it itself through CancelContext and would make every failure look cancelled.
    if (w->ctxCancelled_.load()) err = CancelledError();
    w->Close();
    return common::Fail(std::move(err));
  };

  std::string config(given);
  if (config.empty()) {
    std::error_code ec;
    if (!z.ZeltoConfigPath.empty() && fs::is_regular_file(z.ZeltoConfigPath, ec)) {
      config = ReadWhole(z.ZeltoConfigPath);
    } else {
      storage::Storage store;
      store.LoadFromDump(storage::SharedStorage().GetDump());
      auto generated = configgen::PrinterToConfig(env.Printer, store, configgen::ConfigTarget::kTimeCalculator);
      if (!generated) return fail(generated.error());
      config = *generated;
    }
  }
  // The identity covers the text before RewriteIncludes, so a caller can recognise this worker by
  // hashing the configuration it holds, without knowing the paths written into the copy.
  w->hash_ = HashConfig(config);
  std::error_code ec;
  // Only the parent directory of this path is used, as the base of relative includes. Without a
  // configured path that base is the worker's own directory.
  const fs::path absolute = fs::absolute(z.ZeltoConfigPath.empty() ? fs::path(w->dir_) / "printer.cfg" : fs::path(z.ZeltoConfigPath), ec);
  if (ec) return fail(common::Errorf(kWorkerError, "absolute path of %s: %s", z.ZeltoConfigPath, ec.message()));
  const std::string cfg = w->dir_ + "/printer.cfg";
  {
    // O_EXCL refuses a file that is already there, and passing the mode to open means the copy
    // never exists with wider rights than 0600.
    const int fd = ::open(cfg.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(common::Errorf(kWorkerError, "open %s: %s", cfg, std::string(std::strerror(errno))));
    const std::string text = RewriteIncludes(config, absolute.string());
    std::size_t off = 0;
    // One write may take fewer bytes than asked or be interrupted by a signal; `off` moves on only
    // by what was taken.
    while (off < text.size()) {
      const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return fail(common::Errorf(kWorkerError, "write %s: %s", cfg, std::string(std::strerror(errno))));
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const env::Command command =
      z.TimeCalcCommand({cfg, "--time-calculator", "-a", w->socket_, "-I", w->dir_ + "/printer.tty"});
  const bool calculator = !z.ZeltoTimeCalcPath.empty() && fs::is_regular_file(z.ZeltoTimeCalcPath, ec);
  if (calculator) w->batchLimit_ = kCalculatorBatch;
  SERVER_LOGF("[tcalc] worker=%s calculator=%s batch=%d", command.program, std::string(calculator ? "zeltix" : "python"),
              static_cast<std::int64_t>(w->batchLimit_));

  // The log is readable by others (the support tools read it), never writable by them.
  const int logfd = ::open(w->log_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (logfd < 0) return fail(common::Errorf(kWorkerError, "open %s: %s", w->log_, std::string(std::strerror(errno))));
  // The calculator gets its log as output and nothing else of the server's: a listening
  // socket it held would outlive a crashed server and keep its port.
  pid_t pid = -1;
  const int rc = childproc::Spawn(
      {.program = command.program, .args = command.args, .stdout_fd = logfd, .stderr_fd = logfd, .unblock_signals = true},
      pid);
  ::close(logfd);
  if (rc != 0) {
    return fail(common::Errorf(kWorkerError, "fork/exec %s: %s", command.program, std::string(std::strerror(rc))));
  }
  // Stored only after a successful spawn, so that Close on the error path above has no process to
  // kill.
  w->pid_ = pid;
  // The thread gets a raw pointer on purpose: a shared one would keep the worker alive until the
  // child exits, so dropping the last outside reference would never run the destructor that kills
  // it. Close joins the thread before the object goes away.
  ZeltorWorker* raw = w.get();
  w->reaper_ = common::StartThread("tcalc-reap", [raw, pid] {
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so this long wait runs without
    // procMu_ and CancelContext can take the lock and kill. A waitpid under the lock from the
    // start would hold off that kill for as long as the child runs; here it returns at once.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    {
      // The child is reaped under the lock, so a kill never reaches a reused pid.
      std::lock_guard lock(raw->procMu_);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      raw->reaped_ = true;
      raw->processErr_ = ExitText(status);
    }
    // Fires after processErr_ is written. WaitReady reads that text without the lock and therefore
    // only once this signal has fired.
    raw->done_.Fire();
  });
  if (auto st = w->WaitReady(30s, cancel); !st) return fail(st.error());
  return w;
}

// This worker owns neither process nor directory, so Close only disconnects it. The socket's other
// end must already be listening, since there is one dial and no readiness check.
common::Result<std::shared_ptr<ZeltorWorker>> ZeltorWorker::ConnectForTesting(const std::string& socket,
                                                                              std::size_t batch_limit) {
  std::shared_ptr<ZeltorWorker> w(new ZeltorWorker());
  w->socket_ = socket;
  w->batchLimit_ = batch_limit;
  RETURN_IF_ERROR(w->Dial(1s));
  return w;
}

// Has a configuration hash but no connection and no child, so a request on it fails with "file
// already closed".
std::shared_ptr<ZeltorWorker> ZeltorWorker::DetachedForTesting(std::string_view config) {
  std::shared_ptr<ZeltorWorker> w(new ZeltorWorker());
  w->hash_ = HashConfig(config);
  return w;
}

// A worker without a child process has a negative pid_ and counts as alive, as there is no exit to
// watch for.
bool ZeltorWorker::Alive() const { return pid_ < 0 || !done_.Fired(); }

// The flag is stored before the kill, so a thread that sees the connection break finds the
// cancellation already recorded. The lock is procMu_ and not mu_, because a request blocked in
// ReadFrame holds mu_ and the kill is what ends its wait.
void ZeltorWorker::CancelContext() {
  ctxCancelled_.store(true);
  std::lock_guard lock(procMu_);
  // A pid of zero or below would make kill signal a group of processes instead of one child, hence
  // the first test. The second keeps the signal from a pid the kernel may have given to another
  // process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::string ZeltorWorker::LogText() const { return log_.empty() ? std::string() : ReadWhole(log_); }

// The socket stays non-blocking so that WriteAll and ReadFrame can wait with poll up to a
// deadline. fd_ is set only on success and an open connection is not closed here, so callers dial
// only while fd_ is negative.
common::Status ZeltorWorker::Dial(std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return common::Fail(kWorkerError, std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison leaves room for the terminating zero: with Linux's 108-byte sun_path, 107
  // characters is the longest path accepted.
  if (socket_.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return common::Fail(kWorkerError, "socket path too long: " + socket_);
  }
  std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return common::Fail(kWorkerError, "dial unix " + socket_ + ": " + why);
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return common::Fail(kWorkerError, "dial unix " + socket_ + ": timeout");
    }
  }
  fd_ = fd;
  // Bytes left from an earlier connection must not be joined to the first reply of this one.
  inbuf_.clear();
  return common::Ok();
}

void ZeltorWorker::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  inbuf_.clear();
}

// The deadline is a point in time rather than a duration, so many partial writes with waits
// between them still share one limit.
common::Status ZeltorWorker::WriteAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a child that has gone would raise SIGPIPE, whose default
    // action ends the server.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return common::Fail(kWorkerError, "write unix " + socket_ + ": i/o timeout");
      }
      continue;
    }
    return common::Fail(kWorkerError, "write unix " + socket_ + ": " + std::strerror(errno));
  }
  return common::Ok();
}

// A frame ends with the byte 0x03. The buffer is searched before any wait, since one recv can
// bring several replies: with "A\x03B" buffered this returns "A" and keeps "B" until its own end
// arrives.
common::Result<std::string> ZeltorWorker::ReadFrame(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (const auto end = inbuf_.find('\x03'); end != std::string::npos) {
      std::string frame = inbuf_.substr(0, end);
      inbuf_.erase(0, end + 1);
      return frame;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return common::Fail(kWorkerError, "read unix " + socket_ + ": i/o timeout");
    }
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    // SendPayload recognises a broken connection by this exact text, or by "unix " in the messages
    // of the other socket errors, so the wording here and the test there must change together.
    if (n == 0) return common::Fail(kWorkerError, "EOF");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return common::Fail(kWorkerError, "read unix " + socket_ + ": " + std::strerror(errno));
    }
    inbuf_.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends one request and waits for the reply with the same id. The buffer and the id counter have
// no lock of their own, so callers hold mu_, except during startup and restart, when no other
// request may run.
common::Result<common::Json> ZeltorWorker::CallResult(std::string_view method, common::Json params,
                                                      std::chrono::milliseconds deadline_in) {
  if (fd_ < 0) return common::Fail(kWorkerError, "file already closed");
  if (!params.is_object()) params = common::Json::object();
  const std::uint64_t id = ++requestID_;
  common::Json request = common::Json::object();
  request["id"] = id;
  request["method"] = std::string(method);
  request["params"] = std::move(params);
  const auto deadline = std::chrono::steady_clock::now() + deadline_in;
  RETURN_IF_ERROR(WriteAll(request.dump() + '\x03', deadline));
  for (;;) {
    const std::string frame = TRY(ReadFrame(deadline));
    common::Json reply = common::JsonParseOrDiscarded(frame);
    if (reply.is_discarded() || !reply.is_object()) {
      return common::Fail(kWorkerError, "malformed reply of " + std::string(method));
    }
    const auto rid = reply.find("id");
    // A readiness probe that timed out can still be answered late: the reply to request 7 then
    // arrives while request 8 waits and is passed over. Skipping does not extend the deadline.
    if (rid == reply.end() || !rid->is_number_unsigned() || rid->get<std::uint64_t>() != id) continue;  // stale
    if (const auto e = reply.find("error"); e != reply.end() && !e->is_null()) {
      return common::Fail(common::Errorf(kWorkerError, "%s: %s", std::string(method), e->dump()));
    }
    const auto r = reply.find("result");
    // A reply without "result" succeeds with a null value, which is why callers test is_object
    // before reading fields.
    return r == reply.end() ? common::Json() : std::move(*r);
  }
}

common::Status ZeltorWorker::WaitReady(std::chrono::milliseconds timeout, const CancelSignal& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Cancellation is tested before the child's exit, because cancelling kills the child and would
    // otherwise be reported as a worker that exited by itself.
    if (ctxCancelled_.load()) return common::Fail(CancelledError());
    if (cancel && cancel->Fired()) {
      CancelContext();
      return common::Fail(CancelledError());
    }
    if (pid_ > 0 && done_.Fired()) {
      return common::Fail(common::Errorf(kWorkerError, "Zeltor worker exited: %s: %s", processErr_, LogText()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return common::Fail(common::Errorf(kWorkerError, "Zeltor worker did not become ready: %s", LogText()));
    }
    if (fd_ < 0) (void)Dial(100ms);
    if (fd_ >= 0) {
      auto info = CallResult("info", common::Json::object());
      if (!info) {
        // Dropping the connection also drops a half-read reply; the next round dials again with an
        // empty buffer.
        Disconnect();
      } else {
        const common::Json state = info->is_object() ? info->value("state", common::Json()) : common::Json();
        const std::string s = state.is_string() ? state.get<std::string>() : "";
        // "ready" of the host can come a moment before its calculator takes requests
        // (it refuses them until then); a worker counts as ready once both do.
        if (s == "ready" && CallResult("time_calculator/time", common::Json::object())) return common::Ok();
        // These two states end the startup at once with the host's own message. Any other state is
        // asked for again until the deadline.
        if (s == "error" || s == "shutdown") {
          const common::Json msg = info->value("state_message", common::Json(""));
          return common::Fail(common::Errorf(kWorkerError, "Zeltor worker startup failed: %v", msg));
        }
      }
    }
    // Waiting on done_ instead of sleeping ends the pause as soon as the child exits.
    done_.WaitFor(10ms);
  }
}

// Keeps the first failure; a later one does not replace it. Returns err so that a caller can
// record and pass it on in one expression.
common::Error ZeltorWorker::Fail(common::Error err) {
  if (!failure_) failure_ = err;
  return err;
}

// Handles the reply of one batch: errors and skipped lines are appended to those of earlier
// batches, while the print time and the heater map replace the old values. A field that is absent
// leaves the stored one alone.
void ZeltorWorker::TakeExecution(const common::Json& result) {
  if (!result.is_object()) return;
  if (auto t = result.find("print_time"); t != result.end() && t->is_number()) snapshot_.PrintTime = t->get<double>();
  timeValid_ = true;
  if (auto e = result.find("errors"); e != result.end() && e->is_array()) {
    for (const auto& s : *e) snapshot_.Errors.push_back(s.is_string() ? s.get<std::string>() : s.dump());
  }
  if (auto e = result.find("skipped"); e != result.end() && e->is_array()) {
    for (const auto& s : *e) snapshot_.Skipped.push_back(s.is_string() ? s.get<std::string>() : s.dump());
  }
  if (auto h = result.find("heaters"); h != result.end() && h->is_object()) {
    heaters_.Heaters.clear();
    for (const auto& [name, v] : h->items()) {
      services::HeaterData d;
      d.Temperature = v.value("temperature", 0.0);
      d.Target = v.value("target", 0.0);
      heaters_.Heaters[name] = d;
    }
    heatersValid_ = true;
  }
}

// Sends the queue as one script together with the caller's extra params, such as a checkpoint or a
// list of objects. The caller holds mu_. Unlike FlushLocked it sends a request even when the queue
// is empty.
common::Status ZeltorWorker::ExecuteLocked(common::Json params) {
  if (failure_) return common::Fail(*failure_);
  if (!params.is_object()) params = common::Json::object();
  std::string script;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) script += '\n';
    script += lines_[i];
  }
  params["script"] = std::move(script);
  params["include_heaters"] = true;
  if (!lines_.empty()) params["source_line_numbers"] = numbers_;
  if (!unchecked_.empty()) params["unchecked_lines"] = unchecked_;
  auto result = CallResult("time_calculator/execute", std::move(params));
  // The queue is emptied before the result is looked at, so the lines of a failed batch are not
  // sent a second time.
  lines_.clear();
  numbers_.clear();
  unchecked_.clear();
  if (!result) return common::Fail(Fail(result.error()));
  TakeExecution(*result);
  if (result->is_object()) {
    if (auto s = result->find("status"); s != result->end()) snapshot_.Status = *s;
  }
  return common::Ok();
}

common::Status ZeltorWorker::FlushLocked() {
  if (failure_) return common::Fail(*failure_);
  if (lines_.empty()) return common::Ok();
  return ExecuteLocked(common::Json::object());
}

common::Status ZeltorWorker::QueueLocked(std::string_view text, bool unchecked) {
  if (failure_) return common::Fail(*failure_);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (unchecked) unchecked_.push_back(static_cast<std::uint32_t>(lines_.size()));
    lines_.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    numbers_.push_back(line_);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Tested after the whole text is queued, so one text is never spread over two requests and a
  // batch can exceed the limit: with a limit of 4 and 3 lines waiting, a text of 3 lines sends 6.
  if (lines_.size() >= batchLimit_) return FlushLocked();
  return common::Ok();
}

// Success means queued, not executed, unless this text filled the batch. The failure of an earlier
// batch is returned here as well.
common::Status ZeltorWorker::SendLine(std::string_view text) {
  std::lock_guard lock(mu_);
  return QueueLocked(text, false);
}

void ZeltorWorker::SendUncheckedLine(std::string_view text) {
  std::lock_guard lock(mu_);
  // A failure stays recorded; the replay sees it after the action.
  (void)QueueLocked(text, true);
}

// The pause costs simulated time, not wall time: 1.5 s is queued as "G4 P1500.000000", in
// milliseconds.
void ZeltorWorker::Sleep(std::chrono::nanoseconds d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  (void)SendLine(common::Sprintf("G4 P%.6f", ms));
}

// Applies to lines queued from now on; those already waiting keep the number they were queued
// with.
void ZeltorWorker::SetLineNumber(std::uint32_t n) {
  std::lock_guard lock(mu_);
  line_ = n;
}

common::Status ZeltorWorker::Flush() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

common::Result<common::Json> ZeltorWorker::SendPayload(const common::Json& payload) {
  std::lock_guard lock(mu_);
  // The queued lines go first, so that the request meets the state they lead to.
  RETURN_IF_ERROR(FlushLocked());
  const common::Json method = payload.is_object() ? payload.value("method", common::Json()) : common::Json();
  const common::Json params = payload.is_object() ? payload.value("params", common::Json()) : common::Json();
  // An arbitrary request may move the simulated time, so the cached value is dropped before the
  // call, and Time asks the child again even if the call fails.
  timeValid_ = false;
  auto result = CallResult(method.is_string() ? method.get<std::string>() : "",
                           params.is_object() ? params : common::Json::object());
  if (!result) {
    errors_.push_back(common::Sprintf("line %d: %s", line_, result.error().Message()));
    // A refusal of the request itself leaves the child usable; a broken connection does not.
    const std::string& m = result.error().Message();
    const bool connection = m.find("unix ") != std::string::npos || m == "EOF" || m == "file already closed";
    if (connection) Fail(result.error());
    return common::Fail(result.error());
  }
  // CallResult strips the envelope, so it is rebuilt here; requestID_ is still this request's id
  // because mu_ is held.
  common::Json reply = common::Json::object();
  reply["id"] = requestID_;
  reply["result"] = std::move(*result);
  return reply;
}

// Flushes first so that queued lines count. After a failure it returns the last known time instead
// of an error; Failure tells the two apart.
double ZeltorWorker::Time() {
  std::lock_guard lock(mu_);
  if (!FlushLocked()) return snapshot_.PrintTime;
  if (!timeValid_) {
    auto r = CallResult("time_calculator/time", common::Json::object());
    if (!r) {
      Fail(r.error());
    } else {
      if (r->is_object() && r->contains("print_time") && (*r)["print_time"].is_number()) {
        snapshot_.PrintTime = (*r)["print_time"].get<double>();
      }
      timeValid_ = true;
    }
  }
  return snapshot_.PrintTime;
}

// Costs no request: this is the time of the latest reply, without the lines still queued.
double ZeltorWorker::LastTime() {
  std::lock_guard lock(mu_);
  return snapshot_.PrintTime;
}

common::Status ZeltorWorker::Mark(const std::string& name) {
  std::lock_guard lock(mu_);
  common::Json params = common::Json::object();
  params["checkpoint"] = name;
  // Not FlushLocked, because the checkpoint has to reach the child even when no line is waiting.
  return ExecuteLocked(std::move(params));
}

common::Result<WorkerSnapshot> ZeltorWorker::Snapshot(bool final) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(FlushLocked());
  auto r = CallResult(final ? "time_calculator/finish" : "time_calculator/status", common::Json::object());
  if (!r) return common::Fail(Fail(r.error()));
  WorkerSnapshot s = DecodeSnapshot(*r);
  // Replaced and not merged: this reply lists all errors since the restart, so appending them to
  // those gathered batch by batch would list them twice.
  snapshot_ = s;
  timeValid_ = true;
  return s;
}

common::Result<WorkerSnapshot> ZeltorWorker::Finish() {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(FlushLocked());
  common::Json params = common::Json::object();
  // The one difference from Snapshot(true): the child is told to leave the objects' status out of
  // its reply.
  params["include_status"] = false;
  auto r = CallResult("time_calculator/finish", std::move(params));
  if (!r) return common::Fail(Fail(r.error()));
  WorkerSnapshot s = DecodeSnapshot(*r);
  snapshot_ = s;
  timeValid_ = true;
  return s;
}

common::Result<common::Json> ZeltorWorker::State(const std::vector<std::string>& objects) {
  std::lock_guard lock(mu_);
  if (failure_) return common::Fail(*failure_);
  common::Json status;
  // With lines waiting, the object names travel as a list in the execute request, which saves a
  // second round trip. With an empty queue they go to objects/query as a map of names to null.
  if (!lines_.empty()) {
    common::Json params = common::Json::object();
    params["objects"] = objects;
    RETURN_IF_ERROR(ExecuteLocked(std::move(params)));
    status = snapshot_.Status;
  } else {
    common::Json query = common::Json::object();
    for (const std::string& o : objects) query[o] = nullptr;
    common::Json params = common::Json::object();
    params["objects"] = std::move(query);
    auto r = CallResult("objects/query", std::move(params));
    if (!r) return common::Fail(Fail(r.error()));
    status = r->is_object() ? r->value("status", common::Json::object()) : common::Json::object();
  }
  common::Json out = common::Json::object();
  out["status"] = std::move(status);
  return out;
}

common::Result<services::HeatersData> ZeltorWorker::Heaters() {
  std::lock_guard lock(mu_);
  if (failure_) return common::Fail(*failure_);
  if (heatersValid_) return heaters_;
  if (!lines_.empty()) {
    RETURN_IF_ERROR(ExecuteLocked(common::Json::object()));
  } else {
    auto r = CallResult("time_calculator/heaters", common::Json::object());
    if (!r) return common::Fail(Fail(r.error()));
    common::Json only = common::Json::object();
    if (r->is_object() && r->contains("heaters")) only["heaters"] = (*r)["heaters"];
    // TakeExecution marks the time as valid even when the reply carries none. Without putting the
    // old flag back, a time that SendPayload had invalidated would pass for current.
    const bool valid = timeValid_;
    const double t = snapshot_.PrintTime;
    TakeExecution(only);
    timeValid_ = valid;
    snapshot_.PrintTime = t;
    heatersValid_ = true;
  }
  return heaters_;
}

std::optional<common::Error> ZeltorWorker::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

std::vector<std::string> ZeltorWorker::RequestErrors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

WorkerSnapshot ZeltorWorker::LastSnapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

// Restarts the calculation in the same process: request the restart, wait for the old connection
// to close, dial until ready, then clear the state. Clearing comes last, so a failed restart
// leaves failure_ and the queue as they were. The exchange runs without mu_, so no other request
// may be in progress.
common::Status ZeltorWorker::Reset() {
  if (fd_ >= 0) {
    const std::uint64_t id = ++requestID_;
    common::Json request = common::Json::object();
    request["id"] = id;
    request["method"] = "time_calculator/restart";
    request["params"] = common::Json::object();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    (void)WriteAll(request.dump() + '\x03', deadline);
    for (;;) {
      auto frame = ReadFrame(deadline);
      // A child that closes without answering, or stays silent for 2 s, ends the loop too, and
      // WaitReady below decides whether it is usable.
      if (!frame) break;
      const common::Json reply = common::JsonParseOrDiscarded(*frame);
      if (reply.is_object() && reply.value("id", common::Json()) == common::Json(id)) {
        // The child answers before its cycle ends; until the old cycle has closed this
        // connection its socket may still accept a dial and answer "ready", and the next
        // request would then die with that cycle. So wait for the close first.
        const auto closed_by = std::chrono::steady_clock::now() + 10s;
        // Drops further frames until a read fails, which happens on the close or after 10 s.
        while (ReadFrame(closed_by)) {
        }
        break;
      }
    }
    Disconnect();
  }
  RETURN_IF_ERROR(WaitReady(10s, nullptr));
  std::lock_guard lock(mu_);
  line_ = 0;
  lines_.clear();
  numbers_.clear();
  unchecked_.clear();
  snapshot_ = WorkerSnapshot{};
  timeValid_ = false;
  heaters_ = {};
  heatersValid_ = false;
  errors_.clear();
  failure_.reset();
  return common::Ok();
}

// Any previous watcher is stopped first, so there is at most one; a null signal only detaches. The
// thread wakes every 20 ms to look at the stop signal, which bounds how long DetachCancel waits
// for it.
void ZeltorWorker::AttachCancel(CancelSignal cancel) {
  DetachCancel();
  if (!cancel) return;
  cancelStop_ = std::make_shared<common::Signal>();
  cancelWatcher_ = common::StartThread("tcalc-cancel", [this, cancel, stop = cancelStop_] {
    while (!stop->Fired() && !ctxCancelled_.load()) {
      if (cancel->WaitFor(20ms)) {
        CancelContext();
        return;
      }
    }
  });
}

void ZeltorWorker::DetachCancel() {
  // Fired before the join, which otherwise would not return until the calculation was cancelled.
  if (cancelStop_) cancelStop_->Fire();
  if (cancelWatcher_.joinable()) cancelWatcher_.join();
  cancelStop_.reset();
}

// Can be called again, as each step checks whether its resource is still held. The watcher stops
// first because it calls into this object, and the kill precedes the join because the reaper waits
// for the child's exit. Afterwards ctxCancelled_ stays set, so the worker cannot be brought back
// with Reset.
void ZeltorWorker::Close() {
  DetachCancel();
  CancelContext();
  Disconnect();
  if (reaper_.joinable()) reaper_.join();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
  // Released after the removal, so that a sweep does not take up the directory while it is being
  // deleted.
  if (dirLock_ >= 0) {
    ::close(dirLock_);
    dirLock_ = -1;
  }
}

namespace {

// The motion-host state as the simulation knows it.
class WorkerHw final : public services::HwInteractionApiClient {
 public:
  explicit WorkerHw(std::weak_ptr<ZeltorWorker> w) : w_(std::move(w)) {}
  common::Result<services::HeatersData> GetHeatersState() override { return Worker()->Heaters(); }
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override {
    return Worker()->State(names);
  }

 private:
  std::shared_ptr<ZeltorWorker> Worker() const { return w_.lock(); }
  std::weak_ptr<ZeltorWorker> w_;
};

// The simulated printer has no sensors to check.
class WorkerSensorWatchdog final : public services::HeaterSensorWatchDogLocalApiClient {
 public:
  common::Result<std::map<std::string, hwdata::HeaterType>> GetHeatersState() override {
    return std::map<std::string, hwdata::HeaterType>{};
  }
};

// The bed as the simulation's heater map has it; its target goes out as a line.
class WorkerBed final : public services::TableHeatManagerApiClient {
 public:
  explicit WorkerBed(std::weak_ptr<ZeltorWorker> w) : w_(std::move(w)) {}
  common::Result<services::TableHeaterState> GetState() override {
    const services::HeatersData h = TRY(w_.lock()->Heaters());
    const auto bed = h.Heaters.find("heater_bed");
    if (bed == h.Heaters.end()) return common::Fail(kWorkerError, "worker heater_bed is not available");
    services::TableHeaterState s;
    // The casts cut toward zero, so 59.9 is shown as 59.
    s.UserRequestedTarget = static_cast<std::int32_t>(bed->second.Target);
    s.ManagerRequestedTemperature = static_cast<std::int32_t>(bed->second.Target);
    s.VisualTemperature = static_cast<std::int32_t>(bed->second.Temperature);
    // Any non-zero target reads as reached, whatever the temperature is.
    s.Status = bed->second.Target != 0 ? services::kTableTargetReached : services::kTableIdle;
    return s;
  }
  common::Status SetTemperature(int target) override {
    return w_.lock()->SendLine(common::Sprintf("SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=%d", target));
  }
  // Returns the requested target, not a measured temperature; the command itself is queued like
  // any other line.
  common::Result<double> SetTemperatureImmediately(int target) override {
    RETURN_IF_ERROR(SetTemperature(target));
    return static_cast<double>(target);
  }

 private:
  std::weak_ptr<ZeltorWorker> w_;
};

}  // namespace

void ZeltorWorker::Bind(gcode_handling::ActionsLib& lib) {
  // GCodeQueue below is the strong reference given to the library. The clock and the adapters hold
  // weak ones and lock them at each call, so the worker must be alive whenever they are used.
  std::weak_ptr<ZeltorWorker> self = weak_from_this();
  lib.TimeCalculator = true;
  // During a replay the library's "now" is simulated time counted from the epoch.
  lib.Now = [self] {
    // Reading the clock flushes the queue, so an action that asks for the time ends the current
    // batch early. Seconds become whole nanoseconds: 1.5 gives 1500000000 after the epoch.
    const double t = self.lock()->Time();
    return common::Clock::WallTime(std::chrono::duration_cast<common::Clock::WallTime::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(t * 1e9))));
  };
  lib.GCodeQueue = shared_from_this();
  lib.HWInteractionAPI = std::make_shared<WorkerHw>(self);
  lib.HeaterSensorWD = std::make_shared<WorkerSensorWatchdog>();
  lib.TableHeatManager = std::make_shared<WorkerBed>(self);
}

}  // namespace varnod::modules::time_calculator
