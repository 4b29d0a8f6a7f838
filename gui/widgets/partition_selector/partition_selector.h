// The USB partition picker: a full-screen list of the mounted USB partitions, refreshed
// every 3 s from the usb-mounter module, that hands the chosen partition's mount point
// to the screen that asked. It follows the modal editors' protocol (input.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/glimra/scroll.h"
#include "gui/widgets/input/input.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/usb_mounter/models/models.h"

namespace varnod::gui::widgets::partition_selector {

using modules::usb_mounter::UsbMount;

struct mountResult {
  std::vector<UsbMount> mounts;
  std::optional<common::Error> err;
};

class PartitionSelector : public input::Input {
 public:
  ~PartitionSelector() override;

  // Asks for the picker with a window title.
  void Request(const std::string& title) { title_ = title; }
  void OnPartitionSelectedCallback(std::function<void(const std::string& mountpoint)> cb) {
    onSelected_ = std::move(cb);
  }

  bool HasStarted() const override { return hasStarted_; }
  bool ShouldServeRequest() const override { return !title_.empty(); }
  void Start(glimra::ElementPtr root, glimra::Glimra* glim, theme::Theme theme) override;
  void Update(double dt, glimra::Point2D size, const glimra::ElementList& children) override;

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }

  // How long one query (the module's look-up and its answer) may take; past it the query
  // has failed, which shows as no drive, and the next period asks again.
  std::chrono::nanoseconds queryLimit = std::chrono::seconds(5);
  const glimra::ElementPtr& Window() const { return selectorRoot_; }

  // Internal steps, exposed for tests.
  void requestMounts();
  glimra::ElementList mountContent(const std::vector<UsbMount>& mounts);
  void close();

 private:
  std::string title_;
  theme::Theme theme_;
  glimra::ElementPtr root_;
  glimra::ElementPtr selectorRoot_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  // The mounts the list shows; none while it shows the search line.
  std::optional<std::vector<UsbMount>> shown_;
  glimra::Glimra* glim_ = nullptr;
  bool hasStarted_ = false;
  bool shouldClose_ = false;
  bool requestInFlight_ = false;
  tasks::Queue<mountResult> resultChan_;
  std::optional<common::Clock::TimePoint> nextTick_;
  std::function<void(const std::string&)> onSelected_;
};

// "Диск N, Раздел NAME" for each mount: disks numbered from 1 in the order they first
// appear; the partition's label, else its name, else the last element of its device.
std::vector<std::string> MountLabels(const std::vector<UsbMount>& mounts);

}  // namespace varnod::gui::widgets::partition_selector
