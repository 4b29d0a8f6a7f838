/*
 * Switches the heaters off before an update by two routes: the bed target over HTTP and a G-code
 * line to the motion host. holdQueue has to succeed first, because SendLine refuses while held_ is
 * false; ReleaseOwnership ends the hold. AcquireOwnership picks the in-process queue or a
 * connection of its own, and connection_ then steers the later calls.
 */
#include "common/format.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/update_manager/module/heaters.h"
#include "server/modules/update_manager/module/update_manager.h"

namespace varnod::modules::update_manager {

namespace {

inline constexpr common::ErrorKind kHeaterError{"heaters"};

}  // namespace

common::Status holdQueue(heaterQueue& queue) {
  auto st = queue.AcquireOwnership(kModuleName);
  if (st) return st;
  // Answered as it stands: the screen shows the refusal, and its code is the reply's.
  if (const auto* refusal = st.error().As<requests::RequestErrorDetail>();
      refusal != nullptr && refusal->value.InitialCode == 409) {
    return st;
  }
  // Other failures, such as an unreachable motion host, gain the name of the step.
  return common::Fail(common::Errorf(kHeaterError, "acquire heater shutdown queue: %w", st.error()));
}

// Both switches are tried even if the first fails, so a bed heat manager that is down does not
// keep the line from the motion host. One error is returned unchanged; two are joined by a line
// feed.
common::Status turnOffHeaters(heaterQueue& queue, tableHeater& table) {
  std::vector<common::Error> errors;
  if (auto st = table.SetTemperature(0); !st) errors.push_back(st.error());
  if (auto st = queue.SendLine("TURN_OFF_HEATERS"); !st) errors.push_back(st.error());
  if (errors.empty()) return common::Ok();
  if (errors.size() == 1) return common::Fail(errors.front());
  std::string text;
  for (const common::Error& e : errors) text += (text.empty() ? "" : "\n") + e.Message();
  return common::Fail(common::Error::Make(kHeaterError, text, errors.front(), nullptr, "", {}));
}

common::Status HttpTableHeater::SetTemperature(double celsius) {
  // The body is a bare JSON number, not an object.
  return requests::GenericRequest(port_, "/set_target", "POST", std::optional<common::Json>(celsius));
}

bool MotionHostLineQueue::InProcess() const { return zelto_gcode_queue::FindQueue(queue_name_) != nullptr; }

common::Status MotionHostLineQueue::AcquireOwnership(const std::string& owner) {
  if (!InProcess()) {
    connection_ = std::make_unique<zeltoconn::ZeltoConnection>();
    if (!connection_->Start(socket_)) {
      // Dropped on failure, so that a later AcquireOwnership or SendLine does not find a
      // connection that never started.
      connection_.reset();
      return common::Fail(common::Errorf(kHeaterError, "motion host is not reachable at %s", socket_));
    }
    held_ = true;
    return common::Ok();
  }
  auto taken = client_.AcquireOwnership(owner);
  if (!taken) {
    const auto* refusal = taken.error().As<requests::RequestErrorDetail>();
    // The queue's 403 becomes 409, the code that holdQueue passes on without wrapping.
    if (refusal && refusal->value.InitialCode == 403) {
      return common::Fail(requests::RequestError{409, kQueueBusy, {}, nullptr}.ToError());
    }
    return taken;
  }
  held_ = true;
  return common::Ok();
}

common::Status MotionHostLineQueue::SendLine(const std::string& line) {
  if (!held_) return common::Fail(kHeaterError, "the queue is not held");
  if (connection_) return sendOnConnection(line);
  if (auto sent = client_.SendLine(line, zelto_gcode_queue::SendBound{kLineReplyTimeout}); !sent) {
    return common::Fail(common::Errorf(kHeaterError, "motion host refused %q: %w", line, sent.error()));
  }
  return common::Ok();
}

common::Status MotionHostLineQueue::sendOnConnection(const std::string& line) {
  auto reply = zeltoconn::NewReplyChannel(1);
  zeltoconn::ZeltoConnectionMessage message;
  message.Content = common::Json{{"method", "gcode/script"}, {"params", {{"script", line}}}};
  message.Callback = reply;
  connection_->QueueMessage(std::move(message));
  // A time-out says only that no answer came within 5 seconds; the line may still have reached the
  // motion host.
  auto got = reply->RecvFor(kLineReplyTimeout);
  if (!got) return common::Fail(common::Errorf(kHeaterError, "motion host did not answer %q", line));
  // A reply without an "error" member counts as success.
  if (got->Content.is_object() && got->Content.contains("error")) {
    return common::Fail(common::Errorf(kHeaterError, "motion host refused %q: %v", line, got->Content["error"]));
  }
  return common::Ok();
}

common::Status MotionHostLineQueue::ReleaseOwnership() {
  // Releasing without a hold succeeds, so a second call does no harm. held_ is cleared before the
  // release is tried, so a failed release is not repeated by calling again.
  if (!held_) return common::Ok();
  held_ = false;
  if (connection_) {
    // Closing the connection is the whole release on this route, as no queue ownership was taken.
    connection_.reset();
    return common::Ok();
  }
  return client_.ReleaseOwnership(zelto_gcode_queue::SendBound{kLineReplyTimeout});
}

}  // namespace varnod::modules::update_manager
