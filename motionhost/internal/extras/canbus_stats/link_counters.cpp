#include "motionhost/internal/extras/canbus_stats/link_counters.h"

#include "motionhost/internal/stepper/stepper.h"

namespace zelto::link_counters {

common::Result<Query> LookupQuery(mcu::MCU& mcu, const std::string& command, const std::string& reply) {
  auto query = TRY(mcu.LookupQueryCommand(command, reply));
  return Query([query]() { return query->Send({}); });
}

std::int64_t Extend(const value::Value& previous, std::int64_t v) {
  const std::int64_t prev = previous.IsInt() ? previous.AsInt() : 0;
  const auto delta = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(prev));
  return prev + static_cast<std::int64_t>(delta);
}

void NoteOutdatedFirmware(mcu::MCU& mcu, const std::string& feature) {
  if (stepper::DeprecateMcuCodeFn) stepper::DeprecateMcuCodeFn(mcu, feature);
}

}  // namespace zelto::link_counters
