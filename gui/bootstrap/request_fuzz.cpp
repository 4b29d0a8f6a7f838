// Request lines of the bootstrap command server, handled as the server handles what it
// reads from its connections: every line up to a line feed is one request, and the lines
// of one input reach the same screen one after the other, as successive connections of
// the system manager do. What must always hold: every request gets one reply line, a
// JSON object; a view is taken only when it passes its checks, and what was taken is
// what a "get" reports and what the render thread is handed, and it reads back the same
// from the reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "gui/bootstrap/command_server.h"

using namespace varnod::gui::bootstrap;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ViewStore views;
  for (auto nl = input.find('\n'); nl != std::string_view::npos; nl = input.find('\n')) {
    const std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl + 1);
    const BootstrapView before = views.CurrentView();
    const HandledLine handled = HandleRequestLine(line, views);
    Check(!handled.reply.empty() && handled.reply.find('\n') == std::string::npos);
    auto reply = common::JsonParse(handled.reply);
    Check(reply.has_value() && reply->is_object());
    const bool accepted = reply->contains("ok") && (*reply)["ok"] == common::Json(true);
    Check(!handled.exit || accepted);
    const BootstrapView after = views.CurrentView();
    if (!reply->contains("ok")) {
      // A "get": the current view, which reads back as itself.
      Check(reply->get<BootstrapView>() == after);
      Check(after == before);
      continue;
    }
    if (!accepted || handled.exit) {
      Check(after == before);
      continue;
    }
    Check(static_cast<bool>(Validate(after)));
    // The numbers taken are the numbers sent: a view is never accepted for a value it
    // did not carry.
    const common::Json sent = common::JsonParse(line)->at("view");
    if (sent.contains("protocol_version")) Check(sent["protocol_version"] == common::Json(after.ProtocolVersion));
    if (sent.contains("printer_types") && !sent["printer_types"].is_null()) {
      const common::Json& types = sent["printer_types"];
      Check(types.size() == after.PrinterTypes.size());
      for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i].contains("hardware_type") && !types[i]["hardware_type"].is_null()) {
          Check(types[i]["hardware_type"] == common::Json(after.PrinterTypes[i].ID));
        }
      }
    }
    auto text = common::JsonMarshal(common::Json(after));
    Check(text.has_value());
    auto again = common::JsonParse(*text);
    Check(again.has_value() && again->get<BootstrapView>() == after);
    auto shown = views.TakePending();
    Check(shown.has_value() && *shown == after);
  }
  return 0;
}
