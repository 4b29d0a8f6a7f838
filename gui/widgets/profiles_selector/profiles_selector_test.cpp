/*
 * Runs the profiles selector against a simulated module farm whose scripted JSON replies stand in
 * for the server. The fixture points the module resolver at the farm before a selector is made,
 * and undoes this once the selector is freed and its tasks have ended. A test names the tools,
 * pumps frames with a clock it moves by hand, and then checks both the element tree and the
 * requests the farm recorded. Replies may be swapped in mid-test, and the selector's tasks pick up
 * the new ones at their next request.
 */
#include "gui/widgets/profiles_selector/profiles_selector.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "gui/glimra/button.h"
#include "gui/glimra/test_util.h"
#include "gui/handover/handover.h"
#include "gui/testing/wait.h"
#include "gui/widgets/text/text.h"
#include "server/core/requests/blocking_calls.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/core/modframe/resolver.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::widgets::profiles_selector {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;
using sim::module_farm::Reply;

// Two tools; tool 0 uses the built-in "Стандарт" speed profile and PLA, tool 1 the user's
// "Быстро" and a material profile that cannot be read.
constexpr const char* kScript = R"({"modules": {
  "hw-interaction-module": {"routes": [
    {"method": "GET", "path": "/tools", "body": [{"id": 0, "section_name": "extruder", "toolhead": 0},
                                                 {"id": 1, "section_name": "extruder1", "toolhead": 1}]}]},
  "material-profiles": {"routes": [
    {"method": "GET", "path": "/list", "body": [
      {"name": "builtin", "path": "/m/builtin", "is_dir": true},
      {"name": "ABS", "path": "/m/ABS", "is_file": true},
      {"name": "PETG", "path": "/m/PETG", "is_file": true},
      {"name": "PLA", "path": "/m/PLA", "is_file": true}]},
    {"method": "PUT", "path": "/get_tool_profile", "when": {"tool_id": 0}, "body": {"path": "/m/PLA", "profile": {"Name": "PLA"}}},
    {"method": "PUT", "path": "/get_tool_profile", "status": 400, "body": {"initial_code": 400, "message": "Invalid tool id: 1"}},
    {"method": "POST", "path": "/get_profile", "when": {"path": "/m/PLA"}, "body": {"path": "/m/PLA", "profile":
      {"Name": "PLA", "ExtruderTemp": 215, "TableTemp": 60, "FlExtruderTemp": 220, "FlTableTemp": 65,
       "FlowMultiplier": 1.5, "FanModelCoolingPrc": 100}}},
    {"method": "POST", "path": "/get_profile", "when": {"path": "/m/ABS"}, "body": {"path": "/m/ABS", "profile": {"Name": "ABS"}}},
    {"method": "POST", "path": "/get_profile", "when": {"path": "/m/PETG"}, "body": {"path": "/m/PETG", "profile": {"Name": "PETG"}}},
    {"method": "PUT", "path": "/set_tool_profile", "body": null}]},
  "speed-profiles": {"routes": [
    {"method": "GET", "path": "/list", "body": [
      {"name": "Стандарт", "path": "/s/builtin/Стандарт", "is_file": true, "read_only": true},
      {"name": "Быстро", "path": "/s/user/Быстро", "is_file": true}]},
    {"method": "POST", "path": "/get_tool_profile", "when": {"tool_id": 0}, "body": {"path": "/s/builtin/Стандарт", "speed_profile_any": {}}},
    {"method": "POST", "path": "/get_tool_profile", "when": {"tool_id": 1}, "body": {"path": "/s/user/Быстро", "speed_profile_any": {}}},
    {"method": "POST", "path": "/get_profile_short", "when": {"path": "/s/builtin/Стандарт"}, "body": {"path": "/s/builtin/Стандарт",
      "speed_profile_any": {"perimeter": 60, "loop": 80, "infill": 120, "support": 90, "travel": 250}}},
    {"method": "POST", "path": "/get_profile_short", "when": {"path": "/s/user/Быстро"}, "body": {"path": "/s/user/Быстро",
      "speed_profile_any": {"perimeter": 300, "loop": 150, "infill": 200, "support": 90, "travel": 400}}},
    {"method": "POST", "path": "/create_profile_from_short", "body": null},
    {"method": "PUT", "path": "/set_tool_profile", "body": null}]},
  "storage-access": {"routes": [{"method": "GET", "path": "/", "body": {"th0_inverted": false, "speedmode": 1}}]},
  "time-calculator": {"routes": [
    {"method": "POST", "path": "/calculate_duraton_file", "body": "session-1"},
    {"method": "POST", "path": "/get_time_calculation_session_data", "replies": [
      {"body": {"ID": "session-1", "Progress": 0}}, {"body": {"ID": "session-1", "Progress": 50}},
      {"body": {"ID": "session-1", "Progress": 100, "PrintTime": 3725}}]},
    {"method": "POST", "path": "/cancel_time_calculation_session_data", "body": null}]}
}})";

// Visits a parent before its children, in child order. The helpers below rely on this order. Null
// elements are skipped because a grid may hold empty cells.
void Walk(const g::ElementPtr& e, const std::function<void(const g::ElementPtr&)>& fn) {
  if (!e) return;
  fn(e);
  for (const auto& c : e->GetChildren()) Walk(c, fn);
}

// The texts come in tree order, so callers may pick them by index: the second text of a tile, or
// the first row of a list.
std::vector<std::shared_ptr<g::Text>> TextsUnder(const g::ElementPtr& e) {
  std::vector<std::shared_ptr<g::Text>> out;
  Walk(e, [&](const g::ElementPtr& x) {
    if (auto t = std::dynamic_pointer_cast<g::Text>(x)) out.push_back(t);
  });
  return out;
}

// Compares the whole text, so "PLA" does not match a longer string containing it. Null means no
// match, which lets tests use the result as a condition.
std::shared_ptr<g::Text> TextWith(const g::ElementPtr& e, const std::string& value) {
  for (const auto& t : TextsUnder(e)) {
    if (t->Value == value) return t;
  }
  return nullptr;
}

// The innermost button showing `value`.
std::shared_ptr<g::Button> ButtonWith(const g::ElementPtr& root, const std::string& value) {
  // Each match overwrites the one before. As Walk reaches an outer button before the buttons
  // inside it, the innermost remains; of two separate buttons with the same text, the later one in
  // the tree wins.
  std::shared_ptr<g::Button> out;
  Walk(root, [&](const g::ElementPtr& x) {
    if (auto b = std::dynamic_pointer_cast<g::Button>(x); b && TextWith(b->Element_, value)) out = b;
  });
  return out;
}

// Calls the click handler directly, without hit testing or a look at Disabled. The assertion
// returns from this helper alone, so after a missing button the test records a failure and carries
// on.
void Tap(const std::shared_ptr<g::Button>& b) {
  ASSERT_TRUE(b);
  b->OnClickEvent(*b);
}

class ProfilesTest : public g::testutil::ToolkitTest {
 protected:
  // The resolver port is switched here because the selector finds its modules through it, so this
  // has to happen before Make.
  void SetUp() override {
    ToolkitTest::SetUp();
    auto farm = sim::module_farm::ModuleFarm::Start(common::JsonParse(kScript).value());
    // A failure here ends SetUp and gtest skips the test body, but TearDown still runs. That is
    // one reason why TearDown checks s_ for null.
    ASSERT_TRUE(farm) << farm.error().Message();
    farm_ = std::move(*farm);
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
  }
  // The order matters: Free ends the polling loops, the wait lets running tasks finish while the
  // selector still exists, and the real port comes back last so that no task of this test can
  // reach it. Some tests have already called Free, so a second call must do no harm.
  void TearDown() override {
    if (s_) s_->Free();
    EXPECT_TRUE(tasks::WaitIdle(10s));
    s_.reset();
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    ToolkitTest::TearDown();
  }
  // Draws no frame, so a test can look at the state before the first update. When a selector
  // already exists, the new one is built before the assignment destroys the old one, so call Free
  // on the old one first.
  void Make(bool speed, bool materials, std::string file = "", Callbacks cb = {}) {
    s_ = std::make_unique<ServicePlayerProfilesSelector>(th_, std::move(cb), speed, materials, std::move(file));
    s_->Root()->SetSize({800, 480});
  }
  // Frames until `done` holds; every `tick` the toolkit clock moves on (polls, tickers).
  bool Until(const std::function<bool()>& done, common::Clock::Duration tick = {}) {
    // The first round leaves the clock alone, so a condition that already holds is seen without
    // setting off another poll. With a tick of 1s, the third check runs with the clock 2s on.
    // Without a tick the clock stands still, and only work already under way can make `done` true.
    bool first = true;
    return testkit::Eventually([&] {
      if (!first && tick.count() > 0) clock_.Advance(tick);
      first = false;
      s_->Update(0.016, {800, 480});
      if (s_->Root()) Draw(s_->Root());
      return done();
    });
  }
  // Frames until no task is left but the selector's polling loops.
  void Settle(int loops) {
    // `loops` is the number of polling tasks that live as long as the selector: 1 with speeds
    // alone, 2 with materials alone, 3 with both. Waiting for zero would time out while the
    // selector is alive.
    EXPECT_TRUE(Until([&] { return tasks::Running() <= loops; }));
    // A task may end between the last Update and the check of the running count. This extra frame
    // applies the result it left behind.
    s_->Update(0.016, {800, 480});
    Draw(s_->Root());
  }
  // A tile holds its heading first and the profile name second. A missing tile and one without a
  // second text give the same fallback, so compare with a concrete name to prove that a tile
  // exists.
  std::string Tile(const std::string& heading) {
    auto b = ButtonWith(s_->Content(), heading);
    if (!b) return "";
    auto texts = TextsUnder(b);
    return texts.size() >= 2 ? texts[1]->Value : "";
  }
  // Returns the text itself because its colour tells whether the row is highlighted: Accent when
  // selected, White otherwise.
  std::shared_ptr<g::Text> Row(const std::string& name) { return TextWith(s_->PickerList(), name); }
  // The bottom button: the one 112 px in from the sides.
  std::shared_ptr<g::Button> Bottom() {
    // Recognised by its margin alone, so a change of that layout has to be repeated here. Null
    // means there is no such button, or that the margin wraps something else.
    std::shared_ptr<g::Button> out;
    Walk(s_->Content(), [&](const g::ElementPtr& e) {
      if (auto m = std::dynamic_pointer_cast<g::MarginLayout>(e); m && m->Margin == std::vector<double>{0, 112}) {
        out = std::dynamic_pointer_cast<g::Button>(m->Elements.at(0));
      }
    });
    return out;
  }

  // Declared before s_ and so destroyed after it.
  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  std::unique_ptr<ServicePlayerProfilesSelector> s_;
  // The same theme goes to the selector, which is why element colours can be compared with its
  // members.
  const theme::Theme th_ = theme::gThemeStockWithHueShift(0, 1);
};

TEST_F(ProfilesTest, ToolsTilesAndButtons) {
  Make(true, true);
  // Out of order and with a duplicate: SetTools keeps a sorted list without repeats, so {1, 0, 1}
  // becomes {0, 1}. Headings count from one, so tool 0 is "1" on screen.
  s_->SetTools({1, 0, 1});
  EXPECT_EQ(s_->getTools(), (std::vector<int>{0, 1}));
  ASSERT_TRUE(
      Until([&] { return Tile("Скоростной режим 2") == "Быстро" && Tile("Профиль материала 1") == "PLA"; }, 1s));
  EXPECT_EQ(Tile("Профиль материала 2"), "-");  // its profile cannot be read
  Settle(3);
  // A fetch would run as a task, so an unchanged count right after SetTools shows that none was
  // started.
  const int running = tasks::Running();
  s_->SetTools({0, 1});  // the same tools: no fetch, no rebuild
  EXPECT_EQ(tasks::Running(), running);

  s_->SetTools({0, 2});
  // No frame lies between SetTools and these checks: the tiles are rebuilt inside the call, and
  // the name already known for tool 0 is kept. Tool 2 gets no tile.
  EXPECT_EQ(Tile("Профиль материала 1"), "PLA");
  EXPECT_EQ(ButtonWith(s_->Content(), "Профиль материала 2"), nullptr);
  EXPECT_EQ(ButtonWith(s_->Content(), "Скоростной режим 3"), nullptr);

  std::vector<std::string> pressed;
  s_->SetCallbacks({[&](const FormButton& b) { pressed.push_back(b.id); }, nullptr});
  s_->SetButtons({{"<home>", true, "home"}});
  EXPECT_FALSE(Bottom());
  // The second entry becomes the bottom button, which is why a single entry gives none. The third
  // is not drawn at all.
  s_->SetButtons({{"<home>", true, "home"}, {"  <home> ", true, "close"}, {"third", false, "x"}});
  auto bottom = Bottom();
  ASSERT_TRUE(bottom);
  EXPECT_TRUE(bottom->Disabled);
  EXPECT_TRUE(TextWith(bottom, ""));
  EXPECT_FALSE(TextWith(s_->Content(), "third"));
  // The press arrives although the button is Disabled, because Tap goes straight to the handler.
  // The id shows that the callback received the second entry.
  Tap(bottom);
  EXPECT_EQ(pressed, (std::vector<std::string>{"close"}));
}

// Made and updated on the render thread, the selector leaves its four look-ups and its
// reads to its tasks: nothing there waits on the network.
TEST_F(ProfilesTest, TheRenderThreadAsksTheServerNothing) {
  // Has to exist before the selector does, and outlives the inner scope so that the calls can be
  // read afterwards.
  const requests::RecordedBlockingCalls calls;
  {
    // Limited to the inner scope, so it covers construction, SetTools and the frames, but not the
    // cleanup in TearDown.
    const requests::NoBlockingCallsHere renderThread;
    Make(true, true);
    s_->SetTools({0, 1});
    EXPECT_TRUE(Until([&] { return Tile("Профиль материала 1") == "PLA"; }, 1s));
  }
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{});
}

TEST_F(ProfilesTest, SpeedOnlyHasOneRowOfTilesAndPollsStopWhenFreed) {
  Make(true, false);
  s_->SetTools({0});
  ASSERT_TRUE(Until([&] { return Tile("Скоростной режим 1") == "Стандарт"; }, 1s));
  std::shared_ptr<g::GridLayout> tiles;
  Walk(s_->Content(), [&](const g::ElementPtr& e) {
    // The tile grid is found by its two columns; no other property sets it apart here.
    if (auto grid = std::dynamic_pointer_cast<g::GridLayout>(e); grid && grid->Columns == std::vector<double>{-1, -1}) {
      tiles = grid;
    }
  });
  ASSERT_TRUE(tiles);
  // With materials switched off the speed row is all there is. The cell of the unused tool stays
  // in the grid as a null element, so the other tile keeps its place.
  EXPECT_EQ(tiles->Rows, (std::vector<double>{-1}));
  EXPECT_EQ(tiles->Elements.at(1), nullptr);  // tool 1 is not shown
  EXPECT_NEAR(tiles->GetSize().Y, 144, 1e-9);
  EXPECT_EQ(farm_->Requests("material-profiles", "GET", "/list").size(), 0u);

  // An unchanged poll keeps the view.
  Settle(1);
  // The element pointer is compared later: a rebuild would put a new tree in its place, even one
  // that looks the same. Settling first keeps a late reply from causing such a rebuild.
  const auto content = s_->Content();
  const std::size_t polls = farm_->Requests("storage-access", "GET", "/").size();
  clock_.Advance(1s);
  // The poll is sent by a task in real time, so moving the clock is not enough. Counting from the
  // earlier number makes sure that a new request was seen and not an old one.
  ASSERT_TRUE(farm_->WaitForRequests("storage-access", "GET", "/", polls + 1, 10s));
  Settle(1);
  EXPECT_EQ(s_->Content(), content);

  s_->Free();
  EXPECT_TRUE(tasks::WaitIdle(10s));
  // Cleared only after the tasks are idle, so a request found below can come only from a loop that
  // outlived Free. The 5s step spans several polls, since 1s was enough for one above.
  farm_->ClearRequests();
  clock_.Advance(5s);
  EXPECT_EQ(tasks::Running(), 0);
  EXPECT_TRUE(farm_->Requests().empty());
}

TEST_F(ProfilesTest, MaterialPicker) {
  Make(false, true);
  s_->SetTools({0, 1});
  ASSERT_TRUE(Until([&] { return Tile("Профиль материала 1") == "PLA"; }, 1s));
  Settle(2);

  // A tool without a profile: nothing highlighted, the placeholder, no button.
  Tap(ButtonWith(s_->Content(), "Профиль материала 2"));
  // Checked without a frame in between: the tap itself changes the mode.
  ASSERT_EQ(s_->Mode(), ModeMaterialPicker);
  EXPECT_TRUE(TextWith(s_->Content(), "Профиль материала\n(сопло 2)"));
  for (const auto& t : TextsUnder(s_->PickerList())) EXPECT_EQ(t->Color_, th_.White) << t->Value;
  EXPECT_TRUE(TextWith(s_->PickerPanel(), "Выберите профиль"));
  EXPECT_FALSE(ButtonWith(s_->PickerPanel(), "Выбрать для сопла 2"));
  // The profile some tool uses comes first although the module lists it last.
  auto rows = TextsUnder(s_->PickerList());
  // The module sent four entries; the directory "builtin" is left out.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->Value, "PLA");
  EXPECT_EQ(rows[1]->Value, "ABS");

  // Tapping A and then B ends with B, even when A's preview comes last and both wait
  // for the same frame.
  farm_->SetReply("material-profiles", "POST", "/get_profile",
                  Reply{200, common::JsonParse(R"({"path": "/m/ABS", "profile": {"Name": "ABS"}})").value(), {}, 300ms},
                  common::Json{{"path", "/m/ABS"}});
  // ABS is answered 300ms late, so its preview arrives after that of PETG although it was asked
  // for first.
  Tap(ButtonWith(s_->PickerList(), "ABS"));
  Tap(ButtonWith(s_->PickerList(), "PETG"));
  // Sleeps without calling Update, so both previews pile up unseen until just the two polling
  // loops are left. Pumping frames here would apply PETG on its own and miss the case of both
  // arriving for one frame.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tasks::Running() > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  Settle(2);
  EXPECT_EQ(s_->SelectedMaterialPath(), "/m/PETG");
  EXPECT_EQ(Row("PETG")->Color_, th_.Accent);
  EXPECT_EQ(Row("ABS")->Color_, th_.White);

  // An assignment the module refuses keeps the picker.
  farm_->SetReply("material-profiles", "PUT", "/set_tool_profile",
                  Reply{400, common::Json{{"initial_code", 400}, {"message", "Invalid tool id: 1"}}, {}, {}});
  // The task ends with status 400. Settle makes sure that the refusal has been handled before the
  // mode is checked; otherwise the picker could still be open merely because no answer had come.
  Tap(ButtonWith(s_->PickerPanel(), "Выбрать для сопла 2"));
  Settle(2);
  EXPECT_EQ(s_->Mode(), ModeMaterialPicker);
  // A default Reply counts as success. The same button works again without a new selection, so the
  // refusal left PETG selected.
  farm_->SetReply("material-profiles", "PUT", "/set_tool_profile", Reply{});
  Tap(ButtonWith(s_->PickerPanel(), "Выбрать для сопла 2"));
  ASSERT_TRUE(Until([&] { return s_->Mode() == ModeOverview; }));
  // The request carries the zero-based id: nozzle 2 on screen is tool 1.
  EXPECT_EQ(farm_->Requests("material-profiles", "PUT", "/set_tool_profile").back().body,
            R"({"path":"/m/PETG","tool_id":1})");
  // The farm still answers 400 when asked for tool 1's profile, so this name comes from the
  // assignment and not from a poll.
  EXPECT_EQ(Tile("Профиль материала 2"), "PETG");
}

TEST_F(ProfilesTest, MaterialPickerOfAToolWithAProfile) {
  // Enough profiles that the list scrolls.
  common::Json list = common::Json::array();
  // PLA lands between M11 and M12, thirteenth of 21 entries, so finding it first in the picker
  // proves that it was moved there.
  for (int i = 0; i < 12; ++i) {
    list.push_back({{"name", "M" + std::to_string(i)}, {"path", "/m/M" + std::to_string(i)}, {"is_file", true}});
  }
  list.push_back({{"name", "PLA"}, {"path", "/m/PLA"}, {"is_file", true}});
  for (int i = 12; i < 20; ++i) {
    list.push_back({{"name", "M" + std::to_string(i)}, {"path", "/m/M" + std::to_string(i)}, {"is_file", true}});
  }
  farm_->SetReply("material-profiles", "GET", "/list", Reply{200, list, {}, {}});
  farm_->SetReply("material-profiles", "POST", "/get_profile",
                  Reply{200, common::JsonParse(R"({"path": "/m/M12", "profile": {"Name": "M12"}})").value(), {}, {}});
  // Made after the replies are replaced, so the very first fetch already gets the long list.
  Make(false, true);
  s_->SetTools({0});
  ASSERT_TRUE(Until([&] { return Tile("Профиль материала 1") == "PLA"; }, 1s));
  Settle(2);
  // The list is in place before the picker opens, so the used profile is its first row.
  Tap(ButtonWith(s_->Content(), "Профиль материала 1"));
  ASSERT_TRUE(Until([&] { return s_->SelectedMaterialPreview().has_value(); }));
  Settle(2);
  EXPECT_EQ(Row("PLA")->Color_, th_.Accent);
  EXPECT_FALSE(ButtonWith(s_->PickerPanel(), "Выбрать для сопла 1"));  // the tool already uses it
  // These are the values of PLA in kScript, so its reply tied to a path still applies beside the
  // general one set above. FlowMultiplier 1.5 is shown with two decimals, the others as whole
  // numbers.
  for (const char* shown : {"215 °C", "60 °C", "220 °C", "65 °C", "1.50 %", "100 %"}) {
    EXPECT_TRUE(TextWith(s_->PickerPanel(), shown)) << shown;
  }
  // The used profile is listed first: its row is at the top, so the list is not scrolled
  // to the end.
  EXPECT_LT(s_->PickerList()->GetScrollPositionNormalized(), 0.1);
  // A row tapped further down keeps the place of the list when it is rebuilt.
  s_->PickerList()->SetScrollPositionNormalized(0.5);
  Tap(ButtonWith(s_->PickerList(), "M12"));
  ASSERT_TRUE(Until([&] { return s_->SelectedMaterialPath() == "/m/M12"; }));
  Settle(2);
  // Selecting M12 moves the highlight and rebuilds the list. The position set by hand must survive
  // that, or the row would jump away under the user's finger.
  EXPECT_NEAR(s_->PickerList()->GetScrollPositionNormalized(), 0.5, 1e-6);
  EXPECT_TRUE(ButtonWith(s_->PickerPanel(), "Выбрать для сопла 1"));

  // Removing the picker's tool returns to the overview.
  s_->SetTools({1});
  // Both hold right after SetTools, before a frame is drawn. -1 stands for no selected tool.
  EXPECT_EQ(s_->Mode(), ModeOverview);
  EXPECT_EQ(s_->SelectedToolID(), -1);
}

class SpeedPickerTest : public ProfilesTest {
 protected:
  // Opens the speed picker for a zero-based tool and returns once its preview is in. Its
  // assertions end only this helper, so a test continues after a failed opening.
  void Open(int tool, bool with_editor, int speed_mode = 1) {
    farm_->SetReply("storage-access", "GET", "/",
                    Reply{200, common::Json{{"th0_inverted", false}, {"speedmode", speed_mode}}, {}, {}});
    Callbacks cb;
    // With the callback left empty the selector has no number editor to call, which is what makes
    // the speeds read-only in one of the tests.
    if (with_editor) cb.OnRequestIntInput = [this](const IntInputRequest& r) { requests_.push_back(r); };
    Make(true, false, "", cb);
    s_->SetTools({0, 1});
    // Waits for the limit as well as the names: speed mode 0 gives 100 and mode 1 gives 500.
    // Opening the picker earlier could show values cut to a limit that is about to change.
    ASSERT_TRUE(Until(
        [&] { return s_->SpeedToolNames().size() == 2 && s_->SpeedLimit() == (speed_mode == 0 ? 100 : 500); }, 1s));
    Settle(1);
    Tap(ButtonWith(s_->Content(), "Скоростной режим " + std::to_string(tool + 1)));
    ASSERT_TRUE(Until([&] { return s_->SelectedSpeedPreview().has_value(); }));
    Settle(1);
  }
  // The keys of the speeds whose values are underlined (editable).
  std::vector<std::string> Underlined() {
    // The outer loop runs over SpeedFields, so the keys come in that order whatever the layout of
    // the panel, and tests can compare whole vectors.
    std::vector<std::string> out;
    for (const auto& f : SpeedFields()) {
      Walk(s_->PickerPanel(), [&](const g::ElementPtr& e) {
        auto entry = std::dynamic_pointer_cast<g::GridLayout>(e);
        // An entry is recognised by its row heights: the name in row 0, a gap, the value in row 2.
        // Keep these numbers in step with the panel, or the result is empty and tests expecting no
        // underlined speeds pass for the wrong reason.
        if (!entry || entry->Rows != std::vector<double>{16, 8, 20}) return;
        auto name = std::dynamic_pointer_cast<g::Text>(entry->Elements.at(0));
        auto value = std::dynamic_pointer_cast<g::Text>(entry->Elements.at(2));
        // Presets are compared by address, so this works only while List3Underlined returns a
        // reference to one and the same object.
        if (name->Value == f.label && value->Preset == &text::List3Underlined()) out.push_back(f.key);
      });
    }
    return out;
  }
  // Unpacks the latest store request in two steps: the body is JSON whose "data" is Base64 text,
  // and that text decodes to another JSON object with the speeds. Gives null when nothing was
  // stored.
  common::Json Stored() {
    auto req = farm_->Requests("speed-profiles", "POST", "/create_profile_from_short");
    if (req.empty()) return nullptr;
    auto body = common::JsonParse(req.back().body).value();
    return common::JsonParse(modules::fs_rw::DecodeBase64(body["data"].get<std::string>()).value()).value();
  }

  // Filled by the callback from Open. The requests belong to the fixture, so their OnFinish can
  // still be called after the selector is gone.
  std::vector<IntInputRequest> requests_;
};

TEST_F(SpeedPickerTest, SpeedMode0LimitsShownAndStoredSpeeds) {
  Open(1, true, 0);
  EXPECT_TRUE(TextWith(s_->PickerPanel(), "Быстро"));
  EXPECT_TRUE(TextWith(s_->PickerPanel(), "100 мм/с"));  // the perimeter's 300
  EXPECT_FALSE(TextWith(s_->PickerPanel(), "300 мм/с"));
  EXPECT_EQ(Underlined(), (std::vector<std::string>{"perimeter", "loop", "infill", "support", "travel"}));
  EXPECT_EQ(Row("Быстро")->Color_, th_.Accent);
  EXPECT_FALSE(ButtonWith(s_->PickerPanel(), "Выбрать для сопла 2"));

  auto perimeter = ButtonWith(s_->PickerPanel(), "Внешняя поверхность");
  Tap(perimeter);
  ASSERT_EQ(requests_.size(), 1u);
  // A reference into the vector, valid only until another request is pushed. Nothing below opens
  // the editor again.
  const IntInputRequest& r = requests_[0];
  EXPECT_EQ(r.Title, "Внешняя поверхность");
  EXPECT_EQ(r.Unit, "мм/с");
  // The editor starts from the limited value, not from the profile's 300.
  EXPECT_EQ(r.StartValue, 100);
  EXPECT_EQ(r.LowerBound, 1);
  EXPECT_EQ(r.UpperBound, 100);
  EXPECT_EQ(r.Step, 10);
  // 250 is above the bound of 100. Storing limits the whole profile and not just the edited speed:
  // loop 150, infill 200 and travel 400 become 100 too, while support stays at 90.
  r.OnFinish(250);
  ASSERT_TRUE(farm_->WaitForRequests("speed-profiles", "POST", "/create_profile_from_short", 1, 10s));
  EXPECT_EQ(Stored(), common::JsonParse(R"({"perimeter": 100, "loop": 100, "support": 90, "travel": 100,
                                            "infill": 100})").value());
  // Stored under its own path, so the edit overwrites the user's profile and creates no copy.
  EXPECT_EQ(common::JsonParse(farm_->Requests("speed-profiles", "POST", "/create_profile_from_short")[0].body)
                .value()["path"],
            "/s/user/Быстро");
  // Lets the first store finish, so that the second one starts from a quiet state.
  Settle(1);
  r.OnFinish(0);  // below the lower bound: stored as 1
  ASSERT_TRUE(farm_->WaitForRequests("speed-profiles", "POST", "/create_profile_from_short", 2, 10s));
  EXPECT_EQ(Stored()["perimeter"], 1);
  Settle(1);
}

TEST_F(SpeedPickerTest, ABuiltInProfileEditsOnlyItsTravelSpeed) {
  Open(0, true);
  EXPECT_EQ(Underlined(), (std::vector<std::string>{"travel"}));
  Tap(ButtonWith(s_->PickerPanel(), "Перемещение"));
  ASSERT_EQ(requests_.size(), 1u);
  // Travel 250 lies under the limit of speed mode 1, so it reaches the editor unchanged.
  EXPECT_EQ(requests_[0].StartValue, 250);
  EXPECT_EQ(requests_[0].UpperBound, 500);
  // The other speeds are no buttons; asking for them directly does nothing either.
  EXPECT_FALSE(ButtonWith(s_->PickerPanel(), "Заполнение"));
  // Goes past the view on purpose: the request itself has to refuse a speed that may not be
  // edited, not just the missing button.
  s_->Speeds().requestFieldEdit("infill", "Заполнение", 120);
  EXPECT_EQ(requests_.size(), 1u);
  // An editor that finishes after the selector is gone stores nothing.
  auto finish = requests_[0].OnFinish;
  // The selector is destroyed and not merely freed, so the callback must notice this without
  // touching the object it was made by.
  s_->Free();
  s_.reset();
  finish(300);
  // Gives a store started by mistake the time to reach the farm; without the wait the check below
  // could pass too early.
  EXPECT_TRUE(tasks::WaitIdle(10s));
  EXPECT_TRUE(farm_->Requests("speed-profiles", "POST", "/create_profile_from_short").empty());
}

TEST_F(SpeedPickerTest, WithoutAnEditorNothingIsEditable) {
  Open(1, false);
  EXPECT_TRUE(Underlined().empty());
  EXPECT_FALSE(ButtonWith(s_->PickerPanel(), "Внешняя поверхность"));
  // Speed mode 1 allows up to 500, so the 300 is shown in full here.
  EXPECT_TRUE(TextWith(s_->PickerPanel(), "300 мм/с"));
}

TEST_F(SpeedPickerTest, TappingARowShowsItsNameAtOnceAndAssigns) {
  Open(0, true);
  Tap(ButtonWith(s_->PickerList(), "Быстро"));
  // No frame has run since the tap. The name comes from the list row, while the speeds need a
  // reply from the module; 60 is still the perimeter of "Стандарт".
  EXPECT_TRUE(TextWith(s_->PickerPanel(), "Быстро"));       // the name at once
  EXPECT_TRUE(TextWith(s_->PickerPanel(), "60 мм/с"));      // the old values until the preview
  ASSERT_TRUE(Until([&] { return TextWith(s_->PickerPanel(), "300 мм/с") != nullptr; }));
  EXPECT_EQ(Row("Быстро")->Color_, th_.Accent);
  Tap(ButtonWith(s_->PickerPanel(), "Выбрать для сопла 1"));
  ASSERT_TRUE(Until([&] { return s_->Mode() == ModeOverview; }));
  EXPECT_EQ(farm_->Requests("speed-profiles", "PUT", "/set_tool_profile").back().body,
            R"({"path":"/s/user/Быстро","tool_id":0})");
  // The farm goes on naming "Стандарт" for tool 0, so the new name was set by the assignment.
  // Until ran without a tick, so no later poll was set off to replace it.
  EXPECT_EQ(s_->SpeedToolNames().at(0), "Быстро");
}

// Adds nothing to the fixture; the separate name groups the tests of the print time.
class EstimateTest : public ProfilesTest {};

TEST_F(EstimateTest, TheSlicersPresetTimeOrACalculation) {
  Make(true, false, "/jobs/a.gcode");
  s_->SetTools({0});
  EXPECT_TRUE(TextWith(s_->Content(), "Загрузка..."));
  ASSERT_TRUE(Until([&] { return s_->SpeedToolNames().size() == 1; }, 1s));
  Settle(1);
  // With the profile known but no metadata there is no preset time to show, so a calculation is
  // offered.
  EXPECT_TRUE(TextWith(s_->Content(), "Рассчитать"));

  GCodeMetadata meta;
  meta.Checksum = "c1";
  MeridanMetadata m;
  m.ToolStatistics = {{0, 4, 0, 0}};
  m.PresetPrintTimes = {{0, 0, 1000}, {0, 1, 2000}};
  meta.Meridan = m;
  s_->SetMetadata(meta);  // tool 0 uses "Стандарт": preset 1
  // Known at once, without a frame. 2000 seconds are 33 minutes and 20 seconds, and the text below
  // drops the seconds.
  EXPECT_EQ(s_->CalculatedTime(), 2000);
  EXPECT_TRUE(TextWith(s_->Content(), "0 ч. 33 м."));

  // A manual profile leaves the estimate to the calculator.
  farm_->SetReply("speed-profiles", "POST", "/get_tool_profile",
                  Reply{200, common::JsonParse(R"({"path": "/s/user/Ручной 1", "speed_profile_any": {}})").value(), {}, {}},
                  common::Json{{"tool_id", 0}});
  // The 1s ticks set off the poll that finds the new path. The preset time no longer fits the
  // tool, so it is dropped; -1 means that there is no time.
  ASSERT_TRUE(Until([&] { return TextWith(s_->Content(), "Рассчитать") != nullptr; }, 1s));
  EXPECT_EQ(s_->CalculatedTime(), -1);

  // The calculator holds at 50% until the test moves it on: the selector keeps only the
  // latest progress, so a reply sequence could overtake a frame on a loaded machine.
  const auto progress = [&](common::Json body) {
    farm_->SetReply("time-calculator", "POST", "/get_time_calculation_session_data", Reply{200, std::move(body), {}, {}});
  };
  progress(common::Json{{"ID", "session-1"}, {"Progress", 50}});
  Tap(ButtonWith(s_->Content(), "Рассчитать"));
  // The state and the "0%" are there straight after the tap, before the calculator has answered.
  EXPECT_TRUE(s_->CalculatingTime());
  EXPECT_TRUE(TextWith(s_->Content(), "0%"));
  ASSERT_TRUE(Until([&] { return TextWith(s_->Content(), "50%") != nullptr; }, 100ms));
  EXPECT_TRUE(s_->CalculatingTime());
  progress(common::Json{{"ID", "session-1"}, {"Progress", 100}, {"PrintTime", 3725}});
  ASSERT_TRUE(Until([&] { return !s_->CalculatingTime(); }, 100ms));
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, shown without the seconds.
  EXPECT_EQ(s_->CalculatedTime(), 3725);
  EXPECT_TRUE(TextWith(s_->Content(), "1 ч. 2 м."));
  // The body is a bare JSON string, so the quotes are part of what is compared.
  EXPECT_EQ(farm_->Requests("time-calculator", "POST", "/calculate_duraton_file")[0].body, R"("/jobs/a.gcode")");
  EXPECT_TRUE(Logged("rate: "));

  // A result of an older calculation changes nothing.
  const auto content = s_->Content();
  // The id is one behind the current calculation. If it were not checked, the 10 in this entry
  // would replace 3725.
  OfferNewest(*s_->TimeCalculationQueue(),
                     timeCalculationResult{s_->TimeCalculationID() - 1, 100, 10, std::nullopt, true});
  s_->Update(0.016, {800, 480});
  EXPECT_EQ(s_->CalculatedTime(), 3725);
  EXPECT_EQ(s_->Content(), content);
}

TEST_F(EstimateTest, AFailedCalculationOffersItAgain) {
  farm_->SetReply("time-calculator", "POST", "/get_time_calculation_session_data",
                  Reply{200, common::Json{{"ID", "session-1"}, {"Progress", 40}, {"Cancelled", true}}, {}, {}});
  Make(true, false, "/jobs/a.gcode");
  s_->SetTools({0});
  // The tool's speed profile is in before the calculation starts: its arrival, which
  // can come after the first state without tools, would drop the calculation unfinished.
  ASSERT_TRUE(Until([&] { return s_->SpeedToolNames().size() == 1; }, 1s));
  ASSERT_TRUE(Until([&] { return TextWith(s_->Content(), "Рассчитать") != nullptr; }, 1s));
  s_->startTimeCalculation();
  ASSERT_TRUE(Until([&] { return !s_->CalculatingTime(); }, 100ms));
  // The session ended at 40 percent with Cancelled set, so no time is taken from it and the state
  // falls back to the one before the start.
  EXPECT_EQ(s_->CalculatedTime(), -1);
  EXPECT_TRUE(TextWith(s_->Content(), "Рассчитать"));
  EXPECT_TRUE(Logged("time calculation cancelled")) << LogText();
}

// Words the printer skips leave the calculated time standing; a line it refuses ends
// the print there, so the job has no print time and the calculation is offered again.
TEST_F(EstimateTest, APrintThatStopsAtARefusedLineHasNoTime) {
  struct Case {
    const char* name;
    common::Json session;
    // -1 is the selector's value for no time.
    double want;
  };
  // Both sessions reach 100 percent with the same PrintTime and carry an error. What separates
  // them is StopLine, so neither the errors nor the time alone may decide the outcome.
  const Case cases[] = {
      {"a skipped word",
       {{"ID", "session-1"}, {"Progress", 100}, {"PrintTime", 3725}, {"Errors", {"line 3: Unknown command:\"G29\""}},
        {"SkippedLines", 1}},
       3725},
      {"a refused line",
       {{"ID", "session-1"}, {"Progress", 100}, {"PrintTime", 3725}, {"Errors", {"line 8: Move out of range"}},
        {"StopLine", 8}},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    farm_->SetReply("time-calculator", "POST", "/get_time_calculation_session_data",
                    Reply{200, common::Json(c.session), {}, {}});
    // Ends the loops of the previous case before Make replaces that selector. In the first round
    // there is none yet.
    if (s_) s_->Free();
    Make(true, false, "/jobs/a.gcode");
    s_->SetTools({0});
    ASSERT_TRUE(Until([&] { return s_->SpeedToolNames().size() == 1; }, 1s));
    ASSERT_TRUE(Until([&] { return TextWith(s_->Content(), "Рассчитать") != nullptr; }, 1s));
    s_->startTimeCalculation();
    ASSERT_TRUE(Until([&] { return !s_->CalculatingTime(); }, 100ms));
    EXPECT_EQ(s_->CalculatedTime(), c.want);
    if (c.want < 0) {
      EXPECT_TRUE(TextWith(s_->Content(), "Рассчитать"));
      EXPECT_TRUE(Logged("the print stops at line 8: Move out of range")) << LogText();
    }
  }
}

TEST_F(EstimateTest, FreeingTheSelectorCancelsTheSession) {
  farm_->SetReply("time-calculator", "POST", "/get_time_calculation_session_data",
                  Reply{200, common::Json{{"ID", "session-1"}, {"Progress", 10}}, {}, {}});
  Make(true, false, "/jobs/a.gcode");
  s_->SetTools({0});
  ASSERT_TRUE(Until([&] { return s_->SpeedProfilesLoaded(); }, 1s));
  s_->startTimeCalculation();
  // The session stays at 10 percent, so the calculation is still running at Free. A progress
  // request proves that the selector has received its session id; freeing it earlier could leave
  // no session to cancel.
  ASSERT_TRUE(Until(
      [&] { return !farm_->Requests("time-calculator", "POST", "/get_time_calculation_session_data").empty(); },
      100ms));
  s_->Free();
  // Free does not wait for the network: the cancel request goes out from a task, so the test has
  // to wait for it.
  ASSERT_TRUE(farm_->WaitForRequests("time-calculator", "POST", "/cancel_time_calculation_session_data", 1, 10s));
  EXPECT_EQ(farm_->Requests("time-calculator", "POST", "/cancel_time_calculation_session_data")[0].body,
            R"("session-1")");
}

}  // namespace
}  // namespace varnod::gui::widgets::profiles_selector
