/*
 * Keeps a cache of heater states current from one background thread. Each session dials, queries
 * the full state, subscribes, and then takes pushed frames until the connection is lost or the
 * reactor stops. Answers and pushes alike go through startDataParsing to parseHeatersState, which
 * merges them into heaters_state_ under mu_; GetAllHeatersState copies that map for readers. The
 * cache is emptied after each session, so an outage shows as missing entries and not as old
 * temperatures.
 */
#include "server/modules/hw_interaction/zelto_reactor/zelto_reactor.h"

#include <algorithm>

#include "common/format.h"

#include "server/core/modframe/log.h"

namespace varnod::modules::hw_interaction {

namespace {

// Pauses between sessions run 50, 100, 200, 400, 800 and then 1000 ms.
constexpr std::chrono::milliseconds kFirstRedialPause{50};
constexpr std::chrono::milliseconds kLastRedialPause{1000};
// How often a wait for a push looks whether the reactor is stopping.
constexpr std::chrono::milliseconds kStopCheck{100};

common::Json AllFieldsOf(const std::vector<std::string>& names) {
  common::Json objects = common::Json::object();
  for (const std::string& name : names) objects[name] = nullptr;
  return objects;
}

}  // namespace

// These names serve both as the objects asked for and as the keys of the cache, so readers must
// look heaters up by the same strings. The radiator sensor is listed whatever the printer has.
std::vector<std::string> WatchedHeaters(const hwdata::Printer& printer) {
  std::vector<std::string> out;
  for (const hwdata::HeaterToolPtr& tool : printer.GetAllTools()) out.push_back(tool->GetSectionName());
  if (printer.Chamber) out.push_back(kChamberHeater);
  if (printer.HeaterBed) out.push_back(kBedHeater);
  out.push_back(kRadiatorSensor);
  return out;
}

ZeltoReactor::ZeltoReactor(common::Clock& clock, std::chrono::nanoseconds reply_timeout)
    : clock_(clock), reply_timeout_(reply_timeout) {}

ZeltoReactor::~ZeltoReactor() {
  // Fired before the join: it ends the pause between sessions and the waits for replies, and the
  // push loop looks at it every kStopCheck. A reactor that was never started has no thread to
  // join.
  stop_.Fire();
  if (task_.joinable()) task_.join();
}

void ZeltoReactor::Start(std::string sock_path, const hwdata::Printer& printer) {
  sock_path_ = std::move(sock_path);
  printer_ = printer;
  heaters_ = WatchedHeaters(printer_);
  // Started last, because the thread reads sock_path_ and heaters_ without a lock.
  task_ = common::StartThread("hw-reactor", [this] { pollingLoop(); });
}

std::map<std::string, HeaterData> ZeltoReactor::GetAllHeatersState() const {
  std::shared_lock lock(mu_);
  return heaters_state_;
}

void ZeltoReactor::pollingLoop() {
  std::chrono::nanoseconds pause = kFirstRedialPause;
  while (!stop_.Fired()) {
    // The count shows whether the session got as far as subscribing. If it did, the pause starts
    // again at 50 ms; if not, it goes on doubling.
    const int before = subscriptions_.load();
    runSession();
    // Done before the pause, so that readers do not see old values while the motion host is away.
    forget();
    if (subscriptions_.load() != before) pause = kFirstRedialPause;
    if (clock_.SleepFor(pause, &stop_)) return;
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLastRedialPause);
  }
}

// A timeout and a stop both come back as kReplyTimeout, so callers look at stop_ before they log.
// Connection faults and motion-host errors count as success here and must be checked by the
// caller.
common::Result<common::Json> ZeltoReactor::request(zeltoconn::ZeltoConnection& conn, common::Json content) {
  auto reply = zeltoconn::NewReplyChannel(1);
  zeltoconn::ZeltoConnectionMessage message;
  message.Content = std::move(content);
  message.Callback = reply;
  conn.QueueMessage(std::move(message));
  auto got = AwaitReply(*reply, clock_, reply_timeout_, &stop_);
  if (!got) return common::Fail(kReplyTimeout, "no reply from the motion host");
  return std::move(got->Content);
}

// The connection is local, so every return ends it and pollingLoop starts the next session on a
// new one.
void ZeltoReactor::runSession() {
  zeltoconn::ZeltoConnection conn(clock_);
  if (!conn.Start(sock_path_)) return;
  const common::Json objects = AllFieldsOf(heaters_);

  // initializeData: the full state, since pushes carry only what changes.
  auto initial = request(conn, common::Json{{"method", "objects/query"}, {"params", {{"objects", objects}}}});
  if (!initial || IsConnectionFault(*initial)) {
    if (!stop_.Fired()) log_.Line("Empty data in data initialize");
    return;
  }
  if (!startDataParsing(*initial, "result")) return;

  auto subscribed = request(conn, common::Json{{"method", "objects/subscribe"}, {"params", {{"objects", objects}}}});
  if (!subscribed || IsConnectionFault(*subscribed) || subscribed->contains("error")) {
    // Without any reply there is no error member to print, so a timeout here ends the session
    // without a line.
    if (subscribed && !stop_.Fired()) log_.Line(common::Sprintf("Error occured on zelto request %v", (*subscribed)["error"]));
    return;
  }
  // The subscription's answer holds the state as it is now: whatever changed since the
  // query would otherwise stay unknown until it changes again.
  if (subscribed->is_object() && subscribed->contains("result")) startDataParsing(*subscribed, "result");
  subscriptions_.fetch_add(1);
  // From here on the next outage is news again, even if its lines match those of the last one.
  log_.Clear();

  // pollingLoop: every frame the motion host pushes.
  auto frames = zeltoconn::NewReplyChannel(10);
  for (;;) {
    zeltoconn::ZeltoConnectionMessage next;
    next.Callback = frames;
    conn.QueueMessage(std::move(next));
    std::optional<zeltoconn::ZeltoConnectionMessageCallback> frame;
    // There is no deadline: a motion host with nothing to report is not a failure, so only a frame
    // or a stop ends this wait.
    while (!(frame = frames->RecvFor(kStopCheck))) {
      if (stop_.Fired()) return;
    }
    if (IsConnectionFault(frame->Content)) {
      modframe::LogLine("[hw] motion-host connection lost: heater states are unknown until it is back");
      return;
    }
    const common::Json& content = frame->Content;
    // The outcome is ignored on purpose, so a push that cannot be used does not end the session.
    if (content.is_object() && content.contains("params")) startDataParsing(content, "params");
  }
}

// False means the holder is empty, not an object, or carries an error. A missing `member` or
// "status" still gives true: there is just nothing to store.
bool ZeltoReactor::startDataParsing(const common::Json& holder, const char* member) {
  if (!holder.is_object() || holder.empty()) {
    log_.Line("Empty data in data initialize");
    return false;
  }
  if (auto error = holder.find("error"); error != holder.end()) {
    log_.Line(common::Sprintf("Error occured on zelto request %v", *error));
    return false;
  }
  const auto data = holder.find(member);
  if (data == holder.end() || !data->is_object()) return true;
  const auto status = data->find("status");
  if (status != data->end() && status->is_object()) parseHeatersState(*status);
  return true;
}

void ZeltoReactor::parseHeatersState(const common::Json& status) {
  // One lock for the whole frame, so a reader does not see some heaters updated and others not.
  std::unique_lock lock(mu_);
  for (const std::string& name : heaters_) {
    const auto object = status.find(name);
    if (object == status.end() || !object->is_object()) continue;
    const auto target = object->find("target");
    const auto temperature = object->find("temperature");
    const bool has_target = target != object->end() && target->is_number();
    const bool has_temperature = temperature != object->end() && temperature->is_number();
    // An object that reports neither (one the motion host does not have, or not yet)
    // is no state: it must not read as a heater at 0 °C.
    if (!has_target && !has_temperature) continue;
    // The entry is created at the first usable report, and only reported fields change: with
    // target 60 and temperature 25 cached, a push of {"temperature": 26} leaves 60 and 26.
    HeaterData& cached = heaters_state_[name];
    if (has_target) cached.Target = target->get<double>();
    if (has_temperature) cached.Temperature = temperature->get<double>();
  }
}

void ZeltoReactor::forget() {
  std::unique_lock lock(mu_);
  heaters_state_.clear();
}

}  // namespace varnod::modules::hw_interaction
