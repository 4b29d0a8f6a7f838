// The settings screens against the real settings module (its store in a private folder,
// the system-manager stand-in behind it) and stand-ins for the modules the settings
// module asks; a test that needs a list the real module cannot give (a locked check box,
// a broken range, a module that hangs) points "settings" at a scripted module instead.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "gui/glimra/renderer/log.h"
#include "gui/screens/screen_test_util.h"
#include "gui/screens/settings/control_systems.h"
#include "gui/screens/settings/settings_menu.h"
#include "gui/screens/settings/theme_selector.h"
#include "gui/screens/settings/request_deadline.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/testing/silent_peer.h"
#include "gui/screens/settings/timezone.h"
#include "gui/testing/wait.h"
#include "gui/widgets/slider/slider.h"
#include "common/civiltime.h"
#include "server/core/webengine/worker_pool.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "server/modules/settings/api_client/settings_api_client.h"
#include "server/modules/settings/module/settings_module.h"
#include "server/modules/settings/testing/fake_modules.h"
#include "sim/sysmgr/simsysmgr.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace fs = std::filesystem;
namespace st = modules::settings;
using common::Json;
using screentest::BlankScreen;
using screentest::ButtonWithText;
using screentest::RowTexts;
using screentest::TextsOf;
using namespace std::chrono_literals;

// Compares whole texts, not parts of them, so "Выключена" does not count as "Включена" and "true%"
// does not count as "true". Expected texts have to be written out in full.
bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The non-empty texts of a list's rows (a settings row has an empty value text).
std::vector<std::string> Labels(const std::shared_ptr<g::ScrollElement>& list) {
  // Works on its own copy of the texts. With the empty ones gone, callers can take front() and
  // back() as real rows and compare a whole list with the labels they expect.
  auto all = RowTexts(list);
  std::erase(all, std::string());
  return all;
}

// Every button of a tree, depth first.
void Buttons(const g::ElementPtr& e, std::vector<std::shared_ptr<g::Button>>& out) {
  // Null children are allowed, so callers may pass holders that have not been filled.
  if (!e) return;
  // A button is added before its children are searched, so an outer row comes ahead of the buttons
  // inside it. BoxOf counts on this order, and so do the tests that take the first button of a
  // column.
  if (auto b = std::dynamic_pointer_cast<g::Button>(e)) out.push_back(b);
  for (const auto& c : e->GetChildren()) Buttons(c, out);
}

// Fixture that runs the screens on a manager driven frame by frame by the test's own thread,
// against a real settings module that asks fake modules and a simulated system manager. SetUp
// starts them from the bottom up. A test calls StartManager itself, so it can first put a scripted
// module in place of "settings". TearDown goes the other way round and waits for tasks and
// handlers before it destroys what they use.
class SettingsScreensTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    // The process id and the test's name keep the folders of tests that run side by side apart.
    // The folder is cleared first, since an earlier run that ended badly may have left one with
    // the same name.
    dir_ = fs::temp_directory_path() / ("gui-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::create_directories(dir_ / "store");
    // The store is open and the system manager is listening before the settings module starts
    // further down, as that module works on both.
    ASSERT_TRUE(storage::Initialize((dir_ / "store").string()));
    ASSERT_TRUE(manager_.Start());
    modules::dravik_manager::SetDefaultAddressForTesting(manager_.address());
    modules_ = std::make_unique<modules::testing::FakeModules>();
    auto player = modules_->Add("gcode-player");
    player.POST("/", [state = player_](webengine::Context& c) {
      ++state->polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(state->delayMs.load()));
      c.JSON(200, {{"is_paused", state->paused.load()}, {"reading_id", state->printing.load() ? "job-1" : ""}});
    });
    player.PUT("/pause", [state = player_](webengine::Context& c) {
      state->paused = true;
      c.Status(200);
    });
    // These two modules only need to accept what the settings module sends them when a speed mode
    // or a lighting setting changes; no test looks at what they received.
    auto ok = [](webengine::Context& c) { c.Status(200); };
    modules_->Add("speed-profiles").PUT("/apply_speed_mode", ok);
    modules_->Add("led-manager").PUT("/effect/refresh", ok);
    module_.Start(0, env::Environment{});
    // AddDead just points a name at a port, here that of the real module. The port was left to the
    // system by starting on 0, so it is known only after Start. Script and Hold register the same
    // name again later to take its place.
    modules_->AddDead("settings", module_.Port());
    // The hue belongs to the whole process, so a test that changes it would colour the tests after
    // it. TearDown puts this value back.
    saved_hue_ = theme::HueShift();
  }
  void TearDown() override {
    // Tests that end before StartManager have no manager, hence the check. Stopping comes first so
    // that nothing asks for frames or screens while the rest is taken down.
    if (sm_) sm_->Stop();
    // The deadlines are process-wide as well; a test that shortened them must not leave 300 ms to
    // the next one.
    SetRequestDeadlinesForTesting(kReadDeadline, kSaveDeadline);
    // The editor's brightness saver lives as long as the screen object.
    menu_.reset();
    toggles_.reset();
    editor_.reset();
    choice_.reset();
    theme_.reset();
    regions_.reset();
    cities_.reset();
    // Tasks may still point at the manager, as the menu's home button hands its task a bare
    // pointer to it, so the manager is destroyed only after they have ended.
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
    sm_.reset();
    // A call that the screens gave up on at its deadline may still be in a module's
    // handler, which reads the module (a member here): the handlers end first.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         webengine::SharedWorkers().Idle() != webengine::SharedWorkers().Workers() &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    // The loop above stops after 10 s whatever the state, and this check turns running out of time
    // into a failure instead of letting a handler read a destroyed module unnoticed.
    EXPECT_EQ(webengine::SharedWorkers().Idle(), webengine::SharedWorkers().Workers()) << "a handler still running";
    modules_.reset();
    modules::dravik_manager::SetDefaultAddressForTesting("");
    (void)storage::SharedStorage().Close();
    theme::SetHueShift(saved_hue_);
    fs::remove_all(dir_);
    ToolkitTest::TearDown();
  }

  // A manager whose table holds blanks and the settings screens.
  void StartManager() {
    // Calling this a second time replaces the manager and all seven screens, which gives the
    // screens new, empty port caches. The old manager has to be stopped by the caller first.
    sm_ = std::make_unique<ScreenManager>(&glim_);
    sm_->TableFactory = [this](ScreenManager& m) {
      ScreenTable table(si::kTableLength);
      // Every slot gets the blank screen before the settings screens take theirs, so a request for
      // any other screen, such as 18 or 26, still lands somewhere. The blank keeps the data it was
      // last given, which tests read from lastData.
      for (auto& slot : table) slot = blank_;
      menu_ = std::make_shared<SettingsScreen>(m);
      toggles_ = std::make_shared<ControlSystemsTogglesScreen>(m);
      editor_ = std::make_shared<ControlSystemEditorScreen>(m);
      choice_ = std::make_shared<ControlSystemChoiceEditorScreen>(m);
      theme_ = std::make_shared<ThemeSelectorScreen>(m);
      regions_ = std::make_shared<TimezoneRegionsScreen>(m);
      cities_ = std::make_shared<TimezoneCitiesScreen>(m);
      table[si::kSettings] = menu_;
      table[si::kControlSystemsToggles] = toggles_;
      table[si::kControlSystemEditor] = editor_;
      table[si::kControlSystemChoiceEditor] = choice_;
      table[si::kThemeSelector] = theme_;
      table[si::kTimezoneRegions] = regions_;
      table[si::kTimezoneCities] = cities_;
      return table;
    };
    sm_->Start(800, 480);
  }

  // The test's thread plays the render thread. Results that tasks put into the screens' queues
  // show up only when a frame is run, so waiting without frames would not see them.
  void Frame() { sm_->frame(0.016, {800, 480}); }
  // Runs a frame, then tests the condition, every 5 ms for up to 10 s. The result is false when
  // time runs out, so a caller that ignores it only gives the condition a chance to come true.
  bool FramesUntil(const std::function<bool()>& done) {
    return testkit::Eventually([&] { Frame(); return done(); }, 10s, 5ms);
  }
  // Asks for the screen and frames until it is current.
  bool Show(ScreenIndex id, std::any data = {}) {
    // Only the id is compared. If that screen is already current, this returns after the first
    // frame, so tests that need a new visit go to the standby screen first.
    sm_->RequestScreen(id, std::move(data));
    return FramesUntil([&] { return sm_->CurrentScreenId() == id; });
  }
  g::ElementPtr Root() { return sm_->FakeRoot(); }
  std::vector<std::string> Texts() { return TextsOf(Root()); }
  bool Press(const std::string& label) {
    // The handler is called directly, without a touch position and without looking at Disabled.
    // Tests of a disabled button therefore check the flag instead of pressing.
    auto b = ButtonWithText(Root(), label);
    if (!b) return false;
    b->OnClickEvent(*b);
    return true;
  }
  // The notification on screen whose texts hold `text` (a card gone stays in the layer's
  // tree until the next one replaces it, and is no card on screen).
  g::ElementPtr CardWith(const std::string& text) {
    // IsActive is asked first, so the texts of a card that has gone are not searched. The text
    // must match a whole label or message on the card; null comes back after 10 s without one.
    g::ElementPtr card;
    const bool shown = FramesUntil([&] {
      card = sm_->notify.CurrentCard();
      return sm_->notify.IsActive() && Has(TextsOf(card), text);
    });
    return shown ? card : nullptr;
  }
  void PressOn(const g::ElementPtr& card, const std::string& label) {
    auto b = ButtonWithText(card, label);
    // In a helper an ASSERT leaves only the helper. The test goes on with the failure recorded,
    // and later steps that wait for the press will fail as well.
    ASSERT_TRUE(b) << label;
    b->OnClickEvent(*b);
  }
  const st::SettingsEntry& Entry(const std::string& id) {
    // The result refers into list_, which the next call of Entry or GroupOf overwrites, so callers
    // copy it. An unknown id gives a shared entry with an empty ID.
    static st::SettingsEntry none;
    // Reads the real module by its port and not by the name "settings", so the answer stays the
    // real module's even when a scripted one has taken the name.
    list_ = *st::SettingsApiClient{module_.Port()}.GetAllSettings();
    const auto* e = FindSetting(list_, id);
    return e ? *e : none;
  }
  // A group is known by the id of its first entry, just as the editor finds it again on a reload.
  // The call also refreshes list_, which one test uses after it; no match gives an empty group.
  SettingsGroup GroupOf(const std::string& first_id) {
    list_ = *st::SettingsApiClient{module_.Port()}.GetAllSettings();
    for (const auto& group : list_) {
      if (!group.empty() && group.front().ID == first_id) return group;
    }
    return {};
  }
  storage::Storage& store() { return storage::SharedStorage(); }
  // Frames until no more tasks run than `baseline` (the ones that live with the screens).
  bool Settle(int baseline) {
    // A baseline is needed because the group editor's brightness saver is a task that runs as long
    // as its screen object, so the count does not drop to zero while the screens exist.
    return FramesUntil([&] { return widgets::tasks::Running() <= baseline; });
  }
  // Advances the toolkit clock a brightness period at a time until the system manager
  // got `count` brightness requests; the number of periods it took.
  int TicksUntilBrightnessSaves(std::size_t count) {
    // `count` is the total number of requests since the manager started, not the number still to
    // come. Each period of the toolkit's clock is followed by up to 200 ms of real time for the
    // request to arrive, so 199 periods without success take about 40 s and give -1.
    for (int ticks = 1; ticks < 200; ++ticks) {
      clock_.Advance(kBrightnessPeriod);
      if (FramesUntilFor(200ms, [&] { return manager_.Requests("brightness_set").size() >= count; })) return ticks;
    }
    return -1;
  }
  bool FramesUntilFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return testkit::Eventually([&] { Frame(); return done(); }, limit);
  }

  fs::path dir_;
  sim::sysmgr::SystemManagerSim manager_{{}};
  std::unique_ptr<modules::testing::FakeModules> modules_;
  st::SettingsModule module_;
  // The playback stand-in's state, held by its handlers too: a request that the screen
  // gave up on at its deadline may still be in a handler when the test ends.
  struct playerState {
    std::atomic<bool> printing{false}, paused{false};
    std::atomic<int> polls{0}, delayMs{0};
  };
  // Members are initialised in the order they are declared, so player_ must stay above the four
  // references, which bind to fields of the object it creates.
  std::shared_ptr<playerState> player_ = std::make_shared<playerState>();
  std::atomic<bool>& printing_ = player_->printing;
  std::atomic<bool>& paused_ = player_->paused;
  std::atomic<int>& playerPolls_ = player_->polls;
  std::atomic<int>& playerDelayMs_ = player_->delayMs;
  double saved_hue_ = 0;
  st::SettingsList list_;
  g::Glimra glim_;
  // Declared after glim_, which it is given a pointer to, so that it is also destroyed before it.
  std::unique_ptr<ScreenManager> sm_;
  std::shared_ptr<BlankScreen> blank_ = std::make_shared<BlankScreen>();
  std::shared_ptr<SettingsScreen> menu_;
  std::shared_ptr<ControlSystemsTogglesScreen> toggles_;
  std::shared_ptr<ControlSystemEditorScreen> editor_;
  std::shared_ptr<ControlSystemChoiceEditorScreen> choice_;
  std::shared_ptr<ThemeSelectorScreen> theme_;
  std::shared_ptr<TimezoneRegionsScreen> regions_;
  std::shared_ptr<TimezoneCitiesScreen> cities_;
};

// ---- Screen 13 ----

TEST_F(SettingsScreensTest, MenuRowsOpenTheirScreensAndDimTheMaintenanceRowsDuringAPrint) {
  StartManager();
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    sm_->maintenanceDisabled = blocked;
    ASSERT_TRUE(Show(si::kStandby));
    ASSERT_TRUE(Show(si::kSettings));
    // Create is then called by hand below, which makes the flag of this pass the one the rows are
    // built with.
    sm_->maintenanceDisabled = blocked;  // the manager reads it afresh when it enters 13
    for (const auto& row : SettingsMenuRows()) {
      SCOPED_TRACE(row.label);
      // Built with the flag as the test set it.
      auto root = menu_->Create({800, 424}, sm_->CurrentTheme(), si::kStandby, si::kSettings, {});
      auto b = ButtonWithText(root, row.label);
      ASSERT_TRUE(b);
      std::shared_ptr<g::Text> label;
      std::function<void(const g::ElementPtr&)> find = [&](const g::ElementPtr& e) {
        if (!e) return;
        // The row's button holds more than its label, so the tree is searched for the text element
        // whose value is the label; its colour is what dimming changes.
        if (auto t = std::dynamic_pointer_cast<g::Text>(e); t && t->Value == row.label) label = t;
        for (const auto& c : e->GetChildren()) find(c);
      };
      find(b);
      ASSERT_TRUE(label);
      const bool dimmed = label->Color_ == sm_->CurrentTheme().Disabled;
      // Checks both directions at once: with maintenance blocked exactly the maintenance rows
      // carry the disabled colour, and without it no row does.
      EXPECT_EQ(dimmed, blocked && row.maintenance);
    }
  }
  // Cleared before the rows are pressed, because the list below includes "Диаметр сопел", a
  // maintenance row whose screen the manager would refuse while the flag is set.
  sm_->maintenanceDisabled = false;
  // Each row asks for its screen with no data.
  const std::vector<std::pair<std::string, ScreenIndex>> want = {
      {"О принтере", 18}, {"Журнал событий", 26}, {"Сетевые настройки", 20}, {"Часовой пояс", 36},
      {"Лог операций", 44}, {"Диаметр сопел", 28}};
  // The ids are written as numbers on purpose of comparison: a changed constant in the table then
  // fails here, where comparing a constant with itself would pass.
  for (const auto& [label, id] : want) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(Show(si::kSettings));
    ASSERT_TRUE(Press(label));
    EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == id; }));
  }
  EXPECT_EQ(SettingsMenuRows().size(), 9u);
}

// ---- Screen 16 ----

st::SettingsEntry E(std::string id, Json value, bool gatekeep = false) {
  // Entries made here are editable and have no unit and no requirements. A boolean among them is
  // therefore shown as plain "true" or "false", which is the text many tests below look for.
  st::SettingsEntry e;
  e.ID = std::move(id);
  // Built from e.ID because `id` was moved from just above. Tests find rows by this form, for
  // example "night_mode_light title".
  e.Title = e.ID + " title";
  e.Value = std::move(value);
  e.Gatekeep = gatekeep;
  e.Editable = true;
  return e;
}

TEST(SettingsRules, GroupFilteringHidesEmptyThemeAndGatekeptGroups) {
  const st::SettingsList list = {{}, {E("a", true)}, {E("gui_theme_hue_shift", 0)}, {E("dev", true, true)},
                                 {E("b", 1), E("gui_theme_hue_shift", 0)}};
  // Index 0 is empty, 2 opens with the hue setting and 3 is gatekept, which leaves 1 and 4. Group
  // 4 also holds the hue setting, but in second place, and stays: that alone does not hide a
  // group. Asking for gatekept groups brings back 3 and neither of the other two.
  EXPECT_EQ(visibleGroups(list, false), (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(visibleGroups(list, true), (std::vector<std::size_t>{1, 3, 4}));
}

TEST_F(SettingsScreensTest, TogglesListTheModulesGroupsThenTheThemeAndTheDebugRowsWhenGatekeptShown) {
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemsToggles));
  // The rows come from a task that reads the module, so the screen is current before it has any.
  // The theme row is the last one here; once it is there, the groups before it are too.
  ASSERT_TRUE(FramesUntil([&] { return Has(Labels(toggles_->List()), "Тема интерфейса"); }));
  auto rows = Labels(toggles_->List());
  EXPECT_TRUE(Has(rows, "Яркость экрана"));
  EXPECT_TRUE(Has(rows, "Режим работы"));
  EXPECT_FALSE(Has(rows, "Цветовая "));
  std::string gatekept;
  // GroupOf is called for its side effect of loading list_ from the module; the loop then looks
  // for a gatekept group other than the hue setting. If night_mode were missing, an empty list
  // would leave `gatekept` empty and stop the test at the check below.
  for (const auto& group : GroupOf("night_mode").empty() ? st::SettingsList{} : list_) {
    if (!group.empty() && group.front().Gatekeep && group.front().ID != "gui_theme_hue_shift") {
      gatekept = group.front().Title;
      break;
    }
  }
  ASSERT_FALSE(gatekept.empty());
  EXPECT_FALSE(Has(rows, gatekept));
  EXPECT_EQ(rows.back(), "Тема интерфейса");
  EXPECT_FALSE(Has(Texts(), "Тестовые переключатели активны"));

  // Leaving for another screen makes the next request a new visit, this time with the modification
  // as its data.
  ASSERT_TRUE(Show(si::kAboutPrinter));
  ASSERT_TRUE(Show(si::kControlSystemsToggles, ControlSystemsTogglesScreenModification{true}));
  ASSERT_TRUE(FramesUntil([&] { return Has(Labels(toggles_->List()), "[DBG] Autopilot"); }));
  rows = Labels(toggles_->List());
  EXPECT_TRUE(Has(rows, gatekept));
  EXPECT_FALSE(Has(rows, "Цветовая "));
  const auto theme_row = std::find(rows.begin(), rows.end(), "Тема интерфейса");
  ASSERT_NE(theme_row, rows.end());
  // Compares everything from the theme row to the end, so the order of the three debug rows is
  // checked and also that nothing follows them.
  EXPECT_EQ(std::vector<std::string>(theme_row, rows.end()),
            (std::vector<std::string>{"Тема интерфейса", "[DBG] Палитра для калибровки экрана", "[DBG] Смена LUT",
                                      "[DBG] Autopilot"}));
  EXPECT_TRUE(Has(Texts(), "Тестовые переключатели активны"));
  // Back from a sub-screen keeps the gatekept groups.
  ASSERT_TRUE(Show(si::kThemeSelector));
  ASSERT_TRUE(Show(si::kControlSystemsToggles));
  EXPECT_TRUE(toggles_->ShowsGatekept());
}

TEST_F(SettingsScreensTest, ToggleRowsOpenTheChoiceEditorForAChoiceAndTheGroupEditorOtherwise) {
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemsToggles));
  ASSERT_TRUE(FramesUntil([&] { return Has(Labels(toggles_->List()), "Режим работы"); }));
  ASSERT_TRUE(Press("Режим работы"));
  // The group's kind decides the screen: the speed mode is a choice and opens screen 29 directly,
  // while the brightness entry below opens the group editor.
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemChoiceEditor; }));
  EXPECT_TRUE(Has(Texts(), "Тихий"));
  ASSERT_TRUE(Show(si::kControlSystemsToggles));
  ASSERT_TRUE(FramesUntil([&] { return Has(Labels(toggles_->List()), "Яркость экрана"); }));
  ASSERT_TRUE(Press("Яркость экрана"));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemEditor; }));
  // The view must not be empty before front() is used on it.
  ASSERT_FALSE(editor_->CurrentView().empty());
  EXPECT_EQ(editor_->CurrentView().front().ID, "screenBrightness");
}

// A settings module that cannot be reached, and one that answers 200 with a body that is
// not a settings list (not JSON, or JSON of another shape): the list cannot be read, and
// the screen goes back to the menu as it does for a module that is down, instead of
// listing only the theme row.
TEST_F(SettingsScreensTest, TogglesGoBackToTheMenuWhenTheSettingsListCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void(webengine::Context&)> reply;  // none: nothing listens
  };
  const std::vector<Case> cases = {
      {"down", nullptr},
      {"not JSON", [](webengine::Context& c) { c.String(200, "<html>busy</html>"); }},
      {"another shape", [](webengine::Context& c) { c.JSON(200, {{"groups", 2}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) {
      modules_->Add("settings").GET("/settings", c.reply);
    } else {
      // Port 1 has no listener, so the connection itself fails, unlike the two cases that get an
      // answer with status 200.
      modules_->AddDead("settings", 1);
    }
    // The manager of the previous case is still running here and StartManager is about to replace
    // it. In the first case there is none yet.
    if (sm_) sm_->Stop();
    StartManager();  // a new screen table: the toggles look the module up afresh
    ASSERT_TRUE(Show(si::kSettings));
    sm_->RequestScreen(si::kControlSystemsToggles, {});
    // The toggles screen does open first; only when its read has failed does it ask for the menu.
    // Waiting for both steps shows that the return came from the screen and not from a request
    // that was refused.
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemsToggles; }));
    EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kSettings; }))
        << "the toggles list " << ::testing::PrintToString(Labels(toggles_->List()));
    const auto card = TextsOf(sm_->notify.CurrentCard());
    // The way back is silent: no card titled "Ошибка" may be left on the menu.
    EXPECT_FALSE(Has(card, "Ошибка")) << ::testing::PrintToString(card);
  }
}

// The local address of the listening TCP socket on `port`, as /proc/net/tcp writes it.
std::string ListenAddressOf(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line of the table holds column names, so it is read and dropped.
  std::getline(in, line);
  char want[8];
  // The kernel prints the port as four upper-case hexadecimal digits; 28600, for example, is 6FB8.
  std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is a listening socket, so connections that happen to use the same local port are
    // passed over. The local field has the form address:port, and the part before the colon is
    // returned.
    if (state == "0A" && local.substr(local.find(':') + 1) == want) return local.substr(0, local.find(':'));
  }
  return "";
}

TEST_F(SettingsScreensTest, AutopilotStartsTheTestHookOnceAndOnLoopbackOnly) {
  StartManager();
  g::autotest::Options o;
  o.port = 0;  // a private port; the address stays the hook's own
  sm_->AutoTest = std::make_unique<g::autotest::AutoTestServer>(glim_, o);
  toggles_->startAutopilot();
  PressOn(CardWith("Включен"), "Ок");
  ASSERT_TRUE(sm_->AutoTest->IsRunning());
  // The kernel prints the four address bytes as one number in host order, so on a little-endian
  // machine the loopback address reads backwards, with 7F at the end. A hook open to the network
  // would show 00000000.
  EXPECT_EQ(ListenAddressOf(sm_->AutoTest->Port()), "0100007F");
  // The first card has to be gone before the second start, so that the card found next is the
  // answer to that one.
  FramesUntil([&] { return !sm_->notify.IsActive(); });
  toggles_->startAutopilot();
  EXPECT_TRUE(CardWith("Уже включен"));
  EXPECT_TRUE(Has(TextsOf(sm_->notify.CurrentCard()), "Подключиться уже можно по порту :28600"));
}

// ---- Screen 17 ----

TEST(SettingsRules, SwitchStateTextsAndNumbersWithUnits) {
  const std::vector<std::tuple<bool, std::string, std::string>> bools = {
      {true, "he_bool", "Включен"},   {false, "he_bool", "Выключен"}, {true, "she_bool", "Включена"},
      {false, "she_bool", "Выключена"}, {true, "it_bool", "Включено"},  {false, "it_bool", "Выключено"},
      {true, "%", "true%"},           {false, "%", "false%"},         {true, "", "true"}};
  // The three endings follow the gender of the word that the state describes. Any other unit is
  // put right after true or false, and an empty one adds nothing.
  for (const auto& [on, unit, want] : bools) EXPECT_EQ(boolToText(on, unit), want) << unit << on;
  const std::vector<std::tuple<double, std::string, std::string>> numbers = {
      {12.34, "мм", "12.3мм"}, {40, "%", "40.0%"}, {-0.05, "", "-0.1"}, {1, "мин.", "1.0мин."}};
  // The value is rounded and not cut off: 12.34 gives 12.3, while -0.05 gives -0.1 because the
  // nearest double lies slightly beyond the half. The unit follows without a space, and a whole
  // number still shows its decimal, as in 40.0%.
  for (const auto& [v, unit, want] : numbers) EXPECT_EQ(floatValueText(v, unit), want);
}

TEST(SettingsRules, BrightnessRangeFallsBackToZeroToHundred) {
  auto with = [](Json range) {
    auto e = E("screenBrightness", 50);
    e.ValidateRange = std::move(range);
    return brightnessRange(e);
  };
  using R = std::pair<double, double>;
  // The first two elements count and a third is ignored. A bad pair is replaced as a whole: [100,
  // 10] does not get swapped, and [5, 5] falls back too, since a slider position could not be
  // mapped onto a range of no width.
  EXPECT_EQ(with(Json::array({30, 100})), (R{30, 100}));
  EXPECT_EQ(with(Json::array({10, 100, 5})), (R{10, 100}));
  EXPECT_EQ(with(Json::array({100, 10})), (R{0, 100}));
  EXPECT_EQ(with(Json::array({5, 5})), (R{0, 100}));
  EXPECT_EQ(with(Json::array({"a", 100})), (R{0, 100}));
  EXPECT_EQ(with(Json::array({10})), (R{0, 100}));
  EXPECT_EQ(with(Json()), (R{0, 100}));
}

TEST_F(SettingsScreensTest, EditorShowsTheMainSwitchAndSavesCheckBoxesThroughTheModule) {
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{GroupOf("night_mode")}));
  auto left = TextsOf(editor_->LeftColumn());
  // Either text will do here, because this step only shows that the left column carries the
  // group's switch.
  EXPECT_TRUE(Has(left, "ВКЛ") || Has(left, "ВЫКЛ"));
  auto body = TextsOf(editor_->Body());
  EXPECT_TRUE(Has(body, "Подсветка"));
  EXPECT_TRUE(Has(body, "Выключена"));  // the light, off by default
  EXPECT_TRUE(Has(body, "Включено"));   // the slowdown, on by default
  auto row = ButtonWithText(editor_->Body(), "Подсветка");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  // Two things are awaited: the store proves that the tap went through the module, and the label
  // proves that the reload after it reached the screen. Either could come true without the other.
  ASSERT_TRUE(FramesUntil([&] {
    auto v = store().GetNightModeLightState();
    return v && *v && Has(TextsOf(editor_->Body()), "Включена");
  }));
  // The main switch saves the group's first entry.
  std::vector<std::shared_ptr<g::Button>> left_buttons;
  Buttons(editor_->LeftColumn(), left_buttons);
  ASSERT_FALSE(left_buttons.empty());
  // The first button of the column switches the group on, so the stored night mode must end up
  // true.
  left_buttons.front()->OnClickEvent(*left_buttons.front());
  EXPECT_TRUE(FramesUntil([&] {
    auto v = store().GetNightModeState();
    return v && *v;
  }));
}

TEST_F(SettingsScreensTest, EditorBadRequestsGoBackToTheGroups) {
  StartManager();
  // Data of no type at all and a request with an empty group are both turned away, since the
  // editor needs a first entry to name its group and to build its switch.
  for (std::any data : {std::any(), std::any(ControlSystemEditorRequest{})}) {
    ASSERT_TRUE(Show(si::kStandby));
    sm_->RequestScreen(si::kControlSystemEditor, data);
    EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemsToggles; }));
  }
}

// A settings module of the test's own: a fixed list, and the applied keys in order.
struct ScriptedSettings {
  // Guards the other members. Handlers run on worker threads while the test changes the script and
  // reads what was applied.
  std::mutex mu;
  std::vector<Json> applied;
  std::set<std::string> refused;
  std::set<std::string> broken;  // answered as a handler that throws: a bare 500
  std::string brokenWords;       // or a 500 with these words, when set
  std::map<std::string, std::string> refusedWords;  // a 400 with the module's words, by key
  st::SettingsList list;
  bool listFails = false;
};
// The handlers hold the script through the same shared pointer as the test, so it stays alive for
// a request that ends after the test has let go of it.
std::shared_ptr<ScriptedSettings> Script(modules::testing::FakeModules& modules, st::SettingsList list) {
  auto s = std::make_shared<ScriptedSettings>();
  s->list = std::move(list);
  auto routes = modules.Add("settings");
  routes.GET("/settings", [s](webengine::Context& c) {
    std::lock_guard lock(s->mu);
    if (s->listFails) {
      c.JSON(500, {{"initial_code", 500}, {"message", "list is gone"}});
      return;
    }
    c.JSON(200, Json(s->list));
  });
  routes.POST("/apply_setting", [s](webengine::Context& c) {
    auto body = Json::parse(c.Body());
    std::lock_guard lock(s->mu);
    // Recorded before any refusal is decided, so `applied` lists what was attempted and not only
    // what succeeded. A refused key therefore appears in it.
    s->applied.push_back(body);
    if (s->refused.contains(body["Key"].get<std::string>())) {
      c.JSON(400, {{"initial_code", 400}, {"message", "refused"}});
      return;
    }
    // The lists are asked in a fixed order: `refused` wins over `refusedWords`, and both win over
    // `broken`. A key that is in none of them is accepted.
    if (auto words = s->refusedWords.find(body["Key"].get<std::string>()); words != s->refusedWords.end()) {
      c.JSON(400, {{"initial_code", 400}, {"message", words->second}});
      return;
    }
    if (s->broken.contains(body["Key"].get<std::string>())) {
      if (s->brokenWords.empty()) {
        c.Status(500);
      } else {
        c.JSON(500, {{"initial_code", 500}, {"message", s->brokenWords}});
      }
      return;
    }
    // Success does not change `list`. A reload after the save thus brings back the values the test
    // set up, unlike in Hold, where a successful save changes the list.
    c.Status(200);
  });
  return s;
}

// The presence control of nozzle 2's encoder, which the feed control needs: its switch
// asks before it goes off.
st::SettingsEntry EncoderPresence() {
  // Tool numbers count from 0 and the titles from 1, so the id with 1 belongs to "Энкодер 2".
  auto presence = E("enc_used_1_used_in_frs", true);
  presence.Title = "Энкодер 2";
  presence.Unit = "he_bool";
  presence.Editable = false;
  // Together with the value true this is the case that slipOutLockTarget recognises: the one unmet
  // requirement is that the slip control of tool 1 be off. The editor then asks first and uses the
  // tool number to form the feed control's key, enc_used_1_used_in_fss.
  presence.Requirements = {st::Requirement{"filament_slipout", "disabled", 1, nullptr}};
  return presence;
}

TEST_F(SettingsScreensTest, FeedLockDialogAnswersAndSaveOrder) {
  const auto presence = EncoderPresence();
  const SettingsGroup group = {E("filament_presence", Json::object()), presence};
  struct Case {
    int answer;  // -1: the screen is left while the question is up
    bool feed_refused;
    std::vector<std::string> applied;  // keys, in order
  };
  // Refusing the question saves nothing. Agreeing saves the feed control first, because the
  // presence control cannot go off while the other is on. If the first save is refused, the second
  // is not sent, so the presence key is missing from the third case.
  const std::vector<Case> cases = {
      {0, false, {}},
      {1, false, {"enc_used_1_used_in_fss", "enc_used_1_used_in_frs"}},
      {1, true, {"enc_used_1_used_in_fss"}},
      {-1, false, {}},
  };
  auto script = Script(*modules_, {group});
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{group}));
  // Counted with the editor open and nothing being saved, so it covers the tasks that stay for as
  // long as the screens do.
  const int baseline = widgets::tasks::Running();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    {
      std::lock_guard lock(script->mu);
      script->applied.clear();
      script->refused.clear();
      // Set before the row is pressed, so the first save of this case already meets the refusal.
      if (c.feed_refused) script->refused.insert("enc_used_1_used_in_fss");
    }
    // A visit to the standby screen in between makes the editor start again from `group`, whatever
    // the previous case changed on it.
    ASSERT_TRUE(Show(si::kStandby));
    ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{group}));
    auto row = ButtonWithText(editor_->Body(), "Энкодер 2");
    ASSERT_TRUE(row);
    row->OnClickEvent(*row);
    EXPECT_TRUE(Has(TextsOf(editor_->Body()), "Включен"));  // nothing flips before the answer
    auto card = CardWith("Выключить контроль наличия?");
    ASSERT_TRUE(card);
    if (c.answer < 0) {
      // The question goes with its visit: no card is left that nobody waits for.
      ASSERT_TRUE(Show(si::kStandby));
      EXPECT_TRUE(FramesUntil([&] { return !sm_->notify.IsActive(); })) << "the question outlived its screen";
    } else {
      PressOn(card, c.answer == 1 ? "Продолжить" : "Отменить");
    }
    if (c.feed_refused) {
      // The refusal comes as a second card after the question's, so it has to be closed as well
      // before the case can end.
      auto error = CardWith("Невозможно поменять настройку");
      ASSERT_TRUE(error);
      PressOn(error, "Ок");
    }
    if (!c.applied.empty()) {
      ASSERT_TRUE(modules_ && FramesUntil([&] {
        std::lock_guard lock(script->mu);
        return script->applied.size() >= c.applied.size();
      }));
    }
    // The comparison below is made after the tasks have ended. Reading the list as soon as it was
    // long enough could miss a surplus save that was still on its way.
    ASSERT_TRUE(Settle(baseline));
    std::lock_guard lock(script->mu);
    std::vector<std::string> keys;
    for (const auto& a : script->applied) {
      keys.push_back(a["Key"].get<std::string>());
      // Both controls are switched off; the question is about the order and not about two
      // different values.
      EXPECT_EQ(a["Value"], false);
    }
    EXPECT_EQ(keys, c.applied);
    FramesUntil([&] { return !sm_->notify.IsActive(); });
  }
}

TEST_F(SettingsScreensTest, NumberFieldsOpenTheKeyboardOnlyWhenEditableWithARange) {
  struct Case {
    bool editable;
    Json range;
    bool opens;
    std::string log;
  };
  // Opening needs an editable entry and two numeric bounds. An entry that is not editable stays
  // silent, whereas a bad bound of an editable one is logged, with a message that tells the lower
  // from the upper.
  const std::vector<Case> cases = {
      {true, Json::array({40, 100}), true, ""},
      {false, Json::array({40, 100}), false, ""},
      {true, Json::array({"x", 100}), false, "value min is not good"},
      {true, Json::array({40}), false, "value max is not good"},
  };
  auto script = Script(*modules_, {});
  StartManager();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto number = E("enc_range_0", 30);
    number.Title = "Допуск";
    number.Unit = "%";
    number.Editable = cases[i].editable;
    number.ValidateRange = cases[i].range;
    const SettingsGroup group = {E("filament_slip", Json::object()), number};
    {
      std::lock_guard lock(script->mu);
      // The module's list follows the case, so that a reload brings the same entry back and not
      // that of an earlier case.
      script->list = {group};
    }
    SCOPED_TRACE(i);
    ASSERT_TRUE(Show(si::kStandby));
    ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{group}));
    EXPECT_TRUE(Has(TextsOf(editor_->Body()), "30.0%"));
    auto row = ButtonWithText(editor_->Body(), "Допуск");
    ASSERT_TRUE(row);
    {
      std::lock_guard lock(logMu_);
      // Cleared just before the tap, so that a message found afterwards comes from this case.
      log_.clear();
    }
    row->OnClickEvent(*row);
    // Also shows that no keyboard is left from an earlier visit: the first case opens one, and the
    // three after it must find none.
    EXPECT_EQ(editor_->Keyboard() != nullptr, cases[i].opens);
    if (!cases[i].log.empty()) {
      std::lock_guard lock(logMu_);
      EXPECT_TRUE(std::any_of(log_.begin(), log_.end(),
                              [&](const std::string& l) { return l.find(cases[i].log) != std::string::npos; }));
    }
    if (cases[i].opens) {
      // Accepting the start value (30, held to the lower bound) saves it.
      editor_->Keyboard()->finalizeInput();
      EXPECT_TRUE(FramesUntil([&] {
        std::lock_guard lock(script->mu);
        return !script->applied.empty() && script->applied.back() == Json{{"Key", "enc_range_0"}, {"Value", 40}};
      }));
    }
  }
}

TEST_F(SettingsScreensTest, OnlyTheLastProcedureLinkBecomesTheButtonAndStartsItsProcedure) {
  // The unit "link:service" marks an entry as a link, and its value is the id of the procedure to
  // start.
  auto first = E("slip_first", "first_procedure");
  first.Unit = "link:service";
  auto last = E("slip_calibrate", "calibrate_encoder");
  last.Unit = "link:service";
  auto broken = E("broken_link", 5);
  broken.Unit = "link:service";
  auto script = Script(*modules_, {});
  std::mutex mu;
  std::vector<Json> started;
  modules_->Add("services").POST("/start/by-id", [&](webengine::Context& c) {
    std::lock_guard lock(mu);
    started.push_back(Json::parse(c.Body()));
    c.JSON(200, Json::object());
  });
  StartManager();
  // Two links with a number between them: the editor has one button for links, and the later one
  // gets it. The first link must not show up as a row either.
  const SettingsGroup group = {E("filament_slip", Json::object()), first, E("enc_range_0", 30), last};
  ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{group}));
  const auto body = TextsOf(editor_->Body());
  EXPECT_FALSE(Has(body, "slip_first title"));
  ASSERT_TRUE(Has(body, "slip_calibrate title"));
  ASSERT_TRUE(Press("slip_calibrate title"));
  // The start is sent from a task and the change of screen follows its answer, so both are
  // awaited.
  ASSERT_TRUE(FramesUntil([&] {
    std::lock_guard lock(mu);
    return !started.empty() && sm_->CurrentScreenId() != si::kControlSystemEditor;
  }));
  EXPECT_NE(started.front().dump().find("calibrate_encoder"), std::string::npos) << started.front().dump();
  // A link whose value is no procedure id starts nothing and is logged.
  ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{{E("filament_slip", Json::object()), broken}}));
  // The button is built even for a link whose value is the number 5; the value is looked at when
  // it is pressed.
  ASSERT_TRUE(Press("broken_link title"));
  EXPECT_TRUE(FramesUntil([&] {
    std::lock_guard lock(logMu_);
    return std::any_of(log_.begin(), log_.end(),
                       [](const std::string& l) { return l.find("unable to start service") != std::string::npos; });
  }));
  std::lock_guard lock(mu);
  // Still the single start from the good link, so the bad one sent no request at all.
  EXPECT_EQ(started.size(), 1u);
}

// The module's 504 to the start (the procedure runs but showed no form within its
// second) is not what the home screen finds, which looks for a procedure with a form: the
// player opens without a form, waits for it and comes back to this group. A refusal goes
// to the home screen as before.
TEST_F(SettingsScreensTest, AProcedureStartedWithoutAFormOpensThePlayerThatComesBackToTheGroup) {
  auto link = E("slip_calibrate", "calibrate_encoder");
  link.Unit = "link:service";
  auto script = Script(*modules_, {});
  std::mutex mu;
  // Changed by the test between rows and read by the handler on a worker thread, both under `mu`.
  int status = 504;
  modules_->Add("services").POST("/start/by-id", [&](webengine::Context& c) {
    std::lock_guard lock(mu);
    if (status == 504) {
      c.JSON(504, {{"initial_code", 504}, {"message", "service did not produce a form within one second"}});
    } else {
      c.Status(status);
    }
  });
  StartManager();
  const SettingsGroup group = {E("filament_slip", Json::object()), link};
  struct Row {
    const char* what;
    int status;
    bool opensPlayer;
  };
  for (const Row& r : {Row{"the module's 504", 504, true}, Row{"a refusal", 409, false}}) {
    SCOPED_TRACE(r.what);
    {
      std::lock_guard lock(mu);
      status = r.status;
    }
    // The blank screen would otherwise still hold the data of an earlier request, which the casts
    // below could take for this one's.
    blank_->lastData.reset();
    ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{group}));
    ASSERT_TRUE(Press("slip_calibrate title"));
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() != si::kControlSystemEditor; }));
    if (!r.opensPlayer) {
      // Nothing is printing in this test, so the home decision ends on the standby screen.
      EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
      continue;
    }
    EXPECT_EQ(sm_->CurrentScreenId(), si::kServicePlayerMain);
    // The player's slot holds the blank screen, so what the editor sent can be read as it was
    // given. Its data carries a second request inside, the one that leads back to the editor with
    // the whole group.
    const auto* start = std::any_cast<ServicePlayerStartRequest>(&blank_->lastData);
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->Form);
    const auto* back = std::any_cast<ControlSystemEditorRequest>(&start->PreviousScreenData);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->SystemView.size(), group.size());
    EXPECT_EQ(back->SystemView.back().ID, "slip_calibrate");
  }
}

TEST_F(SettingsScreensTest, BrightnessSavesTheNewestPositionOncePerPeriodAndTheFinalOne) {
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{GroupOf("screenBrightness")}));
  const auto entry = editor_->CurrentView().front();
  // The numbers below rest on this range: a position p stands for 30 + 70 * p.
  ASSERT_EQ(entry.ValidateRange, Json::array({30, 100}));
  // The saver makes its first pass as soon as its task starts, which on a loaded machine
  // came in the middle of the drag below and saved its first position. One position saved
  // first puts the saver in step with the ticks of the test's clock.
  const auto initial = manager_.Requests("brightness_set").size();
  editor_->offerBrightness(entry, 0.0, false);
  ASSERT_GT(TicksUntilBrightnessSaves(initial + 1), 0);
  // Counted after the priming save, so the expected totals below start from a known point.
  const auto before = manager_.Requests("brightness_set").size();
  auto last = [&] { return manager_.Requests("brightness_set").back().request["brightness"]; };
  // A drag across half the slider between two ticks: only the newest position is saved.
  for (int i = 0; i <= 50; ++i) editor_->offerBrightness(entry, i / 100.0, false);
  int ticks = TicksUntilBrightnessSaves(before + 1);
  ASSERT_GT(ticks, 0);
  EXPECT_EQ(last(), 65);  // 30 + 0.5 * 70
  // The rest of the drag and the finger leaving: one save, of the final position, which
  // also reloads the group.
  for (int i = 51; i <= 99; ++i) editor_->offerBrightness(entry, i / 100.0, false);
  // The final position also overwrites the ones still waiting, so the 49 before it are not saved.
  // That is why the total rises by one, to before + 2.
  editor_->offerBrightness(entry, 1.0, true);
  ticks = TicksUntilBrightnessSaves(before + 2);
  ASSERT_GT(ticks, 0);
  EXPECT_EQ(last(), 100);
  // The value is not only sent to the system manager; the settings module has stored it too.
  EXPECT_DOUBLE_EQ(*store().GetScreenBrightness(), 100);
  // Ticks with nothing new save nothing: the next save is the next position's.
  clock_.Advance(kBrightnessPeriod);
  clock_.Advance(kBrightnessPeriod);
  editor_->offerBrightness(entry, 0, true);
  // The total asked for is before + 3. Had the two idle ticks saved something, it would be reached
  // too early and the value below would still be 100.
  ASSERT_GT(TicksUntilBrightnessSaves(before + 3), 0);
  EXPECT_EQ(last(), 30);
  // Counts once more at the end, so a save beyond the three expected ones does not go unnoticed.
  EXPECT_EQ(manager_.Requests("brightness_set").size(), before + 3);
}

// ---- Screen 29 ----

st::SettingsEntry SpeedChoice(const std::string& current, bool editable) {
  // A choice is stored as an object with its items and the id of the selected one. A `current`
  // that matches no item, such as "none" below, makes a setting with nothing selected.
  auto e = E("speedmode", Json{{"ChoiceItems", Json::array({{{"ID", "slow"}, {"Label", "Тихий"}, {"Value", 0}},
                                                            {{"ID", "std"}, {"Label", "Стандарт"}, {"Value", 1}}})},
                               {"CurrentlySelectedID", current}});
  e.Title = "Режим работы";
  e.Editable = editable;
  return e;
}

TEST_F(SettingsScreensTest, ChoiceEditorButtonsFollowTheMarkAndTheCurrentItem) {
  StartManager();
  struct Case {
    std::string current, marked;
    bool editable;
    std::string label;
    bool enabled;
    int highlighted;  // row index, -1 none
  };
  // An empty mark counts as the current item, which is why the second row highlights 1. The label
  // reads "Выбрано" when that item is the one in force. Saving needs a mark other than the current
  // item and an editable setting, which only the fourth case has; the fifth differs from it by
  // `editable` alone and keeps the highlight.
  const std::vector<Case> cases = {
      {"none", "", true, "Выбрать", false, -1},
      {"std", "", true, "Выбрано", false, 1},
      {"std", "std", true, "Выбрано", false, 1},
      {"std", "slow", true, "Выбрать", true, 0},
      {"std", "slow", false, "Выбрать", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + "/" + c.marked);
    ASSERT_TRUE(Show(si::kStandby));
    ASSERT_TRUE(Show(si::kControlSystemChoiceEditor,
                     ControlSystemChoiceEditorRequest{SpeedChoice(c.current, c.editable), c.marked, {}}));
    ASSERT_TRUE(choice_->SaveButton());
    EXPECT_TRUE(Has(TextsOf(choice_->SaveButton()), c.label));
    EXPECT_EQ(!choice_->SaveButton()->Disabled, c.enabled);
    ASSERT_EQ(choice_->Rows().size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(choice_->Rows()[i]->Color_ == sm_->CurrentTheme().Accent, i == c.highlighted) << i;
      // An entry that cannot be edited locks the rows as well as the button, so the mark cannot be
      // moved.
      EXPECT_EQ(choice_->Rows()[i]->Disabled, !c.editable);
    }
  }
}

TEST_F(SettingsScreensTest, ChoiceSavesThroughTheModuleAndBackReturnsWhereItCameFrom) {
  StartManager();
  // Entry returns a reference that the next read overwrites, so the group takes a copy.
  const auto group = SettingsGroup{Entry("speedmode")};
  ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{group.front(), "speed_mode_fast", {}}));
  choice_->SaveButton()->OnClickEvent(*choice_->SaveButton());
  // The stored mode shows that the module took the value. The label shows that the editor was
  // opened again with the saved item as the current one, which also disables the button.
  ASSERT_TRUE(FramesUntil([&] {
    auto mode = store().GetSpeedModeState();
    return mode && mode->value == 2 && choice_->SaveButton() && Has(TextsOf(choice_->SaveButton()), "Выбрано");
  }));
  EXPECT_TRUE(choice_->SaveButton()->Disabled);
  // Back: to 16 without a group, to 17 with the group reloaded.
  auto back = [&] {
    std::vector<std::shared_ptr<g::Button>> all;
    Buttons(Root(), all);
    for (const auto& b : all) {
      // Looks for the element named "icon" inside each button. The first match in tree order is
      // the header's Back button.
      if (g::PickElementByID({b}, "icon")) return b;
    }
    return std::shared_ptr<g::Button>();
  };
  auto b = back();
  ASSERT_TRUE(b);
  b->OnClickEvent(*b);
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemsToggles; }));
  const auto night = GroupOf("night_mode");
  ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{Entry("speedmode"), "", night}));
  b = back();
  ASSERT_TRUE(b);
  b->OnClickEvent(*b);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemEditor; }));
  // The request carried the night mode group along without showing it, and Back hands it to the
  // group editor.
  EXPECT_EQ(editor_->CurrentView().front().ID, "night_mode");
}

TEST_F(SettingsScreensTest, ARefusedChoiceKeepsTheMarkAndAFailedReloadKeepsTheGroup) {
  auto script = Script(*modules_, {});
  {
    std::lock_guard lock(script->mu);
    // Only this key is refused; the list can still be read at this point.
    script->refused.insert("speedmode");
  }
  StartManager();
  const SettingsGroup group = {E("night_mode", false)};
  ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{SpeedChoice("std", true), "slow", group}));
  choice_->SaveButton()->OnClickEvent(*choice_->SaveButton());
  auto card = CardWith("Не удалось сохранить настройку");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "refused")) << ::testing::PrintToString(TextsOf(card));
  PressOn(card, "Ок");
  // The button can be pressed again, and its label and the highlighted row still belong to the
  // item that was marked, so the user can simply try again.
  ASSERT_TRUE(FramesUntil([&] { return choice_->SaveButton() && !choice_->SaveButton()->Disabled; }));
  EXPECT_TRUE(Has(TextsOf(choice_->SaveButton()), "Выбрать"));
  EXPECT_EQ(choice_->Rows()[0]->Color_, sm_->CurrentTheme().Accent);
  // Back while the module cannot be read: the editor of the group as it was.
  {
    std::lock_guard lock(script->mu);
    // Also affects the group editor's own read after Back. Since that fails too, the view has to
    // come from the group in the request.
    script->listFails = true;
  }
  std::vector<std::shared_ptr<g::Button>> all;
  Buttons(Root(), all);
  auto back = std::find_if(all.begin(), all.end(), [](const auto& b) { return g::PickElementByID({b}, "icon") != nullptr; });
  ASSERT_NE(back, all.end());
  (*back)->OnClickEvent(**back);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemEditor; }));
  EXPECT_EQ(editor_->CurrentView().front().ID, "night_mode");
}

// A save the module fails without a message of its own (a handler that threw) is told in
// the screen's words, never in the request layer's made-up text nor the envelope; one it
// fails with its own words is told in those.
TEST_F(SettingsScreensTest, AFailedSaveIsToldInTheModulesWordsOrTheScreensOwn) {
  auto script = Script(*modules_, {});
  StartManager();
  struct Case {
    const char* words;
    const char* shown;
  };
  for (const Case& c : {Case{"", "Настройка не изменена. Повторите попытку."}, Case{"база занята", "база занята"}}) {
    SCOPED_TRACE(c.shown);
    {
      std::lock_guard lock(script->mu);
      // With empty words the module answers a bare 500 without a body; otherwise the same status
      // carries the words as its message.
      script->broken = {"speedmode"};
      script->brokenWords = c.words;
    }
    const SettingsGroup group = {E("night_mode", false)};
    ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{SpeedChoice("std", true), "slow", group}));
    choice_->SaveButton()->OnClickEvent(*choice_->SaveButton());
    auto card = CardWith("Не удалось сохранить настройку");
    ASSERT_TRUE(card);
    const auto texts = TextsOf(card);
    EXPECT_TRUE(Has(texts, c.shown)) << ::testing::PrintToString(texts);
    // All texts of the card are searched for fragments, because a raw error could be part of a
    // longer sentence and an exact comparison would miss it.
    for (const std::string& text : texts) {
      EXPECT_EQ(text.find("Unknown error happened"), std::string::npos) << text;
      EXPECT_EQ(text.find("[:"), std::string::npos) << text;
    }
    PressOn(card, "Ок");
    ASSERT_TRUE(FramesUntil([&] { return sm_->notify.Idle(); }));
  }
}

// The settings module's refusals of a value are told in the user's words: an unmet
// condition as the step that meets it, named by the setting the user sees, and a value
// out of range with the range the entry allows. The module's text goes to the log.
TEST_F(SettingsScreensTest, TheRealModulesRefusalsAreToldInTheUsersWords) {
  // With the screensaver off, its timeout has an unmet condition, which makes the real module
  // refuse the first case.
  ASSERT_TRUE(store().SetScreensaverEnabled(false));
  StartManager();
  struct Case {
    const char* key;
    Json value;
    const char* shown;
    const char* logged;
  };
  const Case cases[] = {
      {"screensaver_timeout_minutes", 5.0, "Сначала включите «Экранная заставка».", "screensaver:enabled"},
      {"screenBrightness", 20.0, "Допустимые значения: от 30 до 100%.", "value is out of allowed range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The group holds just the entry to be saved. The screensaver switch named in the first
    // expected text is therefore not on the screen, and its name has to come from somewhere other
    // than the group.
    const SettingsGroup group = {Entry(c.key)};
    ASSERT_EQ(group.front().ID, c.key);
    ASSERT_TRUE(Show(si::kStandby));
    ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{group}));
    // Called directly, since the slider and the number keyboard would keep a value such as 20
    // within the range and the module would have nothing to refuse.
    editor_->saveValue(c.key, c.value);
    auto card = CardWith(c.shown);
    ASSERT_TRUE(card) << ::testing::PrintToString(TextsOf(sm_->notify.CurrentCard()));
    for (const std::string& t : TextsOf(card)) {
      // The opposite check: none of the module's raw wording may reach the card, not even as part
      // of a sentence.
      for (const char* raw : {"Не выполнены", ":enabled", "allowed range"}) EXPECT_EQ(t.find(raw), std::string::npos) << t;
    }
    const auto log = Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      // Key and reason must be on the same log line, so that a failed save can be traced to its
      // setting even though the card words it differently.
      return l.find(std::string("unable to save ") + c.key) != std::string::npos && l.find(c.logged) != std::string::npos;
    })) << ::testing::PrintToString(log);
    PressOn(card, "Ок");
    ASSERT_TRUE(FramesUntil([&] { return !sm_->notify.IsActive(); }));
  }
}

// Every editor names the conditions it knows: a tool's condition by that tool's encoder
// row, several conditions in one sentence, a condition the screens do not know in a
// general one; a range without the entry's bounds is said without them.
TEST_F(SettingsScreensTest, UnmetConditionsAreNamedByTheSettingsTheUserKnows) {
  auto hotswap = E("hotswap", false);
  // Two requirements are listed, but the refusal scripted below names only materials:match, and
  // only that one may be told. The words therefore follow the refusal and not the full list of the
  // entry.
  hotswap.Requirements = {st::Requirement{"hotswap", "makes_sense", 0, nullptr},
                          st::Requirement{"materials", "match", 0, nullptr}};
  auto feed = E("enc_used_1_used_in_fss", false);
  feed.Title = "Энкодер 2";
  feed.Unit = "he_bool";
  feed.Requirements = {st::Requirement{"filament_runout", "enabled", 1, nullptr},
                       st::Requirement{"calibration", "encoder", 1, nullptr}};
  auto odd = E("odd", false);
  auto range = E("odd_range", 5.0);
  auto script = Script(*modules_, {});
  {
    std::lock_guard lock(script->mu);
    // The texts have the real module's form: a heading and then one condition per line as
    // name:state. They carry no tool number, so the 2 in the sentence about the encoder must come
    // from the entry itself.
    script->refusedWords = {
        {"hotswap", "Не выполнены условия:\n- materials:match\n"},
        {"enc_used_1_used_in_fss", "Не выполнены условия:\n- filament_runout:enabled\n- calibration:encoder\n"},
        {"odd", "Не выполнены условия:\n- lunar:phase\n"},
        {"odd_range", "value is out of allowed range"},
        {"speedmode", "Не выполнены условия:\n- gcode_player:idle\n"},
    };
  }
  StartManager();
  struct Case {
    st::SettingsEntry entry;
    Json value;
    const char* shown;
  };
  const Case cases[] = {
      {hotswap, true, "Сначала выберите один и тот же профиль материала на всех соплах."},
      {feed, true,
       "Сначала включите «Энкодер 2» в «Контроль наличия пластика» и откалибруйте энкодер 2: «Запустить калибровку» в "
       "«Контроль подачи материала»."},
      {odd, true, "Сейчас эту настройку изменить нельзя."},
      {range, 7.0, "Значение вне допустимого диапазона."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.ID);
    ASSERT_TRUE(Show(si::kStandby));
    ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{{c.entry}}));
    // The scripted module decides by key alone, so the value only has to be of a fitting type.
    editor_->saveValue(c.entry.ID, c.value);
    auto card = CardWith(c.shown);
    ASSERT_TRUE(card) << ::testing::PrintToString(TextsOf(sm_->notify.CurrentCard()));
    PressOn(card, "Ок");
    ASSERT_TRUE(FramesUntil([&] { return !sm_->notify.IsActive(); }));
  }
  // The choice editor words its refusals the same way.
  ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{SpeedChoice("std", true), "slow", {}}));
  // The speed mode in this request is editable and a different item is marked, so the save is sent
  // at once, without the question about a pause.
  choice_->SaveButton()->OnClickEvent(*choice_->SaveButton());
  auto card = CardWith("Сначала дождитесь конца печати.");
  ASSERT_TRUE(card) << ::testing::PrintToString(TextsOf(sm_->notify.CurrentCard()));
  EXPECT_TRUE(Has(TextsOf(card), "Не удалось сохранить настройку"));
  const auto log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.find("unable to save speedmode") != std::string::npos && l.find("gcode_player:idle") != std::string::npos;
  })) << ::testing::PrintToString(log);
}

TEST_F(SettingsScreensTest, PauseGatedChoiceOffersThePauseFirstAndSavesOncePaused) {
  printing_ = true;
  StartManager();
  const auto entry = Entry("speedmode");
  // Asserted first because the rest depends on it: with a print running, the real module must
  // report the pause as the only thing missing.
  ASSERT_TRUE(isPauseGated(entry));
  ASSERT_FALSE(entry.Editable);
  ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{entry, "speed_mode_fast", {}}));
  // The setting is not editable, and yet the button stays enabled, since the user can meet the
  // missing condition from here by agreeing to the pause.
  ASSERT_FALSE(choice_->SaveButton()->Disabled);
  // Refusing the pause saves nothing.
  choice_->SaveButton()->OnClickEvent(*choice_->SaveButton());
  auto card = CardWith("Приостановить печать?");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card),
                  "Настройку «Режим работы» можно изменить только вне печати или в состоянии паузы. Печать можно будет "
                  "возобновить с места остановки на главном экране принтера."));
  const int baseline = widgets::tasks::Running();
  PressOn(card, "Отменить");
  ASSERT_TRUE(Settle(baseline));
  // 1 is the mode the store had before, and 2 is the one marked on the screen.
  EXPECT_EQ(store().GetSpeedModeState()->value, 1);
  FramesUntil([&] { return !sm_->notify.IsActive(); });
  // Agreeing pauses the print, then saves and reopens the editor with the module's value.
  ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{entry, "speed_mode_fast", {}}));
  choice_->SaveButton()->OnClickEvent(*choice_->SaveButton());
  PressOn(CardWith("Приостановить печать?"), "Подтвердить");
  // All effects are awaited together: the print is paused, the mode is stored, the choice editor
  // is current again and its button shows the saved item.
  ASSERT_TRUE(FramesUntil([&] {
    auto mode = store().GetSpeedModeState();
    return paused_.load() && mode && mode->value == 2 && sm_->CurrentScreenId() == si::kControlSystemChoiceEditor &&
           choice_->SaveButton() && Has(TextsOf(choice_->SaveButton()), "Выбрано");
  }));
}

TEST_F(SettingsScreensTest, AChoiceRefusedAfterThePauseIsShownAndNotReopened) {
  printing_ = true;
  auto script = Script(*modules_, {});
  {
    std::lock_guard lock(script->mu);
    script->refused.insert("speedmode");
  }
  StartManager();
  auto entry = SpeedChoice("std", false);
  // A hand-made copy of what the real module reports during a print: one requirement, the
  // player's, on an entry that is not editable. This is what brings up the question.
  entry.Requirements = {st::Requirement{"gcode_player", "is_paused_or_not_running", 0, nullptr}};
  ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{entry, "slow", {}}));
  choice_->SaveButton()->OnClickEvent(*choice_->SaveButton());
  PressOn(CardWith("Приостановить печать?"), "Подтвердить");
  auto card = CardWith("Не удалось сохранить настройку");
  ASSERT_TRUE(card);
  // The pause was carried out before the save, and the refusal of the save does not undo it.
  EXPECT_TRUE(paused_.load());
  PressOn(card, "Ок");
  std::lock_guard lock(script->mu);
  // One attempt only: the refusal ends the matter and is not followed by a second try.
  EXPECT_EQ(script->applied.size(), 1u);
}

// ---- Saves that wait for a module that does not answer ----

// A settings module whose apply waits until the test lets it answer (with an error).
struct HeldSettings {
  // One mutex and one condition variable serve both directions. A handler announces that a request
  // has arrived by raising `received` or `listed`; the test lets it go on by setting `release`.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, replied = false;
  int received = 0;
  bool succeed = false;  // the answer after the release: 200, or failCode "store is stuck"
  int failCode = 500;
  bool holdList = false;  // the list waits for the release too
  int listed = 0;
  st::SettingsList list;
  std::vector<Json> applied;
  // The flag stays set, so later requests are answered at once until a test clears it again.
  void Release() {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
};
std::shared_ptr<HeldSettings> Hold(modules::testing::FakeModules& modules, st::SettingsList list) {
  auto h = std::make_shared<HeldSettings>();
  h->list = std::move(list);
  auto routes = modules.Add("settings");
  routes.GET("/settings", [h](webengine::Context& c) {
    std::unique_lock lock(h->mu);
    ++h->listed;
    h->cv.notify_all();
    // The request is counted before the wait, so a test can see that the list was asked for while
    // it is still held. The wait gives up the mutex, and its 20 s limit keeps a failed test from
    // blocking a worker for good.
    if (h->holdList) h->cv.wait_for(lock, 20s, [&] { return h->release; });
    c.JSON(200, Json(h->list));
  });
  routes.POST("/apply_setting", [h](webengine::Context& c) {
    std::unique_lock lock(h->mu);
    ++h->received;
    h->cv.notify_all();
    h->cv.wait_for(lock, 20s, [&] { return h->release; });
    h->replied = true;
    const auto body = Json::parse(c.Body());
    // Recorded when the request is answered, and for failures too. While a request is held, only
    // `received` shows it.
    h->applied.push_back(body);
    if (!h->succeed) {
      c.JSON(h->failCode, {{"initial_code", h->failCode}, {"message", "store is stuck"}});
      return;
    }
    // A successful save changes the held list, so a reload afterwards returns the new value, as
    // the real module would.
    for (auto& group : h->list) {
      for (auto& entry : group) {
        if (entry.ID == body["Key"]) entry.Value = body["Value"];
      }
    }
    c.Status(200);
  });
  return h;
}

TEST_F(SettingsScreensTest, AHungSettingsModuleNeverHoldsTheFrameAndItsFailureIsShown) {
  const SettingsGroup night = {E("night_mode", false), E("night_mode_light", false)};
  auto held = Hold(*modules_, {night});
  StartManager();
  for (const std::string which : {"theme", "check box"}) {
    SCOPED_TRACE(which);
    {
      std::lock_guard lock(held->mu);
      // The release of the previous pass would otherwise still be in force, and this pass's
      // request would be answered without being held.
      held->release = held->replied = false;
      held->received = 0;
    }
    if (which == "theme") {
      ASSERT_TRUE(Show(si::kThemeSelector));
      auto swatch = theme_->Swatches()[3];
      swatch->OnClickEvent(*swatch);
    } else {
      ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{night}));
      auto row = ButtonWithText(editor_->Body(), "night_mode_light title");
      ASSERT_TRUE(row);
      row->OnClickEvent(*row);
    }
    // The tap came back and frames go on while the module still holds the request.
    {
      std::unique_lock lock(held->mu);
      // Waits without running frames: the request leaves on a task, so it reaches the module even
      // while the render thread does nothing.
      ASSERT_TRUE(held->cv.wait_for(lock, 10s, [&] { return held->received > 0; }));
      // The press has returned by now. Since the module has not answered, the handler cannot have
      // waited for it.
      EXPECT_FALSE(held->replied);
    }
    for (int i = 0; i < 3; ++i) Frame();
    {
      std::lock_guard lock(held->mu);
      EXPECT_FALSE(held->replied);
      held->release = true;
    }
    held->cv.notify_all();
    auto card = CardWith(which == "theme" ? "Не удалось сохранить тему" : "Невозможно поменять настройку");
    ASSERT_TRUE(card);
    PressOn(card, "Ок");
    if (which == "theme") {
      // The theme is applied only once it is stored, so after the failure the colours are those
      // from before the tap.
      EXPECT_DOUBLE_EQ(theme::HueShift(), saved_hue_);
    }
    FramesUntil([&] { return !sm_->notify.IsActive(); });
  }
}

// ---- Screen 30 ----

TEST_F(SettingsScreensTest, SwatchesCarryTheirHuesAndTheCurrentOneHasTheBorder) {
  StartManager();
  // 0, 24 and 348 are the swatches 0, 2 and 29. No swatch stands for 5, so in that pass none may
  // have a border.
  for (const double hue : {0.0, 24.0, 348.0, 5.0}) {
    SCOPED_TRACE(hue);
    theme::SetHueShift(hue);
    ASSERT_TRUE(Show(si::kStandby));
    ASSERT_TRUE(Show(si::kThemeSelector));
    const auto& swatches = theme_->Swatches();
    ASSERT_EQ(swatches.size(), 30u);
    for (int i = 0; i < 30; ++i) {
      // Thirty swatches at 12 degrees each go once around the colour circle, so the last one is
      // 348 and not a second 0.
      EXPECT_DOUBLE_EQ(swatchAngle(i), i * 12.0);
      EXPECT_EQ(swatches[i]->Color_, theme::gThemeStockWithHueShift(i * 12.0).Accent) << i;
      const bool current = swatchAngle(i) == hue;
      ASSERT_EQ(swatches[i]->Border.has_value(), current) << i;
      if (current) {
        EXPECT_EQ(swatches[i]->Border->Width, 4);
        EXPECT_EQ(swatches[i]->Border->Color_, sm_->CurrentTheme().White);
      }
    }
  }
}

TEST_F(SettingsScreensTest, ChoosingASwatchStoresTheHueAndRebuildsTheInterfaceInIt) {
  StartManager();
  ASSERT_TRUE(Show(si::kThemeSelector));
  auto swatch = theme_->Swatches()[3];
  swatch->OnClickEvent(*swatch);
  // Swatch 3 stands for 3 * 12 = 36 degrees. After the save the interface is rebuilt with that
  // theme and the user is taken back to the list of groups.
  ASSERT_TRUE(FramesUntil([&] {
    return sm_->CurrentTheme() == theme::gThemeStockWithHueShift(36) && sm_->CurrentScreenId() == si::kControlSystemsToggles;
  }));
  EXPECT_DOUBLE_EQ(*store().GetGUIThemeHueShift(), 36);
  EXPECT_DOUBLE_EQ(theme::HueShift(), 36);
  ASSERT_TRUE(Show(si::kThemeSelector));
  EXPECT_TRUE(theme_->Swatches()[3]->Border.has_value());
  EXPECT_FALSE(theme_->Swatches()[0]->Border.has_value());
}

// ---- Screens 36 and 37 ----

TEST(SettingsRules, ZonesGroupIntoSortedRegionsAndCities) {
  // Only the first slash separates region and city, so "America/Argentina/Salta" gives the city
  // "Argentina/Salta". The bare "Europe" adds no city to its region, and "UTC" becomes a region
  // with none. Regions and cities both come out sorted, whatever the order of the input.
  auto [regions, order] = groupZonesByRegion(
      {"Europe/Moscow", "Europe/Berlin", "UTC", "America/Argentina/Salta", "Europe", "Asia/Ho_Chi_Minh"});
  EXPECT_EQ(order, (std::vector<std::string>{"America", "Asia", "Europe", "UTC"}));
  EXPECT_EQ(regions["Europe"], (std::vector<std::string>{"Berlin", "Moscow"}));
  EXPECT_EQ(regions["America"], (std::vector<std::string>{"Argentina/Salta"}));
  EXPECT_EQ(regions["Asia"], (std::vector<std::string>{"Ho_Chi_Minh"}));
  EXPECT_TRUE(regions["UTC"].empty());
}

// A private zone database with a few zone files of the system's, a file that is no zone
// and a secret beside it.
// The offset the interface's clocks show now.
std::int64_t ShownOffsetAt(std::int64_t utc) {
  // The offset is in seconds and positive to the east, so 3600 means one hour ahead of UTC. It
  // depends on the moment asked about, which is how summer time is checked.
  return common::LocalCivilTime(std::chrono::system_clock::time_point(std::chrono::seconds(utc))).utc_offset;
}
constexpr std::int64_t kWinter2026 = 1767225600;  // 1 January 2026, 00:00 UTC
constexpr std::int64_t kSummer2026 = 1782864000;  // 1 July 2026, 00:00 UTC

// Lies beyond the changes that a zone file usually lists one by one, so the right offset has to
// come from the general rule at the file's end.
constexpr std::int64_t kSummer2040 = 2224800000;  // 1 July 2040, 00:00 UTC

// Zones of the system's database; names that are none, or that would lead out of it,
// are refused and the zone in use stays.
TEST(SettingsRules, OnlyWellFormedZonesOfTheDatabaseBecomeTheLocalZone) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"Europe/Moscow", true}, {"UTC", true}, {"America/Argentina/Salta", true}, {"Etc/GMT+3", true},
      {"Europe/Nowhere", true}, {"../secret", false}, {"Europe/../../secret", false}, {"/etc/passwd", false},
      {"Europe//Moscow", false}, {"Europe/Moscow/", false}, {"Europe/Mos cow", false}, {"", false},
      {":Europe/Moscow", false},
  };
  // Only the form of the name is judged here. "Europe/Nowhere" passes although there is no such
  // zone; that is found out when the zone is loaded.
  for (const auto& [zone, ok] : names) EXPECT_EQ(validZoneName(zone), ok) << zone;
  // The zone becomes the interface's own; the environment, which every thread reads, is
  // never written.
  ::setenv("TZ", "KEEP", 1);
  EXPECT_TRUE(applyTimezoneLocally("Europe/Berlin"));
  EXPECT_STREQ(std::getenv("TZ"), "KEEP");
  EXPECT_EQ(ShownOffsetAt(kWinter2026), 3600);
  EXPECT_EQ(ShownOffsetAt(kSummer2026), 7200);
  EXPECT_EQ(ShownOffsetAt(kSummer2040), 7200) << "summer time goes on past the zone file's table";
  // Three different reasons: a path that leads out of the database, a zone without a file, and a
  // name that is a directory. Berlin's offset must still be in use after each.
  for (const char* refused : {"../secret", "Europe/Nowhere", "Europe"}) {
    EXPECT_FALSE(applyTimezoneLocally(refused)) << refused;
    EXPECT_EQ(ShownOffsetAt(kSummer2026), 7200) << refused;
  }
  struct Zone {
    const char* name;
    std::int64_t winter, summer;  // 1 January and 1 July 2026
  };
  // Sydney has its larger offset in January, as its summer falls there, and Kolkata's 19800 s are
  // five and a half hours. Zones of the form Etc/GMT+3 have their sign reversed by convention and
  // lie west of UTC, hence the negative value.
  for (const Zone& z : {Zone{"Europe/Moscow", 10800, 10800}, Zone{"Etc/GMT+3", -10800, -10800},
                        Zone{"Australia/Sydney", 39600, 36000}, Zone{"Asia/Kolkata", 19800, 19800},
                        Zone{"America/New_York", -18000, -14400}}) {
    ASSERT_TRUE(applyTimezoneLocally(z.name)) << z.name;
    EXPECT_EQ(ShownOffsetAt(kWinter2026), z.winter) << z.name;
    EXPECT_EQ(ShownOffsetAt(kSummer2026), z.summer) << z.name;
  }
  // The zone is process-wide, so it is cleared for the tests that follow.
  common::SetLocalZone(nullptr);
  ::unsetenv("TZ");
}

TEST_F(SettingsScreensTest, RegionsAndCitiesSetTheZoneInTheSystemAndHere) {
  // "../secret" is split like any other name, into the region ".." and the city "secret". The list
  // shows what the system manager reports, so that region appears, sorted before the letters.
  manager_.SetReply("timezone_list", "Europe/Moscow\nEurope/Berlin\nUTC\nAmerica/Argentina/Salta\n../secret\n");
  manager_.SetReply("timezone", "Europe/Moscow");
  StartManager();
  ASSERT_TRUE(Show(si::kTimezoneRegions));
  ASSERT_TRUE(FramesUntil([&] { return Has(Labels(regions_->List()), "UTC"); }));
  EXPECT_EQ(Labels(regions_->List()), (std::vector<std::string>{"..", "America", "Europe", "UTC"}));
  // A region without cities is a zone of its own.
  ASSERT_TRUE(Press("UTC"));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kSettings; }));
  ASSERT_EQ(manager_.Requests("timezoneset").size(), 1u);
  // The region's name alone is sent, with no slash after it.
  EXPECT_EQ(manager_.Requests("timezoneset")[0].request["timezone"], "UTC");
  EXPECT_EQ(ShownOffsetAt(kSummer2026), 0);
  // Europe lists its cities in order; a city sets region/city.
  ASSERT_TRUE(Show(si::kTimezoneRegions));
  ASSERT_TRUE(FramesUntil([&] { return Has(Labels(regions_->List()), "Europe"); }));
  ASSERT_TRUE(Press("Europe"));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kTimezoneCities; }));
  EXPECT_EQ(Labels(cities_->List()), (std::vector<std::string>{"Berlin", "Moscow"}));
  ASSERT_TRUE(Press("Berlin"));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kSettings; }));
  EXPECT_EQ(manager_.Requests("timezoneset").back().request["timezone"], "Europe/Berlin");
  EXPECT_EQ(ShownOffsetAt(kSummer2026), 7200);
  // A zone the system takes but that is no zone name here leaves this process's zone.
  ASSERT_TRUE(Show(si::kTimezoneCities, TimezoneCityRequest{"..", {"secret"}, "-"}));
  ASSERT_TRUE(Press("secret"));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kSettings; }));
  // The system manager gets the name as the user chose it, while this process refuses to load it
  // and keeps the offset of Berlin.
  EXPECT_EQ(manager_.Requests("timezoneset").back().request["timezone"], "../secret");
  EXPECT_EQ(ShownOffsetAt(kSummer2026), 7200);
  common::SetLocalZone(nullptr);
  // A system manager that cannot be reached: the notice, and the screen stays.
  manager_.Stop();
  ASSERT_TRUE(Show(si::kTimezoneCities, TimezoneCityRequest{"Europe", {"Moscow"}, "-"}));
  ASSERT_TRUE(Press("Moscow"));
  auto card = CardWith("Не удалось применить часовой пояс");
  ASSERT_TRUE(card);
  // After the failure the user is still on the list of cities and can pick again once the notice
  // is closed.
  PressOn(card, "Закрыть");
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTimezoneCities);
  // Screen 37 without its request goes back to the regions.
  ASSERT_TRUE(Show(si::kStandby));
  sm_->RequestScreen(si::kTimezoneCities, {});
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kTimezoneRegions; }));
}

// The tap on a city waits for the system manager, and only for it: the zone's file is
// read on the call's task (where a zone the database lacks is found out and logged), not on
// the thread that draws the frames.
TEST_F(SettingsScreensTest, TheZoneDatabaseIsReadOffTheRenderThread) {
  StartManager();
  std::mutex mu;
  std::vector<std::pair<std::thread::id, std::string>> lines;
  // The sink refers to two local variables, so the previous one has to be put back while they
  // still exist. It notes the thread of each line, which is what the test is about.
  auto previous = g::SetGuiLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(std::this_thread::get_id(), std::string(line));
  });
  ASSERT_TRUE(Show(si::kTimezoneCities, TimezoneCityRequest{"Europe", {"Nowhere", "Berlin"}, "-"}));
  // "Nowhere" is well formed but has no file, so loading it writes a log line. That line shows
  // which thread did the loading; the run with "Berlin" shows that a zone loaded this way is put
  // to use.
  for (const char* city : {"Nowhere", "Berlin"}) {
    ASSERT_TRUE(Show(si::kTimezoneCities, TimezoneCityRequest{"Europe", {"Nowhere", "Berlin"}, "-"}));
    ASSERT_TRUE(Press(city)) << city;
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kSettings; })) << city;
  }
  g::SetGuiLogSink(previous);
  EXPECT_EQ(manager_.Requests("timezoneset").back().request["timezone"], "Europe/Berlin");
  EXPECT_EQ(ShownOffsetAt(kSummer2026), 7200) << "the zone read on the task is the one in use";
  common::SetLocalZone(nullptr);
  std::lock_guard lock(mu);
  auto failed = std::find_if(lines.begin(), lines.end(),
                             [](const auto& l) { return l.second.find("failed to load location") != std::string::npos; });
  ASSERT_NE(failed, lines.end()) << "a zone the database lacks is logged";
  // The test's thread runs the frames, so its id is the render thread's.
  EXPECT_NE(failed->first, std::this_thread::get_id()) << "the zone database was read on the render thread";
}

TEST_F(SettingsScreensTest, ZoneListFailuresShowTheirTextAndRetry) {
  StartManager();
  // An empty answer means that there are no zones, while a word that is no list counts as a failed
  // read. Each has its own text, and both offer the retry.
  for (const auto& [reply, text] : std::vector<std::pair<std::string, std::string>>{
           {"", "Часовые пояса не найдены"}, {"busy", "Не удалось получить список поясов"}}) {
    SCOPED_TRACE(text);
    manager_.SetReply("timezone_list", reply);
    ASSERT_TRUE(Show(si::kStandby));
    ASSERT_TRUE(Show(si::kTimezoneRegions));
    ASSERT_TRUE(FramesUntil([&] { return Has(Labels(regions_->List()), text); }));
    // Changed before the press, so that the retry finds a proper list without the screen being
    // opened again.
    manager_.SetReply("timezone_list", "UTC");
    ASSERT_TRUE(Press("Повторить"));
    EXPECT_TRUE(FramesUntil([&] { return Has(Labels(regions_->List()), "UTC"); }));
  }
}

// ---- Waits, late answers and hung modules ----

// The screen's first icon button (the header's back or home button).
std::shared_ptr<g::Button> IconButtonOf(const g::ElementPtr& root) {
  std::vector<std::shared_ptr<g::Button>> all;
  Buttons(root, all);
  for (const auto& b : all) {
    // Buttons are visited from the outside in, and the first one that contains an element named
    // "icon" is returned.
    if (g::PickElementByID({b}, "icon")) return b;
  }
  return nullptr;
}

// The check box of a check-box row: the first button inside the row.
std::shared_ptr<g::Button> BoxOf(const std::shared_ptr<g::Button>& row) {
  std::vector<std::shared_ptr<g::Button>> all;
  Buttons(row, all);
  // The first button found is the row itself, so the box is the second. A row without a nested
  // button gives null.
  return all.size() > 1 ? all[1] : nullptr;
}

TEST_F(SettingsScreensTest, ScreensOpenWithoutWaitingForTheResolver) {
  StartManager();
  ASSERT_TRUE(Show(si::kStandby));
  testkit::SilentPeer resolver;
  const int real_resolver = modframe::ResolverPort();
  // From here on, looking up a module's port gets no answer until the peer is released.
  modframe::SetResolverPortForTesting(resolver.Port());
  // A lookup made inside Create would hold it until the resolver lets go.
  std::thread letGo([&] {
    // Limits the damage of a failure: a Create that did wait would return after 2 s and miss the
    // 500 ms below, instead of hanging the test.
    std::this_thread::sleep_for(2s);
    resolver.Release();
  });
  const SettingsGroup group = {E("night_mode", false), E("night_mode_light", false)};
  auto choice = E("speedmode", Json(st::Choice<Json>{{{"a", "A", 1}, {"b", "B", 2}}, "a"}));
  struct Case {
    const char* name;
    std::function<g::ElementPtr()> create;
  };
  // New screen objects, so neither has looked up the settings module before. The screens in the
  // manager's table might already know its port.
  ControlSystemEditorScreen editor(*sm_);
  ControlSystemChoiceEditorScreen chooser(*sm_);
  const std::vector<Case> cases = {
      {"group editor", [&] { return editor.Create({800, 424}, sm_->CurrentTheme(), 16, 17, ControlSystemEditorRequest{group}); }},
      {"choice editor",
       [&] { return chooser.Create({800, 424}, sm_->CurrentTheme(), 16, 29, ControlSystemChoiceEditorRequest{choice, "", {}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.create());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "Create waited for a lookup";
  }
  for (Screen* screen : {static_cast<Screen*>(&editor), static_cast<Screen*>(&chooser)}) {
    // The manager does not know these two screens and will not tell them that they were left, so
    // their visits are ended by hand.
    if (auto* leaves = dynamic_cast<ScreenWithExit*>(screen)) leaves->OnScreenExit();
  }
  letGo.join();
  // The resolver's port is process-wide, so the real one is put back for TearDown and the tests
  // after this one.
  modframe::SetResolverPortForTesting(real_resolver);
}

TEST_F(SettingsScreensTest, TheMenusHomeButtonLeavesTheHomeDecisionToATask) {
  StartManager();
  ASSERT_TRUE(Show(si::kSettings));
  // The home decision asks the player whether something is printing, and 1.5 s is well above the
  // 500 ms allowed to the press below.
  playerDelayMs_ = 1500;
  const auto t0 = std::chrono::steady_clock::now();
  auto home = IconButtonOf(sm_->FakeRoot()->Elements[1]);
  ASSERT_TRUE(home);
  home->OnClickEvent(*home);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  playerDelayMs_ = 0;
}

TEST_F(SettingsScreensTest, ALateSaveOfOneGroupNeverReplacesAnotherGroup) {
  const SettingsGroup a = {E("night_mode", false), E("night_mode_light", false)};
  const SettingsGroup b = {E("snow_effect", false), E("snow_depth", 3.0)};
  // Both groups are in the module's list, so a reload for the first group would find it. Only the
  // tie between a reload and its visit keeps it away from the second.
  auto held = Hold(*modules_, {a, b});
  held->succeed = true;
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{a}));
  ASSERT_TRUE(Settle(widgets::tasks::Running()));
  const int baseline = widgets::tasks::Running();
  auto row = ButtonWithText(editor_->Body(), "night_mode_light title");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  {
    std::unique_lock lock(held->mu);
    // The save must have arrived before the user leaves; otherwise the test might not have a late
    // answer at all.
    ASSERT_TRUE(held->cv.wait_for(lock, 10s, [&] { return held->received > 0; }));
  }
  ASSERT_TRUE(Show(si::kControlSystemsToggles));
  ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{b}));
  held->Release();
  ASSERT_TRUE(Settle(baseline));
  // A few more frames give a result that was wrongly queued the chance to appear before the view
  // is checked.
  for (int i = 0; i < 5; ++i) Frame();
  ASSERT_FALSE(editor_->CurrentView().empty());
  EXPECT_EQ(editor_->CurrentView().front().ID, "snow_effect");
  EXPECT_TRUE(Has(TextsOf(editor_->Body()), "snow_depth title"));
  EXPECT_FALSE(Has(TextsOf(editor_->Body()), "night_mode_light title"));
}

TEST_F(SettingsScreensTest, AChoiceSavedAfterTheUserLeftDoesNotBringTheEditorBack) {
  // The same object as in SpeedChoice, made from the module's own type: two items, with "a"
  // selected.
  auto choice = E("speedmode", Json(st::Choice<Json>{{{"a", "A", 1}, {"b", "B", 2}}, "a"}));
  auto held = Hold(*modules_, {{choice}});
  held->succeed = true;
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{choice, "b", {}}));
  const int baseline = widgets::tasks::Running();
  ASSERT_TRUE(choice_->SaveButton());
  ASSERT_FALSE(choice_->SaveButton()->Disabled);
  choice_->SaveButton()->OnClickEvent(*choice_->SaveButton());
  {
    std::unique_lock lock(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lock, 10s, [&] { return held->received > 0; }));
  }
  ASSERT_TRUE(Show(si::kSettings));  // the dashboard's way home, or Back
  held->Release();
  ASSERT_TRUE(Settle(baseline));
  // The saved value would come back as a request for the choice editor, so some frames are run to
  // show that the user stays on the menu.
  for (int i = 0; i < 10; ++i) Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kSettings);
  std::lock_guard lock(held->mu);
  EXPECT_EQ(held->applied.size(), 1u) << "the save itself went through";
}

// Back from a choice opened on the group editor, with the save and the list both held by
// the module: the editor of the group opens at once with the setting as this screen knew
// it, the save ending afterwards does not bring the choice back, and the group editor shows
// the module's list once that answers.
TEST_F(SettingsScreensTest, BackFromAChoiceLeavesAtOnceAndALateSaveStaysBehind) {
  auto choice = E("speedmode", Json(st::Choice<Json>{{{"a", "A", 1}, {"b", "B", 2}}, "a"}));
  const SettingsGroup group = {E("night_mode", false), choice};
  auto held = Hold(*modules_, {group});
  held->succeed = true;
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{choice, "b", group}));
  choice_->SaveButton()->OnClickEvent(*choice_->SaveButton());
  {
    std::unique_lock lock(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lock, 10s, [&] { return held->received > 0; }));
    // Set only now, while the save is being held, so that the read of the list that follows Back
    // is held as well.
    held->holdList = true;
  }
  std::vector<std::shared_ptr<g::Button>> all;
  Buttons(Root(), all);
  auto back = std::find_if(all.begin(), all.end(), [](const auto& b) { return g::PickElementByID({b}, "icon") != nullptr; });
  ASSERT_NE(back, all.end());
  const auto t0 = std::chrono::steady_clock::now();
  (*back)->OnClickEvent(**back);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemEditor; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "Back waited for the settings list";
  ASSERT_EQ(editor_->CurrentView().size(), 2u);
  // The save has not been answered yet, so the group shows the old item; "b" would claim a result
  // that is not known.
  EXPECT_EQ(editor_->CurrentView()[1].AsChoice()->CurrentlySelectedID, "a") << "not saved as far as the editor knew";
  // The group editor asks for the list on its own visit; the save and the list answer now.
  {
    std::unique_lock lock(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lock, 10s, [&] { return held->listed > 0; }));
    // A change the group in the request cannot contain. When it shows up in the view, it must have
    // come from the module's list.
    held->list[0][0].Value = true;  // changed meanwhile elsewhere
  }
  held->Release();
  ASSERT_TRUE(FramesUntil([&] {
    const auto& view = editor_->CurrentView();
    return !view.empty() && view[0].Value == Json(true);
  })) << "the module's list replaces the group";
  // The save was released together with the list and may end later, so more frames are run before
  // the screen is checked.
  for (int i = 0; i < 20; ++i) Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kControlSystemEditor) << "the late save brought the choice editor back";
}

TEST_F(SettingsScreensTest, AChoiceSaveRefreshesThePullDownPanel) {
  auto choice = E("speedmode", Json(st::Choice<Json>{{{"a", "A", 1}, {"b", "B", 2}}, "a"}));
  auto script = Script(*modules_, {{choice}});
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{choice, "b", {}}));
  ASSERT_TRUE(Settle(widgets::tasks::Running()));
  for (int i = 0; i < 20; ++i) Frame();
  // The panel may poll for reasons of its own after the screen opens. The frames above let those
  // polls happen before the count is taken.
  const int polls = playerPolls_.load();
  choice_->SaveButton()->OnClickEvent(*choice_->SaveButton());
  ASSERT_TRUE(FramesUntil([&] { return choice_->SaveButton() && TextsOf(choice_->SaveButton()) == std::vector<std::string>{"Выбрано"}; }));
  EXPECT_TRUE(FramesUntil([&] { return playerPolls_.load() > polls; })) << "the panel polls the player first";
}

TEST_F(SettingsScreensTest, AThemeStoredAfterTheUserLeftIsStillAppliedWhereTheUserIs) {
  auto held = Hold(*modules_, {{E("gui_theme_hue_shift", 0.0)}});
  held->succeed = true;
  StartManager();
  ASSERT_TRUE(Show(si::kThemeSelector));
  auto swatch = theme_->Swatches()[5];
  swatch->OnClickEvent(*swatch);
  {
    std::unique_lock lock(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lock, 10s, [&] { return held->received > 0; }));
  }
  ASSERT_TRUE(Show(si::kControlSystemsToggles));
  ASSERT_TRUE(Show(si::kSettings));
  held->Release();
  // Swatch 5 stands for 60 degrees. Unlike a reload of a group, the stored theme concerns the
  // whole interface, so it is applied although the visit is over; only the return to the list of
  // groups is left out.
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentTheme() == theme::gThemeStockWithHueShift(60); }));
  EXPECT_DOUBLE_EQ(theme::HueShift(), 60);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kSettings);
}

TEST_F(SettingsScreensTest, AHungModuleGivesTheEditorsFailureAtTheDeadlineAndBackStaysLive) {
  SetRequestDeadlinesForTesting(300ms, 300ms);
  const SettingsGroup night = {E("night_mode", false), E("night_mode_light", false)};
  auto held = Hold(*modules_, {night});
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{night}));
  auto row = ButtonWithText(editor_->Body(), "night_mode_light title");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  auto card = CardWith("Невозможно поменять настройку");
  ASSERT_TRUE(card) << "no failure at the deadline";
  // The deadline of 300 ms is told in whole seconds and rounded up, so the text reads 1 and not 0.
  EXPECT_TRUE(Has(TextsOf(card), "Сервер принтера не ответил за 1 с."));
  PressOn(card, "Ок");
  ASSERT_TRUE(FramesUntil([&] { return !sm_->notify.IsActive(); }));
  // The read deadline stays short, but the next save gets 5 s, so that it is still being held when
  // the user goes back.
  SetRequestDeadlinesForTesting(300ms, 5s);
  // The check box comes back to what the module last said.
  EXPECT_TRUE(FramesUntil([&] { return Has(TextsOf(editor_->Body()), "false"); }));
  // Back while the module still holds the request leaves at once; the save goes on, and
  // its failure is told on the screen the user went to.
  row = ButtonWithText(editor_->Body(), "night_mode_light title");
  row->OnClickEvent(*row);
  {
    std::unique_lock lock(held->mu);
    // The first save already counted as one, so the second makes `received` exceed 1.
    ASSERT_TRUE(held->cv.wait_for(lock, 10s, [&] { return held->received > 1; }));
  }
  auto back = IconButtonOf(sm_->FakeRoot()->Elements[1]);
  ASSERT_TRUE(back);
  back->OnClickEvent(*back);
  EXPECT_TRUE(FramesUntilFor(1s, [&] { return sm_->CurrentScreenId() == si::kControlSystemsToggles; }));
  for (int i = 0; i < 30; ++i) Frame();
  // Nothing has failed yet at this point, and leaving the screen must not be reported as a
  // failure.
  EXPECT_FALSE(sm_->notify.IsActive()) << "a failure told before the module answered";
  held->Release();
  ASSERT_TRUE(CardWith("Невозможно поменять настройку")) << "the save's failure was dropped with its visit";
  EXPECT_EQ(sm_->CurrentScreenId(), si::kControlSystemsToggles);
}

// Every save of the editors goes on when the user leaves while it is on its way, and its
// refusal is told, in the module's words, on the screen the user went to; the editor it
// came from is not brought back.
TEST_F(SettingsScreensTest, ASaveRefusedAfterTheUserLeftIsToldWhereTheUserIs) {
  const auto presence = EncoderPresence();
  auto brightness = E("screenBrightness", 50.0);
  // The presence control and the brightness share a group, so two of the cases open the same
  // editor. The brightness entry has no range and is mapped onto 0 to 100.
  const SettingsGroup group = {E("filament_presence", Json::object()), presence, brightness};
  auto choice = E("speedmode", Json(st::Choice<Json>{{{"a", "A", 1}, {"b", "B", 2}}, "a"}));
  auto held = Hold(*modules_, {group, {choice}});
  held->failCode = 409;
  StartManager();
  struct Case {
    const char* name;
    const char* subtitle;
    std::function<void()> save;  // starts the save on its screen
  };
  const Case cases[] = {
      {"a choice", "Не удалось сохранить настройку",
       [&] {
         ASSERT_TRUE(Show(si::kControlSystemChoiceEditor, ControlSystemChoiceEditorRequest{choice, "b", {}}));
         choice_->SaveButton()->OnClickEvent(*choice_->SaveButton());
       }},
      {"the feed control before the presence control", "Невозможно поменять настройку",
       [&] {
         ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{group}));
         auto row = ButtonWithText(editor_->Body(), "Энкодер 2");
         ASSERT_TRUE(row);
         row->OnClickEvent(*row);
         auto card = CardWith("Выключить контроль наличия?");
         ASSERT_TRUE(card);
         PressOn(card, "Продолжить");
       }},
      {"the brightness the finger left on", "Невозможно поменять настройку",
       [&] {
         ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{group}));
         editor_->offerBrightness(brightness, 0.8, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = 0;
    {
      std::lock_guard lock(held->mu);
      held->release = false;
      // The count keeps growing over the cases, so each one waits for it to rise above its own
      // starting value.
      before = held->received;
    }
    // The ASSERTs inside a case's function leave only that function; this check makes such a
    // failure end the test.
    ASSERT_NO_FATAL_FAILURE(c.save());
    // The brightness saver takes the position at its next tick.
    ASSERT_TRUE(FramesUntil([&] {
      // Only the brightness case needs the clock to move on. The other two send their saves
      // without it, and the extra periods do not change them.
      clock_.Advance(kBrightnessPeriod);
      std::lock_guard lock(held->mu);
      return held->received > before;
    }));
    auto back = IconButtonOf(sm_->FakeRoot()->Elements[1]);
    ASSERT_TRUE(back);
    back->OnClickEvent(*back);
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemsToggles; }));
    held->Release();
    auto card = CardWith(c.subtitle);
    ASSERT_TRUE(card) << "the refusal was dropped with its visit";
    EXPECT_TRUE(Has(TextsOf(card), "store is stuck")) << ::testing::PrintToString(TextsOf(card));
    PressOn(card, "Ок");
    ASSERT_TRUE(FramesUntil([&] { return !sm_->notify.IsActive(); }));
    for (int i = 0; i < 10; ++i) Frame();
    EXPECT_EQ(sm_->CurrentScreenId(), si::kControlSystemsToggles);
    // The refusal is told once: with its card closed, none may follow.
    EXPECT_FALSE(sm_->notify.IsActive()) << ::testing::PrintToString(TextsOf(sm_->notify.CurrentCard()));
  }
  std::lock_guard lock(held->mu);
  std::vector<std::string> keys;
  for (const auto& a : held->applied) keys.push_back(a["Key"].get<std::string>());
  // One save for each case. The middle one stops after the refused feed control, so
  // enc_used_1_used_in_frs is not in the list.
  EXPECT_EQ(keys, (std::vector<std::string>{"speedmode", "enc_used_1_used_in_fss", "screenBrightness"}))
      << "a refused feed control leaves the presence control on";
}

// ---- Paths of the editors ----

TEST_F(SettingsScreensTest, TheGroupListKeepsItsScrollAcrossAGroupVisit) {
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemsToggles));
  // A group's row takes four elements (button, spacer, rule, spacer), so more than eight means
  // that the list has got past its second row and has something to scroll.
  ASSERT_TRUE(FramesUntil([&] { return toggles_->List()->Elements.size() > 8; }));
  toggles_->List()->SetScrollPositionNormalized(0.5);
  Frame();
  const double scrolled = toggles_->List()->GetScrollPositionNormalized();
  // Without this check, a list that did not scroll at all would pass the comparison below with 0
  // on both sides.
  ASSERT_GT(scrolled, 0.1);
  // A group row of the list, then Back: the same place.
  ASSERT_TRUE(Press(Labels(toggles_->List()).front()));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() != si::kControlSystemsToggles; }));
  auto back = IconButtonOf(sm_->FakeRoot()->Elements[1]);
  ASSERT_TRUE(back);
  back->OnClickEvent(*back);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemsToggles; }));
  // The rows are read again on the return, and the position can be restored only once there are
  // enough of them.
  ASSERT_TRUE(FramesUntil([&] { return toggles_->List()->Elements.size() > 8; }));
  Frame();
  EXPECT_NEAR(toggles_->List()->GetScrollPositionNormalized(), scrolled, 0.01);
  // From the menu: the top.
  ASSERT_TRUE(Show(si::kSettings));
  // No data tells the two entries apart; the screen that the user comes from does.
  ASSERT_TRUE(Show(si::kControlSystemsToggles));
  ASSERT_TRUE(FramesUntil([&] { return toggles_->List()->Elements.size() > 8; }));
  Frame();
  EXPECT_NEAR(toggles_->List()->GetScrollPositionNormalized(), 0, 0.01);
}

TEST_F(SettingsScreensTest, TheSnowFollowsItsSave) {
  StartManager();
  ASSERT_FALSE(sm_->SnowEnabled());
  ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{GroupOf("snow_effect")}));
  ASSERT_TRUE(Press("ВКЛ"));
  // The switch of the group also drives the effect on the screen, so the manager's state is
  // awaited first and the store is checked after it.
  EXPECT_TRUE(FramesUntil([&] { return sm_->SnowEnabled(); }));
  EXPECT_TRUE(*store().GetSnowEffectEnabled());
}

TEST_F(SettingsScreensTest, AReloadThatFailsAfterASaveShowsWhatWasSaved) {
  const SettingsGroup night = {E("night_mode", false), E("night_mode_light", false)};
  auto lists = std::make_shared<std::atomic<int>>(0);
  auto save_ok = std::make_shared<std::atomic<bool>>(true);
  auto routes = modules_->Add("settings");
  routes.GET("/settings", [night, lists](webengine::Context& ctx) {
    // The group list's read opens the group; the reload after the save fails.
    if (lists->fetch_add(1) == 0) {
      ctx.JSON(200, Json(st::SettingsList{night}));
      return;
    }
    ctx.JSON(500, {{"initial_code", 500}, {"message", "list is gone"}});
  });
  routes.POST("/apply_setting", [save_ok](webengine::Context& ctx) {
    if (save_ok->load()) {
      ctx.Status(200);
    } else {
      ctx.JSON(400, {{"initial_code", 400}, {"message", "refused"}});
    }
  });
  StartManager();
  struct Case {
    bool save_ok;
    std::string shown;  // the check box's state text after the failed reload
  };
  for (const Case& c : {Case{true, "true"}, Case{false, "false"}}) {
    SCOPED_TRACE(c.save_ok);
    save_ok->store(c.save_ok);
    ASSERT_TRUE(Show(si::kStandby));
    lists->store(0);
    ASSERT_TRUE(Show(si::kControlSystemsToggles));
    ASSERT_TRUE(FramesUntil([&] { return Has(Labels(toggles_->List()), "night_mode title"); }));
    ASSERT_TRUE(Press("night_mode title"));
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemEditor; }));
    auto row = ButtonWithText(editor_->Body(), "night_mode_light title");
    ASSERT_TRUE(row);
    const int baseline = widgets::tasks::Running();
    row->OnClickEvent(*row);
    // The second read is the reload that fails, and the view is meaningful only after it.
    ASSERT_TRUE(FramesUntil([&] { return lists->load() >= 2; }));
    ASSERT_TRUE(Settle(baseline));
    for (int i = 0; i < 5; ++i) Frame();
    EXPECT_TRUE(Has(TextsOf(editor_->Body()), c.shown));
    // Without a list, the view has to be put together from what is known: a save that went through
    // shows its new value, and a refused one leaves the old value in place.
    EXPECT_EQ(editor_->CurrentView()[1].Value, c.shown == "true");
    if (!c.save_ok) {
      auto card = CardWith("refused");
      ASSERT_TRUE(card);
      PressOn(card, "Ок");
    }
  }
}

TEST_F(SettingsScreensTest, ABrightnessEntryInAnotherGroupKeepsItsDraggedValue) {
  auto bright = E("screenBrightness", 50.0);
  bright.ValidateRange = Json::array({0, 100});
  // The brightness comes second here, so the reload has to find it by its id inside the group and
  // cannot rely on it being the first entry.
  const SettingsGroup display = {E("night_mode", false), bright};
  auto held = Hold(*modules_, {display});
  held->succeed = true;
  // Released from the start: this test uses Hold only because a successful save changes its list,
  // so requests are answered at once.
  held->Release();
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{display}));
  const int baseline = widgets::tasks::Running();
  // On a range of 0 to 100 the position 0.2 is saved as 20.
  editor_->offerBrightness(bright, 0.2, true);
  clock_.Advance(kBrightnessPeriod);
  ASSERT_TRUE(FramesUntil([&] {
    std::lock_guard lock(held->mu);
    return !held->applied.empty();
  }));
  ASSERT_TRUE(Settle(baseline));
  // The reload after the save lands in a later frame: on a slow board, several frames on.
  EXPECT_TRUE(FramesUntil([&] {
    const auto& view = editor_->CurrentView();
    return view.size() == 2 && view[1].Value.is_number() && view[1].Value.get<double>() == 20;
  })) << "the group was reloaded";
  ASSERT_EQ(editor_->CurrentView().size(), 2u);
  std::shared_ptr<widgets::slider::Slider> slider;
  std::function<void(const g::ElementPtr&)> find = [&](const g::ElementPtr& e) {
    if (!e) return;
    // The slider is looked up again after the reload, because the rebuilt body may hold a new one.
    if (auto s = std::dynamic_pointer_cast<widgets::slider::Slider>(e)) slider = s;
    for (const auto& c : e->GetChildren()) find(c);
  };
  find(editor_->Body());
  ASSERT_TRUE(slider);
  // 20 out of 0 to 100 must bring the slider back to the position where the finger left it.
  EXPECT_NEAR(slider->Value(), 0.2, 1e-9) << "the slider snapped back";
}

TEST_F(SettingsScreensTest, CheckBoxesCarryTheCheckMarkAndTheSwitchesOffReadsLive) {
  const SettingsGroup group = {E("night_mode", false), E("night_mode_light", true)};
  auto script = Script(*modules_, {group});
  StartManager();
  ASSERT_TRUE(Show(si::kControlSystemEditor, ControlSystemEditorRequest{group}));
  auto box = BoxOf(ButtonWithText(editor_->Body(), "night_mode_light title"));
  ASSERT_TRUE(box);
  bool image = false;
  std::function<void(const g::ElementPtr&)> find = [&](const g::ElementPtr& e) {
    if (!e) return;
    if (std::dynamic_pointer_cast<g::GImage>(e)) image = true;
    for (const auto& c : e->GetChildren()) find(c);
  };
  // The search starts inside the box, so an image elsewhere in the row does not count. The entry
  // is true, hence the mark must be there.
  find(box->Element_);
  EXPECT_TRUE(image) << "the check mark of the other check boxes, not a plain square";
  auto off = ButtonWithText(editor_->LeftColumn(), "ВЫКЛ");
  ASSERT_TRUE(off);
  EXPECT_NE(off->Color_, sm_->CurrentTheme().Disabled) << "a chosen state must not read as disabled";
  // The group is off, so "ВЫКЛ" is the state in force and has to carry the basic colour of a live
  // button.
  EXPECT_EQ(off->Color_, sm_->CurrentTheme().Basic);
}

}  // namespace
}  // namespace varnod::gui::screens
