/*
 * Checks a JSON body against a list of member rules and collects the accepted values by name.
 * BindBody parses the text, walks the rules in order and stops at the first one broken, so a
 * BoundBody exists only for a body that met them all. Texts and decoded bytes share one map and
 * tool numbers have their own, which the accessors then read.
 */
#include "server/modules/material_profiles/profile_files/request_binding.h"

#include <cmath>

#include "common/format.h"
#include "common/json.h"
#include "server/modules/fs_rw/models/models.h"

namespace varnod::modules::profile_files {

std::string BoundBody::Text(const std::string& name) const {
  auto it = texts_.find(name);
  return it == texts_.end() ? std::string() : it->second;
}

std::uint8_t BoundBody::ToolId(const std::string& name) const {
  auto it = tools_.find(name);
  // An absent member reads as 0, the same as a sent 0; only a required rule rules out the first
  // case.
  return it == tools_.end() ? 0 : it->second;
}

std::optional<std::string> BoundBody::Bytes(const std::string& name) const {
  auto it = texts_.find(name);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

const std::vector<Member>& PathRules() {
  static const std::vector<Member> rules{{"path", MemberType::kText, true}};
  return rules;
}

const std::vector<Member>& ToolRules() {
  static const std::vector<Member> rules{{"tool_id", MemberType::kToolId, true}};
  return rules;
}

const std::vector<Member>& PathToolRules() {
  static const std::vector<Member> rules{{"path", MemberType::kText, true}, {"tool_id", MemberType::kToolId, true}};
  return rules;
}

common::Result<BoundBody> BindBody(std::string_view body, const std::vector<Member>& members) {
  auto parsed = common::JsonParse(body);
  if (!parsed) return common::Fail(common::Errorf(kBindError, "the body is not JSON: %w", parsed.error()));
  if (!parsed->is_object()) return common::Fail(kBindError, "the body is not a JSON object");
  BoundBody out;
  for (const Member& m : members) {
    auto it = parsed->find(m.name);
    // An explicit null counts as absent, so an optional member may be sent as null.
    if (it == parsed->end() || it->is_null()) {
      if (m.required) return common::Fail(common::Errorf(kBindError, "%q is required", m.name));
      continue;
    }
    switch (m.type) {
      case MemberType::kText:
      case MemberType::kBytes: {
        if (!it->is_string()) return common::Fail(common::Errorf(kBindError, "%q must be a string", m.name));
        std::string value = it->get<std::string>();
        if (m.type == MemberType::kBytes) {
          auto decoded = fs_rw::DecodeBase64(value);
          if (!decoded) return common::Fail(common::Errorf(kBindError, "%q is not Base64: %w", m.name, decoded.error()));
          value = std::move(*decoded);
        }
        // Tested after decoding, so it covers the bytes themselves. An optional empty value is
        // stored, and Bytes then returns an empty string instead of nothing.
        if (m.required && value.empty()) return common::Fail(common::Errorf(kBindError, "%q is required", m.name));
        out.texts_[m.name] = std::move(value);
        break;
      }
      case MemberType::kToolId: {
        const bool integral = it->is_number_integer() ||
                              (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>());
        // A value that is not a number becomes -1 and fails the range test below.
        const double v = it->is_number() ? it->get<double>() : -1;
        if (!integral || v < 0 || v > 255) {
          return common::Fail(common::Errorf(kBindError, "%q must be an integer from 0 to 255", m.name));
        }
        // The range was checked on the double before narrowing: 3.0 is stored as 3, while 3.5 and
        // 256 were refused above, so 256 cannot wrap to 0.
        out.tools_[m.name] = static_cast<std::uint8_t>(v);
        break;
      }
    }
  }
  return out;
}

}  // namespace varnod::modules::profile_files
