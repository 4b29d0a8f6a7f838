// The camera streamer against cameras of the test's own: packets fanned out from one
// capture to every viewer, key-frame starts, slow viewers dropped, failures reported.
#include "server/modules/camera_streamer/module/camera_streamer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "server/core/storage/storage.h"

namespace varnod::modules::camera_streamer {
namespace {

using namespace std::chrono_literals;
using Json = common::Json;

const std::string kKey = std::string("\x00\x00\x00\x01\x67\x42\x00\x00\x01\x68\xce\x00\x00\x01\x65", 15);
std::string Slice(char tag) { return std::string("\x00\x00\x01\x41", 4) + tag; }
std::string Key(char tag) { return kKey + tag; }

// The cameras: what they yield is fed by the test; a read waits briefly for it and
// otherwise reports that no frame was ready.
struct FakeCameras {
  std::mutex mu;
  std::condition_variable fed;
  std::deque<common::Result<std::string>> packets;
  int opens = 0, closes = 0;
  bool open_fails = false;

  void Feed(common::Result<std::string> p) {
    std::lock_guard lock(mu);
    packets.push_back(std::move(p));
    fed.notify_all();
  }
  int Closes() {
    std::lock_guard lock(mu);
    return closes;
  }

  struct Device : captureDevice {
    FakeCameras* owner;
    explicit Device(FakeCameras* o) : owner(o) {}
    common::Result<std::string> Read() override {
      std::unique_lock lock(owner->mu);
      owner->fed.wait_for(lock, 20ms, [&] { return !owner->packets.empty(); });
      if (owner->packets.empty()) return std::string();
      auto p = std::move(owner->packets.front());
      owner->packets.pop_front();
      return p;
    }
    common::Status Close() override {
      std::lock_guard lock(owner->mu);
      ++owner->closes;
      return common::Ok();
    }
  };

  captureOpener Opener() {
    return [this](const std::string& path) -> common::Result<std::unique_ptr<captureDevice>> {
      std::lock_guard lock(mu);
      if (open_fails) return common::Fail(common::Error("open " + path + ": no such file or directory"));
      ++opens;
      return std::unique_ptr<captureDevice>(std::make_unique<Device>(this));
    };
  }
};

// A viewer reading framed packets until it has `want` of them.
// `end` tells how the reply ended: Success for a finished one, Read for a broken one,
// Canceled when the viewer stopped.
std::vector<std::string> View(int port, int camera, std::size_t want, int* status = nullptr, std::string* error = nullptr,
                              httplib::Error* end = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20s);
  std::string buffer, raw;
  std::vector<std::string> packets;
  auto r = cli.Get("/cameras/" + std::to_string(camera) + "/stream", [&](const char* data, std::size_t n) {
    buffer.append(data, n);
    raw.append(data, n);
    while (buffer.size() >= 4) {
      const std::uint32_t len = (std::uint32_t(std::uint8_t(buffer[0])) << 24) | (std::uint32_t(std::uint8_t(buffer[1])) << 16) |
                                (std::uint32_t(std::uint8_t(buffer[2])) << 8) | std::uint8_t(buffer[3]);
      if (buffer.size() < 4 + len) break;
      packets.push_back(buffer.substr(4, len));
      buffer.erase(0, 4 + len);
    }
    return packets.size() < want;
  });
  if (end) *end = r.error();
  if (status) *status = r ? r->status : (packets.empty() ? 0 : 200);
  if (error && r && r->status != 200) *error = Json::parse(raw)["error"];
  return packets;
}

class CameraStreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("camera-streamer-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(storage::Initialize(dir_.string()));
    ASSERT_TRUE(storage::SharedStorage().SetCameraStreamerState(true));
  }
  void TearDown() override {
    module_.reset();
    (void)storage::SharedStorage().Close();
    std::filesystem::remove_all(dir_);
  }
  void StartModule(std::chrono::nanoseconds first_wait = 5s) {
    module_ = std::make_unique<CameraStreamer>(CameraStreamerOptions{cameras_.Opener(), first_wait});
    module_->Start(0, env::Environment{});
  }
  Json Cameras() {
    httplib::Client cli("127.0.0.1", module_->Port());
    auto r = cli.Get("/cameras");
    return r ? Json::parse(r->body) : Json();
  }
  bool WaitFor(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::filesystem::path dir_;
  FakeCameras cameras_;
  std::unique_ptr<CameraStreamer> module_;
};

TEST_F(CameraStreamerTest, AViewerStartsAtAKeyFrameAndTheCameraClosesAfterTheLastOne) {
  StartModule();
  cameras_.Feed(Slice('a'));
  cameras_.Feed(Key('b'));
  cameras_.Feed(Slice('c'));
  int status = 0;
  const auto got = View(module_->Port(), 0, 2, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, (std::vector<std::string>{Key('b'), Slice('c')}));
  // The viewer's departure shows at the next packet its stream would have carried.
  EXPECT_TRUE(WaitFor([&] {
    cameras_.Feed(Slice('d'));
    return cameras_.Closes() == 1;
  })) << "the last viewer left";
  EXPECT_TRUE(WaitFor([&] { return Cameras()[0]["streaming"] == false; }));
  EXPECT_EQ(Cameras(), (Json{{{"id", 0}, {"device", "/dev/video0"}, {"streaming", false}},
                             {{"id", 1}, {"device", "/dev/video1"}, {"streaming", false}}}));
}

TEST_F(CameraStreamerTest, ViewersShareOneCaptureAndEachStartsAtAKeyFrame) {
  StartModule();
  auto cam = std::make_shared<camera>(0, "/dev/video0", cameras_.Opener());
  auto [first, leave_first] = cam->subscribe();
  cameras_.Feed(Key('1'));
  cameras_.Feed(Slice('2'));
  ASSERT_EQ(**first->RecvFor(5s), Key('1'));
  ASSERT_EQ(**first->RecvFor(5s), Slice('2'));
  auto [second, leave_second] = cam->subscribe();
  cameras_.Feed(Slice('3'));
  cameras_.Feed(Key('4'));
  cameras_.Feed(Slice('5'));
  for (const std::string& want : {Slice('3'), Key('4'), Slice('5')}) EXPECT_EQ(**first->RecvFor(5s), want);
  for (const std::string& want : {Key('4'), Slice('5')}) EXPECT_EQ(**second->RecvFor(5s), want);
  EXPECT_EQ(cameras_.opens, 1);

  // The second viewer stops reading: after 32 waiting packets it is dropped alone.
  for (int i = 0; i < 40; ++i) {
    cameras_.Feed(Slice(static_cast<char>('a' + i % 20)));
    ASSERT_TRUE(first->RecvFor(5s));
  }
  EXPECT_TRUE(WaitFor([&] { return second->Closed(); }));
  std::size_t queued = 0;
  while (second->TryRecv()) ++queued;
  EXPECT_EQ(queued, kSubscriberQueue);
  EXPECT_FALSE(first->Closed());
  leave_first();
  leave_second();
  EXPECT_TRUE(WaitFor([&] { return !cam->status().streaming; }));
}

TEST_F(CameraStreamerTest, FailuresEndTheCaptureAndAreShown) {
  StartModule(300ms);
  cameras_.open_fails = true;
  int status = 0;
  std::string error;
  View(module_->Port(), 1, 1, &status, &error);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(error, "open /dev/video1: no such file or directory");
  EXPECT_EQ(Cameras()[1], (Json{{"id", 1}, {"device", "/dev/video1"}, {"streaming", false},
                                {"error", "open /dev/video1: no such file or directory"}}));

  // A camera that yields nothing: the viewer gives up after the first-packet wait.
  cameras_.open_fails = false;
  View(module_->Port(), 0, 1, &status, &error);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(error, "Camera did not supply a frame.");

  // A read error while a viewer watches ends its stream; the next viewer starts afresh.
  // The capture that had nothing to show ends first (its viewer has gone), so that it
  // cannot take the packets meant for the next one.
  ASSERT_TRUE(WaitFor([&] { return Cameras()[0]["streaming"] == false && cameras_.Closes() == 1; }));
  // The stream is cut, not finished: the viewer can tell a pulled camera from an end.
  cameras_.Feed(Key('k'));
  cameras_.Feed(common::Fail(common::Error("wait for camera frame: Timeout occured")));
  httplib::Error end = httplib::Error::Success;
  const auto got = View(module_->Port(), 0, 5, &status, nullptr, &end);
  EXPECT_EQ(got, std::vector<std::string>{Key('k')});
  EXPECT_NE(end, httplib::Error::Success) << "a failed camera ended the reply as finished";
  EXPECT_NE(end, httplib::Error::Canceled);
  EXPECT_TRUE(WaitFor([&] { return Cameras()[0].value("error", "") == "wait for camera frame: Timeout occured"; }));
  cameras_.Feed(Key('n'));
  EXPECT_EQ(View(module_->Port(), 0, 1), std::vector<std::string>{Key('n')});
}

TEST_F(CameraStreamerTest, UnknownCamerasAndTheSwitch) {
  StartModule();
  for (const char* id : {"2", "-1", "x", "1x", ""}) {
    httplib::Client cli("127.0.0.1", module_->Port());
    auto r = cli.Get(std::string("/cameras/") + id + "/stream");
    ASSERT_TRUE(r) << id;
    if (*id == '\0') continue;  // no such route at all
    EXPECT_EQ(r->status, 404) << id;
    EXPECT_EQ(r->body, R"({"error":"Unknown camera."})") << id;
  }
  httplib::Client cli("127.0.0.1", module_->Port());
  EXPECT_EQ(cli.Get("/")->body, R"({"status":"ready"})");

  ASSERT_TRUE(storage::SharedStorage().SetCameraStreamerState(false));
  CameraStreamer off(CameraStreamerOptions{cameras_.Opener(), 1s});
  off.Start(0, env::Environment{});
  EXPECT_EQ(off.Port(), 0) << "nothing listens";
}

}  // namespace
}  // namespace varnod::modules::camera_streamer
