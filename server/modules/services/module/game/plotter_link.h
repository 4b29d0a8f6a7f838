// What the game procedure hands the bed plotter and what it calls on it.
//
// The game puts one Mark on its channel for every new shot the opponent fires at this
// printer (at most one per cell, so the channel's 100 places never fill and the game
// never blocks on a plotter that has stopped reading). The procedure starts the
// plotter right after the peer port is open, reads its status text on every turn of
// the play loop and, once the game has ended and the plotter is idle, or the peer is
// gone, or on its way out, calls Stop, which returns only once the plotter's task has
// ended: the procedure sends no G-code of its own before that.
//
// The plotter itself lives in plotter/ (library server_services_battleship_plotter).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/sync.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::battleship {

inline constexpr int kBoardSize = 10;

// A cell of a 10 x 10 board: X is the column 0..9, Y the row 0..9 (row 0 is labelled 1
// and is the top row as the players see it). Its index on a board is X + 10 * Y.
struct Cell {
  int X = 0;
  int Y = 0;

  bool Valid() const { return X >= 0 && X < kBoardSize && Y >= 0 && Y < kBoardSize; }
  int Index() const { return X + kBoardSize * Y; }
  // The column letter and the row number from 1: А1 .. К10 (Й is skipped).
  std::string String() const {
    static constexpr std::array<const char*, kBoardSize> kLetters = {"А", "Б", "В", "Г", "Д",
                                                                     "Е", "Ж", "З", "И", "К"};
    if (!Valid()) return "?";
    return std::string(kLetters[static_cast<std::size_t>(X)]) + std::to_string(Y + 1);
  }
  bool operator==(const Cell&) const = default;
};

// A shot received on the own field: where, and whether it hit a ship.
struct Mark {
  Cell cell;
  bool Hit = false;
};

inline constexpr std::size_t kMarksCapacity = 100;
using MarkChannel = common::Channel<Mark>;

// The running plotter as the procedure sees it.
class Plotter {
 public:
  virtual ~Plotter() = default;
  // The short status text the game form shows after "Принтер: ".
  virtual std::string Status() const = 0;
  // Whether it has nothing left to draw: the board and every shot received so far are
  // on the bed, or its task has ended (stopped, failed). The heaters of an ended game
  // are given back only then, so its last shot is drawn too.
  virtual bool Idle() const = 0;
  // Stops the plotter (a heating or homing wait returns, the lines not yet sent are
  // dropped) and returns once its task has ended. Called once.
  virtual void Stop() = 0;
};

// Starts the plotter's task on the run's library (which outlives Stop), reading the
// game's channel of received shots.
std::unique_ptr<Plotter> StartBattleshipPlotter(services_base::Library* lib, std::shared_ptr<MarkChannel> marks);

// How the procedure starts its plotter; tests hand in another.
using PlotterStarter =
    std::function<std::unique_ptr<Plotter>(services_base::Library* lib, std::shared_ptr<MarkChannel> marks)>;

}  // namespace varnod::modules::services::battleship
