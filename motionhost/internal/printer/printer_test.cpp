/*
 * Checks Printer from the outside: loading objects from config sections, lookup by name, sending
 * events, the one-way shutdown and the result that ends a run. The fixture gives each test a fresh
 * reactor, printer and small config, and the tests plug in loaders, hooks and handlers as lambdas
 * that record into local variables, which are then compared with the returned values, state texts
 * and captured log. The hooks and the log output are process-wide, so they are reset after each
 * test. Only the last test runs a reactor, to bring a shutdown over from a second thread.
 */
#include "motionhost/internal/printer/printer.h"

#include <thread>

#include <gtest/gtest.h>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::printer {
namespace {

using value::Value;

// An object that carries a text, so a test can tell which loader built it and from which section.
struct Thing : PrinterObject {
  explicit Thing(std::string n) : name(std::move(n)) {}
  std::string name;
};

using logging::testing::CaptureLog;

// The members depend on one another in declaration order: the printer holds a raw pointer to the
// reactor and the config wrapper one to the printer. They are destroyed in reverse, so the order
// must stay reactor, printer, config.
class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<CaptureLog>();
    logging::SetOutput(log_);
    reactor_ = reactor::Reactor::NewTimeCalculator();
    // The printer shares this map instead of owning a private one, which lets a test switch on
    // calculator mode or a file run after construction by setting a key here.
    args_ = std::make_shared<value::Map>();
    printer_ = std::make_unique<Printer>(reactor_.get(), nullptr, args_);
    // Loading does not depend on this text alone: other tests load sections such as "broken_mod"
    // that are not in it, and their loaders still run.
    auto fc = BuildConfig("[fan]\n[fan_generic a]\n[fan b]\n[heater_fan x]\n");
    config_ = std::make_unique<ConfigWrapper>(printer_.get(), fc, nullptr, "printer");
  }
  void TearDown() override {
    // The hooks are global variables and the tests fill them with lambdas that may refer to their
    // own locals. Left set, they would be called by a later test after those locals are gone, so a
    // test that fills another hook needs a reset here too.
    ClassifyErrorFn = nullptr;
    SimulatedFilamentSensorLoader = nullptr;
    logging::SetOutput(nullptr);
  }
  static std::shared_ptr<configfile::FileConfig> BuildConfig(const char* text) {
    auto c = configfile::BuildFileConfig(text, "t.cfg");
    // The parse result is taken without a check, so the text passed in has to be well formed.
    return std::make_shared<configfile::FileConfig>(std::move(*c));
  }
  std::shared_ptr<CaptureLog> log_;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::shared_ptr<value::Map> args_;
  std::unique_ptr<Printer> printer_;
  std::unique_ptr<ConfigWrapper> config_;
};

// The first word of a section name selects the module and the presence of further words selects
// the loader: "fan" goes to load_config of fan, "fan_generic a" to load_config_prefix of
// fan_generic.
TEST_F(PrinterTest, LoadObjectPicksTheLoaderBySectionShape) {
  int plain_loads = 0;
  RegisterModule("fan", Module{[&](const ConfigWrapper& c) -> common::Result<ObjectPtr> {
                                 ++plain_loads;
                                 return std::make_shared<Thing>("fan:" + c.GetName());
                               },
                               nullptr});
  RegisterModule("fan_generic", Module{nullptr, [](const ConfigWrapper& c) -> common::Result<ObjectPtr> {
                                         return std::make_shared<Thing>("generic:" + c.GetName());
                                       }});
  // Folds the three possible outcomes into one text: the error message, the name of a Thing, or
  // "<default>" for an object that is not a Thing.
  auto name_of = [](const common::Result<ObjectPtr>& r) {
    if (!r) return "error: " + r.error().Message();
    auto* t = dynamic_cast<Thing*>(r->get());
    return t ? t->name : std::string("<default>");
  };
  EXPECT_EQ(name_of(printer_->LoadObject(*config_, "fan")), "fan:fan");
  EXPECT_EQ(name_of(printer_->LoadObject(*config_, "fan")), "fan:fan");
  EXPECT_EQ(plain_loads, 1) << "a second load returns the same object";
  EXPECT_EQ(name_of(printer_->LoadObject(*config_, "fan_generic a")), "generic:fan_generic a");
  // fan has no prefix loader: the default, or the error naming the whole section.
  auto fallback = std::make_shared<PrinterObject>();
  // The module fan exists, but "fan b" needs a prefix loader and that one is empty. The caller's
  // default then takes the place of the error, and the very same pointer comes back.
  auto with_default = printer_->LoadObject(*config_, "fan b", fallback);
  ASSERT_TRUE(with_default.has_value());
  EXPECT_EQ(*with_default, fallback);
  EXPECT_EQ(name_of(printer_->LoadObject(*config_, "fan b")), "error: Unable to load module 'fan b'");
  EXPECT_EQ(name_of(printer_->LoadObject(*config_, "nonesuch_module")), "error: Unable to load module 'nonesuch_module'");
  // A default is handed back without being stored, so "fan b" is still unknown after both
  // attempts.
  EXPECT_FALSE(printer_->LookupObject("fan b").has_value());
}

// An error from a loader keeps its own kind, here kMCUError, instead of turning into "Unable to
// load module", so callers can still tell a microcontroller fault from a missing module. The
// failed section leaves no object behind.
TEST_F(PrinterTest, LoaderErrorsPassUnchangedAndAddNothing) {
  RegisterModule("broken_mod", Module{[](const ConfigWrapper&) -> common::Result<ObjectPtr> {
                                        return common::Fail(errors::NewMCUError("mcu gone"));
                                      },
                                      nullptr});
  auto r = printer_->LoadObject(*config_, "broken_mod");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::kMCUError));
  EXPECT_TRUE(printer_->Objects().empty());
}

TEST_F(PrinterTest, CalculatorModeUsesSimulatedLoaders) {
  SimulatedFilamentSensorLoader = [](const ConfigWrapper& c) -> ObjectPtr {
    return std::make_shared<Thing>("sim:" + c.GetName());
  };
  // The simulated loader is already set at this point, so the failure shows that the hook alone is
  // not enough: the time_calculator start argument must be true as well.
  EXPECT_FALSE(printer_->LoadObject(*config_, "optical_encoder e").has_value()) << "no module outside calculator mode";
  args_->Set("time_calculator", true);
  auto r = printer_->LoadObject(*config_, "optical_encoder e");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dynamic_cast<Thing*>(r->get())->name, "sim:optical_encoder e");
  // Unlike a default, a simulated object is stored under the full section name and found by later
  // lookups.
  EXPECT_TRUE(printer_->LookupObject("optical_encoder e").has_value());
}

TEST_F(PrinterTest, ObjectsByNameAndModule) {
  for (const char* n : {"heater_fan b", "heater_fan", "heater_fan_extra", "fan", "heater_fan a"}) {
    ASSERT_TRUE(printer_->AddObject(n, std::make_shared<Thing>(n)).has_value());
  }
  // A second object under a used name is refused and the first one stays, which the lookup of
  // "fan" below confirms by its text.
  auto dup = printer_->AddObject("fan", std::make_shared<Thing>("again"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "Printer object 'fan' already created");
  EXPECT_EQ(dynamic_cast<Thing*>(printer_->LookupObject("fan")->get())->name, "fan");
  EXPECT_EQ(printer_->LookupObject("nope").error().Message(), "Unknown config object 'nope'");
  EXPECT_EQ(printer_->LookupObjectDefault("nope", nullptr), nullptr);
  std::vector<std::string> names;
  for (const auto& o : printer_->LookupObjects("heater_fan")) names.push_back(o.name);
  // The object named exactly like the module comes first although it was added second. The others
  // keep the order of adding, b before a, so they are not sorted. "heater_fan_extra" shares the
  // letters but not the whole first word and is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"heater_fan", "heater_fan b", "heater_fan a"}));
  names.clear();
  for (const auto& o : printer_->Objects()) names.push_back(o.name);
  // An empty module name selects every object, in plain order of adding.
  EXPECT_EQ(names, (std::vector<std::string>{"heater_fan b", "heater_fan", "heater_fan_extra", "fan", "heater_fan a"}));
  EXPECT_EQ(printer_->String(), "Printer(state=\"\\nPrinter is not ready\\nThe zelto host software is attempting to "
                                "connect.  Please\\nretry in a few moments.\\n\", objects=5)");
}

// A handler that returns an error only fills its slot in the results and the sending goes on. A
// handler that raises breaks the sending off, and the exception reaches the caller of SendEvent.
TEST_F(PrinterTest, EventsRunInOrderAndRaisesReachTheSender) {
  std::vector<std::string> calls;
  printer_->RegisterEventHandler("ev", [&](std::span<const Value> args) -> common::Result<Value> {
    calls.push_back("first " + args[0].AsText());
    // Registered during the sending: does not run in it.
    printer_->RegisterEventHandler("ev", [&](std::span<const Value>) -> common::Result<Value> {
      calls.push_back("late");
      return Value();
    });
    return Value(1);
  });
  printer_->RegisterEventHandler("ev", [&](std::span<const Value>) -> common::Result<Value> {
    calls.push_back("second");
    return common::Fail(errors::NewCommandError("refused"));
  });
  const Value args[] = {Value("x")};
  auto results = printer_->SendEvent("ev", args);
  // One result for each handler known when the sending began, in order of registration. The one
  // added meanwhile has neither run nor left a slot.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(*results[0], Value(1));
  EXPECT_EQ(results[1].error().Message(), "refused");
  EXPECT_EQ(calls, (std::vector<std::string>{"first x", "second"}));

  printer_->RegisterEventHandler("boom", [](std::span<const Value>) -> common::Result<Value> {
    common::Raise(errors::NewCommandError("raised"));
  });
  bool after = false;
  printer_->RegisterEventHandler("boom", [&](std::span<const Value>) -> common::Result<Value> {
    after = true;
    return Value();
  });
  // The raise leaves SendEvent at once, so the second "boom" handler is not reached.
  EXPECT_THROW(printer_->SendEvent("boom"), common::RaisedError);
  EXPECT_FALSE(after);
}

// Covers a shutdown that follows an earlier error. The state text and classification of that first
// error must survive, a raising handler must not keep the others from running, and a repeated
// shutdown must do nothing.
TEST_F(PrinterTest, ShutdownRunsOnceKeepsTheFirstErrorAndContainsRaises) {
  std::vector<Value> classified;
  ClassifyErrorFn = [&](const Value& v) {
    classified.push_back(v);
    // The id is the number of calls so far, so an id of 1 at the end proves that the stored
    // classification came from the first call.
    return Classification{Value(static_cast<int>(classified.size())), {v}};
  };
  EXPECT_EQ(common::Sprintf("%v", printer_->GetErrorStatus()), "map[arguments:<nil> classified_error:<nil>]");
  printer_->SetState("Config error: bad");
  std::vector<std::string> ran;
  bool pause_refused = false;
  printer_->RegisterEventHandler("zelto:shutdown", [&](std::span<const Value>) -> common::Result<Value> {
    ran.push_back("raising");
    // The same raise would break off a plain SendEvent. During a shutdown it is logged as
    // "Exception during shutdown handler" and the next handler still runs.
    common::Raise(errors::NewCommandError("handler broke"));
  });
  printer_->RegisterEventHandler("zelto:shutdown", [&](std::span<const Value>) -> common::Result<Value> {
    ran.push_back("second");
    try {
      // Raises when pausing is not allowed, which is the case inside a shutdown handler: such a
      // handler must finish without waiting on the reactor.
      reactor_->VerifyCanPause();
    } catch (const common::RaisedError&) {
      pause_refused = true;
    }
    return Value();
  });
  printer_->RegisterEventHandler("zelto:analyze_shutdown", [&](std::span<const Value> a) -> common::Result<Value> {
    // The analysis handlers get two arguments, the shutdown message and the details map, and run
    // after all "zelto:shutdown" handlers.
    ran.push_back("analyze " + a[0].AsText() + " " + a[1].Find("reason")->AsText());
    return Value();
  });
  // Registered last, run first: before the handlers that stop the boards.
  printer_->RegisterEventHandler(std::string(kBeforeEmergencyStopEvent), [&](std::span<const Value>) -> common::Result<Value> {
    ran.push_back("before stop");
    return Value();
  });
  printer_->InvokeShutdown("MCU shutdown", Value(value::Map{{"reason", "Timer too close"}}));
  // Taken between the two calls, so that any line logged by the second one would show up as a
  // difference.
  std::string log_after_first = log_->Text();
  printer_->InvokeShutdown("again", {});

  EXPECT_EQ(ran, (std::vector<std::string>{"before stop", "raising", "second", "analyze MCU shutdown Timer too close"}));
  EXPECT_TRUE(pause_refused);
  EXPECT_EQ(log_->Text(), log_after_first) << "a second shutdown logs nothing";
  EXPECT_NE(log_after_first.find("Transition to shutdown state: MCU shutdown"), std::string::npos);
  EXPECT_NE(log_after_first.find("Exception during shutdown handler"), std::string::npos);
  auto [text, state] = printer_->GetStateMessage();
  // The earlier error text is kept while the state becomes "shutdown", so the user sees the first
  // cause and not "MCU shutdown".
  EXPECT_EQ(text, "Config error: bad");
  EXPECT_EQ(state, "shutdown");
  EXPECT_EQ(classified.size(), 1u) << "the first error's classification stays";
  EXPECT_EQ(*printer_->GetErrorStatus().Find("classified_error"), Value(1));
  EXPECT_TRUE(printer_->IsShutdown());
}

TEST_F(PrinterTest, ShutdownClassifiesTheReasonAndShowsTheMessage) {
  std::vector<Value> classified;
  ClassifyErrorFn = [&](const Value& v) {
    classified.push_back(v);
    return Classification{Value(0), {v}};
  };
  printer_->InvokeShutdown("MCU 'mcu' shutdown: Timer too close", Value(value::Map{{"reason", "Timer too close"}}));
  ASSERT_EQ(classified.size(), 1u);
  // With no earlier error the classifier gets the bare "reason" from the details, not the longer
  // message, while the state text shows the full message. The id 0 is a valid classification and
  // differs from the null shown before any error.
  EXPECT_EQ(classified[0], Value("Timer too close"));
  EXPECT_EQ(printer_->GetStateMessage().first, "MCU 'mcu' shutdown: Timer too close");
  EXPECT_EQ(common::Sprintf("%v", printer_->GetErrorStatus()),
            "map[arguments:[Timer too close] classified_error:0]");
}

TEST_F(PrinterTest, StatesAndRunResultsOfADebugInputRun) {
  // Marks a run fed from a file. In such a run an error state sets the run result to "error_exit"
  // by itself, whereas the ready state leaves it empty.
  args_->Set("debuginput", "/tmp/job.gcode");
  printer_->SetState(std::string(kMessageReady));
  EXPECT_EQ(printer_->GetStateMessage().second, "ready");
  EXPECT_EQ(printer_->GetRunResult(), "") << "ready does not end a file run";
  printer_->SetState("Lost communication");
  EXPECT_EQ(printer_->GetStateMessage().second, "error");
  EXPECT_EQ(printer_->GetRunResult(), "error_exit");
  printer_->UpdateErrorMsg("Lost communication", "Lost communication with MCU 'mcu'");
  EXPECT_EQ(printer_->GetStateMessage().first, "Lost communication with MCU 'mcu'");
  // The replacement happens only if the old text equals the current one, so a late update cannot
  // overwrite a message that has changed since.
  printer_->UpdateErrorMsg("something else", "ignored");
  EXPECT_EQ(printer_->GetStateMessage().first, "Lost communication with MCU 'mcu'");
  printer_->RequestExit("restart");
  EXPECT_EQ(printer_->GetRunResult(), "error_exit") << "the first request wins";
}

// Uses a reactor of its own that really runs, since the request comes from a second thread and has
// to be carried out by the thread inside Run.
TEST_F(PrinterTest, AsyncShutdownFromAnotherThreadRunsOnTheReactor) {
  auto reactor = reactor::Reactor::New();
  Printer printer(reactor.get(), nullptr, args_);
  std::thread::id handler_thread;
  printer.RegisterEventHandler("zelto:shutdown", [&](std::span<const Value>) -> common::Result<Value> {
    handler_thread = std::this_thread::get_id();
    // Ends the reactor, which is what lets Run below return.
    printer.RequestExit("firmware_restart");
    return Value();
  });
  std::thread mcu_thread([&] {
    while (!reactor->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)printer.GetStateMessage();
    printer.InvokeAsyncShutdown("Lost communication with MCU", Value(value::Map{}));
  });
  ASSERT_TRUE(reactor->Run().has_value());
  mcu_thread.join();
  // The test's own thread called Run, so the handler must have seen this thread's id and not that
  // of mcu_thread.
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
  EXPECT_EQ(printer.GetRunResult(), "firmware_restart");
  EXPECT_TRUE(printer.IsShutdown());
}

}  // namespace
}  // namespace zelto::printer
