#include "server/modules/camera_streamer/module/camera_streamer.h"

#include <charconv>
#include <stdexcept>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/storage/storage.h"
#include "server/modules/camera_streamer/stream/stream.h"

namespace varnod::modules::camera_streamer {

camera::~camera() { stop(); }

void camera::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (task_.joinable()) task_.join();
}

std::pair<std::shared_ptr<SubscriberQueue>, std::function<void()>> camera::subscribe() {
  auto queue = std::make_shared<SubscriberQueue>(kSubscriberQueue);
  std::lock_guard lock(mu_);
  clients_[queue] = false;
  if (!running_ && !stopping_) {
    running_ = true;
    lastError_.clear();
    // The previous task has ended: it cleared running_ under this lock on its way out.
    if (task_.joinable()) task_.join();
    task_ = common::StartThread("camera-" + std::to_string(id_), [this] { capture(); });
  }
  return {queue, [self = weak_from_this(), weak = std::weak_ptr<SubscriberQueue>(queue)] {
            auto cam = self.lock();
            auto q = weak.lock();
            if (!cam || !q) return;
            std::lock_guard lock(cam->mu_);
            cam->clients_.erase(q);
          }};
}

CameraStatus camera::status() const {
  std::lock_guard lock(mu_);
  return {id_, path_, running_, lastError_};
}

void camera::capture() {
  std::unique_ptr<captureDevice> dev;
  const auto fail = [&](const common::Error& err) {
    if (dev) (void)dev->Close();
    std::lock_guard lock(mu_);
    if (err.Message() != lastError_) SERVER_LOGF("camera_streamer %s: %v", path_, err);
    lastError_ = err.Message();
    for (auto& [queue, synced] : clients_) queue->Close();
    clients_.clear();
    running_ = false;
  };
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (clients_.empty() || stopping_) {
        if (dev) (void)dev->Close();
        for (auto& [queue, synced] : clients_) queue->Close();
        clients_.clear();
        running_ = false;
        return;
      }
    }
    if (!dev) {
      auto opened = open_(path_);
      if (!opened) return fail(opened.error());
      dev = std::move(*opened);
    }
    auto read = dev->Read();
    if (!read) return fail(read.error());
    if (read->empty()) {
      std::this_thread::sleep_for(kNoFrameDelay);
      continue;
    }
    const Packet packet = std::make_shared<const std::string>(std::move(*read));
    const bool key = stream::IsKeyFrame(*packet);
    std::lock_guard lock(mu_);
    lastError_.clear();
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto& [queue, synced] = *it;
      if (!synced && !key) {
        ++it;
        continue;
      }
      synced = true;
      if (queue->TrySend(packet)) {
        ++it;
        continue;
      }
      // 32 packets behind: this viewer is dropped, the others go on.
      queue->Close();
      it = clients_.erase(it);
    }
  }
}

CameraStreamer::CameraStreamer(CameraStreamerOptions options) : opts_(std::move(options)) {
  if (!opts_.open) opts_.open = [](const std::string& path) { return openDevice(path); };
}

CameraStreamer::~CameraStreamer() {
  if (engine_.engine) engine_.engine->Close();
  for (auto& cam : cameras_) {
    if (cam) cam->stop();
  }
}

void CameraStreamer::stream(webengine::Context& c) {
  const std::string text = c.Param("id");
  int id = -1;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || id < 0 || id > 1) {
    return c.JSON(404, {{"error", "Unknown camera."}});
  }
  const std::shared_ptr<camera> shared = cameras_[static_cast<std::size_t>(id)];
  camera& cam = *shared;
  auto [queue, unsubscribe] = cam.subscribe();
  // Unsubscribed when the reply ends, whichever way it ends.
  auto guard = std::shared_ptr<void>(nullptr, [unsubscribe = unsubscribe](void*) { unsubscribe(); });

  std::optional<Packet> first = queue->RecvFor(opts_.first_packet_wait);
  if (!first) {
    if (queue->Closed()) return c.JSON(503, {{"error", cam.status().error}});
    return c.JSON(503, {{"error", "Camera did not supply a frame."}});
  }
  c.SetHeader("X-Accel-Buffering", "no");
  c.Stream(200, kStreamContentType, [queue = queue, first = *first, guard, shared](webengine::StreamWriter& w) {
    for (Packet packet = first; packet;) {
      auto framed = stream::Frame(*packet);
      if (!framed || !w.Write(*framed)) break;
      packet = nullptr;
      // A viewer that leaves while the camera is quiet is noticed without a write.
      while (!packet && !queue->Closed() && !w.ClientGone()) {
        if (auto next = queue->RecvFor(kViewerCheck)) packet = *next;
      }
    }
    if (w.ClientGone()) return;
    // A live stream has no normal end: the camera failed or was pulled, the viewer fell
    // behind, or the module stops. The engine cuts a reply whose producer throws, without
    // its closing chunk, so the viewer sees a broken transfer instead of a finished one.
    const std::string why = shared->status().error;
    throw std::runtime_error("camera stream ended: " + (why.empty() ? std::string("no more frames") : why));
  });
}

void CameraStreamer::Start(int port, env::Environment) {
  auto on = storage::SharedStorage().GetCameraStreamerState();
  if (!on || !*on) {
    modframe::LogLine("usb camera support not enabled");
    return;
  }
  engine_ = webengine::NewModuleEngine(kModuleName);
  for (int i = 0; i < 2; ++i) {
    cameras_[static_cast<std::size_t>(i)] = std::make_shared<camera>(i, common::Sprintf("/dev/video%d", i), opts_.open);
  }
  using webengine::Docs;
  auto r = engine_.docs->Routes();
  r.GET("/", [](webengine::Context& c) { c.JSON(200, {{"status", "ready"}}); }, Docs::Doc("Ready", {{200, "status"}}));
  r.GET("/cameras", [this](webengine::Context& c) {
    c.JSON(200, std::vector<CameraStatus>{cameras_[0]->status(), cameras_[1]->status()});
  }, Docs::Doc("Both cameras ([]cameraStatus)", {{200, "[]cameraStatus"}}));
  engine_.engine->Routes().GET("/cameras/:id/stream", [this](webengine::Context& c) { stream(c); });
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kModuleName);
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    SERVER_LOGF("camera_streamer: %v", st.error());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<CameraStreamer>(); }

}  // namespace varnod::modules::camera_streamer
