// The runner: one run of one procedure, on its own task, and the restores on every way
// out. Nothing a procedure throws, its restores included, ends the server: every
// failure becomes a log entry and an error event.
#include <exception>
#include <map>

#include "common/format.h"
#include "common/stacktrace.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/services_module.h"

namespace varnod::modules::services {

namespace {

// What the runner keeps of one run: the library and whatever owns it.
struct RunLibrary {
  std::shared_ptr<gcode_handling::mrdq::MRDQParser> parser;
  std::shared_ptr<services_base::Library> lib;
};

}  // namespace

void ServicesModule::guarded(const char* what, const std::function<void()>& step, std::vector<common::Error>& failures) {
  // The runner's task has no one above it to catch what escapes here: a failure to log
  // or keep a failure (no memory left) drops it rather than ending the server.
  try {
    auto failure = utils::RunCatching(common::Sprintf("Error in service (%s)", what), step);
    if (!failure) return;
    SERVER_LOGF("Stack Trace:\n%s", common::CurrentStackTrace());
    failures.push_back(std::move(*failure));
  } catch (...) {
  }
}

void ServicesModule::serviceRunner(std::shared_ptr<IService> service) {
  // Every module call of the run, its restores' included, waits at most its limit. One
  // that got no answer ends what the run was doing there and then: many callers log a
  // failed call and go on, and a run whose module never answers would then go on
  // without it for ever, its heaters on.
  const requests::BoundedCalls bounded({[limits = options_.limits](int, std::string_view endpoint) {
                                          return std::optional(ModuleCallLimit(endpoint, limits));
                                        },
                                        [](const common::Error& error) {
                                          // Not while a failure unwinds the run: the end steps that run then
                                          // handle a failed call as they are written to.
                                          if (std::uncaught_exceptions() == 0) RaiseProcedureFailure(error);
                                        }});
  std::vector<common::Error> failures;
  RunLibrary run;
  bool keeps_bed = false;
  // Heater section to the target to put back after the run (a paused print's).
  std::map<std::string, int> remembered;
  bool prepared = false;

  guarded("prepare", [&] {
    if (options_.library_factory) {
      run.lib = options_.library_factory(Printer);
    } else {
      run.parser = gcode_handling::mrdq::CreateMRDQParser(Printer, nullptr);
      run.lib = std::shared_ptr<services_base::Library>(run.parser, run.parser->GetMrdqActionLib());
    }
    if (service->IsGCodeQueueRequired()) {
      run.lib->Lib()->GCodeQueue = kgq;
      (void)kgq->SendLine("G90");  // absolute positioning
      (void)kgq->SendLine("M82");  // absolute extrusion
    }
    if (auto* keeping = dynamic_cast<IServiceKeepingBedPosition*>(service.get())) keeps_bed = keeping->KeepsBedPosition();

    // A print paused under the procedure gets its heater targets back afterwards.
    auto status = gcode_player::CreateGCodePlayerApiClient().GetStatus();
    if (status && status->is_playing) {
      auto heaters = run.lib->Lib()->HWInteractionAPI->GetHeatersState();
      if (!heaters) {
        SERVER_LOGF("cannot read heater targets before service: %v", heaters.error());
      } else {
        for (const auto& [section, data] : heaters->Heaters) {
          if (data.Target > 0) remembered[section] = static_cast<int>(data.Target);
        }
        // The bed's target is the one the user asked the bed heat manager for. When that
        // cannot be read, only what the heater read gave is put back: a made-up 0 would
        // let the paused print come loose from the cooling bed.
        if (auto bed = run.lib->Lib()->TableHeatManager->GetState()) {
          remembered["heater_bed"] = bed->UserRequestedTarget;
        } else {
          SERVER_LOGF("cannot read the bed target before service: %v", bed.error());
        }
      }
    }
    (void)loggerClient->AddEvent(kEventServiceStarted, service->GetTitle(*localization::GetCurrentLocale()));
    prepared = true;
  }, failures);

  if (prepared) guarded("run", [&] { service->Start(run.lib.get()); }, failures);
  for (common::Error& failure : commands::TakeEndStepFailures()) failures.push_back(std::move(failure));

  if (run.lib) {
    // The restores take an unanswered call as the failed call it is: they put back what
    // they can reach, each call still bounded.
    const requests::CallBounds* bounds = requests::CurrentCallBounds();
    const requests::BoundedCalls answered({bounds->limit, nullptr});
    // Whether a print owns the heaters, asked for both preheat restores and their
    // shut-off: a playback that does not answer costs one limit here, not one for each,
    // while every new start is refused. Not known (the playback silent, or the ask
    // failed) switches off all that can be reached.
    commands::PrintOwner print;
    guarded("ask the print playback", [&] { print = commands::AskPrintOwner(); }, failures);
    // The preheat and its parking as they were before the procedure, then the targets
    // of a paused print; a failure of one restore does not skip the next.
    bool parks = false;
    guarded("restore preheat position", [&] {
      parks = commands::PreheatParksHead(run.lib.get(), keeps_bed, print);
      commands::RestorePreheatPosition(run.lib.get(), keeps_bed, print);
    }, failures);
    // A print can start while the head parks: the playback takes a start at any time
    // (the slicer link's too, which does not look at the procedures), reports the print
    // at once and waits for the queue until the run gives it back. The preheat set
    // again on the answer from before the park would switch that print's heaters off
    // and carry the preheat's bed, chamber and recirculation into it, so the playback is
    // asked again after a park, failed or not. Only then: without a park only settings
    // reads lie between the ask and the restore, and a silent playback (never parked
    // for) still costs one limit. An ask that throws leaves it not known.
    if (parks) {
      guarded("ask the print playback again", [&] {
        print = commands::PrintOwner{};
        print = commands::AskPrintOwner();
      }, failures);
    }
    guarded("restore preheat", [&] { commands::RestorePreheat(run.lib.get(), print); }, failures);
    guarded("restore print temperatures", [&] {
      for (const auto& [section, target] : remembered) {
        if (auto st = run.lib->Lib()->SetTemperature(section, target)(); !st) {
          SERVER_LOGF("cannot restore %s target after service: %v", section, st.error());
        }
      }
    }, failures);
  }

  // A failed run is one failure event, however many of its steps failed (a refused
  // line, then the restore that meets the same motion host): the failures the user has
  // not been shown already, a line each. Neither recording it nor giving the queue back
  // may keep the module from becoming idle.
  std::vector<common::Error> after;
  guarded("record the failure", [&] {
    std::string text;
    for (const common::Error& failure : failures) {
      if (!requests::IsNotified(failure)) text += common::Sprintf("%v\n", failure);
    }
    if (text.empty()) return;
    auto events = logger::CreateNamedLoggerApiClient(kEventSource);
    (void)events.AddEvent(kEventServiceFailed, text);
  }, after);
  guarded("release the queue", [&] { (void)kgq->ReleaseOwnership(); }, after);
  {
    std::unique_lock lock(currentServiceMu);
    if (currentService == service) currentService = nullptr;
  }
  // An answer waiting for the next form learns at once that there will be none.
  ui_tracker::FormChanges().Ring();
}

}  // namespace varnod::modules::services
