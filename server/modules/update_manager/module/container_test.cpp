// The firmware container's CRC and the checks a file passes before installation.
#include "server/modules/update_manager/module/container.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/modules/update_manager/module/test_support.h"

namespace varnod::modules::update_manager {
namespace {

using test_files::FirmwareFile;
using test_files::WriteBytes;

TEST(ContainerCrc, IsCcittFalseWithTheCrcBytesCountedAsZero) {
  ContainerCrc known;
  known.Update("123456789");
  // 0x29B1 is the well-known check value of CRC-16/CCITT-FALSE for these nine digits. They end
  // before offset 24, so no byte is replaced by zero.
  EXPECT_EQ(known.Value(), 0x29B1);

  // Pieces of any size give the same result, and offsets 24 and 25 never count.
  std::string file = FirmwareFile(7, 1, 2);
  ContainerCrc whole, pieces, other_crc;
  whole.Update(file);
  // With steps of five a boundary falls between offsets 24 and 25, so the two CRC bytes arrive in
  // different calls and the offset has to carry over.
  for (std::size_t at = 0; at < file.size(); at += 5) pieces.Update(std::string_view(file).substr(at, 5));
  file[24] = '\x55', file[25] = '\xAA';
  other_crc.Update(file);
  EXPECT_EQ(whole.Value(), pieces.Value());
  EXPECT_EQ(whole.Value(), other_crc.Value());
  EXPECT_EQ(SoftwareVersion(0x7102), "7.1.2");
}

TEST(ValidateFirmwareFile, RefusesAnythingButAWholeFullCrcContainer) {
  const std::string path = std::filesystem::temp_directory_path() / ("fw-validate-" + std::to_string(::getpid()));
  // The cases start from this file or vary a single property, so that each expected message can be
  // traced to one check.
  const std::string good = FirmwareFile(7, 0, 1);
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"whole", [&] { return good; }, ""},
      {"one byte longer", [&] { return good + "x"; }, "firmware size does not match its header"},
      {"one byte shorter", [&] { return good.substr(0, good.size() - 1); }, "firmware size does not match its header"},
      {"no full CRC", [&] { return FirmwareFile(7, 0, 1, 1000, 1); }, "firmware container must include a full CRC"},
      {"payload byte changed", [&] {
         // Size, signature and flags stay intact, so the flipped bit shows only in the CRC.
         std::string b = good;
         b[b.size() / 2] ^= 0x01;
         return b;
       }, "firmware CRC mismatch"},
      {"CRC bytes changed", [&] {
         // These bytes do not enter the computed CRC; the stored value changes and no longer
         // equals it.
         std::string b = good;
         b[24] ^= 0x01;
         return b;
       }, "firmware CRC mismatch"},
      {"other signature", [&] {
         // The signature is compared before the CRC, so its message wins although the CRC would
         // differ too.
         std::string b = good;
         b[0] = 0;
         return b;
       }, "not a firmware container"},
      {"no header", [&] { return good.substr(0, 20); }, "firmware header is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, c.bytes());
    auto st = validateFirmwareFile(path);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  std::filesystem::remove(path);
  // With the file removed, open fails and that failure is returned as a status.
  EXPECT_FALSE(validateFirmwareFile(path));
}

}  // namespace
}  // namespace varnod::modules::update_manager
