// The capture side of a camera: a Video4Linux2 capture device opened by path, with
// memory-mapped streaming buffers. This is the layer the camera's reader is tested
// above; the real one talks to the kernel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnod::modules::camera_streamer {

inline constexpr common::ErrorKind kCaptureError{"camera capture"};
// No filled buffer right now (EAGAIN or EINTR): try again.
inline constexpr common::ErrorKind kNoFrameYet{"camera no frame yet"};

inline constexpr std::uint32_t kPixelYUYV = 0x56595559;

struct PixelFormat {
  std::uint32_t code = 0;
  std::string description;
};

struct ImageFormat {
  std::uint32_t code = 0;
  int width = 0;
  int height = 0;
};

// A filled capture buffer; it stays with the caller until returned.
struct FilledBuffer {
  std::string_view bytes;
  std::uint32_t index = 0;
  bool damaged = false;  // the driver flagged the frame as corrupted
};

class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  virtual std::vector<PixelFormat> Formats() = 0;
  // The format and size the driver chose.
  virtual common::Result<ImageFormat> SetImageFormat(std::uint32_t code, int width, int height) = 0;
  virtual common::Status SetFrameRate(int fps) = 0;
  virtual common::Status StartStreaming() = 0;
  // Waits for a filled buffer; "Timeout occured" when none came in time.
  virtual common::Status WaitForFrame(int seconds) = 0;
  virtual common::Result<FilledBuffer> NextBuffer() = 0;
  virtual common::Status ReturnBuffer(std::uint32_t index) = 0;
  // Stops streaming and releases the buffers.
  virtual common::Status Close() = 0;
};

// Opens a capture device read-write and non-blocking; devices that cannot capture video
// or stream are refused.
using VideoDeviceOpener = std::function<common::Result<std::unique_ptr<VideoDevice>>(const std::string& path)>;
common::Result<std::unique_ptr<VideoDevice>> OpenV4L2Device(const std::string& path);

}  // namespace varnod::modules::camera_streamer
