// The world of the template prints: the calibration world (the printer server in a
// private world on the real zelto and the simulated board of type 14, see
// tests/e2e/calibration_runs/calibration_world.h) set up so that the server's playback
// can print a slicer job of its own from its start routine to its end: type 14's
// load-cell probe in place of the plain probe, both nozzles' filament sensors with
// filament, and what the templates' lines ask of the motion host.
//
// The board's load cell: the printer server homes Z with type 14's load-cell probe,
// whose calibration shakes the head along Y beside tool 1's cleaner and compares the
// force at the turning points with the force at rest. The cell reads the depth of its
// tip below a bed model; under the shaking strokes that bed rises along Y, so the
// turning point farther in Y reads a force the rest of the stroke does not, and
// everywhere else the bed is flat at 0.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/core/storage/storage.h"
#include "server/modules/services/models/models.h"
#include "tests/e2e/calibration_runs/calibration_world.h"
#include "tests/e2e/support/module_http.h"

namespace e2e::template_prints {

using common::Json;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;
namespace world = e2e::services;
using Clock = std::chrono::steady_clock;

using e2e::calibration_runs::kServerServicesPort;
using e2e::calibration_runs::kServerStore;
using e2e::calibration_runs::ServerStored;
using e2e::calibration_runs::UseProfilesWithACoolBed;
// The printer server's settings module (index 17 of its list).
inline constexpr int kSettingsPort = 28728;
// The journal of the print options a template print switched off.
inline constexpr char kOptionsJournal[] = "/storage/dravserver/services_print_options_off.json";

// The load cell's converter pin.
inline constexpr char kLoadCellPin[] = "PB7";

// The world's configuration with type 14's load-cell probe in place of the plain probe,
// each nozzle's magnetic filament sensor (which the filament check before a template
// asks), and what the templates' lines and the start routine ask of the motion host:
// the bed mesh, object exclusion and input shaping.
inline std::string TemplateConfig(int board_port) {
  std::string config = e2e::maintenance::MaintenanceConfig(board_port);
  const std::string plain = "\n[probe]\npin: PB3\nz_offset: 0\nspeed: 5\nlift_speed: 10\n";
  if (const std::size_t at = config.find(plain); at != std::string::npos) config.erase(at, plain.size());
  for (const auto& [tool, pin] : {std::pair{0, "PE5"}, std::pair{1, "PE6"}}) {
    config += "\n[dravik_magnetic_filament_sensor enc_e" + std::to_string(tool) + "]\npin: " + pin +
              "\nextruder: extruder_stepper shared_extruder_stepper\n";
  }
  // Type 14 has four Z motors, and the print start's homing enables each of them by name
  // (stepper_z, stepper_z1 to stepper_z3): the motion host refuses a name it does not
  // know, and a refused enable stops the start. The three more motors only turn along;
  // the load cell's tip follows the first.
  for (const auto& [z, step, dir] : {std::tuple{1, "PD0", "PD1"}, std::tuple{2, "PD2", "PD3"}, std::tuple{3, "PD4", "PD5"}}) {
    config += "\n[stepper_z" + std::to_string(z) + "]\nstep_pin: " + step + "\ndir_pin: " + dir +
              "\nmicrosteps: 16\nrotation_distance: 40\n";
  }
  return config + "\n[load_cell_probe lc1]\nsensor_type: dlc\nsensor_pin: " + kLoadCellPin +
         "\nsample_rate: 1000\ncounts_per_gram: 2\nreference_tare_counts: 0\ntrigger_force: 120\nspeed: 1\n"
         "lift_speed: 5\nsamples_tolerance_retries: 3\nz_offset: 0.0\nsamples: 2\ntare_time: 0.06\n"
         "\n[load_cell_probe_mux]\nprobes: lc1\n"
         "\n[trigger_analog]\n"
         "\n[bed_mesh]\nmesh_min: 20, 20\nmesh_max: 340, 340\nprobe_count: 3\nspeed: 100\nhorizontal_move_z: 2\n"
         "\n[exclude_object]\n"
         "\n[input_shaper]\n"
         // The playback heats the bed in stages of limited power, slower than the motion
         // host's default heating check allows for this board's plant.
         "\n[verify_heater heater_bed]\ncheck_gain_time: 900\nheating_gain: 1\nmax_error: 600\n";
}

// The load cell's tip follows the head through the corexy motors (X = (A + B) / 2,
// Y = (A - B) / 2) from the origin at which the stall homing (Y first from motors at 0,
// then X at Y 20) puts type 14's home point (-27.84, -8.95): the world's Y end lies at
// motor B +20 mm and its X end at motor A -40 mm. Its tip starts 5 mm above the bed.
// Then filament in both nozzles: each sensor's wheel turns with the shared extruder
// motor (tool 2's the other way round), and the sensors have seen it. Empty when all is
// set, else what is not.
inline std::string BindTemplateBoard(SimBoard& board) {
  const std::string a = std::to_string(board.StepperOid("PA0"));
  const std::string b = std::to_string(board.StepperOid("PA2"));
  const std::string z = std::to_string(board.StepperOid("PA4"));
  const std::string half = std::to_string(world::kAxisStep / 2);
  const double x0 = 40 + 8.95 - 27.84, y0 = 20 - 8.95;
  std::vector<std::string> commands = {std::string("probe ") + kLoadCellPin + " x " + std::to_string(x0) + " " + a +
                                       ":" + half + "," + b + ":" + half + " y " + std::to_string(y0) + " " + a + ":" +
                                       half + "," + b + ":-" + half + " z 5 " + z + ":" +
                                       std::to_string(world::kAxisStep)};
  // The axis ends as stall lines of the head in that same frame (walls so wide that they
  // are straight where the homing meets them): X at -27.84 and Y at -8.95, wherever the
  // head stands when a homing begins. The world's own ends follow single motors, which
  // on corexy axes puts each later homing's origin elsewhere, and the load cell's rise
  // with it.
  for (const auto& [pin, centre] : {std::pair{"PB0", std::string("-1000027.84 20")},
                                    std::pair{"PB1", std::string("100 -1000008.95")}}) {
    commands.push_back(std::string("xystall ") + pin + " x " + std::to_string(x0) + " " + a + ":" + half + "," + b + ":" +
                       half + " y " + std::to_string(y0) + " " + a + ":" + half + "," + b + ":-" + half);
    commands.push_back(std::string("xystall ") + pin + " circle " + centre + " 1000000");
  }
  // Nodes 10 mm apart in X from -56, 5 mm apart in Y from 100: the rise under the
  // cleaner's shaking strokes (X -26, Y 121.65 to 126.65) spans X -36 to -16.
  const std::vector<double> rise = {0, 0, 0, 5.0, 5.2, 6.2, 6.4, 5.0, 0, 0};
  std::string map = std::string("bed ") + kLoadCellPin + " map -56 100 10 5 7 " + std::to_string(rise.size());
  for (const double h : rise) {
    for (int i = 0; i < 7; ++i) map += " " + std::to_string(i >= 2 && i <= 4 ? h : 0.0);
  }
  commands.push_back(map);
  commands.push_back(std::string("loadcell ") + kLoadCellPin + " base 8000 spring 20000 noise 3");
  for (const auto& [pin, sign] : {std::pair{"PE5", 1}, std::pair{"PE6", -1}}) {
    commands.push_back(std::string("encoder ") + pin + " follow " + e2e::maintenance::kSharedExtruderStep + " " +
                       std::to_string(sign / e2e::maintenance::kExtruderStepsPerMm));
  }
  for (const std::string& c : commands) {
    if (const std::string answer = board.Control(c); answer != "ok") return c + ": " + answer;
  }
  const bool filament = WaitFor([] {
    const Json st = world::MotionHost("objects/query", {{"objects", {{"dravik_magnetic_filament_sensor enc_e0", nullptr},
                                                                     {"dravik_magnetic_filament_sensor enc_e1", nullptr}}}});
    if (!st.contains("result")) return false;
    for (const auto& [name, sensor] : st["result"]["status"].items()) {
      if (!sensor.value("has_filament", false)) return false;
    }
    return true;
  }, 60s);
  return filament ? "" : "the filament sensors see no filament";
}

// Applies one setting through the server's settings module, as the touchscreen does;
// empty when applied, else the refusal.
inline std::string ApplySetting(const std::string& key, const Json& value) {
  const auto [code, body] = e2e::Call(kSettingsPort, "POST", "/apply_setting", Json{{"Key", key}, {"Value", value}});
  return code == 200 ? "" : key + ": " + std::to_string(code) + " " + body.dump();
}

// The motion host's answer to a bare "SET_INPUT_SHAPER" (the shaper it runs now, one
// line per axis), read from its G-code output on a socket of its own; what came within
// 30 s.
inline std::string ShaperAtTheMotionHost() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", "/tmp/zelto.sock");
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    for (const Json& m : {Json{{"id", 1}, {"method", "gcode/subscribe_output"}, {"params", {{"response_template", Json::object()}}}},
                          Json{{"id", 2}, {"method", "gcode/script"}, {"params", {{"script", "SET_INPUT_SHAPER"}}}}}) {
      const std::string frame = m.dump() + '\x03';
      (void)!::write(fd, frame.data(), frame.size());
    }
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const auto deadline = Clock::now() + 30s;
    std::string buffer;
    const auto both = [&] {
      return got.find("shaper_freq_x") != std::string::npos && got.find("shaper_freq_y") != std::string::npos;
    };
    while (Clock::now() < deadline && !both()) {
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find('\x03')) != std::string::npos; buffer.erase(0, end + 1)) {
        const Json message = Json::parse(buffer.substr(0, end), nullptr, false);
        const std::string text = message.is_object() ? message.dump() : "";
        if (text.find("shaper_freq_") != std::string::npos) got += text + "\n";
      }
    }
  }
  ::close(fd);
  return got;
}

inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class TemplatePrints : public e2e::calibration_runs::ServerCalibration {
 protected:
  // `config`: the template prints' configuration, or one that adds to it.
  explicit TemplatePrints(std::string (*config)(int board_port) = TemplateConfig)
      : ServerCalibration(e2e::calibration_runs::kPrintingPlant, config) {}

  void SetUp() override {
    ServerCalibration::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(BindTemplateBoard(world_.Board()), "");
    // One Z motor in this world: no levelling of four before the prints.
    ASSERT_EQ(ApplySetting("autoleveling_before_print", false), "");
    // No chamber heating: it would home the head before the print's own homing and
    // park it high, where the load cell's second calibration would shake in the air.
    ASSERT_EQ(ApplySetting("chamber_is_used", false), "");
    ASSERT_NO_FATAL_FAILURE(WaitToolProfiles());
    ASSERT_EQ(UseProfilesWithACoolBed(), "");
  }
  static std::string Diagnosis() {
    return "\nthe server's log: " + LogTail(world::kLog) + "\nthe motion host's log: " + LogTail("/tmp/mechanic.log");
  }

  static double StoredZOffset() {
    return ServerStored<double>([](const varnod::storage::Storage& s) { return s.GetZOffset(); });
  }
  static bool Playing() { return e2e::PlayerStatus().value("is_playing", false); }

  // The page that comes once the playback has ended the print: the first form of layout
  // `type` while it no longer plays, waited for up to `within`.
  struct AfterThePrint {
    bool shown = false;
    svc::FullForm form;
    Clock::time_point print_end{};  // when the playback was first seen not playing
    bool during = false;            // that layout was shown while it still played
  };
  // The speed mode the server has stored; -1 when it has none.
  static int StoredSpeedMode() {
    return ServerStored<int>([](const varnod::storage::Storage& s) {
      const auto m = s.GetSpeedModeState();
      return m ? int(m->value) : -1;
    });
  }

  // The heights typed on the resonance measurement pages, in mm, and the frequencies
  // they stand for (layers 99 and 149 of the sweep, 39.88 and 49.92 Hz, stored to a
  // tenth).
  static constexpr double kHeightX = 20, kHeightY = 30;
  static constexpr double kShaperX = 39.9, kShaperY = 49.9;
  // The resonance compensation's result where the printer takes it from: stored with the
  // MZV shaper (type 2), and running at the motion host.
  static void ExpectTheMeasuredShaper() {
    const auto stored = ServerStored<std::vector<double>>([](const varnod::storage::Storage& s) {
      return std::vector<double>{s.GetInputShaperFreqX().value_or(-1), s.GetInputShaperFreqY().value_or(-1),
                                 double(s.GetInputShaperType().value_or(varnod::storage::InputShaperType{}).value)};
    });
    EXPECT_EQ(stored, (std::vector<double>{kShaperX, kShaperY, 2}));
    const std::string shaper = ShaperAtTheMotionHost();
    EXPECT_NE(shaper.find("shaper_type_x:mzv shaper_freq_x:39.900"), std::string::npos) << shaper;
    EXPECT_NE(shaper.find("shaper_type_y:mzv shaper_freq_y:49.900"), std::string::npos) << shaper;
  }

  AfterThePrint WaitPageAfterThePrint(svc::LayoutType type, std::chrono::seconds within) {
    AfterThePrint got;
    got.shown = WaitFor([&] {
      const bool playing = Playing();
      auto f = client_.GetFullForm();
      if (!f) return false;
      if (playing) {
        got.during = got.during || f->layout.type == type;
        return false;
      }
      if (got.print_end == Clock::time_point{}) got.print_end = Clock::now();
      got.form = *f;
      return f->layout.type == type;
    }, within);
    return got;
  }
};

}  // namespace e2e::template_prints
