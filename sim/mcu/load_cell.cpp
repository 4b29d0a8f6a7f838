// The simulated board's own load-cell converter ("dlc"): it samples its pin every
// `rest_ticks` once started, stamps each 16-bit reading with the low 32 bits of its
// clock and streams the 6-byte records in bulk messages of 8. Its readings come from a
// force model: the nozzle (the tip of the pin's probe, bed_probe.h) pressing into the
// bed surface against a spring, the melt's back-pressure while an extruder motor feeds,
// plus noise.
//
// Every sample also goes through the analog trigger attached to the converter: the
// tare (the mean and spread of the next N readings), the filter chain (offset, scale,
// second-order sections) and, while armed, the comparison that fires its trsync, or
// ends the move with an error code when a reading is out of range, the filter
// overflows or no sample came for `monitor_max` sample periods.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "sim/mcu/load_cell_internal.h"
#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {

// Carries each sample along one chain: SampleDlc builds a reading from the pin's LoadCellModel,
// packs it into the bulk stream and passes the same raw value to FeedTriggerAnalog, which tares,
// filters and, while armed, compares. HandleLoadCellCommand sets up, arms and reports the objects,
// which name each other by oid: converter to trigger, trigger to filter and trsync. The filter has
// to be configured before its trigger, and one trigger_analog_home leads to at most one firing.
// The models are kept by pin, outside those objects, and LoadCellControl edits them under mu_.
constexpr int kRecordsPerMessage = 8;
constexpr int kRecordSize = 6;
// What one sample costs the board, for the profile.
constexpr std::uint32_t kSampleTicks = 120;
// Codes of the dictionary's "trigger_analog_error:" enumeration.
constexpr int kErrorRawRange = 0;
// The error codes are offsets added to the error_reason given when arming: with error_reason 5, a
// timeout reaches the trsync as reason 6.
constexpr int kErrorSampleTimeout = 1;
constexpr int kErrorFilterOverflow = 2;
// trigger_analog_type
constexpr int kTypeAbsGe = 1;
constexpr int kTypeGt = 2;
constexpr int kTypeDiffPeakGt = 3;

std::int32_t ParamI32(const Params& p, const char* name) { return static_cast<std::int32_t>(ParamInt(p, name)); }

// Takes the type as enumeration text or as a plain number. A missing parameter or unknown text
// gives 0, which matches no case in FeedTriggerAnalog, so the comparison then never hits.
int TypeCode(const Params& p) {
  auto it = p.find("trigger_analog_type");
  if (it == p.end()) return 0;
  if (it->second.IsText()) {
    const std::string& t = it->second.Text();
    if (t == "abs_ge") return kTypeAbsGe;
    if (t == "gt") return kTypeGt;
    if (t == "diff_peak_gt") return kTypeDiffPeakGt;
    return 0;
  }
  return static_cast<int>(ParamInt(p, "trigger_analog_type"));
}

// Uniform in [-1, 1].
double NextNoise(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  // The low 8 bits are dropped because they vary least in this kind of generator. The remaining 24
  // bits run from 0 to 2^24 - 1, so dividing by 2^23 and subtracting 1 maps 0 to -1 and 2^23 to 0.
  // The same starting state repeats the same noise.
  return static_cast<double>(state >> 8) / static_cast<double>(1u << 23) - 1.0;
}

}  // namespace

// Returns false just for a name it doesn't know; a command that ends in a shutdown still counts as
// handled. The config commands replace what obj holds, while the others go through Need and do
// nothing when it returns null.
bool SimMcu::HandleLoadCellCommand(const std::string& name, const Params& p, Object* obj, std::uint64_t now) {
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "config_dlc") {
    DlcObj d;
    auto it = p.find("sensor_pin");
    if (it != p.end() && it->second.IsText()) d.pin = it->second.Text();
    obj->v = std::move(d);
  } else if (name == "query_dlc") {
    if (auto* d = Need<DlcObj>(obj, now)) {
      // A start, a new rate or a stop: the stream begins afresh.
      d->rest_ticks = ParamU32(p, "rest_ticks");
      // The first sample falls one full period after the command, not at once. A rest_ticks of 0
      // means stopped, which is also how the profile reply derives its active flag.
      d->next_clock = now + d->rest_ticks;
      d->buffer.clear();
      d->sequence = 0;
      d->overflows = 0;
    }
  } else if (name == "query_dlc_status") {
    if (auto* d = Need<DlcObj>(obj, now)) {
      Respond("sensor_bulk_status oid=%c clock=%u query_ticks=%u next_sequence=%hu buffered=%u possible_overflows=%hu",
              {Value(oid), Value(static_cast<std::uint32_t>(now)), Value(std::uint32_t{20}), Value(d->sequence),
               Value(static_cast<std::uint32_t>(d->buffer.size())), Value(d->overflows)});
    }
  } else if (name == "query_dlc_profile") {
    if (auto* d = Need<DlcObj>(obj, now)) {
      Respond("dlc_profile oid=%c active=%c wake_count=%u sample_count=%u total_ticks=%u max_ticks=%u "
              "max_lateness_ticks=%u",
              {Value(oid), Value(d->rest_ticks != 0 ? 1 : 0), Value(d->wake_count), Value(d->sample_count),
               Value(d->total_ticks), Value(d->max_ticks), Value(std::uint32_t{0})});
      // Cleared after the reply has been built, so the host still gets the totals up to this
      // query.
      if (ParamInt(p, "reset") != 0) d->wake_count = d->sample_count = d->total_ticks = d->max_ticks = 0;
    }
  } else if (name == "dlc_attach_trigger_analog") {
    // The oid isn't checked here. FeedTriggerAnalog looks it up at each sample and returns early
    // when it names no trigger.
    if (auto* d = Need<DlcObj>(obj, now)) d->trigger_oid = static_cast<int>(ParamInt(p, "trigger_analog_oid"));
  } else if (name == "config_sos_filter") {
    SosFilterObj f;
    f.max_sections = static_cast<int>(ParamInt(p, "max_sections"));
    f.sections.resize(static_cast<std::size_t>(f.max_sections));
    obj->v = std::move(f);
  } else if (name == "sos_filter_set_section" || name == "sos_filter_set_state") {
    if (auto* f = Need<SosFilterObj>(obj, now)) {
      const int idx = static_cast<int>(ParamInt(p, "section_idx"));
      // Sections count from 0, so with max_sections 4 the last valid index is 3.
      if (idx >= f->max_sections) {
        EnterShutdown("sos_filter section out of range", now);
        return true;
      }
      auto& s = f->sections[static_cast<std::size_t>(idx)];
      if (name == "sos_filter_set_section") {
        s.b0 = ParamI32(p, "sos0");
        s.b1 = ParamI32(p, "sos1");
        s.b2 = ParamI32(p, "sos2");
        s.a1 = ParamI32(p, "sos3");
        s.a2 = ParamI32(p, "sos4");
      } else {
        s.z0 = ParamI32(p, "state0");
        s.z1 = ParamI32(p, "state1");
      }
    }
  } else if (name == "sos_filter_set_offset_scale") {
    if (auto* f = Need<SosFilterObj>(obj, now)) {
      f->offset = ParamI32(p, "offset");
      f->scale = ParamI32(p, "scale");
      f->scale_frac_bits = static_cast<int>(ParamInt(p, "scale_frac_bits"));
      f->auto_offset = ParamInt(p, "auto_offset") != 0;
    }
  } else if (name == "sos_filter_set_active") {
    if (auto* f = Need<SosFilterObj>(obj, now)) {
      const int n = static_cast<int>(ParamInt(p, "n_sections"));
      // Here the limit itself is allowed, because this is a count and not an index: with
      // max_sections 4, all 4 may be active.
      if (n > f->max_sections) {
        EnterShutdown("sos_filter section out of range", now);
        return true;
      }
      f->n_sections = n;
      f->coeff_frac_bits = static_cast<int>(ParamInt(p, "coeff_frac_bits"));
    }
  } else if (name == "config_trigger_analog") {
    TriggerAnalogObj t;
    t.sos_oid = static_cast<int>(ParamInt(p, "sos_filter_oid"));
    Object* f = Find(t.sos_oid);
    // FeedTriggerAnalog reaches the filter through this oid, so the filter must exist by now. On
    // failure obj is left as it was.
    if (f == nullptr || !std::holds_alternative<SosFilterObj>(f->v)) {
      EnterShutdown("trigger_analog filter is not a sos_filter", now);
      return true;
    }
    obj->v = std::move(t);
  } else if (name == "trigger_analog_set_raw_range") {
    if (auto* t = Need<TriggerAnalogObj>(obj, now)) {
      t->raw_min = ParamI32(p, "raw_min");
      t->raw_max = ParamI32(p, "raw_max");
    }
  } else if (name == "trigger_analog_set_trigger") {
    if (auto* t = Need<TriggerAnalogObj>(obj, now)) {
      t->type = TypeCode(p);
      t->value = ParamI32(p, "trigger_value");
    }
  } else if (name == "trigger_analog_home") {
    if (auto* t = Need<TriggerAnalogObj>(obj, now)) {
      t->trigger_reason = static_cast<int>(ParamInt(p, "trigger_reason"));
      // All zeros disarms.
      t->homing = t->trigger_reason != 0;
      if (t->homing) {
        t->trsync_oid = static_cast<int>(ParamInt(p, "trsync_oid"));
        t->error_reason = static_cast<int>(ParamInt(p, "error_reason"));
        // The command carries just the low 32 bits of the clock; they are widened because
        // FeedTriggerAnalog compares home_clock with a 64-bit sample clock.
        t->home_clock = Extend32(ParamU32(p, "clock"));
        // Holds the arming clock until a firing overwrites it with the clock of the sample or
        // timeout that ended the move.
        t->homing_clock = t->home_clock;
        t->monitor_ticks = ParamU32(p, "monitor_ticks");
        t->monitor_max = ParamU32(p, "monitor_max");
        t->peak = 0;
        Object* fo = Find(t->sos_oid);
        // With auto_offset, the next sample to reach the filter becomes its zero, even if that
        // sample comes before home_clock.
        if (auto* f = fo != nullptr ? std::get_if<SosFilterObj>(&fo->v) : nullptr) f->take_offset = f->auto_offset;
      }
    }
  } else if (name == "trigger_analog_query_state") {
    if (auto* t = Need<TriggerAnalogObj>(obj, now)) {
      Respond("trigger_analog_state oid=%c homing=%c homing_clock=%u samples=%u triggers=%u",
              {Value(oid), Value(t->homing ? 1 : 0), Value(static_cast<std::uint32_t>(t->homing_clock)),
               Value(t->samples), Value(t->triggers)});
    }
  } else if (name == "trigger_analog_start_tare") {
    if (auto* t = Need<TriggerAnalogObj>(obj, now)) {
      t->tare_target = ParamU32(p, "sample_count");
      t->tare_idx = 0;
      t->tare_sum = 0;
      // A count of 0 leaves the tare inactive, which also cancels one in progress. The minimum and
      // maximum need no reset here, since the first reading sets both.
      t->tare_active = t->tare_target > 0;
      Respond("trigger_analog_tare_started oid=%c sample_count=%u active=%c",
              {Value(oid), Value(t->tare_target), Value(t->tare_active ? 1 : 0)});
    }
  } else if (name == "trigger_analog_query_tare") {
    if (auto* t = Need<TriggerAnalogObj>(obj, now)) {
      Respond("trigger_analog_tare_state oid=%c active=%c idx=%u target=%u",
              {Value(oid), Value(t->tare_active ? 1 : 0), Value(t->tare_idx), Value(t->tare_target)});
    }
  } else {
    return false;
  }
  return true;
}

void SimMcu::SampleDlc(int oid, DlcObj& d, std::uint64_t clock) {
  // Counted from the sample's own clock, so a late caller doesn't make the sampling period drift.
  d.next_clock = clock + d.rest_ticks;
  // A pin without a load cell model reads this constant.
  double reading = options_.default_adc;
  if (auto m = load_cells_.find(d.pin); m != load_cells_.end()) {
    LoadCellModel& model = *m->second;
    reading = model.base;
    auto in = inputs_.find(d.pin);
    if (in != inputs_.end() && in->second->probe) {
      const auto tip = ProbeTip(*in->second->probe, clock);
      // Positive when the tip is below the bed surface. With a spring of 5000 counts per mm, a
      // depth of 0.1 mm adds 500 counts; a tip above the bed adds nothing.
      const double depth = in->second->probe->bed.HeightAt(tip[0], tip[1]) - tip[2];
      if (depth > 0) reading += depth * model.counts_per_mm;
    }
    reading += MeltCounts(model, clock);
    if (model.noise > 0) reading += std::round(NextNoise(model.rng) * model.noise);
  }
  // The clamp comes before the cast, so a large force saturates at 65535 instead of wrapping to a
  // small reading.
  const auto raw = static_cast<std::uint16_t>(std::clamp(std::round(reading), 0.0, 65535.0));
  const auto clock32 = static_cast<std::uint32_t>(clock);
  // Least significant byte first, for the clock and then the reading: clock 0x12345678 with
  // reading 0x7D00 gives 78 56 34 12 00 7D.
  for (int i = 0; i < 4; ++i) d.buffer.push_back(static_cast<std::uint8_t>(clock32 >> (8 * i)));
  d.buffer.push_back(static_cast<std::uint8_t>(raw & 0xFF));
  d.buffer.push_back(static_cast<std::uint8_t>(raw >> 8));
  d.wake_count++;
  d.sample_count++;
  d.total_ticks += kSampleTicks;
  d.max_ticks = std::max(d.max_ticks, kSampleTicks);
  if (d.buffer.size() >= static_cast<std::size_t>(kRecordsPerMessage * kRecordSize)) {
    Respond("sensor_bulk_data oid=%c sequence=%hu data=%*s", {Value(oid), Value(d.sequence), Value(d.buffer)});
    d.buffer.clear();
    d.sequence++;
  }
  // The trigger sees each sample at once and doesn't wait for the bulk message to fill.
  FeedTriggerAnalog(d.trigger_oid, raw, clock);
}

// Returns the melt's share of the reading in counts. The pressure is a smoothed feed rate in mm/s,
// so a retracting motor makes it negative and lowers the reading.
double SimMcu::MeltCounts(LoadCellModel& model, std::uint64_t clock) {
  if (model.feed_pin.empty() || model.melt == 0) return 0;
  int oid = -1;
  for (std::size_t i = 0; i < objects_.size() && oid < 0; ++i) {
    const auto* s = objects_[i] ? std::get_if<StepperObj>(&objects_[i]->v) : nullptr;
    if (s != nullptr && s->step_pin == model.feed_pin) oid = static_cast<int>(i);
  }
  // No motor (not configured yet, or gone with a restart): nothing is fed, and the
  // next motor starts from rest.
  if (oid < 0) {
    model.fed = false;
    model.pressure = 0;
    return 0;
  }
  // Returns the held value when time hasn't advanced: a zero dt would divide by zero, and an
  // earlier clock would wrap the unsigned difference.
  if (model.fed && clock <= model.last_clock) return model.pressure * model.melt;
  const double fed_mm = StepperPositionAt(oid, clock) * model.feed_mm_per_step;
  if (model.fed) {
    const double dt = static_cast<double>(clock - model.last_clock) / options_.freq;
    const double rate = (fed_mm - model.last_feed_mm) / dt;
    // First-order lag that doesn't depend on the sample rate. With dt 0.01 s and lag 0.1 s, follow
    // is about 0.095, so a steady 5 mm/s lifts the pressure from 0 to about 0.48 in one sample. A
    // lag of 0 follows the rate at once.
    const double follow = model.lag > 0 ? 1 - std::exp(-dt / model.lag) : 1;
    model.pressure += (rate - model.pressure) * follow;
  }
  // The first call after a reset only records the position, since a rate needs two points.
  model.fed = true;
  model.last_feed_mm = fed_mm;
  model.last_clock = clock;
  return model.pressure * model.melt;
}

void SimMcu::FeedTriggerAnalog(int trigger_oid, std::int32_t raw, std::uint64_t clock) {
  Object* tobj = Find(trigger_oid);
  auto* t = tobj != nullptr ? std::get_if<TriggerAnalogObj>(&tobj->v) : nullptr;
  if (t == nullptr) return;
  // The measured period needs an earlier sample, so the first one leaves it unchanged.
  if (t->samples > 0 && clock > t->last_sample_clock) t->sample_ticks = clock - t->last_sample_clock;
  t->samples++;
  t->last_sample_clock = clock;
  // Runs before the tare and the early returns below, so it gets the raw reading whether or not
  // the trigger is armed or has a filter.
  DeferredProbeSample(trigger_oid, raw, clock);
  if (t->tare_active) {
    if (t->tare_idx == 0) t->tare_min = t->tare_max = raw;
    t->tare_sum += raw;
    t->tare_min = std::min<std::int32_t>(t->tare_min, raw);
    t->tare_max = std::max<std::int32_t>(t->tare_max, raw);
    if (++t->tare_idx >= t->tare_target) {
      t->tare_active = false;
      // Readings 32000, 32001 and 32003 sum to 96004, which gives a mean of 32001 and a spread of
      // 3.
      const auto counts = static_cast<std::int32_t>(std::llround(static_cast<double>(t->tare_sum) / t->tare_target));
      Respond("trigger_analog_tare_complete oid=%c tare_counts=%i tare_spread=%u",
              {Value(trigger_oid), Value(counts), Value(static_cast<std::uint32_t>(t->tare_max - t->tare_min))});
    }
  }
  Object* fobj = Find(t->sos_oid);
  auto* f = fobj != nullptr ? std::get_if<SosFilterObj>(&fobj->v) : nullptr;
  if (f == nullptr) return;
  if (f->take_offset) {
    // Makes this very sample come out of the scaling as 0, so the filter starts without a step.
    f->offset = -raw;
    f->take_offset = false;
  }
  // The scale is fixed point: raw 33000 with offset -32000, scale 3 and 1 fraction bit gives 1000
  // * 3 / 2 = 1500. Floor rounds towards minus infinity, so -1.5 becomes -2.
  double y = std::floor(std::ldexp((static_cast<double>(raw) + f->offset) * f->scale, -f->scale_frac_bits));
  for (int i = 0; i < f->n_sections; ++i) {
    auto& s = f->sections[static_cast<std::size_t>(i)];
    const double k = std::ldexp(1.0, -f->coeff_frac_bits);
    const double x = y;
    // Each section feeds the next. The output has to be computed before the states, as both
    // updates use it, and z0 has to take the old z1 before that is replaced.
    y = s.b0 * k * x + s.z0;
    s.z0 = s.b1 * k * x - s.a1 * k * y + s.z1;
    s.z1 = s.b2 * k * x - s.a2 * k * y;
  }
  // Placed after the filter so that its states keep following the signal while disarmed or before
  // the start clock.
  if (!t->homing || clock < t->home_clock) return;
  // Disarms before triggering, so later samples can't fire again until the next
  // trigger_analog_home.
  auto fire = [&](int reason) {
    t->homing = false;
    t->homing_clock = clock;
    TriggerTrsync(t->trsync_oid, reason, clock);
  };
  // The limits count as out of range: with 0 and 65535, a reading clamped at either end is an
  // error. A minimum not below the maximum turns the check off.
  if (t->raw_min < t->raw_max && (raw <= t->raw_min || raw >= t->raw_max)) {
    fire(t->error_reason + kErrorRawRange);
    return;
  }
  // The filter runs in doubles, so leaving the signed 32-bit range has to be tested for
  // explicitly.
  if (std::fabs(y) >= 2147483648.0) {
    fire(t->error_reason + kErrorFilterOverflow);
    return;
  }
  // Arming sets the peak to 0, and the current output is included before the comparison. With type
  // diff_peak_gt and value 300, a rise to 1000 followed by 650 fires, as 350 exceeds 300.
  t->peak = std::max(t->peak, y);
  bool hit = false;
  switch (t->type) {
    case kTypeAbsGe: hit = std::fabs(y) >= t->value; break;
    case kTypeGt: hit = y > t->value; break;
    case kTypeDiffPeakGt: hit = t->peak - y > t->value; break;
    default: break;
  }
  if (hit) {
    t->triggers++;
    fire(t->trigger_reason);
  }
}

void SimMcu::TriggerAnalogTimeout(int, TriggerAnalogObj& t, std::uint64_t clock) {
  t.homing = false;
  t.homing_clock = clock;
  TriggerTrsync(t.trsync_oid, t.error_reason + kErrorSampleTimeout, clock);
}

// loadcell PIN [base COUNTS] [spring COUNTS_PER_MM] [noise COUNTS] [overflows N]
//              [feed STEP_PIN:MM_PER_STEP] [melt COUNTS_PER_MM_S] [lag SECONDS]
std::string SimMcu::LoadCellControl(const std::vector<std::string>& words) {
  const char* usage =
      "error: usage: loadcell PIN [base COUNTS] [spring COUNTS_PER_MM] [noise COUNTS] [overflows N] "
      "[feed STEP_PIN:MM_PER_STEP] [melt COUNTS_PER_MM_S] [lag SECONDS]";
  // One pin plus name and value pairs always makes an odd count. The pin alone is valid and
  // creates a model with default values.
  if (words.empty() || words.size() % 2 != 1) return usage;
  std::lock_guard<std::mutex> lk(mu_);
  // Inserts a null entry for a new pin. SampleDlc dereferences whatever it finds in this map, so
  // each error return below must erase that entry before the lock is released.
  auto& model = load_cells_[words[0]];
  // Working on a copy keeps settings that aren't named, and leaves the model untouched when a
  // later word is wrong.
  LoadCellModel next = model ? *model : LoadCellModel{};
  auto number = [](const std::string& text, double* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtod(text.c_str(), &end);
    // Rejects empty text, trailing characters such as "5x", values out of range, infinities and
    // NaN.
    return errno == 0 && end != text.c_str() && *end == '\0' && std::isfinite(*out);
  };
  for (std::size_t i = 1; i + 1 < words.size(); i += 2) {
    double v = 0;
    if (words[i] == "feed") {
      // The motor's step pin and the filament one step pushes (the sign: which way is
      // forward).
      const std::string& arg = words[i + 1];
      const std::size_t colon = arg.find(':');
      // Feed is parsed apart from the other settings because its number may be negative.
      if (colon == 0 || colon == std::string::npos || !number(arg.substr(colon + 1), &v)) {
        if (!model) load_cells_.erase(words[0]);
        return usage;
      }
      next.feed_pin = arg.substr(0, colon);
      next.feed_mm_per_step = v;
      // The next sample takes a new starting position; otherwise a change of motor or step length
      // would look like a sudden feed.
      next.fed = false;
      next.pressure = 0;
      continue;
    }
    if (!number(words[i + 1], &v) || v < 0) {
      if (!model) load_cells_.erase(words[0]);
      return usage;
    }
    if (words[i] == "melt") {
      next.melt = v;
    } else if (words[i] == "lag") {
      next.lag = v;
    } else if (words[i] == "base") {
      next.base = v;
    } else if (words[i] == "spring") {
      next.counts_per_mm = v;
    } else if (words[i] == "noise") {
      next.noise = v;
    } else if (words[i] == "overflows") {
      // Overflows belong to the converters sampling the pin (a restart clears them).
      for (auto& o : objects_) {
        if (auto* d = std::get_if<DlcObj>(&o->v); d != nullptr && d->pin == words[0]) {
          // The counter is 16 bits wide and wraps: 65535 plus 1 gives 0.
          d->overflows = static_cast<std::uint16_t>(d->overflows + static_cast<std::uint32_t>(v));
        }
      }
    } else {
      if (!model) load_cells_.erase(words[0]);
      return usage;
    }
  }
  if (!model) model = std::make_shared<LoadCellModel>();
  *model = next;
  return "ok";
}

}  // namespace sim::mcu
