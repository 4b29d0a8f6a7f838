/*
 * Checks the heater list, the cells and the monitor's grid, first through plain calls and then
 * against a farm of simulated server modules. In the polling tests, data runs from a module's
 * canned answer through the monitor's background task to LastEntries, and the test has to keep
 * calling Update for it to arrive, as the render thread would. The fixture points the module
 * resolver at the farm before a monitor is created and puts it back after waiting for the tasks to
 * go idle. Waits for server traffic use real time, while the fifteen seconds of the profile view
 * are stepped on the test clock.
 */
#include "gui/widgets/temperature/temperature.h"

#include <gtest/gtest.h>

#include "gui/glimra/test_util.h"
#include "gui/handover/handover.h"
#include "gui/testing/silent_peer.h"
#include "gui/testing/wait.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/blocking_calls.h"
#include "server/modules/settings/testing/fake_modules.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::widgets::temperature {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;
using modules::hw_interaction::HeaterData;
using modules::hw_interaction::HeatersData;
using sim::module_farm::Reply;

// Hidden is worked out from the temperature, so a test hides a heater just by passing a high
// reading: E(1, 600) is hidden, E(1, 504) is not.
heaterEntryState E(int index, int current, int target = 0) {
  return heaterEntryState{index, "", current, target, current >= 505, ""};
}

TEST(EntriesTest, HeatersInOrderWithBedAndChamberLast) {
  HeatersData h;
  h.Heaters = {{"extruder1", {200.4, 210}},
               {"extruder", {504.5, 0}},
               {"temperature_sensor rtd3", {40, 0}},
               {"heater_bed", {60, 60}},
               {"heater_generic chamber", {30, 0}}};
  // Five heaters go in and four entries come out, as the temperature_sensor name is dropped.
  // "extruder" is a prefix of "extruder1" and so sorts first, which gives it index 1 although it
  // is listed second above.
  const auto entries = buildEntryState(h, nullptr);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (heaterEntryState{1, "extruder", 505, 0, true, ""}));  // 504.5 rounds up and hides
  EXPECT_EQ(entries[1], (heaterEntryState{2, "extruder1", 200, 210, false, ""}));
  EXPECT_EQ(entries[2].Index, -1);
  EXPECT_EQ(entries[3].Index, -3);  // no store copy: the chamber counts as not in use
  storage::Storage store;
  store.LoadFromDump({{"chamber_is_used", common::Json(true)}});
  EXPECT_EQ(buildEntryState(h, &store)[3].Index, -2);
  // Just below the half degree: 504.4 rounds down to 504, one short of the value that hides a
  // heater.
  h.Heaters["extruder"].Temperature = 504.4;
  EXPECT_EQ(buildEntryState(h, nullptr)[0].Current, 504);
}

class MonitorTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    // The bed is reported twice with different numbers, 55/90 by the motion host and 63/100 by its
    // manager, so an entry shows which source it came from. There is no chamber, so a full list
    // has two entries.
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(R"({"modules": {
      "hw-interaction-module": {"routes": [{"method": "GET", "path": "/heaters", "body": {"heaters": {
        "extruder": {"temperature": 180.2, "target": 200}, "heater_bed": {"temperature": 55, "target": 90}}}}]},
      "table-heat-manager": {"routes": [{"method": "GET", "path": "/", "body": {"UserRequestedTarget": 100,
        "Status": 2, "VisualTemperature": 63, "ManagerRequestedTemperature": 90}}]},
      "storage-access": {"routes": [{"method": "GET", "path": "/", "body": {}}]},
      "material-profiles": {"routes": [{"method": "PUT", "path": "/get_tool_profile",
        "body": {"path": "/p/pla.json", "profile": {"Name": "PLA Basic"}}}]}}})"));
    ASSERT_TRUE(farm);
    farm_ = std::move(*farm);
    // Has to precede every Create, because the data task looks up the module ports by itself once
    // it runs.
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
  }
  void TearDown() override {
    // The order matters: Free tells the data task to stop, WaitIdle gives it time to end, and only
    // then does the resolver port change, so that a poll still under way does not look up modules
    // at the default port.
    monitor_.Free();
    EXPECT_TRUE(tasks::WaitIdle(10s));
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    ToolkitTest::TearDown();
  }
  // The layout of the grid: per row "splitter" or the cells' entry indexes ("0" for an
  // empty place).
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    for (const auto& e : monitor_.Grid()->Elements) {
      if (std::dynamic_pointer_cast<g::SimpleRect>(e)) {
        out.push_back("splitter");
        continue;
      }
      // A row that is not a splitter is a wrapper whose first child is the grid holding the cells.
      auto row = std::dynamic_pointer_cast<g::GridLayout>(e->GetChildren().at(0));
      std::string cells;
      // Cells stand at the even places of a row's grid, hence the step of two. A place without a
      // cell fails the cast and is written as "0", so {1, empty} reads "1,0".
      for (std::size_t i = 0; i < row->Elements.size(); i += 2) {
        auto cell = std::dynamic_pointer_cast<TemperatureView>(row->Elements[i]);
        cells += (cells.empty() ? "" : ",") + (cell ? std::to_string(cell->GetType()) : std::string("0"));
      }
      out.push_back(cells);
    }
    return out;
  }
  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  // Declared after farm_ and therefore destroyed before it, so the modules outlive the monitor
  // that polls them.
  TemperatureMonitor monitor_;
};

TEST_F(MonitorTest, RowsOfTwoToolsFirst) {
  monitor_.Create({400, 300});
  monitor_.BuildGrid({E(1, 20), E(2, 20), E(-1, 20), E(-2, 20)});
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1,2", "splitter", "-1,-2"}));
  // The splitter's row has the fixed height 1; the two rows of cells carry -1 and share what is
  // left.
  EXPECT_EQ(monitor_.Grid()->Rows, (std::vector<double>{-1, 1, -1}));
  // With three tools the last one keeps a row to itself: the bed starts a new row instead of
  // filling the place beside it.
  monitor_.BuildGrid({E(1, 20), E(2, 20), E(3, 20), E(-1, 20)});
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1,2", "splitter", "3,0", "splitter", "-1,0"}));
  monitor_.BuildGrid({E(1, 600), E(2, 20)});  // a hidden heater leaves an empty place
  EXPECT_EQ(Rows(), (std::vector<std::string>{"0,2"}));
  monitor_.BuildGrid({});
  // An empty list still leaves one element in the grid, not none.
  EXPECT_EQ(monitor_.Grid()->Elements.size(), 1u);
}

TEST_F(MonitorTest, ACellWithoutATargetShowsOnlyItsTemperatureLower) {
  auto cell = NewTemperatureView(1, 25, 0, theme::gThemeStockWithHueShift(0, 1));
  cell->SetPosition({100, 100});
  EXPECT_EQ(cell->CurrentText()->Value, "25 °C");
  EXPECT_FALSE(cell->ShowsTarget());
  // The cell is at 100,100, so the text sits 74 px in and 14 px down. Once there is a target it
  // moves up 6 px, to 108, to make room for the second line.
  EXPECT_EQ(cell->CurrentText()->GetPosition(), (g::Point2D{174, 114}));
  EXPECT_EQ(cell->TargetText()->GetOpacity(), 0);
  cell->SetData(180, 200);
  EXPECT_EQ(cell->CurrentText()->GetPosition(), (g::Point2D{174, 108}));
  EXPECT_EQ(cell->TargetText()->Value, "200 °C");
  EXPECT_EQ(cell->NozzleNumber()->Value, "1");
  // Only tools carry a number; the bed, index -1, has no such text element at all, so callers must
  // expect null.
  EXPECT_FALSE(NewTemperatureView(-1, 25, 0, theme::gThemeStockWithHueShift(0, 1))->NozzleNumber());
}

TEST_F(MonitorTest, PollsTheServerAndShowsTheBedAsItsManagerDoes) {
  monitor_.Create({400, 300});
  // Gives the first poll about two seconds of real time. Update is what takes a waiting list over,
  // so sleeping alone would never fill LastEntries.
  for (int i = 0; i < 200 && monitor_.LastEntries().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    monitor_.Update(0.016, {800, 480});
  }
  ASSERT_EQ(monitor_.LastEntries().size(), 2u);
  EXPECT_EQ(monitor_.LastEntries()[0], (heaterEntryState{1, "extruder", 180, 200, false, ""}));
  // 63 is the manager's VisualTemperature and 100 its UserRequestedTarget; the host's 55 and 90
  // are not shown.
  EXPECT_EQ(monitor_.LastEntries()[1], (heaterEntryState{-1, "heater_bed", 63, 100, false, ""}));
  // View type 0: a tap does nothing and no profile is asked for.
  auto tap = [&] {
    auto press = Event(g::EventPress, 10, 10);
    monitor_.ProcessInputEvent(press);
    auto release = Event(g::EventRelease, 10, 10);
    monitor_.ProcessInputEvent(release);
  };
  // With the monitor at the origin and 400 by 300 in size, the tap at 10,10 lands inside it, so a
  // missing reaction is due to the view type and not to a miss.
  monitor_.SetPosition({0, 0});
  tap();
  EXPECT_FALSE(monitor_.ShowsProfiles());
  EXPECT_TRUE(farm_->Requests("material-profiles", "PUT", "/get_tool_profile").empty());
}

TEST_F(MonitorTest, AClickableMonitorShowsProfilesForFifteenSeconds) {
  // Chosen before Create starts the data task, since only a clickable monitor has the profile
  // names fetched.
  monitor_.SetViewType(1);
  monitor_.Create({400, 300});
  ASSERT_TRUE(farm_->WaitForRequests("material-profiles", "PUT", "/get_tool_profile", 1, 10s));
  // The request seen above does not mean its answer has arrived, so this waits for the name
  // itself. The test for an empty list comes first and guards the access to entry 0.
  for (int i = 0; i < 200 && (monitor_.LastEntries().empty() || monitor_.LastEntries()[0].MaterialProfileName.empty());
       ++i) {
    std::this_thread::sleep_for(10ms);
    monitor_.Update(0.016, {800, 480});
  }
  ASSERT_EQ(monitor_.LastEntries()[0].MaterialProfileName, "PLA Basic");
  // Entry indexes count from 1 and the server's tool ids from 0, so the tool at index 1 is asked
  // for as 0.
  EXPECT_EQ(farm_->Requests("material-profiles", "PUT", "/get_tool_profile")[0].body, R"({"tool_id":0})");
  monitor_.RootButton()->OnClickEvent(*monitor_.RootButton());
  ASSERT_TRUE(monitor_.ShowsProfiles());
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1"}));  // tools only, one a row
  EXPECT_EQ(monitor_.Cells().at(1)->MaterialText()->Value, "PLA Basic");
  EXPECT_NE(monitor_.Cells().at(1)->ViewType(), 0);
  // Exactly fifteen seconds are enough to end the profile view, but the time is only looked at in
  // Update, so the call after this is needed.
  clock_.Advance(15s);
  monitor_.Update(0.016, {800, 480});
  EXPECT_FALSE(monitor_.ShowsProfiles());
  EXPECT_EQ(monitor_.Cells().at(1)->ViewType(), 0);
  monitor_.toggleProfiles();
  monitor_.toggleProfiles();  // a second tap closes it too
  EXPECT_FALSE(monitor_.ShowsProfiles());
}

// Created and updated on the render thread, the monitor leaves its look-ups and its
// polls to its task: nothing there waits on the network, and the heaters still arrive.
TEST_F(MonitorTest, TheRenderThreadAsksTheServerNothing) {
  // Lives outside the inner block so that the record can still be read after the guard on this
  // thread has ended.
  const requests::RecordedBlockingCalls calls;
  {
    const requests::NoBlockingCallsHere renderThread;
    monitor_.SetViewType(1);
    monitor_.Create({400, 300});
    // The deadline is taken from the steady clock, which moves by itself, unlike the test clock.
    // The loop also ends on a timeout, so the check after the block is what proves that a list
    // came.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         monitor_.LastEntries().empty() && std::chrono::steady_clock::now() < until;) {
      monitor_.Update(0.016, {400, 300});
      std::this_thread::sleep_for(2ms);
    }
  }
  EXPECT_FALSE(monitor_.LastEntries().empty());
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{});
}

// A module that takes a poll's request and never answers: its call ends at the limit and
// the monitor shows what it shows for a module out of reach (the heaters: the last list;
// the bed manager: the motion host's bed; the profiles: no names), and polls on.
TEST_F(MonitorTest, AModuleThatNeverAnswersEndsItsCallAtTheLimit) {
  // Shortens the limit so that each silent module costs 0.3 s a call instead of 3 s.
  SetPollCallLimitForTesting(300ms);
  struct Case {
    const char* module;
    std::vector<heaterEntryState> shown;  // none: no list arrives
  };
  // Each row names the silent module and the list that should still arrive. Losing the bed manager
  // turns the bed from 63/100 into 55/90; losing the storage changes nothing here, as there is no
  // chamber whose use it would decide.
  const std::vector<Case> cases = {
      {"hw-interaction-module", {}},
      {"table-heat-manager", {{1, "extruder", 180, 200, false, "PLA Basic"}, {-1, "heater_bed", 55, 90, false, ""}}},
      {"storage-access", {{1, "extruder", 180, 200, false, "PLA Basic"}, {-1, "heater_bed", 63, 100, false, ""}}},
      {"material-profiles", {{1, "extruder", 180, 200, false, ""}, {-1, "heater_bed", 63, 100, false, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    testkit::SilentPeer silent;
    modules::testing::FakeModules resolver;  // the farm's table, with the module at the silent peer
    for (const char* name : {"hw-interaction-module", "table-heat-manager", "storage-access", "material-profiles"}) {
      resolver.AddDead(name, name == std::string(c.module) ? silent.Port() : farm_->PortOf(name));
    }
    TemperatureMonitor monitor;
    monitor.SetViewType(1);
    monitor.Create({400, 300});
    // The silent peer has taken a connection, so the list checked below comes from a poll that
    // really met the module under test.
    ASSERT_TRUE(silent.WaitAccepted(1, 5s));
    if (c.shown.empty()) {
      // The next poll asks again: the first no longer holds the task.
      EXPECT_TRUE(testkit::Eventually([&] {
        // The pause between polls follows the test clock, so it must be moved on for a second
        // request to come. Repeating the step covers the time the first call still needs to reach
        // its limit.
        clock_.Advance(1s);
        return silent.Accepted() >= 2;
      }, 10s, 50ms)) << "no second poll";
      monitor.Update(0.016, {400, 300});
      EXPECT_TRUE(monitor.LastEntries().empty());
    } else {
      EXPECT_TRUE(testkit::Eventually([&] {
        monitor.Update(0.016, {400, 300});
        return !monitor.LastEntries().empty();
      })) << "no list arrived";
      EXPECT_EQ(monitor.LastEntries(), c.shown);
    }
    // Ends this case's task before the silent peer and the resolver leave scope at the end of the
    // loop body.
    monitor.Free();
    ASSERT_TRUE(tasks::WaitIdle(10s));
  }
  // Both settings are global: the limit goes back to its default, and the port to the farm, which
  // TearDown still expects to be in use.
  SetPollCallLimitForTesting(kPollCallLimit);
  modframe::SetResolverPortForTesting(farm_->ResolverPort());
}

TEST_F(MonitorTest, OnlyTheNewestListIsShownAndFreeThenCreateResumes) {
  monitor_.Create({400, 300});
  ASSERT_TRUE(farm_->WaitForRequests("hw-interaction-module", "GET", "/heaters", 1, 10s));
  monitor_.Free();
  // The old task must have ended before the requests are counted below, or a late one of its polls
  // could pass for the restarted monitor's.
  ASSERT_TRUE(tasks::WaitIdle(10s));
  monitor_.BuildGrid({E(1, 30)});  // no grid after Free: nothing happens
  EXPECT_FALSE(monitor_.Grid());
  // Counted before the poll starts again: its first request may come at once.
  const std::size_t before = farm_->Requests("hw-interaction-module", "GET", "/heaters").size();
  monitor_.Create({400, 300});
  EXPECT_TRUE(farm_->WaitForRequests("hw-interaction-module", "GET", "/heaters", before + 1, 10s));
  // Two lists waiting: the queue keeps the newer.
  TemperatureMonitor::Shared shared;
  shared.pendingUpdates = tasks::NewQueue<std::vector<heaterEntryState>>();
  OfferNewest(*shared.pendingUpdates, std::vector<heaterEntryState>{E(1, 10)});
  OfferNewest(*shared.pendingUpdates, std::vector<heaterEntryState>{E(1, 20)});
  // The list with 10 was replaced by the one with 20, not queued ahead of it, so the next read
  // finds nothing.
  EXPECT_EQ(shared.pendingUpdates->TryRecv()->at(0).Current, 20);
  EXPECT_FALSE(shared.pendingUpdates->TryRecv());
}

}  // namespace
}  // namespace varnod::gui::widgets::temperature
