/*
 * Plays the motion host in memory: a helper's requests arrive through a HostChannel and end in
 * FakeSensorHost::Answer, which records the method and replies from the scripted batches and
 * states. One mutex guards the scripts and the request log, so a test can add batches while
 * another thread is asking. ServicesOn wires such a host, a store and an event recorder into the
 * services a modifier takes.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/testing/fake_sensor_host.h"

#include <algorithm>

namespace varnod::modules::gcode_player::playback::filament::testing {
namespace {

class HostChannel final : public RequestChannel {
 public:
  explicit HostChannel(std::function<common::Json(const common::Json&)> answer) : answer_(std::move(answer)) {}
  void CloseConnection() override {}
  common::Json MakeRequest(const common::Json& request) override { return answer_(request); }

 private:
  std::function<common::Json(const common::Json&)> answer_;
};

}  // namespace

std::unique_ptr<RequestChannel> FakeSensorHost::Channel() {
  // The channel keeps a bare pointer to this host, so the host must outlive it.
  return std::make_unique<HostChannel>([this](const common::Json& r) { return Answer(r); });
}

void FakeSensorHost::AddBatches(const std::string& section, std::vector<EncoderSamples> batches) {
  std::lock_guard lock(mu_);
  // Batches are appended, so a second call extends the script of a section.
  for (auto& b : batches) batches_[section].push_back(std::move(b));
}

void FakeSensorHost::SetStatus(const std::string& section, EncoderData data) {
  std::lock_guard lock(mu_);
  status_[section] = data;
}

std::vector<std::string> FakeSensorHost::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeSensorHost::Count(const std::string& method) const {
  std::lock_guard lock(mu_);
  // Matches the full method, section included, not just the operation after the slash.
  return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), method));
}

common::Json FakeSensorHost::Answer(const common::Json& request) {
  const std::string method = request.at("method").get<std::string>();
  std::lock_guard lock(mu_);
  requests_.push_back(method);
  // The last slash splits section from operation: "a/b/fetch" gives section "a/b" and operation
  // "fetch". Without a slash both are the whole method.
  const std::size_t slash = method.rfind('/');
  const std::string section = method.substr(0, slash);
  const std::string op = method.substr(slash + 1);
  common::Json reply{{"id", 1}};
  if (op == "fetch" || op == "pop") {
    // A section without a scripted state gets a default EncoderData, which the lookup creates.
    reply["result"] = common::Json(status_[section]);
  } else if (op == "flush_sample_collection") {
    auto& queue = batches_[section];
    EncoderSamples batch;
    // A drained queue yields an empty batch rather than an error, so polling may go on after the
    // script ends.
    if (!queue.empty()) {
      batch = std::move(queue.front());
      queue.pop_front();
    }
    reply["result"] = common::Json(batch);
  } else if (op == "end_sample_collection") {
    reply["result"] = common::Json::array();
  } else {
    reply["result"] = "ok";
  }
  return reply;
}

// The host, store, events and profile are held by reference or pointer and must outlive the
// returned services; the printer is copied.
FilamentModifierServices ServicesOn(FakeSensorHost& host, const hwdata::Printer& printer, storage::Storage& store,
                                    RecordedEvents& events, const material_profiles::Profile& profile) {
  FilamentModifierServices s;
  s.Store = &store;
  s.MakeSensor = [&host, printer](const std::function<bool()>&) {
    // Every sensor made here opens its own channel to the same host, so a new one continues the
    // batch queue where the last stopped.
    return std::shared_ptr<FcHelper>(filament_control_helper::CreateFcHelperWithChannel(printer, host.Channel()));
  };
  s.AddEvent = [&events](std::uint32_t code) { events.Add(code); };
  s.Materials = [&profile](int) -> common::Result<std::shared_ptr<const material_profiles::Profile>> {
    // The profile is copied at each call, so a test's later change to it shows in the next lookup.
    return std::make_shared<const material_profiles::Profile>(profile);
  };
  s.HomedAxes = [] { return common::Result<std::array<bool, 5>>(std::array<bool, 5>{true, true, true, false, false}); };
  return s;
}

EncoderSamples MmBatch(std::initializer_list<std::array<double, 3>> steps) {
  EncoderSamples out;
  for (const auto& s : steps) out.push_back({s[0], s[1], "mm", s[2], std::nullopt});
  return out;
}

}  // namespace varnod::modules::gcode_player::playback::filament::testing
