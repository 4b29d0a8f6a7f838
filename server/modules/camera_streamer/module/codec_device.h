// The narrow layer under the hardware H.264 encoder: one opened memory-to-memory video
// device (its ioctl, poll and buffer mappings) and how such devices are found. The real
// one is the kernel's Video4Linux2 device; tests put a device of their own behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace varnod::modules::camera_streamer {

class CodecDevice {
 public:
  virtual ~CodecDevice() = default;
  // The ioctl; 0, or -1 with errno set.
  virtual int Ioctl(unsigned long request, void* arg) = 0;
  // Waits up to `timeout_ms` for `events`; as poll(2) for one descriptor.
  virtual int Poll(short events, int timeout_ms, short* revents) = 0;
  // Maps `length` bytes at the buffer offset, readable, writable and shared; null with
  // errno set on failure.
  virtual void* Map(std::size_t length, std::uint32_t offset) = 0;
  virtual void Unmap(void* address, std::size_t length) = 0;
  virtual common::Status Close() = 0;
};

struct CodecSystem {
  // The paths matching a pattern, sorted.
  std::function<common::Result<std::vector<std::string>>(const std::string& pattern)> glob;
  // A file's text, or nothing when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read;
  // Opens a device read-write, non-blocking, close-on-exec.
  std::function<common::Result<std::unique_ptr<CodecDevice>>(const std::string& path)> open;
};

// The kernel's devices.
const CodecSystem& KernelCodecSystem();

}  // namespace varnod::modules::camera_streamer
