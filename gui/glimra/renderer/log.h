// The GUI log. Its destination and line prefix belong to the GUI shell; until it sets a
// sink, lines go to standard error. Element drawing failures ("Failed to ...") go to
// standard error directly, through ReportDrawFailure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace varnod::gui::glimra {

using LogSink = std::function<void(std::string_view)>;

// Writes one entry of the GUI log. A text without a final newline gets one.
void GuiLog(std::string_view text);
// Replaces the sink; an empty sink restores standard error. Returns the previous sink.
LogSink SetGuiLogSink(LogSink sink);

// One line to standard error, as the element drawing code writes its failures. Tests
// can capture them.
void ReportDrawFailure(std::string_view line);
LogSink SetDrawFailureSink(LogSink sink);

}  // namespace varnod::gui::glimra
