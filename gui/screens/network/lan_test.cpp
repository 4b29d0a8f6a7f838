#include "gui/screens/network/lan.h"

#include <gtest/gtest.h>

#include <mutex>

#include "gui/glimra/renderer/log.h"
#include "gui/screens/network/net_test_util.h"
#include "gui/screens/network/wifi.h"
#include "gui/testing/silent_peer.h"

namespace varnod::gui::screens {
namespace {

namespace si = screen_indexes;
using common::Json;
using namespace std::chrono_literals;
using screentest::TextsOf;

// Compared with a card's texts as a whole, so it must match the shown notice to the letter.
constexpr char kNotice[] = "Введённые настройки сети некорректные";
constexpr char kManagerSilent[] = "Служба сети принтера не ответила. Повторите попытку.";

// Keeps its own pointers to the menu and the wired screen, which the screen table holds as well,
// so that tests can read their widgets directly.
class LanTest : public nettest::NetScreenTest {
 protected:
  // The base must run first, because it creates sysmgr_. The replies are set before StartWith so
  // that the first poll already finds them.
  void SetUp() override {
    NetScreenTest::SetUp();
    sysmgr_->SetReply("eth_status", "static");
    sysmgr_->SetReply("ip_list", "eth0#inet#192.168.1.9/24\nwlan0#inet#10.0.0.5/16\neth0#inet#192.168.1.10/24");
    sysmgr_->SetReply("gateway_list", "eth0#192.168.1.1\nwlan0#10.0.0.1");
    StartWith(nettest::kFarmScript, [this](ScreenManager& m, ScreenTable& table) {
      menu_ = std::make_shared<NetSettingsScreen>(m);
      lan_ = std::make_shared<LanScreen>(m);
      table[si::kNetSettings] = menu_;
      table[si::kLan] = lan_;
      table[si::kWifiSettings] = std::make_shared<WifiSettingsScreen>(m);
    });
  }
  // The base stops the screen manager and waits for the tasks to end; only then does the fixture
  // let go of the screens those tasks may hand results to.
  void TearDown() override {
    NetScreenTest::TearDown();
    menu_.reset();
    lan_.reset();
  }
  // All three values must match in the same frame, so a half-filled screen does not pass. The
  // result is false when they never do within the frame limit.
  bool Shows(const std::string& ip, const std::string& mask, const std::string& gw) {
    return FramesUntil([&] {
      return lan_->IPAddress()->Value == ip && lan_->Mask()->Value == mask && lan_->Gateway()->Value == gw;
    });
  }
  // Clicks the button inside the toggle, which is where the handler sits. A failed ASSERT here
  // returns from this helper only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  void Toggle() {
    auto inner = std::dynamic_pointer_cast<glimra::Button>(lan_->DHCPToggle()->Element_);
    ASSERT_TRUE(inner);
    inner->OnClickEvent(*inner);
  }
  // Looks at the current card once and pumps no frames; a caller that expects the notice to appear
  // later wraps this in FramesUntil.
  bool ShowsNotice() {
    const auto texts = TextsOf(sm_->notify.CurrentCard());
    return std::find(texts.begin(), texts.end(), kNotice) != texts.end();
  }
  // True only when all three buttons are open. Its negation therefore means at least one is
  // locked, and tests that need more look at the buttons one by one.
  bool AddressesEditable() {
    return !lan_->IPButton()->Disabled && !lan_->MaskButton()->Disabled && !lan_->GatewayButton()->Disabled;
  }
  std::shared_ptr<NetSettingsScreen> menu_;
  std::shared_ptr<LanScreen> lan_;
};

TEST_F(LanTest, TheMenuLeadsToTheWiredAndTheWirelessScreens) {
  ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
  // The rows arrive after the screen has been entered, so an immediate look at the list could find
  // it empty.
  ASSERT_TRUE(FramesUntil([&] { return !menu_->Scroll()->Elements.empty(); }));
  EXPECT_EQ(screentest::RowTexts(menu_->Scroll()), (std::vector<std::string>{"Локальная проводная сеть", "", "WI-FI", ""}));
  auto wired = screentest::ButtonWithText(menu_->Scroll(), "Локальная проводная сеть");
  ASSERT_TRUE(wired);
  wired->OnClickEvent(*wired);
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kLan; }));
  // The first click left the menu, so it is entered again and its list awaited again before the
  // second row is pressed.
  ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
  ASSERT_TRUE(FramesUntil([&] { return !menu_->Scroll()->Elements.empty(); }));
  auto wifi = screentest::ButtonWithText(menu_->Scroll(), "WI-FI");
  ASSERT_TRUE(wifi);
  wifi->OnClickEvent(*wifi);
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kWifiSettings; }));
}

TEST_F(LanTest, ShowsTheLastWiredAddressAndFollowsTheSystemEveryFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(Enter(si::kLan));
  ASSERT_TRUE(Shows("192.168.1.10", "255.255.255.0", "192.168.1.1"));
  EXPECT_EQ(lan_->PrinterName()->Value, "Цех 3");
  EXPECT_TRUE(AddressesEditable()) << "a static address is edited on the screen";
  sysmgr_->SetReply("ip_list", "eth0#inet#10.1.2.3/20");
  sysmgr_->SetReply("gateway_list", "");
  // Frames alone must not cause a refresh. Twenty of them give an early one the chance to show
  // itself before the old address is checked.
  for (int i = 0; i < 20; ++i) Frame();
  EXPECT_EQ(lan_->IPAddress()->Value, "192.168.1.10") << "no refresh before the period";
  Advance(5s);
  EXPECT_TRUE(Shows("10.1.2.3", "255.255.240.0", ""));
  // Nothing on "eth0": empty values.
  sysmgr_->SetReply("ip_list", "wlan0#inet#10.0.0.5/16");
  Advance(5s);
  EXPECT_TRUE(Shows("", "", ""));
}

// The mode is read when the screen is entered, so the second half goes back to the menu and enters
// again to have the new reply read.
TEST_F(LanTest, DHCPModeStartsWithTheAddressesLockedAndUnknownModeAsStatic) {
  sysmgr_->SetReply("eth_status", "dhcp");
  ASSERT_NO_FATAL_FAILURE(Enter(si::kLan));
  ASSERT_TRUE(Shows("192.168.1.10", "255.255.255.0", "192.168.1.1"));
  EXPECT_TRUE(lan_->IPButton()->Disabled && lan_->MaskButton()->Disabled && lan_->GatewayButton()->Disabled);
  EXPECT_TRUE(lan_->DHCPShown());
  // A system manager that cannot say starts the switch off.
  sysmgr_->SetReply("eth_status", "garbage");
  ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
  ASSERT_NO_FATAL_FAILURE(Enter(si::kLan));
  // The switch is locked until the mode query has ended. Waiting for it to open keeps the next
  // check from reading the state before the answer.
  EXPECT_TRUE(FramesUntil([&] { return AddressesEditable() && !lan_->DHCPToggle()->Disabled; }));
  EXPECT_FALSE(lan_->DHCPShown());
}

TEST_F(LanTest, AnEditedGatewayReopensTheScreenAndSendsTheStaticConfiguration) {
  ASSERT_NO_FATAL_FAILURE(Enter(si::kLan));
  ASSERT_TRUE(Shows("192.168.1.10", "255.255.255.0", "192.168.1.1"));
  lan_->GatewayButton()->OnClickEvent(*lan_->GatewayButton());
  ASSERT_TRUE(FramesUntil([&] { return lan_->IPInput()->HasStarted(); }));
  auto* input = lan_->IPInput();
  // The input starts from the gateway on screen, split into its octets.
  EXPECT_EQ(input->Octets(), (std::array<std::string, 4>{"192", "168", "1", "1"}));
  // Octets count from zero, so 3 is the last one. Typing 2, 5, 4 replaces its 1 and gives
  // 192.168.1.254.
  input->selectOctet(3);
  for (int d : {2, 5, 4}) input->pushNumber(d);
  // Taken before the edit is finished, because finishing it reopens the screen, and a mode query
  // made by that reopening must show up as a difference.
  const std::size_t eth_status_before = sysmgr_->Requests("eth_status").size();
  input->finalizeInput();
  const auto sent = WaitRequests("set_ip_static");
  ASSERT_EQ(sent.size(), 1u);
  // Fields turns both sides into maps, so the order in which the client writes the members does
  // not matter.
  EXPECT_EQ(nettest::Fields(sent[0].request),
            nettest::Fields({{"cmd", "set_ip_static"}, {"iface", "eth0"}, {"ip", "192.168.1.10"},
                             {"mask", "255.255.255.0"}, {"gw", "192.168.1.254"}}));
  EXPECT_EQ(lan_->Gateway()->Value, "192.168.1.254");
  EXPECT_TRUE(AddressesEditable()) << "after an edit the switch is off, whatever the system's mode";
  EXPECT_EQ(sysmgr_->Requests("eth_status").size(), eth_status_before) << "the mode is not asked after an edit";
}

TEST_F(LanTest, AnInvalidEditIsKeptOnScreenAndNothingIsSent) {
  struct Case {
    LanScreenRequest request;
    bool notice;
  } cases[] = {
      {{"Цех 3", "192.168.1.10", "255.255.255.0", ""}, false},
      {{"Цех 3", "192.168.1.0", "255.255.255.0", "192.168.1.1"}, true},
      {{"Цех 3", "192.168.1.10", "255.255.255.0", "192.168.2.1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.IPAddress + " " + c.request.Gateway);
    ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
    // The dashboard reads "ip_list" too; only the screen's refresh reads the gateways.
    const std::size_t refreshes = sysmgr_->Requests("gateway_list").size();
    ASSERT_NO_FATAL_FAILURE(Enter(si::kLan, c.request));
    EXPECT_EQ(lan_->IPAddress()->Value, c.request.IPAddress);
    EXPECT_EQ(lan_->Gateway()->Value, c.request.Gateway);
    if (c.notice) {
      auto card = CardWith(kNotice);
      ASSERT_TRUE(card);
      // Closes the notice so that the next case does not start with this one's card.
      PressOn(card, "Ок");
    }
    EXPECT_FALSE(lan_->Refreshing());
    // Eleven seconds cover two refresh periods of 5 s, so a ticker still running would have asked
    // for the gateways and overwritten the edit.
    Advance(11s);
    for (int i = 0; i < 30; ++i) Frame();
    if (!c.notice) {
      EXPECT_FALSE(ShowsNotice()) << "no notice for an empty address";
    }
    EXPECT_EQ(lan_->IPAddress()->Value, c.request.IPAddress) << "the refresh stays stopped";
    EXPECT_EQ(sysmgr_->Requests("gateway_list").size(), refreshes);
  }
  EXPECT_TRUE(sysmgr_->Requests("set_ip_static").empty());
}

TEST_F(LanTest, TheDHCPSwitchComesBackEvenWhenTheSystemManagerIsDown) {
  for (bool down : {false, true}) {
    SCOPED_TRACE(down ? "down" : "up");
    // Undoes the "dhcp" reply the first pass left behind.
    sysmgr_->SetReply("eth_status", "static");
    ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
    ASSERT_NO_FATAL_FAILURE(Enter(si::kLan));
    ASSERT_TRUE(Shows("192.168.1.10", "255.255.255.0", "192.168.1.1"));
    if (down) {
      sysmgr_->Stop();
    } else {
      // Set before the toggle, because the screen asks for the mode again once the change has
      // ended.
      sysmgr_->SetReply("eth_status", "dhcp");  // what the system reports once it has switched
    }
    ASSERT_NO_FATAL_FAILURE(Toggle());
    // A single frame is enough: the locks must show at once and not wait for the manager's answer.
    Frame();
    EXPECT_TRUE(lan_->DHCPToggle()->Disabled) << "while the change is under way";
    EXPECT_TRUE(lan_->IPButton()->Disabled && lan_->GatewayButton()->Disabled);
    EXPECT_TRUE(FramesUntil([&] { return !lan_->DHCPToggle()->Disabled; }));
    // DHCP locks the addresses; a change that did not take leaves them open.
    EXPECT_EQ(lan_->IPButton()->Disabled, !down);
    if (down) {
      // The name comes from the slicer link, which still runs, so it stays readable while the
      // address, which only the stopped manager could give, turns empty.
      EXPECT_TRUE(FramesUntil([&] { return lan_->PrinterName()->Value == "Цех 3" && lan_->IPAddress()->Value.empty(); }))
          << "the refresh after the change shows what it could read";
    } else {
      EXPECT_EQ(sysmgr_->Requests("set_ip_dhcp").size(), 1u);
      EXPECT_EQ(sysmgr_->Requests("set_ip_dhcp")[0].request, (Json{{"cmd", "set_ip_dhcp"}}));
    }
  }
}

TEST_F(LanTest, NoRefreshUndoesTheSwitchWhileASlowDHCPChangeRuns) {
  ASSERT_NO_FATAL_FAILURE(Enter(si::kLan));
  ASSERT_TRUE(Shows("192.168.1.10", "255.255.255.0", "192.168.1.1"));
  // The command is received but left unanswered until Release, which keeps the change running for
  // as long as the test needs.
  sysmgr_->Hold("set_ip_dhcp");
  ASSERT_NO_FATAL_FAILURE(Toggle());
  ASSERT_EQ(WaitRequests("set_ip_dhcp").size(), 1u);
  // Periods pass while the system, still on its static address, changes over.
  const auto asked = sysmgr_->Requests("eth_status").size();
  for (int i = 0; i < 3; ++i) {
    Advance(5s);
    FramesFor(100ms);
  }
  EXPECT_EQ(sysmgr_->Requests("eth_status").size(), asked) << "no refresh while the change runs";
  EXPECT_TRUE(lan_->DHCPShown());
  EXPECT_FALSE(AddressesEditable()) << "nothing can be edited under a running change";
  // The reply changes before the command is released; otherwise the query that follows the change
  // could still read "static" and turn the switch back.
  sysmgr_->SetReply("eth_status", "dhcp");
  sysmgr_->Release("set_ip_dhcp");
  EXPECT_TRUE(FramesUntil([&] { return !lan_->DHCPToggle()->Disabled && lan_->DHCPShown() && !AddressesEditable(); }));
}

TEST_F(LanTest, SwitchingDHCPOffSendsTheShownValuesOnlyWhenValid) {
  sysmgr_->SetReply("eth_status", "dhcp");
  ASSERT_NO_FATAL_FAILURE(Enter(si::kLan));
  ASSERT_TRUE(Shows("192.168.1.10", "255.255.255.0", "192.168.1.1"));
  // The screen started in DHCP mode, so this press turns DHCP off, and the values on screen become
  // the static configuration.
  ASSERT_NO_FATAL_FAILURE(Toggle());
  const auto sent = WaitRequests("set_ip_static");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request["ip"], "192.168.1.10");
  EXPECT_EQ(sent[0].request["gw"], "192.168.1.1");
  EXPECT_TRUE(AddressesEditable());
  EXPECT_FALSE(lan_->DHCPToggle()->Disabled);
  // Back on, then off again with nothing on "eth0": nothing is sent, the user is told,
  // and the switch shows the mode the system stayed in while the addresses stay open for
  // a static configuration.
  sysmgr_->SetReply("ip_list", "");
  ASSERT_NO_FATAL_FAILURE(Toggle());
  // The wait for the empty address matters: until the refresh has cleared the old values,
  // switching off would find a valid configuration and send it.
  ASSERT_TRUE(FramesUntil([&] { return !lan_->DHCPToggle()->Disabled && lan_->IPAddress()->Value.empty(); }));
  ASSERT_TRUE(lan_->DHCPShown());
  ASSERT_NO_FATAL_FAILURE(Toggle());
  EXPECT_TRUE(FramesUntil([&] { return ShowsNotice(); }));
  EXPECT_TRUE(FramesUntil([&] { return lan_->DHCPShown(); })) << "the switch reads the system's mode again";
  EXPECT_TRUE(AddressesEditable());
  // The single request is the one from the first switch-off; the attempt with empty values added
  // none.
  EXPECT_EQ(sysmgr_->Requests("set_ip_static").size(), 1u);
}

// DHCP switched on while the system manager does not take it (it refuses the command, or
// cannot be reached at all): the refusal is shown as a refused static configuration is,
// and the switch shows the mode the system stayed in, with the addresses open again.
TEST_F(LanTest, ARefusedDHCPIsShownAndTheSwitchShowsTheSystemsMode) {
  for (bool down : {false, true}) {
    SCOPED_TRACE(down ? "down" : "refused");
    if (!down) sysmgr_->Refuse("set_ip_dhcp");
    ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
    ASSERT_NO_FATAL_FAILURE(Enter(si::kLan));
    ASSERT_TRUE(Shows("192.168.1.10", "255.255.255.0", "192.168.1.1"));
    // The fields and the mode may arrive in different frames, so the switch is awaited as well
    // before its position is read.
    ASSERT_TRUE(FramesUntil([&] { return !lan_->DHCPToggle()->Disabled; }));
    ASSERT_FALSE(lan_->DHCPShown());
    // Stopped only now, since the screen needed it to fill in the address and the mode.
    if (down) sysmgr_->Stop();
    ASSERT_NO_FATAL_FAILURE(Toggle());
    auto card = CardWith("Не удалось применить настройки сети");
    ASSERT_TRUE(card) << "the refusal was not shown";
    const auto texts = TextsOf(card);
    EXPECT_NE(std::find(texts.begin(), texts.end(), kManagerSilent), texts.end()) << testing::PrintToString(texts);
    PressOn(card, "Ок");
    EXPECT_TRUE(FramesUntil([&] { return !lan_->DHCPToggle()->Disabled && !lan_->DHCPShown(); }))
        << "the switch reads as if the system had taken DHCP";
    EXPECT_TRUE(AddressesEditable());
    // With the manager stopped no command is recorded and the address cannot be read again, so
    // these checks hold for the refusal only.
    if (!down) {
      EXPECT_EQ(sysmgr_->Requests("set_ip_dhcp").size(), 1u);
      EXPECT_EQ(lan_->IPAddress()->Value, "192.168.1.10") << "the system still has its static address";
    }
  }
}

// A static configuration the system manager does not take (it closes the connection
// unanswered, or cannot be reached) is told in the screen's words; the client's own text
// goes to the log only.
TEST_F(LanTest, ARefusedStaticConfigurationIsToldInTheUsersWordsAndLoggedRaw) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The lock lets the test read the lines while a task may be logging another.
  auto previous = glimra::SetGuiLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // Both parts must stand in one line, so an unrelated entry that happens to contain the raw text
  // does not count.
  const auto logged = [&](const char* raw) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("failed to set a static address: ") != std::string::npos && l.find(raw) != std::string::npos;
    });
  };
  for (bool down : {false, true}) {
    SCOPED_TRACE(down ? "down" : "refused");
    if (down) {
      sysmgr_->Stop();
    } else {
      sysmgr_->Refuse("set_ip_static");
    }
    ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
    // A valid configuration handed over on entry is sent straight away, with no press needed.
    ASSERT_NO_FATAL_FAILURE(Enter(si::kLan, LanScreenRequest{"Цех 3", "192.168.1.10", "255.255.255.0", "192.168.1.1"}));
    // A stopped manager fails while connecting ("dial"); a refusing one accepts the connection and
    // closes it, so the failure comes while reading the response.
    EXPECT_TRUE(FramesUntil([&] { return logged(down ? "dial" : "read response"); }))
        << "the client's own text is logged\n" << testing::PrintToString(lines);
    glimra::ElementPtr card;
    // The card is fetched anew in each frame, because an earlier notice may be current before the
    // expected one.
    ASSERT_TRUE(FramesUntil([&] {
      card = sm_->notify.CurrentCard();
      const auto texts = TextsOf(card);
      return sm_->notify.IsActive() && std::find(texts.begin(), texts.end(), kManagerSilent) != texts.end();
    })) << testing::PrintToString(TextsOf(card));
    for (const std::string& t : TextsOf(card)) {
      for (const char* raw : {"read", "dial", "Connection", "connect:"}) EXPECT_EQ(t.find(raw), std::string::npos) << t;
    }
    PressOn(card, "Ок");
    // The next pass looks for the same text, so this card must be gone or it would satisfy that
    // wait.
    ASSERT_TRUE(FramesUntil([&] { return !sm_->notify.IsActive(); }));
  }
  glimra::SetGuiLogSink(previous);
}

// Both peers accept connections and stay silent, so anything that waits for an answer inside
// Create shows up as lost time.
TEST_F(LanTest, TheScreenOpensWithoutWaitingForTheSystemManagerOrTheResolver) {
  testkit::SilentPeer manager, resolver;
  // The screens' client takes its address from this default, so it is redirected before they are
  // made.
  modules::dravik_manager::SetDefaultAddressForTesting("127.0.0.1:" + std::to_string(manager.Port()));
  const int real_resolver = modframe::ResolverPort();
  modframe::SetResolverPortForTesting(resolver.Port());
  // Releases the peers after 2 s. A Create that waits is then measured as too slow against the 500
  // ms limit instead of hanging the test.
  std::thread letGo([&] {
    std::this_thread::sleep_for(2s);
    manager.Release();
    resolver.Release();
  });
  // Made here and not entered through the manager, so that the time measured is that of Create
  // alone.
  LanScreen lan(*sm_);
  WifiSettingsScreen wifi(*sm_);
  for (Screen* screen : {static_cast<Screen*>(&lan), static_cast<Screen*>(&wifi)}) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(screen->Create({800, 424}, sm_->CurrentTheme(), si::kNetSettings, si::kLan, {}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "Create waited for the network";
    if (auto* leaves = dynamic_cast<ScreenWithExit*>(screen)) leaves->OnScreenExit();
  }
  EXPECT_TRUE(lan.DHCPToggle()->Disabled) << "the mode is not known yet";
  letGo.join();
  modframe::SetResolverPortForTesting(real_resolver);
  modules::dravik_manager::SetDefaultAddressForTesting(sysmgr_->address());
}

TEST_F(LanTest, ASlowSystemManagerGetsOneRefreshAtATime) {
  ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
  testkit::SilentPeer manager;
  modules::dravik_manager::SetDefaultAddressForTesting("127.0.0.1:" + std::to_string(manager.Port()));
  for (ScreenIndex screen : {si::kLan, si::kWifiSettings}) {
    SCOPED_TRACE(screen);
    // The peer's count runs on across both screens, so each one is measured from its own start.
    const std::size_t before = manager.Accepted();
    ASSERT_NO_FATAL_FAILURE(Enter(screen));
    ASSERT_TRUE(FramesUntil([&] { return manager.Accepted() > before; }));
    // Four periods pass while the first refresh still waits for its answer.
    for (int i = 0; i < 4; ++i) {
      Advance(5s);
      for (int f = 0; f < 10; ++f) Frame();
    }
    // The waiting refresh, and the dashboard's own poll (it asks the same system manager).
    EXPECT_LE(manager.Accepted(), before + 2) << "the ticks started refreshes beside the waiting one";
    ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
  }
  // Lets the waiting requests end, so that teardown does not have to sit out their timeout.
  manager.Release();
  modules::dravik_manager::SetDefaultAddressForTesting(sysmgr_->address());
}

TEST_F(LanTest, TheValuesStandUnderTheirCaptionsAndTheChosenOffReadsLive) {
  ASSERT_NO_FATAL_FAILURE(Enter(si::kLan));
  ASSERT_TRUE(Shows("192.168.1.10", "255.255.255.0", "192.168.1.1"));
  // A few more frames let the layout settle before positions are compared.
  for (int i = 0; i < 3; ++i) Frame();
  std::shared_ptr<glimra::Text> caption;
  // A std::function, because the lambda has to call itself by name to walk down the element tree.
  std::function<void(const glimra::ElementPtr&)> find = [&](const glimra::ElementPtr& e) {
    if (!e) return;
    if (auto t = std::dynamic_pointer_cast<glimra::Text>(e); t && t->Value == "IP-адрес") caption = t;
    for (const auto& c : e->GetChildren()) find(c);
  };
  find(sm_->FakeRoot());
  ASSERT_TRUE(caption);
  EXPECT_DOUBLE_EQ(lan_->IPAddress()->GetPosition().X, caption->GetPosition().X);
  auto off = screentest::ButtonWithText(lan_->DHCPToggle(), "ВЫКЛ");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Color_, sm_->CurrentTheme().Basic);
}

TEST_F(LanTest, ScreensLeftBeforeTheirResultsAreTakenEndEveryTask) {
  // The menu's list is handed over after the user has already gone: twice, never taken.
  ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
  // It is not in the screen table, so the manager does not run its frames and the results of both
  // Create calls stay unclaimed.
  NetSettingsScreen lone(*sm_);
  (void)lone.Create({800, 424}, sm_->CurrentTheme(), si::kSettings, si::kNetSettings, {});
  (void)lone.Create({800, 424}, sm_->CurrentTheme(), si::kSettings, si::kNetSettings, {});
  // The wired screen's refresh and its DHCP change both hand over after it was left.
  ASSERT_NO_FATAL_FAILURE(Enter(si::kLan));
  ASSERT_NO_FATAL_FAILURE(Toggle());
  // One frame only, so the screen is left while its change is still on the way.
  Frame();
  ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
  // Ends the manager's own polls, which would otherwise keep the task count from reaching zero.
  sm_->Stop();
  EXPECT_TRUE(widgets::tasks::WaitIdle(10s)) << "a task waits for a screen that is gone";
}

}  // namespace
}  // namespace varnod::gui::screens
