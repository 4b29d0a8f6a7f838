/*
 * Turns parameter values into protocol bytes and back. The integer types share one variable-length
 * codec and differ in how they narrow the decoded value, strings travel as a length byte plus
 * data, and Enumeration wraps another type to put names in place of its integers. Encoders append
 * to a buffer that already holds earlier bytes; decoders take a position and return the one after,
 * so a message is read by passing that position along. The plain types are shared constant objects
 * without mutable state.
 */
#include "motionhost/internal/msgproto/paramtypes.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"

namespace zelto::msgproto {

namespace {

const common::Error& UnexpectedEnd() {
  static const common::Error kErr("unexpected end of message");
  return kErr;
}

// One integer type of a given width and sign. Encode does not look at the width, so range is not
// checked there; the width takes effect only in Parse.
class IntType : public ParamType {
 public:
  IntType(int bits, bool is_signed, int max_len) : bits_(bits), signed_(is_signed), max_len_(max_len) {}
  common::Status Encode(Bytes& out, const Value& v) const override { return EncodeIntParam(out, v); }
  bool IsDynamicString() const override { return false; }
  bool IsInt() const override { return true; }
  int MaxLength() const override { return max_len_; }
  bool Signed() const override { return signed_; }
  common::Result<Decoded> Parse(std::span<const std::uint8_t> s, std::size_t pos) const override {
    auto r = ParseIntParam(s, pos);
    if (!r) return std::unexpected(r.error());
    // Going through uint64 makes each narrowing below a plain cut to the low bits. A decoded -1
    // thus gives 0xffffffff as uint32 and 255 as a byte.
    const auto raw = static_cast<std::uint64_t>(r->first);
    Value v;
    switch (bits_) {
      case 32:
        v = signed_ ? Value(static_cast<std::int32_t>(raw)) : Value(static_cast<std::uint32_t>(raw));
        break;
      case 16:
        v = signed_ ? Value(static_cast<std::int16_t>(raw)) : Value(static_cast<std::uint16_t>(raw));
        break;
      default:
        v = Value(static_cast<std::uint8_t>(raw));
    }
    return Decoded{std::move(v), r->second};
  }

 private:
  int bits_;
  bool signed_;
  int max_len_;
};

// Text, bytes or a list of integers, all sent as one length byte and the data. Parse returns bytes
// whichever of these went in.
class StringType : public ParamType {
 public:
  common::Status Encode(Bytes& out, const Value& v) const override {
    Bytes data;
    if (v.IsText()) {
      data.assign(v.Text().begin(), v.Text().end());
    } else if (v.IsBytes()) {
      data = v.ByteList();
    } else if (const auto* l = std::get_if<ValueList>(&v.v)) {
      // The list is scanned first because the error depends on it as a whole: {1, 2, 300} is out
      // of range, {1, "a"} is an unsupported value.
      bool all_int = true;
      for (const Value& x : *l) all_int = all_int && x.IsInteger();
      for (const Value& x : *l) {
        std::int64_t n = 0;
        const bool is_int = IntegerValue(x, &n);
        if (all_int) {
          if (!is_int || n < 0 || n > 255) {
            // An unsigned value above the signed range is out of range as well.
            if (!is_int) return common::Fail(common::Errorf("byte value %d is out of range", ToFmtArg(x)));
            return common::Fail(common::Errorf("byte value %d is out of range", static_cast<long long>(n)));
          }
        } else if (!is_int || n < 0 || n > 255) {
          return common::Fail(common::Errorf("unsupported byte value %v", ToFmtArg(x)));
        }
        data.push_back(static_cast<std::uint8_t>(n));
      }
    } else {
      return common::Fail(common::Errorf("unsupported string parameter type %T", ToFmtArg(v)));
    }
    // The length must fit its single byte. Checking before the first push_back leaves out
    // untouched when a value is refused.
    if (data.size() > 255) {
      return common::Fail(common::Errorf("string parameter is too long: %d bytes", static_cast<int>(data.size())));
    }
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return common::Ok();
  }
  bool IsDynamicString() const override { return true; }
  bool IsInt() const override { return false; }
  int MaxLength() const override { return 64; }
  common::Result<Decoded> Parse(std::span<const std::uint8_t> s, std::size_t pos) const override {
    if (pos >= s.size()) return common::Fail(UnexpectedEnd());
    const std::size_t len = s[pos];
    // Subtracting from the size, which the check above has shown to exceed pos, keeps the
    // comparison from wrapping.
    if (s.size() - pos - 1 < len) return common::Fail(UnexpectedEnd());
    return Decoded{Value(Bytes(s.begin() + static_cast<long>(pos) + 1, s.begin() + static_cast<long>(pos + 1 + len))),
                   pos + 1 + len};
  }
};

// The last argument is the longest encoding of an in-range value: 65535 is above 12288 and needs
// three bytes, 255 is above 95 and needs two.
const IntType kUint32(32, false, 5);
const IntType kInt32(32, true, 5);
const IntType kUint16(16, false, 3);
const IntType kInt16(16, true, 3);
const IntType kByte(8, false, 2);
const StringType kString;

}  // namespace

const ParamType& PTUint32() { return kUint32; }
const ParamType& PTInt32() { return kInt32; }
const ParamType& PTUint16() { return kUint16; }
const ParamType& PTInt16() { return kInt16; }
const ParamType& PTByte() { return kByte; }
const ParamType& PTString() { return kString; }

// Returns null for an unknown specifier, which callers must test. All three string specifiers
// share one type and thus one encoding.
const ParamType* LookupParamType(std::string_view specifier) {
  if (specifier == "%u") return &kUint32;
  if (specifier == "%i") return &kInt32;
  if (specifier == "%hu") return &kUint16;
  if (specifier == "%hi") return &kInt16;
  if (specifier == "%c") return &kByte;
  if (specifier == "%s" || specifier == "%.*s" || specifier == "%*s") return &kString;
  return nullptr;
}

// Writes seven bits per byte, high group first, with 0x80 on all but the last. A group is skipped
// when the rest still decodes to the same value; the upper limits are three times a power of two
// (96 = 3 * 32) because a first byte with both 0x60 bits set means negative. 300 becomes 0x82
// 0x2c.
void EncodeInt64(Bytes& out, std::int64_t v) {
  if (v >= 201326592 || v < -67108864) out.push_back(static_cast<std::uint8_t>(((v >> 28) & 0x7f) | 0x80));
  if (v >= 1572864 || v < -524288) out.push_back(static_cast<std::uint8_t>(((v >> 21) & 0x7f) | 0x80));
  if (v >= 12288 || v < -4096) out.push_back(static_cast<std::uint8_t>(((v >> 14) & 0x7f) | 0x80));
  if (v >= 96 || v < -32) out.push_back(static_cast<std::uint8_t>(((v >> 7) & 0x7f) | 0x80));
  out.push_back(static_cast<std::uint8_t>(v & 0x7f));
}

common::Status EncodeIntParam(Bytes& out, const Value& v) {
  std::int64_t n = 0;
  bool overflow = false;
  if (!IntegerValue(v, &n, &overflow)) {
    if (overflow) {
      return common::Fail(common::Errorf("integer parameter %d does not fit in int64", ToFmtArg(v)));
    }
    return common::Fail(common::Errorf("unsupported integer parameter type %T", ToFmtArg(v)));
  }
  EncodeInt64(out, n);
  return common::Ok();
}

common::Result<std::pair<std::int64_t, std::size_t>> ParseIntParam(std::span<const std::uint8_t> s, std::size_t pos) {
  if (pos >= s.size()) return common::Fail(UnexpectedEnd());
  std::uint8_t c = s[pos++];
  std::int64_t v = c & 0x7f;
  // Both 0x60 bits set in the first byte mark a negative number. For 0xff 0x5f this gives 31 - 32
  // = -1, then -1 * 128 + 95 = -33.
  if ((c & 0x60) == 0x60) v = static_cast<std::int64_t>(c & 0x1f) - 32;
  while (c & 0x80) {
    if (pos >= s.size()) return common::Fail(UnexpectedEnd());
    c = s[pos++];
    // Wrapping multiply: values beyond five bytes are garbage anyway, never UB.
    v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) * 128u + (c & 0x7f));
  }
  return std::pair{v, pos};
}

// The message holds the value as text, while the detail keeps the original Value for handlers that
// need it through GetEnumParams.
common::Error NewEnumerationError(const std::string& enum_name, const Value& value) {
  auto detail = std::make_shared<EnumerationError>();
  detail->EnumName = enum_name;
  detail->RefusedValue = value;
  return errors::NewProtocolError("Unknown value '%s' in enumeration '%s'", RenderPlain(value), enum_name)
      .WithDetail(std::move(detail));
}

std::pair<std::string, Value> GetEnumParams(const EnumerationError& e) { return {e.EnumName, e.RefusedValue}; }

Enumeration::Enumeration(const ParamType* pt, std::string enum_name, std::map<std::string, std::int32_t> enums)
    : pt_(pt), enum_name_(std::move(enum_name)), enums_(std::move(enums)) {
  // Names visited in ascending order: where several share an integer the last wins.
  for (const auto& [name, value] : enums_) reverse_[value] = name;
}

// Only names are accepted; an integer is refused even if some name stands for it.
common::Status Enumeration::Encode(Bytes& out, const Value& v) const {
  if (!v.IsText()) return common::Fail(NewEnumerationError(enum_name_, v));
  auto it = enums_.find(v.Text());
  if (it == enums_.end()) return common::Fail(NewEnumerationError(enum_name_, v));
  return pt_->Encode(out, Value(it->second));
}

common::Result<Decoded> Enumeration::Parse(std::span<const std::uint8_t> s, std::size_t pos) const {
  auto r = pt_->Parse(s, pos);
  if (!r) return r;
  std::int64_t n = 0;
  IntegerValue(r->value, &n);
  auto it = reverse_.find(n);
  // An integer without a name is no error: it decodes to text such as ?7, so newer or unlisted
  // values still get through.
  r->value = it != reverse_.end() ? Value(it->second) : Value(common::Sprintf("?%d", static_cast<long long>(n)));
  return r;
}

}  // namespace zelto::msgproto
