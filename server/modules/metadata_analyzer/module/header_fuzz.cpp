// A job's head from any file: every line through the header reader and both preview
// readers, as the analyzer reads them. What they make must always be a record that is
// written as JSON and reads back the same, so no job can make the analyzer's answer or
// its cache fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "server/core/requests/request_error.h"
#include "server/modules/metadata_analyzer/module/header_tags.h"
#include "server/modules/metadata_analyzer/module/previews.h"

using namespace varnod::modules::metadata_analyzer;

namespace {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;  // the streamer never gives a last line without its end
    lines.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

LineSource From(const std::vector<std::string>& lines) {
  return [&lines, i = std::size_t{0}]() mutable -> common::Result<std::string> {
    if (i < lines.size()) return lines[i++];
    return common::Fail(varnod::requests::RequestError{410, "EOF", {}, nullptr}.ToError());
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines = SplitLines(std::string_view(reinterpret_cast<const char*>(data), size));
  GCodeMetadata m;
  for (const std::string& line : lines) {
    if (auto provider = detectSlicerProvider(line)) m.Provider = *provider;
    parseMeridanMetadataLine(line, m);
  }
  const common::Json written = m;
  auto text = common::JsonMarshal(written);
  if (!text) std::abort();
  if (common::JsonParse(*text)->get<GCodeMetadata>() != m) std::abort();

  (void)ReadMeridanPreview(From(lines), [](const std::string&) {});
  if (auto best = ReadSlicerPreview(From(lines)); best && *best && (*best)->Info.Area() <= 0) std::abort();
  return 0;
}
