// The real zelto on the sample printer for benchmarks that stream G-code to it: a
// private directory with the configuration, the API socket, the pseudo-terminal and the
// log; no endstops without a board, so positions are forced instead of homed; the
// board's commands go to /dev/null so that motion time does not bound the rate.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/testing/api_client.h"
#include "motionhost/internal/webhooks/testing/process_cpu.h"
#include "motionhost/internal/webhooks/wire.h"
#include "motionhost/internal/zelto/testing/sample_printer.h"

namespace zelto::webhooks::testing {

class BenchZelto {
 public:
  // client() is null when zelto did not come up ready.
  BenchZelto(const char* zelto_path, const char* sample_config, const char* dictionary) {
    char tmpl[] = "/tmp/zelto_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::ofstream(dir_ + "/printer.cfg") << zelto::testing::SamplePrinterConfig(
        sample_config, "\n[force_move]\nenable_force_move: True\n");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(zelto_path, zelto_path, (dir_ + "/printer.cfg").c_str(), "-a", (dir_ + "/api.sock").c_str(), "-I",
              pty_path().c_str(), "-o", "/dev/null", "-d", dictionary, "-l", (dir_ + "/zelto.log").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return;
    client_ = std::make_unique<ApiClient>(dir_ + "/api.sock");
    if (!client_->connected() || !client_->WaitForState("ready")) client_.reset();
  }
  BenchZelto(const BenchZelto&) = delete;
  BenchZelto& operator=(const BenchZelto&) = delete;
  ~BenchZelto() {
    client_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  ApiClient* client() { return client_.get(); }
  std::string pty_path() const { return dir_ + "/printer"; }

  // zelto's processor time so far, all its threads, user and system, in seconds.
  double CpuSeconds() const { return ProcessCpuSeconds(pid_); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::unique_ptr<ApiClient> client_;
};

// One request frame of the API socket, with an id of its own.
inline std::string BenchRequest(const std::string& method, value::Map params) {
  static int id = 100;
  return *EncodeJson(value::Value(
      value::Map{{"id", ++id}, {"method", method}, {"params", value::Value(std::move(params))}}));
}

}  // namespace zelto::webhooks::testing
