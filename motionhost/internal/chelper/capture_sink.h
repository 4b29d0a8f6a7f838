// A MessageSink that keeps (or only counts) what the step synchroniser sends, for
// tests, benchmarks and the replay tool.
#pragma once

#include <cstdint>
#include <vector>

#include "motionhost/internal/chelper/stepmsg.h"

namespace zelto::chelper {

struct CapturedMessage {
  int queue;  // index of the command queue, in allocation order
  int batch;  // index of the send_batch call
  uint64_t min_clock;
  uint64_t req_clock;
  std::vector<uint8_t> bytes;
};

class CapturingSink : public MessageSink {
 public:
  // With keep false only the counters are updated.
  explicit CapturingSink(bool keep = true) : keep_(keep) {}

  command_queue* alloc_commandqueue() override;
  void free_commandqueue(command_queue* cq) override;
  void send_batch(command_queue* cq, list_head* msgs) override;

  const std::vector<CapturedMessage>& messages() const { return messages_; }
  void clear() { messages_.clear(); }
  int batches() const { return batches_; }
  uint64_t message_count() const { return message_count_; }
  uint64_t byte_count() const { return byte_count_; }
  int freed_queues() const { return freed_queues_; }

  // The values of one captured message.
  static std::vector<uint32_t> decode(const CapturedMessage& m);

 private:
  bool keep_;
  int next_queue_ = 0;
  int batches_ = 0;
  int freed_queues_ = 0;
  uint64_t message_count_ = 0;
  uint64_t byte_count_ = 0;
  std::vector<CapturedMessage> messages_;
};

}  // namespace zelto::chelper
