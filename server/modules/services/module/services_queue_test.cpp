/*
 * Tests the services queue handle against a fake motion host and a real queue module, joined by
 * the host's socket path and a registry name. The fixture tests cover the raising: a refused line,
 * request or move and a lost connection must each come out as a ProcedureFailure, while accepted
 * calls return normally. The remaining tests cover the limits, first as plain arithmetic on
 * scripts and requests, then with a line that gets no answer. In each setup the module starts
 * before the handle is created under the same name, and ownership is acquired before anything is
 * sent.
 */
#include "server/modules/services/module/services_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/core/requests/request_error.h"
#include "server/modules/zelto_gcode_queue/module/testing/fake_motion_host.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"

namespace varnod::modules::services {
namespace {

using Frame = zelto_gcode_queue::testing::FakeMotionHost::Frame;

class ServicesQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module = std::make_shared<zelto_gcode_queue::ZeltoGcodeQueue>("services-queue-test");
    env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = host.path();
    module->Start(0, env);
    queue = CreateSGQ("services-queue-test");
    ASSERT_TRUE(queue->AcquireOwnership("services"));
  }
  // The motion host refuses every request whose frame mentions `text`.
  void Refuse(std::string text) {
    // The text is searched in the whole serialized frame, so a method name works as well as a
    // G-code word. The error carries the request's own id, which ties it to the waiting call;
    // other frames get nullopt, so no refusal is made up for them.
    host.SetAnswer([text](const Frame& f) -> std::optional<Frame> {
      if (f.dump().find(text) == std::string::npos) return std::nullopt;
      return Frame{{"id", f["id"]}, {"error", {{"message", "Must home axis first"}}}};
    });
  }
  // Only a ProcedureFailure counts: any other exception passes through and fails the test, and a
  // normal return leaves the message untouched.
  static bool Raises(const std::function<void()>& f, std::string* message) {
    try {
      f();
    } catch (const ProcedureFailure& e) {
      *message = e.error().Message();
      return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the handle goes first, then the module, and the
  // host whose socket they use goes last.
  zelto_gcode_queue::testing::FakeMotionHost host;
  std::shared_ptr<zelto_gcode_queue::ZeltoGcodeQueue> module;
  std::shared_ptr<ServicesGCodeQueue> queue;
};

TEST_F(ServicesQueueTest, SuccessPassesThroughAndRefusalsRaise) {
  EXPECT_TRUE(queue->SendLine("G90"));
  auto reply = queue->SendPayload(common::Json{{"method", "objects/query"}, {"params", common::Json::object()}});
  ASSERT_TRUE(reply);
  queue->SetLineNumber(77);  // procedure lines carry none
  zelto_gcode_queue::MotionParams move;
  move.Set('X', 10);
  move.Set('F', 3000);
  queue->ConfigureMovementBatching(std::chrono::milliseconds(700), 300);
  EXPECT_TRUE(queue->SendMovement("G0", move, std::chrono::milliseconds(5)));
  EXPECT_TRUE(queue->FlushMovementBatch());
  queue->DiscardMovementBatch();
  // Zero limits undo the batching set above, since the refused move below has to raise from
  // SendMovement itself, with no flush after it.
  queue->ConfigureMovementBatching(std::chrono::nanoseconds(0), 0);
  queue->Sleep(std::chrono::milliseconds(1));
  // The search covers entire frames, so no other value sent here may contain 77; the move uses 10
  // and 3000.
  for (const auto& f : host.Frames()) EXPECT_EQ(f.dump().find("77"), std::string::npos) << f.dump();

  struct Case {
    const char* refused;
    std::function<void()> call;
  } cases[] = {
      {"G28", [&] { (void)queue->SendLine("G28"); }},
      {"objects/query", [&] { (void)queue->SendPayload(common::Json{{"method", "objects/query"}, {"params", {}}}); }},
      {"gcode", [&] { (void)queue->SendMovement("G0", move, std::chrono::milliseconds(5)); }},
  };
  // Each Refuse replaces the answer set by the previous pass, so one refusal is in force at a
  // time.
  for (const auto& c : cases) {
    Refuse(c.refused);
    std::string message;
    EXPECT_TRUE(Raises(c.call, &message)) << c.refused;
    EXPECT_NE(message.find("Must home axis first"), std::string::npos) << message;
  }
  host.SetAnswer({});
  EXPECT_TRUE(queue->ReleaseOwnership());
}

// A line whose answer the connection lost (a motion host that went away while it ran)
// fails the run in the user's words, the technical text in the log and the error kept
// as its cause; the run used to end on "[400 Invalid zelto response!]".
TEST_F(ServicesQueueTest, ALostConnectionFailsTheRunInTheUsersWords) {
  host.SetSilence([](const Frame& f) { return f.dump().find("G28") != std::string::npos; });
  // Waiting for a frame makes the connection drop while the line is awaiting its answer, not
  // before it was sent.
  std::thread drop([&] {
    ASSERT_TRUE(host.WaitFrames(1));
    host.DropConnection();
  });
  try {
    (void)queue->SendLine("G28 X Y");
    // A non-fatal failure lets control reach the join below; returning with the thread still
    // joinable would terminate the process.
    ADD_FAILURE() << "no failure";
  } catch (const ProcedureFailure& e) {
    EXPECT_EQ(e.error().Message(), "Нет связи с принтером: команда «G28 X Y» не выполнена.");
    const auto* cause = e.error().As<requests::RequestErrorDetail>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->value.Message, "Invalid zelto response!");
  }
  drop.join();
  host.SetSilence({});
  EXPECT_TRUE(queue->SendLine("M104 S0")) << "the next line goes on a new connection";
}

// Each line waits as long as its kind of work can take; a script, its lines together.
TEST(ServicesQueueLimits, EachKindOfLineHasItsOwnLimit) {
  // Distinct powers of ten make a sum show which kinds went into it.
  CallLimits l;
  l.line = std::chrono::milliseconds(1);
  l.move_wait = std::chrono::milliseconds(10);
  l.temperature_wait = std::chrono::milliseconds(100);
  l.homing = std::chrono::milliseconds(1000);
  using ms = std::chrono::milliseconds;
  // The three-line script gives 1000 + 1 + 10 = 1011, so its trailing newline adds no fourth line,
  // yet an empty script still gets one line's limit. Lower case, leading spaces and a trailing
  // comment don't change the kind, and PROBE_SOMETHING_ELSE shows that a command is matched whole,
  // not by its prefix.
  const std::pair<const char*, long> scripts[] = {
      {"G1 X10 F3000", 1},         {"SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=60", 1},
      {"M400", 10},                {"DRAV_WAIT_MOVES", 10},
      {"g4 P500", 10},             {"M109 S200", 100},
      {"M190 S60 ; the bed", 100}, {"TEMPERATURE_WAIT SENSOR=chamber MINIMUM=40", 100},
      {"  G28 X Y", 1000},         {"PROBE PROBE=load_cell", 1000},
      {"Z_TILT_ADJUST", 1000},     {"G28\nG1 Z5\nM400\n", 1011},
      {"", 1},                     {"PROBE_SOMETHING_ELSE", 1},
  };
  for (const auto& [script, want] : scripts) EXPECT_EQ(ScriptLimit(script, l), ms(want)) << script;
  EXPECT_EQ(RequestLimit({{"method", "gcode/script"}, {"params", {{"script", "M109 S210"}}}}, l), ms(100));
  EXPECT_EQ(RequestLimit({{"method", "homing/probe_xy"}, {"params", common::Json::object()}}, l), ms(1000));
  EXPECT_EQ(RequestLimit({{"method", "gcode/batch"}, {"params", common::Json::object()}}, l), ms(1));
  l.module_call = ms(2);
  l.calibration_wait = ms(3);
  EXPECT_EQ(ModuleCallLimit("/heaters", l), ms(2));
  EXPECT_EQ(ModuleCallLimit("/await?heater=extruder", l), ms(3));
  EXPECT_EQ(ModuleCallLimit("/await", l), ms(3));
}

// A line the motion host takes in and never answers fails the procedure at its limit;
// the next line goes out and is answered.
TEST(ServicesQueueLimits, ALineThatIsNeverAnsweredFailsAtItsLimit) {
  zelto_gcode_queue::testing::FakeMotionHost host;
  host.SetSilence([](const Frame& f) { return f.dump().find("M109") != std::string::npos; });
  auto module = std::make_shared<zelto_gcode_queue::ZeltoGcodeQueue>("services-queue-silent");
  env::Environment env;
  env.ZeltoSettings.ZeltoSocketPath = host.path();
  module->Start(0, env);
  CallLimits limits;
  // Only this limit is shortened, so M109 fails after 100 ms, reported as 0.1 s, while M104 keeps
  // the ordinary line limit.
  limits.temperature_wait = std::chrono::milliseconds(100);
  auto queue = CreateSGQ("services-queue-silent", limits);
  ASSERT_TRUE(queue->AcquireOwnership("services"));

  std::string message;
  try {
    (void)queue->SendLine("M109 S200");
    ADD_FAILURE() << "no failure";
  } catch (const ProcedureFailure& e) {
    message = e.error().Message();
    // The error kind tells a missing answer from a refusal without reading the message.
    EXPECT_TRUE(e.error().Is(zelto_gcode_queue::kNoAnswer));
  }
  EXPECT_NE(message.find("the motion host did not answer within 0.1 s: M109 S200"), std::string::npos) << message;
  EXPECT_TRUE(queue->SendLine("M104 S0"));
}

}  // namespace
}  // namespace varnod::modules::services
