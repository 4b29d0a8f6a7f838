// Opens the settings store; every later hook and every module may use it afterwards.
//
// Damaged stored data costs that data, never the printer's start: whatever the store's
// opening had to mend (a damaged file set aside, values that no longer decode, a legacy
// file that could not be imported) is logged and told in an event, and a file that
// cannot be opened at all leaves the store running in memory on its defaults, with an
// error event, until the next start. A start that found the file sound keeps the
// store's own copy of it, for a later start that finds it damaged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/error.h"
#include "server/core/storage/storage.h"
#include "server/hooks/startup/hook/hook.h"

namespace varnod::hooks {

// The events of the store's opening (level in bits 30-31, number in bits 14-29).
inline constexpr std::uint32_t kStoreRestoredEvent = 2u << 30 | 121u << 14;   // damaged, a copy taken
inline constexpr std::uint32_t kStoreResetEvent = 2u << 30 | 122u << 14;      // damaged, no sound copy
inline constexpr std::uint32_t kStoreUnusableEvent = 2u << 30 | 123u << 14;   // cannot be opened
inline constexpr std::uint32_t kStoreKeysDroppedEvent = 1u << 30 | 124u << 14;
inline constexpr std::uint32_t kLegacyRefusedEvent = 1u << 30 | 125u << 14;
inline constexpr std::uint32_t kLegacyPartialEvent = 1u << 30 | 126u << 14;

struct StorageInitializationOptions {
  // Sends one event (code, additional data). The default finds the event-log module
  // through the resolver and sends it there under the settings store's source.
  std::function<common::Status(std::uint32_t code, const std::string& data)> add_event;
};

class StorageInitialization : public IDravStartupHook {
 public:
  StorageInitialization() = default;
  explicit StorageInitialization(StorageInitializationOptions options) : opts_(std::move(options)) {}

  const char* Name() const override { return "storage"; }
  // Always succeeds.
  common::Status OnStart(env::Environment& env) override;

 private:
  StorageInitializationOptions opts_;
};

// The events that tell what an opening mended, each as (code, additional data: a JSON
// object of texts that the event's texts show).
std::vector<std::pair<std::uint32_t, std::string>> OpenReportEvents(const storage::OpenReport& report);

}  // namespace varnod::hooks
