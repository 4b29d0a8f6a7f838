/*
 * Keeps one process-wide flag in a relaxed atomic: callers need just its latest value, and no
 * other data is published through it.
 */
#include "gui/screens/service_menu/hidden_services.h"

#include <atomic>

namespace varnod::gui::screens {

namespace {
std::atomic<bool> showHiddenServices{false};
}  // namespace

void SetShowHiddenServices(bool show) { showHiddenServices.store(show, std::memory_order_relaxed); }

bool ShowHiddenServices() { return showHiddenServices.load(std::memory_order_relaxed); }

}  // namespace varnod::gui::screens
