// Screen 39, "Информация о печати": what the running job's file says about itself (its
// name, the slicer and, for jobs of the maker's slicer, the layer height, the supports,
// the filament use and the nozzle of each nozzle in use). Read once per entry on a task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/screens/screen.h"
#include "server/modules/metadata_analyzer/models/models.h"

namespace varnod::gui::screens {

// One name and value row of the print info and monitoring screens; both empty is an
// empty cell.
struct entry {
  std::string Title, Value;
  bool operator==(const entry&) const = default;
};

// The rows of a job: its name, the slicer, and the slicer's own record when there is one.
std::vector<entry> printInfoEntries(const std::string& task_name,
                                    const modules::metadata_analyzer::GCodeMetadata& metadata);
// The name/value elements of `entries`, two a line, each line a grid {-1, -1} one row
// of 72 px; a last single entry stands alone.
glimra::ElementList createFullGridForEntries(const std::vector<entry>& entries, const Theme& theme);

// The home icon of the running print's screens: the home decision waits for the server,
// so it runs on a task, never on the render thread.
std::shared_ptr<glimra::Button> PrintHomeButton(ScreenManager& sm, const Theme& theme);

class PrintInfoScreen : public Screen {
 public:
  explicit PrintInfoScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  const std::shared_ptr<glimra::GridLayout>& Content() const { return content_; }

 private:
  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::GridLayout> content_;
  std::shared_ptr<common::Channel<std::vector<entry>>> updates_;
};

}  // namespace varnod::gui::screens
