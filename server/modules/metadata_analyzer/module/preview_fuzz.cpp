// Any bytes as a job's preview picture: decoded as the analyzer decodes every preview,
// and embedded in a maker's job header, the form that reaches the decoder from a job.
// A picture that is taken is one of the four formats with pixels within the preview
// limit, and the job's reader takes exactly the pictures the decoder takes, unchanged.
// The fuzzer's memory limit is what catches a picture that reserves more than its bytes
// justify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/core/requests/request_error.h"
#include "server/modules/metadata_analyzer/module/preview_image.h"
#include "server/modules/metadata_analyzer/module/previews.h"

using namespace varnod::modules::metadata_analyzer;

namespace {

// The maker's embedded form: the count tag, then ";" and up to 64 hexadecimal digits per line.
std::vector<std::string> Embedded(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> lines{""};
  std::string line = ";";
  for (unsigned char c : bytes) {
    line.push_back(kHex[c >> 4]);
    line.push_back(kHex[c & 15]);
    if (line.size() == 65) {
      lines.push_back(line);
      line = ";";
    }
  }
  if (line.size() > 1) lines.push_back(line);
  lines.front() = ";LINES_COUNT_IMAGE=" + std::to_string(lines.size() - 1);
  lines.push_back("G1 X1");
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto info = DecodePreviewImage(bytes);
  if (info) {
    const bool known = info->Format == "png" || info->Format == "jpeg" || info->Format == "gif" || info->Format == "webp";
    if (!known || info->Width <= 0 || info->Height <= 0 || info->Area() > kMaxPreviewPixels) std::abort();
  }

  const std::vector<std::string> lines = Embedded(bytes);
  auto next = [&lines, i = std::size_t{0}]() mutable -> common::Result<std::string> {
    if (i < lines.size()) return lines[i++];
    return common::Fail(varnod::requests::RequestError{410, "EOF", {}, nullptr}.ToError());
  };
  const auto image = ReadMeridanPreview(next, [](const std::string&) {});
  if (info) {
    if (!image || !*image || (*image)->Bytes != bytes || (*image)->Info.Format != info->Format ||
        (*image)->Info.Width != info->Width || (*image)->Info.Height != info->Height) {
      std::abort();
    }
  } else if (image && *image) {
    std::abort();
  }
  return 0;
}
