// The plotter's task on the recording printer: what it sends, in order, from the
// heating to the shots, and how it ends on a stop, without material, without a bed
// temperature and on a refused line.
#include "server/modules/services/module/game/plotter/plotter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "server/core/modframe/resolver.h"
#include "server/core/modframe/testing/log_capture.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::battleship {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
using procedures::testing::WaitFor;
namespace gh = gcode_handling;
namespace recording = gcode_handling::recording;
using namespace std::chrono_literals;

using commands::testing::InstantHeaters;

Events Lines(const std::vector<std::string>& lines) {
  Events out;
  for (const std::string& l : lines) out.push_back("line: " + l);
  return out;
}

// The index of the first occurrence of `part` in `all` at or after `from`; -1 if none.
std::ptrdiff_t Find(const Events& all, const Events& part, std::size_t from = 0) {
  if (from > all.size()) return -1;
  const auto it = std::search(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), part.begin(), part.end());
  return it == all.end() ? -1 : it - all.begin();
}

// A module that takes every call in and never answers: a socket that listens and never
// accepts. Closing it resets the connections it holds, so a call still waiting returns.
class SilentModule {
 public:
  SilentModule() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no silent module";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentModule() { Close(); }
  SilentModule(const SilentModule&) = delete;
  SilentModule& operator=(const SilentModule&) = delete;

  int Port() const { return port_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

class BattleshipPlotterTest : public StepsTest {
 protected:
  BattleshipPlotterTest() {
    Idle();
    Homed("");
    marks = std::make_shared<MarkChannel>(kMarksCapacity);
    state_ = lib->HWInteractionAPI;
  }

  // The nozzles reach their targets at once, and the bed stands at the test material's
  // first-layer temperature (the bed heat manager reports it reached once asked for it).
  void InstantHeat() {
    lib->HWInteractionAPI = std::make_shared<InstantHeaters>(state_);
    printer->SetHeater("heater_bed", {85, 0});
  }
  double Feed() const { return printer_model.ServicesFeedrate; }
  BedLayout Layout() const {
    return BedLayout::ForBed(printer_model.PrintVolume.MaxX, printer_model.PrintVolume.MaxY);
  }
  Events Park() const {
    const Point p = Layout().Park();
    return Lines({"G1 Z5.00 F600", common::Sprintf("G0 X%.2f Y%.2f F%.0f", p.X, p.Y, Feed()), "DRAV_WAIT_MOVES"});
  }
  Events Drawing(const Strokes& strokes, double flow) const {
    std::vector<std::string> lines = GCode(strokes, flow, Feed());
    lines.push_back("DRAV_WAIT_MOVES");
    return Lines(lines);
  }
  bool StatusBecomes(BattleshipPlotter& p, const std::string& status) {
    return WaitFor([&] { return p.Status() == status; }, 30s);
  }

  std::shared_ptr<MarkChannel> marks;
  std::shared_ptr<gh::services::HwInteractionApiClient> state_;
};

TEST_F(BattleshipPlotterTest, HeatsHomesPrimesDrawsTheGridAndEveryShotThenParksAndWaits) {
  InstantHeat();
  // Two shots are waiting before the grid is done: they are drawn one after the other,
  // and the head parks only once none is left.
  ASSERT_TRUE(marks->TrySend(Mark{{0, 0}, false}));
  ASSERT_TRUE(marks->TrySend(Mark{{4, 6}, true}));
  printer->ClearEvents();
  BattleshipPlotter plotter(L(), marks);
  ASSERT_TRUE(StatusBecomes(plotter, kStatusReady)) << plotter.Status() << ::testing::PrintToString(printer->Events());
  const double flow = 0.98;  // the test material's 98 %
  EXPECT_DOUBLE_EQ(plotter.Flow(), flow);

  const Events all = printer->Events();
  // Nozzle 1 and the bed to the material's first-layer temperatures, nozzle 2 off.
  EXPECT_GE(Find(all, {"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}), 0) << ::testing::PrintToString(all);
  EXPECT_GE(Find(all, {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=240"}), 0);
  const std::ptrdiff_t homing = Find(all, {"state: Поиск нуля по Y"});
  ASSERT_GE(homing, 0) << "homed: " << ::testing::PrintToString(all);

  const Events park = Park();
  Events prime = Lines({"G90", "M83", "G1 E-0.80 F1800"});
  prime.insert(prime.end(), park.begin(), park.end());
  const std::ptrdiff_t primed = Find(all, prime, static_cast<std::size_t>(homing));
  ASSERT_GT(primed, homing) << ::testing::PrintToString(all);
  Events rest = Drawing(Layout().Grid(), flow);
  for (const Events& part : {Drawing(Layout().Mark({0, 0}, false), flow), Drawing(Layout().Mark({4, 6}, true), flow),
                             park}) {
    rest.insert(rest.end(), part.begin(), part.end());
  }
  const Events after(all.begin() + primed + static_cast<std::ptrdiff_t>(prime.size()), all.end());
  EXPECT_EQ(after, rest);

  // A shot while waiting: drawn, then the head parks again.
  printer->ClearEvents();
  ASSERT_TRUE(marks->TrySend(Mark{{9, 0}, false}));
  Events expected = Drawing(Layout().Mark({9, 0}, false), flow);
  expected.insert(expected.end(), park.begin(), park.end());
  EXPECT_TRUE(WaitFor([&] { return printer->Events().size() >= expected.size(); }, 30s));
  ASSERT_TRUE(StatusBecomes(plotter, kStatusReady));
  EXPECT_EQ(printer->Events(), expected);

  printer->ClearEvents();
  plotter.Stop();
  EXPECT_TRUE(plotter.Done());
  EXPECT_EQ(printer->Events(), Events{}) << "a stop while waiting sends nothing";
  EXPECT_EQ(plotter.Status(), kStatusReady);
}

// The status names the shot being drawn, and the plotter counts as idle (the game then
// gives the heaters back) only once the board and every shot received are drawn.
TEST_F(BattleshipPlotterTest, ShotStatusNamesTheCellWhileItIsDrawnAndItIsIdleOnlyAfterwards) {
  InstantHeat();
  // The drawing of the shot holds at its wait for the moves until the test has seen
  // the status.
  auto release = std::make_shared<common::Signal>();
  auto drawing = std::make_shared<std::atomic<bool>>(false);
  printer->SetFailure([release, drawing](std::string_view what) -> std::optional<common::Error> {
    if (*drawing && what == "DRAV_WAIT_MOVES") release->Wait();
    return std::nullopt;
  });
  BattleshipPlotter plotter(L(), marks);
  EXPECT_FALSE(plotter.Idle()) << "the board is not drawn yet";
  ASSERT_TRUE(StatusBecomes(plotter, kStatusReady)) << plotter.Status();
  EXPECT_TRUE(WaitFor([&] { return plotter.Idle(); }, 30s));
  *drawing = true;
  ASSERT_TRUE(marks->TrySend(Mark{{4, 6}, true}));
  EXPECT_FALSE(plotter.Idle()) << "a received shot is still to be drawn";
  EXPECT_TRUE(StatusBecomes(plotter, "рисует Д7"));
  EXPECT_FALSE(plotter.Idle()) << "the shot is being drawn";
  release->Fire();
  EXPECT_TRUE(StatusBecomes(plotter, kStatusReady));
  EXPECT_TRUE(WaitFor([&] { return plotter.Idle(); }, 30s));
  plotter.Stop();
  EXPECT_TRUE(plotter.Idle());
  printer->SetFailure({});
}

TEST_F(BattleshipPlotterTest, StopWhileTheGridIsDrawnDropsTheRestOfItsLines) {
  InstantHeat();
  // The grid's first line down to the bed holds until the stop has been asked for.
  auto release = std::make_shared<common::Signal>();
  printer->SetFailure([release](std::string_view what) -> std::optional<common::Error> {
    if (what == "G1 Z0.25 F600") release->Wait();
    return std::nullopt;
  });
  BattleshipPlotter plotter(L(), marks);
  ASSERT_TRUE(StatusBecomes(plotter, kStatusPrintingGrid));
  ASSERT_TRUE(WaitFor([&] { return Find(printer->Events(), {"line: G1 Z0.25 F600"}) >= 0; }, 30s));
  printer->ClearEvents();
  std::thread stopping([&] { plotter.Stop(); });
  ASSERT_TRUE(WaitFor([&] { return plotter.Stopping(); }));
  release->Fire();
  stopping.join();
  // Only the wait for the moves already sent follows.
  EXPECT_EQ(printer->Events(), Events{"line: DRAV_WAIT_MOVES"});
  printer->SetFailure({});
}

TEST_F(BattleshipPlotterTest, FlowComesFromTheProfileWhenAboveZero) {
  InstantHeat();
  for (const auto& [percent, flow] : std::vector<std::pair<double, double>>{{95, 0.95}, {0, 1}, {-5, 1}, {110, 1.1}}) {
    ChangeMaterial(0, [&](gh::mrdq::MaterialProfile& p) { p.FlowMultiplier = percent; });
    printer->ClearEvents();
    BattleshipPlotter plotter(L(), marks);
    ASSERT_TRUE(StatusBecomes(plotter, kStatusReady)) << plotter.Status();
    EXPECT_DOUBLE_EQ(plotter.Flow(), flow) << percent;
    const Events grid = Drawing(Layout().Grid(), flow);
    EXPECT_GE(Find(printer->Events(), grid), 0) << percent << " %: the grid extrudes at " << flow;
    // Not stopped: going out of scope stops it.
  }
}

TEST_F(BattleshipPlotterTest, StopWhileNozzleOneHeatsEndsAtOnceWithoutHoming) {
  // No InstantHeat: the heaters never get there.
  printer->ClearEvents();
  std::unique_ptr<Plotter> plotter = StartBattleshipPlotter(L(), marks);
  ASSERT_TRUE(WaitFor([&] { return plotter->Status() == kStatusHeating; }, 30s));
  ASSERT_TRUE(WaitFor([&] { return Find(printer->Events(), {"bed: target 85"}) >= 0; }, 30s))
      << ::testing::PrintToString(printer->Events());
  plotter->Stop();
  const Events all = printer->Events();
  for (const std::string& e : all) {
    EXPECT_FALSE(e.starts_with("state: ") || e.starts_with("line: G0") || e.starts_with("line: G1")) << e;
  }
  EXPECT_EQ(plotter->Status(), kStatusHeating);
}

// A stop during the homing ends it where it stands, and the homing's closing actions
// put back what it changed: the user's speed mode (the homing's own is ACCEL 2000 with
// StealthChop) and nozzle 2, which it warmed to 80 °C for the Z probing, off again.
// Both stayed until the procedure's end steps: G28 wraps the homing's actions for the
// load cell and the time penalty, and the wrappers hid the closing marks.
TEST_F(BattleshipPlotterTest, StopWhileHomingEndsItWithTheUsersSpeedModeAndNoPrewarm) {
  InstantHeat();
  ASSERT_TRUE(store.SetSpeedModeState(storage::SpeedMode{2}));  // fast: its own limits
  // The homing holds at its first line until the stop has been asked for.
  auto release = std::make_shared<common::Signal>();
  printer->SetFailure([release](std::string_view what) -> std::optional<common::Error> {
    if (what == "BED_MESH_CLEAR") release->Wait();
    return std::nullopt;
  });
  printer->ClearEvents();
  BattleshipPlotter plotter(L(), marks);
  ASSERT_TRUE(StatusBecomes(plotter, kStatusHoming));
  ASSERT_TRUE(WaitFor([&] { return Find(printer->Events(), {"line: BED_MESH_CLEAR"}) >= 0; }, 30s));
  std::thread stopping([&] { plotter.Stop(); });
  ASSERT_TRUE(WaitFor([&] { return plotter.Stopping(); }));
  release->Fire();
  stopping.join();
  EXPECT_EQ(plotter.Status(), std::string(kStatusHomingStopped) + "отменено");
  const Events all = printer->Events();
  const std::string shown = ::testing::PrintToString(all);
  for (const std::string& e : all) EXPECT_FALSE(e.starts_with("line: G90") || e.starts_with("line: G1 Z0.25")) << e;
  EXPECT_EQ(Find(all, {"state: Поиск нуля по Z"}), -1) << shown;
  // What the homing set, and, after it, the last word on each: the user's.
  const std::ptrdiff_t homing_mode = Find(all, {"line: SET_VELOCITY_LIMIT ACCEL=2000.000000"});
  const std::ptrdiff_t warmed = Find(all, {"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=80"});
  ASSERT_GE(homing_mode, 0) << shown;
  ASSERT_GE(warmed, 0) << shown;
  const auto last = [&all](std::string_view prefix) {
    const Events matching = recording::Matching(all, prefix);
    return matching.empty() ? std::string() : matching.back();
  };
  EXPECT_EQ(last("line: SET_HEATER_TEMPERATURE HEATER=tool_1 "), "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0")
      << shown;
  EXPECT_EQ(last("line: SET_VELOCITY_LIMIT ACCEL="), "line: SET_VELOCITY_LIMIT ACCEL=7000.000000") << shown;
  EXPECT_EQ(last("line: SET_TMC_FIELD STEPPER=stepper_x FIELD=tpwmthrs"),
            "line: SET_TMC_FIELD STEPPER=stepper_x FIELD=tpwmthrs VELOCITY=0")
      << shown;
  printer->SetFailure({});
}

TEST_F(BattleshipPlotterTest, EndsWithItsReasonWhenItCannotPrepareOrALineIsRefused) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string status;
    bool logged;
    bool heated = true;  // the preparation had heated nozzle 1 and the bed
  };
  const std::vector<Case> cases = {
      {"no material", [this] { mrdq->SetMaterialProfiles(NoMaterials()); }, kStatusNoMaterial, false, false},
      {"no bed temperature",
       [this] {
         // The job's active nozzle is nozzle 2, which has no material.
         material_profiles::cacher::MaterialCache().Clear();
         SetMaterial(0, gh::mrdq::testing::TestMaterial());
         mrdq->ActiveNozzles = 4;
       },
       std::string(kStatusNoBedTemp), false, false},
      // A printing temperature nozzle 1 cannot work at: nothing heats, the status says why.
      {"nozzle 1 at 0 °C", [this] { ChangeMaterial(0, [](auto& p) { p.ExtruderTemp = 0; }); },
       "Сопло 1: в профиле «PETG» температура печати 0 °C. Задайте её в профиле и запустите игру снова.", false, false},
      {"nozzle 1 below the room", [this] { ChangeMaterial(0, [](auto& p) { p.ExtruderTemp = 10; }); },
       "Сопло 1: в профиле «PETG» температура печати 10 °C, а сопло работает от 60 до 500 °C. Исправьте её в профиле и "
       "запустите игру снова.",
       false, false},
      {"nozzle 1 under the floor", [this] { ChangeMaterial(0, [](auto& p) { p.ExtruderTemp = 59; }); },
       "Сопло 1: в профиле «PETG» температура печати 59 °C, а сопло работает от 60 до 500 °C. Исправьте её в профиле и "
       "запустите игру снова.",
       false, false},
      {"homing fails",
       [this] {
         printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
           if (what == "BED_MESH_CLEAR") return common::Error("no motion host");
           return std::nullopt;
         });
       },
       std::string(kStatusHomingStopped), false},
      {"refused line",
       [this] {
         printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
           if (what == "M83") return common::Error("queue closed");
           return std::nullopt;
         });
       },
       std::string(kStatusFailed) + "send \"M83\": queue closed", true},
      {"raised by the queue",
       [this] {
         printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
           if (what.starts_with("G1 X")) throw common::Panic("refused by the printer");
           return std::nullopt;
         });
       },
       std::string(kStatusFailed) + "refused by the printer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeMrdq();
    InstantHeat();
    c.arrange();
    modframe::testing::LogCapture log;
    printer->ClearEvents();
    BattleshipPlotter plotter(L(), marks);
    ASSERT_TRUE(WaitFor([&] { return plotter.Done(); }, 30s)) << plotter.Status();
    if (c.status == kStatusNoBedTemp || c.status == kStatusHomingStopped) {
      EXPECT_TRUE(plotter.Status().starts_with(c.status)) << plotter.Status();
      EXPECT_GT(plotter.Status().size(), c.status.size()) << "with the reason";
    } else {
      EXPECT_EQ(plotter.Status(), c.status);
    }
    EXPECT_EQ(log.Has("[BATTLESHIP] plotter failed: "), c.logged) << log.Text();
    // A plotter that heated and then ended on its own leaves nothing hot for the rest of
    // the game (the preheat is off here): the bed target and the heaters off, before
    // Stop.
    const Events events = printer->Events();
    const std::ptrdiff_t heat = Find(events, {"bed: target 85"});
    const std::size_t from = heat < 0 ? 0 : static_cast<std::size_t>(heat);
    const std::ptrdiff_t off = Find(events, {"bed: target 0", "line: TURN_OFF_HEATERS"}, from);
    if (c.heated) {
      EXPECT_GE(heat, 0) << ::testing::PrintToString(events);
      EXPECT_GT(off, heat) << ::testing::PrintToString(events);
    } else {
      EXPECT_EQ(off, -1) << ::testing::PrintToString(events);
    }
    plotter.Stop();
    printer->SetFailure({});
    material_profiles::cacher::MaterialCache().Clear();
    for (std::uint8_t t = 0; t < printer_model.GetAllTools().size(); ++t) SetMaterial(t, gh::mrdq::testing::TestMaterial());
  }
}

// The plotter's task calls other modules as the run does, each call within the limit of
// the run that started it: with every module silent once a line is refused, the
// failure's event and the heaters' restore each give up at that limit and the task
// ends. Its calls used to have no limit at all, so the task waited for ever with
// nozzle 1 and the bed hot, and the game's Stop behind it.
TEST_F(BattleshipPlotterTest, ASilentModuleHoldsTheTaskOnlyForTheRunsLimit) {
  InstantHeat();
  SilentModule silent;
  const int resolver = modframe::ResolverPort();
  printer->SetFailure([&silent](std::string_view what) -> std::optional<common::Error> {
    if (what != "M83") return std::nullopt;
    // Every look-up of a module from now on goes to the silent one.
    modframe::SetResolverPortForTesting(silent.Port());
    throw common::Panic("refused by the printer");
  });
  std::optional<BattleshipPlotter> plotter;
  {
    const requests::BoundedCalls run(
        {[](int, std::string_view) { return std::optional<std::chrono::milliseconds>(200ms); }, nullptr});
    plotter.emplace(L(), marks);
  }
  const bool done = WaitFor([&] { return plotter->Done(); }, 20s);
  modframe::SetResolverPortForTesting(resolver);
  silent.Close();
  EXPECT_TRUE(done) << "the task still waits on a module: " << plotter->Status();
  EXPECT_EQ(plotter->Status(), std::string(kStatusFailed) + "refused by the printer");
  plotter->Stop();
  printer->SetFailure({});
}

}  // namespace
}  // namespace varnod::modules::services::battleship
