#include "motionhost/internal/zelto/testing/sample_host.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "motionhost/internal/chelper/capture_sink.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/modules/modules.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/zelto/runloop.h"
#include "motionhost/internal/zelto/testing/sample_printer.h"

namespace zelto::testing {

void WithSamplePrinter(const std::string& config_path, const std::string& dictionary, bool calculator,
                       const std::function<void(printer::Printer&)>& fn,
                       const std::function<void(const std::string&)>& error) {
  // Replies to the terminal have no reader here; their write failures are not news.
  logging::SetLevel(logging::kCritical);
  char tmpl[] = "/tmp/sample_host_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error("mkdtemp failed");
    return;
  }
  const std::string dir = tmpl;
  std::ofstream(dir + "/printer.cfg") << SamplePrinterConfig(config_path);
  modules::InstallAll();
  auto args = std::make_shared<value::Map>();
  args->Set("config_file", dir + "/printer.cfg");
  args->Set("apiserver", dir + "/api.sock");
  if (calculator) {
    args->Set("time_calculator", true);
  } else {
    args->Set("debugoutput", dir + "/out");
    args->Set("dictionary", dictionary);
  }
  auto reactor = calculator ? reactor::Reactor::NewTimeCalculator() : reactor::Reactor::New();
  auto owner = std::make_unique<printer::Printer>(reactor.get(), nullptr, args);
  if (!gcode::AddEarlyPrinterObjects(owner.get()) ||
      (runloop::AddEarlyObjects && !runloop::AddEarlyObjects(owner.get()))) {
    error("early objects");
  }
  printer::Printer* p = owner.get();
  reactor->RegisterCallback([&, p](double) {
    runloop::Connect(p);
    if (p->GetStateMessage().first != "Printer is ready") {
      error(p->GetStateMessage().first);
    } else {
      if (!calculator) {
        auto mq = p->LookupAs<motion_queuing::PrinterMotionQueuing>("motion_queuing");
        mq->SetupMoveQueue(*p->LookupObjectDefault("mcu", nullptr), std::make_unique<chelper::CapturingSink>(false),
                           1024);
      }
      p->LookupAs<toolhead::ToolHead>("toolhead")->SetPosition({110 + 40, 110, 5, 0}, "xyz");
      const auto st = p->LookupAs<gcode::GCodeDispatch>("gcode")->RunScript("G90\nM83\nG1 Z0.3 F600\nG1 F6000");
      if (!st) {
        error(st.error().Message());
      } else {
        fn(*p);
      }
    }
    reactor->End();
    return value::Value();
  });
  (void)reactor->Run();
  (void)owner->SendEvent("zelto:disconnect");
  reactor->Finalize();
  owner.reset();
  reactor.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace zelto::testing
