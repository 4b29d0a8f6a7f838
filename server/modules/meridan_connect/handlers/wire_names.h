// The one rule by which a name that came over the link (an upload's file name, a print
// list's or a profile's name) may become a path: one plain element inside its folder.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace varnod::modules::meridan_connect {

inline constexpr common::ErrorKind kBadName{"bad_name"};

// Trims surrounding white space; refuses the empty name, "." and ".." ("empty or
// relative filename"), a "/" or "\" ("filename must not contain a path") and a NUL or
// other control character ("filename must not contain control characters"), which
// would cut the name short or hide what it is in listings and logs. Gives the trimmed
// name.
common::Result<std::string> CheckWireName(std::string_view name);

// `dir` joined with a name that passed CheckWireName; the name is checked again here,
// so no caller can join an unchecked one.
common::Result<std::string> PathInFolder(const std::string& dir, std::string_view name);

// Surrounding ASCII white space removed.
std::string_view TrimBlanks(std::string_view text);

}  // namespace varnod::modules::meridan_connect
