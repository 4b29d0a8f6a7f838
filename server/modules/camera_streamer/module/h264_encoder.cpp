/*
 * Turns one raw camera frame at a time into H.264 through a Video4Linux2 device with two queues,
 * raw frames in and encoded bytes out. openHardwareEncoder picks a device by its sysfs name, and
 * newHardwareEncoder sets formats, controls and frame rate, maps the buffers, queues the output
 * ones and starts both queues, in that order. Encode then packs a frame into input buffer 0,
 * queues it, gathers output buffers until a slice has arrived and takes the input buffer back. The
 * ioctl helpers share errno as their failure channel, and Close undoes whatever part of the setup
 * was reached.
 */
#include "server/modules/camera_streamer/module/h264_encoder.h"

#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/camera_streamer/stream/stream.h"

namespace varnod::modules::camera_streamer {

namespace {

constexpr std::uint32_t kInputType = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;   // 10: raw frames in
constexpr std::uint32_t kOutputType = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;  // 9: H.264 out
constexpr std::uint32_t kBitrate = 1'500'000;
// With the frame rate of 15 per second set below, this asks for an intra picture about once a
// second.
constexpr std::uint32_t kIntraPeriod = 15;
// 128 MiB, the largest single buffer that allocate agrees to map.
constexpr std::uint32_t kMaxBufferLength = 128u << 20;
constexpr auto kDequeueTimeout = std::chrono::seconds(5);
// Each wait is kept short so that dequeue looks at its deadline again; a timeout overshoots by
// about one such wait.
constexpr int kPollMs = 100;

common::Error SysError(int err) { return common::Error(kEncoderError, std::strerror(err)); }

std::string Trim(std::string s) {
  // std::isspace is undefined for negative values, so bytes are passed as unsigned char.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  // A string of blanks is already empty here, so the result is an empty string.
  std::size_t start = 0;
  while (start < s.size() && blank(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

}  // namespace

// The code 'J' | 'P' << 8 | 'E' << 16 | 'G' << 24 comes out as "JPEG", quotes included.
std::string FourCC(std::uint32_t code) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((code >> (8 * i)) & 0xFF);
  return common::Sprintf("%q", bytes);
}

// Fails before touching dst if the sizes don't fit. Even dimensions give each U and V sample a
// full 2 x 2 block of pixels, and an even stride gives chroma lines of exactly stride / 2 bytes.
common::Status packYUV420(std::span<std::uint8_t> dst, std::string_view src, int width, int height, int stride) {
  if (width < 1 || height < 1 || width % 2 != 0 || height % 2 != 0 || stride % 2 != 0 || stride < width) {
    return common::Fail(kEncoderError, "invalid YUV420 dimensions or stride");
  }
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height), s = static_cast<std::size_t>(stride);
  // Dividing the buffer size instead of multiplying the dimensions avoids overflow. For 4 x 2
  // pixels 16 bytes are needed: 15 / 2 / 2 is 3, less than 4, and fails.
  if (src.size() / h / 2 < w) return common::Fail(kEncoderError, "YUYV frame is too small");
  // The luma plane takes h * s bytes and the two chroma planes half as much again, so stride 6 and
  // height 2 need 18 bytes.
  if (dst.size() / h < s || (dst.size() / 3) * 2 < h * s) return common::Fail(kEncoderError, "YUV420 buffer is too small");
  // Clears the padding between width and stride, which the loops below never write and which could
  // otherwise keep old bytes.
  std::fill(dst.begin(), dst.end(), 0);
  std::uint8_t* y_plane = dst.data();
  std::uint8_t* u_plane = dst.data() + h * s;
  std::uint8_t* v_plane = u_plane + (h * s) / 4;
  const auto* in = reinterpret_cast<const std::uint8_t*>(src.data());
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; x += 2) {
      // Two pixels share four bytes, Y0 U Y1 V, so at + 2 is the second luma sample and at + 1 and
      // at + 3 are the chroma.
      const std::size_t at = 2 * (y * w + x);
      y_plane[y * s + x] = in[at];
      y_plane[y * s + x + 1] = in[at + 2];
      if (y % 2 == 0) {
        // The row below exists because the height is even and y is an even row.
        const std::size_t below = 2 * ((y + 1) * w + x);
        const std::size_t c = (y / 2) * (s / 2) + x / 2;
        u_plane[c] = static_cast<std::uint8_t>((unsigned{in[at + 1]} + in[below + 1] + 1) / 2);
        v_plane[c] = static_cast<std::uint8_t>((unsigned{in[at + 3]} + in[below + 3] + 1) / 2);
      }
    }
  }
  return common::Ok();
}

hardwareEncoder::~hardwareEncoder() { (void)Close(); }

// Repeats a call that a signal interrupted. Other failures become an error carrying the text of
// errno.
common::Status hardwareEncoder::codecIO(unsigned long request, void* arg) {
  for (;;) {
    if (dev_->Ioctl(request, arg) == 0) return common::Ok();
    if (errno != EINTR) return common::Fail(SysError(errno));
  }
}

// Sets one queue's format and insists on getting it: S_FMT may succeed with values the driver has
// changed to suit itself. Line length and image size are the driver's to choose, so they are
// handed back, and the two out parameters are written on success only.
common::Status hardwareEncoder::setFormat(std::uint32_t queue, std::uint32_t pixel_format, std::uint32_t size_image,
                                          std::uint32_t* bytes_per_line, std::uint32_t* image_size) {
  v4l2_format f{};
  f.type = queue;
  f.fmt.pix_mp.width = static_cast<std::uint32_t>(width_);
  f.fmt.pix_mp.height = static_cast<std::uint32_t>(height_);
  f.fmt.pix_mp.pixelformat = pixel_format;
  f.fmt.pix_mp.field = V4L2_FIELD_NONE;
  f.fmt.pix_mp.colorspace = V4L2_COLORSPACE_JPEG;
  f.fmt.pix_mp.plane_fmt[0].sizeimage = size_image;
  // Compressed data has no lines, so the H.264 side passes 0.
  f.fmt.pix_mp.plane_fmt[0].bytesperline = queue == kInputType ? static_cast<std::uint32_t>(width_) : 0;
  f.fmt.pix_mp.num_planes = 1;
  RETURN_IF_ERROR(codecIO(VIDIOC_S_FMT, &f));
  const auto& got = f.fmt.pix_mp;
  if (got.width != static_cast<std::uint32_t>(width_) || got.height != static_cast<std::uint32_t>(height_) ||
      got.pixelformat != pixel_format || got.num_planes != 1) {
    return common::Fail(common::Errorf(kEncoderError, "requested %s %dx%d with 1 plane, driver returned %s %dx%d with %d planes",
                                       FourCC(pixel_format), width_, height_, FourCC(got.pixelformat), got.width,
                                       got.height, got.num_planes));
  }
  *bytes_per_line = got.plane_fmt[0].bytesperline;
  *image_size = got.plane_fmt[0].sizeimage;
  return common::Ok();
}

// Asks for two buffers, but the driver may grant another number, which is why the loop runs on the
// returned count. Buffers mapped before a failure are already in queue.buffers, where Close finds
// and unmaps them.
common::Status hardwareEncoder::allocate(codecQueue& queue) {
  v4l2_requestbuffers req{};
  req.count = 2;
  req.type = queue.kind;
  req.memory = V4L2_MEMORY_MMAP;
  RETURN_IF_ERROR(codecIO(VIDIOC_REQBUFS, &req));
  if (req.count < 1 || req.count > 32) return common::Fail(common::Errorf(kEncoderError, "invalid encoder buffer count %d", req.count));
  for (std::uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer buf{};
    v4l2_plane plane{};
    if (bufferIO(queue, VIDIOC_QUERYBUF, i, 0, &buf, &plane) != 0) return common::Fail(SysError(errno));
    if (plane.length < 1 || plane.length > kMaxBufferLength) return common::Fail(kEncoderError, "invalid encoder buffer length");
    void* at = dev_->Map(plane.length, plane.m.mem_offset);
    if (at == nullptr) return common::Fail(SysError(errno));
    queue.buffers.emplace_back(static_cast<std::uint8_t*>(at), plane.length);
  }
  return common::Ok();
}

// Returns the bare ioctl result, not a Status, so that dequeue can tell EAGAIN in errno from a
// real failure. Both structs are reset first; buffer and plane_out must point to a v4l2_buffer and
// a v4l2_plane.
int hardwareEncoder::bufferIO(codecQueue& queue, unsigned long request, std::uint32_t index, std::uint32_t used, void* buffer,
                              void* plane_out) {
  auto* buf = static_cast<v4l2_buffer*>(buffer);
  auto* plane = static_cast<v4l2_plane*>(plane_out);
  *buf = v4l2_buffer{};
  *plane = v4l2_plane{};
  buf->index = index;
  buf->type = queue.kind;
  buf->memory = V4L2_MEMORY_MMAP;
  // For multi-planar queues this is the number of entries in the planes array, not a byte count.
  buf->length = 1;
  buf->m.planes = plane;
  plane->bytesused = used;
  // During QUERYBUF the buffer isn't in the list yet, so the length stays 0 for the driver to fill
  // in.
  if (index < queue.buffers.size()) plane->length = static_cast<std::uint32_t>(queue.buffers[index].size());
  for (;;) {
    if (dev_->Ioctl(request, buf) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Tries first and waits afterwards, so a buffer that is ready costs no poll. The deadline works as
// long as DQBUF answers EAGAIN when nothing is ready instead of blocking.
common::Status hardwareEncoder::dequeue(codecQueue& queue, void* buffer, void* plane) {
  const auto deadline = std::chrono::steady_clock::now() + kDequeueTimeout;
  for (;;) {
    if (bufferIO(queue, VIDIOC_DQBUF, 0, 0, buffer, plane) == 0) return common::Ok();
    if (errno != EAGAIN) return common::Fail(SysError(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return common::Fail(common::Errorf(kEncoderError, "hardware encoder queue %d timed out", queue.kind));
    }
    short revents = 0;
    // A memory-to-memory device signals a finished input buffer as writable and a filled output
    // buffer as readable.
    const int n = dev_->Poll(queue.kind == kInputType ? POLLOUT : POLLIN, kPollMs, &revents);
    if (n < 0 && errno != EINTR) return common::Fail(SysError(errno));
    if (n > 0 && (revents & (POLLHUP | POLLNVAL)) != 0) return common::Fail(kEncoderError, "hardware encoder disconnected");
  }
}

common::Result<std::string> hardwareEncoder::Encode(std::string_view yuyv) {
  if (input_.buffers.empty()) return common::Fail(kEncoderError, "encoder is closed");
  // newHardwareEncoder has checked that buffer 0 holds at least size_ bytes, which subspan
  // requires.
  RETURN_IF_ERROR(packYUV420(input_.buffers[0].subspan(0, size_), yuyv, width_, height_, stride_));
  v4l2_buffer buf{};
  v4l2_plane plane{};
  if (bufferIO(input_, VIDIOC_QBUF, 0, static_cast<std::uint32_t>(size_), &buf, &plane) != 0) return common::Fail(SysError(errno));
  std::string unit;
  // One frame may come back in several buffers, for instance parameter sets first and the slice
  // after them, so pieces are joined until a slice is present.
  for (;;) {
    RETURN_IF_ERROR(dequeue(output_, &buf, &plane));
    // The index and sizes come from the driver and are checked before they address mapped memory.
    // bytesused counts from the start of the plane and includes data_offset, so equal values mean
    // an empty payload.
    if (buf.index >= output_.buffers.size() || plane.data_offset >= plane.bytesused ||
        plane.bytesused > output_.buffers[buf.index].size() || (buf.flags & V4L2_BUF_FLAG_ERROR) != 0) {
      return common::Fail(kEncoderError, "hardware encoder returned an invalid H.264 buffer");
    }
    const auto& mapped = output_.buffers[buf.index];
    unit.append(reinterpret_cast<const char*>(mapped.data()) + plane.data_offset, plane.bytesused - plane.data_offset);
    if (unit.size() > stream::kMaxPacket) return common::Fail(kEncoderError, "H.264 packet is too large");
    const std::uint32_t index = buf.index;
    // The bytes have been copied into unit by now; once queued again, the buffer belongs to the
    // driver, which may overwrite it.
    if (bufferIO(output_, VIDIOC_QBUF, index, 0, &buf, &plane) != 0) return common::Fail(SysError(errno));
    // NAL unit type 1 is a slice of a non-IDR picture and type 5 a slice of an IDR picture.
    if (stream::HasNalUnit(unit, 1) || stream::HasNalUnit(unit, 5)) break;
  }
  // Input buffer 0 is used for every frame, so it has to come back before the next call writes to
  // it.
  RETURN_IF_ERROR(dequeue(input_, &buf, &plane));
  return unit;
}

// Can be called again, and on a half-configured encoder: the streaming flags and buffer lists
// record how far setup got. Both queues stop before memory is unmapped, so the device no longer
// works on those buffers. Clearing the lists is what makes a later Encode report a closed encoder.
common::Status hardwareEncoder::Close() {
  if (!dev_) return common::Ok();
  for (codecQueue* q : {&input_, &output_}) {
    if (q->streaming) {
      int type = static_cast<int>(q->kind);
      (void)codecIO(VIDIOC_STREAMOFF, &type);
      q->streaming = false;
    }
  }
  for (codecQueue* q : {&input_, &output_}) {
    for (auto& b : q->buffers) dev_->Unmap(b.data(), b.size());
    q->buffers.clear();
  }
  auto st = dev_->Close();
  dev_.reset();
  return st;
}

common::Result<std::unique_ptr<hardwareEncoder>> newHardwareEncoder(const CodecSystem& system, const std::string& path,
                                                                    int width, int height) {
  // The upper bound also keeps the 32-bit sizes below from overflowing: 8192 * 8192 * 3 is
  // 201326592. The check comes before the device is opened.
  if (width < 1 || height < 1 || width % 2 != 0 || height % 2 != 0 || width > 8192 || height > 8192) {
    return common::Fail(common::Errorf(kEncoderError, "unsupported encoder dimensions %dx%d", width, height));
  }
  std::unique_ptr<CodecDevice> dev = TRY(system.open(path));
  std::unique_ptr<hardwareEncoder> enc(new hardwareEncoder());
  enc->dev_ = std::move(dev);
  enc->width_ = width;
  enc->height_ = height;
  enc->input_.kind = kInputType;
  enc->output_.kind = kOutputType;
  // Whatever fails from here on leaves nothing open.
  const auto fail = [&](common::Error e) -> common::Result<std::unique_ptr<hardwareEncoder>> {
    (void)enc->Close();
    return common::Fail(std::move(e));
  };

  std::vector<std::uint32_t> formats;
  for (std::uint32_t index = 0;; ++index) {
    // Bounds the loop in case a driver never reports the end of its list.
    if (index == 256) return fail(common::Error(kEncoderError, "encoder reported too many formats"));
    v4l2_fmtdesc desc{};
    desc.index = index;
    desc.type = kOutputType;
    auto st = enc->codecIO(VIDIOC_ENUM_FMT, &desc);
    // EINVAL is how V4L2 marks the end of an enumeration.
    if (!st && errno == EINVAL) break;
    if (!st) return fail(common::Errorf(kEncoderError, "enumerate encoder formats: %w", st.error()));
    formats.push_back(desc.pixelformat);
  }
  if (std::find(formats.begin(), formats.end(), V4L2_PIX_FMT_H264) == formats.end()) {
    std::string listed;
    for (std::uint32_t f : formats) listed += (listed.empty() ? "" : ", ") + FourCC(f);
    return fail(common::Errorf(kEncoderError, "driver exposes no hardware H.264 encoding. Supported output formats: %s",
                               listed.empty() ? "none" : listed));
  }

  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  std::uint32_t stride = 0, size = 0, ignored_line = 0, ignored_size = 0;
  if (auto st = enc->setFormat(kInputType, V4L2_PIX_FMT_YUV420, w * h * 3 / 2, &stride, &size); !st) {
    return fail(common::Errorf(kEncoderError, "set YUV420 input: %w", st.error()));
  }
  // Since stride is at most 32768 and h at most 8192, stride * h * 3 stays within 32 bits. The
  // reported size must hold all three planes at the driver's own stride, which may exceed the
  // width.
  if (stride < w || stride % 2 != 0 || stride > 32768 || size < stride * h * 3 / 2) {
    return fail(common::Error(kEncoderError, "unsupported encoder input layout"));
  }
  enc->stride_ = static_cast<int>(stride);
  enc->size_ = size;
  if (auto st = enc->setFormat(kOutputType, V4L2_PIX_FMT_H264, w * h * 2, &ignored_line, &ignored_size); !st) {
    return fail(common::Errorf(kEncoderError, "set H.264 output: %w", st.error()));
  }
  // The last control repeats the sequence headers in the stream, so a decoder that joins late can
  // still start.
  const std::pair<std::uint32_t, std::int32_t> controls[] = {{V4L2_CID_MPEG_VIDEO_BITRATE, static_cast<std::int32_t>(kBitrate)},
                                                             {V4L2_CID_MPEG_VIDEO_H264_I_PERIOD, kIntraPeriod},
                                                             {V4L2_CID_MPEG_VIDEO_REPEAT_SEQ_HEADER, 1}};
  for (const auto& [id, value] : controls) {
    v4l2_control ctrl{};
    ctrl.id = id;
    ctrl.value = value;
    if (auto st = enc->codecIO(VIDIOC_S_CTRL, &ctrl); !st) {
      return fail(common::Errorf(kEncoderError, "set H.264 control 0x%x: %w", id, st.error()));
    }
  }
  v4l2_streamparm parm{};
  parm.type = kInputType;
  parm.parm.output.timeperframe.numerator = 1;
  parm.parm.output.timeperframe.denominator = 15;
  if (auto st = enc->codecIO(VIDIOC_S_PARM, &parm); !st) return fail(common::Errorf(kEncoderError, "set encoder frame rate: %w", st.error()));
  if (auto st = enc->allocate(enc->input_); !st) return fail(common::Errorf(kEncoderError, "allocate encoder input: %w", st.error()));
  // allocate rejects a count of zero, so buffers[0] exists.
  if (enc->input_.buffers[0].size() < enc->size_) return fail(common::Error(kEncoderError, "encoder input buffer is too small"));
  if (auto st = enc->allocate(enc->output_); !st) return fail(common::Errorf(kEncoderError, "allocate encoder output: %w", st.error()));
  // The device needs free output buffers to write into, so each one is queued before streaming
  // starts.
  for (std::uint32_t i = 0; i < enc->output_.buffers.size(); ++i) {
    v4l2_buffer buf{};
    v4l2_plane plane{};
    if (enc->bufferIO(enc->output_, VIDIOC_QBUF, i, 0, &buf, &plane) != 0) return fail(SysError(errno));
  }
  for (codecQueue* q : {&enc->input_, &enc->output_}) {
    int type = static_cast<int>(q->kind);
    if (auto st = enc->codecIO(VIDIOC_STREAMON, &type); !st) {
      return fail(common::Errorf(kEncoderError, "start encoder queue %d: %w", q->kind, st.error()));
    }
    // Set after STREAMON succeeds, so Close stops just the queues that were started.
    q->streaming = true;
  }
  return enc;
}

// Takes the first matching device that can be configured. A device that fails doesn't end the
// search; its message is kept and reported if no other works.
common::Result<std::unique_ptr<frameEncoder>> openHardwareEncoder(int width, int height, const CodecSystem& system) {
  const std::vector<std::string> names = TRY(system.glob("/sys/class/video4linux/video*/name"));
  std::vector<std::string> failures;
  for (const std::string& name_file : names) {
    auto name = system.read(name_file);
    if (!name) continue;
    // The sysfs name ends in a newline, which would defeat the exact comparison below.
    const std::string trimmed = Trim(*name);
    if (trimmed != "bcm2835-codec-encode" && trimmed != "bcm2835-codec-encode_image") continue;
    const std::string dir = name_file.substr(0, name_file.rfind('/'));
    // /sys/class/video4linux/video11/name gives the directory name video11 and so /dev/video11.
    const std::string device = "/dev/" + dir.substr(dir.rfind('/') + 1);
    auto enc = newHardwareEncoder(system, device, width, height);
    if (enc) {
      SERVER_LOGF("camera_streamer: hardware H.264 encoder %s, %dx%d", device, width, height);
      return std::unique_ptr<frameEncoder>(std::move(*enc));
    }
    failures.push_back(device + ": " + enc.error().Message());
  }
  // No failures means that no readable name matched, as opposed to a matching device that couldn't
  // be set up.
  if (failures.empty()) return common::Fail(kEncoderError, "Pi hardware H.264 encoder was not found");
  std::string joined;
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return common::Fail(common::Errorf(kEncoderError, "hardware H.264 encoder: %s", joined));
}

}  // namespace varnod::modules::camera_streamer
