// Two printers on one network, each in a private world of its own, for the two-printer
// game's end-to-end test and benchmark.
//
// The test process enters one user, mount and network namespace (the private world of
// world.h, with its own root); each printer then runs in a forked child with network
// and mount namespaces of its own inside it: its own /tmp, /storage, board directory and
// writable /usr, so the real server, the real zelto and the simulated board of each use
// the fixed ports and paths without meeting the other's. A virtual Ethernet pair joins
// the two network namespaces: side i has the address 10.77.0.(i + 1) on the interface
// "game<i>". The services module runs in each child (as in printer_world.h) with the
// game procedure at its place in the hidden group, on a printer model whose bed is
// scaled down so the board draws in about a minute and a half.
//
// The test process reaches a side's network by switching one thread into that side's
// namespace for a call (InNet), and its files through /proc/<pid>/root.
//
// A side may also run the touchscreen: a private Xvfb and `varnod --gui` with its test
// hook on a free port, both started by the side's child in its namespaces, so the GUI
// reaches that side's server as on the printer.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/core/hwdata/printer.h"

namespace e2e::game {

// The address of side `index` (0 or 1) on the pair.
std::string SideAddress(int index);
// A third address on side 1's interface: calls from it come from another host.
inline constexpr char kThirdAddress[] = "10.77.0.3";

// The printer model of both sides: type 14 with the plain probe and one Z motor (see
// printer_world.h), on a 120 x 120 mm bed.
varnod::hwdata::Printer GamePrinter();

class Side {
 public:
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  ~Side();

  pid_t Pid() const { return pid_; }
  int Index() const { return index_; }
  // `path` of the side's own files, as the test process reaches it.
  std::string Path(const std::string& path) const;
  // Runs `call` on this thread inside the side's network namespace.
  template <typename F>
  auto InNet(F call) const {
    Enter();
    struct Back {
      const Side* s;
      ~Back() { s->Leave(); }
    } back{this};
    return call();
  }
  // Every command the side's simulated board has accepted so far.
  std::vector<std::string> BoardRecord() const;
  // The port of the GUI's test hook in the side's network; 0 when the side has no GUI.
  int GuiPort() const { return gui_port_; }
  // The GUI's log, as far as it has been written.
  std::string GuiLog() const;

 private:
  friend class Pair;
  Side() = default;
  void Enter() const;
  void Leave() const;

  int index_ = 0;
  pid_t pid_ = -1;
  int control_ = -1;  // the child's end of life: it stops its world when this closes
  int netns_ = -1;
  int own_netns_ = -1;
  int gui_port_ = 0;
};

class Pair {
 public:
  // Enters the private world (once per process) and starts both sides; false with the
  // reason when the kernel refuses a namespace (the test then skips).
  static bool Available(std::string* why);
  // Starts `count` printers (1 or 2) and joins two, side `gui_side` (when 0 or 1) with
  // the touchscreen; side 0's motion host takes its configuration from `side0_config`
  // when given (one that adds to the services world's, for a test that injects a fault
  // there). The error carries what a side reported.
  static common::Result<std::unique_ptr<Pair>> Start(int count = 2, int gui_side = -1,
                                                     std::string (*side0_config)(int board_port) = nullptr);
  ~Pair();

  Side& operator[](int i) { return *sides_[static_cast<std::size_t>(i)]; }

 private:
  Pair() = default;
  std::vector<std::unique_ptr<Side>> sides_;
};

// A directory of the test's output that stays writable inside the private world: opened
// before the world is entered. -1 when it cannot be opened.
int OutputDirectory();
// Writes `bytes` as `name` into the output directory; false when it cannot.
bool WriteOutput(const std::string& name, const std::string& bytes);

}  // namespace e2e::game
