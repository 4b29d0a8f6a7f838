// Rendering of error arguments into values that a JSON reply can carry.
//
// When an error is classified, the values that went into its format (or, for an
// error the catalogue does not know, its text or the value itself) travel as its
// arguments. JSON cannot carry non-finite numbers or objects of arbitrary types, so
// every value is turned into null, a boolean, an integer, a finite double, a text, or
// a list or text-keyed map of those. Where a value has no such form it is written as
// text, the way the motion host's messages write values (None, True, 'text', 1.0).
//
// Both value types the host passes around, value::Value and common::FmtArg (what an
// error keeps of its format's arguments), own their containers and cannot contain
// themselves, so no rendering here needs to guard against cycles.
#pragma once

#include <string>
#include <string_view>

#include "common/format.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::dravik3d {

// Any value as a JSON-able value: numbers stay numbers (infinities and not-a-number
// become "inf", "-inf" and "nan"), errors become their message, lists and maps are
// converted member by member (map keys become their argumentText), and everything
// else becomes its argumentText.
value::Value jsonArgument(const common::FmtArg& v);
value::Value jsonArgument(const value::Value& v);

// The list and map branches of jsonArgument. A null or empty container gives an empty
// one, never null.
value::Value jsonReflectedSlice(const common::FmtArg& list);
value::Value jsonReflectedMap(const common::FmtArg& map);

// The plain text of a value: None, True/False, digits, floatText, a text unquoted, an
// error's message, a stringer's text, the literalText of a container.
std::string argumentText(const common::FmtArg& v);
std::string argumentText(const value::Value& v);

// The literal text of a value: like argumentText, but texts are quoted and containers
// written as [a, b] and {k: v}.
std::string literalText(const common::FmtArg& v);
std::string literalText(const value::Value& v);

// The shortest text that reads back as the same double, in general form with the
// exponent from 1e+06 and below 1e-04, and ".0" added to an integral value; "inf",
// "-inf" and "nan" for the non-finite values.
std::string floatText(double v);

// A text between single quotes, or double quotes when it holds a single quote and no
// double quote, with tab, line feed, carriage return, backslash and the quote escaped,
// other control characters as \xNN and invalid UTF-8 bytes as U+FFFD.
std::string quotedText(std::string_view text);

// The FmtArg that stands for a dynamic value; object references become their own text
// (an ErrorMessage its message) or a generic "<object TYPE>".
common::FmtArg ArgumentOf(const value::Value& v);

}  // namespace zelto::extras::dravik3d
