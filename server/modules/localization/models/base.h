// The text records every locale is made of. Their JSON keys are their field names.
#pragma once

#include <string>

#include "common/json.h"

namespace varnod::modules::localization {

struct FullDialogue {
  std::string Title, SubTitle, Description;
  JSON_RECORD(FullDialogue, Title, SubTitle, Description)
  bool operator==(const FullDialogue&) const = default;
};

struct HintOrExplanation {
  std::string Title, Description;
  JSON_RECORD(HintOrExplanation, Title, Description)
  bool operator==(const HintOrExplanation&) const = default;
};

struct LogBase {
  std::string Title, Cause, Description;
  JSON_RECORD(LogBase, Title, Cause, Description)
  bool operator==(const LogBase&) const = default;
};

}  // namespace varnod::modules::localization
