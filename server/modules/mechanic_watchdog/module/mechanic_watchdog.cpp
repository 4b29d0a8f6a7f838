/*
 * Start launches one thread that runs loop, unless there is no motion host to watch. Each pass
 * gets a reply through a TimedReader, turns it into a ZeltorError with DecodeWebhooks and decides
 * whether to call `opts_.terminate`. Unanswered reads and undecodable replies count toward the
 * same limit. `stop_` is what the destructor uses to end the thread, both between reads and during
 * sleeps.
 */
#include "server/modules/mechanic_watchdog/module/mechanic_watchdog.h"

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/mechanic_watchdog/module/timed_reader.h"

namespace varnod::modules::mechanic_watchdog {

namespace {

inline constexpr common::ErrorKind kDecodeError{"mechanic-wd decode"};

common::Error DecodeFailure(const std::string& what) {
  return common::Error(kDecodeError, "decode webhooks: " + what);
}

// A member of an object, or null when absent.
const common::Json& Member(const common::Json& object, const char* key) {
  // Static, because the function returns a reference that must outlive the call. Since a null is
  // also accepted as `object`, lookups can be chained without checking each level.
  static const common::Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// An absent or null field reads as "", but a present one of another type is an error: a state of 5
// fails the whole decode.
common::Result<std::string> TextField(const common::Json& webhooks, const char* key) {
  const common::Json& v = Member(webhooks, key);
  if (v.is_null()) return std::string();
  if (!v.is_string()) return common::Fail(DecodeFailure(std::string(key) + " is not a text"));
  return v.get<std::string>();
}

}  // namespace

common::Result<requests::ZeltorError> DecodeWebhooks(const common::Json& reply) {
  const common::Json& status = Member(reply, "status");
  if (!status.is_null() && !status.is_object()) return common::Fail(DecodeFailure("status is not an object"));
  const common::Json& webhooks = Member(status, "webhooks");
  if (!webhooks.is_null() && !webhooks.is_object()) return common::Fail(DecodeFailure("webhooks is not an object"));
  requests::ZeltorError z;
  z.State = TRY(TextField(webhooks, "state"));
  z.Message = TRY(TextField(webhooks, "state_message"));
  const common::Json& id = Member(webhooks, "classified_error");
  if (!id.is_null()) {
    // The round trip through an integer detects fractions: 12.0 becomes 12 and compares equal,
    // while 1.5 becomes 1 and is refused. Whole numbers stored as doubles must pass, because
    // replies can carry them that way.
    if (!id.is_number() || id.get<double>() != static_cast<double>(static_cast<std::int64_t>(id.get<double>()))) {
      return common::Fail(DecodeFailure("classified_error is not an integer"));
    }
    z.ClassifiedError = id.is_number_float() ? static_cast<std::int64_t>(id.get<double>()) : id.get<std::int64_t>();
  }
  auto text = common::JsonMarshal(Member(webhooks, "arguments"));
  if (!text) return common::Fail(DecodeFailure(text.error().Message()));
  z.Arguments = TRY(common::ParseRawJson(*text));
  return z;
}

MechanicWatchdog::MechanicWatchdog(Options options) : opts_(std::move(options)) {
  // Filled in here so that loop can call `terminate` without testing it.
  if (!opts_.terminate) opts_.terminate = [](const std::string& text) { common::PanicWith(text); };
}

MechanicWatchdog::~MechanicWatchdog() {
  // Fired before the join, otherwise the join would wait for a watch that goes on as long as the
  // motion host is healthy. The thread is not joinable when Start returned early or was not
  // called.
  stop_.Fire();
  if (task_.joinable()) task_.join();
}

void MechanicWatchdog::Start(int, env::Environment env) {
  if (env.ZeltoSettings.ZeltoPath.empty()) {
    modframe::LogLine("mechanic-wd: skip mechanic, no motion host to watch");
    return;
  }
  if (env.Board.FirmwareDown) {
    // The motion host cannot reach a board whose firmware did not start, and says so:
    // ending the server over it would take the firmware-down notice and the update,
    // the one way to put a firmware back, with it, at every start again.
    modframe::LogLine("mechanic-wd: the board's firmware is down, no motion host to watch");
    return;
  }
  if (!opts_.read) {
    auto client = std::make_shared<hw_interaction::HwInteractionApiClient>();
    // The lambda shares ownership of the client, which therefore lives as long as `read`.
    // Resolving is tried again on each read while the client is unavailable.
    opts_.read = [client] {
      if (!client->IsAvailable()) client->Resolve();
      return client->GetObjects({"webhooks"});
    };
  }
  task_ = common::StartThread("mechanic-wd", [this] { loop(); });
}

bool IsRequestedShutdown(std::string_view message) {
  if (message.starts_with(kRequestedShutdown)) return true;
  // "MCU '<name>' shutdown: Command request", first line only.
  const std::string_view first = message.substr(0, message.find('\n'));
  // "MCU 'mcu' shutdown: Command request" followed by a newline and more text matches, as the
  // first line ends there. With "was refused" on the same line it does not. Without a newline,
  // find gives npos and substr keeps the whole message.
  return first.starts_with("MCU '") && first.ends_with(kBoardRequestedShutdownEnd);
}

void MechanicWatchdog::loop() {
  common::Clock& clock = *opts_.clock;
  TimedReader reader(clock, opts_.read);
  int failures = 0;
  common::Error last(kDecodeError, "");
  // `failures` counts only failures in a row: a good pass sets it back to 0 after its sleep. A
  // failed one goes straight to the next attempt without a tick between.
  while (failures < kMaxFailedReads) {
    if (stop_.Fired()) return;
    auto reply = reader.Attempt(opts_.read_timeout);
    if (!reply) {
      ++failures;
      last = reply.error();
      continue;
    }
    auto state = DecodeWebhooks(*reply);
    if (!state) {
      ++failures;
      last = state.error();
      continue;
    }
    if (state->State == "shutdown" || state->State == "error") {
      // The marker is consulted only for a lost board link. An excused error falls through to the
      // normal tick and is judged again on the next pass, so once the rollback process is gone the
      // same error ends the server.
      const bool excused = state->ClassifiedError == kLostCommunicationWithMcu && rollbackInProgress(opts_.marker);
      if (!excused) {
        // SleepFor returns true when `stop_` fired, in which case the watchdog is being destroyed
        // and must not terminate anything. Other errors skip the grace period.
        if (IsRequestedShutdown(state->Message) && clock.SleepFor(kRequestedShutdownGrace, &stop_)) return;
        opts_.terminate(state->Error());
        return;
      }
    }
    if (clock.SleepFor(kTick, &stop_)) return;
    failures = 0;
  }
  // Reached only after the last permitted failure, so `last` holds a real error and not its empty
  // starting value.
  opts_.terminate(kReadFailurePanic + last.Message());
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<MechanicWatchdog>(); }

}  // namespace varnod::modules::mechanic_watchdog
