/*
 * Polls a microcontroller's Ethernet counters once a second and offers them as status values and
 * as a line of statistics. New prepares empty values and waits for the connect event;
 * HandleConnect then checks what the firmware supports and starts the timer through StartPolling.
 * Each Poll replaces the whole status after a complete reply, and GetStatus and Stats read the
 * latest one without querying.
 */
#include "motionhost/internal/extras/ethernet_stats/ethernet_stats.h"

#include <memory>

#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::ethernet_stats {

std::shared_ptr<PrinterEthernetStats> PrinterEthernetStats::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterEthernetStats> s(new PrinterEthernetStats());
  s->printer_ = config.GetPrinter();
  s->reactor_ = s->printer_->GetReactor();
  s->name_ = configfile::SectionLastWord(config.GetName());
  value::Map status;
  // All fields exist from the start with null values, because Poll and Stats use the result of
  // Find without checking it.
  for (const char* field : kFields) status.Set(field, value::Value());
  s->status_ = value::Value(std::move(status));
  std::weak_ptr<PrinterEthernetStats> weak = s;
  s->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) RETURN_IF_ERROR(self->HandleConnect());
    return common::Result<value::Value>(std::in_place);
  });
  return s;
}

PrinterEthernetStats::~PrinterEthernetStats() {
  // The timer exists only if polling was started, so an object that never connected has nothing to
  // remove.
  if (timer_ && reactor_ != nullptr) reactor_->UnregisterTimer(timer_);
}

common::Status PrinterEthernetStats::HandleConnect() {
  auto obj = TRY(bus::LookupPrinterMCU(*printer_, name_));
  auto mcu = std::dynamic_pointer_cast<mcu::MCU>(obj);
  // Neither another kind of controller nor firmware without the command stops the connect: the
  // fields just stay null. A name that can't be looked up does fail it.
  if (!mcu) {
    logging::Debugf("ethernet stats are not supported for MCU '%s'", name_);
    return common::Ok();
  }
  if (!mcu->TryLookupCommand(kStatusCommand)) {
    link_counters::NoteOutdatedFirmware(*mcu, kStatusCommand);
    return common::Ok();
  }
  auto query = TRY(link_counters::LookupQuery(*mcu, kStatusCommand, kStatusReply));
  // Stays empty unless the firmware knows both the command and its reply; Poll tests for that
  // before calling it.
  link_counters::Query sendf;
  if (mcu->TryLookupCommand(kSendfCommand) && mcu->CheckValidResponse(kSendfReply)) {
    sendf = TRY(link_counters::LookupQuery(*mcu, kSendfCommand, kSendfReply));
  }
  StartPolling(std::move(query), std::move(sendf));
  return common::Ok();
}

void PrinterEthernetStats::StartPolling(link_counters::Query query, link_counters::Query sendf) {
  // Both queries must be stored before the timer is registered, since Poll calls the first one
  // unchecked.
  query_ = std::move(query);
  sendf_query_ = std::move(sendf);
  std::weak_ptr<PrinterEthernetStats> weak = weak_from_this();
  timer_ = reactor_->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->Poll(eventtime) : reactor::kNever;
      },
      reactor::kNow);
}

double PrinterEthernetStats::Poll(double /*eventtime*/) {
  auto reply = query_();
  if (reply && sendf_query_) {
    auto drops = sendf_query_();
    if (drops) {
      (*reply)["sendf_drops"] = msgproto::ParamInt(*drops, "drops");
    } else {
      // A failure of the second query discards the first reply as well, so the counters are
      // updated together or not at all.
      reply = common::Fail(drops.error());
    }
  }
  if (!reply) {
    logging::Errorf("ethernet_stats: %s", reply.error().Message());
    // The old values stay in place and the next try comes a second later, counted from the end of
    // the queries and not from the time the timer fired.
    return reactor_->Monotonic() + 1.0;
  }
  const value::Map& old = status_.AsMap();
  value::Map next;
  // The previous value, null on the first reply, goes in with the new reading, so the old status
  // must stay intact until the loop ends.
  for (const char* field : kFields) next.Set(field, link_counters::Extend(*old.Find(field), msgproto::ParamInt(*reply, field)));
  status_ = value::Value(std::move(next));
  return reactor_->Monotonic() + 1.0;
}

value::Value PrinterEthernetStats::GetStatus(double /*eventtime*/) { return status_; }

std::pair<bool, std::string> PrinterEthernetStats::Stats(double /*eventtime*/) {
  const value::Map& st = status_.AsMap();
  // Poll fills all fields at once, so a null in the first one means that no reply has arrived yet.
  if (st.Find(kFields[0])->IsNull()) return {false, ""};
  std::string text = "ethstat_" + name_ + ":";
  for (const char* field : kFields) text += common::Sprintf(" %s=%d", field, st.Find(field)->AsInt());
  return {false, text};
}

void Register() {
  printer::RegisterModule(
      "ethernet_stats",
      printer::Module{nullptr, [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                        return configfile::ObjectPtr(PrinterEthernetStats::New(config));
                      }});
}

}  // namespace zelto::extras::ethernet_stats
