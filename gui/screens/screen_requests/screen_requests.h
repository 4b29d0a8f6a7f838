// The request records that several screens and the server-side notifications send with a
// screen change.
#pragma once

#include <string>

#include "server/modules/fs_rw/models/models.h"

namespace varnod::gui::screens::screen_requests {

// The data of the task preview (screen 5): the job, and the print list it comes from
// (empty for a file).
struct TaskPreviewRequest {
  modules::fs_rw::DirEntry File;
  std::string PrintlistID;
};

// The data of the USB file list (screen 4) when a running print lost its file and the
// user picks it again.
struct RecoverFileRequest {};

// The preview request of a job known only by its path: named by the path's last
// element, marked as a file.
TaskPreviewRequest PreviewOfPath(const std::string& path, const std::string& printlist);

}  // namespace varnod::gui::screens::screen_requests
