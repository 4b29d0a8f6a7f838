#include "common/sync.h"

#include <pthread.h>


namespace common {

void SetThreadName(std::string_view name) {
  // The kernel keeps at most 15 characters and refuses longer names outright.
  std::string short_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), short_name.c_str());
}

}  // namespace common
