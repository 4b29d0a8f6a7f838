/*
 * Builds print-list files byte by byte and checks what the decoder makes of them: task order,
 * defaults, name fallbacks, the exact error texts and the search for a header GUID. Rec puts a tag
 * and length before a value and Cat joins records, so nesting the calls nests the sequences as in
 * a real file. Placer takes the place of the store's file placement, so the tests need no files on
 * disk.
 */
#include "server/modules/meridan_connect/handlers/print_list_file.h"

#include <gtest/gtest.h>

#include <string>

namespace varnod::modules::meridan_connect {
namespace {

using protocol::Bytes;

// Tag and length go out low byte first: a GUID under 1056 (0x0420) starts with 20 04 10 00. The
// value has to stay below 65536 bytes for the length to fit.
Bytes Rec(std::uint16_t tag, const Bytes& value) {
  Bytes out{static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
            static_cast<std::uint8_t>(value.size()), static_cast<std::uint8_t>(value.size() >> 8)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Sixteen rising bytes, so a swapped or shifted byte shows up in the text form. G(0x10) is 10, 11
// and so on up to 1f.
Bytes G(std::uint8_t seed) {
  Bytes g(16);
  for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(seed + i);
  return g;
}

// Records which GUIDs were placed, and places each at a path named by its text.
struct Placer {
  std::vector<std::string> placed;
  // The function keeps a pointer to this Placer, which therefore has to outlive the decoding.
  PlaceTaskFile fn() {
    return [this](const protocol::GUID& g, int type) {
      placed.push_back(protocol::guidToID(g));
      return "/up/" + protocol::guidToID(g) + std::string(protocol::Extension(static_cast<protocol::TaskFileType>(type)));
    };
  }
};

// An unknown record sits between the header and the tasks to show that it is skipped without
// disturbing them. The second task has only a GUID, so its other values are the defaults.
TEST(PrintListFile, ListWithTwoTasksInFileOrder) {
  const Bytes file = Cat({
      Rec(kMplListHeader, Cat({Rec(kMplListGUID, G(0x10)), Rec(kMplName, Text("  Shelf\0junk"))})),
      Rec(9999, Text("skipped")),
      Rec(kMplTask, Cat({Rec(kMplTaskGUID, G(0x20)), Rec(kMplTaskFileType, {0, 0}), Rec(kMplName, Text("Bracket")),
                         Rec(kMplQuantity, {3, 0}), Rec(kMplFileSize, {1, 2, 3, 4})})),
      Rec(kMplTask, Cat({Rec(kMplTaskGUID, G(0x30))})),
  });
  Placer placer;
  auto list = parseUploadedPrintList(file, "fallback", placer.fn());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  // The text follows the byte order of the file; no group is swapped.
  EXPECT_EQ(list->id, "10111213-1415-1617-1819-1a1b1c1d1e1f");
  EXPECT_EQ(list->name, "Shelf");
  ASSERT_EQ(list->tasks.size(), 2u);
  EXPECT_EQ(list->tasks[0].uid, "20212223-2425-2627-2829-2a2b2c2d2e2f");
  EXPECT_EQ(list->tasks[0].name, "Bracket");
  EXPECT_EQ(list->tasks[0].taskType, 0);
  EXPECT_EQ(list->tasks[0].print_qty, 3);
  // Type 0 gives ".gcode", which shows that the type record read after the GUID reached the
  // placement.
  EXPECT_EQ(list->tasks[0].task_path, "/up/20212223-2425-2627-2829-2a2b2c2d2e2f.gcode");
  // Defaults: type 2 (".mrdq"), quantity 0, no name.
  EXPECT_EQ(list->tasks[1].taskType, 2);
  EXPECT_EQ(list->tasks[1].print_qty, 0);
  EXPECT_EQ(list->tasks[1].name, "");
  EXPECT_EQ(list->tasks[1].task_path, "/up/30313233-3435-3637-3839-3a3b3c3d3e3f.mrdq");
  // One placement per task: the header and the unknown record cause none.
  EXPECT_EQ(placer.placed.size(), 2u);
}

TEST(PrintListFile, NameFallbacks) {
  // The header carries just a GUID, so the name has to come from the fallback argument or the
  // fixed text.
  const Bytes nameless = Rec(kMplListHeader, Rec(kMplListGUID, G(1)));
  Placer placer;
  EXPECT_EQ(parseUploadedPrintList(nameless, " Shop ", placer.fn())->name, "Shop");
  EXPECT_EQ(parseUploadedPrintList(nameless, "", placer.fn())->name, "Print list");
  // The last of repeated headers wins.
  const Bytes twice = Cat({Rec(kMplListHeader, Cat({Rec(kMplListGUID, G(1)), Rec(kMplName, Text("A"))})),
                           Rec(kMplListHeader, Cat({Rec(kMplListGUID, G(2)), Rec(kMplName, Text("B"))}))});
  auto list = parseUploadedPrintList(twice, "", placer.fn());
  // Name and GUID are both taken from the second header, not mixed from the two.
  EXPECT_EQ(list->name, "B");
  EXPECT_EQ(list->id, protocol::guidToID(protocol::readGUID(G(2), 0)));
}

TEST(PrintListFile, Errors) {
  // A good header leads most cases, so that what fails is the piece added after it.
  const Bytes header = Rec(kMplListHeader, Rec(kMplListGUID, G(1)));
  const Bytes task_guid = Rec(kMplTaskGUID, G(5));
  // Each input is broken in one place, and its message tells which check has to fire. The second
  // case announces 10 bytes under tag 1059 and brings 2. A good task without a header fails only
  // at the end, with the same message as an all-zero list GUID or an empty file. The last case
  // shows that an error inside a task's own records ends the whole decoding.
  const std::pair<Bytes, std::string> cases[] = {
      {Cat({header, Bytes{7}}), "truncated printlist TLV header"},
      {Cat({header, Bytes{0x23, 0x04, 10, 0, 1, 2}}), "truncated printlist TLV value"},
      {Rec(kMplListHeader, Rec(kMplListGUID, Bytes(15, 1))), "invalid printlist GUID length"},
      {Rec(kMplTask, task_guid), "printlist header or GUID is missing"},
      {Rec(kMplListHeader, Rec(kMplListGUID, Bytes(16, 0))), "printlist header or GUID is missing"},
      {Bytes{}, "printlist header or GUID is missing"},
      {Cat({header, Rec(kMplTask, Rec(kMplTaskGUID, Bytes(17, 1)))}), "invalid task GUID length"},
      {Cat({header, Rec(kMplTask, Cat({task_guid, Rec(kMplTaskFileType, {1})}))}), "invalid task file type"},
      {Cat({header, Rec(kMplTask, Cat({task_guid, Rec(kMplQuantity, {1})}))}), "invalid task quantity"},
      {Cat({header, Rec(kMplTask, Cat({task_guid, Rec(kMplFileSize, {1, 2})}))}), "invalid task file size"},
      {Cat({header, Rec(kMplTask, Rec(kMplName, Text("x")))}), "task GUID is missing"},
      {Cat({header, Rec(kMplTask, Bytes{1, 2, 3})}), "truncated printlist TLV header"},
  };
  for (const auto& [file, message] : cases) {
    Placer placer;
    auto list = parseUploadedPrintList(file, "f", placer.fn());
    ASSERT_FALSE(list.has_value()) << message;
    // The text is compared as well, since a wrong check that happened to fail would pass the test
    // above.
    EXPECT_EQ(list.error().Message(), message);
  }
}

TEST(PrintListFile, HeaderGUIDMatch) {
  // The task stands before the header, so the search has to look past the first record.
  const Bytes file = Cat({Rec(kMplTask, Rec(kMplTaskGUID, G(5))), Rec(kMplListHeader, Rec(kMplListGUID, G(1)))});
  EXPECT_TRUE(printListFileHasGUID(file, protocol::readGUID(G(1), 0)));
  // A task's GUID is in the file but does not count; only header records are searched.
  EXPECT_FALSE(printListFileHasGUID(file, protocol::readGUID(G(5), 0)));
  // One byte cannot form a record, and the answer is a plain false, not an error.
  EXPECT_FALSE(printListFileHasGUID(Bytes{1}, protocol::readGUID(G(1), 0)));
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
