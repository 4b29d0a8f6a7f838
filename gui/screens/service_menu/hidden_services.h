// Whether the procedure menu also lists the hidden procedure group. Off when the GUI
// starts; the about-printer screen switches it on and nothing switches it off again.
// Read and written from any thread.
#pragma once

namespace varnod::gui::screens {

void SetShowHiddenServices(bool show = true);
bool ShowHiddenServices();

}  // namespace varnod::gui::screens
