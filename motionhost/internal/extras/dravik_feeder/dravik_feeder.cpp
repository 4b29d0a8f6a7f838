/*
 * Turns a feeder's config section into an object that drives the feeder through its
 * microcontroller, and ties two G-code commands to that object. Creation looks up the pins, parses
 * a numeric id out of the section name, takes an oid and registers a config callback; that
 * callback adds the setup command and looks up the wire commands the setters need. A mode command
 * reads its parameters, sends a given strength or speed first, pauses, and sends the mode last. A
 * dump command only sends a request; the answer arrives separately through a serial handler that
 * logs it.
 */
#include "motionhost/internal/extras/dravik_feeder/dravik_feeder.h"

#include <limits>

#include "common/format.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::dravik_feeder {

namespace {

// The names data0 to data5 and len must match the keys DumpLogLine reads from the parsed message.
constexpr const char* kDumpFormat =
    "dravik_feeder_dumped_info oid=%c data0=%u data1=%u data2=%u data3=%u data4=%u data5=%u len=%u";
// The largest 32-bit unsigned value. A double holds it exactly, so the range check on LENGTH does
// not round and the cast to uint32_t cannot wrap.
constexpr std::int64_t kMaxLength = 4294967295;

// Letters count on past 9 in either case, so 'f' and 'F' give 15. The 99 for other characters is
// above every base the parser uses, so its single "d >= base" test refuses them too.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Reads an optionally signed integer whose prefix picks the base: "12" is 12, "0x1F" is 31,
// "0b101" is 5, "0o17" is 15. A bare leading zero also means octal, so "010" is 8 and "08" is
// refused. Empty text, stray characters and values outside int64 give nullopt.
std::optional<std::int64_t> ParseIntLiteral(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // The length test keeps a lone "0" out of the prefix branch, so it is read as a decimal zero.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X" and "0B" work like "0x" and "0b".
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
    prefixed = true;
  }
  // An underscore separates two digits; after a base prefix it may also come first.
  std::uint64_t value = 0;
  bool any = false, last_underscore = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Refuses "1__2" and "_1", but lets "0x_1F" through because a prefix came first.
      if (last_underscore || (i == 0 && !prefixed)) return std::nullopt;
      last_underscore = true;
      continue;
    }
    const int d = DigitValue(s[i]);
    if (d >= base) return std::nullopt;
    // Tests before multiplying, since unsigned arithmetic would wrap silently: value * base + d
    // fits exactly when value is at most (max - d) / base, rounded down.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / static_cast<unsigned>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    any = true;
    last_underscore = false;
  }
  if (last_underscore || (!any && !(prefixed && base == 8 && s.empty()))) return std::nullopt;
  // The negative side reaches one further than the positive: 9223372036854775808 is accepted only
  // with a minus sign.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (value > limit) return std::nullopt;
  // Negating while still unsigned avoids signed overflow for the lowest int64, whose magnitude has
  // no positive int64 counterpart.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

std::string DumpLogLine(const std::string& name, int oid, const msgproto::Params& params) {
  std::string data = "[";
  for (int i = 0; i < 6; ++i) {
    if (i > 0) data += ", ";
    data += std::to_string(msgproto::ParamInt(params, "data" + std::to_string(i)));
  }
  data += "]";
  std::string line = common::Sprintf("feeder_data_dump:\n feeder: %s \n oid:%v\n data: %s\n len: %v", name, oid, data,
                                     msgproto::ParamInt(params, "len"));
  // The template contains line breaks; removing them keeps each dump on a single log line. This
  // also drops any newline that came in with the name.
  std::erase(line, '\n');
  return line;
}

common::Result<std::shared_ptr<DravikFeeder>> DravikFeeder::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<DravikFeeder> f(new DravikFeeder());
  f->printer_ = config.GetPrinter();
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*f->printer_));
  pins::PinParamsPtr tx;
  // Runs parallel to the options array below, so both must keep the same order. The tx pin must
  // stay at index 0, because its parameters are kept to find the microcontroller.
  std::string* names[] = {&f->tx_pin_, &f->a0_pin_, &f->a1_pin_};
  const char* options[] = {"tx_pin", "mux0_pin", "mux1_pin"};
  for (int i = 0; i < 3; ++i) {
    const pins::PinParamsPtr p = TRY(pins->LookupPin(TRY(config.Get(options[i])), false, false));
    if (i == 0) tx = p;
    *names[i] = p->Pin;
  }
  f->mcu_ = output_common::McuOfChip(*tx);
  if (f->mcu_ == nullptr) return common::Fail(f->printer_->ConfigError("Internal error: pin chip does not support feeder"));
  f->name_ = output_common::SectionSecondWord(config.GetName());
  if (f->name_.empty()) {
    return common::Fail(f->printer_->ConfigError("Section '%s' must have a feeder name", config.GetName()));
  }
  std::string digits = f->name_;
  // Searches from the start after each removal until no "feeder" is left. "feeder12" becomes "12"
  // and id 12, while plain "feeder" leaves an empty string, which the parser refuses.
  for (std::size_t at; (at = digits.find("feeder")) != std::string::npos;) digits.erase(at, 6);
  const auto id = ParseIntLiteral(digits);
  if (!id) return common::Fail(f->printer_->ConfigError("Unable to parse feeder id from '%s'", f->name_));
  f->id_ = *id;
  // The oid has to exist before the dump handler is registered with it below and before
  // BuildConfig writes it into the setup command.
  f->oid_ = f->mcu_->CreateOid();
  output_common::RegisterConfigCallback(*f->mcu_, f, &DravikFeeder::BuildConfig);
  gcode::GCodeDispatch* gcode = TRY(output_common::LookupGcode(*f->printer_));
  RETURN_IF_ERROR(output_common::RegisterMux(*gcode, "DRAVIK_FEEDER_SET_MODE", "FEEDER", f->name_, f,
                                             &DravikFeeder::CmdSetMode, ""));
  RETURN_IF_ERROR(output_common::RegisterMux(*gcode, "DRAVIK_FEEDER_DUMP_INFO", "FEEDER", f->name_, f,
                                             &DravikFeeder::CmdDumpInfo, ""));
  // The handler holds a weak pointer so that it does not keep the feeder alive by itself; a dump
  // arriving after the feeder is gone is ignored.
  std::weak_ptr<DravikFeeder> weak = f;
  f->dump_response_ = f->mcu_->RegisterSerialResponse(
      [weak](const msgproto::Params& params) {
        if (auto self = weak.lock()) logging::Infof("%s", DumpLogLine(self->name_, self->oid_, params));
      },
      kDumpFormat, f->oid_);
  return f;
}

common::Status DravikFeeder::BuildConfig() {
  mcu_->AddConfigCmd(common::Sprintf("dravik_feeder_setup oid=%d tx_pin=%s mux_a0_pin=%s mux_a1_pin=%s pulse_ticks=%d id=%d",
                                     oid_, tx_pin_, a0_pin_, a1_pin_, kPulseTicks, id_));
  const std::pair<std::shared_ptr<serialhdl::CommandWrapper>*, const char*> commands[] = {
      {&dump_info_cmd_, "dravik_feeder_dump_info oid=%c"},
      {&set_inject_strength_cmd_, "dravik_feeder_set_inject_mode_strength oid=%c value=%c"},
      {&set_max_work_strength_cmd_, "dravik_feeder_set_max_work_strength oid=%c value=%c"},
      {&set_eject_mode_cmd_, "dravik_feeder_feeder_set_eject_mode oid=%c value=%u"},
      {&set_work_mode_cmd_, "dravik_feeder_set_work_mode oid=%c"},
      {&set_inject_mode_cmd_, "dravik_feeder_set_inject_mode oid=%c value=%u"},
      {&set_stop_mode_cmd_, "dravik_feeder_set_stop_mode oid=%c"},
      {&send_work_no_check_cmd_, "feeder_send_work_no_check oid=%c"},
      {&set_eject_speed_cmd_, "dravik_feeder_set_eject_speed oid=%c value=%c"},
  };
  // Fills the member behind each pointer in the table. The first failed lookup ends the callback
  // with that error and leaves the remaining members as they were.
  for (const auto& [cmd, format] : commands) *cmd = TRY(mcu_->LookupCommand(format));
  return common::Ok();
}

// The arguments must match the command's format: a value for those with a "value=" field, nullopt
// for those that take the oid alone. A command not looked up yet is null, and the call then does
// nothing.
void DravikFeeder::SendValue(const std::shared_ptr<serialhdl::CommandWrapper>& cmd, std::optional<std::uint32_t> value) {
  if (!cmd) return;
  if (value) {
    cmd->Send({oid_, *value});
  } else {
    cmd->Send({oid_});
  }
}

void DravikFeeder::SetInjectModeStrength(std::uint32_t value) { SendValue(set_inject_strength_cmd_, value); }
void DravikFeeder::SetMaxWorkStrength(std::uint32_t value) { SendValue(set_max_work_strength_cmd_, value); }
void DravikFeeder::SetEjectMode(std::uint32_t length) { SendValue(set_eject_mode_cmd_, length); }
void DravikFeeder::SetWorkMode() { SendValue(set_work_mode_cmd_, std::nullopt); }
void DravikFeeder::SetStopMode() { SendValue(set_stop_mode_cmd_, std::nullopt); }
void DravikFeeder::SetWorkNoCheck() { SendValue(send_work_no_check_cmd_, std::nullopt); }
void DravikFeeder::SetInjectMode(std::uint32_t length) { SendValue(set_inject_mode_cmd_, length); }
void DravikFeeder::SetEjectSpeed(std::uint32_t value) {
  // Zero sends no speed command at all.
  if (value != 0) SendValue(set_eject_speed_cmd_, value);
}
void DravikFeeder::DravikFeederDumpInfo() { SendValue(dump_info_cmd_, std::nullopt); }

void DravikFeeder::Wait() {
  // Just a boolean true skips the pause; a missing entry or one of another type still waits.
  const value::Value* calc = printer_->GetStartArgs().Find("time_calculator");
  if (calc != nullptr && calc->IsBool() && calc->AsBool()) return;
  // A pause of this command only: heaters, step generation and clock synchronisation
  // go on meanwhile.
  reactor::Reactor* r = printer_->GetReactor();
  r->Pause(r->Monotonic() + 1.);
}

common::Status DravikFeeder::CmdSetMode(gcode::GCodeCommand& gcmd) {
  // Upper-casing lets "work" and "WORK" select the same branch.
  const std::string mode = gcode::ToUpper(TRY(gcmd.Get("MODE")));
  // Present and not empty; an empty value counts as absent.
  auto given = [&](const char* name) {
    auto v = gcmd.GetOptional(name);
    return v && !v->empty();
  };
  // The feeder takes a byte for strengths and speeds and 32 bits for lengths.
  auto byte = [&](const char* name) -> common::Result<std::uint32_t> {
    return static_cast<std::uint32_t>(TRY(gcmd.GetIntOpts(name, 0, false, {gcode::Min(0), gcode::Max(255)})));
  };
  auto length = [&]() -> common::Result<std::uint32_t> {
    return static_cast<std::uint32_t>(
        TRY(gcmd.GetIntOpts("LENGTH", 0, true, {gcode::Min(0), gcode::Max(static_cast<double>(kMaxLength))})));
  };
  if (mode == "STOP") {
    SetStopMode();
  } else if (mode == "WORK" || mode == "INJECT") {
    // Every value is checked before anything is sent.
    // Not a TRY inside the conditional: GCC 12 takes the optional for uninitialized.
    std::optional<std::uint32_t> strength;
    if (given("STRENGTH")) {
      auto value = byte("STRENGTH");
      if (!value) return common::Fail(value.error());
      strength = *value;
    }
    // Read ahead of the sends below, so a bad LENGTH ends an INJECT before its strength goes out.
    // WORK does not read LENGTH.
    const std::uint32_t len = mode == "INJECT" ? TRY(length()) : 0;
    if (strength) {
      if (mode == "WORK") {
        SetMaxWorkStrength(*strength);
      } else {
        SetInjectModeStrength(*strength);
      }
      // Puts the pause between the strength and the mode command; without a STRENGTH the mode goes
      // out at once.
      Wait();
    }
    if (mode == "INJECT") {
      SetInjectMode(len);
    } else if (given("CHECK")) {
      // The value of CHECK is not interpreted: any text that is not empty, "0" included, selects
      // this command.
      SetWorkMode();
    } else {
      SetWorkNoCheck();
    }
  } else if (mode == "EJECT") {
    const bool has_speed = gcmd.GetOptional("SPEED").has_value();
    const std::uint32_t speed = has_speed ? TRY(byte("SPEED")) : 0;
    // LENGTH is parsed before the speed is sent, so an error here leaves both commands unsent.
    const std::uint32_t len = TRY(length());
    if (has_speed) {
      SetEjectSpeed(speed);
      Wait();
    }
    SetEjectMode(len);
  } else {
    // Fetches MODE again to show the user's own spelling instead of the upper-cased copy. An
    // unknown mode is answered with a message and the command still succeeds.
    gcmd.RespondInfo("Unknown mode: " + TRY(gcmd.Get("MODE")));
  }
  return common::Ok();
}

// Returns once the request is sent, without waiting for the reply, which reaches the log through
// the handler set up in New.
common::Status DravikFeeder::CmdDumpInfo(gcode::GCodeCommand&) {
  DravikFeederDumpInfo();
  return common::Ok();
}

// Fills only the second slot of the module entry. New then refuses a section whose name has no
// second word, since the feeder's name and id come from it.
void Register() {
  printer::RegisterModule("dravik_feeder",
                          printer::Module{nullptr, output_common::Loader([](const configfile::ConfigWrapper& c) {
                                            return DravikFeeder::New(c);
                                          })});
}

}  // namespace zelto::extras::dravik_feeder
