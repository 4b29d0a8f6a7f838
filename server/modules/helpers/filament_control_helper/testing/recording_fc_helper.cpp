/*
 * Keeps the whole state in the RecordingFcHelpers object: each helper has only a plain pointer to
 * it, so helpers made from one record share its data, its failures and a single call list. The
 * record must outlive them. Every access takes mu_, so a test may set data or read the calls while
 * another thread uses a helper.
 */
#include "server/modules/helpers/filament_control_helper/testing/recording_fc_helper.h"

namespace varnod::modules::filament_control_helper {

class RecordingFcHelper final : public FcHelper {
 public:
  explicit RecordingFcHelper(RecordingFcHelpers* record) : record_(record) {}

  common::Result<EncoderData> PopEncoderData(int tool) override {
    std::lock_guard lock(record_->mu_);
    record_->calls_.push_back("pop " + std::to_string(tool));
    // A given failure wins over data and is not used up, so later pops of the tool fail too. The
    // call has already been logged by then.
    if (auto f = record_->failures_.find(tool); f != record_->failures_.end()) return common::Fail(f->second);
    auto d = record_->data_.find(tool);
    // The record is not reset by a pop: a second one gives the same travels again.
    return d == record_->data_.end() ? EncoderData{} : d->second;
  }
  common::Result<EncoderData> FetchEncoderData(int tool) override {
    std::lock_guard lock(record_->mu_);
    record_->calls_.push_back("fetch " + std::to_string(tool));
    auto d = record_->data_.find(tool);
    return d == record_->data_.end() ? EncoderData{} : d->second;
  }
  common::Status StartSampleCollection(int tool) override { return collection("start", tool); }
  common::Result<EncoderSamples> EndSampleCollection(int tool) override {
    RETURN_IF_ERROR(collection("end", tool));
    return EncoderSamples{};
  }
  common::Result<EncoderSamples> FlushSampleCollection(int tool) override {
    RETURN_IF_ERROR(collection("flush", tool));
    return EncoderSamples{};
  }
  void Close() override {
    std::lock_guard lock(record_->mu_);
    record_->calls_.push_back("close");
  }

 private:
  // Takes mu_ itself, so it must not be called with the lock held.
  common::Status collection(const char* op, int tool) {
    std::lock_guard lock(record_->mu_);
    record_->calls_.push_back(std::string(op) + " " + std::to_string(tool));
    return common::Ok();
  }

  RecordingFcHelpers* record_;
};

void RecordingFcHelpers::SetData(int tool, EncoderData data) {
  std::lock_guard lock(mu_);
  data_[tool] = data;
}

void RecordingFcHelpers::FailPop(int tool, common::Error err) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(tool, std::move(err));
}

std::vector<std::string> RecordingFcHelpers::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::unique_ptr<FcHelper> RecordingFcHelpers::NewHelper() { return std::make_unique<RecordingFcHelper>(this); }

}  // namespace varnod::modules::filament_control_helper
