// The JSON readers of both programs on any bytes: the tree reader with its writers, the
// reader that keeps number texts, and a record read leniently as module replies are.
// What a reader accepts must write back and read again to the same value.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace {

struct Inner {
  std::string name;
  double value = 0;
  JSON_RECORD(Inner, name, value)
};

// One field of each kind that records carry.
struct Record {
  bool flag = false;
  std::int64_t count = 0;
  int port = 0;
  std::uint8_t small = 0;
  double ratio = 0;
  std::string text;
  std::optional<std::vector<Inner>> items;
  std::map<std::string, int> table;
  Inner inner;
  JSON_RECORD(Record, flag, count, port, small, ratio, text, items, table, inner)
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto tree = common::JsonParse(text)) {
    // Everything the reader builds can be written, unless it holds a number that
    // overflowed to infinity; both forms read back to the tree.
    auto compact = common::JsonMarshal(*tree);
    auto indented = common::JsonMarshalIndent(*tree, "", "  ");
    Check(compact.has_value() == indented.has_value());
    if (compact) {
      auto again = common::JsonParse(*compact);
      Check(again.has_value() && *again == *tree);
      auto again_indented = common::JsonParse(*indented);
      Check(again_indented.has_value() && *again_indented == *tree);
    }

    Record record;
    try {
      tree->get_to(record);
    } catch (const common::Json::exception&) {
      // A member of the wrong type; what was read before it stays.
    }
    (void)common::JsonMarshal(common::Json(record));
  }

  if (auto raw = common::ParseRawJson(text)) {
    // The text of a raw tree is itself valid and keeps every number's text. Bytes that
    // are not UTF-8 are written as U+FFFD escapes, which read back as the character, so
    // the text is stable from its second writing on.
    const std::string written = common::RawJsonText(*raw);
    auto again = common::ParseRawJson(written);
    Check(again.has_value());
    const std::string rewritten = common::RawJsonText(*again);
    auto third = common::ParseRawJson(rewritten);
    Check(third.has_value() && common::RawJsonText(*third) == rewritten);
  }
  return 0;
}
