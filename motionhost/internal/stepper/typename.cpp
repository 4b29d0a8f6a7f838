/*
 * Turns a mangled C++ type name into a short "*package.Type" text, and a status into an event
 * handler's result.
 */
#include "motionhost/internal/stepper/typename.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace zelto::stepper {

std::string GoTypeNameOf(const char* mangled) {
  int status = 0;
  // The demangler allocates its buffer with malloc, so it is released with std::free, not delete.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  if (name.starts_with("zelto::")) name = name.substr(7);
  // Keep the package and the type: "a::b::C" -> "b.C".
  std::string::size_type last = name.rfind("::");
  if (last != std::string::npos) {
    // When last is 0, last - 1 would wrap round to npos and search the whole name again.
    std::string::size_type prev = last == 0 ? std::string::npos : name.rfind("::", last - 1);
    std::string pkg = name.substr(prev == std::string::npos ? 0 : prev + 2, last - (prev == std::string::npos ? 0 : prev + 2));
    name = pkg + "." + name.substr(last + 2);
  }
  return "*" + name;
}

common::Result<value::Value> EventResult(const common::Status& st) {
  static const value::Value kNull;
  if (!st) return std::unexpected(st.error());
  return kNull;
}

}  // namespace zelto::stepper
