// A bootloader stand-in over a temporary directory, for the client's tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sim/bootloader/simboot.h"

namespace varnod::bootloader::testing {

class SimBoard {
 public:
  explicit SimBoard(int block_size = 512) {
    char tmpl[] = "/tmp/simboot-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    sim::bootloader::Options opts;
    opts.dir = dir_;
    opts.block_size = block_size;
    opts.wait = std::chrono::milliseconds(300);
    sim_ = std::make_unique<sim::bootloader::BootloaderSim>(opts);
    auto started = sim_->Start();
    EXPECT_TRUE(started.has_value());
  }
  ~SimBoard() {
    sim_->Stop();
    std::filesystem::remove_all(dir_);
  }

  sim::bootloader::BootloaderSim& sim() { return *sim_; }
  std::string address() const { return sim_->address(); }

  void Put(const std::string& name, std::string_view content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool Has(const std::string& name) const { return std::filesystem::exists(dir_ + "/" + name); }

 private:
  std::string dir_;
  std::unique_ptr<sim::bootloader::BootloaderSim> sim_;
};

// Bytes 0, 1, 2, ... of a given length, so a block out of place shows.
inline std::string Pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

}  // namespace varnod::bootloader::testing
