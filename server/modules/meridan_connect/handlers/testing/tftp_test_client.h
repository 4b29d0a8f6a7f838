// A small TFTP client for tests: it speaks the write side packet by packet, so a test
// can ask for options, stop half-way or abort, and see every answer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnod::modules::meridan_connect::testing {

struct PutResult {
  bool ok = false;
  std::string error;      // the server's ERROR text, or "timeout"
  std::uint16_t error_code = 0;
  int granted_blksize = 0;  // from the option acknowledgement; 0 when there was none
};

class TestTftpClient {
 public:
  // `local_host`: the loopback address it sends from (127.0.0.1 when 0), so that a test
  // can speak as several senders.
  explicit TestTftpClient(std::uint16_t server_port, std::uint32_t local_host = 0);
  ~TestTftpClient();
  TestTftpClient(const TestTftpClient&) = delete;
  TestTftpClient& operator=(const TestTftpClient&) = delete;

  void Send(const std::vector<std::uint8_t>& packet);
  std::optional<std::vector<std::uint8_t>> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A write request; `blksize` empty asks for no option.
  static std::vector<std::uint8_t> Wrq(const std::string& name, const std::string& blksize = "");
  static std::vector<std::uint8_t> Rrq(const std::string& name);
  static std::vector<std::uint8_t> Data(std::uint16_t block, const std::string& payload);

  // Uploads `data`; with `stop_after` blocks sent the client falls silent (an
  // interrupted transfer) and returns at once.
  PutResult Put(const std::string& name, const std::string& data, const std::string& blksize = "",
                std::optional<int> stop_after = std::nullopt);

  // How Put paces and numbers its blocks: a pause before each block (a sender slower
  // than the server, so that the server waits for every block), a longer one before the
  // first two blocks after block 65535 (the server may be slow to wait there itself, and
  // a wait it gets wrong then shows every time), and the number after block 65535 (0, or
  // 1 as some clients do).
  void SetPauseBeforeBlock(std::chrono::microseconds pause, std::chrono::microseconds after_rollover = {}) {
    pause_ = pause;
    pause_after_rollover_ = std::max(pause, after_rollover);
  }
  void SetRolloverTo(std::uint16_t block) { rollover_to_ = block; }

 private:
  int fd_ = -1;
  std::uint16_t server_port_;
  std::chrono::microseconds pause_{0};
  std::chrono::microseconds pause_after_rollover_{0};
  std::uint16_t rollover_to_ = 0;
};

}  // namespace varnod::modules::meridan_connect::testing
