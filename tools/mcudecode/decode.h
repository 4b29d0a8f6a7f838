// Decoding of a block stream as the motion host writes it with debug output ("-o"):
// message blocks back to back, each decoded against a microcontroller's dictionary.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/msgproto/parser.h"

namespace mcudecode {

// A parser for the dictionary in `data`: the JSON text, or the zlib stream that a
// microcontroller sends through identify.
common::Result<std::unique_ptr<zelto::msgproto::MessageParser>> LoadDictionary(std::span<const std::uint8_t> data);

// One line per message: "seq: 1x " and the message; bytes that form no block are
// reported as one "invalid N bytes" line per run.
std::vector<std::string> DecodeStream(const zelto::msgproto::MessageParser& parser,
                                      std::span<const std::uint8_t> stream);

}  // namespace mcudecode
