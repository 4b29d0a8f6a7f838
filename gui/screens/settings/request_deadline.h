// The deadlines of the settings screens' requests: a visit's read and a save each run as a
// timed call of the screens' shared helpers (module_calls.h), which ends with its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "gui/screens/module_calls.h"

namespace varnod::gui::screens {

// What a visit's request may take: a list or a port lookup is quick, a save may wait for
// the modules the settings module asks in turn (the system manager alone takes up to 5 s).
inline constexpr std::chrono::milliseconds kReadDeadline{5000};
inline constexpr std::chrono::milliseconds kSaveDeadline{10000};

namespace deadline_detail {
inline std::atomic<std::int64_t> readMs{kReadDeadline.count()};
inline std::atomic<std::int64_t> saveMs{kSaveDeadline.count()};
}  // namespace deadline_detail
// The deadlines in force (the ones above unless a test shortened them).
inline std::chrono::milliseconds ReadDeadline() { return std::chrono::milliseconds(deadline_detail::readMs.load()); }
inline std::chrono::milliseconds SaveDeadline() { return std::chrono::milliseconds(deadline_detail::saveMs.load()); }
// The read deadline bounds the port look-ups too.
inline void SetRequestDeadlinesForTesting(std::chrono::milliseconds read, std::chrono::milliseconds save) {
  deadline_detail::readMs = read.count();
  deadline_detail::saveMs = save.count();
  SetLookUpLimitForTesting(read);
}

}  // namespace varnod::gui::screens
