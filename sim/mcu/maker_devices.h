// The simulated board's firmware objects for the maker's own hardware and the front
// panel: the power-loss detector with its FRAM chip on the I2C bus, the RGB effect
// engine of the status LED, the magnetic filament sensor's PWM capture (its wheel turned
// by an extruder stepper), the filament feeder link, and the button groups that scan
// digital pins (front-panel buttons, lid and filament switches).
//
// Like BusDevices the class knows nothing of the link: SimMcu hands it the decoded
// commands, asks it for its next event and for the messages due, and gives it access to
// the rest of the board (pin levels, analog readings, stepper positions, outputs)
// through BoardAccess. Everything runs with the board's lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/msgproto/value.h"
#include "sim/mcu/bus_devices.h"

namespace sim::mcu {

// What these objects read and drive on the rest of the board.
struct BoardAccess {
  // The level an input pin reads at a clock (its pull when nothing drives it).
  std::function<int(const std::string& pin, int pull_up, std::uint64_t clock)> input_level;
  // Drives an input pin to a level from `clock` on.
  std::function<void(const std::string& pin, int level, std::uint64_t clock)> drive_input;
  // One raw sample (0..ADC_MAX) of an analog pin.
  std::function<std::uint32_t(const std::string& pin, std::uint64_t clock)> adc_sample;
  // The executed step count of the stepper whose step pin this is, at a clock.
  std::function<std::optional<std::int64_t>(const std::string& step_pin, std::uint64_t clock)> stepper_position;
  // Sets the output configured on a pin (if any) to a level at once.
  std::function<void(const std::string& pin, int level, std::uint64_t clock)> set_output;
};

// A text parameter of a decoded command (pin names decode to their names); empty when
// missing.
inline std::string ParamText(const zelto::msgproto::Params& p, const char* name) {
  auto it = p.find(name);
  return it != p.end() && it->second.IsText() ? it->second.Text() : std::string();
}
// A byte-string parameter (text taken as its bytes); empty when missing.
inline zelto::msgproto::Bytes ParamBytes(const zelto::msgproto::Params& p, const char* name) {
  auto it = p.find(name);
  if (it == p.end()) return {};
  if (it->second.IsBytes()) return it->second.ByteList();
  if (it->second.IsText()) return zelto::msgproto::Bytes(it->second.Text().begin(), it->second.Text().end());
  return {};
}

// The dump the power-loss detector writes into its FRAM: where, and its fixed fields.
inline constexpr std::uint16_t kFramDumpAddress = 0x7A00;
inline constexpr std::size_t kFramSize = 32768;
inline constexpr int kFramI2cAddress = 0x50;
inline constexpr std::size_t kDumpSize = 19;

class MakerDevices {
 public:
  using Reply = BusDevices::Reply;
  using Replies = BusDevices::Replies;

  void SetFrequency(double freq) { freq_ = freq; }
  void Attach(BoardAccess board) { board_ = std::move(board); }

  // Commands of these objects; nothing when `name` is not one of them. A command naming
  // an oid of another kind gives the shutdown reason in `shutdown`. An I2C transfer is
  // taken only when the FRAM chip answers its address; the bus set-up commands are
  // only observed (BusDevices keeps the devices).
  std::optional<Replies> Handle(const std::string& name, const zelto::msgproto::Params& p, std::uint64_t now,
                                std::string* shutdown);
  // The clock of the next event that sends something (a sensor sample, a button report,
  // a queued line number), if any.
  std::optional<std::uint64_t> NextEvent() const;
  // Runs every event due at or before `now`, in clock order; the messages to send.
  Replies AdvanceTo(std::uint64_t now);
  // A board shutdown stops the streams and the scanning; a reset forgets every object.
  // The FRAM keeps its content through both, as the chip does without power.
  void Shutdown();
  void Reset();

  // The supply fails: every started detector writes its dump to the FRAM and sets its
  // disable pins. `current_adc` is the supply reading at that moment (none: the pin's).
  // Returns how many dumps were written.
  int PowerCut(std::uint64_t now, std::optional<std::uint32_t> current_adc);

  // Control lines (README.md): "button PIN press|release", "filament PIN present|absent",
  // "encoder PIN follow STEP_PIN MM_PER_STEP|slip FRACTION|runout|magnet on|off".
  std::string Control(const std::vector<std::string>& words, std::uint64_t now);
  // The words after "query": "powerloss", "dravled", "feeder ID", "fram ADDR LEN";
  // nothing for another query.
  std::optional<std::string> Query(const std::vector<std::string>& words) const;

  // Test access.
  std::vector<std::uint8_t> ReadFram(std::size_t address, std::size_t len) const;
  void WriteFram(std::size_t address, const std::vector<std::uint8_t>& data);

 private:
  struct Powerloss {
    std::string pin;
    int fram_oid = -1;
    std::vector<std::pair<std::string, int>> disable_pins;  // pin, level to set
    bool started = false;
    std::uint64_t reference_clock = 0;
    std::uint32_t sample_count = 1;
    bool reference_valid = false;
    std::uint16_t normal_adc = 0;
    std::uint16_t current_adc = 0;
    std::uint32_t current_line = 0;
    std::deque<std::pair<std::uint64_t, std::uint32_t>> line_queue;  // (clock, line), in clock order
    bool detected = false;
    bool write_error = false;
  };
  struct Dravled {
    std::vector<std::string> pins;
    std::vector<std::uint32_t> effect;  // effect, transition_steps, start_pos, c0..c5, duration_steps
    int map[3] = {0, 1, 2};
  };
  struct Encoder {
    std::string pin;
    std::uint32_t rest_ticks = 0;
    std::uint64_t next_clock = 0;
    std::uint16_t sequence = 0;
  };
  // The wheel on a sensor pin, set up by control lines before or after the sensor is
  // configured.
  struct Wheel {
    std::string step_pin;
    double mm_per_step = 0;
    double slip = 0;  // the share of the filament's movement the wheel misses
    bool magnet = true;
    bool has_last = false;
    std::int64_t last_steps = 0;
    double filament_mm = 0;  // how far the wheel has turned, in mm of filament
  };
  struct Feeder {
    std::uint32_t id = 0;
    std::string mode = "stop";
    std::uint32_t work_strength = 0, inject_strength = 0, length = 0, eject_speed = 0;
  };
  struct ButtonGroup {
    std::vector<std::pair<std::string, int>> pins;  // pin, pull_up; by position
    bool scanning = false;
    std::uint64_t next_poll = 0;
    std::uint32_t rest_ticks = 0;
    std::uint32_t retransmit_count = 0;
    std::uint32_t polls_since_report = 0;
    bool has_last = false;
    std::uint8_t last_state = 0;
    // Bit p set: the pin at position p is inverted (a switch that reads high when
    // released), so its released level, which the first scan is compared with, is high.
    std::uint8_t invert = 0;
    std::deque<std::uint8_t> unacked;  // states not yet acknowledged, oldest first
    std::uint8_t ack_count = 0;        // states acknowledged so far, modulo 256
  };

  std::optional<Replies> HandlePowerloss(const std::string& name, const zelto::msgproto::Params& p,
                                         std::uint64_t now, std::string* shutdown);
  std::optional<Replies> HandleStatusLed(const std::string& name, const zelto::msgproto::Params& p,
                                         std::string* shutdown);
  std::optional<Replies> HandleEncoder(const std::string& name, const zelto::msgproto::Params& p,
                                       std::uint64_t now, std::string* shutdown);
  std::optional<Replies> HandleFeeder(const std::string& name, const zelto::msgproto::Params& p,
                                      std::string* shutdown);
  std::optional<Replies> HandleButtons(const std::string& name, const zelto::msgproto::Params& p,
                                       std::uint64_t now, std::string* shutdown);
  std::optional<Replies> HandleFram(const std::string& name, const zelto::msgproto::Params& p);
  std::optional<std::uint64_t> NextButtonEvent() const;
  void AdvancePowerloss(std::uint64_t now);
  bool FramPresent(int i2c_oid) const;
  std::uint16_t SupplyReading(const Powerloss& d, std::uint64_t clock) const;
  Reply EncoderSample(int oid, Encoder& e, std::uint64_t clock);
  void PollButtons(int oid, ButtonGroup& g, std::uint64_t clock, Replies& out);
  std::string ControlEncoder(const std::vector<std::string>& words);
  std::string ControlSwitch(const std::vector<std::string>& words, std::uint64_t now);

  double freq_ = 16000000.;
  BoardAccess board_;
  std::map<int, int> i2c_address_;  // I2C device oid -> the address it talks to
  std::vector<std::uint8_t> fram_ = std::vector<std::uint8_t>(kFramSize, 0);
  std::map<int, Powerloss> powerloss_;
  std::map<int, Dravled> leds_;
  std::map<int, Encoder> encoders_;
  std::map<std::string, Wheel> wheels_;  // by sensor pin
  std::map<int, Feeder> feeders_;
  std::map<int, ButtonGroup> buttons_;
  bool buttons_dirty_ = false;  // a control line changed a button's level since the last poll
};

// The CRC of the dump (the link's block CRC: CRC-16/MCRF4XX).
std::uint16_t DumpCrc(const std::uint8_t* data, std::size_t len);

}  // namespace sim::mcu
