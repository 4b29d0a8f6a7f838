// The G-code endpoints of the API: "gcode/help", "gcode/script", "gcode/restart",
// "gcode/firmware_restart" and "gcode/subscribe_output".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::webhooks {

// What the endpoints need of the "gcode" object. The G-code dispatch is adapted to it;
// another "gcode" object may implement it directly.
class GCodeApi {
 public:
  virtual ~GCodeApi() = default;
  virtual std::map<std::string, std::string> GetCommandHelp() = 0;
  virtual reactor::MutexPtr GetMutex() = 0;
  virtual void RegisterOutputHandler(std::function<void(const std::string&)> handler) = 0;
  // Runs the lines of `script` under the G-code mutex.
  virtual common::Status RunScript(const std::string& script) = 0;
  // The same for a caller that holds the mutex.
  virtual common::Status RunScriptFromCommand(const std::string& script) = 0;
};

// What the endpoints need of the optional "powerloss" object: mark the end of the move
// queue with the job line that the following G-code comes from.
class PowerLossLineQueue {
 public:
  virtual ~PowerLossLineQueue() = default;
  virtual void QueueLineNumber(std::int64_t line) = 0;
};

inline constexpr std::int64_t kMaxLineNumber = 4294967295;

class GCodeHelper : public std::enable_shared_from_this<GCodeHelper> {
 public:
  static common::Result<std::shared_ptr<GCodeHelper>> New(printer::Printer& printer);

 private:
  GCodeHelper(printer::Printer& printer, std::shared_ptr<GCodeApi> gcode)
      : printer_(printer), gcode_(std::move(gcode)) {}
  common::Status HandleHelp(WebRequest& req);
  common::Status HandleScript(WebRequest& req);
  common::Status HandleRunOnReactor(WebRequest& req, const std::string& script);
  common::Status HandleSubscribeOutput(WebRequest& req);
  // The work of "gcode/script", on the reactor.
  common::Status RunScriptRequest(const WebRequest& req);
  common::Status RunSourceLines(const std::string& script, const value::List& numbers);
  common::Status QueueLineNumber(std::int64_t line);
  void OnOutput(const std::string& text);

  printer::Printer& printer_;
  std::shared_ptr<GCodeApi> gcode_;
  std::mutex mu_;
  bool output_registered_ = false;
  std::map<std::shared_ptr<ClientConnection>, value::Map> clients_;
};

}  // namespace zelto::webhooks
