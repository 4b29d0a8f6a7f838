// The timing queue of one output (an output pin, a servo, a fan): it turns "set this
// output to this value" into an action of the output at a print time. A queued
// request takes its place in the stream of moves and falls due when the moves queued
// before it end; an asynchronous one is issued at once. The queue keeps the actions
// of its output at least the microcontroller's minimum schedule time apart (0.1 s, or
// nothing on a simulated microcontroller), lets requests that fall due together
// collapse into the last one, and lets the output answer each request with an action
// word: "" (applied), "discard" (nothing to do), "reschedule" (try again at the
// returned time) or "repeat" (applied; apply the same value again at the returned
// time).
//
// Everything runs on the reactor thread; the queue holds no lock.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::extras::output_pin {

inline constexpr std::string_view kDiscard = "discard";
inline constexpr std::string_view kReschedule = "reschedule";
inline constexpr std::string_view kRepeat = "repeat";

// The output's answer. With "reschedule" and "repeat" the time is later than the time
// the callback was called with; any word other than the three above counts as "".
struct RequestAction {
  std::string word;
  double time = 0.;
};
using RequestCallback = std::function<RequestAction(double print_time, double value)>;

// What the queue needs of the tool head: the end of the queued moves, and a call when
// the timing of the newest queued move is settled.
class LookaheadToolhead {
 public:
  virtual ~LookaheadToolhead() = default;
  virtual double GetLastMoveTime() = 0;
  // Called with the end time of the newest queued move, or at once with the last move
  // time when nothing is queued.
  virtual void RegisterLookaheadCallback(std::function<void(double)> callback) = 0;
};

// The "toolhead" object through that view: the object itself when it offers it, else a
// view of the tool head; another object is "Internal error: toolhead object has wrong
// type".
common::Result<std::shared_ptr<LookaheadToolhead>> AsLookaheadToolhead(const configfile::ObjectPtr& obj);
// Looks "toolhead" up (its error unchanged) and views it as above.
common::Result<std::shared_ptr<LookaheadToolhead>> LookupLookaheadToolhead(configfile::Printer& printer);

class GCodeRequestQueue : public std::enable_shared_from_this<GCodeRequestQueue> {
 public:
  // Loads "motion_queuing", registers the queue's flush function there and its tool
  // head look-up for "zelto:connect". The microcontroller times the actions.
  static common::Result<std::shared_ptr<GCodeRequestQueue>> New(const configfile::ConfigWrapper& config,
                                                                mcu::MCU* mcu, RequestCallback callback);

  // Queues the value behind the moves queued so far. Before connect (no tool head) the
  // configuration error "Internal error: toolhead is not available".
  common::Status QueueGCodeRequest(double value);
  // Issues the value as soon as the spacing allows, outside the move stream.
  void SendAsyncRequest(double value);
  // Issues the value at `print_time` (or later, as the spacing allows).
  void SendAsyncRequestAt(double value, double print_time);
  // Motion queuing's flush function: issues what falls due up to `flush_time`.
  void FlushNotification(double flush_time, double step_gen_time);

  // Minimum time between two actions of the output.
  double Spacing() const { return spacing_; }

 private:
  struct Entry {
    double print_time;
    double value;
  };

  GCodeRequestQueue(configfile::Printer* printer, mcu::MCU* mcu, RequestCallback callback,
                    std::shared_ptr<motion_queuing::MotionQueuing> motion_queuing);
  common::Status HandleConnect();
  void AddRequest(double print_time, double value);
  void IssueAsync(double print_time, double value);

  configfile::Printer* printer_;
  mcu::MCU* mcu_;
  RequestCallback callback_;
  std::shared_ptr<motion_queuing::MotionQueuing> motion_queuing_;
  std::shared_ptr<LookaheadToolhead> toolhead_;
  std::deque<Entry> rqueue_;
  double next_min_flush_time_ = 0.;
  double spacing_ = 0.;
};

}  // namespace zelto::extras::output_pin
