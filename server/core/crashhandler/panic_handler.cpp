#include "server/core/crashhandler/panic_handler.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <span>
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "common/signal_stack.h"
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

PanicHandler::PanicHandler(std::string zelto_socket_path, EventServices services)
    : services_(std::move(services)), zeltoSocketPath_(std::move(zelto_socket_path)) {}

common::Status PanicHandler::Start(const std::string& address, webengine::RemoteAccessSetting remote_access,
                                   std::chrono::milliseconds listen_wait, const std::function<bool()>& stop_waiting) {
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

void PanicHandler::SetNewerServerStarted(std::function<bool()> started) { newerServerStarted_ = std::move(started); }

void PanicHandler::launchEmergencyShutdown() {
  if (newerServerStarted_ && newerServerStarted_()) {
    modframe::LogLine("[panic-handler] запущен новый сервер; аварийное выключение модуля механики не выполняется\n");
    return;
  }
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

// How far a report has got.
enum class ReportState : int {
  kFree,     // no report here yet
  kBegun,    // its head is in the crash file, its trace is being made
  kEnding,   // its body is being written, by its own thread or by the one ending the process
  kWritten,  // whole, in the crash file and on standard error
};

// How far a report's tracer has got.
enum class TraceState : int { kPending, kFailing, kFailed, kMade };

// One thread's report: the head (the crash's first line, which the handler files the
// crash by, and the thread's header; a fatal signal's line alone) and, once its trace is
// made or given up, its body. Written by the failing thread, and by its tracer, which
// makes the trace's text on a thread of its own, from the frames the failing thread
// captured. Texts point into the exception object, which the failing thread holds to the
// end, or into the report's own storage: a report is never freed.
struct Report {
  std::atomic<ReportState> state{ReportState::kFree};
  pid_t owner = 0;  // the failing thread
  std::string_view first;
  std::string_view text;
  bool with_thread = false;
  char thread[32] = "?";
  char own_text[96] = "";
  std::array<std::string_view, 3> body{};
  std::atomic<int> body_parts{0};
  std::array<common::StackFrame, common::kMaxStackFrames> frames{};
  common::CapturedStack captured{};
  std::atomic<TraceState> trace_state{TraceState::kPending};
  // Handed to the standing tracer (a fatal signal's report), which makes the trace.
  std::atomic<bool> trace_wanted{false};
  const std::string* trace = nullptr;  // once kMade; the process ends with it
  char why[160] = "";                  // once kFailed
  char late[48] = "";                  // the failing thread's own text when it gives the trace up
};

// Threads that fail at the same moment each have a report of their own; a ninth is
// left out of the file.
constexpr int kMaxReports = 8;
constinit Report g_reports[kMaxReports];
std::atomic<int> g_reports_begun{0};

// The report the calling thread is making, and the report whose trace it makes (a
// tracer's). The fatal-signal handler reads both, hence storage that a thread's first
// access does not allocate.
[[gnu::tls_model("initial-exec")]] constinit thread_local Report* t_report = nullptr;
[[gnu::tls_model("initial-exec")]] constinit thread_local Report* t_tracing_for = nullptr;

// The tracer's stack: what the trace needs (some 170 KB at a program's first trace in the
// sanitized build, 50 KB under the board's emulator) whatever is left of the failing
// thread's. Mapped, so only what the trace touches is resident.
constexpr std::size_t kTraceStack = 1024 * 1024;

void Pause() {
  timespec millisecond{0, 1'000'000};
  ::nanosleep(&millisecond, nullptr);
}

std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

// Copies `text` into `to`, cut to fit. Safe in a signal handler.
template <std::size_t N>
std::string_view CopyText(char (&to)[N], std::string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
  return {to, n};
}

// The thread that is writing a report, so that two reports never mix on the crash file
// or on standard error: a lock on an atomic, since the fatal-signal handler takes it too.
std::atomic<pid_t> g_writer{0};

enum class Hold {
  kTaken,
  kAgain,   // this very thread holds it: back here by a signal while it writes
  kNotHad,  // held by another thread for kReportLockWithin
};

// The report lock, waited for at most kReportLockWithin: its holder may be stuck (a
// standard error that takes nothing holds it for kStandardErrorWithin).
Hold TakeReportLock() {
  const pid_t self = ::gettid();
  if (g_writer.load() == self) return Hold::kAgain;
  const auto until = Now() + kReportLockWithin;
  for (pid_t none = 0; !g_writer.compare_exchange_weak(none, self); none = 0) {
    if (Now() >= until) return Hold::kNotHad;
    Pause();
  }
  return Hold::kTaken;
}

void ReleaseReportLock(Hold hold) {
  if (hold == Hold::kTaken) g_writer = 0;
}

constexpr int kReportParts = 8;

// The parts of `r` as they stand: the head, and the body once it is written.
int PartsOf(const Report& r, iovec* parts) {
  int n = 0;
  const auto add = [&](std::string_view text) {
    if (!text.empty()) parts[n++] = {const_cast<char*>(text.data()), text.size()};
  };
  add(r.first);
  add(r.text);
  if (r.with_thread) {
    add("\n\nthread ");
    add(r.thread);
    add(" [running]:\n");
  } else {
    add("\n");
  }
  const int body = r.body_parts.load(std::memory_order_acquire);
  for (int i = 0; i < body; ++i) add(r.body[static_cast<std::size_t>(i)]);
  return n;
}

// Moves `parts` past the first `done` bytes, which a write took.
void Advance(iovec*& parts, int& count, std::size_t done) {
  for (; count > 0 && done >= parts->iov_len; ++parts, --count) done -= parts->iov_len;
  if (count > 0) {
    parts->iov_base = static_cast<char*>(parts->iov_base) + done;
    parts->iov_len -= done;
  }
}

// Writes every part at `offset` on, continuing after partial writes.
void WriteAllAt(int fd, iovec* parts, int count, off_t offset) {
  while (fd >= 0 && count > 0) {
    const ssize_t n = ::pwritev(fd, parts, std::min(count, IOV_MAX), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    offset += n;
    Advance(parts, count, static_cast<std::size_t>(n));
  }
}

// The crash file is every report begun, in the order they began, each whole: written
// anew from its start at every change (a head added, a body), in one write. A report
// only grows, so the file does too. The handler reads it once it has been quiet for a
// while, never in between.
void RewriteCrashFile() {
  iovec parts[kMaxReports * kReportParts];
  int n = 0;
  const int begun = std::min(g_reports_begun.load(), kMaxReports);
  for (int i = 0; i < begun; ++i) {
    const Report& r = g_reports[i];
    if (r.state.load(std::memory_order_acquire) == ReportState::kFree) continue;
    n += PartsOf(r, parts + n);
  }
  WriteAllAt(g_crash_fd, parts, n, 0);
}

// Set once a write to standard error was given up: the later ones do not wait for it
// again.
std::atomic<bool> g_standard_error_stuck{false};

// Writes `parts` to `fd` by `deadline`, or as much as it takes by then. A pipe that
// nobody reads (a journal that is stuck) would block a plain write for ever, and the
// process would never end: each write waits until the pipe takes more, and writes no
// more than a pipe then takes without blocking.
void WriteWithin(int fd, iovec* parts, int count, std::chrono::steady_clock::time_point deadline) {
  while (count > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Now()).count();
    pollfd ready{fd, POLLOUT, 0};
    const int polled = left > 0 ? ::poll(&ready, 1, static_cast<int>(left)) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      g_standard_error_stuck = true;
      return;
    }
    if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    iovec chunk[kReportParts];
    int k = 0;
    for (std::size_t room = PIPE_BUF; k < count && k < kReportParts && room > 0; ++k) {
      chunk[k] = {parts[k].iov_base, std::min(parts[k].iov_len, room)};
      room -= chunk[k].iov_len;
    }
    const ssize_t n = ::writev(fd, chunk, k);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    Advance(parts, count, static_cast<std::size_t>(n));
  }
}

// Writes `r` as it stands: the crash file anew, and `r` on standard error when
// `to_standard_error`. Under the report lock; when another thread holds it too long, the
// crash file is written all the same (a write there never blocks for long) and standard
// error, which is what holds it, is left out. Allocates nothing and is safe in a signal
// handler.
void Write(const Report* r, bool to_standard_error) {
  const Hold hold = TakeReportLock();
  RewriteCrashFile();
  if (to_standard_error && r != nullptr && hold != Hold::kNotHad && !g_standard_error_stuck) {
    iovec parts[kReportParts];
    const int n = PartsOf(*r, parts);
    WriteWithin(STDERR_FILENO, parts, n, Now() + kStandardErrorWithin);
  }
  ReleaseReportLock(hold);
}

void InstallFatalSignalHandler(int sig);
void EndUnwrittenReports();

// How long the last resort gives itself before the process ends as it stands.
constexpr unsigned kLastResortWithin = 3;

// The last resort, kCrashEndsWithin after the first report began: the reports still
// being made end as they stand, and so does the process. Reset by its delivery, so that
// should it be held up itself, the next alarm ends the process all the same.
void OnCrashTakingTooLong(int) {
  ::alarm(kLastResortWithin);
  EndUnwrittenReports();
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Once, when the first report begins: what else may end the process during the report
// is handled too, and the process ends within kCrashEndsWithin whatever holds the crash
// path up (a lock of the C library that a failed trace left taken, the unwinder).
void FirstReportBegins() {
  static constinit std::atomic<bool> begun{false};
  if (begun.exchange(true)) return;
  // The C library aborts when it finds its heap damaged, the very moments a crash is
  // reported in; the trace allocates.
  InstallFatalSignalHandler(SIGABRT);
  struct sigaction sa {};
  sa.sa_handler = OnCrashTakingTooLong;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  ::sigaction(SIGALRM, &sa, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  ::alarm(static_cast<unsigned>(kCrashEndsWithin.count()));
}

// Begins the calling thread's report and writes its head to the crash file at once:
// whatever becomes of the trace, the file holds the line the crash is filed by. The whole
// report goes to standard error once it ends. Null when eight reports are under way.
Report* BeginReport(std::string_view first, std::string_view text, bool with_thread, bool copy_text) {
  FirstReportBegins();
  const int at = g_reports_begun.fetch_add(1);
  if (at >= kMaxReports) return nullptr;
  Report& r = g_reports[at];
  r.owner = ::gettid();
  r.first = first;
  r.text = copy_text ? CopyText(r.own_text, text) : text;
  r.with_thread = with_thread;
  if (with_thread) ::pthread_getname_np(::pthread_self(), r.thread, sizeof r.thread);
  r.state.store(ReportState::kBegun, std::memory_order_release);
  Write(&r, false);
  return &r;
}

// Ends `r` with `body` and writes it whole; false when another thread ended it first (the
// one ending the process).
bool EndReport(Report& r, std::initializer_list<std::string_view> body) {
  ReportState begun = ReportState::kBegun;
  if (!r.state.compare_exchange_strong(begun, ReportState::kEnding)) return false;
  int n = 0;
  for (std::string_view part : body) {
    if (n < static_cast<int>(r.body.size())) r.body[static_cast<std::size_t>(n++)] = part;
  }
  r.body_parts.store(n, std::memory_order_release);
  Write(&r, true);
  r.state.store(ReportState::kWritten, std::memory_order_release);
  return true;
}

// A report of another thread that is not yet written whole. The calling thread's own
// are not waited for: a report whose write a fatal signal cut short on this thread is
// never finished.
bool OtherReportsUnwritten() {
  const pid_t self = ::gettid();
  const int begun = std::min(g_reports_begun.load(), kMaxReports);
  for (int i = 0; i < begun; ++i) {
    const Report& r = g_reports[i];
    const ReportState state = r.state.load(std::memory_order_acquire);
    // Not filled in yet: begun a moment ago by another thread.
    if (state != ReportState::kWritten && (state == ReportState::kFree || r.owner != self)) return true;
  }
  return false;
}

// Until no other thread is still making its report, or for kOtherReportsWithin: two
// threads that fail at the same moment both leave theirs whole, whichever ends the
// process. Long enough for a trace begun meanwhile to be made or given up.
void AwaitOtherReports() {
  const auto until = Now() + kOtherReportsWithin;
  while (OtherReportsUnwritten() && Now() < until) Pause();
}

// Ends the reports that are still being made, once the process is about to end: each
// is written whole, to standard error too, saying that its trace was not made.
void EndUnwrittenReports() {
  const int begun = std::min(g_reports_begun.load(), kMaxReports);
  for (int i = 0; i < begun; ++i) {
    (void)EndReport(g_reports[i], {"stack trace unavailable: the process ended before it was made\n"});
  }
  Write(nullptr, false);  // what a thread stuck in its own write had made of its report
}

[[noreturn]] void EndProcess() {
  AwaitOtherReports();
  EndUnwrittenReports();
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// The tracer's trace failed, `what` says how. Safe in a signal handler. Once only: what
// fails after that changes nothing.
void TraceFailed(Report& r, std::string_view what) {
  TraceState pending = TraceState::kPending;
  if (!r.trace_state.compare_exchange_strong(pending, TraceState::kFailing)) return;
  CopyText(r.why, what);
  r.trace_state.store(TraceState::kFailed, std::memory_order_release);
}

// The tracer's trace failed in a way its thread cannot come back from (an exception out
// of code that may not throw, a fatal signal, the debug-information library out of
// memory): the tracer waits there for the end of the process, and the failing thread
// writes its report without the trace.
[[noreturn]] void TraceFailedHere(Report& r, std::string_view what) {
  TraceFailed(r, what);
  for (;;) ::pause();
}

// Makes the text of the failing thread's trace from the frames it captured, on the
// calling thread, a tracer.
void MakeTrace(Report& r) {
  t_tracing_for = &r;
  try {
    const CrashTrace fake = g_trace.load();
    r.trace = new std::string(fake != nullptr ? fake(r.thread)
                                              : common::DescribeStackFrames(std::span(r.frames).first(r.captured.frames),
                                                                            r.captured.more));
    r.trace_state.store(TraceState::kMade, std::memory_order_release);
  } catch (const std::exception& e) {
    TraceFailed(r, e.what());
  } catch (...) {
    TraceFailed(r, "unknown exception");
  }
  t_tracing_for = nullptr;
}

// A tracer of its own for one report.
void* Trace(void* report) {
  Report& r = *static_cast<Report*>(report);
  t_tracing_for = &r;
  const common::ThreadSignalStack signal_stack;
  ::pthread_setname_np(::pthread_self(), "crash-trace");
  MakeTrace(r);
  return nullptr;
}

constexpr char kNoTracer[] = "stack trace unavailable: no thread could be started to make it\n";

// Waits for the tracer's trace of `r` and ends `r` with it, or with why there is none:
// the trace failed, or was not made within kCrashTraceWithin (a trace that blocks, on a
// lock that will never be released, say).
void EndOnceTraced(Report& r) {
  const auto until = Now() + kCrashTraceWithin;
  TraceState state = TraceState::kPending;
  while (((state = r.trace_state.load(std::memory_order_acquire)) == TraceState::kPending ||
          state == TraceState::kFailing) &&
         Now() < until) {
    Pause();
  }
  switch (state) {
    case TraceState::kMade:
      (void)EndReport(r, {*r.trace, "\n"});
      return;
    case TraceState::kFailed:
      (void)EndReport(r, {"stack trace unavailable: ", r.why, "\n"});
      return;
    case TraceState::kPending:
    case TraceState::kFailing:
      break;
  }
  const int n = std::snprintf(r.late, sizeof r.late, "not made within %d s\n", static_cast<int>(kCrashTraceWithin.count()));
  (void)EndReport(r, {"stack trace unavailable: ", std::string_view(r.late, n < 0 ? 0 : static_cast<std::size_t>(n))});
}

// Has a tracer of its own make the trace of `r` and ends `r` with it.
void EndWithTrace(Report& r) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kTraceStack);
  pthread_t tracer;
  const int started = ::pthread_create(&tracer, &attr, Trace, &r);
  ::pthread_attr_destroy(&attr);
  if (started != 0) {
    (void)EndReport(r, {kNoTracer});
    return;
  }
  EndOnceTraced(r);
}

// The standing tracer, which makes the traces of fatal signals' reports. A fatal
// signal's handler may not start a thread: that allocates, and the signal may have come
// from inside the allocator, with its lock held. It hands its report over by a post,
// which is safe in a handler.
sem_t g_signal_traces;
std::atomic<bool> g_signal_tracer{false};

void* TraceSignalReports(void*) {
  const common::ThreadSignalStack signal_stack;
  ::pthread_setname_np(::pthread_self(), "crash-trace");
  for (;;) {
    if (::sem_wait(&g_signal_traces) != 0) continue;
    const int begun = std::min(g_reports_begun.load(), kMaxReports);
    for (int i = 0; i < begun; ++i) {
      if (g_reports[i].trace_wanted.exchange(false)) MakeTrace(g_reports[i]);
    }
  }
  return nullptr;
}

// Once, with the crash output.
void StartSignalTracer() {
  static constinit std::atomic<bool> started{false};
  if (started.exchange(true) || ::sem_init(&g_signal_traces, 0, 0) != 0) return;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kTraceStack);
  pthread_t tracer;
  g_signal_tracer = ::pthread_create(&tracer, &attr, TraceSignalReports, nullptr) == 0;
  ::pthread_attr_destroy(&attr);
}

// Has the standing tracer make the trace of `r` and ends `r` with it. Safe in a signal
// handler.
void EndWithSignalTrace(Report& r) {
  if (!g_signal_tracer.load()) {
    (void)EndReport(r, {kNoTracer});
    return;
  }
  r.trace_wanted.store(true);
  ::sem_post(&g_signal_traces);
  EndOnceTraced(r);
}

// A report's head: the crash's first line, which the handler files the crash by. The
// text points into the exception object, which the reporting thread holds to the end.
struct CrashHead {
  std::string_view first = "panic: ";
  std::string_view text = "unknown exception";
  // Where a panic was raised, when it kept the frames.
  const common::RaisedAt* raised_at = nullptr;
};

CrashHead HeadOf(const std::exception_ptr& ex) {
  CrashHead head;
  if (ex) {
    // Any other exception, when this thread threw it: where the C++ runtime saw it thrown.
    head.raised_at = common::ThrownAt(ex);
    try {
      std::rethrow_exception(ex);
    } catch (const common::Panic& p) {
      head.text = p.text();
      head.raised_at = p.raised_at();
    } catch (const common::RaisedError& e) {
      head.text = e.error().Message();
      head.raised_at = e.raised_at();
    } catch (const std::exception& e) {
      head.text = e.what();
    } catch (...) {
    }
  } else {
    head.first = "fatal error: ";
    head.text = "terminate called without an active exception";
  }
  return head;
}

[[noreturn]] void OnTerminate() {
  // Holds the exception object, which the head's text points into, to the end.
  const std::exception_ptr ex = std::current_exception();
  const CrashHead head = HeadOf(ex);
  // The trace's own code ended the tracer (an exception out of code that may not throw).
  if (Report* r = t_tracing_for) TraceFailedHere(*r, head.text);
  if (Report* r = t_report) {
    // This thread's report is under way and ended its thread once more: the report is
    // the head it began, and what failed is its trace.
    (void)EndReport(*r, {"stack trace unavailable: ", head.text, "\n"});
    EndProcess();
  }
  Report* r = BeginReport(head.first, head.text, true, false);
  if (r == nullptr) EndProcess();
  t_report = r;
  // The frames here, the text on the tracer: the capture takes a few kilobytes of
  // stack, and the text what this thread may no longer have (a deep recursion). An
  // exception brings the frames where it was thrown: an unwinder that stops at the C++
  // library's frames that may not throw (the board's) would find none of the failing
  // code from here, and one that left a function that may not throw was unwound to it.
  if (const common::RaisedAt* at = head.raised_at; at != nullptr && at->captured.frames > 0) {
    std::copy_n(at->frames.begin(), at->captured.frames, r->frames.begin());
    r->captured = at->captured;
  } else {
    r->captured = common::CaptureStackFrames(r->frames, 1);
  }
  EndWithTrace(*r);
  EndProcess();
}

// The debug-information library ran out of memory during a trace.
void OnTraceOutOfMemory() {
  if (Report* r = t_tracing_for) TraceFailedHere(*r, "out of memory reading the debug information");
  // Any other trace (a logged one) gives itself up.
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "segmentation violation";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point error";
    case SIGABRT:
      return "aborted";
    default:
      return "illegal instruction";
  }
}

void OnFatalSignal(int sig, siginfo_t*, void* context) {
  // Only async-signal-safe calls here.
  char text[64];
  const int n = std::snprintf(text, sizeof text, "unexpected signal %d (%s)", sig, SignalName(sig));
  const std::string_view what(text, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
  if (Report* r = t_tracing_for) {
    // The trace faulted on the tracer: the failing thread writes its report without it.
    // This delivery reset the handler, and the crash is still being reported.
    InstallFatalSignalHandler(sig);
    TraceFailedHere(*r, what);
  }
  if (Report* own = t_report; own != nullptr && own->state.load() == ReportState::kBegun) {
    // This thread's own report faulted (its capture ran out of stack, say): the report is
    // the head it began, without the trace. This frame lasts until the process ends.
    (void)EndReport(*own, {"stack trace unavailable: ", what, "\n"});
  } else if (Report* r = BeginReport("fatal error: ", what, true, true)) {
    t_report = r;
    // A fault while the frames are read (a stack the unwinder cannot follow) comes back
    // here and ends the report without them: its head is written.
    InstallFatalSignalHandler(sig);
    sigset_t again;
    sigemptyset(&again);
    sigaddset(&again, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &again, nullptr);
    // The frames here, without allocating; the text on the standing tracer.
    r->captured = common::CaptureSignalStackFrames(r->frames, context);
    EndWithSignalTrace(*r);
  }
  AwaitOtherReports();
  EndUnwrittenReports();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallFatalSignalHandler(int sig) {
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  ::sigaction(sig, &sa, nullptr);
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

common::Status LaunchPanicServerChildProcess(std::optional<CrashFileId> crash_file) {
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
  std::vector<std::string> args = {"--panic-handler", server};
  // And which crash file is its server's: by the time it opens the name, a newer server
  // may have put its own file there.
  if (crash_file) {
    args.push_back(CrashFileIdArgument(*crash_file));
  }
  if (int rc = childproc::Spawn({.program = path, .args = args, .hold_stop_signals = true}, pid);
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
    // A file of its own at the fixed name, never the earlier one truncated: the handler
    // of the server before this one may not have taken that server's report yet, and
    // reads it through the descriptor it opened at its start. Removing the name also
    // removes a planted link, whose target keeps what it holds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return common::Fail(common::Errorf(kCrashHandlerError, "open %s: %s", path, std::string(std::strerror(errno))));
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && attempt == 0) continue;  // planted between the two steps
    if (fd < 0) return common::Fail(common::Errorf(kCrashHandlerError, "open %s: %s", path, std::string(std::strerror(errno))));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
      ::close(fd);
      return common::Fail(common::Errorf(kCrashHandlerError, "open %s: not a file of this user", path));
    }
    // The mode asked for, whatever the umask made of it.
    if (::fchmod(fd, 0600) != 0) {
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
  common::SetStackTraceOutOfMemoryHandler(OnTraceOutOfMemory);
  common::KeepThrownFrames();
  StartSignalTracer();
  // The unwinder's first use binds its symbols and sets up its tables: done here, the
  // fatal-signal handler's capture does neither.
  std::array<common::StackFrame, 4> warm_up;
  (void)common::CaptureStackFrames(warm_up);
  // SIGABRT too, from the start: a crash may be an abort itself (the C library's heap
  // check on a double free, a failed assertion), with no report begun before it.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) InstallFatalSignalHandler(sig);
}

void SetCrashTraceForTesting(CrashTrace trace) { g_trace = trace; }

void WaitForEarlierCrashFiled(const std::string& path, std::chrono::milliseconds within) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  // Only a report of this user's: an empty file has no crash to file, and a file of
  // another user's is no server's of ours.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size == 0) {
    ::close(fd);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + within;
  bool filed = false;
  while (!(filed = ::flock(fd, LOCK_EX | LOCK_NB) == 0) && (errno == EWOULDBLOCK || errno == EINTR) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  if (!filed) {
    modframe::LogLine(common::Sprintf("the crash handler of the server before has not filed its crash within %d s; "
                                      "going on",
                                      static_cast<int>(std::chrono::ceil<std::chrono::seconds>(within).count())));
  }
}

void StartPanicServerChild(bool test_mode, const std::string& crash_file) {
  if (test_mode) return;
  WaitForEarlierCrashFiled(crash_file, kEarlierCrashFiledWithin);
  auto fd = OpenCrashFile(crash_file);
  std::optional<CrashFileId> id;
  if (!fd) {
    modframe::LogLine(common::Sprintf("Не удалось открыть аварийный журнал: %v", fd.error()));
  } else {
    id = CrashFileIdOf(*fd);
    InstallCrashOutput(*fd);
  }
  if (auto st = LaunchPanicServerChildProcess(id); !st) {
    modframe::LogLine(common::Sprintf("Не удалось запустить обработчик аварий: %v", st.error()));
  }
}

// ---- The child ---------------------------------------------------------------------------

namespace {

// The server BeginPanicServerChild noted; 0 when the program did not.
std::atomic<pid_t> g_server{0};
// The crash file it noted, set before any thread starts.
std::optional<CrashFileId> g_crash_file_id;

// One unsigned decimal number of at most 20 digits, the whole text.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char ch : text) {
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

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

namespace {

// Takes every argument that begins with `option` out of `args`, the last one's value
// read by `parse` (nothing for a value it refuses, which is then the error `what`).
template <class T, class Parse>
common::Result<std::optional<T>> TakeOption(std::vector<std::string>& args, std::string_view option, const char* what,
                                           Parse parse) {
  std::optional<T> taken;
  for (auto it = args.begin(); it != args.end();) {
    if (!it->starts_with(option)) {
      ++it;
      continue;
    }
    taken = parse(std::string_view(*it).substr(option.size()));
    if (!taken) return common::Fail(common::Errorf(kCrashHandlerError, "%s: %s", *it, what));
    it = args.erase(it);
  }
  return taken;
}

}  // namespace

common::Result<std::optional<pid_t>> TakeServerPid(std::vector<std::string>& args) {
  return TakeOption<pid_t>(args, kServerPidOption, "not a process id", [](std::string_view value) -> std::optional<pid_t> {
    const auto pid = value.size() <= 10 ? ParseUnsigned(value) : std::nullopt;
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    return static_cast<pid_t>(*pid);
  });
}

std::optional<CrashFileId> CrashFileIdOf(int fd) {
  if (fd < 0) return std::nullopt;
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_INO) != 0) {
    const std::uint64_t birth =
        (stx.stx_mask & STATX_BTIME) != 0
            ? static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1'000'000'000u + stx.stx_btime.tv_nsec
            : 0;
    return CrashFileId{static_cast<dev_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)),
                       static_cast<ino_t>(stx.stx_ino), birth};
  }
  // A kernel without statx: the inode alone.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return CrashFileId{st.st_dev, st.st_ino, 0};
}

std::string CrashFileIdArgument(const CrashFileId& id) {
  return common::Sprintf("%s%d:%d:%d", kCrashFileIdOption, static_cast<std::uint64_t>(id.device),
                         static_cast<std::uint64_t>(id.inode), id.birth);
}

common::Result<std::optional<CrashFileId>> TakeCrashFileId(std::vector<std::string>& args) {
  return TakeOption<CrashFileId>(
      args, kCrashFileIdOption, "not a file's device, inode and birth",
      [](std::string_view value) -> std::optional<CrashFileId> {
        std::optional<std::uint64_t> parts[3];
        for (std::size_t i = 0; i < std::size(parts); ++i) {
          const auto colon = i + 1 < std::size(parts) ? value.find(':') : value.size();
          if (colon == std::string_view::npos) break;
          parts[i] = ParseUnsigned(value.substr(0, colon));
          value.remove_prefix(std::min(value.size(), colon + 1));
        }
        const auto& [device, inode, birth] = parts;
        if (!device || !inode || !birth || *device > std::numeric_limits<dev_t>::max() ||
            *inode > std::numeric_limits<ino_t>::max()) {
          return std::nullopt;
        }
        return CrashFileId{static_cast<dev_t>(*device), static_cast<ino_t>(*inode), *birth};
      });
}

void BeginPanicServerChild(pid_t server, std::optional<CrashFileId> crash_file) {
  HoldStopSignals();
  g_server = server;
  g_crash_file_id = crash_file;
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
  // The report of this child's server is in the file at the name now; a newer server
  // makes another one there, which this child must neither read nor take for its own.
  int own_file = ::open(options.crash_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat own_id {};
  if (own_file >= 0 && ::fstat(own_file, &own_id) != 0) own_id = {};
  // The server named its file: the name may already hold a newer server's instead (this
  // child ran late), or nothing (removed, or a newer server is between its two steps).
  // Neither is this child's, and whatever comes to the name later is not either.
  const std::optional<CrashFileId> server_file = options.crash_file_id ? options.crash_file_id : g_crash_file_id;
  // Without a file at its start, whatever comes to the name later is not this child's
  // server's either: its server made its file before it started this child. One rule
  // for the report and the motion host: a file that is not the server's is neither read
  // nor taken for the server's when it comes to stopping or switching off.
  const bool server_file_gone = own_file < 0 || (server_file && CrashFileIdOf(own_file) != server_file);
  if (server_file_gone && own_file >= 0) {
    ::close(own_file);
    own_file = -1;
  }
  std::string report_path = options.crash_file;
  if (own_file >= 0) report_path = "/proc/self/fd/" + std::to_string(own_file);
  if (server_file_gone) report_path.clear();  // reads as no report
  const auto newer_server_started = [path = options.crash_file, own_file, own_id] {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return false;  // between a new server's two steps, or removed
    return own_file < 0 || now.st_dev != own_id.st_dev || now.st_ino != own_id.st_ino;
  };
  if (server_file_gone && newer_server_started()) {
    // The report of this child's server, if any, went with its file; the motion host is
    // the newer server's.
    modframe::LogLine("[panic-handler] аварийный журнал уже заменён новым сервером; обработчик аварий завершается");
    std::_Exit(0);
  }
  // The server's report is filed before a newer server goes on from its start, which
  // waits for this lock (WaitForEarlierCrashFiled) when the file holds a report: else a
  // restart within a second of a crash had its event log's session begun before the
  // crash was filed, and the crash landed in the newer server's session.
  if (own_file >= 0) (void)::flock(own_file, LOCK_EX | LOCK_NB);
  auto* handler = new PanicHandler(zelto, std::move(services));  // lives as long as the process
  handler->SetNewerServerStarted(newer_server_started);
  auto* cache = new PanicLocaleCache();                    // the same
  // The handler of the server before this one leaves within a few polls of the crash
  // file once that server is gone.
  bool listened = false;
  const auto listen = [&](const std::function<bool()>& stop_waiting) {
    listened = true;
    if (auto st = handler->Start(options.address, webengine::RemoteAccessFromSettings, options.listen_wait,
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
      WaitForCrashReportWhileServerRuns(report_path, common::SystemClock(), server_gone);
  if (!report && newer_server_started()) {
    // The heaters are the newer server's now.
    modframe::LogLine("[panic-handler] сервер завершился без аварийного отчёта, запущен новый сервер; обработчик аварий завершается");
    std::_Exit(0);
  }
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
  // Filed, and the server's motion host stopped: a newer server may go on.
  if (own_file >= 0) (void)::flock(own_file, LOCK_UN);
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
