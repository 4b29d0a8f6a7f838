// For the playback's tests: its services for a job played on the recording printer from a
// private folder. No USB drive, no checksum service (every job is a local file), copies
// that succeed, only paths under the folder allowed, events dropped, and the job's
// metadata a plain job's or, for `mrdq`, the maker's slicer job's. The library, the tracker
// clock and any other service are the test's own.
#pragma once

#include <string>

#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/module/playback/playback.h"

namespace varnod::modules::gcode_player::playback::testing {

inline PlaybackServices OfflinePlaybackServices(const std::string& dir, storage::Storage* store, bool mrdq) {
  PlaybackServices services;
  services.UsbMounts = [] { return common::Result<usb_mounter::UsbMounts>(usb_mounter::UsbMounts{}); };
  services.Checksum = [](const std::string&) -> common::Result<std::string> {
    return common::Fail(requests::RequestError{404, "no such file", {}, nullptr}.ToError());
  };
  services.CopyFile = [](const std::string&, const std::string&) { return common::Ok(); };
  services.PathAllowed = [dir](const std::string& p) { return p.starts_with(dir + "/"); };
  services.Store = store;
  // Built once and copied: GCC 12 at -O2 takes the members of an optional record filled
  // in place and moved out as maybe uninitialised.
  static const metadata_analyzer::GCodeMetadata kPlain;
  static const metadata_analyzer::GCodeMetadata kMaker = [] {
    metadata_analyzer::GCodeMetadata m;
    m.Provider = metadata_analyzer::kProviderMeridan;
    m.Meridan.emplace();
    m.Meridan->IsMeridanX2 = true;
    return m;
  }();
  services.Metadata = [mrdq](const std::string&) -> common::Result<metadata_analyzer::GCodeMetadata> {
    return mrdq ? kMaker : kPlain;
  };
  services.AddEvent = [](std::uint32_t, const std::string&) { return common::Ok(); };
  return services;
}

}  // namespace varnod::modules::gcode_player::playback::testing
