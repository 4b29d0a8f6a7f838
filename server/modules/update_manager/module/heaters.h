// The bindings of the heater shutdown in the running server: the bed heat manager over
// HTTP, and the G-code line sent on a motion-host connection of the update manager's
// own. The playback's G-code queue would be the owner of that line; until the queue
// is part of the server the manager takes a connection instead, which is safe because
// the print guard has already made sure that no job is loaded.
#pragma once

#include <memory>
#include <string>

#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/update_manager/module/update_manager.h"

namespace varnod::modules::update_manager {

// POST "/set_target" of "table-heat-manager" with the target as the body.
class HttpTableHeater : public tableHeater {
 public:
  explicit HttpTableHeater(int port) : port_(port) {}
  common::Status SetTemperature(double celsius) override;

 private:
  int port_;
};

class MotionHostLineQueue : public heaterQueue {
 public:
  explicit MotionHostLineQueue(std::string socket) : socket_(std::move(socket)) {}
  common::Status AcquireOwnership(const std::string& owner) override;
  common::Status SendLine(const std::string& line) override;
  common::Status ReleaseOwnership() override;

 private:
  std::string socket_;
  std::unique_ptr<zeltoconn::ZeltoConnection> connection_;
};

}  // namespace varnod::modules::update_manager
