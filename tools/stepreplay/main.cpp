// stepreplay: replays a JSON description of steppers and trapezoid moves through the
// step-generation core and prints the step commands, step counts and final positions,
// so runs can be compared with diff.
//
//   stepreplay [--fresh-windows] <input.json>      ("-" reads standard input)
//
// --fresh-windows runs the step compressor without its window cache: every window is
// computed afresh where it is read, as when the cache cannot be allocated. The commands
// must come out the same byte for byte; the cache is there only for speed.
//
// Input:
//   {
//     "flush_interval": 0.25,                  optional, seconds between flushes
//     "start_position": [x, y, z],             optional, default the first move's start
//     "steppers": [{
//         "name": "stepper_a",
//         "kinematics": "cartesian" | "corexy" | "corexz" | "delta" | "deltesian" | "generic_cartesian" |
//                       "polar" | "rotary_delta" | "winch",
//         "axis": "x",                          cartesian: x, y or z
//         "type": "+",                          corexy / corexz: + or -; polar: a or r
//         "arm_length": 250, "tower": [x, y],   delta
//         "arm_length": 200, "arm_x": -100,     deltesian
//         "shoulder_radius", "shoulder_height", "angle" (degrees), "upper_arm_length",
//         "lower_arm_length":                   rotary_delta
//         "anchor": [x, y, z],                  winch
//         "coeffs": [a_x, a_y, a_z],            generic_cartesian: position a_x x + a_y y + a_z z
//         "step_distance": 0.0125,
//         "mcu_freq": 16000000,
//         "max_error": 0.000025,                seconds
//         "invert_dir": false,                  optional
//         "shaper": {"x": {"a": [...], "t": [...]}, ...}   optional input shaping
//     }],
//     "moves": [{"print_time", "accel_t", "cruise_t", "decel_t", "start": [x, y, z],
//                "axes_r": [x, y, z], "start_v", "cruise_v", "accel"}]
//   }
// Each stepper runs on a microcontroller of its own; the output lists, per stepper,
// every command in the order it was handed to the serial queue.
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "motionhost/internal/chelper/capture_sink.h"
#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/kin_corexy.h"
#include "motionhost/internal/chelper/kin_delta.h"
#include "motionhost/internal/chelper/kin_deltesian.h"
#include "motionhost/internal/chelper/kin_generic.h"
#include "motionhost/internal/chelper/kin_polar.h"
#include "motionhost/internal/chelper/kin_rotary_delta.h"
#include "motionhost/internal/chelper/kin_winch.h"
#include "motionhost/internal/chelper/kin_corexz.h"
#include "motionhost/internal/chelper/kin_shaper.h"
#include "motionhost/internal/chelper/stepcompress.h"
#include "motionhost/internal/chelper/steppersync.h"
#include "motionhost/internal/chelper/testing/step_decoder.h"
#include "motionhost/internal/chelper/trapq.h"

namespace {

using nlohmann::json;
using namespace zelto::chelper;

constexpr uint32_t kQueueStepTag = 1;
constexpr uint32_t kSetDirTag = 2;
constexpr uint32_t kResetClockTag = 3;

struct Stepper {
  std::string name;
  stepper_kinematics* base = nullptr;
  stepper_kinematics* sk = nullptr;  // base, or the shaper wrapping it
  steppersync* ss = nullptr;
  syncemitter* se = nullptr;
  CapturingSink sink;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "stepreplay: %s\n", text.c_str());
  std::exit(2);
}

stepper_kinematics* make_kinematics(const json& j) {
  const std::string kin = j.value("kinematics", "");
  stepper_kinematics* sk = nullptr;
  if (kin == "cartesian") {
    const std::string axis = j.value("axis", "");
    sk = axis.size() == 1 ? cartesian_stepper_alloc(axis[0]) : nullptr;
  } else if (kin == "corexy" || kin == "corexz") {
    const std::string type = j.value("type", "");
    if (type.size() == 1) {
      sk = kin == "corexy" ? corexy_stepper_alloc(type[0]) : corexz_stepper_alloc(type[0]);
    }
  } else if (kin == "delta" && j.contains("arm_length") && j.contains("tower")) {
    const double arm = j.at("arm_length").get<double>();
    const auto tower = j.at("tower").get<std::vector<double>>();
    if (tower.size() == 2) sk = delta_stepper_alloc(arm * arm, tower[0], tower[1]);
  } else if (kin == "deltesian" && j.contains("arm_length") && j.contains("arm_x")) {
    const double arm = j.at("arm_length").get<double>();
    sk = deltesian_stepper_alloc(arm * arm, j.at("arm_x").get<double>());
  } else if (kin == "rotary_delta" && j.contains("shoulder_radius") && j.contains("shoulder_height") &&
             j.contains("angle") && j.contains("upper_arm_length") && j.contains("lower_arm_length")) {
    sk = rotary_delta_stepper_alloc(j.at("shoulder_radius").get<double>(), j.at("shoulder_height").get<double>(),
                                    j.at("angle").get<double>() * M_PI / 180.0, j.at("upper_arm_length").get<double>(),
                                    j.at("lower_arm_length").get<double>());
  } else if (kin == "generic_cartesian" && j.contains("coeffs")) {
    const auto a = j.at("coeffs").get<std::vector<double>>();
    if (a.size() == 3) sk = generic_cartesian_stepper_alloc(a[0], a[1], a[2]);
  } else if (kin == "polar") {
    const std::string type = j.value("type", "");
    if (type.size() == 1) sk = polar_stepper_alloc(type[0]);
  } else if (kin == "winch" && j.contains("anchor")) {
    const auto anchor = j.at("anchor").get<std::vector<double>>();
    if (anchor.size() == 3) sk = winch_stepper_alloc(anchor[0], anchor[1], anchor[2]);
  }
  if (sk == nullptr) {
    fail("stepper '" + j.value("name", "") + "': unknown kinematics " + j.dump());
  }
  return sk;
}

// Rounding residue around zero would print as "-0.000000".
double printable(double v) { return std::fabs(v) < 5e-7 ? 0.0 : v; }

void print_message(const std::vector<uint32_t>& w, uint64_t req_clock) {
  if (w.size() == 5 && w[0] == kQueueStepTag) {
    std::printf("  queue_step interval=%" PRIu32 " count=%" PRIu32 " add=%" PRId32 " req_clock=%" PRIu64 "\n",
                w[2], w[3], static_cast<int32_t>(w[4]), req_clock);
  } else if (w.size() == 3 && w[0] == kSetDirTag) {
    std::printf("  set_next_step_dir dir=%" PRIu32 " req_clock=%" PRIu64 "\n", w[2], req_clock);
  } else if (w.size() == 3 && w[0] == kResetClockTag) {
    std::printf("  reset_step_clock clock=%" PRIu32 " req_clock=%" PRIu64 "\n", w[2], req_clock);
  } else {
    std::printf("  unknown message of %zu values req_clock=%" PRIu64 "\n", w.size(), req_clock);
  }
}

// Makes the compressor take its fresh-window path for good: no cache, and a capacity
// that never asks for one. The compressor's own fallback when the cache cannot be
// allocated, so the step path itself carries no option for it.
void without_window_cache(stepcompress* sc) {
  std::free(sc->point_cache);
  sc->point_cache = nullptr;
  sc->point_cache_cap = PTRDIFF_MAX;
  sc->point_cache_valid = 0;
}

int run(const json& in, bool fresh_windows) {
  const double flush_interval = in.value("flush_interval", 0.25);
  if (!(flush_interval > 0.0)) fail("flush_interval must be positive");
  const json& jmoves = in.at("moves");
  if (!jmoves.is_array() || jmoves.empty()) fail("no moves");

  trapq* tq = trapq_alloc();
  double last_time = -1.0;
  double end = 0.0;
  for (const json& m : jmoves) {
    const auto s = m.at("start").get<std::vector<double>>();
    const auto r = m.at("axes_r").get<std::vector<double>>();
    if (s.size() != 3 || r.size() != 3) fail("move start and axes_r need three values");
    const double pt = m.at("print_time").get<double>();
    if (pt < last_time) fail("moves must be in time order");
    const double at = m.value("accel_t", 0.0), ct = m.value("cruise_t", 0.0), dt = m.value("decel_t", 0.0);
    if (at < 0 || ct < 0 || dt < 0) fail("negative phase duration");
    trapq_append(tq, pt, at, ct, dt, s[0], s[1], s[2], r[0], r[1], r[2], m.value("start_v", 0.0),
                 m.value("cruise_v", 0.0), m.value("accel", 0.0));
    last_time = pt + at + ct + dt;
    end = std::max(end, last_time);
  }
  std::vector<double> start = jmoves[0].at("start").get<std::vector<double>>();
  if (in.contains("start_position")) start = in.at("start_position").get<std::vector<double>>();
  if (start.size() != 3) fail("start_position needs three values");

  steppersyncmgr* ssm = steppersyncmgr_alloc();
  std::vector<std::unique_ptr<Stepper>> steppers;
  uint32_t oid = 0;
  for (const json& js : in.at("steppers")) {
    auto st = std::make_unique<Stepper>();
    st->name = js.value("name", "stepper" + std::to_string(oid));
    const double step_dist = js.at("step_distance").get<double>();
    const double freq = js.at("mcu_freq").get<double>();
    const double max_error = js.value("max_error", 0.000025);
    if (!(step_dist > 0) || !(freq > 0) || !(max_error >= 0)) fail("stepper '" + st->name + "': bad numbers");
    st->base = st->sk = make_kinematics(js);
    if (js.contains("shaper")) {
      st->sk = input_shaper_alloc();
      if (input_shaper_set_sk(st->sk, st->base) != 0) fail("stepper '" + st->name + "': cannot shape");
      for (const auto& [axis, p] : js.at("shaper").items()) {
        const auto a = p.at("a").get<std::vector<double>>();
        const auto t = p.at("t").get<std::vector<double>>();
        if (axis.size() != 1 || a.size() != t.size() ||
            input_shaper_set_shaper_params(st->sk, axis[0], static_cast<int>(a.size()), a.data(), t.data()) != 0) {
          fail("stepper '" + st->name + "': bad shaper for axis " + axis);
        }
      }
    }
    st->ss = steppersyncmgr_alloc_steppersync(ssm);
    st->se = steppersync_alloc_syncemitter(st->ss, st->name.c_str(), 1);
    if (st->se == nullptr) fail("cannot start the step thread");
    stepcompress* sc = syncemitter_get_stepcompress(st->se);
    stepcompress_fill(sc, oid, static_cast<uint32_t>(max_error * freq), static_cast<int32_t>(kQueueStepTag),
                      static_cast<int32_t>(kSetDirTag));
    stepcompress_set_invert_sdir(sc, js.value("invert_dir", false) ? 1 : 0);
    if (fresh_windows) without_window_cache(sc);
    steppersync_setup_movequeue(st->ss, &st->sink, 1024);
    steppersync_set_time(st->ss, 0.0, freq);
    itersolve_set_trapq(st->sk, tq, step_dist);
    itersolve_set_position(st->sk, start[0], start[1], start[2]);
    syncemitter_set_stepper_kinematics(st->se, st->sk);
    steppers.push_back(std::move(st));
    oid++;
  }
  if (steppers.empty()) fail("no steppers");

  const double first = jmoves[0].at("print_time").get<double>();
  int errors = 0;
  for (int i = 0;; i++) {
    const double t = first + i * flush_interval;
    const bool last = t > end + 1.0;
    const double ft = last ? end + 1.0 : t;
    if (syncemitter* bad = steppersyncmgr_gen_steps(ssm, ft, ft, ft - 30.0)) {
      std::fprintf(stderr, "stepreplay: step generation failed for '%s'\n", bad->name);
      errors++;
      break;
    }
    trapq_finalize_moves(tq, ft - 1.0, ft - 30.0);
    if (last) break;
  }

  for (const auto& st : steppers) {
    if (fresh_windows && syncemitter_get_stepcompress(st->se)->point_cache != nullptr) {
      fail("stepper '" + st->name + "': the window cache came back");
    }
    const uint32_t soid = stepcompress_get_oid(syncemitter_get_stepcompress(st->se));
    std::printf("stepper %s oid=%" PRIu32 "\n", st->name.c_str(), soid);
    zelto::chelper::testing::StepDecoder dec({kQueueStepTag, kSetDirTag, kResetClockTag}, soid);
    for (const CapturedMessage& m : st->sink.messages()) {
      const std::vector<uint32_t> w = CapturingSink::decode(m);
      print_message(w, m.req_clock);
      if (!dec.feed(w)) {
        std::printf("  decode error: %s\n", dec.error().c_str());
        errors++;
      }
    }
    std::printf("  commands=%zu steps=%zu final_mcu_position=%" PRId64 " commanded_pos=%.6f last_clock=%" PRIu64 "\n",
                st->sink.messages().size(), dec.steps().size(), dec.position(),
                printable(itersolve_get_commanded_pos(st->sk)), dec.clock());
  }

  steppersyncmgr_free(ssm);
  for (const auto& st : steppers) {
    if (st->sk != st->base) std::free(st->sk);
    std::free(st->base);
  }
  trapq_free(tq);
  return errors ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool fresh_windows = argc == 3 && std::string(argv[1]) == "--fresh-windows";
  if (argc != 2 && !fresh_windows) {
    std::fprintf(stderr, "usage: stepreplay [--fresh-windows] <input.json | ->\n");
    return 2;
  }
  const std::string input = argv[argc - 1];
  json in;
  try {
    if (input == "-") {
      in = json::parse(std::cin);
    } else {
      std::ifstream f(input);
      if (!f) fail("cannot open " + input);
      in = json::parse(f);
    }
    return run(in, fresh_windows);
  } catch (const json::exception& e) {
    fail(std::string("bad input: ") + e.what());
  }
}
