#include "tests/e2e/toolhead_harness/harness.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "motionhost/internal/chelper/testing/step_decoder.h"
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
  std::ofstream(dir + "/printer.cfg") << config_text;
  auto args = std::make_shared<zelto::value::Map>(std::move(start_args));
  args->Set("config_file", dir + "/printer.cfg");
  reactor_ = zelto::reactor::Reactor::New();
  printer_ = std::make_unique<zelto::printer::Printer>(reactor_.get(), nullptr, args);
  auto st = zelto::gcode::AddEarlyPrinterObjects(printer_.get());
  if (!st) std::fprintf(stderr, "harness: %s\n", st.error().Message().c_str());
}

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
    zelto::runloop::Connect(p);
    try {
      fn();
    } catch (...) {
      const common::Error err = common::ErrorFromException(std::current_exception());
      std::fprintf(stderr, "harness: raised: %s\n", err.Message().c_str());
    }
    reactor_->End();
    return zelto::value::Value();
  });
  auto st = reactor_->Run();
  if (!st) std::fprintf(stderr, "harness: reactor: %s\n", st.error().Message().c_str());
}

namespace {

// "name a=1 b=2" -> name and its parameters.
std::pair<std::string, std::map<std::string, std::string>> ParseRecordLine(const std::string& line) {
  std::istringstream in(line);
  std::string name;
  in >> name;
  std::map<std::string, std::string> params;
  for (std::string word; in >> word;) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) params[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return {name, params};
}

std::uint32_t Word(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return 0;
  return static_cast<std::uint32_t>(std::stoll(it->second));
}

}  // namespace

std::map<std::string, DecodedStepper> DecodeSteppers(const std::vector<std::string>& record) {
  // Tags of our own: the decoder only needs them to tell the commands apart.
  const zelto::chelper::testing::StepTags tags{1, 2, 3};
  std::map<int, std::string> pin_of_oid;
  std::map<int, zelto::chelper::testing::StepDecoder> decoders;
  for (const auto& line : record) {
    auto [name, params] = ParseRecordLine(line);
    if (name == "config_stepper") {
      const int oid = static_cast<int>(Word(params, "oid"));
      pin_of_oid[oid] = params["step_pin"];
      decoders.emplace(oid, zelto::chelper::testing::StepDecoder(tags, static_cast<std::uint32_t>(oid)));
      continue;
    }
    std::vector<std::uint32_t> words;
    if (name == "queue_step") {
      words = {tags.queue_step, Word(params, "oid"), Word(params, "interval"), Word(params, "count"),
               Word(params, "add")};
    } else if (name == "set_next_step_dir") {
      words = {tags.set_next_step_dir, Word(params, "oid"), Word(params, "dir")};
    } else if (name == "reset_step_clock") {
      words = {tags.reset_step_clock, Word(params, "oid"), Word(params, "clock")};
    } else {
      continue;
    }
    auto it = decoders.find(static_cast<int>(words[1]));
    if (it != decoders.end()) it->second.feed(words);
  }
  std::map<std::string, DecodedStepper> out;
  for (auto& [oid, dec] : decoders) {
    DecodedStepper d;
    d.oid = oid;
    d.position = dec.position();
    d.steps = static_cast<std::int64_t>(dec.steps().size());
    d.commands = dec.commands();
    d.error = dec.error();
    out[pin_of_oid[oid]] = d;
  }
  return out;
}

std::string MakeTempDir() {
  char tmpl[] = "/tmp/toolhead_harness_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

void RemoveDir(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

}  // namespace e2e
