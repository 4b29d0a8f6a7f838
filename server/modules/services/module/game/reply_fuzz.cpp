// The replies of the other printer as this side reads them: the input is the whole of
// what the peer sent on the connection. What is read never exceeds the caps, and a
// shot's answer entered on the view of the opponent's board leaves it a board: 100
// cells, each one of the view's marks, the shot cell no longer unknown.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/modules/services/module/game/board.h"
#include "server/modules/services/module/game/game.h"
#include "server/modules/services/module/game/peer_client.h"

namespace {

using namespace varnod::modules::services::battleship;

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto reply = ParsePeerReply(bytes);
  if (!reply) return 0;
  Check(reply->body.size() <= kPeerReplyLimit);
  Check(reply->body.size() <= size);
  if (reply->status != 200) return 0;
  const common::Json j = common::Json::parse(reply->body, nullptr, false);
  if (j.is_discarded()) return 0;
  (void)ReadReadyReply(j);
  const auto shot = ShotFromJson(j);
  if (!shot) return 0;
  const auto again = ShotFromJson(ShotToJson(*shot));
  Check(again && *again == *shot);
  // The view as a game in its middle has it: some of each mark.
  std::string enemy(static_cast<std::size_t>(kCells), '.');
  for (std::size_t i = 0; i < enemy.size(); i += 7) enemy[i] = "ox-#"[i % 4];
  const Cell cell{static_cast<int>(size % 10), static_cast<int>((size / 10) % 10)};
  const bool known = enemy[static_cast<std::size_t>(cell.Index())] != '.';
  ApplyShot(enemy, cell, *shot);
  Check(enemy.size() == static_cast<std::size_t>(kCells));
  Check(enemy.find_first_not_of(".ox-#") == std::string::npos);
  const bool answered = shot->Result == kHit || shot->Result == kMiss || shot->Result == kSunk;
  if (answered || known) Check(enemy[static_cast<std::size_t>(cell.Index())] != '.');
  return 0;
}
