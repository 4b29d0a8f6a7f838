// Reads the three numbers at the start of a version text ("1.4.2-17-gdeadbee").
#pragma once

#include <string>
#include <string_view>

namespace varnod::build_version {

struct Version {
  std::string major, minor, patch;
  bool ok = false;
  bool operator==(const Version&) const = default;
};

// The first three dot-separated parts, each its leading digits after trimming blanks;
// not ok (and empty) with fewer than three parts or a part without leading digits.
Version ParseVersion(std::string_view version);
// The run of ASCII digits at the start of the trimmed part; not ok when empty.
std::pair<std::string, bool> versionPartDigits(std::string_view part);

}  // namespace varnod::build_version
