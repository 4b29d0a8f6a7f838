// The records of the LED manager's API. SetEffectRequest is also carried inside every
// user notification: each notification says which effect the LED shows while it is at
// the front of the queue.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::led_manager {

// Red, green and blue, each from 0 to 1.
using Color = std::array<double, 3>;
// "solid" or "breathing", compared exactly.
using Effect = std::string;
// A permutation of "RGB".
using Mapping = std::string;

inline constexpr char kEffectSolid[] = "solid";
inline constexpr char kEffectBreathing[] = "breathing";

struct EffectData {
  std::optional<Color> SolidColor;    // "solid_color"
  std::optional<Color> BreatheStart;  // "breathe_start"
  std::optional<Color> BreatheEnd;    // "breathe_end"
  std::uint32_t BreatheTime = 0;      // "breathe_time", milliseconds; left out when 0
  bool operator==(const EffectData&) const = default;
};

struct SetEffectRequest {
  Effect FX;                               // "fx"
  EffectData FXData;                       // "fx_data"
  std::uint32_t FXTransitionDuration = 0;  // "fx_transition_duration", milliseconds
  double FXStartPos = 0;                   // "fx_start_pos", 0 to 1
  bool operator==(const SetEffectRequest&) const = default;
};

struct SetMapRequest {
  Mapping mapping;
};

struct ScheduleEffectRequest {
  SetEffectRequest effect;
  std::uint32_t delay_ms = 0;
};

struct RescheduleEffectRequest {
  std::uint32_t delay_ms = 0;
};

struct ScheduledEffect {
  std::string id;          // canonical lower-case UUID
  std::string execute_at;  // RFC 3339, UTC, "Z"
};

void to_json(common::Json& j, const EffectData& v);
void from_json(const common::Json& j, EffectData& v);
void to_json(common::Json& j, const SetEffectRequest& v);
void from_json(const common::Json& j, SetEffectRequest& v);
void to_json(common::Json& j, const SetMapRequest& v);
void from_json(const common::Json& j, SetMapRequest& v);
void to_json(common::Json& j, const ScheduleEffectRequest& v);
void from_json(const common::Json& j, ScheduleEffectRequest& v);
void to_json(common::Json& j, const RescheduleEffectRequest& v);
void from_json(const common::Json& j, RescheduleEffectRequest& v);
void to_json(common::Json& j, const ScheduledEffect& v);
void from_json(const common::Json& j, ScheduledEffect& v);

// A deferred effect's id: the canonical form, the same in braces, with "urn:uuid:", or
// 32 hex digits, in either case; gives the canonical lower-case form.
std::optional<std::string> ParseUuid(std::string_view text);
// A new random UUID in canonical lower-case form.
std::string NewUuid();

// Solid colour with a transition and start 0.
SetEffectRequest SolidEffect(Color color, std::uint32_t transition_ms);

}  // namespace varnod::modules::led_manager
