// The bodies of the peer's calls as this printer's peer server reads them: the first
// byte picks the call (even: ready, odd: shot), the rest is the body. A token read back
// writes and reads the same; a shot that reads lands on the board, and its answer, on a
// field with a whole fleet and the input's earlier shots, is one the shooter reads back
// unchanged and that says only what the field holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/modules/services/module/game/board.h"
#include "server/modules/services/module/game/game.h"

namespace {

using namespace varnod::modules::services::battleship;

void Check(bool holds) {
  if (!holds) std::abort();
}

// A valid fleet: the ships along the even rows.
Board Fleet() {
  Board b{};
  const auto row = [&](int y, int x, int n) {
    for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(x + i + 10 * y)] = true;
  };
  row(0, 0, 4), row(0, 5, 3), row(2, 0, 3), row(2, 4, 2), row(2, 7, 2), row(4, 0, 2);
  row(4, 3, 1), row(4, 5, 1), row(4, 7, 1), row(4, 9, 1);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (const auto token = ReadyTokenFromBody(body)) {
      const std::string again = common::JsonMarshal(common::Json{{"ready", true}, {"token", *token}}).value();
      Check(ReadyTokenFromBody(again) == token);
    }
    return 0;
  }
  const auto cell = ShotCellFromBody(body);
  if (!cell) return 0;
  Check(cell->Valid());
  Field field;
  field.Ships = Fleet();
  // The input's bytes before the body stand for shots fired earlier.
  for (const std::uint8_t b : body.substr(0, std::min<std::size_t>(body.size(), 64))) {
    field.Shoot(Cell{b % 10, (b / 10) % 10});
  }
  const Shot shot = field.Shoot(*cell);
  const bool ship = field.Ships[static_cast<std::size_t>(cell->Index())];
  Check(shot.Result == (ship ? (shot.Ship.empty() ? kHit : kSunk) : kMiss));
  for (const Cell& c : shot.Ship) Check(c.Valid() && field.Ships[static_cast<std::size_t>(c.Index())]);
  const std::string view = field.View();
  Check(view.size() == static_cast<std::size_t>(kCells));
  Check(shot.GameOver == (std::count(view.begin(), view.end(), 'S') == 0));
  const auto read = ShotFromJson(ShotToJson(shot));
  Check(read && *read == shot);
  return 0;
}
