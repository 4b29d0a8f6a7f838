// Many tasks on one line streamer at once: readers sharing a reading, forks, line
// queries and closes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/core/requests/request_error.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/fs_streamer/module/fs_streamer.h"

namespace varnod::modules::fs_streamer {
namespace {

namespace fs = std::filesystem;

// Four tasks pop from one reading until it ends while a fifth forks it, then a second reading is
// closed under a running reader.
TEST(FsStreamerConcurrency, TasksSharingAReadingGetEveryLineOnceInFileOrder) {
  char tmpl[] = "/tmp/fs-streamer-race-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  constexpr int kLines = 20000;
  {
    std::ofstream out(dir + "/job.gcode");
    for (int i = 0; i < kLines; ++i) out << i << "\n";
  }
  env::Environment env = env::TestingEnv();
  env.Storage.TempPath = dir + "/";
  auto module = std::make_shared<FsStreamer>();
  module->Start(0, env);
  LocalFsStreamerApiClient client;
  auto creds = client.OpenFile(dir + "/job.gcode");
  ASSERT_TRUE(creds);

  // One vector per task, so the tasks push without a lock; the vectors are read only after the
  // joins.
  std::vector<std::vector<int>> seen(4);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      // A task stops at its first failed call; the total of 20000 checked below shows that the job
      // had been read to its end by then.
      for (auto line = client.PopNextLine(*creds); line; line = client.PopNextLine(*creds)) seen[t].push_back(std::stoi(*line));
    });
  }
  // Forks and line queries meanwhile; each fork starts at a line boundary.
  tasks.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      auto fork = client.ForkReading(creds->ID);
      ASSERT_TRUE(fork);
      const std::uint32_t at = *client.GetCurrentLine(fork->ID);
      auto first = client.PopNextLine(*fork);
      // A fork made once the job has run out has no line to compare.
      if (first) {
        EXPECT_EQ(std::stoi(*first), static_cast<int>(at));
      }
      ASSERT_TRUE(client.CloseFile(*fork));
    }
  });
  for (auto& t : tasks) t.join();

  std::vector<int> all;
  for (const auto& s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end())) << "each task sees the file in order";
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  // The size goes first: a lost line makes it smaller, one handed out twice makes it larger.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(all[i], i);
  EXPECT_EQ(*client.GetCurrentLine(creds->ID), static_cast<std::uint32_t>(kLines));

  // A close while others read: every later call fails with 404, none crashes.
  auto again = client.OpenFile(dir + "/job.gcode");
  ASSERT_TRUE(again);
  std::thread reader([&] {
    while (true) {
      auto line = client.PopNextLine(*again);
      if (!line) {
        const int code = requests::CastToRequestError(line.error()).InitialCode;
        // 410 means the reader got to the end before the close. After a 500 it asks again, so the
        // loop ends on one of the other two codes.
        EXPECT_TRUE(code == 404 || code == 410 || code == 500) << code;
        if (code == 404 || code == 410) break;
      }
    }
  });
  ASSERT_TRUE(client.CloseFile(*again));
  reader.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnod::modules::fs_streamer
