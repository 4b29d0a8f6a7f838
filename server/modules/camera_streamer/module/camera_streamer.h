// The camera streamer ("camera_streamer", module 29): live H.264 video from up to two
// USB cameras (/dev/video0 and /dev/video1) to HTTP viewers. A camera is opened when
// its first viewer arrives and closed when its last one leaves; each frame is encoded
// once and the same packet goes to every viewer of that camera. A new viewer starts at
// a key frame; one that falls 32 packets behind is dropped, so a slow viewer never
// holds up the camera or the others. The module serves only when the setting
// "usb_camera_streamer" is on at start.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/sync.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/camera_streamer/models/models.h"
#include "server/modules/camera_streamer/module/device.h"

namespace varnod::modules::camera_streamer {

inline constexpr std::size_t kSubscriberQueue = 32;
inline constexpr std::chrono::seconds kFirstPacketWait{10};
inline constexpr std::chrono::milliseconds kNoFrameDelay{10};
inline constexpr std::chrono::milliseconds kViewerCheck{200};

using Packet = std::shared_ptr<const std::string>;
using SubscriberQueue = common::Channel<Packet>;

class camera : public std::enable_shared_from_this<camera> {
 public:
  camera(int id, std::string path, captureOpener open) : id_(id), path_(std::move(path)), open_(std::move(open)) {}
  ~camera();

  // A new viewer's queue and the operation that removes it (harmless once the camera is
  // gone); starts the capture task when none runs.
  std::pair<std::shared_ptr<SubscriberQueue>, std::function<void()>> subscribe();
  CameraStatus status() const;
  // Ends the capture task (the module is going away).
  void stop();

 private:
  void capture();

  const int id_;
  const std::string path_;
  const captureOpener open_;
  mutable std::mutex mu_;
  std::map<std::shared_ptr<SubscriberQueue>, bool> clients_;  // the bool: sent a key frame
  bool running_ = false;
  bool stopping_ = false;
  std::string lastError_;
  std::thread task_;
};

struct CameraStreamerOptions {
  // How cameras are opened; openDevice unless set (tests hand in devices of their own).
  captureOpener open;
  std::chrono::nanoseconds first_packet_wait = kFirstPacketWait;
};

class CameraStreamer : public modframe::IDravModule {
 public:
  CameraStreamer() : CameraStreamer(CameraStreamerOptions{}) {}
  explicit CameraStreamer(CameraStreamerOptions options);
  ~CameraStreamer() override;

  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

 private:
  void stream(webengine::Context& c);

  CameraStreamerOptions opts_;
  std::array<std::shared_ptr<camera>, 2> cameras_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::camera_streamer
