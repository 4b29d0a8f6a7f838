#include "server/modules/camera_streamer/module/device.h"

#include <algorithm>

#include "common/format.h"
#include "server/core/modframe/log.h"

namespace varnod::modules::camera_streamer {

device::~device() { (void)Close(); }

common::Result<std::string> device::Read() {
  if (!cam_) return common::Fail(kCaptureError, "camera is closed");
  const auto now = clock_.Now();
  if (nextFrame_ > now) clock_.SleepUntil(nextFrame_);
  nextFrame_ = clock_.Now() + kFramePacing;
  if (auto st = cam_->WaitForFrame(kFrameWaitSeconds); !st) {
    return common::Fail(common::Errorf(kCaptureError, "wait for camera frame: %w", st.error()));
  }
  auto filled = cam_->NextBuffer();
  if (!filled) {
    if (filled.error().Is(kNoFrameYet)) return std::string();
    return common::Fail(filled.error());
  }
  // A short or damaged frame (a USB hiccup, a camera being pulled) is dropped: the
  // encoder refuses one, and a refusal would end every viewer's stream.
  const std::size_t whole = static_cast<std::size_t>(format_.width) * static_cast<std::size_t>(format_.height) * 2;
  const bool usable = !filled->damaged && filled->bytes.size() >= whole;
  const std::string frame = usable ? std::string(filled->bytes) : std::string();
  RETURN_IF_ERROR(cam_->ReturnBuffer(filled->index));
  if (!usable) return std::string();
  return encoder_->Encode(frame);
}

common::Status device::Close() {
  if (encoder_) (void)encoder_->Close();
  encoder_.reset();
  if (!cam_) return common::Ok();
  auto st = cam_->Close();
  cam_.reset();
  return st;
}

common::Result<std::unique_ptr<captureDevice>> openDevice(const std::string& path, const DeviceParts& parts) {
  auto opened = parts.openCamera(path);
  if (!opened) return common::Fail(common::Errorf(kCaptureError, "open %s: %w", path, opened.error()));
  std::unique_ptr<VideoDevice> cam = std::move(*opened);

  std::vector<std::string> listed;
  for (const PixelFormat& f : cam->Formats()) listed.push_back(common::Sprintf("%s (%s)", FourCC(f.code), f.description));
  std::sort(listed.begin(), listed.end());
  std::string formats;
  for (const std::string& f : listed) formats += (formats.empty() ? "" : ", ") + f;

  auto chosen = cam->SetImageFormat(kPixelYUYV, kCaptureWidth, kCaptureHeight);
  if (!chosen || chosen->code != kPixelYUYV) {
    (void)cam->Close();
    const std::string why = chosen ? "<nil>" : chosen.error().Message();
    return common::Fail(common::Errorf(kCaptureError, "%s: YUYV capture required for H.264; selected %s, formats: %s, error: %s", path,
                                       FourCC(chosen ? chosen->code : 0), formats.empty() ? "none reported" : formats, why));
  }
  if (auto st = cam->SetFrameRate(kCaptureFps); !st) {
    SERVER_LOGF("camera_streamer %s: camera rejected 15 FPS: %v; encoder will be paced", path, st.error());
  }
  auto encoder = parts.openEncoder(chosen->width, chosen->height);
  if (!encoder) {
    (void)cam->Close();
    return common::Fail(encoder.error());
  }
  if (auto st = cam->StartStreaming(); !st) {
    (void)cam->Close();
    (void)(*encoder)->Close();
    return common::Fail(common::Errorf(kCaptureError, "start capture: %w", st.error()));
  }
  return std::unique_ptr<captureDevice>(std::make_unique<device>(std::move(cam), std::move(*encoder), *chosen, *parts.clock));
}

}  // namespace varnod::modules::camera_streamer
