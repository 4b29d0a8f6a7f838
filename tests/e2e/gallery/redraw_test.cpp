// The partial redraw on every page of the gallery, under a private Xvfb with Mesa's
// software renderer: the backend draws every frame whole beside the partial redraw and
// compares the two on the device (DRAV_GL_CHECK_REDRAW=1), and the test asks it, page by
// page, whether any frame differed. The pages are shown in turn, each until it comes to
// rest, with what changes on them done by touch: the list flung, notification cards
// opened and closed, modal editors opened and answered, the dashboard pulled open and
// pushed back, the screensaver woken and sent away, the snow falling.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/gallery/gallery_process.h"

namespace {

using namespace std::chrono_literals;
using gallery_e2e::Bytes;
using gallery_e2e::Gallery;
using gallery_e2e::Hook;
using gallery_e2e::Press;
using gallery_e2e::TapOn;

// What the whole-frame check has found so far.
struct Found {
  long long compared = -1;
  long long differing = -1;
  std::string text;  // the answer as it came
};

Found Check(Gallery& g) {
  const std::size_t from = g.LineCount();
  g.Send("redraw check");
  Found f;
  auto rest = g.WaitLine("redraw check: ", 20s, from);
  if (!rest) return f;
  f.text = *rest;
  if (std::sscanf(rest->c_str(), "%lld compared, %lld differ", &f.compared, &f.differing) != 2) f.compared = -1;
  return f;
}

// Reads the screen until three reads 250 ms apart agree, or the wait is over (the snow
// falls and the screensaver's card drifts for as long as they are shown). Each read is
// a frame drawn, and checked.
void Rest(Hook& hook, std::chrono::seconds wait = 8s) {
  Bytes last = hook.Screen();
  int same = 0;
  for (const auto until = std::chrono::steady_clock::now() + wait; same < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    Bytes now = hook.Screen();
    same = now == last ? same + 1 : 0;
    last = std::move(now);
  }
}

// A finger's drag in `steps` moves 20 ms apart.
void Drag(Hook& hook, int x0, int y0, int x1, int y1, int steps = 12) {
  EXPECT_TRUE(hook.Touch(0, x0, y0));
  for (int i = 1; i <= steps; ++i) {
    EXPECT_TRUE(hook.Touch(1, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(hook.Touch(2, x1, y1));
}

class GalleryRedraw : public gallery_e2e::WithXvfb<> {};

TEST_F(GalleryRedraw, EveryFrameOfEveryPageIsTheFrameDrawnWhole) {
  Gallery g({"--demo_farm", "--page=toolkit"}, {"DRAV_GL_CHECK_REDRAW=1", "TZ=UTC"});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok()) << g.All();
  ASSERT_TRUE(g.WaitLine("page: toolkit", 20s));

  // What changes on a page besides its coming and its data, by touch.
  const std::vector<std::pair<std::string, std::function<void()>>> pages = {
      {"toolkit",
       [&] {
         Drag(hook, 600, 400, 600, 100);  // the list flung
         Rest(hook);
         Drag(hook, 600, 100, 600, 420, 6);
       }},
      {"text", [] {}},
      {"buttons", [] {}},
      {"window", [] {}},
      {"controls", [] {}},
      {"notifications",
       [&] {
         // A card opened and closed by each of its buttons.
         ASSERT_TRUE(Press(g, hook, "Две кнопки"));
         ASSERT_TRUE(g.Where("Отмена")) << g.All();
         EXPECT_EQ(TapOn(g, hook, "Отмена", "notify: "), "two 0");
         Rest(hook);
         ASSERT_TRUE(Press(g, hook, "Три кнопки"));
         ASSERT_TRUE(g.Where("Позже")) << g.All();
         EXPECT_EQ(TapOn(g, hook, "Позже", "notify: "), "three 1");
         Rest(hook);
         ASSERT_TRUE(Press(g, hook, "Из потока"));
         ASSERT_TRUE(g.Where("Закрыть")) << g.All();
         EXPECT_EQ(TapOn(g, hook, "Закрыть", "notify: "), "task 0");
       }},
      {"editors",
       [&] {
         // Each editor takes the page's place and gives it back.
         ASSERT_TRUE(Press(g, hook, "Дробное число"));
         ASSERT_TRUE(g.Where("Принять"));
         for (const char* key : {"1", ".", "5"}) ASSERT_TRUE(Press(g, hook, key));
         EXPECT_EQ(TapOn(g, hook, "Принять", "input: real "), "1.5");
         Rest(hook);
         ASSERT_TRUE(Press(g, hook, "Текст"));
         ASSERT_TRUE(g.Where("Сохранить"));
         ASSERT_TRUE(Press(g, hook, "x"));
         EXPECT_EQ(TapOn(g, hook, "Сохранить", "input: text "), "Принтерx");
         Rest(hook);
         ASSERT_TRUE(Press(g, hook, "Выбор"));
         EXPECT_EQ(TapOn(g, hook, "Черновик", "input: choice "), "Черновик");
       }},
      {"dashboard",
       [&] {
         const std::size_t from = g.LineCount();
         Drag(hook, 400, 20, 400, 440, 11);
         ASSERT_TRUE(g.WaitLine("pulldown: open", 20s, from)) << g.All();
         Rest(hook);
         const std::size_t back = g.LineCount();
         Drag(hook, 400, 440, 400, 20, 11);
         EXPECT_TRUE(g.WaitLine("pulldown: closed", 20s, back)) << g.All();
       }},
      {"screensaver",
       [&] {
         EXPECT_EQ(TapOn(g, hook, "Заставка через 1 с", "screensaver: "), "armed");
         ASSERT_TRUE(g.WaitLine("screensaver: on", 20s)) << g.All();
         Rest(hook, 4s);  // the card drifts
         const std::size_t from = g.LineCount();
         EXPECT_TRUE(hook.Touch(0, 400, 240));
         EXPECT_TRUE(hook.Touch(2, 400, 240));
         EXPECT_TRUE(g.WaitLine("screensaver: off", 20s, from)) << g.All();
       }},
      {"nozzles", [] {}},
      {"snow", [] {}},
      {"profiles", [] {}},
  };
  long long compared = 0;
  for (const auto& [page, act] : pages) {
    SCOPED_TRACE(page);
    if (page != "toolkit") {
      const std::size_t from = g.LineCount();
      g.Send("page " + page);
      ASSERT_TRUE(g.WaitLine("page: " + page, 20s, from)) << g.All();
    }
    Rest(hook);
    ASSERT_NO_FATAL_FAILURE(act());
    Rest(hook);
    const Found found = Check(g);
    ASSERT_GE(found.compared, 0) << "no answer from the check: " << found.text << "\n" << g.All();
    EXPECT_GT(found.compared, compared) << "no frame of the page was compared";
    EXPECT_EQ(found.differing, 0) << found.text;
    std::printf("%s: %lld frames compared in all\n", page.c_str(), found.compared);
    compared = found.compared;
  }
}

}  // namespace
