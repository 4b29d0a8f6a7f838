// The API's value rules on the wire and the two text renderings its messages use.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "motionhost/internal/value/value.h"

namespace zelto::webhooks {

inline constexpr common::ErrorKind kJsonDecodeError{"JSONDecodeError"};
inline constexpr common::ErrorKind kJsonEncodeError{"JSONEncodeError"};

// Reads one JSON value (whitespace may follow it, nothing else). Integers that fit a
// signed 64-bit integer and have no fraction or exponent become integers, other
// numbers doubles, and numbers too large for a double the text they were written as.
common::Result<value::Value> DecodeJson(std::string_view text);
// The same through the general JSON reader, which DecodeJson hands every error and
// every \u escape to; the tests hold DecodeJson's direct reading to it.
common::Result<value::Value> DecodeJsonGeneral(std::string_view text);

// Compact JSON with "<", ">" and "&" as they are. NaN and the infinities have no JSON
// form and fail. Bytes and errors are written as text, object references as their
// type name.
common::Result<std::string> EncodeJson(const value::Value& v);

// The plain rendering: None, True/False, integers, doubles in their shortest form
// (plain for exponents -4..5, else 1e+06), texts as they are; lists and maps as the
// quoted rendering.
std::string PlainText(const value::Value& v);
// The quoted rendering: 'text' with "'" escaped, lists "[a, b]", maps "{'k': v}"
// sorted by key; everything else as the plain rendering.
std::string QuotedText(const value::Value& v);

}  // namespace zelto::webhooks
