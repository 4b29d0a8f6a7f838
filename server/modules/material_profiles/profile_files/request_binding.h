// Reading the JSON bodies of the profile routes by their records' rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnod::modules::profile_files {

// A body that does not meet its record's rules.
inline constexpr common::ErrorKind kBindError{"profile request binding"};

enum class MemberType {
  kText,    // a string
  kToolId,  // an integer from 0 to 255
  kBytes,   // bytes as a standard Base64 string
};

struct Member {
  std::string name;
  MemberType type = MemberType::kText;
  // Present, not null and, for texts and bytes, not empty.
  bool required = false;
};

// The members of a body that met its rules.
class BoundBody {
 public:
  // The text, "" when absent.
  std::string Text(const std::string& name) const;
  std::uint8_t ToolId(const std::string& name) const;
  // The decoded bytes, nothing when absent or null.
  std::optional<std::string> Bytes(const std::string& name) const;

 private:
  friend common::Result<BoundBody> BindBody(std::string_view body, const std::vector<Member>& members);
  std::map<std::string, std::string> texts_;
  std::map<std::string, std::uint8_t> tools_;
};

// The rules of the records the profile modules share: {"path"}, {"tool_id"} and
// {"path", "tool_id"}, every member required.
const std::vector<Member>& PathRules();
const std::vector<Member>& ToolRules();
const std::vector<Member>& PathToolRules();

// The body as a JSON object that meets `members`; members not listed are ignored.
common::Result<BoundBody> BindBody(std::string_view body, const std::vector<Member>& members);

}  // namespace varnod::modules::profile_files
