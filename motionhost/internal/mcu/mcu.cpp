/*
 * Implements the microcontroller object that other modules use to allocate oids, queue
 * configuration, look up commands and convert between print time and clock ticks. Calls on a real
 * MCU are mostly forwarded to its serial link, clock synchronisation and helpers for connection,
 * configuration and statistics; a simulated MCU has none of these, so methods branch on the
 * simulated flag before touching them. AddPrinterObjects starts from the configuration and makes
 * either simulated MCUs or real ones that share the primary's clock. Analog reports take a path of
 * their own, from one serial handler to the receiver registered for the oid.
 */
#include "motionhost/internal/mcu/mcu.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/config_helper.h"
#include "motionhost/internal/mcu/connect_helper.h"
#include "motionhost/internal/mcu/internal.h"
#include "motionhost/internal/mcu/simulated.h"
#include "motionhost/internal/mcu/stats_helper.h"
#include "motionhost/internal/util/util.h"

namespace zelto::mcu {

namespace {

inline constexpr common::ErrorKind kEndpointError{"UDPEndpointError"};

constexpr std::string_view kSpace = " \t\n\r\v\f";

// Returns a view into the caller's text, empty when there is nothing but whitespace; the result is
// valid only as long as that text.
std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Decimal text as a port number, with the integer parser's errors.
common::Result<int> ParsePort(std::string_view text) {
  long long v = 0;
  std::string_view digits = text;
  // from_chars rejects a leading plus, so one sign is removed first and a minus is applied after
  // parsing.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(text.data() + (text.size() - digits.size()), text.data() + text.size(), v);
  // The whole text must be consumed: "80x" stops at the x and is a syntax error.
  if (digits.empty() || ptr != text.data() + text.size() || ec == std::errc::invalid_argument) {
    return common::Fail(common::Errorf(kEndpointError, "strconv.Atoi: parsing %q: invalid syntax", std::string(text)));
  }
  // On overflow from_chars still moves ptr past the digits, so a too long number passes the syntax
  // test and is reported here.
  if (ec == std::errc::result_out_of_range) {
    return common::Fail(common::Errorf(kEndpointError, "strconv.Atoi: parsing %q: value out of range", std::string(text)));
  }
  if (text[0] == '-') v = -v;
  // Port 0 is refused as well, so a successful result lies in 1 to 65535.
  if (v < 1 || v > 65535) return common::Fail(common::Error(kEndpointError, "port out of range"));
  return static_cast<int>(v);
}

// The communication check runs with the periodic statistics of the motion queuing
// object; a host without motion planning has none, so the MCU checks on its own.
constexpr double kOwnTimeoutCheckInterval = 1.;

}  // namespace

common::Result<UdpEndpoint> ParseUDPEndpoint(std::string_view endpoint) {
  std::string_view s = Trim(endpoint);
  if (s.substr(0, 6) == "udp://") s.remove_prefix(6);
  if (s.empty()) return common::Fail(common::Error(kEndpointError, "empty host"));
  UdpEndpoint ep;
  if (s[0] == '[') {
    const auto close = s.find(']');
    // A closing bracket at index 1 means the brackets are empty.
    if (close == std::string_view::npos || close == 1) {
      return common::Fail(common::Error(kEndpointError, "invalid IPv6 host syntax"));
    }
    ep.host = std::string(s.substr(1, close - 1));
    // After the bracket only nothing or a colon with a port may follow.
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return ep;
    if (rest[0] != ':') return common::Fail(common::Error(kEndpointError, "invalid IPv6 host syntax"));
    if (rest.size() == 1) return common::Fail(common::Error(kEndpointError, "missing port"));
    ep.port = TRY(ParsePort(rest.substr(1)));
    return ep;
  }
  const auto colons = std::count(s.begin(), s.end(), ':');
  // Without brackets, several colons leave it unclear where the host ends and the port begins.
  if (colons > 1) return common::Fail(common::Error(kEndpointError, "IPv6 endpoints require [host]:port syntax"));
  if (colons == 1) {
    const auto at = s.find(':');
    // The colon may be neither first nor last, so both the host and the port text are non-empty
    // below.
    if (at == 0 || at == s.size() - 1) return common::Fail(common::Error(kEndpointError, "invalid host:port"));
    ep.host = std::string(s.substr(0, at));
    ep.port = TRY(ParsePort(s.substr(at + 1)));
    return ep;
  }
  ep.host = std::string(s);
  return ep;
}

// Picks a whole second more than 0.5 s and at most 1.5 s ahead, for times from zero up: 10.2 gives
// 11 and 10.6 gives 12.
double QuerySlotBase(double print_time) { return std::trunc(print_time + 1.5); }

// Spreads queries out by 10 ms per oid, so that they don't all fall on the same tick. Oid 5 at 16
// MHz is offset by 800000 ticks. Negative products become 0, as casting them to an unsigned type
// would be undefined.
std::uint64_t QuerySlotOffset(double mcu_freq, int oid) {
  const double ticks = mcu_freq * 0.01 * oid;
  return ticks > 0. ? static_cast<std::uint64_t>(ticks) : 0;
}

// The result is never before earliest and lies strictly after minclock. For clock 100, minclock
// 150 and earliest 120, the maximum is 120, which is not past 150, so the result is 151.
std::uint64_t ClampClock(std::uint64_t clock, std::uint64_t minclock, std::uint64_t earliest) {
  std::uint64_t result = std::max(clock, earliest);
  if (result <= minclock) result = minclock + 1;
  return result;
}

std::map<std::string, msgproto::Value> SimulatedConstants() {
  return {{"CLOCK_FREQ", msgproto::Value(kSimulatedClockFreq)},
          {"PWM_MAX", msgproto::Value(kSimulatedPwmMax)},
          {"ADC_MAX", msgproto::Value(kSimulatedAdcMax)},
          {"MCU", msgproto::Value(std::string(kSimulatedMcuName))},
          {"STEPPER_STEP_BOTH_EDGE", msgproto::Value(static_cast<std::int64_t>(1))}};
}

MCU::MCU(printer::Printer* printer, std::string name, bool is_simulated)
    : simulated(is_simulated), printer_(printer), name_(std::move(name)) {}

MCU::~MCU() {
  // Response handlers run on the receive task and use the members below.
  if (serial_) serial_->Disconnect();
}

std::shared_ptr<MCU> MCU::MakeSimulated(printer::Printer* printer, std::string name) {
  return std::make_shared<MCU>(printer, std::move(name), true);
}

double MCU::McuFreq() const {
  if (simulated) return kSimulatedClockFreq;
  // The frequency reads as 0 until NewMCU has made the configuration helper, which happens after
  // the connection helper is built.
  return config_helper_ ? config_helper_->McuFreq() : 0.;
}

common::Result<pins::PinObjectPtr> MCU::SetupPin(const std::string& pin_type, const pins::PinParams& params) {
  if (simulated) return NewSimulatedPin(*this, pin_type, params);
  return config_helper_->SetupPin(pin_type, params);
}

int MCU::CreateOid() {
  if (simulated) return sim_oid_++;
  return config_helper_->CreateOid();
}

void MCU::RegisterConfigCallback(ConfigCallback callback) {
  if (simulated) {
    // Kept until TakeSimCallbacks collects them; nothing in RegisterConfigCallback runs them.
    sim_callbacks_.push_back(std::move(callback));
    return;
  }
  config_helper_->RegisterConfigCallback(std::move(callback));
}

void MCU::AddConfigCmd(const std::string& cmd, bool is_init, bool on_restart) {
  if (simulated) return;
  config_helper_->AddConfigCmd(cmd, is_init, on_restart);
}

void MCU::RequestMoveQueueSlot() {
  if (simulated) return;
  config_helper_->RequestMoveQueueSlot();
}

std::uint64_t MCU::GetQuerySlot(int oid) const {
  if (simulated) return 0;
  return config_helper_->GetQuerySlot(oid);
}

std::uint64_t MCU::SecondsToClock(double seconds) const {
  if (simulated) {
    const double ticks = kSimulatedClockFreq * seconds;
    // Negative durations become 0 ticks, because the cast from a negative double would be
    // undefined.
    return ticks > 0. ? static_cast<std::uint64_t>(ticks) : 0;
  }
  return config_helper_->SecondsToClock(seconds);
}

common::Result<std::shared_ptr<serialhdl::CommandWrapper>> MCU::LookupCommand(
    std::string_view msgformat, std::shared_ptr<chelper::CommandQueue> cmd_queue) const {
  // The message format isn't checked here, so a simulated lookup succeeds whatever the format
  // says.
  if (simulated) return serialhdl::CommandWrapper::Simulated();
  return serialhdl::CommandWrapper::New(*serial_, msgformat, std::move(cmd_queue));
}

common::Result<std::shared_ptr<serialhdl::CommandQueryWrapper>> MCU::LookupQueryCommand(
    std::string_view msgformat, std::string_view respformat, int oid, std::shared_ptr<chelper::CommandQueue> cmd_queue,
    bool is_async) const {
  if (simulated) return serialhdl::CommandQueryWrapper::Simulated(respformat, oid);
  return serialhdl::CommandQueryWrapper::New(*serial_, msgformat, respformat, oid, std::move(cmd_queue), is_async,
                                             fileoutput);
}

// For optional commands: the lookup error is dropped and a null pointer tells the caller that the
// firmware doesn't offer the command.
std::shared_ptr<serialhdl::CommandWrapper> MCU::TryLookupCommand(std::string_view msgformat) const {
  auto r = LookupCommand(msgformat);
  return r ? *r : nullptr;
}

std::shared_ptr<chelper::CommandQueue> MCU::AllocCommandQueue() const {
  // Simulated MCUs have no queue, so callers must accept a null pointer here and be able to pass
  // it on to the lookups.
  if (simulated) return nullptr;
  return serial_->AllocCommandQueue();
}

std::shared_ptr<serialhdl::AsyncResponseWrapper> MCU::RegisterSerialResponse(serialhdl::ResponseCallback callback,
                                                                             const std::string& msgformat, int oid) {
  if (simulated) return serialhdl::AsyncResponseWrapper::Simulated();
  return serialhdl::AsyncResponseWrapper::New(*serial_, *config_helper_, std::move(callback), msgformat, oid);
}

bool MCU::CheckValidResponse(std::string_view msgformat) const {
  if (simulated) return true;
  return static_cast<bool>(serial_->GetMsgParser().LookupCommand(msgformat));
}

msgproto::Enumerations MCU::GetEnumerations() const {
  if (simulated) return {};
  return serial_->GetMsgParser().GetEnumerations();
}

std::map<std::string, msgproto::Value> MCU::GetConstants() const {
  if (simulated) return SimulatedConstants();
  return serial_->GetMsgParser().GetConstants();
}

double MCU::GetConstantFloat(const std::string& name) const {
  if (simulated) {
    const auto constants = SimulatedConstants();
    auto it = constants.find(name);
    // Only constants stored as double qualify. A text constant such as "MCU" raises the same error
    // as an unknown name.
    if (it == constants.end() || !std::holds_alternative<double>(it->second.v)) {
      common::Raise(errors::NewMCUError("Unknown simulated MCU constant %s", name));
    }
    return std::get<double>(it->second.v);
  }
  auto v = serial_->GetMsgParser().GetConstantFloat(name);
  if (!v) common::Raise(v.error());
  return *v;
}

// Moves a clock that has already passed, or is about to, to at least 5 ms after the MCU's
// estimated current time, and past minclock.
std::uint64_t MCU::ClampLateClock(std::uint64_t clock, std::uint64_t minclock) const {
  const double t = EstimatedPrintTime(printer_->GetReactor()->Monotonic()) + 0.005;
  return ClampClock(clock, minclock, PrintTimeToClock(t));
}

std::uint64_t MCU::PrintTimeToClock(double print_time) const {
  if (simulated) {
    const double ticks = print_time * kSimulatedClockFreq;
    return ticks > 0. ? static_cast<std::uint64_t>(ticks) : 0;
  }
  return clocksync_->PrintTimeToClock(print_time);
}

double MCU::ClockToPrintTime(std::uint64_t clock) const {
  if (simulated) return static_cast<double>(clock) / kSimulatedClockFreq;
  return clocksync_->ClockToPrintTime(clock);
}

double MCU::EstimatedPrintTime(double eventtime) const {
  // Simulated print time is the reactor's own time, so no offset or drift applies.
  if (simulated) return eventtime;
  // With debug file output there is no running clock to estimate from, so the current print time
  // stays at 0.
  if (dummyTime) return 0.;
  return clocksync_->EstimatedPrintTime(eventtime);
}

// Extends a 32-bit clock, which wraps around, to the full 64-bit count. Simulated clocks are taken
// as they are, with no wrap handling.
std::uint64_t MCU::Clock32ToClock64(std::uint32_t clock32) const {
  if (simulated) return clock32;
  return clocksync_->Clock32ToClock64(clock32);
}

std::pair<double, double> MCU::CalibrateClock(double print_time, double eventtime) {
  if (simulated) return {0., kSimulatedClockFreq};
  auto r = clocksync_->CalibrateClock(print_time, eventtime);
  // The communication check rides on the periodic calibration, so whoever calls this regularly
  // also detects a lost MCU. It comes after the calibration, whose result is returned either way
  // unless the check raises.
  conn_helper_->CheckTimeout(eventtime);
  return r;
}

value::Value MCU::GetStatus(double eventtime) {
  if (simulated) {
    value::Map constants;
    for (const auto& [k, v] : SimulatedConstants()) constants.Set(k, detail::ToDynamic(v));
    return value::Value(
        value::Map{{"mcu_version", std::string(kSimulatedMcuName)}, {"mcu_constants", value::Value(std::move(constants))}});
  }
  return stats_helper_->GetStatus(eventtime);
}

std::pair<bool, std::string> MCU::Stats(double eventtime) {
  if (simulated) return {false, ""};
  return stats_helper_->Stats(eventtime);
}

void MCU::EmergencyStop() {
  // Does nothing until the connection helper exists, so a stop during construction is harmless.
  // The false argument skips the command if the MCU is already known to be shut down.
  if (simulated || !conn_helper_) return;
  conn_helper_->Shutdown(false);
}

void MCU::RegisterADC(int oid, std::shared_ptr<AdcReceiver> adc) {
  if (simulated) return;
  {
    std::lock_guard lock(adc_mu_);
    // Stored before the handler below is registered, so the first report already finds its
    // receiver. Registering an oid again replaces the earlier receiver.
    adcs_[oid] = std::move(adc);
  }
  // One serial handler serves all analog inputs and is registered with the first of them. It
  // captures this, which is why the destructor disconnects the serial link before the members go
  // away.
  std::call_once(adc_dispatch_, [this] {
    serial_->RegisterResponse([this](const msgproto::Params& p) { HandleAnalogInState(p); }, "analog_in_state");
  });
}

void MCU::HandleAnalogInState(const msgproto::Params& params) {
  // A report without a usable oid keeps -1 and is dropped, unless a receiver was registered under
  // that number.
  std::int64_t oid = -1;
  if (auto it = params.find("oid"); it != params.end()) msgproto::IntegerValue(it->second, &oid);
  std::shared_ptr<AdcReceiver> adc;
  {
    std::lock_guard lock(adc_mu_);
    auto it = adcs_.find(static_cast<int>(oid));
    if (it == adcs_.end()) return;
    // Copies the shared pointer and then releases the lock, so the receiver stays alive during the
    // call and may itself call RegisterADC without a deadlock.
    adc = it->second;
  }
  // The field "values" marks a report with several samples; other reports take the single-sample
  // handler.
  if (params.contains("values")) {
    adc->HandleAnalogInStateBatch(params);
  } else {
    adc->HandleAnalogInState(params);
  }
}

// Hands over the stored callbacks and leaves the list empty, so a second call doesn't return the
// same ones again.
std::vector<ConfigCallback> MCU::TakeSimCallbacks() { return std::exchange(sim_callbacks_, {}); }

// Builds a real MCU in dependency order: the connection helper makes the serial link, the MCU then
// shares it, and the configuration helper is built on the connection. Any failure returns early
// and releases the half-built MCU, which event handlers registered through Bind tolerate.
common::Result<MCUPtr> NewMCU(const configfile::ConfigWrapper& config, std::shared_ptr<clocksync::ClockSync> clocksync) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::string name = config.GetName();
  // The section "mcu toolhead" becomes the name "toolhead", while the plain "mcu" section keeps
  // its name.
  if (name.size() > 3 && name.starts_with("mcu ")) name = name.substr(4);
  auto mcu = std::make_shared<MCU>(printer, name, false);
  mcu->clocksync_ = std::move(clocksync);
  // The mere presence of the start argument switches to file output; its value isn't looked at
  // here.
  mcu->fileoutput = printer->GetStartArgs().Contains("debugoutput");
  mcu->conn_helper_ = TRY(MCUConnectHelper::New(*mcu, config));
  mcu->serial_ = mcu->conn_helper_->SerialPtr();
  mcu->config_helper_ = TRY(MCUConfigHelper::New(*mcu, *mcu->conn_helper_));
  mcu->stats_helper_ = std::make_unique<MCUStatsHelper>(*mcu);
  (void)TRY(printer->LoadObject(config, "error_mcu"));
  mcu->dummyTime = mcu->fileoutput;

  // File output has no peer whose silence could be noticed, so no check of its own is set up.
  if (!mcu->fileoutput) {
    printer->RegisterEventHandler("zelto:ready", detail::Bind(*mcu, [](MCU& m) {
                                    printer::Printer* p = m.GetPrinter();
                                    // Looked up at the ready event and not during construction,
                                    // when the motion queuing object might not have been loaded
                                    // yet.
                                    if (p->LookupObject("motion_queuing")) return common::Ok();
                                    // The timer holds a weak reference only, so it doesn't prolong
                                    // the MCU's life; once the MCU is gone, it returns kNever and
                                    // isn't scheduled again.
                                    std::weak_ptr<MCU> w = m.weak_from_this();
                                    reactor::Reactor* r = p->GetReactor();
                                    r->RegisterTimer(
                                        [w](double eventtime) {
                                          auto locked = w.lock();
                                          if (!locked) return reactor::kNever;
                                          locked->GetConnHelper()->CheckTimeout(eventtime);
                                          return eventtime + kOwnTimeoutCheckInterval;
                                        },
                                        r->Monotonic() + kOwnTimeoutCheckInterval);
                                    return common::Ok();
                                  }));
  }
  return mcu;
}

namespace {

// A secondary's clock sync refers to the primary's, which must outlive it.
struct SecondaryClock {
  SecondaryClock(reactor::Reactor& r, std::shared_ptr<clocksync::ClockSync> primary)
      : main(std::move(primary)), sync(r, *main) {}
  // Declared before sync on purpose: members are built in this order and destroyed in reverse, so
  // the primary exists for as long as sync refers to it.
  std::shared_ptr<clocksync::ClockSync> main;
  clocksync::SecondarySync sync;
};

}  // namespace

// Creates one MCU object per section, with the primary always first because the secondaries
// synchronise to its clock. An error stops the loop, leaving the objects added so far in the
// printer.
common::Status AddPrinterObjects(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  const value::Value* calc = printer->GetStartArgs().Find("time_calculator");
  std::vector<configfile::ConfigWrapper> sections;
  sections.push_back(config.GetSection("mcu"));
  for (auto& s : config.GetPrefixSections("mcu ")) sections.push_back(std::move(s));

  // In calculator mode every section gets a simulated MCU, and no clock synchronisation or serial
  // link is made.
  if (calc != nullptr && util::Truthy(*calc)) {
    for (const auto& section : sections) {
      MCUPtr mcu = TRY(NewSimulatedMCU(section));
      RETURN_IF_ERROR(printer->AddObject(section.GetName(), mcu));
    }
    return common::Ok();
  }
  // A configuration without any microcontroller section drives no hardware; it runs
  // the host frame alone (the API and G-code test set-ups rely on that).
  if (!config.HasSection("mcu") && sections.size() == 1) return common::Ok();
  reactor::Reactor& r = *printer->GetReactor();
  auto primary = std::make_shared<clocksync::ClockSync>(r);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::shared_ptr<clocksync::ClockSync> sync = primary;
    if (i > 0) {
      auto holder = std::make_shared<SecondaryClock>(r, primary);
      // The aliasing constructor points at the inner sync but shares ownership of the whole
      // holder, so keeping the clock sync also keeps the primary alive.
      sync = std::shared_ptr<clocksync::ClockSync>(holder, &holder->sync);
    }
    MCUPtr mcu = TRY(NewMCU(sections[i], sync));
    RETURN_IF_ERROR(printer->AddObject(sections[i].GetName(), mcu));
  }
  return common::Ok();
}

// Lists the primary first, if there is one, followed by the others in lookup order.
std::vector<MCUPtr> GetMcus(const configfile::Printer& printer) {
  std::vector<MCUPtr> out;
  if (auto m = printer.LookupAs<MCU>("mcu")) out.push_back(m);
  for (const auto& obj : printer.LookupObjects("mcu")) {
    // The lookup by prefix can return the primary again, so it is skipped to keep it from
    // appearing twice.
    if (obj.name == "mcu") continue;
    // Objects under a matching name that aren't MCUs are left out.
    if (auto m = std::dynamic_pointer_cast<MCU>(obj.obj)) out.push_back(m);
  }
  return out;
}

}  // namespace zelto::mcu
