// The least event-log client the migration needs: one event with a fixed source byte,
// sent to the event-log module as PUT "/add_event" with the JSON body
// {"source", "code", "additional_data"}.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace varnod::hooks {

class NamedLoggerApiClient {
 public:
  NamedLoggerApiClient(int port, std::uint8_t source) : port_(port), source_(source) {}
  // The request's error, none on success.
  common::Status AddEvent(std::uint32_t code, const std::string& text) const;

 private:
  int port_;
  std::uint8_t source_;
};

// Event codes: level in bits 30-31, number in bits 14-29; origin and specification 0.
constexpr std::uint32_t EventCode(std::uint32_t level, std::uint32_t number) {
  return (level & 0x3u) << 30 | (number & 0xFFFFu) << 14;
}

}  // namespace varnod::hooks
