#include "motionhost/internal/chelper/stepmsg.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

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

// ---- Recycled messages ----------------------------------------------------------------
//
// Step commands are allocated on the threads that generate steps and released on the
// serial queue's thread once sent: with the C library's allocator alone each one was a
// malloc on one thread and a free on another, and the two contend for the allocator's
// arena. Released messages are kept for reuse instead. Each thread keeps at most two
// magazines of kMessagePoolMagazine messages; a thread that fills both hands one to
// the shared pool, and a thread that runs out takes up to a magazine from there, so the
// shared lock is taken once per magazine. The shared pool keeps at most
// kMessagePoolSharedMax messages and returns what would go beyond to the allocator, so
// what is kept does not grow with the time the host runs. A thread that ends gives its
// messages to the shared pool; a message released on it after that goes straight to
// the allocator.
//
// Magazines are arrays of pointers, not lists through the messages: a release does not
// touch the message, and an allocation does not wait on reading a link from a message
// that another core wrote last. Under AddressSanitizer a kept message is poisoned, so
// a use after release is still reported.
namespace {

struct shared_pool {
  std::mutex lock;
  int count = 0;
  queue_message* kept[kMessagePoolSharedMax] = {};
};
// Constant-initialised and never destroyed: threads may release messages while the
// program's static objects are being destroyed.
constinit shared_pool g_pool;
static_assert(std::is_trivially_destructible_v<shared_pool>);

struct thread_cache {
  // Allocations take from `loaded`, releases go there; `spare` is empty or full.
  // Both point into `magazines` once the thread keeps messages.
  queue_message** loaded = nullptr;
  queue_message** spare = nullptr;
  int loaded_count = 0;
  int spare_count = 0;
  // Releases that fit in `loaded` before the slow path: 0 until the thread's exit hook
  // is registered and again once it has run, kMessagePoolMagazine in between.
  int room = 0;
  bool gone = false;  // the exit hook has run
  queue_message* magazines[2][kMessagePoolMagazine] = {};
};
constinit thread_local thread_cache t_cache;

inline void poison(queue_message* qm) { ASAN_POISON_MEMORY_REGION(qm, sizeof(queue_message)); }
inline void unpoison(queue_message* qm) { ASAN_UNPOISON_MEMORY_REGION(qm, sizeof(queue_message)); }

void free_all(queue_message** qms, int count) {
  for (int i = 0; i < count; i++) {
    unpoison(qms[i]);
    std::free(qms[i]);
  }
}

// Hands count messages to the shared pool and frees those beyond its bound.
void give(queue_message** qms, int count) {
  if (count == 0) {
    return;
  }
  int kept = 0;
  {
    std::lock_guard<std::mutex> lk(g_pool.lock);
    kept = std::min(count, kMessagePoolSharedMax - g_pool.count);
    std::memcpy(&g_pool.kept[g_pool.count], qms, static_cast<std::size_t>(kept) * sizeof(*qms));
    g_pool.count += kept;
  }
  free_all(qms + kept, count - kept);
}

// Takes up to a magazine from the shared pool into qms; returns how many.
int take(queue_message** qms) {
  std::lock_guard<std::mutex> lk(g_pool.lock);
  const int n = std::min(g_pool.count, kMessagePoolMagazine);
  g_pool.count -= n;
  std::memcpy(qms, &g_pool.kept[g_pool.count], static_cast<std::size_t>(n) * sizeof(*qms));
  return n;
}

struct thread_exit_hook {
  bool armed = false;
  ~thread_exit_hook() {
    thread_cache& c = t_cache;
    c.gone = true;
    c.room = 0;
    give(c.loaded, c.loaded_count);
    give(c.spare, c.spare_count);
    c.loaded_count = c.spare_count = 0;
  }
};
// Its first use registers its destructor for the thread's end.
thread_local thread_exit_hook t_exit_hook;

// Whether the thread may keep messages: on the first use it registers the exit hook,
// and once the hook has run it refuses.
bool may_keep(thread_cache& c) {
  if (c.gone) {
    return false;
  }
  if (c.room == 0) {
    t_exit_hook.armed = true;
    c.loaded = c.magazines[0];
    c.spare = c.magazines[1];
    c.room = kMessagePoolMagazine;
  }
  return true;
}

void swap_magazines(thread_cache& c) {
  std::swap(c.loaded, c.spare);
  std::swap(c.loaded_count, c.spare_count);
}

// Fills the empty loaded magazine; false when nothing is kept.
[[gnu::noinline]] bool refill(thread_cache& c) {
  if (c.spare_count > 0) {
    swap_magazines(c);
    return true;
  }
  if (!may_keep(c)) {
    return false;
  }
  c.loaded_count = take(c.loaded);
  return c.loaded_count > 0;
}

// Makes room for one more release in the loaded magazine: a full one becomes the spare,
// and a full spare goes to the shared pool. False when the message is to be freed.
[[gnu::noinline]] bool make_room(thread_cache& c) {
  if (!may_keep(c)) {
    return false;
  }
  if (c.loaded_count < c.room) {
    return true;  // the first release of this thread
  }
  if (c.spare_count > 0) {
    give(c.spare, c.spare_count);
    c.spare_count = 0;
  }
  swap_magazines(c);
  return true;
}

}  // namespace

queue_message* message_alloc() {
  thread_cache& c = t_cache;
  if (c.loaded_count == 0 && !refill(c)) {
    return static_cast<queue_message*>(std::calloc(1, sizeof(queue_message)));
  }
  queue_message* qm = c.loaded[--c.loaded_count];
  if (c.loaded_count > 0) {
    // The next one was most likely released on another core: ask for its lines now.
    __builtin_prefetch(c.loaded[c.loaded_count - 1], 1);
  }
  unpoison(qm);
  std::memset(static_cast<void*>(qm), 0, sizeof(queue_message));
  return qm;
}

void message_free(queue_message* qm) {
  if (qm == nullptr) {
    return;
  }
  thread_cache& c = t_cache;
  if (c.loaded_count >= c.room && !make_room(c)) {
    std::free(qm);
    return;
  }
  poison(qm);
  c.loaded[c.loaded_count++] = qm;
}

message_pool_counts message_pool_count() {
  const thread_cache& c = t_cache;
  message_pool_counts out;
  out.thread = c.loaded_count + c.spare_count;
  std::lock_guard<std::mutex> lk(g_pool.lock);
  out.shared = g_pool.count;
  return out;
}

void message_pool_trim() {
  thread_cache& c = t_cache;
  free_all(c.loaded, c.loaded_count);
  free_all(c.spare, c.spare_count);
  c.loaded_count = c.spare_count = 0;
  std::lock_guard<std::mutex> lk(g_pool.lock);
  free_all(g_pool.kept, g_pool.count);
  g_pool.count = 0;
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


void message_queue_free(list_head* root) {
  while (!list_empty(root)) {
    list_node* n = root->root.next;
    list_del(n);
    message_free(message_from_node(n));
  }
}

}  // namespace zelto::chelper
