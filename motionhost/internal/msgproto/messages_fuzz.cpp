// The host's message codec on any bytes, with a dictionary holding every parameter
// type: a received block decoded, dumped and rendered as the link's reader and the log
// do, or (first byte odd) a command text from a configuration or G-code line encoded.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/msgproto/parser.h"

namespace zelto::msgproto {
namespace {

constexpr std::string_view kDictionary = R"({
  "enumerations": {"pin": {"PA0": [0, 16], "PB0": [16, 16], "LED": 1}, "flag": {"on": 1, "off": 0}},
  "commands": {"set_pin oid=%c pin=%u value=%hu": 5, "config_buffer oid=%c data=%*s": 6,
               "set_flag flag=%c shift=%i limit=%hi": 7, "note text=%s": 8},
  "responses": {"pin_state oid=%c pin=%u value=%hu": 9, "buffer_state oid=%c data=%.*s": 10,
                "analog_in_state oid=%c next_clock=%u value=%i": 11},
  "output": {"progress %u of %u: %s": 12, "dump %.*s %c": 13},
  "config": {"CLOCK_FREQ": 1000000, "MCU": "fuzz"}
})";

const MessageParser& Parser() {
  static const MessageParser* parser = [] {
    auto* p = new MessageParser("mcu 'fuzz': ");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(kDictionary.data());
    if (!p->ProcessIdentify(std::span<const std::uint8_t>(bytes, kDictionary.size()), false)) std::abort();
    return p;
  }();
  return *parser;
}

}  // namespace
}  // namespace zelto::msgproto

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No log output: the errors' stack traces would cost more than the parsing.
  zelto::logging::SetLevel(std::numeric_limits<int>::max());
  (void)zelto::msgproto::Parser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zelto::msgproto::MessageParser;
  using zelto::msgproto::Params;
  if (size == 0) return 0;
  const MessageParser& parser = zelto::msgproto::Parser();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    auto encoded = parser.CreateCommand(text);
    if (encoded && !encoded->empty()) {
      // What the host encodes, its own reader decodes.
      auto all = parser.ParseAll(MessageParser::EncodeMsgblock(1, *encoded));
      if (!all) std::abort();
      for (const Params& params : *all) (void)parser.FormatParams(params);
    }
    return 0;
  }
  (void)MessageParser::CheckPacket(rest);
  if (auto params = parser.Parse(rest)) (void)parser.FormatParams(*params);
  if (auto all = parser.ParseAll(rest)) {
    for (const Params& params : *all) (void)parser.FormatParams(params);
  }
  (void)parser.Dump(rest);
  return 0;
}
