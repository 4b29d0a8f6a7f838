/*
 * Keeps the rules of a 10 by 10 naval board: it builds random fleets, checks drawn ones, answers
 * shots and turns cells and shots into JSON and back. Ships are not stored as objects; a flood
 * fill finds them again in the flat array whenever validity, a sinking or the view is asked for.
 * That works because a valid fleet never touches itself, which random placement ensures by
 * refusing a ship beside a taken cell. Functions that take a cell index expect the caller to have
 * checked its range.
 */
#include "server/modules/services/module/game/board.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace varnod::modules::services::battleship {

namespace {

bool At(const Board& board, int x, int y) { return board[static_cast<std::size_t>(x + kBoardSize * y)]; }

// A uniform number in 0..n-1 (n is at most 10, so the bias of the modulo is nil).
int Uniform(const RandomSource& random, int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); }

// Picks a direction, then a start from which all n cells fit. For n = 4 along a row, x comes from
// 0..6, so the last cell is at most 9.
std::vector<Cell> RandomShip(const RandomSource& random, int n) {
  std::vector<Cell> cells;
  if (Uniform(random, 2) == 0) {
    const int x = Uniform(random, kBoardSize);
    const int y = Uniform(random, kBoardSize - n + 1);
    for (int i = 0; i < n; ++i) cells.push_back({x, y + i});
  } else {
    const int x = Uniform(random, kBoardSize - n + 1);
    const int y = Uniform(random, kBoardSize);
    for (int i = 0; i < n; ++i) cells.push_back({x + i, y});
  }
  return cells;
}

// No cell of the ship nor any of its neighbours is taken.
bool Free(const Board& board, const std::vector<Cell>& ship) {
  for (const Cell& c : ship) {
    for (int y = c.Y - 1; y <= c.Y + 1; ++y) {
      for (int x = c.X - 1; x <= c.X + 1; ++x) {
        // The range check must come before At: x = -1, y = 1 would read index 9, the far end of
        // the row above.
        if (Cell{x, y}.Valid() && At(board, x, y)) return false;
      }
    }
  }
  return true;
}

}  // namespace

RandomSource ProcessRandom() {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  // Engine and mutex are static, so every copy of the returned function draws from one sequence,
  // one thread at a time.
  return [] {
    std::lock_guard lock(mu);
    return engine();
  };
}

std::vector<std::vector<Cell>> Ships(const Board& board) {
  std::vector<std::vector<Cell>> groups;
  Board visited{};
  for (int i = 0; i < kCells; ++i) {
    if (!board[static_cast<std::size_t>(i)] || visited[static_cast<std::size_t>(i)]) continue;
    std::vector<Cell> group;
    std::vector<Cell> stack = {{i % kBoardSize, i / kBoardSize}};
    visited[static_cast<std::size_t>(i)] = true;
    while (!stack.empty()) {
      const Cell c = stack.back();
      stack.pop_back();
      group.push_back(c);
      for (int y = c.Y - 1; y <= c.Y + 1; ++y) {
        for (int x = c.X - 1; x <= c.X + 1; ++x) {
          const Cell n{x, y};
          if (!n.Valid() || !At(board, x, y) || visited[static_cast<std::size_t>(n.Index())]) continue;
          // Marked when pushed, not when popped; otherwise a cell with several ship neighbours
          // would enter the group more than once.
          visited[static_cast<std::size_t>(n.Index())] = true;
          stack.push_back(n);
        }
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

bool Valid(const Board& board) {
  std::vector<int> sizes;
  for (const auto& group : Ships(board)) {
    int min_x = kBoardSize, max_x = -1, min_y = kBoardSize, max_y = -1;
    for (const Cell& c : group) {
      min_x = std::min(min_x, c.X);
      max_x = std::max(max_x, c.X);
      min_y = std::min(min_y, c.Y);
      max_y = std::max(max_y, c.Y);
    }
    const bool straight = min_x == max_x || min_y == max_y;
    // Area of the bounding box. A straight four gives 4 * 1 = 4, its own size; an L of three gives
    // 2 * 2 = 4 against 3.
    const int span = (max_x - min_x + 1) * (max_y - min_y + 1);
    if (!straight || span != static_cast<int>(group.size())) return false;
    sizes.push_back(static_cast<int>(group.size()));
  }
  std::vector<int> fleet(kFleet.begin(), kFleet.end());
  // Groups come in scan order, the fleet in placing order; sorted, they compare as plain counts
  // per length.
  std::sort(sizes.begin(), sizes.end());
  std::sort(fleet.begin(), fleet.end());
  return sizes == fleet;
}

std::optional<Board> TryRandomBoard(const RandomSource& random) {
  Board board{};
  for (const int n : kFleet) {
    bool placed = false;
    for (int attempt = 0; attempt < 100 && !placed; ++attempt) {
      const std::vector<Cell> ship = RandomShip(random, n);
      if (!Free(board, ship)) continue;
      for (const Cell& c : ship) board[static_cast<std::size_t>(c.Index())] = true;
      placed = true;
    }
    // Earlier ships are not moved to make room; the whole board is dropped and RandomBoard starts
    // anew. It therefore needs a source that varies.
    if (!placed) return std::nullopt;
  }
  return board;
}

Board RandomBoard(const RandomSource& random) {
  for (;;) {
    if (auto board = TryRandomBoard(random)) return *board;
  }
}

common::Json CellToJson(const Cell& cell) { return common::Json{{"x", cell.X}, {"y", cell.Y}}; }

std::optional<Cell> CellFromJson(const common::Json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto x = j.find("x");
  const auto y = j.find("y");
  if (x == j.end() || y == j.end() || !x->is_number_integer() || !y->is_number_integer()) return std::nullopt;
  // Far-off numbers stay out of range instead of wrapping into it.
  const auto clamp = [](const common::Json& v) {
    // Unsigned values have their own branch because one above the signed 64-bit maximum would turn
    // negative when read as signed.
    if (v.is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1000));
    return static_cast<int>(std::clamp<std::int64_t>(v.get<std::int64_t>(), -1000, 1000));
  };
  return Cell{clamp(*x), clamp(*y)};
}

common::Json ShotToJson(const Shot& shot) {
  common::Json j = {{"result", shot.Result}};
  if (!shot.Ship.empty()) {
    common::Json ship = common::Json::array();
    for (const Cell& c : shot.Ship) ship.push_back(CellToJson(c));
    j["ship"] = std::move(ship);
  }
  j["game_over"] = shot.GameOver;
  return j;
}

// A missing field keeps its default, while a field of the wrong type rejects the whole shot. Ship
// cells may lie outside the board, so users must check them.
std::optional<Shot> ShotFromJson(const common::Json& j) {
  if (!j.is_object()) return std::nullopt;
  Shot shot;
  if (const auto r = j.find("result"); r != j.end()) {
    if (!r->is_string()) return std::nullopt;
    shot.Result = r->get<std::string>();
  }
  if (const auto s = j.find("ship"); s != j.end() && !s->is_null()) {
    if (!s->is_array()) return std::nullopt;
    for (const auto& c : *s) {
      auto cell = CellFromJson(c);
      if (!cell) return std::nullopt;
      shot.Ship.push_back(*cell);
    }
  }
  if (const auto g = j.find("game_over"); g != j.end()) {
    if (!g->is_boolean()) return std::nullopt;
    shot.GameOver = g->get<bool>();
  }
  return shot;
}

// The cell must be valid. It is marked before anything is judged, so this very shot counts towards
// sinking and the end. Repeating a hit after its ship went down answers "sunk".
Shot Field::Shoot(const Cell& cell) {
  Shots[static_cast<std::size_t>(cell.Index())] = true;
  if (!Ships[static_cast<std::size_t>(cell.Index())]) return Shot{kMiss, {}, false};
  Shot shot{kHit, {}, true};
  for (int i = 0; i < kCells; ++i) {
    if (Ships[static_cast<std::size_t>(i)] && !Shots[static_cast<std::size_t>(i)]) shot.GameOver = false;
  }
  // The namespace is spelled out because the member Ships hides the function.
  for (const auto& group : battleship::Ships(Ships)) {
    if (std::find(group.begin(), group.end(), cell) == group.end()) continue;
    const bool sunk = std::all_of(group.begin(), group.end(),
                                  [&](const Cell& c) { return Shots[static_cast<std::size_t>(c.Index())]; });
    if (sunk) {
      shot.Result = kSunk;
      shot.Ship = group;
    }
    break;
  }
  return shot;
}

std::string Field::View() const {
  std::string view(kCells, '.');
  for (std::size_t i = 0; i < static_cast<std::size_t>(kCells); ++i) {
    if (Ships[i]) {
      view[i] = Shots[i] ? 'x' : 'S';
    } else if (Shots[i]) {
      view[i] = 'o';
    }
  }
  // Runs after the first pass, since it overwrites the "x" of ships that are wholly shot.
  for (const auto& group : battleship::Ships(Ships)) {
    if (std::all_of(group.begin(), group.end(), [&](const Cell& c) { return Shots[static_cast<std::size_t>(c.Index())]; })) {
      for (const Cell& c : group) view[static_cast<std::size_t>(c.Index())] = '#';
    }
  }
  return view;
}

}  // namespace varnod::modules::services::battleship
