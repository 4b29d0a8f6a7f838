// The playback as a template print sees it, for the calibrations' tests: a print starts
// on "/start" and runs until the test ends it (with or without an error) or a cancel
// arrives; status reads can be made to fail and starts to be refused.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace varnod::modules::services::calibration::testing {

class PlayerStandIn {
 public:
  PlayerStandIn() {
    server_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (status_down_) {
        ++failed_reads_;
        res.status = 503;
        return;
      }
      common::Json status = {{"is_playing", playing_}, {"is_busy", false}, {"reading_id", playing_ ? "template" : ""}};
      if (!last_error_.empty()) status["last_error"] = last_error_;
      status["last_exit_reason"] = exit_reason_;
      res.set_content(status.dump(), "application/json");
    });
    server_.Put("/start", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      starts_.push_back(common::Json::parse(req.body, nullptr, false));
      if (refuse_start_) {
        res.status = 500;
        res.set_content(R"({"error":"busy"})", "application/json");
        return;
      }
      playing_ = true;
      last_error_.clear();
      exit_reason_ = 0;
      res.set_content("{}", "application/json");
    });
    server_.Put("/cancel", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++cancels_;
      playing_ = false;
      last_error_ = "cancelled by the user";
      exit_reason_ = 1;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PlayerStandIn() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  // The print ends, with `error` as the playback's last error when one is given and
  // `exit_reason` as its exit code (0: played to its end).
  void End(const std::string& error = "", int exit_reason = 0) {
    std::lock_guard lock(mu_);
    playing_ = false;
    last_error_ = error;
    exit_reason_ = exit_reason;
  }
  // Status reads fail while down.
  void StatusDown(bool down) {
    std::lock_guard lock(mu_);
    status_down_ = down;
  }
  int FailedReads() {
    std::lock_guard lock(mu_);
    return failed_reads_;
  }
  void RefuseStart() {
    std::lock_guard lock(mu_);
    refuse_start_ = true;
  }
  std::vector<common::Json> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int Cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  bool playing_ = false;
  bool refuse_start_ = false;
  bool status_down_ = false;
  int failed_reads_ = 0;
  int cancels_ = 0;
  std::vector<common::Json> starts_;
  std::string last_error_;
  int exit_reason_ = 0;
};

}  // namespace varnod::modules::services::calibration::testing
