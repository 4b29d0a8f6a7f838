// The tool and cleaner choice on a list form. A printer with one tool has nothing to
// choose: the procedures go on with tool 0 (cleaner 0) without showing a form.
#include <charconv>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"

namespace varnod::modules::services::commands {
namespace {

constexpr char kCancel[] = "cancel";
constexpr char kHome[] = "<home>";

// The whole text as a decimal number.
std::optional<std::uint32_t> Decimal(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

Button Ask(ServiceUiTracker& tracker, const std::string& title, std::vector<Button> buttons) {
  Layout layout;
  layout.type = LayoutList;
  layout.title = title;
  tracker.SetFullForm(std::move(layout), std::move(buttons));
  return tracker.WaitUserPressButton();
}

}  // namespace

ToolChoice SelectTools(const std::string& title, ServiceUiTracker& tracker, const hwdata::Printer& printer) {
  const std::uint32_t count = static_cast<std::uint32_t>(printer.GetAllTools().size());
  if (count < 2) return {{0}, false};
  std::vector<Button> buttons = {{kHome, false, kCancel}};
  for (std::uint32_t i = 0; i < count; ++i) {
    buttons.push_back({common::Sprintf("Только сопло %d", i + 1), false, common::Sprintf("tool_%d", i)});
  }
  buttons.push_back({count == 2 ? "Оба сопла" : "Все сопла", false, "tool_all"});

  const Button pressed = Ask(tracker, title, std::move(buttons));
  if (pressed.id == kCancel) return {{}, true};
  std::string_view rest = pressed.id;
  if (rest.starts_with("tool_")) rest.remove_prefix(5);
  if (rest == "all") {
    ToolIndexes all;
    for (std::uint32_t i = 0; i < count; ++i) all.push_back(i);
    return {all, false};
  }
  if (const auto tool = Decimal(rest)) return {{*tool}, false};
  SERVER_LOGF("selected tool in id is invalid");
  return {{}, true};
}

CleanerChoice SelectCleaners(const std::string& title, ServiceUiTracker& tracker, const hwdata::Printer& printer) {
  if (printer.GetAllTools().size() < 2) return {0, false};
  std::vector<Button> buttons = {{kHome, false, kCancel}};
  if (printer.Cleaners.size() == 2) {
    buttons.push_back({"Левый очиститель", false, "cleaner_0"});
    buttons.push_back({"Правый очиститель", false, "cleaner_1"});
  }
  const Button pressed = Ask(tracker, title, std::move(buttons));
  if (pressed.id == kCancel) return {0, true};
  std::string_view rest = pressed.id;
  if (rest.starts_with("cleaner_")) rest.remove_prefix(8);
  if (const auto cleaner = Decimal(rest)) return {*cleaner, false};
  SERVER_LOGF("selected tool in id is invalid");
  return {0, true};
}

}  // namespace varnod::modules::services::commands
