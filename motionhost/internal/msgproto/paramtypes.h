// Parameter types of the microcontroller protocol and their byte encodings: the
// variable-length integer above all, strings and buffers as a length byte and the
// bytes, and enumerations that carry named values over an integer type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/msgproto/value.h"

namespace zelto::msgproto {

// A decoded value and the position after it.
struct Decoded {
  Value value;
  std::size_t pos = 0;
};

class ParamType {
 public:
  virtual ~ParamType() = default;
  virtual common::Status Encode(Bytes& out, const Value& v) const = 0;
  virtual bool IsDynamicString() const = 0;
  virtual bool IsInt() const = 0;
  virtual int MaxLength() const = 0;
  virtual common::Result<Decoded> Parse(std::span<const std::uint8_t> s, std::size_t pos) const = 0;
  virtual bool Signed() const { return false; }
};

// The eight specifiers and their types; message ids travel as "%i".
const ParamType* LookupParamType(std::string_view specifier);
const ParamType& PTUint32();
const ParamType& PTInt32();
const ParamType& PTUint16();
const ParamType& PTInt16();
const ParamType& PTByte();
const ParamType& PTString();

// The integer codec in 64-bit arithmetic; at most five bytes are written.
common::Status EncodeIntParam(Bytes& out, const Value& v);
void EncodeInt64(Bytes& out, std::int64_t v);
common::Result<std::pair<std::int64_t, std::size_t>> ParseIntParam(std::span<const std::uint8_t> s, std::size_t pos);

// The refused value of an enumeration parameter. Carried as the detail of a protocol
// error, so such an error counts as a protocol error wherever errors are classified.
struct EnumerationError : common::ErrorDetail {
  std::string EnumName;
  Value RefusedValue;
};
// The enumeration's name and the refused value.
std::pair<std::string, Value> GetEnumParams(const EnumerationError& e);
common::Error NewEnumerationError(const std::string& enum_name, const Value& value);

class Enumeration : public ParamType {
 public:
  Enumeration(const ParamType* pt, std::string enum_name, std::map<std::string, std::int32_t> enums);
  common::Status Encode(Bytes& out, const Value& v) const override;
  bool IsDynamicString() const override { return false; }
  bool IsInt() const override { return false; }
  int MaxLength() const override { return pt_->MaxLength(); }
  common::Result<Decoded> Parse(std::span<const std::uint8_t> s, std::size_t pos) const override;
  const std::string& EnumName() const { return enum_name_; }
  const std::map<std::string, std::int32_t>& Enums() const { return enums_; }

 private:
  const ParamType* pt_;
  std::string enum_name_;
  std::map<std::string, std::int32_t> enums_;
  std::map<std::int64_t, std::string> reverse_;
};

}  // namespace zelto::msgproto
