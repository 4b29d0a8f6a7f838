// LED colours shared by every LED driver: the helper keeps one colour per LED, runs
// SET_LED and SET_LED_TEMPLATE for its driver, batches changes and hands the driver
// whole snapshots of the colour list, at once or at the print time of the queued
// moves. The PWM LED, the section "led NAME", drives one LED from up to four PWM pins.
//
// Everything runs on the reactor; the helper's reactor mutex lets one update of the
// driver run at a time, in the order the transmissions were scheduled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/output_pin/template_eval.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::led {

// Red, green, blue, white, each 0 to 1.
using Color = std::array<double, 4>;
using ColorList = std::vector<Color>;

// The driver's transmit function: the whole list and the print time (none: now).
using UpdateFunc = std::function<common::Status(const ColorList& colors, std::optional<double> print_time)>;

// The colours of a template text "R, G, B, W" (a fifth value is read and not used);
// none when a piece does not read as a number.
std::optional<Color> ParseTemplateColor(const std::string& text);

class LEDHelper : public std::enable_shared_from_this<LEDHelper> {
 public:
  static common::Result<std::shared_ptr<LEDHelper>> New(const configfile::ConfigWrapper& config,
                                                        UpdateFunc update, int led_count);

  int LedCount() const { return led_count_; }
  const ColorList& GetLedState() const { return *led_state_; }
  // "color_data": one list of four numbers per LED.
  value::Value GetStatus(double eventtime) const;
  common::Status CmdSetLed(gcode::GCodeCommand& gcmd);
  common::Status CmdSetLedTemplate(gcode::GCodeCommand& gcmd);
  // The text callback of the LED at a 1-based index.
  void TemplateUpdate(int index, const std::string& text);
  void CheckTransmit(std::optional<double> print_time);

 private:
  LEDHelper() = default;
  void SetColor(std::optional<int> index, const Color& color);

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::unique_ptr<reactor::Mutex> mutex_;
  UpdateFunc update_;
  int led_count_ = 0;
  bool need_transmit_ = false;
  // Replaced, never changed in place: snapshots handed out stay as they were.
  std::shared_ptr<const ColorList> led_state_;
  std::shared_ptr<output_pin::TemplateEvaluator> template_eval_;
  // One owner key per LED, for the evaluator.
  std::vector<int> template_keys_;
};

class PrinterPWMLED final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<PrinterPWMLED>> New(const configfile::ConfigWrapper& config);
  value::Value GetStatus(double eventtime) override { return helper_->GetStatus(eventtime); }
  LEDHelper& Helper() { return *helper_; }
  common::Status UpdateLeds(const ColorList& colors, std::optional<double> print_time);

 private:
  PrinterPWMLED() = default;
  struct PinEntry {
    int index;
    std::shared_ptr<mcu::PWMPin> pin;
  };
  reactor::Reactor* reactor_ = nullptr;
  std::vector<PinEntry> pins_;
  double last_print_time_ = 0;
  std::shared_ptr<LEDHelper> helper_;
  Color prev_color_{};
};

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);
// Registers the module "led".
void Register();

}  // namespace zelto::extras::led

namespace zelto::extras::led {

// A run of changed bytes.
struct ByteDiff {
  int pos = 0;
  int count = 0;
  bool operator==(const ByteDiff&) const = default;
};
// The bytes of `new_data` that differ from `old_data` (or lie beyond it) as runs; a run
// absorbs its successor while that one starts at most `gap` bytes further on and is
// shorter than 16 bytes. Displays and LED chains send only these runs.
std::vector<ByteDiff> FindDiffs(const std::vector<std::uint8_t>& new_data, const std::vector<std::uint8_t>& old_data,
                                int gap);
// A channel value 0..1 as a byte (0.5 gives 128).
std::uint8_t ColorByte(double v);

}  // namespace zelto::extras::led
