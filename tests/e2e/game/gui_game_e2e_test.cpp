// The two-printer game on the touchscreen: two printers in private worlds of their own,
// joined by a virtual Ethernet pair (game_world.h); side 0 runs `varnod --gui` under a
// private Xvfb against its real printer server, whose own services module runs the
// game, and side 1 plays through the test's services module. Through the remote test
// hook the user on side 0 opens the hidden procedures with the about screen's code,
// starts the game from the hidden group, types the opponent's address on the keyboard,
// places a random fleet and fires at a cell of the opponent's board; the shot reaches
// side 1's game. The back arrow ends the game, the player returns to the hidden group
// and side 1 sees the opponent gone. A picture of every screen met is kept in the test's
// output ("gui_screenshots").
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"
#include "tests/e2e/game/game_calls.h"
#include "tests/e2e/game/game_world.h"
#include "tests/e2e/gui_service_player/player_world.h"
#include "tests/e2e/support/gui_world.h"

namespace {

using common::Json;
using e2e::Bytes;
using e2e::Changed;
using e2e::KeepScreenshot;
using e2e::WaitFor;
using e2e::game::Board;
using e2e::game::Form;
using e2e::game::Pair;
using e2e::game::Press;
using e2e::game::Side;
using e2e::game::Title;
using e2e::service_player::Place;
using namespace std::chrono_literals;

// The services module of side 0's printer server: the one its GUI talks to.
constexpr int kServerServices = e2e::service_player::kServerServices;
constexpr int kTop = e2e::service_player::kTop;

// The dashboard's "Настройки" tile, the settings menu's "О принтере" row and the back
// button of the settings screens.
constexpr Place kSettingsTile{144, 124};
constexpr Place kAboutRow{400, 208};
constexpr Place kBack{60, 108};
// The about screen's cells, two a row: 1 and 2, 3 and 4, 5 and 6.
constexpr Place AboutCell(int n) { return {(n - 1) % 2 == 0 ? 260 : 600, 210 + 72 * ((n - 1) / 2)}; }
// The hidden procedures' code (the GUI's default).
constexpr std::array<int, 4> kHiddenCode{5, 1, 4, 3};

// The game window (sizes of the window's layout, under the 56-px status row): the back
// arrow in the header, the bottom buttons "Авто", "Сброс", "Готов" in the 374-px left
// column, and the opponent's board of 36-px cells in the 378-px right column, centred in
// the 408-px height, after its 18-px band of letters and numbers.
constexpr Place kGameBack{44, kTop + 8 + 36};
constexpr Place GameButton(int i) { return {16 + 52 + 135 * (i - 1), kTop + 8 + 408 - 28}; }
constexpr Place EnemyCell(int col, int row) {
  return {406 + 18 + 36 * col + 18, kTop + 8 + (408 - 378) / 2 + 18 + 36 * row + 18};
}

// The string editor's keyboard: 752 px wide from x 24, rows of 61 px from y 222, 4 px
// between keys, each key as wide as the square root of its label's length. Its "123"
// key switches to the digits, whose top row holds "ABC", 1 to 9, 0 and the eraser, and
// whose third row ends with ".".
constexpr Place kDigitsKey{63, 252};
constexpr Place kSaveKey{692, 108};
constexpr Place kDotKey{740, 374};
// The top row's unit key is (752 - 11 gaps of 4 px) / (10 + 2 * sqrt(2)) px wide.
Place DigitKey(char d) {
  const double unit = (752.0 - 44) / (10 + 2 * std::sqrt(2.0));
  const int j = d == '0' ? 9 : d - '1';
  return {static_cast<int>(24 + std::sqrt(2.0) * unit + 4 + (unit + 4) * j + unit / 2), 252};
}

int Count(const std::string& s, char c) { return static_cast<int>(std::count(s.begin(), s.end(), c)); }
// Cell `i` of a board text; '?' when the text is shorter (no form).
char CellAt(const std::string& board, std::size_t i) { return i < board.size() ? board[i] : '?'; }

class GuiGame : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Pair::Available(&why)) GTEST_SKIP() << "no private world: " << why;
    auto started = Pair::Start(2, 0);
    ASSERT_TRUE(started) << started.error().Message();
    pair_ = std::move(*started);
    ASSERT_GT(Gui().GuiPort(), 0);
  }

  void TearDown() override {
    if (HasFailure() && pair_) std::cerr << "side 0's GUI log:\n" << Gui().GuiLog();
    hook_.reset();
    pair_.reset();
  }

  Side& Gui() { return (*pair_)[0]; }
  Side& Opponent() { return (*pair_)[1]; }

  // The test hook in side 0's network, connected afresh after 20 s without use (the hook
  // drops a client idle for 30 s).
  e2e::Hook& Hook() {
    const auto now = std::chrono::steady_clock::now();
    if (!hook_ || now - hookUsed_ > 20s) {
      hook_.reset();
      hook_ = Gui().InNet([&] { return std::make_unique<e2e::Hook>(Gui().GuiPort()); });
      EXPECT_TRUE(hook_->ok()) << "the test hook on port " << Gui().GuiPort() << " takes no connection";
    }
    hookUsed_ = now;
    return *hook_;
  }

  Bytes Settled() { return e2e::Settled(Hook(), 15s, kTop); }

  // One tap at `at`, and taps until `done` holds (see e2e::TapUntil).
  void Tap(Place at) { e2e::Tap(Hook(), at.x, at.y); }
  bool TapUntil(Place at, const std::function<bool()>& done, std::chrono::milliseconds patience = 8s) {
    return e2e::TapUntil(Hook(), at.x, at.y, done, patience);
  }
  // Taps `at` until the screen below the status row changes; `screen` is the next one.
  void StepTo(Place at, Bytes& screen, const std::string& keep = "") {
    auto next = e2e::TapToNextScreen(Hook(), at.x, at.y, screen, e2e::Watched{}, kTop);
    ASSERT_TRUE(next) << "nothing changed after the tap at " << at.x << "," << at.y;
    screen = std::move(*next);
    if (!keep.empty()) KeepScreenshot(keep, screen);
  }
  // A finger's slow drag up by `by` px from `y`, held before the release (no fling).
  void ScrollUp(int y, int by) {
    EXPECT_TRUE(Hook().Touch(0, 400, y));
    for (int at = y - 6; at >= y - by; at -= 6) {
      EXPECT_TRUE(Hook().Touch(1, 400, at));
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(Hook().Touch(1, 400, y - by));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Hook().Touch(2, 400, y - by));
  }

  // Side 0's game form, from its printer server's services module.
  Json OwnForm() { return Form(Gui(), kServerServices); }
  Json OwnLayout() { return e2e::game::Layout(OwnForm()); }

  std::unique_ptr<Pair> pair_;
  std::unique_ptr<e2e::Hook> hook_;
  std::chrono::steady_clock::time_point hookUsed_;
};

TEST_F(GuiGame, TheTouchscreenPlaysAShotAtTheOtherPrinterAndLeavesForTheHiddenGroup) {
  // Side 1 waits in the game for side 0.
  e2e::game::JoinGame(Opponent(), e2e::game::SideAddress(0));
  if (HasFatalFailure()) return;

  Bytes screen;
  ASSERT_TRUE(WaitFor([&] {
    screen = Hook().Screen();
    return screen.size() == 800u * 480 * 3 && e2e::At(screen, 400, 300) != (std::array<int, 3>{255, 255, 255});
  }, 60s)) << "the GUI did not leave its start-up page";
  screen = Settled();
  KeepScreenshot("game_standby", screen);

  // The hidden procedures: settings, about, the code on the cells, back.
  const Bytes standby = screen;
  for (int attempt = 0; attempt < 3 && Changed(standby, screen, 0, kTop) < 800 * 480 / 4; ++attempt) {
    e2e::Drag(Hook(), 400, 44, 400, 440, 10, 30ms);
    screen = Settled();
  }
  ASSERT_GE(Changed(standby, screen, 0, kTop), 800 * 480 / 4) << "the dashboard did not open";
  ASSERT_NO_FATAL_FAILURE(StepTo(kSettingsTile, screen, "game_settings_menu"));
  const Bytes settings = screen;
  ASSERT_NO_FATAL_FAILURE(StepTo(kAboutRow, screen));
  ASSERT_TRUE(WaitFor([&] {
    screen = Settled();
    return Changed(settings, screen, 150, 180, 800, 380) > 2000;
  }, 30s)) << "the about screen shows no cells";
  KeepScreenshot("game_about", screen);
  for (const int cell : kHiddenCode) {
    Tap(AboutCell(cell));
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_NO_FATAL_FAILURE(StepTo(kBack, screen, "game_screen_7_hidden"));
  ASSERT_GT(Changed(settings, screen, 0, kTop), 2000) << "the code led back to the settings menu";

  // Screen 7 scrolled to its end, where the hidden group is the last row.
  for (int i = 0; i < 3; ++i) {
    ScrollUp(456, 296);
    screen = Settled();
  }
  KeepScreenshot("game_screen_7_end", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo({400, 440}, screen));
  const Bytes hidden_group = screen;
  KeepScreenshot("game_screen_8_hidden", screen);

  // The game is the sixth procedure of the group, the fourth row once the list is
  // scrolled to its end.
  ScrollUp(456, 296);
  screen = Settled();
  KeepScreenshot("game_screen_8_hidden_scrolled", screen);
  ASSERT_TRUE(TapUntil({458, 291}, [&] {
    return e2e::game::Title(OwnForm()) == "Морской бой";
  })) << OwnForm().dump();
  screen = Settled();
  KeepScreenshot("game_window_6_opponent", screen);

  // The opponent's address typed on the keyboard's digits.
  const std::string opponent = e2e::game::SideAddress(1);
  ASSERT_NO_FATAL_FAILURE(StepTo(e2e::service_player::ParamRow(0), screen, "game_keyboard"));
  ASSERT_NO_FATAL_FAILURE(StepTo(kDigitsKey, screen, "game_keyboard_digits"));
  for (const char c : opponent) {
    Tap(c == '.' ? kDotKey : DigitKey(c));
    std::this_thread::sleep_for(300ms);
  }
  KeepScreenshot("game_keyboard_typed", Hook().Screen());
  ASSERT_TRUE(TapUntil(kSaveKey, [&] { return OwnForm().dump().find("\"" + opponent + "\"") != std::string::npos; }))
      << OwnForm().dump();
  screen = Settled();
  KeepScreenshot("game_window_6_typed", screen);

  // "Играть": the game window with both boards; "Авто" places a fleet, "Готов" declares it.
  ASSERT_TRUE(TapUntil(e2e::service_player::kParamBottom, [&] {
    return OwnLayout().value("type", -1) == e2e::game::kLayoutBattleship;
  })) << OwnForm().dump();
  screen = Settled();
  KeepScreenshot("game_window_7_setup", screen);
  ASSERT_TRUE(TapUntil(GameButton(1), [&] { return Count(Board(OwnForm(), "own"), 'S') == 20; })) << OwnForm().dump();
  screen = Settled();
  KeepScreenshot("game_window_7_fleet", screen);
  ASSERT_TRUE(TapUntil(GameButton(3), [&] {
    const std::string t = Title(OwnForm());
    return t == "Ваш ход" || t == "Ход соперника";
  }, 30s)) << OwnForm().dump();

  // Side 0 fires first: when side 1 has the first turn it misses once.
  const std::string side0_own = Board(OwnForm(), "own");
  if (Title(OwnForm()) == "Ход соперника") {
    const int water = static_cast<int>(side0_own.find('.'));
    ASSERT_TRUE(Press(Opponent(), "enemy:" + std::to_string(water % 10) + ":" + std::to_string(water / 10),
                      [&](const Json& f) { return CellAt(Board(f, "enemy"), static_cast<std::size_t>(water)) == 'o'; }))
        << Form(Opponent()).dump();
  }
  ASSERT_TRUE(WaitFor([&] { return Title(OwnForm()) == "Ваш ход"; }, 30s)) << OwnForm().dump();
  screen = Settled();
  KeepScreenshot("game_window_7_own_turn", screen);

  // A tap on a cell of the opponent's board where side 1 has a ship: a hit on side 1
  // ("x", or "#" when it sank a ship of one cell), which side 0's board shows as well.
  const std::string side1_own = Board(Form(Opponent()), "own");
  const int ship = static_cast<int>(side1_own.find('S'));
  ASSERT_GE(ship, 0) << side1_own;
  const std::size_t at = static_cast<std::size_t>(ship);
  ASSERT_TRUE(TapUntil(EnemyCell(ship % 10, ship / 10), [&] { return CellAt(Board(OwnForm(), "enemy"), at) != '.'; }))
      << OwnForm().dump();
  char received = '?';
  EXPECT_TRUE(WaitFor([&] {
    received = CellAt(Board(Form(Opponent()), "own"), at);
    return received == 'x' || received == '#';
  }, 30s)) << Form(Opponent()).dump();
  EXPECT_EQ(CellAt(Board(OwnForm(), "enemy"), at), received) << OwnForm().dump();
  screen = Settled();
  KeepScreenshot("game_window_7_hit", screen);

  // The back arrow ends the game: the player returns to the hidden group, and side 1
  // sees its opponent gone.
  ASSERT_TRUE(TapUntil(kGameBack, [&] { return !OwnForm().contains("id"); }, 60s)) << OwnForm().dump();
  EXPECT_TRUE(WaitFor([&] { return Changed(Settled(), hidden_group, 0, kTop) < 2000; }, 30s))
      << "screen 8 of the hidden group again\n" << Gui().GuiLog();
  KeepScreenshot("game_after_leaving", Settled());
  EXPECT_TRUE(WaitFor([&] { return Title(Form(Opponent())) == "Соперник вышел"; }, 30s)) << Form(Opponent()).dump();
  (void)Press(Opponent(), "cancel", [](const Json& f) { return !f.contains("id"); }, 120s);
}

}  // namespace
