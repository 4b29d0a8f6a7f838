// How the service player (screen 9) is entered after a procedure start, and what a start's
// answer comes to: the first form, a procedure that runs without a form yet, or a failed
// start.
//
// Header only: the pull-down panel and the server's notifications start procedures too,
// and they sit below the screens library.
#pragma once

#include <any>
#include <optional>
#include <utility>

#include "common/error.h"
#include "server/core/requests/request_error.h"
#include "server/modules/services/models/models.h"

namespace varnod::gui::screens {

// The request data of the player when it should come back to the screen that started
// the procedure: the procedure's first form, and the data that screen is entered with
// again when the procedure ends.
struct ServicePlayerStartRequest {
  // None when the procedure runs but had shown no form when the start was answered: the
  // player then waits for its first form, and goes back when the procedure ends without
  // one.
  std::optional<modules::services::FullForm> Form;
  std::any PreviousScreenData;
};

// The services module's own 504 to a start: the procedure was started and runs, but
// showed no form within the module's wait (its first line may wait behind what the
// motion host still does). Told by the code, by its origin and by its words: the error
// carries only the caller's own hop, so it is the module's answer and not a 504 it passed
// on from a module behind it, and its envelope is the module's own, not one the request
// layer wrapped around an answer without one (a gateway's plain-text 504 on the way
// started nothing that is known). The GUI's own deadline is no such answer: it ends before
// any answer came.
inline bool StartedWithoutForm(const common::Error& err) {
  const auto* detail = err.As<requests::RequestErrorDetail>();
  return detail != nullptr && detail->value.InitialCode == 504 && detail->value.Callstack.size() <= 1 &&
         requests::HasModuleMessage(err);
}

// What the player is entered with after a start: the first form as it came when no
// `back` is given, else a start request with `back` and the form; a start request without
// a form for a procedure that runs without one yet; none for a start that failed, which
// the caller tells in its own way.
inline std::optional<std::any> PlayerEntryAfterStart(const common::Result<modules::services::FullForm>& started,
                                                     std::optional<std::any> back = std::nullopt) {
  if (!started && !StartedWithoutForm(started.error())) return std::nullopt;
  std::optional<modules::services::FullForm> form;
  if (started) form = *started;
  if (form && !back) return std::any(std::move(*form));
  return std::any(ServicePlayerStartRequest{std::move(form), back ? std::move(*back) : std::any()});
}

}  // namespace varnod::gui::screens
