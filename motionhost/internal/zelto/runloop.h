// The host cycles: each cycle builds a reactor and a printer registry, creates the
// G-code and API objects, reads the configuration, connects, declares the printer
// ready and serves until a run result ends the cycle. "exit" and "error_exit" end the
// process; every other result starts the next cycle in the same process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/queuelogger/queuelogger.h"
#include "motionhost/internal/value/value.h"

namespace zelto::runloop {

// State texts.
inline constexpr std::string_view kMessageRestart =
    "\nOnce the underlying issue is corrected, use the \"RESTART\"\ncommand to reload the config and restart the host "
    "software.\nPrinter is halted\n";

// Hooks filled by the program's start-up code; an empty hook is skipped (except
// AddTimeCalculator in calculator mode, whose absence is a configuration error).
// The API objects, created at the start of every cycle.
inline std::function<common::Status(printer::Printer*)> AddEarlyObjects;
// The pin objects and the microcontroller objects, created from the configuration
// before the configured sections.
inline std::function<common::Status(printer::Printer*, const configfile::ConfigWrapper&)> AddPinObjects;
inline std::function<common::Status(printer::Printer*, const configfile::ConfigWrapper&)> AddMcuObjects;
// The tool head and its companions, after the configured sections.
inline std::function<common::Status(const configfile::ConfigWrapper&)> AddToolHeadObjects;
// The "time_calculator" object of calculator mode.
inline std::function<common::Status(printer::Printer*, const configfile::ConfigWrapper&)> AddTimeCalculator;

// The cycle loop: 0 after "exit", -1 after "error_exit", 1 when the first objects of a
// cycle cannot be created.
int Run(std::shared_ptr<value::Map> start_args, std::shared_ptr<queuelogger::QueueListener> bglogger);

// The configured objects of a cycle (exposed for tests).
common::Status ReadConfig(printer::Printer* printer);
// The connect phase, run as the first reactor callback of a cycle.
void Connect(printer::Printer* printer);

}  // namespace zelto::runloop
