// The Palette 2's lines on any bytes from the device: the input cut into lines as the
// reader cuts it, each handled during a job that the fuzzer's own header started. The
// status must stay a map of its three keys, and no job name offered to the device may
// hold a blank or a control character.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/extras/palette2/palette2.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::palette2 {
namespace {

void Check(bool ok) {
  // Aborts instead of returning a failure, because the fuzzer counts a crash as a finding, and
  // works the same in builds where assert is compiled out.
  if (!ok) std::abort();
}

// One object plays every neighbour the palette code talks to: the file list, the pause requests
// and the tool head. Its answers never change, so they add no variation between inputs.
struct Stand : configfile::PrinterObject, JobFileLister, PauseResumeRequests, SmartLoadToolhead {
  common::Result<std::vector<std::string>> GetFileNames() override {
    // The second and third names hold a blank and a newline, so they must never be offered, and
    // "e.gcode" lacks the .mcf ending. Only the first and last are fit to offer.
    return std::vector<std::string>{"a.mcf.gcode", "b c.mcf.gcode", "d\n.mcf.gcode", "e.gcode", "f.mcf.gcode"};
  }
  void SendPauseCommand() override {}
  void SendResumeCommand() override {}
  std::optional<bool> CanExtrude() override { return true; }
  // The moves always end one second after the time asked about, so the tool head looks busy at
  // every check.
  std::tuple<double, double, bool> CheckBusy(double t) override { return {t + 1., t, true}; }
};

// A printer with just enough around it to load the palette2 section. The order matters: modules,
// tool head and G-code dispatch are in place before the section is loaded.
struct World {
  World() {
    logging::SetLevel(logging::kCritical);
    reactor = reactor::Reactor::NewTimeCalculator();
    printer = std::make_unique<printer::Printer>(reactor.get(), nullptr, std::make_shared<value::Map>());
    auto stand = std::make_shared<Stand>();
    Register();
    for (const char* name : {"virtual_sdcard", "pause_resume", "gcode_move"}) {
      printer::RegisterModule(name, printer::Module{[stand](const configfile::ConfigWrapper&)
                                                        -> common::Result<configfile::ObjectPtr> { return stand; },
                                                    nullptr});
    }
    Check(printer->AddObject("toolhead", stand).has_value());
    // No connect command is run, as lines are handed straight to the handler. With the variation
    // set, a ping far from 100 percent can reach the cancel path as well.
    auto fc = configfile::BuildFileConfig("[palette2]\nserial: /dev/null\nauto_cancel_variation: 0.1\n", "printer.cfg");
    Check(fc.has_value());
    config = std::make_unique<configfile::ConfigWrapper>(
        printer.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr, "printer");
    gcode = gcode::GCodeDispatch::New(printer.get());
    Check(printer->AddObject("gcode", gcode).has_value());
    // Commands that device lines can trigger, registered as no-ops so that running one succeeds.
    for (const char* cmd : {"SDCARD_PRINT_FILE", "CANCEL_PRINT", "CLEAR_PAUSE", "M220", "G92", "G1"}) {
      Check(gcode->RegisterCommand(cmd, [](gcode::GCodeCommand&) { return common::Ok(); }).has_value());
    }
    auto obj = printer->LoadObject(*config, "palette2");
    Check(obj.has_value());
    palette = std::dynamic_pointer_cast<Palette2>(*obj);
    printer->SetState(std::string(printer::kMessageReady));
    (void)printer->SendEvent("zelto:ready");
  }
  // Declared first, so destroyed last: the printer is built on a raw pointer to it, and later
  // members on raw pointers to the printer.
  std::unique_ptr<reactor::Reactor> reactor;
  std::unique_ptr<printer::Printer> printer;
  std::unique_ptr<configfile::ConfigWrapper> config;
  std::shared_ptr<gcode::GCodeDispatch> gcode;
  std::shared_ptr<Palette2> palette;
};

}  // namespace
}  // namespace zelto::extras::palette2

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::extras::palette2;
  // Built on the first input and never freed, so state left by one input is still there for the
  // next.
  static World* world = new World();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zelto::reactor::Reactor* r = world->reactor.get();
  r->RegisterCallback([&](double eventtime) {
    (void)world->gcode->RunScript("O21 D1");
    std::size_t from = 0;
    // The <= also hands over the empty piece after a final newline: "O50\n" gives "O50", then ""
    // at from = 4, and stops at 5. Empty input gives one empty line.
    while (from <= input.size()) {
      std::size_t end = input.find('\n', from);
      if (end == std::string_view::npos) end = input.size();
      std::string line(input.substr(from, end - from));
      // Both searches return npos on a blank line, so b is tested before it is used as an offset.
      const auto b = line.find_first_not_of(" \t\r\v\f"), e = line.find_last_not_of(" \t\r\v\f");
      line = b == std::string::npos ? "" : line.substr(b, e - b + 1);
      world->palette->HandleDeviceLine(line, eventtime);
      from = end + 1;
    }
    // Without this, Run below would not come back for the next input.
    r->End();
    return zelto::value::Value();
  });
  Check(r->Run().has_value());
  const zelto::value::Value status = world->palette->GetStatus(0);
  Check(status.IsMap() && status.AsMap().size() == 3);
  for (const std::string& name : world->palette->Files()) {
    // The casts keep bytes from 0x80 up from turning negative where char is signed and failing the
    // check.
    for (char c : name) Check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) != 0x7F);
  }
  return 0;
}
