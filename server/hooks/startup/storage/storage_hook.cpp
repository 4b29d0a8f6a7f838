/*
 * Opens the settings store when the server starts and turns the opening's report into events for
 * the event log. OnStart runs the sequence: it picks the event sender, initializes the store, then
 * either reports that the store is unusable or passes the report to OpenReportEvents and sends
 * what comes back. The start copy comes last, and only after a start without damage. Failures on
 * the way are logged or sent as events, and OnStart returns Ok on both of its paths.
 */
#include "server/hooks/startup/storage/storage_hook.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "common/format.h"
#include "common/json.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/logger/api_client/logger_api_client.h"

namespace varnod::hooks {

namespace {

// The separator goes in once `out` holds text, so {"a", "b"} gives "a, b" and an empty list gives
// "".
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// When a copy was made, in local time as the screen shows times.
std::string CopyTime(const std::string& path) {
  struct stat st {};
  // A copy that can no longer be examined is shown by its file name, so the event still has a text
  // in that place.
  if (::stat(path.c_str(), &st) != 0) return FileName(path);
  std::tm local{};
  ::localtime_r(&st.st_mtime, &local);
  // The format gives 16 characters for a four-digit year, such as "2025-01-01 00:00", plus the
  // terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::string Data(std::initializer_list<std::pair<const char*, std::string>> members) {
  common::Json data = common::Json::object();
  for (const auto& [key, value] : members) data[key] = value;
  return data.dump();
}

}  // namespace

// The order is fixed: damage first, then dropped keys, then the legacy file. A report with nothing
// mended gives an empty list.
std::vector<std::pair<std::uint32_t, std::string>> OpenReportEvents(const storage::OpenReport& report) {
  std::vector<std::pair<std::uint32_t, std::string>> events;
  if (report.damage) {
    const std::string kept = FileName(report.damaged_kept_as);
    // An empty `restored_from` means that no copy was taken, so damage gives either the reset or
    // the restored event, not both.
    if (report.restored_from.empty()) {
      events.emplace_back(kStoreResetEvent, Data({{"file", kept}, {"error", *report.damage}}));
    } else {
      events.emplace_back(kStoreRestoredEvent, Data({{"file", kept},
                                                     {"copy_time", CopyTime(report.restored_from)},
                                                     {"error", *report.damage}}));
    }
  }
  if (!report.dropped_keys.empty()) {
    events.emplace_back(kStoreKeysDroppedEvent, Data({{"keys", Joined(report.dropped_keys)}}));
  }
  if (report.legacy_refused) {
    // Without a kept-as path the event names the legacy file by its usual name, so the text never
    // shows an empty file.
    const std::string kept = report.legacy_kept_as.empty() ? std::string(storage::kLegacyFileName)
                                                           : FileName(report.legacy_kept_as);
    events.emplace_back(kLegacyRefusedEvent, Data({{"file", kept}, {"error", *report.legacy_refused}}));
  }
  if (!report.legacy_skipped.empty()) {
    const std::string kept = report.legacy_kept_as.empty() ? std::string(storage::kLegacyFileName)
                                                           : FileName(report.legacy_kept_as);
    events.emplace_back(kLegacyPartialEvent, Data({{"file", kept}, {"skipped", Joined(report.legacy_skipped)}}));
  }
  return events;
}

common::Status StorageInitialization::OnStart(env::Environment& env) {
  auto add_event = opts_.add_event;
  if (!add_event) {
    // The client is made for each event, at the moment of sending, so nothing is looked up when
    // there is nothing to tell.
    add_event = [](std::uint32_t code, const std::string& data) {
      return modules::logger::CreateNamedLoggerApiClient(modules::logger::kSourceStorage).AddEvent(code, data);
    };
  }
  // An event that cannot be recorded is only logged; the remaining events are still sent and the
  // start goes on.
  auto send = [&](std::uint32_t code, const std::string& data) {
    if (auto st = add_event(code, data); !st) {
      SERVER_LOGF("[storage] unable to record the event %d: %v", code, st.error());
    }
  };

  const env::StorageEnv paths = env.Storage;
  storage::OpenReport report;
  auto store = storage::Initialize(paths.PersistantPath, &report);
  if (!store) {
    // The printer starts all the same, on the defaults in memory; the file is left as it
    // is for the next start.
    SERVER_LOGF("[storage] the settings store runs in memory until the next start: %v", store.error());
    send(kStoreUnusableEvent, Data({{"error", store.error().Message()}}));
    return common::Ok();
  }
  for (const auto& [code, data] : OpenReportEvents(report)) send(code, data);
  // After damage the existing copy is left alone. Dropped keys or legacy trouble do not prevent a
  // new one, since only `damage` is tested.
  if (!report.damage) {
    if (auto kept = store->get().KeepStartCopy(); !kept) {
      SERVER_LOGF("[storage] unable to keep the start copy of the settings: %v", kept.error());
    }
  }
  return common::Ok();
}

}  // namespace varnod::hooks
