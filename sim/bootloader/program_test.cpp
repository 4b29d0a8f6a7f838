// The stand-in as a program: it announces its address, serves the directory, changes
// its fault on command and ends on "quit".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/core/bootloader/client.h"

namespace {

TEST(SimBootloaderProgram, ServesDirectoryAndTakesCommands) {
  char tmpl[] = "/tmp/simboot-prog-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/fram_type.txt") << "14";

  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::execl(SIM_BOOTLOADER_PROGRAM, SIM_BOOTLOADER_PROGRAM, "-dir", dir.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* out = ::fdopen(from_child[0], "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof(line), out), nullptr);
  std::string announced(line);
  ASSERT_TRUE(announced.starts_with("udp 127.0.0.1:")) << announced;
  std::string address = announced.substr(4, announced.find('\n') - 4);

  varnod::bootloader::Client client(address);
  client.cfg().readTimeout = std::chrono::milliseconds(30);
  EXPECT_EQ(client.GetFramType().value(), 14);
  ASSERT_TRUE(client.InitFram(3).has_value());
  std::ifstream written(dir + "/fram_init.txt");
  std::string init((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(init, "3");

  const std::string cmd = "fault no-answer\n";
  ASSERT_EQ(::write(to_child[1], cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  // The program says the command back once the fault holds.
  ASSERT_NE(std::fgets(line, sizeof(line), out), nullptr);
  EXPECT_EQ(std::string(line), cmd);
  EXPECT_FALSE(client.GetFramType().has_value());

  ASSERT_EQ(::write(to_child[1], "quit\n", 5), 5);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(to_child[1]);
  std::fclose(out);
  std::filesystem::remove_all(dir);
}

}  // namespace
