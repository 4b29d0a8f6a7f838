// The "buttons" printer object: front-panel and sensor inputs for other modules. Digital
// pins are scanned by their microcontroller in groups of up to eight and reported as
// states that the host acknowledges; resistor-ladder buttons share one analog pin;
// quadrature encoders are two digital pins; and either kind can be debounced. Every
// user callback runs on the reactor.
//
// Threads: registrations happen while the configuration is read; state reports and
// analog samples are handled on the microcontroller's receive task, which hands each
// callback to the reactor. The encoders and debouncers keep their state on the reactor.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::buttons {

// (event time, state): bit i of the state is the i-th pin of the registration, 1 for
// pressed (after inversion).
using ButtonCallback = std::function<void(double eventtime, int state)>;
// Called for presses only.
using PushCallback = std::function<void(double eventtime)>;

inline constexpr double kQueryTime = 0.002;
inline constexpr int kRetransmitCount = 50;
inline constexpr double kAdcReportTime = 0.01;
inline constexpr double kAdcSampleTime = 0.001;
inline constexpr int kAdcSampleCount = 6;
inline constexpr int kAdcBatch = 5;
inline constexpr double kAdcDebounceTime = 0.025;

// Encoder transition tables: row = the current state, column = the two pins' state;
// the entry's low 4 bits are the next state, 16 one clockwise step, 32 one
// counter-clockwise step.
inline constexpr std::array<std::array<int, 4>, 7> kFullStepEncoderStates = {{
    {0, 2, 4, 0}, {3, 0, 1, 16}, {3, 2, 0, 0}, {3, 2, 1, 0}, {6, 0, 4, 0}, {6, 5, 0, 32}, {6, 5, 4, 0}}};
inline constexpr std::array<std::array<int, 4>, 6> kHalfStepEncoderStates = {{
    {3, 2, 1, 0}, {35, 0, 1, 0}, {19, 2, 0, 0}, {3, 5, 4, 0}, {3, 3, 4, 16}, {3, 5, 3, 32}}};

// One input's debounced state: a change is passed on once no newer change came within
// `delay` seconds, with the time of that last change; a bounce back to the state last
// passed on reports nothing. One timer serves every change (only the check after the
// latest change can adopt a state). Reactor thread only.
class Debouncer {
 public:
  Debouncer(reactor::Reactor* reactor, double delay, ButtonCallback callback);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;
  void Raw(double eventtime, int state);

 private:
  double Check(double eventtime);

  reactor::Reactor* reactor_;
  double delay_;
  ButtonCallback callback_;
  reactor::TimerPtr timer_;
  std::optional<int> logical_;
  std::optional<int> physical_;
  double latest_eventtime_ = 0;
};

// The digital pins of one microcontroller that share one object id, one scan and one
// stream of state reports (at most eight).
class McuButtons : public std::enable_shared_from_this<McuButtons> {
 public:
  McuButtons(reactor::Reactor* reactor, mcu::MCU* mcu) : reactor_(reactor), mcu_(mcu) {}
  std::size_t PinCount() const { return pins_.size(); }
  // Adds the pins of one registration; its callback sees them as bits 0, 1, ...
  void AddButtons(const std::vector<pins::PinParamsPtr>& pins, ButtonCallback callback);
  // The group's step in the microcontroller's configuration phase.
  common::Status BuildConfig();
  // A "buttons_state" report (on the receive task).
  void HandleButtonsState(const msgproto::Params& params);
  int Oid() const { return oid_; }
  std::int64_t AckCount() const { return ack_count_; }
  // For tests: where the acknowledgement count starts.
  void SetAckCount(std::int64_t count) { ack_count_ = count; }

 private:
  struct Pin {
    std::string pin;
    int pullup = 0;
  };
  struct Callback {
    int mask = 0;
    int shift = 0;
    ButtonCallback callback;
  };
  reactor::Reactor* reactor_;
  mcu::MCU* mcu_;
  std::vector<Pin> pins_;
  std::vector<Callback> callbacks_;
  int invert_ = 0;
  int last_button_ = 0;
  std::shared_ptr<serialhdl::CommandWrapper> ack_cmd_;
  std::int64_t ack_count_ = 0;
  int oid_ = 0;
};

// The resistor-ladder buttons of one analog pin.
class McuAdcButtons : public std::enable_shared_from_this<McuAdcButtons> {
 public:
  McuAdcButtons(reactor::Reactor* reactor, double pullup) : reactor_(reactor), pullup_(pullup) {}
  void AddButton(double min_value, double max_value, ButtonCallback callback);
  // The analog input's samples (on the receive task), in order.
  void HandleSamples(const std::vector<mcu::ADCSample>& samples);

 private:
  struct Button {
    double min_value, max_value;
    ButtonCallback callback;
  };
  void Queue(std::size_t button, int state);

  reactor::Reactor* reactor_;
  double pullup_;
  std::vector<Button> buttons_;
  double min_value_ = 999999999999.9;
  double max_value_ = 0.;
  std::optional<std::size_t> last_button_;
  std::optional<std::size_t> last_pressed_;
  double last_debounce_time_ = 0.;
};

class PrinterButtons final : public configfile::PrinterObject, public std::enable_shared_from_this<PrinterButtons> {
 public:
  static common::Result<std::shared_ptr<PrinterButtons>> New(const configfile::ConfigWrapper& config);

  common::Status RegisterButtons(const std::vector<std::string>& pins, ButtonCallback callback);
  common::Status RegisterButtonPush(const std::string& pin, PushCallback callback);
  // 2 (half steps) or 4 (full steps) steps per detent.
  common::Status RegisterRotaryEncoder(const std::string& pin1, const std::string& pin2, PushCallback cw,
                                       PushCallback ccw, int steps_per_detent);
  // Reads `debounce_delay` (seconds, default 0) from the caller's section.
  common::Status RegisterDebounceButton(const std::string& pin, ButtonCallback callback,
                                        const configfile::ConfigWrapper& config);
  // Pressed while the resistance lies strictly between the bounds (ohms); `pullup` is
  // taken from the first registration of the pin.
  common::Status RegisterADCButton(const std::string& pin, double min_value, double max_value, double pullup,
                                   ButtonCallback callback);
  common::Status RegisterADCPush(const std::string& pin, double min_value, double max_value, double pullup,
                                 PushCallback callback);
  common::Status RegisterDebounceADCButton(const std::string& pin, double min_value, double max_value, double pullup,
                                           ButtonCallback callback, const configfile::ConfigWrapper& config);

  // For tests: the group that holds a microcontroller's newest pins, and the buttons of
  // an analog pin.
  std::shared_ptr<McuButtons> Group(const std::string& mcu_name) const;
  std::vector<std::shared_ptr<McuButtons>> Groups() const { return groups_; }
  std::shared_ptr<McuAdcButtons> AdcButtons(const std::string& pin) const;

 private:
  explicit PrinterButtons(configfile::Printer* printer) : printer_(printer) {}
  common::Result<ButtonCallback> Debounced(ButtonCallback callback, const configfile::ConfigWrapper& config);

  configfile::Printer* printer_;
  std::map<std::string, std::shared_ptr<McuButtons>> mcu_buttons_;
  std::vector<std::shared_ptr<McuButtons>> groups_;
  std::map<std::string, std::shared_ptr<McuAdcButtons>> adc_buttons_;
};

// Loads (or finds) the "buttons" object; "Internal error: buttons object has wrong type"
// for another object of that name.
common::Result<std::shared_ptr<PrinterButtons>> Load(const configfile::ConfigWrapper& config);

void Register();

}  // namespace zelto::buttons
