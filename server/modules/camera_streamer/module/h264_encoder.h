// The board's hardware H.264 encoder: the encode device of the BCM2835 codec driver, a
// Video4Linux2 memory-to-memory device with multi-planar queues of one plane. Frames go
// in as planar YUV 4:2:0 (packed here from the camera's YUYV 4:2:2), one at a time
// through input buffer 0; encoded bytes are collected from the output buffers until
// they form one access unit with a coded slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/modules/camera_streamer/module/codec_device.h"

namespace varnod::modules::camera_streamer {

inline constexpr common::ErrorKind kEncoderError{"h264 encoder"};

// What the camera's reader needs of an encoder.
class frameEncoder {
 public:
  virtual ~frameEncoder() = default;
  virtual common::Result<std::string> Encode(std::string_view yuyv) = 0;
  virtual common::Status Close() = 0;
};

struct codecQueue {
  std::uint32_t kind = 0;              // the buffer type
  std::vector<std::span<std::uint8_t>> buffers;
  bool streaming = false;
};

class hardwareEncoder : public frameEncoder {
 public:
  ~hardwareEncoder() override;
  common::Result<std::string> Encode(std::string_view yuyv) override;
  common::Status Close() override;

  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  std::size_t size() const { return size_; }

 private:
  friend common::Result<std::unique_ptr<hardwareEncoder>> newHardwareEncoder(const CodecSystem&, const std::string&, int, int);

  common::Status setFormat(std::uint32_t queue, std::uint32_t pixel_format, std::uint32_t size_image,
                           std::uint32_t* bytes_per_line, std::uint32_t* image_size);
  common::Status allocate(codecQueue& queue);
  int bufferIO(codecQueue& queue, unsigned long request, std::uint32_t index, std::uint32_t used, void* buffer, void* plane);
  common::Status dequeue(codecQueue& queue, void* buffer, void* plane);
  common::Status codecIO(unsigned long request, void* arg);

  std::unique_ptr<CodecDevice> dev_;
  codecQueue input_;
  codecQueue output_;
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  std::size_t size_ = 0;
};

// Finds the encode device among the Video4Linux2 devices and opens it for frames of
// width x height.
common::Result<std::unique_ptr<frameEncoder>> openHardwareEncoder(int width, int height,
                                                                  const CodecSystem& system = KernelCodecSystem());
common::Result<std::unique_ptr<hardwareEncoder>> newHardwareEncoder(const CodecSystem& system, const std::string& path,
                                                                    int width, int height);

// YUYV 4:2:2 rows of width x 2 bytes into planar YUV 4:2:0 with luma lines of
// `stride` bytes; chroma of each pair of rows is averaged, rounding up.
common::Status packYUV420(std::span<std::uint8_t> dst, std::string_view yuyv, int width, int height, int stride);

// "%q" of the four bytes of a pixel format code, least significant first.
std::string FourCC(std::uint32_t code);

}  // namespace varnod::modules::camera_streamer
