// One host cycle of the sample CoreXY printer in process, built as the run loop builds
// it, for the tests and benchmarks of the whole G-code path.
#pragma once

#include <functional>
#include <string>

#include "motionhost/internal/printer/printer.h"

namespace zelto::testing {

// Runs the printer of `config_path` (see SamplePrinterConfig) with its board's commands
// going to a sink that only counts them, or, with `calculator`, in the print-time
// calculator's mode. Once the printer is ready it stands at the start of the sample
// circle at Z 0.3 with relative extrusion and F6000, and `fn` runs on the reactor; what
// stops it short (its early objects, a printer that is not ready, the set-up script)
// goes to `error`.
void WithSamplePrinter(const std::string& config_path, const std::string& dictionary, bool calculator,
                       const std::function<void(printer::Printer&)>& fn,
                       const std::function<void(const std::string&)>& error);

}  // namespace zelto::testing
