// The few Unicode character rules the template language needs: white space, letters
// and digits of names, case mapping and the printable test of the literal writer.
// ASCII is answered here; other code points by ICU's character properties.
#pragma once

#include <string>
#include <string_view>

namespace zelto::gcode_macro {

// Unicode white space (space, tab, line feed, carriage return, vertical tab, form
// feed, next line, no-break space and the other space separators).
bool IsUnicodeSpace(char32_t r);
// Letters of any script, and decimal digits of any script.
bool IsUnicodeLetter(char32_t r);
bool IsUnicodeDigit(char32_t r);
// A letter, mark, number, punctuation or symbol, or the ASCII space.
bool IsUnicodePrintable(char32_t r);
char32_t ToUpperRune(char32_t r);
char32_t ToLowerRune(char32_t r);

// The text without Unicode white space at either end.
std::string_view TrimUnicodeSpace(std::string_view s);
// Every character mapped to upper, respectively lower, case; a malformed byte becomes
// U+FFFD.
std::string ToUpperText(std::string_view s);
std::string ToLowerText(std::string_view s);
// The same appended to `out`.
void AppendUpperText(std::string& out, std::string_view s);
void AppendLowerText(std::string& out, std::string_view s);

}  // namespace zelto::gcode_macro
