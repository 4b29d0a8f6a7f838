// The web engine's body readers on any request: the first line of the input is the
// Content-Type header, the rest the body. The body is read as a JSON object under field
// rules of every kind and as a multipart form; a form's file names never name a
// directory, whatever the client sent.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/webengine/engine.h"

namespace {

const std::vector<varnod::webengine::FieldRule>& Rules() {
  using varnod::webengine::JsonType;
  static const std::vector<varnod::webengine::FieldRule> rules = {
      {"name", JsonType::kString, true, std::nullopt, std::nullopt, 64, {}},
      {"mode", JsonType::kString, false, std::nullopt, std::nullopt, std::nullopt, {"fast", "slow"}},
      {"count", JsonType::kInteger, false, 0.0, 100.0, std::nullopt, {}},
      {"ratio", JsonType::kNumber, false, -1.0, 1.0, std::nullopt, {}},
      {"on", JsonType::kBool, false, std::nullopt, std::nullopt, std::nullopt, {}},
      {"items", JsonType::kArray, false, std::nullopt, std::nullopt, 3, {}},
      {"extra", JsonType::kObject, false, std::nullopt, std::nullopt, std::nullopt, {}},
      {"any", JsonType::kAny, false, std::nullopt, std::nullopt, std::nullopt, {}},
  };
  return rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnod::webengine;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view type = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  (void)BindJSONBody(body, Rules());
  (void)BindJSONBody(body);
  if (auto form = ParseMultipartBody(type, body)) {
    for (const MultipartFile& file : form->files) {
      if (file.filename.find_first_of("/\\") != std::string::npos || file.filename == "." ||
          file.filename == "..") {
        std::abort();
      }
      (void)form->File(file.field);
    }
    for (const auto& [field, values] : form->values) (void)form->Value(field);
  }
  return 0;
}
