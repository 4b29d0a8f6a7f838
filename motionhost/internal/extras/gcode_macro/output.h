// How template values become text: the output text of expressions, the display form
// inside lists and dicts, the text of floats, the `%` operator on strings and brace
// formatting. What a macro prints is G-code that the printer runs, so every rule here
// is exact to the character.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "motionhost/internal/extras/gcode_macro/value.h"

namespace zelto::gcode_macro {

// The output text of a value (what an expression tag prints).
std::string RenderValue(const Value& v);
// The same, borrowed from a string value and rendered for any other; lives as long as
// the value.
struct OutputText {
  explicit OutputText(const Value& v)
      : rendered(v.IsString() ? std::string() : RenderValue(v)),
        text(v.IsString() ? std::string_view(v.Str()) : std::string_view(rendered)) {}
  OutputText(const OutputText&) = delete;
  OutputText& operator=(const OutputText&) = delete;
  std::string rendered;
  std::string_view text;
};
// `out += text`, out of line: the way of long pieces and of an output that must grow.
void AppendLongPiece(std::string& out, std::string_view text);

// Appends `text` to `out`, as `out += text` does. Most pieces of a render are short (a
// template text between two tags, a number's digits) and the output has its room
// reserved: those are written in place by fixed-size moves, with the string's resize
// laid out here (flattened) instead of the string's own append and the general copy it
// calls.
[[gnu::flatten]] inline void AppendPiece(std::string& out, std::string_view text) {
  const std::size_t size = out.size();
  const std::size_t n = text.size();
  if (n > 16 || n > out.capacity() - size) {
    AppendLongPiece(out, text);
    return;
  }
  // The room is there: the resize below never grows the string.
  if (size + n > out.capacity()) __builtin_unreachable();
  out.resize_and_overwrite(size + n, [size, n, from = text.data()](char* buf, std::size_t) noexcept {
    char* const to = buf + size;
    // Two copies of one size that overlap in the middle cover every length from that
    // size to twice it.
    const auto copy = [&](auto word) {
      decltype(word) head;
      decltype(word) tail;
      std::memcpy(&head, from, sizeof head);
      std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
      std::memcpy(to, &head, sizeof head);
      std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
    };
    if (n >= 8) {
      copy(std::uint64_t{});
    } else if (n >= 4) {
      copy(std::uint32_t{});
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
    return size + n;
  });
}

// Appends the output text of `v` to `out`.
void AppendValue(std::string& out, const Value& v);
// The same for the numbers of the language: an integer, a float.
void AppendIntegerText(std::string& out, std::int64_t i);
void AppendFloatText(std::string& out, double d);
// The display text: quoted strings, "Undefined" for undefined, the output text otherwise.
std::string ReprValue(const Value& v);
void AppendRepr(std::string& out, const Value& v);
std::string ReprString(std::string_view text);

// The pieces that the display text and the literal writer share: the elements joined
// by ", ", and the entries of a dict in key order as {key: value, ...}, each written by
// the given functions.
using ValueWriter = void (*)(std::string& out, const Value& v);
void AppendListItems(std::string& out, const ListRef& list, ValueWriter write);
void AppendDictDisplay(std::string& out, const DictRef& dict, std::string (*key)(std::string_view), ValueWriter write);
// The float form shared by template output and the literal writer: the shortest digits
// that read back exactly, exponent form below 1e-4 and from 1e6 on (1e+06), ".0" added
// when the text has no point and no exponent; inf, -inf and nan.
std::string FormatFloat(double d);

// `format % value`.
common::Result<std::string> PythonPercentFormat(std::string_view format, const Value& value);
// The same appended to `out` (on failure `out` holds part of the text).
common::Status AppendPercentFormat(std::string& out, std::string_view format, const Value& value);
// Pads the text of a %s or %r conversion by the width in `spec` (flags, width,
// precision); a width counts bytes.
std::string ApplyStringWidth(std::string text, std::string_view spec);
// `format.format(args...)` with numbered and automatic fields.
common::Result<std::string> PythonStringFormat(std::string_view format, std::span<const Value> args);
// The same appended to `out` (on failure `out` holds part of the text).
common::Status AppendStringFormat(std::string& out, std::string_view format, std::span<const Value> args);
// One field's value formatted by its specification ([[fill]align][width][.precision][type]).
common::Result<std::string> FormatFieldValue(const Value& v, std::string_view spec);

}  // namespace zelto::gcode_macro
