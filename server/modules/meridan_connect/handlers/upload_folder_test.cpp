#include "server/modules/meridan_connect/handlers/upload_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "server/core/fileutil/misc.h"
#include "server/modules/meridan_connect/handlers/testing/tftp_test_client.h"

namespace varnod::modules::meridan_connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestTftpClient;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The upload folder behind a TFTP server on a free loopback port.
class UploadFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mc-uploads-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    env::StorageEnv storage;
    storage.PersistantPath = root_;
    log_.SetSink([this](std::string_view line) {
      std::lock_guard lock(lines_mu_);
      lines_.emplace_back(line);
    });
    uploads_ = std::make_unique<UploadFolder>(MakeTaskFolders(storage), upload_mu_, log_, [this] { return Printing(); });
    TftpServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.timeout = 300ms;
    options.retries = 2;
    server_ = std::make_unique<TftpServer>(
        options, [this](const std::string& name, TftpIncoming& t) { return uploads_->HandleUpload(name, t); });
    ASSERT_TRUE(server_->Listen().has_value());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    serving_.join();
    fs::remove_all(root_);
  }
  std::string dir() const { return uploads_->folders().upload_dir; }
  // Waits until the folder holds exactly `want` (a failed transfer cleans up on the
  // server's task, after the client has seen the end).
  bool FolderBecomes(const std::vector<std::string>& want) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Names(dir()) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<std::string> Printing() {
    std::lock_guard lock(printing_mu_);
    return printing_;
  }
  void SetPrinting(std::vector<std::string> jobs) {
    std::lock_guard lock(printing_mu_);
    printing_ = std::move(jobs);
  }
  bool Logged(const std::string& part) {
    std::lock_guard lock(lines_mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  std::string root_;
  std::mutex upload_mu_;
  std::mutex printing_mu_;
  std::vector<std::string> printing_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
  protocol::ModuleLog log_;
  std::unique_ptr<UploadFolder> uploads_;
  std::unique_ptr<TftpServer> server_;
  std::thread serving_;
};

TEST_F(UploadFolderTest, UploadIsPublishedUnderItsTrimmedNameOwnerOnly) {
  TestTftpClient client(server_->port());
  ASSERT_TRUE(client.Put(" job.gcode ", "G28\nG1 X10\n").ok);
  EXPECT_EQ(ReadAll(dir() + "/job.gcode"), "G28\nG1 X10\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir() + "/job.gcode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(Names(dir()), std::vector<std::string>{"job.gcode"});
}

TEST_F(UploadFolderTest, BadNamesAreRefusedWithoutTouchingTheDisk) {
  const std::pair<std::string, std::string> cases[] = {
      {"../evil.gcode", "filename must not contain a path"},
      {"sub\\x.gcode", "filename must not contain a path"},
      {"..", "empty or relative filename"},
      {"   ", "empty or relative filename"},
      {"bad\x01name.gcode", "filename must not contain control characters"},
  };
  for (const auto& [name, message] : cases) {
    TestTftpClient client(server_->port());
    const testing::PutResult put = client.Put(name, "x");
    EXPECT_FALSE(put.ok) << name;
    EXPECT_EQ(put.error_code, 1) << name;
    EXPECT_EQ(put.error, message) << name;
  }
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(fs::exists(root_ + "/evil.gcode"));
}

TEST_F(UploadFolderTest, InterruptedUploadLeavesTheOlderFileAndNoTemporary) {
  {
    TestTftpClient first(server_->port());
    ASSERT_TRUE(first.Put("part.mrdq", "old content").ok);
  }
  TestTftpClient client(server_->port());
  client.Put("part.mrdq", std::string(5000, 'n'), "", 3);  // falls silent after three blocks
  client.Send(tftp::ErrorPacket(0, "gone"));
  ASSERT_TRUE(FolderBecomes({"part.mrdq"}));
  EXPECT_EQ(ReadAll(dir() + "/part.mrdq"), "old content");

  TestTftpClient silent(server_->port());
  silent.Put("fresh.gcode", std::string(5000, 's'), "", 2);  // times out on the server
  ASSERT_TRUE(FolderBecomes({"part.mrdq"}));
}

TEST_F(UploadFolderTest, SecondUploadReplacesTheFirst) {
  TestTftpClient a(server_->port());
  ASSERT_TRUE(a.Put("job.gcode", std::string(3000, 'a')).ok);
  TestTftpClient b(server_->port());
  ASSERT_TRUE(b.Put("job.gcode", "short").ok);
  EXPECT_EQ(ReadAll(dir() + "/job.gcode"), "short");
  EXPECT_EQ(Names(dir()), std::vector<std::string>{"job.gcode"});
}

// An upload under the path of the job being printed (or of the file a printed link
// names) succeeds but waits: the print, and whatever reopens its job by path, reads the
// job it started with until the print has ended.
TEST_F(UploadFolderTest, AnUploadOverThePrintingJobWaitsForThePrintToEnd) {
  const std::string job = dir() + "/job.gcode";
  const std::string held = uploads_->heldDir() + "/job.gcode";
  {
    TestTftpClient client(server_->port());
    ASSERT_TRUE(client.Put("job.gcode", "old\n").ok);
  }
  fs::create_symlink(job, root_ + "/printing.gcode");
  for (const std::string& printing : {job, root_ + "/printing.gcode"}) {
    SCOPED_TRACE(printing);
    SetPrinting({printing});
    TestTftpClient client(server_->port());
    ASSERT_TRUE(client.Put("job.gcode", "new from " + printing).ok);
    EXPECT_EQ(ReadAll(job), "old\n");
    EXPECT_EQ(ReadAll(held), "new from " + printing);  // the later upload wins
    EXPECT_EQ(uploads_->ReleaseHeldUploads(), 1);
    EXPECT_EQ(ReadAll(job), "old\n");
  }
  EXPECT_TRUE(Logged("held TFTP upload"));
  {
    TestTftpClient client(server_->port());
    ASSERT_TRUE(client.Put("other.gcode", "other\n").ok);  // not printed: in place at once
  }
  EXPECT_EQ(ReadAll(dir() + "/other.gcode"), "other\n");

  SetPrinting({});
  EXPECT_EQ(uploads_->ReleaseHeldUploads(), 0);
  EXPECT_EQ(ReadAll(job), "new from " + root_ + "/printing.gcode");
  EXPECT_FALSE(fs::exists(held));
  EXPECT_FALSE(uploads_->mayHoldUploads());
}

// Held uploads outlive the server: the next start puts in place those whose print is
// over and keeps the others (a print a power cut interrupted) until it ends.
TEST_F(UploadFolderTest, HeldUploadsGoInPlaceAtTheNextStartOnceTheirPrintHasEnded) {
  fs::create_directories(uploads_->heldDir());
  std::ofstream(uploads_->heldDir() + "/done.gcode") << "done";
  std::ofstream(uploads_->heldDir() + "/resumed.mrdq") << "resumed";
  std::ofstream(dir() + "/resumed.mrdq") << "printing";
  SetPrinting({dir() + "/resumed.mrdq"});
  common::Signal stop;
  TftpServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.stop = &stop;
  std::thread serving([&] { ListenTftp(*uploads_, options, 20ms); });
  const auto eventually = [](const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return pred();
  };
  EXPECT_TRUE(eventually([&] { return ReadAll(dir() + "/done.gcode") == "done"; }));
  EXPECT_EQ(ReadAll(dir() + "/resumed.mrdq"), "printing");
  SetPrinting({});
  EXPECT_TRUE(eventually([&] { return ReadAll(dir() + "/resumed.mrdq") == "resumed"; }));
  EXPECT_EQ(Names(uploads_->heldDir()), std::vector<std::string>{});
  stop.Fire();
  serving.join();
}

TEST_F(UploadFolderTest, StaleTemporariesAreSweptBeforeServing) {
  fs::create_directories(dir());
  std::ofstream(dir() + "/.~tmp-abcdefghijkl-job.gcode") << "half";
  std::ofstream(dir() + "/keep.gcode") << "whole";
  uploads_->SweepStaleTemporaries();
  EXPECT_EQ(Names(dir()), std::vector<std::string>{"keep.gcode"});
}

// The stock Debian client, as a slicer's own TFTP code would talk to the printer.
TEST_F(UploadFolderTest, StockClientUploads) {
  if (::access("/usr/bin/tftp", X_OK) != 0) GTEST_SKIP() << "tftp-hpa is not installed";
  const std::string local = root_ + "/local.bin";
  std::string data;
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 31));
  std::ofstream(local, std::ios::binary) << data;
  const std::string cmd = "cd " + root_ + " && /usr/bin/tftp -m binary 127.0.0.1 " +
                          std::to_string(server_->port()) + " -c put local.bin uploaded.mrdq >" + root_ +
                          "/tftp.out 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadAll(root_ + "/tftp.out");
  EXPECT_EQ(ReadAll(dir() + "/uploaded.mrdq"), data);

  const std::string refused = "cd " + root_ + " && /usr/bin/tftp -m binary 127.0.0.1 " +
                              std::to_string(server_->port()) + " -c get whatever.gcode >" + root_ +
                              "/tftp.out 2>&1";
  (void)std::system(refused.c_str());
  EXPECT_NE(ReadAll(root_ + "/tftp.out").find("server does not support read requests"), std::string::npos)
      << ReadAll(root_ + "/tftp.out");
}

// A job of more blocks than the 16-bit block number counts, from a client that pauses
// before each block (so the server does not find the next block already there; longer
// just after the rollover): after block 65535 most clients go on with 0, some with 1,
// and either way the whole file is published. 512-byte blocks, the smallest the server
// uses, keep the job small.
TEST_F(UploadFolderTest, AJobPastTheBlockNumberRolloverArrivesWhole) {
  std::string data(512 * 65540 + 100, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  const std::string local = root_ + "/local.bin";
  std::ofstream(local, std::ios::binary) << data;
  const auto want = fileutil::CalculateSha256Checksum(local);
  ASSERT_TRUE(want.has_value());
  // Both clients at once, each its own transfer.
  testing::PutResult puts[2];
  std::vector<std::thread> clients;
  for (const std::uint16_t rollover : {0, 1}) {
    clients.emplace_back([&, rollover] {
      TestTftpClient client(server_->port());
      client.SetPauseBeforeBlock(20us, 5ms);
      client.SetRolloverTo(rollover);
      puts[rollover] = client.Put("big-" + std::to_string(rollover) + ".gcode", data);
    });
  }
  for (std::thread& t : clients) t.join();
  for (const std::uint16_t rollover : {0, 1}) {
    SCOPED_TRACE(rollover);
    ASSERT_TRUE(puts[rollover].ok) << puts[rollover].error;
    const std::string path = dir() + "/big-" + std::to_string(rollover) + ".gcode";
    const auto got = fileutil::CalculateSha256Checksum(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(fs::file_size(path), data.size());
    EXPECT_EQ(*got, *want);
  }
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
