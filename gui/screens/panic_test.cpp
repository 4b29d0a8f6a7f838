/*
 * Tests the panic screen from its text helpers up to the live watchdog. The first tests call the
 * free functions and the tap counter directly, with tables of cases. The later ones build a
 * PanicHandler against simulated services and drive its frames, cards and pad by hand. The
 * simulated services' addresses and the hidden codes are process-wide settings, so each test that
 * changes them puts them back after its background tasks have gone idle, and before the next test
 * can see them.
 */
#include "gui/screens/panic.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "gui/glimra/test_util.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/screen_test_util.h"
#include "gui/testing/silent_peer.h"
#include "gui/testing/wait.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/dravik_manager/api_client/exchange.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The code must open the first line and be followed by something that cannot belong to it.
// "E1043x" therefore yields no code and falls back to "FE1", while "E12AB.3" keeps its letters and
// dot and ends at the tab. "FE1" carries the server error subtitle whether it was read from the
// text or is the fallback.
TEST(NotificationFromCrashText, TheFirstLinesCodeOrFE1) {
  struct Case {
    std::string text, title, subtitle;
  };
  const Case cases[] = {
      {"E1043: отказ датчика\nстек", "E1043", "Неизвестная ошибка"},
      {"E1043：отказ", "E1043", "Неизвестная ошибка"},  // a full-width colon
      {"FE20 after\n", "FE20", "Неизвестная ошибка"},
      {"E12AB.3\tx", "E12AB.3", "Неизвестная ошибка"},
      {"E7", "E7", "Неизвестная ошибка"},
      {"FE1: сервер", "FE1", "Ошибка сервера"},
      {"E1043x: lower case after the code", "FE1", "Ошибка сервера"},
      {"E: no digits", "FE1", "Ошибка сервера"},
      {"panic: runtime error\nE1043: not the first line", "FE1", "Ошибка сервера"},
      {"", "FE1", "Ошибка сервера"},
  };
  for (const auto& c : cases) {
    const PanicNotification n = NotificationFromCrashText(c.text);
    EXPECT_EQ(n.Title, c.title) << c.text;
    EXPECT_EQ(n.SubTitle, c.subtitle) << c.text;
    // Details keep the crash text unchanged, line ends included; splitting it is left to
    // ReportLines.
    EXPECT_EQ(n.Details, c.text);
    EXPECT_EQ(n.Description,
              "Проверьте, повторяется ли ошибка после перезапуска принтера. Передайте код ошибки и журнал событий в "
              "техническую поддержку.");
  }
}

// Checks the line ends first, then both sides of the 1500-line limit.
TEST(ReportLines, LineEndsAndTheShortenedReport) {
  // CR LF must count as one line end, or an empty line would appear between "a" and "b". The line
  // end that closes the text leaves an empty last line.
  EXPECT_EQ(ReportLines("a\r\nb\rc\nd\r\n"), (std::vector<std::string>{"a", "b", "c", "d", ""}));
  std::string long_report;
  // The last line gets no line end, so the report has exactly 3000 lines and not an empty one
  // more.
  for (int i = 1; i <= 3000; ++i) long_report += "line " + std::to_string(i) + (i < 3000 ? "\n" : "");
  const auto lines = ReportLines(long_report);
  ASSERT_EQ(lines.size(), 1500u);
  EXPECT_EQ(lines[0], "line 1");
  EXPECT_EQ(lines[1], "[Отчёт об ошибке сокращён]");
  EXPECT_EQ(lines[2], "line 1503");
  EXPECT_EQ(lines.back(), "line 3000");
  // 1499 line ends separate 1500 empty lines, the longest report that is not shortened.
  EXPECT_EQ(ReportLines(std::string(1500 - 1, '\n')).size(), 1500u) << "1500 lines are kept whole";
}

TEST(PadTaps, OnlyTheLastFiveTapsCount) {
  struct Case {
    std::string taps;
    int restarts;
  };
  // The cases cover digits before the code, a wrong last digit, too few digits and the code given
  // twice in a row. In the last case the code is followed by all but its final digit: the taps
  // start over after a match, so the digits already used must not help to complete a second one.
  const Case cases[] = {{"86539", 1}, {"1286539", 1}, {"86538", 0}, {"8653", 0}, {"8653986539", 2}, {"865398653", 1}};
  for (const auto& c : cases) {
    PadTaps pad;
    int restarts = 0;
    for (char t : c.taps) restarts += pad.Tap(t) ? 1 : 0;
    EXPECT_EQ(restarts, c.restarts) << c.taps;
  }
}

// Builds a fresh directory per test: "usb" plays the drive, "elsewhere" a place off it, and "link"
// and "usb/linked.zip" are symbolic links that lead from one to the other.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string, and
    // it holds the real directory name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "panic_export_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "usb");
    fs::create_directory(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "link");
    std::ofstream(dir_ / "usb" / "logs.zip") << "zip";
    std::ofstream(dir_ / "elsewhere" / "logs.zip") << "zip";
    fs::create_symlink(dir_ / "elsewhere" / "logs.zip", dir_ / "usb" / "linked.zip");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ExportTest, TheDriveMustBeARealDirectoryAndTheFileMustLieOnIt) {
  EXPECT_TRUE(CheckExportDirectory((dir_ / "usb").string()));
  // In order: a link, the directory behind that link, a plain file, a missing path, a relative
  // path, a path that climbs out with "..", and an empty path.
  for (const fs::path& bad : {dir_ / "link", dir_ / "link" / ".", dir_ / "usb" / "logs.zip", dir_ / "missing",
                              fs::path("usb"), dir_ / "usb" / ".." / "elsewhere", fs::path()}) {
    EXPECT_FALSE(CheckExportDirectory(bad.string())) << bad;
  }
  const std::string drive = (dir_ / "usb").string();
  EXPECT_EQ(ExportResultText(drive, (dir_ / "usb" / "logs.zip").string()), "Логи сохранены в logs.zip");
  EXPECT_EQ(ExportResultText(drive, common::Result<std::string>(std::unexpected(common::Error("нет места")))),
            "Не удалось сохранить логи: нет места");
  // An export that reports success is still told as a failure when its file is off the drive, is a
  // link on the drive to a file elsewhere, does not exist, or is reached by climbing out of the
  // drive.
  for (const fs::path& outside : {dir_ / "elsewhere" / "logs.zip", dir_ / "usb" / "linked.zip", dir_ / "usb" / "gone.zip",
                                  dir_ / "usb" / ".." / "elsewhere" / "logs.zip"}) {
    EXPECT_TRUE(ExportResultText(drive, outside.string()).starts_with("Не удалось сохранить логи: файл "))
        << outside;
  }
}

// Fills the slots of the screen table that a test does not look at, so that a screen change has a
// real screen to go to.
class Blank : public Screen {
 public:
  g::ElementPtr Create(Point2D, const Theme&, ScreenIndex, ScreenIndex, const std::any&) override {
    return g::NewGridLayout({}, {-1}, {-1});
  }
  void Update(double, Point2D, const g::ElementList&) override {}
};

class PanicScreenTest : public g::testutil::ToolkitTest {};

// A crash handler without the notification route: the watchdog reads the raw crash text,
// shows the screen with its report, and from then on every other screen is refused.
TEST_F(PanicScreenTest, TheWatchdogShowsTheCrashReportAndTheScreenStays) {
  auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(R"({"modules": {
    "crash-handler": {"routes": [
      {"method": "GET", "path": "/notification", "status": 404, "body": {"initial_code": 404, "message": "not found"}},
      {"method": "GET", "path": "/", "body": "E1043: отказ\r\nстрока 2"}]},
    "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}}]},
    "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})"));
  ASSERT_TRUE(farm);
  // Set before the manager exists, so that its module lookups go to the simulated services.
  modframe::SetResolverPortForTesting((*farm)->ResolverPort());
  {
    g::Glimra glim;
    ScreenManager sm(&glim);
    std::shared_ptr<PanicHandler> panic;
    // Keeps a pointer to the panic screen the manager will use, and moves its port before the
    // table is handed over, ahead of the first request of the watchdog.
    sm.TableFactory = [&](ScreenManager& m) {
      ScreenTable table(si::kTableLength);
      for (auto& slot : table) slot = std::make_shared<Blank>();
      panic = std::make_shared<PanicHandler>(m);
      panic->CrashHandlerPort = (*farm)->PortOf("crash-handler");
      table[si::kPanic] = panic;
      return table;
    };
    sm.Start(800, 480);
    bool shown = false;
    // No window loop runs here: frames are drawn by hand until the watchdog's report has reached
    // the screen, for at most 20 s.
    for (const auto until = std::chrono::steady_clock::now() + 20s; !shown && std::chrono::steady_clock::now() < until;) {
      sm.frame(0.016, {800, 480});
      shown = panic->PanicConfirmed();
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(shown);
    EXPECT_EQ(sm.CurrentScreenId(), si::kPanic);
    // The body holds one CR LF, so the report becomes two list elements and no CR stays at the end
    // of the first.
    ASSERT_EQ(panic->List()->Elements.size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<g::Text>(panic->List()->Elements[0])->Value, "E1043: отказ");
    // The lines keep clear of the frame's sides: the list lies in a margin of its own.
    std::function<std::shared_ptr<g::MarginLayout>(const g::ElementPtr&)> holder =
        [&](const g::ElementPtr& e) -> std::shared_ptr<g::MarginLayout> {
      if (!e) return nullptr;
      if (auto m = std::dynamic_pointer_cast<g::MarginLayout>(e)) {
        const auto& kids = m->GetChildren();
        if (std::find(kids.begin(), kids.end(), g::ElementPtr(panic->List())) != kids.end()) return m;
      }
      // The search calls itself through the std::function it is stored in, which a lambda held by
      // auto could not do by name.
      for (const auto& c : e->GetChildren()) {
        if (auto found = holder(c)) return found;
      }
      return nullptr;
    };
    std::shared_ptr<g::MarginLayout> margin;
    for (const auto& e : glim.Elements) {
      if (!margin) margin = holder(e);
    }
    ASSERT_TRUE(margin) << "the report list lies on the frame's edges";
    EXPECT_EQ(margin->Margin, (std::vector<double>{0, kReportMargin}));
    EXPECT_TRUE(sm.Tranquilizator);
    // The request is taken up in a frame, so one frame has to pass before the refusal can be seen.
    sm.RequestScreen(si::kStandby, {});
    sm.frame(0.016, {800, 480});
    EXPECT_EQ(sm.CurrentScreenId(), si::kPanic) << "a screen change got past the panic screen";

    // The crash card's button is the screen's way to the log; a notice that takes the
    // card's place is answered, and the card comes back, and its press opens the picker.
    const auto card_with = [&](const std::string& text) {
      return testkit::Eventually([&] {
        sm.frame(0.016, {800, 480});
        const auto texts = screentest::TextsOf(sm.notify.CurrentCard());
        return sm.notify.IsActive() && std::find(texts.begin(), texts.end(), text) != texts.end();
      });
    };
    ASSERT_TRUE(card_with("Сохранить лог"));
    sm.QueueNotify({"Сообщение", "Другое уведомление", "", {"Понятно"}, nullptr});
    ASSERT_TRUE(card_with("Другое уведомление"));
    auto understood = screentest::ButtonWithText(sm.notify.CurrentCard(), "Понятно");
    ASSERT_TRUE(understood);
    understood->OnClickEvent(*understood);
    ASSERT_TRUE(card_with("Сохранить лог")) << "the crash card did not come back";
    auto save = screentest::ButtonWithText(sm.notify.CurrentCard(), "Сохранить лог");
    ASSERT_TRUE(save);
    save->OnClickEvent(*save);
    EXPECT_TRUE(testkit::Eventually([&] {
      sm.frame(0.016, {800, 480});
      for (const auto& e : glim.Elements) {
        const auto texts = screentest::TextsOf(e);
        if (std::find(texts.begin(), texts.end(), "Выбор накопителя") != texts.end()) return true;
      }
      return false;
    })) << "the drive picker did not open";
    // The manager stops while the screen and toolkit still exist. The wait for idle tasks follows,
    // and the resolver port and the farm go last, because a task still running could call them.
    sm.Stop();
  }
  EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
  modframe::SetResolverPortForTesting(modframe::kResolverPort);
  (*farm)->Stop();
}

// A crash handler that takes the watchdog's request and never answers: the look ends at
// its limit and the watchdog looks again.
TEST_F(PanicScreenTest, TheWatchdogLooksAgainAfterACrashHandlerThatNeverAnswers) {
  testkit::SilentPeer crash_handler;
  {
    ScreenManager sm(nullptr);
    PanicHandler panic(sm);
    panic.CrashHandlerPort = crash_handler.Port();
    // Started by hand, since this manager has no toolkit and builds no screen table.
    panic.PanicHandlerWatchdog();
    ASSERT_TRUE(crash_handler.WaitAccepted(1, 5s));
    EXPECT_TRUE(crash_handler.WaitAccepted(2, 10s)) << "the watchdog waits for the first answer";
  }
  // The wait stands after the block because the watchdog runs until it gets a notification or its
  // screen goes. Here no notification comes, so the end of the block has to end it.
  EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
}

// The pad's code is the GUI's configured one: the built-in code does nothing then.
TEST_F(PanicScreenTest, ThePadTakesTheConfiguredCode) {
  auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(R"({"modules": {}})"));
  ASSERT_TRUE(farm);
  modules::dravik_manager::SetDefaultAddressForTesting("127.0.0.1:" + std::to_string((*farm)->SystemManagerPort()));
  (*farm)->SetSystemManagerReply("restart manager", "ok");
  const HiddenCodes saved = ProcessHiddenCodes();
  // Must be set before the PanicHandler is made: its tap counter copies the code when the member
  // is initialised, and a later change would not reach it.
  ProcessHiddenCodes().PanicPadCode = "2468";
  {
    g::Glimra glim;
    ScreenManager sm(&glim);
    PanicHandler panic(sm);
    panic.RestartDelay = 0ms;
    for (char c : std::string(kDefaultPanicPadCode)) panic.tapPad(c);
    EXPECT_FALSE(panic.RestartPending());
    for (char c : std::string("2468")) panic.tapPad(c);
    EXPECT_TRUE(panic.RestartPending());
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
  }
  ProcessHiddenCodes() = saved;
  modules::dravik_manager::SetDefaultAddressForTesting("");
  (*farm)->Stop();
}

// The hidden pad's restart asks the system manager once; a refusal lets it try again.
TEST_F(PanicScreenTest, ThePadRestartsTheServicesOnce) {
  auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(R"({"modules": {}})"));
  ASSERT_TRUE(farm);
  modules::dravik_manager::SetDefaultAddressForTesting("127.0.0.1:" + std::to_string((*farm)->SystemManagerPort()));
  // Counts the restart requests since the farm started, refused ones included. The counts in this
  // test are therefore running totals, first 1 and then 2.
  auto restarts = [&] {
    int n = 0;
    for (const auto& r : (*farm)->Requests()) {
      n += r.module == sim::module_farm::kSystemManagerName && r.body.find("restart manager") != std::string::npos;
    }
    return n;
  };
  {
    g::Glimra glim;
    ScreenManager sm(&glim);
    PanicHandler panic(sm);
    panic.RestartDelay = 0ms;
    (*farm)->SetSystemManagerReply("restart manager", "busy");
    for (char c : std::string("1286539")) panic.tapPad(c);
    // The refusal arrives on a background task, so the pending flag can be judged only after that
    // task has ended.
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
    EXPECT_EQ(restarts(), 1);
    EXPECT_FALSE(panic.RestartPending()) << "a refused restart keeps the pad locked";

    (*farm)->SetSystemManagerReply("restart manager", "ok");
    for (char c : std::string("86539")) panic.tapPad(c);
    EXPECT_TRUE(panic.RestartPending());
    for (char c : std::string("86539")) panic.tapPad(c);  // a second code while one is pending does nothing
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
    // One refused and one accepted request; the code entered while the second restart was pending
    // added none.
    EXPECT_EQ(restarts(), 2);
    EXPECT_TRUE(panic.RestartPending());
  }
  modules::dravik_manager::SetDefaultAddressForTesting("");
  (*farm)->Stop();
}

}  // namespace
}  // namespace varnod::gui::screens
