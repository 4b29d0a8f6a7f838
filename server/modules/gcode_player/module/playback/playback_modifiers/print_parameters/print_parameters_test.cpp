/*
 * Checks the modifier against a recording printer: a parser and an actions library turn job lines
 * into sends, which the tests compare with what was listed or accepted. OnStart ties the modifier
 * to the parser's library, Apply records a change, and the next line played carries a pending
 * heater or fan change out. OnFinish then stands for a pause or for the end of the job, depending
 * on whether a pause is requested at that moment.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/print_parameters/print_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"

namespace varnod::modules::gcode_player::playback {
namespace {

namespace gh = gcode_handling;
namespace rec = gcode_handling::recording;

// The refusal's status code and message as the touchscreen sees them.
std::pair<int, std::string> Refusal(const common::Error& err) {
  auto r = requests::CastToRequestError(err);
  return {r.InitialCode, r.Message};
}
std::pair<int, std::string> Refusal(const common::Status& st) {
  // Success becomes 200 with an empty message, so accepted and refused changes can be compared in
  // the same form.
  if (st) return {200, ""};
  return Refusal(st.error());
}

// A one-tool printer whose nozzle has the 0..250 sensor type, a chamber of at most
// 70 °C, a part fan at 30 % and both chamber fans.
class PrintParametersTest : public rec::LibTest {
 protected:
  // The printer comes first because the library takes its controls and services from it, and the
  // parser takes the library. All three must share one printer, or the played lines would not show
  // up in the recorded events.
  PrintParametersTest() {
    auto state = rec::DefaultState(printer_model);
    state.sensor_types["extruder tool_0"] = "PT500";
    state.objects["fan"] = {{"speed", 0.3}};
    state.objects["fan_generic intake"] = {{"speed", 0.0}};
    state.objects["fan_generic recirculation"] = {{"speed", 0.0}};
    printer = std::make_unique<rec::RecordingPrinter>(state);
    lib = gh::NewActionsLibWith(printer_model, printer->Controls(), printer->Services(&store, &clock, true));
    parser = gh::CreateGCodeParser(printer_model, printer->Controls(), lib);
  }

  // One job line through the parser, with its command hooks.
  rec::Events Line(const std::string& line) { return Run(parser->CommandToActions(line)); }

  std::unique_ptr<gh::GCodeParser> parser;
  PrintParameters params;
};

// Without an OnStart there is no job to describe, so both reading and changing answer 409.
TEST_F(PrintParametersTest, NothingIsOfferedBeforeTheFirstJob) {
  EXPECT_EQ(Refusal(params.Parameters().error()), std::make_pair(409, std::string(kPlaybackNotActive)));
  EXPECT_EQ(Refusal(params.Apply("speed", 100)), std::make_pair(409, std::string(kPlaybackNotActive)));
}

TEST_F(PrintParametersTest, ListsTheJobsParametersWithTheirRanges) {
  params.OnStart(parser.get());
  auto list = params.Parameters();
  ASSERT_TRUE(list) << list.error().Message();
  // The order is part of the expectation: other tests pick entries by position, 0 for the speed, 1
  // for the nozzle, 5 for the recirculation fan and 6 for the part fan.
  const std::vector<PrintParameter> want = {
      {"speed", "Скорость", "%", 100, 10, 1000},
      {"nozzle_0", "Температура сопла 1", "°C", 0, 0, 250},
      {"bed", "Температура стола", "°C", 0, 0, 150},
      {"chamber", "Температура камеры", "°C", 0, 0, 70},
      {"chamber_intake_fan", "Вентилятор охлаждения камеры", "%", 0, 0, 100},
      {"chamber_recirculation_fan", "Вентилятор циркуляции камеры", "%", 0, 0, 100},
      {"part_fan", "Вентилятор охлаждения детали", "%", 30, 0, 100},
  };
  EXPECT_EQ(*list, want);

  // While the chamber heats, its air keeps circulating.
  printer->SetHeater("heater_generic chamber", {30, 50});
  // The list has to be read again, as the minimum follows the heater's live state: with a chamber
  // target of 50 it rises from 0 to 40. Apply checks against the same live range, so 30 is refused
  // while 40, the bound itself, is accepted.
  list = params.Parameters();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(5).min, 40);
  EXPECT_EQ(Refusal(params.Apply("chamber_recirculation_fan", 30)),
            std::make_pair(400, std::string("value 30 is out of range 40..100")));
  EXPECT_TRUE(params.Apply("chamber_recirculation_fan", 40));
}

TEST_F(PrintParametersTest, ValuesOutsideTheirRangeAreRefused) {
  params.OnStart(parser.get());
  struct Case {
    std::string id;
    int value;
    std::string message;  // empty: accepted
  };
  // Both bounds belong to the range: 10 and 1000 pass for the speed, 5 and 1001 do not. The
  // printer has one tool, so nozzle_1 is refused as unknown rather than as out of range.
  const Case cases[] = {
      {"speed", 5, "value 5 is out of range 10..1000"},
      {"speed", 1001, "value 1001 is out of range 10..1000"},
      {"speed", 10, ""},
      {"speed", 1000, ""},
      {"nozzle_0", 300, "value 300 is out of range 0..250"},
      {"nozzle_0", -1, "value -1 is out of range 0..250"},
      {"nozzle_0", 250, ""},
      {"bed", 151, "value 151 is out of range 0..150"},
      {"chamber", 71, "value 71 is out of range 0..70"},
      {"part_fan", 101, "value 101 is out of range 0..100"},
      {"nozzle_1", 200, "unknown print parameter nozzle_1"},
      {"foo", 1, "unknown print parameter foo"},
  };
  for (const Case& c : cases) {
    const auto got = Refusal(params.Apply(c.id, c.value));
    if (c.message.empty()) {
      EXPECT_EQ(got.first, 200) << c.id << " " << c.value << ": " << got.second;
    } else {
      EXPECT_EQ(got, std::make_pair(400, c.message)) << c.id << " " << c.value;
    }
  }
}

TEST_F(PrintParametersTest, SpeedTakesEffectAtOnceAndFansBeforeTheNextCommand) {
  params.OnStart(parser.get());
  ASSERT_TRUE(params.Apply("speed", 150));
  // No line has been played yet, so the factor in the library was changed by Apply itself: 150 %
  // gives 1.5.
  EXPECT_DOUBLE_EQ(lib->SpeedFactor->load(), 1.5);
  EXPECT_EQ(params.Parameters()->at(0).value, 150);

  ASSERT_TRUE(params.Apply("part_fan", 50));
  ASSERT_TRUE(params.Apply("chamber_intake_fan", 35));
  EXPECT_EQ(params.Parameters()->at(6).value, 50);  // the pending value is shown
  const auto events = Line("M400");
  EXPECT_EQ(rec::Count(events, "line: M106 S128"), 1u);  // 127.5 rounds up
  EXPECT_EQ(rec::Count(events, "line: SET_FAN_SPEED FAN=intake SPEED=0.35"), 1u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "line: DRAV_WAIT_MOVES");  // the changes come before the command
  // A second command must not repeat the fan line, which shows that a pending change is dropped
  // once sent.
  EXPECT_EQ(rec::Count(Line("M400"), "line: M106"), 0u);  // sent once
}

// Traces one override: the job asks for 200 and the user sets 215, so 215 is the target and 200
// the replaced value. A later request for 200 resolves to 215, while 220 matches neither and
// removes the override.
TEST_F(PrintParametersTest, UserTargetHoldsUntilTheJobAsksForAnotherTemperature) {
  params.OnStart(parser.get());
  EXPECT_EQ(rec::Matching(Line("M104 S200"), "line: SET_HEATER"),
            rec::Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=200"});
  ASSERT_TRUE(params.Apply("nozzle_0", 215));
  EXPECT_EQ(params.Parameters()->at(1).value, 215);
  // The user's target travels with an unrelated command; the job need not set a temperature
  // itself.
  EXPECT_EQ(rec::Matching(Line("M400"), "line: SET_HEATER"),
            rec::Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=215"});
  // The job asks again for what the user replaced: the user's value stays.
  EXPECT_EQ(rec::Matching(Line("M104 S200"), "line: SET_HEATER"),
            rec::Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=215"});
  // Anything else ends the override for good.
  EXPECT_EQ(rec::Matching(Line("M104 S220"), "line: SET_HEATER"),
            rec::Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=220"});
  // 200 was the replaced value earlier, but with the override gone it is sent unchanged instead of
  // turning into 215 again.
  EXPECT_EQ(rec::Matching(Line("M104 S200"), "line: SET_HEATER"),
            rec::Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=200"});
}

TEST_F(PrintParametersTest, ChangesDuringAPauseAreSentAfterTheResumeAndRefusedAfterTheEnd) {
  params.OnStart(parser.get());
  // The pause must be requested before OnFinish, which otherwise counts as the end of the job and
  // would make the following Apply answer 409.
  printer->RequestPause(true);
  params.OnFinish(parser.get());
  printer->RequestPause(false);
  EXPECT_EQ(rec::Count(Line("M400"), "line: M106"), 0u);  // no hook while paused
  ASSERT_TRUE(params.Apply("part_fan", 100));

  // Starting again with the same parser, and so the same library, is what marks a resume. The fan
  // change accepted during the pause is sent with the first command after it.
  params.OnStart(parser.get());  // the resume: the same job keeps its changes
  EXPECT_EQ(rec::Count(Line("M400"), "line: M106 S255"), 1u);

  // No pause is requested this time, so the same call now ends the job: changes are refused,
  // though the list can still be read.
  params.OnFinish(parser.get());  // the end
  EXPECT_EQ(Refusal(params.Apply("part_fan", 10)), std::make_pair(409, std::string(kPlaybackNotActive)));
  EXPECT_TRUE(params.Parameters()) << "the last job's parameters stay listed";
  // The library must not keep a callback into the modifier after the job has ended.
  EXPECT_FALSE(lib->TemperatureOverride);
}

TEST_F(PrintParametersTest, ANewJobStartsWithoutTheOldOverrides) {
  params.OnStart(parser.get());
  // No line is played after this change, so it is still pending when the job finishes and could
  // leak into the next one.
  ASSERT_TRUE(params.Apply("nozzle_0", 215));
  params.OnFinish(parser.get());

  std::shared_ptr<gh::ActionsLib> next = gh::NewActionsLibWith(printer_model, printer->Controls(), printer->Services(&store, &clock, true));
  auto nextParser = gh::CreateGCodeParser(printer_model, printer->Controls(), next);
  params.OnStart(nextParser.get());
  lib = next;
  // Drops what was recorded so far, so that the comparison below sees the new job's sends only. It
  // expects exactly one heater line, which rules out both an override to 215 and a leftover
  // pending send.
  printer->ClearEvents();
  last = gh::ToDeQueue(nextParser->CommandToActions("M104 S200")).Play(next.get());
  EXPECT_EQ(rec::Matching(printer->Events(), "line: SET_HEATER"),
            rec::Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=200"});
}

// The same when the next job's library is given the address of the last one.
TEST_F(PrintParametersTest, ANewJobAtTheLastOnesAddressStartsWithoutTheOldOverridesToo) {
  // Both libraries are built in this slot. Each is released at the end of its loop pass, which
  // frees the same memory for the next one.
  rec::ReusedSlot<gh::ActionsLib> slot;
  const void* first_at = nullptr;
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first job" : "the next job");
    std::shared_ptr<gh::ActionsLib> job = LibIn(slot);
    if (first) first_at = job.get();
    // Guards the premise of the test: with different addresses it would pass even if jobs were
    // told apart by pointer alone.
    ASSERT_EQ(job.get(), first_at);
    auto job_parser = gh::CreateGCodeParser(printer_model, printer->Controls(), job);
    params.OnStart(job_parser.get());
    if (first) {
      // Changed, and the job ends before its next line.
      ASSERT_TRUE(params.Apply("nozzle_0", 215));
    } else {
      printer->ClearEvents();
      ASSERT_TRUE(gh::ToDeQueue(job_parser->CommandToActions("M104 S200")).Play(job.get()));
      EXPECT_EQ(rec::Matching(printer->Events(), "line: SET_HEATER"),
                rec::Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=200"});
    }
    params.OnFinish(job_parser.get());
  }
}

TEST(FanCommandTest, FormsOfTheFanLines) {
  // The part fan takes 0 to 255, so 50 % is 127.5 and becomes 128. The chamber fans take a
  // fraction with two decimals, so 35 becomes 0.35 and 100 becomes 1.00.
  EXPECT_EQ(FanCommand("part_fan", 50), "M106 S128");
  EXPECT_EQ(FanCommand("part_fan", 0), "M106 S0");
  EXPECT_EQ(FanCommand("chamber_intake_fan", 35), "SET_FAN_SPEED FAN=intake SPEED=0.35");
  EXPECT_EQ(FanCommand("chamber_recirculation_fan", 100), "SET_FAN_SPEED FAN=recirculation SPEED=1.00");
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback
