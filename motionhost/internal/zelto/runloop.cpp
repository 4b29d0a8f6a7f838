/*
 * Runs the host as repeated cycles, each with a reactor and a printer of its own, until a cycle's
 * result asks for an exit. Run queues Connect as a reactor callback, so configuration is read and
 * the start-up events are sent from inside the running reactor. Connect leaves its outcome in the
 * printer's state rather than returning it. Once the reactor stops, Run takes the printer's result
 * string and either returns or starts the next cycle, passing that string on in the shared start
 * arguments.
 */
#include "motionhost/internal/zelto/runloop.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/util/util.h"

namespace zelto::runloop {

namespace {

// A missing key means false. Run picks the reactor by this and ReadConfig the calculator objects,
// so both must read the same arguments.
bool CalculatorMode(const value::Map& args) {
  const value::Value* v = args.Find("time_calculator");
  return v != nullptr && util::Truthy(*v);
}

// The first error among event handler results, if any.
std::optional<common::Error> FirstError(const std::vector<common::Result<value::Value>>& results) {
  for (const auto& r : results) {
    if (!r) return r.error();
  }
  return std::nullopt;
}

// Runs after the state is already ready, so a failure here becomes a shutdown instead of going
// through Connect's error branches.
void SendReady(printer::Printer* printer) {
  // Held until the function returns, so it covers the shutdown call as well as the handlers.
  reactor::PreventPause guard = printer->GetReactor()->AssertNoPause();
  std::optional<std::string> failure;
  try {
    if (auto err = FirstError(printer->SendEvent("zelto:ready"))) failure = err->Message();
  } catch (...) {
    failure = common::ErrorFromException(std::current_exception()).Message();
  }
  if (failure) {
    std::string msg = "Internal error during ready callback: " + *failure;
    logging::Exceptionf("%s", msg);
    printer->InvokeShutdown(msg);
  }
}

}  // namespace

// The order matters: pins and MCU objects exist before the config sections load, and the tool head
// follows them. The first failure ends the reading. An unset hook is skipped, except the
// calculator's, which is a config error when that mode was asked for.
common::Status ReadConfig(printer::Printer* printer) {
  auto pconfig = TRY(configfile::PrinterConfig::New(printer));
  RETURN_IF_ERROR(printer->AddObject("configfile", pconfig));
  configfile::ConfigWrapper config = TRY(pconfig->ReadMainConfig());
  if (printer->GetBgLogger()) pconfig->LogConfig(config);
  if (AddPinObjects) RETURN_IF_ERROR(AddPinObjects(printer, config));
  if (AddMcuObjects) RETURN_IF_ERROR(AddMcuObjects(printer, config));
  for (const std::string& section : config.GetFileConfig().Sections()) {
    (void)TRY(printer->LoadObject(config, section, configfile::ObjectPtr()));
  }
  if (AddToolHeadObjects) RETURN_IF_ERROR(AddToolHeadObjects(config));
  if (CalculatorMode(printer->GetStartArgs())) {
    if (!AddTimeCalculator) return common::Fail(errors::NewConfigError("time_calculator module is not available"));
    RETURN_IF_ERROR(AddTimeCalculator(printer, config));
  }
  // Comes last, after every step that is handed the config.
  return pconfig->CheckUnusedOptions(config);
}

void Connect(printer::Printer* printer) {
  std::optional<common::Error> err;
  try {
    if (auto st = ReadConfig(printer); !st) {
      err = st.error();
    } else if (auto e = FirstError(printer->SendEvent("zelto:mcu_identify"))) {
      // A handler of the identify event may have changed the state; the connect event goes out
      // only if it is still the startup message.
      err = *e;
    } else if (printer->GetStateMessage().first == printer::kMessageStartup) {
      if (auto e2 = FirstError(printer->SendEvent("zelto:connect"))) err = *e2;
    }
  } catch (...) {
    err = common::ErrorFromException(std::current_exception());
  }
  if (!err) {
    printer->SetState(std::string(printer::kMessageReady));
    SendReady(printer);
    return;
  }
  const std::string text = err->Message();
  auto notify = [&](const std::string& what) {
    const value::Value args[] = {value::Value(what), value::Value(value::Map{{"error", text}})};
    (void)printer->SendEvent("zelto:notify_mcu_error", args);
    util::DumpMcuBuild();
  };
  // Config and pin errors show their own text with the restart hint. Protocol and MCU errors show
  // a fixed line and also notify the modules with the full text.
  if (err->Is(errors::kConfigError) || err->Is(pins::kPinError)) {
    logging::Exceptionf("Config error: %s", text);
    printer->SetState(text + "\n" + std::string(kMessageRestart), *err);
  } else if (err->Is(errors::kProtocolError)) {
    logging::Exceptionf("Protocol error: %s", text);
    printer->SetState("Protocol error", *err);
    notify("Protocol error");
  } else if (err->Is(errors::kMCUError)) {
    logging::Exceptionf("MCU error during connect: %s", text);
    printer->SetState("MCU error during connect", *err);
    notify("MCU error during connect");
  } else {
    logging::Exceptionf("Unhandled exception during connect: %s", text);
    printer->SetState(common::Sprintf("Internal error during connect: %s\n%s", text, std::string(kMessageRestart)));
  }
}

// Returns 0 for "exit", -1 for "error_exit" and 1 when the early objects cannot be added; any
// other result starts another cycle.
int Run(std::shared_ptr<value::Map> start_args, std::shared_ptr<queuelogger::QueueListener> bglogger) {
  if (!start_args) start_args = std::make_shared<value::Map>();
  const bool calculator = CalculatorMode(*start_args);
  while (true) {
    common::Clock::WallTime wall = common::SystemClock().WallNow();
    std::unique_ptr<reactor::Reactor> reactor =
        calculator ? reactor::Reactor::NewTimeCalculator() : reactor::Reactor::New();
    double wall_seconds = std::chrono::duration<double>(wall.time_since_epoch()).count();
    logging::Infof("Start printer at %s (%.1f %.1f)", queuelogger::TimeText(wall), wall_seconds,
                   reactor->Monotonic());
    // Declared after the reactor it points to, so on every return the printer is destroyed first.
    auto printer = std::make_unique<printer::Printer>(reactor.get(), bglogger, start_args);
    if (auto st = gcode::AddEarlyPrinterObjects(printer.get()); !st) {
      logging::Exceptionf("%s", st.error().Message());
      reactor->Finalize();
      return 1;
    }
    if (AddEarlyObjects) {
      if (auto st = AddEarlyObjects(printer.get()); !st) {
        logging::Exceptionf("%s", st.error().Message());
        reactor->Finalize();
        return 1;
      }
    }
    printer::Printer* p = printer.get();
    reactor->RegisterCallback(
        [p](double) {
          Connect(p);
          return value::Value();
        },
        reactor::kNow);
    // A failed run still goes on to the result and the disconnect event below.
    if (auto st = reactor->Run(); !st) {
      logging::Exceptionf("Unhandled exception during run");
      printer->InvokeShutdown("Unhandled exception during run");
    }
    std::string result = printer->GetRunResult();
    if (result == "firmware_restart") (void)printer->SendEvent("zelto:firmware_restart");
    (void)printer->SendEvent("zelto:disconnect");
    if (result == "exit" || result == "error_exit") {
      reactor->Finalize();
      if (bglogger) bglogger->Stop();
      return result == "exit" ? 0 : -1;
    }
    if (!calculator) std::this_thread::sleep_for(std::chrono::seconds(1));
    reactor->Finalize();
    logging::Infof("Restarting printer");
    // Written into the caller's map, which the next printer also receives: after
    // "firmware_restart" it starts with that as its reason.
    start_args->Set("start_reason", result);
    // The cycle's objects go before its reactor.
    printer.reset();
  }
}

}  // namespace zelto::runloop
