// The literal notation of macro variables, display template parameters,
// SET_GCODE_VARIABLE, SAVE_VARIABLE and the saved-variables file: numbers, quoted text,
// None, True and False, [lists], (tuples), {dicts} and {sets}.
//
// Two readers share one implementation and differ where users see it:
//  - the macro reader (LiteralEval) answers every failure with "invalid syntax" and
//    gives the language's own 32-bit integers;
//  - the saved-variables reader (SavedVariablesLiteralEval) names what went wrong,
//    keeps 64-bit integers, tuples and sets, and reads what the writer wrote.
// The writer (PyRepr) writes the saved-variables file; everything it writes reads back
// with the saved-variables reader to an equal value.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "motionhost/internal/extras/gcode_macro/value.h"

namespace zelto::gcode_macro {

// The kind of every error of both readers but one:
inline constexpr common::ErrorKind kLiteralError{"literal"};
// a number that is not finite (nan, inf, -inf), which both readers refuse with the text
// "not a finite number %q": a variable holding one would make every status report of
// its object fail, and a template would pass it on to a command. The commands that read
// a literal parameter answer it with the command's own not-finite error.
inline constexpr common::ErrorKind kNotFiniteLiteral{"literal not finite"};

common::Result<Value> LiteralEval(std::string_view text);
common::Result<Value> SavedVariablesLiteralEval(std::string_view text);

std::string PyRepr(const Value& v);
// The float form (the same as template output: 1e+06, 0.0001, 5.0).
std::string PyReprFloat(double d);
// Always in single quotes, with \t \n \r \' \\, \xhh for other control characters and
// \uhhhh or \Uhhhhhhhh for what is not printable.
std::string PyReprString(std::string_view text);

}  // namespace zelto::gcode_macro
