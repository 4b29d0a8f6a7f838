/*
 * Runs the G-code dispatch against a real printer object and a calculator-mode reactor, and judges
 * it by what comes out: the replies, the count of "gcode:command_error" events, the captured log
 * and the printer's run result. The fixture builds a printer that is not yet ready. Tests register
 * handlers, mostly call Ready() to switch to the full command table, feed lines in and compare the
 * recorded replies. Tests that need start arguments call Build again, which discards the earlier
 * dispatch with all its handlers, so registration has to come after it.
 */
#include "motionhost/internal/gcode/dispatch.h"

#include <gtest/gtest.h>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::gcode {
namespace {

const value::Value kNull;

using logging::testing::CaptureLog;

// A dispatch on a calculator-mode reactor with its replies and events recorded.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { Build({}); }
  // The log output is set for the whole process and would otherwise outlast this fixture.
  void TearDown() override { logging::SetOutput(nullptr); }

  // May be called repeatedly within a test; each call starts from a new reactor, printer and
  // dispatch.
  void Build(value::Map args) {
    log_ = std::make_shared<CaptureLog>();
    logging::SetOutput(log_);
    logging::SetLevel(logging::kDebug);
    // Released in order of dependence: the dispatch keeps a plain pointer to the printer, and the
    // printer was given one to the reactor, so each goes before what it points to.
    gcode_.reset();
    printer_.reset();
    reactor_ = reactor::Reactor::NewTimeCalculator();
    args_ = std::make_shared<value::Map>(std::move(args));
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args_);
    gcode_ = GCodeDispatch::New(printer_.get());
    // Replies are recorded with their "// " or "!! " prefix, so the tests also pin the reply
    // conventions.
    gcode_->RegisterOutputHandler([this](const std::string& s) { out_.push_back(s); });
    printer_->RegisterEventHandler("gcode:command_error",
                                   [this](std::span<const value::Value>) -> common::Result<value::Value> {
                                     ++command_errors_;
                                     return kNull;
                                   });
    // Cleared last, so that nothing emitted during construction counts towards a test.
    out_.clear();
    command_errors_ = 0;
  }
  // Sets the state text first and then sends the event, so that handlers of the event already see
  // a ready printer. Before this call a command registered without WhenNotReady is not found.
  void Ready() {
    printer_->SetState(std::string(printer::kMessageReady));
    (void)printer_->SendEvent("zelto:ready");
    // Drops whatever was replied on becoming ready; tests compare out_ as a whole.
    out_.clear();
  }
  // Asks for no acknowledgement, so the first command error ends the list and comes back as the
  // status. Unlike RunScript, it does not take the G-code mutex.
  common::Status Run(std::vector<std::string> lines) { return gcode_->ProcessCommands(lines, false); }

  std::shared_ptr<CaptureLog> log_;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::shared_ptr<value::Map> args_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<GCodeDispatch> gcode_;
  std::vector<std::string> out_;
  int command_errors_ = 0;
};

TEST(TraditionalName, Classification) {
  // Only the start of the text is judged: lower case passes, and so does anything after a space.
  for (const char* yes : {"G1", "M117", "G28.1", "T0", "g1 x10", "M117 hello"}) EXPECT_TRUE(IsTraditionalGcode(yes)) << yes;
  // "M1X" fails because a letter follows the number, "GX1" because a second letter precedes it.
  for (const char* no : {"M1X", "SET_PIN", "G", "", "1G", "GX1"}) EXPECT_FALSE(IsTraditionalGcode(no)) << no;
}

TEST_F(DispatchTest, NotReadyRefusesWithStateMessage) {
  // The state message is sent twice: in full as information, each line with its own prefix, then
  // its first line alone as the error.
  const std::vector<std::string> expected = {
      "// Printer is not ready\n// The zelto host software is attempting to connect.  Please\n// retry in a few "
      "moments.",
      "!! Printer is not ready"};
  // An empty line and a bare comment are refused as well, though they hold no command; once the
  // printer is ready both pass silently.
  for (const char* line : {"G1 X10", "", "; just a comment"}) {
    SCOPED_TRACE(line);
    out_.clear();
    command_errors_ = 0;
    auto st = gcode_->RunScript(line);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errors::kCommandError));
    EXPECT_EQ(out_, expected);
    EXPECT_EQ(command_errors_, 1);
  }
  out_.clear();
  // These succeed without a reply even before the printer is ready.
  EXPECT_TRUE(Run({"M21", "M105", "M110"}));
  EXPECT_TRUE(out_.empty());

  auto st = Run({"STATUS"});
  ASSERT_FALSE(st);
  EXPECT_EQ(out_.back(), "!! Printer is not ready");
  EXPECT_EQ(out_.front(),
            "// Printer is not ready\n// The zelto host software is attempting to connect.  Please\n// retry in a few "
            "moments.\n// Zeltor state: Not ready");

  // Registered without WhenNotReady, so the HELP reply below must leave it out. Commands without a
  // description, such as M110, are not listed either. Names are padded to ten columns; a longer
  // one such as FIRMWARE_RESTART just runs over.
  ASSERT_TRUE(gcode_->RegisterCommand("SET_THING", [](GCodeCommand&) { return common::Ok(); }, {Desc("ready only")}));
  out_.clear();
  EXPECT_TRUE(Run({"HELP"}));
  EXPECT_EQ(out_, (std::vector<std::string>{
                      "// Printer is not ready - not all commands available.\n// Available extended commands:\n"
                      "// FIRMWARE_RESTART: Restart firmware, host, and reload config\n"
                      "// HELP      : Report the list of available extended G-Code commands\n"
                      "// RESTART   : Reload config file and restart host software\n"
                      "// STATUS    : Report the printer status"}));
}

TEST_F(DispatchTest, ReadyTableAndStatus) {
  int calls = 0;
  ASSERT_TRUE(gcode_->RegisterCommand("SET_THING", [&](GCodeCommand&) { return ++calls, common::Ok(); },
                                      {Desc("Set a thing")}));
  // The status describes the active table, so SET_THING is absent here and appears only after
  // Ready().
  value::Value before = gcode_->GetStatus(0);
  EXPECT_EQ(before.Find("commands")->Find("SET_THING"), nullptr);
  EXPECT_EQ(*before.Find("commands")->Find("HELP")->Find("help"),
            value::Value("Report the list of available extended G-Code commands"));
  // A command without help text still has an entry, but an empty one.
  EXPECT_EQ(before.Find("commands")->Find("M110")->AsMap().size(), 0u);
  Ready();
  EXPECT_TRUE(Run({"SET_THING"}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*gcode_->GetStatus(0).Find("commands")->Find("SET_THING")->Find("help"), value::Value("Set a thing"));
  EXPECT_TRUE(Run({"STATUS"}));
  EXPECT_EQ(out_, (std::vector<std::string>{"// Zeltor state: Ready"}));
  // M112 shuts down; the base table is active again.
  out_.clear();
  // M112 itself succeeds. The next SET_THING is refused with the shutdown reason, and the call
  // count stays at 1.
  EXPECT_TRUE(Run({"M112"}));
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_EQ(out_, (std::vector<std::string>{"// Zeltor state: Shutdown"}));
  EXPECT_FALSE(Run({"SET_THING"}));
  EXPECT_EQ(out_.back(), "!! Shutdown due to M112 command");
  EXPECT_EQ(calls, 1);
}

TEST_F(DispatchTest, DefaultHandlerWhenReady) {
  struct Case {
    const char* line;
    bool file_input;
    std::vector<std::string> replies;
  };
  const std::vector<std::string> none;
  // M104, M140 and M106 pass silently when S is zero, and M104 also when S is absent. "S-" is no
  // number, so that line is reported as unknown. M106 without S is reported too, except with file
  // input. The reply names just the command, but for M117 with text it names the whole line.
  const Case cases[] = {
      {"M104 S0", false, none},
      {"M104", false, none},
      {"M140 S0.0", false, none},
      {"M104 S200", false, {"// Unknown command:\"M104\""}},
      {"M104 S-", false, {"// Unknown command:\"M104\""}},
      {"M106 S0", false, none},
      {"M107", false, none},
      {"M106", false, {"// Unknown command:\"M106\""}},
      {"M106", true, none},
      {"G1 X10", false, {"// Unknown command:\"G1\""}},
      {"M117 12:30", false, {"// Unknown command:\"M117 12:30\""}},
      {"", false, none},
      {"; comment", false, none},
      {"M105", false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    value::Map args;
    // The presence of "debuginput" is what selects file input; it has to be in the arguments
    // before Build.
    if (c.file_input) args.Set("debuginput", "x.gcode");
    Build(args);
    Ready();
    // Even an unknown command counts as success here, so a print would go on past it.
    EXPECT_TRUE(Run({c.line}));
    EXPECT_EQ(out_, c.replies);
  }
}

TEST_F(DispatchTest, CalculatorModeUnknownIsAnError) {
  // With this argument the same unknown G1 becomes a command error: the reply starts with "!! "
  // instead of "// ", and the list ends there.
  Build({{"time_calculator", true}});
  Ready();
  auto st = Run({"G1 X10", "M107"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Unknown command:\"G1\"");
  EXPECT_EQ(out_, (std::vector<std::string>{"!! Unknown command:\"G1\""}));
}

TEST_F(DispatchTest, FailingLineStopsTheScript) {
  std::vector<std::string> ran;
  // Records the line before reading X, so the failing line shows up in ran while the one after it
  // must not.
  ASSERT_TRUE(gcode_->RegisterCommand("G1", [&](GCodeCommand& g) {
    ran.push_back(g.GetCommandline());
    auto x = g.GetFloat("X");
    return x ? common::Ok() : common::Status(std::unexpected(x.error()));
  }));
  Ready();
  auto st = gcode_->RunScript("G1 X1\nG1 Xoops\nG1 X3");
  ASSERT_FALSE(st);
  EXPECT_EQ(ran, (std::vector<std::string>{"G1 X1", "G1 Xoops"}));
  EXPECT_EQ(out_, (std::vector<std::string>{"!! Error on 'G1 Xoops': missing X"}));
  EXPECT_EQ(command_errors_, 1);
  // The mutex must be free again after a failed script, or the next RunScript would wait forever.
  EXPECT_FALSE(gcode_->GetMutex()->Test());
  // The log entry names the command line as well as the message; the reply carries only the
  // message.
  EXPECT_NE(log_->lines.find("Error on G-code command \"G1 Xoops\": Error on 'G1 Xoops': missing X"),
            std::string::npos);
}

// A caller's text that changes while its script waits (for the mutex, or inside a
// command that pauses) must not change what runs. The texts are short enough to sit
// inside the string, as a queue element that moves would hold them.
TEST_F(DispatchTest, ScriptsRunTheTextTheyWereGivenWhileTheyWait) {
  std::vector<std::string> ran;
  ASSERT_TRUE(gcode_->RegisterCommand("REC", [&](GCodeCommand& g) {
    ran.push_back(g.GetCommandline());
    return common::Ok();
  }));
  // Pausing inside a command lets the other callback run in the middle of the script.
  ASSERT_TRUE(gcode_->RegisterCommand("NAP", [&](GCodeCommand&) {
    reactor_->Pause(reactor_->Monotonic() + 0.1);
    return common::Ok();
  }));
  Ready();
  for (const bool from_command : {false, true}) {
    SCOPED_TRACE(from_command ? "from a command" : "under the mutex");
    ran.clear();
    // All three texts have the same length, so a later assignment fits the space already held, and
    // a script that still read the caller's string would pick up the new letters.
    std::string text = "REC V=A\nNAP\nREC V=B";
    bool done = false;
    bool first_done = false;
    const reactor::MutexPtr mutex = gcode_->GetMutex();
    // The first callback holds the mutex while the second one's script waits for it.
    reactor_->RegisterCallback([&](double) {
      if (!from_command) mutex->Lock();
      reactor_->Pause(reactor_->Monotonic() + 0.05);
      // With the mutex held, this change lands while the script waits to start. Without it the
      // script began at once, and the change at 0.05 falls inside its NAP of 0.1.
      text = "REC V=X\nNAP\nREC V=Y";
      if (!from_command) mutex->Unlock();
      reactor_->Pause(reactor_->Monotonic() + 0.1);
      text = "REC V=Z\nNAP\nREC V=W";
      first_done = true;
      return value::Value();
    });
    reactor_->RegisterCallback([&](double) {
      EXPECT_TRUE(from_command ? gcode_->RunScriptFromCommand(text) : gcode_->RunScript(text));
      done = true;
      while (!first_done) reactor_->Pause(reactor_->Monotonic() + 0.01);
      // Ends the reactor only once the first callback is finished, since both refer to variables
      // of this loop pass, which are gone after it.
      reactor_->End();
      return value::Value();
    });
    ASSERT_TRUE(reactor_->Run().has_value());
    // Guards against a run in which the script never executed and its checks were skipped.
    EXPECT_TRUE(done);
    EXPECT_EQ(ran, (std::vector<std::string>{"REC V=A", "REC V=B"}));
  }
}

TEST_F(DispatchTest, FileInputErrorEndsTheRun) {
  Build({{"debuginput", "job.gcode"}});
  Ready();
  EXPECT_TRUE(Run({"M107"}));
  EXPECT_EQ(printer_->GetRunResult(), "");
  ASSERT_TRUE(gcode_->RegisterCommand("FAIL_NOW", [](GCodeCommand& g) {
    return common::Status(std::unexpected(g.Errorf("nope")));
  }));
  // With file input a command error also ends the run, with the result "error_exit"; the
  // successful M107 before it left the result empty.
  ASSERT_FALSE(Run({"FAIL_NOW"}));
  EXPECT_EQ(printer_->GetRunResult(), "error_exit");
}

TEST_F(DispatchTest, RegistrationRules) {
  auto ok = [](GCodeCommand&) { return common::Ok(); };
  for (const char* name : {"SET_PIN", "M117", "G28.1", "T0", "A"}) EXPECT_TRUE(gcode_->RegisterCommand(name, ok)) << name;
  auto dup = gcode_->RegisterCommand("M117", ok);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(errors::kConfigError));
  EXPECT_EQ(dup.error().Message(), "gcode command M117 already registered");
  // A name has to be a letter with a number, or upper-case words. "A1B" is neither, since its
  // digit comes too early for an extended name.
  for (const char* name : {"set_pin", "1ABC", "A1B", "", "SET-PIN"}) {
    auto st = gcode_->RegisterCommand(name, ok);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), std::string("Can't register '") + name + "' as it is an invalid name");
  }
  // Removal frees the name; replacement hands back the old handler.
  EXPECT_TRUE(gcode_->RegisterCommand("SET_PIN", nullptr));
  EXPECT_TRUE(gcode_->RegisterCommand("SET_PIN", ok, {Desc("pins")}));
  int old_calls = 0;
  ASSERT_TRUE(gcode_->RegisterCommand("M118", [&](GCodeCommand&) { return ++old_calls, common::Ok(); }));
  auto replaced = gcode_->ReplaceCommand("M118", ok);
  ASSERT_TRUE(replaced && replaced->found);
  // Built by hand to call the old handler directly, past the tables, which now lead to the new
  // one.
  GCodeCommand g = gcode_->CreateGcodeCommand("M118", "M118", {});
  EXPECT_TRUE(replaced->previous(g));
  EXPECT_EQ(old_calls, 1);
  // A name that was not registered is no error; the caller learns of it from found.
  auto missing = gcode_->ReplaceCommand("NOPE", ok);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(gcode_->GetCommandHelp().at("SET_PIN"), "pins");
}

// A handler that removes itself, and one that replaces itself, run on to their end with
// what they captured (the running command holds its handler), and the tables answer
// with the change from the next line on, also for a name just looked up.
TEST_F(DispatchTest, HandlersThatRemoveOrReplaceThemselvesFinishTheirRun) {
  auto note = std::make_shared<std::vector<std::string>>();
  // The 64-character tag is too long for a string's internal buffer, so it lives on the heap and
  // belongs to the handler's captures. If removal destroyed the running handler, the push_back
  // after it would read freed memory.
  ASSERT_TRUE(gcode_->RegisterCommand("G7", [this, note, tag = std::string(64, 'r')](GCodeCommand&) {
    EXPECT_TRUE(gcode_->RegisterCommand("G7", nullptr));
    note->push_back(tag);
    return common::Ok();
  }));
  ASSERT_TRUE(gcode_->RegisterCommand("G8", [this, note, tag = std::string(64, 'o')](GCodeCommand&) {
    EXPECT_TRUE(gcode_->ReplaceCommand("G8", [note](GCodeCommand&) {
      note->push_back("new");
      return common::Ok();
    }));
    note->push_back(tag);
    return common::Ok();
  }));
  Ready();
  // The two G8 lines in a row test the remembered lookup: the first leaves G8 cached and then
  // replaces it, and the second must run the new handler. The last G7 finds nothing.
  EXPECT_TRUE(Run({"G7", "G8", "G8", "G7"}));
  EXPECT_EQ(*note, (std::vector<std::string>{std::string(64, 'r'), std::string(64, 'o'), "new"}));
  EXPECT_EQ(out_.back(), "// Unknown command:\"G7\"");
}

TEST_F(DispatchTest, ExtendedParametersReachTheHandler) {
  Params seen;
  ASSERT_TRUE(gcode_->RegisterCommand("RESPOND_X", [&](GCodeCommand& g) {
    seen = g.GetCommandParameters();
    return common::Ok();
  }));
  Ready();
  // Command and parameter names are turned to upper case; quoted values keep their case and inner
  // spaces.
  EXPECT_TRUE(Run({"respond_x msg=\"a b\" MOTION_QUEUE=\"extruder tool_1\""}));
  EXPECT_EQ(seen, (Params{{"MSG", "a b"}, {"MOTION_QUEUE", "extruder tool_1"}}));
  EXPECT_FALSE(Run({"RESPOND_X MSG"}));
  EXPECT_EQ(out_.back(), "!! Malformed command 'RESPOND_X MSG'");
}

TEST_F(DispatchTest, MuxCommands) {
  std::string hit;
  // Makes a handler that notes its own label in hit, so a case can tell which one was chosen.
  auto handler = [&](const char* which) {
    return [&hit, which](GCodeCommand&) {
      hit = which;
      return common::Ok();
    };
  };
  ASSERT_TRUE(gcode_->RegisterMuxCommand("SET_PIN", "PIN", "fan", handler("fan"), "Set a pin"));
  ASSERT_TRUE(gcode_->RegisterMuxCommand("SET_PIN", "PIN", "led", handler("led"), "ignored"));
  EXPECT_EQ(gcode_->GetCommandHelp().at("SET_PIN"), "Set a pin");
  Ready();
  struct Case {
    const char* line;
    const char* hit;
    const char* reply;
  };
  // An empty hit means that no handler may run, and a null reply that the line succeeds. 'fa' is
  // close enough to 'fan' for a suggestion; otherwise the options are listed in sorted order.
  // 'Fan' is refused because values are case-sensitive.
  const Case cases[] = {
      {"SET_PIN PIN=led VALUE=1", "led", nullptr},
      {"SET_PIN PIN=fa VALUE=1", "", "!! The value 'fa' is not valid for PIN. Did you mean 'fan'?"},
      {"SET_PIN PIN=xyz", "", "!! The value 'xyz' is not valid for PIN. Options: 'fan', 'led'"},
      {"SET_PIN PIN=Fan", "", "!! The value 'Fan' is not valid for PIN. Options: 'fan', 'led'"},
      {"SET_PIN VALUE=1", "", "!! Error on 'SET_PIN VALUE=1': missing PIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    hit.clear();
    out_.clear();
    auto st = Run({c.line});
    EXPECT_EQ(hit, c.hit);
    if (c.reply == nullptr) {
      EXPECT_TRUE(st);
    } else {
      EXPECT_FALSE(st);
      EXPECT_EQ(out_, (std::vector<std::string>{c.reply}));
    }
  }
  auto again = gcode_->RegisterMuxCommand("SET_PIN", "PIN", "fan", handler("x"), "");
  ASSERT_FALSE(again);
  // The names in use, not a dump of the handler table.
  EXPECT_EQ(again.error().Message(), "mux command SET_PIN PIN fan already registered (fan, led)");
  // All registrations of one mux command must share its key, here PIN.
  auto other_key = gcode_->RegisterMuxCommand("SET_PIN", "NAME", "fan", handler("x"), "");
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().Message(), "mux command SET_PIN NAME fan may have only one key (PIN)");
  // A default handler makes the key optional.
  ASSERT_TRUE(gcode_->RegisterMuxCommand("SET_LED", "LED", "", handler("default"), ""));
  // There is no LED parameter in this line; for SET_PIN above, the missing key was an error.
  EXPECT_TRUE(Run({"SET_LED RED=1"}));
  EXPECT_EQ(hit, "default");
}

TEST_F(DispatchTest, LineWithTextAfterM117ReachesItsHandler) {
  std::string raw;
  std::string name;
  ASSERT_TRUE(gcode_->RegisterCommand("M117", [&](GCodeCommand& g) {
    raw = g.GetRawCommandParameters();
    name = g.GetCommand();
    return common::Ok();
  }));
  Ready();
  // Though "12:30" is not a regular parameter, the command is still found as M117 and its text
  // arrives unchanged.
  EXPECT_TRUE(Run({"M117 12:30"}));
  EXPECT_EQ(name, "M117");
  EXPECT_EQ(raw, "12:30");
}

TEST_F(DispatchTest, FirstRestartRequestWins) {
  gcode_->RequestRestart("exit");
  gcode_->RequestRestart("restart");
  EXPECT_EQ(printer_->GetRunResult(), "exit");
}

TEST_F(DispatchTest, InternalFailureShutsDownAndPassesOn) {
  // A foreign exception stands for an internal failure, while RAISES below raises a proper command
  // error, which must leave the printer running.
  ASSERT_TRUE(gcode_->RegisterCommand("BROKEN", [](GCodeCommand&) -> common::Status { throw std::runtime_error("boom"); }));
  // A raised command error is an ordinary failure.
  ASSERT_TRUE(gcode_->RegisterCommand("RAISES", [](GCodeCommand& g) -> common::Status { common::Raise(g.Errorf("raised %d", 3)); }));
  Ready();
  auto st = Run({"RAISES"});
  ASSERT_FALSE(st);
  EXPECT_EQ(out_, (std::vector<std::string>{"!! raised 3"}));
  EXPECT_FALSE(printer_->IsShutdown());
  out_.clear();
  // The exception still reaches the caller, but only after the shutdown and the replies checked
  // below.
  EXPECT_THROW((void)Run({"BROKEN"}), std::runtime_error);
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_EQ(printer_->GetStateMessage().first, "Internal error on command:\"BROKEN\"");
  EXPECT_EQ(out_, (std::vector<std::string>{"// Zeltor state: Shutdown", "!! Internal error on command:\"BROKEN\""}));
  EXPECT_NE(log_->lines.find("Internal error on command:\"BROKEN\"\n"), std::string::npos);
  // With acknowledgement requested the failure becomes a command error.
  auto acked = gcode_->ProcessCommands({"M110"}, true);
  EXPECT_TRUE(acked);
  EXPECT_EQ(out_.back(), "ok");
}

TEST_F(DispatchTest, RepliesAndFirmwareIdentification) {
  Build({{"software_version", "v1.2-3"}});
  // Outer blanks are trimmed from the text and from each line, and the trailing newline adds no
  // empty line.
  gcode_->RespondInfo("  first  \n  second line \n", false);
  EXPECT_EQ(out_, (std::vector<std::string>{"// first\n// second line"}));
  out_.clear();
  // Both run before the printer is ready. ECHO returns the line as it was typed, double space
  // included.
  EXPECT_TRUE(Run({"M115", "ECHO MSG=\"hello  there\""}));
  EXPECT_EQ(out_, (std::vector<std::string>{"// FIRMWARE_NAME:Zeltor FIRMWARE_VERSION:v1.2-3", "// ECHO MSG=\"hello  there\""}));
  out_.clear();
  // With acknowledgement the answer joins the "ok" line instead of being a separate "// " reply,
  // and M105, silent otherwise, reports "T:0".
  EXPECT_TRUE(gcode_->ProcessCommands({"M115", "M105"}, true));
  EXPECT_EQ(out_, (std::vector<std::string>{"ok FIRMWARE_NAME:Zeltor FIRMWARE_VERSION:v1.2-3", "ok T:0"}));
  GCodeCommand g = gcode_->CreateGcodeCommand("X", "X", {});
  // A command created this way has no acknowledgement pending, so Ack() reports false.
  EXPECT_FALSE(g.Ack());
}

}  // namespace
}  // namespace zelto::gcode
