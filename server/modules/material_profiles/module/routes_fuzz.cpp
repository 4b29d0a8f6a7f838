// The JSON bodies of the profile routes as a client on the network sends them: each
// record's rules bind without crashing, a bound body gives what its rules promise, and a
// profile text that decodes writes out and reads back as the same profile.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "server/modules/material_profiles/models/models.h"
#include "server/modules/material_profiles/profile_files/request_binding.h"

namespace mp = varnod::modules::material_profiles;
namespace pf = varnod::modules::profile_files;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A profile's text, as the create route reads its "data".
void CheckProfileText(std::string_view text) {
  auto parsed = common::JsonParse(text);
  if (!parsed || !parsed->is_object()) return;
  for (mp::IntegerNumbers numbers : {mp::IntegerNumbers::kLiteral, mp::IntegerNumbers::kWhole}) {
    auto decoded = mp::DecodeProfile(*parsed, numbers);
    if (!decoded) continue;
    const common::Json written = *decoded;
    auto again = mp::DecodeProfile(written, mp::IntegerNumbers::kWhole);
    Check(again.has_value() && *again == *decoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto b = pf::BindBody(body, pf::PathRules())) Check(!b->Text("path").empty());
  (void)pf::BindBody(body, pf::ToolRules());
  if (auto b = pf::BindBody(body, pf::PathToolRules())) Check(!b->Text("path").empty());
  // The create route's record: nothing required, the profile in Base64.
  const std::vector<pf::Member> create{{"path", pf::MemberType::kText, false},
                                       {"name", pf::MemberType::kText, false},
                                       {"data", pf::MemberType::kBytes, false}};
  if (auto b = pf::BindBody(body, create)) {
    if (auto bytes = b->Bytes("data")) CheckProfileText(*bytes);
  }
  CheckProfileText(body);
  return 0;
}
