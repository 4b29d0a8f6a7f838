// A simulated board and the host's end of its link, for the board's own tests: the
// real message parser and serial queue on a socket pair, and a receive thread that
// decodes every response with the board's dictionary.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/chelper/hostrt.h"
#include "motionhost/internal/chelper/serialqueue.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/serialhdl/device.h"
#include "sim/mcu/simmcu.h"

namespace sim::mcu::board_test {

using zelto::msgproto::MessageParser;
using zelto::msgproto::Params;
using zelto::msgproto::Value;

inline void QuietLog(const char*) {}

inline std::int64_t Int(const Params& p, const char* name) {
  std::int64_t v = 0;
  auto it = p.find(name);
  if (it != p.end()) zelto::msgproto::IntegerValue(it->second, &v);
  return v;
}
inline std::string Text(const Params& p, const char* name) {
  auto it = p.find(name);
  return it != p.end() && it->second.IsText() ? it->second.Text() : std::string();
}
inline std::string U32(std::uint64_t clock) { return std::to_string(static_cast<std::uint32_t>(clock)); }

// The responses a receive thread decoded, as a test takes them: one by one by name,
// waited for with a deadline.
class ResponseQueue {
 public:
  void Push(Params p) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      responses_.push_back(std::move(p));
    }
    cv_.notify_all();
  }
  // The first not yet taken response with this name that `match` accepts.
  std::optional<Params> Await(const std::string& name, std::function<bool(const Params&)> match = nullptr,
                              double timeout = 5.) {
    std::unique_lock<std::mutex> lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
      for (auto it = responses_.begin(); it != responses_.end(); ++it) {
        if (it->at("#name") == Value(name) && (!match || match(*it))) {
          Params p = std::move(*it);
          responses_.erase(it);
          return p;
        }
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  // Every response with this name received so far, taken.
  std::vector<Params> TakeAll(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Params> out;
    for (auto it = responses_.begin(); it != responses_.end();) {
      if (it->at("#name") == Value(name)) {
        out.push_back(std::move(*it));
        it = responses_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Params> responses_;
};

// One simulated board and the host's end of its link: a serial queue on a socket
// pair, a receive thread that decodes everything with the board's dictionary.
class Board {
 public:
  explicit Board(Options opts = {}) {
    opts.stats_interval = 0;
    auto m = SimMcu::Create(opts);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    mcu_ = std::move(*m);
    freq_ = opts.freq;
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    mcu_->AttachStream(fds[1]);
    device_ = std::make_unique<zelto::serialhdl::FileDevice>(fds[0], "pair");
    mcu_->Start();
    EXPECT_TRUE(parser_.ProcessIdentify(mcu_->CompressedDictionary()).has_value());
    sq_ = zelto::chelper::serialqueue_alloc(device_->Fd(), zelto::chelper::SQT_UART, 0, "board");
    cq_ = zelto::chelper::serialqueue_alloc_commandqueue();
    zelto::chelper::serialqueue_set_clock_est(sq_, freq_, zelto::chelper::get_monotonic(), mcu_->Clock());
    receiver_ = std::thread([this] { Receive(); });
  }
  ~Board() {
    // One last round trip, so that nothing is left unsent in the command queue.
    Send("get_clock");
    Await("clock", nullptr, 2.);
    zelto::chelper::serialqueue_exit(sq_);
    receiver_.join();
    zelto::chelper::serialqueue_free_commandqueue(cq_);
    zelto::chelper::serialqueue_free(sq_);
    mcu_->Stop();
  }

  SimMcu& mcu() { return *mcu_; }
  zelto::chelper::serialqueue* sq() { return sq_; }
  const MessageParser& parser() const { return parser_; }
  std::uint64_t Ticks(double secs) const { return static_cast<std::uint64_t>(secs * freq_); }
  std::uint32_t MsgId(const char* format) const { return static_cast<std::uint32_t>(*parser_.LookupMsgid(format)); }

  void Send(const std::string& text) {
    auto enc = parser_.CreateCommand(text);
    ASSERT_TRUE(enc.has_value()) << text << ": " << enc.error().Message();
    ASSERT_EQ(zelto::chelper::serialqueue_send(sq_, cq_, enc->data(), static_cast<int>(enc->size()), 0, 0, 0), 0);
  }
  void SendAll(const std::vector<std::string>& texts) {
    for (const auto& t : texts) Send(t);
  }
  // Sends the configuration: oid allocation, the commands, the finalize command.
  void Configure(int oids, const std::vector<std::string>& cmds) {
    Send("allocate_oids count=" + std::to_string(oids));
    SendAll(cmds);
    Send("finalize_config crc=1");
    Send("get_config");
    auto cfg = Await("config");
    ASSERT_TRUE(cfg.has_value());
    ASSERT_EQ(Int(*cfg, "is_config"), 1);
  }

  // The first not yet taken response with this name that `match` accepts.
  std::optional<Params> Await(const std::string& name, std::function<bool(const Params&)> match = nullptr,
                              double timeout = 5.) {
    return responses_.Await(name, std::move(match), timeout);
  }
  // Every response with this name received so far, taken.
  std::vector<Params> TakeAll(const std::string& name) { return responses_.TakeAll(name); }
  std::string AwaitShutdown(double timeout = 5.) {
    auto sd = Await("shutdown", nullptr, timeout);
    return sd ? Text(*sd, "static_string_id") : "(none)";
  }
  // Sleeps until the board's clock has passed `clock`.
  void WaitClock(std::uint64_t clock) {
    while (mcu_->Clock() <= clock) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

 private:
  void Receive() {
    for (;;) {
      zelto::chelper::pull_queue_message pqm = {};
      zelto::chelper::serialqueue_pull(sq_, &pqm);
      if (pqm.len < 0) return;
      if (pqm.len == 0) continue;
      auto params = parser_.Parse(std::span<const std::uint8_t>(pqm.msg, static_cast<size_t>(pqm.len)));
      if (params) responses_.Push(std::move(*params));
    }
  }

  std::unique_ptr<SimMcu> mcu_;
  double freq_ = 16000000.;
  std::unique_ptr<zelto::serialhdl::FileDevice> device_;
  MessageParser parser_{"sim: "};
  zelto::chelper::serialqueue* sq_ = nullptr;
  zelto::chelper::command_queue* cq_ = nullptr;
  std::thread receiver_;
  ResponseQueue responses_;
};

}  // namespace sim::mcu::board_test
