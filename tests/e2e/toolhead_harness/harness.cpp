/*
 * Hosts the motion core inside a test process. The constructor installs the hooks, writes the
 * configuration file and builds the reactor and then the printer on it. ReadConfig only builds the
 * objects, while Run connects them and calls the test's function inside a reactor callback.
 * Failures in the constructor and in Run go to stderr and are not returned, so a test has to check
 * the printer's state itself.
 */
#include "tests/e2e/toolhead_harness/harness.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/modules/modules.h"
#include "motionhost/internal/zelto/runloop.h"

namespace e2e {

namespace fs = std::filesystem;
namespace zc = zelto::configfile;

SimBoardOptions HarnessBoardOptions(const std::string& program, const std::string& dir) {
  SimBoardOptions o;
  o.program = program;
  o.transport = "pty";
  o.args = {"-stats-interval=0"};
  o.record = true;
  o.record_path = dir + "/sim_record.txt";
  o.control_path = dir + "/sim.sock";
  o.input = false;
  return o;
}

void InstallHarnessHooks() {
  zelto::modules::InstallAll();
  // The program builds the tool head only with the G-code motion objects around it; the
  // harness builds it alone.
  zelto::runloop::AddToolHeadObjects = AddToolHeadObjects;
}

common::Status AddToolHeadObjects(const zc::ConfigWrapper& config) {
  auto th = TRY(zelto::toolhead::ToolHead::New(config));
  return config.GetPrinter()->AddObject("toolhead", th);
}

ToolheadHarness::ToolheadHarness(const std::string& dir, const std::string& config_text,
                                 zelto::value::Map start_args) {
  InstallHarnessHooks();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // configuration is read.
  std::ofstream(dir + "/printer.cfg") << config_text;
  auto args = std::make_shared<zelto::value::Map>(std::move(start_args));
  args->Set("config_file", dir + "/printer.cfg");
  reactor_ = zelto::reactor::Reactor::New();
  printer_ = std::make_unique<zelto::printer::Printer>(reactor_.get(), nullptr, args);
  auto st = zelto::gcode::AddEarlyPrinterObjects(printer_.get());
  if (!st) std::fprintf(stderr, "harness: %s\n", st.error().Message().c_str());
}

// The printer holds a raw pointer to the reactor, so it hears the disconnect event and is
// destroyed while the reactor still exists.
ToolheadHarness::~ToolheadHarness() {
  (void)printer_->SendEvent("zelto:disconnect");
  reactor_->Finalize();
  printer_.reset();
  reactor_.reset();
}

std::shared_ptr<zelto::toolhead::ToolHead> ToolheadHarness::toolhead() const {
  return printer_->LookupAs<zelto::toolhead::ToolHead>("toolhead");
}

common::Status ToolheadHarness::ReadConfig() { return zelto::runloop::ReadConfig(printer_.get()); }

void ToolheadHarness::Run(const std::function<void()>& fn) {
  zelto::printer::Printer* p = printer_.get();
  reactor_->RegisterCallback([&, p](double) {
    // Connect's outcome is not checked here: `fn` runs even if the printer is not ready.
    zelto::runloop::Connect(p);
    try {
      fn();
    } catch (...) {
      // Catching everything lets End() below still run; otherwise an exception from `fn` would
      // skip it.
      const common::Error err = common::ErrorFromException(std::current_exception());
      std::fprintf(stderr, "harness: raised: %s\n", err.Message().c_str());
    }
    reactor_->End();
    return zelto::value::Value();
  });
  auto st = reactor_->Run();
  if (!st) std::fprintf(stderr, "harness: reactor: %s\n", st.error().Message().c_str());
}

std::string MakeTempDir() {
  // mkdtemp overwrites the X's in place, hence a writable array.
  char tmpl[] = "/tmp/toolhead_harness_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

void RemoveDir(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

}  // namespace e2e
