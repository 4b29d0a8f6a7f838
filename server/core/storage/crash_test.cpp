// The store keeps every acknowledged write when its process is killed at any moment.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/storage/storage.h"
#include "server/core/storage/storage_test_util.h"

namespace varnod::storage {
namespace {

using T = StorageTestAccess;

std::string Key(int i) { return "k" + std::to_string(i); }

// The child: writes settings in a loop and reports each write once it has returned.
[[noreturn]] void WriteForever(const std::string& dir, int first, int ack_fd) {
  Storage s;
  if (!s.Open(dir)) _exit(3);
  for (int i = first;; ++i) {
    // A delete now and then, a value large enough for pages of its own now and then,
    // and the layer last: it marks step i as complete.
    bool ok = i % 5 != 0 || T::Delete(s, Key(i - 2)).has_value();
    if (ok && i % 16 == 0) ok = s.SetLastPrintPath(std::string(6000 + i % 100, 'p')).has_value();
    ok = ok && T::Set(s, Key(i), i).has_value() && s.SaveCurrentLayer(i).has_value();
    if (!ok) _exit(4);
    if (::write(ack_fd, &i, sizeof i) != sizeof i) _exit(5);
  }
}

TEST(CrashTest, AcknowledgedWritesSurviveSigkill) {
  TempDir dir;
  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uniform_int_distribution<int> delay_us(0, 30000);

  constexpr int kRounds = 12;
  int next = 0, kills_with_writes = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      WriteForever(dir.path(), next, fds[1]);
    }
    ::close(fds[1]);
    // Most rounds let the writer get going first, so that the kill lands among writes;
    // every fourth kills it at once, while it may still be opening the store.
    int last = next - 1, acked = 0;
    if (round % 4 != 3) {
      int first = 0;
      if (::read(fds[0], &first, sizeof first) == sizeof first) {
        EXPECT_EQ(first, next);
        last = first;
        ++acked;
      }
    }
    const timespec pause{0, delay_us(rng) * 1000L};
    ::nanosleep(&pause, nullptr);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer failed on its own: " << status;

    for (int i; ::read(fds[0], &i, sizeof i) == sizeof i;) {
      EXPECT_EQ(i, last + 1);
      last = i;
      ++acked;
    }
    ::close(fds[0]);
    kills_with_writes += acked > 0;

    Storage s;
    ASSERT_TRUE(s.Open(dir.path())) << "the store reopens after the kill";
    // The last complete step: the acknowledged one, or the one in flight if it finished.
    const int done = static_cast<int>(T::Cast<std::int64_t>(s, "current_layer").value_or(-1));
    ASSERT_GE(done, last) << "an acknowledged write is lost";
    ASSERT_LE(done, last + 1);
    const Dump dump = s.GetDump();
    for (int i = 0; i <= done; ++i) {
      auto it = dump.find(Key(i));
      if ((i + 2) % 5 == 0 && i + 2 <= done) {
        EXPECT_TRUE(it == dump.end()) << Key(i) << " was deleted";
      } else if ((i + 2) % 5 == 0 && i + 2 == done + 1) {
        // The step in flight may have deleted it already.
      } else {
        ASSERT_TRUE(it != dump.end()) << "acknowledged " << Key(i) << " is lost";
        EXPECT_EQ(it->second, i);
      }
    }
    EXPECT_TRUE(dump.find(Key(done + 2)) == dump.end());

    // Nothing in the file is damaged: a copy passes the full check.
    ASSERT_TRUE(s.Backup(dir.File("check.db")));
    auto contents = readBackup(dir.File("check.db"));
    ASSERT_TRUE(contents) << contents.error().Message();
    next = done + 1;
  }
  EXPECT_GE(kills_with_writes, kRounds * 3 / 4) << "the kills did not land among writes";
}

}  // namespace
}  // namespace varnod::storage
