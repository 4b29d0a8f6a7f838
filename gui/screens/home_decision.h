// The home screen the printer's state calls for: a procedure running, its player; a job
// loaded, the print screen; the playback unreadable, the panic screen; else the standby
// screen. The screen manager decides it on a home request and the standby screen twice a
// second, each reading the two modules at ports it keeps.
#pragma once

#include <chrono>

#include "gui/screens/screen_indexes/screen_indexes.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/services/models/models.h"

namespace varnod::gui::screens {

inline constexpr auto kHomeDecisionLimit = std::chrono::seconds(2);

// The two modules of the decision, looked up by the first decision and kept.
struct HomePorts {
  widgets::tasks::KeptPort services{modules::services::kModuleName};
  widgets::tasks::KeptPort player{modules::gcode_player::kModuleName};
};

// Tasks only. Its requests end with kHomeDecisionLimit, as the asker's wait does, so a
// server that hangs does not collect one task per question.
ScreenIndex DecideHome(HomePorts& ports);

}  // namespace varnod::gui::screens
