// The hardware encoder's use of a memory-to-memory device, against a device of the
// test's own that speaks the ioctl interface, and the frame packing.
#include "server/modules/camera_streamer/module/h264_encoder.h"

#include <linux/videodev2.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace varnod::modules::camera_streamer {
namespace {

// What the fake device was asked and how it answers.
struct CodecLog {
  // H.264 is listed so that setup succeeds by default; a test replaces the list to make it fail.
  std::vector<std::uint32_t> output_formats{V4L2_PIX_FMT_H264, V4L2_PIX_FMT_MJPEG};
  std::vector<v4l2_format> formats;  // every S_FMT request
  std::vector<std::pair<std::uint32_t, std::int32_t>> controls;
  std::vector<v4l2_streamparm> parms;
  // Queue types in the order of the calls, so tests can check the order as well as the number.
  std::vector<int> streamon, streamoff;
  // Per encoded frame, the pieces the device delivers in successive output buffers.
  std::vector<std::string> pieces{std::string("\x00\x00\x00\x01\x67\x42\x00\x00\x01\x68\xce", 11),
                                  std::string("\x00\x00\x01\x65\x88\x84", 6)};
  // Makes DQBUF answer EAGAIN and Poll report POLLHUP.
  bool disconnected = false;
  // Kept here and not in the device, because the encoder destroys the device in Close and tests
  // read the counts afterwards.
  int opens = 0, closes = 0, maps = 0, unmaps = 0;
};

// Encodes nothing: queueing an input buffer records its bytes as a frame and lines up the log's
// pieces, which DQBUF then hands out one per free output buffer. The log is held by reference and
// must outlive the device.
class FakeCodec : public CodecDevice {
 public:
  explicit FakeCodec(CodecLog& log) : log_(log) {}

  int Ioctl(unsigned long request, void* arg) override {
    switch (request) {
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last entry ends the encoder's enumeration loop.
        if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || d->index >= log_.output_formats.size()) return Err(EINVAL);
        d->pixelformat = log_.output_formats[d->index];
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        // The request is returned unchanged, so setFormat sees the size and format it asked for,
        // and the stride equals the width.
        log_.formats.push_back(*f);
        // Remembered for QUERYBUF, so that the mapped input buffer is large enough for a whole
        // frame.
        if (f->type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) input_size_ = f->fmt.pix_mp.plane_fmt[0].sizeimage;
        return 0;
      }
      case VIDIOC_S_CTRL: {
        auto* c = static_cast<v4l2_control*>(arg);
        log_.controls.emplace_back(c->id, c->value);
        return 0;
      }
      case VIDIOC_S_PARM: log_.parms.push_back(*static_cast<v4l2_streamparm*>(arg)); return 0;
      case VIDIOC_REQBUFS: static_cast<v4l2_requestbuffers*>(arg)->count = 2; return 0;
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->m.planes[0].length = b->type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE ? input_size_ : 4096;
        // The offset serves as the key into mem_ and must differ for each buffer: input buffer 0
        // gets 0xA00000, output buffer 1 gets 0x910000.
        b->m.planes[0].m.mem_offset = b->type * 0x100000 + b->index * 0x10000;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) {
          // Reads the region of input buffer 0, the one Encode uses, at the moment of queueing, so
          // the frame must be packed by then.
          frames_.push_back(std::string(reinterpret_cast<char*>(mem_.at(b->type * 0x100000).data()), b->m.planes[0].bytesused));
          for (const std::string& p : log_.pieces) pending_.push_back(p);
          input_queued_ = true;
        } else {
          // Output buffers carry nothing when queued; their index just becomes available to DQBUF.
          free_outputs_.push_back(b->index);
        }
        return 0;
      }
      case VIDIOC_DQBUF: {
        if (log_.disconnected) return Err(EAGAIN);
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
          // Delivery takes both a waiting piece and a queued buffer. An encoder that failed to
          // queue its buffers again would run dry here after two pieces.
          if (pending_.empty() || free_outputs_.empty()) return Err(EAGAIN);
          b->index = free_outputs_.front();
          free_outputs_.pop_front();
          auto& region = mem_.at(b->type * 0x100000 + b->index * 0x10000);
          const std::string piece = pending_.front();
          pending_.pop_front();
          std::copy(piece.begin(), piece.end(), region.begin());
          b->m.planes[0].bytesused = static_cast<std::uint32_t>(piece.size());
          b->m.planes[0].data_offset = 0;
          return 0;
        }
        // The input buffer comes back once the pieces are drained, so Encode has to read the
        // output first.
        if (!input_queued_ || !pending_.empty()) return Err(EAGAIN);
        input_queued_ = false;
        b->index = 0;
        return 0;
      }
      case VIDIOC_STREAMON: log_.streamon.push_back(*static_cast<int*>(arg)); return 0;
      case VIDIOC_STREAMOFF: log_.streamoff.push_back(*static_cast<int*>(arg)); return 0;
      default: return Err(ENOTTY);
    }
  }
  // Returns at once without waiting, reporting the requested events as ready unless disconnected.
  int Poll(short events, int, short* revents) override {
    *revents = log_.disconnected ? POLLHUP : events;
    return 1;
  }
  // Growing a std::map doesn't move its elements, so pointers given out earlier stay valid as more
  // regions are added.
  void* Map(std::size_t length, std::uint32_t offset) override {
    ++log_.maps;
    auto& region = mem_[offset];
    region.assign(length, 0);
    return region.data();
  }
  // Counts the call; the memory itself lives until the device is destroyed.
  void Unmap(void*, std::size_t) override { ++log_.unmaps; }
  common::Status Close() override {
    ++log_.closes;
    return common::Ok();
  }
  const std::vector<std::string>& frames() const { return frames_; }

 private:
  // Reports failure the way a system call does, since the encoder reads the reason from errno.
  static int Err(int e) {
    errno = e;
    return -1;
  }
  CodecLog& log_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> mem_;
  std::uint32_t input_size_ = 0;
  std::deque<std::string> pending_;
  std::deque<std::uint32_t> free_outputs_;
  bool input_queued_ = false;
  std::vector<std::string> frames_;
};

// Devices by name file: video11 the encoder, others what the test lists.
CodecSystem System(CodecLog& log, std::map<std::string, std::string> names, FakeCodec** opened = nullptr) {
  CodecSystem s;
  // Ignores the pattern and returns the paths in the map's sorted order.
  s.glob = [names](const std::string&) {
    std::vector<std::string> out;
    for (const auto& [path, name] : names) out.push_back(path);
    return common::Result<std::vector<std::string>>(out);
  };
  // at() throws for an unknown path, so the code under test may read just the files that glob
  // listed.
  s.read = [names](const std::string& path) -> std::optional<std::string> { return names.at(path); };
  // Opens a new device for whatever path it gets. The pointer stored in opened doesn't own the
  // device and dangles once the encoder is closed.
  s.open = [&log, opened](const std::string&) -> common::Result<std::unique_ptr<CodecDevice>> {
    ++log.opens;
    auto dev = std::make_unique<FakeCodec>(log);
    if (opened) *opened = dev.get();
    return std::unique_ptr<CodecDevice>(std::move(dev));
  };
  return s;
}

// Each pair of pixels has lumas y and y + 1 and uses the same value for U and V. Even and odd rows
// differ in chroma, so averaging across rows shows in the result.
std::string Yuyv(int w, int h, std::uint8_t y, std::uint8_t u_even, std::uint8_t u_odd) {
  std::string f;
  for (int row = 0; row < h; ++row) {
    for (int x = 0; x < w; x += 2) {
      const char u = static_cast<char>(row % 2 == 0 ? u_even : u_odd);
      f += {static_cast<char>(y), u, static_cast<char>(y + 1), u};
    }
  }
  return f;
}

// Covers a full life: search, setup, one frame, close. The decoder's name must be passed over, and
// the blank and newline around the encoder's name must be trimmed.
TEST(HardwareEncoder, ConfiguresTheDeviceAndJoinsParameterSetsWithTheirSlice) {
  CodecLog log;
  FakeCodec* dev = nullptr;
  const CodecSystem system = System(log, {{"/sys/class/video4linux/video10/name", "bcm2835-codec-decode\n"},
                                          {"/sys/class/video4linux/video11/name", " bcm2835-codec-encode\n"}},
                                    &dev);
  auto enc = openHardwareEncoder(640, 480, system);
  ASSERT_TRUE(enc) << enc.error().Message();
  EXPECT_EQ(log.opens, 1);
  ASSERT_EQ(log.formats.size(), 2u);
  EXPECT_EQ(log.formats[0].type, 10u);
  EXPECT_EQ(log.formats[0].fmt.pix_mp.pixelformat, static_cast<std::uint32_t>(V4L2_PIX_FMT_YUV420));
  // 640 * 480 * 3 / 2 bytes for the three planes.
  EXPECT_EQ(log.formats[0].fmt.pix_mp.plane_fmt[0].sizeimage, 460800u);
  EXPECT_EQ(log.formats[0].fmt.pix_mp.plane_fmt[0].bytesperline, 640u);
  EXPECT_EQ(log.formats[1].type, 9u);
  // 640 * 480 * 2, the room requested for encoded data.
  EXPECT_EQ(log.formats[1].fmt.pix_mp.plane_fmt[0].sizeimage, 614400u);
  EXPECT_EQ(log.formats[1].fmt.pix_mp.plane_fmt[0].bytesperline, 0u);
  EXPECT_EQ(log.controls, (std::vector<std::pair<std::uint32_t, std::int32_t>>{{0x009909cf, 1500000}, {0x00990a66, 15}, {0x009909e2, 1}}));
  ASSERT_EQ(log.parms.size(), 1u);
  EXPECT_EQ(log.parms[0].parm.output.timeperframe.denominator, 15u);
  EXPECT_EQ(log.streamon, (std::vector<int>{10, 9}));

  auto unit = (*enc)->Encode(Yuyv(640, 480, 16, 128, 128));
  ASSERT_TRUE(unit) << unit.error().Message();
  // The first piece has no slice, so Encode goes round its loop again and joins 11 and 6 bytes
  // into one packet.
  EXPECT_EQ(*unit, log.pieces[0] + log.pieces[1]) << "one packet holding both";
  // Read before Close, which destroys the device that dev points to.
  ASSERT_EQ(dev->frames().size(), 1u);
  EXPECT_EQ(dev->frames()[0].size(), 460800u);

  ASSERT_TRUE((*enc)->Close());
  EXPECT_EQ(log.streamoff, (std::vector<int>{10, 9}));
  // Two input and two output buffers make four of each.
  EXPECT_EQ(log.unmaps, log.maps);
  EXPECT_EQ(log.closes, 1);
}

// Separates a matching device that can't be configured, a system with no matching device, and
// dimensions refused before opening.
TEST(HardwareEncoder, FindingAndOpeningFailures) {
  {
    CodecLog log;
    log.output_formats = {V4L2_PIX_FMT_JPEG};
    auto enc = openHardwareEncoder(640, 480, System(log, {{"/sys/class/video4linux/video12/name", "bcm2835-codec-encode_image"}}));
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().Message(),
              R"(hardware H.264 encoder: /dev/video12: driver exposes no hardware H.264 encoding. Supported output formats: "JPEG")");
    EXPECT_EQ(log.closes, 1) << "a failed configuration leaves nothing open";
  }
  {
    CodecLog log;
    auto enc = openHardwareEncoder(640, 480, System(log, {{"/sys/class/video4linux/video0/name", "uvcvideo"}}));
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().Message(), "Pi hardware H.264 encoder was not found");
  }
  // An odd width, a zero width, and one that is even but above the limit of 8192.
  for (const auto& [w, h] : {std::pair(641, 480), std::pair(0, 480), std::pair(8194, 480)}) {
    CodecLog log;
    auto enc = newHardwareEncoder(System(log, {}), "/dev/video11", w, h);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().Message(), "unsupported encoder dimensions " + std::to_string(w) + "x" + std::to_string(h));
    EXPECT_EQ(log.opens, 0);
  }
}

// The device goes away after a successful setup. Queueing the frame still works; the first wait
// for output sees the hang-up and fails at once instead of running into the five-second deadline.
TEST(HardwareEncoder, ADisconnectedDeviceFailsTheFrame) {
  CodecLog log;
  auto enc = newHardwareEncoder(System(log, {}), "/dev/video11", 64, 48);
  ASSERT_TRUE(enc);
  log.disconnected = true;
  auto unit = (*enc)->Encode(Yuyv(64, 48, 1, 2, 3));
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error().Message(), "hardware encoder disconnected");
}

TEST(PackYUV420, PlanesAndRoundedChroma) {
  // 4 x 2 pixels, stride 6: U and V average the two rows' samples, rounding up.
  std::vector<std::uint8_t> out(6 * 2 * 3 / 2 + 6);
  ASSERT_TRUE(packYUV420(out, Yuyv(4, 2, 10, 255, 254), 4, 2, 6));
  // The last two bytes of each six-byte line are padding and must be zero.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 12), (std::vector<std::uint8_t>{10, 11, 10, 11, 0, 0, 10, 11, 10, 11, 0, 0}));
  // (255 + 254 + 1) / 2 is 255, where rounding down would give 254.
  EXPECT_EQ(out[12], 255);  // U of the first pair
  EXPECT_EQ(out[13], 255);
  // The luma plane has 12 bytes, so U starts at 12 and V at 12 + 12 / 4 = 15.
  EXPECT_EQ(out[12 + 3], 255);  // V starts a quarter of the luma plane after U

  // One byte short: 15 instead of 16.
  EXPECT_EQ(packYUV420(out, Yuyv(4, 2, 1, 1, 1).substr(1), 4, 2, 6).error().Message(), "YUYV frame is too small");
  std::vector<std::uint8_t> small(10);
  // 10 / 2 is 5 bytes per line, less than the stride of 6.
  EXPECT_EQ(packYUV420(small, Yuyv(4, 2, 1, 1, 1), 4, 2, 6).error().Message(), "YUV420 buffer is too small");
  // An odd width, a stride below the width, and an odd stride. The empty source shows that the
  // dimensions are checked before the frame size.
  for (const auto& [w, h, s] : {std::tuple(3, 2, 4), std::tuple(4, 2, 2), std::tuple(4, 2, 5)}) {
    EXPECT_EQ(packYUV420(out, "", w, h, s).error().Message(), "invalid YUV420 dimensions or stride");
  }
}

}  // namespace
}  // namespace varnod::modules::camera_streamer
