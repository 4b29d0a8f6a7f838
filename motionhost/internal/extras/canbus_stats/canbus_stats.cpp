#include "motionhost/internal/extras/canbus_stats/canbus_stats.h"

#include <memory>

#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::canbus_stats {
namespace {

const char* const kCounters[] = {"rx_error", "tx_error", "tx_retries"};

common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

// A decoded parameter as a status value: an enumerated name stays text.
value::Value ToStatusValue(const msgproto::Value& v) {
  if (v.IsText()) return value::Value(v.Text());
  std::int64_t n = 0;
  if (msgproto::IntegerValue(v, &n)) return value::Value(n);
  if (v.IsNull()) return value::Value();
  return value::Value(msgproto::RenderPlain(v));
}

}  // namespace

std::shared_ptr<PrinterCANBusStats> PrinterCANBusStats::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterCANBusStats> s(new PrinterCANBusStats());
  s->printer_ = config.GetPrinter();
  s->reactor_ = s->printer_->GetReactor();
  s->name_ = configfile::SectionLastWord(config.GetName());
  s->status_ = value::Map{{"rx_error", value::Value()}, {"tx_error", value::Value()}, {"tx_retries", value::Value()},
                          {"bus_state", value::Value()}};
  std::weak_ptr<PrinterCANBusStats> weak = s;
  s->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) self->HandleConnect();
    return Done();
  });
  s->printer_->RegisterEventHandler("zelto:shutdown", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) self->HandleShutdown();
    return Done();
  });
  return s;
}

PrinterCANBusStats::~PrinterCANBusStats() {
  if (timer_ && reactor_ != nullptr) reactor_->UnregisterTimer(timer_);
}

void PrinterCANBusStats::HandleConnect() {
  if (connected_) return;
  connected_ = true;
  auto obj = bus::LookupPrinterMCU(*printer_, name_);
  if (!obj) {
    logging::Errorf("canbus_stats: %s", obj.error().Message());
    return;
  }
  auto mcu = std::dynamic_pointer_cast<mcu::MCU>(*obj);
  if (!mcu) {
    logging::Errorf("canbus_stats: MCU object has wrong type");
    return;
  }
  if (!mcu->TryLookupCommand(kStatusCommand)) {
    link_counters::NoteOutdatedFirmware(*mcu, kStatusCommand);
    return;
  }
  auto query = link_counters::LookupQuery(*mcu, kStatusCommand, kStatusReply);
  if (!query) {
    logging::Errorf("canbus_stats: %s", query.error().Message());
    return;
  }
  if (mcu->CheckValidResponse(kDiscardMessage)) {
    const std::string name = name_;
    discard_handler_ = mcu->RegisterSerialResponse(
        [name](const msgproto::Params& params) {
          if (msgproto::ParamInt(params, "discard") != 0) {
            logging::Warningf("USB CANBUS bridge '%s' is discarding!", name);
          } else {
            logging::Warningf("USB CANBUS bridge '%s' is no longer discarding.", name);
          }
        },
        kDiscardMessage);
  }
  StartPolling(std::move(*query));
}

void PrinterCANBusStats::StartPolling(link_counters::Query query) {
  query_ = std::move(query);
  std::weak_ptr<PrinterCANBusStats> weak = weak_from_this();
  timer_ = reactor_->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->Poll(eventtime) : reactor::kNever;
      },
      reactor::kNow);
}

double PrinterCANBusStats::Poll(double /*eventtime*/) {
  auto reply = query_();
  if (!reply) {
    logging::Errorf("canbus_stats: %s", reply.error().Message());
    return reactor_->Monotonic() + 1.0;
  }
  const value::Map& old = status_.AsMap();
  value::Map next;
  for (const char* key : kCounters) {
    next.Set(key, link_counters::Extend(*old.Find(key), msgproto::ParamInt(*reply, key)));
  }
  auto state = reply->find("canbus_bus_state");
  next.Set("bus_state", state == reply->end() ? value::Value() : ToStatusValue(state->second));
  status_ = value::Value(std::move(next));
  return reactor_->Monotonic() + 1.0;
}

void PrinterCANBusStats::HandleShutdown() {
  const value::Map& old = status_.AsMap();
  if (old.Find("bus_state")->IsNull()) return;
  value::Map next = old;
  next.Set("bus_state", "unknown");
  status_ = value::Value(std::move(next));
}

value::Value PrinterCANBusStats::GetStatus(double /*eventtime*/) { return status_; }

std::pair<bool, std::string> PrinterCANBusStats::Stats(double /*eventtime*/) {
  const value::Map& st = status_.AsMap();
  if (st.Find("rx_error")->IsNull()) return {false, ""};
  return {false, common::Sprintf("canstat_%s: bus_state=%v rx_error=%d tx_error=%d tx_retries=%d", name_,
                                 value::ToFmtArg(*st.Find("bus_state")), st.Find("rx_error")->AsInt(),
                                 st.Find("tx_error")->AsInt(), st.Find("tx_retries")->AsInt())};
}

void Register() {
  printer::RegisterModule(
      "canbus_stats",
      printer::Module{nullptr, [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                        return configfile::ObjectPtr(PrinterCANBusStats::New(config));
                      }});
}

}  // namespace zelto::extras::canbus_stats
