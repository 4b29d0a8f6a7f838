// The board's side of deferred probing for tests of the tap session and its callers:
// an engine that records what the host loads into it and answers each wait from the
// test's script, with contacts given as heights that it turns into the Z steppers'
// step positions at the moment they are reported.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/extras/deferred_probe/engine.h"

namespace zelto::deferred_probe::testing {

class FakeEngine final : public Engine, public DoneSuppressor {
 public:
  struct Loaded {
    bool final = false, repeatable = false;
    std::vector<std::vector<Move>> z_travel, z_descend;
    std::vector<std::pair<std::string, std::vector<Move>>> extras;  // stepper name, moves
    std::uint64_t expire = 0;
  };
  // One scripted answer to a wait: an event, or none (a time-out); `contact_z` makes a
  // contact at that height.
  struct Answer {
    std::optional<Event> event;
    std::optional<double> contact_z;
    int repeat = 0;
    std::function<void()> before;  // runs when the wait is answered (a cancel, ...)
  };

  static Answer Contact(double z, int repeat = 0) { return {std::nullopt, z, repeat, nullptr}; }
  static Answer Kind(const std::string& kind, int reason = 0) {
    Event e;
    e.Kind = kind;
    e.Reason = reason;
    return {e, std::nullopt, 0, nullptr};
  }
  static Answer TimeOut() { return {}; }

  bool Available() const override { return available; }
  void Cancel() override { calls.push_back("cancel"); }
  std::vector<TareReport> GetTareReports() const override { return tare_reports; }
  void NextBegin(bool final, bool repeatable) override {
    loading = Loaded{};
    loading.final = final;
    loading.repeatable = repeatable;
  }
  void NextCommit() override {
    loaded.push_back(loading);
    calls.push_back("commit");
  }
  void NextDiscard() override { calls.push_back("discard"); }
  void NextExpire(std::uint64_t ticks) override { loading.expire = ticks; }
  common::Status NextExtra(int, const Stepper& st, int, const std::vector<Move>& moves) override {
    loading.extras.emplace_back(st->GetName(), moves);
    return common::Ok();
  }
  common::Status NextZDescend(int, int, const std::vector<Move>& moves) override {
    loading.z_descend.push_back(moves);
    return common::Ok();
  }
  common::Status NextZTravel(int, int, const std::vector<Move>& moves) override {
    loading.z_travel.push_back(moves);
    return common::Ok();
  }
  common::Result<std::map<std::string, std::int64_t>> Query() override { return std::map<std::string, std::int64_t>{}; }
  std::string Reason() const override { return reason; }
  void SetRepeat(int taps, int tolerance, int max_repeats) override {
    calls.push_back(common::Sprintf("set_repeat %d %d %d", taps, tolerance, max_repeats));
  }
  void SetTare(int samples, double settle, int spread, int retries) override {
    calls.push_back(common::Sprintf("set_tare %d %.2f %d %d", samples, settle, spread, retries));
  }
  void Start() override { calls.push_back("start"); }
  void SetSuppressDone(bool enabled) override { calls.push_back(enabled ? "suppress" : "unsuppress"); }
  common::Result<std::optional<Event>> WaitEvent(double timeout, const std::function<bool()>& abort_check,
                                                 double) override {
    waits.push_back(timeout);
    if (script.empty()) return std::optional<Event>();
    Answer a = std::move(script.front());
    script.pop_front();
    if (a.before) a.before();
    if (abort_check && abort_check()) return std::optional<Event>();
    if (a.contact_z) {
      Event e;
      e.Kind = "contact";
      e.Reason = ReasonEndstopHit;
      e.Repeat = a.repeat;
      for (std::size_t i = 0; i < z.size(); ++i) e.Positions[static_cast<int>(i)] = z[i]->GetMcuPosition(*a.contact_z);
      e.Tare = std::make_shared<TareReport>(contact_tare);
      return std::optional<Event>(e);
    }
    return a.event;
  }
  std::vector<Stepper> ZSteppers() const override { return z; }

  bool available = true;
  std::string reason;
  std::vector<Stepper> z;
  std::vector<TareReport> tare_reports;
  TareReport contact_tare{1000, 4, 1};  // the tare each scripted contact reports
  std::deque<Answer> script;
  // What the host did, in order: "commit" per transition, "start", "cancel", ...
  std::vector<std::string> calls;
  std::vector<Loaded> loaded;
  std::vector<double> waits;

 private:
  Loaded loading;
};

}  // namespace zelto::deferred_probe::testing
