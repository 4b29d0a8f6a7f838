// One opened camera as the capture task uses it: YUYV frames read at most fifteen times
// a second and encoded by the hardware encoder into H.264 access units.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "server/modules/camera_streamer/module/h264_encoder.h"
#include "server/modules/camera_streamer/module/video_device.h"

namespace varnod::modules::camera_streamer {

inline constexpr int kCaptureWidth = 640;
inline constexpr int kCaptureHeight = 480;
inline constexpr int kCaptureFps = 15;
inline constexpr std::chrono::nanoseconds kFramePacing{66'666'666};
inline constexpr int kFrameWaitSeconds = 5;

// What the capture task needs of an opened camera.
class captureDevice {
 public:
  virtual ~captureDevice() = default;
  // The next encoded packet; empty when no frame was ready.
  virtual common::Result<std::string> Read() = 0;
  virtual common::Status Close() = 0;
};

using captureOpener = std::function<common::Result<std::unique_ptr<captureDevice>>(const std::string& path)>;

struct DeviceParts {
  VideoDeviceOpener openCamera = OpenV4L2Device;
  std::function<common::Result<std::unique_ptr<frameEncoder>>(int width, int height)> openEncoder = [](int w, int h) {
    return openHardwareEncoder(w, h);
  };
  common::Clock* clock = &common::SystemClock();
};

class device : public captureDevice {
 public:
  device(std::unique_ptr<VideoDevice> cam, std::unique_ptr<frameEncoder> encoder, ImageFormat format, common::Clock& clock)
      : cam_(std::move(cam)), encoder_(std::move(encoder)), format_(format), clock_(clock) {}
  ~device() override;
  common::Result<std::string> Read() override;
  common::Status Close() override;

 private:
  std::unique_ptr<VideoDevice> cam_;
  std::unique_ptr<frameEncoder> encoder_;
  ImageFormat format_;
  common::Clock& clock_;
  common::Clock::TimePoint nextFrame_{};
};

// Opens the camera at `path` for YUYV 640 x 480 at 15 frames per second with an
// encoder sized to what the driver chose.
common::Result<std::unique_ptr<captureDevice>> openDevice(const std::string& path, const DeviceParts& parts = {});

}  // namespace varnod::modules::camera_streamer
