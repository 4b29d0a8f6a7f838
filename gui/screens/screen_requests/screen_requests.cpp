/*
 * Makes the task preview's data from a bare path, so only the name, path, file mark and list are
 * set.
 */
#include "gui/screens/screen_requests/screen_requests.h"

#include "gui/paths/paths.h"

namespace varnod::gui::screens::screen_requests {

TaskPreviewRequest PreviewOfPath(const std::string& path, const std::string& printlist) {
  TaskPreviewRequest r;
  r.File.Name = paths::Base(path);
  r.File.Path = path;
  r.File.IsFile = true;
  r.PrintlistID = printlist;
  return r;
}

}  // namespace varnod::gui::screens::screen_requests
