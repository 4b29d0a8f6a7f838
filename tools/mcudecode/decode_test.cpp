/*
 * Checks the decoder against a stream produced by the real serial queue and both forms of
 * dictionary detection. The first test sends 30 commands through the queue into a temporary file,
 * appends broken bytes, reads the file back and compares the decoded text with what was sent.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/serialqueue.h"
#include "tools/mcudecode/decode.h"

namespace mcudecode {
namespace {

const char* kDict = R"({"commands": {"set_value oid=%c value=%hi": 10, "ping data=%*s": 11},
  "responses": {"pong data=%*s": 12}})";

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The serial queue in debug-output mode writes the stream into a real file; the
// decoder reads it back, including garbage between blocks and a torn tail.
TEST(McuDecode, DecodesADebugOutputFile) {
  auto parser = LoadDictionary(Bytes(kDict));
  ASSERT_TRUE(parser.has_value()) << parser.error().Message();
  char path[] = "/tmp/mcudecode_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  zelto::chelper::serialqueue* sq = zelto::chelper::serialqueue_alloc(fd, zelto::chelper::SQT_DEBUGFILE, 0, "decode");
  zelto::chelper::command_queue* cq = zelto::chelper::serialqueue_alloc_commandqueue();
  std::vector<std::string> sent;
  for (int i = 0; i < 30; i++) {
    const std::string text = "set_value oid=" + std::to_string(i) + " value=" + std::to_string(-i * 100);
    auto msg = (*parser)->CreateCommand(text);
    ASSERT_TRUE(msg.has_value());
    ASSERT_EQ(zelto::chelper::serialqueue_send(sq, cq, msg->data(), static_cast<int>(msg->size()), 0, 0, 0), 0);
    sent.push_back(text);
  }
  // The queue writes in the background, so this polls until its statistics show nothing waiting,
  // for at most 200 rounds of 5 ms, about one second.
  for (int i = 0; i < 200; i++) {
    char stats[512];
    zelto::chelper::serialqueue_get_stats(sq, stats, sizeof(stats));
    if (std::string(stats).find("ready_bytes=0 upcoming_bytes=0") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The queue is stopped before the raw write below, so the broken bytes land behind its last
  // block.
  zelto::chelper::serialqueue_exit(sq);
  zelto::chelper::serialqueue_free(sq);
  zelto::chelper::serialqueue_free_commandqueue(cq);
  ASSERT_EQ(write(fd, "\x01\x02\x7e\x08\x10", 5), 5);  // garbage, then a torn block
  close(fd);

  std::vector<std::uint8_t> stream;
  {
    const int in = open(path, O_RDONLY);
    std::uint8_t buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof(buf))) > 0) stream.insert(stream.end(), buf, buf + n);
    close(in);
  }
  unlink(path);
  const auto lines = DecodeStream(**parser, stream);
  // One line per command, plus one for the broken tail: skipped garbage and the torn rest add up
  // in a single run of 5 bytes.
  ASSERT_EQ(lines.size(), sent.size() + 1);
  for (size_t i = 0; i < sent.size(); i++) {
    // "seq: " fills positions 0 to 4, so the search from 5 passes over the sequence digits. For
    // "seq: 1x set_value ..." it finds the blank at 7, and the message starts at 8.
    EXPECT_EQ(lines[i].substr(lines[i].find(' ', 5) + 1), sent[i]) << lines[i];
    EXPECT_EQ(lines[i].rfind("seq: 1", 0), 0u);
  }
  EXPECT_EQ(lines[sent.size()], "invalid 5 bytes");
}

TEST(McuDecode, DictionaryForms) {
  EXPECT_TRUE(LoadDictionary(Bytes(std::string("  ") + kDict)).has_value());
  // The first character is not a brace, so the text is treated as compressed and the error comes
  // from zlib.
  auto bad = LoadDictionary(Bytes("not a dictionary"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Error during identify: zlib: invalid header");
}

}  // namespace
}  // namespace mcudecode
