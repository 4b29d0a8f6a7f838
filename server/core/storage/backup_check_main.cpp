// varnod-backup-check FILE: reads and checks a storage backup and writes the encoded
// result to standard output, for readBackup in the program that runs the store.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "server/core/storage/backup_check.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varnod-backup-check FILE\n");
    return 2;
  }
  const std::string message =
      varnod::storage::detail::EncodeCheckResult(varnod::storage::detail::ReadBackupHere(argv[1]));
  for (std::size_t done = 0; done < message.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, message.data() + done, message.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 2;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
