// Small helpers many modules share: file checksums, template filling, random tokens and
// the status reply of a module's "/" route.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::fileutil {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of a file's bytes.
common::Result<Sha256Digest> CalculateSha256Checksum(const std::string& path);

// Replaces, in one left-to-right scan, each occurrence of an "old" text by its "new"
// text; `pairs` is flat (old1, new1, old2, new2, ...). At each position the first pair
// in list order that matches wins; replaced text is never scanned again. A trailing
// unpaired entry is ignored.
std::string CompactFormatter(std::string_view text, const std::vector<std::string>& pairs);

// Fills "{key}" placeholders of `tmpl` from `text`, a JSON object of strings; when `text`
// is anything else, "{unparsed}" receives `text` itself. `extra` pairs follow.
std::string FormatDictOrUnparsedPaste(std::string_view tmpl, std::string_view text,
                                      const std::vector<std::string>& extra = {});

// `n` bytes from the cryptographic random source as 2n lower-case hex characters, or
// an empty text when the source fails.
std::string RandToken(std::size_t n);

// Compares a presented token with the expected one in time that does not depend on
// where they differ, so the private token cannot be guessed byte by byte. An empty
// expected token matches nothing.
bool TokensEqual(std::string_view presented, std::string_view expected);

// The reply of a module's status route "/". What each status value means belongs to
// the module.
struct ModuleStatus {
  std::uint8_t Status = 0;
  common::Json Message;
};

void to_json(common::Json& j, const ModuleStatus& s);
void from_json(const common::Json& j, ModuleStatus& s);

}  // namespace varnod::fileutil
