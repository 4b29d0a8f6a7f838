/*
 * Gives printer commands, requests and module calls a time limit by what they do, and sends the
 * first two through a queue client under that limit. A script's limit is the sum over its lines,
 * each matched by its first word against a table of slow commands; a JSON request is judged by its
 * method. The sending methods return only on success: a failed exchange leaves them as a thrown
 * ProcedureFailure, with lost-connection errors reworded for the user. Sleep differs, as it logs a
 * failed flush and carries on.
 */
#include "server/modules/services/module/services_queue.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/core/zeltoconn/zelto_connection.h"

namespace varnod::modules::services {

namespace {

enum class LineKind { kOrdinary, kMoveWait, kTemperatureWait, kHoming };

struct KindOfCommand {
  std::string_view command;
  LineKind kind;
};

// Matched whole against the upper-case result of CommandOf, so entries must be in upper case. A
// command that is not listed, such as G1, counts as kOrdinary and gets limits.line; a slow command
// has to be added here to get more time.
constexpr std::array kKinds{
    KindOfCommand{"M400", LineKind::kMoveWait},
    KindOfCommand{"DRAV_WAIT_MOVES", LineKind::kMoveWait},
    KindOfCommand{"G4", LineKind::kMoveWait},
    KindOfCommand{"M109", LineKind::kTemperatureWait},
    KindOfCommand{"M190", LineKind::kTemperatureWait},
    KindOfCommand{"M191", LineKind::kTemperatureWait},
    KindOfCommand{"M116", LineKind::kTemperatureWait},
    KindOfCommand{"TEMPERATURE_WAIT", LineKind::kTemperatureWait},
    KindOfCommand{"PID_CALIBRATE", LineKind::kTemperatureWait},
    KindOfCommand{"G28", LineKind::kHoming},
    KindOfCommand{"PROBE", LineKind::kHoming},
    KindOfCommand{"PROBE_ACCURACY", LineKind::kHoming},
    KindOfCommand{"PROBE_CALIBRATE", LineKind::kHoming},
    KindOfCommand{"Z_TILT_ADJUST", LineKind::kHoming},
    KindOfCommand{"QUAD_GANTRY_LEVEL", LineKind::kHoming},
    KindOfCommand{"BED_MESH_CALIBRATE", LineKind::kHoming},
    KindOfCommand{"SCREWS_TILT_CALCULATE", LineKind::kHoming},
};

// The command of a line: its first word in upper case, a comment and blanks left out.
std::string CommandOf(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return "";
  line.remove_prefix(start);
  // The semicolon ends the word too: "g28;home" gives "G28", and a line holding only a comment
  // gives an empty string, which ScriptLimit takes as nothing to run.
  const std::size_t end = line.find_first_of(" \t\r;");
  std::string command(line.substr(0, end));
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  for (char& c : command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return command;
}

std::chrono::milliseconds LineLimit(std::string_view line, const CallLimits& limits) {
  const std::string command = CommandOf(line);
  const auto it = std::find_if(kKinds.begin(), kKinds.end(), [&](const KindOfCommand& k) { return k.command == command; });
  switch (it == kKinds.end() ? LineKind::kOrdinary : it->kind) {
    case LineKind::kMoveWait: return limits.move_wait;
    case LineKind::kTemperatureWait: return limits.temperature_wait;
    case LineKind::kHoming: return limits.homing;
    case LineKind::kOrdinary: break;
  }
  return limits.line;
}

}  // namespace

// The whole script goes out as one call, so the limits of its lines add up: "G28\n\nG1 X5\nM400"
// gets homing + line + move_wait, the blank line adding nothing.
std::chrono::milliseconds ScriptLimit(std::string_view script, const CallLimits& limits) {
  std::chrono::milliseconds total{0};
  bool any = false;
  // With start equal to the size, substr still gives a valid empty piece, so an empty script or a
  // trailing newline takes one harmless pass; end + 1 then passes the size and ends the loop.
  for (std::size_t start = 0; start <= script.size();) {
    std::size_t end = script.find('\n', start);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view line = script.substr(start, end - start);
    if (!CommandOf(line).empty()) {
      total += LineLimit(line, limits);
      any = true;
    }
    start = end + 1;
  }
  // A script of blanks and comments still gets the limit of one line, not zero.
  return any ? total : limits.line;
}

std::chrono::milliseconds RequestLimit(const common::Json& request, const CallLimits& limits) {
  const std::string method = request.is_object() ? request.value("method", "") : "";
  if (method == "gcode/script") {
    const common::Json params = request.value("params", common::Json::object());
    // Missing params or a script that is not a string fall through to the plain line limit.
    if (params.is_object() && params.contains("script") && params["script"].is_string()) {
      return ScriptLimit(params["script"].get<std::string>(), limits);
    }
  }
  if (method == "homing/probe_xy") return limits.homing;
  return limits.line;
}

std::chrono::milliseconds ModuleCallLimit(std::string_view endpoint, const CallLimits& limits) {
  // The PID calibrator's wait, "/await" with or without the heater's query.
  if (endpoint == "/await" || endpoint.starts_with("/await?")) return limits.calibration_wait;
  return limits.module_call;
}

void RaiseProcedureFailure(common::Error error) { throw ProcedureFailure(std::move(error)); }

namespace {

// The connection's own words for an exchange it could not make: the line was not written
// ("Failed to send zelto request: write: Broken pipe") or its answer was lost ("Invalid
// zelto response!"). Technical words the user can do nothing with: the run fails in the
// user's words, the technical text in the log, the error kept as the cause.
[[noreturn]] void RaiseLineFailure(std::string_view what, common::Error error) {
  // The request error's own message is preferred to the outer one, since the check below looks at
  // the wording.
  const auto* request = error.As<requests::RequestErrorDetail>();
  const std::string& text = request != nullptr ? request->value.Message : error.Message();
  if (!zeltoconn::IsConnectionFaultText(text)) {
    // Any other error is thrown unchanged; text may refer into error, so it must not be used after
    // this move.
    RaiseProcedureFailure(std::move(error));
  }
  SERVER_LOGF("[services] %s: %v", what, error);
  // Only the first line is shown to the user: a failed "G28\nG1 X5" is named as "G28", while the
  // log has it in full.
  const std::string command(what.substr(0, what.find('\n')));
  RaiseProcedureFailure(common::Error::Make(
      error.Kind(), common::Sprintf("Нет связи с принтером: команда «%s» не выполнена.", command), error, nullptr, "", {}));
}

// A request without a string method is named by its whole dump, so the failure text still tells
// what was sent.
std::string MethodOf(const common::Json& request) {
  return request.is_object() && request.contains("method") && request["method"].is_string()
             ? request["method"].get<std::string>()
             : request.dump();
}

}  // namespace

ServicesGCodeQueue::ServicesGCodeQueue(std::string queue_name, CallLimits limits)
    : limits_(limits), client_(std::move(queue_name)) {}

common::Status ServicesGCodeQueue::SendLine(std::string_view line) {
  // RaiseLineFailure does not return, so the Ok below is reached only after a successful send.
  if (auto st = client_.SendLine(line, Bound(ScriptLimit(line, limits_))); !st) RaiseLineFailure(line, st.error());
  return common::Ok();
}

common::Result<common::Json> ServicesGCodeQueue::SendPayload(const common::Json& request) {
  auto reply = client_.SendPayload(request, Bound(RequestLimit(request, limits_)));
  if (!reply) RaiseLineFailure(MethodOf(request), reply.error());
  return reply;
}

common::Status ServicesGCodeQueue::SendMovement(std::string_view command, const zelto_gcode_queue::MotionParams& motion,
                                                std::chrono::nanoseconds duration) {
  // The command is not looked up in the table here: a movement always has the ordinary line limit,
  // whatever its duration.
  if (auto st = client_.SendMovement(command, motion, duration, Bound(limits_.line)); !st) {
    RaiseLineFailure(command, st.error());
  }
  return common::Ok();
}

void ServicesGCodeQueue::Sleep(std::chrono::nanoseconds duration) {
  // What is held back goes first, bounded as any move; the sleep itself is the caller's.
  if (auto flushed = client_.FlushMovementBatch(Bound(limits_.line)); !flushed) {
    // A failed flush is only logged, so unlike the sending methods this one raises no
    // ProcedureFailure for it and the sleep still takes place.
    SERVER_LOGF("[services] unable to flush the held moves before a sleep: %v", flushed.error());
  }
  client_.Sleep(duration);
}

std::shared_ptr<ServicesGCodeQueue> CreateSGQ(std::string queue_name, CallLimits limits) {
  return std::make_shared<ServicesGCodeQueue>(std::move(queue_name), limits);
}

}  // namespace varnod::modules::services
