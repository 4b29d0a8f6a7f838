// The step synchroniser's MessageSink on a microcontroller's serial queue.
#pragma once

#include "motionhost/internal/chelper/serialqueue.h"
#include "motionhost/internal/chelper/stepmsg.h"

namespace zelto::chelper {

// Forwards each call to the serial queue's functions; only sending uses the stored queue. The
// pointer is borrowed and not released here, so the serial queue must stay alive while batches are
// sent.
class SerialQueueSink : public MessageSink {
 public:
  explicit SerialQueueSink(serialqueue* sq) : sq_(sq) {}

  command_queue* alloc_commandqueue() override { return serialqueue_alloc_commandqueue(); }
  void free_commandqueue(command_queue* cq) override { serialqueue_free_commandqueue(cq); }
  void send_batch(command_queue* cq, list_head* msgs) override { serialqueue_send_batch(sq_, cq, msgs); }

 private:
  serialqueue* sq_;
};

}  // namespace zelto::chelper
