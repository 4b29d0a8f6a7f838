#include "server/core/crashhandler/panic_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "common/stacktrace.h"
#include "common/sync.h"
#include "server/core/childproc/child_process.h"
#include "server/core/crashhandler/crash_report.h"
#include "server/core/crashhandler/heaters_off.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/core/zeltoconn/zelto_connection.h"


namespace varnod::crashhandler {

namespace {

inline constexpr common::ErrorKind kCrashHandlerError{"crash handler"};

std::string SummaryOf(const std::string& additional) {
  common::Json data = common::JsonParseOrDiscarded(additional);
  if (!data.is_object()) return "";
  if (auto it = data.find("PanicSummary"); it != data.end() && it->is_string()) return it->get<std::string>();
  if (auto it = data.find("message"); it != data.end() && it->is_string()) return it->get<std::string>();
  return "";
}

}  // namespace

void to_json(common::Json& j, const PanicNotification& n) {
  j = common::Json{{"title", n.Title}, {"sub_title", n.SubTitle}, {"description", n.Description}, {"details", n.Details}};
}

void from_json(const common::Json& j, PanicNotification& n) {
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  if (!j.is_object()) return;
  text("title", n.Title);
  text("sub_title", n.SubTitle);
  text("description", n.Description);
  text("details", n.Details);
}

Localization BuiltInRussian() { return Localization{{"locale", "RU"}}; }

EventServices EventServices::Defaults() {
  EventServices s;
  s.code_text = [](std::uint32_t code) {
    CrashClass c = UnpackEventCode(code);
    return common::Sprintf("%d-%d-%d-%d", c.level, c.number, c.origin, c.specification);
  };
  s.localize = [](const std::string& additional, std::uint32_t code, const Localization&) {
    CrashClass c = UnpackEventCode(code);
    Texts t;
    t.title = c.number >= 2000 ? "Ошибка модуля механики" : "Аварийное завершение сервера";
    t.description = SummaryOf(additional);
    return t;
  };
  s.notification = [localize = s.localize](std::uint8_t, std::uint32_t code, const std::string& additional,
                                           const Localization& locale) {
    Texts t = localize(additional, code, locale);
    return Note{t.title, "Принтер остановлен", t.description};
  };
  s.append_crash_event = [](const std::string& db, std::uint8_t, std::uint32_t, const std::string&) -> common::Status {
    return common::Fail(common::Errorf(kCrashHandlerError, "журнал событий %s ещё не подключён", db));
  };
  return s;
}

PanicHandler::PanicHandler(EventServices services) : services_(std::move(services)) {}

common::Status PanicHandler::Start(const std::string& zelto_socket_path, const std::string& address,
                                   webengine::RemoteAccessSetting remote_access, std::chrono::milliseconds listen_wait,
                                   const std::function<bool()>& stop_waiting) {
  zeltoSocketPath_ = zelto_socket_path;
  engine_ = webengine::NewModuleEngine("panic-handler", std::move(remote_access));
  auto routes = engine_.docs->Routes();
  // Both only copy the state under its lock: answered on the connection's thread.
  routes.GET("/", [this](webengine::Context& c) { getPanicState(c); },
             webengine::Docs::Doc("the crash details", {{200, "details"}, {204, "no crash"}}), {.non_blocking = true});
  routes.GET("/notification", [this](webengine::Context& c) { getPanicNotification(c); },
             webengine::Docs::Doc("the crash notification", {{200, "notification"}, {204, "no crash"}, {404, "no notification"}}),
             {.non_blocking = true});
  const auto deadline = std::chrono::steady_clock::now() + listen_wait;
  for (;;) {
    auto served = engine_.engine->Serve(address);
    if (served || std::chrono::steady_clock::now() >= deadline || (stop_waiting && stop_waiting())) return served;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int PanicHandler::Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

void PanicHandler::getPanicState(webengine::Context& c) {
  std::optional<std::string> panic;
  {
    std::shared_lock lock(mu_);
    panic = panic_;
  }
  if (!panic) {
    c.Status(204);
    return;
  }
  c.JSON(200, *panic);
}

void PanicHandler::getPanicNotification(webengine::Context& c) {
  std::optional<std::string> panic;
  std::optional<PanicNotification> note;
  {
    std::shared_lock lock(mu_);
    panic = panic_;
    note = notification_;
  }
  if (note) {
    c.JSON(200, *note);
  } else if (panic) {
    c.Status(404);
  } else {
    c.Status(204);
  }
}

void PanicHandler::LoadFatalEvent(std::uint8_t source, std::uint32_t code, const std::string& additional,
                                  const Localization& locale, const std::string& db_path) {
  const CrashClass parts = UnpackEventCode(code);
  auto texts = services_.localize(additional, code, locale);
  std::string details = common::Sprintf("%s: %s\n%s", services_.code_text(code), texts.title, texts.description);
  auto note = services_.notification(source, code, additional, locale);
  {
    std::unique_lock lock(mu_);
    if (serverPanic_) return;
    serverPanic_ = parts.level == 3 && parts.number == 1;
    panic_ = details;
    notification_ = PanicNotification{note.title, note.sub_title, note.description, details};
  }
  if (auto st = services_.append_crash_event(db_path, source, code, additional); !st) {
    modframe::LogLine(common::Sprintf("[panic-handler] не удалось записать аварийное событие: %v", st.error()));
  }
  launchEmergencyShutdown();
}

void PanicHandler::launchEmergencyShutdown() {
  // The dial is part of the stop's time: a motion host that is stuck with its socket's
  // backlog full takes no connection, and would otherwise hold the handler for ever.
  const auto deadline = std::chrono::steady_clock::now() + kEmergencyStopWithin;
  zeltoconn::ZeltoConnection conn;
  if (!conn.StartUntil(zeltoSocketPath_, deadline)) {
    modframe::LogLine(common::Sprintf(
        "[panic-handler] нет соединения с модулем механики по адресу %s для аварийного выключения\n", zeltoSocketPath_));
    return;
  }
  // The request carries an id, so the motion host answers; the motion host runs the
  // emergency stop at once, so an answer that has not come in its time will not come.
  const auto reply = conn.MakeRequestUntil(common::Json{{"method", "emergency_stop"}}, deadline);
  if (!reply) {
    modframe::LogLine(common::Sprintf("[panic-handler] модуль механики не ответил на запрос аварийного выключения за %d с\n",
                                      static_cast<int>(kEmergencyStopWithin.count())));
  } else if (reply->Content.is_null() || (reply->Content.is_object() && reply->Content.empty())) {
    modframe::LogLine("[panic-handler] модуль механики вернул пустой ответ на запрос аварийного выключения\n");
  } else if (reply->Content.is_object() && reply->Content.contains("error")) {
    modframe::LogLine(common::Sprintf("[panic-handler] аварийное выключение модуля механики завершилось ошибкой: %v\n",
                                      reply->Content["error"]));
  }
  conn.CloseConnection();
}

common::Result<std::optional<PanicNotification>> GetPanicNotification(int port) {
  PanicNotification note;
  auto st = requests::GenericRequest(port, "/notification", "GET", std::nullopt, nullptr, &note);
  if (st) return std::optional<PanicNotification>(std::move(note));
  if (auto* r = st.error().As<requests::RequestErrorDetail>()) {
    if (r->value.InitialCode == 204) return std::optional<PanicNotification>();
    if (r->value.InitialCode == 404) {
      return common::Fail(kCrashHandlerError, "маршрут уведомления об ошибке недоступен");
    }
  }
  return common::Fail(st.error());
}

common::Result<std::string> GetCrashText(int port) {
  common::Json text;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "GET", std::nullopt, nullptr, &text));
  if (!text.is_string()) return common::Fail(kCrashHandlerError, "the crash handler answered no crash text");
  return text.get<std::string>();
}

// ---- The server's side ------------------------------------------------------------------

namespace {

std::atomic<int> g_crash_fd{-1};
std::atomic<CrashTrace> g_trace{nullptr};

// A report's head: the crash's first line, which the handler files the crash by, and
// the thread's header. The texts point into the exception object, which the reporting
// thread holds to the end.
struct CrashHead {
  std::string_view first = "panic: ";
  std::string_view text = "unknown exception";
  char thread[32] = "?";
};

// How far the calling thread has got with its report. A thread may come back into the
// crash output while it makes its trace (an exception out of the trace's code that may
// not throw ends it once more; a fault in that code raises a fatal signal), and must
// then write the report it was making rather than start another. The fatal-signal
// handler reads both, hence storage that a thread's first access does not allocate.
enum class ReportStage { kNone, kTracing, kWritten };
[[gnu::tls_model("initial-exec")]] constinit thread_local ReportStage t_stage = ReportStage::kNone;
[[gnu::tls_model("initial-exec")]] constinit thread_local const CrashHead* t_head = nullptr;

// Threads that have begun a report and not yet written it.
std::atomic<int> g_reports_due{0};
// How long a thread whose report is written waits for the reports of the others before
// it ends the process: a trace that never ends must not keep the process from ending.
constexpr std::chrono::seconds kOtherReportsWithin{5};

// The thread that is writing a report, so that two reports never mix on the crash file
// or on standard error: a lock on an atomic, since the fatal-signal handler takes it too.
std::atomic<pid_t> g_writer{0};

void Pause() {
  timespec millisecond{0, 1'000'000};
  ::nanosleep(&millisecond, nullptr);
}

constexpr int kReportParts = 8;

void WriteAll(int fd, iovec* parts, int count) {
  while (fd >= 0 && count > 0) {
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<std::size_t>(n);
    for (; count > 0 && done >= parts->iov_len; ++parts, --count) done -= parts->iov_len;
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
}

// Writes one report, `head` (when there is one) and `tail`, to the crash file and to
// standard error, in one write each and after any report another thread is writing.
// Allocates nothing and is safe in a signal handler.
void WriteReport(const CrashHead* head, std::initializer_list<std::string_view> tail) {
  std::string_view texts[kReportParts];
  int count = 0;
  const auto add = [&](std::string_view text) {
    if (count < kReportParts) texts[count++] = text;
  };
  if (head != nullptr) {
    for (std::string_view part : {head->first, head->text, std::string_view("\n\nthread "),
                                  std::string_view(head->thread), std::string_view(" [running]:\n")}) {
      add(part);
    }
  }
  for (std::string_view part : tail) add(part);
  const pid_t self = ::gettid();
  const bool held = g_writer.load() == self;  // this thread, back here by a signal while it writes
  for (pid_t none = 0; !held && !g_writer.compare_exchange_weak(none, self); none = 0) Pause();
  for (const int fd : {g_crash_fd.load(), STDERR_FILENO}) {
    iovec parts[kReportParts];
    for (int i = 0; i < count; ++i) parts[i] = {const_cast<char*>(texts[i].data()), texts[i].size()};
    WriteAll(fd, parts, count);
  }
  if (!held) g_writer = 0;
}

// The calling thread's report is written.
void ReportWritten() {
  t_stage = ReportStage::kWritten;
  --g_reports_due;
}

// Until no other thread is still making its report, or for kOtherReportsWithin: two
// threads that fail at the same moment both leave theirs whole, whichever ends the
// process.
void AwaitOtherReports() {
  const auto until = std::chrono::steady_clock::now() + kOtherReportsWithin;
  while (g_reports_due > 0 && std::chrono::steady_clock::now() < until) Pause();
}

[[noreturn]] void EndProcess() {
  AwaitOtherReports();
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

CrashHead HeadOf(const std::exception_ptr& ex) {
  CrashHead head;
  if (ex) {
    try {
      std::rethrow_exception(ex);
    } catch (const common::Panic& p) {
      head.text = p.text();
    } catch (const common::RaisedError& e) {
      head.text = e.error().Message();
    } catch (const std::exception& e) {
      head.text = e.what();
    } catch (...) {
    }
  } else {
    head.first = "fatal error: ";
    head.text = "terminate called without an active exception";
  }
  ::pthread_getname_np(::pthread_self(), head.thread, sizeof head.thread);
  return head;
}

[[noreturn]] void OnTerminate() {
  // Holds the exception object, which the head's texts point into, to the end.
  const std::exception_ptr ex = std::current_exception();
  CrashHead head = HeadOf(ex);
  switch (t_stage) {
    case ReportStage::kNone:
      break;
    case ReportStage::kTracing:
      // The trace of this thread's report ended the thread once more: the report is the
      // head it was made for, and the trace is what failed.
      WriteReport(t_head, {"stack trace unavailable: ", head.text, "\n"});
      ReportWritten();
      EndProcess();
    case ReportStage::kWritten:
      EndProcess();
  }
  ++g_reports_due;
  t_head = &head;
  t_stage = ReportStage::kTracing;
  // The trace first, then the report at once: the handler takes the report once the
  // file has not changed for a second, and a trace slower than that (a loaded board
  // paging the debug sections in) would come after a report taken without it. The
  // trace allocates (megabytes at a program's first trace) and so may fail, out of
  // memory in the very moments a crash report matters; the head is then written alone,
  // which allocates nothing. Made, the trace follows the head in the text the handler
  // has always read.
  const CrashTrace trace = g_trace.load();
  try {
    const std::string frames = trace != nullptr ? trace(1) : common::CurrentStackTrace(1);
    WriteReport(&head, {frames, "\n"});
  } catch (const std::exception& e) {
    WriteReport(&head, {"stack trace unavailable: ", e.what(), "\n"});
  } catch (...) {
    WriteReport(&head, {"stack trace unavailable\n"});
  }
  ReportWritten();
  EndProcess();
}

void OnFatalSignal(int sig) {
  // Only async-signal-safe calls here.
  char text[64];
  const int n = std::snprintf(text, sizeof text, "unexpected signal %d (%s)", sig,
                              sig == SIGSEGV ? "segmentation violation" : sig == SIGBUS ? "bus error"
                                                                        : sig == SIGFPE ? "floating point error"
                                                                                        : "illegal instruction");
  const std::string_view what(text, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
  if (t_stage == ReportStage::kTracing) {
    // The trace of this thread's report faulted: the report is the head it was made
    // for, without the trace.
    WriteReport(t_head, {"stack trace unavailable: ", what, "\n"});
    ReportWritten();
  } else {
    WriteReport(nullptr, {"fatal error: ", what, "\n"});
  }
  AwaitOtherReports();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return common::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return common::Sprintf("wait status %d", status);
}

common::Status LaunchPanicServerChildProcess() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return common::Fail(common::Errorf(kCrashHandlerError, "readlink /proc/self/exe: %s", std::string(std::strerror(errno))));
  exe[n] = 0;
  std::string path(exe, static_cast<std::size_t>(n));
  pid_t pid = 0;
  // The handler learns who its server is from us: by the time it runs, we may be gone.
  const std::string server = std::string(kServerPidOption) + std::to_string(::getpid());
  // It starts with the stop signals held: one sent to the whole group before its first
  // instruction stays pending, and does not end it before it has switched off.
  if (int rc = childproc::Spawn({.program = path, .args = {"--panic-handler", server}, .hold_stop_signals = true}, pid);
      rc != 0) {
    return common::Fail(common::Errorf(kCrashHandlerError, "fork/exec %s: %s", path, std::string(std::strerror(rc))));
  }
  common::StartThread("panic-watch", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      modframe::LogLine(common::Sprintf("Процесс обработчика аварий завершился: %v", ExitText(status)));
    }
  }).detach();
  return common::Ok();
}

}  // namespace

common::Result<int> OpenCrashFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Truncated only after the checks, so a planted hard link loses nothing.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ELOOP && attempt == 0) {
      // A link planted at the fixed name: remove it and create our own file.
      ::unlink(path.c_str());
      continue;
    }
    if (fd < 0) return common::Fail(common::Errorf(kCrashHandlerError, "open %s: %s", path, std::string(std::strerror(errno))));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
      ::close(fd);
      return common::Fail(common::Errorf(kCrashHandlerError, "open %s: not a file of this user", path));
    }
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return common::Fail(common::Errorf(kCrashHandlerError, "open %s: %s", path, std::string(std::strerror(errno))));
    }
    return fd;
  }
  return common::Fail(common::Errorf(kCrashHandlerError, "open %s: link in the way", path));
}

void InstallCrashOutput(int fd) {
  g_crash_fd = fd;
  std::set_terminate(OnTerminate);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

void SetCrashTraceForTesting(CrashTrace trace) { g_trace = trace; }

void StartPanicServerChild(bool test_mode, const std::string& crash_file) {
  if (test_mode) return;
  auto fd = OpenCrashFile(crash_file);
  if (!fd) {
    modframe::LogLine(common::Sprintf("Не удалось открыть аварийный журнал: %v", fd.error()));
  } else {
    InstallCrashOutput(*fd);
  }
  if (auto st = LaunchPanicServerChildProcess(); !st) {
    modframe::LogLine(common::Sprintf("Не удалось запустить обработчик аварий: %v", st.error()));
  }
}

// ---- The child ---------------------------------------------------------------------------

namespace {

// The server BeginPanicServerChild noted; 0 when the program did not.
std::atomic<pid_t> g_server{0};

// A stop signal held back stays pending, where StopAsked finds it, instead of ending the
// handler while it may still have to switch off. Every thread inherits the mask of the
// thread that starts it, so this must run before the first thread.
void HoldStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The stop signal that came since HoldStopSignals, or 0.
int StopAsked() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return 0;
  for (int sig : {SIGTERM, SIGINT}) {
    if (sigismember(&pending, sig) == 1) return sig;
  }
  return 0;
}

class PanicLocaleCache {
 public:
  Localization current() const {
    std::shared_lock lock(mu_);
    return record_;
  }
  // Until `server_gone`: the localization module is the server's, and a lookup after
  // its end only fails (and logs its failure) once a second.
  void poll(const std::function<bool()>& server_gone) {
    while (!server_gone()) {
      const int port = modframe::ResolveModule("localization");
      common::Json record;
      auto st = requests::GenericRequest(port, "/locale", "GET", std::nullopt, nullptr, &record);
      if (st && record.is_object()) {
        std::unique_lock lock(mu_);
        record_ = std::move(record);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

 private:
  mutable std::shared_mutex mu_;
  Localization record_ = BuiltInRussian();
};

}  // namespace

common::Result<std::optional<pid_t>> TakeServerPid(std::vector<std::string>& args) {
  std::optional<pid_t> server;
  for (auto it = args.begin(); it != args.end();) {
    if (!it->starts_with(kServerPidOption)) {
      ++it;
      continue;
    }
    const std::string value = it->substr(kServerPidOption.size());
    long long pid = 0;
    const bool digits = !value.empty() && value.size() <= 10 && value.find_first_not_of("0123456789") == std::string::npos;
    if (digits) pid = std::stoll(value);
    if (!digits || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
      return common::Fail(common::Errorf(kCrashHandlerError, "%s: not a process id", *it));
    }
    server = static_cast<pid_t>(pid);
    it = args.erase(it);
  }
  return server;
}

void BeginPanicServerChild(pid_t server) {
  HoldStopSignals();
  g_server = server;
}

void RunPanicServerChild(const std::string& crash_file, EventServices services) {
  PanicChildOptions options;
  options.crash_file = crash_file;
  RunPanicServerChild(options, std::move(services));
}

void RunPanicServerChild(const PanicChildOptions& options, EventServices services) {
  // The handler ends with its server, by itself: a stop meant for both (an interrupt
  // from the terminal, a service manager's stop of the whole group) must leave it to
  // switch the heaters off once the server is gone, not end it first.
  HoldStopSignals();
  // The server that started this child. Its pid cannot name another process while we
  // are its child, and once it is gone our parent is whoever adopted us.
  const pid_t server = options.server_pid > 0 ? options.server_pid : g_server > 0 ? g_server.load() : ::getppid();
  const auto server_gone = [server] { return ::getppid() != server; };
  const auto stop_asked = [] { return StopAsked() != 0; };
  const env::Environment environment = env::DefaultEnv();
  const std::string zelto =
      options.zelto_socket_path.empty() ? environment.ZeltoSettings.ZeltoSocketPath : options.zelto_socket_path;
  const std::string persistant =
      options.persistant_path.empty() ? environment.Storage.PersistantPath : options.persistant_path;
  auto* handler = new PanicHandler(std::move(services));  // lives as long as the process
  auto* cache = new PanicLocaleCache();                    // the same
  // The handler of the server before this one leaves within a few polls of the crash
  // file once that server is gone.
  bool listened = false;
  const auto listen = [&](const std::function<bool()>& stop_waiting) {
    listened = true;
    if (auto st = handler->Start(zelto, options.address, webengine::RemoteAccessFromSettings, options.listen_wait,
                                 stop_waiting);
        !st) {
      modframe::LogLine("[panic-handler] " + st.error().Message());
    }
  };
  // A server already gone has nothing more to show but the report it may have left,
  // which decides whether the port is needed at all.
  if (!server_gone()) {
    listen(server_gone);
    if (options.poll_locale) common::StartThread("panic-locale", [cache, server_gone] { cache->poll(server_gone); }).detach();
  }
  modframe::LogLine(common::Sprintf("Ожидание аварийного отчёта: %s", options.crash_file));
  const std::optional<std::string> report =
      WaitForCrashReportWhileServerRuns(options.crash_file, common::SystemClock(), server_gone);
  if (!report) {
    // Killed, or stopped by a signal: whatever it had heating is left to nobody.
    (void)SwitchHeatersOff({.socket_path = zelto,
                            .deadline = std::chrono::steady_clock::now() + kHeatersOffWithin,
                            .log_prefix = "[panic-handler]"});
    modframe::LogLine("[panic-handler] сервер завершился без аварийного отчёта; обработчик аварий завершается");
    std::_Exit(0);
  }
  const CrashClass c = ClassifyCrash(*report);
  const std::uint32_t code = PackEventCode(c.level, c.number, c.origin, c.specification);
  handler->LoadFatalEvent(kCrashEventSource, code, c.additional_data, cache->current(), persistant + "/log.db");
  if (!listened) listen(stop_asked);
  // The notification stays on offer until the next server has started. The emergency
  // stop is done by now, so a stop signal (one that came while the server ran too) ends
  // the handler at once: nothing is left for it to switch off.
  if (WaitForReportReplaced(options.crash_file, *report, common::SystemClock(), stop_asked)) {
    modframe::LogLine("[panic-handler] запущен новый сервер; обработчик аварий завершается");
  } else {
    modframe::LogLine(common::Sprintf("[panic-handler] получен сигнал %s; обработчик аварий завершается",
                                      StopAsked() == SIGINT ? "SIGINT" : "SIGTERM"));
  }
  std::_Exit(0);
}

}  // namespace varnod::crashhandler
