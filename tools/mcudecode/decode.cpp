/*
 * Turns a raw stream of message blocks into printable lines. LoadDictionary builds the parser that
 * DecodeStream needs; DecodeStream then walks the stream block by block, skipping bytes that form
 * no block and carrying on after them.
 */
#include "tools/mcudecode/decode.h"

#include "common/format.h"
#include "motionhost/internal/chelper/msgblock.h"

namespace mcudecode {

common::Result<std::unique_ptr<zelto::msgproto::MessageParser>> LoadDictionary(std::span<const std::uint8_t> data) {
  auto parser = std::make_unique<zelto::msgproto::MessageParser>();
  size_t first = 0;
  while (first < data.size() && std::isspace(data[first])) first++;
  // Leading blanks are skipped only for this test; the parser gets the data whole. Empty input has
  // no brace and so takes the compressed path.
  const bool json = first < data.size() && data[first] == '{';
  RETURN_IF_ERROR(parser->ProcessIdentify(data, !json));
  return parser;
}

std::vector<std::string> DecodeStream(const zelto::msgproto::MessageParser& parser,
                                      std::span<const std::uint8_t> stream) {
  std::vector<std::string> out;
  // Kept across calls, because msgblock_check stores its resynchronisation state here.
  std::uint8_t need_sync = 0;
  size_t pos = 0;
  size_t invalid = 0;
  auto flush_invalid = [&] {
    if (invalid) out.push_back(common::Sprintf("invalid %d bytes", static_cast<unsigned long long>(invalid)));
    invalid = 0;
  };
  while (pos < stream.size()) {
    const int r = zelto::chelper::msgblock_check(&need_sync, stream.data() + pos, static_cast<int>(stream.size() - pos));
    if (r == 0) {
      invalid += stream.size() - pos;  // a torn block at the end
      break;
    }
    if (r < 0) {
      invalid += static_cast<size_t>(-r);
      pos += static_cast<size_t>(-r);
      continue;
    }
    // A valid block ends a run of bad bytes, so the run is reported before the block's own lines
    // and the output keeps stream order.
    flush_invalid();
    const auto block = stream.subspan(pos, static_cast<size_t>(r));
    pos += static_cast<size_t>(r);
    auto dump = parser.Dump(block);
    if (!dump) {
      out.push_back(common::Sprintf("seq: %02x error: %s", static_cast<unsigned>(block[1]), dump.error().Message()));
      continue;
    }
    if (block.size() == static_cast<size_t>(zelto::chelper::kMessageMin)) {
      out.push_back((*dump)[0] + " (no message)");
      continue;
    }
    // Element 0 is the sequence prefix, repeated for each message the block holds.
    for (size_t i = 1; i < dump->size(); i++) out.push_back((*dump)[0] + " " + (*dump)[i]);
  }
  flush_invalid();
  return out;
}

}  // namespace mcudecode
