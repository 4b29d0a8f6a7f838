// The pressure-advance calibration driven through its tracker on the recording printer
// (the queue's hand-over recorded at its boundary), with the real material-profiles
// module on a private directory where the chosen value lands, a playback stand-in that
// plays the test job until told it ended, and the real settings store.
#include "server/modules/services/module/procedures/calibration/pressure_advance/pressure_advance.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/material_profiles/module/material_profiles.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/pa_template/pa_calibration_template.h"
#include "server/modules/services/module/procedures/calibration/pressure_advance/corner_picture.h"
#include "server/modules/services/module/procedures/calibration/common/testing/player_stand_in.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"
#include "stb_image.h"

namespace varnod::modules::services::calibration::pressure_advance {
namespace {

namespace fs = std::filesystem;
namespace recording = gcode_handling::recording;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using procedures::testing::WaitFor;
using namespace std::chrono_literals;

const localization::PressureAdvanceCompensation& Text() {
  return localization::GetCurrentLocale()->Services.PressureAdvanceCompensation;
}

int Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

// ---- pure rules ----------------------------------------------------------------------------

TEST(PaProfileNameTest, ValidNames) {
  for (const auto& [name, valid] : std::vector<std::pair<std::string, bool>>{
           {"PLA copy", true}, {"pla", true}, {"Ä (2)", true}, {"a.b", true}, {"", false}, {".", false},
           {"..", false}, {".hidden", false}, {"a/b", false}, {"a\\b", false}, {"/", false}}) {
    EXPECT_EQ(isValidProfileName(name), valid) << name;
  }
}

TEST(PaProfileNameTest, CopyNames) {
  auto entries = [](std::vector<std::string> names) {
    std::vector<fs_rw::DirEntry> out;
    for (auto& n : names) out.push_back(fs_rw::DirEntry{n, "/p/" + n, false, true, false, false, 0});
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"PLA", {}, "PLA (1)"},
           {"PLA", {"PLA", "PLA (1)"}, "PLA (2)"},
           {"PLA (3)", {}, "PLA (4)"},
           {"PLA (3)", {"PLA (4)", "PLA (5)"}, "PLA (6)"},
           {"PLA (x)", {}, "PLA (x) (1)"},  // no number between the brackets
           {"(3)", {}, "(3) (1)"},          // nothing before the bracket
           {" (3)", {}, " (3) (1)"},        // the bracket at the very start
           {"PLA ()", {}, "PLA () (1)"},
           {"PLA (2) ", {}, "PLA (2)  (1)"},
       }) {
    EXPECT_EQ(nextProfileCopyName(c.name, entries(c.existing)), c.want) << c.name;
  }
}

TEST(PaProfileNameTest, BuiltInProfiles) {
  material_profiles::ProfileWithAdditionalData p;
  p.path = "/ro/materials/PLA.json";
  EXPECT_TRUE(isBuiltInMaterialProfile(p, "/ro/"));  // below the read-only base, flag clear
  EXPECT_FALSE(isBuiltInMaterialProfile(p, ""));
  p.path = "/persist/materials/PLA";
  EXPECT_FALSE(isBuiltInMaterialProfile(p, "/ro/"));
  p.profile.Flag = material_profiles::kFlagBuiltIn | material_profiles::kFlagSoluble;
  EXPECT_TRUE(isBuiltInMaterialProfile(p, "/ro/"));
}

TEST(PaCornerPictureTest, ThreeCornersOnTransparent) {
  const std::string& png = CornerPicturePng();
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                            static_cast<int>(png.size()), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, kCornerPictureWidth);
  EXPECT_EQ(h, kCornerPictureHeight);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(px[3], 0);  // the corner of the picture is transparent
  stbi_image_free(px);
}

// ---- the procedure ---------------------------------------------------------------------------

using calibration::testing::PlayerStandIn;

class PaProcedureTest : public commands::testing::StepsTest {
 protected:
  PaProcedureTest() : StepsTest(recording::JetSwitchPrinter(12)) {
    Homed("xyz");
    env::Environment env = files_.env();
    env.Printer = printer_model;
    storage_ = env.Storage;
    storage_.TempPath = files_.dir() + "/tmp/";
    names_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      const common::Json table = {{"gcode-player", player_.Port()},
                                  {"fs-rw", files_.FilesPort()},
                                  {"fs-streamer", streamer_->Port()},
                                  {"material-profiles", profiles_port_.load()},
                                  {"module-resolver", names_port_.load()}};
      res.set_content(table.dump(), "application/json");
    });
    const int port = names_.bind_to_any_port("127.0.0.1");
    names_port_ = port;
    names_serving_ = std::thread([this] { names_.listen_after_bind(); });
    for (int i = 0; i < 10000 && !names_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    steps_resolver_ = modframe::ResolverPort();
    modframe::SetResolverPortForTesting(port);
    module_.Start(0, env);
    EXPECT_TRUE(WaitFor([this] { return module_.StartupDone(); }, 30s));
    profiles_port_ = module_.Port();
    client_.Port = module_.Port();
  }
  ~PaProcedureTest() override {
    modframe::SetResolverPortForTesting(steps_resolver_);
    names_.stop();
    if (names_serving_.joinable()) names_serving_.join();
    std::error_code ec;
    fs::remove_all(files_.env().Storage.ReadOnly, ec);
  }

  // A user profile named `name` from the tool's current one, with `advance`.
  material_profiles::ProfileWithAdditionalData UserProfile(const std::string& name, double advance) {
    auto base = client_.GetToolProfile(0);
    EXPECT_TRUE(base) << base.error().Message();
    material_profiles::Profile p = base->profile;
    p.Flag = 0;
    p.PressureAdvance = advance;
    auto made = client_.CreateProfileByName(name, p);
    EXPECT_TRUE(made) << made.error().Message();
    return *made;
  }

  static bool Titled(const FullForm& f, const std::string& subtitle) { return f.layout.subtitle == subtitle; }
  // Waits for the page with `subtitle` and presses `id` on it.
  FullForm PressOn(ProcedureRun& run, const std::string& subtitle, const std::string& id) {
    FullForm f = run.WaitForm([&](const FullForm& form) { return Titled(form, subtitle); });
    EXPECT_EQ(f.layout.subtitle, subtitle);
    run.Press(f, id);
    return f;
  }
  // From the start page to the running template print, once its page shows the
  // nozzle press enabled (the first status read sets the page again, and a press on the
  // page before would be dropped).
  FullForm ToPrinting(ProcedureRun& run) {
    PressOn(run, Text().StartPrompt.Title, "continue");
    const FullForm profiles = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; });
    EXPECT_EQ(profiles.layout.widget_data, (common::Json{{"tools", {printing_tool_}}, {"speed", true}}));
    run.Press(profiles, "continue");
    return run.WaitForm([](const FullForm& f) {
      return Titled(f, Text().Printing.Title) && ButtonIds(f) == std::vector<std::string>{"cancel", "nozzle_press"};
    });
  }
  // The corner page with corner `n` selected, reached by ">>" from corner 1.
  FullForm ToCorner(ProcedureRun& run, int n) {
    FullForm page = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutTemperatureWithImage; });
    for (int i = 1; i < n; ++i) {
      run.Press(page, "pa_corner_next");
      page = run.NextForm();
    }
    EXPECT_EQ(page.layout.widget_data.value("selected", 0), n);
    return page;
  }
  void Enter(ProcedureRun& run, const FullForm& page, const std::string& text) {
    run.Press(page, "pa_profile_name:" + fs_rw::EncodeBase64(text));
  }
  std::string TemplatePath() const { return storage_.TempPath + "services/" + kTemplateFileName; }

  PlayerStandIn player_;
  material_profiles::MaterialProfiles module_;
  material_profiles::MaterialProfilesApiClient client_;
  std::atomic<int> profiles_port_{0};
  std::atomic<int> names_port_{0};
  env::StorageEnv storage_;
  httplib::Server names_;
  std::thread names_serving_;
  int steps_resolver_ = 0;
  std::uint32_t printing_tool_ = 0;
};

// A user profile gets the value of the chosen corner; the job printed was the test job,
// started with the queue handed over and taken back, the options off meanwhile.
TEST_F(PaProcedureTest, ChosenCornerGoesIntoTheProfile) {
  const auto mine = UserProfile("Mine", 0.02);
  ASSERT_TRUE(client_.SetToolProfile(mine.path, 0));
  ASSERT_TRUE(store.SetHotswapState(true));
  ASSERT_TRUE(store.SetToolhead0InvertedState(false));
  ASSERT_TRUE(store.SetMeridanNozzleType(0, storage::MeridanNozzleType{3}));
  PressureAdvanceCompensation pa(storage_);
  printer->ClearEvents();
  ProcedureRun run(pa, L());

  ToPrinting(run);
  ASSERT_EQ(player_.Starts().size(), 1u);
  const common::Json start = player_.Starts().front();
  EXPECT_EQ(start.value("path", ""), TemplatePath());
  EXPECT_EQ(start.value("disable_postprint_notify", false), true);
  EXPECT_EQ(start.value("disable_end_routinez", true), false);
  EXPECT_FALSE(*store.GetHotswapState());  // off for the template print
  std::ifstream job(TemplatePath());
  const std::string text(std::istreambuf_iterator<char>(job), {});
  EXPECT_NE(text.find(";MERIDAN_SOPLO1_TYPE=3\n;MERIDAN_PERIMETERS_COUNT=1\n;MERIDAN_LAYER_WIDTH=0.44\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\nM2\n"));
  EXPECT_EQ(Mode(TemplatePath()), 0644);

  player_.End();
  ToCorner(run, 1);
  const FullForm seven = ToCorner(run, 7);
  EXPECT_EQ(ButtonIds(seven), (std::vector<std::string>{"cancel", "continue", "pa_corner_prev", "pa_corner_next"}));
  run.Press(seven, "continue");
  const FullForm confirm = run.WaitForm([](const FullForm& f) { return Titled(f, Text().Completion.Title); });
  EXPECT_NE(confirm.layout.description.find(Text().ValueLabel + "0.035\n" + Text().ProfileLabel + "Mine"),
            std::string::npos)
      << confirm.layout.description;
  EXPECT_TRUE(confirm.layout.description.starts_with(Text().Completion.Description + "\n\n"));
  run.Press(confirm, "continue");
  EXPECT_EQ(run.Finish(), "");

  const auto stored = client_.GetProfile(mine.path);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_DOUBLE_EQ(stored->profile.PressureAdvance, 0.035);
  EXPECT_TRUE(*store.GetHotswapState());  // back on
  const auto progress = pa.GetServiceUiTracker()->GetProgress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->current_stage, progress->stages_amount);

  // The queue went to the playback before the start and came back after the print.
  const recording::Events events = printer->Events();
  const auto release = std::find(events.begin(), events.end(), "release");
  ASSERT_NE(release, events.end());
  EXPECT_NE(std::find(release, events.end(), "acquire: services"), events.end());
}

// A built-in profile stays as it is: the value goes into a copy under the entered name
// (blanks cut; invalid and taken names asked again), which both tools then use.
TEST_F(PaProcedureTest, BuiltInProfileIsCopiedToEveryToolUsingIt) {
  const auto builtin = client_.GetToolProfile(0);
  ASSERT_TRUE(builtin) << builtin.error().Message();
  ASSERT_EQ(client_.GetToolProfile(1)->path, builtin->path);
  const double builtin_advance = builtin->profile.PressureAdvance;
  UserProfile(builtin->profile.Name + " (1)", 0.01);
  PressureAdvanceCompensation pa(storage_);
  ProcedureRun run(pa, L());

  ToPrinting(run);
  player_.End();
  FullForm last = ToCorner(run, 20);
  EXPECT_EQ(ButtonIds(last), (std::vector<std::string>{"cancel", "continue", "pa_corner_prev", "!pa_corner_next"}));
  run.Press(last, "pa_corner_next");  // disabled, yet arrived: nothing changes
  last = run.NextForm();
  EXPECT_EQ(last.layout.widget_data.value("selected", 0), 20);
  run.Press(last, "continue");
  const FullForm confirm = run.WaitForm([](const FullForm& f) { return Titled(f, Text().Completion.Title); });
  EXPECT_TRUE(confirm.layout.description.starts_with(Text().CompletionBuiltIn + "\n\n"));
  EXPECT_NE(confirm.layout.description.find(Text().ValueLabel + "0.1\n"), std::string::npos);
  run.Press(confirm, "continue");
  PressOn(run, Text().BuiltInProfileNotify.SubTitle, "1");

  FullForm name = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutInputString; });
  EXPECT_EQ(name.layout.widget_data.value("value", ""), builtin->profile.Name + " (2)");
  EXPECT_EQ(name.layout.widget_data.value("prefix", ""), "pa_profile_name:");
  for (const auto& [entered, error] : std::vector<std::pair<std::string, std::string>>{
           {" .hidden", Text().ErrorInvalidName},
           {"a/b", Text().ErrorInvalidName},
           {"a\\b", Text().ErrorInvalidName},
           {builtin->profile.Name + " (1)", Text().ErrorNameTaken}}) {
    Enter(run, name, entered);
    const FullForm notice = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
    EXPECT_EQ(notice.layout.description, error) << entered;
    run.Press(notice, "0");
    name = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutInputString; });
    const auto trimmed = entered.substr(entered.find_first_not_of(' '));
    EXPECT_EQ(name.layout.widget_data.value("value", ""), trimmed);
  }
  Enter(run, name, "  Fast PLA \t");
  const FullForm done = run.WaitForm([](const FullForm& f) { return Titled(f, Text().CopyDoneSubtitle); });
  EXPECT_EQ(done.layout.description, Text().CopyDoneDescription.find('%') == std::string::npos
                                         ? Text().CopyDoneDescription
                                         : common::Sprintf(Text().CopyDoneDescription, "Fast PLA", "1, 2"));
  run.Press(done, "0");
  EXPECT_EQ(run.Finish(), "");

  const auto t0 = client_.GetToolProfile(0);
  const auto t1 = client_.GetToolProfile(1);
  ASSERT_TRUE(t0 && t1);
  EXPECT_EQ(t0->path, t1->path);
  EXPECT_EQ(fs::path(t0->path).filename(), "Fast PLA");
  EXPECT_DOUBLE_EQ(t0->profile.PressureAdvance, 0.1);
  EXPECT_EQ(t0->profile.Flag & material_profiles::kFlagBuiltIn, 0);
  EXPECT_DOUBLE_EQ(client_.GetProfile(builtin->path)->profile.PressureAdvance, builtin_advance);
}

// Every way out before the value is stored stores nothing; a cancel during the print
// stops the print and shows no corner page.
TEST_F(PaProcedureTest, CancelsStoreNothing) {
  const auto mine = UserProfile("Mine", 0.02);
  ASSERT_TRUE(client_.SetToolProfile(mine.path, 0));
  enum Where { kStartPage, kProfilePage, kDuringPrint, kCornerPage, kConfirmation };
  for (const Where where : {kStartPage, kProfilePage, kDuringPrint, kCornerPage, kConfirmation}) {
    SCOPED_TRACE(static_cast<int>(where));
    ASSERT_TRUE(store.SetHotswapState(true));
    const int starts = static_cast<int>(player_.Starts().size());
    const int cancels = player_.Cancels();
    PressureAdvanceCompensation pa(storage_);
    {
      ProcedureRun run(pa, L());
      if (where == kStartPage) {
        PressOn(run, Text().StartPrompt.Title, "cancel");
      } else if (where == kProfilePage) {
        PressOn(run, Text().StartPrompt.Title, "continue");
        run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "cancel");
      } else {
        const FullForm printing = ToPrinting(run);
        if (where == kDuringPrint) {
          run.Press(printing, "cancel");
        } else {
          player_.End();
          if (where == kCornerPage) {
            run.Press(ToCorner(run, 3), "cancel");
          } else {
            run.Press(ToCorner(run, 3), "continue");
            PressOn(run, Text().Completion.Title, "cancel");
          }
        }
      }
      EXPECT_EQ(run.Finish(), "");
    }
    EXPECT_DOUBLE_EQ(client_.GetProfile(mine.path)->profile.PressureAdvance, 0.02);
    EXPECT_TRUE(*store.GetHotswapState());
    const bool printed = where != kStartPage && where != kProfilePage;
    EXPECT_EQ(static_cast<int>(player_.Starts().size()) - starts, printed ? 1 : 0);
    EXPECT_EQ(player_.Cancels() - cancels, where == kDuringPrint ? 1 : 0);
    if (where == kDuringPrint) {
      EXPECT_NE(pa.GetServiceUiTracker()->GetFullForm().layout.type, LayoutTemperatureWithImage);
    }
  }
}

// The template heats from the tool's profile: a first-layer temperature of 0 °C (or any
// under 60 °C) is refused after the profile page, on the procedure's page naming the
// nozzle, the profile and the temperature, and nothing is printed. The print used to
// start, its wait passed at once and it extruded through a cold nozzle.
TEST_F(PaProcedureTest, AProfileTemperatureTheNozzleCannotWorkAtIsRefusedBeforeThePrint) {
  for (const int first_layer : {0, 59}) {
    SCOPED_TRACE(first_layer);
    auto base = client_.GetToolProfile(0);
    ASSERT_TRUE(base) << base.error().Message();
    material_profiles::Profile p = base->profile;
    p.Flag = 0;
    p.FlExtruderTemp = first_layer;
    auto cold = client_.CreateProfileByName("Cold " + std::to_string(first_layer), p);
    ASSERT_TRUE(cold) << cold.error().Message();
    ASSERT_TRUE(client_.SetToolProfile(cold->path, 0));
    PressureAdvanceCompensation pa(storage_);
    ProcedureRun run(pa, L());
    PressOn(run, Text().StartPrompt.Title, "continue");
    run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "continue");
    const FullForm refusal = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
    EXPECT_EQ(refusal.layout.title, Text().ServiceName);
    EXPECT_NE(refusal.layout.description.find("Сопло 1: в профиле «Cold " + std::to_string(first_layer) +
                                              "» температура первого слоя " + std::to_string(first_layer) + " °C"),
              std::string::npos)
        << refusal.layout.description;
    run.Press(refusal, "finish");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_TRUE(player_.Starts().empty()) << "nothing printed";
  }
}

// The template leaves the advance of its last corner in force, and a print whose profile
// has none (0) sends none: once the template has ended, cancelled or printed, the
// profile's own advance is sent back, 0 included.
TEST_F(PaProcedureTest, TheProfilesAdvanceIsBackAfterTheTemplate) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled during the print" : "printed");
    const auto mine = UserProfile(cancelled ? "None1" : "None2", 0);
    ASSERT_TRUE(client_.SetToolProfile(mine.path, 0));
    PressureAdvanceCompensation pa(storage_);
    ProcedureRun run(pa, L());
    const FullForm printing = ToPrinting(run);
    printer->ClearEvents();
    if (cancelled) {
      run.Press(printing, "cancel");
    } else {
      player_.End();
      run.Press(ToCorner(run, 3), "cancel");
    }
    EXPECT_EQ(run.Finish(), "");
    const recording::Events events = printer->Events();
    const auto back = std::find_if(events.begin(), events.end(), [](const std::string& e) {
      return e.starts_with("line: SET_PRESSURE_ADVANCE ADVANCE=0.000000");
    });
    EXPECT_NE(back, events.end()) << "the template's last advance stays in force";
    EXPECT_LT(std::find(events.begin(), events.end(), "acquire: services"), back) << "sent before the queue was back";
  }
}

// A built-in profile whose copy the user declines stays unchanged and nothing is copied.
TEST_F(PaProcedureTest, DeclinedCopyStoresNothing) {
  const auto before = client_.ListAllMaterials();
  ASSERT_TRUE(before);
  PressureAdvanceCompensation pa(storage_);
  ProcedureRun run(pa, L());
  ToPrinting(run);
  player_.End();
  run.Press(ToCorner(run, 2), "continue");
  PressOn(run, Text().Completion.Title, "continue");
  PressOn(run, Text().BuiltInProfileNotify.SubTitle, "0");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(client_.ListAllMaterials()->size(), before->size());
}

// The text of a language record up to its first conversion.
std::string Lead(const std::string& text) { return text.substr(0, text.find('%')); }

// A store the profile module refuses ends the run with the notice and without the
// completion; the tools keep what they had.
TEST_F(PaProcedureTest, RefusedStoresShowTheirNotice) {
  const auto mine = UserProfile("Mine", 0.02);
  ASSERT_TRUE(client_.SetToolProfile(mine.path, 0));
  {
    PressureAdvanceCompensation pa(storage_);
    ProcedureRun run(pa, L());
    ToPrinting(run);
    player_.End();
    run.Press(ToCorner(run, 4), "continue");
    const FullForm confirm = run.WaitForm([](const FullForm& f) { return Titled(f, Text().Completion.Title); });
    // The profile's file turns into a folder, which the file module cannot write.
    fs::remove(mine.path);
    fs::create_directory(mine.path);
    run.Press(confirm, "continue");
    const FullForm notice = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
    EXPECT_EQ(notice.layout.title, Text().ErrorNotifyTitle);
    EXPECT_TRUE(notice.layout.description.starts_with(Lead(Text().ErrorWriteProfile))) << notice.layout.description;
    run.Press(notice, "0");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_EQ(pa.GetServiceUiTracker()->GetProgress()->current_stage, 4);
    fs::remove(mine.path);
  }

  const auto builtin = client_.GetProfile(client_.GetToolProfile(1)->path);
  ASSERT_TRUE(builtin);
  PressureAdvanceCompensation pa(storage_);
  ASSERT_TRUE(client_.SetToolProfile(builtin->path, 0));
  ProcedureRun run(pa, L());
  ToPrinting(run);
  player_.End();
  run.Press(ToCorner(run, 2), "continue");
  PressOn(run, Text().Completion.Title, "continue");
  PressOn(run, Text().BuiltInProfileNotify.SubTitle, "1");
  const FullForm name = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutInputString; });
  Enter(run, name, std::string(300, 'x'));  // longer than any file name may be
  const FullForm notice = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
  EXPECT_TRUE(notice.layout.description.starts_with(Lead(Text().ErrorCopyProfile))) << notice.layout.description;
  run.Press(notice, "0");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(client_.GetToolProfile(0)->path, builtin->path);
  EXPECT_EQ(client_.GetToolProfile(1)->path, builtin->path);
}

// Status reads that fail for a moment do not end the wait (the corner page would come
// while the print goes on); reads that stay failed end it after the grace.
TEST_F(PaProcedureTest, UnreadableStatusEndsTheWaitOnlyAfterTheGrace) {
  PressureAdvanceCompensation pa(storage_);
  ProcedureRun run(pa, L());
  ToPrinting(run);
  player_.StatusDown(true);
  ASSERT_TRUE(WaitFor([this] { return player_.FailedReads() >= 3; }, 20s));
  player_.StatusDown(false);
  EXPECT_EQ(pa.GetServiceUiTracker()->GetFullForm().layout.subtitle, Text().Printing.Title);
  player_.StatusDown(true);  // for good now
  EXPECT_TRUE(WaitFor([&] { return pa.GetServiceUiTracker()->GetFullForm().layout.type == LayoutTemperatureWithImage; },
                      30s));
  EXPECT_GE(player_.FailedReads(), 10);  // 5 s of reads every 200 ms
  player_.StatusDown(false);
  run.Press(ToCorner(run, 1), "cancel");
  EXPECT_EQ(run.Finish(), "");
}

// With the first head inverted on a two-tool printer, tool 1 prints the job's tool 0:
// its profile is read and its nozzle type sets the line width.
TEST_F(PaProcedureTest, InvertedHeadPrintsWithToolOne) {
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  ASSERT_TRUE(store.SetMeridanNozzleType(0, storage::MeridanNozzleType{3}));
  ASSERT_TRUE(store.SetMeridanNozzleType(1, storage::MeridanNozzleType{4}));
  printing_tool_ = 1;
  PressureAdvanceCompensation pa(storage_);
  ProcedureRun run(pa, L());
  ToPrinting(run);
  std::ifstream job(TemplatePath());
  const std::string text(std::istreambuf_iterator<char>(job), {});
  EXPECT_NE(text.find(";MERIDAN_SOPLO1_TYPE=4\n"), std::string::npos);
  EXPECT_NE(text.find(";MERIDAN_LAYER_WIDTH=0.88\n"), std::string::npos);
  EXPECT_TRUE(*store.GetToolhead0InvertedState());  // kept on for this template
  player_.End();
  run.Press(ToCorner(run, 1), "cancel");
  EXPECT_EQ(run.Finish(), "");
}

// A refused start shows the failure and puts the options back; without the profile
// module nothing is printed at all.
// A print that stopped on a failure was followed by the corner page, as if its corners
// could be judged. It ends on the print failure's notice, and the fan the print ran is
// back as it was before the notice waits.
TEST_F(PaProcedureTest, AFailedPrintEndsOnItsNoticeWithTheFanBack) {
  printer->SetObject("fan", {{"speed", 0}});
  PressureAdvanceCompensation pa(storage_);
  printer->ClearEvents();
  ProcedureRun run(pa, L());
  ToPrinting(run);
  player_.End("nozzle clogged", 500);
  const FullForm notice =
      run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify || f.layout.type == LayoutTemperatureWithImage; });
  EXPECT_EQ(notice.layout.type, LayoutNotify);
  EXPECT_EQ(notice.layout.description, utils::FillText(Text().ErrorPrintFailed, "nozzle clogged"));
  EXPECT_EQ(recording::Matching(printer->Events(), "line: M106"), recording::Events{"line: M106 S0"});
  run.Press(notice, "0");
  EXPECT_EQ(run.Finish(), "");

  // A print cancelled elsewhere (the print screen) was no failure: its corners, as many
  // as were printed, are judged.
  PressureAdvanceCompensation again(storage_);
  ProcedureRun next(again, L());
  ToPrinting(next);
  player_.End("", 1);
  const FullForm corner = next.WaitForm(
      [](const FullForm& f) { return f.layout.type == LayoutNotify || f.layout.type == LayoutTemperatureWithImage; });
  EXPECT_EQ(corner.layout.type, LayoutTemperatureWithImage);
  next.Press(corner, "cancel");
  EXPECT_EQ(next.Finish(), "");
}

TEST_F(PaProcedureTest, FailuresShowTheirNotice) {
  ASSERT_TRUE(store.SetHotswapState(true));
  player_.RefuseStart();
  {
    PressureAdvanceCompensation pa(storage_);
    printer->ClearEvents();
    ProcedureRun run(pa, L());
    PressOn(run, Text().StartPrompt.Title, "continue");
    run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "continue");
    const FullForm notice = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
    EXPECT_EQ(notice.layout.title, Text().ErrorNotifyTitle);
    if (Text().ErrorPrintFailed.find('%') != std::string::npos) {
      EXPECT_NE(notice.layout.description.find("start the template print: "), std::string::npos)
          << notice.layout.description;
    }
    run.Press(notice, "0");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_TRUE(*store.GetHotswapState());
    const recording::Events events = printer->Events();
    const auto release = std::find(events.begin(), events.end(), "release");
    ASSERT_NE(release, events.end());
    EXPECT_NE(std::find(release, events.end(), "acquire: services"), events.end());
  }

  profiles_port_ = 0;
  const std::size_t starts = player_.Starts().size();
  PressureAdvanceCompensation pa(storage_);
  ProcedureRun run(pa, L());
  PressOn(run, Text().StartPrompt.Title, "continue");
  run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "continue");
  const FullForm notice = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
  EXPECT_EQ(notice.layout.description, Text().ErrorNoMaterial.find('%') == std::string::npos
                                           ? Text().ErrorNoMaterial
                                           : common::Sprintf(Text().ErrorNoMaterial, 1));
  run.Press(notice, "0");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(player_.Starts().size(), starts);
}

}  // namespace
}  // namespace varnod::modules::services::calibration::pressure_advance
