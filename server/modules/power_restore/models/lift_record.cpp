/*
 * Keeps one lift record as a JSON object, replaced whole at each write and checked member by
 * member when read back. A reader must keep three outcomes apart: no file gives an empty optional,
 * a damaged file an error, and a null lift a record without a height.
 */
#include "server/modules/power_restore/models/lift_record.h"

#include <cmath>
#include <filesystem>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/json.h"

namespace varnod::modules::power_restore {

namespace {

std::string FileIn(const std::string& dir) {
  return dir.empty() || dir.back() == '/' ? dir + kLiftRecordFile : dir + "/" + kLiftRecordFile;
}

}  // namespace

common::Status RecordLift(const std::string& persistent_path, const LiftRecord& record) {
  // The null stays when there is no height, because the reader rejects a record that lacks the
  // member.
  common::Json j{{"line", record.line}, {"lift", nullptr}, {"base_z", record.base_z}};
  if (record.lift) j["lift"] = *record.lift;
  return common::WriteFileAtomic(FileIn(persistent_path), j.dump(), 0600);
}

common::Result<std::optional<LiftRecord>> RecalledLift(const std::string& persistent_path) {
  const std::string path = FileIn(persistent_path);
  std::error_code ec;
  // Only a certain absence counts as no record; if the check itself fails, the read below is still
  // tried.
  if (!std::filesystem::exists(path, ec) && !ec) return std::optional<LiftRecord>{};
  const std::string text = TRY(common::ReadFileText(path));
  auto json = common::JsonParse(text);
  const auto bad = [&path] { return common::Fail(common::Errorf("%s: not a lift record", path)); };
  if (!json || !json->is_object()) return bad();
  const auto line = json->find("line");
  const auto lift = json->find("lift");
  if (line == json->end() || !line->is_number_unsigned() || lift == json->end()) return bad();
  LiftRecord r;
  r.line = line->get<std::uint32_t>();
  // A record without this member is accepted and keeps a base of 0.
  if (const auto base = json->find("base_z"); base != json->end()) {
    if (!base->is_number() || !std::isfinite(base->get<double>())) return bad();
    r.base_z = base->get<double>();
  }
  if (!lift->is_null()) {
    if (!lift->is_number() || !std::isfinite(lift->get<double>())) return bad();
    r.lift = lift->get<double>();
  }
  return std::optional<LiftRecord>(r);
}

common::Status ForgetLift(const std::string& persistent_path) {
  const std::string path = FileIn(persistent_path);
  std::error_code ec;
  // Removing a missing file sets no error code, so it succeeds.
  std::filesystem::remove(path, ec);
  if (ec) return common::Fail(common::Errorf("removing %s: %s", path, ec.message()));
  return common::Ok();
}

std::optional<LiftRecord> LiftAtCut(const std::optional<LiftRecord>& record, std::uint32_t line, bool low_bits) {
  if (!record) return std::nullopt;
  // The unsigned difference survives the 16-bit wrap: recorded 65540 against 65534 gives 6 and
  // applies, while 10 against 12 gives 0xFFFE and does not.
  const bool applies = low_bits ? ((record->line - line) & 0xFFFFu) < 0x8000u : record->line >= line;
  if (!applies) return std::nullopt;
  return record;
}

}  // namespace varnod::modules::power_restore
