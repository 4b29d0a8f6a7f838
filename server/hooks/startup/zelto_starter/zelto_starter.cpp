#include "server/hooks/startup/zelto_starter/zelto_starter.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/sync.h"
#include "server/core/childproc/child_process.h"
#include "server/core/configgen/configgen.h"
#include "server/core/crashhandler/heaters_off.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/stop.h"

namespace varnod::hooks {

namespace {

namespace fs = std::filesystem;

using zeltoconn::ZeltoConnection;
using zeltoconn::ZeltoConnectionMessage;
using zeltoconn::ZeltoConnectionMessageCallback;

void PanicOnStartFailure(const std::string& text) { common::PanicWith(text); }

// Waits for the one reply of `channel` for at most `timeout` on `clock`. The channel
// is closed afterwards, so a reply that comes later is dropped by the connection
// instead of blocking it.
std::optional<ZeltoConnectionMessageCallback> AwaitReply(common::Clock& clock,
                                                         const std::shared_ptr<zeltoconn::ReplyChannel>& channel,
                                                         common::Clock::Duration timeout) {
  common::Signal arrived;
  std::optional<ZeltoConnectionMessageCallback> reply;
  std::thread waiter = common::StartThread("zelto-info", [&] {
    reply = channel->Recv();
    arrived.Fire();
  });
  clock.SleepFor(timeout, &arrived);
  channel->Close();
  waiter.join();
  return reply;
}

std::string ReadProcFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> CommandLine(const fs::path& proc) {
  std::vector<std::string> out;
  const std::string raw = ReadProcFile(proc / "cmdline");
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Canonical(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : p.string();
}

bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

ZeltoStarter::ZeltoStarter() : ZeltoStarter(ZeltoStarterOptions{}) {}

ZeltoStarter::ZeltoStarter(ZeltoStarterOptions options) : opts_(std::move(options)) {
  if (opts_.clock == nullptr) opts_.clock = &common::SystemClock();
  if (!opts_.start_process) opts_.start_process = SpawnDetached;
  if (!opts_.on_start_failure) opts_.on_start_failure = PanicOnStartFailure;
  if (!opts_.kill_earlier) opts_.kill_earlier = KillEarlierInstances;
  if (!opts_.on_stop) opts_.on_stop = SwitchHeatersOffOnStop;
}

std::vector<std::string> ZeltoStarter::ZeltoArgs(const env::ZeltoEnv& settings) {
  return {settings.ZeltoConfigPath, "-I", kZeltoTtyPath, "-l", settings.ZeltoLogPath, "-a", settings.ZeltoSocketPath};
}

env::Command ZeltoStarter::PrepareCommand(const env::ZeltoEnv& settings) {
  const env::Command start = settings.StartCommand(ZeltoArgs(settings));
  env::Command prepared{"taskset", {kZeltoAffinityMask, start.program}};
  prepared.args.insert(prepared.args.end(), start.args.begin(), start.args.end());
  return prepared;
}

common::Status ZeltoStarter::OnStart(env::Environment& env) {
  const env::ZeltoEnv& settings = env.ZeltoSettings;
  opts_.on_stop(settings.ZeltoSocketPath);
  if (settings.ZeltoPath.empty()) {
    SERVER_LOGF("zelto start skipped -skip mechanic");
    return common::Ok();
  }

  // Names fixed once here, before any module copies the model, so every holder of it
  // sees the names the configuration uses.
  RETURN_IF_ERROR(configgen::PrepareModelForConfig(env.Printer));
  const storage::Storage& store = opts_.store != nullptr ? *opts_.store : storage::SharedStorage();
  auto config = configgen::PrinterToConfig(env.Printer, store);
  // A machine the generator cannot describe cannot be driven: the server ends.
  if (!config) return common::Fail(config.error());
  // Replaced atomically with fixed permissions: a link planted at the name is replaced,
  // never followed, and nobody else may change what the motion host reads. A failed
  // write leaves the motion host whatever file is there, as before.
  if (auto written = common::WriteFileAtomic(settings.ZeltoConfigPath, *config, 0644); !written) {
    SERVER_LOGF("[CORE] unable to write %s: %v", settings.ZeltoConfigPath, written.error());
  }

  opts_.kill_earlier(settings);
  PanicOnCommandExit(PrepareCommand(settings));
  if (env.Board.FirmwareDown) {
    // The motion host cannot reach a board whose firmware never answered: waiting for it
    // would end the start, and with it the one way to install a firmware again. It is
    // started all the same; the modules that use it dial it on their own.
    SERVER_LOGF("[CORE] the board's firmware did not start: the server goes on without waiting for the motion host");
    return common::Ok();
  }
  return EnsureProperLaunch(env);
}

void ZeltoStarter::PanicOnCommandExit(const env::Command& command) {
  auto start = opts_.start_process;
  auto fail = opts_.on_start_failure;
  common::StartThread("zelto-start", [command, start, fail] {
    if (auto started = start(command); !started) {
      fail(common::Sprintf("[Core] Crashed with error:%s", started.error().Message()));
    }
  }).detach();
}

common::Status ZeltoStarter::EnsureProperLaunch(const env::Environment& env) {
  int failed = 0;
  for (;;) {
    std::unique_ptr<ZeltoConnection> conn = WaitForZeltoSocketCreation(env);
    if (WaitForReady(conn)) return common::Ok();
    conn.reset();
    if (++failed >= opts_.attempts) return common::Fail(kZeltoStarterError, kUnableToStart);
  }
}

std::unique_ptr<ZeltoConnection> ZeltoStarter::WaitForZeltoSocketCreation(const env::Environment& env) {
  for (int dial = 1;; ++dial) {
    auto conn = std::make_unique<ZeltoConnection>(*opts_.clock);
    if (conn->Start(env.ZeltoSettings.ZeltoSocketPath)) return conn;
    if (dial >= opts_.dials) break;
    opts_.clock->SleepFor(opts_.dial_pause);
  }
  common::PanicWith(kSocketNotCreated);
}

bool ZeltoStarter::WaitForReady(std::unique_ptr<ZeltoConnection>& conn) {
  for (;;) {
    auto channel = zeltoconn::NewReplyChannel(1);
    ZeltoConnectionMessage message;
    message.Content = common::Json{{"method", "info"}};
    message.ResponseMode = zeltoconn::ZeltoResponseMode::kAll;
    message.Callback = channel;
    conn->QueueMessage(std::move(message));

    auto reply = AwaitReply(*opts_.clock, channel, opts_.reply_timeout);
    if (!reply) {
      // The connection still waits for the reply: it ends before anything else happens,
      // since a motion host that closes its end now would make it dial again on its own,
      // and the next attempt's connection would come second.
      conn.reset();
      SERVER_LOGF("[CORE] Unable to get response\n");
      return false;
    }
    const common::Json& content = reply->Content;
    const bool is_object = content.is_object();
    if (is_object && content.contains("error")) {
      // An error reply (the motion host's, or the connection's own such as a failed
      // send) ends the attempt after a pause: retrying at once would spin for ever
      // against a motion host that keeps failing.
      SERVER_LOGF("[CORE] %s\n", content["error"]);
      opts_.clock->SleepFor(opts_.info_pause);
      return false;
    }
    const common::Json* state = nullptr;
    if (is_object && content.contains("result") && content["result"].is_object() &&
        content["result"].contains("state") && content["result"]["state"].is_string()) {
      state = &content["result"]["state"];
    }
    if (state == nullptr) {
      // A reply without a state cannot say the motion host is ready; it counts like an
      // error reply.
      SERVER_LOGF("[CORE] %s\n", content);
      opts_.clock->SleepFor(opts_.info_pause);
      return false;
    }
    const std::string& text = state->get_ref<const std::string&>();
    if (text == "ready") return true;
    SERVER_LOGF("[CORE] State: %s\n", text);
    if (text == "error" || text == "shutdown") return false;
    opts_.clock->SleepFor(opts_.info_pause);
  }
}

common::Status SpawnDetached(const env::Command& command) {
  // The motion host outlives a killed server: it must hold none of the server's
  // descriptors (its listening sockets above all), or the next server cannot listen.
  pid_t pid = -1;
  const int rc = childproc::Spawn(
      {.program = command.program, .args = command.args, .own_group = true, .unblock_signals = true}, pid);
  if (rc != 0) {
    return common::Fail(common::Errorf(kZeltoStarterError, "fork/exec %s: %s", command.program, std::strerror(rc)));
  }
  common::StartThread("zelto-reap", [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return common::Ok();
}

void SwitchHeatersOffOnStop(const std::string& socket_path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    modframe::OnStop("heaters and fans off through the motion host at " + socket_path,
                     [socket_path](std::chrono::steady_clock::time_point deadline) {
                       (void)crashhandler::SwitchHeatersOff(
                           {.socket_path = socket_path, .deadline = deadline, .log_prefix = "[stop]"});
                     });
  });
}

void KillEarlierInstances(const env::ZeltoEnv& settings) {
  const std::string program = Canonical(settings.ZeltoPath);
  const std::string script = settings.ZeltoStartPath.empty() ? "" : Canonical(settings.ZeltoStartPath);
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::vector<pid_t> killed;

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;

    bool runs_program = false;
    if (!program.empty()) {
      std::error_code link_ec;
      std::string exe = fs::read_symlink(entry.path() / "exe", link_ec).string();
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
      runs_program = !link_ec && exe == program;
    }
    bool runs_script = false;
    if (!script.empty()) {
      const auto args = CommandLine(entry.path());
      for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
        if (!args[i].empty() && (args[i] == settings.ZeltoStartPath || Canonical(args[i]) == script)) runs_script = true;
      }
    }
    if (!runs_program && !runs_script) continue;

    const pid_t group = ::getpgid(pid);
    if (runs_script && group > 1 && group != own_group) {
      ::killpg(group, SIGKILL);
    } else {
      ::kill(pid, SIGKILL);
    }
    SERVER_LOGF("[CORE] stopped an earlier motion host: pid %d", static_cast<int>(pid));
    killed.push_back(pid);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (pid_t pid : killed) {
    while (Alive(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace varnod::hooks
