// A job file of any user, scanned to a restart point as power-loss restore scans it.
// The first byte chooses the target: a line (odd) or a layer (even), by the second byte;
// the rest is the job. Every line also goes through the one-line step on its own. What
// must hold: a scan to a line that succeeds starts at that line, and a scan to a layer
// starts after the marker it found, so within the job.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/modules/gcode_player/recovery/recovery_scan.h"

using namespace varnod::modules::gcode_player::recovery;

namespace {

// One file for the process, rewritten for each input and removed at exit. The name is
// kept in a plain array, which outlives every exit handler.
char job_path[] = "/tmp/recovery-scan-fuzz-XXXXXX";

const char* JobFile() {
  static const bool made = [] {
    const int fd = ::mkstemp(job_path);
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit([] { ::unlink(job_path); });
    return true;
  }();
  (void)made;
  return job_path;
}

void Write(std::string_view job) {
  const int fd = ::open(JobFile(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < job.size();) {
    const ssize_t n = ::write(fd, job.data() + done, job.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool to_line = (data[0] & 1) != 0;
  const std::uint32_t target = data[1];
  const std::string_view job(reinterpret_cast<const char*>(data) + 2, size - 2);

  RecoveryState state;
  std::size_t lines = 0;
  for (std::size_t begin = 0; begin <= job.size(); ++lines) {
    std::size_t end = job.find('\n', begin);
    if (end == std::string_view::npos) end = job.size();
    ApplyRecoveryCommand(state, job.substr(begin, end - begin));
    begin = end + 1;
  }

  Write(job);
  if (to_line) {
    if (target == 0) return 0;
    auto scan = AnalyzeRecoveryState(JobFile(), target, 0);
    if (scan && scan->StartLine != target) std::abort();
  } else {
    auto scan = AnalyzeRecoveryState(JobFile(), 0, target == 0 ? 1 : static_cast<std::int64_t>(target));
    if (scan && (scan->StartLine < 2 || scan->StartLine > lines + 1)) std::abort();
  }
  (void)AnalyzeModelRecoveryState(JobFile(), target, data[0] >> 1);
  return 0;
}
