/*
 * Imports a legacy settings file from the import queue into the settings store during start-up.
 * OnStart reads and parses the file, Import checks each value against the printer's tools and the
 * limits, converts it where needed and saves it, and the outcome is gathered as one event code
 * with a text. The file then leaves its place in the queue, the marker is written and the event is
 * sent last. The list of skipped values is shared by the parser, the checker and OnStart.
 */
#include "server/hooks/startup/migration/migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <source_location>
#include <vector>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/module.h"
#include "server/core/modframe/resolver.h"
#include "server/hooks/startup/migration/logger_client.h"
#include "server/modules/settings/module/tlv_import/settings_tlv.h"

namespace varnod::hooks {

namespace {

namespace fs = std::filesystem;
using modules::settings::tlv_import::Point2D;
using modules::settings::tlv_import::SettingsTlvResult;

// The default argument is evaluated where the function is called, so the log names the caller's
// place instead of this helper.
void LogTitle(const std::string& title, const std::string& error,
              std::source_location where = std::source_location::current()) {
  modframe::LogLine(common::Sprintf("[Migration] %s: %s", title, error), where);
}
void LogTitle(const std::string& title, std::source_location where = std::source_location::current()) {
  modframe::LogLine(common::Sprintf("[Migration] %s", title), where);
}

// The returned string is a copy, so it stays valid when a later call changes the text that
// strerror points to.
std::string ErrnoText(int err) { return std::strerror(err); }

// The nozzle types the slicer knows, by diameter.
std::optional<std::int64_t> NozzleTypeForDiameter(double d) {
  // The type numbers do not rise with the diameter (0.4 is 3 but 0.5 is 2), so they cannot be
  // derived from the position in the table.
  static constexpr std::pair<double, std::int64_t> kTable[] = {
      {0.15, 0}, {0.3, 1}, {0.4, 3}, {0.5, 2}, {0.8, 4}};
  for (const auto& [diameter, type] : kTable) {
    // The tolerance lets a value through that was once held in single precision: 0.4 comes back as
    // about 0.400000006 and still gives type 3, while 0.41 gives none.
    if (std::fabs(d - diameter) < 0.0001) return type;
  }
  return std::nullopt;
}

// The keys merely choose the tools; the values come from the store. A tool whose value was skipped
// therefore shows what was stored before.
std::map<int, Point2D> readXYOffsets(const storage::Storage& store, const std::map<int, Point2D>& keys) {
  std::map<int, Point2D> out;
  for (const auto& [n, _] : keys) {
    auto [x, y] = store.GetXYOffset(n);
    out[n] = {x, y};
  }
  return out;
}

// Works like readXYOffsets, for the cleaners.
std::map<int, Point2D> readCleanerOffsets(const storage::Storage& store, const std::map<int, Point2D>& keys) {
  std::map<int, Point2D> out;
  for (const auto& [c, _] : keys) {
    auto [x, y] = store.GetCleanerXYOffset(c);
    out[c] = {x, y};
  }
  return out;
}

// Printed as the slicer names them (the diameter text).
std::map<int, std::string> readNozzleTypes(storage::Storage& store, const std::map<int, double>& keys) {
  std::map<int, std::string> out;
  for (const auto& [n, _] : keys) {
    // A tool without a stored type is left out of the map instead of being shown with a default.
    if (auto t = store.GetMeridanNozzleType(n)) out[n] = std::string(t->ToString());
  }
  return out;
}

// What a real printer can hold: wider than any calibration a legacy printer made, far
// narrower than what a damaged or foreign file holds. Playback adds these offsets to
// every move, so a value outside them would put the nozzle in the bed or in the air.
constexpr double kMaxZOffsetMm = 10;
// Applied to the difference from the default offset for nozzles, but to the file's value itself
// for cleaners.
constexpr double kMaxXYOffsetMm = 25;

// The values of the file the printer can take; the rest is named in `skipped`.
class Checker {
 public:
  // Keeps a reference to the caller's list, which must outlive the checker.
  Checker(std::size_t tools, std::vector<std::string>& skipped) : tools_(tools), skipped_(skipped) {}

  // Tool numbers start at zero: with two tools 0 and 1 pass, while 2 and -1 are skipped.
  bool Tool(int n, const char* what) {
    if (n >= 0 && static_cast<std::size_t>(n) < tools_) return true;
    return Skip(common::Sprintf("%s of tool %d (the printer has %d tools)", what, n, tools_));
  }
  bool Value(double v, double limit, const std::string& what) {
    // Tested first to give the right reason: a NaN would also fail the comparison below, but would
    // be reported as outside the limits.
    if (!std::isfinite(v)) return Skip(common::Sprintf("%s %v (not a number)", what, v));
    // The limit itself is still accepted: with 10 mm, -10 passes and 10.01 does not.
    if (std::fabs(v) <= limit) return true;
    return Skip(common::Sprintf("%s %g (outside ±%g mm)", what, v, limit));
  }

 private:
  // Returns false so that a check can log, record and refuse in one statement. The text is logged
  // before it is moved into the list, since it must not be used afterwards.
  bool Skip(std::string text) {
    modframe::LogLine(common::Sprintf("[Migration] value skipped: %s", text));
    skipped_.push_back(std::move(text));
    return false;
  }
  std::size_t tools_;
  std::vector<std::string>& skipped_;
};

// Counts what the file held. It becomes the event's text just when nothing failed and nothing was
// skipped, and then it also tells what was stored.
std::string Summary(const SettingsTlvResult& parsed) {
  return common::Sprintf("ZOffset=%.3f, XY tools=%d, Z tools=%d, Cleaners=%d, NozzleDiameters=%d", parsed.ZOffset,
                         parsed.XYOffsets.size(), parsed.ToolZOffsets.size(), parsed.CleanerXYOffsets.size(),
                         parsed.NozzleDiameters.size());
}

// Stores what the printer can take; gives the number of values stored.
int Import(const env::Environment& env, storage::Storage& store, const SettingsTlvResult& parsed,
           std::string& error_text, std::vector<std::string>& skipped) {
  // A refused save does not end the import: the remaining values are still tried, and error_text
  // keeps the last refusal.
  int taken = 0;
  modframe::LogLine(common::Sprintf(
      "[Migration] parsed settings: z_offset=%.6f nozzle_diameters=%v xy_offsets=%v tool_z_offsets=%v "
      "cleaner_xy_offsets=%v",
      parsed.ZOffset, parsed.NozzleDiameters, parsed.XYOffsets, parsed.ToolZOffsets, parsed.CleanerXYOffsets));
  // The printer model must be in the environment by now; with an empty tool list every value that
  // belongs to a tool is skipped.
  Checker check(env.Printer.GetAllTools().size(), skipped);

  // A file without the offset must not be taken for one with offset 0, which would overwrite the
  // stored value.
  if (!parsed.HasZOffset) {
    modframe::LogLine("[Migration] the file holds no z_offset, the stored one is kept");
  } else if (check.Value(parsed.ZOffset, kMaxZOffsetMm, "z_offset")) {
    if (auto st = store.SaveZOffset(parsed.ZOffset); !st) {
      error_text = common::Sprintf("не удалось сохранить z_offset: %s", st.error().Message());
      modframe::LogLine(common::Sprintf("[Migration] failed to save z_offset: %s", st.error().Message()));
    } else {
      ++taken;
    }
  }
  for (const auto& [n, p] : parsed.XYOffsets) {
    if (!check.Tool(n, "XY alignment")) continue;
    // With a default X of 30, a file value of -30.2 gives 30.2 - 30 = 0.2 to store.
    const auto [bx, by] = baseOffsetForTool(env, n);
    // The legacy file keeps the alignment with the opposite sign and including the
    // tool's default offset; the store keeps the difference from that default.
    const double dx = -p.X - bx;
    const double dy = -p.Y - by;
    // Both axes are checked before the save, so a pair is stored whole or not at all. The limit
    // applies to the difference, so a tool whose default offset is large is not refused for that.
    if (!check.Value(dx, kMaxXYOffsetMm, common::Sprintf("X alignment of tool %d", n)) ||
        !check.Value(dy, kMaxXYOffsetMm, common::Sprintf("Y alignment of tool %d", n))) {
      continue;
    }
    if (auto st = store.SaveXYOffset(n, dx, dy); !st) {
      error_text = common::Sprintf("не удалось сохранить XY offset сопла %d: %s", n, st.error().Message());
      modframe::LogLine(common::Sprintf(
          "[Migration] failed to save nozzle XY alignment: nozzle=%d base=(%.6f, %.6f) delta=(%.6f, %.6f) error=%s", n,
          bx, by, dx, dy, st.error().Message()));
    } else {
      ++taken;
      modframe::LogLine(
          common::Sprintf("[Migration] saved nozzle XY alignment: nozzle=%d base=(%.6f, %.6f) delta=(%.6f, %.6f)", n,
                          bx, by, dx, dy));
    }
  }
  for (const auto& [n, z] : parsed.ToolZOffsets) {
    // The tool is checked first and the test stops there, so a value for a missing tool is
    // recorded once.
    if (!check.Tool(n, "Z offset") || !check.Value(z, kMaxZOffsetMm, common::Sprintf("Z offset of tool %d", n))) {
      continue;
    }
    if (auto st = store.SaveToolZOffset(n, z); !st) {
      error_text = common::Sprintf("не удалось сохранить Z offset сопла %d: %s", n, st.error().Message());
      modframe::LogLine(common::Sprintf("[Migration] failed to save nozzle Z offset: nozzle=%d value=%.6f error=%s", n,
                                        z, st.error().Message()));
    } else {
      ++taken;
    }
  }
  for (const auto& [c, p] : parsed.CleanerXYOffsets) {
    // Cleaner offsets are saved as the file gives them, with neither the sign change nor the base
    // offset used for the nozzles.
    if (!check.Tool(c, "cleaner offset") ||
        !check.Value(p.X, kMaxXYOffsetMm, common::Sprintf("cleaner X offset of tool %d", c)) ||
        !check.Value(p.Y, kMaxXYOffsetMm, common::Sprintf("cleaner Y offset of tool %d", c))) {
      continue;
    }
    if (auto st = store.SaveCleanerXYOffset(c, p.X, p.Y); !st) {
      error_text = common::Sprintf("не удалось сохранить XY offset очистителя %d: %s", c, st.error().Message());
      modframe::LogLine(
          common::Sprintf("[Migration] failed to save cleaner XY alignment: cleaner=%d value=(%.6f, %.6f) error=%s", c,
                          p.X, p.Y, st.error().Message()));
    } else {
      ++taken;
    }
  }
  for (const auto& [n, d] : parsed.NozzleDiameters) {
    if (!check.Tool(n, "nozzle diameter")) continue;
    const auto type = NozzleTypeForDiameter(d);
    if (!type) {
      modframe::LogLine(common::Sprintf(
          "[Migration] nozzle diameter not in meridan enum, skipped: nozzle=%d diameter=%.6f", n, d));
      // Added to the list directly, because the line above has already logged it; going through
      // the checker would log it twice.
      skipped.push_back(common::Sprintf("nozzle diameter %.6f of tool %d (no such nozzle type)", d, n));
      continue;
    }
    if (auto st = store.SetMeridanNozzleType(n, storage::MeridanNozzleType{*type}); !st) {
      error_text = common::Sprintf("не удалось сохранить диаметр сопла %d: %s", n, st.error().Message());
      modframe::LogLine(
          common::Sprintf("[Migration] failed to save nozzle diameter: nozzle=%d diameter=%.6f type=%d error=%s", n, d,
                          *type, st.error().Message()));
    } else {
      ++taken;
      modframe::LogLine(
          common::Sprintf("[Migration] applied nozzle diameter: nozzle=%d diameter=%.6f type=%d", n, d, *type));
    }
  }

  // Read back from the store after the saves, so the log shows what is in force now and not what
  // the file asked for.
  std::map<int, double> tool_z;
  for (const auto& [n, _] : parsed.ToolZOffsets) tool_z[n] = store.GetToolZOffset(n);
  modframe::LogLine(common::Sprintf(
      "[Migration] applied settings readback: z_offset=%.6f xy_offsets=%v tool_z_offsets=%v cleaner_xy_offsets=%v "
      "meridan_nozzle=%v",
      store.GetZOffset(), readXYOffsets(store, parsed.XYOffsets), tool_z,
      readCleanerOffsets(store, parsed.CleanerXYOffsets), readNozzleTypes(store, parsed.NozzleDiameters)));
  modframe::LogLine(common::Sprintf("[Migration] Настройки импортированы: %s", Summary(parsed)));
  return taken;
}

}  // namespace

std::pair<double, double> baseOffsetForTool(const env::Environment& env, int tool) {
  const auto tools = env.Printer.GetAllTools();
  // Import has already checked the tool against the same list; for other callers a number outside
  // it gives a zero base instead of an access past the end.
  if (tool < 0 || static_cast<std::size_t>(tool) >= tools.size()) {
    modframe::LogLine(common::Sprintf(
        "[Migration] printer not constructed yet (tools=%d), base offset for tool %d is zero", tools.size(), tool));
    return {0, 0};
  }
  const auto offset = tools[static_cast<std::size_t>(tool)]->GetDefaultOffset();
  return {offset.X, offset.Y};
}

// Problems go to the log and, where a file was found, to the event; the returned status is success
// on each path, because an error here would stop the hooks after this one.
common::Status Migration::OnStart(env::Environment& env) {
  auto add_event = opts_.add_event;
  if (!add_event) {
    modframe::EnsureResolverStarter();
    const NamedLoggerApiClient client(modframe::ResolveModule(modframe::kLoggerName), kMigrationEventSource);
    // The client is captured by value, since it goes out of scope before the function is called at
    // the end.
    add_event = [client](std::uint32_t code, const std::string& text) { return client.AddEvent(code, text); };
  }
  storage::Storage& store = opts_.store != nullptr ? *opts_.store : storage::SharedStorage();

  const std::string queue = env.Storage.PersistantPath + kImportQueueDir;
  {
    // Without the directory there is nothing to import and no place for the marker, so the hook
    // ends here with neither marker nor event.
    auto made = common::CreateDirectoriesDurably(queue);
    if (!made) {
      LogTitle("Не удалось создать import-queue", made.error().Message());
      return common::Ok();
    }
    // The mode is set afterwards by chmod because, unlike a mode given at creation, it is not
    // reduced by the process's umask.
    const bool created = *made;
    // Other importers share the queue: an existing directory keeps its permissions.
    if (created) ::chmod(queue.c_str(), 0755);
  }
  const std::string legacy = queue + "/" + kLegacySettingsFile;
  const std::string marker = queue + "/" + kImportedMarkerFile;

  std::error_code exists_ec;
  // With the error code argument a failed lookup counts as no file instead of throwing. A missing
  // file is the ordinary start: the marker is still written, but no event is sent.
  const bool existed = fs::is_regular_file(legacy, exists_ec) && !exists_ec;
  // The outcome event: the code of the step that failed, with its reason as the data the
  // code's texts show; warning 9 only for a store that refused a value.
  std::optional<std::pair<std::uint32_t, std::string>> failure;
  std::string error_text;
  std::vector<std::string> skipped;
  std::string summary;
  if (existed) {
    // Set just for content the parser refuses; a file that could not be read is not renamed but
    // goes straight to the removal below.
    bool parse_failed = false;
    auto content = common::ReadFileText(legacy);
    if (!content) {
      LogTitle("Не удалось прочитать settings_tlv.bin", content.error().Message());
      // Level 1 and number 2 give 1 << 30 | 2 << 14 = 1073774592.
      failure = {EventCode(1, 2), content.error().Message()};
    } else {
      modframe::LogLine(
          common::Sprintf("[Migration] settings_tlv.bin loaded: path=%q bytes=%d", legacy, content->size()));
      auto parsed = modules::settings::tlv_import::ParseSettingsTlvContent(*content);
      if (!parsed) {
        parse_failed = true;
        LogTitle("Не удалось разобрать settings_tlv.bin", parsed.error().Message());
        failure = {EventCode(1, 3), parsed.error().Message()};
      } else {
        // What the file does not tell apart, then what the printer cannot take.
        skipped = parsed->Skipped;
        // Import appends to the list, so the parser's entries stay in front.
        const int taken = Import(env, store, *parsed, error_text, skipped);
        summary = Summary(*parsed);
        std::string skipped_text = "Skipped: ";
        for (std::size_t i = 0; i < skipped.size(); ++i) skipped_text += (i == 0 ? "" : "; ") + skipped[i];
        // The order ranks the outcomes: a refused save outweighs everything, and then an empty
        // file is told apart from one whose values were skipped. Three values stored and one
        // skipped is an import in part; none stored and one skipped is a failed one.
        if (!error_text.empty()) {
          failure = {kImportFailedEvent, "Импорт настроек не выполнен: " + error_text};
        } else if (taken == 0 && skipped.empty()) {
          failure = {kNothingToImportEvent, ""};
        } else if (!skipped.empty()) {
          failure = {taken == 0 ? kImportFailedEvent : kImportedInPartEvent, skipped_text};
        }
      }
    }

    // A file the parser refuses is kept under a new name, so that it can still be
    // examined or imported by hand; it leaves the queue either way, so it is tried once.
    bool kept = false;
    if (parse_failed) {
      const std::string kept_name = storage::KeptFileName(legacy);
      if (::rename(legacy.c_str(), kept_name.c_str()) == 0) {
        kept = true;
        modframe::LogLine(common::Sprintf("[Migration] settings_tlv.bin kept as %q", kept_name));
      } else {
        LogTitle("Не удалось сохранить settings_tlv.bin под новым именем", ErrnoText(errno));
      }
    }
    // After a successful rename nothing is left at the old path. After a failed one the file is
    // removed all the same, since a file left here would be tried again at the next start.
    if (!kept && ::unlink(legacy.c_str()) != 0) {
      // Taken before anything is logged, because a later call may change errno.
      const std::string why = ErrnoText(errno);
      LogTitle("Не удалось удалить settings_tlv.bin после импорта", why);
      // An earlier failure says more about the import and is kept. Without this line an import
      // that worked but left its file behind would be reported as a plain success.
      if (!failure) failure = {EventCode(1, 5), why};
    }
  }

  // Reached with or without a file and whatever the import gave. A symbolic link in the marker's
  // place makes the open fail instead of emptying the link's target. The mode here counts just for
  // a new file, hence the separate change of mode below.
  const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    LogTitle("Не удалось создать imported_settings_ok", ErrnoText(errno));
  } else {
    ::fchmod(fd, 0644);  // an older marker may have been left writable for everyone
    ::close(fd);
    LogTitle("imported_settings_ok создан");
  }

  if (existed) {
    // With no failure recorded the event is level 0, number 4, which is 4 << 14 = 65536, with the
    // summary as its text.
    const auto [code, text] = failure.value_or(std::pair{EventCode(0, 4), summary});
    // Sent last, so it covers the removal of the file too. If sending fails the log line is all
    // that remains, as the event is not kept for a later start.
    if (auto st = add_event(code, text); !st) {
      modframe::LogLine(common::Sprintf("[Migration] failed to write import result: %s", st.error().Message()));
    }
  }
  return common::Ok();
}

}  // namespace varnod::hooks
