#include "motionhost/internal/chelper/capture_sink.h"

#include <cstdint>

namespace zelto::chelper {

// Command queues are only names here: the index, plus one so none is null.
command_queue* CapturingSink::alloc_commandqueue() {
  return reinterpret_cast<command_queue*>(static_cast<uintptr_t>(++next_queue_));
}

void CapturingSink::free_commandqueue(command_queue* cq) {
  if (cq != nullptr) {
    freed_queues_++;
  }
}

void CapturingSink::send_batch(command_queue* cq, list_head* msgs) {
  const int queue = static_cast<int>(reinterpret_cast<uintptr_t>(cq)) - 1;
  while (!list_empty(msgs)) {
    list_node* n = msgs->root.next;
    list_del(n);
    queue_message* qm = message_from_node(n);
    message_count_++;
    byte_count_ += static_cast<uint64_t>(qm->len);
    if (keep_) {
      messages_.push_back(
          {queue, batches_, qm->min_clock, qm->req_clock, std::vector<uint8_t>(qm->msg, qm->msg + qm->len)});
    }
    message_free(qm);
  }
  batches_++;
}

std::vector<uint32_t> CapturingSink::decode(const CapturedMessage& m) {
  std::vector<uint32_t> out;
  const uint8_t* p = m.bytes.data();
  const uint8_t* end = p + m.bytes.size();
  uint32_t v;
  while (p < end && decode_int(&p, end, &v)) {
    out.push_back(v);
  }
  return out;
}

}  // namespace zelto::chelper
