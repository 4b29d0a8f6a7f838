/*
 * Tests the Wi-Fi list and Wi-Fi settings screens, and the scan function under them, against a
 * simulated system manager whose replies each test sets. The fixture builds both screens with
 * shortened timings; tests then run frames until the expected rows, card or screen appear, because
 * background results reach a screen only in a frame. Replies must be set before the step that
 * makes the screen ask for them, and they stay in force until replaced. Request counts only grow
 * within a test, so looped cases compare against a count taken beforehand. A derived fixture
 * repeats the password path with a system manager on another address.
 */
#include "gui/screens/network/wifi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "gui/screens/network/net_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace si = screen_indexes;
using common::Json;
using namespace std::chrono_literals;
using screentest::TextsOf;

// The list's rows as read: each row's texts joined by a space (a network's name and its
// band are two texts), rows without text left out.
std::vector<std::string> RowLabels(const std::shared_ptr<glimra::ScrollElement>& list) {
  // A null list gives no labels instead of a crash, so the function can be polled before the
  // screen has built its scroll. Texts are joined with one space: "Цех" and "(5 GHz)" read as "Цех
  // (5 GHz)".
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& e : list->Elements) {
    std::string label;
    for (const auto& t : TextsOf(e)) {
      if (t.empty()) continue;
      label += (label.empty() ? "" : " ") + t;
    }
    if (!label.empty()) out.push_back(label);
  }
  return out;
}

// Six lines that must become four rows. The two "Цех" lines on 2.4G merge and the stronger one,
// -40, sets the place; the blank name at -10 would lead the list if it were not dropped. That
// leaves -40, -50, -60 and -80, the order the first test expects.
constexpr char kScan[] =
    "Цех;2.4G;-70;on\nЦех;5G;-60;on\nЦех;2.4G;-40;on\n  ;2.4G;-10;on\nГости;2.4G;-50;off\nЛаборатория;6G;-80;on\n";

// Milliseconds instead of the screen's own waits, so that outcomes that need a limit to run out
// finish quickly. Tests that wait past a limit, such as the 600 ms one below, depend on these
// numbers.
WifiTimings Short() {
  return {10ms, 200ms, 10ms, 300ms, 10ms, 300ms};
}

// Holds both screens by shared pointer so that tests can call their methods directly, beside the
// screen manager that shows them.
class WifiTest : public nettest::NetScreenTest {
 protected:
  void SetUp() override {
    NetScreenTest::SetUp();
    sysmgr_->SetReply("nets", kScan);
    sysmgr_->SetReply("wifi_conn_status", "True");
    sysmgr_->SetReply("wifi_connecting", "-");
    sysmgr_->SetReply("wifi_name", "Цех");
    sysmgr_->SetReply("ip_list", "eth0#inet#192.168.1.10/24\nwlan0#inet#10.0.0.4/16\nwlan0#inet#10.0.0.5/24");
    sysmgr_->SetReply("gateway_list", "eth0#192.168.1.1\nwlan0#10.0.0.1");
    // The replies above are in place before this starts the screens, so the first request already
    // gets them.
    StartWith(nettest::kFarmScript, [this](ScreenManager& m, ScreenTable& table) {
      list_ = std::make_shared<WiFiListScreen>(m);
      list_->timings = Short();
      settings_ = std::make_shared<WifiSettingsScreen>(m);
      table[si::kWiFiList] = list_;
      table[si::kWifiSettings] = settings_;
    });
  }
  // The base tears down first, while these references still keep both screens alive.
  void TearDown() override {
    NetScreenTest::TearDown();
    list_.reset();
    settings_.reset();
  }
  // Compares the whole list, order included, once per frame, and returns false if the rows never
  // match. Callers print the rows they have then, since the bool alone says nothing.
  bool ListShows(const std::vector<std::string>& rows) {
    return FramesUntil([&] { return RowLabels(list_->Scroll()) == rows; });
  }
  // Finds a row by the same joined label that RowLabels gives. Elements that are not buttons, such
  // as the status line, are passed over; null means no such row.
  std::shared_ptr<glimra::Button> Row(const std::string& label) {
    for (const auto& e : list_->Scroll()->Elements) {
      auto row = std::dynamic_pointer_cast<glimra::Button>(e);
      if (!row) continue;
      std::string joined;
      for (const auto& t : TextsOf(row)) {
        if (!t.empty()) joined += (joined.empty() ? "" : " ") + t;
      }
      if (joined == label) return row;
    }
    return nullptr;
  }
  // Calls the click handler directly, without a touch. A failed ASSERT here leaves only this
  // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void TapRow(const std::string& label) {
    auto row = Row(label);
    ASSERT_TRUE(row) << label;
    row->OnClickEvent(*row);
  }
  std::shared_ptr<WiFiListScreen> list_;
  std::shared_ptr<WifiSettingsScreen> settings_;
};

// Covers the way from raw scan lines to rows: merging by name and band, order by signal, the
// band's wording and the mark of an open network. A band without its own wording, 6G here, is
// shown as it came.
TEST_F(WifiTest, AScanBecomesOneRowPerNameAndBandStrongestFirst) {
  const std::vector<std::string> rows = {"Цех (2.4 GHz)", "Гости (2.4 GHz) (no pass)", "Цех (5 GHz)",
                                         "Лаборатория (6G)"};
  ASSERT_NO_FATAL_FAILURE(Enter(si::kWiFiList));
  ASSERT_TRUE(ListShows(rows)) << testing::PrintToString(RowLabels(list_->Scroll()));
  EXPECT_EQ(list_->Retry()->GetOpacity(), 1);
  // A new scan shows the search line and no retry until its rows arrive (a result
  // reaches the screen only in a frame, so nothing can come between).
  list_->retryScan();
  // No frame runs between the retry and this check, so the search line must be set by the call
  // itself.
  EXPECT_EQ(RowLabels(list_->Scroll()), (std::vector<std::string>{"Поиск сетей Wi-Fi..."}));
  EXPECT_EQ(list_->Retry()->GetOpacity(), 0) << "no retry while searching";
  ASSERT_TRUE(ListShows(rows)) << testing::PrintToString(RowLabels(list_->Scroll()));
  // A scan of blank names only leaves the top line; the retry scans again.
  sysmgr_->SetReply("nets", " ;5G;-30;on\n\t;2.4G;-20;off");
  list_->retryScan();
  EXPECT_EQ(RowLabels(list_->Scroll()), (std::vector<std::string>{"Поиск сетей Wi-Fi..."}));
  // One element without text must remain. Testing only for empty labels would not show whether the
  // list still has its top line.
  ASSERT_TRUE(FramesUntil([&] { return list_->Scroll()->Elements.size() == 1 && RowLabels(list_->Scroll()).empty(); }));
}

// Calls scanNetworks without the screen. Bad lines alone give the failure text, but beside
// readable ones they are skipped, and an empty reply means no networks rather than a failure. The
// four networks from kScan show that merging and dropping blanks happen in this function.
TEST_F(WifiTest, ScanOutcomes) {
  const auto api = networkScreenClient();
  struct Case {
    const char* reply;
    const char* status;
    std::size_t rows;
  } cases[] = {
      {"", "Сети Wi-Fi не найдены", 0},
      {"busy", "Не удалось получить список сетей", 0},
      {"Цех;2.4G;strong;on", "Не удалось получить список сетей", 0},
      {"Цех;2.4G;-40;maybe", "Не удалось получить список сетей", 0},
      {kScan, "", 4},
      // A neighbour's name with ";" in it is listed, and so is every other network.
      {"Bob;s net;2.4G;-50;on\nЦех;5G;-60;on", "", 2},
      // A line that cannot be read (a name split by a line feed) hides no other network.
      {"Цех;2.4G;-40;on\nМастерская\nЦех;5G;-60;on", "", 2},
  };
  for (const auto& c : cases) {
    sysmgr_->SetReply("nets", c.reply);
    // The simulator keeps all requests since the start, so each case counts only its own by
    // subtraction.
    const auto before = sysmgr_->Requests("nets").size();
    const auto got = scanNetworks(api, 10ms, 200ms);
    EXPECT_EQ(got.status, c.status) << c.reply;
    EXPECT_EQ(got.nets.size(), c.rows) << c.reply;
    // A retry is offered after every outcome, including a good list.
    EXPECT_TRUE(got.retry);
    const auto asked = sysmgr_->Requests("nets").size() - before;
    if (std::string(c.reply) == "busy") {
      // With a 10 ms pause and a 200 ms limit about twenty questions would fit; five leaves room
      // for a slow machine. Every other reply, even an unreadable one, is final after one
      // question.
      EXPECT_GE(asked, 5u) << "a busy system manager is asked again until the limit";
    } else {
      EXPECT_EQ(asked, 1u) << c.reply;
    }
  }
  // The skipped line leaves no trace in the result, so the log is the one place where it can be
  // seen.
  EXPECT_NE(LogText().find(R"(skipped a Wi-Fi network line: invalid network info format: "Мастерская")"),
            std::string::npos)
      << LogText();
  // Busy for a while, then the list: the retries end with it.
  sysmgr_->SetReply("nets", "busy");
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    sysmgr_->SetReply("nets", "Цех;5G;-60;on");
  });
  // The limit is 10 s here, far beyond the 50 ms after which the reply changes, so the list must
  // end the wait and not the limit.
  const auto got = scanNetworks(api, 10ms, 10s);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  later.join();
  EXPECT_EQ(got.status, "");
  ASSERT_EQ(got.nets.size(), 1u);
  EXPECT_EQ(got.nets[0].FrequencyBand, "5G");
}

// Follows a tap to its end. An open network is joined at once with an empty password; a protected
// one is first tried without a "pass" field, and the keyboard comes only if that try is refused,
// is not confirmed, or leaves the printer on another network.
TEST_F(WifiTest, JoinOutcomes) {
  struct Case {
    const char* name;
    const char* row;
    const char* saved;   // the reply to the join with saved credentials
    const char* status;  // wifi_conn_status after it
    bool keyboard;       // the password is asked
    const char* after;   // the status text shown when the keyboard comes
  } cases[] = {
      {"open network", "Гости (2.4 GHz) (no pass)", "ok", "True", false, ""},
      {"saved credentials", "Цех (5 GHz)", "ok", "True", false, ""},
      {"saved join refused", "Цех (5 GHz)", "wrong", "True", true, ""},
      {"saved join not connected", "Цех (5 GHz)", "ok", "False", true, "Не удалось подключиться к сети Цех"},
      // The printer stays on "Цех": the saved join did not take.
      {"saved join, still on another network", "Лаборатория (6G)", "ok", "True", true,
       "Не удалось подключиться к сети Лаборатория"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sysmgr_->SetReply("connect", c.saved);
    sysmgr_->SetReply("wifi_conn_status", c.status);
    // Passing through another screen makes each case enter the list anew, with a new scan,
    // whatever screen the case before ended on.
    ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
    // Joins of earlier cases are still in the simulator's record, so this case expects joins + 1,
    // and joins + 2 once a password is typed.
    const auto joins = sysmgr_->Requests("connect").size();
    ASSERT_NO_FATAL_FAILURE(Enter(si::kWiFiList));
    ASSERT_TRUE(FramesUntil([&] { return RowLabels(list_->Scroll()).size() == 4; }));
    ASSERT_NO_FATAL_FAILURE(TapRow(c.row));
    // Takes the network's name back out of the label: "Гости (2.4 GHz) (no pass)" is cut at the
    // first " (" and gives "Гости".
    const std::string name = std::string(c.row).substr(0, std::string(c.row).find(" ("));
    const std::string row = c.row;
    // The request carries the band as the scan wrote it, not as the row shows it: "5 GHz" goes
    // back to "5G". "2.4 GHz" does not contain "5 GHz", so it falls through to the last choice.
    const std::string band = row.find("5 GHz") != std::string::npos ? "5G" : row.find("6G") != std::string::npos ? "6G" : "2.4G";
    if (std::string(c.row).find("no pass") != std::string::npos) {
      ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kWifiSettings; }));
      const auto sent = sysmgr_->Requests("connect");
      ASSERT_EQ(sent.size(), joins + 1);
      // An open network still sends "pass", as an empty string. The first try on a protected
      // network has no such field at all, and that difference is what the two comparisons hold on
      // to.
      EXPECT_EQ(nettest::Fields(sent.back().request),
                nettest::Fields({{"cmd", "connect"}, {"name", name.c_str()}, {"pass", ""}, {"band", band.c_str()}}));
      continue;
    }
    // Read straight after the tap with no frame between, so the first join must have been sent by
    // the time the click handler returns.
    auto sent = sysmgr_->Requests("connect");
    ASSERT_EQ(sent.size(), joins + 1);
    EXPECT_EQ(nettest::Fields(sent.back().request),
              nettest::Fields({{"cmd", "connect"}, {"name", name.c_str()}, {"band", band.c_str()}}))
        << "the saved credentials are tried first, without a password";
    if (!c.keyboard) {
      // The name is fixed in the text because the one protected case without a keyboard picks
      // "Цех".
      EXPECT_EQ(RowLabels(list_->Scroll()), (std::vector<std::string>{"Подключение к сети Цех..."}));
      ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kWifiSettings; }));
      continue;
    }
    ASSERT_TRUE(FramesUntil([&] { return list_->Keyboard()->HasStarted(); }));
    // An empty text means the case makes no claim about the list behind the keyboard; a refused
    // join is such a case.
    if (*c.after) {
      EXPECT_EQ(RowLabels(list_->Scroll()), (std::vector<std::string>{c.after}));
    }
    for (const char* ch : {"s", "e", "c", "r", "e", "t"}) list_->Keyboard()->appendChar(ch);
    list_->Keyboard()->save();
    // In the refused case "connect" still answers "wrong" to this second join, and the screen
    // changes all the same. Moving on does not wait for a good answer; a failure is told later by
    // a card.
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kWifiSettings; }));
    sent = sysmgr_->Requests("connect");
    ASSERT_EQ(sent.size(), joins + 2);
    EXPECT_EQ(nettest::Fields(sent.back().request),
              nettest::Fields({{"cmd", "connect"}, {"name", name.c_str()}, {"pass", "secret"}, {"band", band.c_str()}}));
  }
}

// The list screen is already gone when the limit passes, so the notice must come from something
// that outlives the visit to it. The test waits for the settings screen first and only then looks
// for the card.
TEST_F(WifiTest, APasswordJoinNotConfirmedInTimeIsReportedOverAnyScreen) {
  sysmgr_->SetReply("connect", "wrong");
  sysmgr_->SetReply("wifi_conn_status", "False");
  ASSERT_NO_FATAL_FAILURE(Enter(si::kWiFiList));
  ASSERT_TRUE(FramesUntil([&] { return RowLabels(list_->Scroll()).size() == 4; }));
  ASSERT_NO_FATAL_FAILURE(TapRow("Цех (2.4 GHz)"));
  ASSERT_TRUE(FramesUntil([&] { return list_->Keyboard()->HasStarted(); }));
  list_->Keyboard()->appendChar("x");
  list_->Keyboard()->save();
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kWifiSettings; }));
  EXPECT_TRUE(CardWith("Не удалось подключиться к сети Цех."));
}

// The printer is on "Цех" when the user joins another network: only that network,
// reported joined by the system, counts; a join the system refuses is told at once.
TEST_F(WifiTest, OnlyTheNetworkPickedCountsAsJoined) {
  struct Case {
    const char* name;
    bool refused;           // the system refuses the join command
    const char* joinedAs;   // the network the system reports after the join
    bool told;              // the failure notice comes
  } cases[] = {
      {"the picked network joined", false, "Гости", false},
      {"wrong password, the printer stays on its network", false, "Цех", true},
      {"the system refuses the join", true, "Цех", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left "Гости" here. Starting on it again would make the join look
    // done before it was asked for.
    sysmgr_->SetReply("wifi_name", "Цех");
    if (c.refused) sysmgr_->Refuse("connect");
    ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
    ASSERT_NO_FATAL_FAILURE(Enter(si::kWiFiList));
    ASSERT_TRUE(FramesUntil([&] { return RowLabels(list_->Scroll()).size() == 4; }));
    ASSERT_NO_FATAL_FAILURE(TapRow("Гости (2.4 GHz) (no pass)"));
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kWifiSettings; }));
    if (c.refused) {
      auto card = CardWith("Не удалось подключиться к сети Гости.");
      ASSERT_TRUE(card) << "at once, naming the network";
      // The card is closed so that the next case cannot find this one and take it for its own.
      ASSERT_NO_FATAL_FAILURE(PressOn(card, "Закрыть"));
      sysmgr_->Accept("connect");
      continue;
    }
    // Screen 22 shows what the system reports, never the picked name over the old
    // network's address.
    EXPECT_TRUE(FramesUntil([&] { return settings_->Shown()[1] == "Цех"; })) << testing::PrintToString(settings_->Shown());
    // Changed only after the settings have shown the old name, so the test sees both sides: the
    // old network while the join is open, then the new one once it is reported.
    sysmgr_->SetReply("wifi_name", c.joinedAs);
    if (!c.told) {
      // Past the watcher's limit (300 ms here), nothing was told.
      FramesFor(600ms);
      const auto texts = screentest::TextsOf(sm_->notify.CurrentCard());
      EXPECT_EQ(std::find(texts.begin(), texts.end(), "Не удалось подключиться к сети Гости."), texts.end());
      continue;
    }
    auto card = CardWith("Не удалось подключиться к сети Гости.");
    ASSERT_TRUE(card) << "the watcher's limit passed on the old network";
    ASSERT_NO_FATAL_FAILURE(PressOn(card, "Закрыть"));
  }
}

// Holds one reply of a refresh open, leaves the network meanwhile, then lets the refresh end with
// its outdated answers. They must be dropped and not written over the emptied fields.
TEST_F(WifiTest, ARefreshUnderWayWhenTheUserLeavesTheNetworkShowsNothingOld) {
  ASSERT_NO_FATAL_FAILURE(Enter(si::kWifiSettings));
  ASSERT_TRUE(FramesUntil([&] { return settings_->Shown()[1] == "Цех"; }));
  // The next refresh waits for the system manager while the user leaves the network.
  sysmgr_->Hold("wifi_name");
  // Counted before the clock moves, so the wait below ends only when a new refresh has really
  // asked and is held. Without it the button could be pressed before any refresh was under way.
  const auto asked = sysmgr_->Requests("wifi_name").size();
  Advance(5s);
  ASSERT_TRUE(FramesUntil([&] { return sysmgr_->Requests("wifi_name").size() > asked; }));
  settings_->MainButton()->OnClickEvent(*settings_->MainButton());
  ASSERT_EQ(sysmgr_->Requests("disconnect").size(), 1u);
  EXPECT_EQ(settings_->ButtonCaption(), "Выбрать сеть");
  // The system still reports the old network to the refresh that began before the step.
  const auto last = sysmgr_->Requests("wifi_connecting").size();
  sysmgr_->Release("wifi_name");
  // Its last question, then its hand-over.
  ASSERT_TRUE(FramesUntil([&] { return sysmgr_->Requests("wifi_connecting").size() > last; }));
  FramesFor(200ms);
  // Leaving clears the network's name, address, mask and gateway, but the first field stays.
  EXPECT_EQ(settings_->Shown(), (std::vector<std::string>{"Цех 3", "-", "-", "-", "-"}));
  EXPECT_EQ(settings_->ButtonCaption(), "Выбрать сеть");
}

// Every text of a tree, depth first.
void TextElements(const glimra::ElementPtr& e, std::vector<std::shared_ptr<glimra::Text>>& out) {
  // Ends the recursion at missing children. A text's own children are visited too, so nested texts
  // are also collected.
  if (!e) return;
  if (auto t = std::dynamic_pointer_cast<glimra::Text>(e)) out.push_back(t);
  for (const auto& c : e->GetChildren()) TextElements(c, out);
}

struct Box {
  // The order matters: members are initialised as declared, and x1 and y1 are computed from x0 and
  // y0.
  double x0, y0, x1, y1;
  explicit Box(const glimra::ElementPtr& e)
      : x0(e->GetPosition().X), y0(e->GetPosition().Y), x1(x0 + e->GetSize().X), y1(y0 + e->GetSize().Y) {}
};

// A name too long for its row is cut, and its band stays whole inside the row, clear of
// the row's arrow; a short name has its band right after it. On the password keyboard the
// name's title scrolls in a box of its own, with the arrows beside it, never over it.
TEST_F(WifiTest, ALongNameKeepsItsBandInTheRowAndTheTitlesArrowsOffTheTitle) {
  const std::string long_name = "Лаборатория аддитивных технологий, корпус 7, второй этаж";
  sysmgr_->SetReply("nets", long_name + ";5G;-40;on\nЦех;2.4G;-50;off\n");
  // A refused saved join is what brings up the password keyboard for the second half of the test.
  sysmgr_->SetReply("connect", "wrong");
  ASSERT_NO_FATAL_FAILURE(Enter(si::kWiFiList));
  ASSERT_TRUE(FramesUntil([&] { return RowLabels(list_->Scroll()).size() == 2; }));
  // Elements are laid out as they are drawn.
  const auto drawn = [&] {
    Frame();
    Draw(glimra::ElementList{sm_->FakeRoot()});
  };
  // Several drawn frames give sizes and positions time to settle before they are measured.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(drawn());
  struct Case {
    std::string label, name, band;
  } cases[] = {{long_name + " (5 GHz)", long_name, "(5 GHz)"}, {"Цех (2.4 GHz) (no pass)", "Цех", "(2.4 GHz) (no pass)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = Row(c.label);
    ASSERT_TRUE(row);
    std::vector<std::shared_ptr<glimra::Text>> texts;
    TextElements(row, texts);
    // Gives the first text whose value passes the test, or null. The predicate is generic so that
    // the same search serves the band by its ending and the name by its beginning.
    const auto with = [&](auto pick) {
      auto it = std::find_if(texts.begin(), texts.end(), [&](const auto& t) { return pick(t->Value); });
      return it == texts.end() ? nullptr : *it;
    };
    auto band = with([&](const std::string& v) { return v.ends_with(c.band); });
    auto name = with([&](const std::string& v) { return v.starts_with(c.name); });
    ASSERT_TRUE(band && name);
    const Box r(row), n(name), b(band);
    // The row's arrow takes its last 16 + 26 + 40 px.
    EXPECT_GE(b.x0, r.x0);
    // The arrow's share is 82 px, so in a row that ends at x = 800 the band may reach 718 at most.
    EXPECT_LE(b.x1, r.x1 - 16 - 26 - 40) << "the band runs under the row's arrow or out of the row";
    EXPECT_GE(b.y0, r.y0);
    EXPECT_LE(b.y1, r.y1);
    // Compares the width given with the width wanted, rounded up to a whole pixel; anything
    // narrower would cut the band.
    EXPECT_GE(band->GetSize().X, std::ceil(band->GetSuggestedSize().X)) << "the band is cut";
    // One text "Цех (2.4 GHz) (no pass)" would satisfy both searches above, since it starts with
    // the name and ends with the band.
    ASSERT_NE(name.get(), band.get()) << "the name and the band are one text";
    EXPECT_EQ(band->Value, c.band);
    EXPECT_LE(n.x1, b.x0) << "the name runs into the band";
    const bool fits = std::ceil(name->GetSuggestedSize().X) <= name->GetSize().X;
    EXPECT_EQ(fits, c.name == "Цех") << "only the short name is whole";
    // Holds for the cut name as well: its box ends exactly one gap before the band, so shortening
    // leaves no hole between them.
    EXPECT_DOUBLE_EQ(b.x0 - n.x1, kWifiBandGap) << "the band follows the name";
  }

  ASSERT_NO_FATAL_FAILURE(TapRow(long_name + " (5 GHz)"));
  ASSERT_TRUE(FramesUntil([&] { return list_->Keyboard()->HasStarted() && list_->Keyboard()->Title(); }));
  auto* kb = list_->Keyboard();
  auto title = kb->Title();
  EXPECT_NE(title->Value.find(long_name), std::string::npos);
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(drawn());
  const Box t(title), left(kb->LeftArrow()), right(kb->RightArrow());
  EXPECT_LE(left.x1, t.x0) << "the left arrow lies on the title";
  EXPECT_GE(right.x0, t.x1) << "the right arrow lies on the title";
  EXPECT_GT(left.x1 - left.x0, 0);
  // These markers belong to the text itself and may be absent. Where they exist they must stay
  // invisible, because the keyboard draws its own arrows beside the box.
  for (const auto& own : {title->EraseStart(), title->EraseEnd()}) {
    if (own) {
      EXPECT_EQ(own->GetOpacity(), 0) << "the text's own arrow is drawn over its letters";
    }
  }
  EXPECT_EQ(kb->LeftArrow()->GetOpacity(), 0) << "nothing before the start";
  EXPECT_GT(kb->RightArrow()->GetOpacity(), 0) << "more of the title lies beyond the box";
  // Once the title has scrolled on, the arrow before it shows too.
  ASSERT_TRUE(FramesUntil([&] {
    // The clock moves in steps with a draw after each, since scrolling depends on time and the
    // arrows are judged as drawn.
    Advance(200ms);
    Draw(glimra::ElementList{sm_->FakeRoot()});
    return kb->LeftArrow()->GetOpacity() > 0;
  })) << title->MarqueeOffset();
  EXPECT_GT(title->MarqueeOffset(), 20);
  kb->cancel();
}

// Walks through typing "pw": the newest character is readable, the one before it is masked, and
// after a while both are. The text is reported in two parts, before and after the cursor.
TEST_F(WifiTest, ThePasswordIsMaskedButItsLastCharacterForAMoment) {
  sysmgr_->SetReply("connect", "wrong");
  ASSERT_NO_FATAL_FAILURE(Enter(si::kWiFiList));
  ASSERT_TRUE(FramesUntil([&] { return RowLabels(list_->Scroll()).size() == 4; }));
  ASSERT_NO_FATAL_FAILURE(TapRow("Цех (5 GHz)"));
  ASSERT_TRUE(FramesUntil([&] { return list_->Keyboard()->HasStarted(); }));
  auto* kb = list_->Keyboard();
  kb->appendChar("p");
  Frame();
  EXPECT_EQ(kb->ShownBefore(), "p");
  kb->appendChar("w");
  Frame();
  EXPECT_EQ(kb->ShownBefore(), "•w");
  for (int i = 0; i < 70; ++i) Frame();  // over a second of frames
  EXPECT_EQ(kb->ShownBefore(), "••");
  // Moving back over "w" splits "••" into one mask on each side and does not reveal the character
  // again. The deletion then removes "p", the one before the cursor, which leaves "w".
  kb->moveCursor(-1);
  Frame();
  EXPECT_EQ(kb->ShownBefore(), "•");
  EXPECT_EQ(kb->ShownAfter(), "•");
  kb->delChar();
  Frame();
  EXPECT_EQ(kb->ShownBefore(), "");
  EXPECT_EQ(kb->ShownAfter(), "•");
  EXPECT_EQ(kb->Value(), "w") << "the keyboard reports what was typed";
}

// Runs the same screens against a second simulator. The base sets everything up with its own one,
// then the two are swapped and the default address is pointed at the new one.
class RemoteManagerWifiTest : public WifiTest {
 protected:
  void SetUp() override {
    // A system manager reached by an address that is not this host's loopback.
    sysmgr_remote_ = std::make_unique<sim::sysmgr::SystemManagerSim>(sim::sysmgr::Options{"0.0.0.0", 0, ""});
    ASSERT_TRUE(sysmgr_remote_->Start());
    WifiTest::SetUp();
    sysmgr_.swap(sysmgr_remote_);
    // The replies set by the base went to the simulator that has just been swapped out, so those
    // this fixture's test relies on are set again here.
    sysmgr_->SetReply("nets", kScan);
    sysmgr_->SetReply("connect", "wrong");
    modules::dravik_manager::SetDefaultAddressForTesting(sysmgr_->address());
  }
  void TearDown() override {
    WifiTest::TearDown();
    // After the swap this pointer holds the base's first simulator. It is null if the setup failed
    // before creating one.
    if (sysmgr_remote_) sysmgr_remote_->Stop();
  }
  // The other simulator until the swap in SetUp, and the base's original one from then on.
  std::unique_ptr<sim::sysmgr::SystemManagerSim> sysmgr_remote_;
};

TEST_F(RemoteManagerWifiTest, CredentialsAreNotSentToASystemManagerOnAnotherHost) {
  ASSERT_NO_FATAL_FAILURE(Enter(si::kWiFiList));
  ASSERT_TRUE(FramesUntil([&] { return RowLabels(list_->Scroll()).size() == 4; })) << "scans are not secret";
  ASSERT_NO_FATAL_FAILURE(TapRow("Цех (5 GHz)"));
  ASSERT_TRUE(FramesUntil([&] { return list_->Keyboard()->HasStarted(); }));
  list_->Keyboard()->appendChar("secret");
  list_->Keyboard()->save();
  EXPECT_TRUE(CardWith("Пароль не отправлен"));
  // Joins without a password are allowed, as the try with saved credentials is one; only the
  // "pass" field must be absent.
  for (const auto& r : sysmgr_->Requests("connect")) EXPECT_FALSE(r.request.contains("pass")) << r.request.dump();
  // A password that was sent would have moved on to the settings screen, so staying here shows
  // that the join was stopped.
  EXPECT_EQ(sm_->CurrentScreenId(), si::kWiFiList);
}

// One button does two jobs by state: while joined it leaves the network, and once left it opens
// the list. The second press below must therefore not send another disconnect.
TEST_F(WifiTest, SettingsShowTheJoinedNetworkAndLeaveIt) {
  ASSERT_NO_FATAL_FAILURE(Enter(si::kWifiSettings));
  ASSERT_TRUE(FramesUntil([&] {
    return settings_->Shown() == std::vector<std::string>{"Цех 3", "Цех", "10.0.0.5", "255.255.255.0", "10.0.0.1"};
  })) << testing::PrintToString(settings_->Shown());
  EXPECT_EQ(settings_->ButtonCaption(), "Отключиться от этой сети");
  settings_->MainButton()->OnClickEvent(*settings_->MainButton());
  EXPECT_EQ(sysmgr_->Requests("disconnect").size(), 1u);
  EXPECT_EQ(settings_->Shown(), (std::vector<std::string>{"Цех 3", "-", "-", "-", "-"})) << "at once";
  EXPECT_EQ(settings_->ButtonCaption(), "Выбрать сеть");
  settings_->MainButton()->OnClickEvent(*settings_->MainButton());
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kWiFiList; }));
}

// "wifi_name" answers "Цех" in all three cases, yet the first shows "Гости" and the second "-".
// The reported name counts only while the status is "True".
TEST_F(WifiTest, SettingsStates) {
  struct Case {
    const char* name;
    std::any data;
    const char *status, *connecting;
    std::vector<std::string> shown;
    const char* caption;
  } cases[] = {
      {"joining the network from the list", std::string("Гости"), "False", "Гости",
       {"Цех 3", "Гости", "Подключение...", "-", "-"}, "Отключиться от этой сети"},
      {"not connected", {}, "False", "-", {"Цех 3", "-", "-", "-", "-"}, "Выбрать сеть"},
      {"connected, no wireless address", {}, "True", "-", {"Цех 3", "Цех", "", "", "10.0.0.1"}, "Отключиться от этой сети"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sysmgr_->SetReply("wifi_conn_status", c.status);
    sysmgr_->SetReply("wifi_connecting", c.connecting);
    // An expected blank address stands for a printer with no wlan0 line. The address and mask are
    // then empty, not "-", while the gateway is still shown.
    if (c.shown[2].empty()) sysmgr_->SetReply("ip_list", "eth0#inet#192.168.1.10/24");
    ASSERT_NO_FATAL_FAILURE(Enter(si::kNetSettings));
    ASSERT_NO_FATAL_FAILURE(Enter(si::kWifiSettings, c.data));
    // Fields and caption are tested together in one frame, so a passing mixture of old and new
    // state does not count.
    EXPECT_TRUE(FramesUntil([&] { return settings_->Shown() == c.shown && settings_->ButtonCaption() == c.caption; }))
        << testing::PrintToString(settings_->Shown()) << settings_->ButtonCaption();
  }
}

TEST_F(WifiTest, SettingsKeepWhatTheyShowWhileTheSystemManagerIsDown) {
  ASSERT_NO_FATAL_FAILURE(Enter(si::kWifiSettings));
  const std::vector<std::string> shown{"Цех 3", "Цех", "10.0.0.5", "255.255.255.0", "10.0.0.1"};
  ASSERT_TRUE(FramesUntil([&] { return settings_->Shown() == shown; }));
  sysmgr_->Stop();
  // Sampled before the clock moves, so falling back to this number means that the refresh's own
  // task has ended.
  const int running = widgets::tasks::Running();
  Advance(5s);
  Frame();
  // The refresh has started and ended without changing anything.
  ASSERT_TRUE(FramesUntil([&] { return widgets::tasks::Running() <= running; }));
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_EQ(settings_->Shown(), shown);
  // A press that works empties the fields at once; this one cannot reach the system manager, so
  // they must stay and a card must tell of the failure.
  settings_->MainButton()->OnClickEvent(*settings_->MainButton());
  EXPECT_TRUE(CardWith("Не удалось отключиться от сети."));
  EXPECT_EQ(settings_->Shown(), shown);
}

}  // namespace
}  // namespace varnod::gui::screens
