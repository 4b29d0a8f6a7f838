/*
 * Turns the playback's status into pending mileage. Start can launch a thread that calls poll at
 * fixed intervals; a poll adds to the store what changed since the time and filament marks kept by
 * earlier ones. The HTTP route uses neither mark: it sums the boot snapshot and the store's
 * pending amounts on each request.
 */
#include "server/modules/mileage/module/mileage.h"

#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/mileage/module/mileage_sync.h"

namespace varnod::modules::mileage {

namespace {

// What the mileage reads of the playback's status.
// The playback reports is_playing for a paused job too; only the time it prints counts.
struct PlaybackStatus {
  bool is_playing = false;
  bool is_paused = false;
  std::string reading_id;
  double filament_used_mm = 0;
  JSON_RECORD(PlaybackStatus, is_playing, is_paused, reading_id, filament_used_mm)
};

}  // namespace

MileageModule::MileageModule(MileageOptions options) : opts_(options) {
  if (opts_.clock == nullptr) opts_.clock = &common::SystemClock();
}

MileageModule::~MileageModule() {
  stop_.Fire();
  // The thread works on this object's members, so it has to end before they are destroyed.
  if (loop_.joinable()) loop_.join();
  if (engine_.engine) engine_.engine->Close();
}

storage::Storage& MileageModule::store() const { return opts_.store != nullptr ? *opts_.store : storage::SharedStorage(); }

common::Status MileageModule::poll(common::Clock::TimePoint now) {
  // The interval is taken before the playback is asked, so one that fails is not
  // counted later.
  const auto elapsed = now - lastPoll_;
  lastPoll_ = now;
  PlaybackStatus status;
  RETURN_IF_ERROR(requests::GenericRequest(gcodePlayer_, "/", "POST", std::nullopt, nullptr, &status));
  // The reported filament can drop when a job changes: with the mark at 2500 mm, a report of 100
  // adds nothing, and 400 after it adds 0.3 m.
  const double grown = status.filament_used_mm - lastFilamentMM_;
  const double meters = grown > 0 ? grown / 1000 : 0;
  const bool printing = status.is_playing && !status.is_paused && !status.reading_id.empty() &&
                        elapsed > common::Clock::Duration::zero();
  const double seconds = printing ? std::chrono::duration<double>(elapsed).count() : 0;
  // Reached only after an answer, so filament missed by a failed request still shows in the next
  // difference.
  lastFilamentMM_ = status.filament_used_mm;
  return store().AddPendingMileage(meters, seconds);
}

Mileage MileageModule::current() const {
  storage::Mileage pending;
  // An unreadable store counts as nothing pending, and the boot counters are still reported.
  if (auto stored = store().GetPendingMileage(); stored) pending = *stored;
  const BootMileage boot = BootMileageSnapshot();
  return {boot.FilamentMeters + pending.FilamentMeters, boot.PrintTimeSeconds + pending.PrintTimeSeconds};
}

void MileageModule::pollLoop() {
  auto next = opts_.clock->Now() + kPollInterval;
  while (!opts_.clock->SleepUntil(next, &stop_)) {
    // Stepping from the previous deadline, not from the current time, keeps a slow poll from
    // shifting later ones.
    next += kPollInterval;
    if (auto st = poll(opts_.clock->Now()); !st) SERVER_LOGF("[MILEAGE] poll failed: %v", st.error());
  }
}

void MileageModule::Start(int port, env::Environment) {
  gcodePlayer_ = modframe::ResolveModule("gcode-player");
  // Without this mark the first poll would measure its interval from the clock's epoch.
  lastPoll_ = opts_.clock->Now();
  engine_ = webengine::NewModuleEngine(kModuleName);
  engine_.docs->Routes().GET("/", [this](webengine::Context& c) { c.JSON(200, current()); },
                             webengine::Docs::Doc("Lifetime mileage (Mileage)", {{200, "Mileage"}}));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kModuleName);
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    SERVER_LOGF("%s: %s", kModuleName, st.error().Message());
  }
  if (opts_.poll_loop) loop_ = common::StartThread("mileage-poll", [this] { pollLoop(); });
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<MileageModule>(); }

}  // namespace varnod::modules::mileage
