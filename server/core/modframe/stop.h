// The server's stop: SIGTERM (a service stop) or SIGINT (an interrupt at the terminal)
// runs the steps registered with OnStop, in their order, on a thread of their own, and
// then ends the process by that signal, as it would have ended without the handling.
// The steps share one deadline (kStopDeadline from the signal); one that overruns it is
// left behind and the process ends all the same, so a motion host that does not answer
// cannot hold the exit.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace varnod::modframe {

inline constexpr std::chrono::seconds kStopDeadline{3};
// How much longer than the deadline the stop waits for its steps before it ends anyway.
inline constexpr std::chrono::milliseconds kStopGrace{500};

using StopStep = std::function<void(std::chrono::steady_clock::time_point deadline)>;

// Adds a step to the stop; `name` is logged with it. Any thread, any time.
void OnStop(std::string name, StopStep step);

// Catches SIGTERM and SIGINT from now on and starts the thread that stops the server on
// the first of them; a second signal during the stop changes nothing. Call once, early.
// Whichever thread the kernel picks for a signal only wakes the stop's thread, so no
// thread needs to block them.
void HandleStopSignals();

// The stop's steps as a signal runs them, without ending the process: logs the stop for
// `signal`, runs every step with the deadline `now + within` and returns once they are
// done or `within + kStopGrace` has passed (false then).
bool RunStopSteps(int signal, std::chrono::milliseconds within = kStopDeadline);

}  // namespace varnod::modframe
