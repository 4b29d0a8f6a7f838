#include "motionhost/internal/chelper/stepmsg.h"

#include <cstdlib>

#include "motionhost/internal/chelper/errorlog.h"

namespace zelto::chelper {

bool decode_int(const uint8_t** pp, const uint8_t* end, uint32_t* out) {
  const uint8_t* p = *pp;
  if (p >= end) {
    return false;
  }
  uint8_t c = *p++;
  uint32_t v = c & 0x7f;
  if ((c & 0x60) == 0x60) {
    v |= ~static_cast<uint32_t>(0x1f);
  }
  while (c & 0x80) {
    if (p >= end) {
      *pp = end;
      return false;
    }
    c = *p++;
    v = (v << 7) | (c & 0x7f);
  }
  *pp = p;
  *out = v;
  return true;
}

queue_message* message_alloc() {
  return static_cast<queue_message*>(std::calloc(1, sizeof(queue_message)));
}

queue_message* message_alloc_and_encode(const uint32_t* data, int count) {
  queue_message* qm = message_alloc();
  if (qm == nullptr) {
    return nullptr;
  }
  uint8_t* p = qm->msg;
  for (int i = 0; i < count; i++) {
    p = encode_int(p, data[i]);
    if (p - qm->msg > kMessagePayloadMax) {
      errorf("Encode error");
      qm->len = 0;
      return qm;
    }
  }
  qm->len = static_cast<int32_t>(p - qm->msg);
  return qm;
}

void message_free(queue_message* qm) { std::free(qm); }

void message_queue_free(list_head* root) {
  while (!list_empty(root)) {
    list_node* n = root->root.next;
    list_del(n);
    message_free(message_from_node(n));
  }
}

}  // namespace zelto::chelper
