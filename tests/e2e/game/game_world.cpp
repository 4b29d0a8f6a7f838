/*
 * Forks one child process per simulated printer, gives each its own mount and network namespaces,
 * and joins the networks by a virtual Ethernet pair. Pair::Start and SideMain talk in lines over a
 * socket pair: the child reports "ns" once its namespaces exist, the parent makes the link and
 * answers "go", and the child sends "ready" or an error. Afterwards Side reaches into the child
 * through /proc and setns, and closing the socket is what ends it. Pair::Available has to come
 * first, since it enters the world and makes the directories that the children mount over.
 */
#include "tests/e2e/game/game_world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "gui/glimra/testing/xvfb.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/services/module/game/battleship.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/gallery/gallery_process.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/services/printer_world.h"

namespace e2e::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;

// Directories of the world's root that each side covers with a tmpfs of its own.
constexpr const char* kPrivateDirs[] = {"/tmp", "/storage", "/e2e-board", "/e2e-usr"};

// A failure to make the directory shows up as a failed open: the descriptor is then -1, and
// WriteOutput returns false.
int OpenOutput() {
  std::error_code ec;
  fs::create_directories(E2E_GAME_OUTPUT_DIR, ec);
  return ::open(E2E_GAME_OUTPUT_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
// Opened when the program loads, before any test enters the world.
const int g_output = OpenOutput();

// A write may take only part of the bytes, so it goes on from where the last one stopped. An empty
// text succeeds without a write.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line from `fd`, waiting at most `within`; empty at the end or on time-out.
std::string ReadLine(int fd, std::chrono::milliseconds within) {
  // One deadline holds for the whole line, so bytes that trickle in do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    // Read byte by byte because nothing is buffered between calls: a larger read could swallow the
    // start of the next line.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

bool Ioctl(int s, unsigned long request, ifreq* r, const std::string& what, std::string* why) {
  if (::ioctl(s, request, r) == 0) return true;
  *why = what + ": " + std::strerror(errno);
  return false;
}

// Brings `name` up with `address`/24, or, for a label ("game1:1"), adds the address.
bool SetAddress(const std::string& name, const std::string& address, std::string* why) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq r{};
  // The last byte of the zeroed name stays untouched, so a name that is too long is cut but still
  // terminated.
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
  // The address goes first because the netmask is set on an address that exists. Until then the
  // kernel uses the default mask of the address class, /8 for one beginning with 10.
  bool ok = Ioctl(s, SIOCSIFADDR, &r, "address of " + name, why);
  if (ok && !address.empty()) {
    ifreq mask{};
    std::strncpy(mask.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* m = reinterpret_cast<sockaddr_in*>(&mask.ifr_netmask);
    m->sin_family = AF_INET;
    ::inet_pton(AF_INET, "255.255.255.0", &m->sin_addr);
    ok = Ioctl(s, SIOCSIFNETMASK, &mask, "netmask of " + name, why);
  }
  ::close(s);
  return ok;
}

bool Up(const std::string& name, std::string* why) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The current flags are read first, so that setting them adds "up" and "running" without
  // clearing the others.
  bool ok = Ioctl(s, SIOCGIFFLAGS, &r, "flags of " + name, why);
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && Ioctl(s, SIOCSIFFLAGS, &r, "up " + name, why);
  ::close(s);
  return ok;
}

// A material that the small nozzle plant reaches quickly: nozzle 1 at 200 °C. The bed
// stays cold (a bed temperature of 0 is not heated): the world's bed plant is for the
// sensor only and heats slower than the motion host's heater check allows.
varnod::modules::material_profiles::Profile GameMaterial() {
  varnod::modules::material_profiles::Profile p;
  p.Name = "PLA";
  p.ExtruderTemp = p.FlExtruderTemp = 200;
  p.TableTemp = p.FlTableTemp = 0;
  p.ExtractMaterialTemp = 180;
  p.IdleTemp = 150;
  p.FlowMultiplier = 100;
  return p;
}

// Where the side's GUI keeps its log.
constexpr char kGuiTmp[] = "/tmp/gui";

// The child's whole life: its namespaces, its printer and its services module (and the
// GUI when `with_gui`), until the test process closes `control`.
[[noreturn]] void SideMain(int index, int control, bool with_gui, std::string (*config)(int board_port)) {
  // The parent reads the reply as one line, so line breaks in the reason become '|'. The child
  // leaves with _exit because it is a forked copy of the test process, whose exit handlers must
  // not run here too.
  auto fail = [control](std::string why) {
    std::replace(why.begin(), why.end(), '\n', '|');
    (void)WriteAll(control, "error: " + why + "\n");
    ::_exit(1);
  };
  // What the printer's programs leave behind comes to this process, which ends them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) fail(std::string("unshare: ") + std::strerror(errno));
  for (const char* dir : kPrivateDirs) {
    if (::mount("none", dir, "tmpfs", 0, "mode=1777") != 0) fail(std::string("tmpfs on ") + dir + ": " + std::strerror(errno));
  }
  // Sent only after the unshare: the parent opens this process's network namespace on reading it,
  // and any earlier would get the one it shares with the parent.
  if (!WriteAll(control, "ns\n")) ::_exit(1);
  if (ReadLine(control, 60s) != "go") ::_exit(1);

  std::string why;
  const std::string own = "game" + std::to_string(index);
  // Runs after "go", when the game interface exists. The chain stops at the first failure, whose
  // reason is in `why`. Side 1 also carries the third address, from which a test can call side 0
  // as a stranger.
  if (!Up("lo", &why) || !AddLoopbackAddress("lo:1", kOwnAddress, &why) || !SetAddress(own, SideAddress(index), &why) ||
      !Up(own, &why) || (index == 1 && !SetAddress(own + ":1", kThirdAddress, &why))) {
    fail(why);
  }
  if (!InstallMotionHost(WorldProgram(ZELTO_PATH), services::kPrinterConfig, &why)) fail(why);
  for (std::uint8_t tool = 0; tool < 2; ++tool) {
    varnod::modules::material_profiles::cacher::MaterialCache().NotifyChanged(tool, GameMaterial());
  }

  services::PrinterWorld world;
  if (auto started = config ? world.Start("gain=250 tau=4 dead=0.2", config) : world.Start(); !started) {
    fail(started.error().Message());
  }
  svc::ServicesModuleOptions options;
  options.queue_name = services::kQueueName;
  svc::battleship::BattleshipOptions game;
  game.plotter = svc::battleship::StartBattleshipPlotter;
  options.extra.push_back({svc::kGroupHidden, 5, std::make_shared<svc::battleship::Battleship>(std::move(game))});
  auto module = std::make_shared<svc::ServicesModule>(std::move(options));
  varnod::env::Environment env;
  env.Printer = GamePrinter();
  module->Start(services::kServicesPort, env);

  std::unique_ptr<varnod::gui::glimra::testing::Xvfb> xvfb;
  std::unique_ptr<gallery_e2e::Process> gui;
  std::string ready = "ready";
  if (with_gui) {
    auto x = varnod::gui::glimra::testing::Xvfb::Start();
    if (!x) fail(x.error().Message());
    xvfb = std::move(*x);
    std::error_code ec;
    fs::create_directories(kGuiTmp, ec);
    // Port 0 lets the system pick a free port, so the number has to be read from the GUI's own
    // output and passed on in the "ready" line.
    gui = std::make_unique<gallery_e2e::Process>(std::vector<std::string>{VarnodPath(), "--gui", "--autotest_port=0"},
                                                 std::vector<std::string>{std::string("TMPDIR=") + kGuiTmp});
    const auto port = gui->WaitLine("autotest listening on 127.0.0.1:", 60s);
    if (!port) fail("the GUI opened no test hook: " + gui->All());
    ready += " gui=" + *port;
  }
  if (!WriteAll(control, ready + "\n")) ::_exit(1);

  // Until the test process closes its end.
  for (char c = 0;;) {
    // The parent writes nothing after "go", so this blocks until its end closes and read returns
    // 0. Only an interrupted read is repeated.
    if (::read(control, &c, 1) < 0 && errno == EINTR) continue;
    break;
  }
  // Users go before what they use: the GUI before its display, the services module before the
  // printer it talks to.
  gui.reset();
  xvfb.reset();
  module.reset();
  world.Stop();
  ::_exit(0);
}

// The exit status of the program, or -1 when it did not start, did not end within the 30 given to
// WaitExit, or was ended by a signal.
int Spawned(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv);
  if (pid <= 0) return -1;
  const int status = WaitExit(pid, 30);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string SideAddress(int index) { return "10.77.0." + std::to_string(index + 1); }

// The 120 by 120 bed is also what the game test passes to BedLayout::ForBed and DrawnBed; a change
// here has to be made there too.
varnod::hwdata::Printer GamePrinter() {
  varnod::hwdata::Printer p = services::ProbedType14();
  p.PrintVolume.MaxX = 120;
  p.PrintVolume.MaxY = 120;
  return p;
}

int OutputDirectory() { return g_output; }

bool WriteOutput(const std::string& name, const std::string& bytes) {
  if (g_output < 0) return false;
  const int fd = ::openat(g_output, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, bytes);
  ::close(fd);
  return ok;
}

// Resolves through the child's own root, so "/tmp" means the tmpfs that the child mounted, not the
// caller's. It works only while the child is alive.
std::string Side::Path(const std::string& path) const { return "/proc/" + std::to_string(pid_) + "/root" + path; }

// setns moves the calling thread alone. A socket made before Leave stays in the side's network
// afterwards. A failure aborts, since later calls would run in the wrong network.
void Side::Enter() const {
  if (::setns(netns_, CLONE_NEWNET) != 0) std::abort();
}
void Side::Leave() const {
  if (::setns(own_netns_, CLONE_NEWNET) != 0) std::abort();
}

std::string Side::GuiLog() const { return ReadFile(Path(std::string(kGuiTmp) + "/drav-gui.log")); }

// Reads the files anew at each call, so a caller can watch the record grow. A directory that
// cannot be opened gives an empty record instead of an exception.
std::vector<std::string> Side::BoardRecord() const {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Path("/tmp"), ec)) {
    if (!entry.path().filename().string().starts_with("sim_board_record")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// Closing the control socket tells the child to shut down, so it comes before the wait; SIGKILL is
// for a child that has not ended by then.
Side::~Side() {
  if (control_ >= 0) ::close(control_);
  if (pid_ > 0 && WaitExit(pid_, 60) < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (netns_ >= 0) ::close(netns_);
  if (own_netns_ >= 0) ::close(own_netns_);
}

// The world is entered once per process; later calls return the remembered answer and reason.
bool Pair::Available(std::string* why) {
  static bool done = false, entered = false;
  static std::string reason;
  if (!done) {
    done = true;
    entered = EnterPrivateWorld(&reason, {ZELTO_PATH, SIM_MCU_PATH});
    if (entered) {
      for (const char* dir : kPrivateDirs) {
        std::error_code ec;
        fs::create_directories(dir, ec);
      }
    }
  }
  *why = reason;
  return entered;
}

common::Result<std::unique_ptr<Pair>> Pair::Start(int count, int gui_side, std::string (*side0_config)(int board_port)) {
  // Held from the start so that any early return destroys it, which ends the sides already
  // started.
  std::unique_ptr<Pair> pair(new Pair());
  for (int i = 0; i < count; ++i) {
    int fds[2];
    // Close-on-exec keeps the ends out of the programs started later; a copy held there would hide
    // the closing from the other side.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return common::Fail(common::Error("socketpair"));
    const pid_t pid = ::fork();
    if (pid < 0) return common::Fail(common::Error("fork"));
    if (pid == 0) {
      // The other sides' ends stay with the test process only: a side ends when the
      // test process closes its end, which another child holding a copy would prevent.
      ::close(fds[0]);
      for (const auto& other : pair->sides_) ::close(other->control_);
      SideMain(i, fds[1], i == gui_side, i == 0 ? side0_config : nullptr);
    }
    ::close(fds[1]);
    auto side = std::unique_ptr<Side>(new Side());
    side->index_ = i;
    side->pid_ = pid;
    side->control_ = fds[0];
    // The caller's own namespace, kept for Leave to return to.
    side->own_netns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string first = ReadLine(side->control_, 60s);
    pair->sides_.push_back(std::move(side));
    if (first != "ns") return common::Fail(common::Error("side " + std::to_string(i) + ": " + first));
    pair->sides_.back()->netns_ = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  }
  // One printer alone gets both ends of the pair.
  const std::string a = std::to_string(pair->sides_[0]->pid_), b = std::to_string(pair->sides_.back()->pid_);
  // The pids name the namespaces that receive the two ends. With a count of 1, front and back are
  // the same side, so a equals b.
  if (Spawned({"/usr/sbin/ip", "link", "add", "game0", "netns", a, "type", "veth", "peer", "name", "game1", "netns", b}) != 0) {
    return common::Fail(common::Error("cannot make the virtual Ethernet pair with /usr/sbin/ip"));
  }
  // All sides get their "go" before the first answer is awaited, so the printers start side by
  // side.
  for (auto& side : pair->sides_) {
    if (!WriteAll(side->control_, "go\n")) return common::Fail(common::Error("a side ended before its start"));
  }
  for (auto& side : pair->sides_) {
    const std::string answer = ReadLine(side->control_, 300s);
    constexpr std::string_view kGuiPort = "ready gui=";
    if (answer.starts_with(kGuiPort)) {
      // The prefix is 10 characters long, so "ready gui=41234" is parsed from position 10 and
      // gives 41234.
      side->gui_port_ = std::atoi(answer.c_str() + kGuiPort.size());
      continue;
    }
    if (answer != "ready") {
      return common::Fail(common::Error("side " + std::to_string(side->index_) + ": " +
                                        (answer.empty() ? std::string("no answer") : answer)));
    }
  }
  return pair;
}

Pair::~Pair() {
  // The sides go first, so that each can shut down by itself before the leftovers are killed.
  sides_.clear();
  // Whatever a side that had to be killed left behind came to this process.
  KillAllBut({});
}

}  // namespace e2e::game
