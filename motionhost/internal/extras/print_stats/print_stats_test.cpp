// The print record: durations with pauses and before the first extrusion, filament,
// the finishing rules and the slicer's layer numbers.
#include "motionhost/internal/extras/print_stats/print_stats.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"

namespace zelto::print_stats {
namespace {

// The coordinate state as the record reads it: an extruder position and a factor.
class FakeGcodeMove final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  // Ignores the time it is given, so a test changes what the record reads just by assigning epos
  // or factor. The extruder is the fourth entry of "position", after X, Y and Z.
  value::Value GetStatus(double) override {
    return value::Map{{"position", value::List{1.0, 2.0, 3.0, epos}}, {"extrude_factor", factor}};
  }
  double epos = 0;
  double factor = 1;
};

// Runs a real PrintStats in the fixture's printer with only the coordinate state faked. The
// fixture keeps its own pointer to the fake, so tests can move the extruder between two status
// reads.
class PrintStatsTest : public gcode_macro::testing::PrinterFixture {
 protected:
  void SetUp() override {
    registrations_.push_back(Register);
    auto st = Build("[print_stats]\n");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_TRUE(printer_->AddObject("gcode_move", gm_).has_value());
    ASSERT_TRUE(Start().has_value());
    ps_ = Object<PrintStats>("print_stats");
  }
  // Reads one number at the reactor's present time. The read is not passive: GetStatus brings
  // filament and durations up to date first, so where a test calls this affects later figures. The
  // key must name a number in the status.
  double Num(const char* key) {
    const value::Value st = ps_->GetStatus(reactor_->Monotonic());
    return st.Find(key)->AsNumber();
  }
  // Gives the layers as "total/current", with "null" for an unset one. Time 0 will do here because
  // no print is running in the test that uses it.
  std::string Layers() {
    const value::Value st = ps_->GetStatus(0);
    const value::Value* info = st.Find("info");
    auto text = [](const value::Value* v) { return v->IsNull() ? std::string("null") : std::to_string(v->AsInt()); };
    return text(info->Find("total_layer")) + "/" + text(info->Find("current_layer"));
  }

  std::shared_ptr<FakeGcodeMove> gm_ = std::make_shared<FakeGcodeMove>();
  std::shared_ptr<PrintStats> ps_;
};

TEST_F(PrintStatsTest, DurationsPausesAndFilament) {
  ps_->SetCurrentFile("part.gcode");
  RunUntil(10);
  ps_->NoteStart();  // at 10
  RunUntil(14);
  // Nothing extruded yet: all of it is time before the print proper.
  EXPECT_EQ(Num("total_duration"), 4);
  EXPECT_EQ(Num("print_duration"), 0);
  gm_->epos = 5;
  gm_->factor = 0.5;
  // The extruder moved from 0 to 5 at factor 0.5, hence 5 / 0.5 = 10 of filament. Printing time is
  // 2, from the read at 14, which still saw no filament, up to 16.
  RunUntil(16);
  EXPECT_EQ(Num("filament_used"), 10) << "G-code units divided by the extrude factor";
  EXPECT_EQ(Num("print_duration"), 2);
  ps_->NotePause();  // at 16
  gm_->epos = 7;  // a move while paused is not counted
  RunUntil(26);
  EXPECT_EQ(Num("print_duration"), 2);
  EXPECT_EQ(Num("filament_used"), 10);
  EXPECT_EQ(ps_->State(), "paused");
  ps_->NoteStart();  // at 26: the extruder position is taken again
  // Only the step from 7, the position at the resume, to 8 counts: 1 / 0.5 = 2, added to the
  // earlier 10. Printing time grows by the 4 seconds since 26.
  gm_->epos = 8;
  RunUntil(30);
  EXPECT_EQ(Num("filament_used"), 12);
  EXPECT_EQ(Num("print_duration"), 6);
  ps_->NoteComplete();
  // The total spans 10 to 30 and includes the pause, so it is 20. Taking off the 10 paused seconds
  // and the 4 before extrusion leaves 6.
  RunUntil(40);
  EXPECT_EQ(ps_->State(), "complete");
  EXPECT_EQ(Num("total_duration"), 20) << "a finished print's time stands still";
  EXPECT_EQ(Num("print_duration"), 6);
  EXPECT_EQ(ps_->GetStatus(0).Find("filename")->AsText(), "part.gcode");
}

TEST_F(PrintStatsTest, FinishingRules) {
  ps_->NoteComplete();
  EXPECT_EQ(ps_->State(), "standby") << "no print started";
  ps_->NoteStart();
  ps_->NoteError("Move out of range");
  ps_->NotePause();
  EXPECT_EQ(ps_->State(), "error");
  EXPECT_EQ(ps_->GetStatus(0).Find("message")->AsText(), "Move out of range");
  ps_->NoteCancel();
  EXPECT_EQ(ps_->State(), "error") << "the print has already finished";
  // A new start needs no Reset after a finished print; it leaves the error state and drops the old
  // message.
  ps_->NoteStart();
  EXPECT_EQ(ps_->State(), "printing");
  EXPECT_EQ(ps_->GetStatus(0).Find("message")->AsText(), "");
  ps_->NoteCancel();
  EXPECT_EQ(ps_->State(), "cancelled");
  ps_->Reset();
  EXPECT_EQ(ps_->State(), "standby");
}

TEST_F(PrintStatsTest, LayerInfo) {
  struct Case {
    const char* line;
    const char* want;  // total/current after the line, or the error
  };
  // The lines run in order on one record, so each builds on the layers left before it. A current
  // layer is ignored while no total is set, a new total starts the current layer at 0, a current
  // layer of 5 is cut to the total of 3, and a total of 0 clears both.
  const Case cases[] = {
      {"SET_PRINT_STATS_INFO CURRENT_LAYER=5", "null/null"},
      {"SET_PRINT_STATS_INFO TOTAL_LAYER=3", "3/0"},
      {"SET_PRINT_STATS_INFO CURRENT_LAYER=5", "3/3"},
      {"SET_PRINT_STATS_INFO TOTAL_LAYER=3", "3/3"},
      {"SET_PRINT_STATS_INFO TOTAL_LAYER=10 CURRENT_LAYER=4", "10/4"},
      {"SET_PRINT_STATS_INFO TOTAL_LAYER=-1 CURRENT_LAYER=1",
       "Error on 'SET_PRINT_STATS_INFO TOTAL_LAYER=-1 CURRENT_LAYER=1': TOTAL_LAYER must have minimum of 0"},
      {"SET_PRINT_STATS_INFO TOTAL_LAYER=20 CURRENT_LAYER=x",
       "Error on 'SET_PRINT_STATS_INFO TOTAL_LAYER=20 CURRENT_LAYER=x': unable to parse x"},
      {"SET_PRINT_STATS_INFO TOTAL_LAYER=0", "null/null"},
  };
  for (const Case& c : cases) {
    const std::string got = RunText(c.line);
    EXPECT_EQ(got == "ok" ? Layers() : got, c.want) << c.line;
  }
}

}  // namespace
}  // namespace zelto::print_stats
