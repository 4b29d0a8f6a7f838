// The automatic nozzle alignment: the edge search walked over a modelled surface of
// printed towers, and the whole procedure driven through its tracker on the recording
// printer, whose probe reads that surface under the head, with a playback stand-in
// that prints the template until told it ended and the real settings store.
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/auto_nozzle_offset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/tool_offsets.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/testing/offset_fixture.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/testing/raising_queue.h"
#include "server/modules/services/module/procedures/calibration/template_settings/template_settings.h"

namespace varnod::modules::services::calibration::auto_nozzle_offset {
namespace {

namespace recording = gcode_handling::recording;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using namespace std::chrono_literals;

constexpr double kTowerTop = 2.0;
constexpr double kHalfTower = 4.0;

// Square towers 8 wide standing 2 mm on a flat bed, as printed by each nozzle.
struct Surface {
  std::vector<Point2D> towers;
  double HeightAt(Point2D p) const {
    for (const Point2D& c : towers) {
      if (std::abs(p.X - c.X) <= kHalfTower && std::abs(p.Y - c.Y) <= kHalfTower) return kTowerTop;
    }
    return 0;
  }
};

// The edge search's printer: the head moves at once, the probe (at the head plus the
// pin's centre) reads the surface; a reading can be made to fail and a cancel pressed
// at a given check.
class ModelProbe final : public EdgeProbe {
 public:
  ModelProbe(Surface surface, Point2D pin_centre) : surface_(std::move(surface)), pin_(pin_centre) {}
  common::Status MoveXY(Point2D to) override {
    head_ = to;
    return common::Ok();
  }
  common::Status MoveZ(double) override { return common::Ok(); }
  common::Result<double> ProbeHere() override {
    ++probes;
    if (fail_probe && probes == *fail_probe) return common::Fail(common::Error(kProbeReadingFailed, "no reading"));
    return surface_.HeightAt(head_.Add(pin_));
  }
  bool CancelPressed() override { return cancel_at && ++checks_ >= *cancel_at; }

  int probes = 0;
  std::optional<int> fail_probe;
  std::optional<int> cancel_at;

 private:
  Surface surface_;
  Point2D pin_;
  Point2D head_;
  int checks_ = 0;
};

const hwdata::PinkyProperties kPin{{4.17, 10.3}, {3, 2, 1}};

// Each tower's right and front edge, relative to its target, is found within the
// bisection's stop distance; a side of 8 mm takes 2 trigger probes and 14 halvings.
TEST(AutoNozzleEdgeSearch, FindsTowerEdgesWithinTheStopDistance) {
  for (const Point2D shift : {Point2D{0, 0}, Point2D{0.3, -0.2}, Point2D{-1.1, 0.7}, Point2D{2.5, 1.9}}) {
    ModelProbe probe({{kTowerTool1.Add(shift)}}, kPin.Center);
    const auto edges = measureTower(probe, kPin, kTowerTool1);
    ASSERT_TRUE(edges) << edges.error().Message();
    EXPECT_NEAR(edges->X, kHalfTower + shift.X - kPin.Center.X, kBisectionStop) << shift.ToString();
    EXPECT_NEAR(edges->Y, -kHalfTower + shift.Y - kPin.Center.Y, kBisectionStop) << shift.ToString();
    EXPECT_EQ(probe.probes, 2 * (2 + 14));
  }
}

// A reading that fails ends the search at once with that error, whether it was one of
// the trigger probes or a halving (it used to count as a height of 0, or as made-up
// trigger heights, and the search went on to a wrong edge).
TEST(AutoNozzleEdgeSearch, FailedReadingEndsTheSearch) {
  for (const int failing : {1, 2, 3, 9, 16, 17, 30}) {
    ModelProbe probe({{kTowerTool0}}, kPin.Center);
    probe.fail_probe = failing;
    const auto edges = measureTower(probe, kPin, kTowerTool0);
    ASSERT_FALSE(edges) << "probe " << failing;
    EXPECT_TRUE(edges.error().Is(kProbeReadingFailed)) << edges.error().Message();
    EXPECT_EQ(probe.probes, failing);
  }
}

TEST(AutoNozzleEdgeSearch, EndHigherThanStartIsRefused) {
  ModelProbe probe({{kTowerTool0}}, kPin.Center);
  // From off the tower towards it: the end point reads higher.
  const Point2D off = kTowerTool0.Sub(kPin.Center).Add({0, -6});
  const auto edge = measureSide(probe, off, off.Add({0, 4}));
  ASSERT_FALSE(edge);
  EXPECT_TRUE(edge.error().Is(kIncorrectTrigger));
  EXPECT_EQ(edge.error().Message().rfind("Incorrect trigger value", 0), 0u) << edge.error().Message();
}

TEST(AutoNozzleEdgeSearch, CancelEndsTheSearch) {
  for (const int at : {1, 3, 6, 20}) {
    ModelProbe probe({{kTowerTool0}}, kPin.Center);
    probe.cancel_at = at;
    const auto edges = measureTower(probe, kPin, kTowerTool0);
    ASSERT_FALSE(edges);
    EXPECT_TRUE(edges.error().Is(kMeasurementCancelled));
    EXPECT_EQ(edges.error().Message(), "automatic nozzle calibration cancelled");
  }
}

// ---- the whole procedure -----------------------------------------------------------

const localization::AutomaticNozzleCalibration& Text() {
  return localization::GetCurrentLocale()->Services.AutomaticNozzleCalibration;
}

// The recording printer's state reads with the probe's height taken from the surface
// under the probe: the head is where the last travel line sent it.
class SurfaceProbe final : public gcode_handling::services::HwInteractionApiClient {
 public:
  SurfaceProbe(std::shared_ptr<gcode_handling::services::HwInteractionApiClient> inner, Surface surface,
               Point2D pin_centre, std::string section)
      : inner_(std::move(inner)), surface_(std::move(surface)), pin_(pin_centre), section_(std::move(section)) {}

  // Fed with every event of the recording printer.
  void Saw(const std::string& event) {
    std::lock_guard lock(mu_);
    double x = 0, y = 0;
    if (std::sscanf(event.c_str(), "line: G0 X%lf Y%lf", &x, &y) == 2) head_ = {x, y};
    if (event.rfind("line: PROBE ", 0) == 0) ++probes_;
  }
  common::Result<gcode_handling::services::HeatersData> GetHeatersState() override { return inner_->GetHeatersState(); }
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override {
    auto objects = TRY(inner_->GetObjects(names));
    std::lock_guard lock(mu_);
    if (fail_from_ && probes_ >= *fail_from_) return common::Fail(common::Error("status unreadable"));
    if (std::find(names.begin(), names.end(), section_) != names.end() && objects.contains("status")) {
      objects["status"][section_]["last_z_result"] = surface_.HeightAt(head_.Add(pin_));
    }
    return objects;
  }
  // Every read from the `probe`-th probe line on fails.
  void FailFrom(int probe) {
    std::lock_guard lock(mu_);
    fail_from_ = probe;
  }
  int Probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  std::shared_ptr<gcode_handling::services::HwInteractionApiClient> inner_;
  Surface surface_;
  Point2D pin_;
  std::string section_;
  std::mutex mu_;
  Point2D head_;
  int probes_ = 0;
  std::optional<int> fail_from_;
};

class AutoNozzleProcedureTest : public calibration::testing::OffsetProcedureTest {
 protected:
  // The printer with a probe over `surface`.
  void OverSurface(Surface surface) {
    const hwdata::Toolhead& head = *printer_model.Toolheads.front();
    const auto& pin = dynamic_cast<const hwdata::ToolheadWithCalibrationPinky&>(head);
    WithState(State(), [this](const std::string& e) {
      if (auto s = surface_.lock()) s->Saw(e);
      if (saw) saw(e);
    });
    surface_probe_ = std::make_shared<SurfaceProbe>(lib->HWInteractionAPI, std::move(surface),
                                                    pin.GetPinkyProps().Center,
                                                    head.GetZHomingMethod()->GetSectionName());
    surface_ = surface_probe_;
    lib->HWInteractionAPI = surface_probe_;
    Homed("xyz");
    ChamberFans();
  }

  static FullForm Titled(ProcedureRun& run, const std::string& subtitle) { return Subtitled(run, subtitle); }
  // From the start page to the running template print.
  void ToPrinting(ProcedureRun& run) {
    const std::size_t starts = player_.Starts().size();
    run.Press(Titled(run, Text().StartPrompt.Title), "continue");
    const FullForm profiles = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; });
    EXPECT_EQ(profiles.layout.widget_data, (common::Json{{"tools", {0, 1}}, {"speed", true}}));
    run.Press(profiles, "continue");
    Titled(run, Text().PrintingPleaseWait.Title);
    AwaitStart(starts);
  }
  // What the template leaves raised when it ends: it prints without its end routine.
  void PrintedHot() {
    printer->SetHeater("tool_0", {230, 230});
    printer->SetHeater("tool_1", {230, 230});
    printer->SetHeater("heater_bed", {60, 60});
  }
  // Every heater's target is back at 0, the part fan was switched off and the chamber's
  // fans were put back as they were before the run.
  void ExpectNothingRaised(const std::string& when) {
    for (const char* heater : {"tool_0", "tool_1", "heater_bed"}) {
      EXPECT_EQ(printer->Heater(heater).Target, 0) << heater << " " << when;
    }
    const auto events = printer->Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "line: M106 S0"), events.end()) << "the fan " << when;
    EXPECT_TRUE(ChamberFansPutBack()) << "the chamber's fans " << when;
  }

  std::shared_ptr<SurfaceProbe> surface_probe_;
  std::weak_ptr<SurfaceProbe> surface_;
  // Also told every event of the printer, on the run's task as it happens.
  std::function<void(const std::string&)> saw;
};

// Tool 1's tower printed beside where tool 0's offset puts it: the difference found by
// probing is offered (as suspicious beyond 2 mm) and, once applied, stored as tool 1's
// offset, the one the next print reads. During the print the offset is (0, 0).
TEST_F(AutoNozzleProcedureTest, MeasuredOffsetIsOfferedAndStored) {
  struct Case {
    Point2D shift;
    const localization::HintOrExplanation& prompt;
  };
  for (const Case& c : {Case{{0.12, -0.08}, Text().FinishPrompt}, Case{{2.5, 0.3}, Text().ImplausibleOffsetPrompt}}) {
    OverSurface({{kTowerTool0, kTowerTool1.Add(c.shift)}});
    ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.4, -0.3));
    AutoNozzleCalibration anc(storage_);
    const std::size_t starts = player_.Starts().size();
    ProcedureRun run(anc, L());
    ToPrinting(run);
    EXPECT_EQ(Offset(), (std::pair<double, double>{0, 0}));
    ASSERT_EQ(player_.Starts().size(), starts + 1);
    EXPECT_EQ(player_.Starts().back().value("path", ""), storage_.TempPath + "services/" + kTemplateFileName);
    EXPECT_EQ(player_.Starts().back().value("disable_end_routinez", false), true);
    player_.End();

    const FullForm result = Titled(run, c.prompt.Title);
    EXPECT_EQ(ButtonIds(result), (std::vector<std::string>{"cancel", "continue"}));
    EXPECT_EQ(surface_probe_->Probes(), 4 * 16);
    run.Press(result, "continue");
    EXPECT_EQ(run.Finish(), "");
    // Where tool 1 prints now: the printer adds the stored offset to tool 1's
    // positions, on top of the tool's built-in offset that also held for the template,
    // and the nozzle lands `shift` beside where the positions put it. It must land where
    // tool 0 does, on both axes.
    const geometry::Point3D applied = gcode_handling::GetOffsetForTool(store, printer_model, 1);
    const Point2D built_in = printer_model.GetAllTools()[1]->GetDefaultOffset();
    const Point2D landed = kTowerTool1.Add(c.shift).Add({applied.X - built_in.X, applied.Y - built_in.Y});
    EXPECT_NEAR(landed.X, kTowerTool1.X, 2 * kBisectionStop) << c.shift.ToString();
    EXPECT_NEAR(landed.Y, kTowerTool1.Y, 2 * kBisectionStop) << c.shift.ToString();
  }
}

// "Отменить" pressed during the last probe of the measurement, after the run's last look
// at the answers, and then "Применить" on the result page while the end-of-job moves and
// the tool change still run: the offset applied is stored. The earlier press used to
// win, the result taken as cancelled and the old offset kept.
TEST_F(AutoNozzleProcedureTest, ApplyAfterACancelDuringTheLastProbeStoresTheOffset) {
  const Point2D shift{0.12, -0.08};
  OverSurface({{kTowerTool0, kTowerTool1.Add(shift)}});
  ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.4, -0.3));
  AutoNozzleCalibration anc(storage_);
  int probes = 0;
  bool applied = false;
  saw = [&](const std::string& e) {
    const auto tracker = anc.GetServiceUiTracker();
    if (e.starts_with("line: PROBE ") && ++probes == 4 * 16) tracker->SendInteraction("cancel", tracker->GetUpdateID());
    if (!applied && tracker->GetCurrentLayout().subtitle == Text().FinishPrompt.Title) {
      applied = true;
      tracker->SendInteraction("continue", tracker->GetUpdateID());
    }
  };
  ProcedureRun run(anc, L());
  ToPrinting(run);
  player_.End();
  EXPECT_EQ(run.Finish(), "");
  saw = nullptr;
  EXPECT_EQ(probes, 4 * 16);
  EXPECT_TRUE(applied) << "no result page";
  const auto [x, y] = Offset();
  EXPECT_NEAR(x, -shift.X, 2 * kBisectionStop);
  EXPECT_NEAR(y, -shift.Y, 2 * kBisectionStop);
}

// "cancel" on the result page leaves the offset stored before the run, although (0, 0)
// was stored for the print.
TEST_F(AutoNozzleProcedureTest, CancelOnTheResultKeepsTheOldOffset) {
  OverSurface({{kTowerTool0, kTowerTool1.Add({0.2, 0.2})}});
  ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.4, -0.3));
  AutoNozzleCalibration anc(storage_);
  ProcedureRun run(anc, L());
  ToPrinting(run);
  player_.End();
  run.Press(Titled(run, Text().FinishPrompt.Title), "cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
}

// A probe reading that fails during the measurement ends it on an error page that
// names the reading, with the heaters and the fans as before the run; no result is
// offered, the old offset comes back and the run fails with the reading's error, so it
// is recorded (it used to end as quietly as a cancel).
TEST_F(AutoNozzleProcedureTest, FailedReadingEndsOnTheErrorPageAndFailsTheRun) {
  for (const int failing : {1, 5, 20}) {
    OverSurface({{kTowerTool0, kTowerTool1}});
    surface_probe_->FailFrom(failing);
    ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.4, -0.3));
    AutoNozzleCalibration anc(storage_);
    ProcedureRun run(anc, L());
    ToPrinting(run);
    PrintedHot();
    player_.End();
    const FullForm error = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
    EXPECT_NE(error.layout.description.find("probe reading failed"), std::string::npos) << error.layout.description;
    EXPECT_EQ(surface_probe_->Probes(), failing);
    // The page waits for the user with nothing left hot.
    ExpectNothingRaised("while the error page waits");
    run.Press(error, "finish");
    EXPECT_EQ(run.Finish(), error.layout.description);
    EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
  }
}

// "cancel" while the template prints stops the print; nothing is probed, the old
// offset comes back and the heaters and the fans the print raised are as before.
TEST_F(AutoNozzleProcedureTest, CancelDuringThePrintStopsIt) {
  OverSurface({{kTowerTool0, kTowerTool1}});
  ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.4, -0.3));
  AutoNozzleCalibration anc(storage_);
  ProcedureRun run(anc, L());
  ToPrinting(run);
  PrintedHot();
  EXPECT_EQ(run.PressUntilDone("cancel"), "");
  EXPECT_GE(player_.Cancels(), 1);
  EXPECT_EQ(surface_probe_->Probes(), 0);
  EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
  ExpectNothingRaised("after the cancel");
}

// What each sync of a journal's removal found: whether the journal was still there,
// and the offset the store held.
struct RemovalSync {
  bool journal_there;
  std::pair<double, double> offset;
};
std::vector<RemovalSync> removal_syncs;
storage::Storage* traced_store = nullptr;
std::string traced_journal;
common::Status TraceRemovalSync(int dirfd) {
  removal_syncs.push_back({std::filesystem::exists(traced_journal), traced_store->GetXYOffset(kAlignedTool)});
  return common::SyncDirectoryAt(dirfd);
}

// The offset cleared for the print is journalled while it is cleared: a server that
// stops during the print (its journal as the cut left it) puts the user's offset back at
// its next start. A run that ends stores the final offset and leaves no journal behind,
// so a later start does not undo an applied result; the removal is synced once the
// offset is stored, so a power cut just after "apply" does not bring the journal back.
TEST_F(AutoNozzleProcedureTest, TheClearedOffsetComesBackAfterACutDuringThePrint) {
  namespace fs = std::filesystem;
  const std::string journal = template_settings::ClearedOffsetPath(storage_.PersistantPath);
  const std::string left_by_cut = files_.dir() + "/cut/";
  fs::create_directories(left_by_cut);
  traced_store = &store;
  traced_journal = journal;
  template_settings::JournalRemovalSync = TraceRemovalSync;
  struct Restore {
    ~Restore() { template_settings::JournalRemovalSync = common::SyncDirectoryAt; }
  } restore;
  for (const char* end : {"cancel", "apply"}) {
    SCOPED_TRACE(end);
    removal_syncs.clear();
    const Point2D shift{0.12, -0.08};
    OverSurface({{kTowerTool0, kTowerTool1.Add(shift)}});
    ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.4, -0.3));
    AutoNozzleCalibration anc(storage_);
    ProcedureRun run(anc, L());
    ToPrinting(run);
    ASSERT_EQ(Offset(), (std::pair<double, double>{0, 0}));
    ASSERT_TRUE(fs::exists(journal)) << "nothing journalled while the offset is cleared";
    fs::copy_file(journal, template_settings::ClearedOffsetPath(left_by_cut), fs::copy_options::overwrite_existing);
    if (std::string(end) == "cancel") {
      EXPECT_EQ(run.PressUntilDone("cancel"), "");
      EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
    } else {
      player_.End();
      run.Press(Titled(run, Text().FinishPrompt.Title), "continue");
      EXPECT_EQ(run.Finish(), "");
      EXPECT_NEAR(Offset().first, -shift.X, 2 * kBisectionStop);
    }
    EXPECT_FALSE(fs::exists(journal)) << "the final offset would be undone at the next start";
    const auto final_offset = Offset();
    // The print options' journal goes the same way; one sync found this one gone and
    // the final offset stored.
    EXPECT_TRUE(std::any_of(removal_syncs.begin(), removal_syncs.end(), [&](const RemovalSync& r) {
      return !r.journal_there && r.offset == final_offset;
    })) << removal_syncs.size() << " syncs";
    ASSERT_TRUE(template_settings::RestoreAfterRestart(store, storage_.PersistantPath));
    EXPECT_EQ(Offset(), final_offset);
  }
  // The server stopped during the print: the offset as the print left it, the journal
  // as the cut left it, then the next start.
  ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0, 0));
  ASSERT_TRUE(template_settings::RestoreAfterRestart(store, left_by_cut));
  EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
  EXPECT_FALSE(fs::exists(template_settings::ClearedOffsetPath(left_by_cut)));
}

// Leaving the profile page ends the run before anything prints: the print options it
// switched off are on again and the old offset is back.
TEST_F(AutoNozzleProcedureTest, LeavingTheProfilesRestoresOptionsAndOffset) {
  OverSurface({{kTowerTool0, kTowerTool1}});
  ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.4, -0.3));
  ASSERT_TRUE(store.SetHotswapState(true));
  AutoNozzleCalibration anc(storage_);
  const std::size_t starts = player_.Starts().size();
  ProcedureRun run(anc, L());
  run.Press(Titled(run, Text().StartPrompt.Title), "continue");
  const FullForm profiles = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; });
  EXPECT_FALSE(*store.GetHotswapState());
  run.Press(profiles, "cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(player_.Starts().size(), starts);
  EXPECT_TRUE(*store.GetHotswapState());
  EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
}

// A nozzle's first-layer temperature the nozzle cannot work at is refused after the
// profile page, on the procedure's page naming the nozzle, the profile and the
// temperature: nothing is printed, and the options and the offset come back as after a
// cancel of the profiles.
TEST_F(AutoNozzleProcedureTest, AProfileTemperatureTheNozzleCannotWorkAtIsRefusedBeforeThePrint) {
  OverSurface({{kTowerTool0, kTowerTool1}});
  ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.4, -0.3));
  ASSERT_TRUE(store.SetHotswapState(true));
  ChangeMaterial(0, [](auto& p) { p.FlExtruderTemp = 59; });
  AutoNozzleCalibration anc(storage_);
  const std::size_t starts = player_.Starts().size();
  ProcedureRun run(anc, L());
  run.Press(Titled(run, Text().StartPrompt.Title), "continue");
  run.Press(run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutFilamentSelector; }), "continue");
  const FullForm refusal = run.WaitForm([](const FullForm& f) { return f.layout.type == LayoutNotify; });
  EXPECT_EQ(refusal.layout.description,
            "Сопло 1: в профиле «PETG» температура первого слоя 59 °C, а сопло работает от 60 до 500 °C. Исправьте её "
            "в профиле и запустите процедуру снова.");
  run.Press(refusal, "finish");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(player_.Starts().size(), starts);
  EXPECT_TRUE(*store.GetHotswapState());
  EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
}

// A template print that stops on its own, with an exit code or with an error text,
// is not measured: the end-of-job moves run, nothing is probed and the old offset
// comes back.
TEST_F(AutoNozzleProcedureTest, AStoppedTemplatePrintIsNotMeasured) {
  struct Case {
    std::string error;
    int exit_reason;
  };
  for (const Case& c : {Case{"", 3}, Case{"heater tool_1 not heating at expected rate", 0}}) {
    SCOPED_TRACE(c.error + " / " + std::to_string(c.exit_reason));
    OverSurface({{kTowerTool0, kTowerTool1}});
    ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.4, -0.3));
    AutoNozzleCalibration anc(storage_);
    ProcedureRun run(anc, L());
    ToPrinting(run);
    PrintedHot();
    printer->ClearEvents();
    player_.End(c.error, c.exit_reason);
    EXPECT_EQ(run.Finish(), "");
    EXPECT_EQ(surface_probe_->Probes(), 0);
    EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
    const auto events = printer->Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "line: TURN_OFF_HEATERS"), events.end()) << "the end-of-job moves";
    ExpectNothingRaised("after the stopped print");
  }
}

// A queue that cannot be taken back after the print (another owner keeps it) fails the
// run with the queue's error once 5 s are over; the old offset comes back and the
// template's heat and fan are switched off on the way out.
TEST_F(AutoNozzleProcedureTest, AQueueNotTakenBackFailsTheRun) {
  OverSurface({{kTowerTool0, kTowerTool1}});
  auto queue = std::make_shared<testing::RaisingQueue>(lib->GCodeQueue);
  lib->GCodeQueue = queue;
  ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.4, -0.3));
  AutoNozzleCalibration anc(storage_);
  ProcedureRun run(anc, L());
  ToPrinting(run);
  PrintedHot();
  queue->held_by_other = true;
  player_.End();
  const std::string failure = run.Finish();
  EXPECT_TRUE(failure.starts_with("take the gcode queue back after the template print: ")) << failure;
  EXPECT_EQ(surface_probe_->Probes(), 0);
  EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
  ExpectNothingRaised("after the failure");
}

// A line the motion host refuses during the measurement (a probe that fails) fails the
// run as the services queue raises it; on the way out the template's heat and fan come
// down and the old offset is back.
TEST_F(AutoNozzleProcedureTest, ARefusedProbeLineFailsTheRunWithNothingRaised) {
  OverSurface({{kTowerTool0, kTowerTool1}});
  lib->GCodeQueue = std::make_shared<testing::RaisingQueue>(lib->GCodeQueue);
  ASSERT_TRUE(store.SaveXYOffset(kAlignedTool, 0.4, -0.3));
  AutoNozzleCalibration anc(storage_);
  ProcedureRun run(anc, L());
  ToPrinting(run);
  PrintedHot();
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("PROBE ")) return common::Error("No trigger on probe after full movement");
    return std::nullopt;
  });
  player_.End();
  EXPECT_EQ(run.Finish(), "No trigger on probe after full movement");
  printer->SetFailure({});
  EXPECT_EQ(Offset(), (std::pair<double, double>{0.4, -0.3}));
  ExpectNothingRaised("after the failure");
}

}  // namespace
}  // namespace varnod::modules::services::calibration::auto_nozzle_offset
