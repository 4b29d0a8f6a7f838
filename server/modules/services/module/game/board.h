// The board of the two-printer naval game and its rules: the fleet, which boards are
// valid, random fleets and the shots at the own field.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/modules/services/module/game/plotter_link.h"

namespace varnod::modules::services::battleship {

inline constexpr int kCells = kBoardSize * kBoardSize;

// The ship lengths, in the order a random fleet places them.
inline constexpr std::array<int, 10> kFleet = {4, 3, 3, 2, 2, 2, 1, 1, 1, 1};

// True where a cell holds a ship (or was shot, for a field's shots); index X + 10 * Y.
using Board = std::array<bool, kCells>;

// Uniform 64-bit numbers; the process's own source unless a caller hands in another.
using RandomSource = std::function<std::uint64_t()>;
RandomSource ProcessRandom();

// The ships as groups of cells: cells that touch, also at a corner, are one group.
std::vector<std::vector<Cell>> Ships(const Board& board);
// Every group straight and without gaps, and the group sizes exactly the fleet's.
bool Valid(const Board& board);
// One try at a random valid fleet: null when a ship found no place in 100 attempts.
std::optional<Board> TryRandomBoard(const RandomSource& random);
// Tries until one succeeds.
Board RandomBoard(const RandomSource& random);

inline constexpr char kMiss[] = "miss";
inline constexpr char kHit[] = "hit";
inline constexpr char kSunk[] = "sunk";

// The answer to a shot.
struct Shot {
  std::string Result;
  std::vector<Cell> Ship;  // the cells of the ship just sunk
  bool GameOver = false;
  bool operator==(const Shot&) const = default;
};

// {"result", "ship" (left out when empty), "game_over"}.
common::Json ShotToJson(const Shot& shot);
// Null when the value is not a shot's shape.
std::optional<Shot> ShotFromJson(const common::Json& j);
common::Json CellToJson(const Cell& cell);
// Null unless an object with integer "x" and "y" (the range is not checked).
std::optional<Cell> CellFromJson(const common::Json& j);

// The own side: the ships and where the opponent has fired.
struct Field {
  Board Ships{};
  Board Shots{};

  Shot Shoot(const Cell& cell);
  // Per cell: "S" a ship not shot, "x" a ship cell shot, "o" water shot, "." water;
  // every cell of a ship shot all over is "#".
  std::string View() const;
};

}  // namespace varnod::modules::services::battleship
