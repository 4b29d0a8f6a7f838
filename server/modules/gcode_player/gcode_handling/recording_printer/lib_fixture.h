// The interpreter's test fixture: an action library on a recording printer, with an
// in-memory settings store and a clock that moves only when a sleep asks it to.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"

namespace varnod::modules::gcode_handling::recording {

// Objects of one type made one after the other at one address, as an allocator may give
// the next job's library the address of the last one. Each lives until the last holder
// of its pointer lets it go (the memory stays as long); the next is made in its place
// only after that.
template <typename T>
class ReusedSlot {
 public:
  template <typename... Args>
  std::shared_ptr<T> Make(Args&&... args) {
    if (memory_->in_use) std::abort();  // the last one is still held
    T* made = new (memory_->bytes) T(std::forward<Args>(args)...);
    memory_->in_use = true;
    return std::shared_ptr<T>(made, [memory = memory_](T* gone) {
      gone->~T();
      memory->in_use = false;
    });
  }

 private:
  struct Memory {
    alignas(T) std::byte bytes[sizeof(T)];
    bool in_use = false;
  };
  std::shared_ptr<Memory> memory_ = std::make_shared<Memory>();
};

class LibTest : public ::testing::Test {
 protected:
  explicit LibTest(hwdata::Printer model = SimplePrinter(), bool takes_moves = true) : printer_model(std::move(model)) {
    MakeLib(takes_moves);
  }

  void MakeLib(bool takes_moves) {
    printer = std::make_unique<RecordingPrinter>(DefaultState(printer_model));
    lib = NewActionsLibWith(printer_model, printer->Controls(), printer->Services(&store, &clock, takes_moves));
  }
  // A library on the fixture's printer, made in `slot`.
  std::shared_ptr<ActionsLib> LibIn(ReusedSlot<ActionsLib>& slot) {
    std::shared_ptr<ActionsLib> made = slot.Make();
    SetUpActionsLib(*made, printer_model, printer->Controls(), printer->Services(&store, &clock));
    return made;
  }

  // Plays the actions and gives the events they produced.
  std::vector<std::string> Run(ActionsSet actions) {
    printer->ClearEvents();
    last = ToDeQueue(std::move(actions)).Play(lib.get());
    return printer->Events();
  }
  std::vector<std::string> Run(GCodeAction action) { return Run(ActionsSet{std::move(action)}); }
  // Plays the actions as a job's main loop does: a pending pause stops them between two
  // actions, and once it is taken back (as by a resume) the rest plays on. Gives the
  // events; `pauses_taken` counts the stops.
  std::vector<std::string> RunThroughPauses(ActionsSet actions) {
    printer->ClearEvents();
    ActionSetQueue q = ToDeQueue(std::move(actions));
    pauses_taken = 0;
    for (;;) {
      last = q.Play(lib.get());
      if (!last || q.empty() || printer->Controls()->IsPendingCancel()) break;
      ++pauses_taken;
      printer->RequestPause(false);
    }
    return printer->Events();
  }
  // One move line through the movement path.
  std::vector<std::string> Move(std::string_view line) {
    const GCode g = CommandToGcodeForActions(line);
    return Run([this, g] { return lib->PlayMovement(g, g.Command); });
  }

  hwdata::Printer printer_model;
  storage::Storage store;
  common::FakeClock clock{common::FakeClock::WallTime(std::chrono::hours(24 * 365 * 50)), /*auto_advance=*/true};
  std::unique_ptr<RecordingPrinter> printer;
  std::shared_ptr<ActionsLib> lib;
  common::Status last;
  int pauses_taken = 0;
};

using Events = std::vector<std::string>;

// The parts one after the other.
inline Events Concat(std::initializer_list<Events> parts) {
  Events out;
  for (const Events& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The events that start with `prefix`, in order.
inline Events Matching(const Events& events, std::string_view prefix) {
  Events out;
  for (const std::string& e : events) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}
inline std::size_t Count(const Events& events, std::string_view prefix) { return Matching(events, prefix).size(); }

}  // namespace varnod::modules::gcode_handling::recording
