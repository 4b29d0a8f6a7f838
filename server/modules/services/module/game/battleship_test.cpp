// Two game procedures playing each other in one process, each on its own recording
// printer, through their forms; the plotter is a stand-in that keeps what it is handed.
#include "server/modules/services/module/game/battleship.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/game/plotter_link.h"
#include "server/modules/services/module/game/task_bounds.h"
#include "server/modules/services/module/game/testing/port_reservation.h"
#include "server/modules/services/module/game/testing/raw_peer.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::battleship {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using procedures::testing::WaitFor;
namespace recording = gcode_handling::recording;

// What a procedure handed its plotter and when it was stopped.
struct PlotterRecord {
  std::mutex mu;
  int started = 0;
  std::shared_ptr<MarkChannel> marks;
  bool stopped = false;
  std::size_t events_at_stop = 0;  // the printer's events when Stop was called
  std::atomic<bool> status_fails{false};  // Status throws, as a plotter gone wrong would
  std::string status = "готов";
  std::atomic<bool> idle{true};  // nothing left to draw

  void SetStatus(std::string s) {
    std::lock_guard lock(mu);
    status = std::move(s);
  }

  std::vector<Mark> Marks() {
    std::vector<Mark> out;
    std::lock_guard lock(mu);
    if (!marks) return out;
    while (auto m = marks->TryRecv()) out.push_back(*m);
    return out;
  }
};

class StubPlotter final : public Plotter {
 public:
  StubPlotter(PlotterRecord& record, recording::RecordingPrinter& printer) : record_(record), printer_(printer) {}
  std::string Status() const override {
    if (record_.status_fails) throw common::Panic("plotter gone");
    std::lock_guard lock(record_.mu);
    return record_.status;
  }
  bool Idle() const override { return record_.idle; }
  void Stop() override {
    std::lock_guard lock(record_.mu);
    record_.stopped = true;
    record_.events_at_stop = printer_.Events().size();
  }

 private:
  PlotterRecord& record_;
  recording::RecordingPrinter& printer_;
};

bool IsOpponentForm(const FullForm& f) { return f.layout.type == LayoutParamSelector; }
bool IsGameForm(const FullForm& f) { return f.layout.type == LayoutBattleship; }
std::string Own(const FullForm& f) { return f.layout.widget_data.value("own", ""); }
std::string Enemy(const FullForm& f) { return f.layout.widget_data.value("enemy", ""); }
std::string Address(const FullForm& f) {
  return f.layout.param_fields.empty() ? "" : std::get<std::string>(f.layout.param_fields[0].value);
}
std::string Tap(const char* board, int i) { return common::Sprintf("%s:%d:%d", board, i % 10, i / 10); }

class BattleshipTest : public StepsTest {
 protected:
  BattleshipTest() {
    printer_b = std::make_unique<recording::RecordingPrinter>(recording::DefaultState(printer_model));
    lib_b = gcode_handling::NewActionsLibWith(printer_model, printer_b->Controls(), printer_b->Services(&store_b, &clock));
    mrdq_b = std::make_shared<gcode_handling::mrdq::MrdqActionsLib>(lib_b);
    Idle();
  }

  std::shared_ptr<Battleship> Make(const std::string& host, std::uint64_t token, PlotterRecord& record,
                                   recording::RecordingPrinter& on,
                                   std::chrono::milliseconds call_limit = kPeerCallLimit,
                                   std::chrono::milliseconds gone_after = kPeerGoneAfter) {
    BattleshipOptions o;
    o.game = GameOptions{host + ":" + std::to_string(reserved.port()), 0, [token] { return token; }, call_limit};
    o.peer_gone_after = gone_after;
    o.plotter = [&record, &on](services_base::Library*, std::shared_ptr<MarkChannel> marks) {
      std::lock_guard lock(record.mu);
      ++record.started;
      record.marks = std::move(marks);
      return std::make_unique<StubPlotter>(record, on);
    };
    return std::make_shared<Battleship>(std::move(o));
  }

  // Presses `id` on the first form after `after` that `wanted` holds for, and gives the
  // first form after that press.
  static FullForm Act(ProcedureRun& run, const FullForm& on, const std::string& id,
                      const std::function<bool(const FullForm&)>& then = [](const FullForm&) { return true; }) {
    run.Press(on, id);
    const FullForm got = run.WaitForm([&](const FullForm& f) { return f.id > on.id && then(f); });
    EXPECT_GT(got.id, on.id) << "after " << id << " on " << common::Json(on).dump();
    return got;
  }

  // Types the address on the opponent form and starts the game.
  static FullForm Join(ProcedureRun& run, const std::string& address) {
    FullForm f = run.WaitForm(IsOpponentForm);
    f = Act(run, f, "input_field:opponent:" + address);
    f = Act(run, f, "continue", IsGameForm);
    return f;
  }

  // Places a random fleet and declares ready.
  static FullForm Ready(ProcedureRun& run, FullForm f) {
    f = Act(run, f, "random", [](const FullForm& g) { return ButtonIds(g).back() == "continue"; });
    return Act(run, f, "continue", [](const FullForm& g) { return g.layout.title != "Расставьте корабли"; });
  }

  testing::PortReservation reserved;
  std::unique_ptr<recording::RecordingPrinter> printer_b;
  storage::Storage store_b;
  std::shared_ptr<gcode_handling::ActionsLib> lib_b;
  std::shared_ptr<gcode_handling::mrdq::MrdqActionsLib> mrdq_b;
  PlotterRecord plot_a, plot_b;
};

TEST_F(BattleshipTest, TwoPrintersPlayToTheEnd) {
  const hwdata::Point3D s = printer_model.StandbyPosition;
  const Events closing = {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0",
                          "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0",
                          common::Sprintf("line: G0 X%f Y%f Z%f F%f", s.X, s.Y, s.Z, printer_model.ServicesFeedrate)};
  Homed("xyz", 1, 2, s.Z - 5);
  printer_b->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {1, 2, s.Z - 5, 0}}});
  printer->ClearEvents();
  auto a = Make("127.0.0.1", 9, plot_a, *printer);
  auto b = Make("127.0.0.2", 1, plot_b, *printer_b);
  ProcedureRun ra(*a, L());
  ProcedureRun rb(*b, mrdq_b.get());

  // The opponent form: the address is needed and must be an IP address.
  FullForm f = ra.WaitForm(IsOpponentForm);
  EXPECT_EQ(f.layout.title, "Морской бой");
  EXPECT_EQ(ButtonIds(f), (std::vector<std::string>{"cancel", "continue"}));
  EXPECT_EQ(f.layout.param_fields[0].id, "opponent");
  EXPECT_EQ(f.layout.param_fields[0].title, "IP соперника");
  EXPECT_EQ(Address(f), "");
  std::string own_ips;
  for (const std::string& ip : OwnIPv4Addresses()) own_ips += (own_ips.empty() ? "" : ", ") + ip;
  const std::string description = "IP этого принтера: " + own_ips +
                                  ". Принтер нагреет сопло 1 и стол и напечатает поле - стол должен быть чистым.";
  EXPECT_EQ(f.layout.description, description);
  f = Act(ra, f, "continue");
  EXPECT_EQ(f.layout.description, "«» - не IP-адрес. " + description);
  f = Act(ra, f, "input_field:opponent:  printer-b ");
  EXPECT_EQ(Address(f), "printer-b");
  EXPECT_EQ(f.layout.description, description);
  f = Act(ra, f, "continue");
  EXPECT_EQ(f.layout.description, "«printer-b» - не IP-адрес. " + description);
  f = Act(ra, f, "input_field:opponent: 127.0.0.2\t");
  FullForm fa = Act(ra, f, "continue", IsGameForm);
  FullForm fb = Join(rb, "127.0.0.1");

  // Setting up: taps on the own board, "Готов" only for a valid fleet.
  EXPECT_EQ(fa.layout.title, "Расставьте корабли");
  EXPECT_EQ(fa.layout.description, "1×4, 2×3, 3×2, 4×1, без касаний");
  EXPECT_EQ(ButtonIds(fa), (std::vector<std::string>{"cancel", "random", "clear", "!continue"}));
  EXPECT_EQ(fa.layout.widget_data.value("printer", ""), "Принтер: готов");
  EXPECT_TRUE(fa.layout.widget_data.value("own_tap", false));
  EXPECT_FALSE(fa.layout.widget_data.value("enemy_tap", true));
  EXPECT_EQ(Own(fa), std::string(100, '.'));
  // Answers that are no tap of this phase change nothing.
  for (const char* ignored : {"finish", "enemy:1:1", "own:10:1", "own:1", "sea:1:1", "own:a:1", "own:1:1:1"}) {
    ra.Press(fa, ignored);
  }
  fa = Act(ra, fa, "own:3:4");
  EXPECT_EQ(Own(fa), std::string(43, '.') + "S" + std::string(56, '.'));
  EXPECT_EQ(fa.layout.title, "Расставьте корабли");
  ra.Press(fa, "continue");  // not a fleet: the press on the disabled button does nothing
  fa = Act(ra, fa, "own:9:9");
  EXPECT_EQ(Own(fa)[99], 'S');
  EXPECT_EQ(fa.layout.title, "Расставьте корабли");
  fa = Act(ra, fa, "clear");
  EXPECT_EQ(Own(fa), std::string(100, '.'));
  fa = Ready(ra, fa);
  EXPECT_EQ(fa.layout.title, "Ждём соперника");
  EXPECT_EQ(fa.layout.description, "Соперник: 127.0.0.2");
  EXPECT_EQ(ButtonIds(fa), (std::vector<std::string>{"cancel"}));
  EXPECT_FALSE(fa.layout.widget_data.value("own_tap", true));
  const std::string a_fleet = Own(fa);
  EXPECT_EQ(std::count(a_fleet.begin(), a_fleet.end(), 'S'), 20);
  ra.Press(fa, "own:0:0");  // ignored after "Готов"

  fb = Ready(rb, fb);
  fa = ra.WaitForm([](const FullForm& g) { return g.layout.title == "Ваш ход"; });
  fb = rb.WaitForm([](const FullForm& g) { return g.layout.title == "Ход соперника"; });
  EXPECT_EQ(Own(fa), a_fleet);
  EXPECT_EQ(fa.layout.description, "Стреляйте по полю соперника справа");
  EXPECT_TRUE(fa.layout.widget_data.value("enemy_tap", false));
  EXPECT_EQ(fb.layout.description, "Соперник: 127.0.0.1");
  const std::string b_fleet = Own(fb);

  // A misses, B misses back, then A sinks the whole fleet.
  const int a_miss = static_cast<int>(b_fleet.find('.'));
  fa = Act(ra, fa, Tap("enemy", a_miss), [](const FullForm& g) { return g.layout.title == "Ход соперника"; });
  EXPECT_EQ(Enemy(fa)[static_cast<std::size_t>(a_miss)], 'o');
  fb = rb.WaitForm([](const FullForm& g) { return g.layout.title == "Ваш ход"; });
  const int b_miss = static_cast<int>(a_fleet.find('.'));
  fb = Act(rb, fb, Tap("enemy", b_miss), [](const FullForm& g) { return g.layout.title == "Ход соперника"; });
  fa = ra.WaitForm([](const FullForm& g) { return g.layout.title == "Ваш ход"; });
  EXPECT_EQ(Own(fa)[static_cast<std::size_t>(b_miss)], 'o');
  plot_b.idle = false;
  for (int i = 0; i < 100; ++i) {
    if (b_fleet[static_cast<std::size_t>(i)] != 'S') continue;
    fa = ra.WaitForm([&](const FullForm& g) { return g.id >= fa.id && Enemy(g)[static_cast<std::size_t>(i)] == '.'; });
    fa = Act(ra, fa, Tap("enemy", i), [&](const FullForm& g) { return Enemy(g)[static_cast<std::size_t>(i)] != '.'; });
  }
  fa = ra.WaitForm([](const FullForm& g) {
    return g.layout.title == "Победа!" && g.layout.widget_data.value("printer", "") == "Принтер: нагрев отключён";
  });
  // B's plotter is still drawing the last shots: its heaters stay until it is done.
  fb = rb.WaitForm([](const FullForm& g) { return g.layout.title == "Поражение"; });
  {
    std::lock_guard lock(plot_b.mu);
    EXPECT_FALSE(plot_b.stopped) << "the last shot is drawn first";
  }
  EXPECT_EQ(fb.layout.widget_data.value("printer", ""), "Принтер: готов");
  plot_b.idle = true;
  fb = rb.WaitForm([](const FullForm& g) {
    return g.layout.title == "Поражение" && g.layout.widget_data.value("printer", "") == "Принтер: нагрев отключён";
  });
  for (PlotterRecord* p : {&plot_a, &plot_b}) {
    std::lock_guard lock(p->mu);
    EXPECT_TRUE(p->stopped) << "an ended game draws nothing more";
  }
  EXPECT_EQ(fa.layout.description, "Все корабли соперника потоплены");
  EXPECT_EQ(fb.layout.description, "Все ваши корабли потоплены");
  EXPECT_EQ(ButtonIds(fa), (std::vector<std::string>{"cancel", "finish"}));
  EXPECT_EQ(ButtonIds(fb), (std::vector<std::string>{"cancel", "finish"}));
  EXPECT_EQ(Own(fb).find_first_of("Sx"), std::string::npos);

  ra.Press(fa, "finish");
  rb.Press(fb, "finish");
  const FullForm end = ra.WaitForm([](const FullForm& g) { return g.layout.subtitle == "Завершение"; });
  EXPECT_EQ(end.layout.type, LayoutTemperature);
  EXPECT_EQ(end.layout.title, "Морской бой");
  EXPECT_EQ(end.layout.description, "Принтер заканчивает движение и остывает.");
  EXPECT_EQ(ButtonIds(end), (std::vector<std::string>{"!cancel"}));
  EXPECT_EQ(ra.Finish(), "");
  EXPECT_EQ(rb.Finish(), "");

  // Each plotter got every shot its printer received, and was stopped before the
  // heaters went off and the head parked.
  const auto b_marks = plot_b.Marks();
  ASSERT_EQ(b_marks.size(), 21u);
  EXPECT_EQ(b_marks[0].cell.Index(), a_miss);
  EXPECT_FALSE(b_marks[0].Hit);
  for (std::size_t i = 1; i < b_marks.size(); ++i) EXPECT_TRUE(b_marks[i].Hit);
  const auto a_marks = plot_a.Marks();
  ASSERT_EQ(a_marks.size(), 1u);
  EXPECT_EQ(a_marks[0].cell.Index(), b_miss);
  for (PlotterRecord* p : {&plot_a, &plot_b}) {
    EXPECT_EQ(p->started, 1);
    EXPECT_TRUE(p->stopped);
    EXPECT_EQ(p->events_at_stop, 0u);
  }
  // The ended game gave the heaters back at once; the closing steps followed on the
  // player's "finish".
  Events expected = {"bed: target 0", "line: TURN_OFF_HEATERS"};
  expected.insert(expected.end(), closing.begin(), closing.end());
  EXPECT_EQ(printer->Events(), expected);
  EXPECT_EQ(printer_b->Events(), expected);
}

TEST_F(BattleshipTest, CancellingSaysGoodbyeAndTheAddressIsOfferedAgain) {
  auto a = Make("127.0.0.1", 9, plot_a, *printer);
  auto b = Make("127.0.0.2", 1, plot_b, *printer_b);
  {
    ProcedureRun ra(*a, L());
    FullForm fa = Ready(ra, Join(ra, "127.0.0.2"));
    // B's printer has not opened its port yet.
    fa = ra.WaitForm([](const FullForm& g) { return g.layout.description == "Нет связи с 127.0.0.2"; });
    EXPECT_EQ(fa.layout.title, "Ждём соперника");

    ProcedureRun rb(*b, mrdq_b.get());
    FullForm fb = Join(rb, "127.0.0.1");
    // A asks again every 2 s and finds B.
    fa = ra.WaitForm([](const FullForm& g) { return g.layout.description == "Соперник: 127.0.0.2"; });
    EXPECT_EQ(fa.layout.title, "Ждём соперника");
    EXPECT_EQ(ra.PressUntilDone("cancel"), "");
    fb = rb.WaitForm([](const FullForm& g) { return g.layout.title == "Соперник вышел"; });
    EXPECT_EQ(fb.layout.description, "Игра окончена");
    EXPECT_EQ(ButtonIds(fb), (std::vector<std::string>{"cancel", "finish"}));
    EXPECT_EQ(rb.PressUntilDone("finish"), "");
  }
  EXPECT_TRUE(plot_a.stopped);
  EXPECT_TRUE(plot_b.stopped);

  // The next start offers the last address; cancelling there starts nothing.
  printer->ClearEvents();
  ProcedureRun again(*a, L());
  const FullForm f = again.WaitForm(IsOpponentForm);
  EXPECT_EQ(Address(f), "127.0.0.2");
  again.Press(f, "cancel");
  EXPECT_EQ(again.Finish(), "");
  EXPECT_EQ(plot_a.started, 1);
  EXPECT_EQ(printer->Events(), Events{});
}

// A peer that vanishes on its turn (its printer switched off, the network gone) is
// asked every 2 s, so the page says the connection is lost; once it has been gone a
// while the plot stops and the heaters go off, and the player still leaves by "cancel".
TEST_F(BattleshipTest, APeerThatVanishesOnItsTurnIsNoticedAndTheHeatIsGivenBack) {
  std::atomic<bool> gone{false};
  // The opponent as far as the game goes: ready, with the greater token, so it has the
  // first turn; then it answers nothing more.
  testing::RawPeer peer("127.0.0.2", reserved.port(), [&](int fd, const std::string&, const std::atomic<bool>&) {
    if (!gone) testing::RawPeer::Ok(fd, R"({"ready":true,"token":9})");
  });
  auto a = Make("127.0.0.1", 1, plot_a, *printer, kPeerCallLimit, std::chrono::seconds(4));
  ProcedureRun ra(*a, L());
  FullForm fa = Ready(ra, Join(ra, "127.0.0.2"));
  fa = ra.WaitForm([](const FullForm& g) {
    return g.layout.title == "Ход соперника" && g.layout.description == "Соперник: 127.0.0.2";
  });
  printer->ClearEvents();
  gone = true;
  fa = ra.WaitForm([](const FullForm& g) { return g.layout.description == "Нет связи с 127.0.0.2"; });
  EXPECT_EQ(fa.layout.title, "Ход соперника");
  {
    std::lock_guard lock(plot_a.mu);
    EXPECT_FALSE(plot_a.stopped) << "a moment's silence keeps the game and its plot";
  }
  fa = ra.WaitForm(
      [](const FullForm& g) { return g.layout.widget_data.value("printer", "") == "Принтер: нагрев отключён"; });
  {
    std::lock_guard lock(plot_a.mu);
    EXPECT_TRUE(plot_a.stopped);
  }
  EXPECT_EQ(printer->Events(), (Events{"bed: target 0", "line: TURN_OFF_HEATERS"}));
  EXPECT_EQ(ra.PressUntilDone("cancel"), "");
}

// Nozzle 1's profile with a printing temperature the nozzle cannot work at: the game's
// own plotter heats nothing and says why in the printer's line, naming the nozzle, the
// profile and the temperature, and the game ends at once from either side. The plotter's
// refusal used to wait on its private page, which no screen shows, for a "finish" no one
// could press: the game's stop never returned, and the services stayed busy with the
// G-code queue held until a restart.
TEST_F(BattleshipTest, AnUnworkableNozzleTemperatureStopsOnlyThePlotAndTheGameEndsFromEitherSide) {
  ChangeMaterial(0, [](auto& p) { p.ExtruderTemp = 0; });
  const std::string why =
      "Принтер: Сопло 1: в профиле «PETG» температура печати 0 °C. Задайте её в профиле и запустите игру снова.";
  for (const bool a_leaves : {true, false}) {
    SCOPED_TRACE(a_leaves ? "ended by this printer" : "ended by the opponent");
    BattleshipOptions o;
    o.game = GameOptions{"127.0.0.1:" + std::to_string(reserved.port()), 0, [] { return std::uint64_t{9}; },
                         kPeerCallLimit};
    o.plotter = StartBattleshipPlotter;
    auto a = std::make_shared<Battleship>(std::move(o));
    auto b = Make("127.0.0.2", 1, plot_b, *printer_b);
    printer->ClearEvents();
    {
      ProcedureRun ra(*a, L());
      ProcedureRun rb(*b, mrdq_b.get());
      FullForm fa = Join(ra, "127.0.0.2");
      (void)Join(rb, "127.0.0.1");
      fa = ra.WaitForm([&](const FullForm& g) { return g.layout.widget_data.value("printer", "") == why; });
      EXPECT_EQ(fa.layout.widget_data.value("printer", ""), why);
      const auto began = std::chrono::steady_clock::now();
      if (a_leaves) {
        EXPECT_EQ(ra.PressUntilDone("cancel"), "");
        EXPECT_EQ(rb.PressUntilDone("finish"), "");
      } else {
        EXPECT_EQ(rb.PressUntilDone("cancel"), "");
        (void)ra.WaitForm([](const FullForm& g) { return g.layout.title == "Соперник вышел"; });
        EXPECT_EQ(ra.PressUntilDone("finish"), "");
      }
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << "the game's end waited";
    }
    const Events events = printer->Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.find("TARGET=") != std::string::npos && e.find("TARGET=0") == std::string::npos; }),
              0)
        << "nozzle 1 not heated: " << ::testing::PrintToString(events);
  }
}

// The plot heats the nozzle and the bed: a game that fails midway still stops it,
// switches the heaters off, parks the head and closes the port.
TEST_F(BattleshipTest, AFailureDuringTheGameStillRunsTheClosingSteps) {
  const hwdata::Point3D s = printer_model.StandbyPosition;
  Homed("xyz", 1, 2, s.Z - 5);
  printer->ClearEvents();
  auto a = Make("127.0.0.1", 9, plot_a, *printer);
  {
    ProcedureRun ra(*a, L());
    (void)Join(ra, "127.0.0.2");
    plot_a.status_fails = true;
    EXPECT_EQ(ra.Finish(), "plotter gone");
  }
  EXPECT_TRUE(plot_a.stopped);
  EXPECT_EQ(printer->Events(),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0",
                    common::Sprintf("line: G0 X%f Y%f Z%f F%f", s.X, s.Y, s.Z, printer_model.ServicesFeedrate)}));
  Game probe("127.0.0.2", GameOptions{"127.0.0.1:" + std::to_string(reserved.port()), 0, {}});
  EXPECT_TRUE(probe.Listen()) << "the failed game's port is closed";
}

// A press on a form the loop has since set again (the plotter's status changed in
// between) still acts: the player pressed what the page showed.
TEST_F(BattleshipTest, APressOnTheFormShownBeforeARefreshStillCounts) {
  auto a = Make("127.0.0.1", 9, plot_a, *printer);
  ProcedureRun ra(*a, L());
  const FullForm seen = Join(ra, "127.0.0.2");
  plot_a.SetStatus("нагрев");
  const FullForm refreshed =
      ra.WaitForm([](const FullForm& f) { return f.layout.widget_data.value("printer", "") == "Принтер: нагрев"; });
  ASSERT_GT(refreshed.id, seen.id);
  ra.Press(seen, "random");
  const FullForm placed = ra.WaitForm([](const FullForm& f) {
    const std::string own = Own(f);
    return std::count(own.begin(), own.end(), 'S') == 20;
  });
  EXPECT_EQ(ButtonIds(placed).back(), "continue");
  EXPECT_EQ(ra.PressUntilDone("cancel"), "");
}

// The player's "cancel" ends a shot whose answer the peer trickles, at once, and the
// closing steps follow (the heaters off among them).
TEST_F(BattleshipTest, CancelEndsAShotThePeerIsSlowToAnswer) {
  using namespace std::chrono_literals;
  testing::RawPeer peer("127.0.0.2", reserved.port(), [](int fd, const std::string& path, const std::atomic<bool>& stopping) {
    if (path != "/battleship/shot") return testing::RawPeer::Ok(fd, R"({"ready":true,"token":0})");
    for (const char c : std::string("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n")) {
      if (stopping || !testing::RawPeer::Write(fd, std::string(1, c))) return;
      testing::Pause(500ms, stopping);
    }
  });
  // A call limit far beyond the test's patience: only the cancel can end the shot.
  auto a = Make("127.0.0.1", 9, plot_a, *printer, 60s);
  ProcedureRun ra(*a, L());
  FullForm f = Ready(ra, Join(ra, "127.0.0.2"));
  f = ra.WaitForm([](const FullForm& g) { return g.layout.title == "Ваш ход"; });
  printer->ClearEvents();
  ra.Press(f, "enemy:0:0");
  ASSERT_TRUE(WaitFor([&] {
    const auto paths = peer.Paths();
    return std::find(paths.begin(), paths.end(), "/battleship/shot") != paths.end();
  }, std::chrono::seconds(10)));
  const auto cancelled = std::chrono::steady_clock::now();
  ra.Press(f, "cancel");
  ASSERT_TRUE(WaitFor([&] { return ra.Done(); }, std::chrono::seconds(10))) << "the shot held the game";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
  EXPECT_EQ(ra.Finish(), "");
  EXPECT_TRUE(plot_a.stopped);
  EXPECT_EQ(recording::Count(printer->Events(), "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0"), 1u);
  EXPECT_EQ(peer.Paths().back(), "/battleship/leave") << "the goodbye still went out";
}

TEST_F(BattleshipTest, APortThatCannotBeOpenedFailsTheRun) {
  Game holder("127.0.0.2", GameOptions{"127.0.0.1:" + std::to_string(reserved.port()), 0, {}});
  ASSERT_TRUE(holder.Listen());
  auto a = Make("127.0.0.1", 9, plot_a, *printer);
  ProcedureRun ra(*a, L());
  FullForm f = ra.WaitForm(IsOpponentForm);
  f = Act(ra, f, "input_field:opponent:127.0.0.2");
  ra.Press(f, "continue");
  const std::string failure = ra.Finish();
  EXPECT_TRUE(failure.starts_with("Морской бой: не удалось открыть порт для соперника: ")) << failure;
  EXPECT_EQ(plot_a.started, 0);
}

// The game's tasks (the shot, the plotter) bound their module calls by the limit of the
// thread that starts them, the run's, and by the module-call limit when none holds
// there. They do not take over the starter's answer to a call that got none, which
// raises into the run's own work: the task gets the call's error back.
TEST(BattleshipTaskBounds, ATaskCallsWithinItsStartersLimit) {
  using std::chrono::milliseconds;
  struct Seen {
    std::optional<milliseconds> limit;
    bool raises = true;
  };
  const auto seen_by_task = [] {
    Seen seen;
    StartBoundedTask("bounds-probe", [&seen] {
      const requests::CallBounds* bounds = requests::CurrentCallBounds();
      if (bounds == nullptr) return;
      seen = {bounds->limit(1, "/"), static_cast<bool>(bounds->no_answer)};
    }).join();
    return seen;
  };
  const Seen unbounded = seen_by_task();
  EXPECT_EQ(unbounded.limit, std::optional<milliseconds>(kModuleCallLimit));
  EXPECT_FALSE(unbounded.raises);
  const requests::BoundedCalls run({[](int, std::string_view) { return std::optional(milliseconds(1234)); },
                                    [](const common::Error& e) { throw common::Panic(e.Message()); }});
  const Seen bounded = seen_by_task();
  EXPECT_EQ(bounded.limit, std::optional(milliseconds(1234)));
  EXPECT_FALSE(bounded.raises);
}

TEST(BattleshipAddresses, OnlyIPv4OutsideLoopbackIsShown) {
  const auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
  };
  const auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
  };
  const sockaddr_in lan = v4("192.168.1.20"), loop = v4("127.0.0.1");
  const sockaddr_in6 mapped = v6("::ffff:10.0.0.7"), plain = v6("fe80::1"), mapped_loop = v6("::ffff:127.0.0.9");
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(ShownIPv4(reinterpret_cast<const sockaddr*>(&lan)), "192.168.1.20");
  EXPECT_EQ(ShownIPv4(reinterpret_cast<const sockaddr*>(&mapped)), "10.0.0.7");
  EXPECT_EQ(ShownIPv4(reinterpret_cast<const sockaddr*>(&loop)), std::nullopt);
  EXPECT_EQ(ShownIPv4(reinterpret_cast<const sockaddr*>(&mapped_loop)), std::nullopt);
  EXPECT_EQ(ShownIPv4(reinterpret_cast<const sockaddr*>(&plain)), std::nullopt);
  EXPECT_EQ(ShownIPv4(&other), std::nullopt);
  EXPECT_EQ(ShownIPv4(nullptr), std::nullopt);
  for (const std::string& ip : OwnIPv4Addresses()) EXPECT_FALSE(ip.starts_with("127.")) << ip;
}

TEST_F(BattleshipTest, NothingStartsDuringAPrint) {
  SetStatus(common::Json{{"is_playing", true}, {"is_paused", false}});
  auto a = Make("127.0.0.1", 9, plot_a, *printer);
  ProcedureRun ra(*a, L());
  EXPECT_EQ(ra.Finish(), "");
  EXPECT_EQ(a->GetServiceUiTracker(), nullptr);
}

}  // namespace
}  // namespace varnod::modules::services::battleship
