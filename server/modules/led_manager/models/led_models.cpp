/*
 * Converts the LED manager's records to and from JSON and makes and normalises the ids of deferred
 * effects. Reading a request is strict about types: a field of the wrong type throws, and the
 * caller has to catch that, while a missing or null field counts as not given. Whether the values
 * make sense, such as a colour lying within 0 to 1, is left to the code that uses the records.
 */
#include "server/modules/led_manager/models/led_models.h"

#include <uuid/uuid.h>

#include <cctype>
#include <limits>
#include <stdexcept>

namespace varnod::modules::led_manager {

namespace {

void Object(const common::Json& j) {
  if (!j.is_object()) throw std::invalid_argument("not an object");
}

// Gives nullptr both for a missing key and for an explicit null, so {"fx": null} reads the same as
// {}. The pointer leads into j and is valid only while j is.
const common::Json* Member(const common::Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Takes whole numbers from 0 to 4294967295; 4294967296, -1 and 1.5 throw instead of being wrapped
// or rounded.
std::uint32_t U32(const common::Json& v, const char* key) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  // A number put into the JSON from a signed C++ integer is held as signed even when it isn't
  // negative, so the check above doesn't match it.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  throw std::invalid_argument(key);
}

std::optional<Color> ReadColor(const common::Json& j, const char* key) {
  const common::Json* m = Member(j, key);
  if (m == nullptr) return std::nullopt;
  if (!m->is_array() || m->size() != 3) throw std::invalid_argument(key);
  Color c{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*m)[i].is_number()) throw std::invalid_argument(key);
    c[i] = (*m)[i].get<double>();
  }
  return c;
}

}  // namespace

void to_json(common::Json& j, const EffectData& v) {
  j = common::Json::object();
  if (v.SolidColor) j["solid_color"] = *v.SolidColor;
  if (v.BreatheStart) j["breathe_start"] = *v.BreatheStart;
  if (v.BreatheEnd) j["breathe_end"] = *v.BreatheEnd;
  // Reading leaves the default 0 when the key is absent, so a record survives the round trip.
  if (v.BreatheTime != 0) j["breathe_time"] = v.BreatheTime;
}

void from_json(const common::Json& j, EffectData& v) {
  Object(j);
  v.SolidColor = ReadColor(j, "solid_color");
  v.BreatheStart = ReadColor(j, "breathe_start");
  v.BreatheEnd = ReadColor(j, "breathe_end");
  if (const auto* m = Member(j, "breathe_time")) v.BreatheTime = U32(*m, "breathe_time");
}

void to_json(common::Json& j, const SetEffectRequest& v) {
  j = common::Json{{"fx", v.FX},
                   {"fx_data", v.FXData},
                   {"fx_transition_duration", v.FXTransitionDuration},
                   {"fx_start_pos", v.FXStartPos}};
}

void from_json(const common::Json& j, SetEffectRequest& v) {
  Object(j);
  if (const auto* m = Member(j, "fx")) {
    if (!m->is_string()) throw std::invalid_argument("fx");
    v.FX = m->get<std::string>();
  }
  if (const auto* m = Member(j, "fx_data")) m->get_to(v.FXData);
  if (const auto* m = Member(j, "fx_transition_duration")) v.FXTransitionDuration = U32(*m, "fx_transition_duration");
  if (const auto* m = Member(j, "fx_start_pos")) {
    if (!m->is_number()) throw std::invalid_argument("fx_start_pos");
    v.FXStartPos = m->get<double>();
  }
}

void to_json(common::Json& j, const SetMapRequest& v) { j = common::Json{{"mapping", v.mapping}}; }
void from_json(const common::Json& j, SetMapRequest& v) {
  Object(j);
  if (const auto* m = Member(j, "mapping")) {
    if (!m->is_string()) throw std::invalid_argument("mapping");
    v.mapping = m->get<std::string>();
  }
}

void to_json(common::Json& j, const ScheduleEffectRequest& v) {
  j = common::Json{{"effect", v.effect}, {"delay_ms", v.delay_ms}};
}
void from_json(const common::Json& j, ScheduleEffectRequest& v) {
  Object(j);
  if (const auto* m = Member(j, "effect")) m->get_to(v.effect);
  if (const auto* m = Member(j, "delay_ms")) v.delay_ms = U32(*m, "delay_ms");
}

void to_json(common::Json& j, const RescheduleEffectRequest& v) { j = common::Json{{"delay_ms", v.delay_ms}}; }
void from_json(const common::Json& j, RescheduleEffectRequest& v) {
  Object(j);
  if (const auto* m = Member(j, "delay_ms")) v.delay_ms = U32(*m, "delay_ms");
}

void to_json(common::Json& j, const ScheduledEffect& v) {
  j = common::Json{{"id", v.id}, {"execute_at", v.execute_at}};
}
void from_json(const common::Json& j, ScheduledEffect& v) {
  Object(j);
  // Unlike the request records, an id or time of the wrong type is passed over here and the field
  // keeps its value.
  if (const auto* m = Member(j, "id"); m && m->is_string()) v.id = m->get<std::string>();
  if (const auto* m = Member(j, "execute_at"); m && m->is_string()) v.execute_at = m->get<std::string>();
}

SetEffectRequest SolidEffect(Color color, std::uint32_t transition_ms) {
  SetEffectRequest e;
  e.FX = kEffectSolid;
  e.FXData.SolidColor = color;
  e.FXTransitionDuration = transition_ms;
  return e;
}

std::optional<std::string> ParseUuid(std::string_view text) {
  // 45 is the 9 characters of the prefix plus the 36 of the dashed form; a mixed-case prefix such
  // as "Urn:uuid:" is refused.
  if (text.size() == 45 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing dash at one of the four places and a dash anywhere else, so exactly
      // 32 characters reach hex.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    // The cast matters: a negative char passed to isxdigit or tolower is undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace varnod::modules::led_manager
