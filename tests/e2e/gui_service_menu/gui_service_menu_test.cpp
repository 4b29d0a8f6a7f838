// The touchscreen's procedure menu as a user reads it: `varnod --gui` under a private Xvfb
// against the real `varnod --server` (its services and localization modules) and the
// real zelto on the simulated board, all in one private world. Through the remote test
// hook the taps go from the dashboard to the service menu (screen 7) and into each group
// (screen 8); every name the procedure catalogue gives is looked for on the screen, in
// Russian and, after the language is switched to English, in English, on a printer with
// two tools and on one with a single tool (whose menu has no nozzle alignment and whose
// diagnostics lack the tool-head pages).
//
// The hook gives whole-screen captures only, so a name is read the way an eye would:
// the name is drawn with the row's own font and size, and the screen must hold that
// picture at some place of the list (normalised correlation of the glyphs' coverage with
// the screen's brightness, so the colours do not matter), with plain background around
// it, so a longer name that begins alike does not pass. Pictures of every screen are kept
// in the test's output ("gui_screenshots").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "gui/glimra/font.h"
#include "gui/widgets/text/text.h"
#include "tests/e2e/support/gui_world.h"

namespace {

using e2e::Bytes;
using e2e::Drag;
using e2e::Hook;
using e2e::KeepScreenshot;
using namespace std::chrono_literals;
namespace g = varnod::gui::glimra;
namespace text = varnod::gui::widgets::text;

// The localization module: the resolver's port plus one plus its index, 12.
constexpr int kLocalization = 28723;
constexpr int kWidth = 800, kHeight = 480;
// The dashboard's "Сервис" tile; screen 8's back button in its left strip.
constexpr int kServiceTile[2] = {656, 124};
constexpr int kGroupBack[2] = {60, 108};
// The lists start under the status row and the 116-px headers; screen 8's right of its
// 116-px strip.
constexpr int kListTop = 56 + 116;
constexpr int kGroupListLeft = 116;

// A name as the row draws it: the glyphs' coverage (0..1), with a band of background
// around it.
struct Label {
  int width = 0, height = 0;
  std::vector<double> coverage;
  double sum = 0, sum2 = 0;
  struct Ink {
    int dx, dy;
    double a;
  };
  std::vector<Ink> ink;
};

Label Draw(const std::string& name, const g::TextPreset& preset) {
  constexpr int kMargin = 14;
  Label l;
  const auto face = g::OpenFace(preset.Font, preset.SizePx);
  if (!face) {
    ADD_FAILURE() << face.error().Message();
    return l;
  }
  const int text_width = static_cast<int>((g::MeasureText26_6(*face, name) + 63) >> 6);
  l.width = text_width + 2 * kMargin;
  l.height = static_cast<int>(face->lineAdvance);
  varnod::gui::image_utils::NRGBA canvas(l.width, l.height);
  g::DrawText(*face, name, kMargin, static_cast<int>((face->ascent + 63) >> 6), {255, 255, 255, 255}, canvas);
  l.coverage.resize(static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height));
  for (int y = 0; y < l.height; ++y) {
    for (int x = 0; x < l.width; ++x) {
      const double a = canvas.At(x, y)[3] / 255.0;
      l.coverage[static_cast<std::size_t>(y * l.width + x)] = a;
      l.sum += a;
      l.sum2 += a * a;
      if (a > 0) l.ink.push_back({x, y, a});
    }
  }
  return l;
}

// The screen's brightness with its running sums, for the correlation of any box.
class Brightness {
 public:
  explicit Brightness(const Bytes& rgb) : s1_((kWidth + 1) * (kHeight + 1)), s2_(s1_.size()), v_(kWidth * kHeight) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::size_t i = static_cast<std::size_t>(y * kWidth + x) * 3;
        const double v = (rgb[i] + rgb[i + 1] + rgb[i + 2]) / (3 * 255.0);
        v_[static_cast<std::size_t>(y * kWidth + x)] = v;
        s1_[At(x + 1, y + 1)] = v + s1_[At(x, y + 1)] + s1_[At(x + 1, y)] - s1_[At(x, y)];
        s2_[At(x + 1, y + 1)] = v * v + s2_[At(x, y + 1)] + s2_[At(x + 1, y)] - s2_[At(x, y)];
      }
    }
  }
  // The normalised correlation of the label with the screen at (x, y): 1 where the screen
  // shows exactly the label in one colour on a plain ground.
  double Match(const Label& l, int x, int y) const {
    const double n = static_cast<double>(l.width) * l.height;
    const double s = Box(s1_, x, y, l.width, l.height), s2 = Box(s2_, x, y, l.width, l.height);
    double as = 0;
    for (const Label::Ink& k : l.ink) as += k.a * v_[static_cast<std::size_t>((y + k.dy) * kWidth + x + k.dx)];
    const double var_s = s2 - s * s / n, var_a = l.sum2 - l.sum * l.sum / n;
    if (var_s <= 1e-9 || var_a <= 1e-9) return 0;
    return std::abs(as - l.sum * s / n) / std::sqrt(var_s * var_a);
  }

 private:
  static std::size_t At(int x, int y) { return static_cast<std::size_t>(y * (kWidth + 1) + x); }
  static double Box(const std::vector<double>& s, int x, int y, int w, int h) {
    return s[At(x + w, y + h)] - s[At(x, y + h)] - s[At(x + w, y)] + s[At(x, y)];
  }
  std::vector<double> s1_, s2_, v_;
};

struct Found {
  double score = 0;
  int x = 0, y = 0;
};

// Where the screen shows the name best, looking from column `left` to `right` for its
// start and anywhere in the list below `kListTop`.
Found Find(const Brightness& screen, const Label& l, int left, int right) {
  Found best;
  for (int y = kListTop; y + l.height <= kHeight; ++y) {
    for (int x = left; x <= right && x + l.width <= kWidth; ++x) {
      const double m = screen.Match(l, x, y);
      if (m > best.score) best = {m, x, y};
    }
  }
  return best;
}

// Correlation at which a name counts as shown; the names seen so far reach 0.99 and
// more, another name in the same place stays far below.
constexpr double kShown = 0.97;

struct Row {
  std::string name;
  Label label;
  Found at;
};

class GuiServiceMenu : public e2e::GuiWorld {
 protected:
  explicit GuiServiceMenu(int printer_type) : GuiWorld(Options(printer_type)), type_(printer_type) {}

  static e2e::GuiWorldOptions Options(int printer_type) {
    e2e::GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":"E2E-MENU","mileage":1,"print_time":2,"hwcfg":1})";
    // The motion host runs type 14's configuration either way; the server's model of a
    // one-tool printer knows no second nozzle to wait for.
    options.wait_for_sensors = printer_type == 14;
    return options;
  }
  void BeforeServer() override { e2e::PutBoardFile("fram_type.txt", std::to_string(type_)); }

  // A slow finger's drag of the list by `by` px (up for a positive `by`), held before the
  // release so that the list does not fling on.
  void Scroll(int by) {
    const int from = by > 0 ? 440 : 200;
    EXPECT_TRUE(hook_->Touch(0, 400, from));
    const int step = by > 0 ? -6 : 6;
    for (int at = from + step; by > 0 ? at >= from - by : at <= from - by; at += step) {
      EXPECT_TRUE(hook_->Touch(1, 400, at));
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(hook_->Touch(1, 400, from - by));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(hook_->Touch(2, 400, from - by));
  }
  void ToListTop(Bytes& screen) {
    for (int i = 0; i < 4; ++i) Scroll(-240);
    screen = Settled();
  }

  // Reads the list of the screen shown (its names starting between `left` and `right`),
  // scrolling on until every name was seen or the list stops moving; the rows come in
  // the order given, and none of the `absent` names shows anywhere on the way. Gives the
  // rows with where each was last seen.
  std::vector<Row> Read(Bytes& screen, const std::vector<std::string>& names, const g::TextPreset& preset, int left,
                        int right, const std::string& keep, const std::vector<std::string>& absent = {}) {
    std::vector<Row> rows;
    for (const std::string& n : names) {
      if (!n.empty()) rows.push_back({n, Draw(n, preset), {}});
    }
    std::vector<Row> others;
    for (const std::string& n : absent) others.push_back({n, Draw(n, preset), {}});
    std::vector<std::pair<int, int>> first_seen(rows.size(), {-1, 0});
    double lowest_shown = 1, highest_absent = 0;
    for (int pass = 0; pass < 6; ++pass) {
      KeepScreenshot(keep + "_" + std::to_string(pass), screen);
      const Brightness b(screen);
      for (const Row& other : others) {
        const Found f = Find(b, other.label, left, right);
        highest_absent = std::max(highest_absent, f.score);
        EXPECT_LT(f.score, kShown) << keep << ": \"" << other.name << "\" is on the screen at " << f.x << "," << f.y;
      }
      bool all = true;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Found f = Find(b, rows[i].label, left, right);
        if (f.score >= kShown) {
          rows[i].at = f;
          if (first_seen[i].first < 0) {
            first_seen[i] = {pass, f.y};
            lowest_shown = std::min(lowest_shown, f.score);
          }
        } else if (first_seen[i].first < 0) {
          rows[i].at = std::max(rows[i].at, f, [](const Found& a, const Found& c) { return a.score < c.score; });
        }
        all = all && first_seen[i].first >= 0;
      }
      if (all) break;
      const Bytes before = screen;
      Scroll(200);
      screen = Settled();
      if (e2e::Changed(before, screen, 0, kListTop) == 0) break;
    }
    std::printf("%s: %zu names, the lowest match of a shown one %.3f, the highest of an absent one %.3f\n",
                keep.c_str(), rows.size(), lowest_shown, highest_absent);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_GE(first_seen[i].first, 0) << keep << ": \"" << rows[i].name << "\" is not on the screen (best "
                                        << rows[i].at.score << " at " << rows[i].at.x << "," << rows[i].at.y << ")";
      if (i > 0 && first_seen[i].first >= 0 && first_seen[i - 1].first >= 0) {
        EXPECT_LT(first_seen[i - 1], first_seen[i]) << keep << ": \"" << rows[i - 1].name << "\" before \""
                                                    << rows[i].name << "\"";
      }
    }
    return rows;
  }

  // Screen 7 from the dashboard's tile.
  void OpenMenu(Bytes& screen) {
    ASSERT_NO_FATAL_FAILURE(OpenDashboard(screen, [](Hook& hook) { Drag(hook, 400, 44, 400, 440, 10, 30ms); }));
    ASSERT_NO_FATAL_FAILURE(StepTo(kServiceTile[0], kServiceTile[1], screen));
    screen = Settled();
  }

  struct Group {
    std::string title;
    std::vector<std::string> names;
    std::vector<std::string> absent = {};
  };

  // Screen 7 with its entries, then each group's screen 8 with its procedures.
  void ReadMenu(Bytes& screen, const std::vector<std::string>& menu, const std::vector<std::string>& absent,
                const std::vector<Group>& groups, const std::string& code) {
    std::vector<Row> rows = Read(screen, menu, text::List1(), 0, 80, "screen_7_" + code, absent);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const Group& group = groups[i];
      const std::string keep = code + "_group_" + std::to_string(i);
      ToListTop(screen);
      rows = Read(screen, {group.title}, text::List1(), 0, 80, "screen_7_" + keep);
      if (rows.empty() || rows[0].at.score < kShown) continue;
      const Found at = rows[0].at;
      ASSERT_NO_FATAL_FAILURE(StepTo(at.x + rows[0].label.width / 2, at.y + rows[0].label.height / 2, screen));
      screen = Settled();
      (void)Read(screen, group.names, text::InputName(), kGroupListLeft, kGroupListLeft + 100, "screen_8_" + keep,
                 group.absent);
      ASSERT_NO_FATAL_FAILURE(StepTo(kGroupBack[0], kGroupBack[1], screen));
      screen = Settled();
    }
  }

  void SwitchTo(const std::string& code) {
    const auto [status, reply] = e2e::Call(kLocalization, "POST", "/locale", common::Json(code));
    ASSERT_EQ(status, 200) << reply.dump();
  }

  // The names of the catalogue, in both languages; on one tool the menu has no nozzle
  // alignment and the diagnostics no tool-head pages.
  void ReadsTheCatalogue(bool two_tools) {
    Bytes screen;
    ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
    ASSERT_NO_FATAL_FAILURE(OpenMenu(screen));
    for (const std::string code : {"RU", "EN"}) {
      const bool en = code == "EN";
      const auto t = [en](const char* ru, const char* english) { return std::string(en ? english : ru); };
      if (en) {
        ASSERT_NO_FATAL_FAILURE(SwitchTo("EN"));
        // The touchscreen takes the language at its next screen change: into the material
        // group (the second row) and back.
        ToListTop(screen);
        ASSERT_NO_FATAL_FAILURE(StepTo(400, kListTop + 74 + 36, screen));
        ASSERT_NO_FATAL_FAILURE(StepTo(kGroupBack[0], kGroupBack[1], screen));
        screen = Settled();
      }
      std::vector<std::string> menu = {t("Выравнивание платформы", "Bed Leveling"),
                                       t("Операции с материалом", "Material Operations"),
                                       "Настройка прижима сопла",
                                       t("Диагностика", "Diagnostics"),
                                       "Перемещение платформы"};
      if (two_tools) menu.push_back(t("Совмещение сопел", "Nozzle Alignment"));
      for (const std::string& n : {t("Настройка системы очистки", "Cleaner Setup"), t("Сервис сопла", "Nozzle Service"),
                                   std::string("Сушка материала"), std::string("Калибровка контроля подачи"),
                                   std::string("PID"),
                                   t("Настройка компенсации давления", "Pressure Compensation Setup"),
                                   t("Настройка компенсации резонансов", "Resonance Compensation Setup")}) {
        menu.push_back(n);
      }
      // Names the menu once gave in place of the catalogue's: the reading must tell them
      // apart from the right ones.
      const std::vector<std::string> wrong = {t("Выравнивание стола", "Bed levelling"), t("Замена сопла", "Nozzle replacement")};
      std::vector<Group> groups = {
          // The hot unload has no English name.
          {t("Операции с материалом", "Material Operations"),
           {t("Заправка материала", "Load Material"), t("Извлечение материала", "Unload Material"),
            t("Выгрузка на горячую", "")},
           {t("Загрузка материала", "Load material"), t("Выгрузка материала", "Unload material")}},
          {t("Настройка системы очистки", "Cleaner Setup"),
           {t("Настройка точки очистителя", "Cleaner Point Setup"), t("Проверка точки очистителя", "Cleaner Position Check"),
            t("Проверка очистителя с подачей", "Cleaner Feed Test")},
           {t("Положение очистителя", "Cleaner position")}},
          {t("Диагностика", "Diagnostics"),
           {"Фиксация моторов", "Нагрев сопел", "Проверка подсветки", "Настройка подсветки", "Проверка вентиляторов"}},
      };
      if (two_tools) {
        groups[2].names.insert(groups[2].names.end(), {"Сервисное положение ПГ", "Переключение сопел"});
        groups.push_back({t("Совмещение сопел", "Nozzle Alignment"),
                          {t("Автосовмещение сопел", "Automatic Nozzle Alignment"),
                           t("Совмещение сопел по шаблону", "Nozzle Alignment Using a Template"),
                           t("Печать шаблона совмещения", "Print Alignment Template")}});
      }
      ToListTop(screen);
      ASSERT_NO_FATAL_FAILURE(ReadMenu(screen, menu, wrong, groups, code));
    }
  }

  int type_;
};

class TwoToolPrinter : public GuiServiceMenu {
 protected:
  TwoToolPrinter() : GuiServiceMenu(14) {}
};

// Type 11: one nozzle, one Z motor.
class OneToolPrinter : public GuiServiceMenu {
 protected:
  OneToolPrinter() : GuiServiceMenu(11) {}
};

TEST_F(TwoToolPrinter, TheMenuNamesTheProceduresAsTheCatalogueDoes) { ReadsTheCatalogue(true); }

TEST_F(OneToolPrinter, TheMenuNamesTheProceduresAsTheCatalogueDoes) { ReadsTheCatalogue(false); }

}  // namespace
