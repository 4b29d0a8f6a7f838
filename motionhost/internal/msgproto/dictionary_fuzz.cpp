// The data-dictionary loader on any bytes, as a board's identify reply delivers them: a
// zlib stream (inflated under a bound) or, for bytes that cannot start one, the JSON
// text itself. A dictionary that loads is then used as the host uses it: its constants
// read, and a command of every format encoded and decoded again.
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/msgproto/parser.h"

namespace zelto::msgproto {
namespace {

// "name a=1 b=1" for a format "name a=%u b=%c".
std::string SampleCommand(const std::string& format) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= format.size()) {
    std::size_t space = format.find(' ', pos);
    std::string word = format.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
    if (const std::size_t eq = word.find('='); eq != std::string::npos) word = word.substr(0, eq + 1) + "1";
    out += (out.empty() ? "" : " ") + word;
    if (space == std::string::npos) break;
    pos = space + 1;
  }
  return out;
}

void UseDictionary(const MessageParser& parser) {
  for (const auto& [name, v] : parser.GetConstants()) {
    (void)parser.GetConstant(name);
    (void)parser.GetConstantFloat(name);
    (void)parser.GetConstantIntDefault(name, 0);
  }
  (void)parser.GetEnumerations();
  std::uint64_t seq = 0;
  for (const MessageInfo& info : parser.GetMessages()) {
    if (info.MsgType != "command") continue;
    auto encoded = parser.CreateCommand(SampleCommand(info.MsgFormat));
    if (!encoded || encoded->empty()) continue;
    const Bytes block = MessageParser::EncodeMsgblock(seq++, *encoded);
    if (auto all = parser.ParseAll(block)) {
      for (const Params& params : *all) (void)parser.FormatParams(params);
    }
    (void)parser.Dump(block);
  }
}

}  // namespace
}  // namespace zelto::msgproto

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No log output: the errors' stack traces would cost more than the parsing.
  zelto::logging::SetLevel(std::numeric_limits<int>::max());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zelto::msgproto::MessageParser;
  // Every zlib stream starts with 0x78 (deflate, 32 KiB window) as boards send it; JSON
  // text never does.
  const bool compressed = size > 0 && data[0] == 0x78;
  MessageParser parser("mcu 'fuzz': ");
  if (parser.ProcessIdentify(std::span<const std::uint8_t>(data, size), compressed)) {
    zelto::msgproto::UseDictionary(parser);
  }
  return 0;
}
