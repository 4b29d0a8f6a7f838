// Text forms the configuration package uses in messages and in saved text.
#pragma once

#include <string>
#include <string_view>

#include "motionhost/internal/value/value.h"

namespace zelto::configfile {

// The quoted form of a text in messages: single quotes, or double quotes when the text
// holds a single quote and no double quote; escapes for control characters, the
// backslash and the chosen quote; malformed UTF-8 as U+FFFD.
std::string QuoteText(std::string_view text);

// The text form of a value as option text: None, True/False, decimal integers, floats
// in their shortest form with ".0" for whole numbers, texts unchanged.
std::string ValueString(const value::Value& v);

// nan, inf, -inf, 0.0, -0.0; exponent form below 1e-4 and from 1e16 on (1e-05,
// 1.5e+16), else the shortest decimal with ".0" appended when it has no point.
std::string FloatText(double v);

// Lower case as option names are stored.
std::string Lower(std::string_view s);

// White space as the parser sees it: tab, line feed, vertical tab, form feed, carriage
// return, space, and the bytes 0x85 and 0xA0.
bool IsSpaceByte(char c);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

}  // namespace zelto::configfile
