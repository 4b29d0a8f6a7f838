// Failures injected where the printer server meets the printer, for the end-to-end runs
// of its procedures on the real zelto and the simulated board (the services world of
// tests/e2e/services/printer_world.h and the worlds built on it), and what a failed run
// must leave behind. Every suite that makes a procedure fail takes its injections and
// its checks from here, so a stage of any procedure is made to fail, and judged, the
// same way everywhere.
//
// A refused line: the motion host's configuration takes a G-code command over with a
// macro (RefusalConfig, added to the world's configuration) that runs the command as
// before until the test arms it (ArmRefusal, through the motion host's own API). The
// armed call then fails at the motion host as a refused line does, with "refused by
// the test: <command>", and the refusal is used up; every later call runs again. So a
// refusal can be put on any stage of a procedure by arming it for the n-th call of a
// command from now on, or for the first call whose parameters hold a given text.
// Coarser refusals edit the configuration itself: an axis that ends short of a move
// (WithAxisMax: "Move out of range"), a section left out (DropSection: every line for
// that fan or heater is refused).
//
// A failed reading or move at the hardware boundary is a line of the board's control
// language (sim/mcu/README.md): DeadLine stops a stall or endstop line for good (a
// homing or stall probing that meets no stall), EndstopStuck holds an endstop open or
// triggered, BedAway drops the bed under a probe so that its probing meets nothing.
// UnreadableProbeType14 is a printer whose probe result the motion host cannot report.
// HotTemplateJob stands in for a template print that takes minutes: it heats and runs
// the fan as the real template's start does, and can end on a refused line;
// ChamberTemplateJob runs the chamber's recirculation as well, and can be held printing
// until it is cancelled.
//
// Beyond the board: RestartMotionHost restarts the motion host's software as its
// "RESTART" does (every target back to 0, the server's heater states unknown until it
// is back); ModuleOutOfReach hides a module of the server (the print playback, say) from
// the modules of the test process, as a module that does not answer.
//
// A peer that takes a call in and never answers it: SilentMotionHost stands between the
// test process's services queue and the motion host's socket and passes every frame
// both ways until it is armed; then it takes the next request that holds a given text
// and neither passes it on nor answers it (one request: the next connection is served
// again); or it holds that request for a while and then passes it on, as a motion host
// busy with a long homing, noting what else its clients sent meanwhile.
// HeaterStatesFallSilent is the heater-state module as a procedure's library reaches it,
// answering until the test makes it fall silent; then its calls go to a loopback peer
// that accepts and never answers (requests::standin::SilentModule).
//
// After a failure: ReadHeatAndFan reads the heaters' targets at the server, the fans'
// speeds at the motion host and the part-cooling fan's duty at the board's pin;
// WaitBack waits until they are as before the run; DriverCurrents and WaitCurrentsBack
// do the same for the stepper drivers' currents. FailureEvents lists the runs'
// failure events and PrintFailureEvents the failed prints' (a template print's);
// NextStartWorks starts a procedure that takes the G-code queue and ends it again,
// which only works when the failed run gave the queue back. ExpectCleanFailure checks
// all of it at once, the server still answering included.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/testing/silent_module.h"
#include "server/modules/gcode_player/gcode_handling/services/http_clients.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/services_module.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"
#include "tests/e2e/maintenance/maintenance_world.h"
#include "tests/e2e/services/printer_world.h"

namespace e2e::faults {

using common::Json;
using namespace std::chrono_literals;
namespace world = e2e::services;

// ---- refused lines -------------------------------------------------------------------

// The name the command runs under once its macro has taken it over: a traditional
// G-code command ("M106") keeps a traditional name.
inline std::string OriginalOf(const std::string& command) {
  // (Extended names hold no digit: the command reader would split the name there.)
  const bool traditional = command.size() > 1 && command[1] >= '0' && command[1] <= '9';
  return traditional ? command + ".1" : "_FAULT_ORIGINAL_" + command;
}

// The configuration sections that let the test refuse `command` (upper case, one
// section per command; add the block once per command). The helper macro that raises
// the refusal is added with the first command: pass `with_helper` false for the others.
inline std::string RefusalConfig(const std::string& command, bool with_helper = true) {
  std::string config;
  if (with_helper) {
    // A macro's text is rendered before its lines run, so the refusal is raised by a
    // line of its own: the line before it has used the refusal up by then.
    config += "\n[gcode_macro _FAULT_REFUSE]\ngcode:\n  {action_raise_error(\"refused by the test: \" ~ params.WHAT)}\n";
  }
  config += "\n[gcode_macro " + command + "]\nrename_existing: " + OriginalOf(command) +
            "\nvariable_refuse_in: -1\nvariable_holding: ''\ngcode:\n"
            "  {% if refuse_in >= 0 and holding in rawparams %}\n"
            "    SET_GCODE_VARIABLE MACRO=" + command + " VARIABLE=refuse_in VALUE={refuse_in - 1}\n"
            "    {% if refuse_in == 0 %}\n"
            "      _FAULT_REFUSE WHAT=" + command + "\n"
            "    {% endif %}\n"
            "  {% endif %}\n"
            "  " + OriginalOf(command) + " {rawparams}\n";
  return config;
}

// The error text of a refused line at the motion host.
inline std::string RefusalText(const std::string& command) { return "refused by the test: " + command; }

// The motion host's API socket: the world's own, unless a test names another world's (a
// side of the two-printer game reaches it through /proc/<pid>/root).
inline constexpr char kMotionHostSocket[] = "/tmp/zelto.sock";
inline Json MotionHostAt(const std::string& socket, const std::string& method, const Json& params) {
  varnod::zeltoconn::ZeltoConnection conn;
  if (!conn.Start(socket)) return Json();
  return conn.MakeRequest({{"method", method}, {"params", params}}).Content;
}

// Arms the refusal of `command`: its calls from now on whose parameters hold `holding`
// (any call when empty; the text must hold no blank, "=" or quote) run as before `skip`
// times, and the next one is refused. True when the motion host took it.
inline bool ArmRefusal(const std::string& command, int skip = 0, const std::string& holding = "",
                       const std::string& socket = kMotionHostSocket) {
  for (const std::string& script :
       {"SET_GCODE_VARIABLE MACRO=" + command + " VARIABLE=holding VALUE=\"'" + holding + "'\"",
        "SET_GCODE_VARIABLE MACRO=" + command + " VARIABLE=refuse_in VALUE=" + std::to_string(skip)}) {
    const Json reply = MotionHostAt(socket, "gcode/script", {{"script", script}});
    if (!reply.contains("result")) {
      ADD_FAILURE() << script << ": " << reply.dump();
      return false;
    }
  }
  return true;
}

// Whether the armed refusal of `command` has been used up (or was never armed).
inline bool RefusalUsed(const std::string& command, const std::string& socket = kMotionHostSocket) {
  const std::string object = "gcode_macro " + command;
  const Json reply = MotionHostAt(socket, "objects/query", {{"objects", {{object, nullptr}}}});
  if (!reply.contains("result")) return false;
  return reply["result"]["status"][object].value("refuse_in", 0) < 0;
}

// `config` with the axis ending at `max` mm: the motion host refuses every move beyond it
// ("Move out of range"). The world's axes end at 1000 mm; type 14 parks at Y 350.
inline std::string WithAxisMax(std::string config, const std::string& axis, double max) {
  const std::size_t section = config.find("[stepper_" + axis + "]\n");
  if (section == std::string::npos) return config;
  const std::size_t at = config.find("position_max: ", section);
  const std::size_t end = at == std::string::npos ? at : config.find('\n', at);
  if (end == std::string::npos) return config;
  return config.replace(at, end - at, "position_max: " + common::Sprintf("%.3f", max));
}

// `config` without the section `header` ("[fan_generic intake]") up to the next one:
// every line for what it declared is refused.
inline std::string DropSection(std::string config, const std::string& header) {
  const std::size_t at = config.find(header + "\n");
  if (at == std::string::npos) return config;
  std::size_t next = config.find("\n[", at + header.size());
  next = next == std::string::npos ? config.size() : next + 1;
  return config.erase(at, next - at);
}

// ---- the hardware boundary ------------------------------------------------------------

// The stall (or endstop) line on `pin` reads low from now on: a homing towards it or a
// stall probing through it meets nothing.
inline std::string DeadLine(SimBoard& board, const std::string& pin) {
  const std::string off = board.Control("xystall " + pin + " off");
  if (off != "ok" && off.find("error") == std::string::npos) return off;
  return board.Control("endstop " + pin + " 0");
}

// The bed under the probe on `pin` lies `depth` mm below where it was modelled flat: a
// probing move runs to its end without touching it.
inline std::string BedAway(SimBoard& board, const std::string& pin, double depth = 1000) {
  return board.Control("bed " + pin + " flat " + std::to_string(-depth));
}

// The endstop on `pin` reads `triggered` from now on, whatever the axis does. Open: what
// homes against it runs its whole length and fails. Triggered: a homing or measuring
// probe against it cannot move at all, which the motion host answers as "not moved"
// (no error, the motors stay on). The board answers "ok" when it took the edit.
inline std::string EndstopStuck(SimBoard& board, const std::string& pin, bool triggered) {
  return board.Control("endstop " + pin + (triggered ? " 1" : " 0"));
}

// The printer as the hardware describes type 14, with its load-cell head, on the world's
// motion host, whose configuration has a plain probe: a probing line runs (the motion
// host probes with what it has), but the load cell's status, where the result is read,
// does not exist. Like the world's board it has one Z motor.
inline varnod::hwdata::Printer UnreadableProbeType14() {
  varnod::hwdata::Printer p = varnod::hwdata::PrinterFactories().at(14)();
  p.ZAxisSteppersAmount = 1;
  return p;
}

// A stand-in for a template print, short but leaving the printer as the real template's
// start does: the head declared at X0 Y0 Z5, both nozzles and the bed heating, the part
// fan at full speed. With `then_refused` its last line is a move the motion host refuses,
// so the print stops with an error.
inline constexpr int kJobNozzles = 60;
inline constexpr int kJobBed = 40;
inline std::string HotTemplateJob(bool then_refused = false) {
  std::string job = "SET_KINEMATIC_POSITION X=0 Y=0 Z=5\n";
  for (const char* heater : {"tool_0", "tool_1"}) {
    job += "SET_HEATER_TEMPERATURE HEATER=" + std::string(heater) + " TARGET=" + std::to_string(kJobNozzles) + "\n";
  }
  job += "SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=" + std::to_string(kJobBed) + "\n";
  job += "M106 S255\n";
  if (then_refused) job += "G1 X-5000 F6000\n";
  return job;
}

// ---- beyond the board -------------------------------------------------------------------

// Restarts the motion host's software and waits until it is ready again; false, with
// what went wrong, when it does not come back.
inline bool RestartMotionHost(std::string* why, const std::string& socket = kMotionHostSocket) {
  const Json asked = MotionHostAt(socket, "gcode/restart", Json::object());
  if (!asked.contains("result")) {
    *why = "the restart was refused: " + asked.dump();
    return false;
  }
  const auto ready = [&] {
    const Json st = MotionHostAt(socket, "objects/query", {{"objects", {{"webhooks", nullptr}}}});
    return st.contains("result") && st["result"]["status"]["webhooks"].value("state", "") == "ready";
  };
  if (!WaitFor(ready, 60s)) {
    *why = "the motion host is not ready again: " + ReadFile("/tmp/mechanic.log");
    return false;
  }
  return true;
}

// While it lives, the modules of the test process (the services module, its clients) find
// no module `name`: they look modules up through a resolver of the test's own, which
// answers the world's table without it. The server's own modules are not affected.
class ModuleOutOfReach {
 public:
  explicit ModuleOutOfReach(std::string name) : name_(std::move(name)), saved_(varnod::modframe::ResolverPort()) {
    server_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      httplib::Client world("127.0.0.1", saved_);
      world.set_connection_timeout(2s);
      world.set_read_timeout(2s);
      const auto table = world.Post("/", "", "application/json");
      Json answer = table ? Json::parse(table->body, nullptr, false) : Json();
      if (!answer.is_object()) {
        res.status = 502;
        return;
      }
      answer.erase(name_);
      res.set_content(answer.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost, and the join would wait for ever.
    (void)WaitFor([this] { return server_.is_running(); }, 10s);
    varnod::modframe::SetResolverPortForTesting(port_);
  }
  ModuleOutOfReach(const ModuleOutOfReach&) = delete;
  ModuleOutOfReach& operator=(const ModuleOutOfReach&) = delete;
  ~ModuleOutOfReach() {
    varnod::modframe::SetResolverPortForTesting(saved_);
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  bool Serving() const { return port_ > 0; }

 private:
  std::string name_;
  int saved_;
  int port_ = 0;
  httplib::Server server_;
  std::thread serving_;
};

// The stand-in of a template print whose start runs the chamber's recirculation, as the
// slicer dialect's print start does for a real template (at the user's share, at least
// 0.4 with the chamber heated): HotTemplateJob with the recirculation at
// kJobRecirculation. `held` keeps the print running for up to two minutes after its
// heat and fans, in half-second dwells, so a cancel meets it while it prints.
inline constexpr double kJobRecirculation = 0.4;
inline std::string ChamberTemplateJob(bool held = false) {
  std::string job = HotTemplateJob();
  job += "SET_FAN_SPEED FAN=recirculation SPEED=" + common::Sprintf("%.2f", kJobRecirculation) + "\n";
  if (held) {
    for (int i = 0; i < 240; ++i) job += "G4 P500\n";
  }
  return job;
}

// ---- peers that never answer ------------------------------------------------------------

// The motion host's API socket as seen through `Path()`: every frame passes both ways,
// except the one request Swallow or Hold arms it for. Swallow takes it in and never
// answers it; Hold passes it on only after a while, as a motion host busy with a long
// homing would take it, and keeps every frame its connection sends meanwhile behind it.
// Every request passed on is noted with its time, and so is the held request's answer,
// so a test can tell what reached the motion host while the held call was on its way.
class SilentMotionHost {
 public:
  using Clock = std::chrono::steady_clock;
  // A request frame (without its end byte) and when it was passed on.
  struct Passed {
    Clock::time_point at;
    std::string frame;
  };
  // The held request: when it came, when it was passed on, and when its answer went back.
  struct Held {
    std::string frame;
    Clock::time_point taken;
    std::optional<Clock::time_point> passed, answered;
  };

  explicit SilentMotionHost(std::string path = "/tmp/zelto-silent.sock", std::string upstream = kMotionHostSocket)
      : path_(std::move(path)), upstream_(std::move(upstream)) {
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = Address(path_);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
    }
    if (::pipe(stop_) != 0) ADD_FAILURE() << "no pipe";
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentMotionHost() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (const Pair& p : pairs_) {
      ::close(p.client);
      ::close(p.host);
    }
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
  }
  SilentMotionHost(const SilentMotionHost&) = delete;
  SilentMotionHost& operator=(const SilentMotionHost&) = delete;

  const std::string& Path() const { return path_; }
  // The next request whose frame holds `holding` is taken in and never answered.
  void Swallow(std::string holding) { Arm(std::move(holding), std::nullopt); }
  // The request it took, once it has; empty before.
  std::string Swallowed() const {
    std::lock_guard lock(mu_);
    return swallowed_;
  }
  // The next request whose frame holds `holding` is passed on `hold` after it came.
  void Hold(std::string holding, std::chrono::milliseconds hold) { Arm(std::move(holding), hold); }
  // The held request, once one came.
  std::optional<Held> HeldRequest() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  // Every request passed on so far, in order.
  std::vector<Passed> PassedOn() const {
    std::lock_guard lock(mu_);
    return passed_;
  }
  // The requests passed on while the held request was on its way: after it came and
  // before its answer went back (every one after it came while no answer has).
  std::vector<Passed> PassedWhileHeld() const {
    std::lock_guard lock(mu_);
    std::vector<Passed> out;
    if (!held_) return out;
    for (const Passed& p : passed_) {
      if (p.at > held_->taken && (!held_->answered || p.at < *held_->answered)) out.push_back(p);
    }
    return out;
  }

 private:
  struct Pair {
    int client = -1, host = -1;
    std::string pending;       // a frame from the client not yet whole
    std::string from_host;     // a frame from the motion host not yet whole
    std::string backlog;       // whole frames waiting behind a held request
    std::optional<Clock::time_point> release;  // when the backlog goes on
    bool holds = false;        // the held request went out on this pair
  };
  void Arm(std::string holding, std::optional<std::chrono::milliseconds> hold) {
    std::lock_guard lock(mu_);
    holding_ = std::move(holding);
    hold_ = hold;
    swallowed_.clear();
    held_.reset();
  }
  static sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }
  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The frames of `backlog` (each with its end byte) passed on to the motion host, noted.
  bool PassOn(Pair& p, const std::string& frames) {
    {
      // Noted before the write, which may wait on the motion host: the test's reads of
      // the notes never wait behind it.
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      for (std::size_t start = 0, end; (end = frames.find('\x03', start)) != std::string::npos; start = end + 1) {
        const std::string frame = frames.substr(start, end - start);
        if (held_ && p.holds && !held_->passed && frame == held_->frame) {
          held_->passed = now;
        } else {
          passed_.push_back({now, frame});
        }
      }
    }
    return WriteAll(p.host, frames);
  }
  // Passes the client's whole frames on; false when the pair is done.
  bool FromClient(Pair& p, std::string_view bytes) {
    p.pending.append(bytes);
    for (std::size_t end; (end = p.pending.find('\x03')) != std::string::npos;) {
      const std::string frame = p.pending.substr(0, end + 1);
      p.pending.erase(0, end + 1);
      {
        std::lock_guard lock(mu_);
        if (!holding_.empty() && frame.find(holding_) != std::string::npos) {
          holding_.clear();
          if (!hold_) {
            swallowed_ = frame.substr(0, frame.size() - 1);
            continue;
          }
          held_ = Held{frame.substr(0, frame.size() - 1), Clock::now(), std::nullopt, std::nullopt};
          p.holds = true;
          p.release = Clock::now() + *hold_;
        }
      }
      if (p.release) {
        p.backlog += frame;
        continue;
      }
      if (!PassOn(p, frame)) return false;
    }
    return true;
  }
  // Passes the motion host's bytes back, noting the held request's answer.
  bool FromHost(Pair& p, std::string_view bytes) {
    if (p.holds) {
      p.from_host.append(bytes);
      for (std::size_t end; (end = p.from_host.find('\x03')) != std::string::npos;) {
        const Json reply = Json::parse(p.from_host.substr(0, end), nullptr, false);
        p.from_host.erase(0, end + 1);
        std::lock_guard lock(mu_);
        if (!held_ || held_->answered) continue;
        const Json request = Json::parse(held_->frame, nullptr, false);
        if (reply.is_object() && request.is_object() && reply.contains("id") && reply["id"] == request.value("id", Json())) {
          held_->answered = Clock::now();
        }
      }
    }
    return WriteAll(p.client, bytes);
  }
  // Sends on every backlog whose hold is over; the poll's wait until the next one ends.
  int ReleaseDue() {
    const auto now = Clock::now();
    int wait = -1;
    for (Pair& p : pairs_) {
      if (!p.release) continue;
      if (now >= *p.release) {
        p.release.reset();
        const std::string backlog = std::move(p.backlog);
        p.backlog.clear();
        (void)PassOn(p, backlog);
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*p.release - now).count();
      wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
    }
    return wait;
  }
  void Serve() {
    char buf[65536];
    for (;;) {
      const int wait = ReleaseDue();
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.host, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), wait) < 0) continue;
      if (fds[0].revents != 0) return;
      std::vector<bool> done(pairs_.size(), false);
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        for (const bool from_client : {true, false}) {
          const pollfd& f = fds[2 + 2 * i + (from_client ? 0 : 1)];
          if (done[i] || f.revents == 0) continue;
          const ssize_t n = ::read(f.fd, buf, sizeof buf);
          const std::string_view bytes(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
          if (n <= 0) {
            done[i] = true;
          } else if (from_client) {
            done[i] = !FromClient(pairs_[i], bytes);
          } else {
            done[i] = !FromHost(pairs_[i], bytes);
          }
        }
      }
      for (std::size_t i = pairs_.size(); i-- > 0;) {
        if (!done[i]) continue;
        ::close(pairs_[i].client);
        ::close(pairs_[i].host);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (fds[1].revents != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int host = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = Address(upstream_);
        if (host < 0 || ::connect(host, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(client);
          if (host >= 0) ::close(host);
          continue;
        }
        pairs_.push_back({client, host, {}, {}, {}, std::nullopt, false});
      }
    }
  }

  std::string path_, upstream_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<Pair> pairs_;  // the serving thread's
  mutable std::mutex mu_;
  std::string holding_, swallowed_;
  std::optional<std::chrono::milliseconds> hold_;
  std::optional<Held> held_;
  std::vector<Passed> passed_;
  std::thread thread_;
};

// The silent motion host and a G-code queue named `name` on its socket, for a services
// module of the test process that sends through it (its options' queue_name). Made once
// the world is: the private world is entered by a process that has no other thread yet,
// and the peer starts one.
struct SilentQueue {
  explicit SilentQueue(const std::string& name) : host(std::make_unique<SilentMotionHost>()) {
    queue = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueue>(name);
    varnod::env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = host->Path();
    queue->Start(0, env);
  }
  // The queue goes first: it must not send to a peer that is gone.
  std::unique_ptr<SilentMotionHost> host;
  std::shared_ptr<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueue> queue;
};

// The heater-state module of a procedure's library, answering through `real` until
// FallSilent; from then on its calls wait on a peer that never answers.
class HeaterStatesFallSilent final : public varnod::modules::gcode_handling::services::HwInteractionApiClient {
 public:
  struct Switch {
    varnod::requests::standin::SilentModule peer;
    std::atomic<bool> silent{false};
  };
  HeaterStatesFallSilent(std::shared_ptr<HwInteractionApiClient> real, std::shared_ptr<Switch> sw)
      : real_(std::move(real)), sw_(std::move(sw)), silent_(sw_->peer.port()) {}
  common::Result<varnod::modules::gcode_handling::services::HeatersData> GetHeatersState() override {
    return Now().GetHeatersState();
  }
  common::Result<Json> GetObjects(const std::vector<std::string>& names) override { return Now().GetObjects(names); }

 private:
  HwInteractionApiClient& Now() { return sw_->silent.load() ? silent_ : *real_; }
  std::shared_ptr<HwInteractionApiClient> real_;
  std::shared_ptr<Switch> sw_;
  varnod::modules::gcode_handling::services::HttpHwInteractionApiClient silent_;
};

// ---- what a failed run leaves -------------------------------------------------------------

// The fans a procedure drives, by the motion host's object names. The radiator fan
// ("heater_fan extruder_fan") is left out: the motion host runs it by itself while its
// nozzle is above 50 °C, so it keeps running while a nozzle a failed run had heated
// cools down, as it must.
inline const std::vector<std::string>& FanObjects() {
  static const std::vector<std::string> fans = {"fan", "fan_generic recirculation", "fan_generic intake"};
  return fans;
}

// The heaters' targets as the server reports them, the fans' speeds at the motion host
// (a fan the printer does not have is left out) and the part-cooling fan's duty at the
// board's pin.
struct HeatAndFan {
  std::map<std::string, double> targets;
  std::map<std::string, double> fans;
  std::optional<double> fan;
};
inline HeatAndFan ReadHeatAndFan(world::PrinterWorld& w) {
  HeatAndFan now;
  const Json heaters = world::Heaters();
  for (const auto& [name, heater] : heaters.items()) now.targets[name] = heater.value("target", -1.0);
  Json objects = Json::object();
  for (const std::string& name : FanObjects()) objects[name] = nullptr;
  const Json reply = world::MotionHost("objects/query", {{"objects", objects}});
  if (reply.contains("result")) {
    const Json& status = reply["result"]["status"];
    for (const std::string& name : FanObjects()) {
      if (status.contains(name) && status[name].contains("speed") && status[name]["speed"].is_number()) {
        now.fans[name] = status[name]["speed"].get<double>();
      }
    }
  }
  if (const auto pin = w.Pin(e2e::maintenance::kPartFan)) now.fan = pin->second;
  return now;
}
inline std::string Text(const HeatAndFan& s) {
  Json j = Json::object();
  for (const auto& [name, target] : s.targets) j[name] = target;
  for (const auto& [name, speed] : s.fans) j[name] = speed;
  j["part-cooling fan pin"] = s.fan ? Json(*s.fan) : Json();
  return j.dump();
}
// The same state: the same heaters and fans, targets to 0.5 °C, speeds and duty to 0.01.
inline bool Same(const HeatAndFan& a, const HeatAndFan& b) {
  const auto near = [](const std::map<std::string, double>& x, const std::map<std::string, double>& y, double by) {
    if (x.size() != y.size()) return false;
    for (const auto& [name, value] : x) {
      const auto other = y.find(name);
      if (other == y.end() || std::fabs(other->second - value) > by) return false;
    }
    return true;
  };
  if (a.fan.has_value() != b.fan.has_value() || (a.fan && std::fabs(*a.fan - *b.fan) > 0.01)) return false;
  return near(a.targets, b.targets, 0.5) && near(a.fans, b.fans, 0.01);
}

// Waits up to `within` until the heaters and the fans are as in `before`; empty when
// they are, else what they were at the deadline.
inline std::string WaitBack(world::PrinterWorld& w, const HeatAndFan& before, std::chrono::milliseconds within = 5s) {
  HeatAndFan now;
  if (WaitFor([&] { return Same(now = ReadHeatAndFan(w), before); }, within)) return "";
  return "before the run " + Text(before) + ", now " + Text(now);
}

// The run currents of the TMC drivers `objects` ("tmc2209 stepper_x") as the motion host
// reports them; a driver it does not report is left out.
inline std::map<std::string, double> DriverCurrents(const std::vector<std::string>& objects) {
  Json query = Json::object();
  for (const std::string& name : objects) query[name] = nullptr;
  const Json reply = world::MotionHost("objects/query", {{"objects", query}});
  std::map<std::string, double> out;
  if (!reply.contains("result")) return out;
  const Json& status = reply["result"]["status"];
  for (const std::string& name : objects) {
    if (status.contains(name) && status[name].contains("run_current") && status[name]["run_current"].is_number()) {
      out[name] = status[name]["run_current"].get<double>();
    }
  }
  return out;
}
// Waits up to `within` until the drivers run at the currents of `before` (to 0.01 A);
// empty when they do, else what they were at the deadline.
inline std::string WaitCurrentsBack(const std::map<std::string, double>& before, std::chrono::milliseconds within = 5s) {
  std::vector<std::string> names;
  for (const auto& [name, current] : before) names.push_back(name);
  std::map<std::string, double> now;
  const auto same = [&] {
    now = DriverCurrents(names);
    if (now.size() != before.size()) return false;
    for (const auto& [name, current] : before) {
      if (std::fabs(now[name] - current) > 0.01) return false;
    }
    return true;
  };
  if (WaitFor(same, within)) return "";
  return "before the run " + Json(before).dump() + ", now " + Json(now).dump();
}

// The failure events (code 0x80960000, source 83) of the server's event log: a run that
// failed.
inline std::vector<Json> FailureEvents() {
  std::vector<Json> out;
  for (const Json& e : world::ServiceEvents()) {
    if (e.value("code", 0u) == varnod::modules::services::kEventServiceFailed) out.push_back(e);
  }
  return out;
}

// The error events (level 2) of the playback (source 80): a print that failed, a
// template print included.
inline std::vector<Json> PrintFailureEvents() {
  const auto [status, body] = world::Call(world::kLogger, "PUT", "/get_events", Json{{"limit", 200}, {"order_dir", "asc"}}.dump());
  std::vector<Json> out;
  if (status != 200 || !body.is_object() || !body["events"].is_array()) return out;
  for (const Json& e : body["events"]) {
    if (e.value("source", 0) == 80 && (e.value("code", 0u) >> 30) == 2) out.push_back(e);
  }
  return out;
}

// Starts the encoder calibration (it takes the G-code queue) and ends it on its first
// page; false, with what went wrong, when it cannot be started or does not end.
inline bool NextStartWorks(varnod::modules::services::ServicesApiClient& client, std::string* why) {
  auto first = client.StartServiceBySpecialID("calibrate_encoder");
  if (!first) {
    *why = "the next start was refused: " + first.error().Message();
    return false;
  }
  const bool ended = WaitFor([&] {
    if (client.GetStatus() == std::uint8_t{1}) return true;
    if (auto change = client.GetCurrentChangeId()) (void)client.SendInteraction("cancel", static_cast<std::int32_t>(*change));
    return client.GetStatus() == std::uint8_t{1};
  }, 60s);
  if (!ended) *why = "the next run did not end on its first page";
  return ended;
}

// Everything a failed run must leave, from the state `before` it and the failure events
// there were then: the heaters and the fans as before within 5 s, one failure event
// more, holding `text`; the server still answering; and the queue free, which
// `next_start` shows by starting a procedure that takes the queue and ending it (false,
// with what went wrong, when it cannot), without a failure of its own.
inline void ExpectCleanFailure(world::PrinterWorld& w, const HeatAndFan& before, std::size_t failures_before,
                               const std::string& text, const std::function<bool(std::string*)>& next_start,
                               const std::string& context = "") {
  EXPECT_EQ(WaitBack(w, before), "") << context;
  std::vector<Json> failures;
  EXPECT_TRUE(WaitFor([&] { return (failures = FailureEvents()).size() == failures_before + 1; }, 10s))
      << failures.size() << " failure events, " << failures_before << " before the run: " << Json(failures).dump()
      << context;
  if (failures.size() > failures_before) {
    EXPECT_NE(failures.back().value("additional_data", "").find(text), std::string::npos)
        << "wanted \"" << text << "\" in " << failures.back().dump() << context;
  }
  EXPECT_FALSE(world::Heaters().empty()) << "the server no longer answers" << context;
  std::string why;
  EXPECT_TRUE(next_start(&why)) << why << context;
  EXPECT_EQ(FailureEvents().size(), failures_before + 1) << "the next run failed as well" << context;
}
inline void ExpectCleanFailure(world::PrinterWorld& w, const HeatAndFan& before, std::size_t failures_before,
                               const std::string& text, varnod::modules::services::ServicesApiClient& client,
                               const std::string& context = "") {
  ExpectCleanFailure(w, before, failures_before, text, [&](std::string* why) { return NextStartWorks(client, why); },
                     context);
}

}  // namespace e2e::faults
