#include "motionhost/internal/chelper/errorlog.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zelto::chelper {
namespace {

void default_logger(const char* text) { std::fprintf(stderr, "%s\n", text); }

std::atomic<log_callback_fn> g_logger{&default_logger};

}  // namespace

void set_log_callback(log_callback_fn cb) {
  g_logger.store(cb != nullptr ? cb : &default_logger, std::memory_order_release);
}

void errorf(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  buf[sizeof(buf) - 1] = '\0';
  g_logger.load(std::memory_order_acquire)(buf);
}

void report_errno(const char* where, int rc) {
  int e = errno;
  char ebuf[128];
  // The GNU strerror_r returns the text, which may or may not live in ebuf.
  const char* text = strerror_r(e, ebuf, sizeof(ebuf));
  errorf("Got error %d in %s: (%d)%s", rc, where, e, text);
}

int set_thread_name(const char* name) {
  char buf[16];
  std::strncpy(buf, name, sizeof(buf) - 1);
  buf[sizeof(buf) - 1] = '\0';
  return pthread_setname_np(pthread_self(), buf);
}

}  // namespace zelto::chelper
