// The window of the two-printer naval game (layout type 7): a header with the game's
// status, the own 10 x 10 board, the opponent's board and the form's action buttons.
// Taps on the boards become interactions "own:C:R" and "enemy:C:R" (column and row 0-9
// from the top left). The window keeps no game state: every form carries both boards as
// text, so each snapshot rebuilds the tree. Render thread only.
#pragma once

#include <string>
#include <string_view>

#include "gui/glimra/layout.h"
#include "gui/glimra/text.h"
#include "gui/screens/service_player/core/rebuilt_window.h"
#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player {

inline constexpr int kBoardSide = 10;
inline constexpr int kBoardCells = kBoardSide * kBoardSide;
// The band of the column letters and row numbers around a board.
inline constexpr double kBoardLegend = 18;
inline constexpr double kOwnCell = 24;
inline constexpr double kEnemyCell = 36;

// How a board character is drawn: the cell's fill and an optional mark.
struct BoardCellLook {
  theme::Color Fill;
  std::string Mark;  // empty: none
  theme::Color MarkColor;
};
BoardCellLook LookOfCell(const theme::Theme& theme, char cell);

// The 100 cells of a board text: its first 100 bytes, the rest water.
std::string BoardCells(const std::string& text);

// "%s:%d:%d" of the board key, the column and the row.
std::string BoardCellID(std::string_view board, int column, int row);

class ServicePlayerBattleship : public RebuiltWindow {
 public:
  ServicePlayerBattleship(Snapshot snapshot, Callbacks callbacks);

 private:
  void build() override;
  glimra::ElementPtr buildHeader();
  glimra::ElementPtr buildField(const std::string& key, double cell, const glimra::TextPreset& preset);
  glimra::ElementPtr buildCell(const std::string& key, int index, char c, bool tappable,
                               const glimra::TextPreset& preset);
  // Button i of the form, pressed: sent when it has an id and is not disabled.
  void pressButton(std::size_t i);
};

WindowPtr NewServicePlayerBattleship(Snapshot snapshot, Callbacks callbacks);

}  // namespace varnod::gui::screens::service_player
