/*
 * Checks the shared helpers against fixed expected values: digests of files written for the test,
 * tables of template fillings, token shape and comparison, and the JSON form of ModuleStatus. The
 * table tests print the input with a failed comparison, so that the failing row can be found. The
 * checksum test works in a temporary folder that is removed when the test ends.
 */
#include "server/core/fileutil/misc.h"

#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/fileutil.h"

namespace varnod::fileutil {
namespace {

// Spells the digest as lower-case hex, two characters a byte, so that a mismatch is readable and
// can be compared with other tools.
std::string Hex(const Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

TEST(ChecksumTest, DigestsTheWholeFile) {
  // A folder of this run's own, so that runs side by side do not share the files and
  // none is left behind.
  std::string made = testing::TempDir() + "checksum-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, so the path may be copied into
  // dir only after this call.
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const std::string dir = made;
  // A failed ASSERT returns from the test at once; the destructor still removes the folder then.
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  const std::string small = dir + "/checksum-abc";
  ASSERT_TRUE(common::WriteFileAtomic(small, "abc"));
  auto digest = CalculateSha256Checksum(small);
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(Hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Longer than one read chunk: one million 'a'.
  const std::string big = dir + "/checksum-million";
  // With a 65536-byte buffer this takes at least 16 reads: 15 full ones cover 983040 bytes and
  // 16960 remain. A digest that missed a chunk, or hashed the whole buffer on the short last read,
  // would differ.
  ASSERT_TRUE(common::WriteFileAtomic(big, std::string(1000000, 'a')));
  digest = CalculateSha256Checksum(big);
  ASSERT_TRUE(digest);
  EXPECT_EQ(Hex(*digest), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  auto missing = CalculateSha256Checksum(dir + "/no-such-file");
  ASSERT_FALSE(missing);
  // The message must name the path, or a caller could not tell which file failed.
  EXPECT_NE(missing.error().Message().find("no-such-file"), std::string::npos);
}

TEST(FormatterTest, CompactFormatter) {
  struct Case {
    std::string text;
    std::vector<std::string> pairs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a-b-c", {"-", "+"}, "a+b+c"},
      // The first pair in list order wins where both match.
      {"abc", {"ab", "1", "abc", "2"}, "1c"},
      {"abc", {"abc", "2", "ab", "1"}, "2"},
      // Replacements are never rescanned.
      {"aa", {"a", "aa"}, "aaaa"},
      {"{x}{y}", {"{x}", "{y}", "{y}", "Y"}, "{y}Y"},
      {"", {"a", "b"}, ""},
      {"keep", {}, "keep"},
      {"odd", {"o", "0", "d"}, "0dd"},  // an unpaired last entry is ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompactFormatter(c.text, c.pairs), c.want) << c.text;
  }
}

TEST(FormatterTest, FormatDictOrUnparsedPaste) {
  struct Case {
    std::string tmpl;
    std::string text;
    std::vector<std::string> extra;
    std::string want;
  };
  // In the row with {"t": 5} the number makes the whole text count as unparsed, so {t} has no pair
  // and stays as it is. In the last row the value "{k}" is put in once and not expanded again.
  const std::vector<Case> cases = {
      {"T={t}", R"({"t": "5"})", {}, "T=5"},
      {"E:{unparsed}", "boom", {}, "E:boom"},
      {"{a}/{b}/{c}", R"({"a": "1", "b": "2"})", {"{c}", "3"}, "1/2/3"},
      {"E:{unparsed} {t}", R"({"t": 5})", {}, R"(E:{"t": 5} {t})"},  // a non-string value
      {"E:{unparsed}", R"(["a"])", {}, R"(E:["a"])"},
      {"E:{unparsed}{x}", "null", {"{x}", "!"}, "E:{unparsed}!"},  // null is an empty object
      {"{k}", R"({"k": "{k}"})", {}, "{k}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDictOrUnparsedPaste(c.tmpl, c.text, c.extra), c.want) << c.text;
  }
}

TEST(TokenTest, RandTokenIsLowerHexOfTwiceTheLength) {
  // Length 0 must give an empty token. A failed random source gives an empty text too, so it is
  // the other lengths that show the source worked.
  for (std::size_t n : {0u, 1u, 8u, 16u, 64u, 100u}) {
    const std::string token = RandToken(n);
    EXPECT_EQ(token.size(), 2 * n);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  std::set<std::string> seen;
  // With 16 random bytes a token has 128 bits, so a repeat among 50 is too unlikely to make this
  // test fail by chance.
  for (int i = 0; i < 50; ++i) seen.insert(RandToken(16));
  EXPECT_EQ(seen.size(), 50u);
}

TEST(TokenTest, TokensEqual) {
  const std::string token = RandToken(100);
  std::string last_differs = token;
  // Picks a character sure to differ from the old one, so that the two 200-character tokens part
  // only at the very end and a comparison that stops early would be caught.
  last_differs.back() = last_differs.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string presented;
    std::string expected;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{token, token, true},
                                         {last_differs, token, false},
                                         {token.substr(0, 199), token, false},
                                         {token + "0", token, false},
                                         {"", "", false},  // an empty token validates nothing
                                         {"", token, false}}) {
    EXPECT_EQ(TokensEqual(c.presented, c.expected), c.want) << c.presented.size();
  }
}

TEST(ModuleStatusTest, Json) {
  ModuleStatus s{3, common::Json{{"busy", true}}};
  // "message" sorts before "status", so this text also fixes that keys keep the order in which
  // to_json lists them.
  EXPECT_EQ(common::Json(s).dump(), R"({"status":3,"message":{"busy":true}})");
  auto back = common::Json::parse(R"({"status":2,"message":"ok"})").get<ModuleStatus>();
  EXPECT_EQ(back.Status, 2);
  EXPECT_EQ(back.Message, "ok");
}

}  // namespace
}  // namespace varnod::fileutil
