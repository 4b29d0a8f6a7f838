/*
 * Converts backup requests to and from JSON, and writes and reads back the messages that tell how
 * far a failed reset or restore got. Each writer and its reader share the same text constants, so
 * both sides change together. The readers take a message apart by those marks and give nothing
 * when it does not fit, which lets a caller try them on other errors.
 */
#include "server/modules/backup_manager/models/models.h"

#include <algorithm>

namespace varnod::modules::backup_manager {

void to_json(common::Json& j, const BackupRequest& r) {
  j = common::Json{{"settings", r.settings}, {"materials", r.materials}, {"printlists", r.printlists}, {"path", r.path}};
}

void from_json(const common::Json& j, BackupRequest& r) {
  // `v` starts as false, so a key that is absent leaves its part unselected.
  const auto flag = [&](const char* key) {
    bool v = false;
    common::json_detail::ReadMember(j, key, v);
    return v;
  };
  // Both spellings count: {"settings": false, "storage": true} selects the settings.
  r.settings = flag("settings") || flag("storage");
  r.materials = flag("materials") || flag("materialProfiles");
  r.printlists = flag("printlists") || flag("profiles");
  common::json_detail::ReadMember(j, "path", r.path);
}

namespace {

constexpr std::string_view kResetHead = "reset failed (completed: [";
constexpr std::string_view kRestoreHead = "restore ";
constexpr std::string_view kCompletedHead = " (completed: [";
constexpr std::string_view kListEnd = "]): ";

// "[a b]", as the messages print a list of texts.
std::string ListText(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

}  // namespace

// These four groups are the ones resetSelected puts back through the shared storage; a new group
// kept there has to be added here too.
bool PartialReset::RestartRequired() const {
  for (const std::string& group : completed) {
    if (group == "settings" || group == "nozzleAlignment" || group == "cleanerPositions" || group == "systemStates") {
      return true;
    }
  }
  return false;
}

std::string PartialResetMessage(const std::vector<std::string>& completed, std::string_view cause) {
  return std::string(kResetHead) + ListText(completed) + std::string(kListEnd) + std::string(cause);
}

std::optional<PartialReset> ReadPartialReset(std::string_view message) {
  if (!message.starts_with(kResetHead)) return std::nullopt;
  message.remove_prefix(kResetHead.size());
  // The group words hold no blank and no bracket.
  const std::size_t end = message.find(kListEnd);
  if (end == std::string_view::npos) return std::nullopt;
  PartialReset out;
  // Splits at single blanks: "settings nozzleAlignment" gives "settings", then "nozzleAlignment",
  // and the missing blank after the last word empties the list.
  std::string_view list = message.substr(0, end);
  while (!list.empty()) {
    const std::size_t blank = list.find(' ');
    out.completed.emplace_back(list.substr(0, blank));
    list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
  }
  // An empty list, "completed: []", means that nothing was reset, so it is no partial reset.
  if (out.completed.empty()) return std::nullopt;
  out.cause = std::string(message.substr(end + kListEnd.size()));
  return out;
}

bool PartialRestore::Restored(std::string_view kind) const {
  if (failed.empty()) return true;
  for (std::string_view k : kRestoreOrder) {
    // The failed part is tested before `kind`, so asking about the failed part itself gives false.
    // With "printlists" failed, "materials" gives true and "storage" false.
    if (k == failed) return false;
    if (k == kind) return true;
  }
  return false;
}

std::string PartialRestoreMessage(std::string_view failed, const std::vector<std::string>& restored,
                                  std::string_view cause) {
  return std::string(kRestoreHead) + std::string(failed) + std::string(kCompletedHead) + ListText(restored) +
         std::string(kListEnd) + std::string(cause);
}

std::optional<PartialRestore> ReadPartialRestore(std::string_view message) {
  if (message.starts_with(kSyncRestoredHead)) return PartialRestore{"", std::string(message.substr(kSyncRestoredHead.size()))};
  if (!message.starts_with(kRestoreHead)) return std::nullopt;
  message.remove_prefix(kRestoreHead.size());
  for (std::string_view kind : kRestoreOrder) {
    if (!message.starts_with(kind) || !message.substr(kind.size()).starts_with(kCompletedHead)) continue;
    // The file names of the list are the manager's own, ending in ".zip" or ".bak".
    const std::string_view rest = message.substr(kind.size() + kCompletedHead.size());
    // An empty list closes at once, at position 0.
    std::size_t end = rest.starts_with(kListEnd) ? 0 : std::string_view::npos;  // where the list closes
    for (std::string_view close : {std::string_view(".zip]): "), std::string_view(".bak]): ")}) {
      // A path may itself hold "]): ", so the list is closed by a file extension followed by that
      // mark. The 4 steps over ".zip" or ".bak": for "/m/materials-05-03-2024.zip]): disk full"
      // `end` lands on "]): " and the cause is "disk full". The smaller position wins, as the
      // cause may quote such a mark too.
      if (const std::size_t at = rest.find(close); at != std::string_view::npos) end = std::min(end, at + 4);
    }
    if (end == std::string_view::npos) return std::nullopt;
    return PartialRestore{std::string(kind), std::string(rest.substr(end + kListEnd.size()))};
  }
  return std::nullopt;
}

}  // namespace varnod::modules::backup_manager
