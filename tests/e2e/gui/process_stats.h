// What the GUI's end-to-end test and start-up benchmark read of a running program: its
// CPU time so far and, since the process helper keeps the child's id to itself, the
// process by an environment entry unique to the run.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace gui_e2e {

// User and system CPU seconds of a process so far (0 once it is gone).
inline double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A number field of /proc/PID/status ("VmRSS" in kB, "Threads"), 0 when it cannot be read.
inline double StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

// The process started with this environment entry, or -1.
inline pid_t FindByEnvironment(const std::string& entry) {
  for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(dir.path() / "environ", std::ios::binary);
    for (std::string item; std::getline(env, item, '\0');) {
      if (item == entry) return static_cast<pid_t>(std::stoi(name));
    }
  }
  return -1;
}

}  // namespace gui_e2e
