/*
 * Builds message formats from definition texts and uses them to encode commands, decode blocks and
 * render both as text. InitMessages files each format by id and, outputs excepted, by name;
 * encoding looks up by name and decoding by id, with a fallback format for ids it does not know.
 * Formats walk their parameters in declared order, each type continuing where the previous one
 * stopped. Lookups and conversions are const and work on what InitMessages stored, so definitions
 * have to be in place first. EncodeMsgblock and CheckPacket add and verify the frame around the
 * payload and need no dictionary.
 */
#include "motionhost/internal/msgproto/parser.h"

#include <algorithm>
#include <cctype>

#include "common/format.h"
#include "motionhost/internal/chelper/msgblock.h"
#include "motionhost/internal/errors/errors.h"

namespace zelto::msgproto {

namespace {

std::string_view Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

// Splits on runs of whitespace and never yields an empty word, so blank text gives an empty list,
// which callers must handle before taking the first word.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement is never scanned again, even if it
// contains the text searched for.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// Wraps a type object that lives as long as the program. The empty deleter keeps the shared_ptr
// from freeing it, and lets plain types and heap-made Enumerations sit in the same containers.
std::shared_ptr<const ParamType> Shared(const ParamType* pt) {
  return std::shared_ptr<const ParamType>(pt, [](const ParamType*) {});
}

// How a parameter value renders in texts: string types dynamically, others plainly.
std::string RenderParam(const ParamType& pt, const Value& v) {
  return pt.IsDynamicString() ? RenderDynamic(v) : RenderPlain(v);
}

// The size counts the message id as well as the parameters, since both share the payload of a
// block. It is a protocol error, which lets CreateCommand pass its text on unchanged.
common::Status CheckPayload(const std::string& name, const Bytes& out) {
  if (out.size() > static_cast<size_t>(kMaxMessagePayload)) {
    return common::Fail(errors::NewProtocolError("Message '%s' encodes to %d bytes; a message block carries at most %d",
                                                 name, static_cast<int>(out.size()), kMaxMessagePayload));
  }
  return common::Ok();
}

}  // namespace

// Reduces each specifier to %s, because values are rendered to text before they are put in: "a=%u
// b=%hi" becomes "a=%s b=%s".
std::string ConvertMsgFormat(std::string_view msgformat) {
  std::string s(msgformat);
  for (std::string_view specifier : {"%u", "%i", "%hu", "%hi", "%c", "%.*s", "%*s"}) ReplaceAll(s, specifier, "%s");
  return s;
}

// ---- Formats -------------------------------------------------------------------------

common::Result<std::shared_ptr<MessageFormat>> MessageFormat::New(Bytes msgid_bytes, const std::string& msgformat,
                                                                  const Enumerations* enums) {
  // The first word is the message name and each later word must be name=specifier with exactly one
  // '='. Any bad word fails the whole format, so a half-built one is never returned.
  const std::vector<std::string> parts = Fields(msgformat);
  if (parts.empty()) return common::Fail(common::Errorf("invalid message format %q", msgformat));
  auto mf = std::make_shared<MessageFormat>();
  for (size_t i = 1; i < parts.size(); i++) {
    const std::string& word = parts[i];
    const size_t eq = word.find('=');
    if (eq == std::string::npos || word.find('=', eq + 1) != std::string::npos) {
      return common::Fail(common::Errorf("invalid message parameter %q", word));
    }
    const std::string name = word.substr(0, eq);
    const std::string specifier = word.substr(eq + 1);
    const ParamType* pt = LookupParamType(specifier);
    if (pt == nullptr) return common::Fail(common::Errorf("unknown message type %q", specifier));
    std::shared_ptr<const ParamType> type = Shared(pt);
    if (enums != nullptr) {
      for (const auto& [enum_name, values] : *enums) {
        // An enumeration applies to a parameter of the same name or one ending in '_' plus that
        // name. With an enumeration "pin", both "pin" and "step_pin" match, but "spin" does not,
        // as the character before the suffix is 's'. The first match ends the search.
        if (name == enum_name ||
            (name.size() > enum_name.size() && name.ends_with(enum_name) &&
             name[name.size() - enum_name.size() - 1] == '_')) {
          type = std::make_shared<Enumeration>(pt, enum_name, *values);
          break;
        }
      }
    }
    // The same type goes into three containers: ParamNames and ParamTypes keep the wire order,
    // NameToType serves lookups by name.
    mf->ParamNames.push_back({name, type});
    mf->ParamTypes.push_back(type);
    mf->NameToType[name] = type;
  }
  mf->Name = parts[0];
  mf->MsgIDBytes = std::move(msgid_bytes);
  mf->MsgFormat = msgformat;
  mf->DebugFormat = ConvertMsgFormat(msgformat);
  return mf;
}

// Values are matched to parameters by position. Too few is an error, surplus ones are ignored, and
// the size is checked once the whole message has been built.
common::Result<Bytes> MessageFormat::Encode(const std::vector<Value>& values) const {
  if (values.size() < ParamTypes.size()) {
    return common::Fail(common::Errorf("not enough parameters for message %q", Name));
  }
  Bytes out = MsgIDBytes;
  for (size_t i = 0; i < ParamTypes.size(); i++) {
    RETURN_IF_ERROR(ParamTypes[i]->Encode(out, values[i]));
  }
  RETURN_IF_ERROR(CheckPayload(Name, out));
  return out;
}

// Walks the format's parameters rather than the map, so the bytes follow the declared order and
// keys the format does not know are passed over.
common::Result<Bytes> MessageFormat::EncodeByName(const Params& params) const {
  Bytes out = MsgIDBytes;
  for (const Param& p : ParamNames) {
    auto it = params.find(p.Name);
    if (it == params.end()) return common::Fail(common::Errorf("missing parameter %q", p.Name));
    RETURN_IF_ERROR(p.Type->Encode(out, it->second));
  }
  RETURN_IF_ERROR(CheckPayload(Name, out));
  return out;
}

common::Result<ParsedMessage> MessageFormat::Parse(std::span<const std::uint8_t> s, std::size_t pos) const {
  // The caller chose this format by the id at pos, so the id is stepped over by its encoded length
  // and not compared again.
  pos += MsgIDBytes.size();
  ParsedMessage out;
  for (const Param& p : ParamNames) {
    auto d = p.Type->Parse(s, pos);
    if (!d) return std::unexpected(d.error());
    out.params[p.Name] = std::move(d->value);
    pos = d->pos;
  }
  out.pos = pos;
  return out;
}

// Renders the values in declared order and fills DebugFormat with them, so the result looks like
// the command text the format describes.
common::Result<std::string> MessageFormat::FormatParams(const Params& params) const {
  std::vector<std::string> texts;
  for (const Param& p : ParamNames) {
    auto it = params.find(p.Name);
    if (it == params.end()) return common::Fail(common::Errorf("missing parameter %q", p.Name));
    texts.push_back(RenderParam(*p.Type, it->second));
  }
  return FormatPercent(DebugFormat, texts);
}

common::Result<std::shared_ptr<OutputFormat>> OutputFormat::New(Bytes msgid_bytes, const std::string& msgformat) {
  auto of = std::make_shared<OutputFormat>();
  for (size_t i = 0; i < msgformat.size(); i++) {
    if (msgformat[i] != '%') continue;
    // A doubled percent sign is literal text; skipping its second half keeps it from being taken
    // as the start of a specifier.
    if (i + 1 < msgformat.size() && msgformat[i + 1] == '%') {
      i++;
      continue;
    }
    const ParamType* found = nullptr;
    // Tries one to four characters, the longest specifier being "%.*s". No specifier is the
    // beginning of another, so the first hit is the right one, and substr shortens itself at the
    // end of the text.
    for (size_t n = 1; n <= 4 && found == nullptr; n++) {
      found = LookupParamType(std::string_view(msgformat).substr(i, n));
    }
    if (found == nullptr) {
      return common::Fail(errors::NewProtocolError("Invalid output format for '%s'", msgformat));
    }
    of->ParamTypes.push_back(found);
  }
  of->MsgIDBytes = std::move(msgid_bytes);
  of->MsgFormat = msgformat;
  of->DebugFormat = ConvertMsgFormat(msgformat);
  return of;
}

common::Result<ParsedMessage> OutputFormat::Parse(std::span<const std::uint8_t> s, std::size_t pos) const {
  pos += MsgIDBytes.size();
  std::vector<std::string> texts;
  for (const ParamType* pt : ParamTypes) {
    auto d = pt->Parse(s, pos);
    if (!d) return std::unexpected(d.error());
    // Output parameters have no names to be stored under, so they are rendered at once and only
    // the finished sentence is kept, as #msg.
    texts.push_back(RenderParam(*pt, d->value));
    pos = d->pos;
  }
  ParsedMessage out;
  out.params["#msg"] = Value(FormatPercent(DebugFormat, texts));
  out.pos = pos;
  return out;
}

common::Result<std::string> OutputFormat::FormatParams(const Params& params) const {
  auto it = params.find("#msg");
  if (it == params.end()) return common::Fail(common::Errorf("missing parameter %q", "#msg"));
  return "#output " + RenderPlain(it->second);
}

// Reads just the id, since without a definition the parameters cannot be told apart, and keeps all
// of s as #msg.
common::Result<ParsedMessage> UnknownFormat::Parse(std::span<const std::uint8_t> s, std::size_t pos) const {
  auto id = ParseIntParam(s, pos);
  if (!id) return std::unexpected(id.error());
  ParsedMessage out;
  out.params["#msgid"] = Value(static_cast<std::int32_t>(id->first));
  out.params["#msg"] = Value(Bytes(s.begin(), s.end()));
  // Claims everything up to the three trailer bytes. This satisfies the length check in
  // MessageParser::Parse and ends the loop in Dump.
  out.pos = s.size() >= 3 ? s.size() - 3 : 0;
  return out;
}

common::Result<std::string> UnknownFormat::FormatParams(const Params& params) const {
  auto it = params.find("#msg");
  if (it == params.end()) return common::Fail(common::Errorf("missing parameter %q", "#msg"));
  return "#unknown " + RenderQuoted(it->second);
}

// ---- Text helpers --------------------------------------------------------------------

std::optional<std::int64_t> ParseIntegerText(std::string_view text) {
  std::string_view s = Trim(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (c == 'x' || c == 'o' || c == 'b') {
      base = c == 'x' ? 16 : c == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // A bare leading 0 selects octal and is removed, so "010" leaves "10" and gives 8, while
      // "08" fails at the digit check.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;  // the leading 0 counts as a digit before any underscore
    }
  }
  // The magnitude may reach 2^63 (INT64_MIN) and no further; checked before each step so
  // it never overflows, on boards without a 128-bit integer as well.
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  std::uint64_t mag = 0;
  bool any = false;
  bool last_underscore = false;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '_') {
      // Refuses a doubled underscore and one before the first digit, unless a prefix came before
      // it: "0x_10" is accepted, "_1" is not.
      if (last_underscore || (!any && !prefixed)) return std::nullopt;
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Letters up to z were given a digit value above; this one test refuses those too large for
    // the base, such as 'g' in hex or '2' in binary.
    if (d >= base) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(d);
    // Equivalent to asking whether mag * base + digit would pass 2^63, but without computing that
    // product.
    if (mag > (kMaxMagnitude - digit) / static_cast<std::uint64_t>(base)) return std::nullopt;
    mag = mag * static_cast<std::uint64_t>(base) + digit;
    any = true;
    last_underscore = false;
  }
  if (last_underscore) return std::nullopt;
  if (!any) {
    // "0" alone was taken as the octal prefix.
    if (base == 8 && prefixed && s.empty()) return 0;
    return std::nullopt;
  }
  // 2^63 itself is allowed only with a minus sign. The unsigned subtraction below then turns it
  // into INT64_MIN without signed overflow.
  if (!neg && mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

// Reads hex text as one big number and stores its low bytes, most significant first. Empty text is
// an empty buffer; text without a hex digit after sign and prefix is an error.
common::Result<Bytes> ParseBuffer(std::string_view value) {
  if (value.empty()) return Bytes{};
  std::string_view s = Trim(value);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return common::Fail(common::Errorf("invalid hex value %q", std::string(value)));
  }
  // The width is taken from the text as given, before sign and prefix were removed. "0x0102" is
  // six characters and yields 00 01 02, and "-0001" is five and yields two bytes.
  const size_t width = value.size() / 2;
  Bytes out(width, 0);
  // Low bytes of the number, most significant first.
  size_t digit = 0;
  // Walks from the last digit, so digit 0 is the low half of the last byte and digit 1 its high
  // half. Digits beyond the width are dropped: "abc" has room for one byte and gives bc.
  for (size_t i = s.size(); i-- > 0; digit++) {
    const size_t byte = digit / 2;
    if (byte >= width) break;
    const char c = s[i];
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    out[width - 1 - byte] |= static_cast<std::uint8_t>(digit % 2 ? d << 4 : d);
  }
  // Two's complement over the whole buffer: invert each byte and add one, carrying from the last
  // byte to the first. For "-1" the byte 01 becomes fe, plus one ff.
  if (neg) {
    unsigned carry = 1;
    for (size_t i = width; i-- > 0;) {
      const unsigned v = static_cast<std::uint8_t>(~out[i]) + carry;
      out[i] = static_cast<std::uint8_t>(v & 0xff);
      carry = v >> 8;
    }
  }
  return out;
}

// ---- Parser --------------------------------------------------------------------------

MessageParser::MessageParser(std::string warn_prefix) : warn_prefix_(std::move(warn_prefix)) {
  // Known before any dictionary; neither can fail.
  (void)InitMessages({{"identify_response offset=%u data=%.*s", 0}, {"identify offset=%u count=%c", 1}}, {}, {});
}

// The prefix goes into the message only; the bare template and its arguments are stored beside it,
// so Format() gives the same text whichever prefix the parser has.
common::Error MessageParser::ErrorfArgs(std::string_view format, std::span<const common::FmtArg> args) const {
  return common::Error::Make(errors::kProtocolError, warn_prefix_ + common::SprintfArgs(format, args), std::nullopt,
                             nullptr, std::string(format), args);
}

// Stops at the first definition that fails to build, and those before it stay registered. An id
// repeated later replaces the earlier entry in messages_by_id_.
common::Status MessageParser::InitMessages(const std::vector<MessageDefinition>& defs,
                                           const std::vector<std::int32_t>& command_ids,
                                           const std::vector<std::int32_t>& output_ids) {
  auto has = [](const std::vector<std::int32_t>& ids, std::int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const MessageDefinition& def : defs) {
    // An id in neither list is a response, and one in both counts as a command.
    const std::string kind = has(command_ids, def.MsgID) ? "command" : has(output_ids, def.MsgID) ? "output" : "response";
    messages_.push_back({def.MsgID, kind, def.Format});
    msgid_by_format_[def.Format] = def.MsgID;
    Bytes id_bytes;
    EncodeInt64(id_bytes, def.MsgID);
    // Outputs are filed by id only. They have no name of their own, so CreateCommand and
    // LookupCommand cannot find them.
    if (kind == "output") {
      auto of = OutputFormat::New(std::move(id_bytes), def.Format);
      if (!of) return std::unexpected(of.error());
      messages_by_id_[def.MsgID] = *of;
    } else {
      // Enumerations are copied into the format here, so enumerations_ must be filled before this
      // call; names added later do not reach formats already built.
      auto mf = MessageFormat::New(std::move(id_bytes), def.Format, &enumerations_);
      if (!mf) return std::unexpected(mf.error());
      messages_by_id_[def.MsgID] = *mf;
      messages_by_name_[(*mf)->Name] = *mf;
    }
  }
  return common::Ok();
}

// Never fails: an unlisted id yields unknown_, which callers can recognise by its address, as
// ParseAll does.
const ParsedFormat& MessageParser::FormatForId(std::int32_t id) const {
  auto it = messages_by_id_.find(id);
  return it != messages_by_id_.end() ? *it->second : static_cast<const ParsedFormat&>(unknown_);
}

common::Result<std::shared_ptr<const MessageFormat>> MessageParser::LookupCommand(std::string_view msgformat) const {
  const std::vector<std::string> parts = Fields(msgformat);
  const std::string name = parts.empty() ? "" : parts[0];
  auto it = messages_by_name_.find(name);
  if (it == messages_by_name_.end()) return common::Fail(Errorf("Unknown command: %s", name));
  // The whole text must equal the registered format, blanks included. This catches a caller whose
  // idea of the parameters differs from the dictionary's, before any bytes are encoded.
  if (msgformat != it->second->MsgFormat) {
    return common::Fail(Errorf("Command format mismatch: %s vs %s", std::string(msgformat), it->second->MsgFormat));
  }
  return it->second;
}

// Finds commands, responses and outputs alike, by exact format text.
common::Result<std::int32_t> MessageParser::LookupMsgid(std::string_view msgformat) const {
  auto it = msgid_by_format_.find(std::string(msgformat));
  if (it == msgid_by_format_.end()) return common::Fail(Errorf("Unknown command: %s", std::string(msgformat)));
  return it->second;
}

// Encodes a command line such as "identify offset=0 count=40", which becomes the bytes 01 00 28.
// The name picks the format, each value is converted according to its parameter's type, and
// EncodeByName puts them in wire order. Blank text yields no bytes and no error.
common::Result<Bytes> MessageParser::CreateCommand(std::string_view msg) const {
  const std::vector<std::string> parts = Fields(Trim(msg));
  if (parts.empty()) return Bytes{};
  auto it = messages_by_name_.find(parts[0]);
  if (it == messages_by_name_.end()) return common::Fail(Errorf("Unknown command: %s", parts[0]));
  const MessageFormat& mf = *it->second;
  std::vector<std::pair<std::string, std::string>> args;
  for (size_t i = 1; i < parts.size(); i++) {
    const size_t eq = parts[i].find('=');
    if (eq == std::string::npos) return common::Fail(Errorf("Unable to extract params from: %s", mf.Name));
    std::string name = parts[i].substr(0, eq);
    std::string value = parts[i].substr(eq + 1);
    // A repeated name overwrites its earlier value before anything is converted, so a malformed
    // value that is later replaced does no harm.
    auto found = std::find_if(args.begin(), args.end(), [&](const auto& a) { return a.first == name; });
    if (found != args.end()) {
      found->second = std::move(value);
    } else {
      args.emplace_back(std::move(name), std::move(value));
    }
  }
  Params params;
  for (const auto& [name, value] : args) {
    auto t = mf.NameToType.find(name);
    if (t == mf.NameToType.end()) return common::Fail(Errorf("Unable to extract params from: %s", mf.Name));
    if (t->second->IsDynamicString()) {
      auto buf = ParseBuffer(value);
      if (!buf) return common::Fail(Errorf("Unable to extract params from: %s", mf.Name));
      params[name] = Value(std::move(*buf));
    } else if (t->second->IsInt()) {
      auto n = ParseIntegerText(value);
      if (!n) return common::Fail(Errorf("Unable to extract params from: %s", mf.Name));
      params[name] = Value(*n);
    } else {
      // What is neither string nor integer is an enumeration: its name is passed on as text and
      // checked by Enumeration::Encode.
      params[name] = Value(value);
    }
  }
  auto out = mf.EncodeByName(params);
  if (!out) {
    // Protocol errors, such as an unknown enumeration name or an oversized message, already say
    // what is wrong and pass through. Others, such as a missing parameter, are replaced by a
    // message with the parser's prefix.
    if (out.error().Is(errors::kProtocolError)) return std::unexpected(out.error());
    return common::Fail(Errorf("Unable to encode: %s", mf.Name));
  }
  return out;
}

// Fills missing parameters with 0 or an empty buffer, then encodes and parses the result, so the
// values have the same types as those of a received message. An enumeration parameter has to be
// given by the caller, since only a name can be encoded for it.
common::Result<Params> MessageParser::CreateDummyResponse(std::string_view name, const Params* params) const {
  auto it = messages_by_name_.find(std::string(name));
  if (it == messages_by_name_.end()) return common::Fail(Errorf("Unknown response: %s", std::string(name)));
  const MessageFormat& mf = *it->second;
  Params p = params != nullptr ? *params : Params{};
  for (const Param& param : mf.ParamNames) {
    if (p.count(param.Name)) continue;
    p[param.Name] = param.Type->IsDynamicString() ? Value(Bytes{}) : Value(std::int64_t{0});
  }
  auto out = mf.EncodeByName(p);
  if (!out) {
    if (out.error().Is(errors::kProtocolError)) return std::unexpected(out.error());
    return common::Fail(Errorf("Unable to encode: %s", mf.Name));
  }
  // The bytes start with the message id and have no block header, hence position 0.
  auto parsed = mf.Parse(*out, 0);
  if (!parsed) return std::unexpected(parsed.error());
  parsed->params["#name"] = Value(std::string(name));
  return std::move(parsed->params);
}

// Decodes a block holding exactly one message. The frame itself is not verified here; that is the
// work of CheckPacket.
common::Result<Params> MessageParser::Parse(std::span<const std::uint8_t> block) const {
  auto id = ParseIntParam(block, chelper::kMessageHeaderSize);
  if (!id) return std::unexpected(id.error());
  const ParsedFormat& fmt = FormatForId(static_cast<std::int32_t>(id->first));
  auto parsed = fmt.Parse(block, chelper::kMessageHeaderSize);
  if (!parsed) return std::unexpected(parsed.error());
  // The message must end right where the trailer begins. In a ten-byte identify_response with two
  // data bytes parsing ends at 7, and 7 + 3 = 10. A string whose length reaches into the trailer
  // is caught here too.
  if (parsed->pos + chelper::kMessageTrailerSize != block.size()) {
    return common::Fail(Errorf("Extra data at end of message"));
  }
  parsed->params["#name"] = Value(fmt.GetName());
  return std::move(parsed->params);
}

common::Result<std::vector<std::string>> MessageParser::Dump(std::span<const std::uint8_t> block) const {
  // The sequence byte is read directly below, so it has to exist; later reads are bounds-checked
  // by the parameter decoders.
  if (block.size() < 2) return common::Fail(common::Error("packet is too short"));
  std::vector<std::string> out = {common::Sprintf("seq: %02x", static_cast<unsigned>(block[chelper::kMessagePosSeq]))};
  size_t pos = chelper::kMessageHeaderSize;
  for (;;) {
    auto id = ParseIntParam(block, pos);
    if (!id) return std::unexpected(id.error());
    const ParsedFormat& fmt = FormatForId(static_cast<std::int32_t>(id->first));
    auto parsed = fmt.Parse(block, pos);
    if (!parsed) return std::unexpected(parsed.error());
    auto text = fmt.FormatParams(parsed->params);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
    pos = parsed->pos;
    // Each message takes at least its id, so pos advances until only the trailer is left.
    if (pos + chelper::kMessageTrailerSize >= block.size()) break;
  }
  return out;
}

// Decodes all messages of a block in order, and returns an empty list for a block with no payload.
// One bad message fails the whole block; those decoded before it are not returned.
common::Result<std::vector<Params>> MessageParser::ParseAll(std::span<const std::uint8_t> block) const {
  std::vector<Params> out;
  size_t pos = chelper::kMessageHeaderSize;
  while (pos + chelper::kMessageTrailerSize < block.size()) {
    // Cutting off the trailer stops a damaged length from reading checksum bytes as data. The loop
    // condition has shown the block to be longer than the trailer, so the subtraction cannot wrap,
    // and positions stay valid because the start is unchanged.
    auto id = ParseIntParam(block.first(block.size() - chelper::kMessageTrailerSize), pos);
    if (!id) return std::unexpected(id.error());
    const ParsedFormat& fmt = FormatForId(static_cast<std::int32_t>(id->first));
    // Without a definition the message's length is not known, so the start of the next one cannot
    // be found and the block is given up.
    if (&fmt == &unknown_) return common::Fail(Errorf("Unknown message id %d", static_cast<int>(id->first)));
    auto parsed = fmt.Parse(block.first(block.size() - chelper::kMessageTrailerSize), pos);
    if (!parsed) return std::unexpected(parsed.error());
    parsed->params["#name"] = Value(fmt.GetName());
    out.push_back(std::move(parsed->params));
    pos = parsed->pos;
  }
  return out;
}

// Tries three renderings in turn: the format registered under #name, then #name followed by #msg,
// which serves messages not filed by name, and last a listing of all keys and values.
common::Result<std::string> MessageParser::FormatParams(const Params& params) const {
  auto name = params.find("#name");
  if (name != params.end() && name->second.IsText()) {
    auto it = messages_by_name_.find(name->second.Text());
    if (it != messages_by_name_.end()) return it->second->FormatParams(params);
  }
  auto msg = params.find("#msg");
  if (msg != params.end() && !msg->second.IsNull()) {
    return RenderPlain(name != params.end() ? name->second : Value()) + " " + RenderPlain(msg->second);
  }
  std::string out = "{";
  for (const auto& [k, v] : params) {
    if (out.size() > 1) out += ", ";
    out += RenderString(k) + ": " + RenderQuoted(v);
  }
  return out + "}";
}

// Frames a payload as length, sequence byte, payload, checksum and sync. The five extra bytes are
// counted in the length, so the three-byte identify command states 8. The payload must stay within
// kMaxMessagePayload, which the encoders above ensure for commands.
Bytes MessageParser::EncodeMsgblock(std::uint64_t seq, std::span<const std::uint8_t> msg) {
  Bytes out;
  out.reserve(msg.size() + 5);
  out.push_back(static_cast<std::uint8_t>(msg.size() + 5));
  out.push_back(static_cast<std::uint8_t>(chelper::kMessageDest | (seq & chelper::kMessageSeqMask)));
  out.insert(out.end(), msg.begin(), msg.end());
  // Taken before the checksum is appended, so it covers length, sequence and payload; it is then
  // sent high byte first.
  const std::uint16_t crc = chelper::msgblock_crc16_ccitt(out.data(), static_cast<std::uint8_t>(out.size()));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc & 0xff));
  out.push_back(chelper::kMessageSync);
  return out;
}

// Looks for a block at the start of data: 0 asks for more bytes, -1 says this is no valid block,
// and otherwise the result is the block's length. Bytes behind the block are ignored.
int MessageParser::CheckPacket(std::span<const std::uint8_t> data) {
  if (data.size() < static_cast<size_t>(chelper::kMessageMin)) return 0;
  const int n = data[0];
  // Length and sequence byte are judged before waiting for the rest, so a corrupt start is refused
  // at once instead of holding up the reader for bytes that may never come.
  if (n < chelper::kMessageMin || n > chelper::kMessageMax) return -1;
  if ((data[1] & ~chelper::kMessageSeqMask) != chelper::kMessageDest) return -1;
  if (data.size() < static_cast<size_t>(n)) return 0;
  if (data[static_cast<size_t>(n) - 1] != chelper::kMessageSync) return -1;
  // The checksum covers all but the last three bytes. For an eight-byte block that is bytes 0 to
  // 4, compared with bytes 5 and 6.
  const std::uint16_t crc = chelper::msgblock_crc16_ccitt(data.data(), static_cast<std::uint8_t>(n - 3));
  if (data[static_cast<size_t>(n) - 3] != (crc >> 8) || data[static_cast<size_t>(n) - 2] != (crc & 0xff)) return -1;
  return n;
}

}  // namespace zelto::msgproto
