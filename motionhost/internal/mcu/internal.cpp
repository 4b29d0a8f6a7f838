/*
 * Small adapters between the MCU code and the rest of the host: they wrap MCU functions as printer
 * events, read start arguments, convert dictionary values and name object types.
 */
#include "motionhost/internal/mcu/internal.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <typeinfo>

namespace zelto::mcu::detail {

configfile::EventHandler Bind(MCU& mcu, std::function<common::Status(MCU&)> fn) {
  // Needs an MCU already owned by a shared_ptr; otherwise the weak reference is empty and the
  // handler never calls fn. While fn runs, the locked pointer keeps the MCU alive.
  return [w = mcu.weak_from_this(), fn = std::move(fn)](std::span<const value::Value>) -> common::Result<value::Value> {
    auto m = w.lock();
    if (!m) return value::Value();
    if (auto st = fn(*m); !st) common::Raise(st.error());
    return value::Value();
  };
}

std::string StartArgText(const configfile::Printer& printer, const std::string& key) {
  const value::Value* v = printer.GetStartArgs().Find(key);
  // An absent argument and one that isn't text both give empty text, so callers can't tell them
  // apart.
  if (v == nullptr || !v->IsText()) return "";
  return v->AsText();
}

value::Value ToDynamic(const msgproto::Value& v) {
  return std::visit(
      [](const auto& x) -> value::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return value::Value();
        } else if constexpr (std::is_same_v<T, bool>) {
          // Tested ahead of the integral branch, because bool is an integral type too and would
          // turn into a number there.
          return value::Value(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return value::Value(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_integral_v<T>) {
          return value::Value(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          return value::Value(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return value::Value(x);
        } else if constexpr (std::is_same_v<T, msgproto::Bytes>) {
          return value::Value(value::Bytes{std::string(x.begin(), x.end())});
        } else if constexpr (std::is_same_v<T, msgproto::NumberText>) {
          std::int64_t n = 0;
          const std::string& t = x.text;
          auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
          // Accepted as an integer only if the whole text was consumed and fits 64 bits. "250000"
          // stays an integer; "1.5" stops at the dot and falls through to strtod.
          if (ec == std::errc() && ptr == t.data() + t.size()) return value::Value(n);
          return value::Value(std::strtod(t.c_str(), nullptr));
        } else if constexpr (std::is_same_v<T, msgproto::ValueList>) {
          value::List out;
          // Lists and maps convert their items recursively, so nested values come out dynamic at
          // every depth.
          for (const auto& item : x) out.push_back(ToDynamic(item));
          return value::Value(std::move(out));
        } else {
          value::Map out;
          for (const auto& [k, item] : x) out.Set(k, ToDynamic(item));
          return value::Value(std::move(out));
        }
      },
      v.v);
}

std::string TypeName(const configfile::PrinterObject& obj) {
  const char* mangled = typeid(obj).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  // The demangler allocates its result with malloc, so it is freed here, after name has copied it;
  // on failure the pointer is null and free does nothing.
  std::free(demangled);
  return "*" + name;
}

}  // namespace zelto::mcu::detail
