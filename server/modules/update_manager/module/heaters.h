// The bindings of the heater shutdown in the running server: the bed heat manager over
// HTTP, and the G-code line sent through the server's G-code queue, taken as the update
// manager. The print guard only knows of jobs; a service procedure (drying, loading,
// cleaning, a calibration) holds the queue instead, and an update under it would cut it
// off and restart the printer while it still sends heater commands. So the queue held
// by anyone else refuses the update.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/update_manager/module/update_manager.h"
#include "server/modules/zelto_gcode_queue/api_client/api_client.h"

namespace varnod::modules::update_manager {

// POST "/set_target" of "table-heat-manager" with the target as the body.
class HttpTableHeater : public tableHeater {
 public:
  explicit HttpTableHeater(int port) : port_(port) {}
  common::Status SetTemperature(double celsius) override;

 private:
  int port_;
};

// The refusal of an update while another owner (a service procedure) holds the queue,
// as the print guard refuses one during a print.
inline constexpr char kQueueBusy[] = "This operation is unavailable while a service procedure is running.";
// How long the shutdown line and the release may take at the motion host.
inline constexpr std::chrono::milliseconds kLineReplyTimeout{5000};

// The G-code queue published under `queue_name` in this process. A process without it
// (an update manager beside the server, as the online update's tests run one) has no
// procedure that could hold it: there the line goes on a motion-host connection of its
// own at `socket`.
class MotionHostLineQueue : public heaterQueue {
 public:
  explicit MotionHostLineQueue(std::string socket, std::string queue_name = zelto_gcode_queue::kName)
      : socket_(std::move(socket)), queue_name_(queue_name), client_(std::move(queue_name)) {}
  // Another owner's hold is the RequestError 409 kQueueBusy.
  common::Status AcquireOwnership(const std::string& owner) override;
  common::Status SendLine(const std::string& line) override;
  common::Status ReleaseOwnership() override;
  // Whether the printer's G-code queue runs in this process (the server); otherwise
  // the shutdown goes over a motion-host connection of its own.
  bool InProcess() const;

 private:
  common::Status sendOnConnection(const std::string& line);

  std::string socket_;
  std::string queue_name_;
  zelto_gcode_queue::ZeltoGcodeQueueApi client_;
  bool held_ = false;
  // Without the queue in this process: the connection of its own.
  std::unique_ptr<zeltoconn::ZeltoConnection> connection_;
};

}  // namespace varnod::modules::update_manager
