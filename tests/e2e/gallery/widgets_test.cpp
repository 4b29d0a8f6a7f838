// The widget pages of the gallery driven by touch through the remote UI test hook, as a
// user at the printer would: against the fake module farm program (whose log shows what
// the widgets asked of the modules) or the farm inside the gallery.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "server/modules/fs_rw/models/models.h"
#include "tests/e2e/gallery/gallery_process.h"

namespace {

using namespace std::chrono_literals;
using gallery_e2e::Gallery;
using gallery_e2e::Hook;
using gallery_e2e::Press;
using gallery_e2e::Process;
using gallery_e2e::TapOn;

// The farm program on free ports with the gallery's demonstration script.
class Farm : public Process {
 public:
  Farm() : Process({SIM_MODULE_FARM_PATH, std::string("--script=") + DEMO_FARM_SCRIPT}) {}
  // The gallery's flags for this farm, starting on `page`.
  std::vector<std::string> GalleryFlags(const std::string& page) {
    auto resolver = WaitLine("resolver 127.0.0.1:", 20s);
    auto manager = WaitLine("system manager ", 20s);
    EXPECT_TRUE(resolver && manager) << All();
    if (!resolver || !manager) return {};
    return {"--resolver_port=" + *resolver, "--system_manager=" + *manager, "--page=" + page};
  }
  // The body of the next request of `module method path` from line `from` on.
  std::optional<std::string> Request(const std::string& module_method_path, std::size_t from = 0) {
    return WaitLine("request: " + module_method_path + " ", 20s, from);
  }
};

class WidgetPagesTest : public gallery_e2e::WithXvfb<> {};

TEST_F(WidgetPagesTest, TheDashboardOpensByDragAndShowsTheServersState) {
  Farm farm;
  Gallery g(farm.GalleryFlags("dashboard"));
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok()) << farm.All();
  ASSERT_TRUE(farm.Request("hw-interaction-module GET /heaters"));  // the temperature monitor
  ASSERT_TRUE(farm.Request("gcode-player POST /"));                 // the dashboard's poll
  ASSERT_TRUE(farm.Request("storage-access GET /"));
  // The heaters' temperatures are on the monitor; a tap on it shows the tools' profiles.
  ASSERT_TRUE(g.Where("215 °C"));
  ASSERT_TRUE(Press(g, hook, "215 °C"));
  EXPECT_TRUE(g.Where("PLA")) << g.All();

  // A drag down the strip opens the dashboard.
  ASSERT_TRUE(g.WaitLine("pulldown: closed"));
  const std::size_t from = g.LineCount();
  EXPECT_TRUE(hook.Touch(0, 400, 20));
  for (int y = 40; y <= 440; y += 40) EXPECT_TRUE(hook.Touch(1, 400, y));
  EXPECT_TRUE(hook.Touch(2, 400, 440));
  ASSERT_TRUE(g.WaitLine("pulldown: open", 20s, from)) << g.All();
  // Its navigation asks the screen manager for a screen.
  EXPECT_EQ(TapOn(g, hook, "Настройки", "screen: "), "13");
}

TEST_F(WidgetPagesTest, ProfilesArePickedAndSpeedsEditedByTouch) {
  Farm farm;
  Gallery g(farm.GalleryFlags("profiles"));
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok()) << farm.All();
  ASSERT_TRUE(g.WaitLine("profiles: mode 0"));
  ASSERT_TRUE(g.Where("1 ч. 20 м."));  // the slicer's preset times for "Стандарт"

  // The material picker of tool 2: another profile, previewed, then assigned.
  ASSERT_EQ(TapOn(g, hook, "Профиль материала 2", "profiles: mode "), "1");
  ASSERT_TRUE(Press(g, hook, "ABS"));
  ASSERT_TRUE(g.Where("Выбрать для сопла 2")) << g.All();
  const std::size_t asked = farm.LineCount();
  ASSERT_EQ(TapOn(g, hook, "Выбрать для сопла 2", "profiles: mode "), "0");
  EXPECT_EQ(farm.Request("material-profiles PUT /set_tool_profile", asked),
            R"({"path":"/profiles/materials/builtin/ABS","tool_id":1})");

  // The speed picker of tool 1: its built-in profile edits only the travel speed, on the
  // numeric keypad.
  ASSERT_EQ(TapOn(g, hook, "Скоростной режим 1", "profiles: mode "), "2");
  ASSERT_TRUE(Press(g, hook, "Перемещение"));
  ASSERT_TRUE(g.Where("Принять")) << g.All();
  ASSERT_TRUE(Press(g, hook, "-10"));
  const std::size_t stored = farm.LineCount();
  ASSERT_TRUE(Press(g, hook, "Принять"));
  auto body = farm.Request("speed-profiles POST /create_profile_from_short", stored);
  ASSERT_TRUE(body) << farm.All();
  const auto request = common::JsonParse(*body).value();
  EXPECT_EQ(request["path"], "/profiles/speed/builtin/Стандарт");
  const auto data = common::JsonParse(
      varnod::modules::fs_rw::DecodeBase64(request["data"].get<std::string>()).value()).value();
  EXPECT_EQ(data["travel"], 240);
  EXPECT_EQ(data["perimeter"], 60);
}

TEST_F(WidgetPagesTest, TheEditorsAnswerByTouch) {
  Gallery g({"--demo_farm", "--page=editors"});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok());
  ASSERT_TRUE(g.WaitLine("page: editors"));

  ASSERT_TRUE(Press(g, hook, "Дробное число"));
  ASSERT_TRUE(g.Where("Принять"));
  for (const char* key : {"1", ".", "5"}) ASSERT_TRUE(Press(g, hook, key));
  EXPECT_EQ(TapOn(g, hook, "Принять", "input: real "), "1.5");

  ASSERT_TRUE(Press(g, hook, "Текст"));
  ASSERT_TRUE(g.Where("Сохранить"));
  ASSERT_TRUE(Press(g, hook, "x"));
  EXPECT_EQ(TapOn(g, hook, "Сохранить", "input: text "), "Принтерx");

  ASSERT_TRUE(Press(g, hook, "Выбор"));
  EXPECT_EQ(TapOn(g, hook, "Черновик", "input: choice "), "Черновик");

  ASSERT_TRUE(Press(g, hook, "USB-накопитель"));
  EXPECT_EQ(TapOn(g, hook, "Диск 1, Раздел МОДЕЛИ", "input: usb "), "/media/usb0");
}

// A quick flick that starts on a row of a list, 18 px and inside the row, opens nothing,
// in every kind of list the pages hold: the list window of the menus, the choice editor,
// the drive picker, the editors' list and the profile list. The flick goes down, toward
// the top the list already shows, so the row stays where it was, and a tap on it still
// opens it. An opened row writes a line, asks a module, or brings up a button.
TEST_F(WidgetPagesTest, AQuickFlickOnAListRowOpensNothingAndATapDoes) {
  struct Case {
    const char* page;
    std::vector<std::string> open;  // buttons pressed to bring up the list
    const char* row;
    const char* line = nullptr;     // the gallery's line of an opened row, or
    const char* request = nullptr;  // the farm's request, or
    const char* shows = nullptr;    // the button it brings up
  } cases[] = {
      {"window", {}, "Пункт 3", "click: item "},
      {"editors", {"Выбор"}, "Черновик", "input: choice "},
      {"editors", {"USB-накопитель"}, "Диск 1, Раздел МОДЕЛИ", "input: usb "},
      {"editors", {}, "Целое число", nullptr, nullptr, "Принять"},
      {"profiles", {"Профиль материала 2"}, "ABS", nullptr, "material-profiles POST /get_profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    Farm farm;
    Gallery g(farm.GalleryFlags(c.page));
    Hook hook(g.Port());
    ASSERT_TRUE(hook.ok()) << farm.All();
    ASSERT_TRUE(g.WaitLine(std::string("page: ") + c.page));
    for (const auto& b : c.open) ASSERT_TRUE(Press(g, hook, b));
    auto at = g.Where(c.row);
    ASSERT_TRUE(at) << g.All();
    // Whether the row opened since the lines counted before the touch.
    const auto opened = [&](std::size_t lines, std::size_t requests, std::chrono::seconds wait) {
      if (c.line) return g.WaitLine(c.line, wait, lines).has_value();
      if (c.request) return farm.WaitLine(std::string("request: ") + c.request + " ", wait, requests).has_value();
      return g.Where(c.shows, wait).has_value();
    };
    // Each touch is answered once the interface has taken it: the flick is over in a few
    // frames, well within a click's 300 ms, and what a click does has begun by its end.
    std::size_t lines = g.LineCount(), requests = farm.LineCount();
    EXPECT_TRUE(hook.Touch(0, at->cx(), at->cy()));
    for (int dy : {6, 12, 18}) EXPECT_TRUE(hook.Touch(1, at->cx(), at->cy() + dy));
    EXPECT_TRUE(hook.Touch(2, at->cx(), at->cy() + 18));
    EXPECT_FALSE(opened(lines, requests, 1s)) << g.All() << farm.All();
    // A tap on a loaded machine can land as a long press: it is tried again.
    bool tapped = false;
    for (int attempt = 0; attempt < 3 && !tapped; ++attempt) {
      lines = g.LineCount();
      requests = farm.LineCount();
      if (!Press(g, hook, c.row)) break;
      tapped = opened(lines, requests, 10s);
    }
    EXPECT_TRUE(tapped) << g.All();
  }
}

// The drive picker asks the mounter again every 3 s. A tap whose press and release come
// on either side of such a refresh (the same mounts again) still chooses the partition.
TEST_F(WidgetPagesTest, ATapAcrossTheDrivePickersRefreshChoosesThePartition) {
  Farm farm;
  Gallery g(farm.GalleryFlags("editors"));
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok()) << farm.All();
  ASSERT_TRUE(g.WaitLine("page: editors"));
  const std::string query = "request: usb-mounter GET /mounts";
  const std::string row = "Диск 1, Раздел МОДЕЛИ";
  bool across = false;
  for (int attempt = 0; attempt < 5 && !across; ++attempt) {
    if (!g.Where(row, 1s)) {
      ASSERT_TRUE(Press(g, hook, "USB-накопитель"));
    }
    auto at = g.Where(row);
    ASSERT_TRUE(at) << g.All();
    // Pressed just before the next refresh and released once its answer has been taken,
    // all within a click's 300 ms. The finger held still sends moves in place: each runs
    // the loop once, which takes the refresh's answer (an idle loop looks only every
    // 100 ms).
    ASSERT_TRUE(farm.WaitLine(query, 10s, farm.LineCount())) << farm.All();
    std::this_thread::sleep_for(2900ms);
    const std::size_t asked = farm.LineCount(), lines = g.LineCount();
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(hook.Touch(0, at->cx(), at->cy()));
    bool refreshed = false;
    while (!refreshed && std::chrono::steady_clock::now() - pressed < 200ms) {
      ASSERT_TRUE(hook.Touch(1, at->cx(), at->cy()));
      refreshed = farm.WaitLine(query, 10ms, asked).has_value();
    }
    for (int i = 0; i < 3 && refreshed; ++i) {
      std::this_thread::sleep_for(15ms);
      ASSERT_TRUE(hook.Touch(1, at->cx(), at->cy()));
    }
    ASSERT_TRUE(hook.Touch(2, at->cx(), at->cy()));
    across = refreshed && std::chrono::steady_clock::now() - pressed < 280ms;
    const auto chosen = g.WaitLine("input: usb ", across ? 5s : 1s, lines);
    if (across) {
      EXPECT_EQ(chosen, "/media/usb0") << g.All();
    }
  }
  EXPECT_TRUE(across) << "no tap came across a refresh\n" << farm.All();
}

TEST_F(WidgetPagesTest, ThePagerWalksThePagesAndANotificationReportsItsButton) {
  Gallery g({"--demo_farm", "--page=controls"});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok());
  ASSERT_TRUE(g.WaitLine("page: controls"));
  EXPECT_EQ(TapOn(g, hook, ">", "page: "), "notifications");
  ASSERT_TRUE(Press(g, hook, "Две кнопки"));
  ASSERT_TRUE(g.Where("Да")) << g.All();  // the card slides in
  EXPECT_EQ(TapOn(g, hook, "Да", "notify: "), "two 1");
  EXPECT_EQ(TapOn(g, hook, "<", "page: "), "controls");
}

}  // namespace
