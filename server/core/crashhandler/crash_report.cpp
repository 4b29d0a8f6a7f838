#include "server/core/crashhandler/crash_report.h"

#include <optional>
#include <vector>

#include "common/fileutil.h"
#include "common/json.h"

namespace varnod::crashhandler {

namespace {

inline constexpr common::ErrorKind kNotZeltorPanic{"crash report without motion-host error"};

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Lines(std::string_view report) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= report.size()) {
    auto nl = report.find('\n', start);
    if (nl == std::string_view::npos) nl = report.size();
    lines.push_back(Trim(report.substr(start, nl - start)));
    start = nl + 1;
  }
  return lines;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The length of the JSON object or list at the start of `text`, or 0.
std::size_t FirstValueLength(std::string_view text) {
  if (text.empty() || (text[0] != '{' && text[0] != '[')) return 0;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return 0;
}

std::string ServerAdditionalData(std::string_view report) {
  common::Json data = common::Json::object();
  data["PanicMessage"] = std::string(report);
  data["PanicSummary"] = ServerPanicSummary(report);
  return common::JsonMarshal(data).value_or("{}");
}

}  // namespace

std::string WaitForCrashReport(const std::string& path, common::Clock& clock) {
  return *WaitForCrashReportWhileServerRuns(path, clock, [] { return false; });
}

std::optional<std::string> WaitForCrashReportWhileServerRuns(const std::string& path, common::Clock& clock,
                                                             const std::function<bool()>& server_gone) {
  std::optional<std::string> last;
  common::Clock::TimePoint since{};
  for (;;) {
    // Asked before the file is read: a server found gone has written all it ever will.
    const bool gone = server_gone();
    auto text = common::ReadFileText(path);
    if (!text || text->empty()) {
      if (gone) return std::nullopt;
      last.reset();
    } else if (!last || *text != *last) {
      last = std::move(*text);
      since = clock.Now();
    } else if (const auto quiet = clock.Now() - since;
               quiet > std::chrono::nanoseconds(999'999'999) && (gone || quiet >= kQuietWhileServerRuns)) {
      // The crash output writes a report's head at once and its trace after it, so a
      // file a second quiet while the server runs may still be waiting for its trace.
      // A server that has ended has written all it ever will.
      return *last;
    }
    clock.SleepFor(std::chrono::milliseconds(200));
  }
}

bool WaitForReportReplaced(const std::string& path, const std::string& report, common::Clock& clock,
                           const std::function<bool()>& stop_waiting) {
  for (;;) {
    // A text that still begins with the report is that report followed by more of the
    // same crash: a server still running when its report was taken (after a long quiet)
    // may add another thread's report after it. A new server's start empties the file
    // first.
    if (auto text = common::ReadFileText(path); text && !text->starts_with(report)) return true;
    if (stop_waiting && stop_waiting()) return false;
    clock.SleepFor(std::chrono::milliseconds(200));
  }
}

common::Result<requests::ZeltorError> ParseZeltorPanic(std::string_view text) {
  if (!StartsWith(text, requests::kZeltorErrorPrefix)) {
    return common::Fail(kNotZeltorPanic, "отчёт об аварии не содержит ошибки модуля механики");
  }
  std::string_view rest = text.substr(std::string_view(requests::kZeltorErrorPrefix).size());
  std::size_t len = FirstValueLength(rest);
  return requests::ZeltorError::Parse(len == 0 ? rest : rest.substr(0, len));
}

std::string ServerPanicSummary(std::string_view report) {
  std::optional<std::string> zeltor;
  for (std::string_view line : Lines(report)) {
    if (StartsWith(line, "panic: ")) {
      std::string_view text = line.substr(7);
      if (!StartsWith(text, requests::kZeltorErrorPrefix)) return std::string(text);
      if (!zeltor) zeltor = std::string(text);
    } else if (StartsWith(line, "fatal error: ")) {
      return std::string(line.substr(13));
    }
  }
  return zeltor.value_or("");
}

std::string ZeltorAdditionalData(const requests::ZeltorError& z) {
  if (auto text = z.JsonText()) return *text;
  requests::ZeltorError bare = z;
  bare.Arguments = common::RawJson{};
  if (auto text = bare.JsonText()) return *text;
  return "{}";
}

CrashClass ClassifyCrash(std::string_view report) {
  CrashClass server{3, 1, 0, 0, ServerAdditionalData(report)};
  std::optional<requests::ZeltorError> first;
  for (std::string_view line : Lines(report)) {
    if (!StartsWith(line, "panic: ")) continue;
    auto z = ParseZeltorPanic(line.substr(7));
    if (!z) return server;
    if (!first) first = std::move(*z);
  }
  if (!first) return server;
  const auto id = static_cast<std::uint32_t>(first->ClassifiedError);
  const std::uint32_t number = id <= 63535 ? 2000 + id : 2000;
  return CrashClass{3, number, 0, 0, ZeltorAdditionalData(*first)};
}

std::uint32_t PackEventCode(std::uint32_t level, std::uint32_t number, std::uint32_t origin, std::uint32_t specification) {
  return (level << 30) | ((number << 14) & 0x3FFFFFFFu) | ((origin << 8) & 0x3FFFu) | (specification & 0xFFu);
}

CrashClass UnpackEventCode(std::uint32_t code) {
  return CrashClass{code >> 30, (code >> 14) & 0xFFFFu, (code >> 8) & 0x3Fu, code & 0xFFu, ""};
}

}  // namespace varnod::crashhandler
