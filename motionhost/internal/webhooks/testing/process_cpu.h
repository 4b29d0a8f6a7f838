// The processor time of a process that a benchmark started, read from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelto::webhooks::testing {

// The process's processor time so far, all its threads, user and system, in seconds; 0
// when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0.0;
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // Fields 14 and 15 (user and system ticks), counted after the command name, which is
  // in parentheses and may hold blanks.
  const char* p = std::strrchr(text, ')');
  double ticks = 0;
  for (int field = 2; p != nullptr && field <= 15; ++field) {
    p = std::strchr(p + 1, ' ');
    if (p != nullptr && field >= 13) ticks += std::strtod(p + 1, nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace zelto::webhooks::testing
