/*
 * Builds the program's log lines and connects the toolkit's GUI log to a file. Line puts the
 * source position in front of the text and passes it to the GUI log; once UseLogFile has installed
 * its sink, that sink adds the date, ends the line and writes it.
 */
#include "gui/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/civiltime.h"
#include "common/format.h"
#include "gui/glimra/renderer/log.h"

namespace varnod::gui::log {

std::string Prefix(std::source_location where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file) + ":" + std::to_string(where.line()) + ": ";
}

std::string LogDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string LogFilePath() { return LogDirectory() + "/drav-gui.log"; }

std::string DatePrefix(std::time_t when) {
  // The interface's own zone, which the time zone screens may change while it runs.
  const common::CivilTime t = common::LocalCivilTime(std::chrono::system_clock::from_time_t(when));
  return common::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

common::Result<int> UseLogFile(const std::string& path) {
  // O_APPEND places each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started with exec.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail(common::kGenericError, common::Sprintf("open %s: %s", path, std::strerror(errno)));
  // A mutex cannot be copied, so the sink holds it by shared pointer and copies of the lambda
  // still lock the same one.
  auto mu = std::make_shared<std::mutex>();
  glimra::SetGuiLogSink([fd, mu](std::string_view line) {
    std::string text = DatePrefix(std::time(nullptr));
    text.append(line);
    // A newline is added just when the text lacks one, so callers may end their lines or not.
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    std::lock_guard lock(*mu);
    // One write per line, so lines of several tasks never interleave.
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  });
  return fd;
}

// The default `where` is evaluated at the place of the call, so the prefix names the caller's file
// and line, also through GUI_LOGF.
void Line(std::string_view text, std::source_location where) { glimra::GuiLog(Prefix(where) + std::string(text)); }

}  // namespace varnod::gui::log
