// How material profiles leave and enter the printer other than through the profile
// routes: the backup archive of the user's profiles, the profile files of earlier
// printer generations, the binary profile file handed out, and the cloud library.
//
// The backup archive is a ZIP file with one entry per regular file below the user's
// profile folder, named by its path relative to that folder. The backup manager checks
// a whole archive with ValidateBackupFile before it asks the module to restore it.
//
// Legacy profile files come in two kinds: a text of hexadecimal records of 108 bytes
// each (Windows-1251 names), and the binary TLV profile file that the export writes
// today.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::material_profiles {

inline constexpr common::ErrorKind kBackupArchiveError{"material backup archive"};
inline constexpr common::ErrorKind kLegacyProfileError{"legacy material profile"};

// What a restore takes from an archive: at most this many entries, each at most this
// many bytes once extracted. A profile is about a kilobyte.
inline constexpr std::size_t kMaxBackupEntries = 4096;
inline constexpr std::size_t kMaxBackupEntryBytes = 256 * 1024;
// The largest profile file of an earlier printer that a conversion reads: a record is
// about 240 bytes, so this holds a thousand of them.
inline constexpr std::size_t kMaxLegacyFileBytes = 256 * 1024;

// Where an archive entry goes below `base`: the name cleaned, refused when empty or
// holding a backslash ("invalid archive entry path %q") or when it leaves `base`
// ("archive entry %q escapes the profiles directory").
common::Result<std::string> backupDestination(const std::string& base, const std::string& name);

// Checks the archive at `path` as a restore would take it: every entry a regular file
// of a name not seen before, inside the profile folder, within the limits above, and a
// profile that passes the schema. Nothing or the first fault; an empty archive passes.
common::Status ValidateBackupFile(const std::string& path);

enum class ProfileType : int {
  kUnknown = 0,
  kHexRecords = 1,  // text beginning ";dravikFilament"
  kTlv = 2,         // binary beginning with the signature 0xC262262C
};

common::Result<ProfileType> getProfileType(std::string_view data, const std::string& source);
// Windows-1251 bytes as UTF-8.
std::string cp1251ToUtf8(std::string_view bytes);
// The profile maps a legacy file holds, in file order, each with a new GUID. `source`
// names the file in errors.
common::Result<std::vector<common::Json>> convertProfileData(std::string_view data, const std::string& source);

// Whether a text may be a profile's file name: not empty, not "." or "..", and without
// "/", "\", NUL or other control characters.
bool IsProfileFileName(std::string_view name);
// A converted profile's name made usable as a file name: each forbidden character
// becomes "_", and a name that stays unusable becomes `fallback`.
std::string ProfileFileName(std::string_view name, const std::string& fallback);

// The name a profile file is handed out under: the profile name's last path element,
// trimmed, without a ".json" extension (any case); "profile" when nothing is left.
std::string exportedProfileName(std::string_view name);

}  // namespace varnod::modules::material_profiles
