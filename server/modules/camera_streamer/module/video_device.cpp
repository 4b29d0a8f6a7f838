#include "server/modules/camera_streamer/module/video_device.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "common/format.h"

namespace varnod::modules::camera_streamer {

namespace {

constexpr std::uint32_t kCaptureBuffers = 4;

common::Error SysError(const char* what) { return common::Error(kCaptureError, common::Sprintf("%s: %s", what, std::strerror(errno))); }

class V4L2Device : public VideoDevice {
 public:
  explicit V4L2Device(int fd) : fd_(fd) {}
  ~V4L2Device() override { (void)Close(); }

  int Io(unsigned long request, void* arg) {
    for (;;) {
      if (::ioctl(fd_, request, arg) == 0) return 0;
      if (errno != EINTR) return -1;
    }
  }

  std::vector<PixelFormat> Formats() override {
    std::vector<PixelFormat> out;
    for (std::uint32_t i = 0; i < 256; ++i) {
      v4l2_fmtdesc d{};
      d.index = i;
      d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (Io(VIDIOC_ENUM_FMT, &d) != 0) break;
      out.push_back({d.pixelformat, reinterpret_cast<const char*>(d.description)});
    }
    return out;
  }

  common::Result<ImageFormat> SetImageFormat(std::uint32_t code, int width, int height) override {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = code;
    f.fmt.pix.width = static_cast<std::uint32_t>(width);
    f.fmt.pix.height = static_cast<std::uint32_t>(height);
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (Io(VIDIOC_S_FMT, &f) != 0) return common::Fail(SysError("set format"));
    return ImageFormat{f.fmt.pix.pixelformat, static_cast<int>(f.fmt.pix.width), static_cast<int>(f.fmt.pix.height)};
  }

  common::Status SetFrameRate(int fps) override {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe.numerator = 1;
    p.parm.capture.timeperframe.denominator = static_cast<std::uint32_t>(fps);
    if (Io(VIDIOC_S_PARM, &p) != 0) return common::Fail(SysError("set frame rate"));
    if (p.parm.capture.timeperframe.denominator != static_cast<std::uint32_t>(fps) || p.parm.capture.timeperframe.numerator != 1) {
      return common::Fail(common::Errorf(kCaptureError, "driver chose %d/%d s per frame", p.parm.capture.timeperframe.numerator,
                                         p.parm.capture.timeperframe.denominator));
    }
    return common::Ok();
  }

  common::Status StartStreaming() override {
    v4l2_requestbuffers req{};
    req.count = kCaptureBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (Io(VIDIOC_REQBUFS, &req) != 0) return common::Fail(SysError("request buffers"));
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.index = i;
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (Io(VIDIOC_QUERYBUF, &b) != 0) return common::Fail(SysError("query buffer"));
      void* at = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (at == MAP_FAILED) return common::Fail(SysError("map buffer"));
      buffers_.emplace_back(static_cast<char*>(at), b.length);
      if (Io(VIDIOC_QBUF, &b) != 0) return common::Fail(SysError("queue buffer"));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Io(VIDIOC_STREAMON, &type) != 0) return common::Fail(SysError("stream on"));
    streaming_ = true;
    return common::Ok();
  }

  common::Status WaitForFrame(int seconds) override {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, seconds * 1000);
      if (n > 0) return common::Ok();
      if (n == 0) return common::Fail(kCaptureError, "Timeout occured");
      if (errno != EINTR) return common::Fail(SysError("poll"));
    }
  }

  common::Result<FilledBuffer> NextBuffer() override {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (::ioctl(fd_, VIDIOC_DQBUF, &b) != 0) {
      if (errno == EAGAIN || errno == EINTR) return common::Fail(kNoFrameYet, "no frame yet");
      return common::Fail(SysError("dequeue buffer"));
    }
    if (b.index >= buffers_.size() || b.bytesused > buffers_[b.index].size()) return common::Fail(kCaptureError, "invalid capture buffer");
    return FilledBuffer{std::string_view(buffers_[b.index].data(), b.bytesused), b.index,
                        (b.flags & V4L2_BUF_FLAG_ERROR) != 0};
  }

  common::Status ReturnBuffer(std::uint32_t index) override {
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (Io(VIDIOC_QBUF, &b) != 0) return common::Fail(SysError("queue buffer"));
    return common::Ok();
  }

  common::Status Close() override {
    if (fd_ < 0) return common::Ok();
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      (void)Io(VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    for (auto& b : buffers_) ::munmap(b.data(), b.size());
    buffers_.clear();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return common::Fail(SysError("close"));
    return common::Ok();
  }

 private:
  int fd_;
  bool streaming_ = false;
  std::vector<std::span<char>> buffers_;
};

}  // namespace

common::Result<std::unique_ptr<VideoDevice>> OpenV4L2Device(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::Fail(SysError("open"));
  auto device = std::make_unique<V4L2Device>(fd);
  v4l2_capability cap{};
  if (device->Io(VIDIOC_QUERYCAP, &cap) != 0) return common::Fail(SysError("query capabilities"));
  const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) return common::Fail(kCaptureError, "not a video capture device");
  if ((caps & V4L2_CAP_STREAMING) == 0) return common::Fail(kCaptureError, "device does not support streaming i/o");
  return std::unique_ptr<VideoDevice>(std::move(device));
}

}  // namespace varnod::modules::camera_streamer
