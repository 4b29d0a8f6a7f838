// varnod-backup-check [--store] FILE: reads and checks a storage backup (with --store,
// the store's own file) and writes the encoded result to standard output, for the
// program that runs the store.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "server/core/storage/backup_check.h"

int main(int argc, char** argv) {
  namespace detail = varnod::storage::detail;
  const bool store = argc == 3 && std::string_view(argv[1]) == detail::kStoreCheckOption;
  if (argc != 2 && !store) {
    std::fprintf(stderr, "usage: varnod-backup-check [--store] FILE\n");
    return 2;
  }
  const std::string message = detail::EncodeCheckResult(
      detail::ReadBackupHere(argv[argc - 1], store ? detail::CheckMode::kStore : detail::CheckMode::kBackup));
  for (std::size_t done = 0; done < message.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, message.data() + done, message.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 2;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
