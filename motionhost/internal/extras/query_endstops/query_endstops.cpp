#include "motionhost/internal/extras/query_endstops/query_endstops.h"

#include "motionhost/internal/printer/printer.h"

namespace zelto::query_endstops {

common::Status QueryEndstops::RegisterEndstop(pins::PinObjectPtr endstop, const std::string& name) {
  endstops_.push_back(Entry{std::move(endstop), name});
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper&) {
  return std::make_shared<QueryEndstops>();
}

void Register() { printer::RegisterModule("query_endstops", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::query_endstops
