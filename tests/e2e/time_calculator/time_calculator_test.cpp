// The real zelto as a print-time calculator worker (--time-calculator): the sample
// CoreXY printer with a probe and a filament encoder loads without hardware, a job sent
// in batches over the API socket is timed on the virtual clock, errors come back by
// source line, refused requests run nothing, heaters and probe answer at once, and a
// restart starts the next job from zero.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"
#include "tests/e2e/time_calculator/support.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using e2e::ErrorMessage;
using e2e::Member;
using e2e::ReadFile;
using e2e::Result;
using e2e::Show;
using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;

// The sample printer with the sections the calculator stands in for.
std::string CalculatorConfig() {
  return ReadFile(SAMPLE_CONFIG) +
         "\n[probe]\npin: PB3\nz_offset: 1.5\nspeed: 5\nsamples: 2\nsample_retract_dist: 2\n"
         "\n[optical_encoder enc_e0]\nsensor_pin: PB4\nencoder_pin: PB5\nextruder: extruder\ndebounce_delay: 0.5\n";
}

double Number(const Value& v, const char* key) {
  const Value* n = v.Find(key);
  EXPECT_TRUE(n != nullptr && n->IsNumber()) << key << " in " << Show(v);
  return n != nullptr && n->IsNumber() ? n->AsNumber() : -1;
}

std::vector<std::string> Texts(const Value& list) {
  std::vector<std::string> out;
  if (!list.IsList()) return out;
  for (const Value& v : list.AsList()) out.push_back(v.IsText() ? v.AsText() : "?");
  return out;
}

class TimeCalculatorTest : public e2e::ZeltoHostTest {
 protected:
  TimeCalculatorTest() : ZeltoHostTest(ZELTO_PATH, CalculatorConfig()) { extra_args_ = {"--time-calculator"}; }

  // Starts the worker and connects once it reports `state`.
  void Start(const std::string& state = "ready") {
    StartZelto();
    c_ = ConnectWhen(state);
    ASSERT_TRUE(c_) << ReadText("zelto.log");
  }
  std::unique_ptr<Client> ConnectWhen(const std::string& state) { return e2e::ConnectWhen(Path("api.sock"), state); }
  Value Call(const std::string& method, const Value& params = Map{}) { return c_->Call(method, params); }
  Value Execute(const Map& params) { return Result(Call("time_calculator/execute", params)); }
  double Time() { return Number(Result(Call("time_calculator/time")), "print_time"); }
  Value ObjectStatus(const std::string& name) {
    return Member(Execute(Map{{"script", ""}, {"objects", List{name}}}), {"status", name});
  }

  std::unique_ptr<Client> c_;
};

TEST_F(TimeCalculatorTest, TimesMovesWithTheRealPlannerAndRecordsErrorsBySourceLine) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Time(), 0.0);
  // G28 homes at once to the endstop positions. The extruder starts at room
  // temperature: an extrusion is refused as on the printer until a heater command has
  // set the simulated temperature, and M109 waits for nothing.
  Value r = Execute(Map{{"script", "G28\nM83\nG1 E1 F300\nM109 S210\nG1 X100 F6000 E2\nBOGUS A=1\nG4 P500\n"},
                        {"source_line_numbers", List{10, 11, 12, 13, 14, 15, 16, 17}},
                        {"objects", List{"toolhead", "extruder"}}});
  EXPECT_EQ(Texts(Member(r, {"errors"})),
            (std::vector<std::string>{
                "line 12: Extrude below minimum temp\nSee the 'min_extrude_temp' config option for details",
                "line 15: Unknown command:\"BOGUS\""}));
  // Of those, the word the printer does not know is one a print skips and goes on
  // after; the refused extrusion would end a print.
  EXPECT_EQ(Texts(Member(r, {"skipped"})), (std::vector<std::string>{"line 15: Unknown command:\"BOGUS\""}));
  // 100 mm at 100 mm/s with 3000 mm/s^2: 1/30 s accelerating and decelerating over
  // 5/3 mm each, the rest cruising, then the 0.5 s dwell.
  EXPECT_NEAR(Number(r, "print_time"), 2 / 30.0 + (100 - 10 / 3.0) / 100 + 0.5, 1e-9);
  EXPECT_EQ(Member(r, {"status", "toolhead", "homed_axes"}), Value("xyz"));
  EXPECT_EQ(Member(r, {"status", "toolhead", "position", 0}).AsNumber(), 100);
  EXPECT_EQ(Member(r, {"status", "toolhead", "position", 1}).AsNumber(), 0);
  EXPECT_EQ(Member(r, {"status", "extruder", "can_extrude"}), Value(true));

  // Without numbers the lines count from 1 within the request; the same message on
  // another line is recorded again, the same text twice in a row only once.
  r = Execute(Map{{"script", "BOGUS\nBOGUS"}});
  EXPECT_EQ(Texts(Member(r, {"errors"})),
            (std::vector<std::string>{"line 1: Unknown command:\"BOGUS\"", "line 2: Unknown command:\"BOGUS\""}));
  r = Execute(Map{{"script", "BOGUS\nG1 X110"}, {"source_line_numbers", List{2, 3}}});
  EXPECT_TRUE(Texts(Member(r, {"errors"})).empty()) << Show(r);
  const Value all = Result(Call("time_calculator/finish", Map{{"include_status", false}}));
  EXPECT_EQ(Texts(Member(all, {"errors"})),
            (std::vector<std::string>{
                "line 12: Extrude below minimum temp\nSee the 'min_extrude_temp' config option for details",
                "line 15: Unknown command:\"BOGUS\"", "line 1: Unknown command:\"BOGUS\"",
                "line 2: Unknown command:\"BOGUS\""}));
  EXPECT_EQ(Texts(Member(all, {"skipped"})),
            (std::vector<std::string>{"line 15: Unknown command:\"BOGUS\"", "line 1: Unknown command:\"BOGUS\"",
                                      "line 2: Unknown command:\"BOGUS\""}));
}

// A line whose sender does not read its answer runs like any other, but its refusal is
// no error of the job: it is neither in the batch's errors nor in the cycle's.
TEST_F(TimeCalculatorTest, TheErrorsOfUncheckedLinesAreNotTheJobs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string script = "SET_TMC_FIELD STEPPER=stepper_x FIELD=tpwmthrs VELOCITY=0\nG28\nG1 X50 F6000\nBOGUS";
  const Value r = Execute(Map{{"script", script},
                              {"source_line_numbers", List{0, 1, 2, 3}},
                              {"unchecked_lines", List{0, 2}}});
  EXPECT_EQ(Texts(Member(r, {"errors"})), (std::vector<std::string>{"line 3: Unknown command:\"BOGUS\""}));
  EXPECT_GT(Number(r, "print_time"), 0.5);  // the unchecked move ran
  // The same refusal on a checked line right after is recorded.
  (void)Execute(Map{{"script", "BOGUS\nBOGUS"}, {"source_line_numbers", List{4, 5}}, {"unchecked_lines", List{0}}});
  const Value all = Result(Call("time_calculator/finish", Map{{"include_status", false}}));
  EXPECT_EQ(Texts(Member(all, {"errors"})),
            (std::vector<std::string>{"line 3: Unknown command:\"BOGUS\"", "line 5: Unknown command:\"BOGUS\""}));
}

TEST_F(TimeCalculatorTest, RefusesBadRequestsBeforeRunningAnyLine) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Map move{{"script", "G28\nG1 X100 F6000"}};
  auto with = [&](const char* key, Value v) {
    Map m = move;
    m.Set(key, std::move(v));
    return m;
  };
  const struct {
    Map params;
    const char* message;
  } cases[] = {
      {Map{}, "Missing Argument [script]"},
      {Map{{"script", 5}}, "Invalid Argument Type [script]"},
      {with("source_line_numbers", List{1}), "source_line_numbers must match the script lines"},
      {with("source_line_numbers", List{1, -2}), "source_line_numbers must match the script lines"},
      {with("source_line_numbers", List{1, 2.5}), "source_line_numbers must match the script lines"},
      {with("source_line_numbers", "1,2"), "Invalid Argument Type [source_line_numbers]"},
      {with("objects", List{"toolhead", 3}), "objects must contain object names"},
      {with("objects", List{"toolhead", "no_such_object"}), "Unknown status object 'no_such_object'"},
      {with("include_heaters", "yes"), "Invalid Argument Type [include_heaters]"},
      {with("checkpoint", 7), "Invalid Argument Type [checkpoint]"},
      {with("initial_state", Map{{"homed_axes", "xya"}}), "initial_state.homed_axes must contain only xyz"},
      {with("initial_state", Map{{"homed_axes", 1}}), "initial_state.homed_axes must contain only xyz"},
      {with("initial_state", "xyz"), "Invalid Argument Type [initial_state]"},
      {with("unchecked_lines", List{2}), "unchecked_lines must name script lines"},
      {with("unchecked_lines", List{-1}), "unchecked_lines must name script lines"},
      {with("unchecked_lines", List{"0"}), "unchecked_lines must name script lines"},
      {with("unchecked_lines", 0), "Invalid Argument Type [unchecked_lines]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorMessage(Call("time_calculator/execute", c.params)), c.message) << Show(Value(c.params));
    // Nothing ran: a retry of the corrected batch is timed once.
    EXPECT_EQ(Time(), 0.0) << Show(Value(c.params));
    EXPECT_EQ(Member(ObjectStatus("toolhead"), {"homed_axes"}), Value("")) << Show(Value(c.params));
  }
  // Objects that all have a status are accepted.
  EXPECT_EQ(ErrorMessage(Call("time_calculator/execute", with("objects", List{"probe", "mcu"}))), "");
  EXPECT_GT(Time(), 1.0);
  EXPECT_EQ(ErrorMessage(Call("time_calculator/finish", Map{{"include_status", 1}})),
            "Invalid Argument Type [include_status]");
}

TEST_F(TimeCalculatorTest, CheckpointsFinishAndStatusAgreeOnTheEndOfTheMoves) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // An empty script only marks the axes homed.
  Value r = Execute(Map{{"script", ""}, {"initial_state", Map{{"homed_axes", "xyz"}}}, {"objects", List{"toolhead"}}});
  EXPECT_EQ(Member(r, {"status", "toolhead", "homed_axes"}), Value("xyz"));
  EXPECT_TRUE(Texts(Member(r, {"errors"})).empty());
  EXPECT_EQ(Number(r, "print_time"), 0.0);

  r = Execute(Map{{"script", "G1 X50 Y50 F6000\nG1 X100 Y50"}, {"checkpoint", "first"}});
  const double first = Number(r, "print_time");
  // The moves are still in the look-ahead queue; the projection plans them to a stop.
  const Value calc = ObjectStatus("time_calculator");
  const Value pending = Member(calc, {"pending_moves"});
  ASSERT_TRUE(pending.IsList()) << Show(calc);
  ASSERT_EQ(pending.AsList().size(), 2u) << Show(calc);
  EXPECT_NEAR(Number(pending.AsList()[0], "accel"), 3000, 1e-9);

  r = Execute(Map{{"script", "G1 X100 Y100\nG1 X50 Y100"}, {"checkpoint", "second"}});
  const double second = Number(r, "print_time");
  EXPECT_GT(second, first + 0.5);
  const Value done = Result(Call("time_calculator/finish", Map{{"include_status", false}}));
  ASSERT_TRUE(done.IsMap()) << Show(done);
  EXPECT_EQ(done.AsMap().size(), 4u) << Show(done);  // print time, errors, skipped, checkpoints: no status
  EXPECT_NEAR(Number(done, "print_time"), second, 1e-9);
  // The first checkpoint is where its moves end once later moves join them (no stop
  // between X100 Y50 and X100 Y100), so it lies before the projection it was sent with.
  const Value cps = Member(done, {"checkpoints"});
  EXPECT_LT(Number(cps, "first"), first);
  EXPECT_NEAR(Number(cps, "second"), second, 1e-9);
  EXPECT_NEAR(Time(), second, 1e-9);
  EXPECT_EQ(Member(ObjectStatus("time_calculator"), {"pending_moves"}), Value(List{}));

  // With nothing queued a checkpoint takes the end of the last move at once.
  Execute(Map{{"script", ""}, {"checkpoint", "end"}});
  const Value snap = Result(Call("time_calculator/status"));
  EXPECT_NEAR(Number(Member(snap, {"checkpoints"}), "end"), second, 1e-9);
  EXPECT_TRUE(Member(snap, {"status", "gcode_move"}).IsMap()) << Show(snap);
}

TEST_F(TimeCalculatorTest, HeatersProbeAndSubstitutedCommandsCostNoWaiting) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Value r = Execute(Map{{"script", "G28 Z X DIAGONAL=0"}, {"include_heaters", true}, {"objects", List{"toolhead"}}});
  EXPECT_EQ(Member(r, {"status", "toolhead", "homed_axes"}), Value("xz"));
  EXPECT_EQ(Number(Member(r, {"heaters", "extruder"}), "temperature"), 21.0);
  EXPECT_EQ(Number(Member(r, {"heaters", "extruder"}), "target"), 0.0);
  EXPECT_EQ(Number(Member(r, {"heaters", "heater_bed"}), "temperature"), 21.0);

  r = Execute(Map{{"script",
                   "G28\nPID_CALIBRATE HEATER=extruder TARGET=200\nM190 S60\nPROBE_CALIBRATE\nSAVE_CONFIG\n"
                   "PID_CALIBRATE HEATER=nozzle TARGET=200\nPID_CALIBRATE HEATER=extruder TARGET=999\n"
                   "PID_CALIBRATE HEATER=extruder"},
                  {"include_heaters", true}});
  EXPECT_EQ(Texts(Member(r, {"errors"})),
            (std::vector<std::string>{"line 6: Unknown heater 'nozzle'",
                                      "line 7: Requested temperature (999.0) out of range (0.0:300.0)",
                                      "line 8: Error on 'PID_CALIBRATE HEATER=extruder': missing TARGET"}));
  EXPECT_EQ(Number(Member(r, {"heaters", "extruder"}), "temperature"), 200.0);
  EXPECT_EQ(Number(Member(r, {"heaters", "heater_bed"}), "target"), 60.0);
  EXPECT_EQ(Number(r, "print_time"), 0.0);
  const Value heaters_now = Result(Call("time_calculator/heaters"));
  EXPECT_EQ(Number(Member(heaters_now, {"heaters", "extruder"}), "target"), 200.0);

  // Probing descends with the planner: 2 samples from Z 10 at 5 mm/s, lifting 2 mm
  // between them at the default lift speed.
  r = Execute(Map{{"script", "G1 Z10 F600\nM400\nPROBE\nQUERY_PROBE"}, {"objects", List{"probe"}}});
  EXPECT_TRUE(Texts(Member(r, {"errors"})).empty()) << Show(r);
  const Value probe = Member(r, {"status", "probe"});
  EXPECT_EQ(Member(probe, {"last_query"}), Value(false));
  EXPECT_EQ(Number(probe, "last_z_result"), 1.5);  // the trigger at Z 0 plus the offset
  EXPECT_EQ(Number(probe, "tare_counts"), 0);
  EXPECT_GT(Number(r, "print_time"), 1.0 + 2.0 + 0.4);
}

TEST_F(TimeCalculatorTest, FilamentEncoderAnswersItsEndpointsAndKeepsItsEnabledFlag) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto enabled = [&](const char* suffix) {
    const Value r = Result(Call(std::string("optical_encoder enc_e0/") + suffix));
    EXPECT_EQ(Member(r, {"has_filament"}), Value(true)) << Show(r);
    const Value on = Member(r, {"enabled"});
    return on.IsBool() && on.AsBool();
  };
  EXPECT_TRUE(enabled("fetch"));
  EXPECT_TRUE(Texts(Member(Execute(Map{{"script", "DRAVIK_ENC_TOGGLE ENCODER=enc_e0 ENABLE=0"}}), {"errors"})).empty());
  EXPECT_FALSE(enabled("fetch"));
  Execute(Map{{"script", "DRAVIK_ENC_TEST ENCODER=enc_e0\nDRAVIK_ENC_CALIBRATE ENCODER=enc_e0"}});
  EXPECT_FALSE(enabled("pop"));
  EXPECT_FALSE(enabled("flush_sample_collection"));
  const Value r = Execute(Map{{"script", "DRAVIK_ENC_TOGGLE ENCODER=enc_e0 ENABLE=yes"}});
  EXPECT_EQ(Texts(Member(r, {"errors"})).size(), 1u) << Show(r);
  EXPECT_FALSE(enabled("clear"));
}

TEST_F(TimeCalculatorTest, AJobInBatchesTakesAsLongAsInOneAndARestartStartsTheNextFromZero) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::string> lines;
  {
    // Heated first, as a sliced job is: the calculator refuses a cold extrusion.
    std::istringstream in("M109 S210\n" + e2e::SyntheticJob({.layers = 12, .moves_per_layer = 150}));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  auto run_job = [&](std::size_t batch) {
    Execute(Map{{"script", ""}, {"initial_state", Map{{"homed_axes", "xyz"}}}});
    for (std::size_t at = 0; at < lines.size(); at += batch) {
      std::string script;
      List numbers;
      for (std::size_t i = at; i < std::min(lines.size(), at + batch); ++i) {
        script += (i > at ? "\n" : "") + lines[i];
        numbers.push_back(static_cast<std::int64_t>(i + 1));
      }
      const Value r = Execute(Map{{"script", script}, {"source_line_numbers", numbers}});
      EXPECT_TRUE(Texts(Member(r, {"errors"})).empty()) << Show(r);
    }
    return Number(Result(Call("time_calculator/finish", Map{{"include_status", false}})), "print_time");
  };
  auto restart = [&] {
    auto next = e2e::RestartCalculator(std::move(c_), Path("api.sock"));
    ASSERT_TRUE(next) << next.error().Message() << "\n" << ReadText("zelto.log");
    c_ = std::move(*next);
  };
  const double batched = run_job(97);
  EXPECT_GT(batched, 60.0);
  Execute(Map{{"script", "BOGUS"}});
  ASSERT_NO_FATAL_FAILURE(restart());
  const Value fresh = Result(Call("time_calculator/status"));
  EXPECT_EQ(Number(fresh, "print_time"), 0.0);
  EXPECT_TRUE(Texts(Member(fresh, {"errors"})).empty());
  EXPECT_EQ(Member(fresh, {"checkpoints"}), Value(Map{}));
  const double whole = run_job(lines.size());
  EXPECT_NEAR(whole, batched, 1e-9 * batched);
  // No statistics line for every second of the virtual clock.
  EXPECT_EQ(ReadText("zelto.log").find("\nStats "), std::string::npos);
  // The finished cycle logged its result.
  EXPECT_TRUE(LogShows("Time calculator result: {\"print_time\": "));
  EXPECT_TRUE(LogShows("\"errors\": [\"line 1: Unknown command:\\\"BOGUS\\\"\"]}"));
}

TEST_F(TimeCalculatorTest, AShutdownEndsTheBatchWithTheStateMessage) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Value reply = Call("time_calculator/execute", Map{{"script", "G28\nG1 X10 F6000\nM112\nG1 X20"}});
  const Value info = Result(Call("info"));
  EXPECT_EQ(Member(info, {"state"}), Value("shutdown"));
  EXPECT_EQ(Value(ErrorMessage(reply)), Member(info, {"state_message"}));
  // The line after the shutdown never ran.
  const Value snap = Result(Call("time_calculator/status"));
  EXPECT_EQ(Member(snap, {"status", "gcode_move", "gcode_position", 0}).AsNumber(), 10) << Show(snap);
}

// Each probe section kind gets the simulated probe under the names its users look for.
TEST_F(TimeCalculatorTest, ProbeSectionsAreFoundUnderTheirNames) {
  const struct {
    const char* section;
    const char* probe_command;
    bool has_probe_entry;
    const char* status_name;
  } cases[] = {
      {"[bltouch]\nsensor_pin: PB6\ncontrol_pin: PB7\nz_offset: 2\n", "PROBE", true, "bltouch"},
      {"[load_cell_probe left]\nz_offset: 0\nspeed: 4\n", "PROBE PROBE=left", false, "left"},
  };
  for (const auto& c : cases) {
    Write("printer.cfg", ReadFile(SAMPLE_CONFIG) + "\n" + c.section);
    ASSERT_NO_FATAL_FAILURE(Start());
    const Value r = Execute(Map{{"script", std::string("G28\nG1 Z5 F600\n") + c.probe_command}});
    EXPECT_TRUE(Texts(Member(r, {"errors"})).empty()) << c.section << Show(r);
    const Value status = Member(Result(Call("time_calculator/status")), {"status"});
    EXPECT_EQ(status.Find("probe") != nullptr, c.has_probe_entry) << c.section;
    const std::string own = c.has_probe_entry ? "bltouch" : "load_cell_probe left";
    EXPECT_EQ(Member(status, {own, "name"}), Value(c.status_name)) << c.section;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::filesystem::remove(Path("api.sock"));
  }
}

// The worker started by a server that has since died ends by itself. This process
// adopts the orphaned worker, so the worker sees its parent change and the test can
// collect its exit status.
TEST_F(TimeCalculatorTest, EndsWhenItsParentIsGone) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    // The worker ends without joining its threads, as it must; ThreadSanitizer would
    // report those as leaked and change the exit status.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    ::setenv("TSAN_OPTIONS", (std::string(tsan != nullptr ? tsan : "") + " report_thread_leaks=0").c_str(), 1);
    StartZelto();
    (void)!::write(fds[1], &pid_, sizeof pid_);
    c_ = ConnectWhen("ready");
    ::_exit(c_ ? 0 : 1);
  }
  pid_t worker = -1;
  ASSERT_EQ(::read(fds[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(fds[0]);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText("zelto.log");
  pid_t ended = 0;
  for (int i = 0; i < 500 && ended == 0; ++i) {
    ended = ::waitpid(worker, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(20ms);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (ended == 0) {
    pid_ = worker;  // TearDown kills it
    FAIL() << "the worker is still running";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadText("stderr.txt");
}

// A worker whose configuration never loads answers its requests with an error and
// stays up for the server to read why.
using UnreadyTimeCalculatorTest = TimeCalculatorTest;

TEST_F(UnreadyTimeCalculatorTest, RefusesWorkBeforeReadyAsARequestErrorAndStaysUp) {
  Write("printer.cfg", ReadFile(SAMPLE_CONFIG) + "\n[heater_bed]\nno_such_option: 1\n");
  ASSERT_NO_FATAL_FAILURE(Start("error"));
  for (const char* method : {"time_calculator/execute", "time_calculator/finish", "time_calculator/time",
                             "time_calculator/heaters", "time_calculator/restart"}) {
    const Value reply = Call(method, Map{{"script", "G1 X1"}});
    EXPECT_EQ(ErrorMessage(reply), "time_calculator is not ready") << method;
  }
  const Value snap = Result(Call("time_calculator/status"));
  EXPECT_EQ(Number(snap, "print_time"), 0.0) << Show(snap);
  EXPECT_TRUE(Member(snap, {"status", "webhooks"}).IsMap()) << Show(snap);
  const Value info = Result(Call("info"));
  EXPECT_EQ(Member(info, {"state"}), Value("error"));
  EXPECT_EQ(ReadText("zelto.log").find("Internal Error on WebRequest"), std::string::npos);
}

}  // namespace
