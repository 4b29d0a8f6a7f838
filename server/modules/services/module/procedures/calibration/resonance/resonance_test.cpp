// Resonance compensation driven through its tracker on the recording printer (the
// queue's hand-over and the shaper lines recorded at its boundary), a playback stand-in
// that plays the test print until told it ended, and the real settings store.
#include "server/modules/services/module/procedures/calibration/resonance/resonance.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/calibration/resonance/resonance_template.h"
#include "server/modules/services/module/procedures/calibration/common/testing/player_stand_in.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::calibration::resonance {
namespace {

namespace fs = std::filesystem;
namespace recording = gcode_handling::recording;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using procedures::testing::WaitFor;
using namespace std::chrono_literals;

const localization::ResonanceCompensation& Text() {
  return localization::GetCurrentLocale()->Services.ResonanceCompensation;
}

template <typename... Args>
std::string Filled(const std::string& text, const Args&... args) {
  return text.find('%') == std::string::npos ? text : common::Sprintf(text, args...);
}

using calibration::testing::PlayerStandIn;

// The recording printer's queue while the playback keeps it: every take is refused.
class HeldQueue : public zelto_gcode_queue::GCodeQueue {
 public:
  explicit HeldQueue(std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner) : inner_(std::move(inner)) {}
  common::Status AcquireOwnership(std::string_view) override {
    return common::Fail(common::Error("the queue belongs to gcode-player"));
  }
  common::Status ReleaseOwnership() override { return inner_->ReleaseOwnership(); }
  common::Status SendLine(std::string_view line) override { return inner_->SendLine(line); }
  common::Result<common::Json> SendPayload(const common::Json& request) override { return inner_->SendPayload(request); }
  void SetLineNumber(std::uint32_t line) override { inner_->SetLineNumber(line); }
  void Sleep(std::chrono::nanoseconds duration) override { inner_->Sleep(duration); }

 private:
  std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner_;
};

class ResonanceProcedureTest : public commands::testing::StepsTest {
 protected:
  ResonanceProcedureTest() : StepsTest(recording::JetSwitchPrinter(14)) {
    Homed("xyz");
    storage_ = files_.env().Storage;
    storage_.TempPath = files_.dir() + "/tmp/";
    names_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      const common::Json table = {{"gcode-player", player_.Port()},
                                  {"fs-rw", files_.FilesPort()},
                                  {"fs-streamer", streamer_->Port()},
                                  {"module-resolver", names_port_.load()}};
      res.set_content(table.dump(), "application/json");
    });
    const int port = names_.bind_to_any_port("127.0.0.1");
    names_port_ = port;
    names_serving_ = std::thread([this] { names_.listen_after_bind(); });
    for (int i = 0; i < 10000 && !names_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    steps_resolver_ = modframe::ResolverPort();
    modframe::SetResolverPortForTesting(port);
    EXPECT_TRUE(store.SetSpeedModeState(storage::SpeedMode{0}));
    EXPECT_TRUE(store.SetToolhead0InvertedState(false));
  }
  ~ResonanceProcedureTest() override {
    modframe::SetResolverPortForTesting(steps_resolver_);
    names_.stop();
    if (names_serving_.joinable()) names_serving_.join();
  }

  static bool Titled(const FullForm& f, const std::string& subtitle) { return f.layout.subtitle == subtitle; }
  FullForm PressOn(ProcedureRun& run, const std::string& subtitle, const std::string& id) {
    FullForm f = run.WaitForm([&](const FullForm& form) { return Titled(form, subtitle); });
    run.Press(f, id);
    return f;
  }
  // From the start page to the running test print, once its page offers the nozzle
  // press (the first status read sets the page again).
  FullForm ToPrinting(ProcedureRun& run, std::uint32_t tool = 0) {
    PressOn(run, Text().StartPrompt.Title, "continue");
    const FullForm profiles = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; });
    EXPECT_EQ(profiles.layout.widget_data, (common::Json{{"tools", {tool}}, {"speed", true}}));
    run.Press(profiles, "continue");
    return run.WaitForm([](const FullForm& f) {
      return Titled(f, Text().Printing.Title) && ButtonIds(f) == std::vector<std::string>{"cancel", "nozzle_press"};
    });
  }
  // The measurement page of `axis` showing `value`.
  FullForm Measuring(ProcedureRun& run, const std::string& axis, double value) {
    const std::string subtitle = Filled(Text().MeasureAxisTitle, axis);
    return run.WaitForm([&](const FullForm& f) {
      return f.layout.type == LayoutMeasurement && f.layout.subtitle == subtitle &&
             f.layout.widget_data.value("current_adjust", -1.0) == value;
    });
  }
  std::string TemplatePath() const { return storage_.TempPath + "services/" + kTemplateFileName; }
  recording::Events Shaper() { return recording::Matching(printer->Events(), "line: SET_INPUT_SHAPER"); }

  PlayerStandIn player_;
  std::atomic<int> names_port_{0};
  env::StorageEnv storage_;
  httplib::Server names_;
  std::thread names_serving_;
  int steps_resolver_ = 0;
};

// The whole run: the test print with a shaper line per layer, the options and the speed
// mode off and back, the stored shaper re-sent after the print, both measurements (typed
// heights, a height out of range, an answer for the other field), and the apply.
TEST_F(ResonanceProcedureTest, MeasuredHeightsAreStoredAndApplied) {
  ASSERT_TRUE(store.SetHotswapState(true));
  ASSERT_TRUE(store.SetInputShaperType(storage::InputShaperType{3}));
  ASSERT_TRUE(store.SetInputShaperFreqX(45));
  ASSERT_TRUE(store.SetInputShaperFreqY(0));
  ResonanceCompensation rc(storage_);
  printer->ClearEvents();
  ProcedureRun run(rc, L());

  ToPrinting(run);
  ASSERT_EQ(player_.Starts().size(), 1u);
  const common::Json start = player_.Starts().front();
  EXPECT_EQ(start.value("path", ""), TemplatePath());
  EXPECT_EQ(start.value("disable_postprint_notify", false), true);
  EXPECT_EQ(start.value("disable_min_layer_time", false), true);
  EXPECT_EQ(start.value("disable_end_routinez", true), false);
  EXPECT_FALSE(*store.GetHotswapState());
  EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{2});
  std::ifstream file(TemplatePath());
  const std::string job(std::istreambuf_iterator<char>(file), {});
  EXPECT_EQ(job, prepareResonanceTemplate(ResonanceTemplate(), 2)->job);  // type 14 prints with "mzv"
  EXPECT_EQ(Shaper(), recording::Events{});

  player_.End();
  // The stored shaper (the template set its own per layer) goes back once the queue is.
  FullForm x = Measuring(run, "X", 25.2);  // 45 Hz: the middle layer
  const recording::Events after = printer->Events();
  const auto back = std::find(after.begin(), after.end(), "acquire: services");
  ASSERT_NE(back, after.end());
  EXPECT_NE(std::find(back, after.end(),
                      "line: SET_INPUT_SHAPER SHAPER_FREQ_X=45.000000 SHAPER_FREQ_Y=0.000000 SHAPER_TYPE_X=zvd "
                      "SHAPER_TYPE_Y=zvd"),
            after.end());
  EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{0});
  EXPECT_TRUE(*store.GetHotswapState());

  EXPECT_EQ(ButtonIds(x), (std::vector<std::string>{"cancel", "continue", "resonance_input", "resonance_instruction"}));
  const common::Json& data = x.layout.widget_data;
  EXPECT_EQ(x.layout.title, Text().ServiceName);
  EXPECT_EQ(data.value("image", ""), fs_rw::EncodeBase64(InstructionPictureX()));
  EXPECT_EQ(data.value("field_id", ""), "resonance_height_x");
  EXPECT_EQ(data.value("unit", ""), Text().HeightUnit);
  EXPECT_EQ(data.value("slot", -1), 0);
  EXPECT_EQ(data["instruction"], (common::Json{{"title", Text().InstructionTitle},
                                               {"subtitle", Text().ServiceName},
                                               {"description", Text().InstructionDescription}}));

  run.Press(x, "input_field:resonance_height_x:10.1");
  x = Measuring(run, "X", 10.1);
  run.Press(x, "input_field:resonance_height_x:50.5");
  const FullForm range = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
  EXPECT_EQ(range.layout.description, Filled(Text().ErrorHeightRange, 0.2, 50.0));
  run.Press(range, "0");
  x = Measuring(run, "X", 10.1);  // the value before the refused one
  run.Press(x, "input_field:resonance_height_y:3");  // another field's answer: ignored
  run.Press(x, "continue");  // the page was not set anew, so this press counts

  FullForm y = Measuring(run, "Y", 25.2);  // no frequency stored: the middle layer
  EXPECT_EQ(y.layout.widget_data.value("image", ""), fs_rw::EncodeBase64(InstructionPictureY()));
  run.Press(y, "input_field:resonance_height_y:30");
  y = Measuring(run, "Y", 30);
  run.Press(y, "continue");

  const FullForm done = run.WaitForm([](const FullForm& f) { return Titled(f, Text().Completion.Title); });
  EXPECT_EQ(done.layout.description, Text().Completion.Description + "\n\n" + Text().ValueLabel + "X=29.8 " +
                                         Text().FrequencyUnit + ", Y=49.9 " + Text().FrequencyUnit + "\n" +
                                         Text().TypeLabel + "MZV");
  EXPECT_EQ(ButtonIds(done), (std::vector<std::string>{"cancel", "continue"}));
  printer->ClearEvents();
  run.Press(done, "continue");
  EXPECT_EQ(run.Finish(), "");

  EXPECT_DOUBLE_EQ(*store.GetInputShaperFreqX(), 29.8);  // 10.1 mm: layer 49, 29.84 Hz
  EXPECT_DOUBLE_EQ(*store.GetInputShaperFreqY(), 49.9);  // 30 mm: layer 149, 49.92 Hz
  EXPECT_EQ(*store.GetInputShaperType(), storage::InputShaperType{2});
  EXPECT_EQ(Shaper(), recording::Events{"line: SET_INPUT_SHAPER SHAPER_FREQ_X=29.800000 SHAPER_FREQ_Y=49.900000 "
                                        "SHAPER_TYPE_X=mzv SHAPER_TYPE_Y=mzv"});
  const auto progress = rc.GetServiceUiTracker()->GetProgress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->current_stage, progress->stages_amount);
}

// The speed mode is fast during the test print and comes back after it; a store without
// the key counts as mode 1 (it used to end the run on the print's error page).
TEST_F(ResonanceProcedureTest, SpeedModeDuringTheTestPrint) {
  struct Case {
    std::optional<int> before;  // nothing: no key
    int after;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {2, 2}, {std::nullopt, 1}, {1, 1}}) {
    SCOPED_TRACE(c.before ? *c.before : -1);
    if (c.before) {
      ASSERT_TRUE(store.SetSpeedModeState(storage::SpeedMode{static_cast<std::uint8_t>(*c.before)}));
    } else {
      storage::Dump dump = store.GetDump();
      dump.erase("speedmode");
      ASSERT_TRUE(store.ResetDatabase(dump));
      ASSERT_FALSE(store.GetSpeedModeState());
    }
    ResonanceCompensation rc(storage_);
    ProcedureRun run(rc, L());
    ToPrinting(run);
    EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{2});
    player_.End();
    run.Press(Measuring(run, "X", 25.2), "cancel");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_EQ(store.GetSpeedModeState().value(), storage::SpeedMode{static_cast<std::uint8_t>(c.after)});
  }
}

// A server that stops during the test print finds the speed mode it changed in the
// journal of switched-off options beside them, and its next start puts both back.
TEST_F(ResonanceProcedureTest, ARestartDuringTheTestPrintPutsTheSpeedModeBack) {
  ASSERT_TRUE(store.SetHotswapState(true));
  ResonanceCompensation rc(storage_);
  ProcedureRun run(rc, L());
  ToPrinting(run);
  ASSERT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{2});
  ASSERT_FALSE(*store.GetHotswapState());
  // What the next start does with the journal the print left.
  ASSERT_TRUE(template_settings::RestoreAfterRestart(store, storage_.PersistantPath));
  EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{0});
  EXPECT_TRUE(*store.GetHotswapState());
  EXPECT_FALSE(fs::exists(template_settings::JournalPath(storage_.PersistantPath)));
  player_.End();
  run.Press(Measuring(run, "X", 25.2), "cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{0});
}

// An unreadable speed mode and a refused start end on the print's error page with the
// options back on and the queue taken back; nothing was sent to the playback that
// could still run.
TEST_F(ResonanceProcedureTest, FailedStartsShowTheirError) {
  for (const bool refused_start : {false, true}) {
    SCOPED_TRACE(refused_start);
    ASSERT_TRUE(store.SetHotswapState(true));
    storage::Dump dump = store.GetDump();
    dump["speedmode"] = refused_start ? common::Json(0) : common::Json("fast");
    store.LoadFromDump(dump);
    if (refused_start) player_.RefuseStart();
    const std::size_t starts = player_.Starts().size();
    ResonanceCompensation rc(storage_);
    printer->ClearEvents();
    ProcedureRun run(rc, L());
    PressOn(run, Text().StartPrompt.Title, "continue");
    run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "continue");
    const FullForm notice = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
    EXPECT_EQ(notice.layout.title, Text().ErrorNotifyTitle);
    const std::string why = refused_start ? "start the template print: " : "read the speed mode: ";
    if (Text().ErrorPrintFailed.find('%') != std::string::npos) {
      EXPECT_NE(notice.layout.description.find(why), std::string::npos) << notice.layout.description;
    }
    run.Press(notice, "0");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_TRUE(*store.GetHotswapState());
    EXPECT_EQ(player_.Starts().size() - starts, refused_start ? 1u : 0u);
    const recording::Events events = printer->Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "acquire: services"), events.end());
    if (refused_start) {
      EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{0});
    }
  }
}

// Every way out before the apply stores nothing; a cancel during the print stops it,
// puts everything back, re-sends the stored shaper and shows no error page although the
// playback reports one. So does a cancel of the print on the print screen (the playback
// ends it with code 1, or 3 while the job was still being prepared): a cancel is no
// failed print ("the print ended with code 1" used to be shown as one).
// The test print heats from the printing tool's profile: a printing temperature of 0 °C
// is refused after the profile page, on the procedure's page naming the nozzle, the
// profile and the temperature, and nothing is printed.
TEST_F(ResonanceProcedureTest, AProfileTemperatureTheNozzleCannotWorkAtIsRefusedBeforeThePrint) {
  ChangeMaterial(0, [](auto& p) { p.ExtruderTemp = 0; });
  ResonanceCompensation rc(storage_);
  ProcedureRun run(rc, L());
  PressOn(run, Text().StartPrompt.Title, "continue");
  run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "continue");
  const FullForm refusal = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
  EXPECT_EQ(refusal.layout.title, Text().ServiceName);
  EXPECT_EQ(refusal.layout.description,
            "Сопло 1: в профиле «PETG» температура печати 0 °C. Задайте её в профиле и запустите процедуру снова.");
  run.Press(refusal, "finish");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(player_.Starts().empty());
}

TEST_F(ResonanceProcedureTest, CancelsStoreNothing) {
  enum Where { kStartPage, kProfilePage, kDuringPrint, kPrintScreen, kPrintScreenBeforePrint, kXPage, kYPage,
               kCompletion };
  for (const Where where : {kStartPage, kProfilePage, kDuringPrint, kPrintScreen, kPrintScreenBeforePrint, kXPage,
                            kYPage, kCompletion}) {
    SCOPED_TRACE(static_cast<int>(where));
    ASSERT_TRUE(store.SetHotswapState(true));
    const int cancels = player_.Cancels();
    ResonanceCompensation rc(storage_);
    printer->ClearEvents();
    {
      ProcedureRun run(rc, L());
      if (where == kStartPage) {
        PressOn(run, Text().StartPrompt.Title, "cancel");
      } else if (where == kProfilePage) {
        PressOn(run, Text().StartPrompt.Title, "continue");
        run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "cancel");
      } else {
        const FullForm printing = ToPrinting(run);
        if (where == kDuringPrint) {
          run.Press(printing, "cancel");
        } else if (where == kPrintScreen || where == kPrintScreenBeforePrint) {
          player_.End("", where == kPrintScreen ? 1 : 3);
        } else {
          player_.End();
          const FullForm x = Measuring(run, "X", 25.2);
          if (where == kXPage) {
            run.Press(x, "cancel");
          } else {
            run.Press(x, "continue");
            const FullForm y = Measuring(run, "Y", 25.2);
            if (where == kYPage) {
              run.Press(y, "cancel");
            } else {
              run.Press(y, "continue");
              PressOn(run, Text().Completion.Title, "cancel");
            }
          }
        }
      }
      EXPECT_EQ(run.Finish(), "");
    }
    EXPECT_FALSE(store.GetInputShaperType());  // never stored
    EXPECT_TRUE(*store.GetHotswapState());
    EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{0});
    EXPECT_EQ(player_.Cancels() - cancels, where == kDuringPrint ? 1 : 0);
    const bool printed = where != kStartPage && where != kProfilePage;
    EXPECT_EQ(Shaper(), printed ? recording::Events{"line: SET_INPUT_SHAPER SHAPER_FREQ_X=0 SHAPER_FREQ_Y=0"}
                                : recording::Events{});
    if (where == kDuringPrint || where == kPrintScreen || where == kPrintScreenBeforePrint) {
      EXPECT_NE(rc.GetServiceUiTracker()->GetFullForm().layout.type, LayoutNotify);
      EXPECT_NE(rc.GetServiceUiTracker()->GetFullForm().layout.type, LayoutMeasurement);
    }
  }
}

// A print that stopped on a failure of its own reports no last error, only its exit
// code (a start routine that could not home ends with 500): the run shows the print's
// error page with that code and never asks for heights of a print that was not made.
TEST_F(ResonanceProcedureTest, APrintThatStoppedWithAnExitCodeIsAFailedPrint) {
  ASSERT_TRUE(store.SetHotswapState(true));
  ResonanceCompensation rc(storage_);
  ProcedureRun run(rc, L());
  ToPrinting(run);
  player_.End("", 500);
  const FullForm notice = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
  EXPECT_EQ(notice.layout.description, Filled(Text().ErrorPrintFailed, "the print ended with code 500"));
  EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{0});
  EXPECT_TRUE(*store.GetHotswapState());
  run.Press(notice, "0");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_FALSE(store.GetInputShaperFreqX()) << "nothing measured, nothing stored";
}

// A print that ends with an error shows it after everything is back; a shaper the motion
// host refuses at the apply leaves the values stored and the run not completed. With the
// first head inverted on two tools, tool 1 is the one offered and the inversion stays.
TEST_F(ResonanceProcedureTest, PrintErrorAndRefusedApply) {
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  {
    printer->SetObject("fan", {{"speed", 0}});
    ResonanceCompensation rc(storage_);
    printer->ClearEvents();
    ProcedureRun run(rc, L());
    ToPrinting(run, 1);
    EXPECT_TRUE(*store.GetToolhead0InvertedState());
    player_.End("nozzle clogged");
    const FullForm notice = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
    EXPECT_EQ(notice.layout.description, Filled(Text().ErrorPrintFailed, "nozzle clogged"));
    EXPECT_EQ(Shaper(), recording::Events{"line: SET_INPUT_SHAPER SHAPER_FREQ_X=0 SHAPER_FREQ_Y=0"});
    // The fan that the failed print left running is off again before the notice waits.
    EXPECT_EQ(recording::Matching(printer->Events(), "line: M106"), recording::Events{"line: M106 S0"});
    run.Press(notice, "0");
    EXPECT_EQ(run.Finish(), "");
  }

  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("SET_INPUT_SHAPER SHAPER_FREQ_X=20")) return common::Error("shaper refused");
    return std::nullopt;
  });
  ResonanceCompensation rc(storage_);
  ProcedureRun run(rc, L());
  ToPrinting(run, 1);
  player_.End();
  const FullForm x = Measuring(run, "X", 25.2);
  run.Press(x, "input_field:resonance_height_x:0.2");
  run.Press(Measuring(run, "X", 0.2), "continue");
  run.Press(Measuring(run, "Y", 25.2), "continue");
  PressOn(run, Text().Completion.Title, "continue");
  const FullForm notice = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
  EXPECT_EQ(notice.layout.description, Filled(Text().ErrorApply, "shaper refused"));
  run.Press(notice, "0");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_DOUBLE_EQ(*store.GetInputShaperFreqX(), 20);
  EXPECT_DOUBLE_EQ(*store.GetInputShaperFreqY(), 45.1);  // 25.2 mm: layer 125, 45.10 Hz
  EXPECT_EQ(*store.GetInputShaperType(), storage::InputShaperType{2});
  const auto progress = rc.GetServiceUiTracker()->GetProgress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->current_stage, 5);
}

// A playback whose status stays unreadable ends the wait after the grace with the read
// error as the print's error; when it also keeps the queue, the queue page ends the run
// and the shaper is not sent into a queue that is not ours.
TEST_F(ResonanceProcedureTest, UnreadableStatusAndAKeptQueue) {
  for (const bool queue_kept : {false, true}) {
    SCOPED_TRACE(queue_kept);
    const auto own = L()->Lib()->GCodeQueue;
    ResonanceCompensation rc(storage_);
    {
      ProcedureRun run(rc, L());
      ToPrinting(run);
      if (queue_kept) L()->Lib()->GCodeQueue = std::make_shared<HeldQueue>(own);
      printer->ClearEvents();
      player_.StatusDown(true);
      // 5 s of failed reads, then (queue kept) 5 s of refused takes.
      ASSERT_TRUE(WaitFor([&] { return rc.GetServiceUiTracker()->GetFullForm().layout.type == LayoutNotify; }, 40s));
      const FullForm notice = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
      player_.StatusDown(false);
      const std::string& text = queue_kept ? Text().ErrorQueue : Text().ErrorPrintFailed;
      EXPECT_TRUE(notice.layout.description.starts_with(text.substr(0, text.find('%')))) << notice.layout.description;
      if (text.find('%') != std::string::npos) {
        const std::string why = queue_kept ? "take the gcode queue back" : "read the template print status";
        EXPECT_NE(notice.layout.description.find(why), std::string::npos) << notice.layout.description;
      }
      EXPECT_EQ(Shaper(), queue_kept ? recording::Events{}
                                     : recording::Events{"line: SET_INPUT_SHAPER SHAPER_FREQ_X=0 SHAPER_FREQ_Y=0"});
      EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{0});  // back before the queue
      run.Press(notice, "0");
      EXPECT_EQ(run.Finish(), "");
    }
    L()->Lib()->GCodeQueue = own;
    player_.End();
  }
}

// A test print that cannot be prepared ends on the template error page before anything
// is switched off or printed.
TEST_F(ResonanceProcedureTest, UnusableTemplateShowsItsError) {
  ASSERT_TRUE(store.SetHotswapState(true));
  ResonanceCompensation rc(storage_, ";LAYER_COUNT:1\r\nM532 L0 Z0.2 R0.2\r\nM2\r\n");
  ProcedureRun run(rc, L());
  PressOn(run, Text().StartPrompt.Title, "continue");
  run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "continue");
  const FullForm notice = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
  EXPECT_EQ(notice.layout.description,
            Filled(Text().ErrorTemplate, "the template does not contain the layer count"));
  run.Press(notice, "0");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(player_.Starts().empty());
  EXPECT_TRUE(*store.GetHotswapState());
  EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{0});
}

}  // namespace
}  // namespace varnod::modules::services::calibration::resonance
