// A fixture for end-to-end tests of the real zelto: a temporary directory holding the
// configuration, and the program started there with its pseudo-terminal ("printer"),
// socket ("api.sock"), log ("zelto.log") and standard error ("stderr.txt").
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

// `text` with its first line that starts with `prefix` replaced by `line` (a configuration
// with its board's address, for example); unchanged when no line starts so.
inline std::string ReplaceLine(std::string text, const std::string& prefix, const std::string& line) {
  const auto at = text.find("\n" + prefix);
  if (at == std::string::npos) return text;
  const auto end = text.find('\n', at + 1);
  return text.replace(at + 1, end - at - 1, line);
}

class ZeltoHostTest : public ::testing::Test {
 protected:
  ZeltoHostTest(std::string zelto_path, std::string config)
      : zelto_path_(std::move(zelto_path)), config_(std::move(config)) {}

  void SetUp() override {
    char tmpl[] = "/tmp/zelto_e2e_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Write("printer.cfg", config_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) { std::ofstream(Path(name)) << text; }
  std::string ReadText(const std::string& name) const {
    std::ifstream in(Path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Whether the host's log shows `text` within `timeout`: the log is written by a
  // thread of its own, a moment after what it records.
  bool LogShows(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    for (auto end = std::chrono::steady_clock::now() + timeout;;) {
      if (ReadText("zelto.log").find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Starts zelto on printer.cfg with the files of the directory; `pid_` is the child.
  // Everything the child needs is made before the fork: a fork of a process with threads
  // may start with a lock held (the allocator's), so the child only opens and executes.
  void StartZelto() {
    const std::string err_path = Path("stderr.txt");
    std::vector<std::string> args = {zelto_path_, Path("printer.cfg"), "-I", Path("printer"), "-a",
                                     Path("api.sock"), "-l", Path("zelto.log")};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  std::string zelto_path_;
  std::string config_;
  // Further options of zelto, after the standard ones (such as "--time-calculator").
  std::vector<std::string> extra_args_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace e2e
