// The bootstrap exchange: what the system manager sets on the touchscreen before the
// printer server runs (the view), the request lines of both directions, the checks of a
// view, and the client that sends a request line and reads the one-line reply.
//
// Both sides speak one JSON object per line over plain TCP on the loopback address:
// the system manager drives the screen on 127.0.0.1:7655, the screen answers the printer
// type choice on 127.0.0.1:7654.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::gui::bootstrap {

inline constexpr char kCommandServerAddress[] = "127.0.0.1:7655";
inline constexpr char kSystemManagerAddress[] = "127.0.0.1:7654";
inline constexpr int kProtocolVersion = 1;

// "waiting", "progress", "printer_type_selection", "ready" or "error".
using BootstrapMode = std::string;
// "normal", "accent", "success" or "error"; any other text shows as "accent".
using ProgressColor = std::string;

struct PrinterType {
  int ID = 0;
  std::string Name;
  bool operator==(const PrinterType&) const = default;
};
void to_json(common::Json& j, const PrinterType& t);
void from_json(const common::Json& j, PrinterType& t);

// What the screen shows. Before the first view is set every field is empty.
struct BootstrapView {
  int ProtocolVersion = 0;
  BootstrapMode Mode;
  std::optional<double> Progress;  // percent; written as null when absent
  bootstrap::ProgressColor ProgressColor;
  std::string Message;
  std::vector<PrinterType> PrinterTypes;
  std::string SelectionRequestID;
  bool operator==(const BootstrapView&) const = default;
};
void to_json(common::Json& j, const BootstrapView& v);
void from_json(const common::Json& j, BootstrapView& v);

// The first failed check of a view, in the order the system manager's authors rely on.
common::Status Validate(const BootstrapView& v);

// One request line; every member is left out when empty, `HardwareType` whenever set.
struct BootstrapRequest {
  std::string Get;
  std::string Cmd;
  std::optional<BootstrapView> View;
  int ProtocolVersion = 0;
  std::string SelectionRequestID;
  std::optional<int> HardwareType;
};
void to_json(common::Json& j, const BootstrapRequest& r);

// The request's JSON and one line feed.
std::string EncodeBootstrapRequest(const BootstrapRequest& r);

struct BootstrapCommandResponse {
  bool OK = false;
  std::string Error;
};

inline constexpr common::ErrorKind kBootstrapError{"bootstrap"};

// A client of a bootstrap command endpoint: one connection per request.
struct BootstrapAPI {
  std::string Address;                // empty: 127.0.0.1:7654
  std::chrono::nanoseconds Timeout{};  // 0: 2 s, the connect limit and then the whole exchange's

  // Sends the line and reads the reply up to its line feed: "decode bootstrap command
  // response: %w" for a reply that is no response, "bootstrap command rejected: %s" for
  // "ok" false.
  common::Result<BootstrapCommandResponse> Request(const BootstrapRequest& r) const;
};

}  // namespace varnod::gui::bootstrap
