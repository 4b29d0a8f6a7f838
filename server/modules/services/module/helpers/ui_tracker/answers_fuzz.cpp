// The answers to a form as the services module hands them to the running procedure, on
// any bytes: the bytes as a form-stream message, and as the answer's id itself (what a
// client puts in "/interact"), to a list page and to a text page. A procedure takes
// only a button of its current form, or, on a text page, the page's prefix followed by
// standard base64 text, which it gets decoded; every other answer is dropped, and the
// wait still ends at the next good answer. A "cancel" kept from the page before gives
// way to any other answer to the current page, and to nothing else.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/modules/fs_rw/models/models.h"
#include "server/modules/services/models/models.h"
#include "server/modules/services/module/helpers/ui_tracker/ui_tracker.h"

namespace services = varnod::modules::services;
namespace fs_rw = varnod::modules::fs_rw;
using services::Button;
using services::ServiceUiTracker;

namespace {

constexpr char kPrefix[] = "pa_profile_name:";

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<Button> kButtons = {{"<home>", false, "cancel"}, {"Go", false, "continue"}, {"1", false, "tool_0"}};

bool IsButton(const std::string& id) {
  for (const Button& b : kButtons) {
    if (b.id == id) return true;
  }
  return false;
}

// The first answer a look takes, stale ones passed over; none once nothing waits.
std::optional<Button> FirstTaken(ServiceUiTracker& t) {
  for (;;) {
    auto got = t.PollUserInput();
    if (got) return *got;
    if (got.error().Is(services::ui_tracker::kNoInput)) return std::nullopt;
  }
}

// The answer `id` to the form of change id `upd` on a list page and on a text page, a
// "cancel" to the current form after it; then on a list page whose page before (change
// id 2) was left with a "cancel" pressed, the current one being 3.
void Answer(const std::string& id, std::int32_t upd) {
  {
    ServiceUiTracker list;
    list.SetFullForm(services::fixed_layouts::Make(services::LayoutList, "list"), kButtons);
    const std::int64_t current = list.GetUpdateID();
    list.SendInteraction(id, upd);
    list.SendInteraction("cancel", current);
    const Button taken = list.WaitUserPressButton();
    Check(IsButton(taken.id));
    Check(taken.id == (upd == current && IsButton(id) ? id : "cancel"));
  }
  {
    ServiceUiTracker text;
    services::Layout page = services::fixed_layouts::InputString();
    page.widget_data = {{"title", "name"}, {"value", ""}, {"prefix", kPrefix}};
    text.SetFullForm(page, kButtons);
    const std::int64_t current = text.GetUpdateID();
    text.SendInteraction(id, upd);
    text.SendInteraction("cancel", current);
    const auto [entered, ok] = text.WaitUserText(kPrefix);
    const std::string_view view(id);
    const bool prefixed = upd == current && !IsButton(id) && view.starts_with(kPrefix);
    std::optional<std::string> want;
    if (prefixed) {
      if (auto decoded = fs_rw::DecodeBase64(view.substr(sizeof kPrefix - 1))) want = std::move(*decoded);
    }
    Check(ok == want.has_value());
    Check(ok ? entered == *want : entered.empty());
  }
  {
    ServiceUiTracker later;
    later.SetFullForm(services::fixed_layouts::Make(services::LayoutList, "before"), kButtons);
    later.SendInteraction("cancel", later.GetUpdateID());
    later.SetFullForm(services::fixed_layouts::Make(services::LayoutList, "list"), kButtons);
    later.SendInteraction(id, upd);
    const std::optional<Button> taken = FirstTaken(later);
    Check(taken.has_value());
    // An unknown id comes back as a button carrying only that id.
    Check(taken->id == (upd == later.GetUpdateID() && id != "cancel" ? id : "cancel"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // As a stream message, with the change id it names (the stream drops an empty id and
  // a change id below 1 before the tracker sees them).
  if (const auto message = services::ReadStreamAnswer(input); message && !message->id.empty() && message->updId > 0) {
    Answer(message->id, message->updId);
  }
  // As the id of an answer to the current form (2: the first form after a reset).
  Answer(std::string(input), 2);
  return 0;
}
