/*
 * Checks the cloud client in two layers. The CloudWire tests build and parse bytes directly, with
 * no network, and pin the exact layout of requests, headers and answers. The CloudClient tests run
 * List and Download against a simulated library whose Behaviour switches on one peculiarity at a
 * time, then compare both the result and the requests the simulator recorded. Those records
 * accumulate within a test, so counts are taken as differences where a test makes several calls.
 */
#include "server/modules/material_profiles/cloud/cloud.h"

#include <gtest/gtest.h>

#include <chrono>

#include "server/modules/material_profiles/cloud/wire.h"
#include "sim/cloud_library/cloud_library.h"

namespace varnod::modules::material_profiles::cloud {
namespace {

using sim::cloud_library::Behaviour;
using sim::cloud_library::CloudLibrarySim;

// Builds one record as a string, so nested records are written by concatenating inner ones and
// wrapping the result in another Rec.
std::string Rec(std::uint16_t tag, const std::string& value) {
  std::string out;
  appendRecord(out, tag, value);
  return out;
}
std::string U32(std::uint32_t v) {
  std::string out;
  PutU32(out, v);
  return out;
}
// The same 16 bytes as IdOf(b), but as text to place inside a record.
std::string IdText(std::uint8_t b) { return std::string(16, static_cast<char>(b)); }
ID IdOf(std::uint8_t b) {
  ID id;
  id.fill(b);
  return id;
}

TEST(CloudWire, ChecksumIdsAndTimeOut) {
  // 0x29B1 is the well-known check value of this CRC variant for these nine digits.
  EXPECT_EQ(Crc16("123456789"), 0x29B1) << "CRC-16/CCITT-FALSE";
  // Upper-case input is accepted, but the text form comes back in lower case.
  EXPECT_EQ(String(*ParseID("00112233445566778899AABBCCDDEEFF")), "00112233445566778899aabbccddeeff");
  // The cases include an odd number of digits, one byte too many, and the right length with a
  // letter that is no hexadecimal digit. They all give the same message.
  for (const char* bad : {"00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff00",
                          "00112233445566778899aabbccddeefg", ""}) {
    auto id = ParseID(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().Message(), "cloud id must be 32 hex characters");
  }
  EXPECT_EQ(EffectiveTimeout(Client{}), std::chrono::seconds(6));
  Client quick;
  quick.Timeout = std::chrono::milliseconds(250);
  EXPECT_EQ(EffectiveTimeout(quick), std::chrono::milliseconds(250));
}

TEST(CloudWire, RequestLayout) {
  // The bytes run from 0xA0 to 0xAB, all different, so a swapped or shifted byte would show in the
  // header.
  CpuId cpu;
  for (std::size_t i = 0; i < cpu.size(); ++i) cpu[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string body = requestDocument("AB12345678X", 0x01020304, IdOf(7), Page{3, 16});
  const std::string header = encodeHeader(cpu, body);
  // The fields checked below fill the header exactly: 4 signature bytes, four 16-bit numbers, 12
  // CPU id bytes, a 32-bit body length and a last 16-bit number, so 4 + 8 + 12 + 4 + 2 = 30.
  ASSERT_EQ(header.size(), kHeaderSize);
  EXPECT_EQ(header.substr(0, 4), "DRCL");
  EXPECT_EQ(ReadU16(header, 4), 3);
  EXPECT_EQ(ReadU16(header, 6), 0x0024);
  EXPECT_EQ(ReadU16(header, 8), 65001);
  EXPECT_EQ(ReadU16(header, 10), 0);
  EXPECT_EQ(header.substr(12, 12), std::string(cpu.begin(), cpu.end()));
  EXPECT_EQ(ReadU32(header, 24), body.size());
  EXPECT_EQ(ReadU16(header, 28), 0);

  std::string page = Rec(kTagOffset, U32(3));
  appendU16(page, kTagCount, 16);
  // A record costs 4 bytes before its value, so the offset takes 4 + 4 and the count 4 + 2,
  // together 14.
  ASSERT_EQ(page.size(), 14u);
  std::string file_page = Rec(kTagOffset, U32(16));
  appendU16(file_page, kTagCount, 16);
  std::string want = Rec(1000, "\x01") + Rec(1002, "AB12345678X");
  appendU16(want, 1102, 1);
  want += Rec(1101, U32(0x01020304)) + Rec(1103, IdText(7)) + Rec(1105, page) + Rec(1106, file_page);
  // The comparison is byte for byte, so the order of the records counts as much as their values.
  EXPECT_EQ(body, Rec(6, want));
  // The enclosing record's 4 bytes, then a 1-byte value, the one-letter serial, a 16-bit and a
  // 32-bit number, each with 4 bytes in front: 28 in all.
  EXPECT_EQ(requestDocument("S", 1, std::nullopt, std::nullopt).size(), 4 + 5 + 5 + 6 + 8u) << "the root: no id, no pages";

  std::string range = Rec(kTagOffset, U32(8192));
  // This is the last piece of a 10000-byte file, which starts at 8192 and is 1808 bytes long.
  appendU16(range, kTagCount, 1808);
  std::string read = Rec(1000, "\x01") + Rec(1002, "S");
  appendU16(read, 1102, 1);
  read += Rec(1101, U32(9)) + Rec(1103, IdText(5)) + Rec(1115, range);
  EXPECT_EQ(fileDocument("S", 9, IdOf(5), 8192, 1808), Rec(8, read));
}

TEST(CloudWire, DatagramChecks) {
  const std::string body = Rec(7, Rec(1101, U32(5)) + Rec(1114, "root"));
  // The header is computed over the body it is joined to. Cases that need a mismatch take this
  // header and attach another body.
  const auto datagram = [&](std::uint16_t mode, std::string b) { return encodeHeader(CpuId{}, b, mode) + b; };
  std::string changed = body;
  // Flipping one bit of the last byte leaves every length intact, so only a checksum over the body
  // can notice it.
  changed.back() ^= 1;
  // Mode 1 covers the header alone, so a changed body still passes; mode 2 covers both, so it does
  // not. The short case has 29 bytes, one less than a header. The cut record sits under a header
  // that matches its body, which leaves the record's own length as the only thing wrong.
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"no checksum", datagram(0, body), true},
      {"header checksum", datagram(1, body), true},
      {"whole checksum", datagram(2, body), true},
      {"header checksum, body changed", datagram(1, body).substr(0, kHeaderSize) + changed, true},
      {"whole checksum, body changed", datagram(2, body).substr(0, kHeaderSize) + changed, false},
      {"invalid mode", datagram(3, body), false},
      {"short", datagram(0, body).substr(0, 29), false},
      {"wrong signature", "XRCL" + datagram(0, body).substr(4), false},
      {"record past the end", datagram(0, body.substr(0, body.size() - 1)), false},
      {"id of 15 bytes", datagram(0, Rec(7, Rec(1103, std::string(15, 'x')))), false},
      {"parent of 17 bytes", datagram(0, Rec(1104, std::string(17, 'x'))), false},
  };
  for (const Case& c : cases) {
    auto a = parseDatagram(c.bytes);
    EXPECT_EQ(static_cast<bool>(a), c.valid) << c.what;
    if (!a) {
      // Every refusal has the same kind and text, so a caller cannot tell a bad checksum from a
      // bad record.
      EXPECT_TRUE(a.error().Is(kCorrupted)) << c.what;
      EXPECT_EQ(a.error().Message(), "cloud response is corrupted");
    }
  }
}

TEST(CloudWire, AnswerRecordsAtEveryLevel) {
  // Directories as flat id/name pairs, files wrapped in items, a file with an id but no
  // name completed at the end of its list, containers at the answer level.
  const std::string dirs = Rec(1103, IdText(1)) + Rec(1114, "one") + Rec(1114, "nameless");
  // The first file is wrapped in an item record, while the second is a bare id with no name after
  // it, which the end of the list must complete.
  const std::string files = Rec(1113, Rec(1103, IdText(3)) + Rec(1114, "three.mrf")) + Rec(1103, IdText(4));
  // The order is deliberate: an unknown tag stands in the middle to show that parsing goes on
  // after it, the data comes in two parts that must be joined, and a 2-byte request id at the end
  // must not replace the 77 read earlier.
  const std::string body = Rec(7, Rec(1101, U32(77)) + Rec(1109, std::string("\x00\x00", 2)) + Rec(1103, IdText(9)) +
                                      Rec(1104, IdText(8)) + Rec(1114, "here") + Rec(1111, dirs) + Rec(1112, files) +
                                      Rec(4242, "skipped") + Rec(1116, Rec(1117, "ab") + Rec(1117, "cd")) +
                                      Rec(1110, U32(4)) + Rec(1101, "xy"));
  auto a = parseAnswer(body);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->requestID, 77u) << "a short id record is not read";
  EXPECT_EQ(a->result, 0);
  EXPECT_TRUE(a->hasID);
  EXPECT_EQ(a->id, IdOf(9));
  EXPECT_TRUE(a->hasParent);
  EXPECT_EQ(a->parent, IdOf(8));
  EXPECT_EQ(a->name, "here");
  EXPECT_EQ(a->length, 4u);
  EXPECT_EQ(a->data, "abcd");
  // "nameless" follows a name and not an id, so it becomes an item of its own with the default id
  // instead of renaming directory 1.
  EXPECT_EQ(a->items, (std::vector<Item>{{IdOf(1), "one", true}, {ID{}, "nameless", true}, {IdOf(3), "three.mrf", false},
                                         {IdOf(4), "", false}}));
}

// GoogleTest creates a new fixture for each test, so each one starts with its own library and an
// empty record of requests.
class CloudClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }
  // The CPU id gets the bytes 1 to 12, so a request that left it out would not match.
  Client Make(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    Client c{sim_.address(), "AB12345678X", {}, timeout};
    for (std::size_t i = 0; i < c.CPUID.size(); ++i) c.CPUID[i] = static_cast<std::uint8_t>(i + 1);
    return c;
  }
  CloudLibrarySim sim_;
};

TEST_F(CloudClient, TheRootsFirstAnswerNamesItThenItsPagesFollow) {
  const ID dir = sim_.AddDir(sim_.root(), "PLA");
  const ID file = sim_.AddFile(sim_.root(), "generic.mrf", "x");
  Behaviour b;
  // Makes the first answer name the root without its items, the case in which List must go on
  // although the answer holds no full page.
  b.bare_root = true;
  sim_.Set(b);
  auto listed = List(Make(), std::nullopt);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->id, sim_.root());
  EXPECT_EQ(listed->Name, "Библиотека");
  EXPECT_FALSE(listed->HasParent);
  EXPECT_EQ(listed->Items, (std::vector<Item>{{dir, "PLA", true}, {file, "generic.mrf", false}}));
  const auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].id) << "the first names no directory";
  EXPECT_FALSE(requests[0].dir_page);
  EXPECT_EQ(requests[1].id, sim_.root());
  // Both offsets are still 0, because the first answer brought no items to count.
  EXPECT_EQ(requests[1].dir_page, (std::pair<std::uint32_t, std::uint16_t>{0, 16}));
  EXPECT_EQ(requests[1].file_page, (std::pair<std::uint32_t, std::uint16_t>{0, 16}));
  EXPECT_EQ(requests[0].serial, "AB12345678X");
  EXPECT_EQ(requests[0].cpuid, Make().CPUID);
  // Each exchange draws its own id, so a late answer to the first request cannot pass for an
  // answer to the second.
  EXPECT_NE(requests[0].request_id, requests[1].request_id);
}

TEST_F(CloudClient, ADirectoryComesInPagesEachItemOnce) {
  const ID dir = sim_.AddDir(sim_.root(), "Vendor");
  std::vector<Item> want;
  for (int i = 0; i < 3; ++i) want.push_back({sim_.AddDir(dir, "d" + std::to_string(i)), "d" + std::to_string(i), true});
  // With the 3 directories, the 20 files need two pages: 3 and 16 items first, then the remaining
  // 4 files. That is why the second request starts at 3 and 16.
  for (int i = 0; i < 20; ++i) want.push_back({sim_.AddFile(dir, "f" + std::to_string(i), "x"), "f" + std::to_string(i), false});
  // The second round repeats an item across pages. The expected list and the number of requests
  // stay the same, as List drops an id it has already seen.
  for (bool repeat : {false, true}) {
    SCOPED_TRACE(repeat ? "pages repeat an item" : "plain pages");
    Behaviour b;
    b.repeat_across_pages = repeat;
    sim_.Set(b);
    // The simulator remembers the requests of the earlier round too, so only those added after
    // this point are counted.
    const std::size_t before = sim_.Requests().size();
    auto listed = List(Make(), dir);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(listed->Items, want);
    EXPECT_EQ(listed->Parent, sim_.root());
    EXPECT_TRUE(listed->HasParent);
    const auto requests = sim_.Requests();
    ASSERT_EQ(requests.size() - before, 2u);
    EXPECT_EQ(requests.back().dir_page, (std::pair<std::uint32_t, std::uint16_t>{3, 16}));
    EXPECT_EQ(requests.back().file_page, (std::pair<std::uint32_t, std::uint16_t>{16, 16}));
  }
}

TEST_F(CloudClient, WhichAnswersCount) {
  const ID file = sim_.AddFile(sim_.root(), "a.mrf", "content");
  // A null error means the exchange must succeed. The stale and the forged answer come before the
  // real one, so these rows pass only if the client skips an answer that does not count and keeps
  // waiting.
  struct Case {
    const char* what;
    Behaviour b;
    const common::ErrorKind* error;
  } cases[] = {
      {"no checksum", {.checksum_mode = 0}, nullptr},
      {"header checksum", {.checksum_mode = 1}, nullptr},
      {"whole checksum", {.checksum_mode = 2}, nullptr},
      {"whole checksum, body changed", {.checksum_mode = 2, .corrupt_body = true}, &kCorrupted},
      {"invalid checksum mode", {.checksum_mode = 3}, &kCorrupted},
      {"a stale answer first", {.stale_first = true}, nullptr},
      {"a forged answer from another port first", {.forged_first = true}, nullptr},
      {"server unavailable", {.result = 1}, &kUnavailable},
      {"forbidden", {.result = 2}, &kForbidden},
      {"not found", {.result = 3}, &kNotFound},
      {"encoding", {.result = 4}, &kEncoding},
      {"unknown result", {.result = 5}, &kCorrupted},
  };
  for (const Case& c : cases) {
    sim_.Set(c.b);
    auto listed = List(Make(), std::nullopt);
    // Both operations run in each case, since they go through the same exchange and must judge an
    // answer alike.
    auto got = Download(Make(), file);
    if (!c.error) {
      ASSERT_TRUE(listed) << c.what << ": " << listed.error().Message();
      EXPECT_EQ(listed->Name, "Библиотека") << c.what;
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, "content") << c.what;
    } else {
      ASSERT_FALSE(listed) << c.what;
      EXPECT_TRUE(listed.error().Is(*c.error)) << c.what << ": " << listed.error().Message();
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().Is(*c.error)) << c.what;
    }
  }
}

TEST_F(CloudClient, NoAnswerWithinTheTimeOut) {
  sim_.Set({.silent = true});
  const auto start = std::chrono::steady_clock::now();
  auto listed = List(Make(std::chrono::milliseconds(200)), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(kUnavailable));
  EXPECT_EQ(listed.error().Message(), "cloud server is unavailable");
  // The lower bound shows that the client really waits out its time. The upper bound is generous,
  // so a slow machine does not fail the test, yet it stays below the 6-second default and would
  // expose a timeout that was ignored.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(sim_.Requests().size(), 1u) << "nothing is sent again";

  // Resolved without any name server: a port that names no service.
  auto unresolved = List(Client{"127.0.0.1:no-such-service", "S", {}, std::chrono::milliseconds(200)}, std::nullopt);
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().Is(kUnavailable));
  // rfind with position 0 tests for a prefix. The rest of the message is left open because its
  // wording comes from the lookup and may differ between systems.
  EXPECT_EQ(unresolved.error().Message().rfind("cloud server is unavailable: lookup 127.0.0.1: ", 0), 0u)
      << unresolved.error().Message();
  // An address without a port fails while it is being read, so the whole message is fixed and can
  // be compared in full.
  auto portless = List(Client{"127.0.0.1", "S", {}, std::chrono::milliseconds(200)}, std::nullopt);
  ASSERT_FALSE(portless);
  EXPECT_EQ(portless.error().Message(), "cloud server is unavailable: address 127.0.0.1: missing port in address");
}

TEST_F(CloudClient, DownloadsComeInPieces) {
  // The letters repeat every 26 bytes, and 4096 is no multiple of 26, so pieces start differently:
  // 'a' at 0, 'u' at 4096, 'o' at 8192. Otherwise a correct second piece could look like the first
  // one sent again.
  const auto content = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
    return s;
  };
  // The request counts follow from the 4096-byte piece. Without a stated length, a full piece may
  // have a successor, so 4096 bytes take a second request that comes back empty, while 10000 bytes
  // end at the short third piece. 32768 bytes fill eight pieces; one byte more shows only in the
  // ninth. When offsets are ignored, the second answer repeats the first and stops the download.
  struct Case {
    const char* what;
    std::size_t size;
    Behaviour b;
    std::size_t requests;
    const common::ErrorKind* error;
  } cases[] = {
      {"one piece, length stated", 4096, {}, 1, nullptr},
      {"one piece, no length", 4096, {.state_length = false}, 2, nullptr},
      {"three pieces", 10000, {}, 3, nullptr},
      {"three pieces, no length", 10000, {.state_length = false}, 3, nullptr},
      {"the largest file", 32768, {}, 8, nullptr},
      {"one byte too large", 32769, {}, 9, &kTooLarge},
      {"one byte too large, no length", 32769, {.state_length = false}, 9, &kTooLarge},
      {"offsets ignored", 10000, {.ignore_offset = true}, 2, &kIncomplete},
      {"empty", 0, {}, 1, &kNotFound},
  };
  for (const Case& c : cases) {
    const ID file = sim_.AddFile(sim_.root(), c.what, content(c.size));
    sim_.Set(c.b);
    const std::size_t before = sim_.Requests().size();
    auto got = Download(Make(), file);
    // Checked for failures as well, so a download that goes on asking after its outcome is settled
    // is noticed.
    EXPECT_EQ(sim_.Requests().size() - before, c.requests) << c.what;
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().Is(*c.error)) << c.what << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, content(c.size)) << c.what;
    }
  }
  // The last piece asks for exactly what is missing.
  sim_.Set({});
  const ID file = sim_.AddFile(sim_.root(), "ranges", content(10000));
  ASSERT_TRUE(Download(Make(), file));
  const auto requests = sim_.Requests();
  ASSERT_GE(requests.size(), 3u);
  // Indexed from the end, because the requests of all the cases above are still in the record.
  EXPECT_EQ(requests[requests.size() - 3].range, (std::pair<std::uint32_t, std::uint16_t>{0, 4096}));
  EXPECT_EQ(requests[requests.size() - 2].range, (std::pair<std::uint32_t, std::uint16_t>{4096, 4096}));
  EXPECT_EQ(requests[requests.size() - 1].range, (std::pair<std::uint32_t, std::uint16_t>{8192, 1808}));
}

}  // namespace
}  // namespace varnod::modules::material_profiles::cloud
