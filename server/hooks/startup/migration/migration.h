// The legacy settings migration: imports the calibration values of the earlier
// firmware's binary settings file when one waits in the import queue of the persistent
// path, records the outcome as one event, and leaves the marker file
// "imported_settings_ok". It never fails the start: every problem is logged and, when
// the file existed, reported in the event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/storage/storage.h"
#include "server/hooks/startup/hook/hook.h"

namespace varnod::hooks {

inline constexpr char kImportQueueDir[] = "/import-queue";
inline constexpr char kLegacySettingsFile[] = "settings_tlv.bin";
inline constexpr char kImportedMarkerFile[] = "imported_settings_ok";
inline constexpr std::uint8_t kMigrationEventSource = 77;

// The outcomes of an import of a file that parsed (level in bits 30-31, number in bits
// 14-29): nothing taken for a reason (a value the store refused, or every value skipped),
// some values taken and others skipped, and a file that holds nothing to take.
inline constexpr std::uint32_t kImportFailedEvent = 1u << 30 | 9u << 14;
inline constexpr std::uint32_t kImportedInPartEvent = 1u << 30 | 10u << 14;
inline constexpr std::uint32_t kNothingToImportEvent = 1u << 30 | 11u << 14;

struct MigrationOptions {
  // The store the values go to; null means the shared store.
  storage::Storage* store = nullptr;
  // Sends the outcome event (code, text). The default finds the event-log module
  // through the resolver and sends it there.
  std::function<common::Status(std::uint32_t code, const std::string& text)> add_event;
};

class Migration : public IDravStartupHook {
 public:
  Migration() = default;
  explicit Migration(MigrationOptions options) : opts_(std::move(options)) {}

  const char* Name() const override { return "migration"; }
  // Always succeeds.
  common::Status OnStart(env::Environment& env) override;

 private:
  MigrationOptions opts_;
};

// The default offset of global tool `tool` of the model, or (0, 0) with a log line when
// the model has no such tool.
std::pair<double, double> baseOffsetForTool(const env::Environment& env, int tool);

}  // namespace varnod::hooks
