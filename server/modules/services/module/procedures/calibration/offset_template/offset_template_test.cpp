// The alignment template print driven through its tracker on the recording printer (the
// queue's hand-over recorded at its boundary), with a playback stand-in that plays the
// job until told it ended, and the real settings store.
#include "server/modules/services/module/procedures/calibration/offset_template/offset_template.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/calibration/common/testing/player_stand_in.h"
#include "server/modules/services/module/procedures/calibration/common/testing/template_speeds.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::calibration::offset_template {
namespace {

namespace fs = std::filesystem;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using namespace std::chrono_literals;

const localization::PrintOffsetTemplate& Text() { return localization::GetCurrentLocale()->Services.PrintOffsetTemplate; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

using calibration::testing::PlayerStandIn;

class OffsetTemplateTest : public commands::testing::StepsTest {
 protected:
  OffsetTemplateTest() {
    player_port_ = player_.Port();
    env::Environment env = files_.env();
    storage_ = env.Storage;
    storage_.TempPath = files_.dir() + "/tmp/";
    EXPECT_TRUE(store.SetHotswapState(true));
    EXPECT_TRUE(store.SetToolhead0InvertedState(true));
  }
  std::string PathOf(const OffsetTemplate& t) const { return storage_.TempPath + "services/" + t.file_name; }
  std::string Written(const OffsetTemplate& t) const {
    std::ifstream in(PathOf(t));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // From the profile page to the running print's page.
  FullForm ToPrinting(ProcedureRun& run) {
    const FullForm profiles = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; });
    EXPECT_EQ(profiles.layout.title, Text().ServiceName);
    EXPECT_EQ(profiles.layout.subtitle, Text().StartPrompt.Title);
    EXPECT_EQ(profiles.layout.description, Text().StartPrompt.Description);
    EXPECT_EQ(profiles.layout.widget_data, (common::Json{{"tools", {0, 1}}, {"speed", true}}));
    EXPECT_EQ(ButtonIds(profiles), (std::vector<std::string>{"cancel", "continue"}));
    run.Press(profiles, "continue");
    return run.WaitForm([](const FullForm& f) {
      return f.layout.subtitle == Text().Printing.Title && ButtonIds(f) == std::vector<std::string>{"cancel", "nozzle_press"};
    });
  }
  bool QueueHandedOverAndBack() {
    const commands::testing::Events events = printer->Events();
    const auto release = std::find(events.begin(), events.end(), "release");
    return release != events.end() && std::find(release, events.end(), "acquire: services") != events.end();
  }

  PlayerStandIn player_;
  env::StorageEnv storage_;
};

// Both nozzle types choose the template; with the bed mesh in use the object and the
// adaptive mesh follow the extrusion-mode line; the options are off during the print
// (the mesh and the inversion too) and on afterwards; the queue goes to the playback
// and comes back.
TEST_F(OffsetTemplateTest, PrintsTheTemplateForTheNozzleTypes) {
  struct Case {
    int type;
    bool mesh;
    OffsetTemplate t;
  };
  for (const Case& c : std::vector<Case>{{2, true, kTemplate}, {4, false, kTemplate08}, {3, false, kTemplate}}) {
    SCOPED_TRACE(c.t.file_name);
    ASSERT_TRUE(store.SetMeridanNozzleType(0, storage::MeridanNozzleType{c.type}));
    ASSERT_TRUE(store.SetMeridanNozzleType(1, storage::MeridanNozzleType{c.type}));
    ASSERT_TRUE(store.SetMapIsUsedState(true));
    ASSERT_TRUE(store.SetAutolevelingBeforePrintState(c.mesh));
    printer->ClearEvents();
    PrintOffsetTemplate procedure(storage_);
    ProcedureRun run(procedure, L());
    const FullForm printing = ToPrinting(run);
    EXPECT_EQ(printing.layout.title, Text().ServiceName);
    EXPECT_EQ(printing.layout.description, Text().Printing.Description);
    const common::Json start = player_.Starts().back();
    EXPECT_EQ(start.value("path", ""), PathOf(c.t));
    EXPECT_EQ(start.value("disable_postprint_notify", false), true);
    EXPECT_EQ(start.value("disable_end_routinez", true), false);
    const std::vector<std::string> lines = Lines(Written(c.t));
    const auto m82 = std::find(lines.begin(), lines.end(), kExtrusionModeLine);
    ASSERT_NE(m82, lines.end());
    if (c.mesh) {
      ASSERT_LT(m82 + 2, lines.end());
      EXPECT_EQ(*(m82 + 1), std::string("EXCLUDE_OBJECT_DEFINE NAME=dravik_offset_template POLYGON=") + c.t.outline);
      EXPECT_EQ(*(m82 + 2), kBedMeshLine);
      EXPECT_FALSE(store.GetMapIsUsedState()) << "the mesh is off during the print";
    } else {
      EXPECT_EQ(Written(c.t), TemplateJob(c.t)) << "written unchanged";
      EXPECT_EQ(store.GetDump().at("map_is_used"), true) << "not in use: left alone";
    }
    EXPECT_FALSE(*store.GetHotswapState());
    EXPECT_FALSE(*store.GetToolhead0InvertedState());
    struct stat st {};
    ASSERT_EQ(::stat(PathOf(c.t).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    player_.End();
    EXPECT_EQ(run.Finish(), "");
    EXPECT_TRUE(*store.GetHotswapState());
    EXPECT_TRUE(*store.GetToolhead0InvertedState());
    EXPECT_TRUE(store.GetMapIsUsedState() == c.mesh);
    EXPECT_TRUE(QueueHandedOverAndBack());
  }
}

// A print that failed ends the run like a finished one, and the part-cooling fan it
// left running is back as it was, after the queue came back.
TEST_F(OffsetTemplateTest, AFailedPrintLeavesTheFanAsItWas) {
  printer->SetObject("fan", {{"speed", 0}});
  printer->ClearEvents();
  PrintOffsetTemplate procedure(storage_);
  ProcedureRun run(procedure, L());
  ToPrinting(run);
  player_.End("nozzle clogged", 500);
  EXPECT_EQ(run.Finish(), "");
  const commands::testing::Events events = printer->Events();
  const auto back = std::find(events.begin(), events.end(), "acquire: services");
  ASSERT_NE(back, events.end());
  EXPECT_EQ(std::count(back, events.end(), "line: M106 S0"), 1);
}

// "cancel" on the printing page cancels the print; the run then ends like a finished
// one. "cancel" on the profile page ends it before anything changes.
TEST_F(OffsetTemplateTest, CancelAtEachWait) {
  {
    PrintOffsetTemplate procedure(storage_);
    ProcedureRun run(procedure, L());
    const FullForm printing = ToPrinting(run);
    run.Press(printing, "cancel");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_EQ(player_.Cancels(), 1);
    EXPECT_TRUE(*store.GetHotswapState());
    EXPECT_TRUE(QueueHandedOverAndBack());
  }
  {
    fs::remove_all(storage_.TempPath);
    PrintOffsetTemplate procedure(storage_);
    ProcedureRun run(procedure, L());
    run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "cancel");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_EQ(player_.Starts().size(), 1u) << "no second print";
    EXPECT_FALSE(fs::exists(PathOf(kTemplate)));
    EXPECT_TRUE(*store.GetHotswapState());
  }
}

// The failures before the print: differing nozzles (nothing written, nothing off) and
// a start the playback refuses (the options on again); the queue comes back each time.
TEST_F(OffsetTemplateTest, FailuresBeforeThePrint) {
  ASSERT_TRUE(store.SetMeridanNozzleType(0, storage::MeridanNozzleType{4}));
  ASSERT_TRUE(store.SetMeridanNozzleType(1, storage::MeridanNozzleType{2}));
  {
    PrintOffsetTemplate procedure(storage_);
    ProcedureRun run(procedure, L());
    run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "continue");
    EXPECT_EQ(run.Finish(), Text().ErrorNozzlesMismatch);
    EXPECT_FALSE(fs::exists(PathOf(kTemplate08)));
    EXPECT_FALSE(fs::exists(PathOf(kTemplate)));
    EXPECT_TRUE(*store.GetHotswapState());
  }
  ASSERT_TRUE(store.SetMeridanNozzleType(1, storage::MeridanNozzleType{4}));
  player_.RefuseStart();
  {
    printer->ClearEvents();
    PrintOffsetTemplate procedure(storage_);
    ProcedureRun run(procedure, L());
    run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "continue");
    const std::string failure = run.Finish();
    EXPECT_TRUE(failure.starts_with("start offset template playback: ")) << failure;
    EXPECT_TRUE(*store.GetHotswapState());
    EXPECT_TRUE(*store.GetToolhead0InvertedState());
    EXPECT_TRUE(QueueHandedOverAndBack());
  }
}

// A first-layer or printing temperature of either nozzle that the nozzle cannot work at
// is refused after the profile page, on the procedure's page naming the nozzle, the
// profile and the temperature: no template is written or printed, the options stay on.
TEST_F(OffsetTemplateTest, AProfileTemperatureTheNozzleCannotWorkAtIsRefusedBeforeThePrint) {
  ASSERT_TRUE(store.SetMeridanNozzleType(0, storage::MeridanNozzleType{4}));
  ASSERT_TRUE(store.SetMeridanNozzleType(1, storage::MeridanNozzleType{4}));
  ChangeMaterial(1, [](auto& p) { p.FlExtruderTemp = 10; });
  PrintOffsetTemplate procedure(storage_);
  ProcedureRun run(procedure, L());
  run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "continue");
  const FullForm refusal = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
  EXPECT_EQ(refusal.layout.title, Text().ServiceName);
  EXPECT_EQ(refusal.layout.description,
            "Сопло 2: в профиле «PETG» температура первого слоя 10 °C, а сопло работает от 60 до 500 °C. Исправьте её "
            "в профиле и запустите процедуру снова.");
  run.Press(refusal, "finish");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(player_.Starts().empty());
  EXPECT_FALSE(fs::exists(PathOf(kTemplate)));
  EXPECT_TRUE(*store.GetHotswapState());
}

// A template that cannot be written and a switch-off that cannot be journalled fail the
// run with their reason before anything is printed; the options stay on.
TEST_F(OffsetTemplateTest, UnwritableTemplateOrJournalFailsTheRun) {
  struct Case {
    const char* name;
    std::function<void(env::StorageEnv&)> spoil;
    std::string failure_start;
  };
  const std::string file = files_.Write("not-a-folder", "x");
  for (const Case& c : std::vector<Case>{
           {"temporary path is a file", [&](env::StorageEnv& s) { s.TempPath = file + "/"; }, "mkdir "},
           {"persistent folder missing", [&](env::StorageEnv& s) { s.PersistantPath = files_.dir() + "/missing/"; },
            "store the switched-off print settings: "}}) {
    env::StorageEnv spoilt = storage_;
    c.spoil(spoilt);
    printer->ClearEvents();
    PrintOffsetTemplate procedure(spoilt);
    ProcedureRun run(procedure, L());
    run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "continue");
    const std::string failure = run.Finish();
    EXPECT_FALSE(failure.empty()) << c.name;
    EXPECT_TRUE(failure.starts_with(c.failure_start)) << c.name << ": " << failure;
    EXPECT_TRUE(*store.GetHotswapState()) << c.name;
    EXPECT_TRUE(player_.Starts().empty()) << c.name;
    const commands::testing::Events events = printer->Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "acquire: services"), events.end()) << c.name;
  }
}

// A nozzle type that is missing and cannot be stored as the default fails the run with
// the store's reason; nothing is switched off and the queue comes back.
TEST_F(OffsetTemplateTest, UnstorableNozzleTypeFailsTheRun) {
  std::string dir = (fs::temp_directory_path() / "offset-template-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_TRUE(store.Open(dir));
  ASSERT_TRUE(store.SetHotswapState(true));
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  {
    PrintOffsetTemplate procedure(storage_);
    ProcedureRun run(procedure, L());
    const FullForm profiles = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; });
    // From here the store's file may not grow: the default type cannot be stored.
    struct rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    printer->ClearEvents();
    run.Press(profiles, "continue");
    const std::string failure = run.Finish();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_TRUE(failure.starts_with("read nozzle type of tool 0: ")) << failure;
  }
  EXPECT_TRUE(*store.GetHotswapState());
  EXPECT_TRUE(player_.Starts().empty());
  const commands::testing::Events events = printer->Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "acquire: services"), events.end());
  ASSERT_TRUE(store.Close());
  fs::remove_all(dir);
}

TEST(OffsetTemplateJobTest, ChoiceAnchorsAndShape) {
  EXPECT_EQ(ChooseTemplate(4, 4)->file_name, std::string("offsetTemplate08.mrdq"));
  EXPECT_EQ(ChooseTemplate(2, 2)->file_name, std::string("offsetTemplate.mrdq"));
  EXPECT_EQ(ChooseTemplate(0, 0)->file_name, std::string("offsetTemplate.mrdq"));
  EXPECT_EQ(ChooseTemplate(4, 2).error().Message(), kNozzleTypesDiffer);
  for (const OffsetTemplate& t : {kTemplate, kTemplate08}) {
    SCOPED_TRACE(t.file_name);
    const std::vector<std::string> lines = Lines(TemplateJob(t));
    const std::vector<std::string> start = {"G21", "G90", "M104 T0", "M104 T1", "M190", "M109 T0", "M109 T1",
                                            kHomingLine, "T11", "T10", kExtrusionModeLine};
    const auto g21 = std::find(lines.begin(), lines.end(), "G21");
    ASSERT_LT(g21 + static_cast<long>(start.size()), lines.end());
    EXPECT_EQ(std::vector<std::string>(g21, g21 + static_cast<long>(start.size())), start);
    const std::string layer = t.layer_height > 0.25 ? "M532 L0 Z0.3 R0.3" : "M532 L0 Z0.2 R0.2";
    EXPECT_NE(std::find(lines.begin(), lines.end(), layer), lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "T11"), 2) << "the start and tool 1's half";
    EXPECT_EQ(lines.back(), "M2");
    // Each path selects its line type; M1108 marked the job as a vase and selected none.
    EXPECT_GT(std::count(lines.begin(), lines.end(), "M1105 S1"), 0);
    EXPECT_GT(std::count(lines.begin(), lines.end(), "M1105 S2"), 0);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("M1108"); }), 0);
  }
  EXPECT_EQ(WithBedMesh("G1\nM82 ;absolute extrusion mode\n", kTemplate).error().Message(),
            "offset template does not contain the expected homing command");
  EXPECT_EQ(WithBedMesh("G28 ;home axes + bed leveling\nG1\n", kTemplate).error().Message(),
            "offset template does not contain the extrusion mode command");
  EXPECT_EQ(*WithBedMesh("G28 ;home axes + bed leveling\nM82 ;absolute extrusion mode\nG1\nM82 ;absolute extrusion mode\n",
                         kTemplate),
            std::string("G28 ;home axes + bed leveling\nM82 ;absolute extrusion mode\n"
                        "EXCLUDE_OBJECT_DEFINE NAME=dravik_offset_template POLYGON=[[15,13],[145,13],[145,145],[15,145]]\n") +
                kBedMeshLine + "\nG1\nM82 ;absolute extrusion mode\n");
}

// The combs read with a known shift of tool 1: the pair of teeth that lines up, counted
// from the long middle tooth, is taken as a reading towards the sign printed at that end
// of the comb ("+" or "-"), and that reading, as a correction of one pitch difference per
// pair, must cancel the shift. The template used to carry no signs, so the direction of
// a reading was a guess, and a wrong one doubled the error.
TEST(OffsetTemplateJobTest, TheCombsSignsGiveTheReadingThatCancelsTheShift) {
  struct Pt {
    double x, y;
  };
  struct Segment {
    Pt a, b;
    double Length() const { return std::hypot(b.x - a.x, b.y - a.y); }
    bool Vertical() const { return std::abs(a.x - b.x) < 1e-6; }
    Pt Middle() const { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }
  };
  for (const OffsetTemplate& t : {kTemplate, kTemplate08}) {
    SCOPED_TRACE(t.file_name);
    // Each tool's straight two-point paths: its teeth, and tool 0's signs.
    std::vector<Segment> segments[2];
    {
      const std::vector<std::string> lines = Lines(TemplateJob(t));
      int tool = -1;  // the body starts with tool 0; the header's selections come first
      bool in_body = false;
      std::vector<Pt> path;
      auto close = [&] {
        if (tool >= 0 && path.size() == 2) segments[tool].push_back({path[0], path[1]});
        path.clear();
      };
      for (const std::string& l : lines) {
        double x = 0, y = 0;
        if (l.starts_with(";LAYER_COUNT")) in_body = true;
        if (!in_body) continue;
        if (l == "T11") {
          close();
          tool = 1;
        } else if (std::sscanf(l.c_str(), "G0 X%lf Y%lf", &x, &y) == 2) {
          close();
          if (tool < 0) tool = 0;
          path = {{x, y}};
        } else if (std::sscanf(l.c_str(), "G1 X%lf Y%lf", &x, &y) == 2) {
          path.push_back({x, y});
        }
      }
      close();
    }
    const double tooth = std::max_element(segments[0].begin(), segments[0].end(), [](const Segment& a, const Segment& b) {
                           return a.Length() < b.Length();
                         })->Length() / 1.6;
    for (const bool x_comb : {true, false}) {
      SCOPED_TRACE(x_comb ? "X comb" : "Y comb");
      // The X comb's teeth stand along Y (vertical), the Y comb's along X.
      auto teeth = [&](int tool) {
        std::vector<Segment> out;
        for (const Segment& s : segments[tool]) {
          if (s.Length() > 0.9 * tooth && s.Vertical() == x_comb) out.push_back(s);
        }
        std::sort(out.begin(), out.end(), [&](const Segment& a, const Segment& b) {
          return x_comb ? a.a.x < b.a.x : a.a.y < b.a.y;
        });
        return out;
      };
      const std::vector<Segment> t0 = teeth(0), t1 = teeth(1);
      ASSERT_EQ(t0.size(), 15u);
      ASSERT_EQ(t1.size(), 15u);
      auto along = [&](Pt p) { return x_comb ? p.x : p.y; };
      auto across = [&](Pt p) { return x_comb ? p.y : p.x; };
      // Tool 0's signs at this comb: a short stroke along the comb at the comb's middle
      // line, crossed by one across it for "+".
      const double line = across(t0[7].b);
      std::optional<double> plus, minus;
      for (const Segment& s : segments[0]) {
        // The job holds three decimals.
        if (s.Length() > 0.9 * tooth || s.Vertical() || std::abs(across(s.Middle()) - line) > 2e-3) continue;
        const bool crossed = std::any_of(segments[0].begin(), segments[0].end(), [&](const Segment& o) {
          return o.Length() < 0.9 * tooth && o.Vertical() && std::hypot(o.Middle().x - s.Middle().x,
                                                                          o.Middle().y - s.Middle().y) < 2e-3;
        });
        (crossed ? plus : minus) = along(s.Middle());
      }
      ASSERT_TRUE(plus && minus) << "no signs at the comb";
      for (const double shift : {0.3, -0.2, 0.5}) {
        SCOPED_TRACE(shift);
        // Tool 1 prints `shift` beside where it should along the comb: the pair whose
        // teeth come closest is the one that lines up.
        std::size_t pair = 0;
        for (std::size_t k = 1; k < 15; ++k) {
          const auto gap = [&](std::size_t i) { return std::abs(along(t1[i].a) + shift - along(t0[i].a)); };
          if (gap(k) < gap(pair)) pair = k;
        }
        const double teeth_from_middle = std::abs(static_cast<double>(pair) - 7);
        const bool towards_plus =
            std::abs(along(t0[pair].a) - *plus) < std::abs(along(t0[pair].a) - *minus);
        const double reading = towards_plus ? teeth_from_middle : -teeth_from_middle;
        const double correction = reading * (t.pitch_tool0 - t.pitch_tool1);
        EXPECT_NEAR(correction, shift, (t.pitch_tool0 - t.pitch_tool1) / 2) << "pair " << pair;
      }
    }
  }
}

// Both tools extrude by absolute E. A tool change leaves E wherever the change's purge
// put it, so every tool selection is followed by a reset before the next E, and no move
// retracts more than a path's own 0.8 mm or feeds more than a path needs.
TEST(OffsetTemplateJobTest, EachToolStartsItsExtrusionFromAReset) {
  for (const OffsetTemplate& t : {kTemplate, kTemplate08}) {
    SCOPED_TRACE(t.file_name);
    const std::vector<std::string> lines = Lines(TemplateJob(t));
    // E as the printer holds it: after a change, whatever the purge left (here 33.6,
    // far from 0).
    double e = 0;
    bool changed = false;
    int moves = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l == "T10" || l == "T11") {
        e = 33.6;
        changed = true;
        continue;
      }
      if (l == "G92 E0") {
        e = 0;
        changed = false;
        continue;
      }
      const auto at = l.find(" E");
      if (!l.starts_with("G1") || at == std::string::npos) continue;
      EXPECT_FALSE(changed) << "line " << i << " extrudes before the reset after the tool change: " << l;
      const double to = std::stod(l.substr(at + 2));
      EXPECT_GE(to - e, -0.8 - 1e-9) << "line " << i << ": " << l;
      EXPECT_LE(to - e, 5) << "line " << i << ": " << l;
      e = to;
      ++moves;
    }
    EXPECT_GT(moves, 100);
  }
}

// The template printed every path at 40 mm/s, the speed of a line type it never
// selected, and would have printed at the user's perimeter speed had it selected its
// own. It prints its outline at 20 and its teeth at 15 mm/s, each halved as the first
// layer is, down to the first layer's 10 mm/s.
class OffsetTemplateSpeedTest : public calibration::testing::TemplateSpeedsTest {};

TEST_F(OffsetTemplateSpeedTest, TheTemplatePrintsAtItsOwnSpeeds) {
  for (const OffsetTemplate& t : {kTemplate, kTemplate08}) {
    const auto feedrates = PrintingFeedrates(TemplateJob(t));
    ASSERT_EQ(feedrates.size(), 1u) << t.file_name;
    ASSERT_FALSE(feedrates.at(0).empty()) << t.file_name;
    for (const double f : feedrates.at(0)) ASSERT_DOUBLE_EQ(f, 600) << t.file_name;
  }
}

}  // namespace
}  // namespace varnod::modules::services::calibration::offset_template
