// The literal readers on any text: a value from a macro variable, SET_GCODE_VARIABLE or
// SAVE_VARIABLE (any job can carry one) and a line of the saved-variables file. What
// the saved-variables reader reads, the writer writes so that it reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "motionhost/internal/extras/gcode_macro/literal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::gcode_macro;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = LiteralEval(text)) (void)PyRepr(*v);
  if (auto v = SavedVariablesLiteralEval(text)) {
    // The writer puts U+FFFD for bytes that are not UTF-8 (two such keys of a dict may
    // become one), so the file is stable from its second writing on.
    const std::string written = PyRepr(*v);
    auto back = SavedVariablesLiteralEval(written);
    if (!back) std::abort();
    const std::string rewritten = PyRepr(*back);
    auto again = SavedVariablesLiteralEval(rewritten);
    if (!again || PyRepr(*again) != rewritten) std::abort();
  }
  return 0;
}
