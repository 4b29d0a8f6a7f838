/*
 * Draws two boards from text in the widget data and reports taps as button presses. build() joins
 * the header, both fields and the row of remaining buttons; buildField() brings a board text to a
 * fixed length and hands it to buildCell() character by character. That character decides both the
 * look of a cell and, together with the board's tap flag, whether it reacts. A tap changes nothing
 * on screen by itself: it only reaches OnButtonPress, and the boards change with the next
 * snapshot.
 */
#include "gui/screens/service_player/windows_tools/battleship.h"

#include <array>

#include "common/format.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/button.h"
#include "gui/glimra/separator.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/screens/service_player/core/elements.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::screens::service_player {

namespace g = glimra;
namespace text = widgets::text;
namespace buttons = widgets::buttons;

namespace {

// А to И, then К: the letter Й is not used to name a column.
constexpr std::array<const char*, kBoardSide> kColumnLetters = {"А", "Б", "В", "Г", "Д", "Е", "Ж", "З", "И", "К"};

g::ElementPtr Empty() { return g::NewSeparator({}, {}); }

std::shared_ptr<g::Text> LegendText(const std::string& value, const theme::Theme& theme) {
  return text::NewText(value, text::SubscrInputTextName(), theme.Light, g::AlignCenter, g::AlignMiddle,
                       g::TextFitEllipsis);
}

// A missing key or a value of another type, such as 1 or "true", counts as not set, so a board
// takes no taps unless the form asks for them with a real boolean.
bool FlagSet(const WidgetDataMap& data, std::string_view key) {
  const common::Json* v = WidgetValue(data, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

// '#' is a sunk ship, '-' the water next to it, 'S' a ship afloat, 'o' a miss and 'x' a hit on a
// ship still afloat. Other characters get the look of water, but only the look: buildCell() tests
// the raw character, so a 'Q' is drawn as water and takes no taps.
BoardCellLook LookOfCell(const theme::Theme& theme, char cell) {
  switch (cell) {
    case '#':
      return {theme.Dark, "×", theme.CounterA};
    case '-':
      return {theme.Counter, "•", theme.Basic};
    case 'S':
      return {theme.Accent, "", {}};
    case 'o':
      return {theme.Counter, "•", theme.White};
    case 'x':
      return {theme.CounterA, "×", theme.Darkness};
    default:
      return {theme.Counter, "", {}};
  }
}

// The result has kBoardCells characters whatever the input, which lets buildField() index it
// without a length check. "SSS" gives three ships and 97 cells of water.
std::string BoardCells(const std::string& text) {
  std::string cells(kBoardCells, '.');
  for (std::size_t i = 0; i < cells.size() && i < text.size(); ++i) cells[i] = text[i];
  return cells;
}

std::string BoardCellID(std::string_view board, int column, int row) {
  return common::Sprintf("%s:%d:%d", std::string(board), column, row);
}

ServicePlayerBattleship::ServicePlayerBattleship(Snapshot snapshot, Callbacks callbacks)
    : RebuiltWindow(std::move(snapshot), std::move(callbacks)) {
  build();
}

void ServicePlayerBattleship::pressButton(std::size_t i) {
  if (!callbacks_.OnButtonPress || i >= snapshot_.Buttons.size()) return;
  // A copy, so that the button stays valid if the callback replaces snapshot_ while it runs.
  const Button b = snapshot_.Buttons[i];
  if (b.id.empty() || b.disabled) return;
  callbacks_.OnButtonPress(b);
}

void ServicePlayerBattleship::build() {
  g::ElementPtr bottom = Empty();
  if (snapshot_.Buttons.size() >= 2) {
    // Button 0 is the back arrow in the header, so the row starts at button 1. The row hands over
    // the button itself and not an index, which is why its lambda repeats the checks of
    // pressButton().
    const std::vector<Button> rest(snapshot_.Buttons.begin() + 1, snapshot_.Buttons.end());
    bottom = BuildButtonsRow(
        theme_, rest,
        [this](const Button& b) {
          if (callbacks_.OnButtonPress && !b.id.empty() && !b.disabled) callbacks_.OnButtonPress(b);
        },
        false);
  }
  // The fixed rows take 72 + 8 + 8 + 56 = 144 px; the own field gets the remaining height and
  // centres its board there.
  auto left = g::NewGridLayout({buildHeader(), nullptr, buildField("own", kOwnCell, text::List2()), nullptr, bottom},
                               {-1}, {72, 8, -1, 8, 56});
  // The right column is exactly as wide as the opponent's board, 18 + 10 * 36 = 378 px, and the
  // left one takes what remains.
  auto columns = g::NewGridLayout({left, nullptr, buildField("enemy", kEnemyCell, text::ButtonText())},
                                  {-1, 16, kBoardLegend + kBoardSide * kEnemyCell}, {-1});
  auto margin = g::NewMarginLayout({columns}, {8, 16, 8, 16});
  margin->Background = theme_.Back;
  root_ = margin;
}

g::ElementPtr ServicePlayerBattleship::buildHeader() {
  // Without buttons the separator holds the 56 px column, so the text lines stay where they are.
  g::ElementPtr back = Empty();
  if (!snapshot_.Buttons.empty()) {
    auto icon = buttons::CreatePrimaryIconButton(artwork::IconBytes(artwork::Icon::Back), 10, theme_,
                                                 [this](g::Button&) { pressButton(0); });
    icon->SetSize({56, 56});
    back = g::NewCenterLayout({icon});
  }
  const WidgetDataMap& data = snapshot_.WidgetData;
  auto lines = g::NewGridLayout(
      {serviceLabel(snapshot_.Title, theme_.White, text::Header3(), g::AlignLeft),
       serviceLabel(snapshot_.Description, theme_.White, text::List3(), g::AlignLeft),
       serviceLabel(WidgetString(data, "printer"), theme_.Light, text::SubscrInputTextName(), g::AlignLeft)},
      {-1}, {30, 22, -1});
  return g::NewGridLayout({back, nullptr, lines}, {56, 12, -1}, {-1});
}

g::ElementPtr ServicePlayerBattleship::buildField(const std::string& key, double cell,
                                                  const g::TextPreset& preset) {
  const std::string cells = BoardCells(WidgetString(snapshot_.WidgetData, key));
  // The flag's key is derived from the board's: "own" is governed by "own_tap", "enemy" by
  // "enemy_tap".
  const bool tappable = FlagSet(snapshot_.WidgetData, key + "_tap");

  g::ElementList letters;
  for (const char* letter : kColumnLetters) letters.push_back(LegendText(letter, theme_));
  auto letterRow = g::NewGridLayout(std::move(letters), std::vector<double>(kBoardSide, cell), {-1});

  g::ElementList numbers;
  for (int row = 1; row <= kBoardSide; ++row) numbers.push_back(LegendText(std::to_string(row), theme_));
  auto numberColumn = g::NewGridLayout(std::move(numbers), {-1}, std::vector<double>(kBoardSide, cell));

  g::ElementList cellElements;
  cellElements.reserve(kBoardCells);
  // The text, the grid and the index all run row by row from the top left; this shared order is
  // what ties a tapped cell to its character.
  for (int i = 0; i < kBoardCells; ++i) {
    cellElements.push_back(buildCell(key, i, cells[static_cast<std::size_t>(i)], tappable, preset));
  }
  auto grid = g::NewGridLayout(std::move(cellElements), std::vector<double>(kBoardSide, cell),
                               std::vector<double>(kBoardSide, cell));
  // This colour shows through the margin buildCell() leaves around each button and so draws the
  // lines between the cells.
  grid->Background = theme_.Darkness;

  // The null cell is the corner where the letter row and the number column meet.
  auto board = g::NewGridLayout({nullptr, letterRow, numberColumn, grid}, {kBoardLegend, -1}, {kBoardLegend, -1});
  // With this size the parts beside the legend band come to exactly ten cells: 18 + 10 * 24 = 258
  // px for the own board.
  const double side = kBoardLegend + kBoardSide * cell;
  board->Size = {side, side};
  return g::NewCenterLayout({board});
}

g::ElementPtr ServicePlayerBattleship::buildCell(const std::string& key, int index, char c, bool tappable,
                                                 const g::TextPreset& preset) {
  const BoardCellLook look = LookOfCell(theme_, c);
  // Inert cells are buttons as well, just without a click handler, so both boards together always
  // hold 200 buttons.
  auto button = std::make_shared<g::Button>();
  button->Color_ = look.Fill;
  button->CornerRadius = 3;
  if (!look.Mark.empty()) {
    button->Element_ = text::NewText(look.Mark, preset, look.MarkColor, g::AlignCenter, g::AlignMiddle,
                                     g::TextFitEllipsis);
  }
  // Only cells the player may still act on react: water and own ships. Shots already
  // made and sunk ships are final.
  if (tappable && (c == '.' || c == 'S')) {
    buttons::AttachPressFill(button, look.Fill, theme_.Pressed);
    // The lambda needs its own copy of the id, since key refers to a string that is gone by the
    // time of a click. Index 12 of "enemy" gives column 12 % 10 = 2 and row 12 / 10 = 1, so
    // "enemy:2:1".
    const std::string id = BoardCellID(key, index % kBoardSide, index / kBoardSide);
    button->OnClickEvent = [this, id](g::Button&) {
      // This button is not one of the form's: it has no label, is not disabled and carries the
      // cell's id.
      if (callbacks_.OnButtonPress) callbacks_.OnButtonPress(Button{"", false, id});
    };
  }
  return g::NewMarginLayout({button}, {1});
}

WindowPtr NewServicePlayerBattleship(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerBattleship>(std::move(snapshot), std::move(callbacks));
}

}  // namespace varnod::gui::screens::service_player
