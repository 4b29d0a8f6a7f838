// Opening a camera for the encoder and reading paced frames from it, above a capture
// device of the test's own.
#include "server/modules/camera_streamer/module/device.h"

#include <gtest/gtest.h>

#include "server/core/modframe/testing/log_capture.h"

namespace varnod::modules::camera_streamer {
namespace {

using namespace std::chrono_literals;

struct Script {
  std::vector<PixelFormat> formats{{kPixelYUYV, "YUYV 4:2:2"}, {0x47504A4D, "Motion-JPEG"}};
  std::uint32_t chosen = kPixelYUYV;
  bool rate_refused = false;
  int no_frame = 0;  // reads that find no filled buffer first
  std::string frame = std::string(640 * 480 * 2, 'y');  // a whole YUYV frame
  bool damaged = false;
  int closes = 0, returned = 0, streams = 0;
};

class FakeVideo : public VideoDevice {
 public:
  explicit FakeVideo(Script& s) : s_(s) {}
  std::vector<PixelFormat> Formats() override { return s_.formats; }
  common::Result<ImageFormat> SetImageFormat(std::uint32_t, int w, int h) override { return ImageFormat{s_.chosen, w, h}; }
  common::Status SetFrameRate(int) override {
    if (s_.rate_refused) return common::Fail(common::Error("invalid argument"));
    return common::Ok();
  }
  common::Status StartStreaming() override {
    ++s_.streams;
    return common::Ok();
  }
  common::Status WaitForFrame(int) override { return common::Ok(); }
  common::Result<FilledBuffer> NextBuffer() override {
    if (s_.no_frame > 0) {
      --s_.no_frame;
      return common::Fail(kNoFrameYet, "again");
    }
    return FilledBuffer{s_.frame, 3, s_.damaged};
  }
  common::Status ReturnBuffer(std::uint32_t) override {
    ++s_.returned;
    return common::Ok();
  }
  common::Status Close() override {
    ++s_.closes;
    return common::Ok();
  }

 private:
  Script& s_;
};

struct EchoEncoder : frameEncoder {
  int* closes;
  explicit EchoEncoder(int* c) : closes(c) {}
  common::Result<std::string> Encode(std::string_view yuyv) override { return "h264:" + std::to_string(yuyv.size()); }
  common::Status Close() override {
    ++*closes;
    return common::Ok();
  }
};

class DeviceTest : public ::testing::Test {
 protected:
  DeviceParts Parts() {
    DeviceParts p;
    p.openCamera = [this](const std::string&) -> common::Result<std::unique_ptr<VideoDevice>> {
      return std::unique_ptr<VideoDevice>(std::make_unique<FakeVideo>(script_));
    };
    p.openEncoder = [this](int w, int h) -> common::Result<std::unique_ptr<frameEncoder>> {
      sizes_.emplace_back(w, h);
      if (encoder_fails_) return common::Fail(common::Error("Pi hardware H.264 encoder was not found"));
      return std::unique_ptr<frameEncoder>(std::make_unique<EchoEncoder>(&encoder_closes_));
    };
    p.clock = &clock_;
    return p;
  }

  Script script_;
  std::vector<std::pair<int, int>> sizes_;
  bool encoder_fails_ = false;
  int encoder_closes_ = 0;
  common::FakeClock clock_{common::FakeClock::WallTime(std::chrono::hours(1)), /*auto_advance=*/true};
};

TEST_F(DeviceTest, ReadsArePacedEncodedAndGiveTheBufferBack) {
  modframe::testing::LogCapture log;
  script_.rate_refused = true;
  auto dev = openDevice("/dev/video0", Parts());
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_TRUE(log.HasLine("camera_streamer /dev/video0: camera rejected 15 FPS: invalid argument; encoder will be paced"));
  EXPECT_EQ(sizes_, (std::vector<std::pair<int, int>>{{640, 480}}));
  EXPECT_EQ(script_.streams, 1);

  const auto t0 = clock_.Now();
  EXPECT_EQ(*(*dev)->Read(), "h264:614400");
  EXPECT_EQ(*(*dev)->Read(), "h264:614400");
  EXPECT_EQ(clock_.Now() - t0, kFramePacing) << "the second frame waits for its turn";
  script_.no_frame = 1;
  EXPECT_EQ(*(*dev)->Read(), "") << "no filled buffer: an empty packet, no error";
  EXPECT_EQ(script_.returned, 2);
  ASSERT_TRUE((*dev)->Close());
  EXPECT_EQ(script_.closes, 1);
  EXPECT_EQ(encoder_closes_, 1);
}

// A short or driver-flagged frame would be refused by the encoder and end the capture:
// it is dropped (an empty packet, as when no frame is ready), its buffer given back, and
// the next whole frame encoded.
TEST_F(DeviceTest, ShortAndDamagedFramesAreDropped) {
  auto dev = openDevice("/dev/video0", Parts());
  ASSERT_TRUE(dev) << dev.error().Message();
  const std::string whole = script_.frame;
  struct Case {
    const char* name;
    std::string frame;
    bool damaged;
    const char* packet;
  };
  const Case cases[] = {
      {"short", whole.substr(0, 1000), false, ""},
      {"one byte short", whole.substr(1), false, ""},
      {"flagged by the driver", whole, true, ""},
      {"empty", "", false, ""},
      {"whole", whole, false, "h264:614400"},
  };
  int returned = script_.returned;
  for (const Case& c : cases) {
    script_.frame = c.frame;
    script_.damaged = c.damaged;
    auto read = (*dev)->Read();
    ASSERT_TRUE(read) << c.name << ": " << read.error().Message();
    EXPECT_EQ(*read, c.packet) << c.name;
    EXPECT_EQ(script_.returned, ++returned) << c.name << ": the buffer is given back";
  }
}

TEST_F(DeviceTest, ACameraWithoutYuyvOrEncoderIsRefusedAndClosed) {
  script_.formats = {{0x47504A4D, "Motion-JPEG"}, {0x34363248, "H.264"}};
  script_.chosen = 0x47504A4D;
  auto dev = openDevice("/dev/video1", Parts());
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Message(),
            R"(/dev/video1: YUYV capture required for H.264; selected "MJPG", formats: "H264" (H.264), "MJPG" (Motion-JPEG), error: <nil>)");
  EXPECT_EQ(script_.closes, 1);

  script_ = Script{};
  encoder_fails_ = true;
  dev = openDevice("/dev/video1", Parts());
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Message(), "Pi hardware H.264 encoder was not found");
  EXPECT_EQ(script_.closes, 1);
  EXPECT_EQ(script_.streams, 0);
}

TEST(OpenV4L2Device, RefusesWhatIsNoCaptureDevice) {
  auto missing = openDevice("/dev/video-none-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("open /dev/video-none-here: open: ", 0), 0u) << missing.error().Message();
  auto not_video = OpenV4L2Device("/dev/null");
  EXPECT_FALSE(not_video);
}

}  // namespace
}  // namespace varnod::modules::camera_streamer
