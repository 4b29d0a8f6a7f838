// The form stream of the service player: the task that follows the running procedure's
// form over the services module's WebSocket, and what it shares with the render thread.
//
// The render thread and the stream task meet only here: taps and editor answers go to
// the task through the `StreamInbox` (the oldest dropped when full), results come back
// through a hand-over of one `StreamResult` that the newest replaces, so neither side
// waits on the other. A result keeps the form of one it replaces while it carries none
// itself: while an editor is open the screen takes no results, and a new form must
// survive the progress that follows it. Every result carries the generation of its
// stream; the screen ignores results of a stream it has left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/sync.h"
#include "gui/screens/module_calls.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/models/models.h"

namespace varnod::gui::screens::service_player {

using modules::services::FullForm;
using modules::services::FullFormWithProgress;
using modules::services::ProgressTracker;

inline constexpr std::size_t kInteractionsCapacity = 8;
inline constexpr std::size_t kFormQueueCapacity = 4;
inline constexpr auto kWriteDeadline = std::chrono::seconds(10);
inline constexpr auto kFirstFormTimeout = std::chrono::seconds(10);
// A procedure whose start was answered before it showed a form (its first line waits
// behind the last moves of a print, say) may take this long to show one; the module is
// asked this often meanwhile.
inline constexpr auto kStartedFormTimeout = std::chrono::seconds(60);
inline constexpr auto kStartedFormPoll = std::chrono::milliseconds(100);

// A tap or an editor answer, stamped with the change id of the form it was made on. The
// server ignores an answer whose change id is no longer the current one, so a second tap
// on a page that has just been left cannot answer the page that follows.
struct Interaction {
  std::string ID;
  std::int32_t ChangeID = 0;
  bool operator==(const Interaction&) const = default;
};

// What became of a procedure whose first form the stream waited for
// (StreamConfig::AwaitFirstForm) and never got; the player tells the user.
enum class NoFirstForm : std::uint8_t {
  kNone,
  kEnded,     // the module says it runs no procedure any more
  kNotShown,  // none within the wait, or the module could not be asked
};

struct StreamResult {
  std::uint64_t Generation = 0;
  bool NeedFallback = false;  // the stream is over: leave the screen
  double ProgressPct = 0;     // 0..100
  std::optional<FullForm> Form;  // only when the form changed
  NoFirstForm NoForm = NoFirstForm::kNone;  // with a fallback: why no form ever came
};

// The progress in percent: finished stages plus the running stage's share (its progress
// is given in percent, as the services module writes it), over the number of stages; 0
// without stages.
double CalculateProgressPct(const ProgressTracker& progress);

// The result that replaces a waiting one: `newer`, with the form of `older` when it
// carries none itself, and a fallback of either (with its reason).
StreamResult MergeStreamResults(StreamResult older, StreamResult newer);

using StreamResults = std::shared_ptr<common::Channel<StreamResult>>;
StreamResults NewStreamResults();
// Hands `result` to the render thread without waiting (merged into one still waiting).
void PostStreamResult(common::Channel<StreamResult>& results, StreamResult result);

// What the stream task waits on, all at once: the interactions from the render thread
// (8, oldest dropped), the forms from the reader (4, oldest dropped), the reader's error
// (the first one kept) and the stop. Stop also aborts the connection once one is
// attached, so a task blocked in a read or write ends at once.
class StreamInbox {
 public:
  struct Stopped {};
  struct ReadFailed {
    common::Error error;
  };
  using Event = std::variant<Stopped, Interaction, FullFormWithProgress, ReadFailed>;

  // Render thread. Ignored once stopped.
  void PostInteraction(Interaction interaction);
  void Stop();
  bool IsStopped() const;
  // Stream task: waits up to `wait` for the stop; true once stopped.
  bool StoppedWithin(std::chrono::steady_clock::duration wait);

  // Reader task. False once stopped (the reader then ends).
  bool PostForm(FullFormWithProgress form);
  void PostError(common::Error error);

  // Stream task: the next event, the stop first, then interactions, forms and the error.
  Event Wait();

  // The connection that Stop aborts; aborted at once when the inbox is already stopped.
  void Attach(std::shared_ptr<modules::services::ServicesStream> stream);
  // A write in progress: the connection is aborted when it is not over by the deadline.
  void ArmWriteDeadline(std::chrono::steady_clock::time_point deadline);
  void DisarmWriteDeadline();
  // A connection just made: the server sends the current form at once, so one that sends
  // nothing by the deadline is not following the procedure (it hangs, or is no services
  // module): the connection is aborted and the read fails with that reason. The first
  // form disarms it.
  void ArmFirstFormDeadline(std::chrono::steady_clock::time_point deadline);
  // The watchdog of both deadlines; returns once stopped or `Release`d.
  void WatchDeadlines();
  void Release();

  std::size_t PendingInteractions() const;

 private:
  void AbortLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool released_ = false;
  std::deque<Interaction> interactions_;
  std::deque<FullFormWithProgress> forms_;
  std::optional<common::Error> error_;
  std::shared_ptr<modules::services::ServicesStream> stream_;
  std::optional<std::chrono::steady_clock::time_point> writeDeadline_;
  std::optional<std::chrono::steady_clock::time_point> firstFormDeadline_;
  std::chrono::steady_clock::duration firstFormWait_{};
};

struct StreamConfig {
  std::uint64_t Generation = 0;
  // The services module's port, kept by the screen for the next stream (the module list
  // fixes every port for the server's life). A stream that cannot connect forgets it, so
  // the next one asks the resolver again. Without one each stream looks the module up.
  std::shared_ptr<CachedPort> ServicesPort;
  // The look-up of the services module and the dial are each bounded by these.
  std::chrono::milliseconds LookUpTimeout = modules::services::kHandshakeTimeout;
  std::chrono::milliseconds HandshakeTimeout = modules::services::kHandshakeTimeout;
  std::chrono::milliseconds WriteDeadline = kWriteDeadline;
  // How long the connection may stay silent before its first form.
  std::chrono::milliseconds FirstFormTimeout = kFirstFormTimeout;
  // Set for a procedure just started that has shown no form yet: the module refuses a
  // connection until the procedure has one, so the task first asks it for the change id
  // (every kStartedFormPoll, each look-up within LookUpTimeout) until the first form is
  // there. The procedure ending without one, or no form within this long, ends the stream
  // with the reason (StreamResult::NoForm).
  std::optional<std::chrono::milliseconds> AwaitFirstForm;
  std::optional<FullForm> InitialForm;
};

// The stream task's body: looks the services module up, waits for a started procedure's
// first form when asked to, connects, passes every form change and progress on, writes
// the interactions, and posts one fallback result when the connection fails, breaks, is
// closed or sends no form in time, unless the inbox was stopped first. Touches
// nothing but its arguments; the look-up and the dial are its own, so a server that is
// slow to answer never holds the render thread, and each is bounded (a look-up that
// gets no answer in time is a failed connection).
void RunFormStream(StreamConfig config, std::shared_ptr<StreamInbox> inbox, StreamResults results);

}  // namespace varnod::gui::screens::service_player
