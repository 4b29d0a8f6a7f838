/*
 * Turns colour requests from G-code commands and display templates into updates of the LED
 * hardware. SET_LED and template texts both end in SetColor, which swaps in a new colour list and
 * marks it as unsent; CheckTransmit then schedules a reactor callback that passes that list to the
 * driver's update function. PrinterPWMLED is one such driver: it owns a helper for a single LED
 * and writes only the channels that changed. The two byte functions at the end use none of this
 * state.
 */
#include "motionhost/internal/extras/led/led.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/extras/output_pin/request_queue.h"

namespace zelto::extras::led {

namespace {

using configfile::Above;
using configfile::Default;
using configfile::Max;
using configfile::Min;

std::string Trim(const std::string& s) { return std::string(gcode::TrimSpace(s)); }

}  // namespace

// Splits at the first four commas, reads each piece as a number and clamps it to 0..1. Channels
// without a piece stay 0, so "2,-1,0.3" gives 1, 0, 0.3, 0.
std::optional<Color> ParseTemplateColor(const std::string& text) {
  // At most five pieces: the fifth keeps any further commas.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (pieces.size() < 4) {
    const auto pos = text.find(',', start);
    if (pos == std::string::npos) break;
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  // Added even when no comma was found, so there is at least one piece; an empty text gives one
  // empty piece, which fails to parse.
  pieces.push_back(text.substr(start));
  Color c{0, 0, 0, 0};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto v = configfile::ParseFloatText(Trim(pieces[i]), false);
    if (!v) return std::nullopt;
    // A fifth piece is not stored but must still parse, so "1,0,0,0,0,0" is refused: its fifth
    // piece is "0,0".
    if (i < 4) c[i] = std::clamp(*v, 0.0, 1.0);
  }
  return c;
}

common::Result<std::shared_ptr<LEDHelper>> LEDHelper::New(const configfile::ConfigWrapper& config, UpdateFunc update,
                                                          int led_count) {
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<LEDHelper> h(new LEDHelper());
  h->printer_ = config.GetPrinter();
  h->reactor_ = h->printer_->GetReactor();
  h->mutex_ = std::make_unique<reactor::Mutex>(h->reactor_, false);
  h->update_ = std::move(update);
  h->led_count_ = led_count;
  Color initial{};
  const char* names[] = {"initial_RED", "initial_GREEN", "initial_BLUE", "initial_WHITE"};
  for (int i = 0; i < 4; ++i) initial[i] = TRY(config.GetFloat(names[i], Default(0.0), Min(0.0), Max(1.0)));
  h->led_state_ = std::make_shared<const ColorList>(static_cast<std::size_t>(led_count), initial);
  h->template_eval_ = output_pin::LookupTemplateEval(config);
  // Sized once and not resized later, because CmdSetLedTemplate passes the addresses of these
  // elements to the evaluator.
  h->template_keys_.resize(static_cast<std::size_t>(led_count));
  const std::string name = configfile::SectionLastWord(config.GetName());
  auto gobj = TRY(h->printer_->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The handlers hold a weak reference, so a registered command does not keep the helper alive;
  // once the helper is gone they do nothing and report success.
  std::weak_ptr<LEDHelper> weak = h;
  RETURN_IF_ERROR(gcode->RegisterMuxCommand(
      "SET_LED", "LED", name,
      [weak](gcode::GCodeCommand& g) -> common::Status {
        auto self = weak.lock();
        return self ? self->CmdSetLed(g) : common::Ok();
      },
      "Set the color of an LED"));
  RETURN_IF_ERROR(gcode->RegisterMuxCommand(
      "SET_LED_TEMPLATE", "LED", name,
      [weak](gcode::GCodeCommand& g) -> common::Status {
        auto self = weak.lock();
        return self ? self->CmdSetLedTemplate(g) : common::Ok();
      },
      "Assign a display_template to an LED"));
  return h;
}

// Reports the requested colours, which can be ahead of the hardware: a change made with TRANSMIT=0
// shows here before it is sent.
value::Value LEDHelper::GetStatus(double) const {
  value::List out;
  out.reserve(led_state_->size());
  for (const auto& c : *led_state_) {
    out.push_back(value::Value(value::List{value::Value(c[0]), value::Value(c[1]), value::Value(c[2]), value::Value(c[3])}));
  }
  return value::Map{{"color_data", std::move(out)}};
}

// Takes a 1-based index, or none for all LEDs. A colour equal to the present one returns early and
// leaves need_transmit_ as it is, so an earlier unsent change stays pending.
void LEDHelper::SetColor(std::optional<int> index, const Color& color) {
  if (index) {
    const int pos = *index - 1;
    if (pos < 0 || pos >= led_count_) return;
    if ((*led_state_)[static_cast<std::size_t>(pos)] == color) return;
    // Copies the list before changing it, since callbacks scheduled by CheckTransmit may still
    // hold the old one.
    auto next = std::make_shared<ColorList>(*led_state_);
    (*next)[static_cast<std::size_t>(pos)] = color;
    led_state_ = std::move(next);
  } else {
    if (std::all_of(led_state_->begin(), led_state_->end(), [&](const Color& c) { return c == color; })) return;
    led_state_ = std::make_shared<const ColorList>(static_cast<std::size_t>(led_count_), color);
  }
  need_transmit_ = true;
}

void LEDHelper::CheckTransmit(std::optional<double> print_time) {
  if (!need_transmit_) return;
  // Cleared when the send is scheduled, not when it finishes, so a colour set in between raises
  // the flag again and gets its own transmission.
  need_transmit_ = false;
  std::shared_ptr<const ColorList> snapshot = led_state_;
  std::weak_ptr<LEDHelper> weak = shared_from_this();
  reactor_->RegisterCallback([weak, snapshot, print_time](double) -> value::Value {
    // The strong reference keeps the helper and its mutex alive until the update has returned.
    auto self = weak.lock();
    if (!self) return {};
    self->mutex_->Lock();
    auto st = self->update_(*snapshot, print_time);
    self->mutex_->Unlock();
    // CheckTransmit has no result to carry the error, so it is logged.
    if (!st) logging::Exceptionf("led update transmit error: %s", st.error().Message());
    return {};
  });
}

common::Status LEDHelper::CmdSetLed(gcode::GCodeCommand& gcmd) {
  Color color{};
  const char* names[] = {"RED", "GREEN", "BLUE", "WHITE"};
  for (int i = 0; i < 4; ++i) {
    color[i] = TRY(gcmd.GetFloatDefault(names[i], 0.0, {gcode::Min(0.0), gcode::Max(1.0)}));
  }
  std::optional<int> index;
  // Presence is tested first because a missing INDEX means all LEDs, not a default number.
  if (gcmd.GetOptional("INDEX")) {
    index = static_cast<int>(TRY(gcmd.GetIntOpts("INDEX", 0, false, {gcode::Min(1), gcode::Max(led_count_)})));
  }
  const bool transmit = TRY(gcmd.GetIntDefault("TRANSMIT", 1)) != 0;
  const bool sync = TRY(gcmd.GetIntDefault("SYNC", 1)) != 0;
  std::weak_ptr<LEDHelper> weak = shared_from_this();
  // Sets the colour as well as sending it, so with SYNC the state, too, changes only when the
  // lookahead callback runs. With TRANSMIT=0 the change waits for the next CheckTransmit.
  auto action = [weak, index, color, transmit](std::optional<double> print_time) {
    auto self = weak.lock();
    if (!self) return;
    self->SetColor(index, color);
    if (transmit) self->CheckTransmit(print_time);
  };
  if (!sync) {
    action(std::nullopt);
    return common::Ok();
  }
  auto toolhead = TRY(output_pin::LookupLookaheadToolhead(*printer_));
  toolhead->RegisterLookaheadCallback([action](double print_time) { action(print_time); });
  return common::Ok();
}

// Only updates the state; the flush callback given along with it does the sending, so several LEDs
// can share one transmission. Unreadable text turns the LED off.
void LEDHelper::TemplateUpdate(int index, const std::string& text) {
  auto color = ParseTemplateColor(text);
  if (!color) {
    logging::Exceptionf("led template render error: '%s'", text);
    color = Color{0, 0, 0, 0};
  }
  SetColor(index, *color);
}

common::Status LEDHelper::CmdSetLedTemplate(gcode::GCodeCommand& gcmd) {
  std::optional<int> index;
  if (gcmd.GetOptional("INDEX")) {
    index = static_cast<int>(TRY(gcmd.GetIntOpts("INDEX", 0, false, {gcode::Min(1), gcode::Max(led_count_)})));
  }
  if (!template_eval_) {
    return common::Fail(
        errors::NewCommandError("Unknown display_template '%s'", gcmd.GetDefault("TEMPLATE", "")));
  }
  std::weak_ptr<LEDHelper> weak = shared_from_this();
  auto flush = [weak] {
    if (auto self = weak.lock()) self->CheckTransmit(std::nullopt);
  };
  // Both bounds are 1-based and inclusive: INDEX=2 gives 2..2, no INDEX on three LEDs gives 1..3.
  const int first = index ? *index : 1, last = index ? *index : led_count_;
  for (int i = first; i <= last; ++i) {
    auto text = [weak, i](const std::string& t) {
      if (auto self = weak.lock()) self->TemplateUpdate(i, t);
    };
    RETURN_IF_ERROR(template_eval_->SetTemplate(&template_keys_[static_cast<std::size_t>(i - 1)], gcmd, text, flush));
  }
  return common::Ok();
}

// ---- PWM LED -------------------------------------------------------------------------

common::Result<std::shared_ptr<PrinterPWMLED>> PrinterPWMLED::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterPWMLED> p(new PrinterPWMLED());
  configfile::Printer& printer = *config.GetPrinter();
  p->reactor_ = printer.GetReactor();
  pins::PrinterPins* ppins = TRY(output_common::LookupPins(printer));
  const double cycle_time = TRY(config.GetFloat("cycle_time", Default(0.01), Above(0.0), Max(3.0)));
  const bool hardware_pwm = TRY(config.GetBoolean("hardware_pwm", Default(false)));
  const char* options[] = {"red_pin", "green_pin", "blue_pin", "white_pin"};
  for (int i = 0; i < 4; ++i) {
    // Channels without a pin are skipped; the stored index ties each pin to its colour component,
    // as pins_ may have gaps.
    if (!config.GetFileConfig().HasOption(config.GetName(), options[i])) continue;
    const std::string desc = TRY(config.Get(options[i]));
    auto pin = std::dynamic_pointer_cast<mcu::PWMPin>(TRY(ppins->SetupPin("pwm", desc)));
    if (!pin) return common::Fail(errors::NewConfigError("Internal error: pin object has wrong type"));
    pin->SetupMaxDuration(0.0);
    pin->SetupCycleTime(cycle_time, hardware_pwm);
    p->pins_.push_back({i, pin});
  }
  // UpdateLeds relies on this check when it takes the first pin.
  if (p->pins_.empty()) {
    return common::Fail(errors::NewConfigError("No LED pin definitions found in '%s'", config.GetName()));
  }
  // A strong reference would form a cycle, since this object owns the helper and the helper owns
  // the callback.
  std::weak_ptr<PrinterPWMLED> weak = p;
  p->helper_ = TRY(LEDHelper::New(
      config,
      [weak](const ColorList& colors, std::optional<double> print_time) -> common::Status {
        auto self = weak.lock();
        return self ? self->UpdateLeds(colors, print_time) : common::Ok();
      },
      1));
  // The pins start at the configured colour, so the first UpdateLeds compares against what they
  // were set up with.
  p->prev_color_ = p->helper_->GetLedState().front();
  for (auto& e : p->pins_) e.pin->SetupStartValue(p->prev_color_[static_cast<std::size_t>(e.index)], 0.0);
  return p;
}

common::Status PrinterPWMLED::UpdateLeds(const ColorList& colors, std::optional<double> print_time) {
  mcu::MCU* m = pins_.front().pin->GetMcu();
  const double min_sched = m != nullptr ? m->MinScheduleTime() : 0.0;
  double t = print_time ? *print_time
                        : (m != nullptr ? m->EstimatedPrintTime(reactor_->Monotonic()) : 0.0) + min_sched;
  // Keeps successive changes at least min_sched apart. With a last time of 12.45 and min_sched
  // 0.1, a request for 12.5 moves to 12.55.
  t = std::max(t, last_print_time_ + min_sched);
  const Color& color = colors.front();
  for (auto& e : pins_) {
    const auto i = static_cast<std::size_t>(e.index);
    if (color[i] == prev_color_[i]) continue;
    e.pin->SetPWM(t, color[i]);
    // Advances only when a pin was written, so an update without changes does not delay the next
    // one.
    last_print_time_ = t;
  }
  prev_color_ = color;
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  auto p = TRY(PrinterPWMLED::New(config));
  return configfile::ObjectPtr(p);
}

void Register() { printer::RegisterModule("led", printer::Module{nullptr, LoadConfigPrefix}); }

}  // namespace zelto::extras::led

namespace zelto::extras::led {

std::vector<ByteDiff> FindDiffs(const std::vector<std::uint8_t>& new_data, const std::vector<std::uint8_t>& old_data,
                                int gap) {
  std::vector<ByteDiff> runs;
  for (std::size_t i = 0; i < new_data.size(); ++i) {
    // The size check comes first, so old_data may be shorter. Old bytes beyond the end of new_data
    // are not reported.
    if (i >= old_data.size() || new_data[i] != old_data[i]) runs.push_back({static_cast<int>(i), 1});
  }
  // Goes from back to front, so each run meets a successor that has already absorbed its own. The
  // signed index makes the loop end at once for zero or one run.
  for (int j = static_cast<int>(runs.size()) - 2; j >= 0; --j) {
    auto& run = runs[static_cast<std::size_t>(j)];
    const auto& next = runs[static_cast<std::size_t>(j) + 1];
    if (next.pos <= run.pos + gap && next.count < 16) {
      // Covers the unchanged bytes in between: runs at 3 and 8, one byte each with gap 5, become
      // position 3, count 8 + 1 - 3 = 6.
      run.count = next.pos + next.count - run.pos;
      runs.erase(runs.begin() + j + 1);
    }
  }
  return runs;
}

// Adding 0.5 before truncation rounds to nearest: 1.0 gives 255.5 and so 255. Values must lie in
// 0..1, as larger ones would wrap in the byte.
std::uint8_t ColorByte(double v) { return static_cast<std::uint8_t>(static_cast<int>(v * 255 + 0.5)); }

}  // namespace zelto::extras::led
