// The crash handler: a child process of the server that waits for the server's crash
// report, records it as a fatal event, offers the crash notification to the GUI on
// port 28700 and asks the motion host for an emergency stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/error.h"
#include "common/json.h"
#include "server/core/webengine/module_engine.h"

namespace varnod::crashhandler {

inline constexpr int kPanicHandlerPort = 28700;
// How long the handler gives its emergency stop, the dial included: a motion host that
// takes no connection, or took the request and never answers, must not hold the handler.
inline constexpr std::chrono::seconds kEmergencyStopWithin{3};

struct PanicNotification {
  std::string Title;
  std::string SubTitle;
  std::string Description;
  std::string Details;
};
// Members "title", "sub_title", "description", "details", in this order.
void to_json(common::Json& j, const PanicNotification& n);
void from_json(const common::Json& j, PanicNotification& n);

// A localization record as the localization module serves it ("/locale").
using Localization = common::Json;
// The crash handler's record until the localization module has answered.
Localization BuiltInRussian();

// The texts of a crash event and where it is recorded. The event-log subsystem provides
// the real ones; until it is there, Defaults() gives plain texts of our own and an
// event-log writer that reports the log as missing.
struct EventServices {
  struct Texts {
    std::string title, cause, description;
  };
  struct Note {
    std::string title, sub_title, description;
  };
  std::function<Texts(const std::string& additional, std::uint32_t code, const Localization&)> localize;
  std::function<Note(std::uint8_t source, std::uint32_t code, const std::string& additional, const Localization&)> notification;
  std::function<std::string(std::uint32_t code)> code_text;
  std::function<common::Status(const std::string& db, std::uint8_t source, std::uint32_t code, const std::string& additional)>
      append_crash_event;
  static EventServices Defaults();
};

class PanicHandler {
 public:
  // `zelto_socket_path`: where the emergency stop of a loaded crash goes. It is the
  // handler's from the start, not from Start: a server that crashed before its handler
  // began is handled before the port is taken.
  explicit PanicHandler(std::string zelto_socket_path, EventServices services = EventServices::Defaults());
  // Serves GET "/" and GET "/notification" on `address` (":28700" in the child). A port
  // that is taken is tried again every 100 ms for up to `listen_wait`, or until
  // `stop_waiting` says so: the handler of an earlier server gives it up once it sees a
  // new server (RunPanicServerChild).
  common::Status Start(const std::string& address = ":28700",
                       webengine::RemoteAccessSetting remote_access = webengine::RemoteAccessFromSettings,
                       std::chrono::milliseconds listen_wait = {}, const std::function<bool()>& stop_waiting = {});
  int Port() const;
  void LoadFatalEvent(std::uint8_t source, std::uint32_t code, const std::string& additional,
                      const Localization& locale, const std::string& db_path);
  void launchEmergencyShutdown();
  // Says whether a newer server has started since this handler's server: the motion
  // host is that server's then, and neither the emergency stop nor a switch-off of this
  // handler may reach it. Unset: never.
  void SetNewerServerStarted(std::function<bool()> started);

 private:
  void getPanicState(webengine::Context& c);
  void getPanicNotification(webengine::Context& c);

  EventServices services_;
  mutable std::shared_mutex mu_;
  std::optional<std::string> panic_;
  std::optional<PanicNotification> notification_;
  std::string zeltoSocketPath_;
  bool serverPanic_ = false;
  std::function<bool()> newerServerStarted_;
  webengine::ModuleEngine engine_;
};

// The crash notification for the GUI: nothing (and no error) before a crash.
common::Result<std::optional<PanicNotification>> GetPanicNotification(int port = kPanicHandlerPort);
// GET "/": the raw crash text, for a handler that has no notification route. An error
// while no crash is recorded (204), for an answer that is no text, and when the handler
// cannot be reached.
common::Result<std::string> GetCrashText(int port = kPanicHandlerPort);

// The server's side: makes the crash file the crash output and starts the child.
// Does nothing in the test mode. Waits first (WaitForEarlierCrashFiled) until the
// server before has its crash filed, so that the crash is in that server's session of
// the event log, which this server's start would otherwise have followed with its own.
void StartPanicServerChild(bool test_mode, const std::string& crash_file);
// How long a server's start waits for the crash of the server before it to be filed:
// the handler takes a report a second after it stopped changing, files it and stops the
// motion host within its 3 s.
inline constexpr std::chrono::seconds kEarlierCrashFiledWithin{10};
// Waits, for `within` at most, until the handler of the crash file at `path` (the
// server before's) has filed the report it holds and stopped its motion host: the
// handler holds the file locked until then. Returns at once for a missing or empty file.
void WaitForEarlierCrashFiled(const std::string& path, std::chrono::milliseconds within);
// Creates the crash file for the crash output: a new empty file at the name, mode 0600,
// never written through a link and never a file that another user owns or that has other
// names. The file an earlier server left is unlinked, not truncated: its handler may
// still be taking the report in it.
common::Result<int> OpenCrashFile(const std::string& path);
// Writes uncaught failures (a panic, a fatal signal) to `fd` as well as to standard
// error: "panic: <text>" or "fatal error: <text>", then the thread's stack. The first
// line and the thread's header go to `fd` at once, whatever becomes of the trace; the
// trace follows, made on a thread of its own within kCrashTraceWithin, or "stack trace
// unavailable: <why>" in its place (it failed, aborted, ran out of memory, was not made
// in time). Threads that fail at the same moment each have their report, whole and in
// the order they began, and the process ends once they are written; standard error
// takes each report whole once it is complete. From the call on, every throw keeps the
// stack where it was thrown (common::KeepThrownFrames), which an exception that nothing
// catches is reported with, and a standing tracer thread waits to make the traces of
// fatal signals, whose handler captures the frames without allocating.
void InstallCrashOutput(int fd);

// How long the crash output gives each step. A trace not made within kCrashTraceWithin
// is given up. A thread whose report is written waits up to kOtherReportsWithin for the
// reports other threads have begun: a trace begun by then is made or given up in it. A
// report's copy on standard error is given up after kStandardErrorWithin when nothing
// takes it (a full pipe that nobody reads), and the report lock waited for no longer
// than kReportLockWithin. Whatever else holds the crash path up, the process ends
// kCrashEndsWithin after its first report began (SIGALRM).
inline constexpr std::chrono::seconds kCrashTraceWithin{5};
inline constexpr std::chrono::seconds kOtherReportsWithin{6};
inline constexpr std::chrono::seconds kStandardErrorWithin{2};
inline constexpr std::chrono::seconds kReportLockWithin{3};
inline constexpr std::chrono::seconds kCrashEndsWithin{15};

// How the crash output makes the failing thread's trace from its frames:
// common::DescribeStackFrames. Only tests replace it (to make the trace fail or hold
// it): called on the trace's own thread with the failing thread's name. Null puts the
// real one back.
using CrashTrace = std::string (*)(std::string_view thread);
void SetCrashTraceForTesting(CrashTrace trace);

// How the server names itself on its handler's command line, after "--panic-handler":
// "--server-pid=<pid>". The server may be gone before the handler's first step, and the
// handler's parent is then whoever adopted it, so the parent alone cannot tell.
inline constexpr std::string_view kServerPidOption = "--server-pid=";
// Takes the server's pid option out of `args`: nothing when there is none, an error when
// its value is not a process id.
common::Result<std::optional<pid_t>> TakeServerPid(std::vector<std::string>& args);
// Which file the server made at the crash file's name: its device, inode and birth time
// (nanoseconds since the epoch; 0 where the file system keeps none). The server names it
// on its handler's command line too, after "--panic-handler":
// "--crash-file-id=<device>:<inode>:<birth>". A handler that first runs only after a
// newer server has already put a file of its own at the name must not take that file for
// its server's. The inode alone does not tell: once the earlier file is gone, the newer
// one may be given its inode number.
struct CrashFileId {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t birth = 0;
  friend bool operator==(const CrashFileId&, const CrashFileId&) = default;
};
inline constexpr std::string_view kCrashFileIdOption = "--crash-file-id=";
// The identity of the open file `fd`; nothing when it cannot be told.
std::optional<CrashFileId> CrashFileIdOf(int fd);
// The option that names `id` on the handler's command line.
std::string CrashFileIdArgument(const CrashFileId& id);
// Takes the crash file option out of `args`: nothing when there is none, an error when
// its value is not three numbers.
common::Result<std::optional<CrashFileId>> TakeCrashFileId(std::vector<std::string>& args);

// The handler program's first step, before anything else of it runs: notes the server it
// belongs to (the pid the server passed, or else the parent at the program's start) and
// the crash file the server made, when it named one, and holds SIGTERM and SIGINT back
// for RunPanicServerChild. Call before any thread starts.
void BeginPanicServerChild(pid_t server, std::optional<CrashFileId> crash_file = std::nullopt);

// Where the child works.
struct PanicChildOptions {
  std::string crash_file;
  std::string address = ":28700";
  // Empty: the default environment's motion-host socket and persistent storage.
  std::string zelto_socket_path;
  std::string persistant_path;
  // Take the crash texts' language from the localization module, once a second, while
  // the server runs.
  bool poll_locale = true;
  // The server this child belongs to; 0: the one BeginPanicServerChild noted, or else
  // the parent at the call.
  pid_t server_pid = 0;
  // How long the child waits for a port that an earlier server's handler still holds.
  std::chrono::milliseconds listen_wait = std::chrono::seconds(10);
  // The file the server made at `crash_file`; none: the one BeginPanicServerChild noted,
  // or else whatever file the name holds at the child's start.
  std::optional<CrashFileId> crash_file_id = std::nullopt;
};

// The child, started by the server: waits for the server's crash report and handles
// it, then serves the notification until a new server has started (the crash file no
// longer holds the report) or it is stopped (SIGTERM, SIGINT). When the server ends
// without a report (killed, stopped), there is no crash to show: the child switches the
// heaters off and ends, also when it finds the server gone at its start, before it
// takes the port. While the server runs, SIGTERM and SIGINT are held back (a stop of the
// whole group must leave it to switch off after the server); one that came meanwhile
// ends it once the crash is handled. Either way the child ends, so that the port is free
// for the new server's handler.
// The child reads the crash file it found at its start through a descriptor of its own:
// a server restarted within a second of a crash makes a new file at the name, and the
// report in the old one is still taken and filed. Once a newer server has started (the
// name holds another file), the child neither stops nor switches off the motion host,
// which is the newer server's by then. A child that knows its server's file and finds
// another one at the name at its start was started after a newer server: it reads and
// files nothing, stops and switches off nothing, and ends. A child that finds no file at
// the name at its start has no report of its server to wait for (its server made its
// file before starting it): it reads none, and at its server's end switches off only
// while no newer file has come. Until its server's crash is filed and its motion host
// stopped, the child holds the file locked, which a newer server's start waits for.
// Never returns.
[[noreturn]] void RunPanicServerChild(const std::string& crash_file,
                                      EventServices services = EventServices::Defaults());
[[noreturn]] void RunPanicServerChild(const PanicChildOptions& options,
                                      EventServices services = EventServices::Defaults());

}  // namespace varnod::crashhandler
