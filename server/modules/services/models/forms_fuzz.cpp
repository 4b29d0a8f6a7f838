// The forms the touchscreen reads from the services module ("/start", "/interact",
// "/full_form" and the form stream's messages), on any bytes: the layout's own reading
// of its widget data and of a parameter page's typed values. What reads as a form
// writes out by the module's writer and reads back the same, parameter values keeping
// their kind (3 against 3.0: a parameter's value compares by kind too).
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "server/modules/services/models/models.h"

namespace services = varnod::modules::services;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The form as the touchscreen's player reads a message; none when it is not one.
template <typename T>
std::optional<T> Read(std::string_view text) {
  auto j = common::JsonParse(text);
  if (!j) return std::nullopt;
  try {
    return j->get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto form = Read<services::FullFormWithProgress>(text)) {
    // A form with a number the writer cannot write (NaN, infinity) is refused whole.
    if (auto written = services::MarshalFullFormWithProgress(*form)) {
      auto again = Read<services::FullFormWithProgress>(*written);
      Check(again.has_value() && *again == *form);
    }
  }
  if (auto form = Read<services::FullForm>(text)) {
    if (auto written = services::MarshalFullForm(*form)) {
      auto again = Read<services::FullForm>(*written);
      Check(again.has_value() && *again == *form);
    }
  }
  return 0;
}
