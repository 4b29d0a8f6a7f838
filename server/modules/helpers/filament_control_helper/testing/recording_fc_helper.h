// A filament-control helper for tests: it answers each tool's pop with the record a
// test gave it (an all-zero one otherwise) or with a given error, fetch with the same
// record, the sample collection with no samples, and records every call in order
// ("pop <tool>", "fetch <tool>", "start|flush|end <tool>", "close").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/modules/helpers/filament_control_helper/fc_helper.h"

namespace varnod::modules::filament_control_helper {

class RecordingFcHelpers {
 public:
  void SetData(int tool, EncoderData data);
  void FailPop(int tool, common::Error err);
  std::vector<std::string> Calls() const;
  // A helper on this record, as the action library's factory makes one per use.
  std::unique_ptr<FcHelper> NewHelper();

 private:
  friend class RecordingFcHelper;
  mutable std::mutex mu_;
  std::map<int, EncoderData> data_;
  std::map<int, common::Error> failures_;
  std::vector<std::string> calls_;
};

}  // namespace varnod::modules::filament_control_helper
