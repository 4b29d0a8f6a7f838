// Reading a microcontroller's data dictionary: inflation, the JSON object with its
// members in order, enumerations, message definitions and constants.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/json.h"
#include "common/position_index.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/msgproto/parser.h"

namespace zelto::msgproto {

namespace {

// A JSON tree whose objects keep their members in order (a repeated key keeps its
// first place and its last value) and whose numbers keep their source text.
struct JNode {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  // A default-constructed node is therefore JSON null, which the builder relies on in null() and
  // binary().
  Type type = Type::kNull;
  bool boolean = false;
  // Holds the contents of a string or the digits of a number; type tells which, and the other
  // kinds leave it empty.
  std::string text;
  std::vector<JNode> items;
  std::vector<std::pair<std::string, JNode>> members = {};  // see common::RawJson
  common::PositionIndex index;  // of `members`

  // The index works on positions and reads the names through the lambda. The lambda captures this,
  // and nodes are moved while the tree grows, so it is made anew for each call.
  std::size_t Position(std::string_view key) const {
    return index.Find(key, members.size(), [this](std::size_t pos) -> std::string_view { return members[pos].first; });
  }
  // Null means the key is absent, which is not the same as a member whose value is JSON null;
  // callers below treat the two differently. The pointer goes stale when a later Set makes members
  // grow.
  const JNode* Find(std::string_view key) const {
    const std::size_t pos = Position(key);
    return pos == common::PositionIndex::kNone ? nullptr : &members[pos].second;
  }
  // With {"a":1,"b":2,"a":3} the third call finds "a" at position 0 and replaces its value there,
  // leaving a=3, b=2 in that order.
  void Set(const std::string& key, JNode n) {
    if (const std::size_t pos = Position(key); pos != common::PositionIndex::kNone) {
      members[pos].second = std::move(n);
      return;
    }
    members.emplace_back(key, std::move(n));
    // Must come after the append, since the index reads the new member's name through the lambda.
    index.Appended(members.size(), [this](std::size_t pos) -> std::string_view { return members[pos].first; });
  }
};

// Builds a JNode tree from parser events without recursion. Opening an array or object pushes an
// unfinished node, closing it pops the node and hands it to its parent through Put. For {"x":[1]}
// the object and then the array are pushed, 1 goes into the array, the array is stored under "x",
// and the object ends up as root.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JNode root;
  std::string error;

  bool null() override { return Put(JNode{}); }
  bool boolean(bool val) override {
    JNode n;
    n.type = JNode::Type::kBool;
    n.boolean = val;
    return Put(std::move(n));
  }
  // Integers arrive already converted and are written out again as decimal text. One too large for
  // 64 bits is reported as a float instead, with its digits passed along in s, so no digits are
  // lost.
  bool number_integer(number_integer_t val) override { return Number(std::to_string(val)); }
  bool number_unsigned(number_unsigned_t val) override { return Number(std::to_string(val)); }
  bool number_float(number_float_t, const string_t& s) override { return Number(s); }
  bool string(string_t& val) override {
    JNode n;
    n.type = JNode::Type::kString;
    n.text = val;
    return Put(std::move(n));
  }
  bool binary(binary_t&) override { return Put(JNode{}); }
  bool start_object(std::size_t) override {
    JNode n;
    n.type = JNode::Type::kObject;
    return Open(std::move(n));
  }
  bool key(string_t& val) override {
    // The slot at the back belongs to the innermost open object, and the value that follows is
    // stored under this name.
    keys_.back() = val;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    JNode n;
    n.type = JNode::Type::kArray;
    return Open(std::move(n));
  }
  bool end_array() override { return Close(); }
  // Keeps the parser's message for ParseTree; returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool Number(const std::string& text) {
    JNode n;
    n.type = JNode::Type::kNumber;
    n.text = text;
    return Put(std::move(n));
  }
  // Arrays take a slot in keys_ as well, though they never use it. The two stacks thus stay
  // equally high, and the parent's pending key is at the back again once the array closes.
  bool Open(JNode n) {
    stack_.push_back(std::move(n));
    keys_.emplace_back();
    return true;
  }
  bool Close() {
    // The node leaves the stack before Put runs, so that Put sees the parent at the top.
    JNode n = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return Put(std::move(n));
  }
  bool Put(JNode n) {
    // Nothing is open, so this is the outermost value. A bare number or string is accepted at this
    // level; ProcessIdentifyJson insists on an object.
    if (stack_.empty()) {
      root = std::move(n);
      done_ = true;
      return true;
    }
    JNode& top = stack_.back();
    if (top.type == JNode::Type::kArray) {
      top.items.push_back(std::move(n));
      return true;
    }
    top.Set(keys_.back(), std::move(n));
    return true;
  }
  std::vector<JNode> stack_;
  std::vector<std::string> keys_;
  bool done_ = false;
};

common::Result<JNode> ParseTree(std::string_view text) {
  // Checked before parsing because the tree is later walked by recursion, in NestedValue and when
  // nested nodes are destroyed, and the depth of the text would become the depth of the stack.
  if (const auto at = common::JsonNestingTooDeep(text)) {
    return common::Fail(common::Errorf("invalid JSON at offset %d: nesting too deep", static_cast<long>(*at)));
  }
  TreeBuilder b;
  // Whatever follows the first value is not examined.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, false);
  if (!ok) return common::Fail(common::Error(b.error.empty() ? "invalid JSON" : b.error));
  return std::move(b.root);
}

// What a JSON value is called in the reader's type errors.
std::string JsonTypeName(const JNode& n) {
  switch (n.type) {
    case JNode::Type::kNull: return "<nil>";
    case JNode::Type::kBool: return "bool";
    case JNode::Type::kNumber: return "json.Number";
    case JNode::Type::kString: return "string";
    default: return "json.Delim";
  }
}

// Unlike JsonTypeName it tells arrays from objects; it serves the error for the version texts.
std::string JsonKindName(const JNode& n) {
  switch (n.type) {
    case JNode::Type::kNull: return "null";
    case JNode::Type::kBool: return "bool";
    case JNode::Type::kNumber: return "number";
    case JNode::Type::kString: return "string";
    case JNode::Type::kArray: return "array";
    default: return "object";
  }
}

// A base-10 signed 64-bit integer with the integer reader's error texts.
common::Result<std::int64_t> ParseInt10(const std::string& s) {
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise be taken
  // for this call's.
  errno = 0;
  char* end = nullptr;
  // strtoll would skip leading blanks, so the first character has to be a digit or a sign with
  // something after it. "+7" gives 7, "-" is refused here, and "12a" is refused below because the
  // end pointer stops at the "a".
  const bool plausible = !s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) ||
                                        ((s[0] == '-' || s[0] == '+') && s.size() > 1));
  const long long v = plausible ? std::strtoll(s.c_str(), &end, 10) : 0;
  if (!plausible || end == nullptr || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0]))) {
    return common::Fail(common::Errorf("strconv.ParseInt: parsing %q: invalid syntax", s));
  }
  if (errno == ERANGE) return common::Fail(common::Errorf("strconv.ParseInt: parsing %q: value out of range", s));
  return static_cast<std::int64_t>(v);
}

std::optional<double> ParseFloatText(const std::string& s) {
  // strtod also skips leading blanks, so those are refused first; callers that allow blanks trim
  // the text beforehand.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == nullptr || *end != '\0' || errno == ERANGE) return std::nullopt;
  return v;
}

// A value inside a list or object: numbers stay number texts.
Value NestedValue(const JNode& n) {
  // Lists and objects are converted by recursion, which ParseTree's nesting check keeps bounded.
  // Numbers keep their text so that EnumInteger can later insist on a whole base-10 number.
  switch (n.type) {
    case JNode::Type::kNull: return Value();
    case JNode::Type::kBool: return Value(n.boolean);
    case JNode::Type::kNumber: return Value(NumberText{n.text});
    case JNode::Type::kString: return Value(n.text);
    case JNode::Type::kArray: {
      ValueList l;
      for (const JNode& x : n.items) l.push_back(NestedValue(x));
      return Value(std::move(l));
    }
    default: {
      ValueObject o;
      for (const auto& [k, x] : n.members) o.emplace_back(k, NestedValue(x));
      return Value(std::move(o));
    }
  }
}

// A constant: integers as int64, other numbers as doubles, out-of-range as text.
Value ConstantValue(const JNode& n) {
  if (n.type != JNode::Type::kNumber) return NestedValue(n);
  // The spelling decides the type: "250" becomes the integer 250, "250.0" a double. An integer
  // beyond int64, such as 9223372036854775808, fails ParseInt10 and goes on to become a double.
  if (n.text.find_first_of(".eE") == std::string::npos) {
    if (auto i = ParseInt10(n.text)) return Value(*i);
  }
  if (auto d = ParseFloatText(n.text)) return Value(*d);
  return Value(n.text);
}

common::Status ReadDefinitions(const JNode* node, std::vector<MessageDefinition>& out) {
  // A missing member and an explicit null fail alike, so this check makes "commands" and
  // "responses" mandatory. The caller looks for "output" first and skips the call when it is
  // absent.
  if (node == nullptr || node->type == JNode::Type::kNull) {
    return common::Fail(common::Error("'NoneType' object is not iterable"));
  }
  if (node->type != JNode::Type::kObject) return common::Fail(common::Error("expected JSON object"));
  for (const auto& [fmt, id] : node->members) {
    if (id.type != JNode::Type::kNumber) {
      return common::Fail(common::Errorf("expected integer, got %T", common::FmtArg::Stringer(JsonTypeName(id), "")));
    }
    // The id must be written as an integer; a text such as "1.5" fails here even though it is a
    // JSON number.
    auto v = ParseInt10(id.text);
    if (!v) return std::unexpected(v.error());
    out.push_back({fmt, static_cast<std::int32_t>(*v)});
  }
  return common::Ok();
}

// A board's dictionary inflates to some tens of kilobytes; anything far larger is not a
// dictionary. The bound holds what one identify reply can cost the host: the tree read
// from a text takes up to a hundred times the text (a 16 MiB text of small values, sent
// as 16 KiB of zlib, took over 1 GB), so 1 MiB keeps it to tens of megabytes.
constexpr std::size_t kMaxDictionaryBytes = 1 << 20;

// Inflates a complete zlib stream of at most kMaxDictionaryBytes.
common::Result<std::string> Inflate(std::span<const std::uint8_t> data) {
  // Zeroed fields make zlib use its own default allocation functions.
  z_stream zs = {};
  if (inflateInit(&zs) != Z_OK) return common::Fail(common::Error("zlib: invalid header"));
  // next_in is declared non-const by default, though inflate only reads the input.
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int ret;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    ret = inflate(&zs, Z_NO_FLUSH);
    // Appended before the return code is looked at, because the call that reports the end of the
    // stream usually delivers data too.
    out.append(buf, sizeof(buf) - zs.avail_out);
    // Tested after every block, so out passes the limit by at most one buffer of 16384 bytes
    // before the stream is given up. Each way out of this function has to call inflateEnd to
    // release zlib's state.
    if (out.size() > kMaxDictionaryBytes) {
      inflateEnd(&zs);
      return common::Fail(common::Errorf("zlib: dictionary inflates to more than %d bytes", kMaxDictionaryBytes));
    }
    if (ret == Z_BUF_ERROR && zs.avail_in == 0) break;
  } while (ret == Z_OK);
  // The message and the input position are read while the stream is still open, then used for the
  // error texts below.
  const std::string zmsg = zs.msg != nullptr ? zs.msg : "";
  const unsigned long total_in = zs.total_in;
  inflateEnd(&zs);
  if (ret == Z_STREAM_END) return out;
  if (ret == Z_DATA_ERROR) {
    // zlib reports a bad header and damaged data with the same code, so only its message tells
    // them apart: "incorrect header check", "unknown compression method" and "invalid window size"
    // concern the header, "incorrect data check" the checksum at the end.
    if (zmsg.find("header") != std::string::npos || zmsg.find("compression method") != std::string::npos ||
        zmsg.find("window size") != std::string::npos) {
      return common::Fail(common::Error("zlib: invalid header"));
    }
    if (zmsg.find("data check") != std::string::npos) return common::Fail(common::Error("zlib: invalid checksum"));
    return common::Fail(common::Errorf("flate: corrupt input before offset %d", static_cast<unsigned long long>(total_in)));
  }
  // A stream that is cut short ends up here: inflate runs out of input before it has seen the end
  // marker.
  return common::Fail(common::Error("unexpected EOF"));
}

std::string TrimText(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

// An enumeration value that is an integer: a base-10 number text or a platform integer.
std::optional<std::int64_t> EnumInteger(const Value& v) {
  std::int64_t n;
  // Covers values that already hold a platform integer. Numbers read from a dictionary come as
  // NumberText from NestedValue and take the branch below.
  if (IntegerValue(v, &n)) return n;
  if (const auto* t = std::get_if<NumberText>(&v.v)) {
    if (auto r = ParseInt10(t->text)) return *r;
  }
  return std::nullopt;
}

// Bounds of the enumeration ranges a dictionary may ask to expand. A board names a few
// hundred pins and strings; the bounds only stop a dictionary from asking for unbounded
// work or for values beyond the 32-bit range they are sent in.
constexpr std::int64_t kMaxEnumerationValues = 1 << 16;

}  // namespace

common::Status MessageParser::FillEnumerations(const EnumerationInput& enums) {
  // One budget for all ranges of the call, across enumerations. After ranges totalling 60000
  // values, 5536 of the 65536 are left for the rest.
  std::int64_t expanded = 0;
  for (const auto& [enum_name, values] : enums) {
    // An enumeration seen before keeps its map and gets the new names added, and a repeated name
    // takes the new value. Entries written before an error stay in place.
    auto& target = enumerations_[enum_name];
    if (!target) target = std::make_shared<std::map<std::string, std::int32_t>>();
    for (const auto& [value_name, value] : values) {
      if (auto n = EnumInteger(value)) {
        (*target)[value_name] = static_cast<std::int32_t>(*n);
        continue;
      }
      const auto* range = std::get_if<ValueList>(&value.v);
      if (range == nullptr) {
        return common::Fail(common::Errorf("invalid enumeration %q: %w", value_name,
                                           common::Errorf("unsupported enumeration value type %T", ToFmtArg(value))));
      }
      if (range->size() != 2) {
        return common::Fail(common::Errorf("invalid enumeration %q: %w", value_name,
                                           common::Error("enumeration range must have two elements")));
      }
      const auto start = EnumInteger((*range)[0]);
      if (!start) {
        return common::Fail(common::Errorf("invalid enumeration %q: %w", value_name,
                                           common::Errorf("invalid enumeration range start %v", ToFmtArg((*range)[0]))));
      }
      const auto count = EnumInteger((*range)[1]);
      if (!count) {
        return common::Fail(common::Errorf("invalid enumeration %q: %w", value_name,
                                           common::Errorf("invalid enumeration range count %v", ToFmtArg((*range)[1]))));
      }
      // The negative count is refused first, and the remaining budget is never below zero, so
      // neither the comparison nor the later loop can run away.
      if (*count < 0 || *count > kMaxEnumerationValues - expanded) {
        return common::Fail(common::Errorf(
            "invalid enumeration %q: %w", value_name,
            common::Errorf("enumeration range count %d is outside 0..%d", *count, kMaxEnumerationValues - expanded)));
      }
      constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
      constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
      // The last value, start + count - 1, has to fit too: start 2147483640 passes with count 8
      // and is refused with 9. The max keeps an empty range from raising the limit above the
      // 32-bit maximum.
      if (*start < kMin32 || *start > kMax32 - std::max<std::int64_t>(*count - 1, 0)) {
        return common::Fail(common::Errorf("invalid enumeration %q: %w", value_name,
                                           common::Errorf("enumeration range start %d is out of range", *start)));
      }
      expanded += *count;
      // Splits the trailing digits off the name to get the first index. "PB8" with the range [24,
      // 3] has root "PB" and first index 8 and yields PB8=24, PB9=25 and PB10=26. A name without
      // digits counts from 0.
      size_t cut = value_name.size();
      while (cut > 0 && std::isdigit(static_cast<unsigned char>(value_name[cut - 1]))) cut--;
      const std::string root = value_name.substr(0, cut);
      std::int64_t first = 0;
      if (cut < value_name.size()) {
        // Only digits are left in this part, so the one way to fail is a number beyond 64 bits.
        auto idx = ParseInt10(value_name.substr(cut));
        if (!idx) return common::Fail(common::Errorf("invalid enumeration name %q: %w", value_name, idx.error()));
        first = *idx;
      }
      // Keeps first + i in the loop below from overflowing.
      if (first > std::numeric_limits<std::int64_t>::max() - *count) {
        return common::Fail(common::Errorf("invalid enumeration name %q: %w", value_name,
                                           common::Errorf("index %d is out of range", first)));
      }
      for (std::int64_t i = 0; i < *count; i++) {
        (*target)[root + std::to_string(first + i)] = static_cast<std::int32_t>(*start + i);
      }
    }
  }
  return common::Ok();
}

common::Status MessageParser::ProcessIdentifyJson(std::string_view text) {
  // Works in stages: enumerations, messages, constants, version texts. The first failure ends it,
  // and what earlier stages stored in the parser remains.
  auto tree = ParseTree(text);
  if (!tree) return std::unexpected(tree.error());
  if (tree->type != JNode::Type::kObject) return common::Fail(common::Error("expected JSON object"));
  const JNode& root = *tree;

  // The member may be missing, but an explicit null is an error.
  if (const JNode* en = root.Find("enumerations")) {
    if (en->type == JNode::Type::kNull) {
      return common::Fail(common::Error("'NoneType' object has no attribute 'items'"));
    }
    if (en->type != JNode::Type::kObject) return common::Fail(common::Error("expected JSON object"));
    EnumerationInput input;
    for (const auto& [name, values] : en->members) {
      if (values.type != JNode::Type::kObject) return common::Fail(common::Error("expected JSON object"));
      auto& m = input[name];
      for (const auto& [vname, v] : values.members) m[vname] = NestedValue(v);
    }
    RETURN_IF_ERROR(FillEnumerations(input));
  }

  std::vector<MessageDefinition> commands, responses, output;
  RETURN_IF_ERROR(ReadDefinitions(root.Find("commands"), commands));
  RETURN_IF_ERROR(ReadDefinitions(root.Find("responses"), responses));
  if (const JNode* out = root.Find("output")) RETURN_IF_ERROR(ReadDefinitions(out, output));

  // The three lists become one without repeated formats. A format listed again keeps its first
  // place and takes the later id: with id 5 under commands and 9 under output, one entry with id 9
  // remains.
  std::vector<MessageDefinition> merged;
  for (const auto* list : {&commands, &responses, &output}) {
    for (const MessageDefinition& d : *list) {
      auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.Format == d.Format; });
      if (it != merged.end()) {
        it->MsgID = d.MsgID;
      } else {
        merged.push_back(d);
      }
    }
  }
  // Taken from the separate lists, since the merged one no longer shows which list a message came
  // from.
  std::vector<std::int32_t> command_ids, output_ids;
  for (const auto& d : commands) command_ids.push_back(d.MsgID);
  for (const auto& d : output) output_ids.push_back(d.MsgID);
  RETURN_IF_ERROR(InitMessages(merged, command_ids, output_ids));

  if (const JNode* cfg = root.Find("config")) {
    if (cfg->type == JNode::Type::kNull) return common::Fail(common::Error("'NoneType' object is not iterable"));
    if (cfg->type != JNode::Type::kObject) return common::Fail(common::Error("expected JSON object"));
    for (const auto& [name, v] : cfg->members) config_[name] = ConstantValue(v);
  }
  // Both texts are optional, and a missing or null one leaves the field as it was.
  for (auto [key, target] : {std::pair{"version", &version_}, std::pair{"build_versions", &build_versions_}}) {
    const JNode* n = root.Find(key);
    if (n == nullptr || n->type == JNode::Type::kNull) continue;
    if (n->type != JNode::Type::kString) {
      return common::Fail(common::Errorf("json: cannot unmarshal %s into Go value of type string", JsonKindName(*n)));
    }
    *target = n->text;
  }
  return common::Ok();
}

common::Error MessageParser::IdentifyError(const common::Error& err) const {
  // A protocol error already has the kind callers look for and passes unchanged; anything else is
  // logged and gets the identify prefix.
  if (err.Is(errors::kProtocolError)) return err;
  logging::Exceptionf("process_identify error");
  return Errorf("Error during identify: %s", err.Message());
}

common::Status MessageParser::ProcessIdentify(std::span<const std::uint8_t> data, bool decompress) {
  std::string text;
  if (decompress) {
    auto inflated = Inflate(data);
    if (!inflated) return common::Fail(IdentifyError(inflated.error()));
    text = std::move(*inflated);
  } else {
    text.assign(data.begin(), data.end());
  }
  // Stored before parsing, so the text stays available when the JSON turns out to be unusable. A
  // failed inflation returns earlier and leaves the previous text.
  raw_identify_ = text;
  auto st = ProcessIdentifyJson(text);
  if (!st) return common::Fail(IdentifyError(st.error()));
  return common::Ok();
}

// ---- Constants -----------------------------------------------------------------------

common::Result<std::string> MessageParser::GetConstant(const std::string& name,
                                                       const std::optional<std::string>& def) const {
  auto it = config_.find(name);
  // A constant the firmware defines wins over the default, whatever its type, and is rendered as
  // text.
  if (it != config_.end()) return RenderPlain(it->second);
  if (def) return *def;
  return common::Fail(Errorf("Firmware constant '%s' not found", name));
}

common::Result<double> MessageParser::GetConstantFloat(const std::string& name) const {
  auto it = config_.find(name);
  if (it == config_.end()) return common::Fail(Errorf("Firmware constant '%s' not found", name));
  // ConstantValue stores integers as int64 and other numbers as doubles. A string constant such as
  // " 16000000 " is trimmed and parsed, while lists, objects, booleans and null end in the error.
  const Value& v = it->second;
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v.v)) return *d;
  std::optional<double> r;
  if (const auto* t = std::get_if<NumberText>(&v.v)) r = ParseFloatText(TrimText(t->text));
  if (v.IsText()) r = ParseFloatText(TrimText(v.Text()));
  if (r) return *r;
  return common::Fail(Errorf("Unable to parse firmware constant %s: %s", name, RenderPlain(v)));
}

common::Result<double> MessageParser::GetConstantFloatDefault(const std::string& name, double def) const {
  // The default stands in for a missing constant only; one that is present but not a number is
  // still an error.
  if (!config_.count(name)) return def;
  return GetConstantFloat(name);
}

common::Result<std::pair<double, bool>> MessageParser::GetConstantFloatOptional(const std::string& name) const {
  // The flag tells a missing constant from one whose value is 0.
  if (!config_.count(name)) return std::pair{0., false};
  auto v = GetConstantFloat(name);
  if (!v) return std::unexpected(v.error());
  return std::pair{*v, true};
}

common::Result<std::int32_t> MessageParser::GetConstantInt(const std::string& name) const {
  auto it = config_.find(name);
  if (it == config_.end()) return common::Fail(Errorf("Firmware constant '%s' not found", name));
  const Value& v = it->second;
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return static_cast<std::int32_t>(*i);
  if (const auto* d = std::get_if<double>(&v.v)) {
    // Truncates toward zero, so 12.9 becomes 12. The limit lies just under 2^63, beyond which
    // converting a double to int64 is undefined; larger values, infinities and NaN fall through to
    // the error.
    if (std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<std::int32_t>(static_cast<std::int64_t>(*d));
  }
  std::optional<std::string> text;
  if (const auto* t = std::get_if<NumberText>(&v.v)) text = TrimText(t->text);
  if (v.IsText()) text = TrimText(v.Text());
  if (text) {
    // Text has to be a whole base-10 number: "42" passes, "42.5" does not, although
    // GetConstantFloat accepts it.
    if (auto r = ParseInt10(*text)) return static_cast<std::int32_t>(*r);
  }
  return common::Fail(Errorf("Unable to parse firmware constant %s: %s", name, RenderPlain(v)));
}

common::Result<std::int32_t> MessageParser::GetConstantIntDefault(const std::string& name, std::int32_t def) const {
  // As with the float version, only absence yields the default; a constant that cannot be read is
  // reported.
  if (!config_.count(name)) return def;
  return GetConstantInt(name);
}

common::Result<std::pair<std::int32_t, bool>> MessageParser::GetConstantIntOptional(const std::string& name) const {
  if (!config_.count(name)) return std::pair{0, false};
  auto v = GetConstantInt(name);
  if (!v) return std::unexpected(v.error());
  return std::pair{*v, true};
}

}  // namespace zelto::msgproto
